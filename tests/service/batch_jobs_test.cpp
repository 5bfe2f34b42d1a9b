// Queued (batch) jobs in-process, against the provider fakes and their batch endpoints: a job of
// the overnight tier parks at each queued stage, is not claimed while its batch runs, resumes from
// the checkpoint the poller files, and pays half price for the queued stages; the failures that end
// a parked run, cancellation and purging, the refinement look at a queued review, costs filed once,
// and parked jobs that outlive the orphan sweep and a restart. Workers are driven by hand, one pass
// at a time, so every step of a run can be looked at.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fs.h"
#include "core/random.h"
#include "llm/errors.h"
#include "llm/hooks.h"
#include "llm/pricing.h"
#include "llm/provider_batch.h"
#include "pipeline/orchestrator_fixture.h"
#include "service/batch_jobs.h"
#include "service/job_engine.h"
#include "service/job_json.h"
#include "service/research_jobs.h"
#include "service/test_env.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"
#include "store/users.h"

namespace {

using nlohmann::json;
using testsupport::AnthropicBatchItem;
using testsupport::OpenAiBatchItem;
using user_store::JobStatus;

constexpr const char* WORKER = "test-worker";

class BatchJobsTest : public pipelinetest::OrchestratorTest {
  protected:
    void SetUp() override {
        OrchestratorTest::SetUp();
        core::set_random_source({});
        app_ = service::build_service(servicetest::temp_settings(dir_.path()));
        auto user = user_store::create_user(db(), "Ada", "ada@example.org");
        user_id_ = user.id;
        token_ = user_store::create_session(db(), user.id);
        // Each batch answers "in progress" once, then has ended.
        claude_.set_batch_script({.in_progress_polls = 1});
        openai_.set_batch_script({.in_progress_polls = 1});
    }
    void TearDown() override {
        llm::clear_batch_gateway();
        engine().stop();
        OrchestratorTest::TearDown();
    }

    const std::string& db() const { return app_.context->db_path; }
    service::JobEngine& engine() { return *app_.context->jobs; }

    json phase1_result() const {
        return {{"goal_category", "missing_birth"},
                {"auditor_timeline", answers_.auditor},
                {"contextualist_report", answers_.contextualist},
                {"interrogator_questions", answers_.interrogator},
                {"agent_prompts", json::array()},
                {"jury_warnings", json::array()}};
    }

    // A queued job of the phase with its own usage run, as the run endpoints create them.
    std::string queue_job(const std::string& phase, const std::string& tier = "multi-agents-pro") {
        json payload = {{"user_input", "Who were Anna Larsdotter's parents?"},
                        {"model_name", tier},
                        {"workflow_id", "full_research"},
                        {"include_interrogation", true},
                        {"focus_person_name", "Anna Larsdotter"}};
        if (phase == service::PHASE1) {
            payload["family_data"] = "Name: Anna Larsdotter\nEvents:\n  Birth: 1843, Tjörn\n";
        } else {
            payload["phase1_response"] = phase1_result();
            payload["user_answers"] = "No family Bible.";
        }
        const std::string run_id = user_store::create_usage_run(db(), user_id_, "research", "full_research",
                                                                "Full research", tier, "HTML", "Q");
        const auto steps =
            phase == service::PHASE1
                ? service::phase1_job_steps(research::ResearchWorkflowType::FULL_RESEARCH, true)
                : service::phase2_job_steps(research::ResearchWorkflowType::FULL_RESEARCH);
        return engine().create_job(phase, steps, payload, user_id_, run_id, phase);
    }

    // Claims and runs queued jobs until none is claimable; true when any ran.
    bool run_claimable() {
        bool any = false;
        while (engine().run_worker_pass(WORKER)) any = true;
        return any;
    }
    service::BatchPollReport poll() { return service::poll_batch_submissions(engine()); }

    // Runs, polls and resumes until the job has ended (bounded).
    user_store::JobRow drive(const std::string& job_id) {
        for (int i = 0; i < 30; ++i) {
            run_claimable();
            if (user_store::is_terminal(job(job_id).status)) break;
            poll();
        }
        return job(job_id);
    }

