// service/core_routes.cpp — the small public and bootstrap endpoints of the web application.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "http/app.h"
#include "research/models.h"
#include "research/workflow_definitions.h"
#include "service/auth.h"
#include "service/context.h"
#include "service/database_reference.h"
#include "service/general_ai_aliases.h"
#include "service/provider_keys.h"
#include "service/routes.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store/users.h"

namespace service {

namespace {

// Serves the web application's small endpoints: the landing page, the downloads folder, the
// session poll, the client configuration, reference lists and two administrator setters. Each
// handler is a free function that takes the request and the shared ServiceContext. It reads the
// store through ctx.db_path and the context's settings or reference cache, and answers with JSON,
// a file or plain text. downloadable() is the one gate that both download endpoints pass through.
// tier_labels, public_settings and user_payload are exported builders of JSON the client sees, and
// the session poll reuses user_payload. register_core_routes binds every handler to its path and
// declares the one required body field of each administrator post.
double round6(double v) {
    return std::round(v * 1e6) / 1e6;
}

// Uses an empty default and trims the result, so an unset key and a whitespace-only value both
// come back as an empty string.
std::string trimmed_setting(const std::string& db_path, const char* key) {
    return std::string(core::utf8::trim(user_store::get_app_setting(db_path, key, "")));
}

// The one rule for the downloads folder, shared by its listing and by the file answers: a visible
// (no leading ".") bare file name whose real file, symbolic links followed, is a regular file
// directly inside the folder. Returns that real file.
std::optional<std::filesystem::path> downloadable(const std::filesystem::path& dir, const std::string& name) {
    namespace fs = std::filesystem;
    // Refuses names that core::is_bare_file_name rejects, and hidden names, before the file system
    // is touched.
    if (!core::is_bare_file_name(name) || name.front() == '.') return std::nullopt;
    std::error_code ec;
    // The folder is canonicalised too, so the parent comparison below still holds when
    // downloads_dir is relative or reached through a link; a missing folder ends the check.
    const fs::path real_dir = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::canonical(dir / name, ec);
    // canonical fails for a missing file or a dangling link, so both are refused. Comparing the
    // real parent with the real folder refuses a link that leads outside the folder or into a
    // subfolder.
    if (ec || real.parent_path() != real_dir || !fs::is_regular_file(real, ec)) return std::nullopt;
    return real;
}

// Plain-text answer for GET / when the static folder has no landing page.
const char* const LANDING_FALLBACK =
    "Quillon — API server. The application is a desktop app; contact the administrator for the download.";

// GET /
http::Response landing_page(http::Request&, ServiceContext& ctx) {
    const auto landing = ctx.settings.static_dir / "landing.html";
    std::error_code ec;
    // A missing page falls back to text rather than to an error. no-cache makes browsers
    // revalidate, so a replaced landing.html is seen on the next visit.
    if (std::filesystem::is_regular_file(landing, ec)) {
        http::Response res = http::Response::send_file(landing, "text/html; charset=utf-8");
        res.set_header("Cache-Control", "no-cache");
        return res;
    }
    return http::Response::text(LANDING_FALLBACK);
}

// GET /api/downloads
http::Response list_downloads(http::Request&, ServiceContext& ctx) {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    std::error_code ec;
    // With the error-code overload, a missing or unreadable folder gives an empty loop, so the
    // answer is an empty list rather than a failure.
    for (const auto& entry : std::filesystem::directory_iterator(ctx.settings.downloads_dir, ec)) {
        std::string name = entry.path().filename().string();
        // Each entry passes the same downloadable() check as the file endpoint, so the listing
        // offers only names that the download route would serve.
        const auto real = downloadable(ctx.settings.downloads_dir, name);
        if (!real) continue;
        std::error_code fec;
        // The size is that of the real file, with links followed, not of the link itself.
        files.emplace_back(std::move(name), std::filesystem::file_size(*real, fec));
    }
    // Pairs sort by name first, in byte order, so "B.zip" comes before "a.zip".
    std::sort(files.begin(), files.end());
    core::Json list = core::Json::array();
    for (const auto& [name, size] : files) list.push_back({{"name", name}, {"size_bytes", size}});
    return http::Response::json({{"files", list}});
}

// GET /downloads/{name}
http::Response download_file(http::Request& req, ServiceContext& ctx) {
    // Every refusal, including a missing folder, gives the same 404.
    const auto real = downloadable(ctx.settings.downloads_dir, req.path_param("name"));
    if (!real) throw core::HttpError(404, "Not Found");
    return http::Response::send_file(*real);
}

// GET /api/session — the page polls it: the session, the quotas and the relay spend come from one
// read, and a session-resume event is written only when one is due.
http::Response get_session(http::Request& req, ServiceContext& ctx) {
    // One store read gives the user, the quotas, the relay spend and the resume flag. No state
    // means no valid session, and the answer is only authenticated false.
    auto state = user_store::get_session_state(ctx.db_path, request_session_token(req));
    if (!state) return http::Response::json({{"authenticated", false}});
    // The write is attempted only when the read says one is due. A failed write is logged and the
    // session answer still goes out.
    if (state->resume_event_due) {
        try {
            user_store::record_session_resume_event_if_due(ctx.db_path, state->user.id);
        } catch (const std::exception& e) {
            core::logger("service")->warn("Failed to record session_resume event. ({})", e.what());
        }
    }
    // Passes the usage and spend already read, so this path makes none of the extra store reads
    // that the ctx overload of user_payload makes.
    return http::Response::json(
        {{"authenticated", true},
         {"user", user_payload(state->user, state->prompt_usage, state->general_ai_spent_today)}});
}

// GET /api/public-settings
http::Response get_public_settings(http::Request&, ServiceContext& ctx) {
    return http::Response::json(public_settings(ctx.db_path));
}

// GET /api/config
http::Response get_client_config(http::Request&, ServiceContext& ctx) {
    // Only the alias names are listed, one string each.
    core::Json aliases = core::Json::array();
    for (const auto& a : GENERAL_AI_ALIASES) aliases.push_back(std::string(a.alias));
    const auto& s = ctx.settings;
    // The client reads its version gates, banners, relay limits, map setup and demo flag from this
    // one answer. server_time is the epoch seconds of core::clock at the moment of answering.
    return http::Response::json({
        {"min_app_version", trimmed_setting(ctx.db_path, "min_app_version")},
        {"latest_app_version", trimmed_setting(ctx.db_path, "latest_app_version")},
        {"download_url", trimmed_setting(ctx.db_path, "download_url")},
        {"webapp_retired", user_store::get_webapp_retired(ctx.db_path)},
        {"tier_labels", tier_labels()},
        {"banners", public_settings(ctx.db_path)},
        {"general_ai",
         {{"enabled", user_store::get_general_ai_endpoints_enabled(ctx.db_path)},
          {"aliases", aliases},
          {"calls_per_minute", s.general_ai_calls_per_minute},
          {"max_tokens_ceiling", s.general_ai_max_tokens_ceiling},
          {"max_prompt_chars", s.general_ai_max_prompt_chars}}},
        {"map_tile_url", s.map_tile_url},
        {"stand_ins", s.stand_ins},
        {"server_time", core::epoch_seconds(core::clock().now())},
    });
}

// GET /api/issues
http::Response list_issues(http::Request&, ServiceContext&) {
    core::Json list = core::Json::array();
    // Each goal category appears twice: as its string value and as an upper-cased id. For example,
    // the value "brick_wall" gives the id "BRICK_WALL".
    for (auto category : research::ALL_RESEARCH_GOAL_CATEGORIES) {
        const std::string value(research::to_string(category));
        std::string name = value;
        // The cast to unsigned char keeps std::toupper defined for bytes above 127; only ASCII
        // letters change.
        for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        list.push_back({{"id", name}, {"value", value}});
    }
    return http::Response::json(list);
}

// GET /api/workflows
http::Response list_workflows(http::Request&, ServiceContext&) {
    return http::Response::json(research::list_research_workflows());
}

// GET /api/account/model-cost-averages
http::Response get_model_cost_averages(http::Request& req, ServiceContext& ctx) {
    // Only the caller's own statistics are read, keyed by the id of the user that require_user
    // returns.
    const auto user = require_user(req, ctx);
    core::Json averages = core::Json::object();
    // One object per model name, holding its average cost, number of runs and average duration.
    for (const auto& [model, st] : user_store::get_user_model_cost_stats(ctx.db_path, user.id)) {
        averages[model] = {{"avg_cost_usd", st.avg_cost_usd},
                           {"run_count", st.run_count},
                           {"avg_duration_seconds", st.avg_duration_seconds}};
    }
    return http::Response::json({{"averages", averages}});
}

// GET /api/ai-options — the AI options the research form offers, each with whether this server
// holds the provider keys it needs (the key settings it lacks are named; no key is ever sent).
http::Response get_ai_options(http::Request& req, ServiceContext& ctx) {
    // The returned user is not needed; the call is made only for its check of the caller.
    require_user(req, ctx);
    return http::Response::json({{"options", ai_options()}});
}

// GET /api/database-reference
http::Response get_database_reference(http::Request& req, ServiceContext& ctx) {
    require_user(req, ctx);
    // The cache parses the file again only when its modification time has changed, so polling this
    // endpoint stays cheap.
    const auto ref = ctx.database_reference->get();
    http::Response res;
    // A matching If-None-Match gives 304 with no body. An empty tag (missing or unreadable file)
    // never matches, so such a client always receives the empty list.
    if (!ref->etag.empty() && req.header("If-None-Match") == ref->etag) {
        res = http::Response::no_content(304);
    } else {
        core::Json pairs = core::Json::array();
        // Each pair is sent as a two-element array, [name, address], in file order.
        for (const auto& [name, url] : ref->pairs) pairs.push_back(core::Json::array({name, url}));
        res = http::Response::json({{"pairs", pairs}});
    }
    // The tag and a one-day private cache lifetime go on both the 304 and the full answer.
    res.set_header("ETag", ref->etag);
    res.set_header("Cache-Control", "private, max-age=86400");
    return res;
}

// POST /api/admin/webapp-retired
http::Response set_webapp_retired(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // The route declares enabled as a required boolean. at() throws if the field is absent.
    const bool enabled = req.json().at("enabled").get<bool>();
    // Stored as "1" or "0", the form that get_webapp_retired reads back.
    user_store::set_app_setting(ctx.db_path, "webapp_retired", enabled ? "1" : "0");
    return http::Response::json({{"success", true}, {"webapp_retired", enabled}});
}

// POST /api/admin/config/min-app-version
http::Response set_min_app_version(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // Surrounding white space is dropped and at most 32 characters are kept, so stray padding
    // never becomes part of a version.
    const std::string version =
        core::utf8::cut(core::utf8::trim(req.json().at("version").get<std::string>()), 32);
    // The answer echoes what set_app_setting returns as stored, not the raw input.
    const std::string stored = user_store::set_app_setting(ctx.db_path, "min_app_version", version);
    return http::Response::json({{"success", true}, {"min_app_version", stored}});
}

}  // namespace

// Tier id to display label, built once on first use. tier_labels turns it into a JSON object,
// which orders its entries by key, not in this table's order.
const std::vector<std::pair<std::string, std::string>>& tier_label_table() {
    static const std::vector<std::pair<std::string, std::string>> labels = {
        {"gemini-2.5-flash", "Gemini Cheap"},
        {"gemini-3.1-pro-preview", "Gemini Standard"},
        {"claude-standard", "Claude Cheap"},
        {"claude-enhanced", "Claude Standard"},
        {"openai-cheap", "Quick Look"},
        {"openai-standard", "OpenAI Standard"},
        {"verified-mode", "Verified (2-tier)"},
        {"claude-advanced", "Premium"},
        {"claude-auto", "Smart Auto"},
        {"multi-agents-cheap", "Multi-Agents Cheap"},
        {"multi-agents-standard", "Careful Search"},
        {"multi-agents-pro", "Unhurried Deep Dive"},
        {"multi-agents", "Deep Dive"},
        {"openai-cheap-test", "Basic — cheaper test"},
        {"multi-agents-standard-test", "Standard — cheaper (safe)"},
        {"multi-agents-standard-aggr", "Standard — cheaper (aggressive)"},
    };
    return labels;
}

core::Json tier_labels() {
    core::Json out = core::Json::object();
    for (const auto& [id, label] : tier_label_table()) out[id] = label;
    return out;
}

// The banner and lockout flags a client can read without signing in. get_public_settings returns
// them alone, and get_client_config nests them under "banners".
core::Json public_settings(const std::string& db_path) {
    return core::Json{
        {"step1_banner_message", user_store::get_step1_banner_message(db_path)},
        {"maintenance_banner_enabled", user_store::get_maintenance_banner_enabled(db_path)},
        {"maintenance_banner_message", user_store::get_maintenance_banner_message(db_path)},
        {"lockout_non_admins_enabled", user_store::get_lockout_non_admins_enabled(db_path)},
        {"announcement_banner_enabled", user_store::get_announcement_banner_enabled(db_path)},
        {"announcement_banner_message", user_store::get_announcement_banner_message(db_path)},
    };
}

// Makes its own two store reads for usage and spend. The session poll already holds both and calls
// the other overload directly.
core::Json user_payload(ServiceContext& ctx, const user_store::User& user) {
    return user_payload(user, user_store::get_daily_prompt_usage_breakdown(ctx.db_path, user.id),
                        user_store::get_general_ai_spend_today(ctx.db_path, user.id));
}

core::Json user_payload(const user_store::User& user, const core::Json& usage,
                        double general_ai_spent_today) {
    // usage must hold "standard", "middle" and "advanced" entries, each with integer used and
    // limit; a missing entry makes at() throw.
    auto used = [&](const char* tier) { return usage.at(tier).at("used").get<std::int64_t>(); };
    auto limit = [&](const char* tier) { return usage.at(tier).at("limit").get<std::int64_t>(); };
    // Remaining is clamped at zero: 7 used against a limit of 5 gives 0, not -2.
    auto remaining = [&](const char* tier) { return std::max<std::int64_t>(0, limit(tier) - used(tier)); };
    // Spend is rounded by round6 to six decimals, so 0.12345678 becomes 0.123457. Each tier
    // reports its limit, its used count and its remaining count.
    return core::Json{
        {"id", user.id},
        {"account_code", user.account_code},
        {"name", user.name},
        {"email", user.email},
        {"notes", user.notes},
        {"is_admin", user.is_admin},
        {"is_beta", user.is_beta},
        {"is_active", user.is_active},
        {"daily_prompt_limit", limit("standard")},
        {"middle_daily_prompt_limit", limit("middle")},
        {"advanced_daily_prompt_limit", limit("advanced")},
        {"subscriptions", user.subscriptions},
        {"processing_mode", user.processing_mode},
        {"general_ai_daily_budget_usd", user.general_ai_daily_budget_usd},
        {"general_ai_spent_today_usd", round6(general_ai_spent_today)},
        {"prompts_used_today", used("standard")},
        {"prompts_remaining_today", remaining("standard")},
        {"middle_prompts_used_today", used("middle")},
        {"middle_prompts_remaining_today", remaining("middle")},
        {"advanced_prompts_used_today", used("advanced")},
        {"advanced_prompts_remaining_today", remaining("advanced")},
    };
}

// Binds each handler through bind_handler. Only the two administrator posts declare a body, each
// with one required field.
void register_core_routes(http::App& web, ServiceContext& ctx) {
    web.get("/", bind_handler(ctx, landing_page));
    web.get("/api/downloads", bind_handler(ctx, list_downloads));
    web.get("/downloads/{name}", bind_handler(ctx, download_file));
    web.get("/api/session", bind_handler(ctx, get_session));
    web.get("/api/public-settings", bind_handler(ctx, get_public_settings));
    web.get("/api/config", bind_handler(ctx, get_client_config));
    web.get("/api/issues", bind_handler(ctx, list_issues));
    web.get("/api/workflows", bind_handler(ctx, list_workflows));
    web.get("/api/account/model-cost-averages", bind_handler(ctx, get_model_cost_averages));
    web.get("/api/ai-options", bind_handler(ctx, get_ai_options));
    web.get("/api/database-reference", bind_handler(ctx, get_database_reference));
    web.post("/api/admin/webapp-retired", http::BodySpec().required("enabled", http::FieldType::BOOL),
             bind_handler(ctx, set_webapp_retired));
    web.post("/api/admin/config/min-app-version",
             http::BodySpec().required("version", http::FieldType::STRING),
             bind_handler(ctx, set_min_app_version));
}

}  // namespace service
