// Creating and upgrading the store file: an older file gains every missing column with its
// default, keeps its rows, and a second open changes nothing.
#include "store/schema.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/fs.h"
#include "store/db.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using user_store::Connection;

// Creation statements of an older version: many columns and three indexes are missing.
constexpr const char* OLD_SCHEMA = R"SQL(
CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_code TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    is_admin INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    daily_prompt_limit INTEGER NOT NULL DEFAULT 10,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE sessions (
    session_token TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, expires_at TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE usage_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE,
    user_id INTEGER NOT NULL REFERENCES users(id),
    entry_mode TEXT NOT NULL, workflow_id TEXT NOT NULL, workflow_label TEXT NOT NULL, selected_model TEXT NOT NULL,
    output_format TEXT NOT NULL DEFAULT '', prompt_text TEXT NOT NULL DEFAULT '',
    counts_toward_limit INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL, created_day TEXT NOT NULL, completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running', error_text TEXT NOT NULL DEFAULT '',
    total_prompt_tokens INTEGER NOT NULL DEFAULT 0, total_completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd REAL NOT NULL DEFAULT 0,
    api_usage_json TEXT NOT NULL DEFAULT '{}', phase_usage_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE background_jobs (
    id TEXT PRIMARY KEY, phase TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'queued', created_at REAL NOT NULL,
    started_at REAL, completed_at REAL, duration_seconds REAL, user_id INTEGER REFERENCES users(id),
    run_id TEXT NOT NULL DEFAULT '', usage_phase_name TEXT NOT NULL DEFAULT '', current_step_id TEXT,
    current_message TEXT NOT NULL DEFAULT '', result_json TEXT, error_text TEXT, api_usage_json TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}', worker_id TEXT, claimed_at REAL, last_heartbeat_at REAL
);
CREATE TABLE final_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL UNIQUE, user_id INTEGER REFERENCES users(id),
    job_id TEXT NOT NULL DEFAULT '', report_json TEXT NOT NULL, prompt_text TEXT NOT NULL DEFAULT '',
    selected_model TEXT NOT NULL DEFAULT '', workflow_id TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL
);
CREATE TABLE feedback_responses (
    id INTEGER PRIMARY KEY AUTOINCREMENT, created_at REAL NOT NULL, user_id INTEGER REFERENCES users(id),
    run_id TEXT NOT NULL DEFAULT '', brick_wall_resolved TEXT NOT NULL DEFAULT '',
    recommend_score INTEGER NOT NULL DEFAULT -1, most_valuable_feature TEXT NOT NULL DEFAULT '',
    tasks_actionable TEXT NOT NULL DEFAULT '', success_story TEXT NOT NULL DEFAULT '',
    confusion_or_missing TEXT NOT NULL DEFAULT '', additional_comments TEXT NOT NULL DEFAULT ''
);
CREATE TABLE beta_signups (
    id INTEGER PRIMARY KEY AUTOINCREMENT, created_at REAL NOT NULL, name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '', software TEXT NOT NULL DEFAULT '', computer TEXT NOT NULL DEFAULT '',
    source_ip TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'new', admin_notes TEXT NOT NULL DEFAULT '',
    user_id INTEGER REFERENCES users(id), replied_at REAL
);
CREATE TABLE beta_issues (
    id INTEGER PRIMARY KEY AUTOINCREMENT, created_at REAL NOT NULL, user_id INTEGER REFERENCES users(id),
    page TEXT NOT NULL DEFAULT '', app_version TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'new', admin_notes TEXT NOT NULL DEFAULT ''
);
CREATE TABLE beta_issue_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT, issue_id INTEGER NOT NULL REFERENCES beta_issues(id),
    created_at REAL NOT NULL, user_id INTEGER REFERENCES users(id), is_admin INTEGER NOT NULL DEFAULT 0,
    body TEXT NOT NULL DEFAULT ''
);
INSERT INTO users (id, account_code, name, email, is_admin, created_at, updated_at)
    VALUES (1, 'ADMINOLD01', 'Old Admin', '', 1, '2023-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
           (2, 'abcde12345', 'Ada Lovelace', 'ada@example.org', 0, '2023-02-01T00:00:00Z', '2023-02-01T00:00:00Z');
INSERT INTO sessions VALUES ('legacy-plain-token-of-ada', 2, '2024-03-01T00:00:00Z', '2024-03-01T00:00:00Z',
                             '2030-01-01T00:00:00Z', 1);
INSERT INTO usage_runs (run_id, user_id, entry_mode, workflow_id, workflow_label, selected_model, created_at,
                        created_day, status, total_cost_usd)
    VALUES ('r1', 2, 'research', 'full_research', 'Full research', 'claude-standard', '2023-02-02T10:00:00Z',
            '2023-02-02', 'completed', 0.25);
INSERT INTO background_jobs (id, phase, status, created_at) VALUES ('job1', 'phase1', 'completed', 1675000000.5);
INSERT INTO final_reports (run_id, user_id, report_json, created_at) VALUES ('r1', 2, '{"a": 1}', 1675000100.0);
INSERT INTO feedback_responses (created_at, user_id, run_id, recommend_score) VALUES (1675000200.0, 2, 'r1', 9);
INSERT INTO beta_signups (created_at, name, email) VALUES (1675000300.0, 'Bea', 'bea@example.org');
INSERT INTO beta_issues (id, created_at, user_id, description) VALUES
    (1, 100.0, 2, 'no comments'),
    (2, 200.0, 2, 'newer comment'),
    (3, 900.0, 2, 'older comment');
INSERT INTO beta_issue_comments (issue_id, created_at, body) VALUES (2, 250.0, 'a'), (2, 500.0, 'b'), (3, 300.0, 'c');
)SQL";

