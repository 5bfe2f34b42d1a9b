// core/http_client.h — an HTTP client on libcurl: GET/HEAD/POST (any method), redirects,
// per-phase time-outs, streaming body callback, response headers, abort from a callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

struct HttpClientRequest {
    std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, PATCH
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool follow_redirects = true;
    long max_redirects = 10;
    std::chrono::milliseconds connect_timeout{10000};
    // Whole transfer limit (0 = none).
    std::chrono::milliseconds total_timeout{0};
    // Abort when fewer than low_speed_bytes per second arrive for low_speed_time (0 = off);
    // this is the "read" time-out of a streaming call.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    bool verify_tls = true;
    std::string user_agent = "Quillon/0.1";

    // Called once the status line and headers are in; return false to abort.
    std::function<bool(int status, const std::multimap<std::string, std::string>& headers)> on_headers;
    // Called for every body chunk as it arrives; return false to abort. When set, the body is not
    // collected in the response.
    std::function<bool(std::string_view chunk)> on_body;
};

struct HttpClientResponse {
    int status = 0;  // 0 when no HTTP answer arrived
    // Header names lower-cased; the headers of the final answer after redirects.
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string effective_url;
    // Transport failure (empty on any HTTP answer): curl's message, e.g. "Timeout was reached".
    std::string error;
    bool timed_out = false;
    bool aborted = false;  // a callback returned false

    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    // First header value by lower-case name, or "".
    std::string header(const std::string& lower_name) const;
};

// Performs the request. Never throws for network or HTTP failures: they are reported in the response.
HttpClientResponse http_request(const HttpClientRequest& request);

// Percent-encodes a query component.
std::string url_encode(std::string_view s);
std::string url_decode(std::string_view s);

}  // namespace core
