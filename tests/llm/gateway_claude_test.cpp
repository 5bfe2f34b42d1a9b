// The Anthropic path against the fake Messages API over real sockets.
#include <atomic>
#include <chrono>
#include <thread>

#include "gateway_fixture.h"
#include "llm/pricing.h"
#include "llm/requests.h"

namespace {

using llmtest::GatewayTest;
using nlohmann::json;
using testsupport::AnthropicReply;

// Each JSON field holds the expected body value. Null means the key must be missing, which matches
// body.value(..., json()) returning null.
struct ClaudeBodyCase {
    const char* id;
    std::optional<double> temperature;
    const char* model_sent;
    json thinking;       // null: absent
    json output_config;  // null: absent
    json temperature_sent;
};

// Newer models get adaptive thinking with an effort level. A token count maps to a level (8000
// gives medium, 2000 low, 30000 xhigh), and a named level is trimmed and lowercased. Older models
// get "enabled" thinking with budget_tokens, which defaults to 5000 when the suffix is missing or
// is a name. They also force temperature to 1.
TEST_F(GatewayTest, ClaudeRequestBodiesForEveryModelIdForm) {
    const ClaudeBodyCase cases[] = {
        {"claude-sonnet-5:thinking:medium",
         0.3,
         "claude-sonnet-5",
         {{"type", "adaptive"}},
         {{"effort", "medium"}},
         nullptr},
        {"claude-sonnet-5:thinking:8000",
         0.3,
         "claude-sonnet-5",
         {{"type", "adaptive"}},
         {{"effort", "medium"}},
         nullptr},
        {"claude-opus-5:thinking:2000",
         {},
         "claude-opus-5",
         {{"type", "adaptive"}},
         {{"effort", "low"}},
         nullptr},
        {"claude-opus-5:thinking:30000",
         {},
         "claude-opus-5",
         {{"type", "adaptive"}},
         {{"effort", "xhigh"}},
         nullptr},
        {"claude-opus-5:thinking: MAX",
         {},
         "claude-opus-5",
         {{"type", "adaptive"}},
         {{"effort", "max"}},
         nullptr},
        {"claude-sonnet-5:thinking", 0.3, "claude-sonnet-5", {{"type", "adaptive"}}, nullptr, nullptr},
        {"claude-sonnet-5", 0.2, "claude-sonnet-5", nullptr, nullptr, nullptr},
        {"claude-3-7-sonnet-20250219:thinking:8000",
         0.2,
         "claude-3-7-sonnet-20250219",
         {{"type", "enabled"}, {"budget_tokens", 8000}},
         nullptr,
         1},
        {"claude-haiku-4-5-20251001:thinking",
         {},
         "claude-haiku-4-5-20251001",
         {{"type", "enabled"}, {"budget_tokens", 5000}},
         nullptr,
         1},
        {"claude-opus-4-1:thinking:high",
         {},
         "claude-opus-4-1",
         {{"type", "enabled"}, {"budget_tokens", 5000}},
         nullptr,
         1},
        {"claude-haiku-4-5-20251001", 0.2, "claude-haiku-4-5-20251001", nullptr, nullptr, 0.2},
        {"claude-haiku-4-5-20251001", {}, "claude-haiku-4-5-20251001", nullptr, nullptr, nullptr},
    };
    claude_.reply(AnthropicReply::answer("An answer."));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(call(c.id, c.temperature), "An answer.");
        const json body = claude_.message_bodies().back();
        EXPECT_EQ(body["model"], c.model_sent);
        EXPECT_EQ(body.value("thinking", json()), c.thinking);
        EXPECT_EQ(body.value("output_config", json()), c.output_config);
        EXPECT_EQ(body.value("temperature", json()), c.temperature_sent);
        // Every case streams and sends 32000 as max_tokens along with the shared agent system
        // text.
        EXPECT_EQ(body["stream"], true);
        EXPECT_EQ(body["max_tokens"], 32000);
        EXPECT_EQ(body["system"], llm::AGENT_SYSTEM_TEXT);
        EXPECT_EQ(body["messages"],
                  json::array({{{"role", "user"}, {"content", "What do the 1851 census entries say?"}}}));
    }
    // The usage lands under the id that was sent, without suffixes.
    EXPECT_EQ(llm::capture_thread_usage().count("claude-sonnet-5"), 1u);
    EXPECT_EQ(llm::capture_thread_usage().count("claude-sonnet-5:thinking"), 0u);
}

