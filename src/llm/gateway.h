// llm/gateway.h — the one entry point of every language-model call.
//
// call_llm routes a model id to its provider (Anthropic for "claude-", OpenAI for "gpt-"/"o1"/"o3"/
// "o4", Google otherwise), streams the answer, retries transient failures with back-off on
// core::clock(), records tokens and cost (llm/usage.h) and returns the text without code fences.
// Failures arrive as core::UserFacingError with the provider's error nested as the cause;
// core::CancellationError and core::BatchPending pass through untouched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace llm {

struct CallOptions {
    std::string model_name;  // "" = LLM_MODEL, else "gemini-1.5-flash"
    std::optional<double> temperature;
    // A JSON schema for the answer; honoured on Google models only. Must outlive the call.
    const core::Json* response_schema = nullptr;
    // A long shared text sent ahead of the prompt (cached on Anthropic when it pays).
    std::optional<std::string> cacheable_prefix;
    // Output ceiling; honoured on Anthropic and OpenAI only.
    std::optional<int> max_tokens;
    // Whether a later call of this run will read the cache this call would write (Anthropic only).
    bool prefix_cache_reusable = true;
};

std::string call_llm(const std::string& prompt, const CallOptions& options = {});

// One document or image with a prompt, to a Google model. No fence stripping, hooks or batch hook;
// after the last attempt the provider's own error is raised unchanged.
std::string call_llm_with_file(const std::string& prompt, std::string_view file_bytes,
                               const std::string& mime_type, const std::string& model_name = "");

// User-facing failure texts.
namespace messages {
inline constexpr const char* CLAUDE_RATE_LIMITED =
    "The AI service is busy with too many requests right now. Please wait a few minutes and try again.";
inline constexpr const char* CLAUDE_OVERLOADED =
    "The AI service is temporarily busy. Please try again in a few minutes.";
inline constexpr const char* CLAUDE_TRANSIENT =
    "The connection to the AI service was unstable. Please check your network and try again. If this keeps "
    "happening, contact the admin.";
inline constexpr const char* CLAUDE_RETRYABLE =
    "The AI service was temporarily unavailable. Please try again in a few minutes.";
inline constexpr const char* GENERIC_FAILURE =
    "Something went wrong with the AI service. Please try again. If this keeps happening, contact the admin.";
inline constexpr const char* GEMINI_RETRYABLE =
    "The AI service was busy and our automatic retries didn't succeed. Please try again in a few minutes.";
inline constexpr const char* GEMINI_TRANSIENT =
    "The connection to the AI service kept dropping. Please try again. If this keeps happening, contact the "
    "admin.";
inline constexpr const char* OPENAI_UNAVAILABLE =
    "The AI service was temporarily unavailable. Please try again in a few minutes.";
// "The OpenAI request was rejected (<kind>). This is usually ..."
std::string openai_rejected(const std::string& kind);
}  // namespace messages

// Back-off and time-out constants.
inline constexpr int LLM_MAX_ATTEMPTS = 4;
inline constexpr int FILE_CALL_MAX_ATTEMPTS = 3;
inline constexpr double CLAUDE_RETRY_HARD_CAP_SECONDS = 60.0;
inline constexpr long long MIN_USABLE_MAX_OUT = 4096;

// Full-jitter back-off for retry decision `attempt` (0 first): uniform in [0, min(60, 2 x 2^attempt)] s.
double full_jitter_backoff_seconds(int attempt);

// The output-token repair of an OpenAI rejection: renames or drops an unsupported limit, or lowers
// a too-large one to the largest number in the message that is >= 4096 and below the current value
// (else half the value). Returns false, leaving the body alone, when no repair applies.
bool repair_openai_output_tokens(core::Json& body, std::string_view error_message);

// The process-wide limit on concurrent Anthropic streams.
struct ClaudeSlotStats {
    std::size_t limit = 0;
    std::size_t in_use = 0;
    std::size_t waiting = 0;
};
ClaudeSlotStats claude_slot_stats();
// Changes the limit (at least 1) for later acquisitions; CLAUDE_MAX_CONCURRENT_REQUESTS sets it at
// the first call otherwise.
void set_claude_concurrency_limit(std::size_t limit);

}  // namespace llm
