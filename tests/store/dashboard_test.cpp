// The administrators' dashboard: a window limits runs and finished jobs while account counts and
// live job counts stay whole; breakdowns by mode, model and agent.
#include "store/dashboard.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/jobs.h"
#include "store/usage.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

// Every run and job in these tests belongs to Ada.
class DashboardTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ada_ = create_user(db_, "Ada", "ada@example.org");
    }
    User ada_;

    // Records one completed research run with 100 prompt tokens, 10 completion tokens, a single
    // model carrying the whole cost, and the given per-agent entries.
    void run(const std::string& model, double cost, const Json& agents) {
        const std::string id = create_usage_run(db_, ada_.id, "research", "full_research", "Full research",
                                                "claude-standard", "html", "q");
        Json usage = {{"prompt_tokens", 100},
                      {"completion_tokens", 10},
                      {"estimated_cost_usd", cost},
                      {"models", Json::array({{{"model", model},
                                               {"prompt_tokens", 100},
                                               {"completion_tokens", 10},
                                               {"estimated_cost_usd", cost}}})},
                      {"agent_runs", agents}};
        update_usage_run(db_, id, "phase1", "completed", "completed", usage);
    }
    // Creates a queued job with one step, owned by Ada.
    std::string job(const std::string& id) {
        return create_background_job(db_, id, "phase1", {{.id = "s", .name = "Step"}}, Json::object(),
                                     ada_.id);
    }
};

TEST_F(DashboardTest, AWindowLimitsRunsAndFinishedJobsOnly) {
    const User off = create_user(db_, "Off", "off@example.org");
    // Off is updated with the last argument false; the summary below counts Off in total_users but
    // not in active_users.
    update_user(db_, off.id, "Off", "off@example.org", "", 10, "simple", false);

    // Two hours ago: a run and a completed job.
    run("old-model", 1.0, Json::array({{{"agent", "router"}, {"estimated_cost_usd", 1.0}}}));
    job("old");
    // The job is claimed before it completes so it has a start time; completing it 40 seconds
    // later gives a 40-second duration.
    claim_next_background_job(db_, "w");
    clock_->advance(std::chrono::seconds(40));
    complete_background_job(db_, "old", Json::object(), "done");
    // Two hours pass, which puts the first run and job outside a one-hour window.
    clock_->advance(std::chrono::hours(2));

    // Within the last hour.
    run("gemini", 0.5,
        Json::array({{{"agent", "auditor"}, {"prompt_tokens", 7}, {"estimated_cost_usd", 0.2}},
                     {{"agent", "router"}, {"estimated_cost_usd", 0.3}}}));
    run("claude", 2.0, Json::array({{{"agent", "router"}, {"estimated_cost_usd", 2.0}}}));
    // This job takes 10 seconds from claim to completion.
    job("done");
    claim_next_background_job(db_, "w");
    clock_->advance(std::chrono::seconds(10));
    complete_background_job(db_, "done", Json::object(), "done");
    job("failed");
    claim_next_background_job(db_, "w");
    fail_background_job(db_, "failed", "boom");
    // Claimed and never finished, so it counts as an active job.
    job("running");
    claim_next_background_job(db_, "w");
    // Two recorded batch submissions make this job count as waiting on a batch, with 2 pending
    // submissions.
    job("batch");
    claim_next_background_job(db_, "w");
    record_batch_submission(db_, "batch", "h1", "anthropic", {"sleuth"}, Json::object());
    record_batch_submission(db_, "batch", "h2", "anthropic", {"skeptic"}, Json::object());
    // Never claimed, so it stays queued.
    job("queued");

    // The window is given in seconds.
    const Json hour = get_admin_dashboard_data(db_, 3600.0);
    const Json& s = hour["summary"];
    EXPECT_EQ(s["total_users"], 3);  // the administrator, Ada and the disabled account
    EXPECT_EQ(s["active_users"], 2);
    EXPECT_EQ(s["recent_runs"], 2);
    // 200 prompt tokens from the two runs inside the hour; the cost is 0.5 + 2.0 = 2.5.
    EXPECT_EQ(s["prompt_tokens"], 200);
    EXPECT_DOUBLE_EQ(s["total_cost_usd"].get<double>(), 2.5);
    EXPECT_EQ(s["active_jobs"], 1);
    EXPECT_EQ(s["queued_jobs"], 1);
    EXPECT_EQ(s["batch_waiting_jobs"], 1);
    EXPECT_EQ(s["batch_pending_submissions"], 2);
    EXPECT_EQ(s["jobs_completed_window"], 1);
    EXPECT_EQ(s["jobs_failed_window"], 1);
    // Only the 10-second job completed inside the window.
    EXPECT_DOUBLE_EQ(s["jobs_avg_seconds"].get<double>(), 10.0);

    // Models and modes by cost; agents by their first position, runs counting agent runs.
    ASSERT_EQ(hour["models"].size(), 2u);
    // claude (2.0) ranks above gemini (0.5); old-model falls outside the window.
    EXPECT_EQ(hour["models"][0]["model"], "claude");
    EXPECT_EQ(hour["modes"][0]["mode"], "research");
    EXPECT_EQ(hour["modes"][0]["runs"], 2);
    ASSERT_EQ(hour["agents"].size(), 2u);
    // auditor comes first because it is at index 0 in the gemini run. router appears in 2 agent
    // runs costing 0.3 + 2.0 = 2.3.
    EXPECT_EQ(hour["agents"][0]["agent"], "auditor");
    EXPECT_EQ(hour["agents"][0]["order"], 0);
    EXPECT_EQ(hour["agents"][1]["agent"], "router");
    EXPECT_EQ(hour["agents"][1]["runs"], 2);
    EXPECT_DOUBLE_EQ(hour["agents"][1]["total_cost_usd"].get<double>(), 2.3);
    EXPECT_EQ(hour["usage_history"].size(), 2u);

    Json ada_row;
    for (const auto& u : hour["users"]) {
        if (u["id"] == ada_.id) ada_row = u;
    }
    EXPECT_EQ(ada_row["total_runs"], 2);
    // Counts all three of Ada's runs, including the one outside the hour window.
    EXPECT_EQ(ada_row["prompts_used_today"], 3);
    EXPECT_TRUE(hour["settings"].contains("announcement_banner_message"));

    // Without a window: 3 runs, and 2 completed jobs averaging (40 + 10) / 2 = 25 seconds. Account
    // and live-job counts match the windowed result.
    const Json all = get_admin_dashboard_data(db_);
    EXPECT_EQ(all["summary"]["recent_runs"], 3);
    EXPECT_EQ(all["summary"]["jobs_completed_window"], 2);
    EXPECT_DOUBLE_EQ(all["summary"]["jobs_avg_seconds"].get<double>(), 25.0);
    EXPECT_EQ(all["summary"]["active_jobs"], 1);
    EXPECT_EQ(all["summary"]["total_users"], 3);
}

}  // namespace
