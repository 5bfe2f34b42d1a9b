// Usage runs: phase merging, resumed phases, batch filings, daily quotas per tier, statistics
// and relay metering.
#include "store/usage.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "store/db.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;
using std::chrono::hours;
using std::chrono::minutes;

// Builds a summary holding one agent run on one model, with top-level totals equal to that run's.
// For example, summary(100, 10, 0.5, "claude") gives 100 prompt and 10 completion tokens, a cost
// of 0.5, one models entry for "claude", and one agent run named "agent-claude" started at 0.
Json summary(std::int64_t prompt, std::int64_t completion, double cost, const std::string& model,
             double started_at = 0) {
    Json run = {{"agent", "agent-" + model},
                {"started_at", started_at},
                {"prompt_tokens", prompt},
                {"completion_tokens", completion},
                {"estimated_cost_usd", cost},
                {"models", Json::array({{{"model", model},
                                         {"prompt_tokens", prompt},
                                         {"completion_tokens", completion},
                                         {"estimated_cost_usd", cost}}})}};
    // The run's models array is reused as the summary's own, so both levels report the same model
    // breakdown.
    return {{"prompt_tokens", prompt},
            {"completion_tokens", completion},
            {"estimated_cost_usd", cost},
            {"models", run["models"]},
            {"agent_runs", Json::array({run})}};
}

class UsageTest : public storetest::StoreTest {
  protected:
    User ada_;
    void SetUp() override {
        StoreTest::SetUp();
        // The limits 3, 2 and 1 are read back by the quota test as the standard, middle and
        // advanced limits.
        ada_ = create_user(db_, "Ada", "ada@example.org", "", 3, 2, 1);
    }
    // Creates a run with fixed workflow fields and returns its id. counts decides whether the run
    // is created as counting toward the daily limit.
    std::string research(const std::string& model, bool counts = true) {
        return create_usage_run(db_, ada_.id, "research", "full_research", "Full research", model, "html",
                                "Who were the parents?", counts);
    }
};

TEST_F(UsageTest, MergeGroupsModelsAndOrdersAgentRuns) {
    Json a = summary(100, 10, 0.5, "claude", 30);
    Json b = summary(50, 5, 0.25, "gemini", 10);
    Json c = summary(10, 1, 0.5, "claude", 20);
    // A summary without top-level totals: its model has no name, and its agent runs are a string
    // and an object without started_at.
    Json no_name = {{"models", Json::array({{{"prompt_tokens", 7}, {"estimated_cost_usd", 0.25}}})},
                    {"agent_runs", Json::array({"not an object", {{"agent", "unstamped"}}})}};
    // A non-object element, Json("junk"), is passed as well; the expected totals show it adds
    // nothing.
    Json merged = merge_usage_summaries({a, b, c, no_name, Json("junk")});

    // Totals come from each summary's top-level fields: 100 + 50 + 10 = 160 prompt tokens and 0.5
    // + 0.25 + 0.5 = 1.25 cost. no_name's model entry (7 tokens) is not part of them.
    EXPECT_EQ(merged["prompt_tokens"], 160);
    EXPECT_EQ(merged["completion_tokens"], 16);
    EXPECT_DOUBLE_EQ(merged["estimated_cost_usd"].get<double>(), 1.25);
    // Models merge by name, and a nameless one becomes "unknown". That gives claude 100 + 10 = 110
    // tokens at 1.0, gemini 50 at 0.25, and unknown 7 at 0.25; gemini and unknown tie on cost, so
    // they sort by name.
    ASSERT_EQ(merged["models"].size(), 3u);
    // Cost descending; equal costs by name.
    EXPECT_EQ(merged["models"][0]["model"], "claude");
    EXPECT_EQ(merged["models"][0]["prompt_tokens"], 110);
    EXPECT_DOUBLE_EQ(merged["models"][0]["estimated_cost_usd"].get<double>(), 1.0);
    EXPECT_EQ(merged["models"][1]["model"], "gemini");
    EXPECT_EQ(merged["models"][2]["model"], "unknown");
    // Four runs: a, b, c and the unstamped object. The string element is dropped.
    ASSERT_EQ(merged["agent_runs"].size(), 4u);
    EXPECT_EQ(merged["agent_runs"][0]["agent"], "unstamped");  // missing started_at sorts as 0
    EXPECT_EQ(merged["agent_runs"][1]["started_at"], 10);
    EXPECT_EQ(merged["agent_runs"][2]["started_at"], 20);
    EXPECT_EQ(merged["agent_runs"][3]["started_at"], 30);
}

