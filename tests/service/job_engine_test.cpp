// The job engine driven with registered test runners: retries, failures with their error-log row,
// cancellation at a model-call checkpoint, restart recovery, concurrent workers, parked jobs and
// the nightly VACUUM window.
#include "service/job_engine.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "llm/errors.h"
#include "llm/hooks.h"
#include "llm/usage.h"
#include "service/context.h"
#include "service/job_json.h"
#include "service/job_routes.h"
#include "service/job_vacuum.h"
#include "service/research_jobs.h"
#include "store/error_log.h"
#include "store/jobs.h"
#include "store/settings.h"
#include "store/usage.h"
#include "support/job_store.h"

namespace {

using core::Json;

// Members are built in declaration order, so `time_` and `store_` exist before `engine_` is made.
// `engine_` is built on the store's file, so `store_` must stay above it.
class JobEngineTest : public ::testing::Test {
  protected:
    jobtest::ManualTime time_;
    jobtest::TempStore store_;
    // Built in the member initializer through `make_engine`, which reads `store_.path()`. Moving
    // this field above `store_` would read a store that has not been constructed yet.
    std::shared_ptr<service::JobEngine> engine_ = make_engine();

    // Each call makes a separate engine on the same store file, polling the queue every 0.05 s.
    // The restart test uses this to build a second engine that finds the rows the first one left
    // behind.
    std::shared_ptr<service::JobEngine> make_engine(int workers = 1) {
        service::JobEngineConfig cfg;
        cfg.db_path = store_.path();
        cfg.worker_count = workers;
        cfg.queue_poll_seconds = 0.05;
        return std::make_shared<service::JobEngine>(cfg);
    }

    const std::string& db() const { return store_.path(); }

    // The Job JSON clients read.
    Json job(const std::string& id) {
        // If there is no view, this records a non-fatal failure naming the id and returns a null
        // Json, so the caller's indexing still runs and the test goes on.
        auto j = service::read_job_view(*engine_, id);
        EXPECT_TRUE(j) << id;
        return j ? j->json : Json();
    }

    // Keeps only each log entry's `message`, in stored order. Tests check whether a line is
    // present, or look at the last line.
    std::vector<std::string> log_lines(const std::string& id) {
        std::vector<std::string> out;
        Json j = job(id);
        for (const auto& l : j["logs"]) out.push_back(l["message"]);
        return out;
    }
};

// A phase runner that raises the scripted errors one attempt after another, then succeeds.
struct ScriptedRunner {
    // Entry k is run on attempt k, counting from 0. Attempts past the end of the list succeed.
    std::vector<std::function<void()>> failures;
    // Counts calls to the work function across every retry of one job. The retry test compares it
    // with the expected attempt count.
    int calls = 0;

