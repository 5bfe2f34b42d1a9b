// service/admin_routes.cpp — the administrators' console: dashboard, settings, accounts, usage
// history, saved reports, the model matrix and provider model lists, news, releases, backup and
// restore, and the queues of the beta programme (join requests, problem reports, feature and
// research feedback).
//
// Every /api/admin/... route here answers 401 without a session and 403 for anyone but an
// administrator, before it does any work. Mail failures never undo a decision: they are reported
// in `email_sent` and `email_error`.
#include <algorithm>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/model_profiles.h"
#include "core/errors.h"
#include "core/fs.h"
#include "core/json_capped.h"
#include "core/log.h"
#include "core/utf8.h"
#include "http/app.h"
#include "llm/model_listing.h"
#include "llm/pricing.h"
#include "mail/email_service.h"
#include "service/admin_backup.h"
#include "service/auth.h"
#include "service/beta_programme.h"
#include "service/body_limits.h"
#include "service/context.h"
#include "service/routes.h"
#include "service/upload_checks.h"
#include "store/beta_issues.h"
#include "store/beta_signups.h"
#include "store/dashboard.h"
#include "store/feedback.h"
#include "store/news.h"
#include "store/reports.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store/users.h"

namespace service {

namespace {

auto log() {
    return core::logger("service");
}

constexpr std::size_t RELEASE_NOTES_MAX_CHARS = 4000;
// A backup holds the whole store; the upload is streamed to disk, never held in memory.
constexpr std::uint64_t RESTORE_MAX_UPLOAD_BYTES = 8ull * 1024 * 1024 * 1024;

// ---------------------------------------------------------------- small helpers

int query_int(const http::Request& req, const std::string& name, int fallback, int lo, int hi) {
    const std::string text = core::utf8::trimmed(req.query_or(name, ""));
    // At most 9 characters keeps stoi within int range, since 999999999 is below 2^31. A string
    // like "5-3" passes the filter, and stoi reads only its leading "5". With range 1..1000,
    // limit=5000 gives 1000 and limit=abc gives the fallback.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("-0123456789") != std::string::npos) {
        return std::clamp(fallback, lo, hi);
    }
    try {
        return std::clamp(std::stoi(text), lo, hi);
    } catch (const std::exception&) {
        // stoi throws on text such as "--" or "-". The fallback is clamped as well, so a fallback
        // outside [lo, hi] still lands inside it.
        return std::clamp(fallback, lo, hi);
    }
}

// A path id that is not a number names nothing.
std::int64_t path_id(const http::Request& req, const std::string& name, const char* missing) {
    const std::string text = req.path_param(name);
    // At most 18 digits keeps stoll within int64 range, whose maximum has 19 digits. Signs, spaces
    // and empty ids all yield a 404 with the route's own message rather than a 400.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        throw core::HttpError(404, missing);
    }
    return std::stoll(text);
}

std::optional<std::int64_t> digits_id(const std::string& text) {
    // Same digit rule as path_id, but the text is trimmed first, and bad input yields nullopt (no
    // filter) instead of an error.
    const std::string t = core::utf8::trimmed(text);
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(t);
}

bool truthy(const std::string& text, std::initializer_list<const char*> words) {
    // The match is exact after trimming and lowercasing, so " YES " matches "yes" but "yess" does
    // not.
    const std::string t = core::utf8::ascii_lower(core::utf8::trim(text));
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return t == w; });
}

