// Runs one browser test file (tests/browser/*.test.mjs) against the real quillon-server: a store in a
// temporary folder with an administrator and a few seeded jobs (finished reports, a running and a
// failed analysis, a phase-1 result, a saved report without task cards), the mail and language-model
// fakes on 127.0.0.1, then node with playwright-core driving the system's chromium. With --demo the
// server is started the way a newcomer starts it, by scripts/demo.sh with its stand-ins (nothing
// seeded). The test file's exit code is the launcher's; 77 means skipped (CTest's SKIP_RETURN_CODE),
// as when the tools are missing outside CI. The node test runner's counts are passed on: a sub-test
// that skipped inside a passing file is reported on a "browser sub-tests skipped:" line
// (scripts/test.sh counts them), and under CI=true it fails the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/schema.h"
#include "store/usage.h"
#include "store/users.h"
#include "support/fake_anthropic.h"
#include "support/fake_gemini.h"
#include "support/fake_openai.h"
#include "support/fake_postmark.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* ADMIN_CODE = "BROWSERAD1";
constexpr int SKIPPED = 77;

// Marks a research question whose model answers come slowly (see main).
constexpr const char* SLOW_MARKER = "[slow answers]";
// Marks a research question whose first context step is refused by the provider (see main), so a
// run fails after phase 1's first checkpoints and can be resumed.
constexpr const char* FAILING_MARKER = "[failing context]";
// A phrase of the contextualist's prompt.
constexpr const char* CONTEXTUALIST_PHRASE = "specialises in the history of record-keeping";
// The saved analysis without task cards, and the finished job that produced it.
constexpr char NO_TASKS_RUN = '7';
constexpr char NO_TASKS_JOB = '8';
// The web-search planner's answer: one newspaper search.
constexpr const char* WEB_PLAN =
    R"([{"source": "chronicling_america", "keywords": "Duke of Kent daughter", "year_from": 1819, "year_to": 1820}])";

