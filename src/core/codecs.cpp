/*
 * Turns bytes in a named text encoding into UTF-8, or reports that they are not valid in it.
 * decode dispatches on the Codec. UTF-8 is validated by first_invalid_utf8 and kept as it is.
 * ASCII, ISO-8859-1 and Windows-1252 are converted byte by byte, CP437 and Mac Roman go through
 * iconv, ANSEL moves its leading diacritics after their base and composes the result with
 * utf8proc, and UTF-16 units are paired into code points. utf16_bom and sniff_utf16_without_bom
 * let a caller pick a UTF-16 byte order before decoding, and no function keeps state between
 * calls.
 */
#include "core/codecs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/utf8.h"

#include <iconv.h>
#include <utf8proc.h>

namespace core::codecs {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    utf8::append(out, cp);
}

// Windows-1252 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Bytes below 0x80 mean the same in ASCII and UTF-8, so valid input comes back unchanged; a single
// byte of 0x80 or more fails the whole text.
std::optional<std::string> decode_ascii(std::string_view bytes) {
    for (unsigned char c : bytes) {
        if (c >= 0x80) return std::nullopt;
    }
    return std::string(bytes);
}

std::string decode_latin1(std::string_view bytes) {
    std::string out;
    // Bytes of 0x80 and above each take two UTF-8 bytes; the extra eighth assumes such bytes are
    // few.
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

std::optional<std::string> decode_cp1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
        // Only 0x80..0x9F differ from ISO-8859-1. The table index is the byte minus 0x80, and a
        // zero entry fails the whole text.
        if (c >= 0x80 && c < 0xA0) {
            char16_t cp = CP1252_HIGH[c - 0x80];
            if (cp == 0) return std::nullopt;
            append_utf8(out, cp);
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

// glibc's converters for the code pages we do not tabulate ourselves.
std::optional<std::string> decode_iconv(std::string_view bytes, const char* from) {
    iconv_t cd = iconv_open("UTF-8", from);
    // iconv_open signals an unknown source encoding with (iconv_t)-1, and that is reported the
    // same way as undecodable input.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // Starts at three output bytes per input byte plus slack; E2BIG below grows the buffer when
    // that is not enough.
    out.resize(bytes.size() * 3 + 16);
    char* in_ptr = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    bool ok = true;
    while (in_left > 0) {
        std::size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        // A successful call has consumed all remaining input, so the loop then ends on in_left ==
        // 0.
        if (r != static_cast<std::size_t>(-1)) continue;
        // The output is full. The buffer is doubled and iconv resumes at the same offset; out_ptr
        // is rebuilt from used because resize may move the data.
        if (errno == E2BIG) {
            std::size_t used = static_cast<std::size_t>(out_ptr - out.data());
            out.resize(out.size() * 2);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
            continue;
        }
        // Any other error, such as an invalid or truncated input sequence, fails the whole text.
        ok = false;
        break;
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    // Cuts the buffer back to the bytes iconv actually wrote.
    out.resize(static_cast<std::size_t>(out_ptr - out.data()));
    return out;
}

// ANSEL spacing characters 0xA1..0xC6 (0 = not assigned).
constexpr std::array<char32_t, 0xC7 - 0xA1> ANSEL_SPACING = {
    0x0141, 0x00D8, 0x0110, 0x00DE, 0x00C6, 0x0152, 0x02B9, 0x00B7, 0x266D, 0x00AE, 0x00B1,  // A1-AB
    0x01A0, 0x01AF, 0x02BC, 0,                                                               // AC-AF
    0x02BB, 0x0142, 0x00F8, 0x0111, 0x00FE, 0x00E6, 0x0153, 0x02BA, 0x0131, 0x00A3, 0x00F0,  // B0-BA
    0,      0x01A1, 0x01B0, 0,      0,                                                       // BB-BF
    0x00B0, 0x2113, 0x2117, 0x00A9, 0x266F, 0x00BF, 0x00A1,                                  // C0-C6
};

// ANSEL combining diacritics 0xE0..0xFE (0 = not assigned).
constexpr std::array<char32_t, 0xFF - 0xE0> ANSEL_COMBINING = {
    0x0309, 0x0300, 0x0301, 0x0302, 0x0303, 0x0304, 0x0306, 0x0307,  // E0-E7
    0x0308, 0x030C, 0x030A, 0xFE20, 0xFE21, 0x0315, 0x030B, 0x0310,  // E8-EF
    0x0327, 0x0328, 0x0323, 0x0324, 0x0325, 0x0333, 0x0332, 0x0326,  // F0-F7
    0x031C, 0x032E, 0xFE22, 0xFE23, 0,      0,      0x0313,          // F8-FE
};

std::string nfc(const std::string& s) {
    // utf8proc_NFC returns a malloc'd NUL-terminated copy, which is freed after copying; when it
    // fails, the uncomposed text is returned instead.
    utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str()));
    if (composed == nullptr) return s;
    std::string out(reinterpret_cast<char*>(composed));
    std::free(composed);
    return out;
}

}  // namespace