TEST_F(UsageTest, FailedSecondPhaseKeepsBothPhasesAndSumsThem) {
    std::string run = research("claude-standard");
    ASSERT_EQ(run.size(), 32u);
    update_usage_run(db_, run, "phase1", "completed", "phase1_completed", summary(100, 10, 0.5, "claude"));
    // After a phase1_completed update, completed_at is still null; the failed update below sets
    // it.
    EXPECT_TRUE(get_usage_run_by_run_id(db_, run)["completed_at"].is_null());
    // Moving the clock makes completed_at differ from the creation time: the fixture's start plus
    // five minutes, "2024-03-10T12:05:00Z".
    clock_->advance(minutes(5));
    update_usage_run(db_, run, "phase2", "failed", "failed", summary(40, 4, 0.25, "claude"), "Provider down");

    Json row = get_usage_run_by_run_id(db_, run);
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error_text"], "Provider down");
    EXPECT_EQ(row["completed_at"], "2024-03-10T12:05:00Z");
    // The two phases add up: 100 + 40 = 140 prompt tokens, 10 + 4 = 14 completion tokens, 0.5 +
    // 0.25 = 0.75 cost, and one agent run from each phase.
    EXPECT_EQ(row["prompt_tokens"], 140);
    EXPECT_EQ(row["completion_tokens"], 14);
    EXPECT_DOUBLE_EQ(row["total_cost_usd"].get<double>(), 0.75);
    EXPECT_EQ(row["api_usage"]["agent_runs"].size(), 2u);
    // The listing carries each phase's own status and error under phase_usage, and joins in the
    // owner's name and admin flag.
    Json listed = list_usage_runs(db_, ada_.id)[0];
    EXPECT_EQ(listed["phase_usage"]["phase1"]["status"], "completed");
    EXPECT_EQ(listed["phase_usage"]["phase2"]["status"], "failed");
    EXPECT_EQ(listed["phase_usage"]["phase2"]["error_text"], "Provider down");
    EXPECT_EQ(listed["user_name"], "Ada");
    EXPECT_EQ(listed["user_is_admin"], false);
}

TEST_F(UsageTest, ResumedPhaseReplacesTheFailedAttempt) {
    std::string run = research("claude-standard");
    update_usage_run(db_, run, "phase1", "failed", "failed", summary(500, 50, 2.0, "claude"), "Timed out");
    // Filing phase1 again replaces its failed entry instead of adding to it. The totals read 100
    // tokens and 0.5, not 600 and 2.5, and the status and error come from the new attempt.
    update_usage_run(db_, run, "phase1", "completed", "phase1_completed", summary(100, 10, 0.5, "claude"));

    Json row = get_usage_run_by_run_id(db_, run);
    EXPECT_EQ(row["status"], "phase1_completed");
    EXPECT_EQ(row["error_text"], "");
    EXPECT_EQ(row["prompt_tokens"], 100);
    EXPECT_DOUBLE_EQ(row["total_cost_usd"].get<double>(), 0.5);
    EXPECT_EQ(row["api_usage"]["agent_runs"].size(), 1u);

    // A phase without usage files a zero summary; a missing run is left alone.
    update_usage_run(db_, run, "phase2", "completed", "completed", nullptr);
    EXPECT_EQ(get_usage_run_by_run_id(db_, run)["prompt_tokens"], 100);
    // An unknown run id is ignored without throwing, and reading an unknown or empty id gives
    // null.
    EXPECT_NO_THROW(update_usage_run(db_, "missing", "phase1", "completed", "completed", nullptr));
    EXPECT_TRUE(get_usage_run_by_run_id(db_, "missing").is_null());
    EXPECT_TRUE(get_usage_run_by_run_id(db_, "").is_null());
}