    // The lambda captures `this`, so the ScriptedRunner must outlive its registration. The tests
    // declare the registration after the script, so it is destroyed first.
    service::PhaseRunner runner() {
        return [this](service::JobEngine& engine, const user_store::JobRow& j) {
            std::string id = j.id;
            service::PhaseRunSpec spec{service::PHASE1_LABEL, "Starting phase 1 analysis.",
                                       "Phase 1 completed.", "Phase 1 job failed.", nullptr};
            // `run_phase_job` calls this work function again for each retry. With failures {busy,
            // busy}, attempts 0 and 1 throw and attempt 2 returns the questions result, leaving
            // `calls` at 3.
            service::run_phase_job(engine, id, spec, [&engine, id, this]() -> Json {
                // Post-increment gives the first attempt index 0. That lines up with
                // `failures[0]`.
                int attempt = calls++;
                engine.set_step_status(id, "auditor", "running", "Auditing the tree.");
                if (attempt < static_cast<int>(failures.size())) failures[attempt]();
                return Json{{"questions", Json::array({"Was Ann born in Ohio?"})}};
            });
        };
    }
};

// Builds the shape the tests treat as the gateway's error: a `UserFacingError` with a
// `ProviderError` of status 0 and the given kind nested as its cause. `throw_with_nested` only
// attaches the cause because it runs inside the catch block.
[[noreturn]] void throw_user_facing(const std::string& user_text, const std::string& provider_text,
                                    const std::string& kind) {
    try {
        throw llm::ProviderError(provider_text,
                                 llm::ProviderError::Details{0, kind, false, false, std::nullopt});
    } catch (...) {
        std::throw_with_nested(core::UserFacingError(user_text));
    }
}

TEST_F(JobEngineTest, TransientFailuresAreRetriedWithNoticesAndWaitsOthersFailAtOnce) {
    // Its kind, InternalServerError, is what the expected retries below rest on. The message text
    // "503" plays no part in that.
    auto busy = [] {
        throw_user_facing("The AI service is busy.", "HTTP 503 Service Unavailable", "InternalServerError");
    };
    auto bad = [] {
        throw_user_facing("The AI service refused the request.", "prompt is too long", "BadRequestError");
    };
    struct Case {
        const char* name;
        std::vector<std::function<void()>> failures;
        const char* status;
        int calls;
        long long slept_ms;
    };
    // Expected sleeps: two 503s wait 5 s and then 10 s before attempts 2 and 3, giving 15000 ms.
    // Three 503s also total 15000 ms, since no wait follows the last allowed attempt. A
    // non-retryable error makes one call and never sleeps.
    const Case cases[] = {
        {"two 503s then success", {busy, busy}, "completed", 3, 15000},
        {"three 503s", {busy, busy, busy}, "failed", 3, 15000},
        {"not retryable", {bad}, "failed", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own ManualTime, so the slept total checked below covers only that
        // case's waits.
        jobtest::ManualTime time;
        ScriptedRunner script{c.failures};
        // The registration lives for one loop iteration. Each case therefore reuses the phase name
        // "test-retry" with its own script.
        service::ScopedPhaseRunner reg(*engine_, "test-retry", script.runner());
        std::string id = engine_->create_job("test-retry", {{"auditor", "Auditor"}}, Json::object());
        // A pass returns true when it claimed and ran a job. It returns false when the queue held
        // none, as the escape test shows.
        ASSERT_TRUE(engine_->run_worker_pass("w1"));
        Json j = job(id);
        EXPECT_EQ(j["status"], c.status);
        EXPECT_EQ(script.calls, c.calls);
        EXPECT_EQ(time.clock->total_slept().count(), c.slept_ms);

        auto logs = log_lines(id);
        auto has = [&](const std::string& line) {
            return std::find(logs.begin(), logs.end(), line) != logs.end();
        };
        // Both retried cases reach attempt 3, so they log all four retry notices. The
        // non-retryable case logs none.
        bool retried = c.calls > 1;
        EXPECT_EQ(
            has("Phase 1 analysis hit a transient upstream error (UserFacingError). Retrying in 5 seconds "
                "(attempt 2/3)."),
            retried);
        EXPECT_EQ(has("Retrying Phase 1 analysis after a transient upstream error (attempt 2/3)."), retried);
        EXPECT_EQ(
            has("Phase 1 analysis hit a transient upstream error (UserFacingError). Retrying in 10 seconds "
                "(attempt 3/3)."),
            retried);
        EXPECT_EQ(has("Retrying Phase 1 analysis after a transient upstream error (attempt 3/3)."), retried);
        if (std::string(c.status) == "completed") {
            EXPECT_EQ(j["result"]["questions"][0], "Was Ann born in Ohio?");
            EXPECT_EQ(logs.back(), "Phase 1 completed.");
        } else {
            EXPECT_EQ(j["steps"][0]["status"], "failed");
            // On failure the last log line is "ERROR: " followed by the job's stored error text.
            EXPECT_EQ(logs.back(), "ERROR: " + j["error"].get<std::string>());
        }
    }
}

TEST_F(JobEngineTest, FailureWritesErrorLogRowWithTheCauseChain) {
    auto uid = store_.add_user("EEEEEEEEEE");
    std::string run_id = user_store::create_usage_run(db(), uid, "research", "full_research", "Full research",
                                                      "claude-standard", "HTML", "Who was Ann's father?");
    ScriptedRunner script{{[] {
        throw_user_facing("The AI service refused the request.", "invalid_request_error: prompt is too long",
                          "BadRequestError");
    }}};
    service::ScopedPhaseRunner reg(*engine_, "test-fail", script.runner());
    // This overload ties the job to a user and a usage run. The failure is therefore also written
    // to the error log and to the run.
    std::string id =
        engine_->create_job("test-fail", {{"auditor", "Auditor"}}, Json::object(), uid, run_id, "phase1");
    ASSERT_TRUE(engine_->run_worker_pass("w1"));

    Json j = job(id);
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["error"], "The AI service refused the request.");

    // Exactly one row is expected. The BadRequestError is not retried, so there is one attempt and
    // one failure to record.
    Json errors = user_store::list_recent_errors(db(), 10);
    ASSERT_EQ(errors.size(), 1u);
    const Json& row = errors[0];
    EXPECT_EQ(row["source"], "job");
    EXPECT_EQ(row["severity"], "error");
    EXPECT_EQ(row["component"], "auditor");
    EXPECT_EQ(row["job_id"], id);
    EXPECT_EQ(row["run_id"], run_id);
    EXPECT_EQ(row["user_id"], uid);
    EXPECT_EQ(row["message"], "The AI service refused the request.");
    const Json& d = row["details"];
    EXPECT_EQ(d["phase"], "test-fail");
    EXPECT_EQ(d["current_message"], "The AI service refused the request.");
    // The chain lists the outer error first, then its nested cause. The cause's type appears as
    // the provider kind string, not a C++ class name.
    EXPECT_EQ(d["exception_chain"], Json::parse(R"([
        {"type": "UserFacingError", "message": "The AI service refused the request."},
        {"type": "BadRequestError", "message": "invalid_request_error: prompt is too long"}])"));
    EXPECT_EQ(d["underlying_cause_type"], "BadRequestError");
    EXPECT_EQ(d["underlying_cause_message"], "invalid_request_error: prompt is too long");

    // The usage run ends failed with the message.
    Json run = user_store::get_usage_run_by_run_id(db(), run_id);
    // The usage run is closed as failed. Its error_text is the user-facing message, not the
    // provider's text.
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["error_text"], "The AI service refused the request.");
}