std::string text_field(const core::Json& body, const char* key, const std::string& fallback = "") {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Unlike text_field, this separates "absent, null or not a string" (nullopt) from an empty string.
// That lets a caller leave a stored value alone rather than blank it.
std::optional<std::string> optional_text(const core::Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

core::Json string_list(const std::vector<std::string>& values) {
    core::Json out = core::Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

std::string trimmed_setting(const std::string& db_path, const char* key) {
    return core::utf8::trimmed(user_store::get_app_setting(db_path, key));
}

// An optional JSON object body: none at all reads as {}.
core::Json optional_body(http::Request& req) {
    const std::string& text = req.body();
    // A body of only whitespace counts as none before the content type is looked at. So a console
    // POST with no body passes even without a JSON Content-Type.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return core::Json::object();
    // Only JSON is taken, as on every declared body: a cross-site form cannot send it.
    const std::string type = core::utf8::ascii_lower(req.header("Content-Type"));
    // rfind(..., 0) == 0 is a prefix test, so "application/json; charset=utf-8" is accepted.
    if (type.rfind("application/json", 0) != 0) {
        throw core::HttpError(415, "Request body must be JSON (Content-Type: application/json).");
    }
    core::Json doc;
    if (core::parse_json_capped(text, doc) != core::JsonParseStatus::OK || !doc.is_object()) {
        throw core::HttpError(422, "The request body must be a JSON object.");
    }
    return doc;
}

struct MailOutcome {
    // Handlers that skip or fail mailing leave sent false and put the reason in error.
    bool sent = false;
    std::string error;
};

// ---------------------------------------------------------------- dashboard and settings

// GET /api/admin/dashboard
http::Response dashboard(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // Window lengths are in seconds; "month" is 30 days (2592000 / 86400). An unknown or missing
    // window leaves seconds empty, and the data is then unbounded under the name "all". For
    // example, window=6h passes 21600.
    static const std::vector<std::pair<std::string, double>> WINDOWS = {
        {"hour", 3600}, {"6h", 21600}, {"day", 86400}, {"week", 604800}, {"month", 2592000}};
    const std::string asked = core::utf8::trimmed(req.query_or("window", "all"));
    std::string window = "all";
    std::optional<double> seconds;
    for (const auto& [name, s] : WINDOWS) {
        if (asked == name) {
            window = name;
            seconds = s;
        }
    }
    core::Json data = user_store::get_admin_dashboard_data(ctx.db_path, seconds);
    // The worker count comes from the service settings, not the store, and is added to the store's
    // summary.
    data["summary"]["job_workers"] = ctx.settings.job_worker_count;
    data["window"] = window;
    return http::Response::json(data);
}

// These arrays drive both patch_settings and the body spec registered in register_admin_routes. A
// key added here is accepted and written with no further change.
const char* const SETTING_TEXTS[] = {"disabled_user_message",      "step1_banner_message",
                                     "maintenance_banner_message", "announcement_banner_message",
                                     "latest_app_version",         "download_url"};
const char* const SETTING_FLAGS[] = {"maintenance_banner_enabled", "lockout_non_admins_enabled",
                                     "announcement_banner_enabled"};

// Flags are stored as "1"/"0" text; any other stored value reads back as false. The version and
// download URL are trimmed, while the message texts are returned as stored.
core::Json settings_answer(const std::string& db) {
    auto stored = [&](const char* key) { return user_store::get_app_setting(db, key); };
    return {
        {"disabled_user_message", user_store::get_disabled_user_message(db)},
        {"step1_banner_message", stored("step1_banner_message")},
        {"maintenance_banner_message", stored("maintenance_banner_message")},
        {"announcement_banner_message", stored("announcement_banner_message")},
        {"maintenance_banner_enabled", core::utf8::trimmed(stored("maintenance_banner_enabled")) == "1"},
        {"lockout_non_admins_enabled", core::utf8::trimmed(stored("lockout_non_admins_enabled")) == "1"},
        {"announcement_banner_enabled", core::utf8::trimmed(stored("announcement_banner_enabled")) == "1"},
        {"latest_app_version", trimmed_setting(db, "latest_app_version")},
        {"download_url", trimmed_setting(db, "download_url")}};
}

// PATCH /api/admin/settings — only the fields sent are written, so a console tab saving two
// settings cannot change the others.
http::Response patch_settings(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const core::Json& body = req.json();
    for (const char* key : SETTING_TEXTS) {
        // A field sent as null or left out gives nullopt and is not written. An empty string is
        // written and clears the setting.
        if (auto v = optional_text(body, key)) user_store::set_app_setting(ctx.db_path, key, *v);
    }
    for (const char* key : SETTING_FLAGS) {
        // A flag that is missing, null or not a boolean is skipped, leaving the stored flag as it
        // is.
        if (auto it = body.find(key); it != body.end() && it->is_boolean()) {
            user_store::set_app_setting(ctx.db_path, key, it->get<bool>() ? "1" : "0");
        }
    }
    return http::Response::json({{"settings", settings_answer(ctx.db_path)}});
}

// POST /api/admin/ai-options/reset
http::Response reset_ai_options(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // reset_at is the value the store returns for the reset.
    return http::Response::json(
        {{"success", true}, {"reset_at", user_store::reset_ai_option_stats(ctx.db_path)}});
}

// ---------------------------------------------------------------- accounts

MailOutcome send_code_mail(const user_store::User& user) {
    // With mail not configured, this reports the reason instead of failing. The account already
    // exists by the time this is called.
    if (!email_service::email_configured()) return {false, EMAIL_NOT_CONFIGURED};
    auto [sent, error] =
        email_service::send_account_code_email(user.email, user.name, user.account_code, false);
    return {sent, error};
}

void check_address(const std::string& email) {
    // A blank address is allowed, since accounts may have none. A non-blank one must pass
    // email_looks_valid, or the request fails with 400.
    if (!core::utf8::trimmed(email).empty() && !email_looks_valid(email)) {
        throw core::HttpError(400, email_refusal_text());
    }
}

// GET /api/admin/users
http::Response list_users(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // Usage and last activity are fetched once as maps keyed by user id, then joined in memory.
    // Users absent from either map get zero usage or an empty last_seen_at.
    const auto stats = user_store::get_usage_stats_by_user(ctx.db_path);
    const auto seen = user_store::get_last_activity_by_user(ctx.db_path);
    core::Json users = core::Json::array();
    for (const auto& u : user_store::list_users(ctx.db_path)) {
        core::Json row = user_store::user_to_json(u);
        const auto s = stats.find(u.id);
        const user_store::UserUsageStats usage = s == stats.end() ? user_store::UserUsageStats{} : s->second;
        row["usage"] = {{"runs", usage.runs},
                        {"prompt_tokens", usage.prompt_tokens},
                        {"completion_tokens", usage.completion_tokens},
                        {"cost_usd", usage.cost_usd}};
        const auto last = seen.find(u.id);
        row["last_seen_at"] = last == seen.end() ? "" : last->second;
        users.push_back(std::move(row));
    }
    return http::Response::json({{"users", users}});
}

// POST /api/admin/users
http::Response create_user(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const core::Json& b = req.json();
    // The body spec registered below supplies defaults for every optional field. The const
    // operator[] lookups here rely on those keys being present.
    const std::string email = core::utf8::trimmed(b["email"].get<std::string>());
    check_address(email);
    const user_store::User user = user_store::create_user(
        ctx.db_path, b["name"].get<std::string>(), email, b["notes"].get<std::string>(),
        b["daily_prompt_limit"].get<std::int64_t>(), b["middle_daily_prompt_limit"].get<std::int64_t>(),
        b["advanced_daily_prompt_limit"].get<std::int64_t>(), b["is_beta"].get<bool>(),
        b["is_admin"].get<bool>());
    MailOutcome mail;
    // Mail is sent only when asked for and the account has an address. A mail failure leaves the
    // created account in place and is reported in email_sent and email_error.
    if (b["send_code_email"].get<bool>() && !user.email.empty()) mail = send_code_mail(user);
    return http::Response::json(
        {{"user", user_store::user_to_json(user)}, {"email_sent", mail.sent}, {"email_error", mail.error}});
}

// PATCH /api/admin/users/{user_id} — the body is the whole editable account: omitted fields take
// their defaults.
http::Response update_user(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "user_id", "That account no longer exists.");
    const core::Json& b = req.json();
    const std::string email = core::utf8::trimmed(b["email"].get<std::string>());
    check_address(email);
    // Because of the body spec defaults, omitting is_active re-activates the account and omitting
    // processing_mode sets "simple".
    const user_store::User user = user_store::update_user(
        ctx.db_path, id, b["name"].get<std::string>(), email, b["notes"].get<std::string>(),
        b["daily_prompt_limit"].get<std::int64_t>(), b["processing_mode"].get<std::string>(),
        b["is_active"].get<bool>(), b["middle_daily_prompt_limit"].get<std::int64_t>(),
        b["advanced_daily_prompt_limit"].get<std::int64_t>(), b["subscriptions"].get<std::string>(),
        b["is_beta"].get<bool>(), b["is_admin"].get<bool>());
    return http::Response::json({{"user", user_store::user_to_json(user)}});
}

// POST /api/admin/users/{user_id}/resend-code
http::Response resend_code(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "user_id", "That account no longer exists.");
    const auto user = user_store::get_user_by_id(ctx.db_path, id);
    if (!user) throw core::HttpError(404, "That account no longer exists.");
    const std::string email = core::utf8::trimmed(user->email);
    if (email.empty()) {
        throw core::HttpError(
            400, "That account has no email address. Add one with Edit, then send the code again.");
    }
    if (!email_looks_valid(email)) {
        throw core::HttpError(
            400, "The address on this account (" + email +
                     ") doesn't look right, so it would bounce. Fix it with Edit, then send again.");
    }
    // Unlike create_user, unconfigured mail here is a 503, since sending is this route's whole
    // purpose. Beta accounts get the beta welcome mail with the download link; all others get the
    // plain code mail.
    if (!email_service::email_configured()) throw core::HttpError(503, EMAIL_NOT_CONFIGURED);
    auto [sent, error] =
        user->is_beta ? email_service::send_beta_welcome_email(email, user->name, user->account_code,
                                                               ctx.settings.beta_download_url)
                      : email_service::send_account_code_email(email, user->name, user->account_code, false);
    return http::Response::json({{"email_sent", sent}, {"email_error", error}, {"email", email}});
}

// DELETE /api/admin/users/{user_id}
http::Response delete_user(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // A non-numeric id is answered 404 before the store is touched.
    user_store::remove_user(ctx.db_path, path_id(req, "user_id", "User not found."));
    return http::Response::json({{"success", true}});
}

// POST /api/admin/users/{user_id}/reset-stats
http::Response reset_user_stats(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const int removed =
        user_store::reset_user_usage_stats(ctx.db_path, path_id(req, "user_id", "User not found."));
    return http::Response::json({{"success", true}, {"removed", removed}});
}

// POST /api/admin/reset-usage-stats
http::Response reset_all_stats(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    return http::Response::json(
        {{"success", true}, {"removed", user_store::reset_all_usage_stats(ctx.db_path)}});
}

// POST /api/admin/users/bulk-set-active
http::Response bulk_set_active(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const bool active = req.json()["is_active"].get<bool>();
    int updated = 0;
    for (const auto& u : user_store::list_users(ctx.db_path)) {
        // Administrator accounts are skipped, so they keep their current active state.
        if (u.is_admin) continue;
        try {
            // Each account is rewritten with its own stored fields and only the active flag
            // changed. update_user takes the whole account, which is why every field is passed
            // back.
            user_store::update_user(ctx.db_path, u.id, u.name, u.email, u.notes, u.daily_prompt_limit,
                                    u.processing_mode, active, u.middle_daily_prompt_limit,
                                    u.advanced_daily_prompt_limit, u.subscriptions, u.is_beta, u.is_admin);
            ++updated;
        } catch (const core::InvalidArgument& e) {
            log()->warn("Bulk enable/disable skipped account {}: {}", u.id, e.what());
        }
    }
    return http::Response::json({{"updated", updated}, {"is_active", active}});
}

// ---------------------------------------------------------------- usage history and reports

// GET /api/admin/usage-runs — never the prompt or the result.
http::Response usage_runs(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // A user_id that is not all digits is dropped and the listing is unfiltered. The limit
    // defaults to 200 and is kept within 1..1000.
    const auto user_id = digits_id(req.query_or("user_id", ""));
    const int limit = query_int(req, "limit", 200, 1, 1000);
    core::Json runs = core::Json::array();
    for (const auto& r : user_store::list_analysis_usage_runs(ctx.db_path, user_id, limit)) {
        core::Json agents = core::Json::array();
        const core::Json& usage = r["api_usage"];
        // Agent runs are taken only from an object api_usage with an array agent_runs. Entries
        // that are not objects are skipped, and missing fields become "" or 0.
        if (usage.is_object() && usage.contains("agent_runs") && usage["agent_runs"].is_array()) {
            for (const auto& a : usage["agent_runs"]) {
                if (!a.is_object()) continue;
                agents.push_back({{"agent", a.value("agent", "")},
                                  {"model", a.value("model", "")},
                                  {"status", a.value("status", "")},
                                  {"prompt_tokens", a.value("prompt_tokens", std::int64_t{0})},
                                  {"completion_tokens", a.value("completion_tokens", std::int64_t{0})},
                                  {"cost_usd", a.value("estimated_cost_usd", 0.0)},
                                  {"duration_ms", a.value("duration_ms", std::int64_t{0})}});
            }
        }
        runs.push_back({{"run_id", r["run_id"]},
                        {"user_id", r["user_id"]},
                        {"user_name", r["user_name"]},
                        {"user_account_code", r["user_account_code"]},
                        {"selected_model", r["selected_model"]},
                        {"workflow_label", r["workflow_label"]},
                        {"entry_mode", r["entry_mode"]},
                        {"created_at", r["created_at"]},
                        {"completed_at", r["completed_at"]},
                        {"status", r["status"]},
                        {"error_text", r["error_text"]},
                        {"prompt_tokens", r["prompt_tokens"]},
                        {"completion_tokens", r["completion_tokens"]},
                        {"total_cost_usd", r["total_cost_usd"]},
                        {"agents", agents}});
    }
    return http::Response::json({{"runs", runs}});
}

// DELETE /api/admin/usage-history
http::Response clear_usage_history(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    user_store::clear_usage_runs(ctx.db_path);
    return http::Response::json({{"success", true}});
}

// DELETE /api/admin/usage-history/{run_id}
http::Response delete_usage_entry(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // The run id is passed to the store as raw path text, with no digit check.
    if (!user_store::delete_usage_run(ctx.db_path, req.path_param("run_id"))) {
        throw core::HttpError(404, "Usage history entry not found.");
    }
    return http::Response::json({{"success", true}});
}

// GET /api/admin/reports/{run_id}
http::Response saved_report(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    core::Json report = user_store::get_final_report(ctx.db_path, req.path_param("run_id"));
    // A run with no saved report yields a null document, which becomes 404.
    if (report.is_null()) throw core::HttpError(404, "No saved report for this run.");
    return http::Response::json(report);
}

// ---------------------------------------------------------------- model matrix and model lists

struct TierColumn {
    // The id is looked up as a model tier by matrix_cell, so an id that is not a tier gives that
    // column empty cells. label and family are only passed to the console.
    const char* id;
    const char* label;
    const char* family;
};

// The order here is the column order of the matrix.
const TierColumn TIER_COLUMNS[] = {
    {"gemini-2.5-flash", "Gemini Cheap", "gemini"},
    {"gemini-3.1-pro-preview", "Gemini Standard", "gemini"},
    {"claude-standard", "Claude Cheap", "claude"},
    {"claude-enhanced", "Claude Standard", "claude"},
    {"claude-advanced", "Premium", "claude"},
    {"claude-auto", "Smart Auto", "claude"},
    {"openai-cheap", "OpenAI Cheap", "openai"},
    {"openai-standard", "OpenAI Standard", "openai"},
    {"openai-cheap-test", "Basic — cheaper test", "openai"},
    {"multi-agents-cheap", "Multi-Agents Cheap", "multi"},
    {"multi-agents-standard", "Multi-Agents Standard", "multi"},
    {"multi-agents", "Multi-Agents Premium", "multi"},
    {"multi-agents-standard-test", "Standard — cheaper (safe)", "multi"},
    {"multi-agents-standard-aggr", "Standard — cheaper (aggressive)", "multi"},
};

// The order here is the row order of the matrix. Every name must be one agent_models knows.
const char* const MATRIX_AGENTS[] = {"router", "auditor", "contextualist", "interrogator",
                                     "sleuth", "skeptic", "link_tester",   "synthesis"};

std::vector<std::string> agent_models(const agents::TierModels& m, std::string_view agent) {
    if (agent == "router") return {m.router};
    // The auditor is the only agent that can have several models (a jury). Any name not listed
    // above falls through to the synthesis model.
    if (agent == "auditor") return m.auditor;
    if (agent == "contextualist") return {m.contextualist};
    if (agent == "interrogator") return {m.interrogator};
    if (agent == "sleuth") return {m.sleuth};
    if (agent == "skeptic") return {m.skeptic};
    if (agent == "link_tester") return {m.link_tester};
    return {m.synthesis};
}

std::string without_options(const std::string& id) {
    // The text is cut at the first ':'. For example "model-x:thinking" becomes "model-x", and an
    // id with no ':' is kept whole because find returns npos.
    return id.substr(0, id.find(':'));
}

core::Json matrix_cell(const TierColumn& tier, std::string_view agent) {
    std::vector<std::string> models;
    bool jury = false;
    if (agents::is_model_tier(tier.id)) {
        const agents::TierModels& m = agents::models_for_tier(tier.id);
        models = agent_models(m, agent);
        jury = agent == "auditor" && m.auditor_jury;
    }
    // A jury has no single price, so its cell lists all its models joined with " + " and marks
    // pricing unknown.
    if (jury) {
        std::string joined;
        for (const auto& id : models) joined += (joined.empty() ? "" : " + ") + without_options(id);
        return {{"tier_id", tier.id},
                {"model", joined},
                {"is_jury", true},
                {"jury_models", string_list(models)},
                {"pricing_known", false}};
    }
    // A non-jury cell shows only the first model; an auditor list of several models without jury
    // shows just one. The pricing summary's keys are merged into the cell.
    const std::string model = models.empty() ? "" : models.front();
    core::Json cell = {{"tier_id", tier.id}, {"model", model}, {"is_jury", false}};
    const core::Json price = llm::pricing_summary(without_options(model));
    for (const auto& [k, v] : price.items()) cell[k] = v;
    // An empty model forces pricing_known false after the merge, overriding whatever the summary
    // reported.
    if (model.empty()) cell["pricing_known"] = false;
    return cell;
}

// GET /api/admin/tier-models
http::Response tier_models(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    core::Json tiers = core::Json::array();
    for (const auto& t : TIER_COLUMNS)
        tiers.push_back({{"id", t.id}, {"label", t.label}, {"family", t.family}});
    core::Json agent_names = core::Json::array();
    core::Json rows = core::Json::array();
    for (const char* agent : MATRIX_AGENTS) {
        agent_names.push_back(agent);
        core::Json cells = core::Json::array();
        for (const auto& t : TIER_COLUMNS) cells.push_back(matrix_cell(t, agent));
        rows.push_back({{"agent", agent}, {"cells", cells}});
    }
    return http::Response::json({{"tiers", tiers}, {"agents", agent_names}, {"rows", rows}});
}

// GET /api/admin/models/{provider}
http::Response provider_models(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // The provider name is trimmed and lowercased, so "OpenAI" and " gemini " both match.
    const std::string provider = core::utf8::ascii_lower(core::utf8::trim(req.path_param("provider")));
    core::Json models;
    try {
        if (provider == "anthropic") {
            models = llm::list_anthropic_models_data();
        } else if (provider == "gemini") {
            models = llm::list_gemini_models_data();
        } else if (provider == "openai") {
            models = llm::list_openai_models_data();
        } else {
            throw core::HttpError(
                400, "Unknown provider '" + provider + "'. Expected one of: anthropic, gemini, openai.");
        }
    } catch (const core::HttpError&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("{} model listing failed: {}", provider, e.what());
        throw core::HttpError(502, provider + " model listing failed: " + e.what());
    }
    return http::Response::json({{"provider", provider}, {"count", models.size()}, {"models", models}});
}

// ---------------------------------------------------------------- news

constexpr const char* ARTICLE_GONE = "That article no longer exists.";

// GET /api/news (public)
http::Response public_news(http::Request&, ServiceContext& ctx) {
    return http::Response::json({{"articles", user_store::list_news(ctx.db_path, false, 20)}});
}

// GET /api/admin/news
http::Response admin_news(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    return http::Response::json({{"articles", user_store::list_news(ctx.db_path, true, 200)}});
}

// POST /api/admin/news
http::Response create_news(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const core::Json& b = req.json();
    const std::string title = b["title"].get<std::string>();
    const std::string body = b["body"].get<std::string>();
    // Either a title or a body is enough. Both blank gives 422, and the texts are stored
    // untrimmed.
    if (core::utf8::trimmed(title).empty() && core::utf8::trimmed(body).empty()) {
        throw core::HttpError(422, "The article needs a title or some text.");
    }
    return http::Response::json(
        {{"article", user_store::create_news(ctx.db_path, title, body, b["published"].get<bool>())}});
}

// PATCH /api/admin/news/{news_id}
http::Response update_news(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "news_id", ARTICLE_GONE);
    const core::Json& b = req.json();
    std::optional<bool> published;
    // published changes only when sent as a boolean. A null title or body (nullopt) leaves that
    // field as stored.
    if (b["published"].is_boolean()) published = b["published"].get<bool>();
    core::Json article = user_store::update_news(ctx.db_path, id, optional_text(b, "title"),
                                                 optional_text(b, "body"), published);
    if (article.is_null()) throw core::HttpError(404, ARTICLE_GONE);
    return http::Response::json({{"article", article}});
}

