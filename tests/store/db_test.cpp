// The store's connection layer: binding, typed reads, commit and rollback, re-entrant locking.
#include "store/db.h"
#include "store/json_columns.h"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_store.h"

namespace {

using user_store::Connection;

// Each test gets its own temporary directory and database file.
class DbTest : public ::testing::Test {
  protected:
    storetest::TempDir dir_{"store-db"};
    std::string path_ = (dir_.path() / "t.sqlite3").string();

    // The table is created through write so every test starts from an empty t.
    void SetUp() override {
        user_store::write(path_, [](Connection& c) {
            c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, flag INTEGER)");
        });
    }

    // Reads without the process lock; the count is dereferenced because COUNT(*) always returns a
    // row.
    long long count() {
        return user_store::read_unlocked(
            path_, [](Connection& c) { return *c.query_int64("SELECT COUNT(*) FROM t"); });
    }
};

// Every new connection opens in WAL mode, with foreign keys on and a busy timeout of 5000
// milliseconds.
TEST_F(DbTest, ConnectionUsesWalForeignKeysAndBusyTimeout) {
    Connection c(path_);
    EXPECT_EQ(c.query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c.query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c.query_int64("PRAGMA busy_timeout"), 5000);
}

TEST_F(DbTest, BindsAndReadsEveryType) {
    std::optional<std::string> none;
    user_store::write(path_, [&](Connection& c) {
        // The bool binds as 1, as the flag check below shows.
        c.run("INSERT INTO t (name, score, flag) VALUES (?, ?, ?)", std::string("Zoë \"quoted\""), 2.5, true);
        // An empty optional and nullptr both bind as NULL, while a long binds as an integer.
        c.run("INSERT INTO t (name, score, flag) VALUES (?, ?, ?)", none, nullptr, 7L);
    });
    user_store::read_unlocked(path_, [](Connection& c) {
        // Columns can be read by name or by index, and each typed getter has an opt_ form that
        // gives nullopt for NULL.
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
        // An unknown column name throws DbError.
        EXPECT_THROW(st.column_index("missing"), user_store::DbError);
    });
}

// An exception from the callback rolls back its insert and reaches the caller as the same type.
TEST_F(DbTest, FailureRollsBackAndPropagates) {
    EXPECT_THROW(user_store::write(path_,
                                   [](Connection& c) {
                                       c.run("INSERT INTO t (name) VALUES (?)", "kept?");
                                       throw std::runtime_error("boom");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(count(), 0);

    // A failing statement surfaces SQLite's text as DbError and also rolls back the earlier insert.
    try {
        user_store::write(path_, [](Connection& c) {
            c.run("INSERT INTO t (name) VALUES (?)", "a");
            // Two rows with the same primary key in one statement fail the UNIQUE constraint.
            c.run("INSERT INTO t (id, name) VALUES (1, 'dup'), (1, 'dup')");
        });
        FAIL() << "expected a constraint failure";
    } catch (const user_store::DbError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count(), 0);
}

TEST_F(DbTest, WritesHoldTheProcessLockUntilClosed) {
    // The lock is tried from a new thread, because DB_LOCK is recursive and would succeed on the
    // thread that already holds it.
    auto other_thread_can_lock = [] {
        bool got = false;
        std::thread t([&] {
            got = user_store::DB_LOCK.try_lock();
            if (got) user_store::DB_LOCK.unlock();
        });
        t.join();
        return got;
    };
    user_store::write(path_, [&](Connection& c) {
        c.run("INSERT INTO t (name) VALUES ('x')");
        EXPECT_FALSE(other_thread_can_lock());
        // Re-entrant: an operation called from inside a write takes the lock again.
        std::lock_guard<std::recursive_mutex> again(user_store::DB_LOCK);
    });
    // The lock is released once write returns.
    EXPECT_TRUE(other_thread_can_lock());
    EXPECT_EQ(count(), 1);
}

TEST_F(DbTest, QuoteIdentifierDoublesQuotes) {
    EXPECT_EQ(user_store::quote_identifier("users"), "\"users\"");
    // The name is wrapped in double quotes, and each quote inside it is doubled.
    EXPECT_EQ(user_store::quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

// read_json returns the fallback for empty, non-JSON or truncated text. read_json_object gives an
// empty object for anything that is not an object, including arrays and null.
TEST(JsonColumnsTest, UnreadableTextGivesTheFallback) {
    using core::Json;
    struct Case {
        const char* stored;
        Json as_value;   // read_json with fallback "fb"
        Json as_object;  // read_json_object
    };
    const Case cases[] = {
        {"", "fb", Json::object()},
        {"not json", "fb", Json::object()},
        {"{\"a\": [1, 2", "fb", Json::object()},
        {"[1, 2]", Json::array({1, 2}), Json::object()},
        {"null", nullptr, Json::object()},
        {"{\"k\": \"v\"}", Json{{"k", "v"}}, Json{{"k", "v"}}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(user_store::read_json(k.stored, "fb"), k.as_value) << k.stored;
        EXPECT_EQ(user_store::read_json_object(k.stored), k.as_object) << k.stored;
    }
    EXPECT_EQ(user_store::read_json_array("{}"), Json::array());
    EXPECT_EQ(user_store::write_json(Json{{"b", 1}, {"a", "é"}}), "{\"a\": \"\\u00e9\", \"b\": 1}");
}

}  // namespace