TEST_F(JobEngineTest, RetryDecisionFollowsTheGatewaysErrorKindsNotMessageText) {
    // Every provider error here carries the same "HTTP 503 rate limit overloaded" text. Only the
    // status, kind and transport flag differ, so the text cannot be what decides.
    auto provider = [](int status, const char* kind, bool transport = false) {
        return llm::ProviderError("HTTP 503 rate limit overloaded",
                                  {status, kind, transport, false, std::nullopt});
    };
    // The gateway's way: a user-worded error with the provider's failure nested as its cause.
    auto nested = [](const std::string& outer, auto cause) {
        try {
            try {
                throw cause;
            } catch (...) {
                std::throw_with_nested(core::UserFacingError(outer));
            }
        } catch (...) {
            // The ProviderError has already been wrapped as the nested cause of the
            // UserFacingError, so the exception_ptr carries both.
            return std::current_exception();
        }
    };
    auto plain = [](auto e) { return std::make_exception_ptr(e); };
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
    };
    // A nested 503 is retryable because the decision looks into the cause. A nested 400 is not,
    // even though its text says 503. A plain runtime_error with the same text is never retried.
    // Neither are BatchPending and CancellationError.
    const Case cases[] = {
        {"429", plain(provider(429, "RateLimitError")), true},
        {"503 in the cause", nested("The AI service failed.", provider(503, "InternalServerError")), true},
        {"overloaded event in a stream", nested("Busy.", provider(0, "overloaded_error")), true},
        {"Google UNAVAILABLE", plain(provider(0, "UNAVAILABLE")), true},
        {"busy answer", plain(provider(0, llm::OVERLOADED_KIND)), true},
        {"connection failure", plain(provider(0, "APIConnectionError", true)), true},
        {"400 whose text says 503", nested("The AI service failed.", provider(400, "BadRequestError")),
         false},
        {"401", plain(provider(401, "AuthenticationError")), false},
        {"plain error whose text says 503", plain(std::runtime_error("HTTP 503 rate limit overloaded")),
         false},
        {"batch pending", plain(llm::BatchPending("anthropic:b1", "sleuth", "503 queued")), false},
        {"cancellation", plain(core::CancellationError("Analysis cancelled by user.")), false},
    };
    // `is_retryable_error` takes an exception_ptr. Nested and plain errors therefore go through
    // the same call.
    for (const Case& c : cases) EXPECT_EQ(service::is_retryable_error(c.error), c.retryable) << c.name;
}

