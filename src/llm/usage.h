// llm/usage.h — tokens, cost and agent-run accounting.
//
// Every gateway call is recorded twice: in the process-wide totals (under one lock, for the
// operator) and in the calling thread's usage map (the one job that thread runs). Around each
// pipeline agent, track_agent_run records what the agent spent. Pool workers hand their usage,
// prompt log and agent runs back to the job thread with the capture_* / merge_* pairs.
#pragma once

#include <exception>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace llm {

// The usage of one model.
struct UsageEntry {
    long long prompt = 0;
    long long completion = 0;
    double estimated_cost_usd = 0.0;
    long long total_latency_ms = 0;
    long long call_count = 0;
};
// Model id -> usage, in ascending id order.
using UsageMap = std::map<std::string, UsageEntry>;

// One model's spend, as listed in summaries and agent-run records.
struct ModelUsage {
    std::string model;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    double estimated_cost_usd = 0.0;
    long long total_latency_ms = 0;
    long long call_count = 0;
};

// One tracked agent invocation.
struct AgentRun {
    std::string agent;
    std::string model;
    std::string status;       // "completed", "failed" or "suspended"
    double started_at = 0.0;  // seconds since the epoch
    long long duration_ms = 0;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    double estimated_cost_usd = 0.0;
    std::vector<ModelUsage> models;
    std::optional<std::string> error_text;  // only on "failed"
    bool batched = false;                   // results filed from a provider queue
};

struct PromptLogEntry {
    std::string agent;
    std::string prompt;
    std::string model_name;
};

struct UsageSummary {
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    double estimated_cost_usd = 0.0;
    long long total_latency_ms = 0;
    std::vector<ModelUsage> models;
    std::optional<std::vector<AgentRun>> agent_runs;  // the current-thread summary only
};

// Status texts of agent-run records.
inline constexpr const char* RUN_COMPLETED = "completed";
inline constexpr const char* RUN_FAILED = "failed";
inline constexpr const char* RUN_SUSPENDED = "suspended";
// error_text keeps this many characters of the failure message.
inline constexpr std::size_t ERROR_TEXT_MAX_CHARS = 500;

// JSON forms (the keys stored with a run and returned to clients).
core::Json to_json(const ModelUsage& usage);
core::Json to_json(const AgentRun& run);
core::Json to_json(const PromptLogEntry& entry);
core::Json to_json(const UsageSummary& summary);
// {"model": {"prompt", "completion", "estimated_cost_usd", "total_latency_ms", "call_count"}}.
core::Json usage_map_to_json(const UsageMap& usage);
// The reverse; missing or non-numeric counters count as 0, non-object entries are skipped.
UsageMap usage_map_from_json(const core::Json& value);
AgentRun agent_run_from_json(const core::Json& value);

// Adds one call to the process-wide totals and to the current thread's map.
void record_token_usage(const std::string& model, long long prompt_tokens, long long completion_tokens,
                        double estimated_cost_usd, long long latency_ms = 0);

// A copy of the process-wide totals.
UsageMap token_usage_totals();
// Writes a per-model cost table and the total (five decimals).
void print_total_cost(std::ostream& out);
void print_total_cost();

// Current-thread storage.
void merge_thread_usage(const UsageMap& usage);
UsageMap capture_thread_usage();
std::vector<PromptLogEntry> capture_thread_prompts();
std::vector<AgentRun> capture_thread_agent_runs();
void merge_thread_prompts(const std::vector<PromptLogEntry>& entries);
void merge_thread_agent_runs(const std::vector<AgentRun>& records);

void log_prompt(const std::string& agent_name, const std::string& prompt, const std::string& model_name = "");
std::vector<PromptLogEntry> get_prompt_log();
void reset_prompt_log();
std::vector<AgentRun> get_current_agent_runs();
void reset_agent_runs();
// Clears the thread's usage map and agent-run list.
void reset_current_usage();

// Summary of a map; an empty map means the current thread's map. No agent runs.
UsageSummary get_usage_summary(const UsageMap& usage);
UsageSummary get_usage_summary();
// The current thread's summary with its agent runs.
UsageSummary get_current_usage_summary();

// One tracked agent invocation, as a scope. Prefer track_agent_run(agent, model, body), which sets
// the status from how the body ends. Direct use: call suspended()/failed() before the scope ends;
// a scope left without either is "completed", or "failed" when an exception is unwinding it.
class AgentRunScope {
  public:
    AgentRunScope(std::string agent_name, std::string model);
    ~AgentRunScope();
    AgentRunScope(const AgentRunScope&) = delete;
    AgentRunScope& operator=(const AgentRunScope&) = delete;

    void suspended();
    void failed(const std::string& error_message);
    // Appends the record now (idempotent) and returns it.
    AgentRun finish();

  private:
    std::string agent_;
    std::string model_;
    std::string previous_agent_;
    UsageMap before_;
    double started_at_ = 0.0;
    long long start_mono_ns_ = 0;
    int uncaught_ = 0;
    std::optional<std::string> status_;
    std::optional<std::string> error_text_;
    std::optional<AgentRun> record_;
};

// Runs body() as the agent `agent_name`. BatchPending marks the record "suspended", any other
// failure "failed" with the first 500 characters of its message; the error then continues outward.
template <class Fn>
decltype(auto) track_agent_run(const std::string& agent_name, const std::string& model, Fn&& body) {
    AgentRunScope scope(agent_name, model);
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
            std::forward<Fn>(body)();
            scope.finish();
        } else {
            auto result = std::forward<Fn>(body)();
            scope.finish();
            return result;
        }
    } catch (const core::BatchPending&) {
        scope.suspended();
        scope.finish();
        throw;
    } catch (const std::exception& e) {
        scope.failed(e.what());
        scope.finish();
        throw;
    } catch (...) {
        scope.failed("unknown error");
        scope.finish();
        throw;
    }
}

}  // namespace llm
