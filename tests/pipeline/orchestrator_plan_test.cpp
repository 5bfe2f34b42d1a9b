// Every workflow of the catalogue on every tier, through the orchestrator against the provider
// fakes: which agents were called, on which model, in which order.
#include <algorithm>
#include <string>
#include <vector>

#include "agents/model_profiles.h"
#include "pipeline/orchestrator_fixture.h"
#include "research/workflow_definitions.h"

namespace {

using pipelinetest::Call;
using pipelinetest::OrchestratorTest;
using research::ResearchWorkflowType;

// The tier table as the product defines it (an auditor list of several models is a jury).
struct Tier {
    // Field order matches the rows of TIERS: key, router, the auditor models, then contextualist,
    // interrogator, sleuth, skeptic, link tester and synthesis.
    std::string key, router;
    std::vector<std::string> auditor;
    std::string contextualist, interrogator, sleuth, skeptic, link_tester, synthesis;
};

// Ids keep their suffixes after the colon; wire() strips them before comparing with what the fakes
// record.
const std::string HAIKU = "claude-haiku-4-5-20251001";
const std::string SONNET_MED = "claude-sonnet-5:thinking:medium";
const std::string OPUS_MED = "claude-opus-5:thinking:medium";
const std::string G25 = "gemini-2.5-flash", G36 = "gemini-3.6-flash";
const std::string MINI = "gpt-5.4-mini:none", NANO = "gpt-5.4-nano:none", TERRA = "gpt-5.6-terra:medium";
const std::string LUNA = "gpt-5.6-luna:none";
// One auditor model from each of the three providers.
const std::vector<std::string> JURY3{HAIKU, G36, MINI};

// Row i must describe agents::MODEL_PROFILES[i]. The first test compares the two tables by index,
// so the order of the rows matters as much as their values.
const std::vector<Tier> TIERS{
    {"gemini-2.5-flash", G25, {G25}, G25, G25, G25, G25, G25, G25},
    {"gemini-3-flash-preview", G25, {G36}, G36, G25, G36, G36, G25, G25},
    {"gemini-3.1-pro-preview-mid", G25, {G36}, G36, G25, "gemini-3.1-pro-preview", G36, G25, G25},
    {"gemini-3.1-pro-preview", G25, {G36}, G36, G25, G36, G36, G25, G25},
    {"claude-standard", HAIKU, {HAIKU}, HAIKU, HAIKU, HAIKU, HAIKU, HAIKU, HAIKU},
    {"claude-enhanced", HAIKU, {HAIKU}, HAIKU, HAIKU, SONNET_MED, SONNET_MED, HAIKU, HAIKU},
    {"claude-advanced", HAIKU, {HAIKU}, SONNET_MED, HAIKU, OPUS_MED, OPUS_MED, HAIKU, HAIKU},
    {"claude-auto", HAIKU, {HAIKU}, HAIKU, HAIKU, HAIKU, HAIKU, HAIKU, HAIKU},
    {"openai-standard", "gpt-5.4-mini:none", {MINI}, MINI, MINI, TERRA, TERRA, MINI, MINI},
    {"openai-cheap", LUNA, {LUNA}, LUNA, LUNA, "gpt-5.6-luna:medium", LUNA, LUNA, LUNA},
    {"openai-cheap-test", NANO, {NANO}, NANO, NANO, "gpt-5.4-mini:medium", MINI, NANO, NANO},
    {"multi-agents-cheap", HAIKU, JURY3, HAIKU, HAIKU, "gpt-5.4-mini:medium", G25, HAIKU, HAIKU},
    {"multi-agents-standard", NANO, {HAIKU, MINI}, HAIKU, NANO, "gpt-5.6-terra:low", HAIKU, NANO, HAIKU},
    {"multi-agents-standard-test", NANO, {HAIKU}, HAIKU, NANO, "gpt-5.6-terra:low", HAIKU, NANO, HAIKU},
    {"multi-agents-standard-aggr", NANO, {HAIKU}, HAIKU, NANO, "gpt-5.4-mini:medium", HAIKU, NANO, HAIKU},
    {"multi-agents", HAIKU, JURY3, SONNET_MED, HAIKU, OPUS_MED, TERRA, HAIKU, "claude-sonnet-5:thinking:low"},
    {"multi-agents-pro", HAIKU, JURY3, SONNET_MED, HAIKU, OPUS_MED, TERRA, HAIKU,
     "claude-sonnet-5:thinking:low"},
};

// An unknown key falls back to the default tier's row, as models_for_tier does. The recursion ends
// only because that key is present in TIERS.
const Tier& tier_row(const std::string& key) {
    for (const auto& t : TIERS)
        if (t.key == key) return t;
    return tier_row("gemini-3-flash-preview");
}

// The model id as the request carries it: the id up to its first colon.
std::string wire(const std::string& model_id) {
    // For example, "claude-sonnet-5:thinking:medium" gives "claude-sonnet-5"; an id without a
    // colon comes back whole because find returns npos.
    return model_id.substr(0, model_id.find(':'));
}

// What a workflow runs, as the product's step plan says.
struct Plan {
    // phase2 means the sleuth runs; skeptic stands for the skeptic, the web planner and the
    // synthesis together, as the expected calls below use it.
    bool contextualist, interrogator, skeptic, phase2;
};
Plan plan_of(ResearchWorkflowType w) {
    using W = ResearchWorkflowType;
    switch (w) {
        case W::FULL_RESEARCH:
        case W::FAN_CLUB_CLUSTER_RESEARCH:
        case W::CHRONOLOGY_CONFLICT_RESOLVER:
        case W::DNA_EVIDENCE_ANALYSIS:
            return {true, true, true, true};
        case W::DUPLICATE_MERGE_REVIEW:
        case W::PROOF_ARGUMENT_BUILDER:
        case W::LOCALITY_RESEARCH_PLANNER:
            return {true, false, true, true};
        case W::SOURCE_CITATION_CLEANUP:
        case W::RESEARCH_LOG_NEXT_ACTIONS:
            return {false, false, true, true};
        case W::QUICK_ANALYSIS:
            return {false, false, false, true};
        case W::DATA_CHECK_ONLY:
            return {false, false, false, false};
    }
    // Reached only for a value outside the listed enumerators; every step is then off.
    return {};
}

// Calls in order, with the calls that may overlap (router and auditors) sorted among themselves.
std::vector<Call> normalised(std::vector<Call> calls, std::size_t parallel_head) {
    // Clamped so that a short call list, such as one cut off by a failure, is still sorted without
    // running past its end.
    parallel_head = std::min(parallel_head, calls.size());
    // Ordering by agent, then model, gives the router and a single auditor as auditor, router,
    // whatever order they arrived in.
    std::sort(
        calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(parallel_head),
        [](const Call& a, const Call& b) { return std::tie(a.agent, a.model) < std::tie(b.agent, b.model); });
    return calls;
}

TEST_F(OrchestratorTest, TheTierTableHoldsEveryTierOfTheProduct) {
    // Both tables must have the same length before the index-by-index walk.
    ASSERT_EQ(agents::MODEL_PROFILES.size(), TIERS.size());
    for (std::size_t i = 0; i < TIERS.size(); ++i) {
        const auto& [key, m] = agents::MODEL_PROFILES[i];
        const Tier& t = TIERS[i];
        SCOPED_TRACE(t.key);
        EXPECT_EQ(key, t.key);
        EXPECT_EQ(m.router, t.router);
        EXPECT_EQ(m.auditor, t.auditor);
        // A tier audits with a jury exactly when its auditor list holds more than one model.
        EXPECT_EQ(m.auditor_jury, t.auditor.size() > 1);
        EXPECT_EQ(std::tie(m.contextualist, m.interrogator, m.sleuth, m.skeptic, m.link_tester, m.synthesis),
                  std::tie(t.contextualist, t.interrogator, t.sleuth, t.skeptic, t.link_tester, t.synthesis));
    }
    EXPECT_EQ(agents::DEFAULT_MODEL_TIER, "gemini-3-flash-preview");
    // Addresses are compared: an unknown or empty tier name must return the default tier's profile
    // object itself.
    EXPECT_EQ(&agents::models_for_tier("no-such-tier"), &agents::models_for_tier("gemini-3-flash-preview"));
    EXPECT_EQ(&agents::models_for_tier(""), &agents::models_for_tier("gemini-3-flash-preview"));
}

TEST_F(OrchestratorTest, EveryWorkflowOnEveryTierRunsItsStepPlan) {
    std::vector<std::string> keys;
    for (const auto& t : TIERS) keys.push_back(t.key);
    keys.push_back("no-such-tier");  // runs on the default tier's models

    for (const std::string& key : keys) {
        const Tier& t = tier_row(key);
        for (const ResearchWorkflowType workflow : research::ALL_RESEARCH_WORKFLOWS) {
            SCOPED_TRACE(key + " / " + std::string(research::to_string(workflow)));
            const Plan plan = plan_of(workflow);
            // Each workflow starts from an empty log, so the expected lists cover a single run.
            clear_calls();
            const research::ResearchRequest req = request(workflow, key);

            const research::Phase1Response p1 = orchestrator::run_phase1_analysis(req);
            std::vector<Call> expected{{"router", wire(t.router)}};
            for (const auto& m : t.auditor) expected.push_back({"auditor", wire(m)});
            // The router and every auditor form the head of the log that may overlap; the expected
            // list is sorted over the same span before comparing.
            const std::size_t parallel = expected.size();
            if (plan.contextualist) expected.push_back({"contextualist", wire(t.contextualist)});
            if (plan.interrogator) expected.push_back({"interrogator", wire(t.interrogator)});
            std::sort(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(parallel),
                      [](const Call& a, const Call& b) {
                          return std::tie(a.agent, a.model) < std::tie(b.agent, b.model);
                      });
            // A fatal assertion, so the first mismatch ends the whole test instead of cascading
            // through later tiers.
            ASSERT_EQ(normalised(calls(), parallel), expected);
            EXPECT_EQ(p1.goal_category, research::ResearchGoalCategory::MISSING_BIRTH);
            EXPECT_EQ(p1.auditor_timeline, answers_.auditor);
            // A workflow without the interrogator returns its catalogue note in place of
            // questions.
            EXPECT_EQ(
                p1.interrogator_questions,
                plan.interrogator
                    ? answers_.interrogator
                    : std::string(research::get_research_workflow_meta(workflow).interrogation_skipped_note));

            clear_calls();
            const research::ResearchResponse p2 =
                orchestrator::run_phase2_deep_research(req, p1, "The family Bible is lost.");
            expected.clear();
            std::string sleuth = t.sleuth, skeptic = t.skeptic;
            if (key == "claude-auto") {
                // Smart Auto classifies at the start of every phase 2, before the workflow is looked at.
                expected.push_back({"classifier", "claude-haiku-4-5-20251001"});
                sleuth = OPUS_MED;  // the classifier said "hard": claude-advanced's models
                skeptic = OPUS_MED;
            }
            if (plan.phase2) {
                expected.push_back({"sleuth", wire(sleuth)});
                if (plan.skeptic) {
                    expected.push_back({"skeptic", wire(skeptic)});
                    // The web planner runs on the tier's link-tester model.
                    expected.push_back({"web_planner", wire(t.link_tester)});
                    expected.push_back({"synthesis", wire(t.synthesis)});
                }
            }
            // Phase 2 calls are compared unsorted, in their exact order. No link_fixer call is
            // expected, and the default answers carry no links.
            ASSERT_EQ(calls(), expected);
            // Without phase 2 the hypotheses are empty; without the skeptic stage the synthesis is
            // empty as well.
            EXPECT_EQ(p2.sleuth_hypotheses, plan.phase2 ? answers_.sleuth : "");
            EXPECT_EQ(p2.synthesis_summary, plan.skeptic ? answers_.synthesis : "");
            EXPECT_EQ(p2.user_answers, "The family Bible is lost.");
            // Phase 2 passes phase 1's timeline through unchanged.
            EXPECT_EQ(p2.auditor_timeline, p1.auditor_timeline);
        }
    }
}

}  // namespace
