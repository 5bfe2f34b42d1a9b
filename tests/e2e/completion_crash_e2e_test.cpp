// A phase-2 run killed with SIGKILL at every store write of its completion in turn (through the
// preloaded kill_at_write library): after each restart the job is either completed with its report,
// context and task cards stored, or failed and resumable, and its resume then completes the run.
// A job that reads "completed" without its report is the fault this test exists for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/service_server.h"
#include "e2e/shipped_agents.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"
#include "support/fake_chronam.h"
#include "support/fake_fswiki.h"
#include "support/fake_nominatim.h"
#include "support/fake_web.h"
#include "support/provider_fakes.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using testsupport::GeminiReply;
using testsupport::RecordedRequest;

// Written with the synthesis's "completed" report, the last step before verification and the
// completion.
constexpr const char* ARM_MARKER = "synthesis: Priority action plan ready.";

// Every provider call is answered by one Gemini fake. Geocoding, newspaper and wiki lookups go to
// local fakes, and the web fake serves the page that the skeptic's task card links to.
class CompletionCrashE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.point_gateway_here(env_);
        // The skeptic links to this page, and the server may fetch it because
        // QUILLON_FETCH_ALLOW_HOSTS names the fake's host.
        web_.page("/kew/marriages", "<html><body><h1>Kew marriage registers</h1></body></html>");
        gemini_.respond([this](const RecordedRequest& r) {
            // The reply is chosen by the agent named in the request body, and each reply reports
            // 1000 input and 200 output tokens.
            return GeminiReply::answer(answer(e2e::shipped_agent_of(r.body)), 1000, 200);
        });
    }

    std::string answer(const std::string& agent) const {
        if (agent == "sleuth") return "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>";
        if (agent == "web_planner") return "[]";
        // The two section cards in this answer become the two research tasks that
        // expect_complete_run requires.
        if (agent == "skeptic")
            return "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>\n"
                   "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>Find the 1818 marriage "
                   "entry.</p><h4>Priority</h4><p>High</p><h4>Repository</h4><p>Kew parish registers, "
                   "<a href=\"" +
                   web_.url("/kew/marriages") +
                   "\">register index</a></p><h4>Expected Outcome</h4><p>The marriage entry.</p></section>\n"
                   "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>Search the tree for the "
                   "witnesses.</p><h4>Repository</h4><p>The user's GEDCOM</p><h4>Priority</h4>"
                   "<p>Medium</p></section>";
        // Any agent not matched above gets this generic answer.
        return "<p>Search the Kew marriage register first.</p>";
    }

    std::map<std::string, std::string> server_env() const {
        // JOB_WORKER_COUNT of 1 runs one job at a time.
        return {{"QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string()},
                {"QUILLON_FETCH_ALLOW_HOSTS", web_.host_port()},
                {"QUILLON_NOMINATIM_BASE_URL", nominatim_.base_url()},
                {"QUILLON_CHRONAM_BASE_URL", chronam_.base_url()},
                {"QUILLON_FSWIKI_BASE_URL", fswiki_.base_url()},
                {"JOB_WORKER_COUNT", "1"},
                {"QUILLON_LOG_LEVEL", "warn"}};
    }

    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

    json post(e2e::ServiceServer& srv, const std::string& path, const json& body) {
        auto res = srv.request("POST", path, body.dump(), auth());
        EXPECT_TRUE(res && res->status == 200)
            << path << ": " << (res ? res->body.substr(0, 300) : "no answer");
        // Returns an empty object on failure, so value("job_id", "") gives an empty id and the
        // caller's ASSERT_FALSE stops the test.
        if (!res || res->status != 200) return json::object();
        return json::parse(res->body, nullptr, false);
    }

    // Waits until the job has ended or the server has died; true when the server died.
    bool wait_for_end_or_kill(e2e::ServiceServer& srv, const std::string& db, const std::string& job_id) {
        // Polls for at most 1200 × 50 ms, which is 60 seconds.
        for (int i = 0; i < 1200; ++i) {
            // Liveness is checked before the job, so a killed server reports true without reading
            // a record it may not have finished writing.
            if (!srv.alive()) return true;
            const auto job = user_store::get_background_job(db, job_id);
            if (job && user_store::is_terminal(job->status)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "job " << job_id << " neither ended nor was killed";
        return false;
    }

    // What a completed phase 2 must have stored with it.
    void expect_complete_run(const std::string& db, const std::string& job_id, const std::string& run_id) {
        const auto job = user_store::get_background_job(db, job_id);
        ASSERT_TRUE(job);
        ASSERT_EQ(job->status, user_store::JobStatus::COMPLETED) << job->error.value_or("");
        // A job that is completed but has no stored report fails here.
        const json report = user_store::get_final_report(db, run_id);
        ASSERT_TRUE(report.is_object()) << "completed job " << job_id << " without its report";
        EXPECT_EQ(report["job_id"], job_id);
        // Two tasks are expected, one for each card in the skeptic's answer.
        EXPECT_EQ(user_store::list_research_tasks_for_run(db, run_id).size(), 2u);
        EXPECT_TRUE(user_store::get_research_run_context(db, run_id).is_object());
        EXPECT_EQ(user_store::get_usage_run_by_run_id(db, run_id)["status"], "completed");
    }

    testsupport::ScopedEnv env_;
    testsupport::ProviderFakes fakes_;
    testsupport::FakeGemini& gemini_ = fakes_.gemini;
    testsupport::FakeWeb web_;
    testsupport::FakeNominatim nominatim_;
    testsupport::FakeChronam chronam_;
    testsupport::FakeFsWiki fswiki_;
    std::string token_;
};

TEST_F(CompletionCrashE2eTest, AKillAtAnyWriteOfTheCompletionLeavesTheReportOrAResumableJob) {
    const json phase2{{"user_input", "Where did Victoria's parents marry?"},
                      {"phase1_response",
                       {{"goal_category", "missing_marriage"},
                        {"auditor_timeline", "<p>1819 Birth of Victoria, Kensington Palace, London.</p>"},
                        {"contextualist_report", "<p>Royal marriages needed the sovereign's consent.</p>"},
                        {"interrogator_questions", "<ol><li>Do you hold the register extract?</li></ol>"}}},
                      {"user_answers", "No, I only have the index."}};
    // Each round arms the kill at the next write after the marker: 1 the first time, then 2, and
    // so on.
    int kill_at = 1;
    int killed_runs = 0;
    for (;; ++kill_at) {
        SCOPED_TRACE("killed at write " + std::to_string(kill_at));
        // Stops the test if the completion still has not finished without a kill after 99 rounds.
        ASSERT_LT(kill_at, 100) << "the completion never finished without a kill";
        // Scoped to the round, so the preload settings are undone before the next round sets its
        // own count.
        testsupport::ScopedEnv kill_env;
        kill_env.set("LD_PRELOAD", KILL_AT_WRITE_LIBRARY);
        // The kill count starts from the write that carries ARM_MARKER, the synthesis report, so
        // earlier writes of the run are not counted.
        kill_env.set("QUILLON_KILL_ARM", ARM_MARKER);
        kill_env.set("QUILLON_KILL_AT", std::to_string(kill_at));
        e2e::ServiceServer srv(server_env());
        const std::string db = srv.db().string();
        token_ = srv.sign_in(e2e::ADMIN_CODE);
        ASSERT_FALSE(token_.empty());
        const json started = post(srv, "/api/run_phase2_async", phase2);
        const std::string job_id = started.value("job_id", "");
        const std::string run_id = started.value("run_id", "");
        ASSERT_FALSE(job_id.empty());

        // When the job ends with the server still alive, the armed write lies past the completion,
        // so the loop ends here.
        if (!wait_for_end_or_kill(srv, db, job_id)) {
            // The kill point lies past the completion: the run finished untouched.
            expect_complete_run(db, job_id, run_id);
            break;
        }
        ++killed_runs;
        // Clears the kill count before the restart, so the restarted server runs with no kill
        // count set.
        kill_env.unset("QUILLON_KILL_AT");
        srv.restart();
        // The sign-in is repeated against the restarted server, and the new token replaces the old
        // one.
        token_ = srv.sign_in(e2e::ADMIN_CODE);
        const auto job = user_store::get_background_job(db, job_id);
        ASSERT_TRUE(job);
        // When the kill came after the completion was written, the run must be whole and the next
        // kill point is tried.
        if (job->status == user_store::JobStatus::COMPLETED) {
            expect_complete_run(db, job_id, run_id);
            continue;
        }
        // Completed and failed are the only outcomes allowed after a restart.
        ASSERT_EQ(job->status, user_store::JobStatus::FAILED);
        EXPECT_TRUE(user_store::get_final_report(db, run_id).is_null());
        const auto view = srv.request("GET", "/api/jobs/" + job_id, "", auth());
        ASSERT_TRUE(view && view->status == 200);
        EXPECT_EQ(json::parse(view->body)["resumable"], true) << view->body.substr(0, 400);

        // Resume starts a new job for the same run, and that job must then complete without a
        // kill.
        const json resumed = post(srv, "/api/jobs/" + job_id + "/resume", json::object());
        const std::string resumed_id = resumed.value("job_id", "");
        ASSERT_FALSE(resumed_id.empty());
        ASSERT_FALSE(wait_for_end_or_kill(srv, db, resumed_id));
        expect_complete_run(db, resumed_id, run_id);
    }
    // The completion has several writes, and each was a kill point once.
    EXPECT_GE(killed_runs, 3);
}

}  // namespace