TEST_F(JobEngineTest, CancelledOrDisabledJobEndsCancelledAtItsNextModelCallCheckpoint) {
    struct Case {
        const char* name;
        bool disable_owner;
    };
    // Two cases: an explicit cancel request, and deactivating the job's owner. Both must stop the
    // job the same way.
    for (Case c : {Case{"user cancels", false}, Case{"owner disabled", true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own user, so disabling one owner does not affect the other case's
        // job.
        auto uid = store_.add_user(c.disable_owner ? "FFFFFFFFF1" : "FFFFFFFFF2");
        std::string run_id = user_store::create_usage_run(db(), uid, "research", "full_research",
                                                          "Full research", "claude-standard", "HTML", "q");
        // Stays at 0 only if the second check_cancelled throws before the increment.
        int model_calls_after_abort = 0;
        service::ScopedPhaseRunner reg(
            *engine_, "test-cancel", [&](service::JobEngine& engine, const user_store::JobRow& j) {
                std::string id = j.id;
                service::PhaseRunSpec spec{service::PHASE2_LABEL, "Starting phase 2 analysis.",
                                           "Phase 2 completed.", "Phase 2 job failed.", nullptr};
                service::run_phase_job(engine, id, spec, [&, id]() -> Json {
                    engine.set_step_status(id, "sleuth", "running", "Forming hypotheses.");
                    // No cancel has been requested yet, so this check passes.
                    llm::check_cancelled();  // first model call: nothing asked yet
                    // The abort happens between the two checks, in the middle of the work
                    // function.
                    if (c.disable_owner) {
                        store_.set_user_active(uid, false);
                    } else {
                        EXPECT_TRUE(user_store::request_cancel_background_job(db(), id));
                    }
                    // This throws CancellationError, which ends the work function before the
                    // increment and the return.
                    llm::check_cancelled();  // the next model call stops the run
                    ++model_calls_after_abort;
                    return Json::object();
                });
            });
        std::string id = engine_->create_job("test-cancel", {{"sleuth", "Sleuth"}, {"skeptic", "Skeptic"}},
                                             Json::object(), uid, run_id, "phase2");
        ASSERT_TRUE(engine_->run_worker_pass("w1"));
        Json j = job(id);
        EXPECT_EQ(j["status"], "cancelled");
        EXPECT_EQ(j["current_message"], "Analysis cancelled by user.");
        // The running step is marked cancelled. The second step never started, so it stays
        // pending.
        EXPECT_EQ(j["steps"][0]["status"], "cancelled");
        EXPECT_EQ(j["steps"][1]["status"], "pending");
        EXPECT_EQ(model_calls_after_abort, 0);
        Json run = user_store::get_usage_run_by_run_id(db(), run_id);
        // The usage run is marked failed with the fixed text "cancelled", not the job's message.
        EXPECT_EQ(run["status"], "failed");
        EXPECT_EQ(run["error_text"], "cancelled");
        // The worker thread carries no hooks of the finished job.
        EXPECT_FALSE(llm::cancellation_requested());
    }
}

// A cancelled run paid for the calls that finished before the cancellation: the job and its
// usage run keep what they cost.
TEST_F(JobEngineTest, ACancelledJobKeepsWhatItsFinishedCallsCost) {
    auto uid = store_.add_user("FFFFFFFFF3");
    std::string run_id = user_store::create_usage_run(db(), uid, "research", "full_research", "Full research",
                                                      "claude-standard", "HTML", "q");
    service::ScopedPhaseRunner reg(
        *engine_, "test-cancel-cost", [&](service::JobEngine& engine, const user_store::JobRow& j) {
            service::PhaseRunSpec spec{service::PHASE2_LABEL, "Starting phase 2 analysis.",
                                       "Phase 2 completed.", "Phase 2 job failed.", nullptr};
            service::run_phase_job(engine, j.id, spec, []() -> Json {
                // Records usage on the running job just before it is cancelled. The asserts read
                // 1200 back as prompt tokens and 0.0011 as total cost in USD.
                llm::record_token_usage("gemini-2.5-flash", 1200, 300, 0.0011, 40);
                // The cancellation must not throw away the usage recorded above. The job's
                // api_usage and the run's totals both keep it.
                throw core::CancellationError("Analysis cancelled by user.");
            });
        });
    std::string id = engine_->create_job("test-cancel-cost", {}, Json::object(), uid, run_id, "phase2");
    ASSERT_TRUE(engine_->run_worker_pass("w1"));
    Json j = job(id);
    EXPECT_EQ(j["status"], "cancelled");
    EXPECT_EQ(j["api_usage"]["prompt_tokens"], 1200) << j["api_usage"].dump();
    Json run = user_store::get_usage_run_by_run_id(db(), run_id);
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["prompt_tokens"], 1200) << run.dump();
    EXPECT_DOUBLE_EQ(run["total_cost_usd"].get<double>(), 0.0011);
}

// The orphan sweep may fail a job whose worker is alive but stalled; that worker's late outcome
// must not overwrite the failure (a resume of it may already be under way).
TEST_F(JobEngineTest, AJobThatEndedWhileItsWorkerRanKeepsItsEnd) {
    struct Case {
        const char* name;
        std::function<Json()> late_outcome;
    };
    const Case cases[] = {
        {"completes",
         [] {
             return Json{{"report", "late"}};
         }},
        {"fails", []() -> Json { throw std::runtime_error("late failure"); }},
        {"is cancelled", []() -> Json { throw core::CancellationError("Analysis cancelled by user."); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `&c - cases` is the case index 0, 1 or 2, so each case registers a different user.
        auto uid = store_.add_user(std::string("LATE") + std::to_string(&c - cases) + "XXXXX");
        std::string run_id = user_store::create_usage_run(db(), uid, "research", "full_research",
                                                          "Full research", "claude-standard", "HTML", "q");
        service::ScopedPhaseRunner reg(
            *engine_, "test-late", [&](service::JobEngine& engine, const user_store::JobRow& j) {
                service::PhaseRunSpec spec{service::PHASE2_LABEL, "Starting phase 2 analysis.",
                                           "Phase 2 completed.", "Phase 2 job failed.", nullptr};
                service::run_phase_job(engine, j.id, spec, [&, id = j.id]() -> Json {
                    // While the job is still running, the orphan sweep fails it, affecting exactly
                    // one row. The late outcome returned or thrown next must leave that failure in
                    // place.
                    EXPECT_EQ(user_store::fail_orphaned_background_jobs(db(), {id}), 1);
                    return c.late_outcome();
                });
            });
        std::string id = engine_->create_job("test-late", {}, Json::object(), uid, run_id, "phase2");
        ASSERT_TRUE(engine_->run_worker_pass("w1"));
        Json j = job(id);
        // In all three outcomes the job keeps the sweep's failure, with no result stored.
        EXPECT_EQ(j["status"], "failed");
        EXPECT_EQ(j["error"], user_store::JOB_ORPHAN_MESSAGE);
        EXPECT_TRUE(j["result"].is_null());
        // The late outcome does not close the usage run either; it is still "running".
        EXPECT_EQ(user_store::get_usage_run_by_run_id(db(), run_id)["status"], "running");
    }
}

TEST_F(JobEngineTest, UnknownPhaseFailsWithItsMessage) {
    // No runner is registered for this phase, so the engine fails the job itself.
    std::string id = engine_->create_job("phase9", {}, Json::object());
    ASSERT_TRUE(engine_->run_worker_pass("w1"));
    Json j = job(id);
    EXPECT_EQ(j["status"], "failed");
    EXPECT_EQ(j["error"], "Unsupported background job phase: phase9");
    Json errors = user_store::list_recent_errors(db(), 10);
    ASSERT_EQ(errors.size(), 1u);
    // With no step running, the error row's component is the phase name. In the failure test above
    // it was the running step "auditor".
    EXPECT_EQ(errors[0]["component"], "phase9");
}

TEST_F(JobEngineTest, RunnerFailureEscapingTheRunnerIsRecordedAndTheWorkerGoesOn) {
    // The runner throws outside `run_phase_job`, so the engine's own handling must record the
    // failure and go on.
    service::ScopedPhaseRunner reg(
        *engine_, "test-escape",
        [](service::JobEngine&, const user_store::JobRow&) { throw std::runtime_error("runner crashed"); });
    std::string a = engine_->create_job("test-escape", {}, Json::object());
    std::string b = engine_->create_job("test-escape", {}, Json::object());
    // Two passes claim the two jobs. The third pass finds the queue empty and returns false.
    EXPECT_TRUE(engine_->run_worker_pass("w1"));
    EXPECT_TRUE(engine_->run_worker_pass("w1"));
    EXPECT_FALSE(engine_->run_worker_pass("w1"));
    // The stored error is the escaped exception's `what()` text.
    EXPECT_EQ(job(a)["error"], "runner crashed");
    EXPECT_EQ(job(b)["status"], "failed");
}

TEST_F(JobEngineTest, ParkedJobIsNotClaimedUntilItsBatchFinishes) {
    int runs = 0;
    service::ScopedPhaseRunner reg(*engine_, "test-batch",
                                   [&](service::JobEngine& engine, const user_store::JobRow& j) {
                                       ++runs;
                                       // Completes the job directly, without `run_phase_job`.
                                       engine.complete_job(j.id, Json::object(), "done", nullptr);
                                   });
    std::string id = engine_->create_job("test-batch", {}, Json::object());
    // Recording a batch submission parks the job. Workers skip it until the submission is marked
    // finished.
    user_store::record_batch_submission(db(), id, "openai:batch_1", "openai", {"sleuth"},
                                        Json{{"r", "sleuth"}});
    // The parked job is the only queued job, so the pass claims nothing and the runner never runs.
    EXPECT_FALSE(engine_->run_worker_pass("w1"));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(job(id).at("batch_waiting").get<bool>());
    // Once the batch is marked completed, the job can be claimed again. The next pass runs it
    // once.
    user_store::mark_batch_submission(db(), "openai:batch_1", "completed");
    EXPECT_TRUE(engine_->run_worker_pass("w1"));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(job(id)["status"], "completed");
}

TEST_F(JobEngineTest, RestartFailsJobsLeftRunningWithTheOrphanMessage) {
    // Jobs claimed by a worker of this process id (a previous life of the service) and by a
    // worker of a process that no longer exists, one with a checkpoint and one without; plus a
    // queued job that must stay queued.
    std::string with_checkpoint = engine_->create_job("phase1", {{"router", "Router"}}, Json::object());
    // The three claims below are expected to take the first three jobs in creation order. That
    // leaves `parked` queued.
    std::string without = engine_->create_job("phase1", {{"router", "Router"}}, Json::object());
    std::string gone_pid = engine_->create_job("phase1", {}, Json::object());
    std::string parked = engine_->create_job("phase1", {}, Json::object());
    // Same "<pid>-worker-N" form as this process's own workers. This job counts as claimed by an
    // earlier run of the service under this pid.
    const std::string previous = std::to_string(::getpid()) + "-worker-1";
    user_store::claim_next_background_job(db(), previous);
    user_store::claim_next_background_job(db(), previous);
    user_store::claim_next_background_job(db(), "999999999-worker-2");
    // Parking the fourth job keeps the restarted workers from claiming it. Its staying queued
    // therefore shows the sweep leaves queued jobs alone.
    user_store::record_batch_submission(db(), parked, "openai:b7", "openai", {"sleuth"}, Json::object());
    // A saved step output is a checkpoint, which makes this job resumable. The other job only has
    // a running step, so that step is marked failed.
    user_store::save_step_output(db(), with_checkpoint, "router", Json{{"route", "census"}});
    user_store::set_background_job_step_status(db(), without, "router", "running", "Routing.");

    // The restarted process (its workers cannot claim the parked job).
    auto restarted = make_engine(2);
    // The asserts after stop show the failed-orphan sweep has happened within this start/stop
    // window.
    restarted->start_workers();
    restarted->stop();

    for (const std::string& id : {with_checkpoint, without, gone_pid}) {
        Json j = job(id);
        EXPECT_EQ(j["status"], "failed") << id;
        EXPECT_EQ(j["error"], user_store::JOB_ORPHAN_MESSAGE);
        // Only the job with a saved checkpoint is resumable.
        EXPECT_EQ(j["resumable"], id == with_checkpoint) << id;
    }
    EXPECT_EQ(job(without)["steps"][0]["status"], "failed");
    // The orphan failure appends a log line with the "ORPHANED: " prefix.
    EXPECT_EQ(log_lines(without).back(), std::string("ORPHANED: ") + user_store::JOB_ORPHAN_MESSAGE);
    EXPECT_EQ(job(parked)["status"], "queued");
}

TEST_F(JobEngineTest, StartedWorkersRunEveryJobExactlyOnce) {
    // Forty jobs across four workers give plenty of chances for two workers to claim the same job.
    // The count of 1 per id below would catch that.
    const int jobs = 40;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> runs;
    std::set<std::string> threads;
    // Installs the system clock for this test, so the workers' 0.05 s polls pass in real time
    // while the test waits up to 60 real seconds.
    core::ScopedClock real(std::make_shared<core::SystemClock>());
    auto engine = make_engine(4);
    service::ScopedPhaseRunner reg(*engine, "test-many",
                                   [&](service::JobEngine& engine, const user_store::JobRow& j) {
                                       // Linux thread names are at most 16 bytes, including the
                                       // terminator.
                                       char name[16] = {};
                                       pthread_getname_np(pthread_self(), name, sizeof name);
                                       engine.complete_job(j.id, Json{{"ok", true}}, "done", nullptr);
                                       // The lock guards the shared map and set. It is taken after
                                       // `complete_job`, so the store write itself runs
                                       // concurrently across workers.
                                       std::lock_guard<std::mutex> g(mu);
                                       ++runs[j.id];
                                       threads.insert(name);
                                       cv.notify_all();
                                   });
    std::vector<std::string> ids;
    for (int i = 0; i < jobs; ++i) ids.push_back(engine->create_job("test-many", {}, Json::object()));
    engine->start_workers();
    engine->start_workers();  // a second start does nothing
    {
        std::unique_lock<std::mutex> lk(mu);
        // Waits until every distinct id has run, or 60 s pass. On a timeout the size assert below
        // reports the shortfall.
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return static_cast<int>(runs.size()) == jobs; });
    }
    EXPECT_TRUE(engine->stop());
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(jobs));
    // A job run twice would show up here with a count of 2.
    for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id;
    // `rfind(prefix, 0) == 0` is a starts-with test on the thread name.
    for (const auto& name : threads) EXPECT_EQ(name.rfind("job-worker-", 0), 0u) << name;
    for (const auto& id : ids) EXPECT_EQ(job(id)["status"], "completed");
}

