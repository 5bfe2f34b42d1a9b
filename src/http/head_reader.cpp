/*
 * Holds accepted sockets on one poller thread until a full request head has arrived, checks how
 * that head frames the request, then passes the connection to dispatch. accept and resume may be
 * called from other threads: they queue connections in inbox_ under mu_ and write the eventfd to
 * wake epoll_wait. waiting_ and the epoll set are touched only by the thread in run. open_ and
 * per_address_ count each connection from accept until forget, including those held by workers,
 * which enforces the per-address cap. start creates the poller and its thread, and stop ends the
 * thread and closes what still waits.
 */
#include "http/head_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// Returns empty when the peer address cannot be read or its family is neither IPv4 nor IPv6.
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

// Status text for the statuses this file answers itself; any other status, 503 included, falls to
// the default.
const char* reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 414:
            return "URI Too Long";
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
        case 414:
            return "Request address too long.";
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
    // The detail texts hold no quote or backslash, so they can be put between JSON quotes as they
    // are.
    const std::string body = std::string(R"({"detail":")") + detail(status) + "\"}";
    std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\nContent-Type: application/json\r\nX-Content-Type-Options: nosniff\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n";
    // Only the busy answer invites a retry, after one second.
    if (status == 503) msg += "Retry-After: 1\r\n";
    msg += "\r\n" + body;
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Where the head ends (just past its empty line), or npos while it is incomplete.
std::size_t head_end(const std::string& buf) {
    // CRLF endings are searched first; a head using bare LF ends at its first blank line. Example:
    // "GET / HTTP/1.1\r\n\r\n" finds the pair at 14 and returns 18.
    std::size_t pos = buf.find("\r\n\r\n");
    if (pos != std::string::npos) return pos + 4;
    pos = buf.find("\n\n");
    return pos == std::string::npos ? std::string::npos : pos + 2;
}

// The longest request or header line the parser behind us takes.
constexpr std::size_t MAX_LINE_BYTES = 8192;

