// `quillon research phase1` as a child process on a real GEDCOM file, against the provider fakes
// over real sockets, with the shipped prompts folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/process_runner.h"
#include "support/provider_fakes.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using testsupport::AnthropicReply;
using testsupport::GeminiReply;
using testsupport::OpenAiReply;
using testsupport::RecordedRequest;

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The auditor's canned reply. decoded goes into the verbatim-places section; the OpenAI fake
// passes a longer place than the other two, so a jury of the three disagrees there.
std::string reading(const std::string& decoded) {
    return "<h2>Research Question</h2><p>Where did Victoria's parents marry?</p>\n<p>1819 Birth, Kensington "
           "[source: GEDCOM]</p>\n<section "
           "data-auditor-frame=\"verbatim-places\"><ul><li>Kensington,Palace,London,"
           "England</li><li>" +
           decoded + "</li></ul></section>";
}

// The agent a prompt belongs to, told apart by the method block each agent's prompt carries.
std::string agent_of(const std::string& prompt) {
    // The markers are tested in this order, and a prompt carrying none of them is treated as the
    // router's.
    if (has(prompt, "INTERROGATOR-SPECIFIC METHOD:")) return "interrogator";
    if (has(prompt, "CONTEXTUALIST-SPECIFIC METHOD:")) return "contextualist";
    if (has(prompt, "AUDITOR-SPECIFIC METHOD:")) return "auditor";
    return "router";
}

// The router gets a fenced JSON route whose category and reasoning later appear in the Route
// section and on standard error.
std::string answer_for(const std::string& prompt, const std::string& decoded) {
    const std::string agent = agent_of(prompt);
    if (agent == "router")
        return "```json\n{\"category\": \"track_migration\", \"reasoning\": \"The family moved between "
               "courts.\"}\n```";
    if (agent == "auditor") return reading(decoded);
    if (agent == "contextualist") return "<p>Hanoverian succession law shaped the records.</p>";
    return "1. Do you hold the Kew Palace marriage register extract?";
}

class ResearchCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // testdata_file returning an empty path means the sample tree is unavailable, and the test
        // is skipped rather than failed.
        gedcom_ = testsupport::testdata_file("gedcom/samples/royal92.ged");
        if (gedcom_.empty()) GTEST_SKIP();
        // The shipped prompts folder of this source tree.
        env_.set("QUILLON_DATA_DIR",
                 testsupport::fixture("agents").parent_path().parent_path().parent_path().string());
        fakes_.point_gateway_here(env_);
        // Each fake takes the prompt from its own request shape: Gemini from
        // contents[0].parts[0].text, Anthropic from messages[0].content, and OpenAI from
        // messages[1].content. Each reply carries different token counts, so usage rows show which
        // provider served which agent.
        gemini_.respond([this](const RecordedRequest& r) {
            const std::string prompt = json::parse(r.body)["contents"][0]["parts"][0]["text"];
            return GeminiReply::answer(answer_for(prompt, "Kew Palace"), 1200, 300);
        });
        claude_.respond([](const RecordedRequest& r) {
            const std::string prompt = json::parse(r.body)["messages"][0]["content"];
            return AnthropicReply::answer(answer_for(prompt, "Kew Palace"), 1000, 200);
        });
        openai_.respond([](const RecordedRequest& r) {
            const std::string prompt = json::parse(r.body)["messages"][1]["content"];
            return OpenAiReply::answer(answer_for(prompt, "Kew Palace, Surrey"), 900, 100);
        });
        program_ = e2e::built_program("quillon");
    }
    // Puts "research phase1" in front of the options and clears the buffers, so each case lists
    // only its options and reads only its own output.
    int run(std::vector<std::string> args) {
        out_.clear();
        err_.clear();
        args.insert(args.begin(), {"research", "phase1"});
        return e2e::run_program(program_, args, out_, err_);
    }
    // Collects the prompt text of every generation request the Gemini fake received, in arrival
    // order.
    std::vector<std::string> prompts_to_gemini() const {
        std::vector<std::string> out;
        for (const auto& body : gemini_.generation_bodies())
            out.push_back(body["contents"][0]["parts"][0]["text"]);
        return out;
    }

    std::filesystem::path gedcom_;
    testsupport::ProviderFakes fakes_;
    testsupport::FakeAnthropic& claude_ = fakes_.claude;
    testsupport::FakeOpenAi& openai_ = fakes_.openai;
    testsupport::FakeGemini& gemini_ = fakes_.gemini;
    testsupport::ScopedEnv env_;
    std::filesystem::path program_;
    std::string out_, err_;
};