// DELETE /api/admin/news/{news_id}
http::Response delete_news(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    if (!user_store::delete_news(ctx.db_path, path_id(req, "news_id", ARTICLE_GONE))) {
        throw core::HttpError(404, ARTICLE_GONE);
    }
    return http::Response::json({{"success", true}});
}

// ---------------------------------------------------------------- releases

// GET /api/admin/releases
http::Response admin_releases(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // The version and URL settings are trimmed, like settings_answer does.
    return http::Response::json({{"releases", user_store::list_app_releases(ctx.db_path, 200)},
                                 {"current", user_store::get_current_release(ctx.db_path)},
                                 {"min_app_version", trimmed_setting(ctx.db_path, "min_app_version")},
                                 {"latest_app_version", trimmed_setting(ctx.db_path, "latest_app_version")},
                                 {"download_url", trimmed_setting(ctx.db_path, "download_url")}});
}

// POST /api/admin/releases
http::Response add_release(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const core::Json& b = req.json();
    // Notes are trimmed, then cut to RELEASE_NOTES_MAX_CHARS. The version is passed to the store
    // exactly as sent.
    const std::string notes =
        core::utf8::cut(core::utf8::trim(b["notes"].get<std::string>()), RELEASE_NOTES_MAX_CHARS);
    core::Json release = user_store::add_app_release(ctx.db_path, b["version"].get<std::string>(), notes);
    return http::Response::json({{"success", true}, {"release", release}});
}