// Each test starts from a file holding only OLD_SCHEMA and its seed rows. Unlike the store
// fixture, SetUp never calls init_user_store, so each test triggers the upgrade itself and can
// inspect the file before and after it. The manual clock starts at the same instant as the store
// fixture's and moves only when a test advances it.
class MigrationTest : public ::testing::Test {
  protected:
    // Must stay declared before db_, because members are initialised in declaration order and
    // db_'s initialiser calls dir_.file. For the same reason clock_ must come before
    // scoped_clock_, which is built from it.
    core::TempDir dir_{"store-migrate"};
    std::string db_ = dir_.file("old.sqlite3");
    std::shared_ptr<core::ManualClock> clock_ =
        std::make_shared<core::ManualClock>(core::SystemTime(std::chrono::seconds(1710072000)));
    // Declared last, so it is constructed after clock_ and destroyed before it.
    core::ScopedClock scoped_clock_{clock_};

    // Writes the old tables and rows with a single exec of the whole multi-statement text. The
    // Connection is a local, so it is destroyed before the test body opens its own.
    void SetUp() override {
        Connection c(db_);
        // The seed issues are chosen for the last_activity_at back-fill. Issue 1 has no comments,
        // issue 2's newest comment (500) is later than its own time (200), and issue 3's only
        // comment (300) is earlier than its own time (900).
        c.exec(OLD_SCHEMA);
    }

    std::set<std::string> columns(const std::string& table) {
        Connection c(db_);
        auto st = c.prepare("SELECT name FROM pragma_table_info(?)");
        st.bind_all(table);
        std::set<std::string> out;
        while (st.step()) out.insert(st.text(0));
        return out;
    }