// With --interrogate on the default tier, all four agents run on the Gemini fake, and every
// section and every cost row must be printed.
TEST_F(ResearchCliTest, PrintsEverySectionAndTheCostPerAgent) {
    ASSERT_EQ(run({"--gedcom", gedcom_.string(), "--person", "I1", "--question",
                   "Where did Victoria's parents marry?", "--interrogate"}),
              0)
        << err_;
    EXPECT_TRUE(has(out_, "== Route ==\ntrack_migration \xE2\x80\x94 The family moved between courts.\n"))
        << out_;
    EXPECT_TRUE(has(out_, "== Timeline ==\n" + reading("Kew Palace") + "\n")) << out_;
    EXPECT_TRUE(has(out_, "== Context ==\n<p>Hanoverian succession law shaped the records.</p>\n"));
    EXPECT_TRUE(has(out_, "== Questions ==\n1. Do you hold the Kew Palace marriage register extract?\n"));
    EXPECT_TRUE(has(out_, "== Jury warnings ==\n(none)\n"));
    for (const char* row : {"router", "auditor", "contextualist", "interrogator"}) {
        EXPECT_TRUE(has(out_, std::string("\n") + row + " ")) << row << "\n" << out_;
    }
    // Four calls of 1200 + 300 tokens on the default tier's Google models.
    EXPECT_TRUE(has(out_, "total")) << out_;
    // 4800 is four Gemini calls at 1200 prompt tokens each.
    EXPECT_TRUE(has(out_, "4800")) << out_;
    EXPECT_TRUE(has(err_, "      -> Route selected: track_migration. The family moved between courts."))
        << err_;

    // The auditor reads the focus person's close family, not the grandparents.
    const auto prompts = prompts_to_gemini();
    // Four prompts, one per agent, because --interrogate adds the interrogator's call.
    ASSERT_EQ(prompts.size(), 4u);
    bool audited = false;
    for (const auto& p : prompts) {
        EXPECT_TRUE(has(p, "Selected Workflow: Full Research\nWORKFLOW FOCUS: Full Research."))
            << p.substr(0, 300);
        if (agent_of(p) != "auditor") continue;
        audited = true;
        // The focus person and a parent must be in the auditor's prompt; a grandparent must not.
        EXPECT_TRUE(has(p, "Name: Victoria Hanover"));
        EXPECT_TRUE(has(p, "Edward Augustus Hanover"));
        EXPECT_FALSE(has(p, "George_III Hanover"));
    }
    EXPECT_TRUE(audited);
}

// On the jury tier the auditor runs once on each of the three providers, while quick_analysis
// replaces the contextualist and interrogator with skip notes instead of calling them.
TEST_F(ResearchCliTest, JuryTierPrintsWarningsAndEveryMembersCostAsJson) {
    // The person is given as "@I1@" here and as "I1" in the first test; both forms must be
    // accepted.
    ASSERT_EQ(run({"--gedcom", gedcom_.string(), "--person", "@I1@", "--question", "Where did they marry?",
                   "--tier", "multi-agents-cheap", "--workflow", "quick_analysis", "--json"}),
              0)
        << err_;
    const json out = json::parse(out_);
    EXPECT_EQ(out["goal_category"], "track_migration");
    EXPECT_EQ(out["auditor_timeline"], reading("Kew Palace"));
    EXPECT_EQ(out["contextualist_report"],
              "Quick Analysis workflow skipped the deep historical context step to prioritize speed.");
    EXPECT_EQ(out["interrogator_questions"],
              "Quick Analysis workflow skipped interrogation to prioritize speed.");
    // The OpenAI member decoded the place differently.
    std::vector<std::string> kinds;
    for (const auto& w : out["jury_warnings"]) kinds.push_back(w["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"auditor-jury-verbatim-divergence",
                                               "auditor-jury-single-model", "auditor-jury-agreement"}));
    // The snippet is the lower-cased place that only the OpenAI member wrote.
    EXPECT_EQ(out["jury_warnings"][1]["snippet"], "kew palace, surrey");
    EXPECT_EQ(out["jury_warnings"][2]["severity"], "high");
    std::map<std::string, long long> prompt_tokens;
    for (const auto& r : out["usage"]["agent_runs"]) prompt_tokens[r["agent"]] = r["prompt_tokens"];
    // Only the router and the three jury members appear. The router's 1000 tokens match the
    // Anthropic fake, so on this tier the router runs on that provider.
    EXPECT_EQ(prompt_tokens, (std::map<std::string, long long>{{"router", 1000},
                                                               {"auditor_jury_claude-haiku-4-5", 1000},
                                                               {"auditor_jury_gemini-3.6-flash", 1200},
                                                               {"auditor_jury_gpt-5.4-mini", 900}}));
}

TEST_F(ResearchCliTest, RefusesBadInputWithAClearMessage) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;
    };
    const std::string file = gedcom_.string();
    // Data problems (unknown person, unreadable file) exit 1, bad option values exit 2, and a
    // missing --person exits 106. 10'001 characters is one over the 10000 allowed.
    const std::vector<Case> cases = {
        {{"--gedcom", file, "--person", "@I99999@", "--question", "Q"},
         1,
         "error: no individual @I99999@ in "},
        {{"--gedcom", "/nonexistent/tree.ged", "--person", "@I1@", "--question", "Q"},
         1,
         "error: could not read"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "Q", "--workflow", "everything"},
         2,
         "error: unknown workflow 'everything'"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "Q", "--tier", "gpt-9"},
         2,
         "error: unknown AI option"},
        {{"--gedcom", file, "--person", "@I1@", "--question", "  "}, 2, "error: the question is empty"},
        {{"--gedcom", file, "--person", "@I1@", "--question", std::string(10'001, 'q')},
         2,
         "error: the question has 10001 characters; at most 10000 are allowed"},
        {{"--gedcom", file, "--question", "Q"}, 106, "--person is required"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.code) << c.message;
        EXPECT_TRUE(has(err_, c.message)) << err_;
    }
    // A missing provider key stops the run before any call.
    env_.unset("GEMINI_API_KEY");
    EXPECT_EQ(run({"--gedcom", file, "--person", "@I1@", "--question", "Q"}), 1);
    EXPECT_TRUE(has(err_,
                    "error: GEMINI_API_KEY environment variable not set, and gemini_api_key not found in "
                    "keys.txt"))
        << err_;
    // Zero requests across all three fakes proves that the missing key is caught before any
    // provider is called.
    EXPECT_EQ(gemini_.server().request_count() + claude_.server().request_count() +
                  openai_.server().request_count(),
              0u);

    // --help must exit 0 and list every option on standard output.
    ASSERT_EQ(run({"--help"}), 0);
    for (const char* option :
         {"--gedcom", "--person", "--question", "--workflow", "--tier", "--interrogate", "--json"})
        EXPECT_TRUE(has(out_, option)) << option;
}

}  // namespace
