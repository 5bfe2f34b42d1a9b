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
    // this is the "read" time-out of a streaming call. The rate is curl's running average over
    // the last few seconds, so a stall right after a burst is noticed once the average drops.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    bool verify_tls = true;
    // Keep the connection open afterwards so this thread's next call to the same host reuses it
    // (saves TCP and TLS set-up on repeated calls). Off by default: an idle kept-alive connection
    // holds a socket, and a server waiting on it may be slow to shut down.
    bool keep_alive = false;
    std::string user_agent = "Quillon/0.1";

    // Called once the status line and headers of the final answer are in (not for redirects that
    // are followed, nor for 1xx interim answers); return false to abort. Exceptions thrown by
    // either callback stop the transfer and propagate out of http_request.
    std::function<bool(int status, const std::multimap<std::string, std::string>& headers)> on_headers;
    // Called for every body chunk as it arrives; return false to abort. When set, the body is not
    // collected in the response.
    std::function<bool(std::string_view chunk)> on_body;

    // Connection guard (used by core/guarded_fetch.h). `resolve` pins host names to addresses
    // ("host:port:addr[,addr...]", curl's CURLOPT_RESOLVE form). When `allow_connect` is set it is
    // asked about the numeric address of every socket before it connects; false refuses that
    // socket. A guarded request uses a handle of its own, a fresh connection and no proxy, so the
    // address tested is the one actually connected to.
    std::vector<std::string> resolve;
    std::function<bool(const std::string& address)> allow_connect;
};

struct HttpClientResponse {
    int status = 0;  // 0 when no HTTP answer arrived
    // Header names lower-cased; the headers of the final answer after redirects.
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string effective_url;
    // Why the exchange did not complete (empty when it did): curl's message, e.g. "Timeout was
    // reached" or "Couldn't connect to server". Also set when a time-out, a callback or the
    // redirect cap stopped an answer part-way; `status` then keeps the code that had arrived.
    std::string error;
    // curl's longer description of the same failure (host, port, bytes received), for logs.
    std::string error_detail;
    bool timed_out = false;
    bool aborted = false;          // a callback returned false
    bool connect_refused = false;  // allow_connect refused an address
    int curl_code = 0;             // curl's result code (0 when the exchange completed)

    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    // First header value by lower-case name, or "".
    std::string header(const std::string& lower_name) const;
};

// Performs the request. Never throws for network or HTTP failures: they are reported in the response.
// Only http and https URLs are fetched, also when following redirects. Each thread keeps its own
// connection cache, used by requests that set keep_alive.
HttpClientResponse http_request(const HttpClientRequest& request);

// Percent-encodes a query component: everything but A-Z a-z 0-9 "-._~" (a space becomes "%20").
std::string url_encode(std::string_view s);
// Decodes %XX escapes; malformed escapes are kept as written and "+" is left as it is.
std::string url_decode(std::string_view s);

}  // namespace core
