// store/reports.h — finished research runs: the saved report, the run's context, one row per task
// card, and each user's triage of hypotheses and tasks; the "My Analyses" list built from them.
//
// Records come back as JSON objects (the shape the endpoints answer). Writes and the two report
// reads run in one transaction; every read runs beside writers on their own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sqlite {
class Connection;
}

namespace user_store {

using UserId = std::optional<std::int64_t>;

inline const std::vector<std::string> RESEARCH_TASK_KINDS{
    "gedcom_internal_search", "web_fetch", "ocr_image", "api_search", "manual_user_action", "unclassified"};
inline const std::vector<std::string> RESEARCH_TASK_STATUSES{"pending", "running", "done",  "dead_end",
                                                             "skipped", "blocked", "failed"};
bool is_open_task_status(std::string_view status);
bool is_terminal_task_status(std::string_view status);

// ---- Reports ----------------------------------------------------------------------------------

// Saves (or overwrites) the report of a run. Code fences are removed from the report's HTML fields in
// place; without a focus person name, the name is read from the report's timeline. No-op for an
// empty run id.
void save_final_report(const std::string& db_path, const std::string& run_id, UserId user_id,
                       const std::string& job_id, core::Json& report, const std::string& prompt_text = "",
                       const std::string& selected_model = "", const std::string& workflow_id = "",
                       const std::string& focus_person_name = "", const std::string& verified_pair_id = "");
// The same inside the caller's write transaction.
void save_final_report(sqlite::Connection& conn, const std::string& run_id, UserId user_id,
                       const std::string& job_id, core::Json& report, const std::string& prompt_text = "",
                       const std::string& selected_model = "", const std::string& workflow_id = "",
                       const std::string& focus_person_name = "", const std::string& verified_pair_id = "");

// {run_id, user_id, user_name, user_email, user_account_code, job_id, report, prompt_text,
// selected_model, workflow_id, focus_person_name, created_at}, or null.
core::Json get_final_report(const std::string& db_path, const std::string& run_id);

// Removes one leading and one trailing Markdown code fence; idempotent.
std::string strip_markdown_code_fences(std::string_view text);

// The focus person's name from a report's auditor timeline, or "".
std::string extract_focus_person_name_from_report(const core::Json& report);

// What names a saved analysis, without its report: {run_id: {`focus_person_name`, `prompt_text`,
// `selected_model`, `workflow_id`, `created_at`}} for each run that has a saved report.
core::Json get_analysis_headers(const std::string& db_path, const std::vector<std::string>& run_ids);

// The user's analyses, newest first: saved reports, failed research runs, Verified Mode pairs folded.
// A failed run's entry also carries `job_id`, its latest job ("" once the job is purged).
core::Json list_user_analyses(const std::string& db_path, UserId user_id);

// Removes the run's report, task rows and context in one transaction; the counts removed.
core::Json delete_final_report_and_tasks(const std::string& db_path, const std::string& run_id);

// ---- Tasks ------------------------------------------------------------------------------------

// Inserts normalised task rows; the number inserted.
int create_research_tasks(const std::string& db_path, const std::string& run_id, UserId user_id,
                          const core::Json& tasks);
// Makes the run's task rows those of a new report, inside the caller's write transaction. The page
// ties rows to the report's cards by position, so rows of an earlier report must not outlive it. A
// card that is the same task as an existing row (the same text, location and address) keeps that
// row, with its id, status, notes and evidence, and takes the new position and details; the other
// old rows go, with the users' triage of them. Returns the number of rows the run now has.
int replace_research_tasks(sqlite::Connection& conn, const std::string& run_id, UserId user_id,
                           const core::Json& tasks);
// Whether the run has any task rows.
bool run_has_research_tasks(const std::string& db_path, const std::string& run_id);
core::Json list_research_tasks_for_run(const std::string& db_path, const std::string& run_id);
core::Json get_research_task(const std::string& db_path, std::int64_t task_id);
core::Json list_open_research_tasks_for_user(const std::string& db_path, UserId user_id, int limit = 200);
core::Json list_executable_tasks_for_run(const std::string& db_path, const std::string& run_id,
                                         const std::vector<std::string>& kinds = {"gedcom_internal_search",
                                                                                  "web_fetch"});
// True when a row changed. Throws core::InvalidArgument "unknown task status: '<status>'".
bool update_research_task_status(const std::string& db_path, std::int64_t task_id, const std::string& status,
                                 const std::optional<core::Json>& evidence = std::nullopt,
                                 const std::optional<std::string>& user_notes = std::nullopt,
                                 const std::optional<std::string>& executor_error = std::nullopt);

// ---- Run context ------------------------------------------------------------------------------

void save_research_run_context(const std::string& db_path, const std::string& run_id, UserId user_id,
                               const std::string& user_input, const std::string& family_data,
                               const std::string& auditor_timeline, const std::string& contextualist_report,
                               const std::string& workflow_id, const std::string& selected_model,
                               const std::string& output_format);
// The same inside the caller's write transaction.
void save_research_run_context(sqlite::Connection& conn, const std::string& run_id, UserId user_id,
                               const std::string& user_input, const std::string& family_data,
                               const std::string& auditor_timeline, const std::string& contextualist_report,
                               const std::string& workflow_id, const std::string& selected_model,
                               const std::string& output_format);
core::Json get_research_run_context(const std::string& db_path, const std::string& run_id);
// "- [RESOLVED] task ..." lines of the run's finished tasks, for a follow-up pass; "" when none.
// An executor's failure (evidence carrying an `error`: it could not search or fetch) is no
// finding: its text is left out, and so is a dead end that rests on it alone (no notes).
std::string aggregate_evidence_for_run(const std::string& db_path, const std::string& run_id);

// ---- Triage -----------------------------------------------------------------------------------

// {item_type, item_id, decision} as stored; an empty decision removes the row. Throws
// core::InvalidArgument on bad input.
core::Json set_triage_decision(const std::string& db_path, std::int64_t user_id, const std::string& run_id,
                               const std::string& item_type, const std::string& item_id,
                               const std::string& decision);
// {"hypothesis": {id: decision}, "task": {id: decision}}.
core::Json list_triage_decisions(const std::string& db_path, std::int64_t user_id, const std::string& run_id);

}  // namespace user_store
