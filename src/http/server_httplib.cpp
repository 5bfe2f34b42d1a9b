// The cpp-httplib adapter: the only file that includes httplib.h.
//
// cpp-httplib parses requests and writes responses; this file supplies what its defaults lack for a
// service that holds many open connections and must survive hostile clients:
//  - cpp-httplib gives each connection a thread for as long as it lives, so clients that send their
//    headers slowly or sit idle between requests would hold every thread. Here a connection waits for
//    its request head in the HeadReader (one epoll thread, header deadline, per-address cap) and gets
//    a worker only once the head is complete; the worker answers the request and keeps the
//    connection only while the next complete head follows within a short wait, then hands it back.
//    Workers come from a bounded elastic pool; when none is free the request is refused with 503
//    rather than queued;
//  - streamed answers (event streams) leave the request thread once their head is sent and run on a
//    bounded pool of their own, so open streams never use up the threads that answer requests;
//  - a socket stream with buffered reads and writes, so a small answer leaves in one send(), and a
//    minimum body rate: a body that arrives slower than min_body_rate (after a grace period) ends the
//    request;
//  - closes a connection whose request body was left unread;
//  - TCP_NODELAY on every connection;
//  - streamed answers that poll the socket while they wait, so a vanished client is noticed at once.
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "http/compression.h"
#include "http/elastic_pool.h"
#include "http/head_reader.h"
#include "http/server.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* NOSNIFF_HEADER = "X-Content-Type-Options";

// Headers cpp-httplib adds to each request for its own use.
bool is_internal_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string address_text(const sockaddr_storage& addr, int& port) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
        return buf;
    }
    if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
        std::string s = buf;
        if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
        return s;
    }
    port = 0;
    return {};
}

// Both ends of a connection, looked up once per stretch of requests a worker serves.
struct Endpoints {
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;

    explicit Endpoints(int fd) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            remote_ip = address_text(addr, remote_port);
        len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            local_ip = address_text(addr, local_port);
    }
};

bool send_all(int fd, const char* ptr, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, ptr, size, MSG_NOSIGNAL);  // SO_SNDTIMEO bounds the wait
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        ptr += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A connection's socket as cpp-httplib's Stream, with buffered reads and writes. Writes collect until
// the next read, until the buffer is large, or until flush(); the connection loop flushes after each
// request, so a small answer goes out in one segment even with TCP_NODELAY.
class ConnStream final : public httplib::Stream {
  public:
    // `buffered` holds bytes already received (the request head, perhaps more). Reads from the socket
    // must keep up `min_rate` bytes per second after `grace` (0: no minimum).
    ConnStream(int fd, const Endpoints& ends, std::string buffered, int read_timeout_ms, int write_timeout_ms,
               std::size_t min_rate, std::chrono::milliseconds grace)
        : fd_(fd),
          ends_(ends),
          read_timeout_ms_(read_timeout_ms),
          write_timeout_ms_(write_timeout_ms),
          in_(std::move(buffered)),
          min_rate_(min_rate),
          grace_(grace) {}

    bool has_buffered_input() const { return in_pos_ < in_.size() || chunk_pos_ < chunk_len_; }
    // What was received but not yet read (the start of a pipelined request).
    std::string take_buffered() {
        std::string rest = in_.substr(std::min(in_pos_, in_.size()));
        rest.append(chunk_.data() + chunk_pos_, chunk_len_ - chunk_pos_);
        in_pos_ = in_.size();
        chunk_pos_ = chunk_len_;
        return rest;
    }
    bool broken() const { return broken_; }

