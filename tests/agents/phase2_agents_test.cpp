// The sleuth, the skeptic and the synthesis: the shared reference prefix, the exact prompts, the
// call parameters, and the weak-hypotheses refinement pass.
#include "agents/agents.h"
#include "agents_fixture.h"
#include "llm/errors.h"
#include "prompts/prompts.h"
#include "research/workflow_definitions.h"

namespace {

using agentstest::AgentsTest;
using nlohmann::json;
using research::ResearchGoalCategory;
using testsupport::AnthropicReply;
using testsupport::OpenAiReply;

const std::string PLACE_CODES =
    "SWEDEN \xE2\x80\x94 county letters\n  O     G\xC3\xB6teborgs och Bohus l\xC3\xA4n\n";
// The timeline carries its events as JSON in a data-timeline script, and the shared prefix takes
// its place names from these events. expected_prefix lists the two places in the reverse of their
// event order.
const std::string TIMELINE =
    "<p>1843 Birth</p><script type=\"application/json\" data-timeline=\"v1\">{\"people\": [], \"events\": "
    "[{\"place\": \"Tj\xC3\xB6rn\"}, {\"place\": \"Kl\xC3\xB6vedal (O)\"}]}</script>";
// The question carries the selected-workflow line and the user's answers to the interrogator, in
// the form the later phases receive it.
const std::string QUESTION =
    "Selected Workflow: Full Research\nWho were Anna's parents?\n\nUser's Answers to "
    "Interrogator Questions:\nThe family Bible is lost.";
const std::string GPT = "gpt-4o";  // takes a temperature, so every call parameter is visible

// Rebuilds the expected prefix from its public pieces: the workflow block, then the format's task
// rules joined with the database reference for the two timeline places. Fixed start and end
// markers surround it.
std::string expected_prefix(const std::string& format) {
    const std::string rules = prompts::build_task_rules_with_db_reference(
        prompts::task_rules_for_format(format), "Kl\xC3\xB6vedal (O)\nTj\xC3\xB6rn");
    return "=== SHARED REFERENCE MATERIAL (Genealogy Pipeline) ===\n\n" +
           std::string(prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW) + "\n\nTASK FORMATTING RULES:\n" + rules +
           "\n\n=== END OF SHARED REFERENCE ===\n";
}

// OpenAI bodies hold the system text at messages[0], so the prompt is messages[1].
std::string user_text(const json& openai_body) {
    return openai_body["messages"][1]["content"];
}

TEST_F(AgentsTest, SharedPrefixCarriesThePlacesAndTheDatabaseTable) {
    const std::string prefix = agents::shared_reference_prefix(TIMELINE, "HTML");
    EXPECT_EQ(prefix, expected_prefix("HTML"));
    // Besides the exact match, the prefix must carry a places heading, a search address from the
    // database table, and the HTML task rules.
    EXPECT_NE(prefix.find("## RELEVANT PLACES"), std::string::npos);
    EXPECT_NE(prefix.find("https://www.familysearch.org/search"), std::string::npos);
    EXPECT_NE(prefix.find(std::string(prompts::HTML_TASK_RULES)), std::string::npos);
}

TEST_F(AgentsTest, SleuthPromptWithItsOwnCategoryTemplate) {
    openai_.reply(OpenAiReply::answer("\n## HYP-001: Parish Register Search \xE2\x80\x94 ...\n"));
    // MISSING_BIRTH picks the category's own "SLEUTH BIRTH" template, and lower-case "html" picks
    // the HTML intro. The blank prior research "  " adds no block. The eighth argument, false in
    // the last call of the cache test below, makes the Claude prefix go as one plain string
    // instead of a cached block.
    EXPECT_EQ(agents::run_sleuth(ResearchGoalCategory::MISSING_BIRTH, QUESTION, TIMELINE, "CTX", GPT, "html",
                                 "  ", true,
                                 "Fran\xC3\xA7"
                                 "ais"),
              "## HYP-001: Parish Register Search \xE2\x80\x94 ...");
    const json body = openai_.completion_bodies().back();
    const std::string prompt = "SLEUTH BIRTH\n" + std::string(agents::sleuth_task_intro("HTML")) + "\n\n" +
                               std::string(agents::FOLLOW_TASK_RULES_TEXT) + "\nQ: " + QUESTION +
                               "\nT: " + TIMELINE + "\nC: CTX\n\n" +
                               std::string(prompts::SLEUTH_WORKFLOW_GUIDANCE) +
                               prompts::output_language_directive(
                                   "Fran\xC3\xA7"
                                   "ais");
    // The request joins prefix and prompt with a blank line. The prompt log below stores them with
    // a single line break.
    EXPECT_EQ(user_text(body), expected_prefix("HTML") + "\n\n" + prompt);
    // At 0.8 the sleuth runs the warmest of all agents here, with a 64000-token limit.
    EXPECT_EQ(body["temperature"], 0.8);
    EXPECT_EQ(body["max_completion_tokens"], 64000);
    EXPECT_EQ(user_text(body).find("Research Already Attempted"), std::string::npos);

    const auto log = llm::get_prompt_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].agent, "sleuth");
    EXPECT_EQ(log[0].prompt, expected_prefix("HTML") + "\n" + prompt);
}

