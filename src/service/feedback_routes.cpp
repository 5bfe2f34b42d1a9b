// service/feedback_routes.cpp — how users reach the operators: the beta programme's join requests
// (the public form on the outer application and the in-program request), the shared problem tracker
// with screenshots and comments, feature and research feedback, the survey after an analysis, and
// the interface's own error reports.
//
// Screenshots are taken only as PNG (checked by their bytes), stored under generated names and
// served only to their reporter and to administrators. The public form never answers with an error
// page: every outcome is a redirect.
#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "http/app.h"
#include "http/headers.h"
#include "mail/email_service.h"
#include "service/auth.h"
#include "service/beta_programme.h"
#include "service/context.h"
#include "service/rate_limit.h"
#include "service/routes.h"
#include "store/beta_issues.h"
#include "store/beta_signups.h"
#include "store/error_log.h"
#include "store/feedback.h"

namespace service {

namespace {

// Handles the ways users reach the operators: join requests from the outer public form and from
// inside the program, the shared problem tracker with its screenshots and comments, feature and
// research feedback, the survey after an analysis, and interface error reports. Each handler takes
// the request and the ServiceContext. It checks the caller through require_user or optional_user
// where needed, trims and cuts its text fields, and reads or writes rows through the user_store
// functions on ctx.db_path. Rate state lives in the context: join_requests counts join requests
// per address, and rate_limits holds the error-report budgets. register_feedback_routes and
// register_beta_outer_routes bind the handlers and declare each route's body fields, their
// defaults and the body-size ceilings.
auto log() {
    return core::logger("service");
}

// Character limits, applied by trimmed_cut after trimming.
constexpr std::size_t REPORT_TEXT_MAX_CHARS = 4000;
constexpr std::size_t PAGE_MAX_CHARS = 120;
constexpr std::size_t APP_VERSION_MAX_CHARS = 40;
// Join requests carry an "about" text of up to 20000 characters; problem reports a screenshot.
constexpr std::size_t JOIN_REQUEST_BODY_BYTES = 256 * 1024;
// Public-form requests kept per address and hour beyond the join-request rate.
constexpr int OVER_RATE_REQUESTS_KEPT = 20;
// Room in a problem report's body for the fields other than the encoded screenshot.
constexpr std::size_t ISSUE_BODY_EXTRA_BYTES = 64 * 1024;
// Interface error reports: anybody may send them, signed in or not, so each account (or, without a
// session, each address) gets a budget and the stored rows a ceiling (the oldest go first).
constexpr int ERROR_REPORTS_PER_WINDOW = 30;
// With 30 reports per 600 seconds, each key may average one report every 20 seconds.
constexpr double ERROR_REPORT_WINDOW_SECONDS = 600;
constexpr std::int64_t FRONTEND_ERROR_ROWS_KEPT = 5000;
// A details object whose serialised form is longer than this is replaced by a summary. The stack
// is cut to 4096 characters on its own.
constexpr std::size_t ERROR_DETAILS_MAX_CHARS = 65536;
constexpr std::size_t ERROR_STACK_MAX_CHARS = 4096;
// Room for details beyond the kept 65536 characters, which are then stored cut with a marker.
constexpr std::size_t ERROR_REPORT_BODY_BYTES = 256 * 1024;

std::string trimmed_cut(const std::string& text, std::size_t max_chars) {
    return core::utf8::cut(core::utf8::trim(text), max_chars);
}

std::string lower_trimmed(const std::string& text) {
    return core::utf8::ascii_lower(core::utf8::trim(text));
}

// Accepts only 1 to 18 decimal digits, so std::stoll cannot overflow (10^18 − 1 is below 2^63).
// Anything else, including a sign or an empty value, gives 404 with the given message.
std::int64_t path_id(const http::Request& req, const std::string& name, const char* missing) {
    const std::string text = req.path_param(name);
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw core::HttpError(404, missing);
    }
    return std::stoll(text);
}

core::Json string_list(const std::vector<std::string>& values) {
    core::Json out = core::Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

// ---------------------------------------------------------------- join requests

struct JoinRequest {
    std::string name;
    std::string email;
    std::string software;
    std::string software_other;
    std::string computer;
    std::string experience;
    std::string about;
    std::string website;
};

// Cleans the short fields and the about text and trims website. When software starts with "other"
// (any case) and software_other is filled, software becomes "Other — " plus that text: "other"
// with "My tool" gives "Other — My tool".
JoinRequest clean_join_request(const JoinRequest& in) {
    JoinRequest out;
    out.name = clean_short_field(in.name);
    out.email = clean_short_field(in.email);
    out.software = clean_short_field(in.software);
    out.software_other = clean_short_field(in.software_other);
    out.computer = clean_short_field(in.computer);
    out.experience = clean_short_field(in.experience);
    out.about = clean_long_text(in.about);
    out.website = core::utf8::trimmed(in.website);
    if (!out.software_other.empty() && core::utf8::starts_with_ascii_ci(out.software, "other")) {
        out.software = clean_short_field("Other — " + out.software_other);
    }
    return out;
}

// software_other is not passed on, because cleaning has already folded it into software.
user_store::BetaSignupInput signup_input(const JoinRequest& r, const std::string& ip) {
    return {.name = r.name,
            .email = r.email,
            .software = r.software,
            .computer = r.computer,
            .experience = r.experience,
            .about = r.about,
            .source_ip = ip};
}

// The public form posts url-encoded or multipart fields.
JoinRequest read_join_form(http::Request& req) {
    std::multimap<std::string, std::string> fields;
    const std::string type = core::utf8::ascii_lower(req.header("Content-Type"));
    // rfind at position 0 is a prefix test, so the boundary parameter after the type does not stop
    // the match.
    if (type.rfind("multipart/form-data", 0) == 0) {
        http::UploadHandler handler;
        // Names the eight fields to take from a multipart body, each allowed up to the
        // join-request byte limit.
        handler.fields = std::set<std::string>{"name",     "email",      "software", "software_other",
                                               "computer", "experience", "about",    "website"};
        handler.max_field_bytes = JOIN_REQUEST_BODY_BYTES;
        fields = req.read_multipart(handler).fields;
    } else {
        // Any other or missing Content-Type is read as url-encoded fields.
        fields = http::parse_query(req.body());
    }
    // A missing field reads as empty. A field sent twice gives whichever value find returns.
    auto field = [&](const char* name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    return {field("name"),     field("email"),      field("software"), field("software_other"),
            field("computer"), field("experience"), field("about"),    field("website")};
}

// POST /api/beta-signup (outer application, public form)
http::Response beta_signup_form(http::Request& req, ServiceContext& ctx) {
    const std::string ip = client_ip(req);
    const std::string& thanks = ctx.settings.beta_signup_thanks_url;
    JoinRequest r;
    // Any exception while reading the form sends the visitor back to the join page instead of
    // showing an error.
    try {
        r = clean_join_request(read_join_form(req));
    } catch (const std::exception& e) {
        log()->warn("[beta-signup] unreadable form from {}: {}", ip, e.what());
        return http::Response::redirect(ctx.settings.beta_signup_join_url, 303);
    }
    // A filled honeypot is thanked like a real request, but nothing is stored.
    if (!r.website.empty()) {
        log()->info("[beta-signup] honeypot tripped from {}", ip);
        return http::Response::redirect(thanks, 303);
    }
    // The log names which of the two required fields is missing, and the visitor is sent back to
    // the join page.
    if (r.name.empty() || r.email.empty()) {
        log()->info(
            "[beta-signup] missing {} from {}",
            r.name.empty() && r.email.empty() ? "name and email" : (r.name.empty() ? "name" : "email"), ip);
        return http::Response::redirect(ctx.settings.beta_signup_join_url, 303);
    }
    // Over the hourly rate the request is still kept (marked for the operator): the page thanks
    // the applicant, so dropping it would lose a request the applicant believes was sent. Only a
    // flood far beyond the rate is dropped, and it is sent back to the join page, not thanked.
    const std::string key = join_rate_key(ip);
    const bool over_rate = ctx.join_requests->exceeded(key, ctx.settings.beta_signup_per_hour);
    // && short-circuits, so the "over:" key is checked only for requests already over the hourly
    // rate, against OVER_RATE_REQUESTS_KEPT.
    if (over_rate && ctx.join_requests->exceeded("over:" + key, OVER_RATE_REQUESTS_KEPT)) {
        log()->warn("[beta-signup] rate limited {} — dropped, far over the hourly rate", ip);
        return http::Response::redirect(ctx.settings.beta_signup_join_url, 303);
    }
    if (over_rate) log()->warn("[beta-signup] rate limited {} — kept for review", ip);
    // Every field is logged before the store write, so a failed write can still be recovered from
    // these lines.
    log()->info("[beta-signup] {} <{}> software={} computer={} experience={} email_ok={} ip={}", r.name,
                r.email, r.software, r.computer, r.experience, email_looks_valid(r.email), ip);
    log()->info("[beta-signup] about: {}", r.about);
    try {
        const core::Json row = user_store::record_beta_signup(ctx.db_path, signup_input(r, ip));
        // An over-rate row stays "new" but carries a note telling the operator to look for
        // duplicates.
        if (over_rate) {
            user_store::set_beta_signup_status(
                ctx.db_path, row["id"].get<std::int64_t>(), "new",
                std::string("Sent while this address was over the hourly request "
                            "limit — check for duplicates."));
        }
    } catch (const std::exception& e) {
        // A store failure is only logged, and the visitor is still thanked.
        log()->error("[beta-signup] DB WRITE FAILED ({}) — recover the details from the line above",
                     e.what());
    }
    return http::Response::redirect(thanks, 303);
}

// POST /api/beta-request (in-program, public, rate-limited)
http::Response beta_request(http::Request& req, ServiceContext& ctx) {
    // Each field is read as a string; the route supplies empty defaults and "Windows" for
    // computer. This form has no software_other or honeypot field, so both are passed empty.
    const core::Json& b = req.json();
    JoinRequest raw{b["name"].get<std::string>(),     b["email"].get<std::string>(),
                    b["software"].get<std::string>(), "",
                    b["computer"].get<std::string>(), b["experience"].get<std::string>(),
                    b["about"].get<std::string>(),    ""};
    JoinRequest r = clean_join_request(raw);
    std::vector<std::string> missing;
    if (r.name.empty()) missing.push_back("your name");
    if (r.email.empty()) missing.push_back("your email address");
    if (!missing.empty()) {
        // Both fields missing gives "Please fill in your name and your email address, then send
        // again."
        std::string items = missing[0] + (missing.size() > 1 ? " and " + missing[1] : "");
        throw core::HttpError(400, "Please fill in " + items + ", then send again.");
    }
    // The address checks run before the rate check, so a refused address answers 400 rather than
    // 429.
    if (!email_looks_valid(r.email)) throw core::HttpError(400, email_refusal_text());
    if (email_has_plus_tag(r.email)) throw core::HttpError(400, PLUS_TAG_MESSAGE);
    const std::string ip = client_ip(req);
    // Unlike the public form, an over-rate in-program request is refused with 429, and nothing is
    // stored.
    if (ctx.join_requests->exceeded(join_rate_key(ip), ctx.settings.beta_signup_per_hour)) {
        throw core::HttpError(429,
                              "We already have your request. Give us a day or two to reply — if you haven't "
                              "heard back within a week, email " +
                                  email_service::support_address() + ".");
    }
    // A computer value that cleaning left empty falls back to "Windows".
    if (r.computer.empty()) r.computer = "Windows";
    log()->info("[beta-request] {} <{}> software={} computer={} experience={} ip={}", r.name, r.email,
                r.software, r.computer, r.experience, ip);
    log()->info("[beta-request] about: {}", r.about);
    try {
        const core::Json row = user_store::record_beta_signup(ctx.db_path, signup_input(r, ip));
        return http::Response::json({{"success", true}, {"id", row["id"]}});
    } catch (const std::exception& e) {
        log()->error("[beta-request] DB WRITE FAILED ({}) — recover the details from the lines above",
                     e.what());
        // Here a store failure reaches the caller as a 500, so the program can send again.
        throw core::HttpError(500, "We couldn't save that just now. Please try again in a few minutes.");
    }
}

// ---------------------------------------------------------------- problem reports

// POST /api/beta-issues
http::Response file_issue(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const core::Json& b = req.json();
    // The description is trimmed and cut to 4000 characters; if it is empty after trimming, the
    // report is refused.
    const std::string description = trimmed_cut(b["description"].get<std::string>(), REPORT_TEXT_MAX_CHARS);
    if (description.empty()) throw core::HttpError(400, "Please describe what went wrong before sending.");
    std::string screenshot;
    // A null screenshot skips this step. A save that throws or returns nothing leaves the report
    // without a screenshot rather than refusing it.
    if (b["screenshot"].is_string()) {
        try {
            screenshot =
                save_issue_screenshot(b["screenshot"].get<std::string>(), issue_shots_dir(ctx.settings),
                                      ctx.settings.beta_shot_max_bytes)
                    .value_or("");
        } catch (const std::exception& e) {
            log()->warn("[beta-issue] screenshot not saved: {}", e.what());
        }
    }
    const std::string page = trimmed_cut(b["page"].get<std::string>(), PAGE_MAX_CHARS);
    const std::string version = trimmed_cut(b["app_version"].get<std::string>(), APP_VERSION_MAX_CHARS);
    // Priority is passed as sent, defaulting to "medium" at the route.
    const core::Json issue =
        user_store::record_beta_issue(ctx.db_path, {.user_id = user.id,
                                                    .description = description,
                                                    .page = page,
                                                    .app_version = version,
                                                    .priority = b["priority"].get<std::string>(),
                                                    .screenshot = screenshot});
    log()->info("[beta-issue] #{} from user {} on {} ({})", issue["id"].get<std::int64_t>(), user.id, page,
                version);
    return http::Response::json({{"success", true}, {"id", issue["id"]}});
}

// GET /api/issue-shots/{name} — only the reporter and administrators see a screenshot.
http::Response issue_shot(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const std::string name = req.path_param("name");
    const char* none = "No such image.";
    // Only a bare name of at least five characters ending in ".png" (for example "a.png") is
    // looked up.
    if (!core::is_bare_file_name(name) || name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0) {
        throw core::HttpError(404, none);
    }
    const auto owner = user_store::beta_issue_screenshot_owner(ctx.db_path, name);
    // The owner comes from the report that names the screenshot. An unknown name and another
    // user's screenshot give the same 404. A report with no recorded reporter is visible only to
    // administrators.
    if (!owner || (!user.is_admin && *owner != std::optional<std::int64_t>(user.id)))
        throw core::HttpError(404, none);
    const std::filesystem::path file = issue_shots_dir(ctx.settings) / name;
    std::error_code ec;
    // The file itself must also exist: a name still on record but gone from disk is 404 as well.
    if (!std::filesystem::is_regular_file(file, ec)) throw core::HttpError(404, none);
    http::Response res = http::Response::send_file(file, "image/png");
    // nosniff makes browsers keep the declared image/png type instead of guessing from the bytes.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "private, max-age=3600");
    return res;
}

// GET /api/my-issues — the testers' shared list.
http::Response my_issues(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    // After trimming, "1", "true", "yes", "mine" and "on" (any case) count as set; anything else,
    // or a missing parameter, counts as unset.
    auto flag = [&](const char* name) {
        const std::string v = lower_trimmed(req.query_or(name, ""));
        return v == "1" || v == "true" || v == "yes" || v == "mine" || v == "on";
    };
    user_store::TesterIssueFilter f;
    f.mine_only = flag("mine");
    f.replied = flag("replied");
    f.status = lower_trimmed(req.query_or("status", ""));
    f.priority = lower_trimmed(req.query_or("priority", ""));
    f.fixed_in = core::utf8::trimmed(req.query_or("fixed_in", ""));
    f.sort = lower_trimmed(req.query_or("sort", ""));
    const std::string reporter = core::utf8::trimmed(req.query_or("reporter_id", ""));
    // A reporter_id that is not 1 to 18 digits is ignored, not refused, so the list comes back
    // unfiltered by reporter.
    if (!reporter.empty() && reporter.size() <= 18 &&
        reporter.find_first_not_of("0123456789") == std::string::npos) {
        f.reporter_id = std::stoll(reporter);
    }
    // One answer holds the filtered issues and the filter choices: statuses, priorities, reporters
    // and up to 40 releases.
    return http::Response::json({{"issues", user_store::list_beta_issues_for_user(ctx.db_path, user.id, f)},
                                 {"statuses", string_list(user_store::BETA_ISSUE_STATUSES)},
                                 {"priorities", string_list(user_store::BETA_ISSUE_PRIORITIES)},
                                 {"reporters", user_store::list_beta_issue_reporters(ctx.db_path)},
                                 {"releases", user_store::list_app_releases(ctx.db_path, 40)}});
}

// GET /api/my-issues/{issue_id}/comments
http::Response issue_comments(http::Request& req, ServiceContext& ctx) {
    require_user(req, ctx);
    const std::int64_t id = path_id(req, "issue_id", "No such report.");
    // Any signed-in user may read the comments on any report; only a missing report gives 404.
    if (user_store::get_beta_issue(ctx.db_path, id).is_null()) throw core::HttpError(404, "No such report.");
    return http::Response::json({{"comments", user_store::list_beta_issue_comments(ctx.db_path, id)}});
}

// POST /api/my-issues/{issue_id}/comments — the tracker is shared: anyone signed in may comment.
http::Response add_comment(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const std::int64_t id = path_id(req, "issue_id", "No such report.");
    const std::string body = trimmed_cut(req.json()["body"].get<std::string>(), REPORT_TEXT_MAX_CHARS);
    if (body.empty()) throw core::HttpError(400, "Type something before adding it.");
    // The author's administrator flag goes to the store with the comment. A null result means the
    // report does not exist.
    const core::Json comment =
        user_store::add_beta_issue_comment(ctx.db_path, id, user.id, body, user.is_admin);
    if (comment.is_null()) throw core::HttpError(404, "No such report.");
    return http::Response::json({{"success", true}, {"comment", comment}});
}

// DELETE /api/my-issues/{issue_id} — a tester withdraws their own report.
http::Response withdraw_issue(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const std::int64_t id = path_id(req, "issue_id", "That report is already gone.");
    core::Json gone;
    // The store throws InvalidArgument for a report that belongs to someone else, which becomes
    // 403. A null result means the report was already deleted.
    try {
        gone = user_store::delete_beta_issue(ctx.db_path, id, user.id);
    } catch (const core::InvalidArgument&) {
        throw core::HttpError(403, user_store::NOT_YOUR_REPORT);
    }
    if (gone.is_null()) throw core::HttpError(404, "That report is already gone.");
    // The screenshot file is removed after the row, using the deleted row that the store returned.
    remove_issue_screenshot(ctx.settings, gone);
    return http::Response::json({{"success", true}});
}

// ---------------------------------------------------------------- feedback and the survey

// POST /api/feature-feedback
http::Response feature_feedback(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const core::Json& b = req.json();
    const std::string message = trimmed_cut(b["message"].get<std::string>(), REPORT_TEXT_MAX_CHARS);
    if (message.empty()) throw core::HttpError(400, "Please write your comment before sending.");
    const std::string page = trimmed_cut(b["page"].get<std::string>(), PAGE_MAX_CHARS);
    // Sentiment is passed as sent ("improve" by default); the log shows the value the store
    // recorded.
    const core::Json row = user_store::record_feature_feedback(
        ctx.db_path, user.id, message, b["sentiment"].get<std::string>(), page,
        trimmed_cut(b["app_version"].get<std::string>(), APP_VERSION_MAX_CHARS));
    log()->info("[feature-feedback] #{} ({}) from user {} on {}", row["id"].get<std::int64_t>(),
                row["sentiment"].get<std::string>(), user.id, page);
    return http::Response::json({{"success", true}, {"id", row["id"]}});
}

// POST /api/research_feedback
http::Response research_feedback(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const core::Json& b = req.json();
    // Every field is passed straight to the store. run_id, item_type and issue_category are
    // required by the route, and the rest take defaults.
    const std::int64_t id =
        user_store::submit_research_feedback(ctx.db_path, user.id,
                                             {.run_id = b["run_id"].get<std::string>(),
                                              .item_type = b["item_type"].get<std::string>(),
                                              .item_id = b["item_id"].get<std::string>(),
                                              .issue_category = b["issue_category"].get<std::string>(),
                                              .description = b["description"].get<std::string>(),
                                              .correction = b["correction"].get<std::string>(),
                                              .verified = b["verified"].get<bool>()});
    return http::Response::json({{"ok", true}, {"id", id}});
}

// The survey's free-text answers. The route declares each as an optional string defaulting to
// empty, and submit_survey reads the same names.
const char* const SURVEY_TEXTS[] = {"brick_wall_resolved",    "most_valuable_feature", "tasks_actionable",
                                    "fallback_effectiveness", "success_story",         "confusion_or_missing",
                                    "additional_comments",    "experience_level"};

// POST /api/feedback/submit
http::Response submit_survey(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    const core::Json& b = req.json();
    const user_store::SurveyAnswers answers{
        .brick_wall_resolved = b["brick_wall_resolved"].get<std::string>(),
        .recommend_score = b["recommend_score"],
        .most_valuable_feature = b["most_valuable_feature"].get<std::string>(),
        .tasks_actionable = b["tasks_actionable"].get<std::string>(),
        .fallback_effectiveness = b["fallback_effectiveness"].get<std::string>(),
        .success_story = b["success_story"].get<std::string>(),
        .confusion_or_missing = b["confusion_or_missing"].get<std::string>(),
        .additional_comments = b["additional_comments"].get<std::string>(),
        .experience_level = b["experience_level"].get<std::string>()};
    const std::int64_t id =
        user_store::record_feedback_response(ctx.db_path, user.id, b["run_id"].get<std::string>(), answers);
    return http::Response::json({{"ok", true}, {"id", id}});
}

// GET /api/feedback/pending
http::Response pending_surveys(http::Request& req, ServiceContext& ctx) {
    const user_store::User user = require_user(req, ctx);
    // At most ten runs still waiting for a survey are returned.
    return http::Response::json(
        {{"pending", user_store::list_pending_feedback_runs_for_user(ctx.db_path, user.id, 10)}});
}

// POST /api/errors/report — sign-in optional; nothing is ever echoed.
http::Response report_error(http::Request& req, ServiceContext& ctx) {
    const auto user = optional_user(req, ctx);
    const core::Json& b = req.json();
    const std::string message = core::utf8::trimmed(b["message"].get<std::string>());
    // An empty message is answered "ok" without being stored, and it uses none of the rate budget
    // because the check comes later.
    if (message.empty()) return http::Response::json({{"ok", true}});
    // A signed-in user has a budget of their own: behind a reverse proxy every browser shares one
    // address, and one busy page must not silence everybody else's reports.
    const std::string rate_key =
        user ? "errors:user:" + std::to_string(user->id) : "errors:" + client_ip(req);
    // An over-budget key gets 429; reports already stored are unaffected.
    if (ctx.rate_limits->rate_exceeded(rate_key, ERROR_REPORTS_PER_WINDOW, ERROR_REPORT_WINDOW_SECONDS)) {
        throw core::HttpError(429, "Too many error reports from this address — please wait a few minutes.");
    }
    // Details that are not an object are replaced by an empty one.
    core::Json details = b["details"].is_object() ? b["details"] : core::Json::object();
    const std::string stack = core::utf8::cut(b["stack"].get<std::string>(), ERROR_STACK_MAX_CHARS);
    // The top-level url, user_agent and the cut stack fill details only where the client's details
    // lack those keys.
    if (!details.contains("url")) details["url"] = b["url"];
    if (!details.contains("user_agent")) details["user_agent"] = b["user_agent"];
    if (!details.contains("stack")) details["stack"] = stack;
    const std::string written = core::canonical_json(details);
    // The limit is counted in characters of the canonical serialisation. For example, details that
    // serialise to 70,000 characters exceed 65,536 and are replaced by a summary.
    if (core::utf8::length(written) > ERROR_DETAILS_MAX_CHARS) {
        core::Json keys = core::Json::array();
        for (const auto& [k, v] : details.items()) {
            // At most 30 key names are kept: the first 30 in key order.
            if (keys.size() == 30) break;
            keys.push_back(k);  // the object iterates in key order
        }
        // The summary records the original size in bytes, the kept key names and the already-cut
        // stack.
        details = {{"_truncated", true},
                   {"_original_size_bytes", written.size()},
                   {"_kept_keys", keys},
                   {"stack", stack}};
    }
    user_store::ErrorRecord record{.source = "frontend",
                                   .message = message,
                                   .severity = core::utf8::cut(b["severity"].get<std::string>(), 16),
                                   .component = core::utf8::cut(b["component"].get<std::string>(), 64),
                                   .user_id = user ? std::optional<std::int64_t>(user->id) : std::nullopt,
                                   .details = details};
    // record_error_capped receives the 5000-row ceiling for stored interface errors.
    user_store::record_error_capped(ctx.db_path, record, FRONTEND_ERROR_ROWS_KEPT);
    return http::Response::json({{"ok", true}});
}

}  // namespace

void register_feedback_routes(http::App& web, ServiceContext& ctx) {
    using http::BodySpec;
    using http::FieldType;
    // The in-program join request is capped at the same 256 KiB as the public form's fields.
    web.post("/api/beta-request",
             BodySpec()
                 .optional("name", FieldType::STRING, "")
                 .optional("email", FieldType::STRING, "")
                 .optional("software", FieldType::STRING, "")
                 .optional("computer", FieldType::STRING, "Windows")
                 .optional("experience", FieldType::STRING, "")
                 .optional("about", FieldType::STRING, "")
                 .max_bytes(JOIN_REQUEST_BODY_BYTES),
             bind_handler(ctx, beta_request));

    // A screenshot arrives as Base64 (4/3 of its size) inside the JSON body.
    const std::size_t issue_bytes =
        static_cast<std::size_t>(std::max<std::int64_t>(ctx.settings.beta_shot_max_bytes, 0)) / 3 * 4 + 8 +
        ISSUE_BODY_EXTRA_BYTES;
    // With the default 4,194,304-byte screenshot limit, the ceiling is 4194304 / 3 * 4 =
    // 5,592,404, plus 8, plus 65,536, giving 5,657,948 bytes. A negative limit counts as zero.
    web.post("/api/beta-issues",
             BodySpec()
                 .optional("description", FieldType::STRING, "")
                 .optional("page", FieldType::STRING, "")
                 .optional("app_version", FieldType::STRING, "")
                 .optional("priority", FieldType::STRING, "medium")
                 .nullable("screenshot", FieldType::STRING)
                 .max_bytes(issue_bytes),
             bind_handler(ctx, file_issue));
    web.get("/api/issue-shots/{name}", bind_handler(ctx, issue_shot));
    web.get("/api/my-issues", bind_handler(ctx, my_issues));
    web.get("/api/my-issues/{issue_id}/comments", bind_handler(ctx, issue_comments));
    web.post("/api/my-issues/{issue_id}/comments", BodySpec().optional("body", FieldType::STRING, ""),
             bind_handler(ctx, add_comment));
    web.del("/api/my-issues/{issue_id}", bind_handler(ctx, withdraw_issue));

    web.post("/api/feature-feedback",
             BodySpec()
                 .optional("message", FieldType::STRING, "")
                 .optional("sentiment", FieldType::STRING, "improve")
                 .optional("page", FieldType::STRING, "")
                 .optional("app_version", FieldType::STRING, ""),
             bind_handler(ctx, feature_feedback));
    web.post("/api/research_feedback",
             BodySpec()
                 .required("run_id", FieldType::STRING)
                 .required("item_type", FieldType::STRING)
                 .required("issue_category", FieldType::STRING)
                 .optional("item_id", FieldType::STRING, "")
                 .optional("description", FieldType::STRING, "")
                 .optional("correction", FieldType::STRING, "")
                 .optional("verified", FieldType::BOOL, false),
             bind_handler(ctx, research_feedback));
    // The survey spec is built in steps so that the loop can add one optional field per name in
    // SURVEY_TEXTS.
    BodySpec survey;
    survey.required("run_id", FieldType::STRING).nullable("recommend_score", FieldType::NUMBER);
    for (const char* key : SURVEY_TEXTS) survey.optional(key, FieldType::STRING, "");
    web.post("/api/feedback/submit", survey, bind_handler(ctx, submit_survey));
    web.get("/api/feedback/pending", bind_handler(ctx, pending_surveys));
    web.post("/api/errors/report",
             BodySpec()
                 .optional("message", FieldType::STRING, "")
                 .optional("component", FieldType::STRING, "")
                 .optional("severity", FieldType::STRING, "error")
                 .optional("url", FieldType::STRING, "")
                 .optional("user_agent", FieldType::STRING, "")
                 .optional("stack", FieldType::STRING, "")
                 .nullable("details", FieldType::OBJECT)
                 .max_bytes(ERROR_REPORT_BODY_BYTES),
             bind_handler(ctx, report_error));
}

// Routes on the outer application. The two pages are 302 redirects to the configured addresses,
// and the form post always answers with a 303 redirect.
void register_beta_outer_routes(http::App& outer, ServiceContext& ctx) {
    // The lambdas capture ctx by reference, so the context must outlive the outer application's
    // routes.
    outer.get("/beta", [&ctx](http::Request&) {
        return http::Response::redirect(ctx.settings.beta_signup_join_url, 302);
    });
    outer.get("/beta-thanks", [&ctx](http::Request&) {
        return http::Response::redirect(ctx.settings.beta_signup_thanks_url, 302);
    });
    outer.post("/api/beta-signup", bind_handler(ctx, beta_signup_form));
}

}  // namespace service
