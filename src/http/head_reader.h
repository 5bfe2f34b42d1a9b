// http/head_reader.h — the socket server's front stage: one thread that holds every connection while
// it waits for a complete request head, so that no worker thread waits on a client.
//
// A connection comes here when it is accepted and again after each answer it keeps alive. Its bytes
// are read without blocking (epoll) until the head ("\r\n\r\n") is complete; then the connection
// goes to a worker. A head must arrive within `header_timeout` (counted from the accept, or from the
// first byte of a later request on a kept-alive connection), an idle kept-alive connection ends after
// `keep_alive_timeout`, and a head larger than `max_head_bytes` is refused. Each client address may
// hold at most `max_connections_per_address` connections at once (waiting or busy); more are refused
// with 429 at once. When no worker can take a complete request, it is refused with 503 instead of
// waiting, so slow or idle clients can never stall the answers to others.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace http {

struct WaitingConnection {
    int fd = -1;
    std::string address;     // the peer's IP address
    std::string buffered;    // bytes received but not yet parsed (the head, perhaps more)
    std::size_t served = 0;  // requests answered on this connection so far
};

struct HeadReaderOptions {
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds keep_alive_timeout{5000};
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_connections_per_address = 256;  // 0: no cap
};

// Where a connection's received bytes stand: the head of the next request is incomplete, complete
// and well formed (dispatch it), or to be refused with `status` (and the connection closed).
// Leading empty lines, which HTTP allows before a request line, are dropped from `buffered`.
struct HeadCheck {
    enum State { INCOMPLETE, COMPLETE, REFUSE } state = INCOMPLETE;
    int status = 0;
};
HeadCheck check_head(std::string& buffered, std::size_t max_head_bytes);

// The framing problem of a complete request head ("\r\n\r\n" included), as the status to answer
// (400; 414 or 431 for a request or header line over 8 KiB), or 0 when the head is well formed: a request
// line of method, target and HTTP/1.x; header lines of a token name and a colon; no folded lines; at most one
// Content-Length value, made of digits only; no Content-Length together with Transfer-Encoding.
int head_framing_problem(const std::string& head);

class HeadReader {
  public:
    // Hands a connection with a complete head to a worker. Returns false (leaving `conn` as it was)
    // when no worker can take it now.
    using Dispatch = std::function<bool(WaitingConnection& conn)>;

    HeadReader(HeadReaderOptions options, Dispatch dispatch);
    ~HeadReader();  // stop()
    HeadReader(const HeadReader&) = delete;
    HeadReader& operator=(const HeadReader&) = delete;

    void start();
    // A freshly accepted connection.
    void accept(int fd);
    // A connection whose answer was sent and that stays open for its next request.
    void resume(WaitingConnection conn);
    // Ends a connection a worker holds.
    void close(int fd);
    // Answers a connection a worker holds with a short error (no request reached the App) and ends it.
    void refuse(int fd, int status);
    // Closes every waiting connection and stops reading on those that workers hold (they end when
    // their worker notices). Later accepts and resumes are closed at once. Idempotent.
    void stop();

    // Open connections (waiting and busy); for diagnostics and tests.
    std::size_t open_connections() const;

  private:
    struct Waiting {
        WaitingConnection conn;
        std::chrono::steady_clock::time_point deadline;
        bool fresh = true;       // not yet served a request: the deadline counts from the accept
        bool has_bytes = false;  // part of a request arrived: expiry answers 408
    };

    void run();
    void take_inbox();
    void add_waiting(WaitingConnection conn, bool fresh);
    void on_readable(int fd);
    void examine(int fd);
    void expire();
    void drop(int fd);
    void refuse_waiting(int fd, int status);
    void forget(int fd);

    HeadReaderOptions options_;
    Dispatch dispatch_;

    mutable std::mutex mu_;  // guards everything below up to the thread
    bool stopping_ = false;
    std::vector<std::pair<WaitingConnection, bool>> inbox_;  // (connection, fresh)
    std::unordered_map<int, std::string> open_;              // fd → address, every open connection
    std::map<std::string, std::size_t> per_address_;
    std::thread thread_;

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::unordered_map<int, Waiting> waiting_;  // reactor thread only
};

}  // namespace http