    user_store::JobRow job(const std::string& id) const { return *user_store::get_background_job(db(), id); }
    json view(const std::string& id) { return service::read_job_view(engine(), id)->json; }
    std::vector<user_store::BatchSubmission> submissions(const std::string& id) const {
        return user_store::get_job_batch_submissions(db(), id);
    }
    // The agent-run records of one entry of the job's usage run.
    json runs_of(const std::string& job_id, const std::string& phase) const {
        for (const json& r : user_store::list_usage_runs(db(), user_id_)) {
            if (r["run_id"] != job(job_id).run_id) continue;
            return r["phase_usage"]
                .value(phase, json::object())
                .value("api_usage", json::object())
                .value("agent_runs", json::array());
        }
        return json::array();
    }
    static std::vector<std::string> agents_in(const json& runs) {
        std::vector<std::string> out;
        for (const auto& r : runs) out.push_back(r["agent"]);
        std::sort(out.begin(), out.end());
        return out;
    }
    long count_of_calls(const std::string& agent) const {
        long n = 0;
        for (const auto& c : calls()) n += c.agent == agent ? 1 : 0;
        return n;
    }
    std::vector<std::string> live_models() const {
        std::vector<std::string> out;
        for (const auto& b : claude_.message_bodies()) out.push_back(b["model"]);
        for (const auto& b : openai_.completion_bodies()) out.push_back(b["model"]);
        return out;
    }

    core::TempDir dir_{"batch-jobs"};
    service::ServiceApp app_;
    std::int64_t user_id_ = 0;
    std::string token_;
};

TEST_F(BatchJobsTest, PhaseTwoParksAtEachQueuedStageAndPaysHalfPriceForIt) {
    const std::string id = queue_job(service::PHASE2);
    ASSERT_TRUE(run_claimable());

    // Parked at the sleuth: queued, with the wait message, and waiting on one Anthropic batch.
    user_store::JobRow parked = job(id);
    EXPECT_EQ(parked.status, JobStatus::QUEUED);
    EXPECT_EQ(parked.current_message, service::BATCH_WAIT_MESSAGE);
    EXPECT_EQ(parked.logs.back().message, service::BATCH_WAIT_MESSAGE);
    EXPECT_TRUE(view(id)["batch_waiting"].get<bool>());
    auto subs = submissions(id);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].status, "pending");
    EXPECT_EQ(subs[0].handle.rfind("anthropic:", 0), 0u);
    EXPECT_EQ(subs[0].agents, "sleuth");
    EXPECT_EQ(subs[0].custom_ids, (json{{id + "_sleuth", "sleuth"}}));
    EXPECT_EQ(subs[0].models, (json{{id + "_sleuth", "claude-opus-5"}}));
    EXPECT_TRUE(live_models().empty());

    // Not claimed while the batch runs; the first poll finds it still queued.
    EXPECT_FALSE(run_claimable());
    EXPECT_EQ(poll().still_queued, 1);
    EXPECT_FALSE(run_claimable());
    // The next poll files the answer as the sleuth's checkpoint and makes the job claimable.
    const service::BatchPollReport report = poll();
    EXPECT_EQ(report.completed, 1);
    EXPECT_EQ(submissions(id)[0].status, "completed");
    EXPECT_EQ(job(id).step_outputs["sleuth"], answers_.sleuth);
    EXPECT_EQ(job(id).current_message, service::BATCH_WAIT_MESSAGE);  // a parked job is not touched
    EXPECT_FALSE(view(id)["batch_waiting"].get<bool>());

    // Resumed: the skeptic goes to OpenAI (a file, then a batch).
    ASSERT_TRUE(run_claimable());
    subs = submissions(id);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[1].handle.rfind("openai:", 0), 0u);
    EXPECT_EQ(subs[1].agents, "skeptic");
    ASSERT_EQ(openai_.files().size(), 1u);
    EXPECT_EQ(openai_.files()[0].purpose, "batch");

    const user_store::JobRow done = drive(id);
    ASSERT_EQ(done.status, JobStatus::COMPLETED) << done.error.value_or("");
    EXPECT_EQ(count_of_calls("sleuth"), 1);
    EXPECT_EQ(count_of_calls("skeptic"), 1);
    EXPECT_EQ(count_of_calls("synthesis"), 1);
    // Nothing of the queued stages ran live.
    for (const auto& model : live_models()) {
        EXPECT_NE(model, "claude-opus-5");
        EXPECT_NE(model, "gpt-5.6-terra");
        EXPECT_NE(model, "claude-sonnet-5");
    }
    // The report is stored once.
    const json analyses = user_store::list_user_analyses(db(), user_id_);
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(user_store::get_final_report(db(), done.run_id)["job_id"], id);

    // The batch entry: the three queued stages, each at exactly half the live cost of its tokens.
    const json batched = runs_of(id, service::BATCH_USAGE_PHASE);
    EXPECT_EQ(agents_in(batched), (std::vector<std::string>{"skeptic", "sleuth", "synthesis"}));
    for (const auto& r : batched) {
        EXPECT_TRUE(r["batched"].get<bool>());
        const double live = llm::estimate_call_cost(r["model"].get<std::string>(), r["prompt_tokens"],
                                                    r["completion_tokens"]);
        EXPECT_GT(live, 0.0);
        EXPECT_DOUBLE_EQ(r["estimated_cost_usd"].get<double>(), live * 0.5) << r.dump();
    }
    // The live web search of the attempt that parked at the synthesis is billed too.
    const auto parked_agents = agents_in(runs_of(id, service::parked_usage_phase(service::PHASE2)));
    EXPECT_NE(std::find(parked_agents.begin(), parked_agents.end(), "web_research"), parked_agents.end());
    const json run = user_store::get_usage_run_by_run_id(db(), done.run_id);
    EXPECT_EQ(run["status"], "completed");
    double sum = 0;
    for (const json& r : user_store::list_usage_runs(db(), user_id_)) {
        if (r["run_id"] != done.run_id) continue;
        for (const auto& [name, entry] : r["phase_usage"].items())
            sum += entry["api_usage"].value("estimated_cost_usd", 0.0);
    }
    EXPECT_NEAR(run["total_cost_usd"].get<double>(), sum, 1e-12);
}