// DELETE /api/admin/releases/{release_id}
http::Response delete_release(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    if (!user_store::delete_app_release(ctx.db_path,
                                        path_id(req, "release_id", "That release is already gone."))) {
        throw core::HttpError(404, "That release is already gone.");
    }
    return http::Response::json({{"success", true}});
}

// GET /api/releases (signed-in users): each release with the reports fixed in it.
http::Response public_releases(http::Request& req, ServiceContext& ctx) {
    require_user(req, ctx);
    // At most 200 fixed reports are matched against at most 40 releases. Fixed reports beyond the
    // first 200 do not appear under any release.
    const core::Json fixed = user_store::list_beta_issues(ctx.db_path, {.limit = 200, .status = "fixed"});
    core::Json releases = user_store::list_app_releases(ctx.db_path, 40);
    for (auto& r : releases) {
        core::Json list = core::Json::array();
        for (const auto& issue : fixed) {
            // The match is JSON equality, so the report's fixed_in_version must equal the
            // release's version string exactly.
            if (issue["fixed_in_version"] == r["version"]) {
                list.push_back(
                    {{"id", issue["id"]}, {"description", issue["description"]}, {"page", issue["page"]}});
            }
        }
        r["fixed"] = list;
    }
    return http::Response::json({{"releases", releases}});
}

