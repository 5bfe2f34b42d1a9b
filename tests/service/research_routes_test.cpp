// The research run endpoints in-process, with real job workers and the provider fakes: the size
// limits, step lists, subscriptions block and fingerprints of a new job; a whole run (attachments,
// phase 1, phase 2, the stored report, context, tasks and usage); resuming a failed phase from its
// checkpoints; transient errors retried with saved stages skipped; and attached documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/random.h"
#include "findings/geocoding.h"
#include "llm/gateway.h"
#include "llm/usage.h"
#include "pipeline/orchestrator_fixture.h"
#include "pipeline/research_attachments.h"
#include "service/job_engine.h"
#include "service/research_jobs.h"
#include "service/test_env.h"
#include "sqlite/db.h"
#include "store/geocode_cache.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"
#include "store/users.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using pipelinetest::Call;

// Multipart boundary shared by the upload helpers; the uploaded content must never contain it, or
// the body would split early.
constexpr const char* BOUNDARY = "----quillon-attach";

// Repeats a unit n times; with a two-byte UTF-8 unit such as "é" the byte length is twice the
// character count, which the size-limit test relies on.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Builds the full service on top of the orchestrator fixture, whose fake agents, answers_,
// failing_ map and recorded calls the tests use; Ada is the acting user, Bo the outsider.
class ResearchRoutesTest : public pipelinetest::OrchestratorTest {
  protected:
    void SetUp() override {
        // The base SetUp must come first: it fixes the random source, which the next line undoes.
        OrchestratorTest::SetUp();
        // Account codes, run ids and job ids need real randomness (the agents' fixture fixes it).
        core::set_random_source({});
        // The service stores its database and files in dir_, which exists before SetUp runs.
        app_ = service::build_service(servicetest::temp_settings(dir_.path()));
        auto user = user_store::create_user(db(), "Ada", "ada@example.org");
        user_id_ = user.id;
        token_ = user_store::create_session(db(), user.id);
        // Bo owns nothing; his token is used only to show that Ada's runs and jobs are refused to
        // him.
        auto other = user_store::create_user(db(), "Bo", "bo@example.org");
        other_token_ = user_store::create_session(db(), other.id);
    }
    void TearDown() override {
        // The workers are stopped before the base fixture tears down the fakes and clock they use.
        app_.context->jobs->stop();
        OrchestratorTest::TearDown();
    }

    const std::string& db() const { return app_.context->db_path; }

    // An empty token means Ada's session, so a request cannot be sent here without a bearer token.
    http::Response post(const std::string& target, const json& body, const std::string& token = "") {
        return servicetest::call(*app_.outer, "POST", target, body.dump(),
                                 servicetest::bearer(token.empty() ? token_ : token));
    }