TEST_F(BatchJobsTest, PhaseOneQueuesTheAnthropicAndOpenAiJurorsAndRunsTheGoogleOneLive) {
    claude_.set_batch_script({.in_progress_polls = 0});  // the Claude juror's batch ends first
    const std::string id = queue_job(service::PHASE1);
    ASSERT_TRUE(run_claimable());
    auto subs = submissions(id);
    ASSERT_EQ(subs.size(), 2u);
    std::vector<std::string> agents{subs[0].agents, subs[1].agents};
    std::sort(agents.begin(), agents.end());
    EXPECT_EQ(agents,
              (std::vector<std::string>{"auditor_jury_claude-haiku-4-5", "auditor_jury_gpt-5.4-mini"}));
    std::vector<pipelinetest::Call> live = calls();
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.agent < b.agent; });
    EXPECT_EQ(live, (std::vector<pipelinetest::Call>{{"auditor", "gemini-3.6-flash"},
                                                     {"router", "claude-haiku-4-5-20251001"}}));
    EXPECT_EQ(count_of_calls("router"), 1);
    EXPECT_EQ(count_of_calls("auditor"), 1);  // the Google juror, live
    // The live router and Google juror of the attempt that parked are billed to the run.
    EXPECT_EQ(agents_in(runs_of(id, service::parked_usage_phase(service::PHASE1))),
              (std::vector<std::string>{"auditor_jury_gemini-3.6-flash", "router"}));

    // One juror back: the run stays parked until the other is in too.
    const auto first = poll();
    EXPECT_EQ(first.completed, 1);
    EXPECT_EQ(first.still_queued, 1);
    EXPECT_FALSE(run_claimable());
    EXPECT_EQ(poll().completed, 1);
    // Resumed with both readings from their checkpoints; the contextualist is queued next.
    ASSERT_TRUE(run_claimable());
    EXPECT_EQ(submissions(id).back().agents, "contextualist");
    EXPECT_EQ(count_of_calls("auditor"), 3);  // the two queued jurors answered through their batches

    const user_store::JobRow done = drive(id);
    ASSERT_EQ(done.status, JobStatus::COMPLETED) << done.error.value_or("");
    EXPECT_EQ(done.result["contextualist_report"], answers_.contextualist);
    EXPECT_EQ(count_of_calls("router"), 1);
    EXPECT_EQ(count_of_calls("auditor"), 3);
    EXPECT_EQ(count_of_calls("interrogator"), 1);
    EXPECT_EQ(agents_in(runs_of(id, service::BATCH_USAGE_PHASE)),
              (std::vector<std::string>{"auditor_jury_claude-haiku-4-5", "auditor_jury_gpt-5.4-mini",
                                        "contextualist"}));
    EXPECT_EQ(user_store::get_usage_run_by_run_id(db(), done.run_id)["status"], "phase1_completed");
}

