// agents/worker.h — running an agent on a pool thread for the job thread.
//
// Usage, the prompt log and agent runs are per thread. A pool worker adopts the job's hooks
// (heartbeat, cancellation, batch gateway), runs, and hands back what its thread recorded; the job
// thread merges it. WorkerOutcome keeps the result or the failure, so a failing worker still hands
// back what it spent.
#pragma once

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "llm/hooks.h"
#include "llm/usage.h"

namespace agents {

// What one thread recorded.
struct ThreadSpend {
    llm::UsageMap usage;
    std::vector<llm::PromptLogEntry> prompts;
    std::vector<llm::AgentRun> runs;

    static ThreadSpend capture() {
        return {llm::capture_thread_usage(), llm::capture_thread_prompts(), llm::capture_thread_agent_runs()};
    }
    // Usage first, then prompts, then agent runs, into the calling thread.
    void merge_into_current_thread() const {
        llm::merge_thread_usage(usage);
        llm::merge_thread_prompts(prompts);
        llm::merge_thread_agent_runs(runs);
    }
};

template <class T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;  // set when the body threw
    ThreadSpend spend;
};

// Runs body() on the current (pool) thread under the job's worker context, starting from empty
// thread storage, and hands back the result or the failure with the thread's spend. The context is
// cleared whatever happens.
template <class Fn>
auto run_as_worker(const llm::WorkerContext& context, Fn&& body) -> WorkerOutcome<std::invoke_result_t<Fn>> {
    WorkerOutcome<std::invoke_result_t<Fn>> outcome;
    llm::reset_current_usage();
    llm::reset_prompt_log();
    {
        llm::ScopedWorkerContext scope(context);
        try {
            outcome.value.emplace(std::forward<Fn>(body)());
        } catch (...) {
            outcome.error = std::current_exception();
        }
    }
    outcome.spend = ThreadSpend::capture();
    llm::reset_current_usage();
    llm::reset_prompt_log();
    return outcome;
}

}  // namespace agents