TEST_F(AgentsTest, SleuthFallsBackToTheGeneralTemplateAndRespectsPriorResearch) {
    openai_.reply(OpenAiReply::answer("hypotheses"));
    // DEAD_END has no template of its own, so the general one is used, led by a line naming the
    // category key "dead_end".
    agents::run_sleuth(ResearchGoalCategory::DEAD_END, QUESTION, TIMELINE, "CTX", GPT, "JSON",
                       "\n  Searched the 1850 census of Tj\xC3\xB6rn: nothing.  \n");
    const std::string text = user_text(openai_.completion_bodies().back());
    // The sleuth's own part starts after the prefix and the two line breaks that join it to the
    // prompt.
    const std::string own = text.substr(expected_prefix("JSON").size() + 2);
    // The prior research is trimmed and quoted before the respect rules, which open a numbered
    // list.
    const std::string lead =
        "The specific data quality or research issue flagged for this ancestor is: dead_end\n\nSLEUTH "
        "GENERAL\n" +
        std::string(agents::sleuth_task_intro("JSON")) + "\n\n" +
        std::string(agents::FOLLOW_TASK_RULES_TEXT) + "\nQ: " + QUESTION +
        "\n\nResearch Already Attempted (read in full BEFORE generating hypotheses):\nSearched the 1850 "
        "census of "
        "Tj\xC3\xB6rn: nothing.\n\nPRIOR-RESEARCH RESPECT (CRITICAL \xE2\x80\x94 applies to every hypothesis "
        "and every "
        "task):\n1. ";
    EXPECT_EQ(own.substr(0, lead.size()), lead);
    EXPECT_NE(own.find("\"Acknowledged prior research:\""), std::string::npos);
    EXPECT_NE(own.find("5. Never re-propose a record path"), std::string::npos);
}

TEST_F(AgentsTest, FormatChoosesIntroHookAndRules) {
    struct Case {
        const char* format;
        const char* intro_words;
        const char* hook_words;
        std::string_view rules;
    };
    for (const Case& c :
         {Case{"JSON", "strictly formatted JSON array", "strictly formatted JSON array",
               prompts::JSON_TASK_RULES},
          Case{"html", "semantic HTML stack of task cards", "<h3 class=", prompts::HTML_TASK_RULES},
          Case{"markdown", "markdown bulleted list", "separator line \"---\"", prompts::TEXT_TASK_RULES}}) {
        // Format names match regardless of case. Each format also selects its own intro, skeptic
        // hook and task rules, and every hook names the "Confidence Assessment" section.
        EXPECT_NE(agents::sleuth_task_intro(c.format).find(c.intro_words), std::string_view::npos)
            << c.format;
        EXPECT_NE(agents::skeptic_formatting_hook(c.format).find(c.hook_words), std::string_view::npos)
            << c.format;
        EXPECT_NE(agents::skeptic_formatting_hook(c.format).find("\"Confidence Assessment\""),
                  std::string_view::npos);
        EXPECT_NE(agents::shared_reference_prefix(TIMELINE, c.format).find(std::string(c.rules)),
                  std::string::npos);
    }
}