    // Every object of the schema and every row of every table, as text.
    std::vector<std::string> snapshot() {
        Connection c(db_);
        std::vector<std::string> out;
        std::vector<std::string> tables;
        // Ordering by type, then name, makes the listing independent of creation order. COALESCE
        // turns the NULL sql of SQLite's automatic indexes, made for UNIQUE and PRIMARY KEY
        // constraints, into an empty string.
        auto st = c.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
        while (st.step()) {
            out.push_back(st.text(0) + " " + st.text(1) + ": " + st.text(2));
            // Table names are collected on this first pass. They include sqlite_sequence, which
            // AUTOINCREMENT creates, so the snapshot also compares the sequence counters.
            if (st.text(0) == "table") tables.push_back(st.text(1));
        }
        for (const auto& t : tables) {
            // A table name cannot be a bound parameter, so it is quoted with quote_identifier and
            // spliced in. ORDER BY rowid keeps the row order the same between two snapshots.
            auto rows = c.prepare("SELECT * FROM " + user_store::quote_identifier(t) + " ORDER BY rowid");
            while (rows.step()) {
                std::string line = t + ":";
                // Each column is wrapped in brackets so that empty values and column boundaries
                // stay visible; a two-column row ('job1', '') reads "t: [job1] []".
                for (int i = 0; i < rows.column_count(); ++i) line += " [" + rows.text(i) + "]";
                out.push_back(line);
            }
        }
        return out;
    }
};

