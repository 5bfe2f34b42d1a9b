// http/server.h — serves an App over HTTP/1.1 sockets.
//
// Each open connection holds a thread while it lives (keep-alive and event streams included), so the
// server runs connections on a pool that grows on demand up to `max_threads` and lets idle threads go
// after `idle_thread_timeout`. Responses go out with TCP_NODELAY; a connection serves up to
// `keep_alive_max_requests` requests. A streamed response notices a client that went away within a
// second, and stop() ends idle connections and open streams promptly.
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
    std::size_t max_threads = 2048;
    std::chrono::seconds idle_thread_timeout{30};
    std::size_t keep_alive_max_requests = 1000000;
    std::chrono::seconds keep_alive_timeout{5};
    std::chrono::seconds read_timeout{30};
    std::chrono::seconds write_timeout{30};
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

    // Connection threads currently alive (for diagnostics and tests).
    std::size_t thread_count() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
