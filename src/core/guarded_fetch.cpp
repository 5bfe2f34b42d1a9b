// core/guarded_fetch.cpp — redirects followed hop by hop, each hop's host resolved, checked and
// pinned before core::http_request connects (which checks the socket address once more).
#include "core/guarded_fetch.h"

#include <array>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "core/config.h"
#include "core/http_client.h"
#include "core/utf8.h"

namespace core {

namespace {

bool ipv4_public(const std::array<unsigned char, 4>& a) {
    const auto in = [&](unsigned prefix_a, unsigned prefix_b, int bits) {
        const unsigned v = (unsigned(a[0]) << 24) | (unsigned(a[1]) << 16) | (unsigned(a[2]) << 8) | a[3];
        const unsigned p = (prefix_a << 24) | (prefix_b << 16);
        // Guards bits 0, since shifting a 32-bit value by 32 is undefined.
        const unsigned mask = bits == 0 ? 0u : ~0u << (32 - bits);
        return (v & mask) == (p & mask);
    };
    if (in(0, 0, 8)) return false;       // "this network", unspecified
    if (in(10, 0, 8)) return false;      // private
    if (in(100, 64, 10)) return false;   // shared address space (carrier NAT)
    if (in(127, 0, 8)) return false;     // loopback
    if (in(169, 254, 16)) return false;  // link-local, cloud metadata
    if (in(172, 16, 12)) return false;   // private
    if (a[0] == 192 && a[1] == 0 && (a[2] == 0 || a[2] == 2)) return false;  // protocol assignments, docs
    if (in(192, 168, 16)) return false;                                      // private
    if (in(198, 18, 15)) return false;                                       // benchmarking
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;              // documentation
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;               // documentation
    if (a[0] >= 224) return false;                                           // multicast, reserved, broadcast
    return true;
}

// Judges the raw 16 bytes of the address by prefix.
bool ipv6_public(const in6_addr& addr) {
    const unsigned char* b = addr.s6_addr;
    static constexpr unsigned char zeros[16] = {0};
    // IPv4-mapped (::ffff:a.b.c.d) and NAT64 (64:ff9b::a.b.c.d): judge the IPv4 address inside.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
        return ipv4_public({b[12], b[13], b[14], b[15]});
    }
    if (std::memcmp(b, zeros, 12) == 0) return false;         // ::, ::1 and the old IPv4-compatible form
    if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // old site-local fec0::/10
    if (b[0] == 0xff) return false;                           // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    return true;
}

// Numeric address of a literal host ("10.0.0.1", "::1"), or "" when the host is a name.
std::string numeric_literal(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return host;
    return {};
}

// Resolves through getaddrinfo and returns textual addresses in resolver order without duplicates.
// A lookup failure yields an empty list, which the caller reports as a DNS error.
std::vector<std::string> system_resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        const void* src = nullptr;
        if (ai->ai_family == AF_INET) {
            src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        } else if (ai->ai_family == AF_INET6) {
            src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        }
        if (src != nullptr && inet_ntop(ai->ai_family, src, buf, sizeof buf) != nullptr) {
            std::string text = buf;
            bool seen = false;
            for (const auto& a : out) seen = seen || a == text;
            if (!seen) out.push_back(std::move(text));
        }
    }
    freeaddrinfo(found);
    return out;
}

// Owns a libcurl URL handle; get returns "" for any part curl cannot supply.
struct UrlHandle {
    CURLU* u = curl_url();
    ~UrlHandle() {
        if (u != nullptr) curl_url_cleanup(u);
    }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    std::string get(CURLUPart part, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
        std::string out = text;
        curl_free(text);
        return out;
    }
};

constexpr const char* MALFORMED_ADDRESS = "malformed address";

struct Target {
    std::string url;   // normalised full address
    std::string host;  // lower-case, IPv6 without brackets
    int port = 0;
};

