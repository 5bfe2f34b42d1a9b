// The orchestrator's status reports, checkpoints and resumes, the refinement pass, Smart Auto, the
// auditor's family data and the failures it must survive or report.
#include <string>
#include <vector>

#include "agents/agents.h"
#include "agents/case_input.h"
#include "core/errors.h"
#include "core/fs.h"
#include "findings/research_tasks.h"
#include "llm/usage.h"
#include "pipeline/orchestrator_fixture.h"
#include "pipeline/research_attachments.h"
#include "research/workflow_definitions.h"
#include "support/fake_web.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;
using pipelinetest::Call;
using pipelinetest::OrchestratorTest;
using pipelinetest::Report;
using research::ResearchWorkflowType;

// Has no colon, so the id is also the form the fakes record.
const std::string HAIKU = "claude-haiku-4-5-20251001";
// The user's answers to the follow-up questions; phase 2 must echo them in user_answers.
const std::string ANSWERS = "The family Bible is lost.";

// The workflow's context note: it is the contextualist's completion message, and also its report
// when the stage is skipped.
std::string note_of(ResearchWorkflowType w) {
    return std::string(research::get_research_workflow_meta(w).context_note);
}

// Saves every checkpoint into a map, as the job engine does.
struct Saved {
    // Keyed by step, so a later save of the same step replaces the earlier one, while order keeps
    // every save in sequence.
    orchestrator::RecoveredOutputs outputs;
    std::vector<std::string> order;
    // The callback captures this, so the Saved must outlive every run it is handed to and must not
    // be moved after callback() is called.
    orchestrator::StepCompleteCallback callback() {
        return [this](const std::string& step, const core::Json& output) {
            outputs[step] = output;
            order.push_back(step);
        };
    }
};

TEST_F(OrchestratorTest, BothPhasesReportEveryStepAndSaveEveryStageThatRan) {
    // One recorder and one Saved serve both phases, so the reports and checkpoints of phase 1 and
    // phase 2 form one sequence.
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    Saved saved;
    const auto p1 = orchestrator::run_phase1_analysis(req, status_recorder(), {}, saved.callback());
    const auto p2 =
        orchestrator::run_phase2_deep_research(req, p1, ANSWERS, status_recorder(), {}, saved.callback());

    // Both router and auditor report running before either completes. The router's message joins
    // the category and reasoning of answers_.router. Web research counts 0 findings because the
    // planner's canned answer is an empty list.
    const std::vector<Report> expected{
        {"router", "running", "Routing the selected issue."},
        {"auditor", "running", "Auditing chronology and data."},
        {"router", "completed", "Route selected: missing_birth. No baptism was found."},
        {"auditor", "completed", "Timeline audit completed."},
        {"contextualist", "running", "Collecting historical context."},
        {"contextualist", "completed", note_of(ResearchWorkflowType::FULL_RESEARCH)},
        {"interrogator", "running", "Preparing follow-up questions."},
        {"interrogator", "completed", "Follow-up questions are ready."},
        {"sleuth", "running", "Generating research hypotheses."},
        {"sleuth", "completed", "Research hypotheses generated."},
        {"skeptic", "running", "Reviewing hypotheses and task priorities."},
        {"skeptic", "completed", "Peer review and prioritization completed."},
        {"link_tester", "running", "Checking and fixing output links."},
        {"link_tester", "completed", "Output links verified."},
        {"web_research", "running", "Searching public sources for supporting records."},
        {"web_research", "completed", "Public-source pass returned 0 finding(s)."},
        {"synthesis", "running", "Distilling top priority actions."},
        {"synthesis", "completed", "Priority action plan ready."},
    };
    EXPECT_EQ(reports(), expected);
    // The planner call has no checkpoint of its own; link_tester and web_research are saved
    // between skeptic and synthesis.
    EXPECT_EQ(saved.order,
              (std::vector<std::string>{"router", "auditor", "contextualist", "interrogator", "sleuth",
                                        "skeptic", "link_tester", "web_research", "synthesis"}));
    // The router checkpoint is a [category, reasoning] array, the same form the resume tests feed
    // back.
    EXPECT_EQ(saved.outputs["router"], json::array({"missing_birth", "No baptism was found."}));
    EXPECT_EQ(saved.outputs["auditor"], answers_.auditor);
    EXPECT_EQ(saved.outputs["interrogator"], answers_.interrogator);
    EXPECT_EQ(saved.outputs["skeptic"], answers_.skeptic);
    EXPECT_EQ(saved.outputs["web_research"], json::array());
    EXPECT_EQ(saved.outputs["synthesis"], answers_.synthesis);
    // A position of 0 means the review starts with the skeptic's answer, though more text may
    // follow it.
    EXPECT_EQ(p2.skeptic_review.find(answers_.skeptic), 0u);
    EXPECT_EQ(p2.synthesis_summary, answers_.synthesis);

    // The prompt log carries phase 1's prompts into phase 2's report.
    std::vector<std::string> agents;
    for (const auto& e : p2.agent_prompts) agents.push_back(e["agent"]);
    // At least six entries: the four phase-1 agents first, then at least two from phase 2.
    ASSERT_GE(agents.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(agents.begin(), agents.begin() + 4),
              (std::vector<std::string>{"router", "auditor", "contextualist", "interrogator"}));
}

