/*
 * Keeps token, cost and latency accounting for model calls at two levels: one process-wide map
 * guarded by a mutex, and a thread_local bundle per thread holding a usage map, an agent-run list
 * and a prompt log. record_token_usage feeds both levels at once. The capture_* functions copy a
 * thread's bundle out, and the merge_* functions add such copies into the calling thread's bundle;
 * that is the only way usage moves between threads. AgentRunScope snapshots the thread's usage map
 * when built, and in finish() turns the difference into an AgentRun appended to the thread's list.
 * The JSON helpers convert these records both ways, reading absent or mistyped fields as zero or
 * empty.
 */
#include "llm/usage.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/utf8.h"
#include "llm/hooks.h"

namespace llm {

namespace {

// Function-local static, so the mutex is constructed on first use even if that happens during
// other static initialisation; every access to token_usage() must hold it.
std::mutex& totals_mutex() {
    static std::mutex mu;
    return mu;
}

// The process-wide totals (TOKEN_USAGE), guarded by totals_mutex().
UsageMap& token_usage() {
    static UsageMap totals;
    return totals;
}

// Everything one thread accumulates; it is reached only through thread_usage() and is never
// shared, so nothing that touches it takes a lock.
struct ThreadUsage {
    UsageMap usage;
    std::vector<AgentRun> agent_runs;
    std::vector<PromptLogEntry> prompts;
};

ThreadUsage& thread_usage() {
    // thread_local, so each thread starts empty: usage recorded on a pool worker stays invisible
    // to the job thread until it is captured there and merged here.
    thread_local ThreadUsage t;
    return t;
}

// Adds field by field, latency and call_count included, so merging two one-call entries gives
// call_count 2; recording, merging and scope accounting all go through this.
void add_into(UsageEntry& into, const UsageEntry& add) {
    into.prompt += add.prompt;
    into.completion += add.completion;
    into.estimated_cost_usd += add.estimated_cost_usd;
    into.total_latency_ms += add.total_latency_ms;
    into.call_count += add.call_count;
}

ModelUsage model_usage(const std::string& model, const UsageEntry& e) {
    return ModelUsage{model, e.prompt, e.completion, e.estimated_cost_usd, e.total_latency_ms, e.call_count};
}

long long json_int(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// Integers convert to double; anything else reads as 0.0.
double json_double(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string json_string(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(core::clock().monotonic().time_since_epoch())
        .count();
}

}  // namespace

core::Json to_json(const ModelUsage& u) {
    return core::Json{{"model", u.model},
                      {"prompt_tokens", u.prompt_tokens},
                      {"completion_tokens", u.completion_tokens},
                      {"estimated_cost_usd", u.estimated_cost_usd},
                      {"total_latency_ms", u.total_latency_ms},
                      {"call_count", u.call_count}};
}

// error_text is written only when set and batched only when true, so a reader must take a missing
// batched key as false, as agent_run_from_json does.
core::Json to_json(const AgentRun& run) {
    core::Json models = core::Json::array();
    for (const auto& m : run.models) models.push_back(to_json(m));
    core::Json out{{"agent", run.agent},
                   {"model", run.model},
                   {"status", run.status},
                   {"started_at", run.started_at},
                   {"duration_ms", run.duration_ms},
                   {"prompt_tokens", run.prompt_tokens},
                   {"completion_tokens", run.completion_tokens},
                   {"estimated_cost_usd", run.estimated_cost_usd},
                   {"models", std::move(models)}};
    if (run.error_text) out["error_text"] = *run.error_text;
    if (run.batched) out["batched"] = true;
    return out;
}

core::Json to_json(const PromptLogEntry& e) {
    return core::Json{{"agent", e.agent}, {"prompt", e.prompt}, {"model_name", e.model_name}};
}

core::Json to_json(const UsageSummary& s) {
    core::Json models = core::Json::array();
    for (const auto& m : s.models) models.push_back(to_json(m));
    core::Json out{{"prompt_tokens", s.prompt_tokens},
                   {"completion_tokens", s.completion_tokens},
                   {"estimated_cost_usd", s.estimated_cost_usd},
                   {"total_latency_ms", s.total_latency_ms},
                   {"models", std::move(models)}};
    // The key appears whenever the optional holds a list, even an empty one, and is absent
    // otherwise; only get_current_usage_summary fills it.
    if (s.agent_runs) {
        core::Json runs = core::Json::array();
        for (const auto& r : *s.agent_runs) runs.push_back(to_json(r));
        out["agent_runs"] = std::move(runs);
    }
    return out;
}

core::Json usage_map_to_json(const UsageMap& usage) {
    core::Json out = core::Json::object();
    for (const auto& [model, e] : usage) {
        out[model] = core::Json{{"prompt", e.prompt},
                                {"completion", e.completion},
                                {"estimated_cost_usd", e.estimated_cost_usd},
                                {"total_latency_ms", e.total_latency_ms},
                                {"call_count", e.call_count}};
    }
    return out;
}

// A non-object input yields an empty map; every counter goes through json_int, so a fractional
// token count is truncated.
UsageMap usage_map_from_json(const core::Json& value) {
    UsageMap out;
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!it.value().is_object()) continue;
        const auto& v = it.value();
        out[it.key()] =
            UsageEntry{json_int(v, "prompt"), json_int(v, "completion"), json_double(v, "estimated_cost_usd"),
                       json_int(v, "total_latency_ms"), json_int(v, "call_count")};
    }
    return out;
}

// Reads the keys to_json(AgentRun) writes; any missing field keeps its default, so a non-object
// input gives empty strings and zero counts, and error_text stays unset unless a string is stored.
AgentRun agent_run_from_json(const core::Json& v) {
    AgentRun run;
    if (!v.is_object()) return run;
    run.agent = json_string(v, "agent");
    run.model = json_string(v, "model");
    run.status = json_string(v, "status");
    run.started_at = json_double(v, "started_at");
    run.duration_ms = json_int(v, "duration_ms");
    run.prompt_tokens = json_int(v, "prompt_tokens");
    run.completion_tokens = json_int(v, "completion_tokens");
    run.estimated_cost_usd = json_double(v, "estimated_cost_usd");
    if (auto it = v.find("models"); it != v.end() && it->is_array()) {
        for (const auto& m : *it) {
            if (!m.is_object()) continue;
            run.models.push_back(ModelUsage{json_string(m, "model"), json_int(m, "prompt_tokens"),
                                            json_int(m, "completion_tokens"),
                                            json_double(m, "estimated_cost_usd"),
                                            json_int(m, "total_latency_ms"), json_int(m, "call_count")});
        }
    }
    if (auto it = v.find("error_text"); it != v.end() && it->is_string())
        run.error_text = it->get<std::string>();
    if (auto it = v.find("batched"); it != v.end() && it->is_boolean()) run.batched = it->get<bool>();
    return run;
}

// The shared map is updated under the lock; the thread's map is updated afterwards without one,
// since only this thread reaches it. operator[] creates a zeroed entry for a new model, so its
// first call leaves call_count at 1.
void record_token_usage(const std::string& model, long long prompt_tokens, long long completion_tokens,
                        double estimated_cost_usd, long long latency_ms) {
    const UsageEntry call{prompt_tokens, completion_tokens, estimated_cost_usd, latency_ms, 1};
    {
        std::lock_guard lock(totals_mutex());
        add_into(token_usage()[model], call);
    }
    add_into(thread_usage().usage[model], call);
}

// Returns a copy made under the lock, so the caller can read it while other threads keep
// recording.
UsageMap token_usage_totals() {
    std::lock_guard lock(totals_mutex());
    return token_usage();
}

void print_total_cost(std::ostream& out) {
    // Works on the copy, so no lock is held while writing to the stream; rows come out in
    // ascending model order because UsageMap is a std::map.
    const UsageMap totals = token_usage_totals();
    double total = 0.0;
    out << fmt::format("{:<40} {:>12} {:>12} {:>7} {:>12}\n", "model", "prompt", "completion", "calls",
                       "cost_usd");
    for (const auto& [model, e] : totals) {
        out << fmt::format("{:<40} {:>12} {:>12} {:>7} {:>12.5f}\n", model, e.prompt, e.completion,
                           e.call_count, e.estimated_cost_usd);
        total += e.estimated_cost_usd;
    }
    out << fmt::format("Total estimated cost: ${:.5f}\n", total);
}

void print_total_cost() {
    print_total_cost(std::cout);
}

// Sums rather than replaces, so merging the same captured map twice counts it twice.
void merge_thread_usage(const UsageMap& usage) {
    auto& mine = thread_usage().usage;
    for (const auto& [model, e] : usage) add_into(mine[model], e);
}

// Copies: the thread's own state stays as it was and must be reset separately if needed.
UsageMap capture_thread_usage() {
    return thread_usage().usage;
}
std::vector<PromptLogEntry> capture_thread_prompts() {
    return thread_usage().prompts;
}
std::vector<AgentRun> capture_thread_agent_runs() {
    return thread_usage().agent_runs;
}

// Appends after the thread's existing entries in the given order; duplicates are kept.
void merge_thread_prompts(const std::vector<PromptLogEntry>& entries) {
    auto& log = thread_usage().prompts;
    log.insert(log.end(), entries.begin(), entries.end());
}

void merge_thread_agent_runs(const std::vector<AgentRun>& records) {
    auto& runs = thread_usage().agent_runs;
    runs.insert(runs.end(), records.begin(), records.end());
}

void log_prompt(const std::string& agent_name, const std::string& prompt, const std::string& model_name) {
    thread_usage().prompts.push_back(PromptLogEntry{agent_name, prompt, model_name});
}

std::vector<PromptLogEntry> get_prompt_log() {
    return thread_usage().prompts;
}
void reset_prompt_log() {
    thread_usage().prompts.clear();
}
std::vector<AgentRun> get_current_agent_runs() {
    return thread_usage().agent_runs;
}
void reset_agent_runs() {
    thread_usage().agent_runs.clear();
}

// The prompt log is left untouched; reset_prompt_log clears it.
void reset_current_usage() {
    thread_usage().usage.clear();
    thread_usage().agent_runs.clear();
}

UsageSummary get_usage_summary(const UsageMap& usage) {
    // A caller passing a truly empty map therefore gets the thread's figures rather than zeros.
    const UsageMap& source = usage.empty() ? thread_usage().usage : usage;
    UsageSummary s;
    // call_count is kept per model but not summed into the top-level figures.
    for (const auto& [model, e] : source) {
        s.prompt_tokens += e.prompt;
        s.completion_tokens += e.completion;
        s.estimated_cost_usd += e.estimated_cost_usd;
        s.total_latency_ms += e.total_latency_ms;
        s.models.push_back(model_usage(model, e));
    }
    return s;
}

UsageSummary get_usage_summary() {
    return get_usage_summary(UsageMap{});
}

UsageSummary get_current_usage_summary() {
    UsageSummary s = get_usage_summary();
    s.agent_runs = thread_usage().agent_runs;
    return s;
}

// before_ is a by-value snapshot that finish() subtracts to find this run's spend; uncaught_
// records how many exceptions were already in flight, so the destructor reacts only to one thrown
// inside the scope.
AgentRunScope::AgentRunScope(std::string agent_name, std::string model)
    : agent_(std::move(agent_name)),
      model_(std::move(model)),
      before_(thread_usage().usage),
      started_at_(core::epoch_seconds(core::clock().now())),
      start_mono_ns_(monotonic_ns()),
      uncaught_(std::uncaught_exceptions()) {
    // Keeps the name the exchange hands back so finish() can restore it; nested scopes thus each
    // put back their outer agent's name.
    previous_agent_ = exchange_current_agent_name(agent_);
}

AgentRunScope::~AgentRunScope() {
    if (record_) return;
    // No status set and more exceptions in flight than at construction means a throw is leaving
    // the scope, so the run is marked failed.
    if (!status_ && std::uncaught_exceptions() > uncaught_) failed("unknown error");
    // Destructors are implicitly noexcept, so an exception escaping finish() here would call
    // std::terminate; it is swallowed instead.
    try {
        finish();
    } catch (...) {
        // Accounting never fails the caller.
    }
}

void AgentRunScope::suspended() {
    status_ = RUN_SUSPENDED;
}

// Calling this after suspended(), or the reverse, overwrites the status: the last call wins.
void AgentRunScope::failed(const std::string& error_message) {
    status_ = RUN_FAILED;
    error_text_ = core::utf8::cut(error_message, ERROR_TEXT_MAX_CHARS);
}

AgentRun AgentRunScope::finish() {
    // A second call returns the stored record without restoring the agent name again or appending
    // a duplicate.
    if (record_) return *record_;
    exchange_current_agent_name(previous_agent_);

    AgentRun run;
    run.agent = agent_;
    run.status = status_.value_or(RUN_COMPLETED);
    run.started_at = started_at_;
    // Integer division truncates: 2,999,999 ns gives 2 ms.
    run.duration_ms = (monotonic_ns() - start_mono_ns_) / 1'000'000;
    if (run.status == RUN_FAILED) run.error_text = error_text_.value_or("");

    // Example: before {A: prompt 100, calls 1}, after {A: prompt 250, calls 3; B: prompt 40, calls
    // 1} gives A with prompt 150 and calls 2, and B in full, since a model absent from before_ is
    // not reduced.
    for (const auto& [model, after] : thread_usage().usage) {
        UsageEntry delta = after;
        if (auto it = before_.find(model); it != before_.end()) {
            delta.prompt -= it->second.prompt;
            delta.completion -= it->second.completion;
            delta.estimated_cost_usd -= it->second.estimated_cost_usd;
            delta.total_latency_ms -= it->second.total_latency_ms;
            delta.call_count -= it->second.call_count;
        }
        // Models with no new tokens, cost or calls are dropped; latency alone does not keep one.
        if (delta.prompt == 0 && delta.completion == 0 && delta.estimated_cost_usd == 0.0 &&
            delta.call_count == 0) {
            continue;
        }
        run.prompt_tokens += delta.prompt;
        run.completion_tokens += delta.completion;
        run.estimated_cost_usd += delta.estimated_cost_usd;
        run.models.push_back(model_usage(model, delta));
    }

    run.model = model_;
    if (run.model.empty()) {
        // The model that cost the most (ties: the most prompt tokens).
        const ModelUsage* best = nullptr;
        for (const auto& m : run.models) {
            // Strict comparisons keep the earlier model, first in ascending id order, on a full
            // tie. Example: A at 0.02 with 500 prompt tokens against B at 0.02 with 900 picks B.
            if (!best || m.estimated_cost_usd > best->estimated_cost_usd ||
                (m.estimated_cost_usd == best->estimated_cost_usd && m.prompt_tokens > best->prompt_tokens)) {
                best = &m;
            }
        }
        if (best) run.model = best->model;
    }

    // record_ is set after the append, so the destructor then finds it and does nothing more.
    thread_usage().agent_runs.push_back(run);
    record_ = run;
    return run;
}

}  // namespace llm