// Whether the prefix gets its own cached block depends on the model and the prefix size: 16000
// characters is too short for claude-opus-5, but 4096 is enough for claude-sonnet-5. A prefix not
// marked reusable is never cached.
TEST_F(GatewayTest, ClaudePrefixIsCachedOnlyWhenItPays) {
    struct CacheCase {
        const char* model;
        std::size_t chars;
        bool reusable;
        bool cached;
    };
    const CacheCase cases[] = {
        {"claude-haiku-4-5-20251001", 3000, true, false},
        {"claude-haiku-4-5-20251001", 16384, true, true},
        {"claude-opus-5", 16000, true, false},
        {"claude-opus-5", 16384, true, true},
        {"claude-sonnet-5", 4096, true, true},
        {"claude-sonnet-5", 20000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.chars));
        llm::CallOptions o;
        o.model_name = c.model;
        o.cacheable_prefix = std::string(c.chars, 'f');
        o.prefix_cache_reusable = c.reusable;
        o.max_tokens = 64000;
        llm::call_llm("The sleuth's own prompt.", o);
        const json content = claude_.message_bodies().back()["messages"][0]["content"];
        // A cached prefix is a separate text block with a one-hour ephemeral cache_control.
        // Otherwise the prefix and prompt are joined by a blank line into one string.
        if (c.cached) {
            const json expected = json::array({{{"type", "text"},
                                                {"text", *o.cacheable_prefix},
                                                {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}},
                                               {{"type", "text"}, {"text", "The sleuth's own prompt."}}});
            EXPECT_EQ(content, expected);
        } else {
            EXPECT_EQ(content, *o.cacheable_prefix + "\n\nThe sleuth's own prompt.");
        }
        // An explicit max_tokens of 64000 replaces the 32000 default.
        EXPECT_EQ(claude_.message_bodies().back()["max_tokens"], 64000);
    }
    // At least one of these calls must log a cache miss.
    EXPECT_NE(logs().find("cache miss"), std::string::npos);
}

TEST_F(GatewayTest, ClaudeUsageAndCacheCostLandInThreadAndAgentRun) {
    AnthropicReply reply = AnthropicReply::answer("Cached answer.", 1200, 300);
    reply.cache_read_tokens = 30000;
    reply.cache_write_tokens = 2000;
    reply.thinking = "Let me weigh the census against the parish register.";
    claude_.reply(reply);

    llm::track_agent_run("skeptic", "",
                         [&] { EXPECT_EQ(call("claude-opus-5:thinking:high"), "Cached answer."); });

    // Cache writes cost twice the input rate and reads cost a tenth of it. Here that is
    // 2000/1e6·5·2 = 0.02 plus 30000/1e6·5·0.1 = 0.015 on top of the base estimate.
    const double rate = 5.0;  // claude-opus-5 input rate per million
    const double expected_cost = llm::estimate_call_cost("claude-opus-5", 1200, 300) +
                                 2000 / 1e6 * rate * 2.0 + 30000 / 1e6 * rate * 0.1;
    const auto usage = llm::capture_thread_usage();
    ASSERT_EQ(usage.count("claude-opus-5"), 1u);
    // Reported prompt tokens include cache reads and writes: 1200 + 30000 + 2000 = 33200.
    EXPECT_EQ(usage.at("claude-opus-5").prompt, 1200 + 30000 + 2000);
    EXPECT_EQ(usage.at("claude-opus-5").completion, 300);
    EXPECT_NEAR(usage.at("claude-opus-5").estimated_cost_usd, expected_cost, 1e-12);

    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].agent, "skeptic");
    EXPECT_EQ(runs[0].model, "claude-opus-5");
    EXPECT_EQ(runs[0].prompt_tokens, 33200);
    EXPECT_NEAR(runs[0].estimated_cost_usd, expected_cost, 1e-12);
    // Rate-limit headers from the fake's response are written to the log.
    EXPECT_NE(logs().find("anthropic rate limits: requests-remaining=49"), std::string::npos);
}

