// llm/requests.h — the provider request bodies, shared by the live gateway (which adds streaming)
// and the provider batch layer (which submits them unchanged).
//
// Model ids may carry suffixes after a colon: Claude ids ":thinking", ":thinking:<effort>" or
// ":thinking:<budget>"; OpenAI ids ":<reasoning effort>". The builders strip them and return the id
// actually sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace llm {

// The system text of every Anthropic and OpenAI call.
extern const std::string AGENT_SYSTEM_TEXT;

inline constexpr int DEFAULT_MAX_TOKENS = 32000;
inline constexpr int DEFAULT_THINKING_BUDGET = 5000;
// Smallest prefix (estimated tokens) worth a one-hour cache write, by model family.
inline constexpr long long CACHE_MIN_TOKENS_HAIKU = 4096;
inline constexpr long long CACHE_MIN_TOKENS_OPUS = 4096;
inline constexpr long long CACHE_MIN_TOKENS_SONNET = 1024;

struct ClaudeRequest {
    std::string model;  // the id sent, suffixes removed
    core::Json body;    // non-streaming
    bool prefix_cached = false;
};

struct OpenAiRequest {
    std::string model;
    core::Json body;  // non-streaming
    std::optional<std::string> reasoning_effort;
};

ClaudeRequest build_claude_request(const std::string& prompt, const std::string& model_name,
                                   std::optional<double> temperature = std::nullopt,
                                   const std::optional<std::string>& cacheable_prefix = std::nullopt,
                                   std::optional<int> max_tokens = std::nullopt,
                                   bool prefix_cache_reusable = true);

OpenAiRequest build_openai_request(const std::string& prompt, const std::string& model_name,
                                   std::optional<double> temperature = std::nullopt,
                                   const std::optional<std::string>& cacheable_prefix = std::nullopt,
                                   std::optional<int> max_tokens = std::nullopt);

// Legacy Claude models take a thinking-token budget; every other Claude model takes adaptive
// thinking with an effort level. A trailing "-YYYYMMDD" is ignored.
bool is_legacy_claude_model(std::string_view model);
// A thinking budget as an adaptive effort: <4000 low, <10000 medium, <24000 high, else xhigh.
std::string effort_for_budget(long long budget);
// The smallest cacheable prefix of the model, in estimated tokens.
long long cache_min_tokens(std::string_view model);
// Characters / 4, at least 1.
long long estimated_prefix_tokens(std::string_view prefix);
// Whether the prefix is sent with a one-hour cache mark.
bool should_cache_prefix(std::string_view model, const std::optional<std::string>& prefix, bool reusable);
// OpenAI models that take a reasoning effort and no temperature ("gpt-5...", "o1...").
bool is_openai_reasoning_model(std::string_view model);
// The user text with an optional shared prefix ahead of it: "<prefix>\n\n<prompt>".
std::string join_prefix(const std::optional<std::string>& prefix, const std::string& prompt);

}  // namespace llm