TEST(ServiceContexts, TwoContextsOnTwoStoreFilesEachRunTheirOwnJobsWithTheirOwnWorkers) {
    core::ScopedClock real(std::make_shared<core::SystemClock>());
    jobtest::TempStore store_a("ctx-a");
    jobtest::TempStore store_b("ctx-b");
    auto settings = [](const jobtest::TempStore& store) {
        service::ServiceSettings s;
        s.db_path = store.path();
        s.prompts_dir = store.dir();
        s.job_worker_count = 2;
        s.job_queue_poll_seconds = 0.05;
        return s;
    };
    auto a = std::make_unique<service::ServiceContext>(settings(store_a));
    auto b = std::make_unique<service::ServiceContext>(settings(store_b));
    // Each context has its own engine object.
    ASSERT_NE(a->jobs, b->jobs);

    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::map<std::string, std::set<std::thread::id>> threads;
    // Each engine's runner stamps the result with its context and notes the thread that ran it.
    auto runner = [&](const std::string& tag) {
        // Stamps the result with the tag and the engine's own `db_path`. The checks below can then
        // tell which engine ran each job.
        return [&, tag](service::JobEngine& engine, const user_store::JobRow& job) {
            engine.complete_job(job.id, Json{{"by", tag}, {"db", engine.db_path()}}, "done", nullptr);
            std::lock_guard<std::mutex> g(mu);
            threads[tag].insert(std::this_thread::get_id());
            ++done;
            cv.notify_all();
        };
    };
    service::ScopedPhaseRunner run_a(*a->jobs, "echo", runner("a"));
    service::ScopedPhaseRunner run_b(*b->jobs, "echo", runner("b"));
    std::vector<std::string> ids_a, ids_b;
    for (int i = 0; i < 5; ++i) {
        ids_a.push_back(a->jobs->create_job("echo", {}, Json{{"n", i}}));
        ids_b.push_back(b->jobs->create_job("echo", {}, Json{{"n", i}}));
    }
    // Both contexts' workers are started before any job has run.
    service::start_job_workers(*a);
    service::start_job_workers(*b);
    // Starting the second context leaves the first one's workers running.
    EXPECT_TRUE(a->jobs->started());
    EXPECT_TRUE(b->jobs->started());
    {
        std::unique_lock<std::mutex> lk(mu);
        // Ten jobs in total: five queued in each context.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return done == 10; })) << done;
    }
    EXPECT_TRUE(a->jobs->stop());
    EXPECT_TRUE(b->jobs->stop());

    // Each tuple pairs a store with the ids created in it and the tag its runner writes.
    for (const auto& [store, ids, tag] :
         {std::tuple{&store_a, &ids_a, "a"}, std::tuple{&store_b, &ids_b, "b"}}) {
        for (const std::string& id : *ids) {
            auto row = user_store::get_background_job(store->path(), id);
            ASSERT_TRUE(row) << tag << " " << id;
            EXPECT_EQ(row->status, user_store::JobStatus::COMPLETED);
            EXPECT_EQ(row->result["by"], tag);
            EXPECT_EQ(row->result["db"], store->path());
        }
    }
    // Each context's jobs ran on its own workers.
    for (const auto& id : threads["a"]) EXPECT_EQ(threads["b"].count(id), 0u);
    // No job crossed over to the other file.
    EXPECT_FALSE(user_store::get_background_job(store_b.path(), ids_a[0]));
    // The lookup across files must find nothing in either direction.
    EXPECT_FALSE(user_store::get_background_job(store_a.path(), ids_b[0]));
}

