// trees/tree_files.cpp — the tree database as a file: conversions built beside the target and
// moved into place, the record of the source file, and moving or removing a tree together with
// its SQLite companions.
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <system_error>

#include "core/clock.h"
#include "core/utf8.h"
#include "trees/tree_db_internal.h"

namespace genealogy_db {

namespace fs = std::filesystem;

namespace {

constexpr int FILE_RETRIES = 20;
constexpr std::chrono::milliseconds RETRY_PAUSE{100};

// Runs a file operation, retrying while the system refuses (a file some program still holds);
// a missing source is reported at once.
void with_retries(const std::function<void(std::error_code&)>& op) {
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        op(ec);
        if (!ec) return;
        if (ec == std::errc::no_such_file_or_directory)
            throw TreeDbError("The tree database is not there any more: " + ec.message());
        if (attempt >= FILE_RETRIES) {
            try {
                throw std::system_error(ec);
            } catch (const std::system_error&) {
                std::throw_with_nested(TreeInUseError(std::string(IN_USE_MESSAGE)));
            }
        }
        core::clock().sleep_for(RETRY_PAUSE);
    }
}

}  // namespace

namespace detail {

std::optional<double> file_mtime_seconds(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

void replace_database(const std::string& staged, const std::string& target) {
    std::error_code ec;
    if (fs::exists(target, ec)) checkpoint_and_close(target);
    // Whatever log is left belongs to the old file; replayed onto the new one it would corrupt it.
    for (const auto& c : companion_paths(target)) fs::remove(c, ec);
    with_retries([&](std::error_code& e) { fs::rename(staged, target, e); });
    for (const auto& c : companion_paths(staged)) fs::remove(c, ec);
}

}  // namespace detail

std::string staging_path(const std::string& db_path) {
    return db_path + ".tmp";
}

std::vector<std::string> companion_paths(const std::string& db_path) {
    return {db_path + "-wal", db_path + "-shm"};
}

void checkpoint_and_close(const std::string& db_path) {
    std::error_code ec;
    if (!fs::is_regular_file(db_path, ec)) return;
    try {
        sqlite::WriteLock guard(db_path);
        sqlite::Connection conn(db_path);
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Out of WAL mode, closing removes the companions; this fails while another connection
        // holds the file, which then keeps its log (and the caller moves the log along).
        try {
            conn.exec("PRAGMA journal_mode = DELETE");
        } catch (const sqlite::DbError&) {
        }
    } catch (const sqlite::DbError&) {
        // Not a database, or locked by another program: nothing to fold in from here.
    }
}

void move_tree_database(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) throw TreeDbError("There is no tree database at " + from + ".");
    if (fs::exists(to, ec)) throw TreeDbError("A file already exists at " + to + ".");
    sqlite::WriteLock guard(from);
    checkpoint_and_close(from);
    // A log left behind by a tree that once had the new name must not be replayed onto this one.
    for (const auto& c : companion_paths(to)) fs::remove(c, ec);
    with_retries([&](std::error_code& e) { fs::rename(from, to, e); });
    // A log still there belongs to a connection that held the file; it travels with it.
    const auto from_c = companion_paths(from), to_c = companion_paths(to);
    for (std::size_t i = 0; i < from_c.size(); ++i) {
        if (fs::exists(from_c[i], ec)) fs::rename(from_c[i], to_c[i], ec);
    }
}

void delete_tree_database(const std::string& db_path) {
    std::error_code ec;
    sqlite::WriteLock guard(db_path);
    if (fs::exists(db_path, ec)) {
        checkpoint_and_close(db_path);
        with_retries([&](std::error_code& e) {
            fs::remove(db_path, e);
            if (e == std::errc::no_such_file_or_directory) e.clear();
        });
    }
    for (const auto& c : companion_paths(db_path)) fs::remove(c, ec);
}

// ---------------------------------------------------------------- conversions

namespace {

ImportStats import_via_staging(const fs::path& source, const std::string& db_path,
                               const ImportOptions& options, bool gedcom_only) {
    sqlite::WriteLock guard(db_path);
    const std::string stage = staging_path(db_path);
    ImportStats stats;
    try {
        stats = gedcom_only ? detail::convert_gedcom(source, stage, options)
                            : detail::convert_any(source, stage, options);
        detail::replace_database(stage, db_path);
    } catch (...) {
        detail::remove_database_files(stage);
        throw;
    }
    record_source_file(db_path, source);
    return stats;
}

}  // namespace

ImportStats import_gedcom(const fs::path& gedcom_path, const std::string& db_path,
                          const ImportOptions& options) {
    return import_via_staging(gedcom_path, db_path, options, true);
}

ImportStats import_tree_file(const fs::path& tree_path, const std::string& db_path,
                             const ImportOptions& options) {
    return import_via_staging(tree_path, db_path, options, false);
}

// ---------------------------------------------------------------- source identity

void record_source_file(const std::string& db_path, const fs::path& tree_path) {
    std::error_code ec;
    auto mtime = detail::file_mtime_seconds(tree_path);
    auto size = fs::file_size(tree_path, ec);
    if (!mtime || ec) return;
    auto abs = fs::absolute(tree_path, ec);
    const std::string path = (ec ? tree_path : abs).lexically_normal().string();
    write_tree(db_path, [&](sqlite::Connection& c) {
        c.run("UPDATE session SET source_path = ?, source_mtime = ?, source_size = ?", path, *mtime,
              static_cast<std::int64_t>(size));
    });
}

SourceStatus source_file_status(const std::string& db_path) {
    SourceStatus status;
    std::string path;
    double mtime = 0;
    std::int64_t size = 0;
    try {
        bool found = read_tree(db_path, [&](sqlite::Connection& c) {
            sqlite::Statement st =
                c.prepare("SELECT source_path, source_mtime, source_size FROM session ORDER BY id LIMIT 1");
            if (!st.step()) return false;
            path = st.text(0);
            mtime = st.is_null(1) ? 0.0 : st.real(1);
            size = st.is_null(2) ? 0 : st.int64(2);
            return true;
        });
        if (!found || path.empty()) return status;
    } catch (const std::exception&) {
        return status;
    }
    status.known = true;
    status.path = path;
    std::error_code ec;
    auto now_mtime = detail::file_mtime_seconds(path);
    auto now_size = fs::file_size(path, ec);
    if (!now_mtime || ec) {
        status.missing = true;  // a disconnected drive is not an edit
        return status;
    }
    if (mtime == 0.0 && size == 0) return status;
    // Cloud-synchronised folders may move a time without an edit; real edits change the size.
    status.changed = std::fabs(*now_mtime - mtime) > 2.0 || static_cast<std::int64_t>(now_size) != size;
    status.changed_at = *now_mtime;
    return status;
}

std::string get_source_format(const std::string& db_path) {
    try {
        return read_tree(db_path, [](sqlite::Connection& c) -> std::string {
            if (auto f = get_general(c, KEY_SOURCE_FORMAT); f && !f->empty())
                return core::utf8::ascii_lower(*f);
            auto name = get_general(c, KEY_SOURCE_GEDCOM);
            if (!name || name->empty()) return "";
            std::string ext = fs::path(*name).extension().string();
            if (ext.empty()) return "ged";
            return core::utf8::ascii_lower(ext.substr(1));
        });
    } catch (const std::exception&) {
        return "";
    }
}

void rename_session(const std::string& db_path, const std::string& new_name) {
    write_tree(db_path, [&](sqlite::Connection& c) { c.run("UPDATE session SET name = ?", new_name); });
}

}  // namespace genealogy_db
