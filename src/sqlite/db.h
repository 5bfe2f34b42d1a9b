// sqlite/db.h — the SQLite layer every database file shares: connections, prepared statements,
// transactions, a small pool of connections and one re-entrant write lock per database file.
//
// An operation takes a connection for its own duration only (RAII) and gives it back when it
// returns. Connections come from a bounded pool per file, so the schema is parsed once per
// connection rather than once per operation and each connection keeps its prepared statements;
// at most a few idle connections are kept per file (and in all), an idle one is closed after a
// while, and a file that was deleted or replaced is never served from a connection to its old
// contents. Every connection has foreign keys on, WAL journalling and a 5 s busy timeout. Every
// write holds its file's re-entrant write lock from before it takes its connection until after it
// gave it back, so writers inside the process never meet a busy database; writes to different
// files never wait for each other. Reads take no lock: WAL gives each read transaction a
// consistent snapshot beside the writer. Statements are prepared and bound by position; SQL text
// is always a constant of the calling code, never assembled from input.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// Busy timeout of every connection, in milliseconds.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// A database failure; what() is SQLite's own text (e.g. "database is locked").
class DbError : public std::runtime_error {
  public:
    DbError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    // The primary SQLite result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
    int code() const { return code_; }

  private:
    int code_;
};

class Connection;

namespace detail {
struct StatementCache;  // a connection's prepared statements waiting to be used again
}  // namespace detail

// One prepared statement. Parameters are bound by position (1-based); columns are read by
// position (0-based) or by name.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Gives the statement back to its connection's cache (reset, bindings cleared), or finalizes it.
    ~Statement();

    Statement& bind_null(int idx);
    Statement& bind_int64(int idx, std::int64_t v);
    Statement& bind_double(int idx, double v);
    Statement& bind_text(int idx, std::string_view v);

    // Binds by type: integers and bool as INTEGER, floating point as REAL, strings as TEXT,
    // nullptr and empty optionals as NULL.
    template <class T>
    Statement& bind(int idx, const T& v) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, std::nullptr_t>) {
            return bind_null(idx);
        } else if constexpr (std::is_same_v<U, bool>) {
            return bind_int64(idx, v ? 1 : 0);
        } else if constexpr (std::is_integral_v<U>) {
            return bind_int64(idx, static_cast<std::int64_t>(v));
        } else if constexpr (std::is_floating_point_v<U>) {
            return bind_double(idx, static_cast<double>(v));
        } else if constexpr (requires {
                                 typename U::value_type;
                                 v.has_value();
                                 *v;
                             }) {
            return v ? bind(idx, *v) : bind_null(idx);
        } else {
            return bind_text(idx, std::string_view(v));
        }
    }

    // Binds every argument in order, starting at position 1.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int idx = 0;
        (bind(++idx, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is available, false when done.
    bool step();
    // Steps to completion (for writes); returns the number of rows changed.
    int run();
    // Resets the statement so it can be stepped again (bindings are kept).
    void reset();
    // Clears every binding to NULL.
    void clear_bindings();

    int column_count() const;
    // Index of a column by name; throws DbError when there is no such column.
    int column_index(std::string_view name) const;

    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // NULL reads as ""
    std::optional<std::int64_t> opt_int64(int col) const;
    std::optional<double> opt_real(int col) const;
    std::optional<std::string> opt_text(int col) const;

    bool is_null(std::string_view name) const { return is_null(column_index(name)); }
    std::int64_t int64(std::string_view name) const { return int64(column_index(name)); }
    double real(std::string_view name) const { return real(column_index(name)); }
    std::string text(std::string_view name) const { return text(column_index(name)); }
    std::optional<std::int64_t> opt_int64(std::string_view name) const {
        return opt_int64(column_index(name));
    }
    std::optional<double> opt_real(std::string_view name) const { return opt_real(column_index(name)); }
    std::optional<std::string> opt_text(std::string_view name) const { return opt_text(column_index(name)); }

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache)
        : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
    void check(int rc) const;
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<detail::StatementCache> cache_;
};

// Asks Connection to open an existing file read-only (another program's database, such as a
// family-tree file): nothing is created, no journal mode is changed, every write fails.
struct ReadOnly {};
inline constexpr ReadOnly READ_ONLY{};

// One open connection to a database file: foreign keys on, WAL, busy timeout. Closed by the
// destructor on every path. Not shared between threads. A statement prepared on it is kept when
// it is destroyed (up to MAX_CACHED_STATEMENTS), and the next prepare() of the same SQL text
// takes it again instead of compiling it anew.
class Connection {
  public:
    explicit Connection(const std::string& db_path, int busy_timeout_ms = BUSY_TIMEOUT_MS);
    Connection(const std::string& db_path, ReadOnly, int busy_timeout_ms = BUSY_TIMEOUT_MS);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static constexpr std::size_t MAX_CACHED_STATEMENTS = 64;

    // Runs constant SQL text (one or more statements, no parameters).
    void exec(const char* sql);
    // A statement for this SQL text: a cached one not in use, else a newly compiled one.
    Statement prepare(std::string_view sql);
    // Statements waiting in the cache (for tests and diagnostics).
    std::size_t cached_statement_count() const;