// ---------------------------------------------------------------- the nightly VACUUM

TEST(VacuumWindow, OpensInTheConfiguredLocalHourOncePerDay) {
    using namespace std::chrono;
    // Builds a UTC time point from a calendar date, an hour and a minute.
    auto utc = [](int y, unsigned m, unsigned d, int h, int min) {
        return sys_days(year_month_day(year(y), month(m), day(d))) + hours(h) + minutes(min);
    };
    struct Case {
        const char* name;
        system_clock::time_point now;
        const char* last;
        std::optional<std::string> open;
    };
    // The window hour is 3 in Denver. In July that is UTC-6, so 09:10 UTC is 03:10 local and open,
    // while 08:59 is 02:59 and closed. In January it is UTC-7, so 10:00 UTC is 03:00 and open,
    // while 11:00 is 04:00 and closed. A last-attempt date equal to today's local date closes the
    // window. Yesterday's date leaves it open.
    const Case cases[] = {
        {"summer 03:10 MDT", utc(2026, 7, 1, 9, 10), "", "2026-07-01"},
        {"summer 02:59 MDT", utc(2026, 7, 1, 8, 59), "", std::nullopt},
        {"winter 03:00 MST", utc(2026, 1, 15, 10, 0), "", "2026-01-15"},
        {"winter 04:00 MST", utc(2026, 1, 15, 11, 0), "", std::nullopt},
        {"already attempted today", utc(2026, 7, 1, 9, 40), "2026-07-01", std::nullopt},
        {"attempted yesterday", utc(2026, 7, 2, 9, 40), "2026-07-01", "2026-07-02"},
    };
    for (const Case& c : cases) {
        // The result is the local date whose window is open, or nullopt when no window applies.
        EXPECT_EQ(service::vacuum_window_date(c.now, 3, "America/Denver", c.last), c.open) << c.name;
    }
    // Berlin in July is UTC+2, so 22:15 UTC is 00:15 on 2 July. With hour 0 the window opens, and
    // the date returned is the local date, not the UTC date.
    EXPECT_EQ(service::vacuum_window_date(utc(2026, 7, 1, 22, 15), 0, "Europe/Berlin", ""), "2026-07-02");
    // An unknown time zone name makes the call throw instead of returning nullopt.
    EXPECT_THROW(service::vacuum_window_date(utc(2026, 7, 1, 9, 0), 3, "Mars/Olympus_Mons", ""),
                 std::runtime_error);
}

