/*
 * Text helpers for HTTP headers and URLs. ASCII case folding backs the case-insensitive ordering
 * of the Headers map and iequals. Percent-decoding and percent-encoding convert query and form
 * text. Small scanners split query strings, Cookie headers and the ;-separated parameters of a
 * header value. Every function is stateless and returns a new string or map.
 */
#include "http/headers.h"

#include <algorithm>
#include <cctype>

namespace http {

namespace {

// Gives the value of one hex digit in either case, or -1. Callers use the -1 to tell a valid
// escape from a literal '%'.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips only spaces and tabs at both ends, which is the optional whitespace around header items;
// other whitespace stays.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ASCII only, independent of the C locale (header names and tokens are ASCII).
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Compares character by character after folding ASCII letters, so "Content-Type" and
// "content-type" are equivalent keys in Headers. A string that is a prefix of the other orders
// first.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Reserves the input size, since decoding never lengthens the text. Example: "a%2Fb+c" with
// plus_as_space gives "a/b c". A "%4" or "%zz" is copied as written, because both following
// characters must be hex digits.
std::string url_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Each byte outside letters, digits and "-._~" becomes '%' plus two upper-case hex digits, so a
// space gives "%20" and "/" gives "%2F".
std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits on '&' and skips empty pairs such as the one in "a=1&&b". A key without '=' is kept with
// an empty value, so "flag&x=1" gives flag→"" and x→"1". Repeated keys are all kept, in order of
// appearance.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
    std::multimap<std::string, std::string> out;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = url_decode(pair.substr(0, eq), true);
        std::string value =
            eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true);
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

// Items without '=' are skipped. Because emplace leaves an existing name untouched, "a=1; a=2"
// keeps a as "1". A value wrapped in double quotes loses them, so b="x y" gives x y.
std::map<std::string, std::string> parse_cookie_header(std::string_view header) {
    std::map<std::string, std::string> out;
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view item = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(item.substr(0, eq));
        std::string_view value = trim(item.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!name.empty()) out.emplace(std::string(name), std::string(value));
    }
    return out;
}

// Skips the text before the first ';' (the media type) and walks the parameters one by one. A
// quoted value runs to its closing quote, so a ';' inside it does not end the parameter: for
// `multipart/form-data; boundary="a;b"; x=1`, boundary gives a;b and x gives 1. Names match
// ignoring case, and a segment without '=' ends the search with "".
std::string header_parameter(std::string_view header_value, std::string_view name) {
    std::size_t pos = header_value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = header_value.substr(pos + 1);
        std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return {};
        std::string_view key = trim(rest.substr(0, eq));
        std::string_view after = rest.substr(eq + 1);
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
        std::string value;
        std::size_t consumed = 0;
        if (!after.empty() && after.front() == '"') {
            std::size_t i = 1;
            for (; i < after.size() && after[i] != '"'; ++i) {
                // A backslash escapes only a quotation mark: browsers send Windows paths
                // ("C:\Users\...") with their backslashes as they are.
                if (after[i] == '\\' && i + 1 < after.size() && after[i + 1] == '"') ++i;
                value += after[i];
            }
            // Moves past the closing quote, or to the end when the quote never closes.
            consumed = std::min(i + 1, after.size());
        } else {
            consumed = std::min(after.find(';'), after.size());
            value = std::string(trim(after.substr(0, consumed)));
        }
        if (iequals(key, name)) return value;
        std::size_t next = after.substr(consumed).find(';');
        if (next == std::string_view::npos) return {};
        // This is the absolute index in header_value of the next ';' after this parameter's value,
        // where the next round starts.
        pos = static_cast<std::size_t>(after.data() - header_value.data()) + consumed + next;
    }
    return {};
}

std::string media_type(std::string_view content_type) {
    std::string out(trim(content_type.substr(0, content_type.find(';'))));
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// The explicit length 3 is needed: a string_view built from the bare literal would stop at its NUL
// and leave NUL out of the search set.
bool is_safe_header_text(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace http
