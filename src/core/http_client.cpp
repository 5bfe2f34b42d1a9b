// core/http_client.cpp — the libcurl client behind core::http_request.
#include "core/http_client.h"

#include <cstring>
#include <exception>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "core/utf8.h"

namespace core {

namespace {

// Runs curl_global_init exactly once per process, before the first handle is made, even when
// several threads send their first request at the same moment; later calls only pass through the
// once_flag.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A per-thread easy handle: curl_easy_reset keeps its connection and DNS caches, so a thread
// that calls the same host again reuses the connection. A nested call from inside a callback
// gets a fresh handle instead.
struct ThreadHandle {
    CURL* handle = nullptr;
    // Set while a lease holds the handle, so a request started from inside one of this thread's
    // callbacks does not reset a handle that is mid-transfer.
    bool busy = false;
    // Runs at thread exit, since the only instance is thread_local; the shared handle lives
    // exactly as long as its thread.
    ~ThreadHandle() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

// Hands out an easy handle for one request: the thread's shared handle when sharing is allowed and
// it is free, otherwise a new handle owned by the lease. Copying is deleted so the busy flag is
// cleared, or the private handle cleaned up, exactly once.
class HandleLease {
  public:
    explicit HandleLease(bool own_handle) {
        thread_local ThreadHandle th;
        if (!own_handle && !th.busy) {
            if (th.handle == nullptr) th.handle = curl_easy_init();
            if (th.handle != nullptr) {
                th.busy = true;
                shared_ = &th;
                handle_ = th.handle;
                // Reset drops every option of the previous request (URL, callbacks, headers) so
                // none of them carries into this one, while the caches stay.
                curl_easy_reset(handle_);
                return;
            }
        }
        // Reached for own_handle, a busy shared handle, or a failed init of the shared one; the
        // result may be null, which http_request checks.
        handle_ = curl_easy_init();
    }
    ~HandleLease() {
        // A shared handle is only released, never cleaned up, so its connection cache survives for
        // the thread's next request.
        if (shared_ != nullptr) {
            shared_->busy = false;
        } else if (handle_ != nullptr) {
            curl_easy_cleanup(handle_);
        }
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    CURL* get() const { return handle_; }

  private:
    ThreadHandle* shared_ = nullptr;
    CURL* handle_ = nullptr;
};

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() {
        if (list != nullptr) curl_slist_free_all(list);
    }
};

// State shared between http_request and the curl callbacks through their user pointer; it lives on
// http_request's stack, so it outlasts curl_easy_perform.
struct Transfer {
    const HttpClientRequest* request = nullptr;
    HttpClientResponse* response = nullptr;
    CURL* handle = nullptr;
    int header_status = 0;  // status of the answer whose headers are being read
    bool headers_delivered = false;
    bool aborted = false;
    bool connect_refused = false;
    std::exception_ptr failure;  // an exception thrown by a callback, rethrown after cleanup

    // Repeats curl's own choice of whether to follow this answer, so its headers are withheld from
    // on_headers only when curl will move on. A negative max_redirects means no cap; with a cap of
    // 10 and 10 hops already taken, the count test fails and this answer counts as final.
    bool is_followed_redirect(int status) const {
        if (!request->follow_redirects) return false;
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
        if (response->headers.find("location") == response->headers.end()) return false;
        long count = 0;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &count);
        return request->max_redirects < 0 || count < request->max_redirects;
    }

    // Hands the final answer's headers to the caller once. Returns false to abort.
    bool deliver_headers() {
        // Delivery can be reached from the blank header line, the first body chunk and the check
        // after perform; the flag keeps on_headers to one call.
        if (headers_delivered) return true;
        headers_delivered = true;
        response->status = header_status;
        if (!request->on_headers) return true;
        try {
            // A false return or an exception makes the calling callback return 0, which curl
            // treats as a write error and ends the transfer.
            if (!request->on_headers(header_status, response->headers)) {
                aborted = true;
                return false;
            }
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
        return true;
    }
};

// Reads up to three digits right after the first space: "HTTP/2 200" gives 200. A non-digit among
// them gives 0, so that header block never counts as a final answer.
int parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    int code = 0;
    for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Trimming removes the CRLF curl leaves on each line, so the blank line that ends a header
    // block arrives as empty.
    const std::string_view line = utf8::trim(std::string_view(data, n));
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins (redirect hop or interim 1xx): forget the previous one's headers.
        t->response->headers.clear();
        t->header_status = parse_status_line(line);
        return n;
    }
    if (line.empty()) {
        const int status = t->header_status;
        // Only the end of a block whose status is 200 or more and that curl will not follow is
        // final; 1xx interim answers and followed redirects pass without delivery. Returning 0
        // stops curl.
        if (status >= 200 && !t->is_followed_redirect(status) && !t->deliver_headers()) return 0;
        return n;
    }
    const auto colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string_view::npos) return n;
    // Names are lower-cased so lookups by lower-case name match; the multimap keeps repeated
    // headers such as several Set-Cookie lines.
    t->response->headers.emplace(utf8::ascii_lower(utf8::trim(line.substr(0, colon))),
                                 std::string(utf8::trim(line.substr(colon + 1))));
    return n;
}

