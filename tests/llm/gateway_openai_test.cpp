// The OpenAI path against the fake Chat Completions API over real sockets.
#include "gateway_fixture.h"
#include "llm/pricing.h"
#include "llm/requests.h"

namespace {

using llmtest::GatewayTest;
using nlohmann::json;
using testsupport::OpenAiReply;

// Expected body for one model id. model_sent is the id before the colon, and a null effort or
// temperature_sent means the field must be absent.
struct OpenAiBodyCase {
    const char* id;
    std::optional<double> temperature;
    const char* model_sent;
    json effort;  // null: absent
    json temperature_sent;
};

// The text after the colon is read as reasoning effort, case-insensitively and with spaces trimmed
// ("High " becomes "high"). The gpt-5 family and o1-mini send it and drop temperature, while
// gpt-4o and o3 drop the effort and keep temperature.
TEST_F(GatewayTest, OpenAiRequestBodiesForEveryModelIdForm) {
    const OpenAiBodyCase cases[] = {
        {"gpt-5.4-mini:none", 0.5, "gpt-5.4-mini", "none", nullptr},
        {"gpt-5.6-terra:low", 0.8, "gpt-5.6-terra", "low", nullptr},
        {"gpt-5:High ", {}, "gpt-5", "high", nullptr},
        {"gpt-5:turbo-mode", 0.3, "gpt-5", nullptr, nullptr},  // unknown text after the colon is dropped
        {"o1-mini:minimal", 0.3, "o1-mini", "minimal", nullptr},
        {"gpt-4o:high", 0.7, "gpt-4o", nullptr, 0.7},
        {"gpt-4.1", {}, "gpt-4.1", nullptr, nullptr},
        {"o3:xhigh", 0.2, "o3", nullptr, 0.2},  // not of the reasoning family
    };
    // One reply serves all eight calls, so the fake gives the same answer each time.
    openai_.reply(OpenAiReply::answer("GPT answer."));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(call(c.id, c.temperature), "GPT answer.");
        const json body = openai_.completion_bodies().back();
        EXPECT_EQ(body["model"], c.model_sent);
        // value with a null default turns an absent field into null, matching the null rows.
        EXPECT_EQ(body.value("reasoning_effort", json()), c.effort);
        EXPECT_EQ(body.value("temperature", json()), c.temperature_sent);
        // With no max_tokens set, 32000 is sent as max_completion_tokens.
        EXPECT_EQ(body["max_completion_tokens"], 32000);
        EXPECT_EQ(body["stream"], true);
        EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
        EXPECT_EQ(body["messages"],
                  json::array({{{"role", "system"}, {"content", llm::AGENT_SYSTEM_TEXT}},
                               {{"role", "user"}, {"content", "What do the 1851 census entries say?"}}}));
    }
}

// The prompt log entry names the agent as openai: plus the model without its effort suffix. It
// records the system text, a --- separator line, then the full user message.
TEST_F(GatewayTest, OpenAiPrefixLeadsTheUserMessageAndEveryCallIsLogged) {
    openai_.reply(OpenAiReply::answer("ok"));
    llm::CallOptions o;
    o.model_name = "gpt-5.4-mini:none";
    o.cacheable_prefix = "SHARED PREFIX";
    // An explicit max_tokens replaces the 32000 default.
    o.max_tokens = 40000;
    llm::call_llm("agent prompt", o);
    const json body = openai_.completion_bodies().back();
    EXPECT_EQ(body["messages"][1]["content"], "SHARED PREFIX\n\nagent prompt");
    EXPECT_EQ(body["max_completion_tokens"], 40000);
    const auto log = llm::get_prompt_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].agent, "openai:gpt-5.4-mini");
    EXPECT_EQ(log[0].prompt, llm::AGENT_SYSTEM_TEXT + "\n---\nSHARED PREFIX\n\nagent prompt");
}

// Of 10000 prompt tokens, 8000 are cached. The 2000 uncached go through the normal estimate, and
// the cached ones cost half of 2.5 per million: 8000 / 1e6 * 2.5 * 0.5 = 0.01 USD. Usage still
// reports all 10000.
TEST_F(GatewayTest, OpenAiUsageWithCachedPromptIsPricedAtHalf) {
    OpenAiReply reply = OpenAiReply::answer("cached", 10000, 500);
    reply.cached_tokens = 8000;
    openai_.reply(reply);
    llm::track_agent_run("synthesis", "gpt-4o", [&] { call("gpt-4o"); });
    const double expected = llm::estimate_call_cost("gpt-4o", 2000, 500) + 8000 / 1e6 * 2.5 * 0.5;
    const auto e = llm::capture_thread_usage().at("gpt-4o");
    EXPECT_EQ(e.prompt, 10000);
    EXPECT_EQ(e.completion, 500);
    // The cost is a floating-point sum, so it is compared within a tolerance.
    EXPECT_NEAR(e.estimated_cost_usd, expected, 1e-12);
    const auto run = llm::get_current_agent_runs().at(0);
    EXPECT_EQ(run.agent, "synthesis");
    EXPECT_NEAR(run.estimated_cost_usd, expected, 1e-12);
}