TEST_F(UsageTest, TwoBatchFilingsAddUp) {
    std::string run = research("multi-agents");
    // An ordinary phase2 entry of 10 tokens and 0.125, so the run totals below can show both kinds
    // added together.
    update_usage_run(db_, run, "phase2", "running", "running", summary(10, 1, 0.125, "claude"));
    Json first = summary(100, 10, 0.5, "claude-batch", 5)["agent_runs"][0];
    Json second = summary(200, 20, 0.25, "gpt-batch", 6)["agent_runs"][0];
    EXPECT_TRUE(record_batch_agent_usage(db_, run, first));
    EXPECT_TRUE(record_batch_agent_usage(db_, run, second));
    // Rejected inputs return false: an array instead of an agent-run object, an empty run id, and
    // an id with no run.
    EXPECT_FALSE(record_batch_agent_usage(db_, run, Json::array()));
    EXPECT_FALSE(record_batch_agent_usage(db_, "", first));
    EXPECT_FALSE(record_batch_agent_usage(db_, "missing", first));

    Json listed = list_usage_runs(db_)[0];
    Json batch = listed["phase_usage"]["phase2-batch"];
    // Both filings land in one "phase2-batch" entry marked completed, with 100 + 200 = 300 tokens,
    // 0.5 + 0.25 = 0.75 cost, and two models.
    EXPECT_EQ(batch["status"], "completed");
    EXPECT_EQ(batch["api_usage"]["agent_runs"].size(), 2u);
    EXPECT_EQ(batch["api_usage"]["prompt_tokens"], 300);
    EXPECT_DOUBLE_EQ(batch["api_usage"]["estimated_cost_usd"].get<double>(), 0.75);
    EXPECT_EQ(batch["api_usage"]["models"].size(), 2u);
    // Run totals include the ordinary phase too; status is untouched by filings.
    EXPECT_EQ(listed["prompt_tokens"], 310);
    EXPECT_DOUBLE_EQ(listed["total_cost_usd"].get<double>(), 0.875);
    EXPECT_EQ(listed["status"], "running");
}

TEST_F(UsageTest, BatchFilingsAreKeyedByHandleAndRequestAndParkedUsageAddsUp) {
    std::string run = research("multi-agents-pro");
    Json filed = summary(100, 10, 0.5, "claude-opus-5", 5)["agent_runs"][0];
    filed["batch_handle"] = "anthropic:b1";
    filed["custom_id"] = "job_sleuth";
    EXPECT_TRUE(record_batch_agent_usage(db_, run, filed));
    EXPECT_TRUE(record_batch_agent_usage(db_, run, filed));  // the same result again: filed once
    Json other = filed;
    other["custom_id"] = "job_skeptic";
    // A different custom_id under the same batch_handle is filed as a new run.
    EXPECT_TRUE(record_batch_agent_usage(db_, run, other));
    Json batch = list_usage_runs(db_)[0]["phase_usage"]["phase2-batch"]["api_usage"];
    EXPECT_EQ(batch["agent_runs"].size(), 2u);
    // Two filed runs at 0.5 each give 1.0, so the repeated filing added nothing.
    EXPECT_DOUBLE_EQ(batch["estimated_cost_usd"].get<double>(), 1.0);

    // Two parked attempts of one phase add up in their own entry; the phase's own entry, written
    // by the completion later, replaces nothing of it.
    EXPECT_TRUE(add_phase_usage(db_, run, "phase2-parked", summary(20, 2, 0.25, "claude-haiku", 7)));
    EXPECT_TRUE(add_phase_usage(db_, run, "phase2-parked", summary(30, 3, 0.125, "claude-haiku", 8)));
    update_usage_run(db_, run, "phase2", "completed", "completed", summary(1, 1, 0.0625, "claude-haiku"));
    EXPECT_FALSE(add_phase_usage(db_, "missing", "phase2-parked", summary(1, 1, 1.0, "x")));
    const Json listed = list_usage_runs(db_)[0];
    const Json parked = listed["phase_usage"]["phase2-parked"]["api_usage"];
    EXPECT_EQ(parked["prompt_tokens"], 50);
    EXPECT_EQ(parked["agent_runs"].size(), 2u);
    // The batch costs 1.0, the parked attempts 0.25 + 0.125 = 0.375, and the phase2 completion
    // 0.0625. The parked prompt tokens are 20 + 30 = 50.
    EXPECT_DOUBLE_EQ(listed["total_cost_usd"].get<double>(), 1.0 + 0.375 + 0.0625);
    EXPECT_EQ(listed["status"], "completed");
}

