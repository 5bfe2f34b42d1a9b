/*
 * Exercises core::guarded_fetch, the policy-checked fetch that follows redirects, together with
 * the lower-level core::http_request it rests on, against a local FakeServer. Each test builds a
 * FetchPolicy whose allow list holds only the fake's numeric loopback address and whose resolver
 * answers from a fixed table, so every outcome depends on the policy checks and not on real name
 * lookups. The tests check that redirects are followed and counted and that body size and total
 * time are capped. They also check that refused, malformed and unresolvable targets come back as
 * distinct error kinds, with no request reaching a forbidden path. The last test skips the policy
 * and drives the socket-level allow_connect hook directly.
 */
#include "core/guarded_fetch.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "http/compression.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;
using testsupport::FakeServer;

// The fake is reachable only through its "127.0.0.1:PORT" entry; every other host name resolves
// through the table (no real name server is ever asked).
core::FetchPolicy policy_for(const FakeServer& fake,
                             std::vector<std::pair<std::string, std::string>> names = {}) {
    core::FetchPolicy p;
    p.allow_hosts = {"127.0.0.1:" + std::to_string(fake.port())};
    // The lambda captures the table by value, so the returned policy stays usable after this
    // function returns. A host with no entry yields an empty list, which the nowhere.test check
    // below expects to surface as FetchErrorKind::DNS.
    p.resolver = [names](const std::string& host) {
        std::vector<std::string> out;
        for (const auto& [n, a] : names) {
            // A name may appear more than once; every matching address is returned, in table
            // order.
            if (n == host) out.push_back(a);
        }
        return out;
    };
    return p;
}

// The method stays at the FetchRequest default; the HEAD case overrides it. The 5 s timeout is far
// longer than any answer here, so only the deadline check, which lowers it, can time out.
core::FetchRequest get(const std::string& url) {
    core::FetchRequest r;
    r.url = url;
    r.user_agent = "QuillonTest/1.0";
    r.timeout = 5000ms;
    return r;
}

TEST(GuardedFetch, PublicAddressClassification) {
    struct Case {
        const char* address;
        bool expected;
    };
    const Case cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"2606:4700::1111", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.0.0.1", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"224.0.0.251", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::a9fe:a9fe", false},
        {"not-an-address", false},
    };
    // The address is streamed into the failure message because the loop gives no other clue about
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(core::is_public_address(c.address), c.expected) << c.address;
}

TEST(GuardedFetch, AllowHostsSetting) {
    // The expected result shows parse_allow_hosts trims spaces, lower-cases names and drops the
    // empty items left by doubled or trailing commas, so the sample yields two entries.
    EXPECT_EQ(core::FetchPolicy::parse_allow_hosts(" A.example , 127.0.0.1:8080,,"),
              (std::vector<std::string>{"a.example", "127.0.0.1:8080"}));
    EXPECT_TRUE(core::FetchPolicy::parse_allow_hosts("").empty());
    testsupport::ScopedEnv env;
    env.set("QUILLON_FETCH_ALLOW_HOSTS", "fake.test,127.0.0.1:9");
    const auto p = core::FetchPolicy::from_environment();
    EXPECT_TRUE(p.host_allowed("fake.test", 80));
    EXPECT_TRUE(p.host_allowed("FAKE.test", 8443));
    EXPECT_TRUE(p.host_allowed("127.0.0.1", 9));
    EXPECT_FALSE(p.host_allowed("127.0.0.1", 10));
    EXPECT_FALSE(p.host_allowed("localhost", 9));
    env.unset("QUILLON_FETCH_ALLOW_HOSTS");
    EXPECT_TRUE(core::FetchPolicy::from_environment().allow_hosts.empty());
}

