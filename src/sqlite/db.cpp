// sqlite/db.cpp — connections, prepared statements, the connection pools and the per-file write
// locks.
#include "sqlite/db.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace sqlite {

namespace detail {

// The statements of one connection that wait to be used again, by SQL text. Shared with the
// statements it handed out, so that one destroyed after its connection is finalized, not cached.
struct StatementCache {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db = nullptr;  // null once the connection is closed
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle;
    std::size_t count = 0;

    void finalize_all() {
        for (auto& [sql, list] : idle) {
            for (sqlite3_stmt* st : list) sqlite3_finalize(st);
        }
        idle.clear();
        count = 0;
    }
};

}  // namespace detail

namespace {

// Process-wide settings, applied before the first connection opens.
void configure_sqlite_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Allocation statistics take one global mutex on every allocation of every connection, and
        // nothing here reads them.
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
}

[[noreturn]] void throw_db(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DbError(rc & 0xff, msg ? msg : sqlite3_errstr(rc));
}

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() noexcept {
    if (!stmt_) return;
    sqlite3_stmt* st = std::exchange(stmt_, nullptr);
    auto cache = std::move(cache_);
    if (!cache || cache->db == nullptr || cache->count >= Connection::MAX_CACHED_STATEMENTS) {
        sqlite3_finalize(st);
        return;
    }
    // Reset ends the statement's read of the database, and no bound value outlives this use.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    try {
        const char* sql = sqlite3_sql(st);
        auto it = cache->idle.find(std::string_view(sql ? sql : ""));
        if (it == cache->idle.end())
            it = cache->idle.emplace(sql ? sql : "", std::vector<sqlite3_stmt*>{}).first;
        it->second.push_back(st);
        ++cache->count;
    } catch (...) {
        sqlite3_finalize(st);
    }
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

Connection::Connection(const std::string& db_path, int busy_timeout_ms)
    : path_(db_path), cache_(std::make_shared<detail::StatementCache>()) {
    configure_sqlite_once();
    // A connection serves one thread at a time (the pool hands it on only once it is given back),
    // so SQLite need not lock it on every call.
    int rc = sqlite3_open_v2(db_path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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
    cache_->db = db_;
}

Connection::Connection(const std::string& db_path, ReadOnly, int busy_timeout_ms)
    : path_(db_path), cache_(std::make_shared<detail::StatementCache>()) {
    configure_sqlite_once();
    int rc = sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(rc & 0xff, msg);
    }
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    cache_->db = db_;
}

Connection::~Connection() {
    if (!db_) return;
    cache_->finalize_all();
    cache_->db = nullptr;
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
    if (auto it = cache_->idle.find(sql); it != cache_->idle.end() && !it->second.empty()) {
        sqlite3_stmt* cached = it->second.back();
        it->second.pop_back();
        --cache_->count;
        return Statement(db_, cached, cache_);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        throw_db(db_, rc);
    }
    return Statement(db_, stmt, cache_);
}

