// The SQLite layer: binding, typed reads, commit and rollback, the per-file write locks that
// writers take and readers do not, the statement cache and the connection pools.
#include "sqlite/db.h"

#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace {

using sqlite::Connection;

class DbTest : public ::testing::Test {
  protected:
    core::TempDir dir_{"store-db"};
    std::string path_ = (dir_.path() / "t.sqlite3").string();

    void SetUp() override {
        sqlite::write(path_, [](Connection& c) {
            c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER)");
        });
    }

    long long count() {
        return sqlite::read(path_, [](Connection& c) { return *c.query_int64("SELECT COUNT(*) FROM t"); });
    }
};

TEST_F(DbTest, ConnectionUsesWalForeignKeysAndBusyTimeout) {
    Connection c(path_);
    EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.query_int64("PRAGMA busy_timeout"), 5000);
}

TEST_F(DbTest, BindsAndReadsEveryType) {
    std::optional<std::string> none;
    sqlite::write(path_, [&](Connection& c) {
        c.run("INSERT INTO t (name, score, flag) VALUES (?, ?, ?)", std::string("Zoë \"quoted\""), 2.5, true);
        c.run("INSERT INTO t (name, score, flag) VALUES (?, ?, ?)", none, nullptr, 7L);
    });
    sqlite::read(path_, [](Connection& c) {
        auto st = c.prepare("SELECT name, score, flag FROM t ORDER BY id");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text("name"), "Zoë \"quoted\"");
        EXPECT_DOUBLE_EQ(st.real(1), 2.5);
        EXPECT_EQ(st.int64("flag"), 1);
        ASSERT_TRUE(st.step());
        EXPECT_FALSE(st.opt_text(0).has_value());
        EXPECT_FALSE(st.opt_real("score").has_value());
        EXPECT_EQ(st.opt_int64(2), 7);
        EXPECT_FALSE(st.step());
        EXPECT_THROW(st.column_index("missing"), sqlite::DbError);
    });
}

TEST_F(DbTest, FailureRollsBackAndPropagates) {
    EXPECT_THROW(sqlite::write(path_,
                               [](Connection& c) {
                                   c.run("INSERT INTO t (name) VALUES (?)", "kept?");
                                   throw std::runtime_error("boom");
                               }),
                 std::runtime_error);
    EXPECT_EQ(count(), 0);

    // A failing statement surfaces SQLite's text as DbError and also rolls back the earlier insert.
    try {
        sqlite::write(path_, [](Connection& c) {
            c.run("INSERT INTO t (name) VALUES (?)", "a");
            c.run("INSERT INTO t (id, name) VALUES (1, 'dup'), (1, 'dup')");
        });
        FAIL() << "expected a constraint failure";
    } catch (const sqlite::DbError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count(), 0);
}

// Whether another thread can take a lock right now.
bool other_thread_can_lock(std::recursive_mutex& lock) {
    bool got = false;
    std::thread t([&] {
        got = lock.try_lock();
        if (got) lock.unlock();
    });
    t.join();
    return got;
}

TEST_F(DbTest, WritesHoldTheirFilesLockUntilClosedAndOnlyThatFilesLock) {
    const std::string other = dir_.file("other.sqlite3");
    sqlite::write(path_, [&](Connection& c) {
        c.run("INSERT INTO t (name) VALUES ('x')");
        EXPECT_FALSE(other_thread_can_lock(sqlite::write_lock(path_)));
        // Another file's writers are not held up.
        EXPECT_TRUE(other_thread_can_lock(sqlite::write_lock(other)));
        // Re-entrant: an operation called from inside a write takes the lock again.
        sqlite::WriteLock again(path_);
    });
    EXPECT_TRUE(other_thread_can_lock(sqlite::write_lock(path_)));
    EXPECT_EQ(count(), 1);
}

TEST_F(DbTest, EverySpellingOfOneFileSharesOneLock) {
    std::filesystem::create_directory_symlink(dir_.path(), dir_.file("link"));
    const std::string spellings[] = {
        path_,
        (dir_.path() / "." / "t.sqlite3").string(),
        (dir_.path() / "link" / "t.sqlite3").string(),
        std::filesystem::relative(path_).string(),
    };
    for (const std::string& s : spellings) EXPECT_EQ(&sqlite::write_lock(s), &sqlite::write_lock(path_)) << s;
    EXPECT_NE(&sqlite::write_lock(dir_.file("other.sqlite3")), &sqlite::write_lock(path_));
}