bool is_tchar(unsigned char c) {
    // strchr would match the string's terminating NUL when c is 0, hence the explicit test. The
    // other accepted bytes are letters, digits and the HTTP token punctuation.
    return c != 0 && (std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

HeadCheck check_head(std::string& buf, std::size_t max_head_bytes) {
    // Empty lines before a request line are allowed and ignored.
    std::size_t lead = buf.find_first_not_of("\r\n");
    if (lead == std::string::npos) lead = buf.size();
    if (lead > 0) buf.erase(0, lead);
    if (buf.empty()) return {};
    const std::size_t end = head_end(buf);
    if (end == std::string::npos) {
        // A head that grows past the cap without ending is refused at once rather than waiting for
        // more bytes.
        if (buf.size() > max_head_bytes) return {HeadCheck::REFUSE, 431};
        return {};
    }
    // end includes the blank line, so max_head_bytes bounds the whole head.
    if (end > max_head_bytes) return {HeadCheck::REFUSE, 431};
    // A head that could be read more than one way is refused, and the connection with it: what
    // follows could not be framed safely.
    if (const int problem = head_framing_problem(buf.substr(0, end))) return {HeadCheck::REFUSE, problem};
    return {HeadCheck::COMPLETE, 0};
}

int head_framing_problem(const std::string& head) {
    // Splits the head at LF, removes one CR from each line end, and stops at the first empty line.
    // A CR left inside a line, or a NUL byte, gives 400.
    std::vector<std::string_view> lines;
    std::string_view rest(head);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the head
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return 400;
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.empty()) return 400;

    // method SP target SP HTTP/1.x, nothing more
    const std::string_view request_line = lines.front();
    if (request_line.size() > MAX_LINE_BYTES) return 414;
    // Example: "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6, target "/a" and version "HTTP/1.1". A
    // third space anywhere after sp2 is refused.
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || request_line.find(' ', sp2 + 1) != std::string_view::npos)
        return 400;
    const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = request_line.substr(sp2 + 1);
    if (!is_token(request_line.substr(0, sp1)) || target.empty() ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return 400;
    if (std::any_of(target.begin(), target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return 400;

    std::string length;  // the one Content-Length value
    bool has_length = false;
    bool has_transfer_encoding = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // An overlong header line gives 431, while an overlong request line gave 414 above.
        if (line.size() > MAX_LINE_BYTES) return 431;
        if (line.front() == ' ' || line.front() == '\t') return 400;  // folded continuation line
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return 400;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (iequals_ascii(name, "Content-Length")) {
            // A list ("5, 5") or repeated header must agree on one value of digits only.
            std::string_view items = value;
            for (;;) {
                const std::size_t comma = items.find(',');
                const std::string_view item = trim_ows(items.substr(0, comma));
                // Allowing at most 18 digits keeps every accepted length below 10^18, which fits a
                // signed 64-bit integer. Values are compared as text, so "5, 5" passes but "5, 6",
                // or "05" after "5", gives 400.
                if (item.empty() || item.size() > 18 ||
                    !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    return 400;
                if (has_length && item != length) return 400;
                length = std::string(item);
                has_length = true;
                if (comma == std::string_view::npos) break;
                items.remove_prefix(comma + 1);
            }
        } else if (iequals_ascii(name, "Transfer-Encoding")) {
            // Only a single Transfer-Encoding header whose whole value is chunked is accepted;
            // "gzip, chunked" or a second such header gives 400.
            if (has_transfer_encoding || !iequals_ascii(value, "chunked")) return 400;
            has_transfer_encoding = true;
        }
    }
    // A body framed by both a length and chunked coding could be read two ways, so the pair is
    // refused. A result of 0 means the head is acceptable.
    if (has_length && has_transfer_encoding) return 400;
    return 0;
}

HeadReader::HeadReader(HeadReaderOptions options, Dispatch dispatch)
    : options_(options), dispatch_(std::move(dispatch)) {}

// stop joins the poller thread first, so no epoll_wait or eventfd read is running when these
// descriptors are closed.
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
        // A limit of 0 disables the per-address cap. A refused connection is never counted, so it
        // needs no forget.
        if (options_.max_connections_per_address > 0 && count >= options_.max_connections_per_address) {
            answer_and_close(fd, 429);
            return;
        }
        ++count;
        open_[fd] = address;
        // Fresh connections get header_timeout from add_waiting. The write below wakes the poller
        // so it takes them without waiting out its 100 ms poll.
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
            // Moving conn leaves its int fd unchanged, so fd is set to -1 to mark the socket as
            // handed over. A connection returned during stop keeps its fd and is closed below,
            // which also releases its count.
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
    // The address entry is erased at zero, so per_address_ only holds addresses that have counted
    // connections. An fd missing from open_ is ignored.
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    open_.erase(it);
}

void HeadReader::close(int fd) {
    forget(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void HeadReader::refuse(int fd, int status) {
    forget(fd);
    answer_and_close(fd, status);
}

void HeadReader::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A second stop returns at once, so the destructor can call stop after an explicit stop.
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
    // Shutting down the read side makes blocked reads in the workers return end of stream; the
    // sockets stay in open_ here.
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
        // The 100 ms timeout bounds how late a stop or an expired deadline is noticed when no
        // socket is active.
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
    // Connections queued just before stop are taken in as well, so they are closed here rather
    // than left open. The fds are copied first because drop erases from waiting_.
    take_inbox();
    std::vector<int> fds;
    for (const auto& [fd, w] : waiting_) fds.push_back(fd);
    for (int fd : fds) drop(fd);
}

void HeadReader::take_inbox() {
    std::vector<std::pair<WaitingConnection, bool>> inbox;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The inbox is swapped out so add_waiting runs without mu_. add_waiting can reach forget,
        // which takes mu_ itself.
        inbox.swap(inbox_);
    }
    for (auto& [conn, fresh] : inbox) add_waiting(std::move(conn), fresh);
}

void HeadReader::add_waiting(WaitingConnection conn, bool fresh) {
    const int fd = conn.fd;
    Waiting w;
    w.fresh = fresh;
    w.has_bytes = !conn.buffered.empty();
    // A fresh connection, or one handed back with bytes already read, gets header_timeout. An idle
    // kept-alive connection gets keep_alive_timeout until its first byte arrives.
    w.deadline =
        Clock::now() + (fresh || w.has_bytes ? options_.header_timeout : options_.keep_alive_timeout);
    w.conn = std::move(conn);
    waiting_[fd] = std::move(w);
    epoll_event ev{};
    // EPOLLRDHUP reports a peer that closed its side; recv then returns 0 and the connection is
    // dropped.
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
    // Reads until the socket is empty, the buffer passes max_head_bytes, or a read returns less
    // than the buffer. No EPOLLET is set, so data left unread reports readiness again.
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
            // Stopping once past the cap lets check_head refuse with 431 instead of buffering
            // more.
            if (w.conn.buffered.size() > options_.max_head_bytes) break;
            if (static_cast<std::size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // recv returning 0 means the peer closed, so the socket is closed without an answer.
        drop(fd);  // closed by the peer, or failed
        return;
    }
    examine(fd);
}

void HeadReader::examine(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    const HeadCheck check = check_head(it->second.conn.buffered, options_.max_head_bytes);
    if (check.state == HeadCheck::REFUSE) {
        refuse_waiting(fd, check.status);
        return;
    }
    if (check.state == HeadCheck::INCOMPLETE) {
        // A buffer that held only blank lines is empty again, so the connection counts as idle and
        // is closed without a 408 when it expires.
        if (it->second.conn.buffered.empty()) it->second.has_bytes = false;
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
    // Late connections are collected first because refuse_waiting and drop erase from waiting_.
    for (const auto& [fd, w] : waiting_) {
        if (now >= w.deadline) late.emplace_back(fd, w.has_bytes);
    }
    for (const auto& [fd, has_bytes] : late) {
        // Only a connection that started a request gets 408; one that sent nothing is closed
        // silently.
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
    // close also calls forget, which releases the per-address count.
    close(fd);
}

void HeadReader::refuse_waiting(int fd, int status) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
    forget(fd);
    answer_and_close(fd, status);
}

}  // namespace http