    bool is_readable() const override {
        if (has_buffered_input()) return true;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, read_timeout_ms_) > 0;
    }

    bool is_writable() const override {
        pollfd p{fd_, POLLOUT, 0};
        int r = ::poll(&p, 1, write_timeout_ms_);
        return r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && !broken_;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!flush()) return -1;
        if (in_pos_ < in_.size()) {
            size_t n = std::min(size, in_.size() - in_pos_);
            std::memcpy(ptr, in_.data() + in_pos_, n);
            in_pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (chunk_pos_ < chunk_len_) {
            size_t n = std::min(size, chunk_len_ - chunk_pos_);
            std::memcpy(ptr, chunk_.data() + chunk_pos_, n);
            chunk_pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (size >= READ_CHUNK) return recv_some(ptr, size);
        ssize_t n = recv_some(chunk_.data(), chunk_.size());
        if (n <= 0) return n;
        chunk_len_ = static_cast<size_t>(n);
        chunk_pos_ = std::min(size, chunk_len_);
        std::memcpy(ptr, chunk_.data(), chunk_pos_);
        return static_cast<ssize_t>(chunk_pos_);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (broken_) return -1;
        if (out_.size() + size > FLUSH_AT) {
            if (!flush()) return -1;
            if (size > FLUSH_AT) return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
        }
        out_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = ends_.remote_ip;
        port = ends_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = ends_.local_ip;
        port = ends_.local_port;
    }
    socket_t socket() const override { return fd_; }

    bool flush() {
        if (out_.empty()) return !broken_;
        bool ok = send_all(out_.data(), out_.size());
        out_.clear();
        return ok;
    }

  private:
    static constexpr size_t FLUSH_AT = 64 * 1024;
    static constexpr size_t READ_CHUNK = 16 * 1024;

    // Waits for bytes no longer than the read timeout, nor past the moment the bytes received so far
    // fall behind the minimum rate.
    ssize_t recv_some(char* ptr, size_t size) {
        const auto now = Clock::now();
        if (!reading_) {
            reading_ = true;
            read_start_ = now;
        }
        for (;;) {
            long long wait_ms = read_timeout_ms_;
            if (min_rate_ > 0) {
                const auto due =
                    read_start_ + grace_ +
                    std::chrono::milliseconds(static_cast<long long>(received_ * 1000 / min_rate_));
                const long long left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
                if (left <= 0) return -1;  // too slow
                wait_ms = std::min(wait_ms, left);
            }
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(wait_ms));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return -1;
            ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n > 0) received_ += static_cast<size_t>(n);
            return n;
        }
    }

    bool send_all(const char* ptr, size_t size) {
        if (!broken_ && !http::send_all(fd_, ptr, size)) broken_ = true;
        return !broken_;
    }

    int fd_;
    const Endpoints& ends_;
    int read_timeout_ms_;
    int write_timeout_ms_;
    std::string in_;  // received before this stream was made (the head, perhaps more)
    size_t in_pos_ = 0;
    std::array<char, READ_CHUNK> chunk_;  // the last piece read from the socket
    size_t chunk_len_ = 0;
    size_t chunk_pos_ = 0;
    std::size_t min_rate_;
    std::chrono::milliseconds grace_;
    bool reading_ = false;
    Clock::time_point read_start_;
    size_t received_ = 0;
    std::string out_;
    bool broken_ = false;
};

// A streamed answer whose head was sent on a request thread and whose body runs on the stream pool.
struct DetachedStream {
    StreamProducer producer;
    std::shared_ptr<void> slot;  // the stream's place among max_streams, given up when this ends
};

// What the handler running on this thread needs to know about its connection.
struct Connection {
    int fd = -1;
    ConnStream* stream = nullptr;
    bool close_after = false;                  // the request body was not read to the end
    bool handled = false;                      // the request reached the App (the library refused none of it)
    std::shared_ptr<DetachedStream> detached;  // set when a streamed answer left this thread
};
thread_local Connection* tl_connection = nullptr;