// ---------------------------------------------------------------- backup and restore

// GET /api/admin/backup
http::Response backup(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    BackupArchive archive = make_backup(ctx);
    http::Response res(200);
    // The whole archive is returned in one response body.
    res.body = std::move(archive.bytes);
    res.set_header("Content-Type", "application/zip");
    res.set_header("Content-Disposition", "attachment; filename=\"" + archive.file_name + "\"");
    res.set_header("X-Backup-Filename", archive.file_name);
    // no-store keeps the backup, which holds every account, out of caches along the way.
    res.set_header("Cache-Control", "no-store");
    return res;
}

// POST /api/admin/restore — multipart `file` and `confirm_other_instance`.
http::Response restore(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    std::filesystem::create_directories(ctx.settings.upload_dir);
    // The upload is streamed into a temporary file under the upload folder. core::FileGuard is
    // bound to that path for the rest of the request.
    const std::filesystem::path upload = ctx.settings.upload_dir / upload_temporary_name(".zip");
    core::FileGuard guard(upload);
    std::ofstream out;
    std::uint64_t total = 0;
    bool have_file = false;
    http::UploadHandler handler;
    handler.fields = std::set<std::string>{"confirm_other_instance"};
    handler.max_field_bytes = 4096;
    handler.on_file_begin = [&](const http::UploadPart& part) {
        // Only the first part named "file" is written. Later parts with that name, and other file
        // parts, are ignored.
        if (part.name != "file" || have_file) return;
        have_file = true;
        create_private_file(upload);
        out.open(upload, std::ios::binary | std::ios::trunc);
    };
    handler.on_file_data = [&](const http::UploadPart& part, const char* data, std::size_t size) {
        if (part.name != "file" || !out.is_open()) return;
        // The total is updated before the write. Once it passes RESTORE_MAX_UPLOAD_BYTES the 413
        // is thrown mid-stream, and the rest is never written.
        total += size;
        if (total > RESTORE_MAX_UPLOAD_BYTES)
            throw core::HttpError(413, "That file is larger than any backup could be.");
        out.write(data, static_cast<std::streamsize>(size));
    };
    handler.on_file_end = [&](const http::UploadPart& part) {
        if (part.name == "file" && out.is_open()) out.close();
    };
    // read_multipart drives the three callbacks above. confirm_other_instance is the only field
    // collected, and it is limited to 4096 bytes.
    const http::MultipartForm form = req.read_multipart(handler);
    if (out.is_open()) out.close();
    // Emptiness is checked first, so a missing or zero-byte file is a 400. A stream left in a
    // failed state (for example a full disk) becomes a generic error instead.
    if (!have_file || total == 0) throw core::HttpError(400, "That file is empty.");
    if (!out) throw std::runtime_error("the uploaded backup could not be written to disk");
    return http::Response::json(
        restore_backup(ctx, upload, form.field("confirm_other_instance").value_or("")));
}

// ---------------------------------------------------------------- beta programme: join requests

MailOutcome send_beta_welcome(ServiceContext& ctx, const std::string& to, const std::string& name,
                              const std::string& code, const std::string& note) {
    if (!email_service::email_configured()) return {false, EMAIL_NOT_CONFIGURED};
    auto [sent, error] =
        email_service::send_beta_welcome_email(to, name, code, ctx.settings.beta_download_url, note);
    return {sent, error};
}

constexpr const char* REQUEST_GONE = "That request no longer exists.";

