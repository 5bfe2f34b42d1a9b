#include "http/head_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

std::string peer_address(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
        return buf;
    }
    if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof buf);
        std::string s = buf;
        if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s = s.substr(7);
        return s;
    }
    return {};
}

const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Service Unavailable";
    }
}

const char* detail(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "The request took too long to arrive.";
        case 429:
            return "Too many open connections from your address.";
        case 431:
            return "Request headers too large.";
        default:
            return "The server is busy. Please try again in a moment.";
    }
}

// Sends a short closing answer without blocking (a fresh or idle socket always has room for it),
// then closes the socket.
void answer_and_close(int fd, int status) {
    const std::string body = std::string(R"({"detail":")") + detail(status) + "\"}";
    std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n";
    if (status == 503) msg += "Retry-After: 1\r\n";
    msg += "\r\n" + body;
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Where the head ends (just past its empty line), or npos while it is incomplete.
std::size_t head_end(const std::string& buf) {
    std::size_t pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) return pos + 4;
    pos = buf.find("\n\n");
    return pos == std::string::npos ? std::string::npos : pos + 2;
}

}  // namespace

HeadReader::HeadReader(HeadReaderOptions options, Dispatch dispatch)
    : options_(options), dispatch_(std::move(dispatch)) {}

HeadReader::~HeadReader() {
    stop();
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HeadReader::start() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("cannot create the connection poller");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    thread_ = std::thread([this] { run(); });
}

void HeadReader::accept(int fd) {
    std::string address = peer_address(fd);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        std::size_t& count = per_address_[address];
        if (options_.max_connections_per_address > 0 && count >= options_.max_connections_per_address) {
            answer_and_close(fd, 429);
            return;
        }
        ++count;
        open_[fd] = address;
        inbox_.emplace_back(WaitingConnection{fd, std::move(address), {}, 0}, true);
    }
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
}

void HeadReader::resume(WaitingConnection conn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!stopping_) {
            inbox_.emplace_back(std::move(conn), false);
            conn.fd = -1;
        }
    }
    if (conn.fd >= 0) {
        close(conn.fd);
        return;
    }
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
}

void HeadReader::forget(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end()) return;
    auto count = per_address_.find(it->second);
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    open_.erase(it);
}

void HeadReader::close(int fd) {
    forget(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void HeadReader::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // What remains open is held by workers: wake them so they finish and close.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [fd, address] : open_) ::shutdown(fd, SHUT_RD);
}

std::size_t HeadReader::open_connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_.size();
}

void HeadReader::run() {
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) break;
        }
        take_inbox();
        int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_fd_) {
                std::uint64_t v;
                (void)::read(wake_fd_, &v, sizeof v);
                continue;
            }
            on_readable(fd);
        }
        if (Clock::now() >= next_sweep) {
            expire();
            next_sweep = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    take_inbox();
    std::vector<int> fds;
    for (const auto& [fd, w] : waiting_) fds.push_back(fd);
    for (int fd : fds) drop(fd);
}

void HeadReader::take_inbox() {
    std::vector<std::pair<WaitingConnection, bool>> inbox;
    {
        std::lock_guard<std::mutex> lock(mu_);
        inbox.swap(inbox_);
    }
    for (auto& [conn, fresh] : inbox) add_waiting(std::move(conn), fresh);
}

void HeadReader::add_waiting(WaitingConnection conn, bool fresh) {
    const int fd = conn.fd;
    Waiting w;
    w.fresh = fresh;
    w.has_bytes = !conn.buffered.empty();
    w.deadline =
        Clock::now() + (fresh || w.has_bytes ? options_.header_timeout : options_.keep_alive_timeout);
    w.conn = std::move(conn);
    waiting_[fd] = std::move(w);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        drop(fd);
        return;
    }
    // A pipelined request may already be complete in what the worker read.
    if (!waiting_[fd].conn.buffered.empty()) examine(fd);
}

void HeadReader::on_readable(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            if (!w.has_bytes) {
                w.has_bytes = true;
                // A kept-alive connection gets the whole head time from its request's first byte.
                if (!w.fresh) w.deadline = Clock::now() + options_.header_timeout;
            }
            w.conn.buffered.append(buf, static_cast<std::size_t>(n));
            if (w.conn.buffered.size() > options_.max_head_bytes) break;
            if (static_cast<std::size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        drop(fd);  // closed by the peer, or failed
        return;
    }
    examine(fd);
}

void HeadReader::examine(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    std::string& buf = it->second.conn.buffered;
    // Empty lines before a request line are allowed and ignored.
    std::size_t lead = buf.find_first_not_of("\r\n");
    if (lead == std::string::npos) lead = buf.size();
    if (lead > 0) buf.erase(0, lead);
    if (buf.empty()) {
        it->second.has_bytes = false;
        return;
    }
    const std::size_t end = head_end(buf);
    if (end == std::string::npos) {
        if (buf.size() > options_.max_head_bytes) refuse_waiting(fd, 431);
        return;
    }
    if (end > options_.max_head_bytes) {
        refuse_waiting(fd, 431);
        return;
    }
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    WaitingConnection conn = std::move(it->second.conn);
    waiting_.erase(it);
    if (!dispatch_(conn)) {
        forget(fd);
        answer_and_close(fd, 503);
    }
}

void HeadReader::expire() {
    const auto now = Clock::now();
    std::vector<std::pair<int, bool>> late;
    for (const auto& [fd, w] : waiting_) {
        if (now >= w.deadline) late.emplace_back(fd, w.has_bytes);
    }
    for (const auto& [fd, has_bytes] : late) {
        if (has_bytes) {
            refuse_waiting(fd, 408);
        } else {
            drop(fd);
        }
    }
}

void HeadReader::drop(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
    close(fd);
}

void HeadReader::refuse_waiting(int fd, int status) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
    forget(fd);
    answer_and_close(fd, status);
}

}  // namespace http
