// agents/agents.h — the research agents: each assembles its prompt from the prompt library, logs
// it, calls the gateway and hands back the model's text (the router also reads its answer).
//
// Phase 1: the router picks the goal category, the auditor turns the family data into the
// timeline every later step reads, the contextualist explains the historical and jurisdictional
// setting, the interrogator writes follow-up questions. Phase 2: the sleuth writes hypotheses with
// task cards, the skeptic reviews them (with a second attempt when every hypothesis came back
// weak), the synthesis distils the priority actions.
//
// Gateway failures, cancellation and queued-call suspension pass straight through. An answer that
// is blank raises AgentAnswerError naming the agent: an empty text never flows on as a result.
// Templates are read on every call; a missing one raises prompts::TemplateNotFound.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "research/models.h"

namespace agents {

// A model answered with nothing usable. The message is worded for the user and names the step.
class AgentAnswerError : public core::UserFacingError {
  public:
    explicit AgentAnswerError(std::string agent);
    const std::string& agent() const { return agent_; }

  private:
    std::string agent_;
};

// Call parameters per agent.
inline constexpr double ROUTER_TEMPERATURE = 0.0;
inline constexpr int ROUTER_MAX_TOKENS = 512;
inline constexpr double AUDITOR_TEMPERATURE = 0.2;
inline constexpr int AUDITOR_MAX_TOKENS = 20000;
inline constexpr double CONTEXTUALIST_TEMPERATURE = 0.3;
inline constexpr int CONTEXTUALIST_MAX_TOKENS = 14000;
inline constexpr double INTERROGATOR_TEMPERATURE = 0.4;
inline constexpr int INTERROGATOR_MAX_TOKENS = 2000;
inline constexpr double SLEUTH_TEMPERATURE = 0.8;
inline constexpr int SLEUTH_MAX_TOKENS = 64000;
inline constexpr double SKEPTIC_TEMPERATURE = 0.2;
inline constexpr int SKEPTIC_MAX_TOKENS = 40000;
inline constexpr double SYNTHESIS_TEMPERATURE = 0.2;
inline constexpr int SYNTHESIS_MAX_TOKENS = 12000;

inline constexpr std::string_view NO_FAMILY_DATA_TEXT = "No family data provided.";
inline constexpr std::string_view NO_GOAL_TEXT = "No specific goal stated.";
inline constexpr std::string_view FOLLOW_TASK_RULES_TEXT =
    "Follow the TASK FORMATTING RULES provided at the top of this message.";

// ---------------------------------------------------------------------------------------------
// Router.

struct RouterResult {
    research::ResearchGoalCategory category = research::ResearchGoalCategory::DEAD_END;
    std::string reasoning;
};

// The answer schema sent with the router's call (honoured by Google models): an object with a
// required `category` (one of the goal-category values) and a required `reasoning`.
const core::Json& router_response_schema();

// Reads a router answer; never fails. A JSON object (also inside code fences, after leading prose,
// with trailing commas or typographic quotes) gives its category and reasoning; otherwise the first
// category value, in declaration order, found in the text; otherwise dead_end with no reasoning.
RouterResult parse_router_answer(std::string_view answer);

std::string build_router_prompt(const std::string& user_input);
RouterResult run_router(const std::string& user_input, const std::string& model_name);

// ---------------------------------------------------------------------------------------------
// Auditor, contextualist, interrogator. `output_language` "" means English (no directive).

std::string build_auditor_prompt(const std::string& user_input, const std::string& family_data,
                                 const std::string& output_language);
std::string run_auditor(const std::string& user_input, const std::string& family_data,
                        const std::string& model_name, const std::string& output_language = "");

std::string build_contextualist_prompt(const std::string& auditor_timeline, const std::string& user_input,
                                       const std::string& output_language);
std::string run_contextualist(const std::string& auditor_timeline, const std::string& user_input,
                              const std::string& model_name, const std::string& output_language = "");

std::string build_interrogator_prompt(const std::string& user_input, const std::string& auditor_timeline,
                                      const std::string& contextualist_report,
                                      const std::string& output_language);
// The questions, trimmed.
std::string run_interrogator(const std::string& user_input, const std::string& auditor_timeline,
                             const std::string& contextualist_report, const std::string& model_name,
                             const std::string& output_language = "");

// ---------------------------------------------------------------------------------------------
// Sleuth, skeptic, synthesis. `user_input` is the phase-2 question (the framed question, a blank
// line, "User's Answers to Interrogator Questions:" and the answers).

// The reference material the sleuth and the skeptic share, byte for byte for one timeline and
// format: the professional workflow, the task rules for the format with the places of the case
// and the reference tables. Nothing agent- or language-specific enters it.
std::string shared_reference_prefix(const std::string& auditor_timeline, const std::string& output_format);

// The format-specific instruction the sleuth's {task_formatting_rules} opens with, and the
// skeptic's {skeptic_specific_formatting_hook}: "JSON", "HTML" (any case) or anything else (text).
std::string_view sleuth_task_intro(const std::string& output_format);
std::string_view skeptic_formatting_hook(const std::string& output_format);

// The sleuth's own prompt (without the shared prefix). The template is chosen from the category
// alone: sleuth/<category>.txt, else the general template with a line naming the category.
std::string build_sleuth_prompt(research::ResearchGoalCategory category, const std::string& user_input,
                                const std::string& auditor_timeline, const std::string& contextualist_report,
                                const std::string& output_format, const std::string& prior_research,
                                const std::string& output_language);
// The hypotheses, trimmed.
std::string run_sleuth(research::ResearchGoalCategory category, const std::string& user_input,
                       const std::string& auditor_timeline, const std::string& contextualist_report,
                       const std::string& model_name, const std::string& output_format = "JSON",
                       const std::string& prior_research = "", bool prefix_cache_reusable = true,
                       const std::string& output_language = "");

// The skeptic's own prompt (without the shared prefix). `focus_brief` is the brick-type focus
// statement or "".
std::string build_skeptic_prompt(const std::string& user_input, const std::string& sleuth_hypotheses,
                                 const std::string& output_format, const std::string& prior_research,
                                 const std::string& focus_brief, const std::string& output_language);
// The review, trimmed. `auditor_timeline` gives the places of the shared prefix.
std::string run_skeptic(const std::string& user_input, const std::string& sleuth_hypotheses,
                        const std::string& model_name, const std::string& output_format = "JSON",
                        const std::string& prior_research = "", const std::string& auditor_timeline = "",
                        const std::string& focus_brief = "", bool prefix_cache_reusable = true,
                        const std::string& output_language = "");

std::string build_synthesis_prompt(const std::string& user_input, const std::string& skeptic_review,
                                   const std::string& auditor_timeline, const std::string& output_language);
// The summary, trimmed.
std::string run_synthesis(const std::string& user_input, const std::string& skeptic_review,
                          const std::string& model_name, const std::string& auditor_timeline = "",
                          const std::string& output_language = "");

// ---------------------------------------------------------------------------------------------
// The weak-hypotheses refinement pass, right after a skeptic call that actually ran.

// The confidence levels a review states ("Confidence: Low — ...", or "Confidence" in a strong
// element with the level after it), lower-cased, in order.
std::vector<std::string> confidence_verdicts(std::string_view review);
// At least two verdicts and every one "low".
bool all_hypotheses_weak(std::string_view review);

inline constexpr std::string_view REFINEMENT_RUNNING_MESSAGE =
    "All hypotheses came back weak \xE2\x80\x94 refining with Skeptic feedback.";
inline constexpr std::string_view REFINEMENT_DONE_MESSAGE = "Refinement pass added additional hypotheses.";
inline constexpr std::string_view REFINEMENT_DIVIDER =
    "<hr class=\"my-4 border-purple-500/40\"><p class=\"text-xs text-purple-300 italic mb-2\">Refinement "
    "pass "
    "\xE2\x80\x94 the first set of hypotheses all came back weak; the system generated additional hypotheses "
    "targeting the gaps.</p>";

// Everything the sleuth and the skeptic of one phase-2 run receive.
struct Phase2Inputs {
    research::ResearchGoalCategory category = research::ResearchGoalCategory::GENERAL_BRICK_WALL;
    std::string user_input;  // the phase-2 question
    std::string auditor_timeline;
    std::string contextualist_report;
    std::string sleuth_model;
    std::string skeptic_model;
    std::string output_format = "HTML";
    std::string prior_research;
    std::string focus_brief;
    bool prefix_cache_reusable = true;
    std::string output_language;
};

// (step id, status, message), as the research run reports its steps.
using StatusCallback =
    std::function<void(const std::string& step, const std::string& status, const std::string& message)>;

// When every hypothesis of `first_review` came back weak, runs the sleuth again (tracked as
// "sleuth_refinement") with the review as feedback and the skeptic on the new hypotheses
// ("skeptic_refinement"), and returns the first review, the divider and the second review.
// Otherwise, or when the pass fails, returns the first review. Queued-call suspension and
// cancellation pass through.
std::string refine_review_if_all_weak(const Phase2Inputs& inputs, const std::string& first_review,
                                      const StatusCallback& status = {});

}  // namespace agents
