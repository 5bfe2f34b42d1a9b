/*
 * Builds the default BatchPending message, maps HTTP statuses to error-kind names and decides
 * whether a failure is worth another attempt. transient() combines the status and transport flag
 * with is_transient_kind, and is_transient_error applies transient() to each cause in a nested
 * chain.
 */
#include "llm/errors.h"

#include <array>

namespace llm {

namespace {

// An empty agent reads as "agent": with handle "openai:b1" the message is "agent suspended waiting
// on batch openai:b1". A non-empty message is used unchanged.
std::string pending_message(const std::string& handle, const std::string& agent, const std::string& message) {
    if (!message.empty()) return message;
    return (agent.empty() ? std::string("agent") : agent) + " suspended waiting on batch " + handle;
}

}  // namespace

// The base class is built first, so pending_message reads `handle` and `agent` before the member
// initializers move them.
BatchPending::BatchPending(std::string handle, std::string agent, const std::string& message)
    : core::BatchPending(pending_message(handle, agent, message)),
      handle_(std::move(handle)),
      agent_(std::move(agent)) {}

std::string error_kind_for_status(int status) {
    switch (status) {
        case 400:
            return "BadRequestError";
        case 401:
            return "AuthenticationError";
        case 403:
            return "PermissionDeniedError";
        case 404:
            return "NotFoundError";
        case 409:
            return "ConflictError";
        case 422:
            return "UnprocessableEntityError";
        case 429:
            return "RateLimitError";
        default:
            break;
    }
    // Statuses not listed fall through: 5xx becomes InternalServerError, and all others, including
    // 408 and 0, become APIStatusError.
    if (status >= 500) return "InternalServerError";
    return "APIStatusError";
}

bool is_transient_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 16> TRANSIENT_KINDS = {
        // The gateway's own kinds (error_kind_for_status and transport failures).
        "RateLimitError", "InternalServerError", "APIConnectionError", "APITimeoutError", OVERLOADED_KIND,
        // Anthropic and OpenAI error types in a stream or an answer body.
        "overloaded_error", "rate_limit_error", "api_error", "timeout_error", "server_error",
        "rate_limit_exceeded",
        // Google's status names.
        "UNAVAILABLE", "RESOURCE_EXHAUSTED", "DEADLINE_EXCEEDED", "INTERNAL", "ABORTED"};
    for (std::string_view k : TRANSIENT_KINDS) {
        if (kind == k) return true;
    }
    return false;
}

bool ProviderError::transient() const {
    const int s = details_.status;
    return details_.transport || s == 408 || s == 429 || s >= 500 || is_transient_kind(details_.kind);
}

bool is_transient_error(std::exception_ptr error) {
    bool transient = false;
    // The flag only goes from false to true, so any transient ProviderError in the chain makes the
    // result true; other exception types fail the dynamic_cast and are passed over.
    core::for_each_cause(error, 64, [&](const std::exception* e) {
        if (auto* p = dynamic_cast<const ProviderError*>(e); p && p->transient()) transient = true;
        return !transient;
    });
    return transient;
}

}  // namespace llm
