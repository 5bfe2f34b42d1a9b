// pipeline/orchestrator.h — one research run, in two phases.
//
// Phase 1 routes the case and audits the family data in parallel, then adds the historical context
// and, on request, follow-up questions. Phase 2 writes hypotheses with task cards, has them reviewed
// (with a second attempt when every hypothesis came back weak), repairs the links, extracts the task
// cards, searches public sources, writes the priority summary and adds verification warnings.
//
// The caller (a background job, or the command line) passes a status callback for its step list,
// the outputs that earlier attempts of the same job saved, and a callback that saves each step's
// output as it finishes: a step with a saved output is not run again, which is what lets a failed
// job resume where it stopped.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "research/models.h"

namespace orchestrator {

// (step id, status, message); statuses "running", "completed" and "skipped".
using StatusCallback =
    std::function<void(const std::string& step, const std::string& status, const std::string& message)>;
// Step id -> the output an earlier attempt saved for it.
using RecoveredOutputs = std::map<std::string, core::Json>;
// Saves one step's output right after it finished; its failures are ignored.
using StepCompleteCallback = std::function<void(const std::string& step, const core::Json& output)>;

// Where verification's geocoding keeps its cache (the service's store), when there is one.
struct RunEnvironment {
    std::optional<std::string> db_path;
};

research::Phase1Response run_phase1_analysis(const research::ResearchRequest& request,
                                             const StatusCallback& status = {},
                                             const RecoveredOutputs& recovered = {},
                                             const StepCompleteCallback& on_step_complete = {});

research::ResearchResponse run_phase2_deep_research(const research::ResearchRequest& request,
                                                    const research::Phase1Response& phase1,
                                                    const std::string& user_answers,
                                                    const StatusCallback& status = {},
                                                    const RecoveredOutputs& recovered = {},
                                                    const StepCompleteCallback& on_step_complete = {},
                                                    const RunEnvironment& environment = {});

// ---- Smart Auto -------------------------------------------------------------------------------

inline constexpr std::string_view AUTO_DIFFICULTY_CLASSIFIER_MODEL = "claude-haiku-4-5-20251001";
inline constexpr std::string_view SMART_AUTO_TIER = "claude-auto";

// The classifier prompt with its three inputs cut to 4000, 8000 and 6000 characters.
std::string difficulty_classifier_prompt(std::string_view user_input, std::string_view auditor_timeline,
                                         std::string_view contextualist_report);
// (difficulty, reasoning) from a classifier answer; never fails.
std::pair<std::string, std::string> parse_difficulty_answer(std::string_view answer);
// The tier whose sleuth and skeptic a difficulty selects.
std::string_view tier_for_difficulty(std::string_view difficulty);

// Every model a run on this AI option may call, each once: the tier's own models and, on Smart
// Auto, the difficulty classifier and the models of every tier it may pick. A key that is not a
// tier gives the default tier's models, as a run would use them.
std::vector<std::string> run_model_ids(std::string_view tier);

// "anthropic", "openai", "google", "unknown"; "mixed" for a jury.
std::string provider_family(std::string_view model_id);

// The numbered public-source block the synthesis reads ("" without findings).
std::string format_web_findings_for_synthesis(const core::Json& findings);

// The family data the auditor reads: the wider family is left out of the tree part, and attached
// documents (everything from their header on) follow unchanged.
std::string auditor_family_data(std::string_view family_data);

}  // namespace orchestrator