TEST_F(BatchJobsTest, BatchesThatComeBackEmptyOrAreRefusedFailTheRunWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void()> script;
        bool sleuth_done;  // the queued stage is the skeptic (OpenAI) rather than the sleuth
        std::string error;
        std::string submission_status;  // "" = no submission row at all
        std::string submission_error;
    };
    const Case cases[] = {
        {"every item failed",
         [&] { claude_.batch_items([](auto&, auto&) { return AnthropicBatchItem::of("errored"); }); }, false,
         service::BATCH_FAILED_MESSAGE, "failed", "batch item errored: invalid_request_error"},
        {"expired with no output",
         [&] {
             openai_.set_batch_script({.in_progress_polls = 0, .final_status = "expired"});
             openai_.batch_items(
                 [](auto&, auto&) { return OpenAiBatchItem::of(OpenAiBatchItem::Kind::ERROR_FILE); });
         },
         true, service::BATCH_FAILED_MESSAGE, "failed", "OpenAI batch "},
        {"completed with no result for the request",
         [&] {
             openai_.set_batch_script({.in_progress_polls = 0, .output_file = false, .error_file = false});
         },
         true, service::BATCH_FAILED_MESSAGE, "failed", "batch item missing from the provider's results"},
        // A busy provider refusing the create: not retried, nothing recorded.
        {"refused create",
         [&] {
             claude_.set_batch_script({.create_failure = testsupport::AnthropicReply::failure(
                                           503, "overloaded_error", "Overloaded")});
         },
         false, service::BATCH_REFUSED_MESSAGE, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        claude_.set_batch_script({.in_progress_polls = 0});
        claude_.batch_items(nullptr);
        openai_.set_batch_script({.in_progress_polls = 0});
        openai_.batch_items(nullptr);
        c.script();
        const std::size_t creates_before = claude_.batches().size();
        const std::size_t requests_before = claude_.batch_requests().size();
        const std::string id = queue_job(service::PHASE2);
        if (c.sleuth_done) user_store::save_step_output(db(), id, "sleuth", answers_.sleuth);
        const user_store::JobRow done = drive(id);
        EXPECT_EQ(done.status, JobStatus::FAILED);
        EXPECT_EQ(done.error.value_or(""), c.error);
        const auto subs = submissions(id);
        if (c.submission_status.empty()) {
            EXPECT_TRUE(subs.empty());
            EXPECT_EQ(claude_.batches().size(), creates_before);
            EXPECT_EQ(claude_.batch_requests().size(), requests_before + 1);  // one refused create, no retry
            continue;
        }
        ASSERT_EQ(subs.size(), 1u);  // failed, not submitted again
        EXPECT_EQ(subs[0].status, c.submission_status);
        EXPECT_EQ(subs[0].error.rfind(c.submission_error, 0), 0u) << subs[0].error;
        EXPECT_EQ(user_store::get_usage_run_by_run_id(db(), done.run_id)["status"], "failed");
    }
}