TEST_F(MigrationTest, AddsEveryMissingColumnWithItsDefaultAndKeepsRows) {
    // The first call performs the upgrade. ADMIN_CODE is the code the old primary administrator
    // must hold afterwards, as checked for row 1 further down.
    user_store::init_user_store(db_, storetest::ADMIN_CODE);

    // For each table, the columns OLD_SCHEMA lacks. A missing column is reported as table.column
    // through the message streamed into EXPECT_TRUE.
    const std::map<std::string, std::vector<std::string>> added = {
        {"users",
         {"processing_mode", "notes", "advanced_daily_prompt_limit", "is_beta", "subscriptions",
          "middle_daily_prompt_limit", "general_ai_daily_budget_usd"}},
        {"feedback_responses", {"experience_level", "fallback_effectiveness"}},
        {"background_jobs", {"cancel_requested", "step_outputs_json", "input_fingerprint", "parent_job_id"}},
        {"usage_runs", {"gedcom_meta_json", "focus_person_name"}},
        {"beta_signups", {"about", "experience"}},
        {"beta_issues", {"priority", "screenshot", "last_activity_at", "fixed_in_version"}},
        {"final_reports", {"focus_person_name", "verified_pair_id"}},
    };
    for (const auto& [table, cols] : added) {
        auto have = columns(table);
        for (const auto& col : cols) EXPECT_TRUE(have.count(col)) << table << "." << col;
    }

    Connection c(db_);
    // Old rows keep their values and read the new columns' defaults.
    auto u = c.prepare(
        "SELECT name, email, processing_mode, notes, advanced_daily_prompt_limit, is_beta, subscriptions, "
        "middle_daily_prompt_limit, general_ai_daily_budget_usd, account_code FROM users WHERE id = 2");
    // ASSERT rather than EXPECT: without Ada's row the column reads below would mean nothing, so
    // the test stops here.
    ASSERT_TRUE(u.step());
    EXPECT_EQ(u.text(0), "Ada Lovelace");
    EXPECT_EQ(u.text(1), "ada@example.org");
    // The expected defaults for an existing user are processing_mode 'simple', an advanced limit
    // of 2, a middle limit of 5 and a daily budget of 0.5, with is_beta 0 and empty notes and
    // subscriptions.
    EXPECT_EQ(u.text(2), "simple");
    EXPECT_EQ(u.text(3), "");
    EXPECT_EQ(u.int64(4), 2);
    EXPECT_EQ(u.int64(5), 0);
    EXPECT_EQ(u.text(6), "");
    EXPECT_EQ(u.int64(7), 5);
    EXPECT_DOUBLE_EQ(u.real(8), 0.5);
    // An ordinary user's account_code stays as stored; only the primary administrator's changes,
    // as checked below.
    EXPECT_EQ(u.text(9), "abcde12345");

    // Joining columns with '|' checks several of them in one query. Since || yields NULL when any
    // operand is NULL, an exact match also shows that no new column was left NULL. Here "{}|"
    // means gedcom_meta_json is '{}' and focus_person_name is empty.
    EXPECT_EQ(c.query_text(
                  "SELECT gedcom_meta_json || '|' || focus_person_name FROM usage_runs WHERE run_id = 'r1'"),
              "{}|");
    // Read in order: step_outputs_json '{}', input_fingerprint '', parent_job_id '',
    // cancel_requested 0.
    EXPECT_EQ(
        c.query_text("SELECT step_outputs_json || '|' || input_fingerprint || '|' || parent_job_id || '|' || "
                     "cancel_requested FROM background_jobs WHERE id = 'job1'"),
        "{}|||0");
    // The old report text is unchanged, and both added columns read as empty text.
    EXPECT_EQ(c.query_text("SELECT report_json || '|' || focus_person_name || '|' || verified_pair_id FROM "
                           "final_reports"),
              "{\"a\": 1}||");
    EXPECT_EQ(c.query_int64("SELECT recommend_score FROM feedback_responses"), 9);
    // Issue 1 had no priority column before and now reads the default 'medium'.
    EXPECT_EQ(c.query_text("SELECT priority FROM beta_issues WHERE id = 1"), "medium");

    // A session stored by an older version as the token itself keeps working, now as a digest.
    EXPECT_EQ(
        c.query_int64("SELECT COUNT(*) FROM sessions WHERE session_token = 'legacy-plain-token-of-ada'"), 0);
    // Looked up by the plain token the client still holds. The COUNT above shows the plain value
    // is no longer stored, so the lookup has to derive the stored form from the token it is given.
    auto resumed = user_store::get_user_by_session(db_, "legacy-plain-token-of-ada");
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->name, "Ada Lovelace");

    // The old primary administrator is the same row, now holding the configured code.
    EXPECT_EQ(c.query_text("SELECT account_code FROM users WHERE id = 1"), storetest::ADMIN_CODE);
    // Still two rows: the administrator's new code was written into row 1 instead of creating a
    // second administrator.
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM users"), 2);

    // Back-fill: the later of the issue's own time and its newest comment (none: its own).
    auto issues = c.prepare("SELECT id, last_activity_at FROM beta_issues ORDER BY id");
    // Each value is the later of the issue's created_at and its newest comment. Issue 1 keeps 100
    // (no comments), issue 2 takes 500 over 200, and issue 3 keeps 900 over 300.
    const double expected[] = {100.0, 500.0, 900.0};
    for (double want : expected) {
        ASSERT_TRUE(issues.step());
        EXPECT_DOUBLE_EQ(issues.real(1), want) << "issue " << issues.int64(0);
    }

    for (const char* index :
         {"idx_beta_issues_activity", "idx_final_reports_verified_pair", "idx_users_email_unique"}) {
        EXPECT_EQ(
            c.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", index), 1)
            << index;
    }
}

// The snapshot covers the schema text and every row, sqlite_sequence included, so any change a
// second init_user_store makes to either shows up as a difference. The clock does not move between
// the calls, so a rewrite that stores an identical timestamp would go unseen.
TEST_F(MigrationTest, OpeningAgainChangesNothing) {
    user_store::init_user_store(db_, storetest::ADMIN_CODE);
    auto first = snapshot();
    user_store::init_user_store(db_, storetest::ADMIN_CODE);
    EXPECT_EQ(snapshot(), first);
}

