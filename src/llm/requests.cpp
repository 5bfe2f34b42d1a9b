/*
 * Builds the non-streaming JSON request bodies for the Claude and OpenAI paths. Each builder takes
 * a prompt, a model id that may carry colon suffixes, and an optional temperature, shared prefix
 * and token limit. The Claude builder strips ":thinking" modifiers and sorts the model into legacy
 * (thinking budget) or adaptive (effort level). It also decides whether the shared prefix goes in
 * its own cache-marked content block. The OpenAI builder strips a reasoning-effort suffix and
 * keeps it only for the reasoning family. The helpers below are the rules both builders apply, and
 * they are also exported on their own.
 */
#include "llm/requests.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "llm/text.h"

namespace llm {

const std::string AGENT_SYSTEM_TEXT =
    "You are a professional genealogical research assistant. CRITICAL OUTPUT RULE: whenever your "
    "instructions say to output HTML, you MUST output raw HTML only \xE2\x80\x94 no markdown, no ```"
    " code fences, no prose before or after the HTML block. Whenever your instructions say to output JSON, "
    "output raw JSON only. Follow all formatting rules in the user prompt exactly.";

namespace {

// Matched exactly after strip_date_suffix, so an id with any other ending counts as adaptive.
constexpr std::array<std::string_view, 8> LEGACY_CLAUDE_MODELS{
    "claude-opus-4",    "claude-opus-4-1",   "claude-opus-4-5",   "claude-sonnet-4",
    "claude-haiku-4-5", "claude-3-7-sonnet", "claude-sonnet-4-5", "claude-3-7-sonnet-latest"};

constexpr std::array<std::string_view, 5> CLAUDE_EFFORTS{"low", "medium", "high", "xhigh", "max"};
// Effort words accepted after an OpenAI id's colon; any other word is dropped silently.
constexpr std::array<std::string_view, 6> OPENAI_EFFORTS{"minimal", "none", "low", "medium", "high", "xhigh"};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Stops taking digits once the value passes 10^12, so a long digit run gives a large bounded
// number instead of overflowing; "5000" gives 5000.
long long parse_budget(std::string_view digits) {
    long long value = 0;
    for (char c : digits) {
        if (value > 1'000'000'000'000LL) break;  // absurd budgets saturate instead of overflowing
        value = value * 10 + (c - '0');
    }
    return value;
}

// Drops a trailing "-" plus eight digits, e.g. "name-12345678" becomes "name"; shorter or
// non-digit endings are kept whole.
std::string strip_date_suffix(std::string_view model) {
    if (model.size() > 9 && model[model.size() - 9] == '-' && all_digits(model.substr(model.size() - 8))) {
        return std::string(model.substr(0, model.size() - 9));
    }
    return std::string(model);
}

}  // namespace

bool is_legacy_claude_model(std::string_view model) {
    return one_of(LEGACY_CLAUDE_MODELS, strip_date_suffix(model));
}

std::string effort_for_budget(long long budget) {
    if (budget < 4000) return "low";
    if (budget < 10000) return "medium";
    if (budget < 24000) return "high";
    return "xhigh";
}

long long cache_min_tokens(std::string_view model) {
    // "haiku" is tested before "opus"; every id with neither, non-Claude ones included, gets the
    // Sonnet minimum.
    if (contains(model, "haiku")) return CACHE_MIN_TOKENS_HAIKU;
    if (contains(model, "opus")) return CACHE_MIN_TOKENS_OPUS;
    return CACHE_MIN_TOKENS_SONNET;
}

long long estimated_prefix_tokens(std::string_view prefix) {
    // Counts UTF-8 characters, not bytes: a 4096-character prefix estimates 1024 tokens, enough
    // for the Sonnet minimum of 1024 but not for the Haiku or Opus minimum of 4096.
    return std::max<long long>(1, static_cast<long long>(core::utf8::length(prefix)) / 4);
}

bool should_cache_prefix(std::string_view model, const std::optional<std::string>& prefix, bool reusable) {
    // A missing, empty or non-reusable prefix is never cache-marked, whatever its size.
    if (!prefix || prefix->empty() || !reusable) return false;
    return estimated_prefix_tokens(*prefix) >= cache_min_tokens(model);
}

bool is_openai_reasoning_model(std::string_view model) {
    return model.starts_with("gpt-5") || model.starts_with("o1");
}

std::string join_prefix(const std::optional<std::string>& prefix, const std::string& prompt) {
    // A blank prefix is dropped rather than joined, so the prompt is sent alone.
    if (!prefix || is_blank(*prefix)) return prompt;
    return *prefix + "\n\n" + prompt;
}

ClaudeRequest build_claude_request(const std::string& prompt, const std::string& model_name,
                                   std::optional<double> temperature,
                                   const std::optional<std::string>& cacheable_prefix,
                                   std::optional<int> max_tokens, bool prefix_cache_reusable) {
    ClaudeRequest out;
    out.model = model_name;
    bool thinking = false;
    std::optional<std::string> effort;
    std::optional<long long> budget;

    std::string modifier;
    // Everything from the first ":thinking" on is cut from the sent id. Further leading colons are
    // skipped and the rest is trimmed and lower-cased, so ":thinking::High" gives the modifier
    // "high".
    if (auto pos = model_name.find(":thinking"); pos != std::string::npos) {
        thinking = true;
        out.model = model_name.substr(0, pos);
        std::string_view rest =
            std::string_view(model_name).substr(pos + std::string_view(":thinking").size());
        while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
        modifier = core::utf8::ascii_lower(core::utf8::trim(rest));
    }
    const bool legacy = is_legacy_claude_model(out.model);
    // Legacy models take a numeric modifier as the budget, or DEFAULT_THINKING_BUDGET (5000) for
    // anything else. Adaptive models take a known effort word as is, or a number mapped by
    // effort_for_budget (":thinking:12000" gives "high"). Any other modifier leaves adaptive
    // thinking with no effort.
    if (thinking && legacy) {
        budget = all_digits(modifier) ? parse_budget(modifier) : DEFAULT_THINKING_BUDGET;
    } else if (thinking && one_of(CLAUDE_EFFORTS, modifier)) {
        effort = modifier;
    } else if (thinking && all_digits(modifier)) {
        effort = effort_for_budget(parse_budget(modifier));
    }

    // The cache test uses the stripped id, so a suffix never changes the family minimum.
    out.prefix_cached = should_cache_prefix(out.model, cacheable_prefix, prefix_cache_reusable);
    core::Json content;
    // The cached form sends prefix and prompt as two text blocks, the first marked ephemeral for
    // one hour; otherwise they travel as one joined string.
    if (out.prefix_cached) {
        content = core::Json::array(
            {core::Json{{"type", "text"},
                        {"text", *cacheable_prefix},
                        {"cache_control", core::Json{{"type", "ephemeral"}, {"ttl", "1h"}}}},
             core::Json{{"type", "text"}, {"text", prompt}}});
    } else {
        content = join_prefix(cacheable_prefix, prompt);
    }

    core::Json& body = out.body;
    body["model"] = out.model;
    body["max_tokens"] = max_tokens.value_or(DEFAULT_MAX_TOKENS);
    body["system"] = AGENT_SYSTEM_TEXT;
    body["messages"] = core::Json::array({core::Json{{"role", "user"}, {"content", std::move(content)}}});

    // The caller's temperature reaches only legacy models sent without thinking; a legacy budget
    // forces temperature 1 instead, and adaptive ids never get one.
    if (!legacy) {
        // Adaptive models choose their own sampling; they take no temperature.
        if (thinking) body["thinking"] = core::Json{{"type", "adaptive"}};
        if (effort) body["output_config"] = core::Json{{"effort", *effort}};
    } else if (budget) {
        body["thinking"] = core::Json{{"type", "enabled"}, {"budget_tokens", *budget}};
        body["temperature"] = 1;
    } else if (temperature) {
        body["temperature"] = *temperature;
    }
    return out;
}

OpenAiRequest build_openai_request(const std::string& prompt, const std::string& model_name,
                                   std::optional<double> temperature,
                                   const std::optional<std::string>& cacheable_prefix,
                                   std::optional<int> max_tokens) {
    OpenAiRequest out;
    out.model = model_name;
    // Only the first colon splits, and the id is shortened even when the level is not a known
    // effort, so "<id>:foo" sends "<id>" with no effort.
    if (auto colon = model_name.find(':'); colon != std::string::npos) {
        out.model = model_name.substr(0, colon);
        const std::string level =
            core::utf8::ascii_lower(core::utf8::trim(std::string_view(model_name).substr(colon + 1)));
        if (one_of(OPENAI_EFFORTS, level)) out.reasoning_effort = level;
    }
    core::Json& body = out.body;
    body["model"] = out.model;
    body["messages"] =
        core::Json::array({core::Json{{"role", "system"}, {"content", AGENT_SYSTEM_TEXT}},
                           core::Json{{"role", "user"}, {"content", join_prefix(cacheable_prefix, prompt)}}});
    body["max_completion_tokens"] = max_tokens.value_or(DEFAULT_MAX_TOKENS);
    // Only ids starting "gpt-5" or "o1" keep the effort and never get a temperature; every other
    // id loses any effort and may get one.
    if (is_openai_reasoning_model(out.model)) {
        if (out.reasoning_effort) body["reasoning_effort"] = *out.reasoning_effort;
    } else {
        out.reasoning_effort.reset();  // only the reasoning family takes an effort
        if (temperature) body["temperature"] = *temperature;
    }
    return out;
}

}  // namespace llm
