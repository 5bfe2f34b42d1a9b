// The job endpoints in-process: access checks, cancel and downloaded answers, the administrator's
// VACUUM, and the event stream (one event for a finished job, trimmed events while running,
// keep-alives, the one-hour limit).
#include "service/job_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/app.h"
#include "service/context.h"
#include "service/job_json.h"
#include "service/stream_slots.h"
#include "store/jobs.h"
#include "store/users.h"
#include "support/job_store.h"

namespace {

using core::Json;

// Each test gets a temporary store, a service context on it, and routes bound to that context. It
// also creates three accounts with sessions.
class JobRoutesTest : public ::testing::Test {
  protected:
    jobtest::ManualTime time_;
    jobtest::TempStore store_;
    std::unique_ptr<service::ServiceContext> ctx_;
    http::App app_;
    std::string owner_token_, other_token_, admin_token_;
    std::int64_t owner_id_ = 0;

    void SetUp() override {
        service::ServiceSettings s;
        s.db_path = store_.path();
        s.prompts_dir = store_.dir();
        ctx_ = std::make_unique<service::ServiceContext>(s);
        service::register_job_routes(app_, *ctx_);
        auto owner = user_store::create_user(db(), "Owner", "owner@example.org");
        auto other = user_store::create_user(db(), "Other", "other@example.org");
        // Only this account is created with the extra arguments. The tests expect its session to
        // pass the administrator checks.
        auto admin = user_store::create_user(db(), "Admin", "admin@example.org", "", 10, 5, 2, false, true);
        owner_id_ = owner.id;
        owner_token_ = user_store::create_session(db(), owner.id);
        other_token_ = user_store::create_session(db(), other.id);
        admin_token_ = user_store::create_session(db(), admin.id);
    }

    const std::string& db() const { return store_.path(); }

    // An empty token sends no Authorization header at all. That is the path that yields 401.
    http::Response call(const std::string& method, const std::string& target, const std::string& token) {
        http::Headers h;
        if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
        http::Request req(method, target, "", h);
        return app_.handle(req);
    }

    // Creates a job owned by the owner account, with two steps and usage run "run-1", on the same
    // phase1 path as the other jobs here.
    std::string owned_job(const std::string& id) {
        return user_store::create_background_job(db(), id, "phase1",
                                                 {{"router", "Router"}, {"auditor", "Auditor"}},
                                                 Json{{"user_input", "q"}}, owner_id_, "run-1", "phase1");
    }

    // Collects the payload of each "data: " line up to the blank line that ends the event. 6 is
    // the length of "data: ". Keep-alive comment lines never start with "data: ", so they are
    // skipped.
    static std::vector<std::string> events(const std::string& body) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while ((pos = body.find("data: ", pos)) != std::string::npos) {
            auto end = body.find("\n\n", pos);
            out.push_back(body.substr(pos + 6, end - pos - 6));
            pos = end;
        }
        return out;
    }
    static int count_of(const std::string& body, const std::string& needle) {
        int n = 0;
        // The next search starts one past the last hit, so overlapping matches are counted too.
        for (auto p = body.find(needle); p != std::string::npos; p = body.find(needle, p + 1)) ++n;
        return n;
    }
};

