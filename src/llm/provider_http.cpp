/*
 * Runs the HTTP exchanges of the provider calls through core::http_request and turns each failed
 * one into a ProviderError whose text has the key masked. make_request builds the shared request.
 * post_sse streams a 2xx body into an SseReader and keeps up to 64 KiB of a non-2xx body, while
 * send waits for the whole body under a total time-out. Both check in a fixed order: first a
 * handler exception, then a non-2xx status, then a transport failure (status 0 or an error text).
 * So a status that arrived wins over a broken transfer.
 */
#include "llm/provider_http.h"

#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "core/utf8.h"

namespace llm::detail {

namespace {

// Cap on the non-2xx body kept for the error text; bytes past it are dropped while the transfer
// still runs on.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

bool is_success(int status) {
    return status >= 200 && status < 300;
}

core::HttpClientRequest make_request(const Exchange& exchange, bool get) {
    core::HttpClientRequest req;
    req.method = get ? "GET" : "POST";
    req.url = exchange.url;
    req.headers = exchange.headers;
    if (!get) {
        req.body = exchange.body;
        // Content-Type is appended after the caller's headers, and only for a POST.
        req.headers.emplace_back("Content-Type", exchange.content_type);
    }
    req.follow_redirects = false;
    // A transfer averaging under 1 byte per second for read_timeout is cut, which is how a silent
    // stream times out.
    req.low_speed_bytes = 1;
    req.low_speed_time = exchange.read_timeout;
    return req;
}

}  // namespace

// Each search restarts just past the inserted mask, so a mask that contains the secret is never
// rescanned. An empty secret returns the text unchanged.
std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    const std::string masked = core::mask_secret(secret);
    for (auto pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + masked.size())) {
        text.replace(pos, secret.size(), masked);
    }
    return text;
}

// Only a whole-string number after trimming is accepted: "2.5" gives 2.5, while "2s", "-1", "inf"
// or an HTTP date give nullopt.
std::optional<double> parse_retry_after(const std::string& value) {
    const std::string text(core::utf8::trim(value));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
    return seconds;
}

ProviderError status_error(int status, const std::multimap<std::string, std::string>& headers,
                           const std::string& body, const std::string& secret) {
    ProviderError::Details d;
    d.status = status;
    d.kind = error_kind_for_status(status);
    // Only the first value under the exact lower-case key is read.
    if (auto it = headers.find("retry-after"); it != headers.end())
        d.retry_after = parse_retry_after(it->second);
    // The body is trimmed and the key masked after the text is built, so a key echoed back by the
    // server is hidden too, e.g. "Error code: 429 - {...}".
    std::string text = "Error code: " + std::to_string(status) + " - " + std::string(core::utf8::trim(body));
    return ProviderError(redact(std::move(text), secret), std::move(d));
}

ProviderError transport_error(const core::HttpClientResponse& response, const std::string& secret) {
    ProviderError::Details d;
    d.transport = true;
    d.timed_out = response.timed_out;
    d.kind = response.timed_out ? "APITimeoutError" : "APIConnectionError";
    std::string text = (response.timed_out ? "Request timed out: " : "Connection error: ") + response.error;
    return ProviderError(redact(std::move(text), secret), std::move(d));
}

core::HttpClientResponse post_sse(const Exchange& exchange,
                                  const std::function<void(const SseEvent&)>& on_event) {
    core::HttpClientRequest req = make_request(exchange, false);
    int status = 0;
    std::string error_body;
    std::exception_ptr handler_error;
    SseReader reader([&](const SseEvent& e) { on_event(e); });

    // The status is stored as soon as headers arrive, so on_body can tell an error body from an
    // event stream.
    req.on_headers = [&](int s, const std::multimap<std::string, std::string>&) {
        status = s;
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        if (!is_success(status)) {
            if (error_body.size() < ERROR_BODY_LIMIT)
                error_body.append(chunk.substr(0, ERROR_BODY_LIMIT - error_body.size()));
            return true;
        }
        // Nothing may be thrown through libcurl: keep the error and stop the transfer.
        try {
            reader.feed(chunk);
            return true;
        } catch (...) {
            handler_error = std::current_exception();
            return false;
        }
    };

    core::HttpClientResponse res = core::http_request(req);
    // A handler exception is rethrown before any status check, so the caller sees its own error
    // rather than the aborted transfer.
    if (handler_error) std::rethrow_exception(handler_error);
    if (res.status != 0 && !is_success(res.status))
        throw status_error(res.status, res.headers, error_body, exchange.secret);
    if (!res.error.empty() || res.status == 0) throw transport_error(res, exchange.secret);
    // Reached only after a 2xx transfer with no error; it delivers a last event not followed by a
    // blank line and may throw from on_event.
    reader.finish();
    return res;
}

core::HttpClientResponse send(const Exchange& exchange, bool get) {
    core::HttpClientRequest req = make_request(exchange, get);
    // Unlike post_sse, the whole exchange is bounded here, e.g. a 180 s read_timeout gives 180000
    // ms.
    req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(exchange.read_timeout);
    core::HttpClientResponse res = core::http_request(req);
    if (res.status != 0 && !is_success(res.status))
        throw status_error(res.status, res.headers, res.body, exchange.secret);
    if (!res.error.empty() || res.status == 0) throw transport_error(res, exchange.secret);
    return res;
}

void wait_seconds(double seconds) {
    if (seconds <= 0) return;
    // Rounds to whole milliseconds: 1.2345 s sleeps 1235 ms; zero or negative returns at once.
    core::clock().sleep_for(
        std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0))));
}

long long elapsed_ms(core::SteadyTime start) {
    // Measured on core::clock().monotonic() and truncated toward zero.
    return std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().monotonic() - start).count();
}

}  // namespace llm::detail