TEST_F(UsageTest, DailyQuotasPerTier) {
    struct Case {
        std::string model;
        std::string status;  // as left by update_usage_run ("" = still running)
        bool counts;
    };
    const Case runs[] = {
        {"claude-standard", "", true},
        {"gemini-2.5-flash", "completed", true},
        {"claude-standard", "failed", true},
        {"unheard-of-option", "phase1_completed", true},
        {"claude-enhanced", "", true},
        {"multi-agents-standard", "completed", true},
        {"gemini-3.1-pro-preview-mid", "", false},  // phase 2 without a run id: never counts
        {"claude-advanced", "", true},
        {"gemini-3.1-pro-preview", "failed", true},
    };
    // Each run is created on the fixed clock's day. A non-empty status is then set through a
    // phase1 update that carries no usage.
    for (const Case& k : runs) {
        std::string id = research(k.model, k.counts);
        if (!k.status.empty()) update_usage_run(db_, id, "phase1", k.status, k.status, nullptr);
    }
    record_login_event(db_, ada_.id);
    {
        // Edited directly in the table after creation: created_day is moved to a past day and the
        // status is set to cancelled, without going through update_usage_run.
        Connection c(db_);  // a run of yesterday and a cancelled one never count
        c.run("UPDATE usage_runs SET created_day = '2000-01-01' WHERE selected_model = 'unheard-of-option'");
        c.run("UPDATE usage_runs SET status = 'cancelled' WHERE selected_model = 'multi-agents-standard'");
    }

    Json b = get_daily_prompt_usage_breakdown(db_, ada_.id);
    // Across the three tiers, four of the nine runs are counted, against the limits 3, 2 and 1 set
    // in SetUp.
    EXPECT_EQ(b["standard"], (Json{{"used", 2}, {"limit", 3}}));
    EXPECT_EQ(b["middle"], (Json{{"used", 1}, {"limit", 2}}));
    EXPECT_EQ(b["advanced"], (Json{{"used", 1}, {"limit", 1}}));

    // The primary administrator gets ADMIN_DAILY_PROMPT_LIMIT on every tier and, having no runs,
    // zero used.
    Json admin = get_daily_prompt_usage_breakdown(db_, *primary_admin_id(db_));
    for (const char* tier : {"standard", "middle", "advanced"}) {
        EXPECT_EQ(admin[tier]["limit"], ADMIN_DAILY_PROMPT_LIMIT) << tier;
        EXPECT_EQ(admin[tier]["used"], 0) << tier;
    }
    // An unknown user id must throw InvalidArgument with exactly this text. ADD_FAILURE fails the
    // test if nothing is thrown.
    try {
        get_daily_prompt_usage_breakdown(db_, 777);
        ADD_FAILURE() << "missing account accepted";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "User not found.");
    }

    // Deleting the rows gives the quota back.
    EXPECT_EQ(reset_user_usage_stats(db_, ada_.id), 10);
    EXPECT_EQ(get_daily_prompt_usage_breakdown(db_, ada_.id)["standard"]["used"], 0);
}