TEST_F(OrchestratorTest, PhaseOneVariantsOfTheRequest) {
    // agents lists the calls with only the first two sorted, since router and auditor may overlap.
    // tail is the exact list of reports after the auditor's completion. route_message_end is the
    // router's whole completion message.
    struct Case {
        const char* name;
        ResearchWorkflowType workflow;
        std::string brick_type;
        bool interrogate, contextualist;
        std::vector<std::string> agents;  // called, in order (router and auditor sorted)
        std::vector<Report> tail;         // reports after the auditor's completion
        std::string route_message_end;
    };
    const std::string quick_note = note_of(ResearchWorkflowType::QUICK_ANALYSIS);
    // With a brick type chosen, the router is not called and the category comes from the choice:
    // "disappears" gives track_migration. The workflow decides whether the interrogator is
    // reported at all. Source-citation cleanup and quick analysis report no interrogator step,
    // while full research reports it as skipped when it was not requested.
    const std::vector<Case> cases{
        {"brick type chosen: no router call",
         ResearchWorkflowType::SOURCE_CITATION_CLEANUP,
         "disappears",
         false,
         true,
         {"auditor"},
         {{"contextualist", "skipped", note_of(ResearchWorkflowType::SOURCE_CITATION_CLEANUP)}},
         "Route selected: track_migration. You chose this kind of brick wall, so the research is aimed "
         "straight at it."},
        {"quick analysis: context skipped, interrogator not reported",
         ResearchWorkflowType::QUICK_ANALYSIS,
         "",
         true,
         true,
         {"auditor", "router"},
         {{"contextualist", "skipped", quick_note}},
         "Route selected: missing_birth. No baptism was found."},
        {"interrogation not requested",
         ResearchWorkflowType::FULL_RESEARCH,
         "",
         false,
         true,
         {"auditor", "router", "contextualist"},
         {{"contextualist", "running", "Collecting historical context."},
          {"contextualist", "completed", note_of(ResearchWorkflowType::FULL_RESEARCH)},
          {"interrogator", "skipped", "Interrogation was not requested."}},
         "Route selected: missing_birth. No baptism was found."},
        {"contextualist switched off",
         ResearchWorkflowType::FULL_RESEARCH,
         "",
         false,
         false,
         {"auditor", "router"},
         {{"contextualist", "skipped", note_of(ResearchWorkflowType::FULL_RESEARCH)},
          {"interrogator", "skipped", "Interrogation was not requested."}},
         "Route selected: missing_birth. No baptism was found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_calls();
        // clear_calls leaves reports_ alone, so each case takes a snapshot first and checks only
        // the reports it added.
        std::vector<Report> before = reports();
        auto req = request(c.workflow, "claude-standard");
        req.brick_type = c.brick_type;
        req.include_interrogation = c.interrogate;
        req.include_contextualist = c.contextualist;
        const auto p1 = orchestrator::run_phase1_analysis(req, status_recorder());

        std::vector<std::string> called;
        for (const Call& call : calls()) called.push_back(call.agent);
        // Sorts at most the first two names, so the one-call case without a router is left as it
        // is.
        std::sort(called.begin(), called.begin() + std::min<std::ptrdiff_t>(2, called.size()));
        EXPECT_EQ(called, c.agents);
        if (!c.brick_type.empty()) {
            EXPECT_EQ(p1.goal_category, research::ResearchGoalCategory::TRACK_MIGRATION);
        }
        const std::vector<Report> all = reports();
        std::vector<Report> mine(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end());
        const auto route = std::find_if(mine.begin(), mine.end(), [](const Report& r) {
            return std::get<0>(r) == "router" && std::get<1>(r) == "completed";
        });
        ASSERT_NE(route, mine.end());
        EXPECT_EQ(std::get<2>(*route), c.route_message_end);
        const auto audited = std::find_if(mine.begin(), mine.end(), [](const Report& r) {
            return std::get<0>(r) == "auditor" && std::get<1>(r) == "completed";
        });
        ASSERT_NE(audited, mine.end());
        EXPECT_EQ(std::vector<Report>(audited + 1, mine.end()), c.tail);
        // A contextualist skipped by the switch or by the workflow leaves the workflow's note as
        // its report.
        if (!c.contextualist || c.workflow == ResearchWorkflowType::QUICK_ANALYSIS) {
            EXPECT_EQ(p1.contextualist_report, note_of(c.workflow));
        }
    }
    // The notes the product shows for these cases.
    EXPECT_EQ(note_of(ResearchWorkflowType::FULL_RESEARCH), "Historical context integrated.");
}

TEST_F(OrchestratorTest, QuickAnalysisQuestionsNoteAndPhaseTwo) {
    const auto req = request(ResearchWorkflowType::QUICK_ANALYSIS, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);
    // Quick analysis replaces the questions with its fixed skip note, even though the request
    // asked for interrogation.
    EXPECT_EQ(p1.interrogator_questions,
              "Quick Analysis workflow skipped interrogation to prioritize speed.");
    // Link repair changes what the sleuth wrote: the review is the repaired hypotheses.
    testsupport::FakeWeb web;
    // One page answering 404 and one live page; the allow-list lets link checking reach this local
    // fake.
    web.page("/gone", "", 404);
    web.page("/found", "<p>The register, scanned.</p>");
    env_.set("QUILLON_FETCH_ALLOW_HOSTS", web.host_port());
    const std::string gone = web.url("/gone");
    // The sleuth cites the dead link, and the link fixer's answer is the replacement URL.
    answers_.sleuth = "<p>See <a href=\"" + gone + "\">the register</a>.</p><p>Confidence: High</p>";
    answers_.link_fixer = web.url("/found");
    clear_calls();
    const auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS, status_recorder());
    const std::vector<Call> called = calls();
    ASSERT_FALSE(called.empty());
    EXPECT_EQ(called.front(), (Call{"sleuth", HAIKU}));
    // Apart from the first sleuth call, only link-fixer calls are made; there is no skeptic,
    // planner or synthesis.
    for (const Call& c : called) EXPECT_TRUE(c.agent == "sleuth" || c.agent == "link_fixer") << c;
    // The hypotheses keep the sleuth's original text. The review, which this workflow takes from
    // the repaired hypotheses, has the dead URL swapped for the live one.
    EXPECT_EQ(p2.sleuth_hypotheses, answers_.sleuth);
    EXPECT_NE(p2.sleuth_hypotheses.find(gone), std::string::npos);
    EXPECT_EQ(p2.skeptic_review.find(gone), std::string::npos);
    EXPECT_NE(p2.skeptic_review.find(web.url("/found")), std::string::npos);
    EXPECT_EQ(p2.synthesis_summary, "");
    EXPECT_TRUE(p2.web_findings.empty());
    for (const Report& r : reports()) {
        EXPECT_NE(std::get<0>(r), "skeptic");
        EXPECT_NE(std::get<0>(r), "web_research");
        EXPECT_NE(std::get<0>(r), "synthesis");
    }
}