TEST_F(BatchJobsTest, PurgedAndCancelledJobsHaveTheirBatchCancelledAndSubmitNoMore) {
    claude_.set_batch_script({.in_progress_polls = 100});
    const std::string purged = queue_job(service::PHASE2);
    const std::string cancelled = queue_job(service::PHASE2);
    ASSERT_TRUE(run_claimable());
    ASSERT_EQ(claude_.batches().size(), 2u);

    // One failed and was purged (its submission outlives it).
    user_store::fail_background_job(db(), purged, "gone");
    clock_->advance(std::chrono::hours(25));
    ASSERT_EQ(user_store::purge_old_background_jobs(db(), 24), 1);

    // The other, still parked, is cancelled at once: no worker would ever notice a flag.
    const auto res = servicetest::call(*app_.outer, "POST", "/api/jobs/" + cancelled + "/cancel", "",
                                       servicetest::bearer(token_));
    EXPECT_EQ(servicetest::body_json(res)["accepted"], true);
    EXPECT_EQ(job(cancelled).status, JobStatus::CANCELLED);
    EXPECT_EQ(user_store::get_usage_run_by_run_id(db(), job(cancelled).run_id)["status"], "failed");

    const auto report = poll();
    EXPECT_EQ(report.abandoned, 2);
    std::vector<std::string> cancelled_ids = claude_.cancelled_batches();
    std::sort(cancelled_ids.begin(), cancelled_ids.end());
    EXPECT_EQ(cancelled_ids, (std::vector<std::string>{claude_.batches()[0].id, claude_.batches()[1].id}));
    EXPECT_EQ(submissions(purged).at(0).status, "cancelled");
    EXPECT_EQ(submissions(purged).at(0).error, "job missing");
    EXPECT_EQ(submissions(cancelled).at(0).error, "job cancelled");
    EXPECT_FALSE(run_claimable());
    EXPECT_EQ(claude_.batches().size(), 2u);  // no further paid batch
}

TEST_F(BatchJobsTest, PendingStagesAreMatchedByWholeNameAndResubmissionsAreCapped) {
    const std::string id = queue_job(service::PHASE2);
    ASSERT_TRUE(service::install_batch_gateway(engine(), id, " multi-agents-pro "));
    EXPECT_FALSE(service::install_batch_gateway(engine(), id, "multi-agents"));
    // install_batch_gateway on "multi-agents" changed nothing; the pro gateway is still set.
    const llm::BatchGateway gateway = llm::get_batch_gateway();
    ASSERT_TRUE(gateway);
    auto call = [&](const char* stage) {
        try {
            gateway(llm::BatchCall{stage, "prompt", "claude-opus-5:thinking:medium", {}, {}, {}, true});
        } catch (const llm::BatchPending& p) {
            return p.handle();
        }
        return std::string("inline");
    };
    user_store::record_batch_submission(db(), id, "anthropic:elsewhere", "anthropic",
                                        {"sleuth_refinement", "auditor_jury_x"}, json::object());
    const std::string handle = call("sleuth");
    EXPECT_EQ(handle.rfind("anthropic:", 0), 0u) << "a pending sleuth_refinement is not a pending sleuth";
    EXPECT_EQ(call("sleuth"), "");  // now pending: suspended again, nothing submitted
    EXPECT_EQ(claude_.batches().size(), 1u);

    // Two more attempts of the stage that came back and were used up: a fourth is refused.
    user_store::mark_batch_submission(db(), handle, "completed");
    user_store::record_batch_submission(db(), id, "anthropic:b2", "anthropic", {"sleuth"}, json::object());
    user_store::mark_batch_submission(db(), "anthropic:b2", "completed");
    EXPECT_EQ(call("sleuth").rfind("anthropic:", 0), 0u);
    user_store::mark_batch_submission(db(), submissions(id).back().handle, "completed");
    try {
        call("sleuth");
        ADD_FAILURE();
    } catch (const core::UserFacingError& e) {
        EXPECT_EQ(std::string(e.what()), service::BATCH_FAILED_MESSAGE);
    }
    EXPECT_EQ(claude_.batches().size(), 2u);
}

TEST_F(BatchJobsTest, APollRepeatedAfterACrashSavesAgainButBillsOnce) {
    const std::string id = queue_job(service::PHASE2);
    ASSERT_TRUE(run_claimable());
    poll();
    ASSERT_EQ(poll().completed, 1);
    const std::string handle = submissions(id)[0].handle;
    const double cost = user_store::get_usage_run_by_run_id(db(), job(id).run_id)["total_cost_usd"];
    EXPECT_GT(cost, 0.0);
    // As if the process had died before marking the submission.
    user_store::mark_batch_submission(db(), handle, "pending");
    ASSERT_EQ(poll().completed, 1);
    EXPECT_EQ(runs_of(id, service::BATCH_USAGE_PHASE).size(), 1u);
    EXPECT_DOUBLE_EQ(
        user_store::get_usage_run_by_run_id(db(), job(id).run_id)["total_cost_usd"].get<double>(), cost);
    EXPECT_EQ(job(id).step_outputs["sleuth"], answers_.sleuth);

    // A result whose run was deleted meanwhile is still saved; its cost has nowhere to go.
    const std::string other = queue_job(service::PHASE2);
    ASSERT_TRUE(run_claimable());
    ASSERT_TRUE(user_store::delete_usage_run(db(), job(other).run_id));
    poll();
    poll();
    EXPECT_EQ(job(other).step_outputs["sleuth"], answers_.sleuth);
    EXPECT_EQ(submissions(other)[0].status, "completed");
}