// GET /api/admin/beta-signups
http::Response beta_signups(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const int limit = query_int(req, "limit", 250, 1, 1000);
    return http::Response::json(
        {{"signups", user_store::list_beta_signups(ctx.db_path, limit, req.query_or("status", ""))},
         {"new_count", user_store::count_new_beta_signups(ctx.db_path)},
         {"statuses", string_list(user_store::BETA_SIGNUP_STATUSES)},
         {"download_url", ctx.settings.beta_download_url},
         {"email_configured", email_service::email_configured()}});
}

// POST /api/admin/beta-signups/{signup_id}/approve — account, then approval, then mail: a mail
// failure stays repairable with the re-send.
http::Response approve_signup(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "signup_id", REQUEST_GONE);
    // The optional body is read before the lock is taken. A malformed body therefore fails with
    // 415 or 422 before anything is checked or created.
    const std::string note = clean_long_text(text_field(optional_body(req), "note"));
    user_store::User user;
    core::Json updated;
    std::string email;
    {
        // Two approvals of one request cannot both create an account.
        user_store::WriteLock lock(ctx.db_path);
        const core::Json signup = user_store::get_beta_signup(ctx.db_path, id);
        if (signup.is_null()) throw core::HttpError(404, REQUEST_GONE);
        // A request that already has a user_id has been approved once, so a second approval is
        // refused here rather than creating a second account.
        if (!signup["user_id"].is_null()) {
            throw core::HttpError(409, "An account was already created for this request.");
        }
        email = core::utf8::trimmed(signup["email"].get<std::string>());
        if (!email_looks_valid(email)) {
            throw core::HttpError(
                400, "That request's email address (" + (email.empty() ? std::string("blank") : email) +
                         ") doesn't look right, so the code would bounce. Create the account from "
                         "the Users tab with the corrected address and use \"Email code\", or "
                         "decline this and reach out by hand.");
        }
        // The store reports an existing account for the request's address. Approving would
        // duplicate it, so the operator is pointed to the existing account instead.
        const std::string existing = signup["existing_account_code"].get<std::string>();
        if (!existing.empty()) {
            throw core::HttpError(409, "An account already exists for " + email + " (code " + existing +
                                           "). Decline this request, or re-send the code from that account.");
        }
        auto or_dash = [](const std::string& v) { return v.empty() ? std::string("—") : v; };
        // Notes read "Beta signup #<id>: <software> on <computer>", with "—" for blanks. The
        // limits 10, 5 and 2, beta true and admin false match create_user's body defaults.
        user = user_store::create_user(ctx.db_path, signup["name"].get<std::string>(), email,
                                       "Beta signup #" + std::to_string(id) + ": " +
                                           or_dash(signup["software"].get<std::string>()) + " on " +
                                           or_dash(signup["computer"].get<std::string>()),
                                       10, 5, 2, true, false);
        // The note is stored only when non-empty; an empty note passes nullopt.
        updated = user_store::set_beta_signup_status(
            ctx.db_path, id, "approved", note.empty() ? std::nullopt : std::optional<std::string>(note),
            user.id);
    }
    // Mail runs after the lock is released. A failure leaves the account and the approval in
    // place, and resend_signup_welcome can repeat it.
    const MailOutcome mail = send_beta_welcome(ctx, email, user.name, user.account_code, note);
    return http::Response::json({{"signup", updated},
                                 {"user", user_store::user_to_json(user)},
                                 {"email_sent", mail.sent},
                                 {"email_error", mail.error}});
}

// POST /api/admin/beta-signups/{signup_id}/resend
http::Response resend_signup_welcome(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const core::Json signup =
        user_store::get_beta_signup(ctx.db_path, path_id(req, "signup_id", REQUEST_GONE));
    if (signup.is_null()) throw core::HttpError(404, REQUEST_GONE);
    if (signup["user_id"].is_null())
        throw core::HttpError(404, "No account has been created for that request yet.");
    const auto user = user_store::get_user_by_id(ctx.db_path, signup["user_id"].get<std::int64_t>());
    if (!user) throw core::HttpError(404, "That account no longer exists.");
    if (!email_service::email_configured()) throw core::HttpError(503, EMAIL_NOT_CONFIGURED);
    std::string to = core::utf8::trimmed(signup["email"].get<std::string>());
    // The request's own address is preferred. The account's address is used only when the request
    // has none.
    if (to.empty()) to = user->email;
    const MailOutcome mail =
        send_beta_welcome(ctx, to, user->name, user->account_code, signup["admin_notes"].get<std::string>());
    return http::Response::json({{"email_sent", mail.sent}, {"email_error", mail.error}});
}

// POST /api/admin/beta-signups/{signup_id}/decline
http::Response decline_signup(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "signup_id", REQUEST_GONE);
    // Existence is checked before the body is read, so a missing request answers 404 even when the
    // body is malformed.
    if (user_store::get_beta_signup(ctx.db_path, id).is_null()) throw core::HttpError(404, REQUEST_GONE);
    const std::string reason = clean_long_text(text_field(optional_body(req), "reason"));
    const core::Json updated = user_store::set_beta_signup_status(
        ctx.db_path, id, "declined", reason.empty() ? std::nullopt : std::optional<std::string>(reason));
    if (updated.is_null()) throw core::HttpError(404, REQUEST_GONE);
    const std::string email = core::utf8::trimmed(updated["email"].get<std::string>());
    MailOutcome mail;
    // The status is saved whatever happens to the mail. A decline with no reason is recorded but
    // never emailed.
    if (reason.empty()) {
        mail.error = "No reason was given, so nothing was emailed.";
    } else if (!email_looks_valid(email)) {
        mail.error =
            "That request's email address (" + email + ") doesn't look right, so nothing was emailed.";
    } else if (!email_service::email_configured()) {
        mail.error = EMAIL_NOT_CONFIGURED;
    } else {
        auto [sent, error] =
            email_service::send_beta_declined_email(email, updated["name"].get<std::string>(), reason);
        mail = {sent, error};
    }
    return http::Response::json(
        {{"signup", updated}, {"email_sent", mail.sent}, {"email_error", mail.error}});
}

