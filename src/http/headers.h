// http/headers.h — header maps and the small text helpers shared by requests and responses.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http {

// Header names compare ignoring ASCII case; a name may occur more than once.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// Percent-decoding; `plus_as_space` for form/query encoding. Malformed escapes stay as written.
std::string url_decode(std::string_view s, bool plus_as_space);
// Percent-encoding of everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);

// Parses "a=1&b=x%20y" into ordered pairs (keys and values decoded; "+" is a space).
std::multimap<std::string, std::string> parse_query(std::string_view query);

// Parses a Cookie header "a=1; b=2" into name → value (the first occurrence of a name wins;
// surrounding double quotes are removed).
std::map<std::string, std::string> parse_cookie_header(std::string_view header);

// A header parameter such as boundary in `multipart/form-data; boundary=xyz`, or "" when absent. In a
// quoted value a backslash escapes only a quotation mark; other backslashes are kept (file names).
std::string header_parameter(std::string_view header_value, std::string_view name);

// The media type of a Content-Type value, lower-cased and without parameters.
std::string media_type(std::string_view content_type);

// True when the text could not split a header line (no CR, LF or NUL).
bool is_safe_header_text(std::string_view s);

}  // namespace http