std::size_t Connection::cached_statement_count() const {
    return cache_->count;
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// Transaction control goes through the statement cache: compiling "BEGIN" and "COMMIT" afresh for
// every short operation would cost more than the operation.
void Connection::begin(bool immediate) {
    prepare(immediate ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

void Connection::commit() {
    prepare("COMMIT").run();
}

void Connection::rollback() noexcept {
    if (!db_ || sqlite3_get_autocommit(db_)) return;
    try {
        prepare("ROLLBACK").run();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

bool Connection::in_transaction() const {
    return db_ && !sqlite3_get_autocommit(db_);
}

// ---------------------------------------------------------------- files: write locks and pools

using SteadyClock = std::chrono::steady_clock;

struct PooledConnection::File {
    std::string key;  // the absolute path, links resolved
    std::recursive_mutex write_lock;
    std::mutex mu;  // guards the fields below
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::uint64_t identity[2];
        SteadyClock::time_point since;
    };
    std::vector<Idle> idle;  // the most recently returned last
    unsigned forks = 0;      // fork_count() when the idle connections were kept
    std::uint64_t opened = 0;
};

namespace {

using File = PooledConnection::File;

// The file a path names: absolute and with links resolved as far as the path exists, so two
// spellings of one file share a lock and a pool. A path that cannot be resolved stands for itself.
std::string file_key(const std::string& db_path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(db_path, ec), ec);
    return ec ? db_path : canonical.string();
}

struct FileTable {
    std::mutex mu;
    // Spelling as given -> file; several spellings may share one file through `by_key`.
    std::map<std::string, File*, std::less<>> by_path;
    std::map<std::string, std::unique_ptr<File>> by_key;

    std::atomic<std::size_t> max_idle_per_file{PoolLimits{}.max_idle_per_file};
    std::atomic<std::size_t> max_idle_total{PoolLimits{}.max_idle_total};
    std::atomic<long long> idle_timeout_ms{PoolLimits{}.idle_timeout.count()};
    std::atomic<std::size_t> idle_total{0};
    std::atomic<long long> next_sweep_ms{0};  // steady clock, milliseconds
};

FileTable& file_table() {
    // Never destroyed: a lock may still be taken by a thread that outlives static destruction.
    static auto* table = new FileTable;
    return *table;
}

File& file_of(const std::string& db_path) {
    // Nearly every operation of a thread names the file its last one did.
    thread_local std::string last_path;
    thread_local File* last_file = nullptr;
    if (last_file != nullptr && last_path == db_path) return *last_file;
    FileTable& t = file_table();
    File* file = nullptr;
    {
        std::lock_guard<std::mutex> g(t.mu);
        if (auto it = t.by_path.find(db_path); it != t.by_path.end()) {
            file = it->second;
        } else {
            std::string key = file_key(db_path);
            auto& slot = t.by_key[key];
            if (!slot) {
                slot = std::make_unique<File>();
                slot->key = std::move(key);
            }
            file = slot.get();
            t.by_path.emplace(db_path, file);
        }
    }
    last_path = db_path;
    last_file = file;
    return *file;
}

// Device and inode of the file at `path`, or false when there is none. While a connection is open
// its file's inode cannot be reused, so an equal identity means the very same file.
bool identity_of(const std::string& path, std::uint64_t out[2]) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out[0] = static_cast<std::uint64_t>(st.st_dev);
    out[1] = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch())
        .count();
}

// Takes the idle connections of `file` that fail `keep` out of the pool (the caller closes them,
// outside every lock). SQLite notices by itself when a connection's file was deleted or renamed
// and then leaves the journal files at its path alone on closing.
template <class Keep>
void take_idle_locked(File& file, const Keep& keep, std::vector<std::unique_ptr<Connection>>& out) {
    auto split = std::stable_partition(file.idle.begin(), file.idle.end(), keep);
    for (auto it = split; it != file.idle.end(); ++it) out.push_back(std::move(it->conn));
    file_table().idle_total -= static_cast<std::size_t>(file.idle.end() - split);
    file.idle.erase(split, file.idle.end());
}

// How many times this process was forked off from its ancestors (0 in the original process).
std::atomic<unsigned> g_forks{0};

unsigned fork_count() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ++g_forks; }); });
    return g_forks.load(std::memory_order_relaxed);
}

// A child process (fork) must neither use nor close the connections it inherited: SQLite's locks
// belong to the parent, and closing could checkpoint or remove files under the parent's feet.
// They are let go without closing.
void abandon_if_forked_locked(File& file) {
    const unsigned forks = fork_count();
    if (file.forks == forks) return;
    for (auto& c : file.idle) (void)c.conn.release();
    file_table().idle_total -= file.idle.size();
    file.idle.clear();
    file.forks = forks;
}

void sweep_if_due() {
    FileTable& t = file_table();
    long long due = t.next_sweep_ms.load(std::memory_order_relaxed);
    const long long now = now_ms();
    if (now < due || !t.next_sweep_ms.compare_exchange_strong(due, now + 1000)) return;
    close_expired_connections();
}

}  // namespace

std::recursive_mutex& write_lock(const std::string& db_path) {
    return file_of(db_path).write_lock;
}