TEST_F(AgentsTest, SkepticPromptFocusAndPriorResearch) {
    openai_.reply(OpenAiReply::answer("review"));
    // focus_for_brick_type yields something that dereferences to the focus text. It is passed with
    // surrounding whitespace to show that the skeptic trims it.
    const std::string focus(*research::focus_for_brick_type("missing_parents"));
    agents::run_skeptic(QUESTION, "## HYP-001: A \xE2\x80\x94 b", GPT, "HTML", "", TIMELINE,
                        "  " + focus + "\n", true, "");
    const json body = openai_.completion_bodies().back();
    const std::string prompt =
        "SKEPTIC\n" + std::string(agents::skeptic_formatting_hook("HTML")) + "\n" +
        std::string(agents::FOLLOW_TASK_RULES_TEXT) + "\nQ: " + QUESTION +
        "\nH: ## HYP-001: A \xE2\x80\x94 b\nCODES: " + PLACE_CODES + "\n\n" +
        std::string(prompts::SKEPTIC_WORKFLOW_GUIDANCE) + "\n\n=== WHAT THE USER IS ACTUALLY STUCK ON ===\n" +
        focus +
        "\nReview the hypotheses and tasks against THIS problem. A hypothesis that is sound "
        "genealogy but does not move this particular question forward should be downgraded "
        "and said so plainly. Do not invent facts to fit the problem.\n";
    // Empty prior research adds no block. The focus section comes last, after the skeptic's
    // guidance.
    EXPECT_EQ(user_text(body), expected_prefix("HTML") + "\n\n" + prompt);
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_completion_tokens"], 40000);

    // No focus statement: no section; prior research: the skeptic's own block with the removal note.
    agents::run_skeptic(QUESTION, "hyps", GPT, "HTML", "Checked Tj\xC3\xB6rn parish 1840-1845.", TIMELINE,
                        " ");
    const std::string text = user_text(openai_.completion_bodies().back());
    EXPECT_EQ(text.find("WHAT THE USER IS ACTUALLY STUCK ON"), std::string::npos);
    EXPECT_NE(
        text.find(
            "\nQ: " + QUESTION +
            "\n\nResearch Already Attempted (read in full BEFORE reviewing hypotheses):\nChecked "
            "Tj\xC3\xB6rn parish 1840-1845.\n\nPRIOR-RESEARCH RESPECT (CRITICAL \xE2\x80\x94 applies to "
            "every task you keep, revise, or add):\n"),
        std::string::npos);
    EXPECT_NE(
        text.find(
            "'[REMOVED: <task description> \xE2\x80\x94 duplicates prior research line: \"<exact quote>\". "
            "The user has already done this.]'"),
        std::string::npos);
    EXPECT_NE(text.find("6. Keep the researcher's \"Acknowledged prior research:\" paragraph."),
              std::string::npos);
}

TEST_F(AgentsTest, SleuthAndSkepticShareOneCachedPrefixInEveryLanguage) {
    claude_.reply(AnthropicReply::answer("text"));
    // All four calls send the same prefix as a cached first content block with a one-hour
    // lifetime. The language directive goes in the second block, so changing language leaves the
    // cached block the same for the sleuth and the skeptic.
    for (const char* language : {"", "Svenska"}) {
        agents::run_sleuth(ResearchGoalCategory::MISSING_BIRTH, QUESTION, TIMELINE, "CTX", "claude-sonnet-5",
                           "HTML", "", true, language);
        agents::run_skeptic(QUESTION, "hyps", "claude-sonnet-5", "HTML", "", TIMELINE, "", true, language);
    }
    const auto bodies = claude_.message_bodies();
    ASSERT_EQ(bodies.size(), 4u);
    for (const auto& body : bodies) {
        const json content = body["messages"][0]["content"];
        ASSERT_TRUE(content.is_array());
        EXPECT_EQ(content[0]["text"], expected_prefix("HTML"));
        EXPECT_EQ(content[0]["cache_control"], json({{"type", "ephemeral"}, {"ttl", "1h"}}));
        EXPECT_EQ(content[1]["text"].get<std::string>().find("SHARED REFERENCE"), std::string::npos);
    }
    // bodies[3] is the skeptic call in the Svenska pass.
    EXPECT_NE(
        bodies[3]["messages"][0]["content"][1]["text"].get<std::string>().find("OUTPUT LANGUAGE: Svenska"),
        std::string::npos);

    // A prefix nobody will read again is sent plain, ahead of the prompt.
    agents::run_sleuth(ResearchGoalCategory::MISSING_BIRTH, QUESTION, TIMELINE, "CTX", "claude-sonnet-5",
                       "HTML", "", false);
    // With the cache flag false, the content is one plain string: the prefix, a blank line, then
    // the prompt.
    const json plain = claude_.message_bodies().back()["messages"][0]["content"];
    ASSERT_TRUE(plain.is_string());
    EXPECT_EQ(plain.get<std::string>().substr(0, expected_prefix("HTML").size() + 2),
              expected_prefix("HTML") + "\n\n");
}

