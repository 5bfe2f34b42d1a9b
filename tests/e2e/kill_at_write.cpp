// A library the crash tests preload into quillon-server (LD_PRELOAD): it kills its own process with
// SIGKILL just before the N-th statement that changes a database, counting from the first statement
// whose text, with its bound values, contains a marker. Nothing is written by the statement it
// stops, so the test sees exactly what a power cut or an out-of-memory kill at that moment leaves.
//
//     QUILLON_KILL_ARM   the marker (for example a job log line written just before the work
//                        under test)
//     QUILLON_KILL_AT    N, counted from 1; a COMMIT counts as a write (it is the moment the
//                        transaction's rows become durable)
//
// Without both variables the library does nothing. It installs itself on every connection the
// process opens through SQLite's auto-extension hook, so the program needs no change.
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

const char* g_marker = nullptr;
long g_kill_at = 0;
std::atomic<bool> g_armed{false};
std::atomic<long> g_writes{0};

bool starts_with_word(const char* sql, const char* word) {
    while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') ++sql;
    return strncasecmp(sql, word, std::strlen(word)) == 0;
}

int on_statement(unsigned type, void*, void* statement, void* text) {
    if (type != SQLITE_TRACE_STMT) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    const char* sql = static_cast<const char*>(text);
    // Statements inside triggers are reported as comments; their outer statement was counted.
    if (sql == nullptr || starts_with_word(sql, "--")) return 0;
    if (!g_armed.load()) {
        char* expanded = sqlite3_expanded_sql(stmt);
        if (expanded != nullptr && std::strstr(expanded, g_marker) != nullptr) g_armed = true;
        sqlite3_free(expanded);
        return 0;
    }
    const bool writes =
        !sqlite3_stmt_readonly(stmt) || starts_with_word(sql, "COMMIT") || starts_with_word(sql, "END");
    if (writes && ++g_writes == g_kill_at) ::kill(::getpid(), SIGKILL);
    return 0;
}

int install_on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
    return SQLITE_OK;
}

__attribute__((constructor)) void install() {
    g_marker = std::getenv("QUILLON_KILL_ARM");
    const char* at = std::getenv("QUILLON_KILL_AT");
    if (g_marker == nullptr || *g_marker == '\0' || at == nullptr) return;
    g_kill_at = std::atol(at);
    if (g_kill_at <= 0) return;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_on_connection));
}

}  // namespace