PoolLimits set_pool_limits(const PoolLimits& limits) {
    FileTable& t = file_table();
    PoolLimits old;
    old.max_idle_per_file = t.max_idle_per_file.exchange(limits.max_idle_per_file);
    old.max_idle_total = t.max_idle_total.exchange(limits.max_idle_total);
    old.idle_timeout = std::chrono::milliseconds(t.idle_timeout_ms.exchange(limits.idle_timeout.count()));
    return old;
}

PooledConnection::PooledConnection(const std::string& db_path) : file_(&file_of(db_path)) {
    std::uint64_t current[2] = {0, 0};
    const bool exists = identity_of(db_path, current);
    std::vector<std::unique_ptr<Connection>> stale;
    {
        std::lock_guard<std::mutex> g(file_->mu);
        abandon_if_forked_locked(*file_);
        if (!file_->idle.empty()) {
            File::Idle& last = file_->idle.back();
            if (exists && last.identity[0] == current[0] && last.identity[1] == current[1]) {
                conn_ = std::move(last.conn);
                identity_[0] = current[0];
                identity_[1] = current[1];
                file_->idle.pop_back();
                --file_table().idle_total;
            } else {
                // The file was deleted or replaced: nothing kept for it may serve it again.
                take_idle_locked(
                    *file_, [](const File::Idle&) { return false; }, stale);
            }
        }
    }
    stale.clear();
    if (!conn_) {
        conn_ = std::make_unique<Connection>(db_path);
        if (!identity_of(db_path, identity_)) discard_ = true;
        std::lock_guard<std::mutex> g(file_->mu);
        ++file_->opened;
    }
}

PooledConnection::~PooledConnection() {
    if (!conn_) return;
    conn_->rollback();
    if (discard_ || conn_->in_transaction()) return;  // closed by conn_'s destructor
    FileTable& t = file_table();
    {
        std::lock_guard<std::mutex> g(file_->mu);
        abandon_if_forked_locked(*file_);
        if (file_->idle.size() < t.max_idle_per_file.load(std::memory_order_relaxed) &&
            t.idle_total.load(std::memory_order_relaxed) < t.max_idle_total.load(std::memory_order_relaxed)) {
            file_->idle.push_back(
                File::Idle{std::move(conn_), {identity_[0], identity_[1]}, SteadyClock::now()});
            ++t.idle_total;
        }
    }
    conn_.reset();  // when the pool was full
    sweep_if_due();
}

void close_idle_connections(const std::string& db_path) {
    File& file = file_of(db_path);
    std::vector<std::unique_ptr<Connection>> closing;
    std::lock_guard<std::mutex> g(file.mu);
    abandon_if_forked_locked(file);
    take_idle_locked(
        file, [](const File::Idle&) { return false; }, closing);
}

void close_expired_connections() {
    FileTable& t = file_table();
    std::vector<File*> files;
    {
        std::lock_guard<std::mutex> g(t.mu);
        files.reserve(t.by_key.size());
        for (auto& [key, file] : t.by_key) files.push_back(file.get());
    }
    const auto cutoff = SteadyClock::now() - std::chrono::milliseconds(t.idle_timeout_ms.load());
    std::vector<std::unique_ptr<Connection>> closing;
    for (File* file : files) {
        std::lock_guard<std::mutex> g(file->mu);
        abandon_if_forked_locked(*file);
        if (file->idle.empty()) continue;
        std::uint64_t current[2] = {0, 0};
        const bool exists = identity_of(file->key, current);
        auto same_file = [&](const File::Idle& c) {
            return exists && c.identity[0] == current[0] && c.identity[1] == current[1];
        };
        take_idle_locked(*file, same_file, closing);
        take_idle_locked(
            *file, [&](const File::Idle& c) { return c.since > cutoff; }, closing);
    }
}

PoolStats pool_stats(const std::string& db_path) {
    File& file = file_of(db_path);
    PoolStats s;
    std::lock_guard<std::mutex> g(file.mu);
    s.idle = file.idle.size();
    s.opened = file.opened;
    s.idle_total = file_table().idle_total.load();
    return s;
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