TEST_F(AgentsTest, SynthesisPrompt) {
    openai_.reply(OpenAiReply::answer("  <h2>Direct Answer</h2>  "));
    // The review's {auditor_timeline} placeholder is filled with the timeline, and the answer is
    // trimmed. The synthesis prompt has no shared prefix; the workflow block follows the fields
    // directly.
    EXPECT_EQ(agents::run_synthesis(QUESTION, "REVIEW {auditor_timeline}", GPT, TIMELINE, "Dansk"),
              "<h2>Direct Answer</h2>");
    const json body = openai_.completion_bodies().back();
    EXPECT_EQ(user_text(body), "SYNTH\nQ: " + QUESTION + "\nR: REVIEW " + TIMELINE + "\nT: " + TIMELINE +
                                   "\n\n" + std::string(prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW) +
                                   prompts::output_language_directive("Dansk"));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_completion_tokens"], 12000);
    EXPECT_EQ(llm::get_prompt_log().front().agent, "synthesis");
}

TEST(Refinement, ConfidenceVerdicts) {
    struct Case {
        const char* review;
        std::vector<std::string> verdicts;
        bool weak;
    };
    const Case cases[] = {
        {"Confidence: Low \xE2\x80\x94 no record.\nConfidence: Low \xE2\x80\x94 guesswork.",
         {"low", "low"},
         true},
        {"<strong>Confidence:</strong> Low \xE2\x80\x94 a\n<strong>Confidence</strong> LOW, b",
         {"low", "low"},
         true},
        {"confidence : low. x\nCONFIDENCE:low; y\nConfidence: Low-ish", {"low", "low", "low-ish"}, false},
        {"Confidence: Low \xE2\x80\x94 a", {"low"}, false},
        {"Confidence: Low \xE2\x80\x94 a\nConfidence: Medium \xE2\x80\x94 b", {"low", "medium"}, false},
        {"Confidence Assessment: the hypotheses are weak", {}, false},
        {"Confidence: very low\nConfidence: Low", {"very", "low"}, false},
        {"", {}, false},
    };
    // A verdict is the first word after "Confidence", lower-cased; tags, spaces and a colon may
    // come in between. The word ends at a space or at punctuation other than a hyphen, so
    // "Low-ish" gives "low-ish" and "very low" gives "very". "Confidence Assessment" gives none.
    // all_hypotheses_weak needs at least two verdicts, each exactly "low".
    for (const Case& c : cases) {
        EXPECT_EQ(agents::confidence_verdicts(c.review), c.verdicts) << c.review;
        EXPECT_EQ(agents::all_hypotheses_weak(c.review), c.weak) << c.review;
    }
}

class RefinementTest : public AgentsTest {
  protected:
    // The sleuth runs on the OpenAI fake and the skeptic on the Claude fake, each with its own
    // reply and token counts, so the two refinement records can be told apart.
    void SetUp() override {
        AgentsTest::SetUp();
        inputs_.category = ResearchGoalCategory::MISSING_BIRTH;
        inputs_.user_input = QUESTION;
        inputs_.auditor_timeline = TIMELINE;
        inputs_.contextualist_report = "CTX";
        inputs_.sleuth_model = "gpt-4o";
        inputs_.skeptic_model = "claude-haiku-4-5-20251001";
        inputs_.output_format = "HTML";
        inputs_.focus_brief = "FOCUS";
        openai_.reply(OpenAiReply::answer("## HYP-004: New Angle \xE2\x80\x94 a different search", 500, 50));
        claude_.reply(
            AnthropicReply::answer("Second review. Confidence: Medium \xE2\x80\x94 promising.", 400, 40));
    }
    std::string refine(const std::string& review) {
        return agents::refine_review_if_all_weak(
            inputs_, review,
            [this](const std::string& step, const std::string& status, const std::string& message) {
                // Step, status and message are joined with slashes so each status can be compared
                // as one string.
                statuses_.push_back(step + "/" + status + "/" + message);
            });
    }
    agents::Phase2Inputs inputs_;
    std::vector<std::string> statuses_;
};