    // Waits (in real time) until the job has ended, reads its event stream, lets the workers finish
    // what they do after a completion (storing the report) and answers the job as the store has it.
    // The next request starts the workers again. The stream is read only once the job has ended: an
    // in-process stream waits on the fixture's manual clock, so following a running job would race
    // its clock hundreds of seconds ahead and let the workers' orphan sweep fail the job mid-run.
    user_store::JobRow follow(const std::string& job_id) {
        // Polls for at most 6000 × 10 ms, about a minute, then reads the stream whatever the
        // status is.
        for (int i = 0; i < 6000; ++i) {
            auto job = user_store::get_background_job(db(), job_id);
            if (job && user_store::is_terminal(job->status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto res = servicetest::call(*app_.outer, "GET", "/api/jobs/" + job_id + "/stream", "",
                                     servicetest::bearer(token_));
        EXPECT_EQ(res.status, 200) << res.body;
        // stop returns true once the workers have finished; a timeout fails the test here rather
        // than racing the next check.
        EXPECT_TRUE(app_.context->jobs->stop(std::chrono::seconds(30)));
        // The job is read again after the workers stop, so post-completion work such as the stored
        // report is visible.
        return *user_store::get_background_job(db(), job_id);
    }

    json phase1_body() const {
        return {{"user_input", "Who were Anna Larsdotter's parents?"},
                {"family_data", "Name: Anna Larsdotter\nEvents:\n  Birth: 1843, Tjörn\n"},
                {"include_interrogation", true}};
    }

    // Agent names in the order their calls were recorded by the fixture.
    std::vector<std::string> agents_called() const {
        std::vector<std::string> out;
        for (const Call& c : calls()) out.push_back(c.agent);
        return out;
    }
    long count_of(const std::string& agent) const {
        const auto all = agents_called();
        return std::count(all.begin(), all.end(), agent);
    }

    // Declared before app_, so it is destroyed after the service that writes into it.
    core::TempDir dir_{"research-routes"};
    service::ServiceApp app_;
    std::int64_t user_id_ = 0;
    std::string token_, other_token_;
};

TEST_F(ResearchRoutesTest, SizeLimitsAreCountedInCharactersWithTheirTexts) {
    struct Case {
        const char* name;
        std::string user_input;
        std::string family_data;
        int status;
        std::string detail;
    };
    // "é" and "ö" are two bytes each, so a 10,000-character question is 20,000 bytes; it is
    // accepted only if the limit counts characters. 501,234 − 500,000 gives the 1,234 named in the
    // message.
    const std::vector<Case> cases = {
        {"question of exactly 10,000 characters", repeat("é", 10000), "x", 200, ""},
        {"one character more", repeat("é", 10001), "x", 400,
         "Research problem description is too long (max 10,000 characters)."},
        {"family data of exactly 500,000 characters", "Q", repeat("ö", 500000), 200, ""},
        {"family data 1,234 over", "Q", repeat("ö", 501234), 400,
         "This person's family data is too large for one analysis (501,234 characters; the maximum is "
         "500,000, so it's 1,234 over). To reduce the size, try selecting a person with fewer extended "
         "relatives, removing long notes from the GEDCOM, or pruning unrelated branches from the tree before "
         "re-uploading."},
    };
    // Refusals come before any usage run: only the accepted ones leave one.
    service::ScopedPhaseRunner idle(*app_.context->jobs, service::PHASE1,
                                    [](service::JobEngine&, const user_store::JobRow&) {});
    // Counted so the final check can require exactly one usage run per accepted request.
    int accepted = 0;
    for (const Case& c : cases) {
        const auto res =
            post("/api/run_phase1_async", {{"user_input", c.user_input}, {"family_data", c.family_data}});
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body.substr(0, 300);
        if (c.status == 200) {
            ++accepted;
        } else {
            EXPECT_EQ(servicetest::detail(res), c.detail) << c.name;
        }
    }
    // Refused requests left no usage run, so the count equals the accepted ones: 2.
    EXPECT_EQ(user_store::list_usage_runs(db(), user_id_).size(), static_cast<std::size_t>(accepted));
}

TEST_F(ResearchRoutesTest, NewJobsCarryTheirStepsPayloadAndFingerprint) {
    // Idle runners take the jobs without running them, so each job stays as the route created it.
    service::ScopedPhaseRunner idle1(*app_.context->jobs, service::PHASE1,
                                     [](service::JobEngine&, const user_store::JobRow&) {});
    service::ScopedPhaseRunner idle2(*app_.context->jobs, service::PHASE2,
                                     [](service::JobEngine&, const user_store::JobRow&) {});
    using Steps = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string workflow;
        bool interrogate;
        Steps steps;  // (id, status)
    };
    // The interrogator step is kept but marked skipped when interrogation is off; the quick
    // workflow has only router and auditor steps.
    const std::vector<Case> cases = {
        {"full_research",
         true,
         {{"router", "pending"},
          {"auditor", "pending"},
          {"contextualist", "pending"},
          {"interrogator", "pending"}}},
        {"full_research",
         false,
         {{"router", "pending"},
          {"auditor", "pending"},
          {"contextualist", "pending"},
          {"interrogator", "skipped"}}},
        {"quick_analysis", true, {{"router", "pending"}, {"auditor", "pending"}}},
    };
    for (const Case& c : cases) {
        json body = phase1_body();
        body["workflow_id"] = c.workflow;
        body["include_interrogation"] = c.interrogate;
        const auto res = post("/api/run_phase1_async", body);
        ASSERT_EQ(res.status, 200) << res.body;
        // The job is read from the store by the id in the answer, so the check covers what was
        // saved, not what was returned.
        const auto job = user_store::get_background_job(db(), servicetest::body_json(res)["job_id"]);
        Steps steps;
        for (const auto& s : job->steps) steps.emplace_back(s.id, s.status);
        EXPECT_EQ(steps, c.steps) << c.workflow << " " << c.interrogate;
        // The fingerprint is the hash of the canonical inputs taken from the stored payload, so
        // two jobs with the same inputs get the same fingerprint.
        EXPECT_EQ(job->input_fingerprint,
                  user_store::compute_input_fingerprint(service::phase1_canonical_inputs(job->payload)));
        EXPECT_EQ(job->run_id, servicetest::body_json(res)["run_id"]);
    }

    // The subscriptions block: alone, or after the prior research with its trailing blanks removed.
    auto user = *user_store::get_user_by_id(db(), user_id_);
    // Only the last argument changes: a subscriptions text with blanks at both ends; the rest are
    // the user's current values.
    user_store::update_user(db(), user.id, user.name, user.email, user.notes, user.daily_prompt_limit,
                            user.processing_mode, true, user.middle_daily_prompt_limit,
                            user.advanced_daily_prompt_limit, "  Ancestry, Arkiv Digital \n");
    const std::string block =
        "User databases / subscriptions (weight record-set recommendations toward these): Ancestry, Arkiv "
        "Digital";
    // Without prior research the block stands alone; with it, the prior text loses its trailing
    // blanks and is followed by a blank line and the block.
    for (const auto& [prior, expected] : std::vector<std::pair<std::string, std::string>>{
             {"", block}, {"Searched the 1850 census.  \n ", "Searched the 1850 census.\n\n" + block}}) {
        json body = phase1_body();
        body["prior_research"] = prior;
        const auto res = post("/api/run_phase1_async", body);
        const auto job = user_store::get_background_job(db(), servicetest::body_json(res)["job_id"]);
        EXPECT_EQ(job->payload["prior_research"], expected);
    }

    // Phase 2 of a quick workflow, without a run id: its own usage run, not counted toward the quota.
    json p2{{"user_input", "Q"},
            {"workflow_id", "quick_analysis"},
            {"phase1_response",
             {{"goal_category", "missing_birth"},
              {"auditor_timeline", "t"},
              {"contextualist_report", "c"},
              {"interrogator_questions", "q"}}},
            {"user_answers", "none"}};
    // No run_id is sent, so the route creates a usage run for this phase 2 alone.
    auto res = post("/api/run_phase2_async", p2);
    ASSERT_EQ(res.status, 200) << res.body;
    const auto job = user_store::get_background_job(db(), servicetest::body_json(res)["job_id"]);
    // A quick workflow's phase 2 has two steps, the second being link_tester.
    EXPECT_EQ(job->steps.size(), 2u);
    EXPECT_EQ(job->steps[1].id, "link_tester");
    const json run = user_store::get_usage_run_by_run_id(db(), job->run_id);
    // This standalone phase 2 does not count toward the daily quota.
    EXPECT_EQ(run["counts_toward_limit"], false) << run.dump();
    EXPECT_EQ(job->input_fingerprint,
              user_store::compute_input_fingerprint(service::phase2_canonical_inputs(job->payload)));

    // Another account's run cannot be continued.
    p2["run_id"] = job->run_id;
    // The run id is Ada's own, but Bo gets 404 "Run not found.", the same as for a run that does
    // not exist.
    res = post("/api/run_phase2_async", p2, other_token_);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(servicetest::detail(res), "Run not found.");
}

// An AI option the pipeline does not know, or a run id that could never be opened again, is
// refused before any job or usage run exists.
TEST_F(ResearchRoutesTest, UnknownAiOptionsAndUnusableRunIdsAreRefused) {
    service::ScopedPhaseRunner idle1(*app_.context->jobs, service::PHASE1,
                                     [](service::JobEngine&, const user_store::JobRow&) {});
    service::ScopedPhaseRunner idle2(*app_.context->jobs, service::PHASE2,
                                     [](service::JobEngine&, const user_store::JobRow&) {});
    // A minimal phase-1 answer so phase 2 requests pass body validation.
    const json p2{{"user_input", "Q"},
                  {"phase1_response",
                   {{"goal_category", "missing_birth"},
                    {"auditor_timeline", "t"},
                    {"contextualist_report", "c"},
                    {"interrogator_questions", "q"}}},
                  {"user_answers", "none"}};
    struct Case {
        std::string target;
        json body;
        std::string detail;  // "" for accepted
    };
    // Takes the body by value, so each case gets its own copy with one key replaced.
    const auto with = [](json body, const char* key, const std::string& value) {
        body[key] = value;
        return body;
    };
    // The run-id cases cover a slash, a space, non-ASCII letters and 65 characters, one over the
    // 64 allowed; the synchronous route is refused in the same way as the async ones.
    const std::vector<Case> cases = {
        {"/api/run_phase1_async", with(phase1_body(), "model_name", "gpt-9-ultra"),
         "Unknown AI option (model_name): 'gpt-9-ultra'. Choose one of the AI options the research form "
         "offers."},
        {"/api/run_phase1", with(phase1_body(), "model_name", "gpt-9-ultra"),
         "Unknown AI option (model_name): 'gpt-9-ultra'. Choose one of the AI options the research form "
         "offers."},
        {"/api/run_phase2_async", with(p2, "model_name", "verified-mode"),
         "Unknown AI option (model_name): 'verified-mode'. Choose one of the AI options the research form "
         "offers."},
        {"/api/run_phase2_async", with(p2, "run_id", "abc/def"),
         "Invalid run_id: a run id is made of letters, digits, \"-\" and \"_\" (at most 64 characters)."},
        {"/api/run_phase2_async", with(p2, "run_id", "run 1"),
         "Invalid run_id: a run id is made of letters, digits, \"-\" and \"_\" (at most 64 characters)."},
        {"/api/run_phase2_async", with(p2, "run_id", "r\u00e9sum\u00e9"),
         "Invalid run_id: a run id is made of letters, digits, \"-\" and \"_\" (at most 64 characters)."},
        {"/api/run_phase2_async", with(p2, "run_id", std::string(65, 'a')),
         "Invalid run_id: a run id is made of letters, digits, \"-\" and \"_\" (at most 64 characters)."},
        // Accepted: a known option with blanks around it, an empty one (the default), and client ids
        // of the alphabet.
        {"/api/run_phase1_async", with(phase1_body(), "model_name", " claude-standard "), ""},
        {"/api/run_phase1_async", with(phase1_body(), "model_name", ""), ""},
        {"/api/run_phase2_async", with(p2, "run_id", "0123456789abcdef0123456789ABCDEF"), ""},
        {"/api/run_phase2_async", with(p2, "run_id", "desktop-run_7"), ""},
    };
    for (const Case& c : cases) {
        // Counted before each request so a refusal can be shown to leave no usage run.
        const auto before = user_store::list_usage_runs(db(), user_id_).size();
        const auto res = post(c.target, c.body);
        // Accepted cases only need a 200; the stored option is checked after the loop.
        if (c.detail.empty()) {
            ASSERT_EQ(res.status, 200) << c.body.dump() << ": " << res.body;
            continue;
        }
        EXPECT_EQ(res.status, 400) << c.body.dump() << ": " << res.body;
        EXPECT_EQ(servicetest::detail(res), c.detail);
        // The refusal came before any usage run was created.
        EXPECT_EQ(user_store::list_usage_runs(db(), user_id_).size(), before) << c.body.dump();
    }
    // The option stored and run is the one named (the empty one as the default).
    std::vector<std::string> models;
    // Collects the selected_model of each accepted run: the trimmed " claude-standard " and the
    // empty name stored as the default.
    for (const auto& run : user_store::list_usage_runs(db(), user_id_))
        models.push_back(run["selected_model"]);
    EXPECT_NE(std::find(models.begin(), models.end(), "claude-standard"), models.end());
    EXPECT_NE(std::find(models.begin(), models.end(), "gemini-3-flash-preview"), models.end());
}

TEST_F(ResearchRoutesTest, AWholeRunStoresReportContextTasksAndCosts) {
    // Skeptic answer made of task cards, so phase 2 produces the task rows counted below.
    answers_.skeptic = local_task_cards();
    json body = phase1_body();
    // A transcription done at upload, with a client's cost record that must not lower the run's cost.
    body["attached_documents"] = json::array(
        {{{"filename", "letter.txt"}, {"kind", "text"}, {"extracted_text", "Anna's father was a fisherman."}},
         {{"filename", "scan.png"},
          {"kind", "vision"},
          {"extracted_text", "Baptism 1843, Klövedal."},
          {"token_usage",
           {{"gemini-2.5-flash",
             {{"prompt", 100}, {"completion", "lots"}, {"estimated_cost_usd", 0.25}, {"call_count", 1}}}}},
          {"agent_run",
           {{"agent", "attachment_transcription"},
            {"model", "gemini-2.5-flash"},
            {"status", "completed"},
            {"prompt_tokens", 100},
            {"completion_tokens", -50},
            {"estimated_cost_usd", -9.0}}}}});
    // Both attachments travel inside the phase-1 request; the run's cost must take in the second
    // one's usage.
    auto res = post("/api/run_phase1_async", body);
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string run_id = servicetest::body_json(res)["run_id"];
    // Waits for phase 1 to end, then reads the job as stored.
    auto job = follow(servicetest::body_json(res)["job_id"]);
    ASSERT_EQ(job.status, user_store::JobStatus::COMPLETED) << job.error.value_or("");
    // Router and auditor side by side, then the context and the questions.
    auto order = agents_called();
    // Router and auditor run side by side, so their order varies; only the first two are sorted
    // before comparing.
    ASSERT_EQ(order.size(), 4u) << testing::PrintToString(calls());
    std::sort(order.begin(), order.begin() + 2);
    EXPECT_EQ(order, (std::vector<std::string>{"auditor", "router", "contextualist", "interrogator"}));
    // Both attachments reached the auditor.
    const std::string audit = prompt_of("auditor");
    EXPECT_NE(audit.find("Anna's father was a fisherman."), std::string::npos);
    EXPECT_NE(audit.find("Baptism 1843, Klövedal."), std::string::npos);
    // The transcription counts in the run's cost, sanitised.
    bool merged = false;
    // The transcription's agent run is merged into the job's usage with the negative completion
    // tokens and cost clamped to 0.
    for (const auto& r : job.api_usage["agent_runs"]) {
        if (r["agent"] != "attachment_transcription") continue;
        merged = true;
        EXPECT_EQ(r["completion_tokens"], 0);
        EXPECT_EQ(r["estimated_cost_usd"], 0.0);
    }
    EXPECT_TRUE(merged) << job.api_usage.dump();
    // At least 0.25: the cost from token_usage counts, and the -9.0 agent-run cost is not allowed
    // to lower the total.
    EXPECT_GE(job.api_usage["estimated_cost_usd"].get<double>(), 0.25);
    // After phase 1 the usage run is marked phase1_completed, and phase 2 moves it to completed.
    EXPECT_EQ(user_store::get_usage_run_by_run_id(db(), run_id)["status"], "phase1_completed");

    // The phase-1 result is sent back as the client would, with phase 2.
    const json phase1 = job.result;
    // Calls are cleared so the counts below cover phase 2 alone.
    clear_calls();
    // Sending the phase-1 run_id makes phase 2 continue that run, and the answer echoes the same
    // id.
    res = post("/api/run_phase2_async", {{"user_input", "Who were Anna Larsdotter's parents?"},
                                         {"phase1_response", phase1},
                                         {"user_answers", "No family Bible."},
                                         {"run_id", run_id},
                                         {"focus_person_name", "Anna Larsdotter"}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(servicetest::body_json(res)["run_id"], run_id);
    job = follow(servicetest::body_json(res)["job_id"]);
    ASSERT_EQ(job.status, user_store::JobStatus::COMPLETED) << job.error.value_or("");
    EXPECT_EQ(count_of("sleuth"), 1);
    EXPECT_EQ(count_of("skeptic"), 1);
    EXPECT_EQ(count_of("synthesis"), 1);

    // The report is stored under the run id with the id of the job that made it.
    const json report = user_store::get_final_report(db(), run_id);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["job_id"], job.id);
    EXPECT_EQ(report["focus_person_name"], "Anna Larsdotter");
    EXPECT_NE(report["report"]["skeptic_review"].get<std::string>().find("data-research-task-position=\"1\""),
              std::string::npos);
    // The three task rows come from the three task cards in the skeptic answer.
    EXPECT_EQ(user_store::list_research_tasks_for_run(db(), run_id).size(), 3u);
    const json context = user_store::get_research_run_context(db(), run_id);
    EXPECT_EQ(context["auditor_timeline"], phase1["auditor_timeline"]);
    const json usage = user_store::get_usage_run_by_run_id(db(), run_id);
    EXPECT_EQ(usage["status"], "completed");
    const json analyses = user_store::list_user_analyses(db(), user_id_);
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(analyses[0]["run_id"], run_id);

    // The same phase with persist_report false keeps its result in the job and stores nothing more.
    const auto tasks_before = user_store::list_research_tasks_for_run(db(), run_id).size();
    // No run_id is sent, so this phase 2 gets a run of its own, and persist_report false keeps its
    // result in the job only.
    res = post(
        "/api/run_phase2_async",
        {{"user_input", "Q"}, {"phase1_response", phase1}, {"user_answers", ""}, {"persist_report", false}});
    const std::string other_run = servicetest::body_json(res)["run_id"];
    job = follow(servicetest::body_json(res)["job_id"]);
    EXPECT_EQ(job.status, user_store::JobStatus::COMPLETED);
    EXPECT_TRUE(job.result.contains("skeptic_review"));
    // The new run has no report, context or tasks, and the first run's tasks are unchanged.
    EXPECT_TRUE(user_store::get_final_report(db(), other_run).is_null());
    EXPECT_TRUE(user_store::get_research_run_context(db(), other_run).is_null());
    EXPECT_TRUE(user_store::list_research_tasks_for_run(db(), other_run).empty());
    EXPECT_EQ(user_store::list_research_tasks_for_run(db(), run_id).size(), tasks_before);
}

TEST_F(ResearchRoutesTest, AFailedPhaseResumesFromItsCheckpointsWithoutPayingTwice) {
    const json phase1{{"goal_category", "missing_birth"},
                      {"auditor_timeline", "<p>Timeline.</p>"},
                      {"contextualist_report", "<p>Context.</p>"},
                      {"interrogator_questions", "<ol><li>Q?</li></ol>"}};
    const json body{
        {"user_input", "Who were her parents?"}, {"phase1_response", phase1}, {"user_answers", "No."}};
    // The skeptic fails with a 400 after the sleuth has finished, so the sleuth's output is saved
    // as a checkpoint.
    failing_["skeptic"] = 400;
    auto res = post("/api/run_phase2_async", body);
    const std::string failed_id = servicetest::body_json(res)["job_id"];
    const std::string run_id = servicetest::body_json(res)["run_id"];
    auto failed = follow(failed_id);
    ASSERT_EQ(failed.status, user_store::JobStatus::FAILED);
    EXPECT_EQ(count_of("sleuth"), 1);

    // Refusals, in the order they are checked.
    struct Refusal {
        std::string job_id;
        std::string token;
        int status;
        std::string detail;
    };
    // A failed job with no saved step output has nothing to resume from.
    const std::string fresh =
        user_store::create_background_job(db(), "fresh1", "phase1", {{"router", "Router"}},
                                          json{{"user_input", "q"}}, user_id_, "r1", "phase1");
    user_store::fail_background_job(db(), fresh, "boom");
    // This job is moved through running to completed, as a real job would be, so it cannot be
    // resumed.
    const std::string completed = user_store::create_background_job(
        db(), "done1", "phase1", {{"router", "Router"}}, json::object(), user_id_, "r2", "phase1");
    user_store::set_background_job_status(db(), completed, user_store::JobStatus::RUNNING, "Working.");
    user_store::complete_background_job(db(), completed, json::object(), "done");
    // Each case passes the checks before it: unknown job, another account, wrong state, then no
    // checkpoints.
    const std::vector<Refusal> refusals = {
        {"nope", token_, 404, "Job not found."},
        {failed_id, other_token_, 403, "Not allowed to resume this job."},
        {completed, token_, 400,
         "Job is not in a failed state (current: completed). Only failed jobs can be resumed."},
        {fresh, token_, 400,
         "This failed job has no saved checkpoint outputs to resume from (it failed before any agent "
         "completed). Start a new analysis instead."},
    };
    for (const Refusal& r : refusals) {
        res = post("/api/jobs/" + r.job_id + "/resume", json::object(), r.token);
        EXPECT_EQ(res.status, r.status) << r.job_id;
        EXPECT_EQ(servicetest::detail(res), r.detail) << r.job_id;
    }

    // The resume skips the sleuth.
    failing_.clear();
    clear_calls();
    res = post("/api/jobs/" + failed_id + "/resume", json::object());
    ASSERT_EQ(res.status, 200) << res.body;
    const json answer = servicetest::body_json(res);
    EXPECT_EQ(answer["resumed_from"], failed_id);
    EXPECT_EQ(answer["run_id"], run_id);
    // Only stages with saved output are skipped; here that is the sleuth.
    EXPECT_EQ(answer["skipped_steps"], json::array({"sleuth"}));
    const auto resumed = follow(answer["job_id"]);
    ASSERT_EQ(resumed.status, user_store::JobStatus::COMPLETED) << resumed.error.value_or("");
    EXPECT_EQ(count_of("sleuth"), 0) << testing::PrintToString(calls());
    EXPECT_EQ(count_of("skeptic"), 1);
    // The resume is linked to the failed job and keeps its input fingerprint.
    EXPECT_EQ(resumed.parent_job_id, failed_id);
    EXPECT_EQ(resumed.input_fingerprint, failed.input_fingerprint);
    EXPECT_TRUE(user_store::get_final_report(db(), run_id).is_object());

    // A resume cannot itself be resumed.
    const std::string chained = user_store::create_resuming_job(
        db(), "chained1", *user_store::get_background_job(db(), fresh), {}, "phase1");
    user_store::save_step_output(db(), chained, "router", json::array({"missing_birth", ""}));
    user_store::fail_background_job(db(), chained, "later failure");
    res = post("/api/jobs/" + chained + "/resume", json::object());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(
        servicetest::detail(res),
        "Chained resumes are not supported. This job is itself a resume; start a fresh analysis instead "
        "of resuming a resume.");
}

// A run whose AI option needs a key this server lacks is refused when it is submitted, naming every
// missing key, and leaves no job or usage run behind; options whose providers have keys still run.
TEST_F(ResearchRoutesTest, ProviderKeysAreCheckedWhenARunIsSubmitted) {
    // Idle runners keep accepted jobs from running; only the submission checks matter here.
    service::ScopedPhaseRunner idle1(*app_.context->jobs, service::PHASE1,
                                     [](service::JobEngine&, const user_store::JobRow&) {});
    service::ScopedPhaseRunner idle2(*app_.context->jobs, service::PHASE2,
                                     [](service::JobEngine&, const user_store::JobRow&) {});
    // With both keys gone only the Gemini key is left, which the default tier runs on alone.
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("OPENAI_API_KEY");
    const json phase1{{"goal_category", "missing_birth"},
                      {"auditor_timeline", "t"},
                      {"contextualist_report", "c"},
                      {"interrogator_questions", ""}};
    const auto with_model = [](json body, const char* model) {
        body["model_name"] = model;
        return body;
    };
    const json phase2{{"user_input", "Q"}, {"phase1_response", phase1}, {"user_answers", ""}};
    // The messages share this ending and differ only in "key" or "keys" before it.
    const std::string where = " to the server's environment or keys.txt, or choose another AI option.";
    const std::string tail = " not set. Add the missing key" + where;
    const std::string tails = " not set. Add the missing keys" + where;
    struct Case {
        const char* target;
        json body;
        int status;
        std::string detail;
    };
    // Each refused case names every key its option lacks; Careful Search lacks two, so it gets the
    // plural form.
    const std::vector<Case> cases = {
        {"/api/run_phase1_async", with_model(phase1_body(), "multi-agents-standard"), 503,
         "The AI option \"Careful Search\" cannot run on this server: ANTHROPIC_API_KEY and OPENAI_API_KEY "
         "are" +
             tails},
        // Smart Auto also calls its classifier and the Claude tiers it picks: all on one key.
        {"/api/run_phase2_async", with_model(phase2, "claude-auto"), 503,
         "The AI option \"Smart Auto\" cannot run on this server: ANTHROPIC_API_KEY is" + tail},
        {"/api/run_phase1", with_model(phase1_body(), "openai-cheap"), 503,
         "The AI option \"Quick Look\" cannot run on this server: OPENAI_API_KEY is" + tail},
        {"/api/run_phase2", with_model(phase2, "claude-standard"), 503,
         "The AI option \"Claude Cheap\" cannot run on this server: ANTHROPIC_API_KEY is" + tail},
        {"/api/run_phase1_async", with_model(phase1_body(), "gemini-2.5-flash"), 200, ""},
        {"/api/run_phase2_async", phase2, 200, ""},  // the default tier runs on Gemini alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body.value("model_name", "(default)"));
        const auto res = post(c.target, c.body);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status != 200) {
            EXPECT_EQ(servicetest::detail(res), c.detail);
        }
    }
    // Only the two accepted runs left a trace.
    EXPECT_EQ(user_store::count_active_background_jobs(db()), 2);
    EXPECT_EQ(user_store::list_usage_runs(db(), user_id_).size(), 2u);

    // A resume needs the keys of the job's option too; it goes through once the key is back.
    const std::string failed = user_store::create_background_job(
        db(), "claude1", "phase1", {{"router", "Router"}},
        json{{"user_input", "q"}, {"model_name", "claude-standard"}}, user_id_, "r9", "phase1");
    user_store::save_step_output(db(), failed, "router", json{{"category", "missing_birth"}});
    user_store::fail_background_job(db(), failed, "boom");
    auto res = post("/api/jobs/" + failed + "/resume", json::object());
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(servicetest::detail(res),
              "The AI option \"Claude Cheap\" cannot run on this server: ANTHROPIC_API_KEY is" + tail);
    // With the key back from the fake, the same resume is accepted.
    env_.set("ANTHROPIC_API_KEY", claude_.api_key());
    EXPECT_EQ(post("/api/jobs/" + failed + "/resume", json::object()).status, 200);

    // The form's list: every runnable option with the keys it lacks; the two-tier label is no option.
    const auto options =
        servicetest::call(*app_.outer, "GET", "/api/ai-options", "", servicetest::bearer(token_));
    ASSERT_EQ(options.status, 200);
    const json listed = servicetest::body_json(options)["options"];
    std::map<std::string, json> by_id;
    for (const auto& o : listed) by_id[o["id"].get<std::string>()] = o;
    // verified-mode is not offered as an option at all, not even as unavailable.
    EXPECT_EQ(by_id.count("verified-mode"), 0u);
    EXPECT_EQ(by_id["multi-agents-standard"], (json{{"id", "multi-agents-standard"},
                                                    {"label", "Careful Search"},
                                                    {"available", false},
                                                    {"missing_keys", {"OPENAI_API_KEY"}}}));
    EXPECT_EQ(by_id["claude-standard"]["available"], true);
    EXPECT_EQ(by_id["gemini-2.5-flash"]["available"], true);
    // The Gemini option, which has its key, is listed first.
    EXPECT_EQ(listed[0]["id"], "gemini-2.5-flash");
    // The options list requires a session: no bearer token gives 401.
    EXPECT_EQ(servicetest::call(*app_.outer, "GET", "/api/ai-options").status, 401);
}

// A run that fails before its report exists is listed under the person it was about, pointing at
// its job, which can be resumed; its steps show where it stopped and none as still running.
TEST_F(ResearchRoutesTest, AFailedRunIsListedUnderItsPersonWithItsResumableJob) {
    // The contextualist fails after router and auditor finish, so the interrogator never starts.
    failing_["contextualist"] = 400;
    json body = phase1_body();
    body["focus_person_name"] = "Anna Larsdotter";
    auto res = post("/api/run_phase1_async", body);
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string job_id = servicetest::body_json(res)["job_id"];
    const auto job = follow(job_id);
    ASSERT_EQ(job.status, user_store::JobStatus::FAILED);
    std::vector<std::string> statuses;
    for (const auto& s : job.steps) statuses.push_back(s.status);
    // Steps show where the job stopped; none is left as running.
    EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "failed", "pending"}));

    // The failed run is listed although no report exists for it.
    auto list = servicetest::call(*app_.outer, "GET", "/api/my-analyses", "", servicetest::bearer(token_));
    ASSERT_EQ(list.status, 200);
    const json entries = servicetest::body_json(list)["analyses"];
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["status"], "failed");
    EXPECT_EQ(entries[0]["focus_person_name"], "Anna Larsdotter");
    EXPECT_EQ(entries[0]["prompt_text"], "Who were Anna Larsdotter's parents?");
    EXPECT_EQ(entries[0]["job_id"], job_id);
    EXPECT_EQ(entries[0]["resumable"], true);

    // Its resume is the run's latest job; once that fails too, nothing is left to resume.
    res = post("/api/jobs/" + job_id + "/resume", json::object());
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string resumed = servicetest::body_json(res)["job_id"];
    EXPECT_EQ(follow(resumed).status, user_store::JobStatus::FAILED);
    list = servicetest::call(*app_.outer, "GET", "/api/my-analyses", "", servicetest::bearer(token_));
    const json after = servicetest::body_json(list)["analyses"];
    ASSERT_EQ(after.size(), 1u);
    // The list now points at the resume, which cannot be resumed because chained resumes are
    // refused.
    EXPECT_EQ(after[0]["job_id"], resumed);
    EXPECT_EQ(after[0]["resumable"], false);
}

