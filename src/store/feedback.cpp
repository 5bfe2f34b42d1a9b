// store/feedback.cpp — the survey, research feedback and feature feedback.
#include "store/feedback.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "store/beta_issues.h"
#include "store/db.h"

namespace user_store {

namespace {

// Exact, case-sensitive match, which is why coded lower-cases the value first.
bool in_set(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Trimmed and lower-cased; "" unless in the set.
std::string coded(const std::string& value, const std::vector<std::string>& set) {
    // Example: " Yes " becomes "yes", and it is kept only if "yes" is in the set. A value that is
    // not in the set is stored as "", not rejected.
    std::string v = core::utf8::ascii_lower(core::utf8::trim(value));
    return in_set(set, v) ? v : "";
}

// Used where an unknown or empty code must still store a meaningful default, for example item type
// "general".
std::string coded_or(const std::string& value, const std::vector<std::string>& set, const char* fallback) {
    std::string v = coded(value, set);
    return v.empty() ? fallback : v;
}

// Unlike survey_text, the cut adds no "..." marker.
std::string cut_trimmed(const std::string& text, std::size_t max_chars) {
    return core::utf8::cut(core::utf8::trim(text), max_chars);
}

// Survey texts that run long keep their start and say they were cut.
std::string survey_text(const std::string& text, std::size_t max_chars) {
    // Example with max_chars 10: a 12-character answer keeps 7 characters plus "...", exactly 10;
    // a 10-character answer is kept whole.
    std::string t = core::utf8::trimmed(text);
    if (core::utf8::length(t) <= max_chars) return t;
    return core::utf8::cut(t, max_chars - 3) + "...";
}

// -1 is the sentinel for "no valid score": not a JSON number, fractional, or outside 0..10.
// Examples: 7.0 gives 7, 7.5 gives -1, 11 gives -1, and the string "7" gives -1.
// list_feedback_responses turns the sentinel back into null.
std::int64_t survey_score(const core::Json& score) {
    if (!score.is_number()) return -1;
    const double v = score.get<double>();
    if (v != std::floor(v) || v < 0 || v > 10) return -1;
    return static_cast<std::int64_t>(v);
}

// A missing id becomes JSON null rather than being left out, so every listed row has the same
// keys.
core::Json opt_id(const std::optional<std::int64_t>& id) {
    return id ? core::Json(*id) : core::Json(nullptr);
}

// Maps 0 or negative to 1 and, for example, 5000 to 1000. Only the feature feedback list uses it;
// the other lists use max(limit, 0), where 0 yields no rows.
int clamp_limit(int limit, int max) {
    return std::clamp(limit, 1, max);
}

}  // namespace

// ---------------------------------------------------------------- survey

std::int64_t record_feedback_response(const std::string& db_path, std::optional<std::int64_t> user_id,
                                      const std::string& run_id, const SurveyAnswers& a) {
    const std::string run = core::utf8::trimmed(run_id);
    // The upsert and the id lookup share one write callback, so the id found belongs to the row
    // just written. Unrecognised codes are stored as "" and a bad score as -1.
    return write(db_path, [&](Connection& conn) {
        // One row per (user, run): the second answer replaces the first and keeps its id.
        conn.run(
            "INSERT INTO feedback_responses (created_at, user_id, run_id, brick_wall_resolved, "
            "recommend_score, "
            "most_valuable_feature, tasks_actionable, success_story, confusion_or_missing, "
            "additional_comments, "
            "experience_level, fallback_effectiveness) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (user_id, run_id) DO UPDATE SET created_at = excluded.created_at, "
            "brick_wall_resolved = excluded.brick_wall_resolved, recommend_score = excluded.recommend_score, "
            "most_valuable_feature = excluded.most_valuable_feature, tasks_actionable = "
            "excluded.tasks_actionable, "
            "success_story = excluded.success_story, confusion_or_missing = excluded.confusion_or_missing, "
            "additional_comments = excluded.additional_comments, experience_level = "
            "excluded.experience_level, "
            "fallback_effectiveness = excluded.fallback_effectiveness",
            core::epoch_seconds_now(), user_id, run, coded(a.brick_wall_resolved, SURVEY_BRICK_WALL_VALUES),
            survey_score(a.recommend_score), survey_text(a.most_valuable_feature, SURVEY_FEATURE_MAX_CHARS),
            coded(a.tasks_actionable, SURVEY_TASKS_ACTIONABLE_VALUES),
            survey_text(a.success_story, SURVEY_TEXT_MAX_CHARS),
            survey_text(a.confusion_or_missing, SURVEY_TEXT_MAX_CHARS),
            survey_text(a.additional_comments, SURVEY_TEXT_MAX_CHARS),
            coded(a.experience_level, SURVEY_EXPERIENCE_VALUES),
            coded(a.fallback_effectiveness, SURVEY_FALLBACK_VALUES));
        // A NULL user never conflicts (NULLs are distinct in a unique index), so look the row up
        // by its values rather than trusting last_insert_rowid after an update.
        return *conn.query_int64(
            "SELECT id FROM feedback_responses WHERE user_id IS ? AND run_id = ? ORDER BY id DESC LIMIT 1",
            user_id, run);
    });
}

// Answers false without opening the database for an anonymous caller or a blank run id. Because
// the query uses "=", NULL user rows could never match anyway.
bool has_user_submitted_feedback_for_run(const std::string& db_path, std::optional<std::int64_t> user_id,
                                         const std::string& run_id) {
    const std::string run = core::utf8::trimmed(run_id);
    if (!user_id || run.empty()) return false;
    return read(db_path, [&](Connection& conn) {
        return conn
            .query_int64("SELECT 1 FROM feedback_responses WHERE user_id = ? AND run_id = ?", user_id, run)
            .has_value();
    });
}

// Lists the caller's final reports that have no survey answer from the same user, newest first.
// Anonymous callers get an empty array.
core::Json list_pending_feedback_runs_for_user(const std::string& db_path,
                                               std::optional<std::int64_t> user_id, int limit) {
    if (!user_id) return core::Json::array();
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT r.run_id, r.created_at, r.focus_person_name, r.prompt_text FROM final_reports r "
            "WHERE r.user_id = ? AND NOT EXISTS (SELECT 1 FROM feedback_responses f WHERE f.user_id = "
            "r.user_id "
            "AND f.run_id = r.run_id) ORDER BY r.created_at DESC, r.id DESC LIMIT ?");
        // A negative limit becomes 0 and so returns no rows. Each prompt is shortened to 200
        // characters for display.
        st.bind_all(user_id, std::max(limit, 0));
        core::Json rows = core::Json::array();
        while (st.step()) {
            rows.push_back({{"run_id", st.text(0)},
                            {"created_at", st.real(1)},
                            {"focus_person_name", st.text(2)},
                            {"prompt_text", core::utf8::cut(st.text(3), 200)}});
        }
        return rows;
    });
}

