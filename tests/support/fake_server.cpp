/*
 * A loopback HTTP test server on cpp-httplib that records every request and answers from routes
 * that tests register. Each request goes through serve: it is copied into a RecordedRequest and
 * appended to the log, matched newest-first against routes by answer_for, then optionally delayed
 * and written as a plain, truncated or chunked body. One mutex guards routes, the log, the
 * fallback and the in-flight counters, and its condition variable wakes both request waiters and
 * delayed responses. The constructor binds and starts the accept loop on its own thread; stop,
 * also run by the destructor, wakes pending pauses, stops the server and joins that thread.
 */
#include "support/fake_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// ASCII case-insensitive comparison for header names; the size check comes first so std::equal
// never reads past the end of b.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// -1 marks a non-hex character, so form_decode can leave a malformed escape as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes '+' as a space and %XX escapes; a '%' not followed by two hex digits is copied through,
// so "a%2Bb+c" becomes "a+b c" while "100%" stays "100%".
std::string form_decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Headers cpp-httplib adds to every request for its own bookkeeping; they never came from the client.
bool is_internal_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Returns the first header whose name matches case-insensitively, or an empty string when there is
// none; use has_header to tell a missing header from an empty one.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Walks the '&'-separated pairs and decodes each key; the first matching key wins, and a key with
// no '=' yields an empty value. For "a=1&b=x+y", asking for "b" gives "x y".
std::string RecordedRequest::query_param(const std::string& name) const {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        std::size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        if (key == name) return eq == std::string::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // After the last pair pos becomes query.size() + 1, which ends the loop.
        pos = amp + 1;
    }
    return {};
}

// Only status and body are set, so the content type stays at FakeResponse's default.
FakeResponse FakeResponse::json(int status, std::string json_text) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(json_text);
    return r;
}

