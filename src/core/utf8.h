// core/utf8.h — UTF-8 text helpers. Every character count, cut or limit is in code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::utf8 {

// Number of code points. Invalid bytes count as one code point each.
std::size_t length(std::string_view s);

// The first n code points of s; never splits a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t n);

// Byte offset of code point index n (s.size() when n >= length).
std::size_t byte_offset(std::string_view s, std::size_t n);

// Decodes one code point at byte position pos and advances pos. Invalid bytes decode as
// U+FFFD and advance by one byte. Precondition: pos < s.size().
char32_t next(std::string_view s, std::size_t& pos);

// Calls fn(char32_t) for every code point of s.
template <class Fn>
void for_each(std::string_view s, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < s.size()) fn(next(s, pos));
}

// Appends the UTF-8 encoding of cp.
void append(std::string& out, char32_t cp);

// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view s);

// Replaces every invalid sequence by U+FFFD.
std::string sanitize(std::string_view s);

// Unicode case folding (full folding, as for case-insensitive comparison).
std::string casefold(std::string_view s);

// Unicode lower case of each code point (simple mapping).
std::string lower(std::string_view s);

// Unicode upper case of each code point (simple mapping).
std::string upper(std::string_view s);

// True for a code point of a Unicode letter category (Lu, Ll, Lt, Lm, Lo).
bool is_letter(char32_t cp);

// Title case word by word: a letter that follows a non-letter (or starts the text) is title-cased,
// every other letter lower-cased ("sankt-olof, TORNE" -> "Sankt-Olof, Torne").
std::string title(std::string_view s);

// Canonical composition (NFC).
std::string nfc(std::string_view s);

// Case-insensitive equality by case folding.
bool iequals(std::string_view a, std::string_view b);

// Case-insensitive search (Unicode case folding, code point by code point) of needle in haystack
// from byte offset `from`. Returns the byte range [first, second) of the match in haystack, which
// always starts and ends on code point boundaries; nullopt when absent or needle is empty.
std::optional<std::pair<std::size_t, std::size_t>> ifind(std::string_view haystack, std::string_view needle,
                                                         std::size_t from = 0);

// Unicode letter-or-digit test (categories L*, N*), for word boundaries.
bool is_letter_or_digit(char32_t cp);

// The code point that ends just before byte offset pos (0 when pos is 0).
char32_t previous(std::string_view s, std::size_t pos);

// A value quoted for a message, the way users see values quoted everywhere: 'value', written as it
// is ("Saint Mary's", "O'Brien"), except that control characters are written as \n, \t, \r or \xHH
// so that a value can never break a message or a log line apart.
std::string quoted(std::string_view value);

// A number written with comma thousands separators: 5242880 -> "5,242,880", -1234 -> "-1,234".
std::string with_thousands(long long n);

// ASCII-only helpers for protocol text (header names, SQL LIKE semantics, file extensions).
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);

// Whitespace trim (ASCII space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view s);
inline std::string trimmed(std::string_view s) {
    return std::string(trim(s));
}

// The lines of a text. "\n", "\r\n" and a lone "\r" each end a line; a line end at the very end
// starts no further (empty) line, so "a\nb\n" and "a\nb" both give {"a", "b"} and "" gives none.
std::vector<std::string_view> split_lines(std::string_view text);

// The parts with `sep` between each two ("" for none).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace core::utf8