// True when the peer closed or reset the connection (non-blocking check).
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    if (r <= 0) return r < 0;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Writes a stream's body as HTTP/1.1 chunks straight to the socket, on the stream pool's thread.
class ChunkedSocketWriter final : public StreamWriter {
  public:
    ChunkedSocketWriter(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

    bool write(std::string_view data) override {
        if (!connected()) return false;
        if (data.empty()) return true;
        char size_line[24];
        const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        std::string chunk(size_line, static_cast<std::size_t>(n));
        chunk.append(data);
        chunk.append("\r\n");
        if (!send_all(fd_, chunk.data(), chunk.size())) gone_ = true;
        return !gone_;
    }

    bool connected() override {
        if (!gone_ && (stopping_.load() || peer_gone(fd_))) gone_ = true;
        return !gone_;
    }

    bool wait(std::chrono::milliseconds d) override {
        auto deadline = Clock::now() + d;
        while (connected()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return true;
            int slice = static_cast<int>(std::min<long long>(left.count(), 1000));
            pollfd p{fd_, POLLIN | POLLRDHUP, 0};
            int r = ::poll(&p, 1, slice);
            if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) {
                // The client sent bytes (a pipelined request) rather than closing: poll would keep
                // reporting them, so wait in short steps instead.
                char c;
                ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 100)));
            }
        }
        return false;
    }

    // The last (empty) chunk; false when the client is gone and the body could not be ended.
    bool finish() {
        if (gone_ || stopping_.load()) return false;
        static constexpr char last[] = "0\r\n\r\n";
        if (!send_all(fd_, last, sizeof last - 1)) gone_ = true;
        return !gone_;
    }

  private:
    int fd_;
    const std::atomic<bool>& stopping_;
    bool gone_ = false;
};

// Request bytes straight from cpp-httplib's reader (valid during the handler only).
class SocketBody final : public BodySource {
  public:
    SocketBody(const httplib::ContentReader& reader, httplib::Request& raw) : reader_(reader), raw_(raw) {}
    bool read(const ChunkSink& sink) override {
        // cpp-httplib would parse a multipart body itself (and hand us parts, not bytes); hide the
        // content type so it passes the bytes through to our own streaming parser.
        raw_.headers.erase("Content-Type");
        return reader_([&](const char* d, size_t n) { return sink(d, n); });
    }

  private:
    const httplib::ContentReader& reader_;
    httplib::Request& raw_;
};

// The accept loop hands each new socket to process_and_close_socket through this queue; that only
// passes the socket to the HeadReader, so it runs at once on the accepting thread.
class InlineTaskQueue final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

class HttplibServer final : public httplib::Server {
  public:
    HttplibServer(const ServerOptions& o, ElasticPool& pool, ElasticPool& streams)
        : options_(o), pool_(pool), streams_(streams) {
        head_options_.header_timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(o.header_timeout);
        head_options_.keep_alive_timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(o.keep_alive_timeout);
        head_options_.max_connections_per_address = o.max_connections_per_address;
        heads_ =
            std::make_unique<HeadReader>(head_options_, [this](WaitingConnection& c) { return dispatch(c); });
    }

    std::atomic<bool> stopping{false};

    // The library listens with a backlog of 5: a burst of connections (a browser opening several,
    // clients reconnecting after a restart) would see dropped SYNs and second-long retries. Calling
    // listen() again on the bound socket raises it.
    void raise_backlog() { ::listen(svr_sock_, SOMAXCONN); }

    void start_heads() { heads_->start(); }
    // Closes every waiting connection and wakes those being served so that the pool can finish.
    void stop_heads() { heads_->stop(); }

    // A place for one more open stream, or null when max_streams are open; the place is given up
    // when the last copy of the returned pointer goes.
    std::shared_ptr<void> reserve_stream() {
        std::size_t n = open_streams_.load();
        do {
            if (n >= options_.max_streams) return nullptr;
        } while (!open_streams_.compare_exchange_weak(n, n + 1));
        return std::shared_ptr<void>(this, [](HttplibServer* self) { --self->open_streams_; });
    }
    std::size_t stream_count() const { return open_streams_.load(); }

  private:
    bool process_and_close_socket(socket_t sock) override {
        if (stopping) {
            ::close(sock);
            return false;
        }
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        heads_->accept(sock);
        return true;
    }

    bool dispatch(WaitingConnection& c) {
        auto conn = std::make_shared<WaitingConnection>(std::move(c));
        if (pool_.try_post([this, conn] { serve(std::move(*conn)); })) return true;
        c = std::move(*conn);
        return false;
    }

