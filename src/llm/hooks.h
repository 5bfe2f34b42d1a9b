// llm/hooks.h — the per-thread hooks through which a job sees inside a long model call.
//
// One worker thread runs one job at a time, so every hook belongs to exactly one job. Pool workers
// adopt the job's heartbeat, cancellation and batch gateway through the worker context: apply it
// first, clear it whatever happens (ScopedWorkerContext does both), because pool threads are reused.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace llm {

// Tells the user that a retry is under way.
using SlowNoticeCallback = std::function<void(const std::string& message)>;
// Keeps the job's heartbeat fresh during one long call.
using HeartbeatCallback = std::function<void()>;
// Returns true when the run must stop.
using CancellationCallback = std::function<bool()>;

// The arguments of one model call, as handed to the batch gateway.
struct BatchCall {
    std::string agent;  // current_agent_name() of the calling thread
    std::string prompt;
    std::string model_name;
    std::optional<double> temperature;
    std::optional<std::string> cacheable_prefix;
    std::optional<int> max_tokens;
    bool prefix_cache_reusable = true;
};
// Returns to let the call run inline, or throws llm::BatchPending after queueing it.
using BatchGateway = std::function<void(const BatchCall& call)>;

// Heartbeats are sent at most this often per thread.
inline constexpr double HEARTBEAT_MIN_INTERVAL_SECONDS = 15.0;

// Sent before each retry wait.
inline constexpr const char* SLOW_NOTICE_TEXT =
    "Things are running slow at the moment \xE2\x80\x94 the AI service is busy. Retrying automatically...";

void set_slow_notice_callback(SlowNoticeCallback callback);
void clear_slow_notice_callback();
// Installing a heartbeat callback resets the thread's throttle, so the next event always beats.
void set_heartbeat_callback(HeartbeatCallback callback);
void clear_heartbeat_callback();
void set_cancellation_callback(CancellationCallback callback);
void clear_cancellation_callback();
void set_batch_gateway(BatchGateway gateway);
void clear_batch_gateway();
BatchGateway get_batch_gateway();

// The pipeline stage the thread is running (set by track_agent_run), "" outside any stage.
std::string current_agent_name();
// Replaces the current agent name and returns the previous one.
std::string exchange_current_agent_name(std::string name);

// The three hooks that follow a job onto pool threads (not the slow notice).
struct WorkerContext {
    HeartbeatCallback heartbeat;
    CancellationCallback cancellation;
    BatchGateway batch_gateway;
    bool empty() const { return !heartbeat && !cancellation && !batch_gateway; }
};

WorkerContext capture_worker_context();
// Installs the context on the current thread and resets its heartbeat throttle; an empty context
// changes nothing.
void apply_worker_context(const WorkerContext& context);
void clear_worker_context();

// RAII for pool workers: applies on construction, clears on destruction.
class ScopedWorkerContext {
  public:
    explicit ScopedWorkerContext(const WorkerContext& context) { apply_worker_context(context); }
    ~ScopedWorkerContext() { clear_worker_context(); }
    ScopedWorkerContext(const ScopedWorkerContext&) = delete;
    ScopedWorkerContext& operator=(const ScopedWorkerContext&) = delete;
};

// Used by the provider paths. Hooks never break a call: exceptions from the slow-notice and
// heartbeat callbacks are swallowed, an exception from the cancellation callback means "go on".
void send_slow_notice(const std::string& message = SLOW_NOTICE_TEXT);
// Calls the heartbeat callback unless it ran less than HEARTBEAT_MIN_INTERVAL_SECONDS ago
// (measured on core::clock()).
void emit_heartbeat();
bool cancellation_requested();
// Throws core::CancellationError(CANCELLED_MESSAGE) when cancellation was requested.
void check_cancelled();

}  // namespace llm
