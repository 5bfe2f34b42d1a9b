// trees/gedcom_text.h — reading a GEDCOM file's bytes as UTF-8 for the tree database import.
//
// Single-byte code pages accept any byte sequence, so a declared character set is trusted only
// where the bytes can confirm it: byte-order marks and UTF-16 text (with or without a mark) are
// recognised from the bytes themselves; a declared UTF-8 or UTF-16 must decode strictly; ANSEL is
// decoded as ANSEL; everything else goes through a chain of strict decoders ending in Latin-1, so
// every file reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/codecs.h"

namespace genealogy_db {

// What the head of a file declares: from a byte-order mark, from UTF-16 text without one, or from
// its "1 CHAR {value}" line (first 4096 bytes, any case, any line ends: LF, CRLF or a lone CR).
struct DeclaredCharset {
    std::optional<core::codecs::Codec> codec;  // none: nothing (trustworthy) declared
    bool from_bytes = false;                   // a byte-order mark or UTF-16 text said so
};
DeclaredCharset declared_charset(std::string_view bytes);

// The CHAR value of the head mapped to a codec: ANSEL; ANSI, WINDOWS-1252, CP1252, IBM WINDOWS and
// ASCII → Windows-1252; IBMPC → code page 437; MACINTOSH → Mac OS Roman; UTF-8, UTF8 → UTF-8;
// UNICODE → UTF-16 (little-endian). Anything else: none.
std::optional<core::codecs::Codec> charset_for_char_value(std::string_view value);

// The file's bytes as UTF-8 (a UTF-8 byte-order mark removed). Never fails.
std::string read_gedcom_as_utf8(std::string bytes);

}  // namespace genealogy_db
