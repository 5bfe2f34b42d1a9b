// trees/tree_analyses.h — the program's own work kept inside a tree database: analyses (the
// options chosen, the research run, its status and report, the user's progress through the plan
// and their own work status) and saved answers of the AI helpers. They travel with the tree file
// and survive a refresh from the source with their ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "trees/tree_db.h"

namespace genealogy_db {

// ---------------------------------------------------------------- catalogues

struct AiOption {
    std::string_view id;
    std::string_view label;
    bool is_default;
    std::string_view description;
};
// The AI options offered for an analysis (the same in every build).
extern const AiOption AI_OPTIONS[4];
inline constexpr std::string_view DEFAULT_AI_OPTION = "openai-cheap";
// Every option id an analysis may carry: the offered ones and those earlier builds stored.
inline constexpr std::string_view ACCEPTED_AI_OPTIONS[] = {"openai-cheap",
                                                           "multi-agents-standard",
                                                           "multi-agents-pro",
                                                           "multi-agents",
                                                           "openai-standard",
                                                           "claude-standard",
                                                           "claude-enhanced",
                                                           "claude-advanced",
                                                           "claude-auto",
                                                           "gemini-2.5-flash",
                                                           "gemini-3.1-pro-preview",
                                                           "multi-agents-cheap",
                                                           "openai-cheap-test",
                                                           "multi-agents-standard-test",
                                                           "multi-agents-standard-aggr",
                                                           "test-all-6"};

// The statuses of an analysis's run (the table enforces them).
inline constexpr std::string_view RUN_STATUSES[] = {"pending", "running", "completed", "failed", "cancelled"};

struct WorkStatus {
    std::string_view id;
    std::string_view label;
};
// The user's own progress on an analysis, in order.
inline constexpr WorkStatus WORK_STATUSES[] = {{"not_started", "Not started"},
                                               {"started", "Started"},
                                               {"on_hold", "On hold"},
                                               {"completed", "Completed"}};

inline constexpr std::size_t MAX_SUMMARY_CHARS = 2000;
inline constexpr std::size_t MAX_USER_INPUT_CHARS = 4000;
inline constexpr std::size_t MAX_PLAN_PROGRESS_CHARS = 100000;
inline constexpr std::size_t MAX_HELPER_TITLE_CHARS = 200;

// ---------------------------------------------------------------- parameters

struct AnalysisParams {
    int ancestor_generations = 3;    // 0..6
    int descendant_generations = 2;  // 0..4
    bool include_notes = true;
    bool include_sources = true;
    std::string ai_option = std::string(DEFAULT_AI_OPTION);
    std::string user_input;  // trimmed, at most 4000 characters
};
// The four pedigree defaults (generations and what to include).
inline const AnalysisParams PEDIGREE_DEFAULTS{};

// Normalises raw parameters (null or not an object: all defaults): numbers, also written as
// text, are clamped; anything else gives the default.
AnalysisParams normalize_analysis_params(const core::Json& raw);
core::Json to_json(const AnalysisParams& p);

// ---------------------------------------------------------------- analyses

// Creates an analysis; throws core::InvalidArgument "Unknown analysis type: {type}".
std::int64_t create_analysis(const std::string& db_path, std::string_view analysis_type,
                             std::optional<std::int64_t> person_id, const AnalysisParams& params);

struct AnalysisUpdate {
    std::optional<std::string> status;  // a run status; the terminal ones stamp completed_at
    std::optional<std::string> run_id;
    std::optional<std::string> summary;      // cut to 2000 characters
    std::optional<std::string> result_json;  // the whole report
};
// Writes only the fields given; false when nothing was given or no row changed. An unknown status
// throws core::InvalidArgument.
bool update_analysis(const std::string& db_path, std::int64_t analysis_id, const AnalysisUpdate& update);

// Trimmed and lower-cased first; a value outside the vocabulary throws core::InvalidArgument
// "unknown work_status '{value}'; expected one of not_started, started, on_hold, completed".
bool set_analysis_work_status(const std::string& db_path, std::int64_t analysis_id, std::string_view value);

bool delete_analysis(const std::string& db_path, std::int64_t analysis_id);

struct AnalysisRecord {
    std::int64_t id = 0;
    std::optional<std::int64_t> ind_id;
    std::string analysis_type, status, run_id, summary, created_at;
    std::optional<std::string> completed_at, last_viewed_at;
    std::string work_status;
    core::Json result;         // the stored report, null when empty or unreadable
    core::Json params;         // {} when unreadable
    core::Json plan_progress;  // {} when empty or unreadable
};
std::optional<AnalysisRecord> get_analysis(const std::string& db_path, std::int64_t analysis_id);

// Stamps last_viewed_at with the current UTC time; the stamp, or none for an unknown analysis.
std::optional<std::string> touch_analysis_viewed(const std::string& db_path, std::int64_t analysis_id);

// Stores the plan progress object; false for an unknown analysis or a value of more than 100,000
// characters once serialised (the old one is kept).
bool set_analysis_plan_progress(const std::string& db_path, std::int64_t analysis_id,
                                const core::Json& progress);

struct RecentAnalysis {
    std::int64_t id = 0;
    std::optional<std::int64_t> ind_id;
    std::string person, lifespan;  // empty for tree-wide analyses
    std::string analysis_type, status, created_at, summary;
    std::string last_viewed_at;  // empty when never
    std::string ai_option, user_input;
    core::Json plan_progress;
};
// Newest first, at most `limit` (at least 1).
std::vector<RecentAnalysis> list_recent_analyses(const std::string& db_path, std::size_t limit = 12);

// ---------------------------------------------------------------- saved helper answers

struct HelperRunInput {
    std::string tool_id;
    std::string title;  // cut to 200 characters
    core::Json inputs = core::Json::object();
    std::string result_text;
    bool render_html = false;
    // A link that is not a positive number is stored as none.
    std::optional<std::int64_t> ind_id, media_id, library_id;
};
struct HelperRun {
    std::int64_t id = 0;
    std::string tool_id, title, created_at;
    std::optional<std::int64_t> ind_id, media_id, library_id;
    std::string person_name;  // the person's first name row, or empty
    // Filled by get_helper_run and save_helper_run only (listings leave the bodies out).
    core::Json inputs = core::Json::object();
    std::string result_text;
    bool render_html = false;
};
HelperRun save_helper_run(const std::string& db_path, const HelperRunInput& input);

struct HelperRunFilter {
    std::size_t limit = 100;
    std::optional<std::int64_t> person;  // takes precedence over unlinked_only
    bool unlinked_only = false;
    std::string tool_id;  // exact; empty = every tool
};
// Newest first, without their result bodies.
std::vector<HelperRun> list_helper_runs(const std::string& db_path, const HelperRunFilter& filter = {});
std::optional<HelperRun> get_helper_run(const std::string& db_path, std::int64_t helper_run_id);
bool delete_helper_run(const std::string& db_path, std::int64_t helper_run_id);

}  // namespace genealogy_db