TEST_F(JobRoutesTest, ReadingAJobChecksSessionExistenceAndOwner) {
    owned_job("j1");
    struct Case {
        const char* name;
        std::string target;
        std::string token;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {"owner", "/api/jobs/j1", owner_token_, 200, nullptr},
        {"administrator", "/api/jobs/j1", admin_token_, 200, nullptr},
        {"another account", "/api/jobs/j1", other_token_, 403, "Not allowed to view this job."},
        {"missing job", "/api/jobs/nope", owner_token_, 404, "Job not found."},
        {"no session", "/api/jobs/j1", "", 401, nullptr},
        {"stream, another account", "/api/jobs/j1/stream", other_token_, 403,
         "Not allowed to view this job."},
        {"stream, missing", "/api/jobs/nope/stream", owner_token_, 404, "Job not found."},
        {"cancel, another account", "/api/jobs/j1/cancel", other_token_, 403,
         "Not allowed to view this job."},
    };
    for (const Case& c : cases) {
        // Cancel is a POST; the other targets are GETs.
        std::string method = c.target.ends_with("/cancel") ? "POST" : "GET";
        http::Response r = call(method, c.target, c.token);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_FALSE(r.is_streaming()) << c.name;  // refusals come before any stream starts
        if (c.detail) {
            EXPECT_EQ(Json::parse(r.body)["detail"], c.detail) << c.name;
        }
    }
    // The owner's view of a fresh queued job: no checkpoints, not parked, not resumable, and a
    // single "Queued." log line.
    Json j = Json::parse(call("GET", "/api/jobs/j1", owner_token_).body);
    EXPECT_EQ(j["id"], "j1");
    EXPECT_EQ(j["status"], "queued");
    EXPECT_EQ(j["run_id"], "run-1");
    EXPECT_EQ(j["resumable"], false);
    EXPECT_EQ(j["batch_waiting"], false);
    EXPECT_EQ(j["completed_steps"], Json::array());
    EXPECT_EQ(j["logs"][0]["message"], "Queued.");
}

TEST_F(JobRoutesTest, CancelAndDownloadedAnswerWhetherAnythingHappened) {
    owned_job("queued");
    owned_job("done");
    // The job is set to running before it is completed, so "done" ends up finished.
    user_store::set_background_job_status(db(), "done", user_store::JobStatus::RUNNING, "Working.");
    user_store::complete_background_job(db(), "done", Json{{"report", "r"}}, "Phase 1 completed.");

    // Cancelling a queued job is accepted. Cancelling a finished one answers ok but not accepted.
    EXPECT_EQ(Json::parse(call("POST", "/api/jobs/queued/cancel", owner_token_).body),
              (Json{{"ok", true}, {"accepted", true}}));
    EXPECT_EQ(Json::parse(call("POST", "/api/jobs/done/cancel", owner_token_).body),
              (Json{{"ok", true}, {"accepted", false}}));

    struct Case {
        const char* job;
        std::string token;
        bool deleted;
    };
    // Order matters. Another account's request, an unfinished job and a missing job all answer ok
    // with nothing deleted. The owner's first call on "done" deletes it, so the repeated call
    // finds nothing.
    const Case cases[] = {{"done", other_token_, false},
                          {"queued", owner_token_, false},
                          {"missing", owner_token_, false},
                          {"done", owner_token_, true},
                          {"done", owner_token_, false}};
    for (const Case& c : cases) {
        http::Response r = call("POST", std::string("/api/jobs/") + c.job + "/downloaded", c.token);
        EXPECT_EQ(Json::parse(r.body), (Json{{"ok", true}, {"deleted", c.deleted}})) << c.job;
    }
}