// The fake rejects any output request above 16384. The gateway resends at once with that ceiling,
// which gives two bodies, no wait and no notice.
TEST_F(GatewayTest, OpenAiOutputTokenRepairRetriesAtOnce) {
    openai_.set_output_ceiling(16384);
    openai_.reply(OpenAiReply::answer("fits now"));
    EXPECT_EQ(call("gpt-4o"), "fits now");
    const auto bodies = openai_.completion_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["max_completion_tokens"], 32000);
    EXPECT_EQ(bodies[1]["max_completion_tokens"], 16384);
    EXPECT_EQ(slept_ms(), 0);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(GatewayTest, OpenAiRepairHalvesAndStopsAtTheFloor) {
    OpenAiReply too_large =
        OpenAiReply::failure(400, "invalid_request_error", "max_tokens is too large for this model.");
    // Names the parameter that the rejection is about.
    too_large.error_param = "max_tokens";

    // From 10000 a halving gives 5000, which is allowed.
    openai_.reply_sequence({too_large, OpenAiReply::answer("halved")});
    llm::CallOptions o;
    o.model_name = "gpt-4.1";
    o.max_tokens = 10000;
    EXPECT_EQ(llm::call_llm("p", o), "halved");
    EXPECT_EQ(openai_.completion_bodies().back()["max_completion_tokens"], 5000);

    // From 6000 a halving would go below 4096: no repair, the rejection is final.
    openai_.reply(too_large);
    // Halving 6000 gives 3000, which is under the 4096 floor, so only the one rejected request is
    // made.
    const std::size_t before = openai_.completion_count();
    o.max_tokens = 6000;
    try {
        llm::call_llm("p", o);
        FAIL() << "no failure";
    } catch (const core::UserFacingError& e) {
        EXPECT_EQ(std::string(e.what()), llm::messages::openai_rejected("BadRequestError"));
        EXPECT_NE(llmtest::chain_of(e).at(1).find("max_tokens is too large"), std::string::npos);
    }
    EXPECT_EQ(openai_.completion_count() - before, 1u);
}

// When the model refuses max_completion_tokens, the retry sends the same 32000 under max_tokens
// instead.
TEST_F(GatewayTest, OpenAiUnsupportedParameterIsRenamed) {
    OpenAiReply unsupported = OpenAiReply::failure(400, "invalid_request_error",
                                                   "Unsupported parameter: 'max_completion_tokens' is not "
                                                   "supported with this model. Use 'max_tokens' instead.");
    openai_.reply_sequence({unsupported, OpenAiReply::answer("renamed")});
    EXPECT_EQ(call("gpt-4"), "renamed");
    const json body = openai_.completion_bodies().back();
    EXPECT_FALSE(body.contains("max_completion_tokens"));
    EXPECT_EQ(body["max_tokens"], 32000);
}

// A 429 that never clears costs four requests, with waits of 1000, 2000 and 4000 ms and one notice
// per wait, then ends in the unavailable message.
TEST_F(GatewayTest, OpenAiTransientFailuresBackOffOneTwoFour) {
    openai_.reply(OpenAiReply::failure(429, "requests", "Rate limit reached for gpt-4o."));
    try {
        call("gpt-4o");
        FAIL() << "no failure";
    } catch (const core::UserFacingError& e) {
        EXPECT_STREQ(e.what(), llm::messages::OPENAI_UNAVAILABLE);
    }
    EXPECT_EQ(openai_.completion_count(), 4u);
    EXPECT_EQ(slept_ms(), 1000 + 2000 + 4000);
    EXPECT_EQ(notices_.size(), 3u);

    openai_.reply_sequence({OpenAiReply::failure(503, "server_error", "The engine is currently overloaded."),
                            OpenAiReply::answer("second time lucky")});
    EXPECT_EQ(call("gpt-4o"), "second time lucky");
    // The clock total carries on from 7000; a single 503 before success adds one 1000 ms wait.
    EXPECT_EQ(slept_ms(), 7000 + 1000);
}

// A stream cut after three events and an error chunk inside the stream are both retried like a
// transient failure, with the same 1000 then 2000 ms waits.
TEST_F(GatewayTest, OpenAiStreamTroubleIsTransient) {
    OpenAiReply cut = OpenAiReply::answer("a long answer that is cut off");
    cut.cut_after_events = 3;
    OpenAiReply in_stream = OpenAiReply::answer("partial");
    in_stream.error_chunk = true;
    in_stream.error_message = "The server had an error processing your request (timeout).";
    openai_.reply_sequence({cut, in_stream, OpenAiReply::answer("whole")});
    EXPECT_EQ(call("gpt-4o"), "whole");
    EXPECT_EQ(openai_.completion_count(), 3u);
    EXPECT_EQ(slept_ms(), 1000 + 2000);
}

// A 404 ends after one request, yet it gives the same message as the exhausted retries.
TEST_F(GatewayTest, OpenAiNonTransientFailureIsFinalAtOnce) {
    openai_.reply(OpenAiReply::failure(404, "invalid_request_error", "The model `gpt-9` does not exist."));
    try {
        call("gpt-9");
        FAIL() << "no failure";
    } catch (const core::UserFacingError& e) {
        EXPECT_STREQ(e.what(), llm::messages::OPENAI_UNAVAILABLE);
    }
    EXPECT_EQ(openai_.completion_count(), 1u);
}

// An empty answer cut by the length limit comes back as an empty string, with a log warning about
// the output ceiling.
TEST_F(GatewayTest, OpenAiEmptyAnswerIsReturnedAndLengthIsWarned) {
    OpenAiReply empty = OpenAiReply::answer("");
    empty.finish_reason = "length";
    openai_.reply(empty);
    EXPECT_EQ(call("gpt-4o"), "");
    EXPECT_NE(logs().find("output ceiling"), std::string::npos);
}

}  // namespace