// POST /api/admin/beta-signups/{signup_id}/status
http::Response set_signup_status(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "signup_id", REQUEST_GONE);
    const core::Json& b = req.json();
    // The status defaults to "new" from the body spec. Whether a status is accepted is decided by
    // the store, and a null result means the request is gone.
    const core::Json updated = user_store::set_beta_signup_status(
        ctx.db_path, id, b["status"].get<std::string>(), optional_text(b, "admin_notes"));
    if (updated.is_null()) throw core::HttpError(404, REQUEST_GONE);
    return http::Response::json({{"signup", updated}});
}

// ---------------------------------------------------------------- beta programme: problem tracker

// GET /api/admin/beta-issues
http::Response admin_issues(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    user_store::BetaIssueFilter filter;
    filter.limit = query_int(req, "limit", 250, 1, 1000);
    // Text filters are trimmed and lowercased, so "Fixed" and "fixed" select the same reports. An
    // empty filter leaves the listing unfiltered.
    filter.status = core::utf8::ascii_lower(core::utf8::trim(req.query_or("status", "")));
    filter.priority = core::utf8::ascii_lower(core::utf8::trim(req.query_or("priority", "")));
    filter.user_id = digits_id(req.query_or("user_id", ""));
    // unanswered is on only for "1", "true", "yes" or "on", in any case.
    filter.unanswered = truthy(req.query_or("unanswered", ""), {"1", "true", "yes", "on"});
    filter.sort = core::utf8::ascii_lower(core::utf8::trim(req.query_or("sort", "")));
    return http::Response::json({{"issues", user_store::list_beta_issues(ctx.db_path, filter)},
                                 {"new_count", user_store::count_new_beta_issues(ctx.db_path)},
                                 {"statuses", string_list(user_store::BETA_ISSUE_STATUSES)},
                                 {"priorities", string_list(user_store::BETA_ISSUE_PRIORITIES)},
                                 {"reporters", user_store::list_beta_issue_reporters(ctx.db_path)},
                                 {"releases", user_store::list_app_releases(ctx.db_path, 40)},
                                 {"current_release", user_store::get_current_release(ctx.db_path)}});
}

// POST /api/admin/beta-issues/{issue_id}/status
http::Response triage_issue(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "issue_id", "That report no longer exists.");
    const core::Json& b = req.json();
    const core::Json issue = user_store::set_beta_issue_status(
        ctx.db_path, id, b["status"].get<std::string>(), optional_text(b, "admin_notes"),
        optional_text(b, "priority"), optional_text(b, "fixed_in_version"));
    if (issue.is_null()) throw core::HttpError(404, "That report no longer exists.");
    return http::Response::json({{"issue", issue}});
}

// DELETE /api/admin/beta-issues/{issue_id}
http::Response delete_issue(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "issue_id", "That report is already gone.");
    // The row is deleted first, and the returned row is then used to find its screenshot. A report
    // that was already gone never reaches the file removal.
    const core::Json gone = user_store::delete_beta_issue(ctx.db_path, id);
    if (gone.is_null()) throw core::HttpError(404, "That report is already gone.");
    remove_issue_screenshot(ctx.settings, gone);
    log()->info("[beta-issue] #{} deleted by the operator", id);
    return http::Response::json({{"success", true}});
}

// ---------------------------------------------------------------- feature and research feedback

// GET /api/admin/feature-feedback
http::Response feature_feedback(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const int limit = query_int(req, "limit", 250, 1, 1000);
    return http::Response::json(
        {{"feedback", user_store::list_feature_feedback(ctx.db_path, limit, req.query_or("status", ""),
                                                        req.query_or("sentiment", ""))},
         {"new_count", user_store::count_new_feature_feedback(ctx.db_path)},
         {"statuses", string_list(user_store::FEATURE_FEEDBACK_STATUSES)}});
}

// POST /api/admin/feature-feedback/{feedback_id}/promote
http::Response promote_feedback(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "feedback_id", "No such feedback.");
    // The priority defaults to "medium" from the body spec. already comes from the store's result,
    // as does the issue id.
    const core::Json result =
        user_store::promote_feature_feedback(ctx.db_path, id, req.json()["priority"].get<std::string>());
    if (result.is_null()) throw core::HttpError(404, "No such feedback.");
    return http::Response::json(
        {{"success", true}, {"issue_id", result["issue"]["id"]}, {"already", result["already"]}});
}

// POST /api/admin/feature-feedback/{feedback_id}/status
http::Response set_feedback_status(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::int64_t id = path_id(req, "feedback_id", "No such feedback.");
    const core::Json& b = req.json();
    // A false result from the store becomes a 400, whether the status was refused or the id does
    // not exist.
    if (!user_store::set_feature_feedback_status(ctx.db_path, id, b["status"].get<std::string>(),
                                                 optional_text(b, "admin_notes"))) {
        throw core::HttpError(400, "That status can't be set here.");
    }
    return http::Response::json({{"success", true}});
}

// GET /api/admin/research_feedback
http::Response research_feedback(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const core::Json items = user_store::list_research_feedback(
        ctx.db_path, query_int(req, "limit", 250, 1, 1000), req.query_or("status", ""));
    return http::Response::json({{"items", items}, {"count", items.size()}});
}

// PATCH /api/admin/research_feedback/{feedback_id}
http::Response update_research_feedback(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // A non-numeric id gets a 404 with the same text as the 400 that the store's refusal gives
    // below.
    const std::int64_t id = path_id(req, "feedback_id", "Invalid status or unknown id.");
    const core::Json& b = req.json();
    if (!user_store::update_research_feedback_status(ctx.db_path, id, b["admin_status"].get<std::string>(),
                                                     b["admin_notes"].get<std::string>())) {
        throw core::HttpError(400, "Invalid status or unknown id.");
    }
    return http::Response::json({{"ok", true}});
}

}  // namespace

