// "My Analyses" and the research notebook through the service: ownership on every path, triage and
// task notes, deletion, running tasks again against the fake web, and the follow-up pass's job.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "findings/research_executors.h"
#include "service/analysis_routes.h"
#include "service/job_engine.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"
#include "support/fake_web.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"
#include "test_env.h"

namespace {

using namespace std::chrono_literals;
using core::Json;
using servicetest::bearer;
using servicetest::body_json;
using servicetest::detail;

// A two-person GEDCOM family. It is saved as the run's family data, searched by the
// internal-search task and expected verbatim in the follow-up job's payload.
const char* FAMILY =
    "0 @I1@ INDI\n1 NAME Mary /Doyle/\n1 BIRT\n2 DATE 12 MAR 1845\n2 PLAC Cork, Ireland\n\n"
    "0 @I2@ INDI\n1 NAME John /Walsh/\n1 BIRT\n2 DATE 1790\n";

// Ada owns one completed research run with a saved report, saved context and three tasks. Bob owns
// nothing and serves as the stranger in the ownership checks.
class AnalysisRoutes : public servicetest::ServiceFixture {
  protected:
    user_store::User ada_, bob_;
    std::string ada_token_, bob_token_;
    std::string run_;
    // A local fake web server. URLs point at its port through the archive.org name, which the
    // resolver maps to loopback.
    testsupport::FakeWeb web_;