TEST_F(ResearchRoutesTest, AttachedDocumentsAreExtractedWithinTheCap) {
    // The transcriber's prompt is one of the shipped ones.
    env_.set("QUILLON_DATA_DIR",
             testsupport::fixture("x").parent_path().parent_path().parent_path().string());
    // Builds a multipart body with the file part and a user_notes part, and sends it with Ada's
    // token.
    const auto upload = [&](const std::string& filename, const std::string& content,
                            const std::string& type = "application/octet-stream") {
        std::string b =
            std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n--" + BOUNDARY +
            "\r\nContent-Disposition: form-data; name=\"user_notes\"\r\n\r\nFrom the parish chest\r\n--" +
            BOUNDARY + "--\r\n";
        http::Headers h = servicetest::bearer(token_);
        h.emplace("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
        return servicetest::call(*app_.outer, "POST", "/api/extract_attachment", b, h);
    };
    // Every transcription request to the Gemini fake gets the same text.
    gemini_.respond([](const testsupport::RecordedRequest&) {
        return testsupport::GeminiReply::answer("Transcribed: Anna, born 1843.");
    });
    struct Case {
        std::string filename;
        std::string content;
        std::string kind;
        bool ok;
        std::string text_or_warning;
    };
    // The text file's bytes are not valid UTF-8 and must come back as the readable text listed.
    // The PNG header is built with an explicit length of 16 because it holds NUL bytes that would
    // otherwise end the string. The big file is 10 bytes over the 5,242,880-byte cap, hence
    // "5,242,890" in its warning.
    const std::vector<Case> cases = {
        {"census.txt", "M\xFCller, Zo\xEB \x96 1851", "text", true, "Müller, Zoë – 1851"},
        {"will.pdf", "%PDF-1.4 ...", "vision", true, "Transcribed: Anna, born 1843."},
        {"scan.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "vision", true,
         "Transcribed: Anna, born 1843."},
        {"big.txt", std::string(research_attachments::MAX_FILE_BYTES + 10, 'a'), "rejected", false,
         "5,242,890"},
    };
    for (const Case& c : cases) {
        const auto res = upload(c.filename, c.content);
        // Extraction failures still answer 200; ok false and a warning carry the refusal.
        ASSERT_EQ(res.status, 200) << c.filename << ": " << res.body.substr(0, 300);
        const json r = servicetest::body_json(res);
        EXPECT_EQ(r["kind"], c.kind) << c.filename;
        EXPECT_EQ(r["ok"], c.ok) << c.filename;
        const std::string seen =
            c.ok ? r["extracted_text"].get<std::string>() : r["warning"].get<std::string>();
        EXPECT_NE(seen.find(c.text_or_warning), std::string::npos) << c.filename << ": " << seen;
    }
    // The notes travelled with the document to the transcriber.
    EXPECT_NE(gemini_.generation_bodies().back().dump().find("From the parish chest"), std::string::npos);
    // A long text file is cut at the per-file limit.
    const auto res =
        upload("notes.txt", std::string(research_attachments::MAX_EXTRACTED_CHARS_PER_FILE + 500, 'n'));
    const json r = servicetest::body_json(res);
    EXPECT_EQ(r["truncated"], true);
    // The cut text keeps exactly the per-file limit of characters and then the truncation notice.
    EXPECT_EQ(r["extracted_text"], std::string(research_attachments::MAX_EXTRACTED_CHARS_PER_FILE, 'n') +
                                       "\n\n[... truncated; original was longer than the per-file cap ...]");
    // The text is ASCII only, so its byte size equals its character count.
    EXPECT_EQ(r["char_count"], r["extracted_text"].get<std::string>().size());
}

// An upload far over the per-file cap is refused with 413 without being read to its end: not at all
// when its length is announced, and not past the cap (plus the framing) when it is not.
TEST_F(ResearchRoutesTest, AnOversizedAttachmentIsRefusedWithoutReadingItToTheEnd) {
    // An upload that would go on for 64 MiB, counting what the server took of it.
    class Upload final : public http::BodySource {
      public:
        // Sends the part header, then 64 KiB pieces until 64 MiB, stopping as soon as the sink
        // refuses. sent is raised before each piece is offered, so a refused piece is counted too.
        bool read(const http::ChunkSink& sink) override {
            const std::string head =
                std::string("--") + BOUNDARY +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scan.pdf\"\r\n"
                "Content-Type: application/pdf\r\n\r\n";
            if (!sink(head.data(), head.size())) return false;
            sent += head.size();
            const std::string piece(64 * 1024, 'x');
            while (sent < 64ull * 1024 * 1024) {
                sent += piece.size();
                if (!sink(piece.data(), piece.size())) return false;
            }
            return true;
        }
        std::uint64_t sent = 0;
    };
    // The per-file cap, the 5,242,880 bytes named in the refusal.
    const std::uint64_t cap = research_attachments::MAX_FILE_BYTES;
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "length not announced");
        http::Headers h = servicetest::bearer(token_);
        h.emplace("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
        // An announced length of 2 GiB, far over the cap, lets the server refuse before reading.
        if (announced) h.emplace("Content-Length", "2147483648");
        http::Request req("POST", "/api/extract_attachment", "", h);
        auto upload = std::make_shared<Upload>();
        req.set_body_source(upload);
        // Called through handle with a body source, so the upload is streamed as it is read.
        http::Response res = app_.outer->handle(req);
        EXPECT_EQ(res.status, 413) << res.body.substr(0, 300);
        EXPECT_EQ(
            servicetest::detail(res),
            "The file is larger than the 5,242,880-byte (5 MB) per-file cap. Split or shrink it and try "
            "again.");
        if (announced) {
            // With the length announced, not one byte was taken.
            EXPECT_EQ(upload->sent, 0u);
        } else {
            // Without it, reading stops within the cap plus 256 KiB of framing and the last piece.
            EXPECT_LE(upload->sent, cap + 256 * 1024);
        }
    }
}

