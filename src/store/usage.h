// store/usage.h — usage runs (one row per research run, login or session resume), phase usage
// merging, batch-usage filing, daily run counts per model tier, statistics, and the general AI
// relay's metering and budgets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace sqlite {
class Connection;
}  // namespace sqlite

namespace user_store {

// Quota of an administrator on every tier.
inline constexpr int ADMIN_DAILY_PROMPT_LIMIT = 9999;
inline constexpr double GENERAL_AI_MAX_BUDGET_USD = 50.0;

// Entry modes excluded from every analysis statistic.
extern const std::vector<std::string> NON_ANALYSIS_ENTRY_MODES;
// AI option ids included in the global option statistics.
extern const std::vector<std::string> KNOWN_AI_OPTION_MODELS;
extern const std::vector<std::string> ADVANCED_TIER_MODELS;
extern const std::vector<std::string> MIDDLE_TIER_MODELS;

// "advanced", "middle" or "standard" for an AI option id.
std::string model_tier(const std::string& selected_model);

// Merges usage summaries: summed totals, models grouped by name (cost descending, then name),
// agent runs concatenated and ordered by started_at.
core::Json merge_usage_summaries(const std::vector<core::Json>& summaries);

// ------------------------------------------------------------------ usage runs

// The longest run id a client may choose.
inline constexpr std::size_t MAX_RUN_ID_CHARS = 64;

// True for a run id made only of the id alphabet (ASCII letters, digits, "-" and "_"), 1 to
// MAX_RUN_ID_CHARS long. Run ids travel in paths ("/api/my-analyses/{run_id}"): an id with "/",
// "?", "%", a blank or any other character could be stored and listed but never opened or deleted.
// The ids this store makes (32 hexadecimal digits) are of this shape.
bool is_valid_run_id(std::string_view run_id);

// Inserts a 'running' row and returns its new run id. gedcom_meta is written with its keys in
// the given order ("{}" when null or absent).
std::string create_usage_run(const std::string& db_path, std::int64_t user_id, const std::string& entry_mode,
                             const std::string& workflow_id, const std::string& workflow_label,
                             const std::string& selected_model, const std::string& output_format,
                             const std::string& prompt_text, bool counts_toward_limit = true);
std::string create_usage_run(const std::string& db_path, std::int64_t user_id, const std::string& entry_mode,
                             const std::string& workflow_id, const std::string& workflow_label,
                             const std::string& selected_model, const std::string& output_format,
                             const std::string& prompt_text, bool counts_toward_limit,
                             const nlohmann::ordered_json& gedcom_meta);

// Names the person a run researches, so that a run that fails before its report is saved is still
// listed under that person. Names are cut to 200 characters; an empty id or name changes nothing.
void set_usage_run_focus_person(const std::string& db_path, const std::string& run_id,
                                const std::string& focus_person_name);

// Replaces the phase's entry (a resumed phase replaces its failed attempt), re-merges the usage
// of every phase and sets the run's status; completed_at is stamped for 'failed' and
// 'completed'. A null api_usage files a zero summary. No effect for a missing run.
void update_usage_run(const std::string& db_path, const std::string& run_id, const std::string& phase_name,
                      const std::string& phase_status, const std::string& overall_status,
                      const core::Json& api_usage, const std::string& error_text = "");
// The same inside the caller's write transaction.
void update_usage_run(sqlite::Connection& conn, const std::string& run_id, const std::string& phase_name,
                      const std::string& phase_status, const std::string& overall_status,
                      const core::Json& api_usage, const std::string& error_text = "");

// Adds one agent-run record to the run's 'phase2-batch' entry, so several batch results add
// up. False when the id is empty, the record is not an object or the run does not exist. A record
// carrying `batch_handle` and `custom_id` is filed once: the same result filed again (a poll
// repeated after a crash) changes nothing and answers true.
bool record_batch_agent_usage(const std::string& db_path, const std::string& run_id,
                              const core::Json& agent_run);

// Adds a usage summary (totals, models, agent runs) to the run's `phase_name` entry, summing with
// what it holds: the live work of an attempt that parked on a provider batch, which no completion
// of that attempt will record. Status and completed_at of the run stay as they are. False when
// the id is empty or the run does not exist.
bool add_phase_usage(const std::string& db_path, const std::string& run_id, const std::string& phase_name,
                     const core::Json& api_usage);

// The run as an object, or null (also for an empty id). Reads without the write lock.
core::Json get_usage_run_by_run_id(const std::string& db_path, const std::string& run_id);

// Newest first, optionally one account's, at most limit; only runs whose account still exists.
core::Json list_usage_runs(const std::string& db_path, std::optional<std::int64_t> user_id = std::nullopt,
                           int limit = 250);

// The same for research runs only (activity rows such as sign-ins left out), so a limit counts
// analyses.
core::Json list_analysis_usage_runs(const std::string& db_path,
                                    std::optional<std::int64_t> user_id = std::nullopt, int limit = 200);

bool delete_usage_run(const std::string& db_path, const std::string& run_id);
int clear_usage_runs(const std::string& db_path);
int reset_user_usage_stats(const std::string& db_path, std::int64_t user_id);
int reset_all_usage_stats(const std::string& db_path);

// ------------------------------------------------------------------ daily counts

// {"standard": {"used", "limit"}, "middle": {...}, "advanced": {...}} for today's day key.
// Throws core::InvalidArgument("User not found.") for a missing account.
core::Json get_daily_prompt_usage_breakdown(const std::string& db_path, std::int64_t user_id);
// The same inside a read the caller holds (several reads of one request in one go).
core::Json daily_prompt_usage_breakdown(sqlite::Connection& conn, std::int64_t user_id);

// ------------------------------------------------------------------ statistics

struct UserUsageStats {
    std::int64_t runs = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    double cost_usd = 0.0;
};

struct ModelCostStats {
    double avg_cost_usd = 0.0;
    double total_cost_usd = 0.0;
    std::int64_t run_count = 0;
    double avg_duration_seconds = 0.0;
};

std::map<std::int64_t, UserUsageStats> get_usage_stats_by_user(const std::string& db_path);
std::map<std::int64_t, std::string> get_last_activity_by_user(const std::string& db_path);
std::map<std::string, ModelCostStats> get_user_model_cost_stats(const std::string& db_path,
                                                                std::int64_t user_id);
std::map<std::string, ModelCostStats> get_global_ai_option_cost_stats(const std::string& db_path);
std::string reset_ai_option_stats(const std::string& db_path);
std::string get_ai_option_stats_reset_at(const std::string& db_path);

// Newest saved reports whose selected model starts with model_prefix, with the cost and status
// of their usage run (null when there is none).
core::Json list_judgeable_runs(const std::string& db_path, const std::string& model_prefix = "multi-agents",
                               int limit = 80);

// ------------------------------------------------------------------ relay metering

// Never fails: an error prints "[general_ai] FAILED to record metering row: ..." and is swallowed.
void record_general_ai_call(const std::string& db_path, std::int64_t user_id, const std::string& provider,
                            const std::string& alias, const std::string& model, const std::string& feature,
                            const std::string& status, std::int64_t input_tokens, std::int64_t output_tokens,
                            double cost_usd, const std::string& prompt_preview = "");
double get_general_ai_spend_today(const std::string& db_path, std::int64_t user_id);
double general_ai_spend_today(sqlite::Connection& conn, std::int64_t user_id);
// The cost of every account's calls of one day key (failed calls included).
double get_general_ai_cost_of_day(const std::string& db_path, const std::string& day_key);
core::Json list_general_ai_calls(const std::string& db_path, int limit = 100);
void set_user_general_ai_budget(const std::string& db_path, std::int64_t user_id, double budget_usd);

}  // namespace user_store
