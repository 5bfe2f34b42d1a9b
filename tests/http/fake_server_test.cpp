// The scripted fake server that the provider, mail and web fakes build on.
#include "support/fake_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

using testsupport::FakeResponse;
using testsupport::FakeServer;
using namespace std::chrono_literals;

namespace {

httplib::Client client_for(const FakeServer& fake) {
    httplib::Client c("127.0.0.1", fake.port());
    // A 10 s read timeout makes a hung fake fail the test instead of blocking it.
    c.set_read_timeout(10, 0);
    return c;
}

TEST(FakeServer, AnswersScriptedRoutesAndFallback) {
    FakeServer fake;
    fake.on("GET", "/v1/models",
            FakeResponse::json(200, R"({"data": []})").with_header("X-Request-Id", "r1"));
    fake.on("POST", "/v1/messages",
            FakeResponse::json(429, R"({"error": "slow down"})").with_header("Retry-After", "3"));
    fake.on("*", "/wiki/*", FakeResponse::text(200, "<html>wiki</html>", "text/html"));

    struct Case {
        std::string method, target;
        int status;
        std::string body, header, header_value;
    };
    // An empty header name means no header is checked. The POST to /v1/models shows that a
    // matching path alone is not enough: without a matching method it falls to the fixed 404 JSON
    // answer.
    const std::vector<Case> cases = {
        {"GET", "/v1/models", 200, R"({"data": []})", "X-Request-Id", "r1"},
        {"POST", "/v1/messages", 429, R"({"error": "slow down"})", "Retry-After", "3"},
        {"GET", "/wiki/Special:Search?search=Ohio", 200, "<html>wiki</html>", "Content-Type", "text/html"},
        {"POST", "/v1/models", 404, R"({"error": "no fake route"})", "", ""},  // method does not match
        {"GET", "/nowhere", 404, R"({"error": "no fake route"})", "", ""},
    };
    auto c = client_for(fake);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + tc.target);
        // Only GET and POST occur. Every non-GET case is sent as a POST with body "{}".
        auto res = tc.method == "GET" ? c.Get(tc.target.c_str())
                                      : c.Post(tc.target.c_str(), "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, tc.status);
        EXPECT_EQ(res->body, tc.body);
        if (!tc.header.empty()) {
            EXPECT_EQ(res->get_header_value(tc.header.c_str()), tc.header_value);
        }
    }
}

TEST(FakeServer, RecordsEveryRequest) {
    FakeServer fake;
    fake.on("POST", "/email", FakeResponse::json(200, "{}"));
    auto c = client_for(fake);
    httplib::Headers h = {{"X-Postmark-Server-Token", "tok"}};
    ASSERT_TRUE(c.Post("/email?mode=test&to=a%20b%2Bc", h, R"({"To": "x@example.org"})", "application/json"));
    ASSERT_TRUE(c.Get("/other"));

    auto all = fake.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].path, "/email");
    // The query is recorded as sent, still percent-encoded, while query_param decodes it: %20
    // becomes a space and %2B becomes '+'. Header lookups ignore case, as the lowercase names
    // show.
    EXPECT_EQ(all[0].query, "mode=test&to=a%20b%2Bc");
    EXPECT_EQ(all[0].query_param("to"), "a b+c");
    EXPECT_EQ(all[0].query_param("absent"), "");
    EXPECT_EQ(all[0].header("x-postmark-server-token"), "tok");
    EXPECT_EQ(all[0].header("content-type"), "application/json");
    EXPECT_FALSE(all[0].has_header("REMOTE_ADDR"));
    EXPECT_EQ(all[0].body, R"({"To": "x@example.org"})");
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(fake.requests_to("/other").size(), 1u);
    // Two requests are already recorded, so this returns true without waiting.
    EXPECT_TRUE(fake.wait_for_requests(2, 1s));

    // reset forgets routes as well as recorded requests.
    fake.reset();
    EXPECT_EQ(fake.request_count(), 0u);
    auto res = c.Post("/email", "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);  // routes were forgotten too
}

TEST(FakeServer, SequencesRepeatTheirLastAnswerAndHandlersSeeTheRequest) {
    FakeServer fake;
    // A sequence answers in order and repeats its last answer for every later call, so three polls
    // give 503, 200, 200.
    fake.on_sequence("GET", "/poll",
                     {FakeResponse::json(503, R"({"n": 1})"), FakeResponse::json(200, R"({"n": 2})")});
    // A handler route builds its answer from the recorded request: here it echoes the method, the
    // body and the X-Tag header.
    fake.on("POST", "/echo", [](const testsupport::RecordedRequest& r) {
        return FakeResponse::text(201, r.method + " " + r.body + " " + r.header("X-Tag"));
    });
    auto c = client_for(fake);
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        auto res = c.Get("/poll");
        ASSERT_TRUE(res);
        statuses.push_back(res->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));

    auto res = c.Post("/echo", httplib::Headers{{"X-Tag", "t7"}}, "hello", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "POST hello t7");
}

TEST(FakeServer, StreamsPiecesAndCutsStreams) {
    FakeServer fake;
    // Pieces are sent 20 ms apart, and the Content-Type is text/event-stream although none is
    // given here.
    fake.on("GET", "/sse", FakeResponse::stream({"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"}, 20ms));
    auto cut = FakeResponse::stream({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"});
    // After two pieces the stream is dropped instead of ended. The data callback still receives
    // both pieces, but the call as a whole fails.
    cut.cut_after_chunks = 2;
    fake.on("GET", "/sse-cut", cut);
    auto short_body = FakeResponse::text(200, std::string(1000, 'x'));
    // The body stops after 100 of its 1000 bytes, so the client's read fails.
    short_body.cut_body_at = 100;
    fake.on("GET", "/short", short_body);

    auto c = client_for(fake);
    std::string got;
    auto res = c.Get("/sse", [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(got, "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");

    got.clear();
    auto cut_res = c.Get("/sse-cut", [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
    });
    EXPECT_FALSE(cut_res);  // the client sees a broken stream, not a finished one
    EXPECT_EQ(got, "data: 1\n\ndata: 2\n\n");

    auto short_res = c.Get("/short");
    EXPECT_FALSE(short_res);
}

TEST(FakeServer, DelaysAnswerAndStopCutsThemShort) {
    FakeServer fake;
    fake.on("GET", "/slow", FakeResponse::json(200, "{}").with_delay(30s));
    httplib::Client c("127.0.0.1", fake.port());
    // The arguments are seconds and microseconds.
    c.set_read_timeout(0, 200000);  // 200 ms: far below the scripted delay
    auto res = c.Get("/slow");
    EXPECT_FALSE(res);
    // The request is recorded even though no answer ever came.
    EXPECT_EQ(fake.request_count(), 1u);
    // If stop waited out the delay, the test would hang for 30 s.
    fake.stop();  // must return although a handler is still inside its 30 s delay
}

}  // namespace
