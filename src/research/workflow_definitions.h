// research/workflow_definitions.h — the fixed catalogue of research workflows (which agents a run
// uses, what the report's task section is called, what the user reads in place of a skipped step,
// the framing put before the user's question) and the brick-wall kinds a user may pick.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "research/models.h"

namespace research {

inline constexpr std::string_view DEFAULT_CONTEXT_NOTE = "Historical context integrated.";

struct ResearchWorkflowMeta {
    std::string_view label;
    std::string_view description;
    std::string_view why_to_use;
    std::string_view best_for;
    std::string_view includes_summary;
    std::string_view tradeoff;
    bool supports_interrogation;
    bool use_contextualist;
    bool use_skeptic;
    std::string_view task_section_title;
    std::string_view context_note;
    std::string_view interrogation_skipped_note;
    std::string_view brief;  // two lines: "WORKFLOW FOCUS: {name}." and the instruction
};

// Every workflow with its record, in declaration order.
extern const std::array<std::pair<ResearchWorkflowType, ResearchWorkflowMeta>, 11> RESEARCH_WORKFLOW_METADATA;

// The whole catalogue record of one workflow.
const ResearchWorkflowMeta& get_research_workflow_meta(ResearchWorkflowType workflow);

// The record as a JSON object with every key of the catalogue.
core::Json workflow_meta_to_json(ResearchWorkflowType workflow);

// One object per workflow in declaration order with exactly the keys id, label, description,
// why_to_use, best_for, includes_summary, tradeoff, supports_interrogation, use_contextualist and
// task_section_title (no brief, notes or skeptic flag).
core::Json list_research_workflows();

// The eight brick-wall kinds, with the category each fixes and the statement given to the skeptic.
extern const std::array<std::pair<std::string_view, ResearchGoalCategory>, 8> BRICK_TYPE_TO_CATEGORY;
extern const std::array<std::pair<std::string_view, std::string_view>, 8> BRICK_TYPE_FOCUS;

// The category of a brick-wall kind (surrounding white space ignored), or nothing for any other
// value, including "".
std::optional<ResearchGoalCategory> category_for_brick_type(std::string_view brick_type);

// The focus statement of a brick-wall kind (surrounding white space ignored), or nothing.
std::optional<std::string_view> focus_for_brick_type(std::string_view brick_type);

}  // namespace research
