// A whole research run through the real server over real sockets, with the shipped prompts and the
// provider, web page, geocoder and public-source fakes: sign in, upload royal92.ged, phase 1 with
// questions followed on the job's event stream, phase 2 killed with SIGKILL after the sleuth's
// checkpoint, the restart's sweep, the resume that does not call the sleuth again, and the stored
// report, context, tasks, usage and "My Analyses" entry.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/service_server.h"
#include "e2e/shipped_agents.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"
#include "store/users.h"
#include "support/fake_chronam.h"
#include "support/fake_fswiki.h"
#include "support/fake_nominatim.h"
#include "support/fake_web.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using testsupport::GeminiReply;
using testsupport::RecordedRequest;

// Plain substring search; every check passes a non-empty needle.
bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Drives the real server. The fake's reply handler can block skeptic calls, so the test can kill
// the server while phase 2 is inside the skeptic step.
class ResearchRunE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gedcom_ = testsupport::testdata_file("gedcom/samples/royal92.ged");
        if (gedcom_.empty()) GTEST_SKIP();
        fakes_.point_gateway_here(env_);
        web_.page("/kew/marriages", "<html><body><h1>Kew marriage registers</h1></body></html>");
        web_.page("/gone", "missing", 404);
        // Each call is recorded and waiters are woken under mu_. A skeptic call then waits until
        // hold_skeptic_ is false, or 30 seconds at most. wait_for releases mu_ while it waits, so
        // other calls can still record.
        gemini_.respond([this](const RecordedRequest& r) {
            const std::string agent = e2e::shipped_agent_of(r.body);
            std::unique_lock lock(mu_);
            calls_.push_back(agent);
            cv_.notify_all();
            if (agent == "skeptic")
                cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold_skeptic_; });
            return GeminiReply::answer(answer(agent), 1000, 200);
        });
    }

    // Canned reply per agent. Agents not named here get one generic paragraph.
    std::string answer(const std::string& agent) const {
        if (agent == "router")
            return R"({"category": "missing_marriage", "reasoning": "No marriage record."})";
        if (agent == "auditor") return "<p>1819 Birth of Victoria, Kensington Palace, London.</p>";
        if (agent == "contextualist") return "<p>Royal marriages needed the sovereign's consent.</p>";
        if (agent == "interrogator") return "<ol><li>Do you hold the Kew register extract?</li></ol>";
        if (agent == "sleuth") return "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>";
        if (agent == "skeptic") return skeptic_review();
        if (agent == "link_fixer") return web_.url("/kew/marriages");
        if (agent == "web_planner") return "[]";
        return "<p>Search the Kew marriage register first.</p>";
    }

    // Two cards: the first has a repository link to the 404 page and full sections, the second has
    // no link.
    std::string skeptic_review() const {
        return "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>\n"
               "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>Find the 1818 marriage entry.</p>"
               "<h4>Priority</h4><p>High</p><h4>Repository</h4><p>Kew parish registers, <a href=\"" +
               web_.url("/gone") +
               "\">register index</a></p><h4>Steps</h4><ol><li>Search July 1818.</li></ol>"
               "<h4>Expected Outcome</h4><p>The marriage entry.</p></section>\n"
               "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>Search the tree for the "
               "witnesses.</p>"
               "<h4>Repository</h4><p>The user's GEDCOM</p><h4>Priority</h4><p>Medium</p></section>";
    }

    // Counts recorded calls under mu_, since fake threads may still be appending.
    long count_of(const std::string& agent) {
        std::lock_guard lock(mu_);
        return std::count(calls_.begin(), calls_.end(), agent);
    }
    // Lets a blocked skeptic call return. Without it, the fake's thread would wait out its 30
    // seconds.
    void release_skeptic() {
        std::lock_guard lock(mu_);
        hold_skeptic_ = false;
        cv_.notify_all();
    }

    // Bearer header built from token_, which is set only after sign-in.
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

    // On no response it returns a null json. A body that is not JSON is still returned, as a
    // discarded value, after the failed expectation.
    json post(e2e::ServiceServer& srv, const std::string& path, const json& body) {
        auto res = srv.request("POST", path, body.dump(), auth());
        EXPECT_TRUE(res) << path;
        if (!res) return json();
        EXPECT_EQ(res->status, 200) << path << ": " << res->body.substr(0, 400);
        json answer = json::parse(res->body, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << path << ": " << res->body.substr(0, 400);
        return answer;
    }

    // Reads the job's event stream to its end; the last event.
    json follow(e2e::ServiceServer& srv, const std::string& job_id) {
        // Reads the stream until the server closes it, with a 60-second read timeout.
        httplib::Client c("127.0.0.1", srv.port());
        c.set_read_timeout(60, 0);
        std::string body;
        auto res = c.Get("/api/jobs/" + job_id + "/stream", auth(), [&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });
        EXPECT_TRUE(res);
        // Events are blocks ending in a blank line; texts inside the JSON may say "data: " too.
        std::string event_text;
        // Splits the body at blank lines and keeps the payload of the last block that starts with
        // "data: ". For example "data: {...}\n\n" yields "{...}". Other blocks are ignored, and so
        // is a trailing block with no blank line after it.
        for (std::size_t pos = 0, end; (end = body.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
            if (body.compare(pos, 6, "data: ") == 0) event_text = body.substr(pos + 6, end - pos - 6);
        }
        json event = json::parse(event_text, nullptr, false);
        EXPECT_TRUE(event.is_object()) << body.substr(0, 1000);
        return event.is_object() ? event : json::object();
    }

    // The server's environment points every outside source at a fake and runs two job workers.
    std::map<std::string, std::string> server_env() const {
        return {{"QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string()},
                {"QUILLON_FETCH_ALLOW_HOSTS", web_.host_port()},
                {"QUILLON_NOMINATIM_BASE_URL", nominatim_.base_url()},
                {"QUILLON_CHRONAM_BASE_URL", chronam_.base_url()},
                {"QUILLON_FSWIKI_BASE_URL", fswiki_.base_url()},
                {"JOB_WORKER_COUNT", "2"},
                {"QUILLON_LOG_LEVEL", "warn"}};
    }

    std::filesystem::path gedcom_;
    testsupport::ScopedEnv env_;
    testsupport::ProviderFakes fakes_;
    // Shorthand for the Gemini fake held by fakes_.
    testsupport::FakeGemini& gemini_ = fakes_.gemini;
    testsupport::FakeWeb web_;
    testsupport::FakeNominatim nominatim_;
    testsupport::FakeChronam chronam_;
    testsupport::FakeFsWiki fswiki_;
    std::string token_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
    // Starts true, so the first skeptic call blocks until release_skeptic.
    bool hold_skeptic_ = true;
};

TEST_F(ResearchRunE2eTest, AWholeRunSurvivesAKillDuringPhaseTwo) {
    e2e::ServiceServer srv(server_env());
    token_ = srv.sign_in(e2e::ADMIN_CODE);
    ASSERT_FALSE(token_.empty());

    // Upload the tree and take Victoria's family data.
    const std::string boundary = "----quillon-e2e";
    // Multipart body built by hand. The same boundary must appear in the content type passed with
    // the request.
    const std::string upload =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"royal92.ged\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        core::read_file(gedcom_) + "\r\n--" + boundary + "--\r\n";
    auto res = srv.request("POST", "/api/preview_ancestor", upload, auth(),
                           "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body.substr(0, 300) : "no answer");
    // The upload's session id is needed to ask for @I1@'s details from the uploaded tree.
    const std::string session = json::parse(res->body)["gedcom_session_id"];
    const json person =
        post(srv, "/api/get_person_details", {{"gedcom_session_id", session}, {"pointer", "@I1@"}});
    const std::string family_data = person["comprehensive_data"];
    ASSERT_TRUE(has(family_data, "Victoria")) << family_data.substr(0, 300);

    // Phase 1 with questions.
    json started = post(srv, "/api/run_phase1_async",
                        {{"user_input", "Where did Victoria's parents marry?"},
                         {"family_data", family_data},
                         {"workflow_id", "full_research"},
                         {"include_interrogation", true},
                         {"gedcom_filename", "royal92.ged"},
                         {"gedcom_person_count", 3010}});
    const std::string run_id = started["run_id"];
    // Follows phase 1's event stream to its last event, which must report completion.
    json last = follow(srv, started["job_id"]);
    ASSERT_EQ(last["status"], "completed") << last.dump().substr(0, 600);
    const json phase1 = last["result"];
    EXPECT_EQ(phase1["interrogator_questions"], answer("interrogator"));

    // Phase 2, killed while the skeptic is at work (the sleuth's checkpoint is saved before it starts).
    started = post(srv, "/api/run_phase2_async",
                   {{"user_input", "Where did Victoria's parents marry?"},
                    {"phase1_response", phase1},
                    {"user_answers", "No, I only have the index."},
                    {"run_id", run_id},
                    {"focus_person_name", "Victoria Hanover"}});
    const std::string killed_job = started["job_id"];
    {
        // The predicate reads calls_ under mu_ and is woken by the handler's notify_all when the
        // skeptic's call is recorded.
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return std::count(calls_.begin(), calls_.end(), "skeptic") > 0; }));
    }
    // Killed while the skeptic call is still blocked, then released so the fake's thread can
    // finish.
    srv.kill_hard();
    release_skeptic();
    EXPECT_EQ(count_of("sleuth"), 1);

    // The restart sweeps the job to 'failed'; it can be resumed.
    srv.restart();
    const std::string db = srv.db().string();
    auto swept = user_store::get_background_job(db, killed_job);
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->status, user_store::JobStatus::FAILED);
    // The failed job kept the sleuth's output, which the resume is expected to reuse.
    EXPECT_TRUE(swept->step_outputs.contains("sleuth"));

    // The resume starts a new job on the same run_id and reports the sleuth as skipped.
    const json resumed = post(srv, "/api/jobs/" + killed_job + "/resume", json::object());
    EXPECT_EQ(resumed["skipped_steps"], json::array({"sleuth"}));
    EXPECT_EQ(resumed["run_id"], run_id);
    last = follow(srv, resumed["job_id"]);
    ASSERT_EQ(last["status"], "completed") << last.dump().substr(0, 600);
    EXPECT_EQ(count_of("sleuth"), 1);  // never called again
    EXPECT_EQ(count_of("synthesis"), 1);

    // The broken link was repaired, the cards stamped, and the run stored once.
    const json result = last["result"];
    const std::string review = result["skeptic_review"];
    EXPECT_FALSE(has(review, web_.url("/gone"))) << review;
    EXPECT_TRUE(has(review, web_.url("/kew/marriages"))) << review;
    EXPECT_TRUE(has(review, "data-research-task-position=\"1\"")) << review;
    // The rows are stored with the completion: whoever reads "completed" finds them.
    const json report = user_store::get_final_report(db, run_id);
    ASSERT_TRUE(report.is_object());
    // The stored report belongs to the resumed job, not the killed one.
    EXPECT_EQ(report["job_id"], resumed["job_id"]);
    EXPECT_EQ(user_store::list_research_tasks_for_run(db, run_id).size(), result["research_tasks"].size());
    EXPECT_EQ(user_store::list_research_tasks_for_run(db, run_id).size(), 2u);
    EXPECT_EQ(user_store::get_research_run_context(db, run_id)["auditor_timeline"], answer("auditor"));
    const auto admin = user_store::authenticate_account_code(db, e2e::ADMIN_CODE);
    const json analyses = user_store::list_user_analyses(db, admin->id);
    ASSERT_EQ(analyses.size(), 1u) << analyses.dump();
    EXPECT_EQ(analyses[0]["run_id"], run_id);

    const json usage = user_store::get_usage_run_by_run_id(db, run_id);
    EXPECT_EQ(usage["status"], "completed");
    // Every agent-run record of both phases, wherever the usage run keeps it.
    std::set<std::string> agents;
    // Recursion goes through std::function so the lambda can call itself. An object holding both
    // "agent" and "prompt_tokens" is taken as one record and not descended into; every other array
    // or object is walked item by item.
    std::function<void(const json&)> walk = [&](const json& v) {
        if (v.is_object() && v.contains("agent") && v.contains("prompt_tokens")) {
            agents.insert(v["agent"].get<std::string>());
            // Every call of the fake counts 1000 prompt tokens.
            EXPECT_EQ(v["prompt_tokens"].get<long long>() % 1000, 0) << v.dump();
            return;
        }
        if (v.is_structured())
            for (const auto& item : v) walk(item);
    };
    walk(usage["api_usage"]);
    // Each listed agent must have at least one usage record somewhere in api_usage.
    for (const char* agent : {"router", "auditor", "contextualist", "interrogator", "skeptic", "synthesis"})
        EXPECT_TRUE(agents.count(agent)) << agent << " in " << usage["api_usage"].dump().substr(0, 800);
    EXPECT_GT(usage["total_cost_usd"].get<double>(), 0.0);
}

}  // namespace
