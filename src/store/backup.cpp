// store/backup.cpp — snapshots, row counts, integrity checks and the replacement of the live store.
#include "store/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <system_error>
#include <vector>

#include "store/db.h"

namespace user_store {

namespace {

// An empty file readable by this user only: VACUUM INTO accepts an empty target and keeps its mode,
// so the copy of the account codes is never readable by others, not even for a moment.
void create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot create the copy", path,
                                                std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
}

std::int64_t page_size(Connection& conn) {
    return conn.query_int64("PRAGMA page_size").value_or(4096);
}

// The PRAGMA takes no bound parameter; the statement is one of these constants.
const char* page_size_statement(std::int64_t size) {
    switch (size) {
        case 512:
            return "PRAGMA page_size = 512";
        case 1024:
            return "PRAGMA page_size = 1024";
        case 2048:
            return "PRAGMA page_size = 2048";
        case 4096:
            return "PRAGMA page_size = 4096";
        case 8192:
            return "PRAGMA page_size = 8192";
        case 16384:
            return "PRAGMA page_size = 16384";
        case 32768:
            return "PRAGMA page_size = 32768";
        case 65536:
            return "PRAGMA page_size = 65536";
        default:
            return nullptr;
    }
}

}  // namespace

void snapshot_store(const std::string& db_path, const std::filesystem::path& dest) {
    std::filesystem::remove(dest);
    create_private_file(dest);
    try {
        Connection conn(db_path);
        auto st = conn.prepare("VACUUM INTO ?");
        st.bind_all(dest.string());
        st.run();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove(dest, ec);
        throw;
    }
}

std::map<std::string, std::int64_t> count_table_rows(const std::string& path) {
    Connection conn(path, sqlite::READ_ONLY);
    std::vector<std::string> tables;
    {
        auto st = conn.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "ORDER BY name");
        while (st.step()) tables.push_back(st.text(0));
    }
    std::map<std::string, std::int64_t> counts;
    for (const std::string& table : tables) {
        try {
            counts[table] = conn.query_int64("SELECT COUNT(*) FROM " + quote_identifier(table)).value_or(-1);
        } catch (const DbError&) {
            counts[table] = -1;
        }
    }
    return counts;
}

std::string quick_check(const std::string& path) {
    Connection conn(path, sqlite::READ_ONLY);
    return conn.query_text("PRAGMA quick_check").value_or("");
}

void copy_database_into(const std::string& db_path, const std::string& source_path) {
    Connection dest(db_path);
    Connection source(source_path);
    const std::int64_t size = page_size(dest);
    if (page_size(source) != size) {
        // A database in WAL mode cannot take pages of another size: the private copy is rebuilt
        // with the live store's page size first.
        const char* set_size = page_size_statement(size);
        if (!set_size) throw DbError(SQLITE_MISUSE, "unexpected page size of the live store");
        source.exec("PRAGMA journal_mode = DELETE");
        source.exec(set_size);
        source.exec("VACUUM");
    }
    sqlite3_backup* backup = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
    if (!backup) throw DbError(sqlite3_errcode(dest.raw()), sqlite3_errmsg(dest.raw()));
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw DbError(rc & 0xff, sqlite3_errstr(rc));
}

}  // namespace user_store
