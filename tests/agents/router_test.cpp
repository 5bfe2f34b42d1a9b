// The router: reading answers the way real models write them, and the call it makes.
#include "agents/agents.h"
#include "agents/answer_text.h"
#include "agents/case_input.h"
#include "agents_fixture.h"
#include "core/utf8.h"
#include "llm/errors.h"

namespace {

using agentstest::AgentsTest;
using nlohmann::json;
using research::ResearchGoalCategory;
namespace C = research;

// The table pins down how parse_router_answer reads what a model writes. It accepts code fences
// tagged json or JSON, a bare or quoted category, surrounding whitespace, and upper or mixed case.
// It also finds an object amid prose, even with trailing commas or typographic quotes. Anything it
// cannot map to a declared category falls back to DEAD_END with empty reasoning.
TEST(RouterAnswer, ReadsCategoryAndReasoningFromWhatModelsWrite) {
    struct Case {
        const char* answer;
        ResearchGoalCategory category;
        // Expected reasoning is trimmed: " Died abroad. " must come back as "Died abroad.".
        const char* reasoning;
    };
    // The last case is an object cut off mid-value: the category is still read, but the reasoning
    // comes back empty.
    const Case cases[] = {
        {"```json\n{\"category\": \"missing_birth\", \"reasoning\": \"No birth record is known.\"}\n```",
         ResearchGoalCategory::MISSING_BIRTH, "No birth record is known."},
        {"```JSON\n{\"category\": \"missing_death\", \"reasoning\": \"x\"}```",
         ResearchGoalCategory::MISSING_DEATH, "x"},
        {"\"missing_spouse\"", ResearchGoalCategory::MISSING_SPOUSE, ""},
        {"  MISSING_SPOUSE \n", ResearchGoalCategory::MISSING_SPOUSE, ""},
        {"{\"category\": \"Missing_Death \", \"reasoning\": \" Died abroad. \"}",
         ResearchGoalCategory::MISSING_DEATH, "Died abroad."},
        {"{\"category\": \"dead_end or missing_name\", \"reasoning\": \"Both fit.\"}",
         ResearchGoalCategory::DEAD_END, "Both fit."},
        {"missing_birth_and_death_events", ResearchGoalCategory::MISSING_BIRTH_AND_DEATH_EVENTS, ""},
        // Not the exact value: the earliest declared value inside it wins.
        {"probably missing_birth_and_death_events here", ResearchGoalCategory::MISSING_BIRTH, ""},
        // Leading prose, a trailing comma, typographic quotes: the object is still read.
        {"Here is my classification:\n{\"category\": \"track_migration\", \"reasoning\": \"He moved "
         "west.\"}\nHope "
         "this helps.",
         ResearchGoalCategory::TRACK_MIGRATION, "He moved west."},
        {"{\"category\": \"missing_children\", \"reasoning\": \"Only one child known.\",}",
         ResearchGoalCategory::MISSING_CHILDREN, "Only one child known."},
        {"{\xE2\x80\x9C"
         "category\xE2\x80\x9D: \xE2\x80\x9Cmissing_marriage\xE2\x80\x9D, \xE2\x80\x9Creasoning\xE2\x80\x9D:"
         " \xE2\x80\x9CNo marriage found.\xE2\x80\x9D}",
         ResearchGoalCategory::MISSING_MARRIAGE, "No marriage found."},
        // Prose naming another category before the object does not outvote the object.
        {"This is not a dead_end case. {\"category\": \"missing_name\", \"reasoning\": \"Surname unknown.\"}",
         ResearchGoalCategory::MISSING_NAME, "Surname unknown."},
        // A quote inside the reasoning survives (typographic quotes are only straightened when needed).
        {"{\"category\": \"name_conflict\", \"reasoning\": \"Spelled \xE2\x80\x9CJons\xE2\x80\x9D and "
         "Jöns.\"}",
         ResearchGoalCategory::NAME_CONFLICT, "Spelled \xE2\x80\x9CJons\xE2\x80\x9D and Jöns."},
        // Nothing usable: dead_end without reasoning.
        {"{\"category\": \"genealogy\", \"reasoning\": \"r\"}", ResearchGoalCategory::DEAD_END, ""},
        {"{\"category\": 5, \"reasoning\": \"r\"}", ResearchGoalCategory::DEAD_END, ""},
        {"{\"reasoning\": \"no category key\"}", ResearchGoalCategory::DEAD_END, ""},
        {"I cannot tell from this.", ResearchGoalCategory::DEAD_END, ""},
        {"", ResearchGoalCategory::DEAD_END, ""},
        {"{\"category\": \"missing_sex\", \"reasoning\": ", ResearchGoalCategory::MISSING_SEX, ""},
    };
    // Each case is independent; streaming c.answer into the expectation names the failing input
    // when one of them breaks.
    for (const Case& c : cases) {
        const auto result = agents::parse_router_answer(c.answer);
        // Both sides go through to_string so that a mismatch prints category names rather than raw
        // enum values.
        EXPECT_EQ(C::to_string(result.category), C::to_string(c.category)) << c.answer;
        EXPECT_EQ(result.reasoning, c.reasoning) << c.answer;
    }
}

// read_json_object returns the first balanced object, so a "}" inside a string value does not
// close it early. It reads past fences and trailing commas, and gives nothing for a top-level
// array, invalid content or an object that never closes.
TEST(AnswerText, FindsTheObjectOrNothing) {
    EXPECT_EQ(agents::read_json_object("noise {\"a\": {\"b\": \"}\"}} tail")->at("a").at("b"), "}");
    // The trailing commas in "[1, 2,]" and before the closing brace are dropped, so the array
    // parses as [1, 2].
    EXPECT_EQ(agents::read_json_object("Sure!\n```json\n{\"a\": [1, 2,],}\n```\nDone.")->at("a"),
              json({1, 2}));
    EXPECT_FALSE(agents::read_json_object("[1, 2]").has_value());
    EXPECT_FALSE(agents::read_json_object("{not json}").has_value());
    EXPECT_FALSE(agents::read_json_object("{\"open\": \"never closed\"").has_value());
    // Worked trace: "[1,\n ]" becomes "[1\n ]" and ",\n}" becomes "\n}". The "x,}" inside a string
    // value is left untouched, so only commas in the structure are removed.
    EXPECT_EQ(agents::remove_trailing_commas("{\"a\": \"x,}\", \"b\": [1,\n ],\n}"),
              "{\"a\": \"x,}\", \"b\": [1\n ]\n}");
}

TEST_F(AgentsTest, RouterSendsTheFramedQuestionWithTheSchema) {
    // The fixture's Gemini fake answers this one call with a well-formed object.
    gemini_.reply(testsupport::GeminiReply::answer(
        "{\"category\": \"missing_birth\", \"reasoning\": \"The baptism is the gap.\"}"));
    const std::string question =
        agents::frame_user_input(research::ResearchWorkflowType::QUICK_ANALYSIS, "Where was Anna born?");
    // A model name starting with gemini sends the call to the Gemini fake, whose last generation
    // body is inspected below.
    const auto result = agents::run_router(question, "gemini-2.5-flash");
    EXPECT_EQ(result.category, ResearchGoalCategory::MISSING_BIRTH);
    EXPECT_EQ(result.reasoning, "The baptism is the gap.");

    const json body = gemini_.generation_bodies().back();
    // The router puts "ROUTE THIS:\n" before the framed question; the framing adds the workflow
    // name and its focus paragraph.
    const std::string expected_prompt =
        "ROUTE THIS:\nSelected Workflow: Quick Analysis\nWORKFLOW FOCUS: Quick Analysis.\nDeliver a fast "
        "first-pass "
        "assessment. Favor the highest-yield next steps and keep the output concise, practical, and "
        "triage-oriented.\n\nWhere was Anna born?\n";
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], expected_prompt);
    // Routing asks for a deterministic answer (temperature 0) constrained by a schema that
    // requires both keys.
    EXPECT_EQ(body["generationConfig"]["temperature"], 0.0);
    const json schema = body["generationConfig"]["responseSchema"];
    EXPECT_EQ(schema["type"], "OBJECT");
    EXPECT_EQ(schema["required"], json({"category", "reasoning"}));
    EXPECT_EQ(schema["properties"]["reasoning"], json({{"type", "STRING"}}));
    // The category enum holds 38 values, with dead_end first and track_migration last; changing
    // the category list breaks these three checks.
    ASSERT_EQ(schema["properties"]["category"]["enum"].size(), 38u);
    EXPECT_EQ(schema["properties"]["category"]["enum"][0], "dead_end");
    EXPECT_EQ(schema["properties"]["category"]["enum"][37], "track_migration");

    // Exactly one prompt-log entry is written per router call, tagged "router" with the prompt
    // sent and the model name.
    const auto log = llm::get_prompt_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].agent, "router");
    EXPECT_EQ(log[0].prompt, expected_prompt);
    EXPECT_EQ(log[0].model_name, "gemini-2.5-flash");
}