TEST_F(OrchestratorTest, DataCheckOnlyReturnsPhaseOneTexts) {
    const auto req = request(ResearchWorkflowType::DATA_CHECK_ONLY, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);
    clear_calls();
    const auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS, status_recorder());
    // Data check only makes no model call and reports nothing in phase 2.
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(p2.auditor_timeline, p1.auditor_timeline);
    EXPECT_EQ(p2.contextualist_report, p1.contextualist_report);
    EXPECT_EQ(p2.interrogator_questions, p1.interrogator_questions);
    EXPECT_EQ(p2.user_answers, ANSWERS);
    // Concatenating the three phase-2 texts checks that all of them are empty at once.
    EXPECT_EQ(p2.sleuth_hypotheses + p2.skeptic_review + p2.synthesis_summary, "");
    EXPECT_TRUE(p2.research_tasks.empty() && p2.web_findings.empty() && p2.verification_warnings.empty());
    EXPECT_EQ(p2.agent_prompts, p1.agent_prompts);
}

TEST_F(OrchestratorTest, RefinementPassOnlyWhenEveryVerdictIsLow) {
    struct Case {
        std::string review;
        bool refines;
    };
    // Refinement needs two or more verdicts, every one of them Low. Case and markup around
    // "Confidence" do not matter. A single Low verdict does not trigger it, and one Medium among
    // Lows stops it.
    const std::vector<Case> cases{
        {"<p>Confidence: Low \xE2\x80\x94 no record.</p><p>Confidence: Low \xE2\x80\x94 thin.</p>", true},
        {"<p><strong>Confidence:</strong> LOW.</p><p><strong>Confidence</strong> low, sadly</p>", true},
        {"<p>Confidence: Low \xE2\x80\x94 no record.</p>", false},
        {"<p>Confidence: Low \xE2\x80\x94 no record.</p><p>Confidence: Medium \xE2\x80\x94 maybe.</p>",
         false},
    };
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.review);
        answers_.skeptic = c.review;
        clear_calls();
        Saved saved;
        // No status recorder: only the calls and the checkpoints are checked here.
        const auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS, {}, {}, saved.callback());
        std::vector<std::string> called;
        for (const Call& call : calls()) called.push_back(call.agent);
        if (c.refines) {
            // The second pass runs right after the first review and before the web planner.
            EXPECT_EQ(called, (std::vector<std::string>{"sleuth", "skeptic", "sleuth_refinement",
                                                        "skeptic_refinement", "web_planner", "synthesis"}));
            // The refinement prompt is recognised by its feedback header in agent_of, and it must
            // quote the first review in full.
            const std::string feedback = prompt_of("sleuth_refinement");
            EXPECT_NE(
                feedback.find("PRIOR ATTEMPT FEEDBACK (from Skeptic):\nEvery hypothesis I generated in the "
                              "first pass came back rated Low confidence."),
                std::string::npos);
            EXPECT_NE(feedback.find(c.review), std::string::npos);
            // Both reviews, joined by REFINEMENT_DIVIDER, are saved under the single skeptic step.
            const std::string final_review =
                c.review + std::string(agents::REFINEMENT_DIVIDER) + answers_.skeptic_refinement;
            EXPECT_EQ(saved.outputs["skeptic"], final_review);
            EXPECT_EQ(p2.skeptic_review.find(final_review), 0u);
        } else {
            EXPECT_EQ(called, (std::vector<std::string>{"sleuth", "skeptic", "web_planner", "synthesis"}));
            EXPECT_EQ(saved.outputs["skeptic"], c.review);
        }
        // The hypotheses stay those of the first pass, with or without a refinement.
        EXPECT_EQ(p2.sleuth_hypotheses, answers_.sleuth);
    }
}

