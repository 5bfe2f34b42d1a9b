// Prices, usage maps, agent-run records and their hand-over between threads.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/thread_pool.h"
#include "llm/errors.h"
#include "llm/hooks.h"
#include "llm/pricing.h"
#include "llm/usage.h"

namespace {

// Every test in this fixture starts and ends with an empty thread usage map and an empty prompt
// log, so sums and counts read back by one test never include another test's calls made on the
// same thread.
class AccountingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        llm::reset_current_usage();
        llm::reset_prompt_log();
    }
    void TearDown() override {
        llm::reset_current_usage();
        llm::reset_prompt_log();
    }
};

// One pricing expectation: a model name, token counts for each side of the call, and the two
// rates, in dollars per million tokens, that the call is expected to be billed at.
struct CostCase {
    const char* model;
    long long prompt;
    long long completion;
    double prompt_rate;
    double completion_rate;
};

TEST(PricingTest, CallCostUsesTheRightRates) {
    // The rows cover both sides of each threshold and two names with no table row. The unknown
    // name and the suffixed name both fall back to 0.075 / 0.3, so a ":thinking" suffix gets no
    // price of its own.
    const CostCase cases[] = {
        {"gemini-2.5-pro", 200000, 1000, 1.25, 10},  // at the threshold: lower rates
        {"gemini-2.5-pro", 200001, 1000, 2.5, 15},   // one above: upper rates for both parts
        {"gemini-1.5-flash", 128000, 10, 0.075, 0.3},
        {"gemini-1.5-flash", 128001, 10, 0.15, 0.6},
        {"claude-sonnet-5", 1000, 2000, 3, 15},
        {"gpt-5.4-mini", 5000, 700, 0.75, 4.5},
        {"claude-3-haiku-20240307", 4, 4, 0.25, 1.25},
        {"no-such-model", 1'000'000, 1'000'000, 0.075, 0.3},
        {"claude-sonnet-5:thinking", 1'000'000, 0, 0.075, 0.3},  // suffixes are not priced
    };
    for (const auto& c : cases) {
        // The expected cost is built independently of the code under test. For the first row:
        // 200000 / 1e6 * 1.25 + 1000 / 1e6 * 10 = 0.25 + 0.01 = 0.26.
        const double expected = c.prompt / 1e6 * c.prompt_rate + c.completion / 1e6 * c.completion_rate;
        EXPECT_DOUBLE_EQ(llm::estimate_call_cost(c.model, c.prompt, c.completion), expected)
            << c.model << " " << c.prompt;
    }
}

TEST(PricingTest, TableRowsAndDefault) {
    ASSERT_NE(llm::find_model_price("gpt-5.6-terra"), nullptr);
    // The rate fields are dereferenced, so a table row holds them as optional values rather than
    // plain numbers.
    EXPECT_EQ(*llm::find_model_price("gpt-5.6-terra")->prompt_rate, 2.0);
    EXPECT_EQ(*llm::find_model_price("gpt-5.6-terra")->completion_rate, 12.0);
    ASSERT_NE(llm::find_model_price("gemini-3.1-pro-preview"), nullptr);
    EXPECT_EQ(*llm::find_model_price("gemini-3.1-pro-preview")->completion_rate_above_threshold, 18.0);
    // A name carrying suffixes is not a table row of its own: the lookup returns null instead of
    // finding the base model.
    EXPECT_EQ(llm::find_model_price("claude-sonnet-5:thinking:medium"), nullptr);
    EXPECT_EQ(llm::flat_input_rate("claude-opus-4-1"), 15.0);
    // gemini-2.5-pro is priced by threshold, so it has no single flat input rate and gets the
    // default, just as an unknown name does.
    EXPECT_EQ(llm::flat_input_rate("gemini-2.5-pro"), llm::DEFAULT_PROMPT_RATE);  // threshold-priced
    EXPECT_EQ(llm::flat_input_rate("unknown"), llm::DEFAULT_PROMPT_RATE);
}

TEST(PricingTest, PricingSummaries) {
    // An unknown model's summary holds only the flag. A known one adds its rates, and the
    // threshold fields appear only for threshold-priced models.
    EXPECT_EQ(llm::pricing_summary("no-such-model"), (nlohmann::json{{"pricing_known", false}}));
    EXPECT_EQ(llm::pricing_summary("o3"),
              (nlohmann::json{{"pricing_known", true}, {"prompt_rate", 2.0}, {"completion_rate", 8.0}}));
    EXPECT_EQ(llm::pricing_summary("gemini-1.5-pro"),
              (nlohmann::json{{"pricing_known", true},
                              {"prompt_rate", 1.25},
                              {"completion_rate", 5.0},
                              {"threshold_tokens", 200000},
                              {"prompt_rate_above_threshold", 2.5},
                              {"completion_rate_above_threshold", 10.0}}));
}

