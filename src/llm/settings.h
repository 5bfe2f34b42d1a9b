// llm/settings.h — where the gateway finds its providers: base addresses, keys, the default model
// and the model-id routing rule. Read at every call, so a changed environment or keys.txt applies
// to the next call without a restart.
#pragma once

#include <string>
#include <string_view>

namespace llm {

enum class Provider { ANTHROPIC, OPENAI, GOOGLE };

// "anthropic", "openai" or "google".
const char* provider_name(Provider provider);

// "claude-" -> Anthropic; "gpt-", "o1", "o3", "o4" -> OpenAI; anything else -> Google.
Provider provider_for_model(std::string_view model_id);

// Base addresses without a trailing "/"; paths add the API version ("/v1/messages",
// "/v1/chat/completions", "/v1beta/models/..."). Settings: QUILLON_ANTHROPIC_BASE_URL,
// QUILLON_OPENAI_BASE_URL, QUILLON_GEMINI_BASE_URL; defaults: the public API hosts.
std::string anthropic_base_url();
std::string openai_base_url();
std::string gemini_base_url();

// The model used when a caller names none: LLM_MODEL, else "gemini-1.5-flash".
inline constexpr const char* FALLBACK_MODEL = "gemini-1.5-flash";
std::string default_model_name();
// The argument when non-empty, else default_model_name().
std::string resolve_model_name(const std::string& model_name);

// Provider keys: the environment variable first, then keys.txt. A key missing from both throws
// core::UserFacingError with the operator-facing message naming both places.
std::string anthropic_api_key();
std::string openai_api_key();
std::string gemini_api_key();

// The setting that holds a provider's key ("ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY"),
// and whether it is set (environment or keys.txt, not empty), read afresh like the keys themselves.
const char* api_key_variable(Provider provider);
bool has_api_key(Provider provider);

// Process-wide limit of concurrent Anthropic streams: CLAUDE_MAX_CONCURRENT_REQUESTS (default 8,
// at least 1), read when the first Anthropic call starts.
std::size_t claude_max_concurrent_requests();

}  // namespace llm
