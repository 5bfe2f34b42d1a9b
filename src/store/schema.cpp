// store/schema.cpp — creation statements and the open-time migration.
//
// The creation script leaves out the columns that older files lack and that are added on open
// (so a new file and an upgraded one go through the same migration step), and the three indexes
// that depend on such columns or may fail on old data.
#include "store/schema.h"

#include <iostream>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/settings.h"
#include "store/users.h"

namespace user_store {

namespace {

// Every statement is guarded by IF NOT EXISTS, so running the script on an existing file changes
// nothing there: an old table keeps its old columns until the ALTER loop in migrate_schema adds
// the missing ones. Several columns appear both here and in ADDED_COLUMNS. On a new file the
// script creates them, and the has-column check then skips their ALTER. Columns listed only in
// ADDED_COLUMNS reach every file through the ALTER statements.
constexpr const char* CREATE_SCRIPT = R"SQL(
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_code TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT '',
    is_admin INTEGER NOT NULL DEFAULT 0,
    is_beta INTEGER NOT NULL DEFAULT 0,
    is_active INTEGER NOT NULL DEFAULT 1,
    daily_prompt_limit INTEGER NOT NULL DEFAULT 10,
    middle_daily_prompt_limit INTEGER NOT NULL DEFAULT 5,
    advanced_daily_prompt_limit INTEGER NOT NULL DEFAULT 2,
    processing_mode TEXT NOT NULL DEFAULT 'simple',
    subscriptions TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS sessions (
    session_token TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS usage_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE,
    user_id INTEGER NOT NULL REFERENCES users(id),
    entry_mode TEXT NOT NULL,
    workflow_id TEXT NOT NULL,
    workflow_label TEXT NOT NULL,
    selected_model TEXT NOT NULL,
    output_format TEXT NOT NULL DEFAULT '',
    prompt_text TEXT NOT NULL DEFAULT '',
    counts_toward_limit INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    created_day TEXT NOT NULL,
    completed_at TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    error_text TEXT NOT NULL DEFAULT '',
    total_prompt_tokens INTEGER NOT NULL DEFAULT 0,
    total_completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd REAL NOT NULL DEFAULT 0,
    api_usage_json TEXT NOT NULL DEFAULT '{}',
    phase_usage_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS background_jobs (
    id TEXT PRIMARY KEY,
    phase TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    created_at REAL NOT NULL,
    started_at REAL,
    completed_at REAL,
    duration_seconds REAL,
    user_id INTEGER REFERENCES users(id),
    run_id TEXT NOT NULL DEFAULT '',
    usage_phase_name TEXT NOT NULL DEFAULT '',
    current_step_id TEXT,
    current_message TEXT NOT NULL DEFAULT '',
    result_json TEXT,
    error_text TEXT,
    api_usage_json TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    worker_id TEXT,
    claimed_at REAL,
    last_heartbeat_at REAL,
    step_outputs_json TEXT NOT NULL DEFAULT '{}',
    input_fingerprint TEXT NOT NULL DEFAULT '',
    parent_job_id TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS background_job_steps (
    job_id TEXT NOT NULL REFERENCES background_jobs(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    step_id TEXT NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    message TEXT NOT NULL DEFAULT 'Waiting to start.',
    PRIMARY KEY (job_id, step_id)
);

CREATE TABLE IF NOT EXISTS background_job_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL REFERENCES background_jobs(id) ON DELETE CASCADE,
    created_at REAL NOT NULL,
    timestamp_label TEXT NOT NULL,
    message TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS batch_submissions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    handle TEXT NOT NULL UNIQUE,
    job_id TEXT NOT NULL,
    provider TEXT NOT NULL DEFAULT '',
    agents TEXT NOT NULL DEFAULT '',
    custom_ids_json TEXT NOT NULL DEFAULT '{}',
    models_json TEXT NOT NULL DEFAULT '{}',
    submitted_at REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    finished_at REAL NOT NULL DEFAULT 0,
    last_polled_at REAL NOT NULL DEFAULT 0,
    poll_count INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_batch_submissions_status ON batch_submissions(status, submitted_at);
CREATE INDEX IF NOT EXISTS idx_batch_submissions_job ON batch_submissions(job_id);

CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS final_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE,
    user_id INTEGER REFERENCES users(id),
    job_id TEXT NOT NULL DEFAULT '',
    report_json TEXT NOT NULL,
    prompt_text TEXT NOT NULL DEFAULT '',
    selected_model TEXT NOT NULL DEFAULT '',
    workflow_id TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS research_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    user_id INTEGER REFERENCES users(id),
    hypothesis_id TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    task_kind TEXT NOT NULL DEFAULT 'unclassified',
    classification_confidence REAL NOT NULL DEFAULT 0.0,
    priority TEXT NOT NULL DEFAULT 'Medium',
    task_text TEXT NOT NULL DEFAULT '',
    location TEXT NOT NULL DEFAULT '',
    url TEXT NOT NULL DEFAULT '',
    expected_outcome TEXT NOT NULL DEFAULT '',
    steps_json TEXT NOT NULL DEFAULT '[]',
    payload_json TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'pending',
    evidence_json TEXT NOT NULL DEFAULT '{}',
    user_notes TEXT NOT NULL DEFAULT '',
    executor_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_research_tasks_run ON research_tasks(run_id);
CREATE INDEX IF NOT EXISTS idx_research_tasks_user_status ON research_tasks(user_id, status);

CREATE TABLE IF NOT EXISTS research_run_context (
    run_id TEXT PRIMARY KEY,
    user_id INTEGER REFERENCES users(id),
    user_input TEXT NOT NULL DEFAULT '',
    family_data TEXT NOT NULL DEFAULT '',
    auditor_timeline TEXT NOT NULL DEFAULT '',
    contextualist_report TEXT NOT NULL DEFAULT '',
    workflow_id TEXT NOT NULL DEFAULT '',
    selected_model TEXT NOT NULL DEFAULT '',
    output_format TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS research_triage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id),
    run_id TEXT NOT NULL,
    item_type TEXT NOT NULL,
    item_id TEXT NOT NULL,
    decision TEXT NOT NULL DEFAULT '',
    updated_at REAL NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_triage_user_run_item ON research_triage(user_id, run_id, item_type, item_id);
CREATE INDEX IF NOT EXISTS idx_triage_user_run ON research_triage(user_id, run_id);

CREATE TABLE IF NOT EXISTS error_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    user_id INTEGER REFERENCES users(id),
    source TEXT NOT NULL DEFAULT 'backend',
    severity TEXT NOT NULL DEFAULT 'error',
    component TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    job_id TEXT NOT NULL DEFAULT '',
    run_id TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT '',
    details_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_error_log_created_at ON error_log(created_at DESC);

CREATE TABLE IF NOT EXISTS feedback_responses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    user_id INTEGER REFERENCES users(id),
    run_id TEXT NOT NULL DEFAULT '',
    brick_wall_resolved TEXT NOT NULL DEFAULT '',
    recommend_score INTEGER NOT NULL DEFAULT -1,
    most_valuable_feature TEXT NOT NULL DEFAULT '',
    tasks_actionable TEXT NOT NULL DEFAULT '',
    success_story TEXT NOT NULL DEFAULT '',
    confusion_or_missing TEXT NOT NULL DEFAULT '',
    additional_comments TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_feedback_user_run ON feedback_responses(user_id, run_id);
CREATE INDEX IF NOT EXISTS idx_feedback_created_at ON feedback_responses(created_at DESC);

CREATE TABLE IF NOT EXISTS research_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    user_id INTEGER REFERENCES users(id),
    run_id TEXT NOT NULL DEFAULT '',
    item_type TEXT NOT NULL DEFAULT '',
    item_id TEXT NOT NULL DEFAULT '',
    issue_category TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    correction TEXT NOT NULL DEFAULT '',
    verified INTEGER NOT NULL DEFAULT 0,
    admin_status TEXT NOT NULL DEFAULT 'new',
    admin_notes TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_research_feedback_created ON research_feedback(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_research_feedback_status ON research_feedback(admin_status);

CREATE TABLE IF NOT EXISTS news_articles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    published INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_news_created_at ON news_articles(created_at DESC);

CREATE TABLE IF NOT EXISTS beta_signups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    software TEXT NOT NULL DEFAULT '',
    computer TEXT NOT NULL DEFAULT '',
    experience TEXT NOT NULL DEFAULT '',
    about TEXT NOT NULL DEFAULT '',
    source_ip TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'new',
    admin_notes TEXT NOT NULL DEFAULT '',
    user_id INTEGER REFERENCES users(id),
    replied_at REAL
);
CREATE INDEX IF NOT EXISTS idx_beta_signups_created ON beta_signups(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_beta_signups_status ON beta_signups(status);

CREATE TABLE IF NOT EXISTS beta_issues (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    user_id INTEGER REFERENCES users(id),
    page TEXT NOT NULL DEFAULT '',
    app_version TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'new',
    priority TEXT NOT NULL DEFAULT 'medium',
    screenshot TEXT NOT NULL DEFAULT '',
    admin_notes TEXT NOT NULL DEFAULT '',
    last_activity_at REAL NOT NULL DEFAULT 0,
    fixed_in_version TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_beta_issues_created ON beta_issues(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_beta_issues_status ON beta_issues(status);

CREATE TABLE IF NOT EXISTS beta_issue_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    issue_id INTEGER NOT NULL REFERENCES beta_issues(id),
    created_at REAL NOT NULL,
    user_id INTEGER REFERENCES users(id),
    is_admin INTEGER NOT NULL DEFAULT 0,
    body TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_beta_issue_comments_issue ON beta_issue_comments(issue_id, created_at);

CREATE TABLE IF NOT EXISTS feature_feedback (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at REAL NOT NULL,
    user_id INTEGER REFERENCES users(id),
    page TEXT NOT NULL DEFAULT '',
    app_version TEXT NOT NULL DEFAULT '',
    sentiment TEXT NOT NULL DEFAULT 'improve',
    message TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'new',
    promoted_issue_id INTEGER NOT NULL DEFAULT 0,
    admin_notes TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_feature_feedback_created ON feature_feedback(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_feature_feedback_status ON feature_feedback(status);

CREATE TABLE IF NOT EXISTS app_releases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    version TEXT NOT NULL UNIQUE,
    notes TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS general_ai_calls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL,
    created_day TEXT NOT NULL,
    provider TEXT NOT NULL,
    alias TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    feature TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'completed',
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0,
    prompt_preview TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_general_ai_calls_user_day ON general_ai_calls(user_id, created_day);
CREATE INDEX IF NOT EXISTS idx_general_ai_calls_created ON general_ai_calls(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_general_ai_calls_day ON general_ai_calls(created_day);

CREATE TABLE IF NOT EXISTS geocode_cache (
    place_normalized TEXT PRIMARY KEY,
    found INTEGER NOT NULL DEFAULT 0,
    lat REAL,
    lon REAL,
    country TEXT NOT NULL DEFAULT '',
    country_code TEXT NOT NULL DEFAULT '',
    display_name TEXT NOT NULL DEFAULT '',
    importance REAL NOT NULL DEFAULT 0.0,
    cached_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS geocoder_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    next_request_at REAL NOT NULL
);
)SQL";

// A column the migration adds when an older file lacks it. The statements are constants of
// this file; nothing here comes from input.
struct AddedColumn {
    const char* table;
    // The column whose absence from that table makes the migration run the statement below.
    const char* column;
    // Complete statement run as written, with nothing bound. SQLite only adds a NOT NULL column to
    // a table with rows when a non-null DEFAULT is given, which is why every entry carries one.
    const char* alter;
};

// Used in two places. migrate_schema runs the ALTER of each missing entry in this order.
// schema_upgrade_problem both builds its reference schema from these entries and treats their
// columns as the only ones an older file may lack. A new column for an existing table therefore
// belongs here, or files without it would fail the upgrade check.
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"users", "processing_mode",
     "ALTER TABLE users ADD COLUMN processing_mode TEXT NOT NULL DEFAULT 'simple'"},
    {"users", "notes", "ALTER TABLE users ADD COLUMN notes TEXT NOT NULL DEFAULT ''"},
    {"users", "advanced_daily_prompt_limit",
     "ALTER TABLE users ADD COLUMN advanced_daily_prompt_limit INTEGER NOT NULL DEFAULT 2"},
    {"users", "is_beta", "ALTER TABLE users ADD COLUMN is_beta INTEGER NOT NULL DEFAULT 0"},
    {"users", "subscriptions", "ALTER TABLE users ADD COLUMN subscriptions TEXT NOT NULL DEFAULT ''"},
    {"users", "middle_daily_prompt_limit",
     "ALTER TABLE users ADD COLUMN middle_daily_prompt_limit INTEGER NOT NULL DEFAULT 5"},
    {"users", "general_ai_daily_budget_usd",
     "ALTER TABLE users ADD COLUMN general_ai_daily_budget_usd REAL NOT NULL DEFAULT 0.5"},
    {"feedback_responses", "experience_level",
     "ALTER TABLE feedback_responses ADD COLUMN experience_level TEXT NOT NULL DEFAULT ''"},
    {"feedback_responses", "fallback_effectiveness",
     "ALTER TABLE feedback_responses ADD COLUMN fallback_effectiveness TEXT NOT NULL DEFAULT ''"},
    {"background_jobs", "cancel_requested",
     "ALTER TABLE background_jobs ADD COLUMN cancel_requested INTEGER NOT NULL DEFAULT 0"},
    {"background_jobs", "step_outputs_json",
     "ALTER TABLE background_jobs ADD COLUMN step_outputs_json TEXT NOT NULL DEFAULT '{}'"},
    {"background_jobs", "input_fingerprint",
     "ALTER TABLE background_jobs ADD COLUMN input_fingerprint TEXT NOT NULL DEFAULT ''"},
    {"background_jobs", "parent_job_id",
     "ALTER TABLE background_jobs ADD COLUMN parent_job_id TEXT NOT NULL DEFAULT ''"},
    {"usage_runs", "gedcom_meta_json",
     "ALTER TABLE usage_runs ADD COLUMN gedcom_meta_json TEXT NOT NULL DEFAULT '{}'"},
    {"usage_runs", "focus_person_name",
     "ALTER TABLE usage_runs ADD COLUMN focus_person_name TEXT NOT NULL DEFAULT ''"},
    {"beta_signups", "about", "ALTER TABLE beta_signups ADD COLUMN about TEXT NOT NULL DEFAULT ''"},
    {"beta_signups", "experience", "ALTER TABLE beta_signups ADD COLUMN experience TEXT NOT NULL DEFAULT ''"},
    {"beta_issues", "priority", "ALTER TABLE beta_issues ADD COLUMN priority TEXT NOT NULL DEFAULT 'medium'"},
    {"beta_issues", "screenshot", "ALTER TABLE beta_issues ADD COLUMN screenshot TEXT NOT NULL DEFAULT ''"},
    {"beta_issues", "last_activity_at",
     "ALTER TABLE beta_issues ADD COLUMN last_activity_at REAL NOT NULL DEFAULT 0"},
    {"beta_issues", "fixed_in_version",
     "ALTER TABLE beta_issues ADD COLUMN fixed_in_version TEXT NOT NULL DEFAULT ''"},
    {"final_reports", "focus_person_name",
     "ALTER TABLE final_reports ADD COLUMN focus_person_name TEXT NOT NULL DEFAULT ''"},
    {"final_reports", "verified_pair_id",
     "ALTER TABLE final_reports ADD COLUMN verified_pair_id TEXT NOT NULL DEFAULT ''"},
    {"batch_submissions", "models_json",
     "ALTER TABLE batch_submissions ADD COLUMN models_json TEXT NOT NULL DEFAULT '{}'"},
};

std::set<std::string> column_names(Connection& conn, std::string_view table) {
    std::set<std::string> names;
    auto st = conn.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind_all(table);
    while (st.step()) names.insert(st.text(0));
    return names;
}

bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
    return column_names(conn, table).count(std::string(column)) > 0;
}

// Linear scan over ADDED_COLUMNS. The == compares a std::string with a const char*, so it compares
// contents; two raw pointers would only compare addresses.
bool added_on_open(const std::string& table, const std::string& column) {
    for (const AddedColumn& col : ADDED_COLUMNS) {
        if (table == col.table && column == col.column) return true;
    }
    return false;
}

// Every table of a file (internal "sqlite_..." tables left out) with its columns.
std::map<std::string, std::set<std::string>> table_columns(Connection& conn) {
    std::vector<std::string> tables;
    // The underscore is escaped because a bare '_' in LIKE matches any single character. Without
    // ESCAPE, a user table named, say, "sqliteX" would also be dropped from the comparison.
    auto st = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (st.step()) tables.push_back(st.text(0));
    // Ordered by table name, so the schema check reports the problem found in the alphabetically
    // first table.
    std::map<std::string, std::set<std::string>> out;
    for (const std::string& t : tables) out[t] = column_names(conn, t);
    return out;
}

}  // namespace

// Order of steps: table script, missing columns, one-time backfill, indexes that need added
// columns, session token rewrite, and finally the email index that may fail. Each later step
// relies on the columns the earlier ones made.
void migrate_schema(const std::string& db_path) {
    // The table script and column additions run in one transaction; a failure leaves the file
    // as it was.
    write(db_path, [](Connection& conn) {
        // A multi-statement script run in one exec call. Any failing statement aborts the write
        // transaction, so the file is left untouched.
        conn.exec(CREATE_SCRIPT);

        // True only on the open that actually adds last_activity_at. The backfill therefore runs
        // once and never overwrites activity times that later writes keep up to date.
        bool activity_added = false;
        for (const AddedColumn& col : ADDED_COLUMNS) {
            if (table_has_column(conn, col.table, col.column)) continue;
            conn.exec(col.alter);
            // Both sides are turned into string_view, so the names are compared by content;
            // comparing the raw const char* members would compare pointers.
            if (std::string_view(col.table) == "beta_issues" &&
                std::string_view(col.column) == "last_activity_at") {
                activity_added = true;
            }
        }

        if (activity_added) {
            // Each issue's activity becomes the later of its creation time and its newest comment.
            // For example, created_at 100 with comments at 120 and 150 gives 150. With no comments
            // the subquery is NULL, COALESCE gives 0, and MAX(100, 0) keeps 100.
            conn.run(
                "UPDATE beta_issues SET last_activity_at = MAX(created_at, COALESCE("
                "(SELECT MAX(c.created_at) FROM beta_issue_comments c WHERE c.issue_id = beta_issues.id), "
                "0))");
        }
        // Has to come after the ALTER loop. On an old file last_activity_at exists only from that
        // point, and creating the index earlier would fail with "no such column".
        conn.exec(
            "CREATE INDEX IF NOT EXISTS idx_beta_issues_activity ON beta_issues(last_activity_at DESC)");
        // Created together with verified_pair_id; IF NOT EXISTS also mends a file that has the
        // column but somehow lost the index.
        conn.exec(
            "CREATE INDEX IF NOT EXISTS idx_final_reports_verified_pair ON final_reports(verified_pair_id) "
            "WHERE verified_pair_id != ''");
        // Finds the job that resumes a failed one (a job is resumed at most once).
        conn.exec(
            "CREATE INDEX IF NOT EXISTS idx_background_jobs_parent ON background_jobs(parent_job_id) "
            "WHERE parent_job_id != ''");

        // Files written before tokens were stored as digests hold the tokens themselves; they
        // become digests so the sessions keep working and the file stops holding sign-ins.
        {
            // Matching tokens are gathered before any UPDATE, so the scan never runs while the
            // primary key of those same rows is being rewritten.
            std::vector<std::string> plain;
            // A stored token whose length is not 64 is treated as not yet digested. One of exactly
            // that length is left alone, which keeps repeated opens from rewriting rows again.
            auto st = conn.prepare("SELECT session_token FROM sessions WHERE length(session_token) <> 64");
            while (st.step()) plain.push_back(st.text(0));
            for (const std::string& token : plain) {
                // The key changes in place, while user_id, the timestamps and the active flag stay
                // on the row. If any one UPDATE throws, the whole migration transaction rolls
                // back.
                conn.run("UPDATE sessions SET session_token = ? WHERE session_token = ?",
                         session_token_key(token), token);
            }
        }

        // Old files may hold two addresses that differ only in case; the index then cannot be
        // built. The failed statement rolls back on its own, the transaction goes on.
        try {
            conn.exec(
                "CREATE UNIQUE INDEX IF NOT EXISTS idx_users_email_unique ON users(LOWER(email)) WHERE email "
                "<> ''");
        } catch (const DbError& e) {
            // Only a duplicate-email failure is meant here, but every DbError from this statement
            // lands in this block. The error is logged to stderr and swallowed, so the columns,
            // backfill and token rewrites above still commit.
            std::cerr << "[user_store] email-unique index NOT created (duplicate emails present?): "
                      << e.what() << " \u2014 new writes are still checked." << std::endl;
        }
    });
}

// Returns "" when the file at path could be migrated into this version's schema. Otherwise it
// returns a short sentence naming the first problem found. The candidate is opened read-only, so
// the check itself never changes the file.
std::string schema_upgrade_problem(const std::string& path) {
    // This version's schema, built the way a new file is.
    Connection reference(":memory:");
    // The reference is built exactly as migrate_schema builds a new file: the script first, then
    // each ALTER whose column the script did not already create. Its column sets are therefore
    // those of a fully migrated file.
    reference.exec(CREATE_SCRIPT);
    for (const AddedColumn& col : ADDED_COLUMNS) {
        if (!table_has_column(reference, col.table, col.column)) reference.exec(col.alter);
    }
    const auto current = table_columns(reference);

    // Only tables present in the candidate are compared. A table this version has but the file
    // lacks is not reported, since the creation script adds it on open. The exception is users,
    // checked on the next line.
    Connection candidate(path, sqlite::READ_ONLY);
    const auto found = table_columns(candidate);
    // A file without a users table is rejected outright, whatever else it holds.
    if (!found.count("users")) return "it has no users table";
    // Checks run table by table in name order, and the first mismatch returns at once. Later
    // problems in the same file are not listed.
    for (const auto& [table, columns] : found) {
        const auto known = current.find(table);
        // Any table the reference lacks, whether left by another program or by a different store,
        // makes the file unacceptable.
        if (known == current.end()) return "table " + table + " is not part of this version's store";
        for (const std::string& column : columns) {
            // A column this version never creates is rejected, because the migration has no step
            // that would reconcile it.
            if (!known->second.count(column)) return "column " + table + "." + column + " is unknown";
        }
        // Older files lack only the columns the migration adds.
        for (const std::string& column : known->second) {
            if (!columns.count(column) && !added_on_open(table, column))
                return "column " + table + "." + column + " is missing";
        }
    }
    // Every table in the file passed both column checks.
    return "";
}

// Startup sequence for a store file. The guard is held across all three steps.
void init_user_store(const std::string& db_path, const std::string& admin_code) {
    WriteLock guard(db_path);
    // Runs before the two ensure steps, so those steps see the tables and columns this version
    // expects.
    migrate_schema(db_path);
    // Runs after the migration, with the admin code passed as given; what it writes is decided in
    // that function.
    ensure_admin_user(db_path, admin_code);
    // The last step of the startup sequence, still run under the guard taken above.
    ensure_default_settings(db_path);
}

}  // namespace user_store
