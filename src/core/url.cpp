/*
 * Splits absolute URLs with libcurl's URL API into a Url, lower-casing scheme and host and
 * dropping one trailing host dot; http_host() trims the text and keeps the host only for http and
 * https, and host_matches() compares a host to a domain on label boundaries.
 */
#include "core/url.h"

#include <curl/curl.h>

#include <memory>

#include "core/utf8.h"

namespace core {

namespace {

struct UrlHandleFree {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::string part(CURLU* h, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(h, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    std::unique_ptr<CURLU, UrlHandleFree> h(curl_url());
    if (!h) return std::nullopt;
    const std::string s(text);
    // A NUL byte would end the C string handed to libcurl early, so such text is rejected rather
    // than parsed as a shorter URL.
    if (s.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    Url url;
    url.scheme = utf8::ascii_lower(part(h.get(), CURLUPART_SCHEME));
    url.user = part(h.get(), CURLUPART_USER);
    url.password = part(h.get(), CURLUPART_PASSWORD);
    url.host = utf8::ascii_lower(part(h.get(), CURLUPART_HOST));
    if (url.host.size() > 1 && url.host.back() == '.') url.host.pop_back();
    url.port = part(h.get(), CURLUPART_PORT);
    url.path = part(h.get(), CURLUPART_PATH);
    url.query = part(h.get(), CURLUPART_QUERY);
    url.fragment = part(h.get(), CURLUPART_FRAGMENT);
    return url;
}

std::string http_host(std::string_view url) {
    auto parsed = parse_url(utf8::trim(url));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return {};
    return parsed->host;
}

bool host_matches(std::string_view host, std::string_view domain) {
    if (host.empty() || domain.empty()) return false;
    if (host == domain) return true;
    // The byte before the suffix must be a dot: "a.example.com" matches "example.com",
    // "badexample.com" does not.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

}  // namespace core