TEST_F(UsageTest, StatisticsAndTheOptionCutOff) {
    std::string slow = research("claude-standard");
    clock_->advance(minutes(10));
    // slow completes ten minutes after it was created and quick two minutes after. That gives an
    // average duration of (600 + 120) / 2 = 360 seconds and an average cost of (0.5 + 0.25) / 2 =
    // 0.375.
    update_usage_run(db_, slow, "phase1", "completed", "completed", summary(10, 1, 0.5, "claude"));
    std::string quick = research("claude-standard");
    clock_->advance(minutes(2));
    update_usage_run(db_, quick, "phase1", "completed", "completed", summary(10, 1, 0.25, "claude"));
    std::string unknown = research("made-up-option");
    update_usage_run(db_, unknown, "phase1", "completed", "completed", summary(10, 1, 1.0, "x"));
    std::string failed = research("claude-standard");
    update_usage_run(db_, failed, "phase1", "failed", "failed", summary(10, 1, 4.0, "x"));
    record_login_event(db_, ada_.id);

    auto mine = get_user_model_cost_stats(db_, ada_.id);
    ASSERT_EQ(mine.count("claude-standard"), 1u);
    // The failed claude-standard run is left out of the per-option statistics: two runs, not
    // three.
    EXPECT_EQ(mine["claude-standard"].run_count, 2);
    EXPECT_DOUBLE_EQ(mine["claude-standard"].avg_cost_usd, 0.375);
    EXPECT_DOUBLE_EQ(mine["claude-standard"].avg_duration_seconds, 360.0);
    EXPECT_EQ(mine.count("made-up-option"), 1u);

    auto global = get_global_ai_option_cost_stats(db_);
    // The per-user statistics list the unknown option, while the global ones do not.
    EXPECT_EQ(global.count("made-up-option"), 0u);
    EXPECT_EQ(global["claude-standard"].run_count, 2);
    EXPECT_DOUBLE_EQ(global["claude-standard"].total_cost_usd, 0.75);

    auto per_user = get_usage_stats_by_user(db_);
    EXPECT_EQ(per_user[ada_.id].runs, 4);  // every status, the login excluded
    // 0.5 + 0.25 + 1.0 + 4.0 = 5.75, so per-user cost includes the failed run and the unknown
    // option.
    EXPECT_DOUBLE_EQ(per_user[ada_.id].cost_usd, 5.75);
    // The fixture's start plus the twelve minutes advanced so far.
    EXPECT_EQ(get_last_activity_by_user(db_)[ada_.id], "2024-03-10T12:12:00Z");

    clock_->advance(hours(1));
    std::string cutoff = reset_ai_option_stats(db_);
    EXPECT_EQ(cutoff, get_ai_option_stats_reset_at(db_));
    // The cutoff is one hour later, at 13:12, and carries a fractional second, so only its prefix
    // is compared.
    EXPECT_EQ(cutoff.rfind("2024-03-10T13:12:00.", 0), 0u) << cutoff;
    EXPECT_TRUE(get_global_ai_option_cost_stats(db_).empty());
    // The reset hides older runs from the per-option statistics only; the per-user totals still
    // hold all four.
    EXPECT_EQ(get_usage_stats_by_user(db_)[ada_.id].runs, 4);  // per-user totals keep them

    clock_->advance(minutes(1));
    std::string later = research("claude-standard");
    update_usage_run(db_, later, "phase1", "completed", "completed", summary(1, 1, 0.125, "claude"));
    EXPECT_EQ(get_global_ai_option_cost_stats(db_)["claude-standard"].run_count, 1);
}

TEST_F(UsageTest, GedcomMetaKeepsItsKeyOrderAndJudgeableRunsJoinTheirUsage) {
    // ordered_json keeps insertion order, which the stored text below must preserve;
    // nlohmann::json would sort the keys.
    nlohmann::ordered_json meta;
    meta["filename"] = "Müller.ged";
    meta["file_size_bytes"] = 1234;
    meta["person_count"] = 10;
    meta["family_count"] = 4;
    std::string run =
        create_usage_run(db_, ada_.id, "research", "w", "W", "multi-agents-pro", "", "", true, meta);
    EXPECT_EQ(get_usage_run_by_run_id(db_, run)["gedcom_meta_json"],
              "{\"filename\": \"M\\u00fcller.ged\", \"file_size_bytes\": 1234, \"person_count\": 10, "
              "\"family_count\": 4}");
    EXPECT_EQ(list_usage_runs(db_)[0]["gedcom_meta"]["person_count"], 10);

    {
        Connection c(db_);
        c.run(
            "INSERT INTO final_reports (run_id, report_json, selected_model, created_at, focus_person_name) "
            "VALUES (?, '{}', 'multi-agents-pro', 2, 'Anna')",
            run);
        // Reports whose run has no usage row, one with a non-multi-agent option, and one whose
        // option a LIKE pattern using "_" as a wildcard would match.
        c.run(
            "INSERT INTO final_reports (run_id, report_json, selected_model, created_at) VALUES "
            "('orphan', '{}', 'multi-agents', 3), ('other', '{}', 'claude-standard', 4), "
            "('tricky', '{}', 'multiXagents', 5)");
    }
    Json runs = list_judgeable_runs(db_);
    // Two runs remain. orphan, whose report has created_at 3, comes before the run with created_at
    // 2, and orphan's usage fields are null because no usage row exists for it.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["run_id"], "orphan");
    EXPECT_TRUE(runs[0]["status"].is_null());
    EXPECT_TRUE(runs[0]["total_cost_usd"].is_null());
    EXPECT_EQ(runs[1]["focus_person_name"], "Anna");
    EXPECT_EQ(runs[1]["status"], "running");
    // The prefix "multi_" finds nothing, so "_" is matched as a literal character. A limit of 1
    // returns one run.
    EXPECT_EQ(list_judgeable_runs(db_, "multi_", 80).size(), 0u);  // "_" is literal, not a wildcard
    EXPECT_EQ(list_judgeable_runs(db_, "multi-agents", 1).size(), 1u);
}

