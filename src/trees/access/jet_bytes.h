// trees/access/jet_bytes.h — bounds-checked little-endian reads over bytes of an Access file, and
// the text decoders of its two generations. Internal to the reader.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace access_reader::detail {

// Something read from the file points outside what it may point to. Caught inside the reader,
// where it skips a row or a value, or becomes an AccessError naming the file.
class Damaged : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline std::uint8_t u8(std::string_view b, std::size_t at) {
    if (at >= b.size()) throw Damaged("read past the end of a block");
    return static_cast<std::uint8_t>(b[at]);
}

inline std::uint16_t u16(std::string_view b, std::size_t at) {
    if (at > b.size() || b.size() - at < 2) throw Damaged("read past the end of a block");
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                      (static_cast<std::uint8_t>(b[at + 1]) << 8));
}

inline std::uint32_t u32(std::string_view b, std::size_t at) {
    if (at > b.size() || b.size() - at < 4) throw Damaged("read past the end of a block");
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::uint64_t u64(std::string_view b, std::size_t at) {
    if (at > b.size() || b.size() - at < 8) throw Damaged("read past the end of a block");
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// b[at, at + len), or Damaged when that is not inside b.
inline std::string_view span(std::string_view b, std::size_t at, std::size_t len) {
    if (at > b.size() || b.size() - at < len) throw Damaged("span past the end of a block");
    return b.substr(at, len);
}

// Jet 4 text: compressed Unicode (after an FF FE marker, one byte per character, a zero byte
// switching between one-byte and two-byte segments) or UTF-16 little-endian. NUL characters are
// removed and undecodable units dropped.
std::string decode_jet4_text(std::string_view bytes);

// Jet 3 text: UTF-8 when the bytes are valid UTF-8, otherwise Windows-1252 (the code page Access 97
// wrote on Western systems), with Latin-1 for the five bytes Windows-1252 leaves unassigned.
std::string decode_jet3_text(std::string_view bytes);

// A numeric (decimal) value: 17 bytes, a sign byte (0x80 negative) and four 32-bit parts, most
// significant first; `scale` decimal places ("0.05" keeps its leading zero).
std::string numeric_text(std::string_view bytes, int scale);

}  // namespace access_reader::detail
