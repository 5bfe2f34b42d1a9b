// core/guarded_fetch.h — the one way to fetch an address that a model or a web page wrote.
//
// Such addresses must not reach this server's own network: a fetch goes only to http and https
// addresses (on the first request and on every redirect hop, followed here one by one), never to a
// loopback, private, link-local (cloud metadata), multicast, reserved or unspecified address. The
// check is made on the addresses the host name resolves to, those addresses are pinned for the
// connection, and the address of every socket is checked again just before it connects. Bodies are
// capped (after content decoding) and the time-out is one deadline for all hops together.
//
// QUILLON_FETCH_ALLOW_HOSTS (comma-separated "host" or "host:port" entries, empty by default) names
// hosts that may be reached although their address is private; tests use it to reach their fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

struct FetchPolicy {
    // Lower-case "host" (any port) or "host:port" entries reachable although private.
    std::vector<std::string> allow_hosts;
    // Resolves a host name to numeric addresses (empty = unknown host). Unset: the system resolver.
    // Tests install one so that "a host resolving to 10.0.0.1" needs no real name server.
    std::function<std::vector<std::string>(const std::string& host)> resolver;

    // allow_hosts from QUILLON_FETCH_ALLOW_HOSTS, the system resolver.
    static FetchPolicy from_environment();
    // Parses the setting's text ("a.example, 127.0.0.1:8080").
    static std::vector<std::string> parse_allow_hosts(std::string_view text);
    bool host_allowed(const std::string& host, int port) const;
};

// True for an address that may be fetched from: not loopback, private (RFC 1918, unique local,
// shared 100.64/10), link-local, multicast, reserved, documentation or unspecified. IPv4-mapped
// and NAT64 IPv6 addresses are judged by the IPv4 address inside. Text that is no numeric address
// is not public.
bool is_public_address(const std::string& numeric_address);

struct FetchRequest {
    std::string method = "GET";  // "GET" or "HEAD"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;  // set by the caller (each caller has its own)
    // One deadline for the whole exchange, every redirect hop included.
    std::chrono::milliseconds timeout{10000};
    // At most this many bytes of the (decoded) body are kept; the transfer stops there and the
    // answer is marked truncated.
    std::size_t max_body_bytes = 2 * 1024 * 1024;
    int max_redirects = 5;
    // Optional gate of the caller, asked for the first address and for every redirect target
    // (absolute URL text) before it is resolved: "" lets it through, any other text refuses the
    // hop with that text as the error.
    std::function<std::string(const std::string& url)> hop_check;
};

enum class FetchErrorKind {
    NONE,
    REFUSED,    // not http(s), or an address that must not be reached
    MALFORMED,  // the address cannot be parsed (the first one, or a redirect's Location)
    DNS,        // the host name did not resolve
    CONNECT,    // no connection (refused, reset, TLS failure ...)
    TIMEOUT,    // the deadline passed
    OTHER,      // any other transfer failure
};

struct FetchResponse {
    int status = 0;                                   // 0 when no HTTP answer arrived
    std::multimap<std::string, std::string> headers;  // of the last answer, names lower-cased
    std::string body;
    std::string final_url;   // the address of the last hop
    int redirects = 0;       // redirect hops followed
    bool truncated = false;  // the body was longer than max_body_bytes
    FetchErrorKind error_kind = FetchErrorKind::NONE;
    std::string error;  // why it failed, for messages and logs ("" when an answer arrived)

    bool failed() const { return error_kind != FetchErrorKind::NONE; }
    bool ok() const { return !failed() && status >= 200 && status < 300; }
    std::string header(const std::string& lower_name) const;
};

// Fetches with the rules above. Never throws for network or HTTP failures. A redirect answer
// (301, 302, 303, 307, 308 with a Location) is followed up to max_redirects times (303 turns into
// GET); when the cap is reached the last redirect answer is returned as it is.
FetchResponse guarded_fetch(const FetchRequest& request,
                            const FetchPolicy& policy = FetchPolicy::from_environment());

}  // namespace core