FakeResponse FakeResponse::text(int status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// The status is left at FakeResponse's default; the pieces are sent as separate chunks,
// chunk_delay apart.
FakeResponse FakeResponse::stream(std::vector<std::string> pieces, std::chrono::milliseconds chunk_delay,
                                  std::string content_type) {
    FakeResponse r;
    r.chunks = std::move(pieces);
    r.chunk_delay = chunk_delay;
    r.content_type = std::move(content_type);
    return r;
}

struct FakeServer::Impl {
    // When handler is empty, answers are returned in order and next indexes the one to use for the
    // next matching request.
    struct Route {
        std::string method;
        std::string path;  // without the trailing "*" when prefix
        bool prefix = false;
        std::vector<FakeResponse> answers;
        std::size_t next = 0;
        FakeHandler handler;
    };

    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mu;
    mutable std::condition_variable cv;  // request arrivals and stop
    std::vector<Route> routes;
    std::vector<RecordedRequest> recorded;
    FakeResponse fallback = FakeResponse::json(404, R"({"error": "no fake route"})");
    bool stopping = false;
    std::atomic<bool> stopped{false};
    std::size_t in_flight = 0;      // requests being answered (their delay included)
    std::size_t max_in_flight = 0;  // the most at any moment since the start or the last reset

    // Sleeps for `d` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) return true;
        std::unique_lock<std::mutex> lock(mu);
        return !cv.wait_for(lock, d, [&] { return stopping; });
    }

    void add_route(const std::string& method, const std::string& path, std::vector<FakeResponse> answers,
                   FakeHandler handler) {
        Route r;
        r.method = method;
        r.prefix = !path.empty() && path.back() == '*';
        r.path = r.prefix ? path.substr(0, path.size() - 1) : path;
        r.answers = std::move(answers);
        r.handler = std::move(handler);
        std::lock_guard<std::mutex> lock(mu);
        // A route with the same method, path and prefix flag is replaced and the new one appended,
        // so it counts as the newest.
        routes.erase(std::remove_if(routes.begin(), routes.end(),
                                    [&](const Route& x) {
                                        return x.method == r.method && x.path == r.path &&
                                               x.prefix == r.prefix;
                                    }),
                     routes.end());
        routes.push_back(std::move(r));
    }

    // Picks the answer under the lock; a handler is returned to be called outside it.
    FakeResponse answer_for(const RecordedRequest& req) {
        FakeHandler handler;
        {
            std::lock_guard<std::mutex> lock(mu);
            Route* match = nullptr;
            // Searching from the back lets later routes shadow earlier overlapping ones; method
            // "*" matches any method, and HEAD falls back to GET routes.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                bool method_ok = it->method == "*" || it->method == req.method ||
                                 (req.method == "HEAD" && it->method == "GET");
                bool path_ok =
                    it->prefix ? req.path.compare(0, it->path.size(), it->path) == 0 : req.path == it->path;
                if (method_ok && path_ok) {
                    match = &*it;
                    break;
                }
            }
            if (match == nullptr) return fallback;
            if (!match->handler) {
                // The last answer repeats once the sequence runs out: with three answers, requests
                // get answers 0, 1, 2, 2, 2.
                FakeResponse r = match->answers[std::min(match->next, match->answers.size() - 1)];
                if (match->next < match->answers.size()) ++match->next;
                return r;
            }
            // The handler is copied out and called after the lock is released, so it may block or
            // call back into the server (for example requests()) without deadlocking on the
            // non-recursive mutex.
            handler = match->handler;
        }
        return handler(req);
    }

    void serve(const httplib::Request& in, httplib::Response& out) {
        RecordedRequest req;
        req.method = in.method;
        req.path = in.path;
        // The query is taken raw from the target and stays encoded; query_param decodes it on
        // lookup.
        auto q = in.target.find('?');
        if (q != std::string::npos) req.query = in.target.substr(q + 1);
        for (const auto& [k, v] : in.headers) {
            if (!is_internal_header(k)) req.headers.emplace_back(k, v);
        }
        req.body = in.body;
        for (const auto& [name, file] : in.files)
            req.form.push_back({file.name, file.filename, file.content_type, file.content});
        {
            // Recording happens before answering, so wait_for_requests sees an arrival even while
            // its response is still delayed.
            std::lock_guard<std::mutex> lock(mu);
            recorded.push_back(req);
            max_in_flight = std::max(max_in_flight, ++in_flight);
        }
        cv.notify_all();
        // This guard decrements in_flight on every exit from serve, including the 503 path and
        // exceptions.
        struct Leave {
            Impl* impl;
            ~Leave() {
                std::lock_guard<std::mutex> lock(impl->mu);
                --impl->in_flight;
            }
        } leave{this};

        FakeResponse r;
        // An exception from a handler becomes a 500 whose body carries the exception's message.
        try {
            r = answer_for(req);
        } catch (const std::exception& e) {
            r = FakeResponse::text(500, std::string("fake handler failed: ") + e.what());
        }
        // When the server stops during the delay, the client gets a bare 503.
        if (!pause(r.delay)) {
            out.status = 503;
            return;
        }
        out.status = r.status;
        for (const auto& [k, v] : r.headers) out.set_header(k, v);

        // With cut_after_chunks = 2 and three pieces, pieces 0 and 1 are written and the
        // connection is then dropped. A cut equal to the piece count sends every piece but never
        // the terminating chunk, and a larger cut lets the stream finish normally.
        if (!r.chunks.empty() || r.cut_after_chunks) {
            // The pieces are held by shared_ptr so the provider can still reach them after serve
            // returns.
            auto pieces = std::make_shared<std::vector<std::string>>(std::move(r.chunks));
            auto delay = r.chunk_delay;
            auto cut = r.cut_after_chunks;
            out.set_chunked_content_provider(
                r.content_type, [this, pieces, delay, cut](std::size_t, httplib::DataSink& sink) {
                    for (std::size_t i = 0; i < pieces->size(); ++i) {
                        if (cut && i == *cut) return false;  // drop the connection mid-stream
                        // The delay applies between pieces, not before the first one, and stopping
                        // the server aborts the stream.
                        if (i > 0 && !pause(delay)) return false;
                        const auto& p = (*pieces)[i];
                        if (!sink.write(p.data(), p.size())) return false;
                    }
                    if (cut && *cut <= pieces->size()) return false;
                    sink.done();
                    return true;
                });
            return;
        }
        // The full body size is declared but only the bytes before the cut are sent: a 10-byte
        // body cut at 4 announces 10 bytes and delivers 4.
        if (r.cut_body_at) {
            auto body = std::make_shared<std::string>(std::move(r.body));
            std::size_t cut = std::min(*r.cut_body_at, body->size());
            out.set_content_provider(body->size(), r.content_type,
                                     [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                         return false;  // the rest never comes
                                     });
            return;
        }
        out.set_content(r.body, r.content_type);
    }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    // Every method is routed with ".*" to serve, so routing is decided by answer_for rather than
    // by httplib.
    auto handler = [impl](const httplib::Request& in, httplib::Response& out) { impl->serve(in, out); };
    impl->server.Get(".*", handler);
    impl->server.Post(".*", handler);
    impl->server.Put(".*", handler);
    impl->server.Patch(".*", handler);
    impl->server.Delete(".*", handler);
    impl->server.Options(".*", handler);
    // A pool of 32 threads lets many requests, delayed ones included, be in flight at once, which
    // max_in_flight measures.
    impl->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    impl->server.set_keep_alive_max_count(1000);
    impl->server.set_keep_alive_timeout(2);
    impl->server.set_tcp_nodelay(true);

    // The operating system picks a free port on the loopback address.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("fake server: cannot bind to 127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it (bounded).
    for (int i = 0; i < 10000 && !impl->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!impl->server.is_running()) {
        // Detaching avoids std::terminate when the still-joinable thread is destroyed while the
        // exception unwinds impl_.
        impl->thread.detach();
        throw std::runtime_error("fake server: accept loop did not start");
    }
}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::stop() {
    // The exchange makes stop idempotent, so the destructor can call it again after an explicit
    // stop.
    if (impl_->stopped.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        // stopping is set and waiters are notified before server.stop(), so delayed responses end
        // with 503 and the join below does not wait out their delays.
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeServer::port() const {
    return impl_->port;
}

void FakeServer::on(const std::string& method, const std::string& path, FakeResponse response) {
    impl_->add_route(method, path, {std::move(response)}, nullptr);
}

void FakeServer::on_sequence(const std::string& method, const std::string& path,
                             std::vector<FakeResponse> responses) {
    // An empty sequence is rejected because answer_for reads answers.size() - 1 for routes without
    // a handler.
    if (responses.empty()) throw std::invalid_argument("on_sequence needs at least one answer");
    impl_->add_route(method, path, std::move(responses), nullptr);
}

void FakeServer::on(const std::string& method, const std::string& path, FakeHandler handler) {
    impl_->add_route(method, path, {}, std::move(handler));
}

void FakeServer::set_fallback(FakeResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fallback = std::move(response);
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->recorded;
}

// The match is exact against the path only; the query is not part of it.
std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->recorded.size();
}

// Returns true once at least n requests have been recorded since construction or the last reset,
// and false on timeout.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

std::size_t FakeServer::in_flight() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->in_flight;
}

std::size_t FakeServer::max_in_flight() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->max_in_flight;
}

void FakeServer::reset() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->routes.clear();
    impl_->recorded.clear();
    // The maximum restarts from the requests still being answered rather than from zero, so they
    // stay counted.
    impl_->max_in_flight = impl_->in_flight;
    impl_->fallback = FakeResponse::json(404, R"({"error": "no fake route"})");
}

}  // namespace testsupport