TEST(GuardedFetch, GetHeadHeadersAndRedirects) {
    FakeServer fake;
    fake.on("GET", "/page", FakeResponse::text(200, "<p>hello</p>", "text/html"));
    fake.on("GET", "/moved", FakeResponse::text(301, "").with_header("Location", "/page"));
    fake.on("GET", "/see-other",
            FakeResponse::text(303, "").with_header("Location", fake.base_url() + "/moved"));
    const auto policy = policy_for(fake);

    // /see-other answers 303 with an absolute Location to /moved, which answers 301 with a
    // relative Location to /page. So two redirects are followed, three requests reach the fake,
    // and final_url is the last URL, not the one asked for.
    auto req = get(fake.base_url() + "/see-other");
    req.headers = {{"Accept", "text/html"}};
    auto res = core::guarded_fetch(req, policy);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.body, "<p>hello</p>");
    EXPECT_EQ(res.redirects, 2);
    EXPECT_EQ(res.final_url, fake.base_url() + "/page");
    ASSERT_EQ(fake.request_count(), 3u);
    // Index 2 is the request to /page, so these checks show the user agent and caller headers are
    // sent again on every hop, not only on the first.
    EXPECT_EQ(fake.requests()[2].header("user-agent"), "QuillonTest/1.0");
    EXPECT_EQ(fake.requests()[2].header("accept"), "text/html");

    // A HEAD through the 301 must stay HEAD on the follow-up request and return the final status
    // with an empty body.
    req = get(fake.base_url() + "/moved");
    req.method = "HEAD";
    res = core::guarded_fetch(req, policy);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.empty());
    EXPECT_EQ(fake.requests().back().method, "HEAD");
}

TEST(GuardedFetch, RedirectCapBodyCapAndDeadline) {
    FakeServer fake;
    // /r0 -> /r1 -> ... -> /r9: the sixth redirect answer is returned as it is.
    for (int i = 0; i < 10; ++i) {
        fake.on("GET", "/r" + std::to_string(i),
                FakeResponse::text(302, "").with_header("Location", "/r" + std::to_string(i + 1)));
    }
    fake.on("GET", "/big", FakeResponse::text(200, std::string(5000, 'x')));
    fake.on("GET", "/slow-hop",
            FakeResponse::text(302, "").with_header("Location", "/slow").with_delay(300ms));
    fake.on("GET", "/slow", FakeResponse::text(200, "late").with_delay(300ms));
    const auto policy = policy_for(fake);

    // Five redirects are followed, and the sixth 302 (from /r5) is returned as the result, not as
    // an error. failed() is false, status is 302, and only /r0 through /r5 are requested, six in
    // all.
    auto res = core::guarded_fetch(get(fake.base_url() + "/r0"), policy);
    EXPECT_FALSE(res.failed()) << res.error;
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.redirects, 5);
    EXPECT_EQ(fake.request_count(), 6u);

    // The 5000-byte body is cut to exactly max_body_bytes and flagged truncated, yet the result
    // still counts as ok.
    auto req = get(fake.base_url() + "/big");
    req.max_body_bytes = 1000;
    res = core::guarded_fetch(req, policy);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_TRUE(res.truncated);
    EXPECT_EQ(res.body.size(), 1000u);

    // The cap counts the decoded body: a small gzip answer that unpacks to 5000 bytes is cut too.
    fake.on("GET", "/packed",
            FakeResponse::text(200, http::gzip_fast(std::string(5000, 'y')))
                .with_header("Content-Encoding", "gzip"));
    req = get(fake.base_url() + "/packed");
    req.max_body_bytes = 1000;
    res = core::guarded_fetch(req, policy);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_TRUE(res.truncated);
    EXPECT_EQ(res.body, std::string(1000, 'y'));

    // Each hop takes 300 ms; the 450 ms deadline covers both together.
    req = get(fake.base_url() + "/slow-hop");
    // If the timeout applied per hop, each 300 ms answer would fit inside 450 ms and the fetch
    // would succeed. TIMEOUT is therefore the only result consistent with one deadline for the
    // chain.
    req.timeout = 450ms;
    res = core::guarded_fetch(req, policy);
    EXPECT_EQ(res.error_kind, core::FetchErrorKind::TIMEOUT) << res.error;
}