// The synchronous route answers phase 1 in the response and leaves no usage run.
TEST_F(ResearchRoutesTest, SynchronousPhaseAnswersTheResultAndStoresNothing) {
    json body = phase1_body();
    body["workflow_id"] = "quick_analysis";
    const auto res = post("/api/run_phase1", body);
    ASSERT_EQ(res.status, 200) << res.body;
    const json r = servicetest::body_json(res);
    EXPECT_EQ(r["goal_category"], "missing_birth");
    EXPECT_EQ(r["auditor_timeline"], answers_.auditor);
    auto order = agents_called();
    // The quick workflow runs only router and auditor, in either order.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"auditor", "router"}));
    EXPECT_TRUE(user_store::list_usage_runs(db(), user_id_).empty());
}

// A phase-1 result as the client sends it back with phase 2.
json sample_phase1() {
    return {{"goal_category", "missing_birth"},
            {"auditor_timeline", "<p>Timeline.</p>"},
            {"contextualist_report", "<p>Context.</p>"},
            {"interrogator_questions", "<ol><li>Q?</li></ol>"}};
}

// Runs raw SQL against the service's database, used to install and drop triggers.
void exec_sql(const std::string& db, const std::string& sql) {
    sqlite::write(db, [&](sqlite::Connection& c) { c.exec(sql.c_str()); });
}