class VacuumScheduleTest : public JobEngineTest {
  protected:
    // 02:50 local in Denver (MDT, UTC-6) on 1 July 2026.
    static core::SystemTime start() {
        using namespace std::chrono;
        // 08:50 UTC is 02:50 in Denver under daylight time (UTC-6).
        return sys_days(year_month_day(year(2026), month(7), day(1))) + hours(8) + minutes(50);
    }

    // The clock the schedule advances, starting ten minutes before the 03:00 window.
    jobtest::ManualTime night_{start()};

    // Two idle workers do housekeeping every 30 s from 02:50 to 04:10 local; `each_minute`
    // runs once per simulated minute.
    void run_night(const std::function<void()>& each_minute = nullptr) {
        // 160 steps of 30 s cover 80 minutes, from 02:50 to 04:10. That spans the whole 03:00 hour
        // with ten minutes on each side.
        for (int half_minutes = 0; half_minutes < 160; ++half_minutes) {
            // Only even steps call the hook, which gives one call per simulated minute.
            if (each_minute && half_minutes % 2 == 0) each_minute();
            // Two workers doing housekeeping on the same schedule. The single stored record checks
            // that only one of them vacuumed.
            engine_->run_housekeeping("w1");
            engine_->run_housekeeping("w2");
            night_.advance_seconds(30);
        }
    }
};

