// llm/errors.h — failures raised by the language-model gateway.
//
// BatchPending (a call was handed to a provider queue) extends core::BatchPending with the queue
// handle and the stage name; every catch-all around an agent call lets core::BatchPending through.
// ProviderError is the provider's own failure (HTTP status, transport trouble, an error event in a
// stream); the gateway classifies it and raises a core::UserFacingError with it nested as the cause.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace llm {

// The message of the cancellation error raised between attempts.
inline constexpr const char* CANCELLED_MESSAGE = "Analysis cancelled by user.";

class BatchPending : public core::BatchPending {
  public:
    // `handle` is "<provider>:<batch id>" or "" when a stage is suspended again without a new
    // submission; `agent` is the pipeline stage. An empty message gives
    // "<agent or 'agent'> suspended waiting on batch <handle>".
    BatchPending(std::string handle, std::string agent, const std::string& message = "");
    const std::string& handle() const { return handle_; }
    const std::string& agent() const { return agent_; }

  private:
    std::string handle_;
    std::string agent_;
};

class ProviderError : public std::runtime_error {
  public:
    struct Details {
        int status = 0;                 // HTTP status; 0 when no answer arrived or it came in a stream
        std::string kind = "APIError";  // "RateLimitError", "APIConnectionError", ...
        bool transport = false;         // connection failure, cut stream or time-out
        bool timed_out = false;
        std::optional<double> retry_after;  // seconds from the Retry-After header
    };
    ProviderError(const std::string& message, Details details)
        : std::runtime_error(message), details_(std::move(details)) {}
    int status() const { return details_.status; }
    const std::string& kind() const { return details_.kind; }
    bool transport() const { return details_.transport; }
    bool timed_out() const { return details_.timed_out; }
    const std::optional<double>& retry_after() const { return details_.retry_after; }
    // Whether another attempt may succeed: the connection failed or was cut, or the provider was
    // rate-limited, overloaded or unavailable (HTTP 408, 429, 5xx, or a transient error kind).
    bool transient() const;

  private:
    Details details_;
};

// The error kind named after the HTTP status of a provider answer ("BadRequestError" for 400, ...).
std::string error_kind_for_status(int status);

// The kind of a provider's answer that says it is busy rather than giving a result.
inline constexpr const char* OVERLOADED_KIND = "OverloadedError";

// Whether a kind names a passing condition: rate limits, overloads, unavailability, time-outs and
// connection failures, in each provider's own words ("RateLimitError", "overloaded_error",
// "UNAVAILABLE", ...).
bool is_transient_kind(std::string_view kind);

// Whether the error or any cause nested in it is a transient ProviderError.
bool is_transient_error(std::exception_ptr error);

}  // namespace llm