    // Prepares, binds and runs a write; returns the number of rows changed.
    template <class... Args>
    int run(std::string_view sql, const Args&... args) {
        Statement st = prepare(sql);
        st.bind_all(args...);
        return st.run();
    }

    // Prepares, binds and steps once: the first column of the first row, or nullopt.
    template <class... Args>
    std::optional<std::int64_t> query_int64(std::string_view sql, const Args&... args) {
        Statement st = prepare(sql);
        st.bind_all(args...);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.int64(0);
    }
    template <class... Args>
    std::optional<std::string> query_text(std::string_view sql, const Args&... args) {
        Statement st = prepare(sql);
        st.bind_all(args...);
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.text(0);
    }

    std::int64_t last_insert_rowid() const;

    // Transaction control. begin(true) takes the write lock at once (BEGIN IMMEDIATE).
    void begin(bool immediate);
    void commit();
    void rollback() noexcept;
    bool in_transaction() const;

    // The raw handle, for collations, the backup API and the like.
    sqlite3* raw() const { return db_; }
    // The path the connection was opened with (the key of its file's write lock).
    const std::string& path() const { return path_; }

  private:
    sqlite3* db_ = nullptr;
    std::string path_;
    std::shared_ptr<detail::StatementCache> cache_;
};

// How many idle connections the pools keep, and for how long.
struct PoolLimits {
    std::size_t max_idle_per_file = 16;
    std::size_t max_idle_total = 64;  // over all files together
    std::chrono::milliseconds idle_timeout{30000};
};

// Replaces the limits (tests make them small); returns the previous ones.
PoolLimits set_pool_limits(const PoolLimits& limits);

// A connection of the file's pool, held for one operation: an idle connection to the same file
// (the very file: one deleted or replaced since is never reused), else a new one. Given back when
// the lease ends: an open transaction is rolled back first, and the connection is closed instead
// when the pool already holds enough idle ones.
class PooledConnection {
  public:
    explicit PooledConnection(const std::string& db_path);
    ~PooledConnection();
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    // Closes the connection at the end of the lease instead of keeping it (after changing a setting
    // of the connection that could not be put back).
    void discard() { discard_ = true; }

    struct File;  // the pool and write lock of one database file

  private:
    File* file_ = nullptr;
    std::unique_ptr<Connection> conn_;
    std::uint64_t identity_[2] = {0, 0};  // device and inode of the file it was opened on
    bool discard_ = false;
};

// Closes the idle connections of one file now: call it before a file is moved, replaced or
// deleted by other means than SQLite (its connections would otherwise be found stale only later).
void close_idle_connections(const std::string& db_path);
// Closes idle connections past the idle time-out, and those whose file was deleted or replaced.
// Runs by itself about once a second while the pools are in use.
void close_expired_connections();

struct PoolStats {
    std::size_t idle = 0;        // idle connections kept for the file now
    std::uint64_t opened = 0;    // connections opened for the file by the pool so far
    std::size_t idle_total = 0;  // idle connections of all files together
};
PoolStats pool_stats(const std::string& db_path);

// Runs fn(Connection&) inside a transaction on an open connection: commits on normal return,
// rolls back and re-raises on any failure. Returns what fn returns.
template <class Fn>
auto run_transaction(Connection& conn, bool immediate, Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
    using R = std::invoke_result_t<Fn&, Connection&>;
    conn.begin(immediate);
    try {
        if constexpr (std::is_void_v<R>) {
            fn(conn);
            conn.commit();
        } else {
            R result = fn(conn);
            conn.commit();
            return result;
        }
    } catch (...) {
        conn.rollback();
        throw;
    }
}

// The re-entrant write lock of one database file. Every spelling of a path that names the same
// file (relative, absolute, through a symbolic link) gets the same lock; the lock lives as long
// as the process.
std::recursive_mutex& write_lock(const std::string& db_path);

// Holds a file's write lock for a scope, so several writes (or a read and the write it decides)
// run as one step against the other writers of this process.
class WriteLock {
  public:
    explicit WriteLock(const std::string& db_path) : guard_(write_lock(db_path)) {}

  private:
    std::lock_guard<std::recursive_mutex> guard_;
};

// Runs fn(Connection&) as one transaction under the file's write lock: takes a connection from
// the pool, begins (IMMEDIATE when asked, so SQLite's write lock is held before anything is read),
// commits on normal return, rolls back and re-raises on any failure, and always gives the
// connection back. Returns what fn returns.
template <class Fn>
auto transaction(const std::string& db_path, bool immediate, Fn&& fn)
    -> std::invoke_result_t<Fn&, Connection&> {
    WriteLock guard(db_path);
    PooledConnection conn(db_path);
    return run_transaction(*conn, immediate, fn);
}

// The usual write: an IMMEDIATE transaction under the file's write lock.
template <class Fn>
auto write(const std::string& db_path, Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
    return transaction(db_path, true, std::forward<Fn>(fn));
}

// A read: a deferred transaction without the write lock, so it never waits for this process's
// writers (WAL gives it a consistent snapshot). fn must not write.
template <class Fn>
auto read(const std::string& db_path, Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
    PooledConnection conn(db_path);
    return run_transaction(*conn, false, fn);
}

// Quotes an identifier read from the live schema ("name" with inner quotes doubled). Only for
// names that come from sqlite_master, never from input.
std::string quote_identifier(std::string_view name);

}  // namespace sqlite
