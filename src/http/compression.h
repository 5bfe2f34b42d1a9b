// http/compression.h — gzip for answers sent over sockets.
//
// Compression is chosen by us, never by the HTTP library: the library's brotli runs at its slowest
// setting (seconds for a large JSON answer), far more than it saves on loopback or a LAN. Answers
// are gzipped at the fastest level, which costs a few milliseconds per megabyte and still shrinks
// JSON four- to eightfold for clients on slower links; tiny answers are sent as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Below this size compression saves less than a packet.
inline constexpr std::size_t GZIP_MIN_BYTES = 1024;

// Whether an Accept-Encoding value allows gzip: a "gzip", "x-gzip" or "*" coding whose q is not 0.
bool accepts_gzip(std::string_view accept_encoding);

// Text-like content types worth compressing (text/*, JSON, JavaScript, XML, SVG); event streams are
// not, since a compressor would hold events back.
bool compressible_type(std::string_view content_type);

// The data as a gzip member compressed at the fastest level.
std::string gzip_fast(std::string_view data);

}  // namespace http