    void SetUp() override {
        ServiceFixture::SetUp();
        std::tie(ada_, ada_token_) = new_user("Ada");
        std::tie(bob_, bob_token_) = new_user("Bob");
        run_ = user_store::create_usage_run(db(), ada_.id, "research", "full_research", "Full research",
                                            "claude-advanced", "HTML", "Who were Mary's parents?");
        // Marks the run completed with token counts and a cost, which the analysis view later
        // reports as prompt_tokens 120.
        user_store::update_usage_run(
            db(), run_, "phase2", "completed", "completed",
            Json{{"prompt_tokens", 120}, {"completion_tokens", 30}, {"total_cost_usd", 0.5}});
        Json report{{"synthesis_summary", "<p>Summary</p>"}};
        // The report names Mary Doyle as the focus person; the analysis view and the follow-up job
        // both read it.
        user_store::save_final_report(db(), run_, ada_.id, "job-1", report, "Who were Mary's parents?",
                                      "claude-advanced", "full_research", "Mary Doyle");
        // The saved context holds the question, the family, and the timeline and context HTML. A
        // follow-up pass is built from this row and refused when it is missing.
        user_store::save_research_run_context(db(), run_, ada_.id, "Who were Mary's parents?", FAMILY,
                                              "<p>timeline</p>", "<p>context</p>", "full_research",
                                              "claude-advanced", "HTML");
        const std::string port = std::to_string(web_.server().port());
        // Tasks are created at positions 3, 1, 2, and the listings come back ordered by position.
        // Index 0 is therefore the internal search, index 1 the manual task and index 2 the web
        // fetch.
        user_store::create_research_tasks(
            db(), run_, ada_.id,
            Json::array({
                {{"position", 3},
                 {"task_kind", "web_fetch"},
                 {"task_text", "Open the register"},
                 {"url", "http://archive.org:" + port + "/register"}},
                {{"position", 1},
                 {"task_kind", "gedcom_internal_search"},
                 {"priority", "High"},
                 {"task_text",
                  "Cross-reference the Doyle siblings already in the tree born 1840–1850 in Cork"}},
                {{"position", 2}, {"task_kind", "manual_user_action"}, {"task_text", "Call the parish"}},
            }));
        // Only archive.org is allowed. It resolves to loopback, which reaches the fake web, while
        // loc.gov resolves to a private address and any other host to nothing.
        research_executors::ExecutorSettings s;
        s.fetch_policy.allow_hosts = {"archive.org"};
        s.fetch_policy.resolver = [](const std::string& host) {
            if (host == "archive.org") return std::vector<std::string>{"127.0.0.1"};
            if (host == "loc.gov") return std::vector<std::string>{"192.168.1.20"};
            return std::vector<std::string>{};
        };
        // 400 ms is shorter than the 1500 ms delay of the /slow page, so that fetch times out.
        s.fetch_timeout = 400ms;
        // These are shared executor settings. TearDown restores the defaults so later tests do not
        // inherit this fetch policy.
        research_executors::configure_executors(s);
    }
    void TearDown() override {
        research_executors::configure_executors({});
        ServiceFixture::TearDown();
    }
    Json tasks() { return user_store::list_research_tasks_for_run(db(), run_); }
    // Indexes into the position-ordered list described in SetUp.
    std::int64_t task_id(int index) { return tasks()[index]["id"].get<std::int64_t>(); }
};

TEST_F(AnalysisRoutes, AnalysisTasksTriageAndNotesPersist) {
    auto list = call("GET", "/api/my-analyses", "", bearer(ada_token_));
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(body_json(list)["analyses"].size(), 1u);
    // Bob's list is empty rather than refused.
    EXPECT_EQ(body_json(call("GET", "/api/my-analyses", "", bearer(bob_token_))),
              Json({{"analyses", Json::array()}}));

    auto one = call("GET", "/api/my-analyses/" + run_, "", bearer(ada_token_));
    ASSERT_EQ(one.status, 200) << one.body;
    Json a = body_json(one);
    EXPECT_EQ(a["focus_person_name"], "Mary Doyle");
    EXPECT_EQ(a["report"]["synthesis_summary"], "<p>Summary</p>");
    EXPECT_EQ(a["prompt_tokens"], 120);
    EXPECT_TRUE(a["api_usage"].is_object() && !a["api_usage"].empty());
    ASSERT_EQ(a["tasks"].size(), 3u);
    // The analysis's tasks come back in position order: search, manual, fetch.
    EXPECT_EQ(a["tasks"][0]["task_text"].get<std::string>().substr(0, 15), "Cross-reference");
    EXPECT_EQ(a["tasks"][1]["task_text"], "Call the parish");
    EXPECT_EQ(a["tasks"][2]["task_text"], "Open the register");

    const std::string manual = std::to_string(task_id(1));
    // The item type and decision are sent capitalised and answered in lowercase, and the item id
    // travels as a string.
    auto triage = call("POST", "/api/my-analyses/" + run_ + "/triage",
                       R"({"item_type": "Task", "item_id": ")" + manual + R"(", "decision": "Promising"})",
                       bearer(ada_token_));
    ASSERT_EQ(triage.status, 200) << triage.body;
    EXPECT_EQ(body_json(triage),
              Json({{"ok", true}, {"item_type", "task"}, {"item_id", manual}, {"decision", "promising"}}));
    call("POST", "/api/my-analyses/" + run_ + "/triage",
         R"({"item_type": "hypothesis", "item_id": "HYP-001", "decision": "later"})", bearer(ada_token_));
    auto bad = call("POST", "/api/my-analyses/" + run_ + "/triage",
                    R"({"item_type": "task", "item_id": "1", "decision": "maybe"})", bearer(ada_token_));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(detail(bad), "Unknown triage decision: 'maybe'");
    // A request missing item_id and decision gets 422, whereas a present but unknown decision gets
    // 400.
    EXPECT_EQ(
        call("POST", "/api/my-analyses/" + run_ + "/triage", R"({"item_type": "task"})", bearer(ada_token_))
            .status,
        422);
    // Triage is stored as a map from item type to a map from item id to decision.
    EXPECT_EQ(body_json(call("GET", "/api/my-analyses/" + run_, "", bearer(ada_token_)))["triage"],
              Json({{"hypothesis", {{"HYP-001", "later"}}}, {"task", {{manual, "promising"}}}}));

    // Saving notes alone leaves the task pending.
    auto notes = call("PATCH", "/api/research-tasks/" + manual, R"({"user_notes": "called the parish"})",
                      bearer(ada_token_));
    ASSERT_EQ(notes.status, 200) << notes.body;
    EXPECT_EQ(body_json(notes)["task"]["status"], "pending");
    EXPECT_EQ(body_json(notes)["task"]["user_notes"], "called the parish");
    // The status is trimmed, and a null user_notes keeps the notes already saved rather than
    // clearing them. Reaching "done" stamps completed_at.
    auto done = call("PATCH", "/api/research-tasks/" + manual, R"({"status": " done ", "user_notes": null})",
                     bearer(ada_token_));
    EXPECT_EQ(body_json(done)["task"]["status"], "done");
    EXPECT_EQ(body_json(done)["task"]["user_notes"], "called the parish");
    EXPECT_FALSE(body_json(done)["task"]["completed_at"].is_null());
    // An unknown status is refused with 400 and quoted back.
    auto unknown =
        call("PATCH", "/api/research-tasks/" + manual, R"({"status": "finished"})", bearer(ada_token_));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(detail(unknown), "Unknown status: 'finished'");

    auto run_tasks = body_json(call("GET", "/api/research-tasks/run/" + run_, "", bearer(ada_token_)));
    EXPECT_EQ(run_tasks["tasks"].size(), 3u);
    EXPECT_EQ(run_tasks["tasks"][1]["status"], "done");
    // The notebook: open tasks only, High first, with the person and question of their analysis.
    auto notebook = body_json(call("GET", "/api/research-tasks/notebook", "", bearer(ada_token_)));
    // Two open tasks remain because the manual task is now done, and the High-priority search is
    // listed first.
    ASSERT_EQ(notebook["tasks"].size(), 2u);
    EXPECT_EQ(notebook["tasks"][0]["priority"], "High");
    ASSERT_EQ(notebook["analyses"].size(), 1u) << notebook["analyses"].dump();
    // The notebook's analysis headers are keyed by run id.
    const Json header = notebook["analyses"][run_];
    EXPECT_EQ(header["focus_person_name"], "Mary Doyle");
    EXPECT_EQ(header["prompt_text"], "Who were Mary's parents?");
    EXPECT_EQ(header["selected_model"], "claude-advanced");
    EXPECT_GT(header["created_at"].get<double>(), 0.0);
    // Bob's notebook is empty but keeps both keys.
    EXPECT_EQ(body_json(call("GET", "/api/research-tasks/notebook", "", bearer(bob_token_))),
              Json({{"tasks", Json::array()}, {"analyses", Json::object()}}));
}

TEST_F(AnalysisRoutes, AnotherUsersRunIsNotFoundOnEveryPath) {
    const std::string t = std::to_string(task_id(0));
    struct Case {
        std::string method, target, body, detail;
    };
    // Every path on Ada's run answers Bob with 404, never 403, and each route family has its own
    // message. The last two cases show that ids which do not exist look the same.
    const Case cases[] = {
        {"GET", "/api/my-analyses/" + run_, "", "Analysis not found."},
        {"DELETE", "/api/my-analyses/" + run_, "", "Analysis not found."},
        {"POST", "/api/my-analyses/" + run_ + "/triage",
         R"({"item_type":"task","item_id":"1","decision":"later"})", "Analysis not found."},
        {"GET", "/api/research-tasks/run/" + run_, "", "Run not found."},
        {"PATCH", "/api/research-tasks/" + t, R"({"status":"done"})", "Task not found."},
        {"POST", "/api/research-tasks/" + t + "/execute", "", "Task not found."},
        {"POST", "/api/research-tasks/run/" + run_ + "/rerun", "{}", "Run not found."},
        {"GET", "/api/my-analyses/no-such-run", "", "Analysis not found."},
        {"PATCH", "/api/research-tasks/999999", R"({"status":"done"})", "Task not found."},
    };
    for (const auto& c : cases) {
        auto res = call(c.method, c.target, c.body, bearer(bob_token_));
        EXPECT_EQ(res.status, 404) << c.method << " " << c.target << " " << res.body;
        EXPECT_EQ(detail(res), c.detail) << c.method << " " << c.target;
    }
    // Without a token the answer is 401, so authentication is checked before the ownership lookup.
    EXPECT_EQ(call("GET", "/api/my-analyses/" + run_, "", {}).status, 401);
    // Nothing changed, and an administrator reads the analysis and the run's tasks.
    EXPECT_EQ(tasks()[0]["status"], "pending");
    const std::string admin = admin_token();
    EXPECT_EQ(call("GET", "/api/my-analyses/" + run_, "", bearer(admin)).status, 200);
    EXPECT_EQ(body_json(call("GET", "/api/research-tasks/run/" + run_, "", bearer(admin)))["tasks"].size(),
              3u);

    // A run without saved context: only the caller's own rows.
    user_store::create_research_tasks(db(), "desktop-run", ada_.id, Json::array({{{"task_text", "a"}}}));
    // Without saved context Bob gets an empty list, not 404, because the rows are filtered by
    // owner.
    EXPECT_EQ(
        body_json(call("GET", "/api/research-tasks/run/desktop-run", "", bearer(bob_token_)))["tasks"].size(),
        0u);
    EXPECT_EQ(
        body_json(call("GET", "/api/research-tasks/run/desktop-run", "", bearer(ada_token_)))["tasks"].size(),
        1u);
}

TEST_F(AnalysisRoutes, DeletingAnAnalysisAnswersTheCounts) {
    // A triage entry is recorded first, and the removal counts list only reports, tasks and
    // context.
    call("POST", "/api/my-analyses/" + run_ + "/triage",
         R"({"item_type": "hypothesis", "item_id": "HYP-001", "decision": "later"})", bearer(ada_token_));
    auto res = call("DELETE", "/api/my-analyses/" + run_, "", bearer(ada_token_));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(
        body_json(res),
        Json({{"run_id", run_},
              {"removed", {{"final_reports", 1}, {"research_tasks", 3}, {"research_run_context", 1}}}}));
    EXPECT_TRUE(user_store::get_final_report(db(), run_).is_null());
    EXPECT_TRUE(tasks().empty());
    EXPECT_TRUE(user_store::get_research_run_context(db(), run_).is_null());
    EXPECT_TRUE(user_store::get_usage_run_by_run_id(db(), run_).is_object());  // the cost history stays
    EXPECT_EQ(call("GET", "/api/my-analyses/" + run_, "", bearer(ada_token_)).status, 404);

    // A failed run (no report) loses its usage row; a running one cannot be deleted.
    const std::string failed = user_store::create_usage_run(db(), ada_.id, "research", "full_research",
                                                            "Full", "claude-advanced", "HTML", "q");
    // A failed run has no report, so deleting it also removes its usage row.
    user_store::update_usage_run(db(), failed, "phase1", "failed", "failed", nullptr, "boom");
    // This run is created but never updated, so it stays in progress.
    const std::string running = user_store::create_usage_run(db(), ada_.id, "research", "full_research",
                                                             "Full", "claude-advanced", "HTML", "q");
    // Bob cannot delete Ada's failed run.
    EXPECT_EQ(call("DELETE", "/api/my-analyses/" + failed, "", bearer(bob_token_)).status, 404);
    auto gone = call("DELETE", "/api/my-analyses/" + failed, "", bearer(ada_token_));
    EXPECT_EQ(body_json(gone)["removed"]["usage_runs"], 1);
    EXPECT_TRUE(user_store::get_usage_run_by_run_id(db(), failed).is_null());
    // A run still in progress cannot be deleted and answers like a missing analysis.
    auto still = call("DELETE", "/api/my-analyses/" + running, "", bearer(ada_token_));
    EXPECT_EQ(still.status, 404);
    EXPECT_EQ(detail(still), "Analysis not found.");
}

TEST_F(AnalysisRoutes, RunAgainRecordsEvidence) {
    // Task 0 is the internal search. It runs over the saved family text, and the first match's
    // excerpt quotes the GEDCOM line.
    auto search = call("POST", "/api/research-tasks/" + std::to_string(task_id(0)) + "/execute", "",
                       bearer(ada_token_));
    ASSERT_EQ(search.status, 200) << search.body;
    Json s = body_json(search);
    EXPECT_EQ(s["task"]["status"], "done");
    EXPECT_EQ(s["evidence"]["outcome"], "done");
    EXPECT_NE(s["evidence"]["matches"][0]["excerpt"].get<std::string>().find("1 NAME Mary /Doyle/"),
              std::string::npos);
    // The evidence returned is also stored on the task itself.
    EXPECT_EQ(s["task"]["evidence"]["matches"], s["evidence"]["matches"]);
    EXPECT_TRUE(s["evidence"].contains("elapsed_ms"));

    // Manual tasks cannot be executed: 400, and the task stays pending.
    auto manual = call("POST", "/api/research-tasks/" + std::to_string(task_id(1)) + "/execute", "",
                       bearer(ada_token_));
    EXPECT_EQ(manual.status, 400);
    EXPECT_EQ(detail(manual), "Task kind 'manual_user_action' cannot be executed automatically.");
    EXPECT_EQ(tasks()[1]["status"], "pending");

    const std::string fetch_id = std::to_string(task_id(2));
    const std::string base = "http://archive.org:" + std::to_string(web_.server().port());
    web_.page("/register", "<h1>Baptisms of St Finbarr</h1><p>Mary Doyle, 12 March 1845</p>");
    auto page = call("POST", "/api/research-tasks/" + fetch_id + "/execute", "", bearer(ada_token_));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(body_json(page)["task"]["status"], "done");
    // Tags are stripped from the page, and the two block elements become lines joined by a
    // newline.
    EXPECT_EQ(body_json(page)["evidence"]["snippet"], "Baptisms of St Finbarr\nMary Doyle, 12 March 1845");

    struct Case {
        std::string url, reason;
    };
    // Four failing fetches: a 404 page, a page slower than the timeout, an image served instead of
    // HTML, and a host outside the allow list that resolves to a private address.
    web_.page("/missing", "<p>no</p>", 404);
    web_.page("/slow", "<p>late</p>", 200, 1500ms);
    web_.server().on("GET", "/scan.jpg", testsupport::FakeResponse::text(200, "\xff\xd8\xff", "image/jpeg"));
    const Case cases[] = {
        {base + "/missing", "HTTP 404 from " + base + "/missing"},
        {base + "/slow", "Network error fetching " + base + "/slow"},
        {base + "/scan.jpg", "The answer from " + base + "/scan.jpg is not a web page (image/jpeg)"},
        {"https://loc.gov/item/1", "Refused to fetch https://loc.gov/item/1: address not allowed"},
    };
    // Each case gets its own run holding a single task, so index 0 of that run's list is the task
    // under test.
    int n = 0;
    for (const auto& c : cases) {
        const std::string run = "fetch-" + std::to_string(++n);
        user_store::create_research_tasks(db(), run, ada_.id,
                                          Json::array({{{"task_kind", "web_fetch"}, {"url", c.url}}}));
        const auto id = user_store::list_research_tasks_for_run(db(), run)[0]["id"].get<std::int64_t>();
        auto res =
            call("POST", "/api/research-tasks/" + std::to_string(id) + "/execute", "", bearer(ada_token_));
        // A failed fetch still answers 200. The failure is recorded on the task as status
        // dead_end, with the reason at the start of the summary.
        ASSERT_EQ(res.status, 200) << c.url << " " << res.body;
        const Json r = body_json(res);
        EXPECT_EQ(r["task"]["status"], "dead_end") << c.url;
        EXPECT_TRUE(r["evidence"]["summary"].get<std::string>().starts_with(c.reason)) << r["evidence"];
        // The task's executor_error matches the evidence's error and is never empty for these
        // failures.
        EXPECT_EQ(r["task"]["executor_error"], r["evidence"].value("error", "")) << c.url;
        EXPECT_FALSE(r["task"]["executor_error"].get<std::string>().empty()) << c.url;
    }
}

TEST_F(AnalysisRoutes, DispatcherRunsThePendingExecutableTasksOfARun) {
    web_.page("/register", "<p>Register of St Finbarr</p>");
    // Two tasks are dispatched, the search and the fetch; the manual task is skipped.
    EXPECT_EQ(research_executors::dispatch_pending_executors_for_run(db(), run_), 2);
    // The pool runs them on its own threads; wait (bounded) until both are finished.
    const auto until = std::chrono::steady_clock::now() + 10s;
    Json t = tasks();
    // Polls every 20 ms for up to 10 s until tasks 0 and 2 are both done.
    while ((t[0]["status"] != "done" || t[2]["status"] != "done") &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        t = tasks();
    }
    EXPECT_EQ(t[0]["status"], "done");
    EXPECT_EQ(t[2]["status"], "done");
    EXPECT_EQ(t[2]["evidence"]["snippet"], "Register of St Finbarr");
    EXPECT_EQ(t[1]["status"], "pending");  // the manual task is left to the user
    // A second dispatch finds nothing pending that can run, so it returns 0.
    EXPECT_EQ(research_executors::dispatch_pending_executors_for_run(db(), run_), 0);
}

TEST_F(AnalysisRoutes, FollowUpPassQueuesPhaseTwoWithTheEvidence) {
    // One resolved task with evidence and one dead end with a note. Both feed the prior-research
    // text built below.
    user_store::update_research_task_status(db(), task_id(0), "done",
                                            Json{{"summary", "Found Mary Doyle, 1845"}});
    user_store::update_research_task_status(db(), task_id(1), "dead_end", std::nullopt,
                                            std::string("no answer"));
    // While hold lives, phase2 jobs are given a runner that does nothing, so the queued job's
    // payload can be inspected as written.
    service::ScopedPhaseRunner hold(*ctx().jobs, "phase2",
                                    [](service::JobEngine&, const user_store::JobRow&) {});
    // The saved option runs on Claude: without its key the pass is refused before anything is queued.
    servicetest::ScopedEnv env;
    // The keys file points nowhere and the variable is unset, so the saved option has no key.
    env.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-test-keys.txt");
    env.unset("ANTHROPIC_API_KEY");
    auto refused = call("POST", "/api/research-tasks/run/" + run_ + "/rerun", "{}", bearer(ada_token_));
    // The refusal comes with 503 and nothing is queued.
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(
        detail(refused),
        "The AI option \"Premium\" cannot run on this server: ANTHROPIC_API_KEY is not set. Add the missing "
        "key to the server's environment or keys.txt, or choose another AI option.");
    EXPECT_EQ(user_store::count_active_background_jobs(db()), 0);
    env.set("ANTHROPIC_API_KEY", "test-key");
    // A null model_name falls back to the saved model. The extra text is trimmed and appended
    // after the task summaries.
    auto res = call("POST", "/api/research-tasks/run/" + run_ + "/rerun",
                    R"({"model_name": null, "extra_prior_research": "  The 1851 census lists Mary.  "})",
                    bearer(ada_token_));
    ASSERT_EQ(res.status, 200) << res.body;
    const Json r = body_json(res);
    EXPECT_EQ(r["rerun_of"], run_);
    EXPECT_NE(r["run_id"], run_);
    const auto job = user_store::get_background_job(db(), r["job_id"].get<std::string>());
    ASSERT_TRUE(job.has_value());
    const Json payload = job->payload;
    // Resolved tasks carry their evidence and dead ends their notes, followed by a blank line and
    // the user's text. The web-fetch task, still pending, is left out.
    EXPECT_EQ(payload["prior_research"],
              "- [RESOLVED] Cross-reference the Doyle siblings already in the tree born 1840–1850 in Cork\n"
              "    Evidence: Found Mary Doyle, 1845\n"
              "- [DEAD-END] Call the parish\n"
              "    Notes: no answer\n\n"
              "The 1851 census lists Mary.");
    EXPECT_EQ(payload["model_name"], "claude-advanced");
    EXPECT_EQ(payload["family_data"], FAMILY);
    EXPECT_EQ(payload["rerun_of_run_id"], run_);
    EXPECT_EQ(payload["focus_person_name"], "Mary Doyle");
    // The phase-one response is rebuilt from the saved context: goal category dead_end and the
    // saved timeline.
    EXPECT_EQ(payload["phase1_response"]["goal_category"], "dead_end");
    EXPECT_EQ(payload["phase1_response"]["auditor_timeline"], "<p>timeline</p>");
    EXPECT_EQ(job->phase, "phase2");
    // The follow-up has its own usage row, which keeps the entry mode, owner and focus person.
    const Json usage = user_store::get_usage_run_by_run_id(db(), r["run_id"].get<std::string>());
    EXPECT_EQ(usage["entry_mode"], "research");
    EXPECT_EQ(usage["user_id"], ada_.id);
    EXPECT_EQ(usage["focus_person_name"], "Mary Doyle");

    // No saved context: 404; the default model when none was saved.
    EXPECT_EQ(detail(call("POST", "/api/research-tasks/run/none/rerun", "{}", bearer(ada_token_))),
              "No saved context for this run.");
    // Called directly: an unknown workflow becomes full_research, an empty model gets the default,
    // and whitespace-only extra text gives empty prior research.
    const Json bare = service::follow_up_payload({{"workflow_id", "nonsense"}}, "", "  ", "", "r0");
    EXPECT_EQ(bare["model_name"], "gemini-3-flash-preview");
    EXPECT_EQ(bare["prior_research"], "");
    EXPECT_EQ(bare["workflow_id"], "full_research");
    EXPECT_EQ(bare["output_format"], "HTML");
}

// The follow-up pass end to end: the real phase-2 runner on the service's workers sends the gathered
// evidence and the user's extra text to the provider, and the new report lands under the new run.
TEST_F(AnalysisRoutes, FollowUpPassSendsTheEvidenceToTheProviderAndStoresItsReport) {
    testsupport::ProviderFakes fakes;
    servicetest::ScopedEnv env;
    fakes.point_gateway_here(env);
    // Agent definitions are loaded from the test fixtures folder.
    env.set("QUILLON_DATA_DIR", testsupport::fixture("agents").string());
    // Verification and web research never leave the machine: their services point at a closed port.
    for (const char* name :
         {"QUILLON_NOMINATIM_BASE_URL", "QUILLON_CHRONAM_BASE_URL", "QUILLON_FSWIKI_BASE_URL"}) {
        // Port 9 on loopback: calls to these services fail locally instead of reaching the
        // network.
        env.set(name, "http://127.0.0.1:9");
    }
    const std::string hypotheses = "<h2>HYP-001: Mary Doyle was baptised in Cork</h2><p>Confidence: High</p>";
    // The search-planning prompt gets "[]", meaning no searches; every other request gets the
    // hypotheses HTML.
    fakes.claude.respond([&](const testsupport::RecordedRequest& r) {
        const bool planner = r.body.find("You plan live web searches") != std::string::npos;
        return testsupport::AnthropicReply::answer(planner ? "[]" : hypotheses);
    });
    // Only this task is resolved, and its summary must appear in the prompt sent to the provider.
    user_store::update_research_task_status(db(), task_id(0), "done",
                                            Json{{"summary", "Found Mary Doyle, 1845, in the family file"}});

    auto res = call("POST", "/api/research-tasks/run/" + run_ + "/rerun",
                    R"({"extra_prior_research": "The 1851 census lists Mary at Cove."})", bearer(ada_token_));
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string job_id = body_json(res)["job_id"];
    const std::string new_run = body_json(res)["run_id"];

    // The service's own workers run the job and store the report after recording the completion;
    // wait (bounded) until the report is there or the job ended otherwise.
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto job = user_store::get_background_job(db(), job_id);
    // Settled means the job is gone, or it has ended and either did not complete or already has
    // its report. The report is stored after completion is recorded, so waiting for COMPLETED
    // alone could read too early.
    const auto settled = [&] {
        return !job || (user_store::is_terminal(job->status) &&
                        (job->status != user_store::JobStatus::COMPLETED ||
                         user_store::get_final_report(db(), new_run).is_object()));
    };
    while (!settled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        job = user_store::get_background_job(db(), job_id);
    }
    ASSERT_TRUE(job.has_value());
    // On failure the job's error text is printed.
    ASSERT_EQ(job->status, user_store::JobStatus::COMPLETED) << job->error.value_or("");

    const auto bodies = fakes.claude.message_bodies();
    ASSERT_FALSE(bodies.empty());
    const std::string first_prompt = bodies.front()["messages"].dump();
    EXPECT_NE(first_prompt.find("Found Mary Doyle, 1845, in the family file"), std::string::npos)
        << first_prompt;
    EXPECT_NE(first_prompt.find("The 1851 census lists Mary at Cove."), std::string::npos) << first_prompt;
    // The saved option's model is used for the first request.
    EXPECT_EQ(bodies.front()["model"].get<std::string>().rfind("claude-opus", 0), 0u)
        << bodies.front()["model"];

    const Json follow_up = user_store::get_final_report(db(), new_run);
    ASSERT_TRUE(follow_up.is_object());
    EXPECT_EQ(follow_up["user_id"], ada_.id);
    // The provider's reply is stored as the new run's hypotheses.
    EXPECT_EQ(follow_up["report"]["sleuth_hypotheses"], hypotheses);
    // The original run's report is unchanged.
    EXPECT_EQ(user_store::get_final_report(db(), run_)["report"]["synthesis_summary"], "<p>Summary</p>");
    // The follow-up run gets its own saved context, so it can be followed up in turn.
    EXPECT_TRUE(user_store::get_research_run_context(db(), new_run).is_object());
}

}  // namespace