// A Claude model goes to the Anthropic fake. Its free-text answer still yields a category, but no
// reasoning, because no object is present.
TEST_F(AgentsTest, RouterOnClaudeCapsTheAnswerAndNeverFailsOnABadOne) {
    claude_.reply(testsupport::AnthropicReply::answer("I'd say the spouse is the problem: missing_spouse"));
    openai_.reply(testsupport::OpenAiReply::answer(""));
    auto r = agents::run_router("Q", "claude-haiku-4-5-20251001");
    EXPECT_EQ(r.category, ResearchGoalCategory::MISSING_SPOUSE);
    EXPECT_EQ(r.reasoning, "");
    const json body = claude_.message_bodies().back();
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["system"], llm::AGENT_SYSTEM_TEXT);
    // The Anthropic body carries no response_schema, so only answer parsing guards the category
    // there.
    EXPECT_FALSE(body.contains("response_schema"));

    // An empty answer routes to dead_end and is logged for the operator.
    r = agents::run_router("Q", "gpt-4o");
    EXPECT_EQ(r.category, ResearchGoalCategory::DEAD_END);
    // logs() captures the router's warning, so the fallback is visible and not silent.
    EXPECT_NE(logs().find("[router] the model gave an empty answer; routing to dead_end"), std::string::npos);
}

// A provider error is not turned into a dead_end fallback; it propagates as core::UserFacingError.
TEST_F(AgentsTest, RouterPassesGatewayFailuresThrough) {
    claude_.reply(testsupport::AnthropicReply::failure(400, "invalid_request_error", "prompt is too long"));
    EXPECT_THROW(agents::run_router("Q", "claude-haiku-4-5-20251001"), core::UserFacingError);
}

}  // namespace
