// Request building rules that need no provider: the cache decision, effort conversion, the
// non-streaming bodies handed to the batch layer, and the OpenAI output-token repair.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/gateway.h"
#include "llm/requests.h"
#include "llm/settings.h"

namespace {

TEST(RequestsTest, LegacyModelsAndEffortThresholds) {
    struct LegacyCase {
        const char* id;
        bool legacy;
    };
    // Nearby ids sit on both sides of the line, such as opus 4-1 against 4-6 and a dated haiku 4-5
    // against a dated sonnet 4-5, so each id is pinned to its answer.
    const LegacyCase legacy[] = {{"claude-haiku-4-5-20251001", true}, {"claude-3-7-sonnet-20250219", true},
                                 {"claude-opus-4-1", true},           {"claude-3-7-sonnet-latest", true},
                                 {"claude-sonnet-5", false},          {"claude-opus-5", false},
                                 {"claude-opus-4-6", false},          {"claude-sonnet-4-5-2025", false}};
    for (const auto& c : legacy) EXPECT_EQ(llm::is_legacy_claude_model(c.id), c.legacy) << c.id;

    // Bands from the table: under 4000 is low, 4000 to 9999 medium, 10000 to 23999 high, and 24000
    // or more xhigh.
    const std::pair<long long, const char*> efforts[] = {{0, "low"},       {3999, "low"},   {4000, "medium"},
                                                         {9999, "medium"}, {10000, "high"}, {23999, "high"},
                                                         {24000, "xhigh"}};
    for (const auto& [budget, effort] : efforts) EXPECT_EQ(llm::effort_for_budget(budget), effort) << budget;
}

TEST(RequestsTest, CacheDecisionBySizeModelAndReuse) {
    struct CacheCase {
        const char* model;
        std::size_t chars;
        bool reusable;
        bool cached;
    };
    // Tokens are estimated as characters divided by four, rounded down: 16383 characters give
    // 4095, one short of the 4096 minimum for haiku and opus, while sonnet needs only 1024. A
    // prefix nobody reuses and an empty one are never cached.
    const CacheCase cases[] = {
        {"claude-haiku-4-5-20251001", 3000, true, false},  // 750 estimated tokens
        {"claude-haiku-4-5", 16383, true, false},          // 4095
        {"claude-haiku-4-5", 16384, true, true},           // 4096
        {"claude-opus-5", 16383, true, false},
        {"claude-opus-5", 16384, true, true},
        {"claude-sonnet-5", 4095, true, false},    // 1023
        {"claude-sonnet-5", 4096, true, true},     // 1024
        {"claude-sonnet-5", 20000, false, false},  // nobody reads it later
        {"claude-sonnet-5", 0, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(llm::should_cache_prefix(c.model, std::string(c.chars, 'a'), c.reusable), c.cached)
            << c.model << " " << c.chars << " " << c.reusable;
    }
    // With no prefix at all there is nothing to cache.
    EXPECT_FALSE(llm::should_cache_prefix("claude-sonnet-5", std::nullopt, true));
    // Characters, not bytes: 1024 two-byte letters are 256 estimated tokens.
    std::string umlauts;
    // Each appended pair of bytes is one character: 2048 characters in 4096 bytes give 2048 / 4 =
    // 512, where counting bytes would give 1024.
    for (int i = 0; i < 2048; ++i) umlauts += "\xC3\xBC";
    EXPECT_EQ(llm::estimated_prefix_tokens(umlauts), 512);
    // Even two characters count as one token, so the estimate does not fall to zero for short
    // text.
    EXPECT_EQ(llm::estimated_prefix_tokens("ab"), 1);
}

TEST(RequestsTest, BodiesForTheBatchLayerDoNotStream) {
    // The ":thinking:high" suffix is stripped from the model id and its effort is sent as
    // output_config.
    const auto claude =
        llm::build_claude_request("Q", "claude-opus-5:thinking:high", 0.5, std::string(8000, 'p'), 9000);
    EXPECT_EQ(claude.model, "claude-opus-5");
    EXPECT_FALSE(claude.prefix_cached);  // 2000 tokens < the opus minimum
    // Bodies for the batch layer leave out the stream key entirely rather than setting it false.
    EXPECT_FALSE(claude.body.contains("stream"));
    EXPECT_EQ(claude.body["max_tokens"], 9000);
    EXPECT_EQ(claude.body["output_config"], (nlohmann::json{{"effort", "high"}}));
    // The prefix and the question are joined by a blank line into the first message.
    EXPECT_EQ(claude.body["messages"][0]["content"], std::string(8000, 'p') + "\n\nQ");

    // The suffix is trimmed and lowercased, so "LOW " becomes "low", and the model keeps only the
    // part before the colon.
    const auto openai = llm::build_openai_request("Q", "gpt-5.6-terra:LOW ", 0.3, std::string("  "));
    EXPECT_EQ(openai.model, "gpt-5.6-terra");
    ASSERT_TRUE(openai.reasoning_effort.has_value());
    EXPECT_EQ(*openai.reasoning_effort, "low");
    EXPECT_FALSE(openai.body.contains("stream"));
    // A temperature of 0.3 is passed, but the body carries none.
    EXPECT_FALSE(openai.body.contains("temperature"));
    EXPECT_EQ(openai.body["messages"][1]["content"], "Q");  // a blank prefix is left out
    // With no output limit passed, the body uses 32000.
    EXPECT_EQ(openai.body["max_completion_tokens"], 32000);
}

TEST(RequestsTest, ModelRoutingAndDefault) {
    struct RouteCase {
        const char* id;
        llm::Provider provider;
    };
    // The last two cases show that ids outside the recognised families, including "chatgpt-..."
    // and a bare "claude", go to Google.
    const RouteCase cases[] = {{"claude-sonnet-5", llm::Provider::ANTHROPIC},
                               {"gpt-4o", llm::Provider::OPENAI},
                               {"o1-mini", llm::Provider::OPENAI},
                               {"o3", llm::Provider::OPENAI},
                               {"o4-mini-high", llm::Provider::OPENAI},
                               {"gemini-2.5-pro", llm::Provider::GOOGLE},
                               {"chatgpt-4o-latest", llm::Provider::GOOGLE},
                               {"claude", llm::Provider::GOOGLE}};
    for (const auto& c : cases) EXPECT_EQ(llm::provider_for_model(c.id), c.provider) << c.id;
}

TEST(RequestsTest, OutputTokenRepair) {
    struct RepairCase {
        const char* body;
        const char* message;
        bool repaired;
        const char* after;  // the body after the repair (or unchanged)
    };
    // Traces: a stated limit is taken as is (32000 to 16384); "at most 8192 or 100000" takes 8192;
    // a message with no number halves the value (10000 to 5000) but leaves 6000 alone and returns
    // false; the 1000 in "allows 1000 at most" is not used and 32000 is halved; an unsupported
    // max_completion_tokens is renamed to max_tokens; an unrecognised max_tokens is removed;
    // messages that name a key the body lacks, or another parameter, change nothing.
    const RepairCase cases[] = {
        {R"({"max_completion_tokens": 32000})",
         "Error code: 400 - max_tokens is too large: 32000. This model supports at most 16384 completion "
         "tokens",
         true, R"({"max_completion_tokens": 16384})"},
        {R"({"max_completion_tokens": 32000})", "max_completion_tokens must be at most 8192 or 100000", true,
         R"({"max_completion_tokens": 8192})"},
        {R"({"max_completion_tokens": 10000})", "Error code: 400 - max_tokens is too large for this model",
         true, R"({"max_completion_tokens": 5000})"},
        {R"({"max_completion_tokens": 6000})", "Error code: 400 - max_tokens is too large for this model",
         false, R"({"max_completion_tokens": 6000})"},
        {R"({"max_completion_tokens": 32000})", "max_completion_tokens allows 1000 at most", true,
         R"({"max_completion_tokens": 16000})"},
        {R"({"max_completion_tokens": 32000})",
         "Unsupported parameter: 'max_completion_tokens' is not supported with this model.", true,
         R"({"max_tokens": 32000})"},
        {R"({"max_tokens": 32000})", "Unrecognized request argument supplied: max_tokens", true, R"({})"},
        {R"({"temperature": 1})", "Unknown parameter: max_tokens", false, R"({"temperature": 1})"},
        {R"({"max_completion_tokens": 32000})", "temperature is not supported", false,
         R"({"max_completion_tokens": 32000})"},
    };
    for (const auto& c : cases) {
        auto body = nlohmann::json::parse(c.body);
        // The repair edits the body in place and returns whether it changed anything; the second
        // check covers both outcomes.
        EXPECT_EQ(llm::repair_openai_output_tokens(body, c.message), c.repaired) << c.message;
        EXPECT_EQ(body, nlohmann::json::parse(c.after)) << c.message;
    }
}

}  // namespace