TEST_F(DbTest, ReadsRunBesideAWriterHoldingTheLockAndSeeTheLastCommit) {
    std::promise<void> writer_inside, reader_done;
    std::thread writer([&] {
        sqlite::write(path_, [&](Connection& c) {
            c.run("INSERT INTO t (name) VALUES ('uncommitted')");
            writer_inside.set_value();
            // Held until the read below has finished (or given up).
            reader_done.get_future().wait_for(std::chrono::seconds(30));
        });
    });
    writer_inside.get_future().wait();
    auto reading = std::async(std::launch::async, [&] { return count(); });
    bool finished = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    reader_done.set_value();
    writer.join();
    ASSERT_TRUE(finished) << "the read waited for the writer's lock";
    EXPECT_EQ(reading.get(), 0) << "the read saw an uncommitted row";
    EXPECT_EQ(count(), 1);
}

TEST_F(DbTest, OperationsOneAfterAnotherShareOnePooledConnection) {
    const auto opened = sqlite::pool_stats(path_).opened;  // SetUp's write opened it
    for (int i = 0; i < 50; ++i) {
        sqlite::write(path_, [&](Connection& c) { c.run("INSERT INTO t (name) VALUES (?)", i); });
        EXPECT_EQ(count(), i + 1);
    }
    EXPECT_EQ(sqlite::pool_stats(path_).opened, opened);
    EXPECT_EQ(sqlite::pool_stats(path_).idle, 1u);
}

// A statement given back is reset (it no longer pins an old snapshot of the file) and unbound, and
// the same SQL text in use twice at once gets two statements.
TEST_F(DbTest, CachedStatementsComeBackResetUnboundAndNeverTwiceAtOnce) {
    sqlite::write(path_, [](Connection& c) { c.exec("INSERT INTO t (name) VALUES ('a'), ('b')"); });
    Connection c(path_);
    {
        auto names = c.prepare("SELECT name FROM t WHERE id >= ? ORDER BY id");
        names.bind_all(1);
        ASSERT_TRUE(names.step());
        auto again = c.prepare("SELECT name FROM t WHERE id >= ? ORDER BY id");
        again.bind_all(2);
        ASSERT_TRUE(again.step());
        EXPECT_EQ(names.text(0), "a");
        EXPECT_EQ(again.text(0), "b");
    }  // both cached part-way through their rows
    EXPECT_EQ(c.cached_statement_count(), 2u);

    auto reused = c.prepare("SELECT name FROM t WHERE id >= ? ORDER BY id");
    EXPECT_EQ(c.cached_statement_count(), 1u);
    EXPECT_FALSE(reused.step()) << "a binding of the earlier use survived (NULL matches no id)";

    sqlite::write(path_, [](Connection& w) { w.exec("INSERT INTO t (name) VALUES ('c')"); });
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM t"), 3) << "a cached statement kept an old snapshot";
}

TEST_F(DbTest, PoolKeepsFewIdleConnectionsAndClosesIdleOnes) {
    const sqlite::PoolLimits old = sqlite::set_pool_limits({4, 64, std::chrono::hours(1)});
    constexpr int threads = 12;
    // Every thread holds its connection until all hold one: twelve are open at once.
    std::barrier all_inside(threads);
    std::vector<std::thread> pool;
    std::vector<long long> seen(threads, -1);
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            seen[static_cast<std::size_t>(i)] = sqlite::read(path_, [&](Connection& c) {
                all_inside.arrive_and_wait();
                return *c.query_int64("SELECT COUNT(*) FROM t");
            });
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(seen, std::vector<long long>(threads, 0));
    EXPECT_GE(sqlite::pool_stats(path_).opened, static_cast<std::uint64_t>(threads));
    EXPECT_EQ(sqlite::pool_stats(path_).idle, 4u) << "the pool keeps at most its limit";

    sqlite::set_pool_limits({4, 64, std::chrono::milliseconds(0)});
    sqlite::close_expired_connections();
    EXPECT_EQ(sqlite::pool_stats(path_).idle, 0u) << "idle connections were not closed";
    sqlite::set_pool_limits(old);
}

// A file deleted and created anew at the same path while the pool holds a connection to the old
// one: the pool never reads the new file through the old connection, and closing the old
// connection leaves the new file's journal alone.
TEST_F(DbTest, ADeletedAndRecreatedFileIsNeverReadThroughAnOldConnection) {
    sqlite::write(path_, [](Connection& c) { c.exec("INSERT INTO t (name) VALUES ('old')"); });
    ASSERT_EQ(sqlite::pool_stats(path_).idle, 1u);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);

    Connection fresh(path_);  // stays open, so its rows stay in its journal
    fresh.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER)");
    fresh.exec("INSERT INTO t (name) VALUES ('new 1'), ('new 2')");

    EXPECT_EQ(count(), 2);
    sqlite::close_idle_connections(path_);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(fresh.query_int64("SELECT COUNT(*) FROM t"), 2);
}

TEST_F(DbTest, QuoteIdentifierDoublesQuotes) {
    EXPECT_EQ(sqlite::quote_identifier("users"), "\"users\"");
    EXPECT_EQ(sqlite::quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

}  // namespace
