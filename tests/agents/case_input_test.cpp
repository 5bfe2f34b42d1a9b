// The framed question, the auditor's part of the family data, and the model tiers.
#include <gtest/gtest.h>

#include "agents/case_input.h"
#include "agents/model_profiles.h"
#include "research/workflow_definitions.h"

namespace {

// The framed input is the workflow's long label on a "Selected Workflow:" line, then the
// workflow's brief word for word, a blank line, and the user's question. The label spells out the
// FAN letters, while the brief's own header keeps the short form.
TEST(CaseInput, FramedQuestion) {
    const auto workflow = research::ResearchWorkflowType::FAN_CLUB_CLUSTER_RESEARCH;
    const std::string brief(research::get_research_workflow_meta(workflow).brief);
    // rfind with start position 0 can only match at index 0, so a result of 0 means the brief
    // begins with this header. ASSERT stops here, before the long string comparison below can
    // report a harder-to-read mismatch.
    ASSERT_EQ(brief.rfind("WORKFLOW FOCUS: FAN Club / Cluster Research.\n", 0), 0u);
    EXPECT_EQ(agents::frame_user_input(workflow, "Who was Per?"),
              "Selected Workflow: Family, Associates, and Neighbors / Cluster Research\n" + brief +
                  "\n\nWho was Per?");
}

// The first case keeps the preamble, name, events, parents, the person's own siblings, spouses,
// children and notes. Grandparents, a parent's siblings and generation 3 are dropped up to the
// next kept header. Blank lines after a dropped section go with it. The result loses its trailing
// newline but keeps the two spaces after "Notes:".
TEST(CaseInput, AuditorSeesCloseFamilyOnly) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // In the second case a sibling header is matched regardless of letter case. It is dropped when
    // it names a relative word as a whole word, with a hyphen counting as a word edge
    // ("great-aunt", "Generation-2"). "Parenthood" holds "Parent" only inside a word, so that
    // section stays. In the third case an indented " Spouses:" and a "Spouses: z" with text after
    // the colon are not headers, so everything after the dropped generation-2 header stays
    // dropped.
    const Case cases[] = {
        {"wider family dropped, close family kept",
         "Preamble line\nName: Anna Jonsdotter\nEvents:\nBirth: 1843\n\nAncestors - Generation 1 "
         "(Parents):\nJon\n\n"
         "Ancestors - Generation 2 (Grandparents):\nOlof\nKarin\n\nSiblings of Anna Jonsdotter:\nPer\n\n"
         "Siblings of parent (Jon Olofsson):\nErik\n\n\n\nSpouses:\nNils\n\nDescendants - Generation 1 "
         "(Children):\n"
         "Lisa\n\nDescendants - Generation 3:\nMaja\nNotes:  \nA note\n",
         "Preamble line\nName: Anna Jonsdotter\nEvents:\nBirth: 1843\n\nAncestors - Generation 1 "
         "(Parents):\nJon\n\n"
         "Siblings of Anna Jonsdotter:\nPer\n\nSpouses:\nNils\n\nDescendants - Generation 1 "
         "(Children):\nLisa\n\n"
         "Notes:  \nA note"},
        {"sibling headers ignore letter case and need whole words",
         "Name: A\nSIBLINGS OF GRANDPARENT (x):\ngone\nsiblings of Parenthood Smith:\nkept\nSiblings of "
         "great-aunt:\n"
         "gone\nSiblings of Generation-2:\ngone\nEvents:\nkept too",
         "Name: A\nsiblings of Parenthood Smith:\nkept\nEvents:\nkept too"},
        {"a header word inside a line opens nothing",
         "Name: A\nAncestors - Generation 2:\nx\n Spouses:\ny\nSpouses: z\nw", "Name: A"},
        {"empty stays empty", "", ""},
        {"only line breaks", "\n\n\n", ""},
    };
    // The case name goes into the failure message, so a broken case can be told apart from the
    // others.
    for (const Case& c : cases) EXPECT_EQ(agents::trim_family_data_for_auditor(c.in), c.out) << c.name;
}

TEST(ModelProfiles, TableRowsJuriesAndFallback) {
    // The row count pins the table, so an added or removed tier shows up here.
    EXPECT_EQ(agents::MODEL_PROFILES.size(), 17u);
    const auto& multi = agents::models_for_tier("multi-agents");
    EXPECT_TRUE(multi.auditor_jury);
    EXPECT_EQ(multi.auditor, (std::vector<std::string>{"claude-haiku-4-5-20251001", "gemini-3.6-flash",
                                                       "gpt-5.4-mini:none"}));
    EXPECT_EQ(multi.sleuth, "claude-opus-5:thinking:medium");
    EXPECT_EQ(multi.skeptic, "gpt-5.6-terra:medium");
    EXPECT_EQ(multi.synthesis, "claude-sonnet-5:thinking:low");
    const auto& standard = agents::models_for_tier("multi-agents-standard");
    EXPECT_EQ(standard.auditor, (std::vector<std::string>{"claude-haiku-4-5-20251001", "gpt-5.4-mini:none"}));
    EXPECT_EQ(standard.router, "gpt-5.4-nano:none");
    // The standard-test tier has the jury switched off, although its name starts with the standard
    // tier's name.
    EXPECT_FALSE(agents::models_for_tier("multi-agents-standard-test").auditor_jury);
    EXPECT_EQ(agents::models_for_tier("openai-cheap").sleuth, "gpt-5.6-luna:medium");
    EXPECT_EQ(agents::models_for_tier("gemini-3.1-pro-preview-mid").sleuth, "gemini-3.1-pro-preview");

    // An unknown or empty tier runs with the default tier's models.
    for (const char* tier : {"no-such-tier", ""}) {
        EXPECT_FALSE(agents::is_model_tier(tier));
        // Comparing addresses shows the fallback returns a reference to the same default profile
        // object, not a copy made for each call.
        EXPECT_EQ(&agents::models_for_tier(tier), &agents::models_for_tier("gemini-3-flash-preview"));
    }
    const auto& fallback = agents::models_for_tier("gemini-3-flash-preview");
    EXPECT_EQ(fallback.router, "gemini-2.5-flash");
    // auditor_model() gives this tier's single auditor id. tier_model_ids for this tier returns
    // only the router and that auditor id, in that order.
    EXPECT_EQ(fallback.auditor_model(), "gemini-3.6-flash");
    EXPECT_EQ(agents::tier_model_ids(fallback),
              (std::vector<std::string>{"gemini-2.5-flash", "gemini-3.6-flash"}));

    // multi-agents-pro is a copy of multi-agents.
    const auto& pro = agents::models_for_tier("multi-agents-pro");
    // Equal id lists and an equal contextualist show that the pro tier's roles match multi-agents.
    EXPECT_EQ(agents::tier_model_ids(pro), agents::tier_model_ids(multi));
    EXPECT_EQ(pro.contextualist, multi.contextualist);
}

}  // namespace