TEST_F(MigrationTest, AddressesDifferingOnlyInCaseKeepTheFileUsable) {
    {
        Connection c(db_);
        c.run("INSERT INTO users (account_code, name, email, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
              "DUPCASE001", "Ada Again", "ADA@example.org", "2023-03-01T00:00:00Z", "2023-03-01T00:00:00Z");
    }
    // Uses googletest's internal stderr capture, which must be ended by GetCapturedStderr before
    // the next capture starts.
    testing::internal::CaptureStderr();
    user_store::init_user_store(db_, storetest::ADMIN_CODE);
    std::string printed = testing::internal::GetCapturedStderr();
    // Both parts of the warning are matched as substrings, so whatever follows the colon may vary.
    EXPECT_NE(printed.find("[user_store] email-unique index NOT created (duplicate emails present?): "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("new writes are still checked."), std::string::npos) << printed;

    // Everything else of the migration went through and the store keeps working.
    EXPECT_TRUE(columns("users").count("general_ai_daily_budget_usd"));
    // A new user can still be created and read back, so the failed index leaves the rest of the
    // store usable.
    auto user = user_store::create_user(db_, "Grace", "grace@example.org");
    EXPECT_TRUE(user_store::get_user_by_account_code(db_, user.account_code).has_value());
    // The next start prints the message again and still succeeds.
    testing::internal::CaptureStderr();
    // The second start meets the same duplicate and must not throw. Its captured warning is read
    // only to end the capture and keep the test output quiet.
    EXPECT_NO_THROW(user_store::init_user_store(db_, storetest::ADMIN_CODE));
    testing::internal::GetCapturedStderr();
}

// Unlike the migration tests, this one starts from a path with no file and lets init_user_store
// create everything.
TEST(SchemaTest, NewFileHasEveryTableAndCascadesJobChildren) {
    core::TempDir dir("store-new");
    std::string db = dir.file("new.sqlite3");
    user_store::init_user_store(db, storetest::ADMIN_CODE);
    Connection c(db);
    const char* tables[] = {"users",
                            "sessions",
                            "usage_runs",
                            "background_jobs",
                            "background_job_steps",
                            "background_job_logs",
                            "batch_submissions",
                            "app_settings",
                            "final_reports",
                            "research_tasks",
                            "research_run_context",
                            "research_triage",
                            "error_log",
                            "feedback_responses",
                            "research_feedback",
                            "news_articles",
                            "beta_signups",
                            "beta_issues",
                            "beta_issue_comments",
                            "feature_feedback",
                            "app_releases",
                            "general_ai_calls",
                            "geocode_cache",
                            "geocoder_clock"};
    // Each table must appear exactly once in sqlite_master. The name is streamed so that a failure
    // says which table is missing.
    for (const char* t : tables) {
        EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", t), 1)
            << t;
    }

    // Deleting a job takes its steps and logs along; its batch submissions stay.
    c.exec(
        "INSERT INTO background_jobs (id, phase, created_at) VALUES ('j', 'phase1', 1);"
        "INSERT INTO background_job_steps (job_id, position, step_id, name) VALUES ('j', 0, 'router', "
        "'Router');"
        "INSERT INTO background_job_logs (job_id, created_at, timestamp_label, message) VALUES ('j', 1, "
        "'10:00:00', 'x');"
        "INSERT INTO batch_submissions (handle, job_id, submitted_at) VALUES ('anthropic:b1', 'j', 1);"
        "DELETE FROM background_jobs WHERE id = 'j';");
    // The steps and logs are gone along with their job, while the batch submission keeps its row
    // even though its job_id names the deleted job.
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM background_job_steps"), 0);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM background_job_logs"), 0);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM batch_submissions"), 1);
    // A user referenced by a row cannot be deleted behind the store's back.
    c.exec("INSERT INTO sessions VALUES ('tok', 1, 'a', 'a', 'a', 1)");
    // The session row refers to user id 1. Deleting that user throws DbError, so the reference
    // blocks the delete instead of cascading to the session.
    EXPECT_THROW(c.exec("DELETE FROM users WHERE id = 1"), user_store::DbError);
}

}  // namespace
