// http::Server over real sockets on 127.0.0.1: keep-alive, streamed answers that notice a vanished
// client, truncated uploads, unread bodies, many open connections, and a prompt stop.
#include "http/server.h"

#include <httplib.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include <gtest/gtest.h>

#include "http/elastic_pool.h"
#include "http/port_check.h"
#include "socket_client.h"

using http::Request;
using http::Response;
using namespace std::chrono_literals;

namespace {

// A flag a test can wait for with a generous bound.
class Signal {
  public:
    void set() {
        std::lock_guard<std::mutex> lock(mu_);
        ++count_;
        cv_.notify_all();
    }
    bool wait(int n = 1, std::chrono::milliseconds bound = 10s) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mu_);
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_shared<http::App>("test");
        app_->get("/health", [](Request&) { return Response::json_text(R"({"status": "ok"})"); });
        app_->get("/whoami", [](Request& req) {
            return Response::json({{"addr", req.client_address}, {"q", req.query_or("q", "")}});
        });
        app_->post("/typed", http::BodySpec().required("n", http::FieldType::INT), [](Request& req) {
            return Response::json({{"n", req.json()["n"]}});
        });
        app_->get("/events", [this](Request&) {
            Response r =
                Response::streaming("text/event-stream; charset=utf-8", [this](http::StreamWriter& out) {
                    stream_started_.set();
                    if (out.write("data: hello\n\n")) {
                        // Far longer than any test waits: only the client leaving (or stop) ends this.
                        while (out.wait(30s)) {
                            out.write(": keep-alive\n\n");
                        }
                    }
                    stream_ended_.set();
                });
            r.set_header("Cache-Control", "no-cache");
            return r;
        });
        app_->get("/once", [](Request&) {
            return Response::streaming("text/event-stream",
                                       [](http::StreamWriter& out) { out.write("data: one\n\n"); });
        });
        app_->get("/thread", [](Request&) {
            return Response::json({{"thread", std::hash<std::thread::id>{}(std::this_thread::get_id())}});
        });
        app_->get("/hold", [this](Request&) {
            hold_started_.set();
            std::unique_lock<std::mutex> lock(hold_mu_);
            hold_cv_.wait_for(lock, 30s, [this] { return held_released_; });
            return Response::json_text("{}");
        });
        app_->get("/big", [](Request&) {
            std::string people = "[";
            for (int i = 0; i < 2000; ++i) people += R"({"pointer":"@I)" + std::to_string(i) + R"(@"},)";
            people.back() = ']';
            return Response::json_text(people);
        });
        app_->post("/upload", [this](Request& req) {
            http::UploadHandler h;
            h.on_file_begin = [this](const http::UploadPart&) { files_begun_.set(); };
            h.on_file_end = [this](const http::UploadPart&) { files_ended_.set(); };
            auto form = req.read_multipart(h);
            return Response::json({{"files", form.files.size()}});
        });
    }

    void start(http::ServerOptions o = {}) {
        o.host = "127.0.0.1";
        o.port = 0;
        server_ = std::make_unique<http::Server>(app_, o);
        server_->start();
        ASSERT_GT(server_->port(), 0);
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(10, 0);
        return c;
    }

    void release_holds() {
        {
            std::lock_guard<std::mutex> lock(hold_mu_);
            held_released_ = true;
        }
        hold_cv_.notify_all();
    }
    void TearDown() override { release_holds(); }

    // Bounded wait for a condition of the server (never a speed check).
    template <class Pred>
    bool eventually(Pred pred) {
        for (int i = 0; i < 1000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    std::shared_ptr<http::App> app_;
    std::unique_ptr<http::Server> server_;
    Signal stream_started_, stream_ended_, files_begun_, files_ended_, hold_started_;
    std::mutex hold_mu_;
    std::condition_variable hold_cv_;
    bool held_released_ = false;
};

TEST_F(ServerTest, ServesTheAppOverASocket) {
    start();
    auto c = client();
    auto health = c.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status": "ok"})");
    EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(health->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(health->get_header_value_count("X-Content-Type-Options"), 1u);

    auto who = c.Get("/whoami?q=a%20b");
    ASSERT_TRUE(who);
    EXPECT_EQ(nlohmann::json::parse(who->body), nlohmann::json({{"addr", "127.0.0.1"}, {"q", "a b"}}));

    auto typed = c.Post("/typed", R"({"n": "x"})", "application/json");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->status, 422);
    auto fine = c.Post("/typed", R"({"n": 4})", "application/json");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->body, R"({"n":4})");

    auto missing = c.Get("/nope");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"detail":"Not Found"})");
    EXPECT_EQ(missing->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Browsers offer brotli first; answers come back gzipped at the fast level, never brotli, and small
// answers or clients that do not offer gzip get plain text.
TEST_F(ServerTest, CompressesLargeAnswersWithFastGzipOnly) {
    start();
    auto c = client();
    const struct {
        const char* path;
        const char* accept;
        const char* encoding;
    } cases[] = {
        {"/big", "gzip, deflate, br, zstd", "gzip"},
        {"/big", "br", ""},
        {"/big", "identity", ""},
        {"/big", "gzip;q=0, br", ""},
        {"/health", "gzip, deflate, br, zstd", ""},
    };
    std::string plain;
    for (const auto& k : cases) {
        auto res = c.Get(k.path, {{"Accept-Encoding", k.accept}});
        ASSERT_TRUE(res) << k.accept;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Encoding"), k.encoding) << k.path << " " << k.accept;
        EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
        if (std::string(k.path) == "/big") {
            // The client inflates what it receives: every variant carries the same JSON.
            if (plain.empty()) plain = res->body;
            EXPECT_EQ(res->body, plain);
            EXPECT_EQ(nlohmann::json::parse(res->body).size(), 2000u);
        }
    }
}

TEST_F(ServerTest, KeepsAConnectionOpenForManyRequests) {
    start();
    testhttp::RawConnection conn(server_->port());
    ASSERT_TRUE(conn.ok());
    // cpp-httplib's own default closes after 5 requests; a browser or the desktop proxy sends far more.
    for (int i = 0; i < 30; ++i) {
        conn.clear_received();
        ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got = conn.read_until(R"({"status": "ok"})");
        ASSERT_NE(got.find(R"({"status": "ok"})"), std::string::npos) << "request " << i;
        EXPECT_EQ(got.find("Connection: close"), std::string::npos) << "request " << i;
    }
}

TEST_F(ServerTest, EventStreamNoticesAClientThatWentAway) {
    start();
    {
        testhttp::RawConnection conn(server_->port());
        // Browsers ask for compressed answers; an event must still arrive as it is written.
        ASSERT_TRUE(
            conn.send("GET /events HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n"));
        std::string got = conn.read_until("data: hello\n\n");
        ASSERT_NE(got.find("data: hello"), std::string::npos);  // the event arrived while the stream is open
        EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
        EXPECT_NE(got.find("Cache-Control: no-cache"), std::string::npos);
        EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
        EXPECT_FALSE(stream_ended_.wait(1, 50ms));  // still streaming while the client listens
    }                                               // the client closes its socket here
    // The producer waits 30 s between writes; it can only end this early by noticing the close.
    EXPECT_TRUE(stream_ended_.wait(1, 10s));
}

TEST_F(ServerTest, TruncatedUploadAnswers400AndCompletesNoFile) {
    start();
    testhttp::RawConnection conn(server_->port());
    const std::string boundary = "qb0123";
    std::string part = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.ged\"\r\n\r\n" +
                       std::string(5000, 'g');
    ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                          boundary + "\r\nContent-Length: 100000\r\n\r\n" + part));
    conn.shutdown_write();  // the rest of the announced 100000 bytes never comes
    std::string got = conn.read_until("Please try again.");
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
    // Said as what happened, not as a fault of the file.
    EXPECT_NE(got.find("The upload was interrupted before the whole file arrived"), std::string::npos) << got;
    EXPECT_EQ(files_begun_.count(), 1);
    EXPECT_EQ(files_ended_.count(), 0);
}