    // Answers requests on a connection whose head has arrived, for as long as the next head follows
    // within next_request_wait; then hands the connection back to the poller, or closes it.
    void serve(WaitingConnection wc) {
        const Endpoints ends(wc.fd);
        for (;;) {
            ConnStream strm(wc.fd, ends, std::move(wc.buffered),
                            static_cast<int>(options_.read_timeout.count() * 1000),
                            static_cast<int>(options_.write_timeout.count() * 1000), options_.min_body_rate,
                            std::chrono::duration_cast<std::chrono::milliseconds>(options_.body_rate_grace));
            Connection conn;
            conn.fd = wc.fd;
            conn.stream = &strm;
            tl_connection = &conn;
            ++wc.served;
            const bool last = wc.served >= options_.keep_alive_max_requests;
            bool closed = false;
            bool ok = process_request(strm, last, closed, nullptr);
            // A request the library refused itself (bad request line, headers or length) leaves the
            // stream at an unknown place: nothing after it may be read as a request.
            if (!conn.handled) ok = false;
            ok = strm.flush() && ok;
            tl_connection = nullptr;
            if (conn.detached) {
                wc.buffered = strm.take_buffered();
                detach(std::move(conn.detached), std::move(wc));
                return;
            }
            if (!ok || closed || last || conn.close_after || stopping) {
                heads_->close(wc.fd);
                return;
            }
            wc.buffered = strm.take_buffered();
            switch (await_next_head(wc)) {
                case Next::READY:
                    continue;
                case Next::IDLE:
                    heads_->resume(std::move(wc));
                    return;
                case Next::GONE:
                    heads_->close(wc.fd);
                    return;
                case Next::REFUSED:
                    return;
            }
        }
    }

    enum class Next { READY, IDLE, GONE, REFUSED };

    // Reads the next request head on this thread while it arrives within next_request_wait. An
    // incomplete head goes back to the poller with what arrived, where the header deadline rules.
    Next await_next_head(WaitingConnection& wc) {
        const auto deadline = Clock::now() + options_.next_request_wait;
        for (;;) {
            const HeadCheck check = check_head(wc.buffered, head_options_.max_head_bytes);
            if (check.state == HeadCheck::COMPLETE) return Next::READY;
            if (check.state == HeadCheck::REFUSE) {
                heads_->refuse(wc.fd, check.status);
                return Next::REFUSED;
            }
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || stopping) return Next::IDLE;
            pollfd p{wc.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return Next::IDLE;
            char buf[16 * 1024];
            const ssize_t n = ::recv(wc.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                wc.buffered.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            return Next::GONE;
        }
    }

    // The stream's head went out on the request thread; its body runs on the stream pool, and the
    // connection goes back to the poller (or closes) when the stream ends.
    void detach(std::shared_ptr<DetachedStream> stream, WaitingConnection wc) {
        const int fd = wc.fd;
        auto task = [this, stream = std::move(stream), wc = std::move(wc)]() mutable {
            ChunkedSocketWriter writer(wc.fd, stopping);
            try {
                stream->producer(writer);
            } catch (const std::exception& e) {
                core::logger("http")->error("Stream producer failed: {}", e.what());
            }
            const bool ended = writer.finish();
            stream.reset();  // gives up the stream's place
            if (!ended || stopping) {
                heads_->close(wc.fd);
                return;
            }
            heads_->resume(std::move(wc));
        };
        if (!streams_.post(std::move(task))) heads_->close(fd);
    }

    ServerOptions options_;
    HeadReaderOptions head_options_;
    ElasticPool& pool_;
    ElasticPool& streams_;
    std::unique_ptr<HeadReader> heads_;
    std::atomic<std::size_t> open_streams_{0};
};

struct Server::Impl {
    std::shared_ptr<App> app;
    ServerOptions options;
    std::unique_ptr<ElasticPool> pool;
    std::unique_ptr<ElasticPool> streams;
    std::unique_ptr<HttplibServer> svr;
    std::thread listener;
    int port = 0;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool stopped = false;