TEST_F(RefinementTest, EveryHypothesisWeakRunsASecondPass) {
    const std::string first =
        "<h3>Hypothesis 1</h3><strong>Confidence:</strong> Low \xE2\x80\x94 a\n"
        "<h3>Hypothesis 2</h3>Confidence: Low \xE2\x80\x94 b";
    // The refined result is the first review, the divider, then the second review. The new
    // hypotheses appear only inside the second skeptic call.
    EXPECT_EQ(refine(first), first + std::string(agents::REFINEMENT_DIVIDER) +
                                 "Second review. Confidence: Medium \xE2\x80\x94 promising.");
    EXPECT_EQ(statuses_,
              (std::vector<std::string>{
                  "sleuth/running/All hypotheses came back weak \xE2\x80\x94 refining with Skeptic feedback.",
                  "sleuth/completed/Refinement pass added additional hypotheses."}));
    // The sleuth sees the first review as feedback; the skeptic reviews the new hypotheses with the
    // question and focus of the first call.
    const std::string sleuth_text = user_text(openai_.completion_bodies().back());
    // The sleuth receives the first review right after the question, as prior-attempt feedback.
    EXPECT_NE(sleuth_text.find(
                  "\nQ: " + QUESTION +
                  "\n\nPRIOR ATTEMPT FEEDBACK (from Skeptic):\nEvery hypothesis I generated in the first "
                  "pass came back rated Low confidence. The reviewer's specific concerns are below. "
                  "Generate a DIFFERENT set of hypotheses that addresses these weaknesses \xE2\x80\x94 do "
                  "NOT repeat the same hypotheses.\n\n" +
                  first + "\nT: "),
              std::string::npos);
    const std::string skeptic_text = claude_.message_bodies().back()["messages"][0]["content"];
    // The second skeptic call reviews the new HYP-004 hypotheses with the first call's question
    // and focus.
    EXPECT_NE(skeptic_text.find("\nQ: " + QUESTION + "\nH: ## HYP-004: New Angle"), std::string::npos);
    EXPECT_NE(skeptic_text.find("=== WHAT THE USER IS ACTUALLY STUCK ON ===\nFOCUS\n"), std::string::npos);

    // The records come in order, sleuth then skeptic, with the sleuth's 500 prompt tokens and the
    // skeptic's own model.
    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].agent, "sleuth_refinement");
    EXPECT_EQ(runs[0].prompt_tokens, 500);
    EXPECT_EQ(runs[1].agent, "skeptic_refinement");
    EXPECT_EQ(runs[1].model, "claude-haiku-4-5-20251001");
}

TEST_F(RefinementTest, NoSecondPassUnlessEveryVerdictIsLow) {
    for (const char* review :
         {"Confidence: Low \xE2\x80\x94 only one verdict",
          "Confidence: Low \xE2\x80\x94 a\nConfidence: Medium \xE2\x80\x94 b", "No verdict at all"}) {
        // A single low verdict, a mixed pair, or no verdict at all returns the review unchanged,
        // with no status update and no call.
        EXPECT_EQ(refine(review), review);
    }
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(openai_.completion_count() + claude_.message_count(), 0u);
}

TEST_F(RefinementTest, AFailingPassKeepsTheFirstReview) {
    claude_.reply(AnthropicReply::failure(400, "invalid_request_error", "prompt is too long"));
    const std::string first = "Confidence: Low \xE2\x80\x94 a\nConfidence: Low \xE2\x80\x94 b";
    // The skeptic's 400 error fails the pass. The first review is returned, the status falls back
    // to the plain completed message, and the failed skeptic record stays beside the sleuth's.
    EXPECT_EQ(refine(first), first);
    EXPECT_EQ(statuses_.back(), "sleuth/completed/Research hypotheses generated.");
    EXPECT_NE(logs().find("[refinement] the refinement pass failed, keeping the first review"),
              std::string::npos);
    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].status, "failed");

    // A queued call is no failure: it passes through.
    llm::set_batch_gateway([](const llm::BatchCall& call) { throw llm::BatchPending("", call.agent); });
    // Unlike the failure above, BatchPending from the gateway is rethrown rather than absorbed.
    EXPECT_THROW(refine(first), llm::BatchPending);
    llm::clear_batch_gateway();
}

}  // namespace
