// core/utf8.h — UTF-8 text helpers. Every character count, cut or limit is in code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// Canonical composition (NFC).
std::string nfc(std::string_view s);

// Case-insensitive equality by case folding.
bool iequals(std::string_view a, std::string_view b);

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

}  // namespace core::utf8