TEST_F(ServerTest, UnreadRequestBodyEndsTheConnection) {
    start();
    testhttp::RawConnection conn(server_->port());
    // The answer (404) does not need the body; its bytes must not be taken for a next request.
    ASSERT_TRUE(conn.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" +
                          std::string(1000, 'z')));
    std::string got = conn.read_until("Not Found");
    EXPECT_EQ(got.rfind("HTTP/1.1 404", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.closed_by_peer());

    // The same for a GET that carries a body: the bytes must not be read as the next request.
    testhttp::RawConnection get(server_->port());
    ASSERT_TRUE(
        get.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 33\r\n\r\n"
                 "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = get.read_until(R"({"status": "ok"})");
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(get.closed_by_peer());
    EXPECT_EQ(get.received().find("addr"), std::string::npos);  // the smuggled request was not served
}

// Open streams run on their own pool: far more of them than there are request threads leave
// every request thread free.
TEST_F(ServerTest, ManyOpenStreamsDoNotStarveRequests) {
    http::ServerOptions o;
    o.min_threads = 1;
    o.max_threads = 2;
    start(o);
    constexpr int streams = 200;
    std::vector<std::unique_ptr<testhttp::RawConnection>> open;
    for (int i = 0; i < streams; ++i) {
        open.push_back(std::make_unique<testhttp::RawConnection>(server_->port()));
        ASSERT_TRUE(open.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_NE(open.back()->read_until("data: hello").find("data: hello"), std::string::npos) << i;
    }
    ASSERT_TRUE(stream_started_.wait(streams));
    EXPECT_EQ(server_->stream_count(), static_cast<std::size_t>(streams));
    EXPECT_LE(server_->thread_count(), 2u);

    auto c = client();
    for (int i = 0; i < 50; ++i) {
        auto r = c.Get("/health");
        ASSERT_TRUE(r) << "request " << i;
        EXPECT_EQ(r->status, 200);
    }
    open.clear();
    EXPECT_TRUE(stream_ended_.wait(streams));
    EXPECT_TRUE(eventually([&] { return server_->stream_count() == 0; }));
}

TEST_F(ServerTest, StreamsBeyondTheirCapAnswer503AndAnEndedStreamKeepsItsConnection) {
    http::ServerOptions o;
    o.max_streams = 2;
    start(o);
    testhttp::RawConnection s1(server_->port()), s2(server_->port()), s3(server_->port());
    ASSERT_TRUE(s1.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(s2.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(stream_started_.wait(2));
    ASSERT_TRUE(s3.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string refused = s3.read_until("}");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
    EXPECT_EQ(refused.find("text/event-stream"), std::string::npos);

    s1.close();  // its place is given up once the server notices
    ASSERT_TRUE(eventually([&] { return server_->stream_count() == 1; }));
    // A stream that ends by itself ends its chunked body, and the connection serves the next request.
    testhttp::RawConnection once(server_->port());
    ASSERT_TRUE(once.send("GET /once HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = once.read_until("0\r\n\r\n");
    EXPECT_NE(got.find("data: one"), std::string::npos) << got;
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    once.clear_received();
    ASSERT_TRUE(once.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(once.read_until(R"({"status": "ok"})").find(R"({"status": "ok"})"), std::string::npos);
}

// A client sending requests back to back keeps the thread that answered it (no hand-off to the
// poller and back per request); one that stops half-way through a head goes back to the poller,
// where the header deadline applies, and frees the thread for others.
TEST_F(ServerTest, BackToBackRequestsKeepTheirThreadAndAStalledHeadGivesItBack) {
    http::ServerOptions o;
    o.min_threads = 4;
    o.max_threads = 4;
    o.next_request_wait = 2s;  // generous: the client below sends at once
    o.header_timeout = 1500ms;
    start(o);
    testhttp::RawConnection busy(server_->port());
    std::set<std::string> threads;
    for (int i = 0; i < 20; ++i) {
        busy.clear_received();
        ASSERT_TRUE(busy.send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string got = busy.read_until("}");
        threads.insert(got.substr(got.find("\r\n\r\n")));
    }
    EXPECT_EQ(threads.size(), 1u) << "consecutive requests were served by different threads";

    // Half a head, then nothing: within the wait the thread gives the connection back.
    ASSERT_TRUE(busy.send("GET /health HTTP/1.1\r\nHo"));
    ASSERT_TRUE(eventually([&] { return server_->idle_thread_count() == server_->thread_count(); }));
    auto other = client();
    auto r = other.Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    busy.clear_received();
    EXPECT_EQ(busy.read_until("\r\n\r\n", 5s).rfind("HTTP/1.1 408", 0), 0u) << busy.received();
}

TEST_F(ServerTest, SlowHeadersHoldNoThreadAndAreCutAtTheHeaderDeadline) {
    http::ServerOptions o;
    o.min_threads = 1;
    o.max_threads = 8;
    o.header_timeout = 1500ms;
    o.max_connections_per_address = 40;
    start(o);
    // One client address opens far more connections than there are threads, each sending its headers
    // a line at a time and never finishing them.
    std::vector<std::unique_ptr<testhttp::RawConnection>> slow;
    for (int i = 0; i < 60; ++i) {
        slow.push_back(std::make_unique<testhttp::RawConnection>(server_->port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n");
    }
    // Another client is served at once.
    auto c = client();
    c.set_read_timeout(5, 0);
    for (int i = 0; i < 5; ++i) {
        auto r = c.Get("/health");
        ASSERT_TRUE(r) << "request " << i;
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_LE(server_->thread_count(), 8u);
    // Beyond its 40 connections the address was refused at once; the 40 are answered 408 and closed
    // when their header time runs out.
    int refused = 0;
    int timed_out = 0;
    for (auto& conn : slow) {
        std::string got = conn->read_until("\r\n\r\n", 5s);
        if (got.rfind("HTTP/1.1 429", 0) == 0) ++refused;
        if (got.rfind("HTTP/1.1 408", 0) == 0) ++timed_out;
        EXPECT_TRUE(conn->closed_by_peer(5s));
    }
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(timed_out, 40);
}

TEST_F(ServerTest, SlowBodyEndsTheRequestAndBusyPoolAnswers503) {
    http::ServerOptions o;
    o.min_threads = 1;
    o.max_threads = 2;
    o.min_body_rate = 1000;
    o.body_rate_grace = 500ms;
    start(o);
    // 100 bytes a second against a minimum of 1000: the server gives up soon after the grace period
    // (bounded here by 8 s; without the minimum it would wait as long as bytes keep trickling in).
    testhttp::RawConnection trickle(server_->port());
    ASSERT_TRUE(
        trickle.send("POST /typed HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 60000\r\n\r\n{\"n\": \""));
    bool ended = false;
    for (int i = 0; i < 80 && !ended; ++i) {
        ended = !trickle.send(std::string(10, '7')) || trickle.closed_by_peer(100ms);
    }
    EXPECT_TRUE(ended) << trickle.received();
    EXPECT_EQ(trickle.received().rfind("HTTP/1.1 400", 0), 0u) << trickle.received();
    // Its thread is free again (bounded wait) before the pool is filled on purpose.
    for (int i = 0; i < 500 && server_->idle_thread_count() < server_->thread_count(); ++i)
        std::this_thread::sleep_for(10ms);

    // Both threads held by slow answers: a further request is refused at once instead of waiting.
    testhttp::RawConnection s1(server_->port()), s2(server_->port());
    ASSERT_TRUE(s1.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(s2.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(hold_started_.wait(2)) << s2.read_until("\r\n\r\n", 1s);
    testhttp::RawConnection third(server_->port());
    ASSERT_TRUE(third.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = third.read_until("\r\n\r\n", 5s);
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 1"), std::string::npos);
}

// A framing error gets one answer and the connection ends: nothing after it is read as a request.
TEST_F(ServerTest, FramingErrorsAnswerOnceAndClose) {
    start();
    const std::string next = "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::string head;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"conflicting lengths",
         "POST /typed HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
        {"conflicting length list", "POST /typed HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n", "400"},
        {"negative length", "POST /typed HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400"},
        {"length and chunked",
         "POST /typed HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        {"unknown transfer coding", "POST /typed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         "400"},
        {"extra word in request line", "GET /health HTTP/1.1 now\r\nHost: x\r\n\r\n", "400"},
        {"not HTTP/1", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", "400"},
        {"header without colon", "GET /health HTTP/1.1\r\nHost x\r\n\r\n", "400"},
        {"space in header name", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
        {"folded header", "GET /health HTTP/1.1\r\nHost: x\r\n  y\r\n\r\n", "400"},
        {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testhttp::RawConnection conn(server_->port());
        ASSERT_TRUE(conn.send(c.head + next));
        EXPECT_TRUE(conn.closed_by_peer(5s));
        const std::string& got = conn.received();
        EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << got.substr(0, 120);
        EXPECT_NE(got.find("Connection: close"), std::string::npos);
        EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos);
        EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only";
        EXPECT_EQ(got.find(R"("addr")"), std::string::npos) << "the next request was not served";
    }
    // Identical repeated lengths are one length.
    testhttp::RawConnection same(server_->port());
    ASSERT_TRUE(
        same.send("POST /typed HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: 8\r\nContent-Length: 8\r\n\r\n{\"n\": 4}"));
    EXPECT_NE(same.read_until(R"({"n":4})").find(R"({"n":4})"), std::string::npos);
}

TEST_F(ServerTest, StopEndsIdleConnectionsAndOpenStreams) {
    start();
    testhttp::RawConnection idle(server_->port());
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    idle.read_until(R"({"status": "ok"})");
    testhttp::RawConnection stream(server_->port());
    ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    stream.read_until("data: hello");

    auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stream_ended_.wait(1, 1s));
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_FALSE(server_->running());
}

TEST(ServerStart, RefusesAPortInUse) {
    auto app = std::make_shared<http::App>();
    http::ServerOptions any;
    any.host = "127.0.0.1";
    any.port = 0;
    http::Server first(app, any);
    first.start();
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = first.port();
    http::Server second(app, o);
    EXPECT_THROW(second.start(), std::runtime_error);
    // The check a program runs before it creates anything says the same.
    EXPECT_THROW(http::check_port_free("127.0.0.1", first.port()), std::runtime_error);
    EXPECT_NO_THROW(http::check_port_free("127.0.0.1", 0));
    first.stop();
    EXPECT_NO_THROW(http::check_port_free("127.0.0.1", o.port));
}

TEST(ElasticPool, GrowsForBlockedTasksAndReapsIdleThreads) {
    http::ElasticPool pool(2, 64, 50ms);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    Signal running;
    for (int i = 0; i < 40; ++i) {
        pool.post([&] {
            running.set();
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return release; });
        });
    }
    // Every task runs at once although each blocks: none waits for a free thread.
    EXPECT_TRUE(running.wait(40));
    EXPECT_EQ(pool.thread_count(), 40u);
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    // Idle threads beyond the minimum go away (bounded wait, not a speed check).
    bool reaped = false;
    for (int i = 0; i < 1000 && !reaped; ++i) {
        reaped = pool.thread_count() == 2;
        if (!reaped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped);
    Signal later;
    pool.post([&] { later.set(); });
    EXPECT_TRUE(later.wait());
}

}  // namespace
