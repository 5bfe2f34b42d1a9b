// core/codecs.h — text codecs: legacy single-byte code pages, ANSEL and UTF-16 to UTF-8.
//
// Every decoder returns UTF-8. The strict decoders return std::nullopt when the bytes are not
// valid in that codec (so callers can try the next codec in a chain); ISO-8859-1 can never fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core::codecs {

enum class Codec {
    UTF8,          // strict UTF-8, bytes kept as they are
    UTF8_SIG,      // strict UTF-8 with one leading byte-order mark dropped
    ASCII,         // 7-bit only
    WINDOWS_1252,  // the five unassigned bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) fail
    ISO_8859_1,    // never fails
    CP437,         // IBM PC code page 437 (control bytes read as ASCII controls)
    MAC_ROMAN,     // Mac OS Roman
    ANSEL,         // ANSI Z39.47 as used by GEDCOM 5.5; see decode_ansel
    UTF16LE,
    UTF16BE,
};

// A stable lower-case name for messages and logs ("utf-8", "windows-1252", ...).
std::string_view codec_name(Codec codec);

// Decodes bytes with the codec; std::nullopt when they are not valid in it.
std::optional<std::string> decode(std::string_view bytes, Codec codec);

// ANSEL to UTF-8: bytes below 0x80 are ASCII; the spacing characters 0xA1–0xAE, 0xB0–0xBA, 0xBC,
// 0xBD and 0xC0–0xC6 map to their Unicode equivalents; the combining diacritics 0xE0–0xFB and 0xFE
// precede their base letter in ANSEL and are written after it (several in their order); diacritics
// with no base character after them (end of text or a control character follows) are written where
// they stand. Any other byte of 0x80 or more becomes U+FFFD. The result is composed to NFC.
std::string decode_ansel(std::string_view bytes);

// The UTF-16 byte order announced by a leading byte-order mark (FF FE = little-endian,
// FE FF = big-endian), if any.
std::optional<Codec> utf16_bom(std::string_view bytes);

// The byte order of text that looks like UTF-16 without a byte-order mark: the first two code
// units are ASCII characters with a zero high byte (a GEDCOM file starts "0 HEAD"), and at least
// three quarters of the code units in the first 512 bytes have a zero high byte.
std::optional<Codec> sniff_utf16_without_bom(std::string_view bytes);

// Decodes UTF-16 of the given byte order (utf16le or utf16be), dropping one leading byte-order
// mark. Fails on an odd byte count and on unpaired surrogates.
std::optional<std::string> decode_utf16(std::string_view bytes, Codec order);

// Byte offset of the first byte that makes `bytes` invalid UTF-8, or std::nullopt when the whole
// text is valid (overlongs, surrogates and code points above U+10FFFF are invalid).
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// True when the bytes start with the UTF-8 byte-order mark EF BB BF.
bool has_utf8_bom(std::string_view bytes);

}  // namespace core::codecs
