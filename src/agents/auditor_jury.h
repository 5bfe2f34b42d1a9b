// agents/auditor_jury.h — the auditor run by several models at once, their readings compared.
//
// Every later step treats the auditor's reading of the family data, above all its place names, as
// ground truth, so one model's systematic misreading (a regional place code decoded as the wrong
// province) would send the whole plan to the wrong region. The jury runs the auditor once per
// model in parallel; the first listed model's reading flows on unchanged, the others only vote.
// The readings are compared by plain set arithmetic on the verbatim place strings each reading must
// list, and disagreements become warnings shown to the user with the report.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace agents {

// A warning shown with the report: {kind, message, snippet, severity}; severity is "info",
// "warning" or "high".
struct WarningRecord {
    std::string kind;
    std::string message;
    std::string snippet;
    std::string severity;

    bool operator==(const WarningRecord&) const = default;
};
core::Json to_json(const WarningRecord& warning);
core::Json to_json(const std::vector<WarningRecord>& warnings);

// Outputs saved by earlier attempts of the same job: step id -> output.
using RecoveredOutputs = std::map<std::string, core::Json>;
// Saves one step's output as it finishes; its failures are ignored by the caller.
using StepCompleteCallback = std::function<void(const std::string& step_id, const core::Json& output)>;

// "claude-haiku-4-5-20251001" -> "claude-haiku-4-5", "gpt-5.4-mini:none" -> "gpt-5.4-mini": the id cut
// at its first colon without a trailing hyphen and eight digits; "unknown" for an empty id.
std::string short_model_label(std::string_view model_id);
// "auditor_jury_" + the short label: the member's checkpoint, agent-run and batch stage name.
std::string jury_step_key(std::string_view model_id);

// The verbatim place strings of one reading: each <li> of its verbatim-places section, inner tags
// replaced by blanks, white space collapsed, trimmed and lower-cased. Empty without the section.
std::set<std::string> verbatim_place_set(std::string_view reading);

// Words and phrases of the pipeline's own vocabulary that are never place names.
extern const std::array<std::string_view, 85> NON_PLACE_TOKENS;

inline constexpr double JURY_AGREEMENT_THRESHOLD = 0.85;
inline constexpr double JURY_MODERATE_THRESHOLD = 0.65;
inline constexpr std::size_t JURY_MAX_SINGLE_MODEL_WARNINGS = 12;

// The warnings for the readings that finished ((model id, output) in the order they were stored)
// and the number of members that failed. One reading gives the single-reading warning (when
// members failed); several give the comparison.
std::vector<WarningRecord> compare_jury_readings(
    const std::vector<std::pair<std::string, std::string>>& readings, std::size_t failed_members);

struct JuryResult {
    std::string timeline;  // the canonical reading
    std::vector<WarningRecord> warnings;
};

// Runs the auditor once per model in parallel (no output-language directive) and compares the
// readings. A member with a non-empty saved output under its key is not run again; each finished
// reading is saved at once. Failed members (a blank answer included) are left out; when every
// member fails the first failure is raised, and a member queued at a provider suspends the stage
// after the others finished. An empty list or two models with the same short label are refused.
// A list of one runs a single auditor tracked as "auditor", without warnings.
JuryResult run_auditor_jury(const std::string& user_input, const std::string& family_data,
                            const std::vector<std::string>& model_names,
                            const RecoveredOutputs& recovered = {},
                            const StepCompleteCallback& on_step_complete = {});

}  // namespace agents