TEST_F(AccountingTest, RecordingReachesThreadMapAndProcessTotals) {
    const auto before = llm::token_usage_totals();
    // Process totals are not cleared by the fixture and keep earlier tests' calls, so the call
    // count is compared against a snapshot taken here.
    const long long before_calls = before.count("acct-model") ? before.at("acct-model").call_count : 0;
    llm::record_token_usage("acct-model", 100, 20, 0.5, 30);
    llm::record_token_usage("acct-model", 1, 2, 0.25);

    const auto mine = llm::capture_thread_usage();
    ASSERT_EQ(mine.count("acct-model"), 1u);
    const auto& e = mine.at("acct-model");
    EXPECT_EQ(e.prompt, 101);
    EXPECT_EQ(e.completion, 22);
    // The per-call costs add up: 0.5 + 0.25 = 0.75. The second call passes no latency, so the
    // latency total stays 30.
    EXPECT_DOUBLE_EQ(e.estimated_cost_usd, 0.75);
    EXPECT_EQ(e.total_latency_ms, 30);
    EXPECT_EQ(e.call_count, 2);
    EXPECT_EQ(llm::token_usage_totals().at("acct-model").call_count, before_calls + 2);

    // Another thread's calls count in the totals but never in this thread's map.
    std::thread([] { llm::record_token_usage("acct-other-thread", 5, 5, 0.1); }).join();
    // A call made on another thread reaches the process totals but not this thread's map, because
    // the thread map is per thread.
    EXPECT_EQ(llm::capture_thread_usage().count("acct-other-thread"), 0u);
    EXPECT_EQ(llm::token_usage_totals().count("acct-other-thread"), 1u);

    std::ostringstream out;
    llm::print_total_cost(out);
    EXPECT_NE(out.str().find("acct-model"), std::string::npos);
    EXPECT_NE(out.str().find("Total estimated cost: $"), std::string::npos);
}

TEST_F(AccountingTest, SummariesSortModelsAndDefaultToTheThreadMap) {
    const auto empty = llm::get_usage_summary(llm::UsageMap{});
    EXPECT_EQ(empty.prompt_tokens, 0);
    EXPECT_EQ(empty.completion_tokens, 0);
    EXPECT_EQ(empty.estimated_cost_usd, 0.0);
    EXPECT_TRUE(empty.models.empty());
    // A summary built from an explicit map carries no agent_runs key. The current-thread summary
    // checked below does carry it, even when it is empty.
    EXPECT_FALSE(llm::to_json(empty).contains("agent_runs"));

    llm::record_token_usage("zeta", 10, 1, 0.1, 5);
    llm::record_token_usage("alpha", 20, 2, 0.2, 7);
    // With no argument the summary reads this thread's map. Models come back in name order, alpha
    // before zeta, even though zeta was recorded first.
    const auto s = llm::get_usage_summary();
    ASSERT_EQ(s.models.size(), 2u);
    EXPECT_EQ(s.models[0].model, "alpha");
    EXPECT_EQ(s.models[1].model, "zeta");
    EXPECT_EQ(s.prompt_tokens, 30);
    EXPECT_EQ(s.total_latency_ms, 12);
    // 0.1 + 0.2 is not exactly 0.3 in doubles, hence the tolerance.
    EXPECT_NEAR(s.estimated_cost_usd, 0.3, 1e-12);

    llm::UsageMap other{{"solo", llm::UsageEntry{1, 1, 0.01, 1, 1}}};
    EXPECT_EQ(llm::get_usage_summary(other).models.size(), 1u);

    const auto current = llm::to_json(llm::get_current_usage_summary());
    ASSERT_TRUE(current.contains("agent_runs"));
    EXPECT_TRUE(current["agent_runs"].empty());
}

TEST_F(AccountingTest, UsageMapJsonTreatsMissingCountersAsZero) {
    // Entries that are not objects, like m2, are dropped. Missing counters, like m1's completion
    // and m3's tokens, read as zero.
    const auto map = llm::usage_map_from_json(nlohmann::json::parse(
        R"({"m1": {"prompt": 7, "estimated_cost_usd": 0.5}, "m2": "junk", "m3": {"call_count": 2}})"));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("m1").prompt, 7);
    EXPECT_EQ(map.at("m1").completion, 0);
    EXPECT_EQ(map.at("m3").call_count, 2);
    llm::merge_thread_usage(map);
    // Merging adds to the thread map instead of replacing it: two merges of m1's 7 prompt tokens
    // give 14.
    llm::merge_thread_usage(map);
    EXPECT_EQ(llm::capture_thread_usage().at("m1").prompt, 14);
    // The cost survives a round trip through JSON unchanged.
    EXPECT_EQ(llm::usage_map_from_json(llm::usage_map_to_json(map)).at("m1").estimated_cost_usd, 0.5);
}

