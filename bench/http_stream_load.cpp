// Requests keep flowing while hundreds of event streams are open: serves /health and /events with
// http::Server, opens --streams event-stream connections that stay idle, runs wrk against /health
// with --connections connections, then checks that every stream is still open.
//
//   http_stream_load [--streams 200] [--connections 250] [--duration 10s]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "http/server.h"

namespace {

// Blocking loopback connection; returns the socket, or -1 after closing it when connect fails.
int connect_local(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `needle` arrives (bounded by 10 s).
bool read_until(int fd, const std::string& needle) {
    // Bytes accumulate across reads, so a needle split over two recv calls is still found.
    std::string got;
    while (got.find(needle) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // Each wait is bounded separately; a timeout, an error, or the peer closing (recv of 0)
        // returns false.
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buf[1024];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Still open: nothing to read, or data but no end of stream.
bool still_open(int fd) {
    // POLLRDHUP reports a peer that shut down its sending side even while unread data is still
    // queued.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    char c;
    // Data is peeked, not consumed; a recv of 0 means end of stream and counts as closed.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    int streams = 200;
    int connections = 250;
    std::string duration = "10s";
    // Options are read as name-value pairs; an unknown name prints the usage and exits with 2, and
    // a trailing name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--streams")
            streams = std::atoi(argv[i + 1]);
        else if (a == "--connections")
            connections = std::atoi(argv[i + 1]);
        else if (a == "--duration")
            duration = argv[i + 1];
        else {
            std::cerr << "usage: http_stream_load [--streams N] [--connections N] [--duration 10s]\n";
            return 2;
        }
    }

    auto app = std::make_shared<http::App>("bench");
    app->get("/health", [](http::Request&) { return http::Response::json_text(R"({"status": "ok"})"); });
    app->get("/events", [](http::Request&) {
        return http::Response::streaming("text/event-stream", [](http::StreamWriter& out) {
            if (!out.write(": connected\n\n")) return;
            // Sends a keep-alive comment every 15 s while wait returns true; the handler ends when
            // wait returns false or a write fails.
            while (out.wait(std::chrono::seconds(15))) {
                if (!out.write(": keep-alive\n\n")) return;
            }
        });
    });
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, read back after start.
    options.port = 0;
    http::Server server(app, options);
    server.start();
    const int port = server.port();

    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) {
        int fd = connect_local(port);
        std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE; any stream that fails to
        // connect, send or show its first comment aborts the run with 1.
        if (fd < 0 || ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0 ||
            !read_until(fd, ": connected")) {
            std::cerr << "stream " << i << " did not open\n";
            return 1;
        }
        fds.push_back(fd);
    }
    std::cout << streams << " event streams open; server threads: " << server.thread_count() << "\n";

    std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + duration +
                      " http://127.0.0.1:" + std::to_string(port) + "/health";
    std::cout << "== " << cmd << "\n" << std::flush;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        std::cerr << "cannot run wrk\n";
        return 1;
    }
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // pclose returns wrk's wait status, which is 0 only when wrk exited normally with 0.
    int wrk_status = ::pclose(pipe);
    std::cout << out;

    int open = 0;
    for (int fd : fds) open += still_open(fd) ? 1 : 0;
    std::cout << "event streams still open after the run: " << open << "/" << streams << "\n";
    for (int fd : fds) ::close(fd);
    server.stop();

    std::string rps;
    auto at = out.find("Requests/sec:");
    // 13 is the length of "Requests/sec:", so rps keeps the text after the label up to the line
    // end, leading spaces included.
    if (at != std::string::npos) rps = out.substr(at + 13, out.find('\n', at) - at - 13);
    std::cout << "GET /health with " << streams << " open streams:" << rps << " requests/second\n";
    // Succeeds only when wrk exited cleanly, every stream survived and a request rate was found in
    // wrk's output.
    return wrk_status == 0 && open == streams && !rps.empty() ? 0 : 1;
}
