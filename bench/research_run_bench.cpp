// research_run_bench — what the system adds to a research run beyond the models' own time.
//
//   1. A whole full_research run on the multi-agents tier (a jury of three auditors, follow-up
//      questions, a review with 50 links checked against a local web server) against provider fakes
//      that answer at once. Target: at most 1 s of wall time.
//   2. Phase 1 of the same run against fakes that take 1 s per call. Router and jury run side by
//      side, then context and questions: about 3 s, not 6.
//   3. 20 phase-2 runs started at once through the service on 4 job workers: every one finishes and
//      each report is stored exactly once.
//
// Usage: research_run_bench [--links N] [--runs N]      (figures go to standard error)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/shipped_agents.h"
#include "http/app.h"
#include "llm/usage.h"
#include "pipeline/orchestrator.h"
#include "service/context.h"
#include "service/job_engine.h"
#include "service/service_app.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/users.h"
#include "support/fake_nominatim.h"
#include "support/fake_web.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string review_with_links(const testsupport::FakeWeb& web, int links) {
    std::string html = "<h2>HYP-001: The parents married at Kew</h2><p>Confidence: High</p>\n";
    for (int i = 0; i < links; ++i) {
        html += "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>Search register " +
                std::to_string(i) + ".</p><h4>Repository</h4><p><a href=\"" +
                web.url("/register/" + std::to_string(i)) +
                "\">register</a></p><h4>Priority</h4><p>Medium</p></section>\n";
    }
    return html;
}

// Every provider fake answers as the agent its prompt belongs to, after `delay`.
struct Fakes {
    testsupport::ProviderFakes providers;
    testsupport::FakeWeb web;
    // Places the verification looks up are answered (not found) and kept in the place cache.
    testsupport::FakeNominatim nominatim;
    std::string review;
    std::atomic<int> delay_ms{0};
    std::atomic<int> calls{0};

    std::string answer(const std::string& body) {
        ++calls;
        if (const int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const std::string agent = e2e::shipped_agent_of(body);
        if (agent == "router") return R"({"category": "missing_marriage", "reasoning": "No record."})";
        if (agent == "skeptic") return review;
        if (agent == "web_planner") return "[]";
        if (agent == "link_fixer") return "NONE";
        return "<p>" + agent + ": 1819 Kensington Palace, London.</p>";
    }

    void install(testsupport::ScopedEnv& env, int links) {
        for (int i = 0; i < links; ++i)
            web.page("/register/" + std::to_string(i), "<html><body>Register</body></html>");
        review = review_with_links(web, links);
        providers.point_gateway_here(env);
        env.set("QUILLON_FETCH_ALLOW_HOSTS",
                web.host_port() + ",127.0.0.1:" + std::to_string(nominatim.server().port()));
        for (const char* name : {"QUILLON_CHRONAM_BASE_URL", "QUILLON_FSWIKI_BASE_URL"})
            env.set(name, "http://127.0.0.1:9");
        env.set("QUILLON_NOMINATIM_BASE_URL", nominatim.base_url());
        providers.claude.respond([this](const testsupport::RecordedRequest& r) {
            return testsupport::AnthropicReply::answer(answer(r.body), 1000, 200);
        });
        providers.openai.respond([this](const testsupport::RecordedRequest& r) {
            return testsupport::OpenAiReply::answer(answer(r.body), 1000, 200);
        });
        providers.gemini.respond([this](const testsupport::RecordedRequest& r) {
            return testsupport::GeminiReply::answer(answer(r.body), 1000, 200);
        });
    }
};

research::ResearchRequest request() {
    research::ResearchRequest r;
    r.user_input = "Where did Victoria's parents marry?";
    r.family_data = "Name: Victoria Hanover\nEvents:\n  Birth: 24 MAY 1819, Kensington Palace, London\n";
    r.model_name = "multi-agents";
    r.include_interrogation = true;
    return r;
}

int arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int links = arg(argc, argv, "--links", 50);
    const int runs = arg(argc, argv, "--runs", 20);
    testsupport::ScopedEnv env;
    env.set("QUILLON_DATA_DIR", testsupport::fixture("x").parent_path().parent_path().parent_path().string());
    env.set("QUILLON_LOG_LEVEL", std::getenv("BENCH_LOG") ? "info" : "error");
    Fakes fakes;
    fakes.install(env, links);