TEST_F(OrchestratorTest, ResumedPhaseTwoFastForwardsThroughItsCheckpoints) {
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);
    // A saved review where every verdict is low is never re-examined.
    const std::string weak = "<p>Confidence: Low \xE2\x80\x94 a.</p><p>Confidence: Low \xE2\x80\x94 b.</p>";
    // Only the sleuth and skeptic are recovered, so the run resumes at link checking.
    const orchestrator::RecoveredOutputs recovered{{"sleuth", "<p>saved hypotheses</p>"}, {"skeptic", weak}};
    clear_calls();
    Saved saved;
    const auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS, status_recorder(), recovered,
                                                           saved.callback());
    // The web planner and synthesis run on the claude-standard models; no sleuth, skeptic or
    // refinement call is made.
    EXPECT_EQ(calls(), (std::vector<Call>{{"web_planner", HAIKU}, {"synthesis", HAIKU}}));
    // Recovered steps are not saved again.
    EXPECT_EQ(saved.order, (std::vector<std::string>{"link_tester", "web_research", "synthesis"}));
    EXPECT_EQ(p2.sleuth_hypotheses, "<p>saved hypotheses</p>");
    EXPECT_EQ(p2.skeptic_review.find(weak), 0u);
    const std::vector<Report> got = reports();
    ASSERT_GE(got.size(), 3u);
    const std::vector<Report> head(got.begin(), got.begin() + 3);
    EXPECT_EQ(head, (std::vector<Report>{{"sleuth", "completed", "Research hypotheses recovered."},
                                         {"skeptic", "completed", "Peer review recovered from previous run."},
                                         {"link_tester", "running", "Checking and fixing output links."}}));

    // Everything saved: no model runs, every step reports its recovery.
    clear_calls();
    // The first resume saved only link_tester, web_research and synthesis, so the two recovered
    // steps are added back by hand.
    orchestrator::RecoveredOutputs all = saved.outputs;
    all["sleuth"] = "<p>saved hypotheses</p>";
    all["skeptic"] = weak;
    all["web_research"] = nullptr;  // an empty saved value is an empty list
    const auto again = orchestrator::run_phase2_deep_research(req, p1, ANSWERS, status_recorder(), all);
    EXPECT_TRUE(calls().empty());
    // The synthesis comes back from its checkpoint, not from a model call.
    EXPECT_EQ(again.synthesis_summary, answers_.synthesis);
    const std::vector<Report> r = reports();
    EXPECT_NE(std::find(r.begin(), r.end(),
                        Report{"link_tester", "completed", "Output links recovered from previous run."}),
              r.end());
    EXPECT_NE(std::find(r.begin(), r.end(),
                        Report{"web_research", "completed", "Public-source pass recovered (0 finding(s))."}),
              r.end());
    EXPECT_NE(
        std::find(r.begin(), r.end(), Report{"synthesis", "completed", "Priority action plan recovered."}),
        r.end());
}

TEST_F(OrchestratorTest, ResumedPhaseOneRunsOnlyWhatWasNotSaved) {
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    // The router checkpoint is [category, reason], the same form phase 1 itself saves.
    const orchestrator::RecoveredOutputs recovered{
        {"router", json::array({"missing_death", "Saved reason."})}, {"auditor", "<p>saved timeline</p>"}};
    const auto p1 = orchestrator::run_phase1_analysis(req, status_recorder(), recovered);
    EXPECT_EQ(calls(), (std::vector<Call>{{"contextualist", HAIKU}, {"interrogator", HAIKU}}));
    EXPECT_EQ(p1.goal_category, research::ResearchGoalCategory::MISSING_DEATH);
    EXPECT_EQ(p1.auditor_timeline, "<p>saved timeline</p>");
    // The contextualist is given the recovered timeline, not a fresh audit.
    EXPECT_NE(prompt_of("contextualist").find("<p>saved timeline</p>"), std::string::npos);
    const std::vector<Report> got = reports();
    ASSERT_GE(got.size(), 2u);
    const std::vector<Report> head(got.begin(), got.begin() + 2);
    // Recovered steps still report completed, with the saved reason in the route message.
    EXPECT_EQ(head,
              (std::vector<Report>{{"router", "completed", "Route selected: missing_death. Saved reason."},
                                   {"auditor", "completed", "Timeline audit completed."}}));

    // Only the router saved: the auditor runs alone.
    clear_calls();
    // A router checkpoint holding only the category is accepted too. With the contextualist and
    // interrogator saved, the auditor is the only step left to run.
    orchestrator::run_phase1_analysis(
        req, {}, {{"router", json::array({"missing_death"})}, {"contextualist", "c"}, {"interrogator", "q"}});
    EXPECT_EQ(calls(), (std::vector<Call>{{"auditor", HAIKU}}));
}