// The client that reads the analysis the moment its job says "completed" finds it, and a store
// that refuses one of the rows leaves the job failed and resumable instead of completed without it.
TEST_F(ResearchRoutesTest, APhaseTwoJobReadsCompletedOnlyWithItsReportContextAndTasksStored) {
    answers_.skeptic = local_task_cards();
    const json body{{"user_input", "Who were her parents?"},
                    {"phase1_response", sample_phase1()},
                    {"user_answers", "No."}};
    // For each table in turn, a trigger aborts every insert, as a full disk would, so that part of
    // the final store fails.
    for (const std::string table : {"final_reports", "research_run_context", "research_tasks"}) {
        SCOPED_TRACE(table);
        exec_sql(db(), "CREATE TRIGGER refuse_row BEFORE INSERT ON " + table +
                           " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        auto res = post("/api/run_phase2_async", body);
        ASSERT_EQ(res.status, 200) << res.body;
        const std::string job_id = servicetest::body_json(res)["job_id"];
        const std::string run_id = servicetest::body_json(res)["run_id"];
        const auto refused = follow(job_id);
        EXPECT_EQ(refused.status, user_store::JobStatus::FAILED);
        // Nothing of the report or its tasks is left behind when one table refuses its row.
        EXPECT_TRUE(user_store::get_final_report(db(), run_id).is_null());
        EXPECT_TRUE(user_store::list_research_tasks_for_run(db(), run_id).empty());
        const auto view =
            servicetest::call(*app_.outer, "GET", "/api/jobs/" + job_id, "", servicetest::bearer(token_));
        // The job stays failed and resumable instead of reading completed without its rows.
        EXPECT_EQ(servicetest::body_json(view)["resumable"], true) << view.body.substr(0, 400);

        // With the trigger gone, a resume stores what the failed job had produced.
        exec_sql(db(), "DROP TRIGGER refuse_row");
        clear_calls();
        res = post("/api/jobs/" + job_id + "/resume", json::object());
        ASSERT_EQ(res.status, 200) << res.body;
        const auto resumed = follow(servicetest::body_json(res)["job_id"]);
        ASSERT_EQ(resumed.status, user_store::JobStatus::COMPLETED) << resumed.error.value_or("");
        // Every stage had a saved output, so the resume calls no agent again.
        EXPECT_TRUE(calls().empty()) << testing::PrintToString(calls());  // nothing paid for twice
        const json report = user_store::get_final_report(db(), run_id);
        ASSERT_TRUE(report.is_object());
        // The report is stored with the resuming job's id.
        EXPECT_EQ(report["job_id"], resumed.id);
        EXPECT_EQ(user_store::list_research_tasks_for_run(db(), run_id).size(), 3u);
        EXPECT_TRUE(user_store::get_research_run_context(db(), run_id).is_object());
        EXPECT_EQ(user_store::get_usage_run_by_run_id(db(), run_id)["status"], "completed");
    }
}

// The phase-2 request carries no family data; the run keeps phase 1's (attachments included), so
// a tree search run again from the notebook searches it.
TEST_F(ResearchRoutesTest, TreeSearchesOfARunSearchTheFamilyDataOfItsPhaseOne) {
    answers_.skeptic = local_task_cards();
    json body = phase1_body();
    // The family data holds a sibling, so a tree search has a second person to find.
    body["family_data"] =
        "Name: Anna Larsdotter\nEvents:\n  Birth: 1843, Fryksände\n\n"
        "Siblings:\nName: Per Larsson\nEvents:\n  Birth: 1846, Fryksände\n";
    body["attached_documents"] = json::array(
        {{{"filename", "letter.txt"}, {"kind", "text"}, {"extracted_text", "Karin Larsdotter wrote home."}}});
    auto res = post("/api/run_phase1_async", body);
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string run_id = servicetest::body_json(res)["run_id"];
    const auto phase1 = follow(servicetest::body_json(res)["job_id"]);
    ASSERT_EQ(phase1.status, user_store::JobStatus::COMPLETED) << phase1.error.value_or("");

    // Phase 2 sends no family data; the run must use what phase 1 received.
    res = post("/api/run_phase2_async", {{"user_input", "Who were Anna Larsdotter's parents?"},
                                         {"phase1_response", phase1.result},
                                         {"user_answers", "No."},
                                         {"run_id", run_id}});
    ASSERT_EQ(res.status, 200) << res.body;
    const auto phase2 = follow(servicetest::body_json(res)["job_id"]);
    ASSERT_EQ(phase2.status, user_store::JobStatus::COMPLETED) << phase2.error.value_or("");
    // The stored context keeps phase 1's family data with the attachment text added.
    const std::string kept = user_store::get_research_run_context(db(), run_id)["family_data"];
    EXPECT_NE(kept.find("Per Larsson"), std::string::npos) << kept;
    EXPECT_NE(kept.find("Karin Larsdotter wrote home."), std::string::npos) << kept;

    // Picks the tree-search task among the run's tasks.
    json search;
    for (const auto& t : user_store::list_research_tasks_for_run(db(), run_id))
        if (t["task_kind"] == "gedcom_internal_search") search = t;
    ASSERT_TRUE(search.is_object());
    // Running the task from the notebook searches the kept family data and reports what it found.
    const auto ran =
        servicetest::call(*app_.outer, "POST",
                          "/api/research-tasks/" + std::to_string(search["id"].get<long long>()) + "/execute",
                          "", servicetest::bearer(token_));
    ASSERT_EQ(ran.status, 200) << ran.body;
    const json evidence = servicetest::body_json(ran)["evidence"];
    EXPECT_EQ(evidence["outcome"], "done") << evidence.dump();
    EXPECT_NE(evidence["summary"].get<std::string>().find("Found "), std::string::npos) << evidence.dump();
}

// A second phase 2 on a run replaces the run's task rows: the page marks cards by position, so
// old rows would lend their status, notes and "Run again" to unrelated new cards. A card that is
// the same task keeps what the user did with it.
TEST_F(ResearchRoutesTest, ANewReportForARunReplacesItsTasksKeepingWorkOnTheSameCards) {
    answers_.skeptic = local_task_cards();
    auto res = post("/api/run_phase2_async",
                    {{"user_input", "Q"}, {"phase1_response", sample_phase1()}, {"user_answers", ""}});
    const std::string run_id = servicetest::body_json(res)["run_id"];
    ASSERT_EQ(follow(servicetest::body_json(res)["job_id"]).status, user_store::JobStatus::COMPLETED);
    // Finds a task of the run by words in its text; an empty json means none matched.
    const auto task_with = [&](const std::string& words) {
        for (const auto& t : user_store::list_research_tasks_for_run(db(), run_id))
            if (t["task_text"].get<std::string>().find(words) != std::string::npos) return t;
        return json();
    };
    const auto patch = [&](const json& task, const json& change) {
        const auto r = servicetest::call(*app_.outer, "PATCH",
                                         "/api/research-tasks/" + std::to_string(task["id"].get<long long>()),
                                         change.dump(), servicetest::bearer(token_));
        EXPECT_EQ(r.status, 200) << r.body;
    };
    const json siblings = task_with("siblings");
    ASSERT_TRUE(siblings.is_object());
    // Work done on two cards: one that will recur in the next report and one that will not.
    patch(siblings, {{"status", "done"}, {"user_notes", "Two sisters are in the tree."}});
    patch(task_with("emigrant register"), {{"status", "blocked"}, {"user_notes", "Asked the archive."}});

    // The new report has two cards, a new one first and the siblings search second, written with
    // different quote styles and spacing.
    answers_.skeptic =
        "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>Read the 1860 household examination "
        "roll.</p><h4>Repository</h4><p>Fryksände parish archive</p><h4>Priority</h4><p>High</p></section>\n"
        "<section class='rounded-xl border border-slate-700/70 p-5'>\n"
        "  <h4>Goal</h4><p>Search the tree for siblings born in Fryksände.</p>\n"
        "  <h4>Repository</h4><p>The user's GEDCOM</p>\n  <h4>Priority</h4><p>Medium</p>\n</section>";
    // The second phase 2 reuses the run, so it replaces the run's task rows.
    res = post("/api/run_phase2_async", {{"user_input", "Q"},
                                         {"phase1_response", sample_phase1()},
                                         {"user_answers", ""},
                                         {"run_id", run_id}});
    ASSERT_EQ(follow(servicetest::body_json(res)["job_id"]).status, user_store::JobStatus::COMPLETED);

    const json tasks = user_store::list_research_tasks_for_run(db(), run_id);
    // Only the two new cards remain; the new first card starts pending with no notes.
    ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
    EXPECT_NE(tasks[0]["task_text"].get<std::string>().find("household examination"), std::string::npos);
    EXPECT_EQ(tasks[0]["status"], "pending");
    EXPECT_EQ(tasks[0]["user_notes"], "");
    // The siblings card is recognised as the same task: it keeps its id, status and notes, with
    // its new position 1.
    EXPECT_EQ(tasks[1]["id"], siblings["id"]);
    EXPECT_EQ(tasks[1]["position"], 1);
    EXPECT_EQ(tasks[1]["status"], "done");
    EXPECT_EQ(tasks[1]["user_notes"], "Two sisters are in the tree.");
    // The card missing from the new report lost its row.
    EXPECT_TRUE(task_with("emigrant register").is_null());
}

// A progress report the store cannot write does not cost the review the run already paid for.
TEST_F(ResearchRoutesTest, AStatusReportTheStoreRefusesDoesNotFailTheStage) {
    // The trigger refuses only the update that marks the skeptic step completed.
    exec_sql(
        db(),
        "CREATE TRIGGER refuse_status BEFORE UPDATE ON background_job_steps WHEN NEW.step_id = 'skeptic' "
        "AND NEW.status = 'completed' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    auto res = post("/api/run_phase2_async",
                    {{"user_input", "Q"}, {"phase1_response", sample_phase1()}, {"user_answers", ""}});
    const auto job = follow(servicetest::body_json(res)["job_id"]);
    // The job still completes, with the skeptic's output saved and its report stored.
    EXPECT_EQ(job.status, user_store::JobStatus::COMPLETED) << job.error.value_or("");
    EXPECT_TRUE(job.step_outputs.contains("skeptic"));
    // The skeptic was not called again after the refused status write.
    EXPECT_EQ(count_of("skeptic"), 1);
    EXPECT_TRUE(user_store::get_final_report(db(), job.run_id).is_object());
}

// Every resume pays again for what the failed job had not finished, so a failed job is resumed at
// most once, even when the requests arrive together.
TEST_F(ResearchRoutesTest, AFailedJobIsResumedAtMostOnce) {
    // The skeptic fails, so the job ends failed with the sleuth checkpointed.
    failing_["skeptic"] = 400;
    auto res = post("/api/run_phase2_async",
                    {{"user_input", "Q"}, {"phase1_response", sample_phase1()}, {"user_answers", ""}});
    const std::string failed_id = servicetest::body_json(res)["job_id"];
    ASSERT_EQ(follow(failed_id).status, user_store::JobStatus::FAILED);

    // The resumed job is taken by an idle runner, so the check is only on how many resumes are
    // created.
    service::ScopedPhaseRunner idle(*app_.context->jobs, service::PHASE2,
                                    [](service::JobEngine&, const user_store::JobRow&) {});
    // Six requests to resume the same job run at the same time.
    std::vector<std::thread> clients;
    std::vector<http::Response> answers(6);
    for (std::size_t i = 0; i < answers.size(); ++i)
        clients.emplace_back(
            [&, i] { answers[i] = post("/api/jobs/" + failed_id + "/resume", json::object()); });
    for (auto& t : clients) t.join();
    std::string resumed_id;
    int refused = 0;
    for (const auto& a : answers) {
        if (a.status == 200) {
            EXPECT_TRUE(resumed_id.empty()) << "resumed twice";
            resumed_id = servicetest::body_json(a)["job_id"];
        } else {
            ++refused;
            // Each losing request is answered 409, not 400.
            EXPECT_EQ(a.status, 409) << a.body;
        }
    }
    ASSERT_FALSE(resumed_id.empty());
    EXPECT_EQ(refused, 5);
    // A later request names the job that won, so the client can follow it.
    EXPECT_EQ(servicetest::detail(post("/api/jobs/" + failed_id + "/resume", json::object())),
              "This job has already been resumed (job " + resumed_id + "). Follow that job instead.");
    const auto view =
        servicetest::call(*app_.outer, "GET", "/api/jobs/" + failed_id, "", servicetest::bearer(token_));
    EXPECT_EQ(servicetest::body_json(view)["resumable"], false);
    // Counted in the database directly: exactly one job has the failed job as parent.
    const auto children = sqlite::read(db(), [&](sqlite::Connection& c) {
        return c.query_int64("SELECT COUNT(*) FROM background_jobs WHERE parent_job_id = ?", failed_id);
    });
    EXPECT_EQ(children.value_or(0), 1);
}

}  // namespace