TEST_F(VacuumScheduleTest, RunsOnceInItsHourWhenNoJobIsActive) {
    // A 200000-byte setting gives the file something to compact.
    user_store::set_app_setting(db(), "probe", std::string(200000, 'x'));  // something to compact
    run_night();
    Json record = service::last_vacuum_record(db());
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["trigger"], "automatic");
    EXPECT_EQ(record["forced"], false);
    // The stored record is the first run's: a later run in the same hour would have replaced it.
    EXPECT_EQ(record["at"].get<std::string>().substr(0, 16), "2026-07-01T09:00");
    // The engine remembers the local date of the night it vacuumed.
    EXPECT_EQ(engine_->last_vacuum_date(), "2026-07-01");
}

TEST_F(VacuumScheduleTest, SkipsTheNightWhileAJobRunsThroughTheHour) {
    // Claiming the queued job makes it running under a worker id that no engine here uses.
    std::string id = engine_->create_job("phase1", {}, Json::object());
    user_store::claim_next_background_job(db(), "busy-worker");
    // The running job keeps its heartbeat fresh, as a live worker does.
    run_night([&] { user_store::touch_background_job_heartbeat(db(), id); });
    // No record and no remembered date: the night is skipped entirely, not put off until after
    // 04:00.
    EXPECT_TRUE(service::last_vacuum_record(db()).is_null());
    EXPECT_EQ(engine_->last_vacuum_date(), "");
    // The fresh heartbeat keeps housekeeping from treating the job as orphaned.
    EXPECT_EQ(job(id)["status"], "running");
}

}  // namespace