TEST_F(OrchestratorTest, RouterFailureAfterTheAuditorKeepsTheAuditAndItsCost) {
    // Every router call is refused with a permanent 400.
    failing_["router"] = 400;
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    // Clears the usage totals so that the summary holds this run only.
    llm::reset_current_usage();
    Saved saved;
    // The auditor's checkpoint is saved before the router's failure ends the phase.
    EXPECT_ANY_THROW(orchestrator::run_phase1_analysis(req, {}, {}, saved.callback()));
    EXPECT_EQ(saved.order, std::vector<std::string>{"auditor"});
    EXPECT_EQ(saved.outputs["auditor"], answers_.auditor);
    // The auditor's tokens reached the job thread before the failure was raised.
    const auto summary = llm::get_current_usage_summary();
    EXPECT_EQ(summary.prompt_tokens, 25);
    ASSERT_TRUE(summary.agent_runs.has_value());
    std::vector<std::string> runs;
    // Runs are compared as agent:status after sorting, which puts the auditor first. The router's
    // run is recorded with some status other than completed.
    for (const auto& run : *summary.agent_runs) runs.push_back(run.agent + ":" + run.status);
    std::sort(runs.begin(), runs.end());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], "auditor:completed");
    EXPECT_EQ(runs[1].rfind("router:", 0), 0u);
    EXPECT_NE(runs[1], "router:completed");

    // The resumed attempt does not pay for the auditor again.
    failing_.clear();
    clear_calls();
    // Feeding the saved outputs back resumes at the router and makes no auditor call.
    orchestrator::run_phase1_analysis(req, {}, saved.outputs);
    const std::vector<Call> resumed = calls();
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front(), (Call{"router", HAIKU}));
    EXPECT_EQ(
        std::count_if(resumed.begin(), resumed.end(), [](const Call& c) { return c.agent == "auditor"; }), 0);
}

TEST_F(OrchestratorTest, AResumedJuryPhaseKeepsTheJurysWarnings) {
    // The multi-agents tier audits with a three-model jury, and this first run must return some
    // warnings.
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "multi-agents");
    Saved saved;
    const auto first = orchestrator::run_phase1_analysis(req, {}, {}, saved.callback());
    ASSERT_TRUE(first.jury_warnings.is_array());
    ASSERT_FALSE(first.jury_warnings.empty());
    // Resumed with the auditor's reading saved (as after a later stage failed or was queued): the
    // warnings come back with it, and the result is still a valid phase-1 answer.
    orchestrator::RecoveredOutputs recovered = saved.outputs;
    // Dropping the contextualist checkpoint makes the resumed run do real work after the recovered
    // auditor.
    recovered.erase("contextualist");
    const auto resumed = orchestrator::run_phase1_analysis(req, {}, recovered);
    EXPECT_EQ(resumed.jury_warnings, first.jury_warnings);
    // A reading saved before the warnings were kept gives an empty list, never a missing one.
    recovered.erase("jury_warnings");
    EXPECT_EQ(orchestrator::run_phase1_analysis(req, {}, recovered).jury_warnings, json::array());
}

TEST_F(OrchestratorTest, AgentFailuresEndThePhaseAndOptionalStagesDoNot) {
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);

    // The planner failing gives no findings; the run goes on to the synthesis.
    failing_["web_planner"] = 400;
    // The planner is optional: its failure leaves no findings, and the synthesis still answers.
    const auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS);
    EXPECT_TRUE(p2.web_findings.empty());
    EXPECT_EQ(p2.synthesis_summary, answers_.synthesis);

    // A failing skeptic ends the phase after the sleuth's checkpoint.
    failing_ = {{"skeptic", 400}};
    Saved saved;
    EXPECT_ANY_THROW(orchestrator::run_phase2_deep_research(req, p1, ANSWERS, {}, {}, saved.callback()));
    // Only the sleuth finished and was saved before the skeptic's refusal.
    EXPECT_EQ(saved.order, std::vector<std::string>{"sleuth"});

    // A save callback that throws never ends the run.
    failing_.clear();
    // The callback throws on every save, yet the phase still returns its result.
    const auto p3 = orchestrator::run_phase1_analysis(
        req, {}, {}, [](const std::string&, const core::Json&) { throw std::runtime_error("disk full"); });
    EXPECT_EQ(p3.auditor_timeline, answers_.auditor);
}

TEST_F(OrchestratorTest, TaskPositionsAreMarkedOnlyOnTheReviewTheTasksCameFrom) {
    // Three task cards whose links point at a closed local port.
    const std::string cards = local_task_cards();
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);

    // Cards in the review: tasks from it, positions on its cards.
    answers_.skeptic = cards;
    auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS);
    // The review's three cards become the tasks, and the review is marked with their positions,
    // such as the second card's.
    EXPECT_EQ(p2.research_tasks.size(), 3u);
    EXPECT_NE(p2.skeptic_review.find("data-research-task-position=\"2\""), std::string::npos);

    // Cards only in the hypotheses: tasks from them, and no marker on the review.
    answers_.sleuth = cards;
    // A single High verdict, so no refinement pass replaces this review.
    answers_.skeptic = "<p>The review lost the cards. Confidence: High</p>";
    p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS);
    EXPECT_EQ(p2.research_tasks.size(), 3u);
    // Tasks taken from the hypotheses mark neither text.
    EXPECT_EQ(p2.skeptic_review.find("data-research-task-position"), std::string::npos);
    EXPECT_EQ(p2.sleuth_hypotheses.find("data-research-task-position"), std::string::npos);
}