// The report's map asks for the coordinates the run's place checks cached; nothing is looked up
// outside, and a place the cache has never seen, or holds as not found, has no coordinates.
TEST_F(ResearchRoutesTest, GeocodedPlacesAnswerFromTheCacheOnly) {
    // A direct connection to fill the cache as the run's place checks would.
    sqlite::Connection conn(db());
    user_store::GeocodeCacheRow row;
    // The key is normalized as the route normalizes the places it is asked about.
    row.place_normalized = geocoding::normalize_place_string("Tjörn (O), Sverige");
    row.found = true;
    row.lat = 58.0;
    row.lon = 11.6;
    row.country = "Sweden";
    user_store::write_geocode_cache(conn, row);
    // A row written without coordinates stands for a place cached as not found.
    user_store::GeocodeCacheRow missing;
    missing.place_normalized = geocoding::normalize_place_string("Atlantis");
    user_store::write_geocode_cache(conn, missing);

    const auto res =
        post("/api/geocoded-places", {{"places", {"Tjörn (O), Sverige", "Atlantis", "Nowhere Else"}}});
    ASSERT_EQ(res.status, 200) << res.body;
    const json places = json::parse(res.body).at("places");
    ASSERT_EQ(places.size(), 3u);
    EXPECT_EQ(places[0].at("place"), "Tjörn (O), Sverige");
    EXPECT_EQ(places[0].at("found"), true);
    EXPECT_DOUBLE_EQ(places[0].at("lat").get<double>(), 58.0);
    EXPECT_DOUBLE_EQ(places[0].at("lon").get<double>(), 11.6);
    EXPECT_EQ(places[0].at("cached"), true);
    EXPECT_EQ(places[1].at("found"), false);
    EXPECT_EQ(places[1].at("cached"), true);
    // A cached "not found" has no coordinates.
    EXPECT_TRUE(places[1].at("lat").is_null());
    EXPECT_EQ(places[2].at("found"), false);
    EXPECT_EQ(places[2].at("cached"), false);
    // The unseen place was not looked up or cached afterwards.
    EXPECT_FALSE(
        user_store::read_geocode_cache(conn, geocoding::normalize_place_string("Nowhere Else")).has_value());

    // An empty token means Ada's session, so the last three cases fail on the body: a string
    // instead of a list, numbers instead of names, and a list of 201 places.
    const struct {
        json body;
        std::string token;
        int status;
    } refused[] = {
        {{{"places", {"Tjörn"}}}, "no-such-session", 401},
        {{{"places", "Tjörn"}}, "", 422},
        {{{"places", {1, 2}}}, "", 422},
        {{{"places", json(std::vector<std::string>(201, "Tjörn"))}}, "", 422},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(post("/api/geocoded-places", c.body, c.token).status, c.status) << c.body.dump();
    }
}
