/*
 * Reads the provider settings afresh on each call: base addresses from the environment with
 * built-in fallbacks, API keys through core::lookup_key, the default model and the concurrency
 * limit. provider_for_model routes an id by its prefix. api_key_variable names the setting that
 * holds each provider's key, so has_api_key and the key getters look up the same names.
 */
#include "llm/settings.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace llm {

namespace {

// A blank setting falls back to the default, and every trailing slash is removed (a value ending
// "//" loses both), so paths can be appended with a single "/".
std::string base_url(const char* setting, const char* fallback) {
    std::string url = core::env_or(setting, "");
    if (core::utf8::trim(url).empty()) url = fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A missing key and a blank key both throw the given message; a present key is returned trimmed.
std::string require_key(const char* name, const char* missing_message) {
    auto key = core::lookup_key(name);
    if (!key || core::utf8::trim(*key).empty()) throw core::UserFacingError(missing_message);
    return std::string(core::utf8::trim(*key));
}

}  // namespace

const char* provider_name(Provider provider) {
    switch (provider) {
        case Provider::ANTHROPIC:
            return "anthropic";
        case Provider::OPENAI:
            return "openai";
        case Provider::GOOGLE:
            return "google";
    }
    // Reached only for a value outside the enum, which is named like the Google case.
    return "google";
}

// Prefixes are tested in order and are case-sensitive; any unmatched id, an empty one included,
// goes to Google.
Provider provider_for_model(std::string_view id) {
    if (id.starts_with("claude-")) return Provider::ANTHROPIC;
    if (id.starts_with("gpt-") || id.starts_with("o1") || id.starts_with("o3") || id.starts_with("o4")) {
        return Provider::OPENAI;
    }
    return Provider::GOOGLE;
}

std::string anthropic_base_url() {
    return base_url("QUILLON_ANTHROPIC_BASE_URL", "https://api.anthropic.com");
}
std::string openai_base_url() {
    return base_url("QUILLON_OPENAI_BASE_URL", "https://api.openai.com");
}
std::string gemini_base_url() {
    return base_url("QUILLON_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com");
}

std::string default_model_name() {
    std::string model = core::env_or("LLM_MODEL", "");
    // A blank LLM_MODEL counts as unset; a non-blank one is returned untrimmed.
    return core::utf8::trim(model).empty() ? std::string(FALLBACK_MODEL) : model;
}

std::string resolve_model_name(const std::string& model_name) {
    // Only an empty string takes the default; a blank one is passed through unchanged.
    return model_name.empty() ? default_model_name() : model_name;
}

const char* api_key_variable(Provider provider) {
    switch (provider) {
        case Provider::ANTHROPIC:
            return "ANTHROPIC_API_KEY";
        case Provider::OPENAI:
            return "OPENAI_API_KEY";
        case Provider::GOOGLE:
            return "GEMINI_API_KEY";
    }
    return "GEMINI_API_KEY";
}

bool has_api_key(Provider provider) {
    const auto key = core::lookup_key(api_key_variable(provider));
    return key && !core::utf8::trim(*key).empty();
}

std::string anthropic_api_key() {
    return require_key("ANTHROPIC_API_KEY",
                       "ANTHROPIC_API_KEY environment variable not set, and anthropic_api_key not found in "
                       "keys.txt. Add your Anthropic API key to enable Claude tiers.");
}

std::string openai_api_key() {
    return require_key(
        "OPENAI_API_KEY",
        "OPENAI_API_KEY environment variable not set, and openai_api_key not found in keys.txt. "
        "Add your OpenAI API key to enable GPT tiers.");
}

std::string gemini_api_key() {
    return require_key(
        "GEMINI_API_KEY",
        "GEMINI_API_KEY environment variable not set, and gemini_api_key not found in keys.txt");
}

std::size_t claude_max_concurrent_requests() {
    const long long n = core::env_int("CLAUDE_MAX_CONCURRENT_REQUESTS", 8);
    // Zero or negative values clamp to 1; the default is 8.
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace llm