TEST(GuardedFetch, ForbiddenTargetsAreNeverConnectedTo) {
    FakeServer fake;
    fake.on("GET", "/admin", FakeResponse::text(200, "secret"));
    const std::string port = std::to_string(fake.port());
    // "evil.test" resolves to a private address, "sneaky.test" to the fake's own loopback address
    // (allowed only under its numeric name).
    const auto policy = policy_for(fake, {{"evil.test", "10.0.0.1"}, {"sneaky.test", "127.0.0.1"}});
    // Each target must be refused for one of three reasons: its scheme, the allow list, or the
    // address its name resolves to. localhost and [::1] reach the fake's own port but are not its
    // allowed numeric entry.
    const std::vector<std::string> forbidden = {
        "http://169.254.169.254/latest/meta-data/",
        "http://localhost:" + port + "/admin",
        "http://sneaky.test:" + port + "/admin",
        "http://evil.test/",
        "http://[::1]:" + port + "/admin",
        "http://2130706433/admin",  // 127.0.0.1 written as one number (port 80 is not allowed)
        "file:///etc/passwd",
        "ftp://127.0.0.1:" + port + "/admin",
    };
    for (const auto& target : forbidden) {
        SCOPED_TRACE(target);
        auto res = core::guarded_fetch(get(target), policy);
        EXPECT_EQ(res.error_kind, core::FetchErrorKind::REFUSED) << res.error;
        // Status 0 means no response was read at all.
        EXPECT_EQ(res.status, 0);

        // The same target behind an allowed page's redirect.
        fake.on("GET", "/jump", FakeResponse::text(302, "").with_header("Location", target));
        res = core::guarded_fetch(get(fake.base_url() + "/jump"), policy);
        EXPECT_EQ(res.error_kind, core::FetchErrorKind::REFUSED) << res.error;
    }
    // No /admin request ever arrives, while /jump is requested once per target. This shows the
    // check on a redirect's Location happens before the next connection is opened.
    EXPECT_EQ(fake.requests_to("/admin").size(), 0u);
    EXPECT_EQ(fake.requests_to("/jump").size(), forbidden.size());

    // nowhere.test has no row in the resolver table; the empty answer must be reported as DNS, not
    // as REFUSED.
    const auto unknown = core::guarded_fetch(get("http://nowhere.test/"), policy);
    EXPECT_EQ(unknown.error_kind, core::FetchErrorKind::DNS);
}

// An address that does not parse is told apart from one refused for where it points: callers treat
// the first as a dead link and the second as a page that may well exist.
TEST(GuardedFetch, MalformedAddressesAreNotRefusals) {
    FakeServer fake;
    const auto policy = policy_for(fake, {});
    // The three targets fail to parse: an unclosed IPv6 bracket, a port above 65535, and a scheme
    // with no host at all.
    for (const std::string target : {"http://[records/", "http://archive.example:99999/x", "https://"}) {
        SCOPED_TRACE(target);
        auto res = core::guarded_fetch(get(target), policy);
        EXPECT_EQ(res.error_kind, core::FetchErrorKind::MALFORMED) << res.error;
        // Reached through a redirect, the same targets must still be MALFORMED, so following a
        // redirect must not turn a parse failure into a refusal.
        fake.on("GET", "/jump", FakeResponse::text(302, "").with_header("Location", target));
        res = core::guarded_fetch(get(fake.base_url() + "/jump"), policy);
        EXPECT_EQ(res.error_kind, core::FetchErrorKind::MALFORMED) << res.error;
    }
}

TEST(GuardedFetch, SocketCheckRefusesTheConnectedAddress) {
    // The last line of defence in the client itself: the address of the socket is tested.
    FakeServer fake;
    fake.on("GET", "/x", FakeResponse::text(200, "x"));
    core::HttpClientRequest req;
    req.url = fake.base_url() + "/x";
    req.total_timeout = 5000ms;
    std::vector<std::string> asked;
    req.allow_connect = [&](const std::string& address) {
        asked.push_back(address);
        return false;
    };
    const auto res = core::http_request(req);
    // connect_refused marks this outcome apart from other failures; status stays 0 because no
    // response was read.
    EXPECT_TRUE(res.connect_refused);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
