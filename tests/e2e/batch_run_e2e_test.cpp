// The overnight tier through the real server over real sockets, with the shipped prompts and the
// provider fakes' batch endpoints: phase 1 queues the Anthropic and OpenAI jurors and the context
// (the Google juror runs live); phase 2 parks at the sleuth with exactly the live request queued,
// survives a SIGKILL and restart while parked, resumes stage by stage as the fake ends each batch,
// stores its report once and bills every queued stage at half price beside the live work. A
// parked run that is cancelled has its batch cancelled and queues nothing more; a refused
// submission fails the run with its own text.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/service_server.h"
#include "e2e/shipped_agents.h"
#include "llm/pricing.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"
#include "store/users.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using testsupport::RecordedRequest;

constexpr const char* WAIT_MESSAGE =
    "Queued with the AI service. This usually takes an hour or two \xE2\x80\x94 you can close the program "
    "and "
    "come back to it.";

// Waits for a condition the server brings about on its own (bounded; false when it never came).
bool eventually(const std::function<bool()>& ready) {
    for (int i = 0; i < 3000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

class BatchRunE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.point_gateway_here(env_);
        // Every batch stays queued until the test ends it.
        claude_.set_batch_script({.in_progress_polls = 1000000});
        openai_.set_batch_script({.in_progress_polls = 1000000});
        claude_.respond([this](const RecordedRequest& r) {
            return testsupport::AnthropicReply::answer(answer(note(r, "claude")), 1000, 200);
        });
        openai_.respond([this](const RecordedRequest& r) {
            return testsupport::OpenAiReply::answer(answer(note(r, "openai")), 1000, 200);
        });
        fakes_.gemini.respond([this](const RecordedRequest& r) {
            return testsupport::GeminiReply::answer(answer(note(r, "gemini")), 1000, 200);
        });
    }

    // Notes which agent a provider answered ("sleuth@claude").
    std::string note(const RecordedRequest& r, const std::string& provider) {
        const std::string agent = e2e::shipped_agent_of(r.body);
        std::lock_guard lock(mu_);
        calls_.insert(agent + "@" + provider);
        ++count_[agent];
        return agent;
    }
    long count_of(const std::string& agent) {
        std::lock_guard lock(mu_);
        return count_[agent];
    }
    bool called(const std::string& agent_at_provider) {
        std::lock_guard lock(mu_);
        return calls_.count(agent_at_provider) > 0;
    }

    static std::string answer(const std::string& agent) {
        if (agent == "router")
            return R"({"category": "missing_marriage", "reasoning": "No marriage record."})";
        if (agent == "auditor")
            return "<p>1819 Birth of Victoria, Kensington Palace, London.</p><section "
                   "data-auditor-frame=\"verbatim-places\"><ul><li>Kensington Palace</li></ul></section>";
        if (agent == "contextualist") return "<p>Royal marriages needed the sovereign's consent.</p>";
        if (agent == "interrogator") return "<ol><li>Do you hold the Kew register extract?</li></ol>";
        if (agent == "sleuth") return "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>";
        if (agent == "skeptic") return "<h2>HYP-001 reviewed</h2><p>Confidence: High</p>";
        if (agent == "web_planner") return "[]";
        return "<p>Search the Kew marriage register first.</p>";
    }

    std::map<std::string, std::string> server_env() const {
        return {{"QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string()},
                {"QUILLON_NOMINATIM_BASE_URL", "http://127.0.0.1:9"},
                {"QUILLON_CHRONAM_BASE_URL", "http://127.0.0.1:9"},
                {"QUILLON_FSWIKI_BASE_URL", "http://127.0.0.1:9"},
                {"BATCH_POLL_SECONDS", "0.2"},
                {"JOB_WORKER_COUNT", "2"},
                {"QUILLON_LOG_LEVEL", "warn"}};
    }

    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

    json call(e2e::ServiceServer& srv, const std::string& method, const std::string& path,
              const json& body = json::object()) {
        auto res = srv.request(method, path, method == "GET" ? "" : body.dump(), auth());
        EXPECT_TRUE(res) << path;
        if (!res) return json();
        EXPECT_EQ(res->status, 200) << path << ": " << res->body.substr(0, 400);
        return json::parse(res->body, nullptr, false);
    }

    std::vector<user_store::BatchSubmission> submissions(e2e::ServiceServer& srv, const std::string& job) {
        return user_store::get_job_batch_submissions(srv.db().string(), job);
    }
    std::vector<user_store::BatchSubmission> pending(e2e::ServiceServer& srv, const std::string& job) {
        return user_store::get_job_batch_submissions(srv.db().string(), job, true);
    }
    // Ends the batch of a submission at the fake.
    void end(const user_store::BatchSubmission& s) {
        const std::string id = s.handle.substr(s.handle.find(':') + 1);
        if (s.provider == "anthropic") claude_.end_batch(id);
        if (s.provider == "openai") openai_.end_batch(id);
    }
    // Ends the batches of the job as they come, until it has finished.
    json finish(e2e::ServiceServer& srv, const std::string& job) {
        json j;
        EXPECT_TRUE(eventually([&] {
            for (const auto& s : pending(srv, job)) end(s);
            j = call(srv, "GET", "/api/jobs/" + job);
            return j.value("status", "") == "completed" || j.value("status", "") == "failed" ||
                   j.value("status", "") == "cancelled";
        })) << j.dump().substr(0, 400);
        return j;
    }

    testsupport::ScopedEnv env_;
    testsupport::ProviderFakes fakes_;
    testsupport::FakeAnthropic& claude_ = fakes_.claude;
    testsupport::FakeOpenAi& openai_ = fakes_.openai;
    std::string token_;
    std::mutex mu_;
    std::set<std::string> calls_;
    std::map<std::string, long> count_;
};

const char* FAMILY_DATA =
    "Name: Alexandrina Victoria Hanover\nEvents:\n  Birth: 24 May 1819, Kensington Palace, London\n\n"
    "Ancestors - Generation 1 (Parents):\nName: Edward Augustus Hanover\nName: Victoria Mary Louisa\n";

TEST_F(BatchRunE2eTest, AQueuedRunParksSurvivesARestartAndBillsItsBatchesAtHalfPrice) {
    e2e::ServiceServer srv(server_env());
    token_ = srv.sign_in(e2e::ADMIN_CODE);
    ASSERT_FALSE(token_.empty());
    const std::string db = srv.db().string();

    // Phase 1: the Claude and GPT jurors are queued, the Gemini juror runs live.
    json started = call(srv, "POST", "/api/run_phase1_async",
                        {{"user_input", "Where did Victoria's parents marry?"},
                         {"family_data", FAMILY_DATA},
                         {"model_name", "multi-agents-pro"},
                         {"include_interrogation", true}});
    const std::string run_id = started["run_id"];
    const std::string phase1_job = started["job_id"];
    ASSERT_TRUE(eventually([&] { return pending(srv, phase1_job).size() == 2; }));
    std::set<std::string> jurors;
    for (const auto& s : pending(srv, phase1_job)) jurors.insert(s.agents);
    EXPECT_EQ(jurors, (std::set<std::string>{"auditor_jury_claude-haiku-4-5", "auditor_jury_gpt-5.4-mini"}));
    ASSERT_TRUE(
        eventually([&] { return call(srv, "GET", "/api/jobs/" + phase1_job)["status"] == "queued"; }));
    EXPECT_TRUE(called("auditor@gemini"));
    EXPECT_FALSE(called("auditor@claude"));
    json phase1 = finish(srv, phase1_job);
    ASSERT_EQ(phase1["status"], "completed") << phase1.dump().substr(0, 600);
    EXPECT_EQ(phase1["result"]["contextualist_report"], answer("contextualist"));
    EXPECT_TRUE(called("contextualist@claude"));  // through its batch
    EXPECT_EQ(claude_.batches().size(), 2u);      // a juror and the context
    EXPECT_EQ(openai_.batches().size(), 1u);      // a juror

    // The same phase 2 live, for the request the queue must receive unchanged.
    const json phase2_body = {{"user_input", "Where did Victoria's parents marry?"},
                              {"phase1_response", phase1["result"]},
                              {"user_answers", "No, I only have the index."},
                              {"focus_person_name", "Victoria Hanover"}};
    json live_body = phase2_body;
    live_body["model_name"] = "multi-agents";
    live_body["persist_report"] = false;
    const json live = finish(srv, call(srv, "POST", "/api/run_phase2_async", live_body)["job_id"]);
    ASSERT_EQ(live["status"], "completed");
    json live_sleuth;
    for (const auto& b : claude_.message_bodies()) {
        if (e2e::shipped_agent_of(b.dump()) == "sleuth") live_sleuth = b;
    }
    ASSERT_TRUE(live_sleuth.is_object());
    live_sleuth.erase("stream");

    // Phase 2 queued: parked at the sleuth.
    json queued_body = phase2_body;
    queued_body["model_name"] = "multi-agents-pro";
    queued_body["run_id"] = run_id;
    const std::string job = call(srv, "POST", "/api/run_phase2_async", queued_body)["job_id"];
    ASSERT_TRUE(eventually([&] { return pending(srv, job).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return call(srv, "GET", "/api/jobs/" + job)["status"] == "queued"; }));
    json parked = call(srv, "GET", "/api/jobs/" + job);
    EXPECT_EQ(parked["current_message"], WAIT_MESSAGE);
    EXPECT_EQ(parked["batch_waiting"], true);
    const auto sleuth_sub = pending(srv, job).at(0);
    EXPECT_EQ(sleuth_sub.handle.rfind("anthropic:", 0), 0u);
    EXPECT_EQ(sleuth_sub.custom_ids, (json{{job + "_sleuth", "sleuth"}}));
    const auto queued = claude_.batches().back();
    ASSERT_EQ(queued.requests.size(), 1u);
    EXPECT_EQ(queued.requests[0]["params"], live_sleuth);

    // A crash while parked loses nothing: the job is still parked after the restart's sweep.
    srv.kill_hard();
    srv.restart();
    parked = call(srv, "GET", "/api/jobs/" + job);
    EXPECT_EQ(parked["status"], "queued");
    EXPECT_EQ(parked["batch_waiting"], true);

    // The fake ends the sleuth's batch: within a poll its answer is the sleuth's checkpoint.
    const long sleuths = count_of("sleuth");
    end(sleuth_sub);
    ASSERT_TRUE(eventually([&] { return submissions(srv, job).at(0).status == "completed"; }));
    EXPECT_EQ(user_store::get_background_job(db, job)->step_outputs["sleuth"], answer("sleuth"));
    // The skeptic goes to OpenAI: a file, then a batch.
    ASSERT_TRUE(eventually([&] { return submissions(srv, job).size() == 2; }));
    EXPECT_EQ(submissions(srv, job).at(1).agents, "skeptic");
    EXPECT_EQ(submissions(srv, job).at(1).provider, "openai");
    long inputs = 0;
    for (const auto& f : openai_.files()) inputs += f.purpose == "batch" ? 1 : 0;
    EXPECT_EQ(inputs, 2);  // the GPT juror's and the skeptic's

    const json done = finish(srv, job);
    ASSERT_EQ(done["status"], "completed") << done.dump().substr(0, 600);
    EXPECT_EQ(count_of("sleuth"), sleuths + 1);  // answered once, through its batch

    // Stored once, and on My Analyses.
    ASSERT_TRUE(eventually([&] { return user_store::get_final_report(db, run_id).is_object(); }));
    const auto admin = user_store::authenticate_account_code(db, e2e::ADMIN_CODE);
    const json analyses = user_store::list_user_analyses(db, admin->id);
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(analyses[0]["run_id"], run_id);

    // Every queued stage is in the batch entry, at half the live cost of its tokens, beside the
    // live work of the attempts that parked.
    json phases;
    for (const json& r : user_store::list_usage_runs(db, admin->id)) {
        if (r["run_id"] == run_id) phases = r["phase_usage"];
    }
    std::set<std::string> batched;
    for (const auto& r : phases["phase2-batch"]["api_usage"]["agent_runs"]) {
        batched.insert(r["agent"].get<std::string>());
        EXPECT_EQ(r["batched"], true);
        EXPECT_DOUBLE_EQ(r["estimated_cost_usd"].get<double>(),
                         llm::estimate_call_cost(r["model"].get<std::string>(), 1000, 200) * 0.5)
            << r.dump();
    }
    EXPECT_EQ(batched, (std::set<std::string>{"auditor_jury_claude-haiku-4-5", "auditor_jury_gpt-5.4-mini",
                                              "contextualist", "sleuth", "skeptic", "synthesis"}));
    std::set<std::string> parked_live;
    for (const char* entry : {"phase1-parked", "phase2-parked"}) {
        for (const auto& r : phases[entry]["api_usage"]["agent_runs"]) parked_live.insert(r["agent"]);
    }
    EXPECT_TRUE(parked_live.count("router")) << phases.dump().substr(0, 800);
    EXPECT_TRUE(parked_live.count("auditor_jury_gemini-3.6-flash"));
    EXPECT_TRUE(parked_live.count("web_research"));
    EXPECT_EQ(user_store::get_usage_run_by_run_id(db, run_id)["status"], "completed");
}

TEST_F(BatchRunE2eTest, ACancelledParkedRunStopsItsBatchAndARefusedOneFailsWithItsText) {
    e2e::ServiceServer srv(server_env());
    token_ = srv.sign_in(e2e::ADMIN_CODE);
    const json body = {{"user_input", "Where did Victoria's parents marry?"},
                       {"phase1_response",
                        {{"goal_category", "missing_marriage"},
                         {"auditor_timeline", answer("auditor")},
                         {"contextualist_report", answer("contextualist")},
                         {"interrogator_questions", answer("interrogator")},
                         {"agent_prompts", json::array()},
                         {"jury_warnings", json::array()}}},
                       {"user_answers", "No."},
                       {"model_name", "multi-agents-pro"}};
    const std::string job = call(srv, "POST", "/api/run_phase2_async", body)["job_id"];
    ASSERT_TRUE(eventually([&] { return pending(srv, job).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return call(srv, "GET", "/api/jobs/" + job)["status"] == "queued"; }));

    EXPECT_EQ(call(srv, "POST", "/api/jobs/" + job + "/cancel")["accepted"], true);
    EXPECT_EQ(call(srv, "GET", "/api/jobs/" + job)["status"], "cancelled");
    const std::string batch_id = claude_.batches().back().id;
    ASSERT_TRUE(eventually([&] { return !claude_.cancelled_batches().empty(); }));
    EXPECT_EQ(claude_.cancelled_batches(), std::vector<std::string>{batch_id});
    ASSERT_TRUE(eventually([&] { return submissions(srv, job).at(0).status == "cancelled"; }));
    EXPECT_EQ(submissions(srv, job).at(0).error, "job cancelled");
    EXPECT_EQ(claude_.batches().size(), 1u);

    claude_.set_batch_script({.create_failure = testsupport::AnthropicReply::failure(
                                  400, "invalid_request_error", "requests: too large")});
    const std::string refused = call(srv, "POST", "/api/run_phase2_async", body)["job_id"];
    json j;
    ASSERT_TRUE(eventually([&] {
        j = call(srv, "GET", "/api/jobs/" + refused);
        return j["status"] == "failed";
    }));
    EXPECT_EQ(j["error"],
              "The AI service wouldn't accept this analysis for its overnight queue. Nothing was used up "
              "\xE2\x80\x94 "
              "please try running it again, or pick a different care level.");
    EXPECT_TRUE(submissions(srv, refused).empty());
}

}  // namespace