// The person's name comes from final_reports and the model from usage_runs through correlated
// subqueries. Either is "" when no matching row exists.
core::Json list_feedback_responses(const std::string& db_path, int limit) {
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT f.id, f.created_at, f.user_id, f.run_id, f.brick_wall_resolved, f.recommend_score, "
            "f.most_valuable_feature, f.tasks_actionable, f.fallback_effectiveness, f.success_story, "
            "f.confusion_or_missing, f.additional_comments, f.experience_level, "
            "COALESCE(u.name, '') AS user_name, COALESCE(u.email, '') AS user_email, "
            "COALESCE(u.account_code, '') AS user_account_code, "
            "COALESCE((SELECT focus_person_name FROM final_reports r WHERE r.run_id = f.run_id), '') AS "
            "focus_person_name, "
            "COALESCE((SELECT selected_model FROM usage_runs ur WHERE ur.run_id = f.run_id), '') AS "
            "selected_model "
            "FROM feedback_responses f LEFT JOIN users u ON u.id = f.user_id "
            "ORDER BY f.created_at DESC, f.id DESC LIMIT ?");
        st.bind_all(std::max(limit, 0));
        core::Json rows = core::Json::array();
        while (st.step()) {
            // Read as an integer so the -1 sentinel written by survey_score can be turned back
            // into null below.
            const std::int64_t score = st.int64("recommend_score");
            rows.push_back({
                {"id", st.int64("id")},
                {"created_at", st.real("created_at")},
                {"user_id", opt_id(st.opt_int64("user_id"))},
                {"run_id", st.text("run_id")},
                {"brick_wall_resolved", st.text("brick_wall_resolved")},
                {"recommend_score", score < 0 ? core::Json(nullptr) : core::Json(score)},
                {"most_valuable_feature", st.text("most_valuable_feature")},
                {"tasks_actionable", st.text("tasks_actionable")},
                {"fallback_effectiveness", st.text("fallback_effectiveness")},
                {"success_story", st.text("success_story")},
                {"confusion_or_missing", st.text("confusion_or_missing")},
                {"additional_comments", st.text("additional_comments")},
                {"experience_level", st.text("experience_level")},
                {"user_name", st.text("user_name")},
                {"user_email", st.text("user_email")},
                {"user_account_code", st.text("user_account_code")},
                {"focus_person_name", st.text("focus_person_name")},
                {"selected_model", st.text("selected_model")},
            });
        }
        return rows;
    });
}

