// core/url.h — absolute URLs split into their parts by libcurl's URL parser, the same parser the
// HTTP client relies on, so what is matched here is what a fetch would reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

struct Url {
    std::string scheme;  // lower-case
    std::string user;    // user-info, as written (empty when absent)
    std::string password;
    std::string host;  // lower-case, without user-info, port or a trailing dot; IPv6 in brackets
    std::string port;  // as written, empty when absent
    std::string path;  // "/" at least
    std::string query;
    std::string fragment;
};

// Parses an absolute URL of any scheme (spaces inside are allowed, as browsers allow them).
// std::nullopt for relative or malformed URLs.
std::optional<Url> parse_url(std::string_view text);

// The host of an http or https URL (see Url::host); "" for other schemes and unparsable text.
std::string http_host(std::string_view url);

// True when host equals domain or ends with "." + domain (both lower-case).
bool host_matches(std::string_view host, std::string_view domain);

}  // namespace core