struct RetryAfterCase {
    const char* header;
    long long expected_wait_ms;
};

// Whole and fractional seconds are honoured, and 120 s is capped at 60 s. A negative value or an
// HTTP date gives no extra wait.
TEST_F(GatewayTest, ClaudeRetryAfterIsHonouredUpToSixtySeconds) {
    const RetryAfterCase cases[] = {
        {"3", 3000}, {"120", 60000}, {"0.5", 500}, {"-4", 0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const long long before = slept_ms();
        const std::size_t notices_before = notices_.size();
        claude_.reply_sequence(
            {AnthropicReply::failure(429, "rate_limit_error", "Number of requests exceeded", c.header),
             AnthropicReply::answer("after the wait")});
        EXPECT_EQ(call("claude-sonnet-5"), "after the wait");
        EXPECT_EQ(slept_ms() - before, c.expected_wait_ms);  // random jitter is 0 in these tests
        // Each retry after a 429 produces exactly one user notice.
        EXPECT_EQ(notices_.size(), notices_before + 1);
    }
}

struct ClaudeFailureCase {
    const char* name;
    AnthropicReply reply;
    std::size_t requests;
    const char* message;
    const char* cause_fragment;
};

// Retryable classes end after 4 requests, while a 400 or an empty answer fails after 1. Either way
// the raised error carries the class message, and the underlying cause is the second link of its
// chain.
TEST_F(GatewayTest, ClaudeFailuresEndWithTheMessageOfTheirClass) {
    AnthropicReply cut = AnthropicReply::answer("This answer never finishes because the line drops");
    cut.cut_after_events = 4;
    AnthropicReply event = AnthropicReply::answer("Partial");
    event.error_event = true;
    // Whitespace-only text counts as no content, and the stop reason is quoted in the cause.
    AnthropicReply empty = AnthropicReply::answer("   ");
    empty.stop_reason = "max_tokens";
    const ClaudeFailureCase cases[] = {
        {"rate limited", AnthropicReply::failure(429, "rate_limit_error", "slow down"), 4,
         llm::messages::CLAUDE_RATE_LIMITED, "Error code: 429"},
        {"overloaded 529", AnthropicReply::failure(529, "overloaded_error", "Overloaded"), 4,
         llm::messages::CLAUDE_OVERLOADED, "Error code: 529"},
        {"cut stream", cut, 4, llm::messages::CLAUDE_TRANSIENT, "Connection error"},
        {"error event", event, 4, llm::messages::CLAUDE_RETRYABLE, "overloaded_error"},
        {"envelope", AnthropicReply::answer("Service Unavailable - please retry"), 4,
         llm::messages::CLAUDE_RETRYABLE,
         "Claude busy response received: Service Unavailable - please retry"},
        {"bad request fails at once",
         AnthropicReply::failure(400, "invalid_request_error", "max_tokens: too big"), 1,
         llm::messages::GENERIC_FAILURE, "invalid_request_error"},
        {"empty answer fails at once", empty, 1, llm::messages::GENERIC_FAILURE,
         "Claude stream returned no text content (stop_reason=max_tokens)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        claude_.reply(c.reply);
        const std::size_t before = claude_.message_count();
        try {
            call("claude-sonnet-5");
            ADD_FAILURE() << "no failure";
        } catch (const core::UserFacingError& e) {
            EXPECT_STREQ(e.what(), c.message);
            const auto chain = llmtest::chain_of(e);
            ASSERT_GE(chain.size(), 2u);
            EXPECT_NE(chain[1].find(c.cause_fragment), std::string::npos) << chain[1];
        }
        EXPECT_EQ(claude_.message_count() - before, c.requests);
    }
}

// Unlike the short "Service Unavailable" envelope, a 601-character answer that merely mentions
// overload is returned after one request.
TEST_F(GatewayTest, ClaudeLongAnswersMentioningOverloadAreAnswers) {
    std::string long_text = "The mill was overloaded with orders in 1851. ";
    while (long_text.size() < 601) long_text += "More context. ";
    long_text = long_text.substr(0, 601);
    while (long_text.back() == ' ') long_text.back() = '.';
    claude_.reply(AnthropicReply::answer(long_text));
    EXPECT_EQ(call("claude-sonnet-5"), long_text);
    EXPECT_EQ(claude_.message_count(), 1u);
}

// Only the outer fence pair is removed, and the fences inside the answer stay.
TEST_F(GatewayTest, ClaudeFencesAreStripped) {
    claude_.reply(AnthropicReply::answer("```html\n<div>\n```\ninner\n```\n</div>\n```"));
    EXPECT_EQ(call("claude-sonnet-5"), "<div>\n```\ninner\n```\n</div>");
}

TEST_F(GatewayTest, ClaudeHeartbeatBeatsPerEventButThrottled) {
    AnthropicReply reply = AnthropicReply::answer("One two three four five six seven eight nine ten");
    reply.piece_size = 5;  // many delta events
    claude_.reply(reply);
    int beats = 0;
    llm::set_heartbeat_callback([&] { ++beats; });
    call("claude-sonnet-5");
    EXPECT_EQ(beats, 1);  // the clock did not move: one beat for the whole stream
    call("claude-sonnet-5");
    // The throttle window spans calls, so a second call with the clock still gives no new beat.
    EXPECT_EQ(beats, 1);

    // Each beat takes 16 s of (manual) time: now every streamed event beats.
    int events_beats = 0;
    llm::set_heartbeat_callback([&] {
        ++events_beats;
        clock_->advance(std::chrono::seconds(16));
    });
    call("claude-sonnet-5");
    // message_start, content_block_start, ping, 10 deltas, content_block_stop, message_delta, message_stop.
    EXPECT_EQ(events_beats, 16);
}

// With a limit of 2, five concurrent callers must run at most two streams at once. The other three
// wait in the process-wide slot queue.
TEST_F(GatewayTest, ClaudeConcurrencyIsBoundedProcessWide) {
    llm::set_claude_concurrency_limit(2);
    // Holding the fake parks streams mid-response, so the slots stay taken while the counts are
    // read.
    claude_.hold();
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 5; ++i) {
        callers.emplace_back([&] {
            llm::CallOptions o;
            o.model_name = "claude-sonnet-5";
            if (llm::call_llm("parallel", o) == "Hello from the fake Claude.") ++answered;
        });
    }
    // Wait (bounded) until two streams are parked at the fake and the other three wait for a slot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           !(claude_.in_flight() == 2 && llm::claude_slot_stats().waiting == 3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto stats = llm::claude_slot_stats();
    EXPECT_EQ(stats.in_use, 2u);
    EXPECT_EQ(stats.waiting, 3u);
    EXPECT_EQ(claude_.in_flight(), 2u);
    claude_.release();
    for (auto& t : callers) t.join();
    // Restores the limit of 8 before the checks, so later tests run with it.
    llm::set_claude_concurrency_limit(8);
    EXPECT_EQ(answered.load(), 5);
    // The fake's peak in-flight count shows the limit of 2 was never exceeded. A zero in_use shows
    // every slot was released.
    EXPECT_EQ(claude_.max_in_flight(), 2u);
    EXPECT_EQ(llm::claude_slot_stats().in_use, 0u);
}

}  // namespace
