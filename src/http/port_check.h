// http/port_check.h — checks, before anything else starts, that the server will be able to listen.
//
// A program that is going to fail on a taken port should fail before it creates its store and
// folders. The check binds and closes a socket with the server's own options (SO_REUSEADDR, no
// SO_REUSEPORT); the server's real bind still reports a port taken in between.
#pragma once

#include <string>

namespace http {

// Throws std::runtime_error ("cannot bind to 127.0.0.1:8000: Address already in use") when the
// address does not resolve or the port cannot be bound. Port 0 (any free port) always passes.
void check_port_free(const std::string& host, int port);

}  // namespace http
