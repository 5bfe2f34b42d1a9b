#include "core/http_client.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;
using testsupport::FakeServer;

core::HttpClientRequest get(const std::string& url) {
    core::HttpClientRequest r;
    r.url = url;
    r.connect_timeout = 5000ms;
    r.total_timeout = 10000ms;  // a hung test fails rather than waits forever
    return r;
}

TEST(HttpClient, GetHeadersAndBody) {
    FakeServer fake;
    fake.on(
        "GET", "/page",
        FakeResponse::text(200, "Hello, Jöns", "text/plain; charset=utf-8").with_header("X-Trace", "abc"));
    auto req = get(fake.base_url() + "/page?q=1");
    req.headers = {{"X-Api-Key", "k1"}, {"Accept", "text/plain"}};
    const auto res = core::http_request(req);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "Hello, Jöns");
    EXPECT_EQ(res.header("x-trace"), "abc");  // names lower-cased
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.effective_url, fake.base_url() + "/page?q=1");
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].header("x-api-key"), "k1");
    EXPECT_EQ(fake.requests()[0].query, "q=1");
    EXPECT_EQ(fake.requests()[0].header("user-agent"), "Quillon/0.1");
}

TEST(HttpClient, MethodsAndBodies) {
    FakeServer fake;
    fake.on("*", "/echo", [](const testsupport::RecordedRequest& r) {
        return FakeResponse::text(201, r.method + ":" + r.body)
            .with_header("X-Len", std::to_string(r.body.size()));
    });
    struct Case {
        std::string method;
        std::string body;
        std::string expected_body;  // HEAD answers carry no body
    };
    const std::string big(5000, 'x');  // above curl's "Expect: 100-continue" threshold
    const Case cases[] = {
        {"POST", R"({"a": 1})", R"(POST:{"a": 1})"},
        {"POST", "", "POST:"},
        {"POST", big, "POST:" + big},
        {"put", "data", "PUT:data"},
        {"PATCH", "p", "PATCH:p"},
        {"DELETE", "", "DELETE:"},
        {"HEAD", "", ""},
    };
    for (const auto& c : cases) {
        auto req = get(fake.base_url() + "/echo");
        req.method = c.method;
        req.body = c.body;
        const auto res = core::http_request(req);
        EXPECT_EQ(res.status, 201) << c.method << " " << res.error;
        EXPECT_TRUE(res.body == c.expected_body) << c.method << ": " << res.body.size() << " bytes";
        EXPECT_EQ(res.header("x-len"), std::to_string(c.body.size())) << c.method;
    }
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen.back().method, "HEAD");
    EXPECT_EQ(seen[2].body.size(), big.size());
}

TEST(HttpClient, RedirectsFollowedAndCapped) {
    FakeServer fake;
    fake.on("GET", "/hop1",
            FakeResponse::text(302, "moved").with_header("Location", "/hop2").with_header("X-Hop", "1"));
    fake.on("GET", "/hop2", FakeResponse::text(301, "").with_header("Location", "/final"));
    fake.on("GET", "/final", FakeResponse::text(200, "arrived").with_header("X-Final", "yes"));

    int header_calls = 0;
    auto req = get(fake.base_url() + "/hop1");
    req.on_headers = [&](int status, const std::multimap<std::string, std::string>& h) {
        ++header_calls;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(h.count("x-hop"), 0u);  // only the final answer's headers
        return true;
    };
    auto res = core::http_request(req);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(res.body, "arrived");
    EXPECT_EQ(res.effective_url, fake.base_url() + "/final");
    EXPECT_EQ(res.header("x-final"), "yes");
    EXPECT_EQ(res.header("x-hop"), "");
    EXPECT_EQ(header_calls, 1);

    req.on_headers = nullptr;
    req.max_redirects = 1;
    res = core::http_request(req);
    EXPECT_FALSE(res.ok());
    EXPECT_FALSE(res.error.empty());
    EXPECT_EQ(res.status, 301);

    req.follow_redirects = false;
    res = core::http_request(req);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("location"), "/hop2");
    EXPECT_EQ(res.body, "moved");
    EXPECT_TRUE(res.error.empty()) << res.error;
}

TEST(HttpClient, RedirectToOtherSchemeRefused) {
    FakeServer fake;
    fake.on("GET", "/to-file", FakeResponse::text(302, "").with_header("Location", "file:///etc/passwd"));
    const auto res = core::http_request(get(fake.base_url() + "/to-file"));
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.body.find("root:"), std::string::npos);
    EXPECT_FALSE(core::http_request(get("file:///etc/passwd")).ok());
}