TEST_F(JobRoutesTest, JobJsonShowsResumabilityAndBatchWaiting) {
    struct Case {
        const char* name;
        const char* phase;
        Json payload;
        Json outputs;  // checkpoints saved before the failure
        const char* parent;
        bool resumable;
    };
    // A phase 1 job is resumable only with a saved checkpoint. A phase 2 job is resumable when its
    // payload carries `phase1_response`. A job with a parent is a resume, and is not resumable
    // even with a checkpoint.
    const Case cases[] = {
        {"phase 1 with a checkpoint", "phase1", Json::object(), Json{{"router", "r"}}, "", true},
        {"phase 1 without checkpoints", "phase1", Json::object(), Json::object(), "", false},
        {"phase 2 carrying the phase-1 result", "phase2",
         Json{{"phase1_response", {{"auditor_timeline", "t"}}}}, Json::object(), "", true},
        {"a resume that failed again", "phase2", Json::object(), Json{{"sleuth", "s"}}, "parent-job", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string id = "job-" + std::to_string(n++);
        user_store::create_background_job(db(), id, c.phase, {}, c.payload);
        // Seeds the step outputs and parent before the failure, so the view sees them as
        // checkpoints.
        user_store::seed_resumed_job(db(), id, c.parent, c.outputs, "");
        user_store::fail_background_job(db(), id, "The AI service failed.");
        Json j = service::read_job_view(*ctx_->jobs, id)->json;
        EXPECT_EQ(j["resumable"], c.resumable) << c.name;
        std::vector<std::string> keys;
        // The expected completed_steps follow the key order of the `outputs` object.
        for (auto it = c.outputs.begin(); it != c.outputs.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(j["completed_steps"], Json(keys)) << c.name;
    }
    user_store::create_background_job(db(), "parked", "phase2", {}, Json::object());
    user_store::save_step_output(db(), "parked", "synthesis", "s");
    user_store::save_step_output(db(), "parked", "link_tester", "l");
    user_store::record_batch_submission(db(), "parked", "anthropic:b1", "anthropic", {"sleuth"},
                                        Json::object());
    Json parked = service::read_job_view(*ctx_->jobs, "parked")->json;
    // The open batch submission makes the job show as batch-waiting.
    EXPECT_TRUE(parked["batch_waiting"].get<bool>());
    // Expected as link_tester, then synthesis, even though synthesis was saved first.
    EXPECT_EQ(parked["completed_steps"], Json::parse(R"(["link_tester", "synthesis"])"));
    user_store::set_background_job_status(db(), "parked", user_store::JobStatus::RUNNING, "Working.");
    user_store::complete_background_job(db(), "parked", Json::object(), "done");
    // Once the job is completed, it no longer shows as batch-waiting, although the submission was
    // never marked finished.
    EXPECT_FALSE(service::read_job_view(*ctx_->jobs, "parked")->json.at("batch_waiting").get<bool>());
}

// One account cannot hold open more than a few streams; the places of others are untouched, and a
// stream that goes gives its place back.
TEST_F(JobRoutesTest, AnAccountHoldsOnlyAFewStreamsAtOnce) {
    // The job must be running for its stream to stay open instead of ending after one event.
    owned_job("run");
    user_store::set_background_job_status(db(), "run", user_store::JobStatus::RUNNING, "Working.");
    std::vector<http::Response> held;
    // Fills the owner's stream places. Each held Response keeps its place while it exists.
    for (int i = 0; i < service::MAX_STREAMS_PER_USER; ++i) {
        held.push_back(call("GET", "/api/jobs/run/stream", owner_token_));
        ASSERT_TRUE(held.back().is_streaming()) << i;
    }
    http::Response refused = call("GET", "/api/jobs/run/stream", owner_token_);
    EXPECT_EQ(refused.status, 429);
    EXPECT_FALSE(refused.is_streaming());
    // The refusal text names the cap of 5.
    EXPECT_NE(refused.body.find("at most 5"), std::string::npos) << refused.body;
    // The administrator's own count is untouched by the owner's full cap.
    EXPECT_TRUE(call("GET", "/api/jobs/run/stream", admin_token_).is_streaming());
    EXPECT_EQ(call("GET", "/api/jobs/run", owner_token_).status, 200);  // reading the job is not capped

    // Dropping a held Response frees its place, so the next request streams again.
    held.pop_back();
    EXPECT_TRUE(call("GET", "/api/jobs/run/stream", owner_token_).is_streaming());
    // A stream that ran to its end gave its place back too.
    user_store::complete_background_job(db(), "run", Json::object(), "Done.", Json::object());
    // The job was just completed, so each held stream sends its final event and ends. Collecting
    // them runs them to their end and frees their places.
    for (auto& r : held) r.collect();
    held.clear();
    EXPECT_EQ(ctx_->streams->open(owner_id_), 0);
}

TEST_F(JobRoutesTest, StreamOnAFinishedJobSendsOneFullEventAndEnds) {
    owned_job("done");
    user_store::save_step_output(db(), "done", "router", "r");
    user_store::set_background_job_status(db(), "done", user_store::JobStatus::RUNNING, "Working.");
    user_store::complete_background_job(db(), "done", Json{{"questions", {"q1"}}}, "Phase 1 completed.");
    http::Response r = call("GET", "/api/jobs/done/stream", owner_token_);
    ASSERT_TRUE(r.is_streaming());
    // Streams carry these headers so proxies pass events through without caching or buffering
    // them.
    EXPECT_EQ(r.content_type(), "text/event-stream");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
    r.collect();
    auto ev = events(r.body);
    // A finished job gets a single full event and the stream closes, with no keep-alives.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(count_of(r.body, ": keep-alive"), 0);
    Json j = Json::parse(ev[0]);
    EXPECT_EQ(j["status"], "completed");
    EXPECT_EQ(j["result"]["questions"][0], "q1");
    EXPECT_EQ(j["completed_steps"], Json::array({"router"}));
    EXPECT_TRUE(j.contains("logs"));
    EXPECT_TRUE(j.contains("resumable"));
    EXPECT_TRUE(j.contains("parent_job_id"));
}

TEST_F(JobRoutesTest, RunningEventsAreTrimmedAndOnlyAdministratorsSeeTheLastTwentyLogLines) {
    owned_job("run");
    // The claim makes the job running.
    user_store::claim_next_background_job(db(), "w");
    for (int i = 1; i <= 30; ++i)
        user_store::append_background_job_log(db(), "run", "line " + std::to_string(i));
    for (const auto& [token, admin] : {std::pair{owner_token_, false}, std::pair{admin_token_, true}}) {
        http::Response r = call("GET", "/api/jobs/run/stream", token);
        // The predicate keeps reading only until the first "data: " arrives. Returning false stops
        // the collection.
        r.collect([](const std::string& body) { return body.find("data: ") == std::string::npos; });
        auto ev = events(r.body);
        ASSERT_EQ(ev.size(), 1u);
        Json j = Json::parse(ev[0]);
        EXPECT_EQ(j["status"], "running");
        // Events sent while a job runs drop these fields. They appear only in the full final view.
        for (const char* gone : {"result", "resumable", "parent_job_id", "completed_steps"}) {
            EXPECT_FALSE(j.contains(gone)) << gone;
        }
        EXPECT_TRUE(j.contains("steps"));
        EXPECT_EQ(j.contains("logs"), admin);
        if (admin) {
            ASSERT_EQ(j["logs"].size(), 20u);
            EXPECT_EQ(j["logs"].back()["message"], "line 30");
            EXPECT_EQ(j["logs"].front()["message"], "line 11");
        }
    }
}

TEST_F(JobRoutesTest, StreamSendsEventsOnlyForVisibleChangesAndKeepAlivesBetween) {
    owned_job("run");
    user_store::claim_next_background_job(db(), "w");
    user_store::set_background_job_step_status(db(), "run", "router", "running", "Routing.");
    http::Response r = call("GET", "/api/jobs/run/stream", owner_token_);

    // Scripted changes, by simulated time since the stream began:
    //   t=1 s   only a step's message changes           -> no event
    //   t=40 s  the job's current message changes        -> one event
    //   t=50 s  the job completes                        -> the final event, stream ends
    const double start = time_.now();
    // Moves through the scripted changes once each. It is checked on every collect callback,
    // against the manual clock.
    int stage = 0;
    r.collect([&](const std::string&) {
        double t = time_.now() - start;
        if (stage == 0 && t >= 1) {
            user_store::write(db(), [](user_store::Connection& c) {
                // Changes only a step's message, by raw SQL. The stream must not count this as a
                // visible change.
                c.run("UPDATE background_job_steps SET message = 'Still routing.' WHERE step_id = 'router'");
            });
            stage = 1;
        } else if (stage == 1 && t >= 40) {
            user_store::set_background_job_status(db(), "run", user_store::JobStatus::RUNNING,
                                                  "Things are running slow.");
            stage = 2;
        } else if (stage == 2 && t >= 50) {
            user_store::complete_background_job(db(), "run", Json::object(), "Phase 1 completed.");
            stage = 3;
        }
        return t < 600;  // a bound in case the stream never ends
    });
    auto ev = events(r.body);
    // Three events: the initial one, the current-message change, and the final completed view.
    ASSERT_EQ(ev.size(), 3u) << r.body;
    EXPECT_EQ(Json::parse(ev[0])["current_message"], "Routing.");
    EXPECT_EQ(Json::parse(ev[1])["current_message"], "Things are running slow.");
    EXPECT_EQ(Json::parse(ev[2])["status"], "completed");
    // Between the first and second events, 40 quiet seconds carry two keep-alives.
    auto first_end = r.body.find("\n\n") + 2;
    // Keep-alives come every 15 s. The 40 quiet seconds therefore carry two of them, at 15 s and
    // 30 s.
    auto second = r.body.find("data: ", first_end);
    EXPECT_EQ(r.body.substr(first_end, second - first_end), ": keep-alive\n\n: keep-alive\n\n");
    // The stream ends soon after the completion at t = 50 s.
    EXPECT_LT(time_.now() - start, 60);
}

TEST_F(JobRoutesTest, IdleStreamEndsAfterOneHour) {
    owned_job("idle");
    user_store::claim_next_background_job(db(), "w");
    http::Response r = call("GET", "/api/jobs/idle/stream", owner_token_);
    const double start = time_.now();
    r.collect([&](const std::string&) { return time_.now() - start < 7200; });
    double lived = time_.now() - start;
    // The stream is cut just after the one-hour limit, well before the 7200 s bound in the
    // predicate.
    EXPECT_GT(lived, 3600);
    EXPECT_LT(lived, 3602);
    // Only the initial event is sent, because nothing changed.
    EXPECT_EQ(events(r.body).size(), 1u);
    // 3600 s at one keep-alive every 15 s gives 240.
    EXPECT_EQ(count_of(r.body, ": keep-alive\n\n"), 240);
}

TEST_F(JobRoutesTest, AdministratorVacuumRefusesWhileJobsAreActiveUnlessForced) {
    // A non-administrator is refused outright.
    EXPECT_EQ(call("POST", "/api/admin/vacuum_database", owner_token_).status, 403);
    // Before any vacuum, the last record is null.
    EXPECT_EQ(Json::parse(call("GET", "/api/admin/vacuum_database/last", admin_token_).body),
              (Json{{"last_vacuum", nullptr}}));
    // A queued job counts as active for the check below.
    owned_job("active");

    http::Response refused = call("POST", "/api/admin/vacuum_database", admin_token_);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(
        Json::parse(refused.body)["detail"],
        "1 background job(s) queued or running. VACUUM locks the database and may stall or fail while a job "
        "is active. Wait for it to finish, or re-run with force to proceed anyway.");
    // A force value that is neither true nor false is rejected with 422.
    EXPECT_EQ(call("POST", "/api/admin/vacuum_database?force=maybe", admin_token_).status, 422);

    http::Response forced = call("POST", "/api/admin/vacuum_database?force=true", admin_token_);
    ASSERT_EQ(forced.status, 200) << forced.body;
    Json res = Json::parse(forced.body);
    EXPECT_EQ(res["success"], true);
    EXPECT_EQ(res["db_path"], db());
    EXPECT_EQ(
        res["bytes_reclaimed"].get<long long>(),
        std::max(0LL, res["size_before_bytes"].get<long long>() - res["size_after_bytes"].get<long long>()));
    EXPECT_EQ(res["last_vacuum"]["trigger"], "manual");
    EXPECT_EQ(res["last_vacuum"]["forced"], true);

    Json last = Json::parse(call("GET", "/api/admin/vacuum_database/last", admin_token_).body);
    // The "last" endpoint returns the record the forced run just stored.
    EXPECT_EQ(last["last_vacuum"], res["last_vacuum"]);
}

}  // namespace