// ---------------------------------------------------------------- research feedback

std::int64_t submit_research_feedback(const std::string& db_path, std::optional<std::int64_t> user_id,
                                      const ResearchFeedback& f) {
    // Unknown item types fall back to "general" and unknown categories to "other". Texts are
    // trimmed and cut without a marker, and each entry starts with status 'new'. The run id is
    // only trimmed.
    return write(db_path, [&](Connection& conn) {
        conn.run(
            "INSERT INTO research_feedback (created_at, user_id, run_id, item_type, item_id, issue_category, "
            "description, correction, verified, admin_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'new')",
            core::epoch_seconds_now(), user_id, core::utf8::trimmed(f.run_id),
            coded_or(f.item_type, RESEARCH_FEEDBACK_ITEM_TYPES, "general"),
            cut_trimmed(f.item_id, RESEARCH_FEEDBACK_ITEM_ID_MAX_CHARS),
            coded_or(f.issue_category, RESEARCH_FEEDBACK_CATEGORIES, "other"),
            cut_trimmed(f.description, RESEARCH_FEEDBACK_TEXT_MAX_CHARS),
            cut_trimmed(f.correction, RESEARCH_FEEDBACK_TEXT_MAX_CHARS), f.verified);
        // A plain insert, so the last rowid is the new row's id.
        return conn.last_insert_rowid();
    });
}

// The same value is bound twice; "" makes the "? = ''" test true and disables the filter. An
// unrecognised status filter is therefore coded to "" and lists every status, not none.
core::Json list_research_feedback(const std::string& db_path, int limit, const std::string& status_filter) {
    const std::string status = coded(status_filter, RESEARCH_FEEDBACK_STATUSES);
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT f.id, f.created_at, f.user_id, f.run_id, f.item_type, f.item_id, f.issue_category, "
            "f.description, f.correction, f.verified, f.admin_status, f.admin_notes, "
            "COALESCE(u.name, '') AS user_name, COALESCE(u.email, '') AS user_email, "
            "COALESCE((SELECT focus_person_name FROM final_reports r WHERE r.run_id = f.run_id), '') AS "
            "focus_person_name, "
            "COALESCE((SELECT selected_model FROM final_reports r WHERE r.run_id = f.run_id), "
            "(SELECT selected_model FROM usage_runs ur WHERE ur.run_id = f.run_id), '') AS selected_model "
            "FROM research_feedback f LEFT JOIN users u ON u.id = f.user_id "
            "WHERE (? = '' OR f.admin_status = ?) ORDER BY f.created_at DESC, f.id DESC LIMIT ?");
        // selected_model prefers the final report's value, then the usage run's value, then "".
        st.bind_all(status, status, std::max(limit, 0));
        core::Json rows = core::Json::array();
        while (st.step()) {
            rows.push_back({
                {"id", st.int64("id")},
                {"created_at", st.real("created_at")},
                {"user_id", opt_id(st.opt_int64("user_id"))},
                {"run_id", st.text("run_id")},
                {"item_type", st.text("item_type")},
                {"item_id", st.text("item_id")},
                {"issue_category", st.text("issue_category")},
                {"description", st.text("description")},
                {"correction", st.text("correction")},
                {"verified", st.int64("verified") != 0},
                {"admin_status", st.text("admin_status")},
                {"admin_notes", st.text("admin_notes")},
                {"user_name", st.text("user_name")},
                {"user_email", st.text("user_email")},
                {"focus_person_name", st.text("focus_person_name")},
                {"selected_model", st.text("selected_model")},
            });
        }
        return rows;
    });
}

