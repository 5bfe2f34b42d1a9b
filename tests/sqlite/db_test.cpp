// The SQLite layer: binding, typed reads, commit and rollback, and the per-file write locks that
// writers take and readers do not.
#include "sqlite/db.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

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

TEST_F(DbTest, QuoteIdentifierDoublesQuotes) {
    EXPECT_EQ(sqlite::quote_identifier("users"), "\"users\"");
    EXPECT_EQ(sqlite::quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

}  // namespace
