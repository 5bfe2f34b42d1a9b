// core/utf8.cpp — UTF-8 decoding by hand (it is on every hot path), Unicode mappings via utf8proc.
#include "core/utf8.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include <algorithm>
#include <vector>

namespace core::utf8 {

namespace {

// Stands in for each byte that does not start a well-formed sequence, and for values append()
// cannot encode.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one well-formed sequence at pos; returns its length in bytes, or 0 when the bytes at pos
// do not start a well-formed sequence (truncated, overlong, surrogate, above U+10FFFF, stray byte).
std::size_t decode(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // The lead byte's high bits give the length and its low bits the first payload bits; min is
    // the smallest value needing that length, so a lower result is an overlong form. Continuation
    // bytes and 0xF8-0xFF as lead fall to the else.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - pos < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: for "é" (C3 A9), cp starts at 0x03, then (0x03 <<
        // 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0, below min 0x800, so it is rejected as overlong; ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Runs utf8proc_map over sanitized input (utf8proc refuses invalid UTF-8 as a whole).
std::string map_with(std::string_view s, int options) {
    if (s.empty()) return {};
    const std::string clean = is_valid(s) ? std::string(s) : sanitize(s);
    utf8proc_uint8_t* out = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                static_cast<utf8proc_ssize_t>(clean.size()), &out,
                                static_cast<utf8proc_option_t>(options));
    if (n < 0) return clean;  // cannot happen on valid input; keep the text rather than lose it
    // utf8proc_map allocates its result with malloc, so the guard frees it after the copy into the
    // returned string.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Maps each code point; ascii_from..ascii_to shift by ascii_delta (the simple case mappings keep
// ASCII within ASCII, so ASCII bytes never need a table lookup).
template <class Map>
std::string map_each(std::string_view s, Map&& map, char ascii_from, char ascii_to, int ascii_delta) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        // A run of ASCII bytes is mapped in place after one bulk copy.
        std::size_t end = pos;
        while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
        if (end > pos) {
            const std::size_t base = out.size();
            out.append(s.substr(pos, end - pos));
            for (std::size_t i = base; i < out.size(); ++i) {
                const char c = out[i];
                // ASCII is mapped by range shift: for lower(), 'A'..'Z' shift by 32, so 'Q' (0x51)
                // becomes 'q' (0x71).
                if (c >= ascii_from && c <= ascii_to) out[i] = static_cast<char>(c + ascii_delta);
            }
            pos = end;
            continue;
        }
        // Non-ASCII goes through next(), so an invalid byte becomes U+FFFD before it is mapped;
        // append() re-encodes the mapped value.
        const char32_t cp = next(s, pos);
        append(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

// decode() leaves pos alone; on success pos moves past the whole sequence, on failure by one byte,
// so the next byte is tried as a fresh start and each byte of a broken sequence yields its own
// U+FFFD.
char32_t next(std::string_view s, std::size_t& pos) {
    char32_t cp = 0;
    const std::size_t len = decode(s, pos, cp);
    if (len == 0) {
        ++pos;
        return REPLACEMENT;
    }
    pos += len;
    return cp;
}

// Steps exactly as next() does, so each invalid byte counts as one; ASCII bytes skip the decode
// call.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // ASCII fast path.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
        } else {
            next(s, pos);
        }
        ++n;
    }
    return n;
}

// Since next() steps over whole sequences, the offset lands on a boundary: in "aé", index 1 is
// byte 1 and index 2 is byte 3.
std::size_t byte_offset(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next(s, pos);
    return pos;
}

std::string cut(std::string_view s, std::size_t n) {
    return std::string(s.substr(0, byte_offset(s, n)));
}

// Surrogates and values above U+10FFFF become U+FFFD, so the output is well-formed. U+20AC takes
// the three-byte branch: E2 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Stops at the first byte decode() rejects; the empty string is valid.
bool is_valid(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode(s, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

// Valid sequences are copied byte for byte; each rejected byte becomes the three bytes EF BF BD,
// so the result can be longer than the input.
std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode(s, pos, cp);
        if (len == 0) {
            append(out, REPLACEMENT);
            ++pos;
        } else {
            out.append(s.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

// Full folding can change the length: "ß" folds to "ss".
std::string casefold(std::string_view s) {
    return map_with(s, UTF8PROC_CASEFOLD);
}

// One code point in, one out via utf8proc_tolower, so unlike casefold() the code point count never
// changes.
std::string lower(std::string_view s) {
    return map_each(s, utf8proc_tolower, 'A', 'Z', 'a' - 'A');
}

std::string upper(std::string_view s) {
    return map_each(s, utf8proc_toupper, 'a', 'z', 'A' - 'a');
}

bool is_letter(char32_t cp) {
    if (cp > 0x10FFFF) return false;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
           category == UTF8PROC_CATEGORY_LT || category == UTF8PROC_CATEGORY_LM ||
           category == UTF8PROC_CATEGORY_LO;
}

// previous_letter carries from one code point to the next; any non-letter, digits and apostrophes
// included, starts a new word, so "o'brien" becomes "O'Brien" and "3rd" becomes "3Rd".
std::string title(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool previous_letter = false;
    for_each(s, [&](char32_t cp) {
        const bool letter = is_letter(cp);
        if (letter) {
            const auto c = static_cast<utf8proc_int32_t>(cp);
            append(out, static_cast<char32_t>(previous_letter ? utf8proc_tolower(c) : utf8proc_totitle(c)));
        } else {
            append(out, cp);
        }
        previous_letter = letter;
    });
    return out;
}

// Composes canonical sequences: "e" followed by U+0301 becomes the single code point U+00E9.
std::string nfc(std::string_view s) {
    return map_with(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// Byte-equal inputs skip both folds.
bool iequals(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return casefold(a) == casefold(b);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Only A-Z are folded; bytes of multi-byte sequences must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// A "\r\n" pair is one line end because i skips the "\n": "a\r\nb" gives {"a", "b"}, while
// "a\n\nb" gives {"a", "", "b"}.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Only ASCII whitespace is removed; a no-break space or other Unicode space stays.
std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

namespace {

// The case folding of one code point (full folding may give several).
void fold_into(char32_t cp, std::string& out) {
    // utf8proc_decompose_char writes the fold into buf as code points; an error (negative) or a
    // fold longer than buf keeps the code point unfolded.
    utf8proc_int32_t buf[8];
    int boundclass = 0;
    const auto n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 8, UTF8PROC_CASEFOLD, &boundclass);
    if (n <= 0 || n > 8) {
        append(out, cp);
        return;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) append(out, static_cast<char32_t>(buf[i]));
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> ifind(std::string_view haystack, std::string_view needle,
                                                         std::size_t from) {
    if (needle.empty() || from >= haystack.size()) return std::nullopt;
    const std::string key = casefold(needle);
    // The folded haystack, with the original byte offset of every code point's fold.
    std::string folded;
    std::vector<std::size_t> fold_start;  // folded offset where each code point's fold begins
    std::vector<std::size_t> orig_start;  // original offset of that code point
    // Decoding starts at `from`, so a `from` inside a sequence turns its remaining continuation
    // bytes into U+FFFD.
    std::size_t pos = from;
    while (pos < haystack.size()) {
        fold_start.push_back(folded.size());
        orig_start.push_back(pos);
        fold_into(next(haystack, pos), folded);
    }
    fold_start.push_back(folded.size());
    orig_start.push_back(haystack.size());
    std::size_t at = 0;
    while ((at = folded.find(key, at)) != std::string::npos) {
        const auto b = std::lower_bound(fold_start.begin(), fold_start.end(), at);
        const auto e = std::lower_bound(fold_start.begin(), fold_start.end(), at + key.size());
        if (b != fold_start.end() && *b == at && e != fold_start.end() && *e == at + key.size()) {
            return std::make_pair(orig_start[static_cast<std::size_t>(b - fold_start.begin())],
                                  orig_start[static_cast<std::size_t>(e - fold_start.begin())]);
        }
        // A hit that starts or ends inside one code point's fold is skipped, and the search
        // resumes one byte later.
        ++at;
    }
    return std::nullopt;
}

bool is_letter_or_digit(char32_t cp) {
    const auto c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
           (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

// Steps back over at most three continuation bytes, decodes forward and accepts the code point
// only if it ends exactly at pos, else U+FFFD. For "aé" (61 C3 A9) and pos 3, start moves to 1 and
// U+00E9 ends at 3. A pos past the end gives 0, as pos 0 does.
char32_t previous(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos > s.size()) return 0;
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    const char32_t cp = next(s, p);
    return p == pos ? cp : 0xFFFD;
}

// Only control bytes are escaped; quote characters and bytes at or above 0x80 pass through, so
// UTF-8 text stays readable. A byte 0x1B becomes \x1b.
std::string quoted(std::string_view value) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "'";
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += ch;
        }
    }
    out += '\'';
    return out;
}

std::string with_thousands(long long n) {
    // Digits of the magnitude; the most negative value has no positive twin, so go through unsigned.
    const unsigned long long magnitude =
        n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    const std::string digits = std::to_string(magnitude);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma precedes each digit with a multiple of three digits after it: for "1234567", i =
        // 1 and i = 4 give "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace core::utf8