TEST_F(BatchJobsTest, AQueuedReviewThatCameBackAllWeakGetsTheRefinementPassOnce) {
    answers_.skeptic =
        "<h2>HYP-001</h2><p>Confidence: Low \xE2\x80\x94 one source.</p>"
        "<h2>HYP-002</h2><p>Confidence: Low \xE2\x80\x94 no record.</p>";
    const std::string id = queue_job(service::PHASE2);
    user_store::save_step_output(db(), id, "sleuth", answers_.sleuth);
    ASSERT_TRUE(run_claimable());
    EXPECT_EQ(submissions(id).at(0).agents, "skeptic");
    poll();
    poll();
    // Filed apart: not yet the review the run keeps.
    EXPECT_EQ(job(id).step_outputs[provider_batch::SKEPTIC_BATCH_CHECKPOINT], answers_.skeptic);
    EXPECT_FALSE(job(id).step_outputs.contains("skeptic"));
    ASSERT_TRUE(run_claimable());
    EXPECT_EQ(count_of_calls("sleuth_refinement"), 1);
    EXPECT_EQ(count_of_calls("skeptic_refinement"), 1);
    const std::string kept = job(id).step_outputs["skeptic"];
    EXPECT_EQ(kept.rfind(answers_.skeptic, 0), 0u);
    EXPECT_NE(kept.find("Refinement pass"), std::string::npos);
    EXPECT_NE(kept.find(answers_.skeptic_refinement), std::string::npos);

    const user_store::JobRow done = drive(id);
    ASSERT_EQ(done.status, JobStatus::COMPLETED) << done.error.value_or("");
    EXPECT_EQ(count_of_calls("sleuth_refinement"), 1);  // once, not again on the next resume
}

TEST_F(BatchJobsTest, ParkedJobsOutliveTheOrphanSweepAndARestart) {
    claude_.set_batch_script({.in_progress_polls = 100});
    const std::string parked = queue_job(service::PHASE2);
    ASSERT_TRUE(run_claimable());
    // A job caught between its submission and its re-queue, by a worker of a process that is gone:
    // still 'running', with a pending batch.
    const std::string caught = queue_job(service::PHASE2);
    ASSERT_TRUE(user_store::claim_next_background_job(db(), "999999999-worker-1"));
    user_store::record_batch_submission(db(), caught, "anthropic:msgbatch_unknown", "anthropic", {"sleuth"},
                                        json::object());

    clock_->advance(std::chrono::seconds(700));
    poll();  // refreshes the waiting job's heartbeat first (its own poll fails: unknown batch)
    EXPECT_EQ(user_store::recover_orphaned_background_jobs(db(), service::ORPHAN_JOB_STALE_SECONDS), 0);
    EXPECT_EQ(job(parked).status, JobStatus::QUEUED);
    EXPECT_EQ(job(caught).status, JobStatus::RUNNING);

    // The restart parks it instead of failing it; a job of that process with no batch fails.
    const std::string gone = queue_job(service::PHASE2, "multi-agents");
    ASSERT_TRUE(user_store::claim_next_background_job(db(), "999999999-worker-2"));
    {
        auto restarted = std::make_shared<service::JobEngine>(service::JobEngineConfig{db(), 1});
        restarted->start_workers();
        restarted->stop();
    }
    EXPECT_EQ(job(caught).status, JobStatus::QUEUED);
    EXPECT_EQ(job(caught).current_message, service::BATCH_WAIT_MESSAGE);
    EXPECT_EQ(job(gone).status, JobStatus::FAILED);
    EXPECT_EQ(job(gone).error.value_or(""), user_store::JOB_ORPHAN_MESSAGE);
    EXPECT_EQ(job(parked).status, JobStatus::QUEUED);
}

}  // namespace
