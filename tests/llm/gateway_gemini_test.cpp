// The Google paths (streamed text and the document call) against the fake Gemini API.
#include "core/crypto.h"
#include "gateway_fixture.h"
#include "llm/errors.h"
#include "llm/pricing.h"

namespace {

using llmtest::GatewayTest;
using nlohmann::json;
using testsupport::GeminiReply;

// Checks the streamed request shape: the model sits in the path with alt=sse, the key goes in the
// x-goog-api-key header and not the query, the cacheable prefix is joined to the prompt with a
// blank line, and temperature plus schema become generationConfig with a JSON MIME type.
TEST_F(GatewayTest, GeminiRequestCarriesPrefixConfigAndKeyHeader) {
    gemini_.reply(GeminiReply::answer("```json\n{\"route\": \"full_research\"}\n```"));
    const json schema = {{"type", "object"}, {"properties", {{"route", {{"type", "string"}}}}}};
    llm::CallOptions o;
    o.model_name = "gemini-2.5-flash";
    o.temperature = 0.0;
    o.response_schema = &schema;
    o.cacheable_prefix = "PREFIX";
    o.max_tokens = 512;  // not sent to Google
    // The reply wraps the object in a ```json fence, but the expected return is the bare object,
    // so this call unwraps it.
    EXPECT_EQ(llm::call_llm("route this", o), "{\"route\": \"full_research\"}");

    const auto req = gemini_.generation_requests().back();
    EXPECT_EQ(req.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
    EXPECT_EQ(req.query_param("alt"), "sse");
    EXPECT_EQ(req.query_param("key"), "");  // the key travels in a header only
    EXPECT_EQ(req.header("x-goog-api-key"), gemini_.api_key());
    const json body = json::parse(req.body);
    EXPECT_EQ(
        body["contents"],
        json::array({{{"role", "user"}, {"parts", json::array({{{"text", "PREFIX\n\nroute this"}}})}}}));
    // The extra parentheses keep the braced initializer's commas from splitting the macro
    // arguments.
    EXPECT_EQ(
        body["generationConfig"],
        (json{{"temperature", 0.0}, {"responseMimeType", "application/json"}, {"responseSchema", schema}}));

    // Without temperature or schema no configuration is sent at all.
    call("gemini-2.5-flash");
    EXPECT_FALSE(gemini_.generation_bodies().back().contains("generationConfig"));
}

// Thought tokens count as completion: 200 answer tokens plus 300 thought tokens give 500, and that
// figure feeds the usage entry, the cost estimate and the agent run alike.
TEST_F(GatewayTest, GeminiUsageCountsThoughtsAsCompletion) {
    GeminiReply reply = GeminiReply::answer("Answer text", 1000, 200);
    reply.thought_tokens = 300;
    gemini_.reply(reply);
    llm::track_agent_run("router", "gemini-2.5-pro", [&] { call("gemini-2.5-pro"); });
    const auto e = llm::capture_thread_usage().at("gemini-2.5-pro");
    EXPECT_EQ(e.prompt, 1000);
    EXPECT_EQ(e.completion, 500);
    EXPECT_DOUBLE_EQ(e.estimated_cost_usd, llm::estimate_call_cost("gemini-2.5-pro", 1000, 500));
    EXPECT_EQ(llm::get_current_agent_runs().at(0).completion_tokens, 500);
}

TEST_F(GatewayTest, GeminiPartialAnswersComeBackWithAWarning) {
    // Each of these finish reasons counts as a truncated answer rather than a failure, including
    // the one given in its qualified enum form.
    for (const char* reason : {"MAX_TOKENS", "OTHER", "FinishReason.MALFORMED_FUNCTION_CALL"}) {
        SCOPED_TRACE(reason);
        GeminiReply reply = GeminiReply::answer("The first half of the answ");
        reply.finish_reason = reason;
        gemini_.reply(reply);
        const std::size_t before = gemini_.generation_requests().size();
        EXPECT_EQ(call("gemini-2.5-flash"), "The first half of the answ");
        // Exactly one request per reason, so a partial answer is returned without any retry.
        EXPECT_EQ(gemini_.generation_requests().size() - before, 1u);
    }
    // Only the first reason is looked for in the log, where the warning names the finish reason.
    EXPECT_NE(logs().find("finish_reason=MAX_TOKENS"), std::string::npos);
}

// One failure class: message is the outer user-facing text, cause_fragment must appear in the
// second entry of the exception chain, and slow_notice says whether the retries announce
// themselves.
struct GeminiFailureCase {
    const char* name;
    GeminiReply reply;
    const char* message;
    const char* cause_fragment;
    bool slow_notice;
};

TEST_F(GatewayTest, GeminiRetriesEveryFailureThenReportsItsClass) {
    GeminiReply blocked = GeminiReply::answer("I cannot");
    blocked.finish_reason = "SAFETY";
    GeminiReply recitation = GeminiReply::answer("quoted");
    recitation.finish_reason = "RECITATION";
    // No candidate at all, only a prompt-level block reason.
    GeminiReply prompt_blocked;
    prompt_blocked.block_reason = "PROHIBITED_CONTENT";
    GeminiReply empty = GeminiReply::answer("");
    GeminiReply cut = GeminiReply::answer("a longer answer that gets cut in the middle of the stream");
    // The fake ends the stream after two events, before the full text is sent.
    cut.cut_after_events = 2;
    // Policy blocks, recitation and a 400 end in the generic message with no notices. Empty text,
    // quota exhaustion and a successful reply whose text is an error envelope end in the retryable
    // message. A cut stream ends in the transient one.
    const GeminiFailureCase cases[] = {
        {"response blocked", blocked, llm::messages::GENERIC_FAILURE,
         "Gemini blocked the response under its content policy (finish_reason=SAFETY)", false},
        {"recitation", recitation, llm::messages::GENERIC_FAILURE, "(finish_reason=RECITATION)", false},
        {"prompt blocked", prompt_blocked, llm::messages::GENERIC_FAILURE,
         "Gemini blocked the prompt under its content policy (block_reason=PROHIBITED_CONTENT)", false},
        {"empty", empty, llm::messages::GEMINI_RETRYABLE,
         "Gemini returned an empty response with no text content \xE2\x80\x94 stream interrupted "
         "mid-generation.",
         true},
        {"quota",
         GeminiReply::failure(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota)."),
         llm::messages::GEMINI_RETRYABLE, "Error code: 429", true},
        {"envelope", GeminiReply::answer("Error: the model is overloaded. Please try again later."),
         llm::messages::GEMINI_RETRYABLE, "Gemini busy response received: Error: the model is overloaded",
         true},
        {"cut stream", cut, llm::messages::GEMINI_TRANSIENT, "Connection error", true},
        {"bad request", GeminiReply::failure(400, "INVALID_ARGUMENT", "Invalid JSON payload received."),
         llm::messages::GENERIC_FAILURE, "Invalid JSON payload", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gemini_.reply(c.reply);
        // The fake and the notices accumulate across the loop, so each case is measured as a
        // difference from these counts.
        const std::size_t before = gemini_.generation_requests().size();
        const std::size_t notices_before = notices_.size();
        try {
            call("gemini-2.5-flash");
            ADD_FAILURE() << "no failure";
        } catch (const core::UserFacingError& e) {
            EXPECT_STREQ(e.what(), c.message);
            const auto chain = llmtest::chain_of(e);
            // An ASSERT inside the loop returns from the whole test, so a short chain also skips
            // the remaining cases.
            ASSERT_GE(chain.size(), 2u);
            EXPECT_NE(chain[1].find(c.cause_fragment), std::string::npos) << chain[1];
        }
        // Every class costs four requests, even the policy blocks and the bad request; only the
        // flagged classes emit three notices over those retries.
        EXPECT_EQ(gemini_.generation_requests().size() - before, 4u);
        EXPECT_EQ(notices_.size() - notices_before, c.slow_notice ? 3u : 0u);
    }
}

TEST_F(GatewayTest, GeminiRecoversAfterATransientFailure) {
    gemini_.reply_sequence({GeminiReply::failure(503, "UNAVAILABLE", "The model is overloaded."),
                            GeminiReply::answer("Recovered.")});
    EXPECT_EQ(call("gemini-2.5-flash"), "Recovered.");
    // A single retry after the 503 gives one notice.
    EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(GatewayTest, DocumentCallSendsTheFileInline) {
    GeminiReply reply = GeminiReply::answer("  ```\nTranscribed: Baptism of Anna, 1788\n```  ", 2000, 150);
    gemini_.reply(reply);
    // The explicit length 18 keeps the embedded NUL and the bytes after it; constructing from the
    // literal alone would stop at the first zero byte.
    const std::string file("%PDF-1.4\x00\x01\xFF binary", 18);
    const std::string out =
        llm::call_llm_with_file("Transcribe this.", file, "application/pdf", "gemini-2.5-flash");
    EXPECT_EQ(out, "```\nTranscribed: Baptism of Anna, 1788\n```");  // trimmed, fences kept

    const auto req = gemini_.generation_requests().back();
    // Unlike the text path, the document call uses generateContent rather than the streaming
    // endpoint.
    EXPECT_EQ(req.path, "/v1beta/models/gemini-2.5-flash:generateContent");
    const json body = json::parse(req.body);
    // The prompt goes first as a text part, and the file second as inlineData holding its MIME
    // type and the base64 of every byte.
    const json expected_parts = json::array(
        {{{"text", "Transcribe this."}},
         {{"inlineData", {{"mimeType", "application/pdf"}, {"data", core::base64_encode(file)}}}}});
    EXPECT_EQ(body["contents"], json::array({{{"role", "user"}, {"parts", expected_parts}}}));
    EXPECT_EQ(llm::capture_thread_usage().at("gemini-2.5-flash").completion, 150);
}

// The document call makes three attempts and lets the provider's error out unwrapped, with no slow
// notices. A 503 waits 5000 then 10000 ms (doubling), while a 400 waits 5000 twice.
TEST_F(GatewayTest, DocumentCallRetriesThreeTimesAndRaisesTheProviderError) {
    struct Case {
        GeminiReply failure;
        long long waited_ms;
    };
    const Case cases[] = {
        {GeminiReply::failure(503, "UNAVAILABLE", "The service is currently unavailable."), 5000 + 10000},
        {GeminiReply::failure(400, "INVALID_ARGUMENT", "Unsupported MIME type."), 5000 + 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.error_message);
        gemini_.reply(c.failure);
        // The manual clock sums every wait without sleeping, and the total carries over between
        // cases, so only the difference is compared.
        const long long before = slept_ms();
        const std::size_t requests_before = gemini_.generation_requests().size();
        try {
            llm::call_llm_with_file("p", "bytes", "image/png", "gemini-2.5-flash");
            ADD_FAILURE() << "no failure";
        } catch (const core::UserFacingError&) {
            ADD_FAILURE() << "the provider's own error must come through unchanged";
        } catch (const llm::ProviderError& e) {
            EXPECT_EQ(e.status(), c.failure.status);
            EXPECT_NE(std::string(e.what()).find(c.failure.error_message), std::string::npos);
        }
        EXPECT_EQ(gemini_.generation_requests().size() - requests_before, 3u);
        EXPECT_EQ(slept_ms() - before, c.waited_ms);
    }
    EXPECT_TRUE(notices_.empty());
}

}  // namespace
