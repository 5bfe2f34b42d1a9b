// research/models.h — the records that enter and leave the research pipeline: the request of one
// run, the results of its two phases, attached documents, and the two enumerations (workflows and
// research goal categories) in their fixed declaration order.
//
// Records travel as JSON objects keyed by the field names; enumerations travel as their lower-case
// values. Reading fills in the defaults of missing optional keys; a missing required key, a value
// of the wrong type or an unknown enumeration value throws core::InvalidArgument.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace research {

enum class ResearchWorkflowType {
    FULL_RESEARCH,
    QUICK_ANALYSIS,
    DATA_CHECK_ONLY,
    SOURCE_CITATION_CLEANUP,
    DUPLICATE_MERGE_REVIEW,
    PROOF_ARGUMENT_BUILDER,
    LOCALITY_RESEARCH_PLANNER,
    FAN_CLUB_CLUSTER_RESEARCH,
    CHRONOLOGY_CONFLICT_RESOLVER,
    RESEARCH_LOG_NEXT_ACTIONS,
    DNA_EVIDENCE_ANALYSIS,
};

// Every workflow in declaration order (also the display order of the workflow list).
extern const std::array<ResearchWorkflowType, 11> ALL_RESEARCH_WORKFLOWS;

enum class ResearchGoalCategory {
    DEAD_END,
    MISSING_NAME,
    MISSING_BIRTH,
    MISSING_DEATH,
    MISSING_CHR,
    MISSING_BURIAL,
    MISSING_SPOUSE,
    MISSING_CHILDREN,
    WRONG_EVENT_DATA,
    DUPLICATE_EVENT,
    CONFLICTING_EVENT_DATA,
    IMPOSSIBLE_DATE_SEQUENCE,
    MISSING_SEX,
    UNCITED_CORE_EVENT,
    INCOMPLETE_BIRTH_EVENT,
    INCOMPLETE_DEATH_EVENT,
    INCOMPLETE_CHR_EVENT,
    INCOMPLETE_BURIAL_EVENT,
    INCOMPLETE_MARRIAGE_EVENT,
    CHRONOLOGY_HINT,
    MISSING_BASIC_EVENT,
    INCOMPLETE_BASIC_EVENT,
    MISSING_MARRIAGE,
    POSSIBLE_DUPLICATE_PERSON,
    POSSIBLE_DUPLICATE_FAMILY,
    CHILD_IN_MULTIPLE_PARENT_FAMILIES,
    SEX_ROLE_CONFLICT,
    UNCITED_PARENT_LINK,
    UNCITED_SPOUSE_LINK,
    UNCITED_NAME,
    PLACEHOLDER_NAME,
    NAME_CONFLICT,
    RELATIONSHIP_LOOP,
    CHRISTENING_SEQUENCE_CONFLICT,
    MISSING_BIRTH_AND_DEATH_EVENTS,
    DNA_EVIDENCE,
    GENERAL_BRICK_WALL,
    TRACK_MIGRATION,
};

// Every category in declaration order (the router's tolerant parser scans them in this order).
extern const std::array<ResearchGoalCategory, 38> ALL_RESEARCH_GOAL_CATEGORIES;

// The lower-case value ("full_research", "dead_end").
std::string_view to_string(ResearchWorkflowType workflow);
std::string_view to_string(ResearchGoalCategory category);
// The enumeration member for a value, or nothing for anything else (exact match).
std::optional<ResearchWorkflowType> parse_workflow_type(std::string_view value);
std::optional<ResearchGoalCategory> parse_goal_category(std::string_view value);

inline constexpr std::string_view DEFAULT_MODEL_NAME = "gemini-3-flash-preview";
inline constexpr std::string_view DEFAULT_OUTPUT_FORMAT = "HTML";

// One supporting document attached to a run, already reduced to text.
struct AttachedDocument {
    std::string filename;                           // required
    std::string kind = "text";                      // "text", "vision", "unsupported" or "error"
    std::string extracted_text;                     // plain text taken from the file
    std::int64_t char_count = 0;                    // length of extracted_text
    bool truncated = false;                         // the text was cut at the per-file cap
    core::Json token_usage = core::Json::object();  // model id → per-model usage entry
    core::Json agent_run = nullptr;                 // one agent-run record, or null
};

struct ResearchRequest {
    std::string user_input;  // required
    std::string brick_type;
    std::string output_language;
    std::optional<std::string> family_data;  // null and "" both mean no family data
    std::optional<std::string> model_name = std::string(DEFAULT_MODEL_NAME);
    std::optional<std::string> output_format = std::string(DEFAULT_OUTPUT_FORMAT);
    bool include_interrogation = false;
    bool include_contextualist = true;
    std::string prior_research;
    ResearchWorkflowType workflow_id = ResearchWorkflowType::FULL_RESEARCH;
    std::vector<AttachedDocument> attached_documents;

    // family_data with null read as "".
    const std::string& family_data_text() const;
};

struct Phase1Response {
    ResearchGoalCategory goal_category = ResearchGoalCategory::GENERAL_BRICK_WALL;  // required
    std::string auditor_timeline;                                                   // required
    std::string contextualist_report;                                               // required
    std::string interrogator_questions;                                             // required
    core::Json agent_prompts = core::Json::array();  // {agent, prompt, model_name} entries
    core::Json jury_warnings = core::Json::array();  // {kind, message, snippet, severity} entries
};

struct ResearchResponse {
    ResearchGoalCategory goal_category = ResearchGoalCategory::GENERAL_BRICK_WALL;  // required
    std::string auditor_timeline;                                                   // required
    std::string contextualist_report;                                               // required
    std::string interrogator_questions;                                             // required
    std::string user_answers;                                                       // required
    std::string sleuth_hypotheses;                                                  // required
    std::string skeptic_review;                                                     // required
    std::string synthesis_summary;
    core::Json web_findings = core::Json::array();
    core::Json research_tasks = core::Json::array();
    core::Json agent_prompts = core::Json::array();
    core::Json verification_warnings = core::Json::array();
};

core::Json to_json(const AttachedDocument& doc);
core::Json to_json(const ResearchRequest& request);
core::Json to_json(const Phase1Response& response);
core::Json to_json(const ResearchResponse& response);

AttachedDocument attached_document_from_json(const core::Json& json);
ResearchRequest research_request_from_json(const core::Json& json);
Phase1Response phase1_response_from_json(const core::Json& json);
ResearchResponse research_response_from_json(const core::Json& json);

}  // namespace research
