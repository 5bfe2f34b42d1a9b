// service/general_ai_routes.cpp — the general AI relay: signed-in clients (the desktop program's
// helpers above all) send one prompt to a language model through a stable alias, and the
// administrator's side of it (the switch, the metering list, each account's daily budget).
//
// Every guard is here on the server, in this order: authentication and the work gates, the
// provider, the switch, the feature tag, the prompt size, the alias (raw model ids for
// administrators only), the output and temperature clamps, the per-account rate window, the daily
// budget (non-administrators), then the call. Every call is metered, failures included, and a
// failed call is answered only after its row is written, so its cost still counts.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "http/app.h"
#include "llm/gateway.h"
#include "llm/pricing.h"
#include "llm/usage.h"
#include "service/auth.h"
#include "service/context.h"
#include "service/general_ai_aliases.h"
#include "service/general_ai_guard.h"
#include "service/routes.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store/users.h"

namespace service {

namespace {

using core::Json;

constexpr std::string_view PROVIDERS[] = {"claude", "openai", "gemini"};
// Used when the body carries no numeric temperature; a supplied value is clamped to 0..1 just like
// this default.
constexpr double DEFAULT_TEMPERATURE = 0.3;
// A provider's error text is cut to this many characters before it goes into the 502 answer.
constexpr std::size_t ERROR_TEXT_CHARS = 300;
// How much of the joined system and prompt text is kept as the preview of a metering row, and only
// while prompt logging is on.
constexpr std::size_t PREVIEW_CHARS = 500;
// 60,000 code points written as JSON escapes (up to 12 bytes for a pair of \uXXXX) fit in 1 MiB.
constexpr std::size_t RELAY_BODY_BYTES = 1024 * 1024;

// Rounds half away from zero at the given number of decimal places, e.g. round_to(1.23456789, 6)
// gives 1.234568; every dollar amount in the answers passes through it with 6 places.
double round_to(double v, int places) {
    const double f = std::pow(10.0, places);
    return std::round(v * f) / f;
}

// 60000 -> "60,000".
std::string with_thousands(long long n) {
    // Works on the magnitude's digits from the left and puts a comma before each digit whose count
    // of remaining digits is a multiple of three: for "60000", i = 2 leaves 3 digits, giving
    // "60,000"; the sign is put back afterwards.
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

// A tag is 1 to 64 bytes of ASCII letters, digits, underscore, dot or hyphen; the caller trims
// first, so outer spaces pass but inner spaces are refused.
bool valid_feature(std::string_view feature) {
    if (feature.empty() || feature.size() > 64) return false;
    return std::all_of(feature.begin(), feature.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr clamps when s is shorter than prefix, so a short s simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

// Whether a raw model id may be called through the provider's endpoint.
bool belongs_to(std::string_view provider, std::string_view model) {
    // A prefix test only: claude ids start with "claude", openai ids with "gpt-", "o1", "o3" or
    // "o4", and any other provider, which after the PROVIDERS check can only be gemini, needs the
    // "gemini" prefix.
    if (provider == "claude") return starts_with(model, "claude");
    if (provider == "openai") {
        return starts_with(model, "gpt-") || starts_with(model, "o1") || starts_with(model, "o3") ||
               starts_with(model, "o4");
    }
    return starts_with(model, "gemini");
}

// Linear scan over the alias table; nullptr means the name is not an alias and may be a raw model
// id.
const GeneralAiAlias* find_alias(std::string_view name) {
    for (const auto& a : GENERAL_AI_ALIASES) {
        if (a.alias == name) return &a;
    }
    return nullptr;
}

// The alias the caller used, which is empty when an administrator passed a raw id, and the
// provider model id actually called; both go into the metering row.
struct ResolvedModel {
    std::string alias;  // "" for a raw id
    std::string model;
};

ResolvedModel resolve_model(const std::string& provider, const std::string& requested,
                            const user_store::User& user) {
    // An empty model field picks the provider's "-fast" alias, e.g. "openai-fast", which is then
    // looked up like any other name.
    const std::string name = requested.empty() ? provider + "-fast" : requested;
    if (const GeneralAiAlias* a = find_alias(name)) {
        // An alias only works under its own provider path, so "gemini-fast" sent to /api/ai/claude
        // is answered 400.
        if (a->provider != provider) {
            throw core::HttpError(400, "Alias '" + name + "' belongs to /api/ai/" + std::string(a->provider) +
                                           ", not /api/ai/" + provider + ".");
        }
        return {name, std::string(a->model)};
    }
    // From here on the name is not an alias. Non-administrators get 403 with this provider's
    // aliases joined by ", " in table order.
    if (!user.is_admin) {
        std::string names;
        for (const auto& a : GENERAL_AI_ALIASES) {  // already sorted by alias
            if (a.provider != provider) continue;
            if (!names.empty()) names += ", ";
            names += a.alias;
        }
        throw core::HttpError(
            403, "Unknown model alias. Use one of: " + names + ". Raw model ids are admin-only.");
    }
    if (!belongs_to(provider, name)) {
        throw core::HttpError(400,
                              "Model '" + name + "' does not belong to the '" + provider + "' provider.");
    }
    // Only the part before the first colon is priced, so "gpt-x:tag" is looked up as "gpt-x"; with
    // no colon, find gives npos and substr keeps the whole id.
    if (!llm::find_model_price(std::string_view(name).substr(0, name.find(':')))) {
        throw core::HttpError(400,
                              "Model '" + name + "' has no pricing entry — add it to MODEL_PRICING first.");
    }
    return {"", name};
}

// A missing key or a non-string value both become empty, so a wrong type falls into the
// empty-field checks below.
std::string text_or_empty(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The remaining amount never goes below zero: a budget of 1.00 with 1.20 spent reports 0
// remaining.
Json budget_json(double budget, double spent) {
    return {{"daily_usd", round_to(budget, 6)},
            {"spent_today_usd", round_to(spent, 6)},
            {"remaining_usd", round_to(std::max(0.0, budget - spent), 6)}};
}

// POST /api/ai/{provider}
http::Response relay_call(http::Request& req, ServiceContext& ctx) {
    // Authentication and the work gates run before the provider check, so an anonymous request
    // never learns which providers exist.
    const auto user = require_work_user(req, ctx);
    const ServiceSettings& s = ctx.settings;
    const std::string provider = core::utf8::lower(core::utf8::trim(req.path_param("provider")));
    if (std::find(std::begin(PROVIDERS), std::end(PROVIDERS), provider) == std::end(PROVIDERS)) {
        throw core::HttpError(404, "Unknown AI provider '" + provider + "'.");
    }
    // The switch is read from the store on every call, so a toggle takes effect on the next
    // request.
    if (!user_store::get_general_ai_endpoints_enabled(ctx.db_path)) {
        throw core::HttpError(503, "General AI endpoints are currently disabled by the administrator.");
    }
    const Json& body = req.json();
    const std::string feature = core::utf8::trimmed(text_or_empty(body, "feature"));
    if (!valid_feature(feature)) {
        throw core::HttpError(400, "A 'feature' tag is required (1-64 chars: letters, digits, _ . -).");
    }
    const std::string prompt = core::utf8::trimmed(text_or_empty(body, "prompt"));
    const std::string system = core::utf8::trimmed(text_or_empty(body, "system"));
    if (prompt.empty()) throw core::HttpError(400, "Prompt must not be empty.");
    // Counted in code points, not bytes, over prompt and system together; the "\n\n" joining them
    // later is not counted.
    const std::size_t prompt_chars = core::utf8::length(prompt) + core::utf8::length(system);
    // A negative setting is raised to 0 before the cast instead of wrapping to a huge size_t;
    // since the prompt is non-empty, a limit of 0 refuses every call.
    if (prompt_chars > static_cast<std::size_t>(std::max(s.general_ai_max_prompt_chars, 0))) {
        throw core::HttpError(400, "Prompt too large (max " + with_thousands(s.general_ai_max_prompt_chars) +
                                       " characters incl. system).");
    }
    // Resolved only after the size check, so an oversized prompt is reported as such even when its
    // model is also invalid.
    const ResolvedModel resolved = resolve_model(provider, text_or_empty(body, "model"), user);

    long long max_tokens = s.general_ai_default_max_tokens;
    // A missing, null or non-integer max_tokens, or an explicit 0, keeps the configured default.
    if (const auto it = body.find("max_tokens"); it != body.end() && it->is_number_integer()) {
        if (it->get<long long>() != 0) max_tokens = it->get<long long>();
    }
    // The upper bound is at least 1, so the clamp's low bound never exceeds its high bound; with a
    // ceiling of 4096, a request of 100000 becomes 4096 and -5 becomes 1.
    max_tokens = std::clamp<long long>(max_tokens, 1, std::max(s.general_ai_max_tokens_ceiling, 1));
    double temperature = DEFAULT_TEMPERATURE;
    // Any JSON number is accepted, integers included; 1.7 becomes 1.0 and -0.2 becomes 0.0 after
    // the clamp.
    if (const auto it = body.find("temperature"); it != body.end() && it->is_number()) {
        temperature = it->get<double>();
    }
    temperature = std::clamp(temperature, 0.0, 1.0);

    // The rate window is tested before the budget, so a caller over the rate gets 429 without a
    // reservation being made.
    if (ctx.general_ai->rate_exceeded(user.id, s.general_ai_calls_per_minute)) {
        throw core::HttpError(429, "Rate limit: max " +
                                       std::to_string(std::max(s.general_ai_calls_per_minute, 1)) +
                                       " AI calls per minute.");
    }

    // The spend before this call, for the answer; under the budget lock for non-administrators,
    // who also reserve what the call may cost until its metering row is written.
    double spent_before = 0.0;
    // Stays empty for administrators, who have no budget check.
    GeneralAiGuard::BudgetHold hold;
    if (!user.is_admin) {
        const double budget = user.general_ai_daily_budget_usd;
        // The reservation is estimated from the model, the prompt length and max_tokens; the
        // callback reads today's metered spend from the store.
        auto decision = ctx.general_ai->check_budget(
            user.id, budget,
            general_ai_reservation_usd(resolved.model, prompt_chars, static_cast<int>(max_tokens)),
            [&] { return user_store::get_general_ai_spend_today(ctx.db_path, user.id); });
        if (!decision.allowed) {
            // A refusal reports metered spend plus reservations: 0.90 spent with 0.15 reserved
            // against a 1.00 budget shows "$1.05 of $1.00".
            const double spent = decision.metered_spend_usd + decision.reserved_usd;
            throw core::HttpError(429, fmt::format("Daily AI budget reached (${:.2f} of ${:.2f}). Resets at "
                                                   "midnight server time.",
                                                   spent, budget));
        }
        // Only the metered part is kept for the answer; the hold is moved out so that the
        // reservation lasts until the row below is written.
        spent_before = decision.metered_spend_usd;
        hold = std::move(decision.hold);
    } else {
        spent_before = user_store::get_general_ai_spend_today(ctx.db_path, user.id);
    }

    // The system text goes before the prompt, separated by a blank line; with no system text, the
    // prompt is sent alone.
    const std::string full_prompt = system.empty() ? prompt : system + "\n\n" + prompt;
    std::string text;
    std::optional<std::string> error;
    // The run list is cleared so that the last run read below belongs to this call; it is cleared
    // again once read.
    llm::reset_agent_runs();
    try {
        llm::CallOptions options;
        options.model_name = resolved.model;
        options.temperature = temperature;
        options.max_tokens = static_cast<int>(max_tokens);
        text = llm::track_agent_run("general:" + feature, resolved.model,
                                    [&] { return llm::call_llm(full_prompt, options); });
    } catch (const std::exception& e) {
        // A provider failure becomes text here instead of leaving the handler, so the call is
        // still metered below.
        error = core::utf8::cut(e.what(), ERROR_TEXT_CHARS);
    }
    long long input_tokens = 0;
    long long output_tokens = 0;
    double cost = 0.0;
    // If no run was tracked, tokens and cost stay zero and the row records a zero-cost call.
    if (const auto runs = llm::get_current_agent_runs(); !runs.empty()) {
        input_tokens = runs.back().prompt_tokens;
        output_tokens = runs.back().completion_tokens;
        cost = runs.back().estimated_cost_usd;
    }
    llm::reset_agent_runs();

    const std::string preview = user_store::get_general_ai_log_prompts(ctx.db_path)
                                    ? core::utf8::cut(full_prompt, PREVIEW_CHARS)
                                    : "";
    // A failed call is recorded with status "failed" together with whatever tokens and cost were
    // tracked.
    user_store::record_general_ai_call(ctx.db_path, user.id, provider, resolved.alias, resolved.model,
                                       feature, error ? "failed" : "completed", input_tokens, output_tokens,
                                       cost, preview);
    hold.release();  // the metered row now carries what the reservation stood for
    // Thrown only now, after the row is written and the hold released, so the failed call's cost
    // still counts.
    if (error) throw core::HttpError(502, "AI call failed: " + *error);

    return http::Response::json({
        {"text", text},
        {"alias", resolved.alias},
        {"model_used", resolved.model},
        {"usage",
         {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}, {"cost_usd", round_to(cost, 6)}}},
        {"budget", budget_json(user.general_ai_daily_budget_usd, spent_before + cost)},
    });
}

// GET /api/ai/models
http::Response list_models(http::Request& req, ServiceContext& ctx) {
    // Any signed-in account may list the aliases; the work gates of the relay route are not
    // applied here.
    const auto user = require_user(req, ctx);
    const ServiceSettings& s = ctx.settings;
    Json aliases = Json::array();
    for (const auto& a : GENERAL_AI_ALIASES) {  // sorted by alias
        Json entry{{"alias", std::string(a.alias)}, {"provider", std::string(a.provider)}};
        // Only administrators see the provider model id behind each alias.
        if (user.is_admin) entry["model"] = std::string(a.model);
        aliases.push_back(std::move(entry));
    }
    const double spent = user_store::get_general_ai_spend_today(ctx.db_path, user.id);
    return http::Response::json({
        {"enabled", user_store::get_general_ai_endpoints_enabled(ctx.db_path)},
        {"aliases", aliases},
        {"limits",
         {{"calls_per_minute", s.general_ai_calls_per_minute},
          {"max_tokens_ceiling", s.general_ai_max_tokens_ceiling},
          {"max_prompt_chars", s.general_ai_max_prompt_chars}}},
        {"budget", budget_json(user.general_ai_daily_budget_usd, spent)},
    });
}

// POST /api/admin/general-ai/toggle
http::Response toggle_relay(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // The body spec already requires a boolean "enabled", so at() and get<bool>() find one.
    const bool enabled = req.json().at("enabled").get<bool>();
    // The switch is kept as the text setting "1" or "0".
    user_store::set_app_setting(ctx.db_path, "general_ai_endpoints_enabled", enabled ? "1" : "0");
    return http::Response::json({{"success", true}, {"enabled", enabled}});
}

// GET /api/admin/general-ai/usage
http::Response relay_usage(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // Used when the query has no limit or only blanks.
    int limit = 100;
    const std::string raw = core::utf8::trimmed(req.query_or("limit", ""));
    if (!raw.empty()) {
        try {
            std::size_t used = 0;
            // "25" gives 25, "0" gives 1 and "9000" gives 500; "25x" fails the used-length test,
            // and an out-of-range number makes stoll throw, so both are answered 422.
            const long long n = std::stoll(raw, &used);
            if (used != raw.size()) throw std::invalid_argument("trailing text");
            limit = static_cast<int>(std::clamp<long long>(n, 1, 500));
        } catch (const std::exception&) {
            throw core::HttpError(422, "limit must be an integer.");
        }
    }
    // The day's total is of every call of the day, not only of the rows this page lists.
    const double today = user_store::get_general_ai_cost_of_day(ctx.db_path, core::local_day_key_now());
    return http::Response::json({
        {"enabled", user_store::get_general_ai_endpoints_enabled(ctx.db_path)},
        {"calls", user_store::list_general_ai_calls(ctx.db_path, limit)},
        {"today_total_cost_usd", round_to(today, 6)},
    });
}

// POST /api/admin/users/{user_id}/general-ai-budget
http::Response set_budget(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const std::string id_text = req.path_param("user_id");
    std::int64_t user_id = 0;
    try {
        std::size_t used = 0;
        // Parsed like the usage limit: the whole path segment must be an integer, so "12a" is
        // answered 422.
        user_id = std::stoll(id_text, &used);
        if (used != id_text.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
        throw core::HttpError(422, "user_id must be an integer.");
    }
    // Storing a budget for nobody would answer success and change nothing.
    if (!user_store::get_user_by_id(ctx.db_path, user_id)) {
        throw core::HttpError(404, "That account no longer exists.");
    }
    const double requested = req.json().at("budget_usd").get<double>();
    user_store::set_user_general_ai_budget(ctx.db_path, user_id, requested);
    // The answer carries the budget read back after the write, not the requested number; if the
    // account cannot be read back, 0.0 is reported.
    const auto stored = user_store::get_user_by_id(ctx.db_path, user_id);
    return http::Response::json({{"success", true},
                                 {"user_id", user_id},
                                 {"budget_usd", stored ? stored->general_ai_daily_budget_usd : 0.0}});
}

}  // namespace

void register_general_ai_routes(http::App& web, ServiceContext& ctx) {
    // Registered before the provider route so that "models" is never read as a provider.
    web.get("/api/ai/models", bind_handler(ctx, list_models));
    // The body must carry string prompt and feature fields, may carry model and system text (empty
    // by default) and null or numeric max_tokens and temperature, and may not exceed
    // RELAY_BODY_BYTES.
    web.post("/api/ai/{provider}",
             http::BodySpec()
                 .required("prompt", http::FieldType::STRING)
                 .required("feature", http::FieldType::STRING)
                 .optional("model", http::FieldType::STRING, "")
                 .optional("system", http::FieldType::STRING, "")
                 .nullable("max_tokens", http::FieldType::INT)
                 .nullable("temperature", http::FieldType::NUMBER)
                 .max_bytes(RELAY_BODY_BYTES),
             bind_handler(ctx, relay_call));
    // Only a boolean "enabled" field is accepted.
    web.post("/api/admin/general-ai/toggle", http::BodySpec().required("enabled", http::FieldType::BOOL),
             bind_handler(ctx, toggle_relay));
    web.get("/api/admin/general-ai/usage", bind_handler(ctx, relay_usage));
    // The budget arrives as "budget_usd", a JSON number; the account id comes from the path.
    web.post("/api/admin/users/{user_id}/general-ai-budget",
             http::BodySpec().required("budget_usd", http::FieldType::NUMBER), bind_handler(ctx, set_budget));
}

}  // namespace service