// A failure while marking the cards' positions keeps the review's tasks and its unmarked text: the
// sleuth's unreviewed cards stand in only when the review has none.
TEST_F(OrchestratorTest, AFailureWhileMarkingCardsKeepsTheReviewedTasks) {
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    const auto p1 = orchestrator::run_phase1_analysis(req);
    answers_.skeptic = local_task_cards();
    // One card in the sleuth's answer, three in the review.
    answers_.sleuth =
        "<section class=\"rounded-xl border p-5\"><h4>Goal</h4><p>An unreviewed first idea.</p></section>";
    // Constructed before the run and held to the end of the test, so it covers the whole phase-2
    // call.
    research_tasks::ScopedMarkingFailure failing("out of memory while marking");
    const auto p2 = orchestrator::run_phase2_deep_research(req, p1, ANSWERS);
    // The three tasks are the review's, not the sleuth's single card; the dump shows what came
    // back otherwise.
    ASSERT_EQ(p2.research_tasks.size(), 3u) << p2.research_tasks.dump();
    EXPECT_EQ(p2.research_tasks[0]["task_text"],
              "Find Johan's moving-out record (utflyttningslängd) for 1852.");
    // The review comes back unmarked, with its card text intact.
    EXPECT_EQ(p2.skeptic_review.find("data-research-task-position"), std::string::npos);
    EXPECT_NE(p2.skeptic_review.find("Göteborg emigrant register"), std::string::npos);
}

// The jury's warnings are saved with the auditor's checkpoint: a phase 1 resumed after a later
// stage failed still shows them (a single transient error on the contextualist is enough).
TEST_F(OrchestratorTest, JuryWarningsSurviveAResumeFromTheAuditorsCheckpoint) {
    // multi-agents-cheap also audits with a three-model jury.
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "multi-agents-cheap");
    // A clean run gives the reference warnings and timeline.
    const auto clean = orchestrator::run_phase1_analysis(req);
    ASSERT_FALSE(clean.jury_warnings.empty());

    // The contextualist is refused after the auditor's checkpoint has been saved.
    failing_["contextualist"] = 400;
    Saved saved;
    EXPECT_ANY_THROW(orchestrator::run_phase1_analysis(req, {}, {}, saved.callback()));
    ASSERT_TRUE(saved.outputs.count("auditor"));
    failing_.clear();
    clear_calls();
    // The resume reuses the auditor checkpoint, warnings included, so no auditor is called again.
    const auto resumed = orchestrator::run_phase1_analysis(req, {}, saved.outputs, saved.callback());
    EXPECT_EQ(resumed.jury_warnings, clean.jury_warnings);
    EXPECT_EQ(resumed.auditor_timeline, clean.auditor_timeline);
    for (const Call& c : calls()) EXPECT_NE(c.agent, "auditor") << c;
}

