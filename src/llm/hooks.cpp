/*
 * Keeps one set of hooks per thread in a thread_local record. Setters and clearers replace single
 * members, and the worker-context functions copy the heartbeat, cancellation and batch gateway
 * between threads. The send, emit and check functions call whatever is installed. No locking is
 * needed, because each thread touches only its own record.
 */
#include "llm/hooks.h"

#include <chrono>

#include "core/clock.h"
#include "core/errors.h"
#include "llm/errors.h"

namespace llm {

namespace {

struct ThreadHooks {
    SlowNoticeCallback slow_notice;
    HeartbeatCallback heartbeat;
    CancellationCallback cancellation;
    BatchGateway batch_gateway;
    std::string agent_name;
    // Monotonic time of the last heartbeat; empty means "never", so the next event beats.
    std::optional<core::SteadyTime> last_heartbeat;
};

// A function-local thread_local is built on first use by each thread, so a hook set on one thread
// is invisible to every other thread.
ThreadHooks& hooks() {
    thread_local ThreadHooks h;
    return h;
}

}  // namespace

void set_slow_notice_callback(SlowNoticeCallback callback) {
    hooks().slow_notice = std::move(callback);
}
void clear_slow_notice_callback() {
    hooks().slow_notice = nullptr;
}

void set_heartbeat_callback(HeartbeatCallback callback) {
    hooks().heartbeat = std::move(callback);
    hooks().last_heartbeat.reset();
}
void clear_heartbeat_callback() {
    hooks().heartbeat = nullptr;
}

void set_cancellation_callback(CancellationCallback callback) {
    hooks().cancellation = std::move(callback);
}
void clear_cancellation_callback() {
    hooks().cancellation = nullptr;
}

void set_batch_gateway(BatchGateway gateway) {
    hooks().batch_gateway = std::move(gateway);
}
void clear_batch_gateway() {
    hooks().batch_gateway = nullptr;
}
BatchGateway get_batch_gateway() {
    return hooks().batch_gateway;
}

std::string current_agent_name() {
    return hooks().agent_name;
}

std::string exchange_current_agent_name(std::string name) {
    // The old name is moved out before the new one is assigned, so the caller gets it back and can
    // restore it afterwards, which keeps nested stages correct.
    std::string previous = std::move(hooks().agent_name);
    hooks().agent_name = std::move(name);
    return previous;
}

WorkerContext capture_worker_context() {
    const auto& h = hooks();
    return WorkerContext{h.heartbeat, h.cancellation, h.batch_gateway};
}

void apply_worker_context(const WorkerContext& context) {
    if (context.empty()) return;
    auto& h = hooks();
    h.heartbeat = context.heartbeat;
    h.cancellation = context.cancellation;
    h.batch_gateway = context.batch_gateway;
    h.last_heartbeat.reset();
}

// last_heartbeat, the slow notice and the agent name are left in place; the next apply resets the
// throttle.
void clear_worker_context() {
    auto& h = hooks();
    h.heartbeat = nullptr;
    h.cancellation = nullptr;
    h.batch_gateway = nullptr;
}

void send_slow_notice(const std::string& message) {
    auto& cb = hooks().slow_notice;
    if (!cb) return;
    try {
        cb(message);
    } catch (...) {
        // A notice that cannot be delivered must not break the call.
    }
}

void emit_heartbeat() {
    auto& h = hooks();
    if (!h.heartbeat) return;
    const auto now = core::clock().monotonic();
    const auto min_interval = std::chrono::duration<double>(HEARTBEAT_MIN_INTERVAL_SECONDS);
    // With the 15-second interval, a beat at t=0 skips an event at t=10 and beats again at t=16.
    // The time is stored before the call, so a callback that throws still counts as having beaten.
    if (h.last_heartbeat && now - *h.last_heartbeat < min_interval) return;
    h.last_heartbeat = now;
    try {
        h.heartbeat();
    } catch (...) {
        // Metering and heartbeats never fail a call.
    }
}

bool cancellation_requested() {
    auto& cb = hooks().cancellation;
    if (!cb) return false;
    try {
        return cb();
    } catch (...) {
        return false;
    }
}

void check_cancelled() {
    if (cancellation_requested()) throw core::CancellationError(CANCELLED_MESSAGE);
}

}  // namespace llm
