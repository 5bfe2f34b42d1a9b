/*
 * Checks that the configured host and port can be bound. The host is resolved for a passive stream
 * socket, and each resolved address is tried with a throwaway socket until one binds. Each socket
 * is closed right after its bind attempt. A resolution failure, or no successful bind, throws
 * std::runtime_error naming host:port and the last error.
 */
#include "http/port_check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace http {

void check_port_free(const std::string& host, int port) {
    // Port 0 asks for any free port, so it cannot be taken.
    if (port == 0) return;
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("cannot bind to " + where + ": " + ::gai_strerror(rc));
    int err = 0;
    bool bound = false;
    for (addrinfo* a = found; a != nullptr && !bound; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
            bound = true;
        } else {
            err = errno;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (!bound) throw std::runtime_error("cannot bind to " + where + ": " + std::strerror(err));
}

}  // namespace http