TEST_F(OrchestratorTest, SmartAutoPicksTheSleuthAndSkepticOfTheDifficulty) {
    // claude-auto classifies the case in phase 2, then takes the sleuth and skeptic models of the
    // tier that difficulty maps to.
    const auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-auto");
    const auto p1 = orchestrator::run_phase1_analysis(req);
    struct Case {
        std::string answer, sleuth_model, message;
    };
    // Prose containing HARD picks the hard models, and the report says it was parsed from non-JSON
    // output. Fenced JSON with padded, mixed-case values is trimmed and lower-cased. An empty
    // reasoning drops the dash and reason from the message. Models are compared in wire form, so
    // OPUS_MED appears as claude-opus-5.
    const std::vector<Case> cases{
        {"This one is HARD, I think.", "claude-opus-5",
         "Smart Auto: hard difficulty \xE2\x80\x94 parsed from non-JSON output: This one is HARD, I think."},
        {"```json\n{\"difficulty\": \" Easy \", \"reasoning\": \" One lookup. \"}\n```", HAIKU,
         "Smart Auto: easy difficulty \xE2\x80\x94 One lookup."},
        {R"({"difficulty": "medium", "reasoning": ""})", "claude-sonnet-5", "Smart Auto: medium difficulty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        answers_.classifier = c.answer;
        clear_calls();
        orchestrator::run_phase2_deep_research(req, p1, ANSWERS, status_recorder());
        const std::vector<Call> called = calls();
        ASSERT_GE(called.size(), 3u);
        EXPECT_EQ(called[0], (Call{"classifier", HAIKU}));
        EXPECT_EQ(called[1], (Call{"sleuth", c.sleuth_model}));
        // In every case the skeptic runs on the same model as the sleuth.
        EXPECT_EQ(called[2], (Call{"skeptic", c.sleuth_model}));
        const std::vector<Report> r = reports();
        // The difficulty is reported as a step of its own, auto_difficulty.
        EXPECT_NE(std::find(r.begin(), r.end(), Report{"auto_difficulty", "completed", c.message}), r.end());
    }

    // The classifier prompt, byte for byte.
    const std::string expected =
        "You are triaging a genealogy \"brick wall\" research case to decide how much\n"
        "reasoning horsepower the next stage needs.\n\n"
        "INPUTS (you'll see the user's question + the Auditor's timeline + the\n"
        "Contextualist's historical context, all from the prior phase):\n\n"
        "USER QUESTION:\n" +
        agents::frame_user_input(ResearchWorkflowType::FULL_RESEARCH, req.user_input) +
        "\n\nAUDITOR TIMELINE:\n" + p1.auditor_timeline + "\n\nCONTEXTUALIST REPORT:\n" +
        p1.contextualist_report +
        "\n\nClassify the case as one of:\n"
        "- \"easy\"   \xE2\x80\x94 straightforward record lookup. The records that would resolve\n"
        "             this almost certainly exist, in well-indexed sources, in a\n"
        "             language/jurisdiction with strong online coverage. A single\n"
        "             obvious search strategy will work.\n"
        "- \"medium\" \xE2\x80\x94 needs careful chaining of evidence. Records exist but may\n"
        "             require triangulating across 2-3 sources, name-variant\n"
        "             matching, or moderate locality knowledge. One creative leap\n"
        "             beyond the obvious lookup.\n"
        "- \"hard\"   \xE2\x80\x94 requires sustained reasoning. Indirect evidence only, conflicting\n"
        "             records, sparse jurisdictional coverage, FAN-club analysis,\n"
        "             unusual language/script, pre-civil-registration dates, or\n"
        "             multiple candidate identities to disambiguate.\n\n"
        "Output ONLY a JSON object on a single line, no prose, no code fences:\n"
        "{\"difficulty\": \"easy\" | \"medium\" | \"hard\", \"reasoning\": \"<one short sentence>\"}";
    // Every request body the claude_ fake received whose first message starts with the classifier
    // text is checked, one from each phase-2 run above. found guards against none matching at all.
    bool found = false;
    for (const auto& body : claude_.message_bodies()) {
        const auto& content = body["messages"][0]["content"];
        if (!content.is_string() || content.get<std::string>().rfind("You are triaging", 0) != 0) continue;
        found = true;
        EXPECT_EQ(content.get<std::string>(), expected);
        // The classifier is called with temperature zero.
        EXPECT_EQ(body["temperature"], 0.0);
    }
    EXPECT_TRUE(found);

    // The inputs are cut to 4000, 8000 and 6000 characters (code points, never bytes).
    const std::string long_a(5000, 'a');
    std::string long_o;
    // 9000 two-byte code points; a cut by bytes would keep only half as many characters as a cut
    // by code points.
    for (int i = 0; i < 9000; ++i) long_o += "\xC3\xB6";
    const std::string prompt = orchestrator::difficulty_classifier_prompt(long_a, long_o, long_o);
    // The blank line must follow the kept text directly, so exactly 4000 characters remain.
    EXPECT_NE(prompt.find("USER QUESTION:\n" + std::string(4000, 'a') + "\n\n"), std::string::npos);
    std::string o8000, o6000;
    for (int i = 0; i < 8000; ++i) o8000 += "\xC3\xB6";
    for (int i = 0; i < 6000; ++i) o6000 += "\xC3\xB6";
    // From the same 9000-long input, 8000 code points survive in the timeline and 6000 in the
    // report.
    EXPECT_NE(prompt.find("TIMELINE:\n" + o8000 + "\n\n"), std::string::npos);
    EXPECT_NE(prompt.find("REPORT:\n" + o6000 + "\n\n"), std::string::npos);
}

TEST(OrchestratorParts, DifficultyAnswers) {
    // Each case is (classifier answer, difficulty, reasoning). Unknown or non-string difficulties
    // fall back to medium with an explanation. Plain text is searched for a difficulty word: hard
    // wins over an earlier medium, "hardly" does not count as hard, and a JSON array counts as
    // plain text. Text with no difficulty word, or an empty answer, is unparsable and gives
    // medium.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"{\"difficulty\": \"HARD\", \"reasoning\": \" FAN club. \"}", "hard", "FAN club."},
        {"```\n{\"difficulty\": \"easy\"}\n```", "easy", ""},
        {"{\"difficulty\": \"extreme\"}", "medium", "unknown difficulty 'extreme'; defaulting to medium"},
        {"{\"difficulty\": 3}", "medium", "unknown difficulty '3'; defaulting to medium"},
        {"medium or maybe hard", "hard", "parsed from non-JSON output: medium or maybe hard"},
        {"hardly easy-going", "easy", "parsed from non-JSON output: hardly easy-going"},
        {"[\"hard\"]", "hard", "parsed from non-JSON output: [\"hard\"]"},
        {"no idea", "medium", "unparsable classifier output: no idea"},
        {"", "medium", "unparsable classifier output: "},
    };
    for (const auto& [answer, difficulty, reasoning] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(orchestrator::parse_difficulty_answer(answer), std::make_pair(difficulty, reasoning));
    }
    // An unparsable answer is quoted only up to 120 characters.
    EXPECT_EQ(orchestrator::parse_difficulty_answer(std::string(200, 'x')).second,
              "unparsable classifier output: " + std::string(120, 'x'));
    EXPECT_EQ(orchestrator::tier_for_difficulty("easy"), "claude-standard");
    EXPECT_EQ(orchestrator::tier_for_difficulty("medium"), "claude-enhanced");
    EXPECT_EQ(orchestrator::tier_for_difficulty("hard"), "claude-advanced");
    // Any unknown difficulty maps to the same tier as medium.
    EXPECT_EQ(orchestrator::tier_for_difficulty("odd"), "claude-enhanced");
}