std::string read_text(const std::string& name) {
    std::ifstream in(testsupport::fixture("browser/" + name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json read_fixture(const std::string& name) {
    return json::parse(read_text(name));
}

// A job moved through the store as a worker would move it: created, claimed (running, fresh
// heartbeat), and optionally finished.
std::string seed_job(const std::string& db, const std::string& id, const std::string& phase,
                     const std::vector<user_store::JobStep>& steps, const json& payload, std::int64_t owner,
                     const std::string& run_id) {
    user_store::create_background_job(db, id, phase, steps, payload, owner, run_id, phase);
    user_store::claim_next_background_job(db, "browser-seed");
    return id;
}

// Three finished analyses of one person by three AI options, owned by a second account (the
// administrator's own lists stay empty), for the judging and comparison screens. Each review
// carries a marker the fake judges score by (see judge_answer).
json seed_judging_runs(const std::string& db) {
    const auto owner = user_store::create_user(db, "Judith Seed", "", "", 10, 5, 2, false, false);
    const std::string question = "Who were Marie Doucet's parents?";
    struct Option {
        const char* id;
        const char* marker;
        double cost;
        const char* repository;
    };
    const Option options[] = {{"multi-agents", "Seed report strong", 1.2, "Drouin Collection"},
                              {"claude-advanced", "Seed report middle", 0.6, "Nova Scotia Archives"},
                              {"openai-cheap", "Seed report plain", 0.05, "Nova Scotia Archives"}};
    json runs = json::array();
    for (const auto& o : options) {
        const std::string run = user_store::create_usage_run(db, owner.id, "research", "full_research",
                                                             "Full research", o.id, "HTML", question);
        user_store::update_usage_run(
            db, run, "phase2", "completed", "completed",
            {{"prompt_tokens", 40000}, {"completion_tokens", 9000}, {"estimated_cost_usd", o.cost}});
        json report = {
            {"skeptic_review",
             std::string("<section data-research-task-position=\"1\"><h4>HYP-001 (") + o.marker +
                 ")</h4><p>Repository: <span data-task-field=\"repository\">FamilySearch</span></p></section>"
                 "<section data-research-task-position=\"2\"><h4>HYP-002</h4><p>Repository: <span "
                 "data-task-field=\"repository\">" +
                 o.repository + "</span> — MG 1 Vol. 165</p></section>"},
            {"sleuth_hypotheses", "<p>HYP-001: Marie's baptism at Pubnico.</p>"},
            {"synthesis_summary", "<p>Search the parish registers first.</p>"},
        };
        user_store::save_final_report(db, run, owner.id, "", report, question, o.id, "full_research",
                                      "Marie Doucet");
        runs.push_back(run);
    }
    return {{"judge_runs", runs}, {"judge_user_code", owner.account_code}};
}

// A judge's grade: every rubric dimension the same score, by the report's seed marker.
std::string judge_answer(const std::string& body) {
    const int score = body.find("Seed report strong") != std::string::npos   ? 5
                      : body.find("Seed report middle") != std::string::npos ? 4
                                                                             : 3;
    json grade = json::object();
    for (const char* key : {"non_fabrication", "source_quality", "jurisdiction_era", "task_quality",
                            "link_quality", "breakthrough", "skeptic_effectiveness", "coverage"})
        grade[key] = score;
    grade["fabrication_count"] = 5 - score;
    grade["jurisdiction_error_count"] = 0;
    grade["notes"] = "Seeded grade " + std::to_string(score) + ".";
    return grade.dump();
}

json seed_store(const std::string& db, const fs::path& test_file, bool active_jobs) {
    user_store::init_user_store(db, ADMIN_CODE);
    const auto admin = user_store::authenticate_account_code(db, ADMIN_CODE);
    const std::int64_t owner = admin->id;
    const std::vector<user_store::JobStep> phase1_steps = {
        {"router", "Router", "completed", "Route: dead_end."},
        {"auditor", "Auditor", "completed", "Timeline built."},
        {"contextualist", "Contextualist", "running", "Reading the historical context…"},
        {"interrogator", "Interrogator", "pending", "Waiting to start."}};
    const std::vector<user_store::JobStep> phase2_steps = {
        {"sleuth", "Sleuth", "completed", "Done."},
        {"skeptic", "Skeptic", "completed", "Done."},
        {"link_tester", "Link Tester", "completed", "Done."},
        {"synthesis", "Synthesis", "completed", "Done."}};
    json ids;
    for (const auto& [name, id] : {std::pair<std::string, std::string>{"sample", std::string(32, '5')},
                                   std::pair<std::string, std::string>{"xss", std::string(32, '6')}}) {
        const json fx = read_fixture("report_" + name + ".json");
        seed_job(db, id, "phase2", phase2_steps, {{"user_input", "Who were Edward's parents?"}}, owner, "");
        user_store::complete_background_job(db, id, fx["result"], "Phase 2 completed.", fx["api_usage"]);
        ids["report_" + name] = id;
    }

    const json sample = read_fixture("report_sample.json")["result"];
    json phase1 = {
        {"goal_category", "dead_end"},
        {"auditor_timeline", sample["auditor_timeline"]},
        {"contextualist_report", sample["contextualist_report"]},
        {"interrogator_questions", sample["interrogator_questions"]},
        {"agent_prompts", json::array()},
        {"jury_warnings", json::array({{{"kind", "date-conflict"},
                                        {"message", "Two jurors read the marriage year differently."},
                                        {"snippet", "1818"},
                                        {"severity", "warning"}}})}};
    ids["phase1"] = seed_job(db, std::string(32, 'c'), "phase1", phase1_steps, {{"user_input", "q"}}, owner,
                             std::string(32, 'e'));
    user_store::complete_background_job(db, ids["phase1"], phase1, "Phase 1 completed.");

    if (active_jobs) {
        ids["running"] = seed_job(db, std::string(32, 'd'), "phase1", phase1_steps, {{"user_input", "q"}},
                                  owner, std::string(32, 'f'));
        user_store::set_background_job_status(db, ids["running"], user_store::JobStatus::RUNNING,
                                              "Reading the historical context…");
    }

    // A finished run whose saved report holds no task cards. The report has no owner, so it opens
    // for the administrator without appearing in their "My Analyses" (other tests start from an
    // empty list). Only the report test has it: the judging screen lists every saved report.
    if (test_file.filename() == "report.test.mjs") {
        json no_tasks = sample;
        no_tasks["skeptic_review"] =
            "<h3>HYP-001: Edward's household in 1819</h3><p>No record search is needed.</p>";
        no_tasks["sleuth_hypotheses"] = no_tasks["skeptic_review"];
        no_tasks["research_tasks"] = json::array();
        const std::string no_tasks_run(32, NO_TASKS_RUN);
        ids["no_tasks"] = seed_job(db, std::string(32, NO_TASKS_JOB), "phase2", phase2_steps,
                                   {{"user_input", "Where did Edward live in 1819?"}}, owner, no_tasks_run);
        user_store::complete_background_job(db, ids["no_tasks"], no_tasks, "Phase 2 completed.");
        user_store::save_final_report(db, no_tasks_run, std::nullopt, ids["no_tasks"], no_tasks,
                                      "Where did Edward live in 1819?", "multi-agents-standard",
                                      "full_research", "Edward Augustus Hanover");
        ids["no_tasks_run"] = no_tasks_run;
    }

    ids["failed"] = seed_job(db, std::string(32, 'a'), "phase2", phase2_steps,
                             {{"user_input", "q"}, {"phase1_response", phase1}}, owner, std::string(32, 'b'));
    user_store::fail_background_job(
        db, ids["failed"], "The AI service is overloaded right now. Please try again in a few minutes.");
    ids.update(seed_judging_runs(db));
    return ids;
}

// A phase 2 of the overnight tier parked at the sleuth: queued with the wait message, its batch held
// at the Anthropic fake until a test ends it (POST /fake-control/end-batches on that fake).
std::string seed_parked_job(const std::string& db, testsupport::FakeAnthropic& anthropic) {
    const auto admin = user_store::authenticate_account_code(db, ADMIN_CODE);
    const json sample = read_fixture("report_sample.json")["result"];
    const json phase1 = {{"goal_category", "dead_end"},
                         {"auditor_timeline", sample["auditor_timeline"]},
                         {"contextualist_report", sample["contextualist_report"]},
                         {"interrogator_questions", sample["interrogator_questions"]},
                         {"agent_prompts", json::array()},
                         {"jury_warnings", json::array()}};
    // Outside the daily limit, so the other tests still see the administrator's whole quota.
    const std::string run_id =
        user_store::create_usage_run(db, admin->id, "research", "full_research", "Full research",
                                     "multi-agents-pro", "HTML", "Who were Edward's parents?", false);
    const std::string id(32, '7');
    const std::vector<user_store::JobStep> steps = {
        {"sleuth", "Sleuth", "running", "Generating research hypotheses."},
        {"skeptic", "Skeptic"},
        {"link_tester", "Link Tester"},
        {"synthesis", "Synthesis"}};
    user_store::create_background_job(db, id, "phase2", steps,
                                      {{"user_input", "Who were Edward's parents?"},
                                       {"model_name", "multi-agents-pro"},
                                       {"workflow_id", "full_research"},
                                       {"phase1_response", phase1},
                                       {"user_answers", "Not yet."},
                                       {"focus_person_name", "Edward Augustus Hanover"},
                                       {"persist_report", true}},
                                      admin->id, run_id, "phase2");
    const char* wait =
        "Queued with the AI service. This usually takes an hour or two \xE2\x80\x94 you can close "
        "the program and come back to it.";
    user_store::claim_next_background_job(db, "browser-seed");
    user_store::set_background_job_status(db, id, user_store::JobStatus::RUNNING, wait);
    user_store::requeue_background_job(db, id, wait);
    const std::string custom_id = id + "_sleuth";
    const std::string batch = anthropic.add_batch(
        {{{"custom_id", custom_id},
          {"params",
           {{"model", "claude-opus-5"},
            {"max_tokens", 64000},
            {"messages", {{{"role", "user"}, {"content", "Write the research plan for Edward."}}}}}}}},
        1000000);
    user_store::record_batch_submission(db, id, "anthropic:" + batch, "anthropic", {"sleuth"},
                                        {{custom_id, "sleuth"}}, {{custom_id, "claude-opus-5"}});
    return id;
}

bool executable(const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0;
}

bool under_ci();

int skip_or_fail(const std::string& why) {
    if (under_ci()) {
        std::cerr << "browser test cannot run under CI: " << why << "\n";
        return 1;
    }
    std::cout << "SKIPPED: " << why << "\n";
    return SKIPPED;
}

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// The sub-tests the node test runner skipped ("name # reason"), read from its TAP report.
std::vector<std::string> skipped_subtests(const fs::path& tap) {
    std::vector<std::string> out;
    std::ifstream in(tap);
    static const std::regex skipped(R"(^\s*ok \d+ - (.*?) # SKIP ?(.*)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, skipped))
            out.push_back(m[1].str() + (m[2].length() ? " # " + m[2].str() : ""));
    }
    return out;
}

int passed_subtests(const fs::path& tap) {
    std::ifstream in(tap);
    static const std::regex pass(R"(^# pass (\d+)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, pass)) return std::stoi(m[1].str());
    }
    return 0;
}

// Runs node on the test file (its output is ours) and turns the runner's counts into the exit code:
// a file whose every test skipped is a skipped test (77); sub-tests skipped inside a passing file
// are named on a "browser sub-tests skipped: N" line that scripts/test.sh adds up; under CI=true any
// skip fails, since CI has every tool and the shared test data.
int run_node(const fs::path& source, const fs::path& test_file, const fs::path& work) {
    const fs::path tap = work / "results.tap";
    const std::string command = "cd '" + source.string() +
                                "' && node --test-reporter=spec --test-reporter-destination=stdout "
                                "--test-reporter=tap --test-reporter-destination='" +
                                tap.string() + "' '" + test_file.string() + "'";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) {
        std::cerr << "node did not run to completion\n";
        return 1;
    }
    const int code = WEXITSTATUS(status);
    if (code != 0) return code;
    const auto skipped = skipped_subtests(tap);
    if (skipped.empty()) return 0;
    std::cout << "browser sub-tests skipped: " << skipped.size() << "\n";
    for (const auto& name : skipped) std::cout << "  skipped: " << name << "\n";
    if (under_ci()) {
        std::cerr << "browser sub-tests may not skip under CI=true\n";
        return 1;
    }
    return passed_subtests(tap) == 0 ? SKIPPED : 0;
}

// The README's demo command, as a newcomer runs it (without its build step: the test runs after
// one): scripts/demo.sh starts the stand-ins and the server; no tile server is reached.
int run_demo(const fs::path& source, const fs::path& test_file) {
    core::TempDir dir("quillon-browser-demo");
    testsupport::ScopedEnv scoped_env;
    scoped_env.set("QUILLON_NO_BUILD", "1");
    scoped_env.set("QUILLON_BUILD_DIR", testsupport::binary_dir().string());
    scoped_env.set("GENEALOGY_ADMIN_CODE", ADMIN_CODE);
    scoped_env.set("QUILLON_MAP_TILE_URL", "");
    scoped_env.set("TMPDIR", dir.path().string());
    e2e::ChildProcess demo("/bin/bash",
                           {(source / "scripts/demo.sh").string(), "--host", "127.0.0.1", "--port", "0"});
    std::smatch m;
    const std::string line = demo.wait_for_line("listening on http://", std::chrono::seconds(60));
    if (!std::regex_search(line, m, std::regex(R"(:(\d+)$)"))) {
        std::cerr << "scripts/demo.sh did not start the service:\n"
                  << demo.out() << "\n"
                  << demo.err() << "\n";
        return 1;
    }
    const fs::path shots = testsupport::binary_dir() / "browser-screenshots";
    fs::create_directories(shots);
    scoped_env.set("QUILLON_URL", "http://127.0.0.1:" + m[1].str() + "/");
    scoped_env.set("QUILLON_TEST_ADMIN_CODE", ADMIN_CODE);
    scoped_env.set("QUILLON_SCREENSHOTS", shots.string());
    scoped_env.set("QUILLON_WORK_DIR", dir.path().string());
    scoped_env.set("QUILLON_SOURCE_DIR", source.string());
    const int code = run_node(source, test_file, dir.path());
    // demo.sh stops the server and the stand-ins on SIGTERM and removes its temporary store.
    demo.signal(SIGTERM);
    const int demo_exit = demo.wait_exit();
    if (code != 0 && code != SKIPPED)
        std::cerr << "---- scripts/demo.sh output ----\n" << demo.out() << "\n" << demo.err() << "\n";
    if (code == 0 && demo_exit != 143 && demo_exit != 0) {
        std::cerr << "scripts/demo.sh did not stop cleanly (exit " << demo_exit << ")\n"
                  << demo.err() << "\n";
        return 1;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // --demo runs the service through scripts/demo.sh; --no-active-jobs leaves the running and the
    // parked analysis out of the seeded store (a whole-store restore refuses to run while either is
    // under way).
    const std::string option = argc == 3 ? argv[1] : "";
    const bool demo = option == "--demo";
    const bool active_jobs = option != "--no-active-jobs";
    if (argc < 2 || argc > 3 || (argc == 3 && !demo && active_jobs) || std::string(argv[1]) == "--help") {
        std::cout << "usage: quillon_browser_launcher [--demo | --no-active-jobs] TEST_FILE.mjs\n"
                     "Starts quillon-server with a seeded store and the provider fakes (with --demo: through "
                     "scripts/demo.sh and its stand-ins), then runs the browser test file with node "
                     "(playwright-core, /usr/bin/chromium).\n";
        return argc == 2 ? 0 : 2;
    }
    const fs::path source = QUILLON_SOURCE_DIR;
    const fs::path test_file = fs::absolute(argv[argc - 1]);
    if (!executable("/usr/bin/chromium"))
        return skip_or_fail("/usr/bin/chromium is not installed (scripts/install-deps.sh)");
    if (!fs::exists(source / "node_modules/playwright-core/package.json"))
        return skip_or_fail("node_modules is missing (scripts/setup-web.sh)");
    if (!fs::exists(source / "static/vendor/dompurify/purify.es.mjs"))
        return skip_or_fail("static/vendor is missing (scripts/setup-web.sh)");

    if (demo) return run_demo(source, test_file);

    core::TempDir dir("quillon-browser");
    const std::string db = (dir.path() / "user_data.sqlite3").string();
    json jobs;
    try {
        jobs = seed_store(db, test_file, active_jobs);
    } catch (const std::exception& e) {
        std::cerr << "seeding the store failed: " << e.what() << "\n";
        return 1;
    }

    testsupport::FakePostmark postmark;
    testsupport::FakeGemini gemini;
    testsupport::FakeAnthropic anthropic;
    testsupport::FakeOpenAi openai;
    // Each agent gets a small answer of its own (agent_answers.json, told apart by a phrase of its
    // prompt); the sleuth and the skeptic get one hypothesis with two task cards, one for the user
    // and one Quillon can search the tree for. The web-search planner gets a plan for the newspaper
    // fake below. A question carrying SLOW_MARKER makes every answer take a while, so that a test
    // can cancel the run while it is under way.
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& entry : read_fixture("agent_answers.json"))
        answers.emplace_back(entry.at("when").get<std::string>(), entry.at("answer").get<std::string>());
    answers.emplace_back("You plan live web searches", WEB_PLAN);
    const std::string hypotheses = read_text("agent_answer.html");
    // The first context step of a question carrying FAILING_MARKER is refused as a bad request (not
    // retried); every later one is answered, so the resumed run goes through.
    auto failed_once = std::make_shared<std::atomic<bool>>(false);
    const auto refuse = [failed_once](const testsupport::RecordedRequest& req) {
        return req.body.find(FAILING_MARKER) != std::string::npos &&
               req.body.find(CONTEXTUALIST_PHRASE) != std::string::npos && !failed_once->exchange(true);
    };
    const std::string refusal = "The request was refused by the test's provider.";
    const auto text_for = [answers, hypotheses](const testsupport::RecordedRequest& req) {
        if (req.body.find(SLOW_MARKER) != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (req.body.find("REPORT TO GRADE:") != std::string::npos) return judge_answer(req.body);
        for (const auto& [when, answer] : answers) {
            if (req.body.find(when) != std::string::npos) return answer;
        }
        return hypotheses;
    };
    gemini.respond([text_for, refuse, refusal](const auto& req) {
        if (refuse(req)) return testsupport::GeminiReply::failure(400, "INVALID_ARGUMENT", refusal);
        return testsupport::GeminiReply::answer(text_for(req));
    });
    anthropic.respond([text_for, refuse, refusal](const auto& req) {
        if (refuse(req)) return testsupport::AnthropicReply::failure(400, "invalid_request_error", refusal);
        return testsupport::AnthropicReply::answer(text_for(req));
    });
    openai.respond([text_for, refuse, refusal](const auto& req) {
        if (refuse(req)) return testsupport::OpenAiReply::failure(400, "invalid_request_error", refusal);
        return testsupport::OpenAiReply::answer(text_for(req));
    });
    // The overnight queue: every batch answers after one "in progress"; the seeded parked job's waits
    // until a test ends it.
    anthropic.set_batch_script({.in_progress_polls = 1});
    openai.set_batch_script({.in_progress_polls = 1});
    anthropic.server().on("POST", "/fake-control/end-batches",
                          [&anthropic](const testsupport::RecordedRequest&) {
                              for (const auto& b : anthropic.batches()) anthropic.end_batch(b.id);
                              return testsupport::FakeResponse::json(200, "{}");
                          });
    try {
        if (active_jobs) jobs["parked"] = seed_parked_job(db, anthropic);
    } catch (const std::exception& e) {
        std::cerr << "seeding the parked job failed: " << e.what() << "\n";
        return 1;
    }

    // The public sources and the place geocoder: the newspaper search finds one page, the research
    // wiki nothing, and every place lies in Kensington.
    testsupport::FakeServer web;
    web.on("GET", "/search/pages/results/",
           testsupport::FakeResponse::json(200, read_text("newspaper_results.json")));
    web.on("GET", "/en/wiki/Special:Search",
           testsupport::FakeResponse::text(200, "<html><body></body></html>", "text/html"));
    web.on("GET", "/search", testsupport::FakeResponse::json(200, read_text("nominatim_kensington.json")));
    const std::vector<std::pair<std::string, std::string>> env = {
        {"GENEALOGY_DB_PATH", db},
        {"GENEALOGY_UPLOAD_DIR", (dir.path() / "uploads").string()},
        {"GENEALOGY_DOWNLOADS_DIR", (dir.path() / "downloads").string()},
        {"GENEALOGY_ADMIN_CODE", ADMIN_CODE},
        {"QUILLON_DATA_DIR", source.string()},
        {"QUILLON_CONFIG_DIR", dir.path().string()},
        {"QUILLON_KEYS_FILE", (dir.path() / "keys.txt").string()},
        {"QUILLON_MAP_TILE_URL", ""},  // markers only: the tests never reach a tile server
        {"POSTMARK_SERVER_TOKEN", postmark.server_token()},
        {"EMAIL_FROM_ADDRESS", "codes@quillon.test"},
        {"QUILLON_POSTMARK_BASE_URL", postmark.base_url()},
        {"GEMINI_API_KEY", gemini.api_key()},
        {"QUILLON_GEMINI_BASE_URL", gemini.base_url()},
        {"ANTHROPIC_API_KEY", anthropic.api_key()},
        {"QUILLON_ANTHROPIC_BASE_URL", anthropic.base_url()},
        {"OPENAI_API_KEY", openai.api_key()},
        {"QUILLON_OPENAI_BASE_URL", openai.base_url()},
        {"QUILLON_CHRONAM_BASE_URL", web.base_url()},
        {"QUILLON_FSWIKI_BASE_URL", web.base_url()},
        {"QUILLON_NOMINATIM_BASE_URL", web.base_url()},
        {"QUILLON_FETCH_ALLOW_HOSTS", "127.0.0.1"},
        {"JOB_WORKER_COUNT", "1"},
        {"BATCH_POLL_SECONDS", "1"},
    };
    // QUILLON_BROWSER_WITHOUT_KEYS (comma-separated key settings, set by CTest for one test file)
    // starts the server without those provider keys; the test gets their values in
    // QUILLON_FAKE_KEYS so that it can hand them to the server through keys.txt later.
    std::set<std::string> without;
    if (const char* list = std::getenv("QUILLON_BROWSER_WITHOUT_KEYS")) {
        std::stringstream names(list);
        for (std::string name; std::getline(names, name, ',');)
            if (!name.empty()) without.insert(name);
    }
    testsupport::ScopedEnv scoped_env;
    json fake_keys = json::object();
    for (const auto& [k, v] : env) {
        if (k.size() > 8 && k.compare(k.size() - 8, 8, "_API_KEY") == 0) fake_keys[k] = v;
        if (without.count(k))
            scoped_env.unset(k);
        else
            scoped_env.set(k, v);
    }

    e2e::ChildProcess server(e2e::built_program("quillon-server"), {"--host", "127.0.0.1", "--port", "0"});
    std::smatch m;
    const std::string line = server.wait_for_line("listening on http://");
    if (!std::regex_search(line, m, std::regex(R"(:(\d+)$)"))) {
        std::cerr << "quillon-server did not start:\n" << server.err() << "\n";
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + m[1].str() + "/";
    const fs::path shots = testsupport::binary_dir() / "browser-screenshots";
    fs::create_directories(shots);
    scoped_env.set("QUILLON_URL", url);
    scoped_env.set("QUILLON_TEST_ADMIN_CODE", ADMIN_CODE);
    scoped_env.set("QUILLON_SEEDED_JOBS", jobs.dump());
    scoped_env.set("QUILLON_SCREENSHOTS", shots.string());
    scoped_env.set("QUILLON_WORK_DIR", dir.path().string());
    scoped_env.set("QUILLON_SOURCE_DIR", source.string());
    scoped_env.set("QUILLON_TESTDATA", testsupport::testdata_dir().string());
    scoped_env.set("QUILLON_SLOW_MARKER", SLOW_MARKER);
    scoped_env.set("QUILLON_FAILING_MARKER", FAILING_MARKER);
    scoped_env.set("QUILLON_FAKE_KEYS", fake_keys.dump());
    scoped_env.set("QUILLON_FAKE_ANTHROPIC_URL", anthropic.base_url());

    // node inherits our output; the server's is drained afterwards (it writes little).
    const int code = run_node(source, test_file, dir.path());
    server.signal(SIGTERM);
    server.wait_exit();
    if (code != 0 && code != SKIPPED)
        std::cerr << "---- quillon-server standard error ----\n" << server.err() << "\n";
    return code;
}
