// Copies of the whole store: a private consistent snapshot, row counts, integrity check, the schema
// check a restored copy must pass, and the page-by-page replacement of the live file.
#include "store/backup.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;

class BackupTest : public storetest::StoreTest {};

TEST_F(BackupTest, SnapshotIsPrivateCompleteAndCounted) {
    create_user(db_, "Ada", "ada@example.org");
    const std::filesystem::path copy = dir_.file("copy.sqlite3");
    { std::ofstream(copy) << "an older file in the way"; }
    snapshot_store(db_, copy);

    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(quick_check(copy.string()), "ok");

    const auto counts = count_table_rows(copy.string());
    EXPECT_EQ(counts.at("users"), 2);  // the administrator and Ada
    EXPECT_EQ(counts.at("beta_issues"), 0);
    for (const auto& [table, n] : counts) EXPECT_NE(table.rfind("sqlite_", 0), 0u) << table;
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(schema_upgrade_problem(copy.string()), "");

    // Something that is not a database: the checks throw rather than pass it.
    const std::string junk = dir_.file("junk.sqlite3");
    { std::ofstream(junk) << std::string(8192, 'x'); }
    EXPECT_THROW(quick_check(junk), DbError);
}

TEST_F(BackupTest, CopyReplacesTheLiveStoreWhateverItsPageSize) {
    // Another store with a different page size and other accounts.
    const std::string other = dir_.file("other.sqlite3");
    {
        Connection c(other);
        c.exec("PRAGMA journal_mode = DELETE");
        c.exec("PRAGMA page_size = 8192");
        c.exec("VACUUM");
    }
    init_user_store(other, "OTHERADMIN");
    const User bea = create_user(other, "Bea", "bea@example.org");
    const std::filesystem::path copy = dir_.file("other-copy.sqlite3");
    snapshot_store(other, copy);

    create_user(db_, "Ada", "ada@example.org");
    {
        Connection held(db_);  // an idle connection of the live store survives the swap
        copy_database_into(db_, copy.string());
        EXPECT_EQ(held.query_text("SELECT name FROM users WHERE account_code = ?", bea.account_code), "Bea");
    }
    EXPECT_FALSE(get_user_by_email(db_, "ada@example.org").has_value());
    EXPECT_TRUE(authenticate_account_code(db_, bea.account_code).has_value());
    EXPECT_EQ(quick_check(db_), "ok");
}

TEST_F(BackupTest, SchemaCheckAcceptsOlderVersionsOnly) {
    struct Case {
        const char* what;
        const char* sql;      // run on a fresh copy of this version's store
        const char* problem;  // "" = accepted
    };
    const Case cases[] = {
        {"this version", "", ""},
        {"an older version without a column the migration adds",
         "ALTER TABLE beta_issues DROP COLUMN fixed_in_version", ""},
        {"an older version without a whole table", "DROP TABLE news_articles", ""},
        {"a table this version does not know", "CREATE TABLE mystery (x)", "table mystery is not part"},
        {"a column this version does not know", "ALTER TABLE users ADD COLUMN shoe_size INTEGER",
         "column users.shoe_size is unknown"},
        {"a missing column the migration cannot add", "ALTER TABLE beta_issues DROP COLUMN description",
         "column beta_issues.description is missing"},
        {"no users table", "DROP TABLE users", "it has no users table"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::filesystem::path copy = dir_.file("case" + std::to_string(n++) + ".sqlite3");
        snapshot_store(db_, copy);
        {
            Connection conn(copy.string());
            conn.exec("PRAGMA foreign_keys = OFF");
            conn.exec(c.sql);
        }
        const std::string problem = schema_upgrade_problem(copy.string());
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "") << c.what;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        }
    }
}

}  // namespace