// Parses `location` (absolute, or relative to `base` when base is not empty). Empty error on success.
std::string parse_target(const std::string& base, const std::string& location, Target& out) {
    UrlHandle h;
    if (h.u == nullptr) return "out of memory";
    // Setting base first makes a relative location resolve against the current address.
    if (!base.empty() && curl_url_set(h.u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return MALFORMED_ADDRESS;
    if (curl_url_set(h.u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return MALFORMED_ADDRESS;
    }
    const std::string scheme = utf8::ascii_lower(h.get(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") return "only http and https addresses are fetched";
    std::string host = utf8::ascii_lower(h.get(CURLUPART_HOST));
    // "[::1]" becomes "::1", the form inet_pton and the allow list comparison expect.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return MALFORMED_ADDRESS;
    const std::string port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // CURLU_DEFAULT_PORT fills in the scheme's port; the 443/80 fallback covers an empty answer.
    out.port = port.empty() ? (scheme == "https" ? 443 : 80) : std::atoi(port.c_str());
    out.host = std::move(host);
    out.url = h.get(CURLUPART_URL);
    return {};
}

FetchErrorKind classify(const HttpClientResponse& r) {
    // The refused and timeout flags outrank the curl code, whatever that code is.
    if (r.connect_refused) return FetchErrorKind::REFUSED;
    if (r.timed_out) return FetchErrorKind::TIMEOUT;
    switch (static_cast<CURLcode>(r.curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return FetchErrorKind::DNS;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return FetchErrorKind::CONNECT;
        default:
            return FetchErrorKind::OTHER;
    }
}

// Names that always mean this machine, whatever a resolver says (curl never asks DNS for them).
bool is_loopback_name(const std::string& host) {
    // The length checks need at least one character before ".localhost", so "a.localhost" matches
    // but ".localhost" alone does not.
    const std::string_view h = host;
    return h == "localhost" || h == "localhost." || (h.size() > 10 && h.ends_with(".localhost")) ||
           (h.size() > 11 && h.ends_with(".localhost."));
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Comma-separated, trimmed and lower-cased, empties dropped: "Example.com, ,[::1]:8080" gives
// "example.com" and "[::1]:8080". The "<=" bound keeps the entry after the last comma.
std::vector<std::string> FetchPolicy::parse_allow_hosts(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string entry = utf8::ascii_lower(utf8::trim(text.substr(start, comma - start)));
        if (!entry.empty()) out.push_back(entry);
        start = comma + 1;
    }
    return out;
}

FetchPolicy FetchPolicy::from_environment() {
    FetchPolicy p;
    p.allow_hosts = parse_allow_hosts(env_or("QUILLON_FETCH_ALLOW_HOSTS", ""));
    return p;
}

// An entry matches the bare host, host:port, [host]:port or [host]. Example: host "::1" on port
// 8080 matches "[::1]:8080" or "[::1]", but a port entry never matches another port.
bool FetchPolicy::host_allowed(const std::string& host, int port) const {
    const std::string h = utf8::ascii_lower(host);
    const std::string with_port = h + ":" + std::to_string(port);
    const std::string bracketed = "[" + h + "]:" + std::to_string(port);
    for (const auto& entry : allow_hosts) {
        if (entry == h || entry == with_port || entry == bracketed || entry == "[" + h + "]") return true;
    }
    return false;
}

bool is_public_address(const std::string& numeric_address) {
    in_addr v4{};
    if (inet_pton(AF_INET, numeric_address.c_str(), &v4) == 1) {
        std::array<unsigned char, 4> a{};
        std::memcpy(a.data(), &v4.s_addr, 4);
        return ipv4_public(a);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, numeric_address.c_str(), &v6) == 1) return ipv6_public(v6);
    // Text that is neither IPv4 nor IPv6 counts as not public.
    return false;
}

std::string FetchResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string{} : it->second;
}

// One deadline covers every hop. Each hop runs hop_check, refuses loopback names, resolves,
// requires every address to be public unless the host is allowed, then connects pinned to exactly
// those addresses; a redirect repeats the loop with the new target.
FetchResponse guarded_fetch(const FetchRequest& request, const FetchPolicy& policy) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + request.timeout;
    FetchResponse out;
    // Any method other than "head", in any case, is sent as GET.
    std::string method = utf8::ascii_lower(request.method) == "head" ? "HEAD" : "GET";
    // Records the kind and message and returns what was gathered so far (final_url, and for later
    // failures status, headers and body).
    const auto fail = [&](FetchErrorKind kind, std::string why) {
        out.error_kind = kind;
        out.error = std::move(why);
        return out;
    };

    Target target;
    if (auto why = parse_target("", request.url, target); !why.empty()) {
        out.final_url = request.url;
        // Parse errors other than a malformed address (a scheme refusal, out of memory) are
        // reported as REFUSED.
        return fail(why == MALFORMED_ADDRESS ? FetchErrorKind::MALFORMED : FetchErrorKind::REFUSED, why);
    }
    for (int hop = 0;; ++hop) {
        out.final_url = target.url;
        if (request.hop_check) {
            if (std::string why = request.hop_check(target.url); !why.empty()) {
                return fail(FetchErrorKind::REFUSED, std::move(why));
            }
        }
        const bool allowed_host = policy.host_allowed(target.host, target.port);
        // Listing the host in allow_hosts is the only way past this check for loopback names.
        if (!allowed_host && is_loopback_name(target.host)) {
            return fail(FetchErrorKind::REFUSED, "address not allowed: " + target.host);
        }
        std::vector<std::string> addresses;
        if (std::string literal = numeric_literal(target.host); !literal.empty()) {
            addresses.push_back(literal);
        } else {
            addresses = policy.resolver ? policy.resolver(target.host) : system_resolve(target.host);
            if (addresses.empty()) return fail(FetchErrorKind::DNS, "Could not resolve host: " + target.host);
        }
        // Every resolved address must be public, not just the first, since the client may connect
        // to any of them.
        if (!allowed_host) {
            for (const auto& a : addresses) {
                if (!is_public_address(a)) {
                    return fail(FetchErrorKind::REFUSED,
                                "address not allowed: " + target.host + " (" + a + ")");
                }
            }
        }
        // The remaining time of the shared deadline bounds both the connect and the whole hop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(FetchErrorKind::TIMEOUT, "Timeout was reached");

        HttpClientRequest hop_request;
        hop_request.method = method;
        hop_request.url = target.url;
        hop_request.headers = request.headers;
        hop_request.user_agent = request.user_agent;
        hop_request.follow_redirects = false;
        hop_request.connect_timeout = left;
        hop_request.total_timeout = left;
        // Builds a libcurl resolve entry "host:port:A,[B]" (IPv6 in brackets) so the client
        // connects only to the addresses checked above instead of resolving again. Literal hosts
        // need no entry.
        if (numeric_literal(target.host).empty()) {
            std::string pin = target.host + ":" + std::to_string(target.port) + ":";
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                if (i > 0) pin += ",";
                pin += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
            }
            hop_request.resolve.push_back(pin);
        }
        // Checks the address of the real socket once more; allowed_host is captured by value.
        hop_request.allow_connect = [allowed_host](const std::string& address) {
            return allowed_host || is_public_address(address);
        };
        std::string body;
        bool truncated = false;
        const std::size_t cap = request.max_body_bytes;
        // Keeps at most cap bytes. When a chunk overflows, the part that fits is kept, truncated
        // is set and returning false asks the client to abort: with cap 10, 8 bytes held and a
        // 5-byte chunk, 2 bytes are kept.
        hop_request.on_body = [&](std::string_view chunk) {
            const std::size_t room = cap - body.size();
            body.append(chunk.substr(0, room));
            if (chunk.size() > room) {
                truncated = true;
                return false;
            }
            return true;
        };

        HttpClientResponse res = http_request(hop_request);
        out.status = res.status;
        out.headers = std::move(res.headers);
        out.body = std::move(body);
        out.truncated = truncated;
        // An abort caused by the size cap is not an error, so the truncated body is returned as a
        // normal answer.
        if (!res.error.empty() && !(truncated && res.aborted)) {
            const FetchErrorKind kind = classify(res);
            // A REFUSED result, from allow_connect rejecting the socket address, reports the host
            // instead of the client's text.
            return fail(kind,
                        kind == FetchErrorKind::REFUSED ? "address not allowed: " + target.host : res.error);
        }

        const std::string location = out.header("location");
        // Stops at a non-redirect status, a missing Location, or once max_redirects redirects were
        // followed; with max_redirects 0 the first redirect response is returned as it stands.
        if (!is_redirect(out.status) || location.empty() || hop >= request.max_redirects) return out;
        Target next;
        // Location is resolved against the current address, so relative redirects work.
        if (auto why = parse_target(target.url, location, next); !why.empty()) {
            out.final_url = location;
            return fail(why == MALFORMED_ADDRESS ? FetchErrorKind::MALFORMED : FetchErrorKind::REFUSED, why);
        }
        target = std::move(next);
        ++out.redirects;
        // Only 303 switches to GET; 301, 302, 307 and 308 keep the method, so HEAD stays HEAD.
        if (out.status == 303) method = "GET";
    }
}

}  // namespace core