    void serve(const httplib::Request& raw, httplib::Response& out, const httplib::ContentReader* reader);
};

namespace {

bool request_has_body(const httplib::Request& raw) {
    if (raw.has_header("Transfer-Encoding")) {
        return raw.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    }
    return raw.get_header_value<uint64_t>("Content-Length") > 0;
}

}  // namespace

void Server::Impl::serve(const httplib::Request& raw_const, httplib::Response& out,
                         const httplib::ContentReader* reader) {
    // The request object is ours for the duration of the call; cpp-httplib passes it as const only
    // by convention.
    auto& raw = const_cast<httplib::Request&>(raw_const);
    Request req;
    req.method = raw.method;
    req.path = raw.path;
    auto q = raw.target.find('?');
    if (q != std::string::npos) req.raw_query = raw.target.substr(q + 1);
    req.query_params.insert(raw.params.begin(), raw.params.end());
    for (const auto& [k, v] : raw.headers) {
        if (!is_internal_header(k)) req.headers.emplace(k, v);
    }
    req.client_address = raw.remote_addr;
    req.client_port = raw.remote_port;
    bool has_body = reader != nullptr && request_has_body(raw);
    if (has_body) {
        req.set_body_source(std::make_shared<SocketBody>(*reader, raw));
    } else {
        req.set_body_source(nullptr);
    }

    Connection* conn = tl_connection;
    if (conn != nullptr) conn->handled = true;
    Response res = app->handle(req);
    // We choose the compression (http/compression.h); the library would pick slow brotli.
    const bool gzip_ok = accepts_gzip(raw.get_header_value("Accept-Encoding"));
    raw.headers.erase("Accept-Encoding");

    // A GET or OPTIONS request with a body: the library never reads it.
    bool unread = reader == nullptr ? request_has_body(raw) : has_body && !req.body_consumed();
    if (unread && conn != nullptr) {
        // Unread request bytes would be taken for the next request: end the connection instead.
        conn->close_after = true;
        raw.set_header("Connection", "close");
    }

    out.status = res.status;
    std::string content_type = res.content_type();
    out.headers.erase(NOSNIFF_HEADER);  // the library's default, unless the App says otherwise
    for (const auto& [k, v] : res.headers) {
        if (iequals(k, "Content-Type") || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding"))
            continue;
        if (!is_safe_header_text(k) || !is_safe_header_text(v)) continue;
        out.headers.emplace(k, v);
    }
    // No answer may be sniffed into another type than it declares (a JSON text read as HTML, say).
    if (!out.has_header(NOSNIFF_HEADER)) out.set_header(NOSNIFF_HEADER, "nosniff");

    if (res.stream && conn != nullptr) {
        auto slot = svr->reserve_stream();
        if (!slot) {
            out.status = 503;
            out.headers.erase("Cache-Control");
            out.set_header("Retry-After", "1");
            out.set_content(R"({"detail":"The server is busy. Please try again in a moment."})",
                            "application/json");
            return;
        }
        // The library writes the head and then asks for the body: at that point the head is sent,
        // and the rest leaves this thread (a compressor would hold events back, so streams go out
        // uncompressed).
        auto stream =
            std::make_shared<DetachedStream>(DetachedStream{std::move(res.stream), std::move(slot)});
        out.set_chunked_content_provider(content_type, [stream](size_t, httplib::DataSink&) {
            Connection* c = tl_connection;
            if (c != nullptr && c->stream->flush()) c->detached = stream;
            return false;  // the library stops here; the connection is the stream pool's now
        });
        return;
    }
    if (res.file) {
        auto in = std::make_shared<std::ifstream>(*res.file, std::ios::binary);
        std::error_code ec;
        auto size = std::filesystem::file_size(*res.file, ec);
        if (!*in || ec) {
            out.status = 500;
            out.set_content(R"({"detail":"Internal Server Error"})", "application/json");
            core::logger("http")->error("Cannot read file {}", res.file->string());
            return;
        }
        out.set_content_provider(static_cast<size_t>(size), content_type,
                                 [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     auto n = std::min(length, sizeof buf);
                                     in->read(buf, static_cast<std::streamsize>(n));
                                     auto got = static_cast<size_t>(in->gcount());
                                     if (got == 0) return false;
                                     return sink.write(buf, got);
                                 });
        return;
    }
    out.body = std::move(res.body);
    if (!content_type.empty()) out.set_header("Content-Type", content_type);
    if (compressible_type(content_type) && res.header("Content-Encoding").empty()) {
        out.set_header("Vary", "Accept-Encoding");
        if (gzip_ok && out.body.size() >= GZIP_MIN_BYTES && out.body.size() < (1ull << 31)) {
            out.body = gzip_fast(out.body);
            out.set_header("Content-Encoding", "gzip");
        }
    }
}

Server::Server(std::shared_ptr<App> app, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    if (!app) throw std::invalid_argument("Server needs an App");
    impl_->app = std::move(app);
    impl_->options = std::move(options);
}

Server::~Server() {
    stop();
}

void Server::start() {
    Impl& m = *impl_;
    if (m.svr) throw std::logic_error("server already started");
    m.pool = std::make_unique<ElasticPool>(
        m.options.min_threads, m.options.max_threads,
        std::chrono::duration_cast<std::chrono::milliseconds>(m.options.idle_thread_timeout));
    m.streams = std::make_unique<ElasticPool>(
        0, m.options.max_streams,
        std::chrono::duration_cast<std::chrono::milliseconds>(m.options.idle_thread_timeout));
    m.svr = std::make_unique<HttplibServer>(m.options, *m.pool, *m.streams);
    auto& svr = *m.svr;
    svr.new_task_queue = [] { return new InlineTaskQueue(); };
    svr.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which lets a second server bind the same port and
    // silently share its connections; a taken port must fail to bind instead.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers the library writes by itself (a request it refused) carry it too.
    svr.set_default_headers({{NOSNIFF_HEADER, "nosniff"}});
    svr.set_keep_alive_max_count(m.options.keep_alive_max_requests);
    svr.set_keep_alive_timeout(m.options.keep_alive_timeout.count());
    svr.set_read_timeout(m.options.read_timeout.count(), 0);
    svr.set_write_timeout(m.options.write_timeout.count(), 0);

    Impl* impl = impl_.get();
    auto plain = [impl](const httplib::Request& rq, httplib::Response& rs) { impl->serve(rq, rs, nullptr); };
    auto with_body = [impl](const httplib::Request& rq, httplib::Response& rs,
                            const httplib::ContentReader& rd) { impl->serve(rq, rs, &rd); };
    svr.Get(".*", plain);
    svr.Options(".*", plain);
    svr.Post(".*", with_body);
    svr.Put(".*", with_body);
    svr.Patch(".*", with_body);
    svr.Delete(".*", with_body);
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& rs, std::exception_ptr) {
        rs.status = 500;
        rs.set_content(R"({"detail":"Internal Server Error"})", "application/json");
    });