bool update_research_feedback_status(const std::string& db_path, std::int64_t feedback_id,
                                     const std::string& admin_status, const std::string& admin_notes) {
    // An unknown status returns false before any write. Otherwise the notes are always replaced,
    // so empty notes clear the old ones.
    const std::string status = coded(admin_status, RESEARCH_FEEDBACK_STATUSES);
    if (status.empty()) return false;
    return write(db_path, [&](Connection& conn) {
        // True only when a row with that id was changed.
        return conn.run("UPDATE research_feedback SET admin_status = ?, admin_notes = ? WHERE id = ?", status,
                        cut_trimmed(admin_notes, ADMIN_NOTES_MAX_CHARS), feedback_id) > 0;
    });
}

// ---------------------------------------------------------------- feature feedback

core::Json record_feature_feedback(const std::string& db_path, std::optional<std::int64_t> user_id,
                                   const std::string& message, const std::string& sentiment,
                                   const std::string& page, const std::string& app_version) {
    // A message that is empty after trimming throws, so nothing is stored. The message itself is
    // not cut to a length.
    const std::string text = core::utf8::trimmed(message);
    if (text.empty()) throw core::InvalidArgument("Feedback message is empty.");
    const std::string mood = coded_or(sentiment, FEATURE_FEEDBACK_SENTIMENTS, "improve");
    // Taken once so the returned created_at equals the stored one.
    const double now = core::epoch_seconds_now();
    const std::int64_t id = write(db_path, [&](Connection& conn) {
        conn.run(
            "INSERT INTO feature_feedback (created_at, user_id, page, app_version, sentiment, message, "
            "status) "
            "VALUES (?, ?, ?, ?, ?, ?, 'new')",
            now, user_id, core::utf8::trimmed(page), core::utf8::trimmed(app_version), mood, text);
        return conn.last_insert_rowid();
    });
    // Mirrors the stored row without reading it back. promoted_issue_id 0 means not yet promoted;
    // promotion checks for values above 0.
    return {{"id", id},        {"created_at", now}, {"sentiment", mood},
            {"message", text}, {"status", "new"},   {"promoted_issue_id", 0}};
}

// Both filters use the same "? = ''" trick, so an empty or unknown value disables that filter. The
// limit is clamped to 1..1000.
core::Json list_feature_feedback(const std::string& db_path, int limit, const std::string& status_filter,
                                 const std::string& sentiment_filter) {
    const std::string status = coded(status_filter, FEATURE_FEEDBACK_STATUSES);
    const std::string mood = coded(sentiment_filter, FEATURE_FEEDBACK_SENTIMENTS);
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT f.id, f.created_at, f.user_id, f.page, f.app_version, f.sentiment, f.message, f.status, "
            "f.promoted_issue_id, f.admin_notes, COALESCE(u.name, '') AS user_name, "
            "COALESCE(u.account_code, '') AS user_code FROM feature_feedback f LEFT JOIN users u ON u.id = "
            "f.user_id WHERE (? = '' OR f.status = ?) AND (? = '' OR f.sentiment = ?) "
            "ORDER BY f.created_at DESC, f.id DESC LIMIT ?");
        st.bind_all(status, status, mood, mood, clamp_limit(limit, 1000));
        core::Json rows = core::Json::array();
        while (st.step()) {
            rows.push_back({
                {"id", st.int64("id")},
                {"created_at", st.real("created_at")},
                {"user_id", opt_id(st.opt_int64("user_id"))},
                {"page", st.text("page")},
                {"app_version", st.text("app_version")},
                {"sentiment", st.text("sentiment")},
                {"message", st.text("message")},
                {"status", st.text("status")},
                {"promoted_issue_id", st.int64("promoted_issue_id")},
                {"admin_notes", st.text("admin_notes")},
                {"user_name", st.text("user_name")},
                {"user_code", st.text("user_code")},
            });
        }
        return rows;
    });
}

