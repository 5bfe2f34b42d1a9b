// One account's job progress streams beside everyone else's requests, over real sockets and a request
// pool smaller than the streams: the streams hold none of the request threads, the account's
// streams beyond its share are refused, and /health and another account's /api/session keep
// answering at once (each request's time is measured; the worst must stay under 100 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "http/server.h"
#include "http/socket_client.h"
#include "service/stream_slots.h"
#include "service/test_env.h"
#include "store/jobs.h"

namespace {

using namespace std::chrono_literals;

class Timed {
  public:
    Timed(int port, http::Headers headers = {}) : client_("127.0.0.1", port) {
        client_.set_read_timeout(10, 0);
        for (const auto& [k, v] : headers) headers_.emplace(k, v);
    }
    // One GET; false unless it answered 200 with `expect` in its body. Records the time taken.
    bool get(const std::string& path, const std::string& expect) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client_.Get(path.c_str(), headers_);
        times_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        return res && res->status == 200 && res->body.find(expect) != std::string::npos;
    }
    double worst() const { return times_.empty() ? 0 : *std::max_element(times_.begin(), times_.end()); }
    double median() const {
        std::vector<double> t = times_;
        std::sort(t.begin(), t.end());
        return t.empty() ? 0 : t[t.size() / 2];
    }
    std::size_t count() const { return times_.size(); }
    void forget() { times_.clear(); }

  private:
    httplib::Client client_;
    httplib::Headers headers_;
    std::vector<double> times_;
};

TEST(StreamIsolation, OneAccountsStreamsNeitherHoldRequestThreadsNorSlowOthers) {
    core::TempDir dir{"stream-isolation"};
    service::ServiceSettings settings = servicetest::temp_settings(dir.path());
    settings.job_queue_poll_seconds = 3600;  // the workers leave the hand-made job below alone
    service::ServiceApp app = service::build_service(std::move(settings));
    const std::string db = app.context->db_path;
    const auto owner = user_store::create_user(db, "Owner", "");
    const auto other = user_store::create_user(db, "Other", "");
    const std::string owner_token = user_store::create_session(db, owner.id);
    const std::string other_token = user_store::create_session(db, other.id);

    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.min_threads = 1;
    options.max_threads = 4;  // fewer than the streams one account may hold
    http::Server server(app.outer, options);
    server.start();
    const int port = server.port();

    user_store::create_background_job(db, "job1", "phase1", {{"router", "Router"}},
                                      nlohmann::json{{"user_input", "q"}}, owner.id, "run-1", "phase1");
    user_store::set_background_job_status(db, "job1", user_store::JobStatus::RUNNING, "Working.");

    Timed health(port);
    Timed session(port, servicetest::bearer(other_token));
    // The first request of each opens its connection and records the session's resume event.
    ASSERT_TRUE(health.get("/health", "ok"));
    ASSERT_TRUE(session.get("/api/session", R"("authenticated":true)"));
    health.forget();
    session.forget();

    const int attempts = service::MAX_STREAMS_PER_USER + 7;
    std::vector<std::unique_ptr<testhttp::RawConnection>> streams;
    int refused = 0;
    for (int i = 0; i < attempts; ++i) {
        auto conn = std::make_unique<testhttp::RawConnection>(port);
        ASSERT_TRUE(conn->send("GET /api/jobs/job1/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               owner_token + "\r\n\r\n"));
        const std::string head = conn->read_until("\r\n\r\n");
        if (head.rfind("HTTP/1.1 200", 0) == 0) {
            EXPECT_NE(conn->read_until("data: ").find("data: "), std::string::npos) << "stream " << i;
            streams.push_back(std::move(conn));
        } else {
            EXPECT_EQ(head.rfind("HTTP/1.1 429", 0), 0u) << head;
            EXPECT_NE(conn->read_until("try again").find("at most 5"), std::string::npos) << conn->received();
            ++refused;
        }
        EXPECT_TRUE(health.get("/health", "ok")) << "beside stream " << i;
        EXPECT_TRUE(session.get("/api/session", R"("authenticated":true)")) << "beside stream " << i;
    }
    EXPECT_EQ(streams.size(), static_cast<std::size_t>(service::MAX_STREAMS_PER_USER));
    EXPECT_EQ(refused, attempts - service::MAX_STREAMS_PER_USER);
    EXPECT_EQ(server.stream_count(), streams.size());
    EXPECT_LE(server.thread_count(), 4u);

    // The job moves while its streams stay open; the others' requests go on being answered.
    for (int step = 1; step <= 10; ++step) {
        user_store::set_background_job_step_status(db, "job1", "router", "running",
                                                   "Routing step " + std::to_string(step) + ".");
        EXPECT_TRUE(health.get("/health", "ok"));
        EXPECT_TRUE(session.get("/api/session", R"("authenticated":true)"));
    }
    for (auto& s : streams) {
        EXPECT_NE(s->read_until("Routing step 10.").find("Routing step 10."), std::string::npos);
    }
    std::printf(
        "      -> /health: worst %.1f ms, median %.1f ms of %zu requests; /api/session of another "
        "account: worst %.1f ms, median %.1f ms of %zu requests (%zu streams open, %zu request "
        "threads)\n",
        health.worst(), health.median(), health.count(), session.worst(), session.median(), session.count(),
        streams.size(), server.thread_count());
    EXPECT_LT(health.worst(), 100.0);
    EXPECT_LT(session.worst(), 100.0);

    streams.clear();
    server.stop();
}

}  // namespace
