// llm/provider_http.h — internal to the gateway: the HTTP exchange shared by the three providers
// (a streamed POST read as server-sent events, a plain POST, a GET) and the turning of failed
// exchanges into ProviderError with every trace of the key removed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "llm/errors.h"
#include "llm/sse.h"

namespace llm::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Exchange {
    std::string url;
    Headers headers;
    std::string body;
    // A silent connection fails after this long (the read time-out).
    std::chrono::seconds read_timeout{180};
    // The key the request carries, scrubbed from every error text.
    std::string secret;
    // The type of a POST body.
    std::string content_type = "application/json";
};

// POSTs and feeds every event of a successful answer to on_event (exceptions from on_event abort
// the transfer and propagate). Throws ProviderError for a non-2xx answer or a transport failure.
// Returns the response (headers; no body).
core::HttpClientResponse post_sse(const Exchange& exchange,
                                  const std::function<void(const SseEvent&)>& on_event);

// POSTs (or GETs when body is empty and `get` is true) and returns the 2xx response with its body;
// throws ProviderError otherwise.
core::HttpClientResponse send(const Exchange& exchange, bool get = false);

// Replaces every occurrence of secret in text by a masked form.
std::string redact(std::string text, const std::string& secret);

// The error for a non-2xx answer: "Error code: <status> - <body>", kind by status, Retry-After.
ProviderError status_error(int status, const std::multimap<std::string, std::string>& headers,
                           const std::string& body, const std::string& secret);
// The error for a transfer that broke ("Connection error: ..." or "Request timed out: ...").
ProviderError transport_error(const core::HttpClientResponse& response, const std::string& secret);

// Retry-After in seconds when present, numeric and not negative.
std::optional<double> parse_retry_after(const std::string& value);

// Sleeps on core::clock().
void wait_seconds(double seconds);
long long elapsed_ms(core::SteadyTime start);

}  // namespace llm::detail