TEST(OrchestratorParts, ProviderFamilies) {
    // Spaces around the name and before the colon are ignored, an o1 name counts as openai, and
    // unknown or empty names give unknown.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"claude-opus-5:thinking:medium", "anthropic"},
        {" gpt-5.4-mini :none", "openai"},
        {"o1-preview", "openai"},
        {"gemini-2.5-flash", "google"},
        {"llama-3", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [model, family] : cases)
        EXPECT_EQ(orchestrator::provider_family(model), family) << model;
}

TEST(OrchestratorParts, FindingsBlockForTheSynthesis) {
    // No findings give an empty block, not a bare header.
    EXPECT_EQ(orchestrator::format_web_findings_for_synthesis(json::array()), "");
    json findings = json::array();
    // A complete finding. Its header line joins source, title, date and place, the URL gets a line
    // of its own, and the snippet's whitespace is collapsed and trimmed before quoting.
    findings.push_back({{"source", "chronicling_america"},
                        {"title", "The Herald"},
                        {"url", "https://example.org/p1"},
                        {"date", "1890-05-01"},
                        {"place", "Baltimore, Maryland"},
                        {"snippet", "  Anna\nLarsdotter arrived.  "}});
    // No source, title or URL: the entry is shown as (web) Untitled with no URL line, and its
    // 450-character snippet is cut to 400.
    findings.push_back({{"snippet", std::string(450, 'z')}});
    // Eight more titled findings make ten in all. Only the first eight are listed, so T5 is the
    // last entry and T6 and T7 are dropped.
    for (int i = 0; i < 8; ++i) findings.push_back({{"title", "T" + std::to_string(i)}});
    const std::string block = orchestrator::format_web_findings_for_synthesis(findings);
    const std::string head =
        "PUBLIC-SOURCE SNIPPETS (from live search \xE2\x80\x94 quote sparingly, cite URL):\n"
        "[1] (chronicling_america) The Herald \xE2\x80\x94 1890-05-01 \xE2\x80\x94 Baltimore, Maryland\n"
        "    URL: https://example.org/p1\n"
        "    \"Anna Larsdotter arrived.\"\n"
        "[2] (web) Untitled\n"
        "    \"" +
        std::string(400, 'z') + "\"\n[3] (web) T0\n";
    EXPECT_EQ(block.substr(0, head.size()), head);
    EXPECT_NE(block.find("[8] (web) T5"), std::string::npos);
    EXPECT_EQ(block.find("[9]"), std::string::npos);
    // The block ends with the last title, with no trailing newline.
    EXPECT_EQ(block.back(), '5');
}

TEST_F(OrchestratorTest, TheAuditorSeesTheCloseFamilyAndEveryAttachment) {
    // The tree holds the person's events, then a parent's siblings, a spouse and a grandparent, in
    // that order.
    const std::string tree =
        "Name: Anna Larsdotter\nEvents:\n  Birth: 1843\n\nSiblings of parent (Lars Olsson):\n  Erik "
        "Olsson\n\n"
        "Spouses:\n  Nils Persson\n\nAncestors - Generation 2 (Grandparents):\n  Olof Eriksson\n";
    json attachments = json::array();
    attachments.push_back(
        {{"filename", "letter.txt"}, {"kind", "text"}, {"extracted_text", "Dear Anna, the farm..."}});
    // The first element of the pair is the family data with the attachment text merged in.
    const std::string family_data =
        research_attachments::merge_attachments_into_family_data(tree, attachments).first;
    auto req = request(ResearchWorkflowType::FULL_RESEARCH, "claude-standard");
    req.family_data = family_data;
    orchestrator::run_phase1_analysis(req);
    const std::string prompt = prompt_of("auditor");
    // The auditor's copy keeps the person and the spouse, with the siblings' section cut out
    // between them. It drops the grandparents too, while the attachment header and text stay.
    EXPECT_NE(prompt.find("Name: Anna Larsdotter\nEvents:\n  Birth: 1843\n\nSpouses:\n  Nils Persson"),
              std::string::npos);
    EXPECT_EQ(prompt.find("Erik Olsson"), std::string::npos);
    EXPECT_EQ(prompt.find("Olof Eriksson"), std::string::npos);
    EXPECT_NE(prompt.find(std::string(research_attachments::ATTACHMENTS_HEADER)), std::string::npos);
    EXPECT_NE(prompt.find("Dear Anna, the farm..."), std::string::npos);
    // The untrimmed family data reaches no other agent.
    EXPECT_EQ(prompt_of("contextualist").find("Olof Eriksson"), std::string::npos);
}

}  // namespace
