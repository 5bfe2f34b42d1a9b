// http/server.h — serves an App over HTTP/1.1 sockets.
//
// A connection waiting for a request (new, idle between keep-alive requests, or sending its headers)
// holds no thread: one poller watches all of them, gives the headers `header_timeout` in total, ends
// idle connections after `keep_alive_timeout` and lets each client address hold at most
// `max_connections_per_address` connections (more are answered 429 and closed). A request whose
// headers arrived runs on a pool that grows on demand up to `max_threads` and lets idle threads go
// after `idle_thread_timeout`; when every thread is busy it is answered 503 at once. After its
// answer a connection keeps its thread for `next_request_wait`: when the next complete head arrives
// by then it is served at once (a client sending requests back to back never waits for the
// poller), otherwise the connection goes back to the poller. A body must arrive at `min_body_rate`
// bytes per second at least (after `body_rate_grace`), or the request ends. Responses go out with
// TCP_NODELAY and `X-Content-Type-Options: nosniff`; a connection serves up to
// `keep_alive_max_requests` requests. A streamed response (server-sent events) runs on a pool of
// its own, at most `max_streams` at once (503 beyond), so open streams never take the request
// threads; it notices a client that went away within a second, and stop() ends idle connections
// and open streams promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/app.h"

namespace http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8000;  // 0 picks a free port; port() tells which
    std::size_t min_threads = 8;
    std::size_t max_threads = 1024;
    std::chrono::seconds idle_thread_timeout{30};
    std::size_t keep_alive_max_requests = 1000000;
    std::chrono::seconds keep_alive_timeout{5};
    std::chrono::seconds read_timeout{30};
    std::chrono::seconds write_timeout{30};
    std::chrono::milliseconds header_timeout{10000};
    std::size_t max_connections_per_address = 256;  // 0: no cap
    std::size_t min_body_rate = 1024;               // bytes per second; 0: no minimum
    std::chrono::milliseconds body_rate_grace{10000};
    std::chrono::milliseconds next_request_wait{20};  // 0: hand every answered connection back
    std::size_t max_streams = 1024;
};

class Server {
  public:
    Server(std::shared_ptr<App> app, ServerOptions options = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds (throws std::runtime_error when the address is taken or invalid), runs the App's start-up
    // hooks, and starts accepting on a background thread. Returns once the server accepts connections.
    void start();
    // The port actually bound (after start()).
    int port() const;
    bool running() const;
    // Blocks until stop() was called (from another thread or a signal watcher).
    void wait();
    // Stops accepting, ends idle connections and open streams, waits for the request threads. Idempotent.
    void stop();

    // Request threads currently alive (for diagnostics and tests).
    std::size_t thread_count() const;
    // Of those, the ones waiting for work.
    std::size_t idle_thread_count() const;
    // Streamed answers open now.
    std::size_t stream_count() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