size_t on_body_chunk(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Delivering here makes on_headers run before any body chunk; after the first call it only
    // returns true.
    if (!t->deliver_headers()) return 0;
    // Without a streaming callback the chunk is collected in response.body.
    if (!t->request->on_body) {
        t->response->body.append(data, n);
        return n;
    }
    try {
        if (!t->request->on_body(std::string_view(data, n))) {
            t->aborted = true;
            return 0;
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

// The numeric text of a socket address ("" for families other than IPv4 and IPv6).
std::string address_text(const curl_sockaddr* a) {
    // INET6_ADDRSTRLEN is large enough for the text of either family.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) return buf;
    } else if (a->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) != nullptr) return buf;
    }
    return {};
}

curl_socket_t open_guarded_socket(void* user, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    // Only sockets for the peer connection are offered to the guard; any other kind is refused
    // outright.
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    bool allowed = false;
    try {
        const std::string text = address_text(a);
        // An empty address (unknown family) is refused without asking allow_connect.
        allowed = !text.empty() && t->request->allow_connect(text);
    } catch (...) {
        t->failure = std::current_exception();
        return CURL_SOCKET_BAD;
    }
    if (!allowed) {
        // Recorded so the response can tell a guard refusal from an ordinary connect failure.
        t->connect_refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(a->family, a->socktype, a->protocol);
}

// Compares names without regard to ASCII case, so a caller header spelled "Expect" or "EXPECT"
// counts.
bool has_header(const HttpClientRequest& r, std::string_view lower_name) {
    for (const auto& [name, value] : r.headers) {
        if (utf8::ascii_iequals(name, lower_name)) return true;
    }
    return false;
}

}  // namespace

std::string HttpClientResponse::header(const std::string& lower_name) const {
    // Stored names are lower-cased on arrival, so the argument must be lower-case to match; an
    // absent name gives "".
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string{} : it->second;
}

HttpClientResponse http_request(const HttpClientRequest& request) {
    global_init();
    HttpClientResponse response;
    const bool guarded = static_cast<bool>(request.allow_connect);
    // Guarded and pinned requests take a handle of their own, so their resolve entries and
    // connections stay out of the caches of the thread's shared handle.
    HandleLease lease(guarded || !request.resolve.empty());
    CURL* h = lease.get();
    if (h == nullptr) {
        response.error = "could not create an HTTP client handle";
        return response;
    }

    Transfer t;
    t.request = &request;
    t.response = &response;
    t.handle = h;
    // curl writes its detailed message here during perform, so the buffer must live in this frame
    // until perform returns.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals, which matters when requests run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Addresses come from reports and web pages: never let them reach file:, ftp: or the like.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    // An empty method means GET; the name is upper-cased, so "post" takes the POST branch below.
    const std::string method = [&] {
        std::string m = request.method.empty() ? std::string("GET") : request.method;
        for (char& c : m) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return m;
    }();
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POST always sends a body, even an empty one of size 0; other methods except GET and HEAD
    // send one only when it is non-empty. For example "put" with body "x" becomes a custom PUT
    // with one body byte. curl reads request.body in place, so it must stay unchanged until
    // perform returns.
    if (method != "GET" && method != "HEAD" && (method == "POST" || !request.body.empty())) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    // The list must stay valid until the transfer ends; the guard frees it when this function
    // returns.
    SlistGuard headers;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers.list = curl_slist_append(headers.list, line.c_str());
    }
    // curl would otherwise wait for "100 Continue" before sending bodies above 1 KiB.
    if (!has_header(request, "expect")) headers.list = curl_slist_append(headers.list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    // An empty string makes curl advertise every encoding it supports and decode the body itself;
    // skipped when the caller sets Accept-Encoding.
    if (!has_header(request, "accept-encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    // A total_timeout of 0 means no limit for curl.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                         request.low_speed_bytes > 0 ? request.low_speed_bytes : 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    // Closes the connection after the transfer instead of leaving it in the thread's cache.
    if (!request.keep_alive) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
    // 2 requires the certificate name to match the host; 0 disables that check along with peer
    // verification.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);

    SlistGuard pins;
    for (const auto& entry : request.resolve) pins.list = curl_slist_append(pins.list, entry.c_str());
    if (pins.list != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.list);
    if (guarded) {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
        // A fresh connection makes curl open a socket, so the guard sees every address; an empty
        // proxy turns proxies off, including those from the environment, so the tested address is
        // the server's.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_chunk);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    // Blocks until the transfer ends; every callback runs on this thread before it returns.
    const CURLcode rc = curl_easy_perform(h);

    // Answers without a body (HEAD, 204, empty 200) still show their headers to the caller.
    if (rc == CURLE_OK && !t.headers_delivered && t.header_status >= 200) t.deliver_headers();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // curl's final code replaces the status set during delivery; 0 leaves it as it was.
    if (code > 0) response.status = static_cast<int>(code);
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
        // Copied, since the text belongs to the handle.
        response.effective_url = effective;
    }
    // Rethrown only after the info is read; the lease and the lists are released by their
    // destructors as the exception leaves.
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc != CURLE_OK) {
        response.error = curl_easy_strerror(rc);
        // Falls back to the short message when curl left the buffer empty.
        response.error_detail = errbuf[0] != '\0' ? std::string(errbuf) : response.error;
        response.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
        response.aborted = t.aborted;
        response.connect_refused = t.connect_refused;
        response.curl_code = static_cast<int>(rc);
    }
    return response;
}

// For example "a b" gives "a%20b" and the byte 0xC3 gives "%C3", in upper-case hex; the reserve
// covers the worst case where every byte is escaped.
std::string url_encode(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

std::string url_decode(std::string_view s) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after "%": "%2f" becomes "/", while "%zz" or a "%4" at
        // the end of the text is copied as written.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace core
