// batch_poll_bench — the cost of one batch poll while many runs wait at the providers.
//
// Fills a store with N parked jobs (half waiting on an Anthropic batch, half on an OpenAI batch,
// every batch still running at the provider fakes on 127.0.0.1), then runs the worker loop's batch
// poll over them R times. Prints the wall and CPU time of each poll and the provider requests it
// made. Target: one request per submission and under 1 s for 200 parked jobs. The exit code is 1
// when a poll made more or fewer requests than there are submissions, or changed a job.
//
// Usage: batch_poll_bench [--jobs 200] [--rounds 5]
#include <sys/resource.h>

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
#include "llm/provider_batch.h"
#include "service/batch_jobs.h"
#include "service/job_engine.h"
#include "store/jobs.h"
#include "store/schema.h"
#include "support/provider_fakes.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: batch_poll_bench [--jobs 200] [--rounds 5]\n");
            return 0;
        }
    }
    const int jobs = arg_int(argc, argv, "--jobs", 200);
    const int rounds = arg_int(argc, argv, "--rounds", 5);
    core::set_log_level("warn");

    testsupport::ScopedEnv env;
    testsupport::ProviderFakes fakes;
    fakes.point_gateway_here(env);
    fakes.claude.set_batch_script({.in_progress_polls = 1000000});
    fakes.openai.set_batch_script({.in_progress_polls = 1000000});

    core::TempDir dir("batch-poll-bench");
    const std::string db = (dir.path() / "user_data.sqlite3").string();
    user_store::init_user_store(db, "");
    auto engine = std::make_shared<service::JobEngine>(service::JobEngineConfig{db, 1});

    std::printf("      -> parking %d jobs on provider batches...\n", jobs);
    for (int i = 0; i < jobs; ++i) {
        const std::string job =
            engine->create_job("phase2", {{"sleuth", "Sleuth"}}, nlohmann::json::object());
        user_store::claim_next_background_job(db, "bench");
        provider_batch::BatchItem item;
        item.custom_id = provider_batch::batch_custom_id(job, "sleuth");
        item.agent = "sleuth";
        item.prompt = "Write the research plan.";
        item.model_name = i % 2 == 0 ? "claude-opus-5:thinking:medium" : "gpt-5.6-terra:medium";
        const std::string handle = provider_batch::submit_batch({item});
        user_store::record_batch_submission(db, job, handle, handle.substr(0, handle.find(':')), {"sleuth"},
                                            {{item.custom_id, "sleuth"}});
        user_store::requeue_background_job(db, job, service::BATCH_WAIT_MESSAGE);
    }

    // Inside a running service: its workers hold the store open (nothing here is claimable).
    engine->start_workers();
    bool ok = true;
    double worst = 0;
    for (int r = 1; r <= rounds; ++r) {
        const std::size_t before =
            fakes.claude.batch_requests().size() + fakes.openai.batch_requests().size();
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const service::BatchPollReport report = service::poll_batch_submissions(*engine);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        const std::size_t requests =
            fakes.claude.batch_requests().size() + fakes.openai.batch_requests().size() - before;
        worst = std::max(worst, wall);
        std::printf("poll %d: %d pending, %d still queued, %zu provider requests, %.3f s wall, %.3f s CPU\n",
                    r, report.pending, report.still_queued, requests, wall, cpu);
        if (requests != static_cast<std::size_t>(jobs) || report.still_queued != jobs) ok = false;
    }
    std::printf(
        "slowest poll of %d parked jobs: %.3f s (target: under 1 s, one request per submission: %s)\n", jobs,
        worst, ok ? "yes" : "NO");
    engine->stop();
    return ok ? 0 : 1;
}