// With value_or, a missing result counts as 0.
int count_new_feature_feedback(const std::string& db_path) {
    return read(db_path, [](Connection& conn) {
        return static_cast<int>(
            conn.query_int64("SELECT COUNT(*) FROM feature_feedback WHERE status = 'new'").value_or(0));
    });
}

bool set_feature_feedback_status(const std::string& db_path, std::int64_t feedback_id,
                                 const std::string& status, const std::optional<std::string>& admin_notes) {
    const std::string s = coded(status, FEATURE_FEEDBACK_STATUSES);
    // "promoted" is refused here, so that status is only set by promote_feature_feedback together
    // with a real issue id.
    if (s.empty() || s == "promoted") return false;
    return write(db_path, [&](Connection& conn) {
        // With no notes given, the existing notes stay; given notes, including empty ones, replace
        // them.
        if (admin_notes) {
            return conn.run("UPDATE feature_feedback SET status = ?, admin_notes = ? WHERE id = ?", s,
                            cut_trimmed(*admin_notes, ADMIN_NOTES_MAX_CHARS), feedback_id) > 0;
        }
        return conn.run("UPDATE feature_feedback SET status = ? WHERE id = ?", s, feedback_id) > 0;
    });
}

core::Json promote_feature_feedback(const std::string& db_path, std::int64_t feedback_id,
                                    const std::string& priority) {
    // Reading the comment, creating the report and marking the comment form one locked
    // transaction: a second promotion, however close behind, finds the mark and the report.
    return write(db_path, [&](Connection& conn) -> core::Json {
        auto st = conn.prepare(
            "SELECT user_id, page, app_version, sentiment, message, promoted_issue_id FROM feature_feedback "
            "WHERE id = ?");
        st.bind_all(feedback_id);
        // Returns JSON null for an unknown feedback id, which lets the caller tell "not found"
        // from a promotion.
        if (!st.step()) return nullptr;
        const auto user_id = st.opt_int64("user_id");
        const std::string page = st.text("page");
        const std::string app_version = st.text("app_version");
        const std::string sentiment = st.text("sentiment");
        const std::string message = st.text("message");
        const std::int64_t promoted = st.int64("promoted_issue_id");
        // An earlier promotion whose report still exists returns that report with "already" true
        // and creates nothing. If that report is gone, the code goes on and creates a new one.
        if (promoted > 0) {
            auto issue = conn.prepare(
                "SELECT id, created_at, status, priority, description, page, app_version FROM beta_issues "
                "WHERE id = ?");
            issue.bind_all(promoted);
            if (issue.step()) {
                return {{"issue",
                         {{"id", issue.int64(0)},
                          {"created_at", issue.real(1)},
                          {"status", issue.text(2)},
                          {"priority", issue.text(3)},
                          {"description", issue.text(4)},
                          {"page", issue.text(5)},
                          {"app_version", issue.text(6)}}},
                        {"already", true}};
            }
        }
        // The wording depends only on whether the sentiment is "like"; every other sentiment gets
        // the suggestion lead.
        const std::string lead =
            sentiment == "like" ? "Praise from a tester, with a follow-on idea" : "Suggestion from a tester";
        BetaIssueInput input;
        input.user_id = user_id;
        input.description = lead + ":\n\n" + message;
        input.page = page;
        input.app_version = app_version;
        input.priority = priority;
        // Given the same connection, so the new report is created inside this write transaction.
        // The priority is passed on as received.
        core::Json issue = record_beta_issue(conn, input);
        // Takes the new report's id from the JSON that record_beta_issue returned and links it, so
        // a later call takes the "already" path.
        conn.run("UPDATE feature_feedback SET status = 'promoted', promoted_issue_id = ? WHERE id = ?",
                 issue["id"].get<std::int64_t>(), feedback_id);
        return {{"issue", issue}, {"already", false}};
    });
}

}  // namespace user_store
