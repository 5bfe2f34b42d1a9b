// The auditor, the contextualist and the interrogator: the exact prompts they send (template, the
// fixed method blocks, the reference table, the language directive), their call parameters, and
// how they treat well-formed, malformed and empty answers.
#include "agents/agents.h"
#include "agents_fixture.h"
#include "prompts/prompts.h"

namespace {

using agentstest::AgentsTest;
using testsupport::AnthropicReply;
using testsupport::OpenAiReply;

// The place-code table text each test expects after "CODES:".
const std::string PLACE_CODES =
    "SWEDEN \xE2\x80\x94 county letters\n  O     G\xC3\xB6teborgs och Bohus l\xC3\xA4n\n";
const std::string FAMILY = "Name: Anna Jonsdotter\nEvents:\nBirth: 1843, Kl\xC3\xB6vedal (O)\n";
const std::string TIMELINE =
    "<section data-auditor-frame=\"verbatim-places\"><li>Kl\xC3\xB6vedal (O)</li></section>";

// The fixed tail of each phase-1 prompt: two line breaks, the workflow block, a line break, then
// the agent's own guidance. Any language directive comes after it.
std::string method(std::string_view guidance) {
    return "\n\n" + std::string(prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW) + "\n" + std::string(guidance);
}

TEST_F(AgentsTest, AuditorPromptAndCall) {
    const std::string reading = "<h2>Research Question</h2>\n" + TIMELINE;
    // The answer arrives inside an html code fence. run_auditor returns only the HTML inside it.
    claude_.reply(AnthropicReply::answer("```html\n" + reading + "\n```"));
    EXPECT_EQ(agents::run_auditor("Who were Anna's parents?", FAMILY, "claude-haiku-4-5-20251001"), reading);

    const auto body = claude_.message_bodies().back();
    EXPECT_EQ(claude_system(), llm::AGENT_SYSTEM_TEXT);
    // Anthropic takes the system text separately and the prompt as the user message. Its length
    // limit is max_tokens, whereas the OpenAI calls below use max_completion_tokens.
    EXPECT_EQ(claude_prompt(), "AUDIT\nQ: Who were Anna's parents?\nDATA:\n" + FAMILY + "\nCODES:\n" +
                                   PLACE_CODES + "\nEND AUDIT" + method(prompts::AUDITOR_WORKFLOW_GUIDANCE));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 20000);
    // One prompt-log entry records the agent, the exact prompt sent and the model.
    const auto log = llm::get_prompt_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].agent, "auditor");
    EXPECT_EQ(log[0].prompt, claude_prompt());
    EXPECT_EQ(log[0].model_name, "claude-haiku-4-5-20251001");
}

TEST_F(AgentsTest, AuditorFillsEmptyDataEveryPlaceholderAndTheLanguageDirective) {
    claude_.reply(AnthropicReply::answer("<p>Tidslinje</p>"));
    // A placeholder typed by the user is filled as well, since replacement runs over the whole text.
    agents::run_auditor("Compare {family_data} with the church book", "  \n", "claude-haiku-4-5-20251001",
                        "Svenska");
    // Whitespace-only family data counts as none and becomes "No family data provided." The same
    // text fills the placeholder the user typed in the question.
    EXPECT_EQ(
        claude_prompt(),
        "AUDIT\nQ: Compare No family data provided. with the church book\nDATA:\nNo family data provided.\n"
        "CODES:\n" +
            PLACE_CODES + "\nEND AUDIT" + method(prompts::AUDITOR_WORKFLOW_GUIDANCE) +
            prompts::output_language_directive("Svenska"));
    // The directive comes after the method tail, as the last part of the prompt.
    EXPECT_NE(claude_prompt().find("=== OUTPUT LANGUAGE: Svenska ==="), std::string::npos);
}

TEST_F(AgentsTest, AuditorTakesAMalformedReadingAsItIs) {
    // No verbatim block, an unclosed tag: later steps cope (the jury reports it unscored), so the
    // text flows on unchanged.
    const std::string malformed = "Here is the timeline:\n<ul><li>1843 Birth, Kl\xC3\xB6vedal";
    claude_.reply(AnthropicReply::answer(malformed));
    EXPECT_EQ(agents::run_auditor("Q", FAMILY, "claude-haiku-4-5-20251001"), malformed);
}