TEST_F(AccountingTest, TrackedAgentRecordsItsOwnDelta) {
    // Spent before the tracked run starts, so the run's totals below leave it out: 450 prompt
    // tokens, not 1450.
    llm::record_token_usage("claude-sonnet-5", 1000, 1000, 1.0);  // spent before: not this agent's
    std::string inside;
    const int result = llm::track_agent_run("contextualist", "", [&] {
        inside = llm::current_agent_name();
        llm::record_token_usage("claude-sonnet-5", 100, 10, 0.5);
        // Here claude-sonnet-5 and gpt-4o cost the same 0.5, and gpt-4o wins the tie by having
        // more prompt tokens (300 against 100), so the run is named after it.
        llm::record_token_usage("gpt-4o", 300, 5, 0.5);  // same cost, more prompt tokens: wins the tie
        llm::record_token_usage("gemini-2.5-flash", 50, 5, 0.001);
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(inside, "contextualist");
    // The agent name is restored to empty once the tracked function returns.
    EXPECT_EQ(llm::current_agent_name(), "");

    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& r = runs[0];
    EXPECT_EQ(r.agent, "contextualist");
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.model, "gpt-4o");
    // The totals cover only calls made inside the run: prompt 100 + 300 + 50 = 450, completion 10
    // + 5 + 5 = 20, cost 0.5 + 0.5 + 0.001 = 1.001.
    EXPECT_EQ(r.prompt_tokens, 450);
    EXPECT_EQ(r.completion_tokens, 20);
    EXPECT_NEAR(r.estimated_cost_usd, 1.001, 1e-12);
    ASSERT_EQ(r.models.size(), 3u);
    EXPECT_EQ(r.models[0].model, "claude-sonnet-5");
    EXPECT_EQ(r.models[0].prompt_tokens, 100);
    EXPECT_EQ(r.models[0].call_count, 1);
    EXPECT_FALSE(r.error_text.has_value());
    const auto j = llm::to_json(r);
    EXPECT_FALSE(j.contains("error_text"));
    // The per-model breakdown survives a round trip through JSON.
    EXPECT_EQ(llm::agent_run_from_json(j).models.size(), 3u);
}

TEST_F(AccountingTest, AgentWithoutCallsKeepsTheNamedModel) {
    // A run with no calls keeps the model it was given, and an empty one when none was given. Runs
    // are listed in the order they finished.
    llm::track_agent_run("interrogator", "claude-opus-5", [] {});
    llm::track_agent_run("router", "", [] {});
    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].model, "claude-opus-5");
    EXPECT_EQ(runs[0].prompt_tokens, 0);
    EXPECT_TRUE(runs[0].models.empty());
    EXPECT_EQ(runs[1].model, "");
}

