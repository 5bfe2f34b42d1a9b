// notebook_bench — GET /api/research-tasks/notebook for a user with 10,000 open tasks over 500 runs
// (20 task cards per run, priorities mixed, each run with its saved report), answered by the service
// in-process: store read, the analyses the tasks belong to, JSON body and all. Prints the median and
// worst of the timed requests; the target is under 50 ms.
//
// Usage: notebook_bench [--runs N] [--tasks-per-run N] [--requests N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/log.h"
#include "http/app.h"
#include "service/context.h"
#include "service/service_app.h"
#include "store/reports.h"
#include "store/users.h"

int main(int argc, char** argv) {
    int runs = 500, per_run = 20, requests = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--tasks-per-run")) per_run = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
    }
    core::TempDir dir{"notebook_bench"};
    service::ServiceSettings s = service::settings_inside(dir.path());
    s.admin_code = "BENCHADMIN1";
    service::ServiceApp app = service::build_service(std::move(s));
    const std::string& db = app.context->db_path;
    const auto user = user_store::create_user(db, "Reader", "", "", 10, 5, 2);
    const std::string token = user_store::create_session(db, user.id);

    const char* priorities[] = {"Low", "Medium", "High", "Medium"};
    const auto fill_start = std::chrono::steady_clock::now();
    for (int r = 0; r < runs; ++r) {
        nlohmann::json tasks = nlohmann::json::array();
        for (int t = 0; t < per_run; ++t) {
            tasks.push_back({{"position", t + 1},
                             {"priority", priorities[(r + t) % 4]},
                             {"task_kind", t % 2 ? "web_fetch" : "manual_user_action"},
                             {"task_text", "Search the parish registers of run " + std::to_string(r) +
                                               " for the baptism of child " + std::to_string(t)},
                             {"url", "https://archive.org/details/register-" + std::to_string(r)},
                             {"steps", nlohmann::json::array({"Open the register", "Read 1840-1850"})}});
        }
        user_store::create_research_tasks(db, "run-" + std::to_string(r), user.id, tasks);
        // Each run's saved report names its person and question in the notebook's answer.
        nlohmann::json report{{"synthesis_summary", "<p>Summary of run " + std::to_string(r) + "</p>"}};
        user_store::save_final_report(db, "run-" + std::to_string(r), user.id, "job-" + std::to_string(r),
                                      report, "Who were the parents of child " + std::to_string(r) + "?",
                                      "multi-agents-standard", "full_research",
                                      "Person " + std::to_string(r));
    }
    const double fill_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

    std::vector<double> ms;
    std::size_t count = 0;
    std::string first_priority;
    for (int i = 0; i < requests + 1; ++i) {
        http::Headers headers{{"Authorization", "Bearer " + token}};
        http::Request req("GET", "/api/research-tasks/notebook", "", std::move(headers));
        req.client_address = "10.0.0.1";
        const auto t0 = std::chrono::steady_clock::now();
        http::Response res = app.outer->handle(req);
        res.collect();
        const double elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (res.status != 200) {
            std::fprintf(stderr, "notebook answered %d: %s\n", res.status, res.body.c_str());
            return 1;
        }
        if (i == 0) {  // the first request warms the connection and statement caches
            const auto body = nlohmann::json::parse(res.body);
            count = body["tasks"].size();
            first_priority = body["tasks"].empty() ? "" : body["tasks"][0]["priority"].get<std::string>();
            continue;
        }
        ms.push_back(elapsed);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("notebook: %d open tasks over %d runs (filled in %.1f s)\n", runs * per_run, runs, fill_s);
    std::printf("answer: %zu entries, first priority %s\n", count, first_priority.c_str());
    std::printf("%d requests: median %.2f ms, worst %.2f ms (target < 50 ms)\n", requests, ms[ms.size() / 2],
                ms.back());
    return 0;
}
