// store/beta_issues.cpp — problem reports, their comments, and the releases fixes are stamped with.
#include "store/beta_issues.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace user_store {

namespace {

// Linear scan with an exact, case-sensitive match, so callers pass values through lowered() first
// to match the lower-case status and priority sets.
bool in_set(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Trims, then lower-cases ASCII letters only, so " High " becomes "high" while non-ASCII letters
// keep their case.
std::string lowered(const std::string& value) {
    return core::utf8::ascii_lower(core::utf8::trim(value));
}

// An empty optional becomes JSON null rather than being left out, so the key is always present in
// the row.
core::Json opt_id(const std::optional<std::int64_t>& id) {
    return id ? core::Json(*id) : core::Json(nullptr);
}

// The statuses a filter names: a group, one status, or none (no filter).
std::pair<std::string, std::string> status_filter(const std::string& filter) {
    // The pair fills the two slots of "status IN (?, ?)"; a single status is repeated in both. An
    // empty first value switches the status test off. For example, "Closed" gives {"fixed",
    // "wontfix"}, " ack " gives {"ack", "ack"}, and "done" gives {"", ""}, so no status filter
    // applies.
    const std::string f = lowered(filter);
    if (f == "open") return {"new", "new"};
    if (f == "working") return {"ack", "ack"};
    if (f == "closed") return {"fixed", "wontfix"};
    if (in_set(BETA_ISSUE_STATUSES, f)) return {f, f};
    return {"", ""};
}

// Anything outside the priority set becomes "", which the list queries read as "no priority
// filter" rather than as a priority that matches nothing.
std::string priority_filter(const std::string& filter) {
    const std::string f = lowered(filter);
    return in_set(BETA_ISSUE_PRIORITIES, f) ? f : "";
}

// The activity columns and the filters both lists share, over beta_issues i. Parameters in order:
// status a, status a, status b, priority, priority, reporter, reporter, awaiting, awaiting, replied,
// fixed_in, fixed_in, sort, limit — each list binds the ones it uses through its own statement.
constexpr const char* ACTIVITY_COLUMNS =
    "(SELECT COUNT(*) FROM beta_issue_comments c WHERE c.issue_id = i.id) AS comment_count, "
    "(SELECT MAX(c.created_at) FROM beta_issue_comments c WHERE c.issue_id = i.id) AS last_comment_at, "
    "(SELECT c.is_admin FROM beta_issue_comments c WHERE c.issue_id = i.id "
    "ORDER BY c.created_at DESC, c.id DESC LIMIT 1) AS last_comment_is_admin ";

// Reads the activity aliases that ACTIVITY_COLUMNS adds, so it only works on statements that
// select them. With no comments, COUNT gives 0, MAX gives NULL (stored as JSON null) and the
// newest-comment subquery gives NULL, which counts as false. The tester rows get last_activity_at
// and fixed_in_version only from here.
void add_activity(core::Json& row, Statement& st) {
    row["last_activity_at"] = st.real("last_activity_at");
    row["fixed_in_version"] = st.text("fixed_in_version");
    row["comment_count"] = st.int64("comment_count");
    row["last_comment_at"] =
        st.is_null("last_comment_at") ? core::Json(nullptr) : core::Json(st.real("last_comment_at"));
    row["last_comment_is_admin"] =
        !st.is_null("last_comment_is_admin") && st.int64("last_comment_is_admin") != 0;
}

// Columns are read by name, so any statement passed in must select every one of these names. A
// NULL user_id, which means the reporter is gone, becomes JSON null.
core::Json issue_row(Statement& st) {
    return {{"id", st.int64("id")},
            {"created_at", st.real("created_at")},
            {"user_id", opt_id(st.opt_int64("user_id"))},
            {"page", st.text("page")},
            {"app_version", st.text("app_version")},
            {"description", st.text("description")},
            {"status", st.text("status")},
            {"priority", st.text("priority")},
            {"screenshot", st.text("screenshot")},
            {"admin_notes", st.text("admin_notes")},
            {"last_activity_at", st.real("last_activity_at")},
            {"fixed_in_version", st.text("fixed_in_version")}};
}

// Returns JSON null when the id has no row. It carries only the stored columns, without the
// activity columns or the reporter's account fields.
core::Json read_issue(Connection& conn, std::int64_t issue_id) {
    auto st = conn.prepare(
        "SELECT id, created_at, user_id, page, app_version, description, status, priority, screenshot, "
        "admin_notes, last_activity_at, fixed_in_version FROM beta_issues WHERE id = ?");
    st.bind_all(issue_id);
    if (!st.step()) return nullptr;
    return issue_row(st);
}

// Needs the fixed_count alias, so it only fits statements built from RELEASE_SELECT.
core::Json release_row(Statement& st) {
    return {{"id", st.int64("id")},
            {"version", st.text("version")},
            {"notes", st.text("notes")},
            {"created_at", st.real("created_at")},
            {"fixed_count", st.int64("fixed_count")}};
}

// The trailing space lets callers append a WHERE or ORDER BY clause directly. fixed_count matches
// the issue's stamped version text exactly, so an issue counts toward a release only while its
// fixed_in_version equals that release's version string.
constexpr const char* RELEASE_SELECT =
    "SELECT r.id, r.version, r.notes, r.created_at, (SELECT COUNT(*) FROM beta_issues i WHERE "
    "i.fixed_in_version = r.version) AS fixed_count FROM app_releases r ";

}  // namespace

// Takes the caller's connection so the insert can share a transaction that the caller already
// holds. An unknown priority such as "URGENT" is stored as "medium". The description is trimmed,
// but page, app version and screenshot are stored as given. created_at and last_activity_at get
// the same instant.
core::Json record_beta_issue(Connection& conn, const BetaIssueInput& in) {
    const double now = core::epoch_seconds_now();
    std::string priority = lowered(in.priority);
    if (!in_set(BETA_ISSUE_PRIORITIES, priority)) priority = "medium";
    const std::string description = core::utf8::trimmed(in.description);
    conn.run(
        "INSERT INTO beta_issues (created_at, user_id, page, app_version, description, status, priority, "
        "screenshot, last_activity_at) VALUES (?, ?, ?, ?, ?, 'new', ?, ?, ?)",
        now, in.user_id, in.page, in.app_version, description, priority, in.screenshot, now);
    // last_insert_rowid is read right after the insert, on the same connection, before any other
    // statement runs. The reply echoes the stored values but leaves out user_id and screenshot.
    return {{"id", conn.last_insert_rowid()}, {"created_at", now},          {"status", "new"},
            {"priority", priority},           {"description", description}, {"page", in.page},
            {"app_version", in.app_version}};
}

// Runs the connection overload inside a write transaction opened on db_path.
core::Json record_beta_issue(const std::string& db_path, const BetaIssueInput& issue) {
    return write(db_path, [&](Connection& conn) { return record_beta_issue(conn, issue); });
}

// The filters are normalised before the read starts, so the lambda only binds prepared values.
core::Json list_beta_issues(const std::string& db_path, const BetaIssueFilter& f) {
    const auto [status_a, status_b] = status_filter(f.status);
    const std::string priority = priority_filter(f.priority);
    return read(db_path, [&](Connection& conn) {
        // Wrapping the join in a subquery lets the WHERE clause use the activity aliases. Each "?
        // = ''", "? IS NULL" or "? = 0" guard switches its test off. "Unanswered" keeps reports
        // whose newest comment is not an administrator's, including reports with no comments,
        // through COALESCE to 0. Sorting ties fall back to created_at and then id, so equal
        // activity times still give a fixed order.
        auto st = conn.prepare(
            std::string("SELECT * FROM (SELECT i.*, COALESCE(u.name, '') AS user_name, "
                        "COALESCE(u.email, '') AS user_email, COALESCE(u.account_code, '') AS "
                        "account_code, ") +
            ACTIVITY_COLUMNS +
            "FROM beta_issues i LEFT JOIN users u ON u.id = i.user_id) i "
            "WHERE (? = '' OR i.status IN (?, ?)) AND (? = '' OR i.priority = ?) "
            "AND (? IS NULL OR i.user_id = ?) "
            "AND (? = 0 OR COALESCE(i.last_comment_is_admin, 0) = 0) "
            "ORDER BY CASE WHEN ? = 'newest' THEN i.created_at ELSE i.last_activity_at END DESC, "
            "i.created_at DESC, i.id DESC LIMIT ?");
        // The values follow the placeholders one for one: status twice plus the second status,
        // priority twice, user id twice, the unanswered flag, sort, then limit. The sort text is
        // lowered, so " Newest " selects creation order. The limit is clamped, so 0 becomes 1 and
        // 5000 becomes 1000.
        st.bind_all(status_a, status_a, status_b, priority, priority, f.user_id, f.user_id,
                    f.unanswered ? 1 : 0, lowered(f.sort), std::clamp(f.limit, 1, 1000));
        core::Json rows = core::Json::array();
        while (st.step()) {
            // issue_row and add_activity both write last_activity_at and fixed_in_version. They
            // read the same columns, so the later write changes nothing.
            core::Json row = issue_row(st);
            add_activity(row, st);
            row["user_name"] = st.text("user_name");
            row["user_email"] = st.text("user_email");
            row["account_code"] = st.text("account_code");
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

// When mine_only is set, the viewer's id replaces any reporter_id. The fixed_in value is trimmed
// and cut to RELEASE_VERSION_MAX_CHARS, the same cut applied to stamped versions, so an overlong
// input can still match a stamp.
core::Json list_beta_issues_for_user(const std::string& db_path, std::int64_t viewer_id,
                                     const TesterIssueFilter& f) {
    const auto [status_a, status_b] = status_filter(f.status);
    const std::string priority = priority_filter(f.priority);
    const std::optional<std::int64_t> reporter =
        f.mine_only ? std::optional<std::int64_t>(viewer_id) : f.reporter_id;
    const std::string fixed_in = core::utf8::cut(core::utf8::trim(f.fixed_in), RELEASE_VERSION_MAX_CHARS);
    return read(db_path, [&](Connection& conn) {
        // Unlike the administrators' list, "replied" needs an administrator's comment to be the
        // newest one, so reports with no comments are left out. A non-empty fixed_in keeps only
        // reports stamped with exactly that version. The users join supplies only the name.
        auto st = conn.prepare(
            std::string("SELECT * FROM (SELECT i.*, COALESCE(u.name, '') AS reporter_name, ") +
            ACTIVITY_COLUMNS +
            "FROM beta_issues i LEFT JOIN users u ON u.id = i.user_id) i "
            "WHERE (? = '' OR i.status IN (?, ?)) AND (? = '' OR i.priority = ?) "
            "AND (? IS NULL OR i.user_id = ?) "
            "AND (? = 0 OR COALESCE(i.last_comment_is_admin, 0) = 1) "
            "AND (? = '' OR i.fixed_in_version = ?) "
            "ORDER BY CASE WHEN ? = 'newest' THEN i.created_at ELSE i.last_activity_at END DESC, "
            "i.created_at DESC, i.id DESC LIMIT ?");
        // There are twelve values for the twelve placeholders, in the order they appear. The sort
        // and limit are handled as in the administrators' list.
        st.bind_all(status_a, status_a, status_b, priority, priority, reporter, reporter, f.replied ? 1 : 0,
                    fixed_in, fixed_in, lowered(f.sort), std::clamp(f.limit, 1, 1000));
        core::Json rows = core::Json::array();
        while (st.step()) {
            // A report whose reporter is gone has no owner, so is_mine is false for every viewer.
            // The row leaves out user_id, admin notes and any e-mail.
            const auto owner = st.opt_int64("user_id");
            core::Json row = {{"id", st.int64("id")},
                              {"created_at", st.real("created_at")},
                              {"page", st.text("page")},
                              {"app_version", st.text("app_version")},
                              {"description", st.text("description")},
                              {"status", st.text("status")},
                              {"priority", st.text("priority")},
                              {"screenshot", st.text("screenshot")},
                              {"reporter_name", st.text("reporter_name")},
                              {"is_mine", owner && *owner == viewer_id}};
            add_activity(row, st);
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

// Reports without a user id are skipped. Each reporter appears once with n reports. A deleted
// account keeps its id with name "", and that empty name sorts first. Names compare
// case-insensitively, and ties fall back to the id.
core::Json list_beta_issue_reporters(const std::string& db_path) {
    return read(db_path, [](Connection& conn) {
        auto st = conn.prepare(
            "SELECT i.user_id, COALESCE(u.name, '') AS name, COUNT(*) AS n FROM beta_issues i "
            "LEFT JOIN users u ON u.id = i.user_id WHERE i.user_id IS NOT NULL GROUP BY i.user_id "
            "ORDER BY LOWER(COALESCE(u.name, '')), i.user_id");
        core::Json rows = core::Json::array();
        while (st.step()) rows.push_back({{"id", st.int64(0)}, {"name", st.text(1)}, {"n", st.int64(2)}});
        return rows;
    });
}

// Counts only the exact status 'new'; value_or(0) covers the case where the query returns no
// value.
int count_new_beta_issues(const std::string& db_path) {
    return read(db_path, [](Connection& conn) {
        return static_cast<int>(
            conn.query_int64("SELECT COUNT(*) FROM beta_issues WHERE status = 'new'").value_or(0));
    });
}

core::Json get_beta_issue(const std::string& db_path, std::int64_t issue_id) {
    return read(db_path, [&](Connection& conn) { return read_issue(conn, issue_id); });
}

// An empty file name returns nullopt without querying. If several reports name the same file, the
// lowest id decides. The outer optional says whether any report holds the file; the inner one is
// empty when that report's user_id is NULL.
std::optional<std::optional<std::int64_t>> beta_issue_screenshot_owner(const std::string& db_path,
                                                                       const std::string& file_name) {
    if (file_name.empty()) return std::nullopt;
    return read(db_path, [&](Connection& conn) -> std::optional<std::optional<std::int64_t>> {
        auto st = conn.prepare("SELECT user_id FROM beta_issues WHERE screenshot = ? ORDER BY id LIMIT 1");
        st.bind_all(file_name);
        if (!st.step()) return std::nullopt;
        return st.opt_int64(0);
    });
}

core::Json set_beta_issue_status(const std::string& db_path, std::int64_t issue_id, const std::string& status,
                                 const std::optional<std::string>& admin_notes,
                                 const std::optional<std::string>& priority,
                                 const std::optional<std::string>& fixed_in_version) {
    // Status and priority are checked before the write transaction opens, so bad input throws
    // without touching the database.
    const std::string s = lowered(status);
    if (!in_set(BETA_ISSUE_STATUSES, s))
        throw core::InvalidArgument("Unknown issue status: " + core::utf8::quoted(s));
    std::optional<std::string> p;
    if (priority) {
        p = lowered(*priority);
        if (!in_set(BETA_ISSUE_PRIORITIES, *p))
            throw core::InvalidArgument("Unknown issue priority: " + core::utf8::quoted(*p));
    }
    return write(db_path, [&](Connection& conn) -> core::Json {
        // A missing report returns null with nothing written.
        if (!conn.query_int64("SELECT 1 FROM beta_issues WHERE id = ?", issue_id)) return nullptr;
        std::string stamp;
        // Only 'fixed' fills the stamp: the given version is trimmed, and when it is empty or
        // absent the newest release by created_at, then id, is used, or "" when none exists. Every
        // other status writes "", so moving a fixed report back to 'ack' clears its version.
        if (s == "fixed") {
            stamp = fixed_in_version ? core::utf8::trimmed(*fixed_in_version) : "";
            if (stamp.empty()) {
                stamp = conn.query_text(
                                "SELECT version FROM app_releases ORDER BY created_at DESC, id DESC LIMIT 1")
                            .value_or("");
            }
            stamp = core::utf8::cut(stamp, RELEASE_VERSION_MAX_CHARS);
        }
        // last_activity_at moves even when the status does not change, so resaving a report lifts
        // it in the activity ordering.
        conn.run("UPDATE beta_issues SET status = ?, fixed_in_version = ?, last_activity_at = ? WHERE id = ?",
                 s, stamp, core::epoch_seconds_now(), issue_id);
        // Notes and priority change only when given. Notes are stored exactly as passed, while the
        // priority was already lowered and checked.
        if (admin_notes)
            conn.run("UPDATE beta_issues SET admin_notes = ? WHERE id = ?", *admin_notes, issue_id);
        if (p) conn.run("UPDATE beta_issues SET priority = ? WHERE id = ?", *p, issue_id);
        // The re-read returns the row with all three updates applied.
        return read_issue(conn, issue_id);
    });
}

// The reporter check compares JSON values. When the stored user_id is null, because the reporter
// is gone, it never equals the given id, so the request is refused. The returned row is the one
// read before deletion.
core::Json delete_beta_issue(const std::string& db_path, std::int64_t issue_id,
                             std::optional<std::int64_t> user_id) {
    return write(db_path, [&](Connection& conn) -> core::Json {
        core::Json row = read_issue(conn, issue_id);
        if (row.is_null()) return nullptr;
        if (user_id && row["user_id"] != core::Json(*user_id)) throw core::InvalidArgument(NOT_YOUR_REPORT);
        // The comments reference the report without a cascade: they go first.
        conn.run("DELETE FROM beta_issue_comments WHERE issue_id = ?", issue_id);
        conn.run("DELETE FROM beta_issues WHERE id = ?", issue_id);
        return row;
    });
}

// Comments come oldest first, with equal times ordered by id. user_name is "" when the commenter's
// account is gone.
core::Json list_beta_issue_comments(const std::string& db_path, std::int64_t issue_id) {
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(
            "SELECT c.id, c.created_at, c.user_id, c.is_admin, c.body, COALESCE(u.name, '') AS user_name "
            "FROM beta_issue_comments c LEFT JOIN users u ON u.id = c.user_id WHERE c.issue_id = ? "
            "ORDER BY c.created_at, c.id");
        st.bind_all(issue_id);
        core::Json rows = core::Json::array();
        while (st.step()) {
            rows.push_back({{"id", st.int64(0)},
                            {"created_at", st.real(1)},
                            {"user_id", opt_id(st.opt_int64(2))},
                            {"is_admin", st.int64(3) != 0},
                            {"body", st.text(4)},
                            {"user_name", st.text(5)}});
        }
        return rows;
    });
}

// A missing report returns null. Otherwise the comment and the report's last_activity_at share one
// instant, so the report lists with the time of its latest comment. The body is stored untrimmed.
core::Json add_beta_issue_comment(const std::string& db_path, std::int64_t issue_id,
                                  std::optional<std::int64_t> user_id, const std::string& body,
                                  bool is_admin) {
    return write(db_path, [&](Connection& conn) -> core::Json {
        if (!conn.query_int64("SELECT 1 FROM beta_issues WHERE id = ?", issue_id)) return nullptr;
        const double now = core::epoch_seconds_now();
        conn.run(
            "INSERT INTO beta_issue_comments (issue_id, created_at, user_id, is_admin, body) VALUES (?, ?, "
            "?, ?, ?)",
            issue_id, now, user_id, is_admin, body);
        // The id is read before the UPDATE, directly after the insert that produced it.
        const std::int64_t id = conn.last_insert_rowid();
        conn.run("UPDATE beta_issues SET last_activity_at = ? WHERE id = ?", now, issue_id);
        return {{"id", id}, {"created_at", now}, {"is_admin", is_admin}, {"body", body}};
    });
}

// ---------------------------------------------------------------- releases

core::Json list_app_releases(const std::string& db_path, int limit) {
    // The limit is clamped to 1..500. Releases come newest first by created_at, with ties broken
    // by higher id.
    return read(db_path, [&](Connection& conn) {
        auto st = conn.prepare(std::string(RELEASE_SELECT) + "ORDER BY r.created_at DESC, r.id DESC LIMIT ?");
        st.bind_all(std::clamp(limit, 1, 500));
        core::Json rows = core::Json::array();
        while (st.step()) rows.push_back(release_row(st));
        return rows;
    });
}

// Reuses the list with limit 1 and returns null when no release is recorded.
core::Json get_current_release(const std::string& db_path) {
    core::Json rows = list_app_releases(db_path, 1);
    return rows.empty() ? core::Json(nullptr) : rows[0];
}

core::Json add_app_release(const std::string& db_path, const std::string& version, const std::string& notes) {
    // The version is trimmed and then cut to RELEASE_VERSION_MAX_CHARS, so an all-blank version
    // such as "   " is rejected before any write.
    const std::string v = core::utf8::cut(core::utf8::trim(version), RELEASE_VERSION_MAX_CHARS);
    if (v.empty()) throw core::InvalidArgument("A release needs a version number.");
    return write(db_path, [&](Connection& conn) {
        // Recording a version again only replaces its notes; its id and time stay.
        conn.run(
            "INSERT INTO app_releases (version, notes, created_at) VALUES (?, ?, ?) "
            "ON CONFLICT (version) DO UPDATE SET notes = excluded.notes",
            v, notes, core::epoch_seconds_now());
        // Selecting by version instead of last_insert_rowid also finds a row that the conflict
        // branch updated in place. The returned row includes fixed_count.
        auto st = conn.prepare(std::string(RELEASE_SELECT) + "WHERE r.version = ?");
        st.bind_all(v);
        st.step();
        return release_row(st);
    });
}

// Returns true only when a row was removed. Issues stamped with that version keep their
// fixed_in_version text.
bool delete_app_release(const std::string& db_path, std::int64_t release_id) {
    return write(db_path, [&](Connection& conn) {
        return conn.run("DELETE FROM app_releases WHERE id = ?", release_id) > 0;
    });
}

}  // namespace user_store