TEST_F(AccountingTest, DurationAndStartComeFromTheClock) {
    auto clock = std::make_shared<core::ManualClock>(core::from_epoch_seconds(1'700'000'000.0));
    core::ScopedClock scoped(clock);
    // The run reads time through the scoped manual clock, so a 2500 ms advance inside the body
    // becomes the run's duration exactly, and its start is the clock's starting value.
    llm::track_agent_run("synthesis", "m", [&] { clock->advance(std::chrono::milliseconds(2500)); });
    const auto r = llm::get_current_agent_runs().at(0);
    EXPECT_EQ(r.duration_ms, 2500);
    EXPECT_DOUBLE_EQ(r.started_at, 1'700'000'000.0);
}

TEST_F(AccountingTest, FailuresAndSuspensionsAreRecordedAndPassOn) {
    const std::string long_message(800, 'x');
    // The body's exception passes through track_agent_run unchanged after the run is recorded as
    // failed.
    EXPECT_THROW(llm::track_agent_run("skeptic", "gpt-4o",
                                      [&] {
                                          llm::record_token_usage("gpt-4o", 10, 0, 0.001);
                                          throw std::runtime_error(long_message);
                                      }),
                 std::runtime_error);
    try {
        llm::track_agent_run("sleuth", "claude-opus-5",
                             [] { throw llm::BatchPending("anthropic:msgbatch_1", "sleuth"); });
        FAIL() << "BatchPending was swallowed";
    } catch (const llm::BatchPending& e) {
        EXPECT_EQ(e.handle(), "anthropic:msgbatch_1");
        // The message combines the agent and the handle.
        EXPECT_STREQ(e.what(), "sleuth suspended waiting on batch anthropic:msgbatch_1");
    }
    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, "failed");
    ASSERT_TRUE(runs[0].error_text.has_value());
    // The 800-character message is cut to its first 500 characters.
    EXPECT_EQ(*runs[0].error_text, std::string(500, 'x'));
    EXPECT_EQ(runs[0].prompt_tokens, 10);  // spend before the failure still counts
    EXPECT_EQ(runs[1].status, "suspended");
    // A suspension is not recorded as an error, so its run has no error text.
    EXPECT_FALSE(runs[1].error_text.has_value());
    EXPECT_EQ(llm::current_agent_name(), "");
    // With an empty agent name the message falls back to the word "agent", and an empty handle is
    // left empty.
    EXPECT_STREQ(llm::BatchPending("", "").what(), "agent suspended waiting on batch ");
}

TEST_F(AccountingTest, NestedScopesAppendInnerFirstAndOuterIncludesInner) {
    llm::track_agent_run("outer", "", [] {
        llm::record_token_usage("m-outer", 5, 5, 0.05);
        llm::track_agent_run("inner", "", [] {
            EXPECT_EQ(llm::current_agent_name(), "inner");
            llm::record_token_usage("m-inner", 7, 7, 0.07);
        });
        EXPECT_EQ(llm::current_agent_name(), "outer");
    });
    // An inner run finishes first and so is appended first. The outer run's totals include the
    // inner run's calls: 5 + 7 = 12 prompt tokens.
    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].agent, "inner");
    EXPECT_EQ(runs[0].prompt_tokens, 7);
    EXPECT_EQ(runs[1].agent, "outer");
    EXPECT_EQ(runs[1].prompt_tokens, 12);
    // The outer run is named after m-inner because m-inner costs more (0.07 against 0.05).
    EXPECT_EQ(runs[1].model, "m-inner");
}

TEST_F(AccountingTest, PoolWorkersHandTheirAccountingBack) {
    llm::log_prompt("router", "route this", "gemini-2.5-flash");
    struct WorkerResult {
        llm::UsageMap usage;
        std::vector<llm::PromptLogEntry> prompts;
        std::vector<llm::AgentRun> runs;
    };
    WorkerResult result;
    {
        core::ThreadPool pool(2, "acct");
        // Usage, prompts and runs are kept per thread, so the worker must capture its own before
        // returning. Nothing reaches the calling thread until the merges below.
        result = pool.submit([] {
                         llm::track_agent_run("auditor", "claude-haiku-4-5", [] {
                             llm::log_prompt("auditor", "audit this", "claude-haiku-4-5");
                             llm::record_token_usage("claude-haiku-4-5", 300, 30, 0.003);
                         });
                         return WorkerResult{llm::capture_thread_usage(), llm::capture_thread_prompts(),
                                             llm::capture_thread_agent_runs()};
                     })
                     .get();
    }
    // The worker's spending has not leaked into this thread before the merge.
    EXPECT_TRUE(llm::capture_thread_usage().empty());
    llm::merge_thread_usage(result.usage);
    llm::merge_thread_prompts(result.prompts);
    llm::merge_thread_agent_runs(result.runs);

    const auto summary = llm::get_current_usage_summary();
    EXPECT_EQ(summary.prompt_tokens, 300);
    ASSERT_TRUE(summary.agent_runs.has_value());
    ASSERT_EQ(summary.agent_runs->size(), 1u);
    EXPECT_EQ(summary.agent_runs->at(0).agent, "auditor");
    const auto log = llm::get_prompt_log();
    // Merged prompts are appended after this thread's existing entry, so router comes first and
    // the auditor's prompt second.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].agent, "router");
    EXPECT_EQ(log[1].prompt, "audit this");

    llm::reset_prompt_log();
    EXPECT_TRUE(llm::get_prompt_log().empty());
    // Each reset clears only its own store: the prompt-log reset keeps agent runs, the agent-run
    // reset keeps usage, and only the usage reset empties the usage map.
    EXPECT_EQ(llm::get_current_agent_runs().size(), 1u);
    llm::reset_agent_runs();
    EXPECT_TRUE(llm::get_current_agent_runs().empty());
    EXPECT_FALSE(llm::capture_thread_usage().empty());
    llm::reset_current_usage();
    EXPECT_TRUE(llm::capture_thread_usage().empty());
}

}  // namespace
