#include "core/url.h"

#include <gtest/gtest.h>

namespace {

TEST(Url, PartsOfAbsoluteUrls) {
    auto u = core::parse_url("HTTPS://Bob:pw@WWW.Ancestry.COM.:443/search/a b?q=1#top");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->user, "Bob");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "www.ancestry.com");
    EXPECT_EQ(u->port, "443");
    EXPECT_EQ(u->query, "q=1");
    EXPECT_EQ(u->fragment, "top");
    EXPECT_FALSE(core::parse_url("/relative/path").has_value());
    EXPECT_FALSE(core::parse_url("www.example.org/no-scheme").has_value());
}

TEST(Url, HttpHostStripsUserInfoAndPort) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://www.ancestry.com:443/", "www.ancestry.com"},
        {"  http://user:secret@Archive.org/details/x  ", "archive.org"},
        {"https://evil.example@familysearch.org/", "familysearch.org"},
        {"https://familysearch.org@evil.example/", "evil.example"},
        {"http://[::1]:8080/x", "[::1]"},
        {"ftp://archive.org/pub", ""},
        {"mailto:clerk@town.gov", ""},
        {"javascript:alert(1)", ""},
        {"not a url", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(core::http_host(c.url), c.host) << c.url;
}

TEST(Url, HostMatchesDomainAndSubdomains) {
    EXPECT_TRUE(core::host_matches("loc.gov", "loc.gov"));
    EXPECT_TRUE(core::host_matches("chroniclingamerica.loc.gov", "loc.gov"));
    EXPECT_FALSE(core::host_matches("notloc.gov", "loc.gov"));
    EXPECT_FALSE(core::host_matches("loc.gov.evil.example", "loc.gov"));
    EXPECT_FALSE(core::host_matches("", "loc.gov"));
}

}  // namespace