TEST_F(AgentsTest, ContextualistPromptAndCall) {
    openai_.reply(OpenAiReply::answer("<p>Bohus county moved between realms.</p>"));
    // An empty goal becomes "No specific goal stated." The expected text ends at the method tail,
    // so "English" adds no directive, while the other languages in these tests do add one.
    EXPECT_EQ(agents::run_contextualist(TIMELINE, "", "gpt-4o", "English"),
              "<p>Bohus county moved between realms.</p>");
    const auto body = openai_.completion_bodies().back();
    EXPECT_EQ(body["messages"][0]["content"], llm::AGENT_SYSTEM_TEXT);
    EXPECT_EQ(body["messages"][1]["content"], "CONTEXT\nQ: No specific goal stated.\nT: " + TIMELINE +
                                                  "\nCODES: " + PLACE_CODES +
                                                  method(prompts::CONTEXTUALIST_WORKFLOW_GUIDANCE));
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["max_completion_tokens"], 14000);
    EXPECT_EQ(llm::get_prompt_log().front().agent, "contextualist");
}

TEST_F(AgentsTest, InterrogatorPromptAndTrimmedAnswer) {
    gemini_.reply(testsupport::GeminiReply::answer("\n  1. Do you have the family Bible?\n\n"));
    // The answer is trimmed of its surrounding blank lines and spaces.
    EXPECT_EQ(agents::run_interrogator("Q", TIMELINE, "CTX", "gemini-2.5-flash", "Deutsch"),
              "1. Do you have the family Bible?");
    const auto body = gemini_.generation_bodies().back();
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], "ASK\nQ: Q\nT: " + TIMELINE + "\nC: CTX" +
                                                           method(prompts::INTERROGATOR_WORKFLOW_GUIDANCE) +
                                                           prompts::output_language_directive("Deutsch"));
    // Each agent has its own temperature: 0.2 for the auditor, 0.3 for the contextualist, 0.4 for
    // the interrogator.
    EXPECT_EQ(body["generationConfig"]["temperature"], 0.4);
}

TEST_F(AgentsTest, EveryAgentRefusesABlankAnswerNamingItself) {
    struct Case {
        const char* agent;
        std::function<void()> run;
    };
    const std::string m = "gpt-4o";  // the OpenAI path hands an empty answer back as it is
    const std::vector<Case> cases = {
        {"auditor", [&] { agents::run_auditor("Q", FAMILY, m); }},
        {"contextualist", [&] { agents::run_contextualist(TIMELINE, "Q", m); }},
        {"interrogator", [&] { agents::run_interrogator("Q", TIMELINE, "CTX", m); }},
        {"sleuth",
         [&] { agents::run_sleuth(research::ResearchGoalCategory::DEAD_END, "Q", TIMELINE, "CTX", m); }},
        {"skeptic", [&] { agents::run_skeptic("Q", "## HYP-001: A — b", m); }},
        {"synthesis", [&] { agents::run_synthesis("Q", "review", m); }},
    };
    // An empty answer and a whitespace-only answer each go through all six agents. ADD_FAILURE,
    // unlike FAIL, lets the loop continue to the remaining agents.
    for (const char* blank : {"", " \n\t "}) {
        openai_.reply(OpenAiReply::answer(blank));
        for (const Case& c : cases) {
            try {
                c.run();
                ADD_FAILURE() << c.agent << " accepted a blank answer";
            } catch (const agents::AgentAnswerError& e) {
                EXPECT_EQ(e.agent(), c.agent);
                EXPECT_NE(
                    std::string(e.what()).find(std::string("empty answer for the ") + c.agent + " step"),
                    std::string::npos)
                    << e.what();
            }
        }
    }
}

TEST_F(AgentsTest, PlaceholderBlowUpStopsBeforeAnyRequest) {
    std::string question;
    while (question.size() < 9'980) question += "{family_data}";
    const std::string family(500'000, 'x');
    EXPECT_THROW(agents::run_auditor(question, family, "claude-haiku-4-5-20251001"), prompts::PromptTooLarge);
    EXPECT_EQ(claude_.message_count(), 0u);
}

TEST_F(AgentsTest, MissingTemplateFailsTheCall) {
    // The data folder is pointed at a folder that does not exist, so the interrogator's template
    // cannot be found. The call fails with TemplateNotFound and Claude gets no request.
    env_.set("QUILLON_DATA_DIR", testsupport::fixture("agents/no-such-folder").string());
    EXPECT_THROW(agents::run_interrogator("Q", "T", "C", "claude-haiku-4-5-20251001"),
                 prompts::TemplateNotFound);
    EXPECT_EQ(claude_.message_count(), 0u);
}

}  // namespace