void register_admin_routes(http::App& web, ServiceContext& ctx) {
    using http::BodySpec;
    using http::FieldType;
    web.get("/api/admin/dashboard", bind_handler(ctx, dashboard));
    BodySpec settings;
    // The settings spec is built from the same arrays patch_settings walks. Every field is
    // nullable, so a partial body is valid.
    for (const char* key : SETTING_TEXTS) settings.nullable(key, FieldType::STRING);
    for (const char* key : SETTING_FLAGS) settings.nullable(key, FieldType::BOOL);
    web.patch("/api/admin/settings", settings, bind_handler(ctx, patch_settings));
    web.post("/api/admin/ai-options/reset", bind_handler(ctx, reset_ai_options));

    web.get("/api/admin/users", bind_handler(ctx, list_users));
    // The BodySpec defaults declared here are what create_user and update_user read when a field
    // is omitted. Changing a default changes what an omitted field writes.
    web.post("/api/admin/users",
             BodySpec()
                 .required("name", FieldType::STRING)
                 .optional("email", FieldType::STRING, "")
                 .optional("notes", FieldType::STRING, "")
                 .optional("daily_prompt_limit", FieldType::INT, 10)
                 .optional("middle_daily_prompt_limit", FieldType::INT, 5)
                 .optional("advanced_daily_prompt_limit", FieldType::INT, 2)
                 .optional("is_beta", FieldType::BOOL, false)
                 .optional("is_admin", FieldType::BOOL, false)
                 .optional("send_code_email", FieldType::BOOL, true),
             bind_handler(ctx, create_user));
    web.patch("/api/admin/users/{user_id}",
              BodySpec()
                  .required("name", FieldType::STRING)
                  .optional("email", FieldType::STRING, "")
                  .optional("notes", FieldType::STRING, "")
                  .optional("subscriptions", FieldType::STRING, "")
                  .optional("daily_prompt_limit", FieldType::INT, 10)
                  .optional("middle_daily_prompt_limit", FieldType::INT, 5)
                  .optional("advanced_daily_prompt_limit", FieldType::INT, 2)
                  .optional("processing_mode", FieldType::STRING, "simple")
                  .optional("is_active", FieldType::BOOL, true)
                  .optional("is_beta", FieldType::BOOL, false)
                  .optional("is_admin", FieldType::BOOL, false),
              bind_handler(ctx, update_user));
    web.post("/api/admin/users/bulk-set-active", BodySpec().required("is_active", FieldType::BOOL),
             bind_handler(ctx, bulk_set_active));
    web.post("/api/admin/users/{user_id}/resend-code", bind_handler(ctx, resend_code));
    web.del("/api/admin/users/{user_id}", bind_handler(ctx, delete_user));
    web.post("/api/admin/users/{user_id}/reset-stats", bind_handler(ctx, reset_user_stats));
    web.post("/api/admin/reset-usage-stats", bind_handler(ctx, reset_all_stats));

    web.get("/api/admin/usage-runs", bind_handler(ctx, usage_runs));
    web.del("/api/admin/usage-history", bind_handler(ctx, clear_usage_history));
    web.del("/api/admin/usage-history/{run_id}", bind_handler(ctx, delete_usage_entry));
    web.get("/api/admin/reports/{run_id}", bind_handler(ctx, saved_report));
    web.get("/api/admin/tier-models", bind_handler(ctx, tier_models));
    web.get("/api/admin/models/{provider}", bind_handler(ctx, provider_models));

    // This route and /api/releases sit outside /api/admin. public_news needs no session, and
    // public_releases needs only a signed-in user.
    web.get("/api/news", bind_handler(ctx, public_news));
    web.get("/api/admin/news", bind_handler(ctx, admin_news));
    web.post("/api/admin/news",
             BodySpec()
                 .optional("title", FieldType::STRING, "")
                 .optional("body", FieldType::STRING, "")
                 .optional("published", FieldType::BOOL, true),
             bind_handler(ctx, create_news));
    web.patch("/api/admin/news/{news_id}",
              BodySpec()
                  .nullable("title", FieldType::STRING)
                  .nullable("body", FieldType::STRING)
                  .nullable("published", FieldType::BOOL),
              bind_handler(ctx, update_news));
    web.del("/api/admin/news/{news_id}", bind_handler(ctx, delete_news));

    web.get("/api/releases", bind_handler(ctx, public_releases));
    web.get("/api/admin/releases", bind_handler(ctx, admin_releases));
    web.post("/api/admin/releases",
             BodySpec().required("version", FieldType::STRING).optional("notes", FieldType::STRING, ""),
             bind_handler(ctx, add_release));
    web.del("/api/admin/releases/{release_id}", bind_handler(ctx, delete_release));

    // Backup and restore declare no body spec: backup takes no body, and restore reads its
    // multipart body through its own upload handler.
    web.get("/api/admin/backup", bind_handler(ctx, backup));
    web.post("/api/admin/restore", bind_handler(ctx, restore));

    web.get("/api/admin/beta-signups", bind_handler(ctx, beta_signups));
    // Approve and decline declare no body spec; they read their optional JSON body with
    // optional_body, so a request with no body is accepted.
    web.post("/api/admin/beta-signups/{signup_id}/approve", bind_handler(ctx, approve_signup));
    web.post("/api/admin/beta-signups/{signup_id}/resend", bind_handler(ctx, resend_signup_welcome));
    web.post("/api/admin/beta-signups/{signup_id}/decline", bind_handler(ctx, decline_signup));
    web.post(
        "/api/admin/beta-signups/{signup_id}/status",
        BodySpec().optional("status", FieldType::STRING, "new").nullable("admin_notes", FieldType::STRING),
        bind_handler(ctx, set_signup_status));

    web.get("/api/admin/beta-issues", bind_handler(ctx, admin_issues));
    web.post("/api/admin/beta-issues/{issue_id}/status",
             BodySpec()
                 .optional("status", FieldType::STRING, "new")
                 .nullable("admin_notes", FieldType::STRING)
                 .nullable("priority", FieldType::STRING)
                 .nullable("fixed_in_version", FieldType::STRING),
             bind_handler(ctx, triage_issue));
    web.del("/api/admin/beta-issues/{issue_id}", bind_handler(ctx, delete_issue));

    web.get("/api/admin/feature-feedback", bind_handler(ctx, feature_feedback));
    web.post("/api/admin/feature-feedback/{feedback_id}/promote",
             BodySpec().optional("priority", FieldType::STRING, "medium"),
             bind_handler(ctx, promote_feedback));
    web.post(
        "/api/admin/feature-feedback/{feedback_id}/status",
        BodySpec().optional("status", FieldType::STRING, "read").nullable("admin_notes", FieldType::STRING),
        bind_handler(ctx, set_feedback_status));
    web.get("/api/admin/research_feedback", bind_handler(ctx, research_feedback));
    // Both fields default to "", so an omitted admin_notes clears the stored notes.
    web.patch("/api/admin/research_feedback/{feedback_id}",
              BodySpec()
                  .optional("admin_status", FieldType::STRING, "")
                  .optional("admin_notes", FieldType::STRING, ""),
              bind_handler(ctx, update_research_feedback));
}

}  // namespace service