std::string_view codec_name(Codec codec) {
    switch (codec) {
        case Codec::UTF8:
            return "utf-8";
        case Codec::UTF8_SIG:
            return "utf-8-sig";
        case Codec::ASCII:
            return "ascii";
        case Codec::WINDOWS_1252:
            return "windows-1252";
        case Codec::ISO_8859_1:
            return "iso-8859-1";
        case Codec::CP437:
            return "cp437";
        case Codec::MAC_ROMAN:
            return "mac-roman";
        case Codec::ANSEL:
            return "ansel";
        case Codec::UTF16LE:
            return "utf-16-le";
        case Codec::UTF16BE:
            return "utf-16-be";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

bool has_utf8_bom(std::string_view bytes) {
    return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
           static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs dominate real files: test eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy avoids an unaligned load. A block with any top bit set ends the fast path,
            // and its bytes are checked one at a time below.
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t min;
        char32_t cp;
        // The lead byte gives the sequence length, the smallest code point that length may encode,
        // and its own payload bits. A continuation byte (0x80..0xBF) or a byte of 0xF8 or more
        // cannot lead and fails at once.
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return i;
        }
        // A sequence cut short by the end of input fails at its lead byte, so the offset always
        // points at a lead or stray byte.
        if (i + len > n) return i;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // C0 80 decodes to 0, below min, so it is overlong. ED A0 80 decodes to 0xD800, a
        // surrogate, and F4 90 80 80 decodes to 0x110000, above the limit.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::nullopt;
}

std::optional<Codec> utf16_bom(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) return Codec::UTF16LE;
    if (b0 == 0xFE && b1 == 0xFF) return Codec::UTF16BE;
    return std::nullopt;
}

std::optional<Codec> sniff_utf16_without_bom(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    // A unit counts as ASCII when its high byte is zero and its low byte is between tab (0x09) and
    // 0x7F, so NUL and most controls never match.
    auto ascii_unit = [](unsigned char lo, unsigned char hi) { return hi == 0 && lo >= 0x09 && lo < 0x80; };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    Codec order;
    // The first two units must both read as ASCII in the same byte order; "0 HEAD" in
    // little-endian begins 30 00 20 00.
    if (ascii_unit(p[0], p[1]) && ascii_unit(p[2], p[3])) {
        order = Codec::UTF16LE;
    } else if (ascii_unit(p[1], p[0]) && ascii_unit(p[3], p[2])) {
        order = Codec::UTF16BE;
    } else {
        return std::nullopt;
    }
    // Only the first 512 bytes are sampled, and an odd trailing byte there is ignored.
    std::size_t units = std::min<std::size_t>(bytes.size(), 512) / 2;
    std::size_t zero_high = 0;
    for (std::size_t u = 0; u < units; ++u) {
        unsigned char hi = order == Codec::UTF16LE ? p[2 * u + 1] : p[2 * u];
        if (hi == 0) ++zero_high;
    }
    // With 256 units sampled, 192 zero high bytes pass and 191 fail.
    if (zero_high * 4 < units * 3) return std::nullopt;
    return order;
}