TEST(HttpClient, StreamingBodyCallback) {
    FakeServer fake;
    fake.on("GET", "/sse", FakeResponse::stream({"data: one\n\n", "data: two\n\n", "data: three\n\n"}, 20ms));
    std::string seen;
    int chunks = 0;
    auto req = get(fake.base_url() + "/sse");
    req.on_body = [&](std::string_view chunk) {
        seen.append(chunk);
        ++chunks;
        return true;
    };
    const auto res = core::http_request(req);
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(seen, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_GE(chunks, 2);  // pieces arrive as they are written, not as one block
    EXPECT_TRUE(res.body.empty());
}

TEST(HttpClient, CallbacksCanAbort) {
    FakeServer fake;
    std::vector<std::string> pieces(50, std::string("data: tick\n\n"));
    fake.on("GET", "/sse", FakeResponse::stream(pieces, 20ms));
    fake.on("GET", "/limited",
            FakeResponse::json(429, R"({"error": "slow down"})").with_header("Retry-After", "3"));

    int chunks = 0;
    auto req = get(fake.base_url() + "/sse");
    req.on_body = [&](std::string_view) { return ++chunks < 2; };
    auto res = core::http_request(req);
    EXPECT_TRUE(res.aborted);
    EXPECT_FALSE(res.timed_out);
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(chunks, 2);

    std::string retry_after;
    auto limited = get(fake.base_url() + "/limited");
    limited.on_headers = [&](int status, const std::multimap<std::string, std::string>& h) {
        if (auto it = h.find("retry-after"); it != h.end()) retry_after = it->second;
        return status < 400;
    };
    res = core::http_request(limited);
    EXPECT_TRUE(res.aborted);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(retry_after, "3");
    EXPECT_TRUE(res.body.empty());

    // An exception from a callback leaves http_request as it is (e.g. a cancellation).
    auto throwing = get(fake.base_url() + "/sse");
    throwing.on_body = [](std::string_view) -> bool { throw std::runtime_error("cancelled"); };
    EXPECT_THROW(core::http_request(throwing), std::runtime_error);
}

TEST(HttpClient, TotalTimeoutOnSlowHandler) {
    FakeServer fake;
    fake.on("GET", "/slow", FakeResponse::text(200, "late").with_delay(5000ms));
    auto req = get(fake.base_url() + "/slow");
    req.total_timeout = 300ms;
    const auto res = core::http_request(req);
    EXPECT_TRUE(res.timed_out);
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.error, "Timeout was reached");
}

TEST(HttpClient, LowSpeedLimitStopsAStalledStream) {
    FakeServer fake;
    fake.on("GET", "/stall", FakeResponse::stream({"data: first\n\n", "data: much later\n\n"}, 4000ms));
    auto req = get(fake.base_url() + "/stall");
    req.low_speed_bytes = 100;
    req.low_speed_time = std::chrono::seconds(1);
    std::string seen;
    req.on_body = [&](std::string_view chunk) {
        seen.append(chunk);
        return true;
    };
    const auto res = core::http_request(req);
    EXPECT_TRUE(res.timed_out);
    EXPECT_FALSE(res.aborted);
    EXPECT_EQ(res.status, 200);  // the answer had begun
    EXPECT_EQ(seen, "data: first\n\n");
}

TEST(HttpClient, ConnectionRefusedIsReportedNotThrown) {
    int port = 0;
    {
        FakeServer fake;
        port = fake.port();
    }  // closed: nothing listens there any more
    const auto res = core::http_request(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(res.status, 0);
    EXPECT_FALSE(res.error.empty());
    EXPECT_FALSE(res.error_detail.empty());
    EXPECT_FALSE(res.timed_out);
    EXPECT_FALSE(res.ok());
    EXPECT_FALSE(core::http_request(get("not a url at all")).error.empty());
}

TEST(HttpClient, UrlEncoding) {
    struct Case {
        std::string raw;
        std::string encoded;
    };
    const Case cases[] = {
        {"Jöns Ödmark", "J%C3%B6ns%20%C3%96dmark"},
        {"a&b=c/d?", "a%26b%3Dc%2Fd%3F"},
        {"safe-._~", "safe-._~"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::url_encode(c.raw), c.encoded);
        EXPECT_EQ(core::url_decode(c.encoded), c.raw);
    }
    EXPECT_EQ(core::url_decode("100%"), "100%");
    EXPECT_EQ(core::url_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(core::url_decode("a+b"), "a+b");
}

}  // namespace

namespace {

// keep_alive is about the socket, which the scripted fake does not show: a bare server that
// answers with the client's port tells whether two calls shared one connection.
TEST(HttpClient, KeepAliveReusesTheThreadsConnection) {
    httplib::Server server;
    server.set_keep_alive_timeout(1);
    server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread loop([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    auto req = get("http://127.0.0.1:" + std::to_string(port) + "/port");
    req.keep_alive = true;
    const auto first = core::http_request(req).body;
    const auto second = core::http_request(req).body;
    req.keep_alive = false;
    const auto third = core::http_request(req).body;  // may use the open connection, then closes it
    const auto fourth = core::http_request(req).body;
    server.stop();
    loop.join();

    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    EXPECT_EQ(second, third);
    EXPECT_NE(third, fourth);
}

}  // namespace
