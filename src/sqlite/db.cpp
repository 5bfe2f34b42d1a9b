// sqlite/db.cpp — connections, prepared statements and the per-file write locks.
#include "sqlite/db.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>

namespace sqlite {

namespace {

[[noreturn]] void throw_db(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DbError(rc & 0xff, msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) throw_db(db_, rc);
}

Statement& Statement::bind_null(int idx) {
    check(sqlite3_bind_null(stmt_, idx));
    return *this;
}

Statement& Statement::bind_int64(int idx, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, idx, v));
    return *this;
}

Statement& Statement::bind_double(int idx, double v) {
    check(sqlite3_bind_double(stmt_, idx, v));
    return *this;
}

Statement& Statement::bind_text(int idx, std::string_view v) {
    check(sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // sqlite3_step's extended code is also available through the handle's message.
    throw_db(db_, rc);
}

int Statement::run() {
    while (step()) {
    }
    return sqlite3_changes(db_);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

int Statement::column_index(std::string_view name) const {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(stmt_, i);
        if (c && name == c) return i;
    }
    throw DbError(SQLITE_ERROR, "no such column in result: " + std::string(name));
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Statement::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

double Statement::real(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::optional<double> Statement::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::string& db_path, int busy_timeout_ms) : path_(db_path) {
    int rc = sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(rc & 0xff, msg);
    }
    try {
        // The busy timeout goes first so that switching the journal mode also waits for a
        // writer in another process instead of failing at once.
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::Connection(const std::string& db_path, ReadOnly, int busy_timeout_ms) : path_(db_path) {
    int rc = sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(rc & 0xff, msg);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() {
    if (!db_) return;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // close_v2 also releases a handle whose statements are still alive (they become zombies
    // finalized with their owner), so no file handle outlives the operation.
    sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(rc & 0xff, msg);
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw_db(db_, rc);
    }
    return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

void Connection::begin(bool immediate) {
    exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

void Connection::commit() {
    exec("COMMIT");
}

void Connection::rollback() noexcept {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Connection::in_transaction() const {
    return db_ && !sqlite3_get_autocommit(db_);
}

// ---------------------------------------------------------------- write locks

namespace {

// The file a path names: absolute and with links resolved as far as the path exists, so two
// spellings of one file share a lock. A path that cannot be resolved stands for itself.
std::string file_key(const std::string& db_path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(db_path, ec), ec);
    return ec ? db_path : canonical.string();
}

struct LockTable {
    std::mutex mu;
    // Spelling as given -> lock; several spellings may share one lock through `by_file`.
    std::map<std::string, std::recursive_mutex*, std::less<>> by_path;
    std::map<std::string, std::unique_ptr<std::recursive_mutex>> by_file;
};

LockTable& lock_table() {
    // Never destroyed: a lock may still be taken by a thread that outlives static destruction.
    static auto* table = new LockTable;
    return *table;
}

}  // namespace

std::recursive_mutex& write_lock(const std::string& db_path) {
    LockTable& t = lock_table();
    std::lock_guard<std::mutex> g(t.mu);
    if (auto it = t.by_path.find(db_path); it != t.by_path.end()) return *it->second;
    auto& slot = t.by_file[file_key(db_path)];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    t.by_path.emplace(db_path, slot.get());
    return *slot;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace sqlite