TEST_F(UsageTest, RelayMeteringAndBudgets) {
    // An 80-character feature and a 600-character prompt, which the checks below expect to be
    // stored shortened.
    record_general_ai_call(db_, ada_.id, "claude", "fast", "claude-x", std::string(80, 'f'), "completed", 10,
                           20, 0.25, std::string(600, 'p'));
    record_general_ai_call(db_, ada_.id, "openai", "", "gpt-x", "letters", "failed", 10, 0, 0.125);
    User bob = create_user(db_, "Bob", "");
    record_general_ai_call(db_, bob.id, "gemini", "", "g", "", "completed", 1, 1, 1.0);
    // Ada's two calls, 0.25 + 0.125, count whatever their status, and Bob's 1.0 does not. A day
    // later the same calls are no longer today's.
    EXPECT_DOUBLE_EQ(get_general_ai_spend_today(db_, ada_.id), 0.375);  // the failed call counts too
    clock_->advance(hours(24));
    EXPECT_DOUBLE_EQ(get_general_ai_spend_today(db_, ada_.id), 0.0);

    // A limit of 0 returns a single call, Bob's, the last one recorded.
    Json calls = list_general_ai_calls(db_, 0);  // clamped to 1
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["user_name"], "Bob");
    calls = list_general_ai_calls(db_, 1000);
    ASSERT_EQ(calls.size(), 3u);
    // calls[2] is Ada's first call: its feature is cut to 64 characters and its prompt preview to
    // 500.
    EXPECT_EQ(calls[2]["feature"].get<std::string>().size(), 64u);
    EXPECT_EQ(calls[2]["prompt_preview"].get<std::string>().size(), 500u);
    EXPECT_EQ(calls[2]["account_code"], ada_.account_code);

    // A metering failure never reaches the caller.
    testing::internal::CaptureStderr();
    // 424242 names no account. The call still returns normally, and only a message on stderr
    // reports the failed row.
    record_general_ai_call(db_, 424242, "claude", "", "m", "", "completed", 1, 1, 0.1);  // no such account
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[general_ai] FAILED to record metering row: "),
              std::string::npos);

    // Pairs of given and stored budgets: 75 is stored as 50 and -1 as 0, while 2.5 and 0 are kept.
    const std::pair<double, double> budgets[] = {{75, 50}, {-1, 0}, {2.5, 2.5}, {0, 0}};
    for (auto [given, stored] : budgets) {
        set_user_general_ai_budget(db_, ada_.id, given);
        EXPECT_DOUBLE_EQ(get_user_by_id(db_, ada_.id)->general_ai_daily_budget_usd, stored) << given;
    }
}

TEST_F(UsageTest, DeletingRuns) {
    std::string a = research("claude-standard");
    research("claude-standard");
    EXPECT_TRUE(delete_usage_run(db_, a));
    EXPECT_FALSE(delete_usage_run(db_, a));
    EXPECT_EQ(list_usage_runs(db_).size(), 1u);
    // Returns the number of rows removed, here the one run left.
    EXPECT_EQ(reset_all_usage_stats(db_), 1);
    EXPECT_TRUE(list_usage_runs(db_).empty());
}

TEST_F(UsageTest, AnalysisRunsLeaveActivityRowsOut) {
    const std::string older = research("claude-standard");
    clock_->advance(std::chrono::seconds(5));
    const std::string newer = research("gemini-2.5-flash");
    clock_->advance(std::chrono::seconds(5));
    record_login_event(db_, ada_.id);  // the newest row, but not an analysis
    const User bob = create_user(db_, "Bob", "bob@example.org");
    create_usage_run(db_, bob.id, "research", "full_research", "Full research", "claude-standard", "html",
                     "q");

    EXPECT_EQ(list_usage_runs(db_, ada_.id).size(), 3u);
    const Json runs = list_analysis_usage_runs(db_, ada_.id);
    ASSERT_EQ(runs.size(), 2u);
    // Newest first, with the newer login row left out.
    EXPECT_EQ(runs[0]["run_id"], newer);
    EXPECT_EQ(runs[1]["run_id"], older);
    // The limit applies after the login is excluded, so limit 1 still returns the newer analysis.
    EXPECT_EQ(list_analysis_usage_runs(db_, ada_.id, 1)[0]["run_id"], newer);  // the limit counts analyses
    // Without a user id, all analyses are listed: Ada's two and Bob's one.
    EXPECT_EQ(list_analysis_usage_runs(db_).size(), 3u);
}

}  // namespace