std::optional<std::string> decode_utf16(std::string_view bytes, Codec order) {
    if (order != Codec::UTF16LE && order != Codec::UTF16BE) return std::nullopt;
    // A mark is dropped only when it matches the requested order; an opposite mark stays and
    // decodes as U+FFFE.
    if (utf16_bom(bytes) == order) bytes.remove_prefix(2);
    // Checked after the mark is removed, so the mark never affects parity.
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto unit = [&](std::size_t i) -> char32_t {
        return order == Codec::UTF16LE ? static_cast<char32_t>(p[i] | (p[i + 1] << 8))
                                       : static_cast<char32_t>((p[i] << 8) | p[i + 1]);
    };
    std::string out;
    out.reserve(bytes.size() / 2 + bytes.size() / 8);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = unit(i);
        // A high surrogate needs a low one next; i + 3 >= size means that unit is missing. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            char32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            // A low surrogate with no high one before it fails.
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string decode_ansel(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    std::vector<char32_t> pending;  // diacritics waiting for their base character
    auto flush_pending = [&] {
        for (char32_t d : pending) append_utf8(out, d);
        pending.clear();
    };
    for (unsigned char c : bytes) {
        // Only assigned combining bytes are held back; unassigned ones fall through and become
        // U+FFFD, which then serves as a base.
        if (c >= 0xE0 && ANSEL_COMBINING[c - 0xE0] != 0) {
            pending.push_back(ANSEL_COMBINING[c - 0xE0]);
            continue;
        }
        char32_t cp;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xA1 && c <= 0xC6 && ANSEL_SPACING[c - 0xA1] != 0) {
            cp = ANSEL_SPACING[c - 0xA1];
        } else {
            cp = 0xFFFD;
        }
        if (cp < 0x20 || cp == 0x7F) {
            // A line break or other control is no base letter: the marks stay on this line.
            flush_pending();
            append_utf8(out, cp);
            continue;
        }
        // The base goes first and the held marks after it, in arrival order. The bytes E2 65 give
        // 'e' followed by the mark tabulated for E2, which nfc may then merge.
        append_utf8(out, cp);
        flush_pending();
    }
    // Marks at the very end of the text have no base and are written as they stand.
    flush_pending();
    // Composition merges each base-and-mark pair that has a precomposed form; other marks stay as
    // combining characters.
    return nfc(out);
}

std::optional<std::string> decode(std::string_view bytes, Codec codec) {
    switch (codec) {
        case Codec::UTF8:
            // One invalid byte rejects the whole text; valid text is copied byte for byte.
            if (first_invalid_utf8(bytes)) return std::nullopt;
            return std::string(bytes);
        case Codec::UTF8_SIG:
            // The mark is optional, so UTF-8 without it also decodes here.
            if (has_utf8_bom(bytes)) bytes.remove_prefix(3);
            if (first_invalid_utf8(bytes)) return std::nullopt;
            return std::string(bytes);
        case Codec::ASCII:
            return decode_ascii(bytes);
        case Codec::WINDOWS_1252:
            return decode_cp1252(bytes);
        case Codec::ISO_8859_1:
            return decode_latin1(bytes);
        case Codec::CP437:
            return decode_iconv(bytes, "IBM437");
        case Codec::MAC_ROMAN:
            return decode_iconv(bytes, "MACINTOSH");
        case Codec::ANSEL:
            return decode_ansel(bytes);
        case Codec::UTF16LE:
        case Codec::UTF16BE:
            return decode_utf16(bytes, codec);
    }
    return std::nullopt;
}

}  // namespace core::codecs