    // 1. A whole run, instant fakes.
    const auto t0 = Clock::now();
    const auto phase1 = orchestrator::run_phase1_analysis(request());
    const auto result = orchestrator::run_phase2_deep_research(request(), phase1, "Only the index.");
    const double whole = seconds_since(t0);
    std::fprintf(stderr,
                 "research_run_bench: whole full_research run on multi-agents, %d links, %d model calls, %zu "
                 "tasks: %.3f s (target <= 1 s)\n",
                 links, fakes.calls.load(), result.research_tasks.size(), whole);

    // 2. Phase 1 with 1 s per call.
    fakes.delay_ms = 1000;
    fakes.calls = 0;
    const auto t1 = Clock::now();
    orchestrator::run_phase1_analysis(request());
    std::fprintf(
        stderr,
        "research_run_bench: phase 1 with 1 s per model call, %d calls: %.2f s (target about 3 s, not "
        "6)\n",
        fakes.calls.load(), seconds_since(t1));
    fakes.delay_ms = 0;

    // 3. Many runs at once through the service.
    core::TempDir dir("research-run-bench");
    service::ServiceSettings settings = service::settings_inside(dir.path());
    settings.job_worker_count = 4;
    service::ServiceApp app = service::build_service(settings);
    const std::string db = app.context->db_path;
    const auto user = user_store::create_user(db, "Bench", "bench@example.org");
    const std::string token = user_store::create_session(db, user.id);
    const json body{{"user_input", "Where did Victoria's parents marry?"},
                    {"model_name", "gemini-3-flash-preview"},
                    {"phase1_response", research::to_json(phase1)},
                    {"user_answers", "Only the index."}};
    std::vector<std::string> jobs, run_ids;
    const auto t2 = Clock::now();
    for (int i = 0; i < runs; ++i) {
        http::Request req("POST", "/api/run_phase2_async", body.dump(),
                          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        http::Response res = app.outer->handle(req);
        res.collect();
        const json answer = json::parse(res.body, nullptr, false);
        if (res.status != 200 || !answer.is_object()) {
            std::fprintf(stderr, "research_run_bench: run %d refused: %s\n", i, res.body.c_str());
            return 1;
        }
        jobs.push_back(answer["job_id"]);
        run_ids.push_back(answer["run_id"]);
    }
    std::size_t finished = 0;
    while (seconds_since(t2) < 600) {
        finished = 0;
        for (const auto& id : jobs) {
            const auto job = user_store::get_background_job(db, id);
            if (job && user_store::is_terminal(job->status)) ++finished;
        }
        if (finished == jobs.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double all = seconds_since(t2);
    app.context->jobs->stop(std::chrono::seconds(60));  // the report rows follow each completion
    std::size_t completed = 0, stored_once = 0;
    const json analyses = user_store::list_user_analyses(db, user.id);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto job = user_store::get_background_job(db, jobs[i]);
        if (job && job->status == user_store::JobStatus::COMPLETED) ++completed;
        std::size_t listed = 0;
        for (const auto& a : analyses) listed += a.value("run_id", "") == run_ids[i] ? 1 : 0;
        const json report = user_store::get_final_report(db, run_ids[i]);
        if (listed == 1 && report.is_object() && report.value("job_id", "") == jobs[i] &&
            user_store::list_research_tasks_for_run(db, run_ids[i]).size() == static_cast<std::size_t>(links))
            ++stored_once;
    }
    std::fprintf(stderr,
                 "research_run_bench: %d phase-2 runs at once on 4 workers: %zu finished, %zu completed, %zu "
                 "reports stored exactly once with their %d tasks, in %.2f s\n",
                 runs, finished, completed, stored_once, links, all);
    return completed == jobs.size() && stored_once == jobs.size() ? 0 : 1;
}