    if (m.options.port == 0) {
        m.port = svr.bind_to_any_port(m.options.host);
        if (m.port <= 0) throw std::runtime_error("cannot bind to " + m.options.host);
    } else {
        if (!svr.bind_to_port(m.options.host, m.options.port)) {
            throw std::runtime_error("cannot bind to " + m.options.host + ":" +
                                     std::to_string(m.options.port));
        }
        m.port = m.options.port;
    }
    svr.raise_backlog();

    m.app->run_startup();
    svr.start_heads();

    m.listener = std::thread([impl] {
        impl->svr->listen_after_bind();
        std::lock_guard<std::mutex> lock(impl->mu);
        impl->stopped = true;
        impl->cv.notify_all();
    });
    // stop() only takes effect once the accept loop runs.
    while (!svr.is_running()) {
        {
            std::lock_guard<std::mutex> lock(m.mu);
            if (m.stopped) throw std::runtime_error("server failed to start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(m.mu);
    m.started = true;
}

int Server::port() const {
    return impl_->port;
}

bool Server::running() const {
    return impl_->svr && impl_->svr->is_running() && !impl_->svr->stopping;
}

void Server::wait() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->stopped || !impl_->started; });
}

void Server::stop() {
    Impl& m = *impl_;
    if (!m.svr) return;
    if (!m.svr->stopping.exchange(true)) {
        m.svr->stop_heads();
        m.svr->stop();
    }
    if (m.listener.joinable() && m.listener.get_id() != std::this_thread::get_id()) m.listener.join();
    if (m.pool) m.pool->shutdown();
    if (m.streams) m.streams->shutdown();
}

std::size_t Server::thread_count() const {
    return impl_->pool ? impl_->pool->thread_count() : 0;
}

std::size_t Server::idle_thread_count() const {
    return impl_->pool ? impl_->pool->idle_count() : 0;
}

std::size_t Server::stream_count() const {
    return impl_->svr ? impl_->svr->stream_count() : 0;
}

}  // namespace http
