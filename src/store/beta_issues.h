// store/beta_issues.h — the problem tracker shared by the testers (`beta_issues` with their comment
// threads in `beta_issue_comments`) and the desktop releases a fix is stamped with (`app_releases`).
//
// A report's `last_activity_at` moves with every status change and comment, so the lists show what
// moved last first. A report "awaits a reply" while its newest comment is not an administrator's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "store/db.h"

namespace user_store {

inline const std::vector<std::string> BETA_ISSUE_STATUSES{"new", "ack", "fixed", "wontfix"};
inline const std::vector<std::string> BETA_ISSUE_PRIORITIES{"low", "medium", "high"};
inline constexpr std::size_t RELEASE_VERSION_MAX_CHARS = 32;

struct BetaIssueInput {
    std::optional<std::int64_t> user_id;
    std::string description;
    std::string page;
    std::string app_version;
    std::string priority = "medium";  // outside the set: 'medium'
    std::string screenshot;           // a bare file name, or ""
};

// {id, created_at, status 'new', priority, description, page, app_version}.
core::Json record_beta_issue(const std::string& db_path, const BetaIssueInput& issue);
// The same inside the caller's write transaction (a promotion creates its report this way).
core::Json record_beta_issue(Connection& conn, const BetaIssueInput& issue);

struct BetaIssueFilter {
    int limit = 250;
    std::string status;    // a group ("open", "working", "closed") or one status; else ignored
    std::string priority;  // a known priority; else ignored
    std::optional<std::int64_t> user_id;
    bool unanswered = false;  // the newest comment is not an administrator's
    std::string sort;         // "newest": by created_at; otherwise by last activity
};

// The administrators' list: every column, the activity columns and the reporter's name, e-mail
// and code.
core::Json list_beta_issues(const std::string& db_path, const BetaIssueFilter& filter = {});

struct TesterIssueFilter {
    int limit = 200;
    bool mine_only = false;
    std::string status;
    std::string priority;
    std::optional<std::int64_t> reporter_id;  // ignored when mine_only
    bool replied = false;                     // has an administrator's reply as newest comment
    std::string fixed_in;                     // a release version (cut to 32)
    std::string sort;
};

// The testers' list, shared by all testers: never the reporter's e-mail or id; `is_mine` says
// whether `viewer_id` filed the report.
core::Json list_beta_issues_for_user(const std::string& db_path, std::int64_t viewer_id,
                                     const TesterIssueFilter& filter = {});

// Everyone who has filed a report: id, name ("" when the account is gone), n; by lower-cased name.
core::Json list_beta_issue_reporters(const std::string& db_path);
int count_new_beta_issues(const std::string& db_path);

// The stored row (every column) or null.
core::Json get_beta_issue(const std::string& db_path, std::int64_t issue_id);
// The reporter of the report holding this screenshot file: nullopt when no report holds it;
// an empty inner optional when its reporter is gone.
std::optional<std::optional<std::int64_t>> beta_issue_screenshot_owner(const std::string& db_path,
                                                                       const std::string& file_name);

// Throws core::InvalidArgument "Unknown issue status: '...'" / "Unknown issue priority: '...'".
// Marking 'fixed' stamps the given version or the newest release's; other statuses clear it.
// Null when the report is missing.
core::Json set_beta_issue_status(const std::string& db_path, std::int64_t issue_id, const std::string& status,
                                 const std::optional<std::string>& admin_notes = std::nullopt,
                                 const std::optional<std::string>& priority = std::nullopt,
                                 const std::optional<std::string>& fixed_in_version = std::nullopt);

// The deleted row, or null when missing. With a user id, another user's report is refused with
// core::InvalidArgument(NOT_YOUR_REPORT). Comments go first.
inline constexpr const char* NOT_YOUR_REPORT = "You can only remove your own reports.";
core::Json delete_beta_issue(const std::string& db_path, std::int64_t issue_id,
                             std::optional<std::int64_t> user_id = std::nullopt);

// Oldest first: id, created_at, user_id, is_admin, body, user_name.
core::Json list_beta_issue_comments(const std::string& db_path, std::int64_t issue_id);
// {id, created_at, is_admin, body}, or null when the report is missing.
core::Json add_beta_issue_comment(const std::string& db_path, std::int64_t issue_id,
                                  std::optional<std::int64_t> user_id, const std::string& body,
                                  bool is_admin = false);

// ---- releases

// Newest first (limit clamped to 1..500), each with fixed_count.
core::Json list_app_releases(const std::string& db_path, int limit = 100);
core::Json get_current_release(const std::string& db_path);
// Throws core::InvalidArgument("A release needs a version number.") for an empty version. An existing
// version only gets the new notes.
core::Json add_app_release(const std::string& db_path, const std::string& version,
                           const std::string& notes = "");
bool delete_app_release(const std::string& db_path, std::int64_t release_id);

}  // namespace user_store
