// service/job_json.cpp — Job JSON and progress-stream events.
#include "service/job_json.h"

#include <nlohmann/json.hpp>

#include "service/job_engine.h"

namespace service {

namespace {

// How many of the most recent log lines an admin's progress event keeps; older lines are dropped
// from the stream.
constexpr std::size_t ADMIN_STREAM_LOG_LINES = 20;

// Turns an optional-like value into JSON: null when it is empty, otherwise the held value.
core::Json optional_json(const auto& value) {
    return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

// batch_waiting is reported only while the job is not terminal, so a finished job never reads as
// waiting, whatever the caller passes.
core::Json job_json(const user_store::JobRow& job, bool batch_waiting, bool resumable) {
    core::Json completed_steps = core::Json::array();
    // nlohmann keeps object keys sorted, so the list is already in order.
    for (auto it = job.step_outputs.begin(); it != job.step_outputs.end(); ++it)
        completed_steps.push_back(it.key());
    core::Json steps = core::Json::array();
    for (const auto& s : job.steps) {
        steps.push_back({{"id", s.id}, {"name", s.name}, {"status", s.status}, {"message", s.message}});
    }
    core::Json logs = core::Json::array();
    for (const auto& l : job.logs) logs.push_back({{"timestamp", l.timestamp}, {"message", l.message}});

    core::Json j = core::Json::object();
    j["id"] = job.id;
    j["phase"] = job.phase;
    j["status"] = std::string(user_store::job_status_text(job.status));
    j["created_at"] = optional_json(job.created_at);
    j["started_at"] = optional_json(job.started_at);
    j["completed_at"] = optional_json(job.completed_at);
    j["duration_seconds"] = optional_json(job.duration_seconds);
    j["steps"] = std::move(steps);
    j["current_step_id"] = optional_json(job.current_step_id);
    j["current_message"] = job.current_message;
    j["result"] = job.result;
    j["error"] = optional_json(job.error);
    j["api_usage"] = job.api_usage;
    j["run_id"] = job.run_id;
    j["logs"] = std::move(logs);
    j["completed_steps"] = std::move(completed_steps);
    j["resumable"] = resumable;
    j["parent_job_id"] = job.parent_job_id;
    j["batch_waiting"] = !user_store::is_terminal(job.status) && batch_waiting;
    return j;
}

// Returns nullopt when no row exists. The pending-batch lookup runs only for a non-terminal job,
// because the && short-circuits and saves a second store read for finished jobs.
std::optional<JobView> read_job_view(const JobEngine& engine, const std::string& job_id) {
    auto row = user_store::get_background_job(engine.db_path(), job_id);
    if (!row) return std::nullopt;
    bool waiting =
        !user_store::is_terminal(row->status) && user_store::job_has_pending_batch(engine.db_path(), job_id);
    core::Json json = job_json(*row, waiting, engine.resumable(*row));
    return JobView{std::move(*row), std::move(json)};
}

// Only status, current step, current message and each step's id and status go into the signature.
// New log lines, usage or results alone therefore never trigger a progress event. The dumped
// string makes the comparison a plain string equality.
std::string job_stream_signature(const user_store::JobRow& job) {
    core::Json steps = core::Json::array();
    for (const auto& s : job.steps) steps.push_back(core::Json::array({s.id, s.status}));
    return core::Json::array({std::string(user_store::job_status_text(job.status)),
                              optional_json(job.current_step_id), job.current_message, std::move(steps)})
        .dump();
}

// The progress event is a slimmed copy of the full job JSON. Non-admins lose the logs entirely,
// and admins keep only the tail: with 35 log lines, entries 15 through 34 remain.
core::Json job_progress_event(const core::Json& job, bool is_admin) {
    core::Json ev = job;
    ev.erase("result");
    ev.erase("resumable");
    ev.erase("parent_job_id");
    ev.erase("completed_steps");
    if (!is_admin) {
        ev.erase("logs");
    } else if (auto it = ev.find("logs");
               it != ev.end() && it->is_array() && it->size() > ADMIN_STREAM_LOG_LINES) {
        core::Json tail(it->end() - ADMIN_STREAM_LOG_LINES, it->end());
        *it = std::move(tail);
    }
    return ev;
}

// This is one Server-Sent Events frame: a single data line, ended by the blank line that
// terminates the event.
std::string sse_event(const core::Json& value) {
    return "data: " + core::compact_json(value) + "\n\n";
}

// ---------------------------------------------------------------- the stream's decisions

JobEventStream::JobEventStream(bool is_admin, Time started)
    : is_admin_(is_admin), started_(started), last_sent_(started) {}

// The comparison is strict, so a stream exactly at STREAM_LIMIT_SECONDS has not yet expired.
bool JobEventStream::expired(Time now) const {
    return std::chrono::duration<double>(now - started_).count() > STREAM_LIMIT_SECONDS;
}

// The interval is measured from the last frame of any kind, progress or keep-alive, and sending
// one resets it. Before the interval passes, an empty Output is returned.
JobEventStream::Output JobEventStream::keep_alive_if_due(Time now) {
    if (std::chrono::duration<double>(now - last_sent_).count() >= STREAM_KEEP_ALIVE_SECONDS) {
        last_sent_ = now;
        return {SSE_KEEP_ALIVE, false};
    }
    return {};
}

// A vanished job ends the stream with no data. A terminal job sends its full JSON, result
// included, and ends. Otherwise a progress event goes out only when the signature changed, and if
// not, a keep-alive may be due.
JobEventStream::Output JobEventStream::on_job(const std::optional<JobView>& job, Time now) {
    if (!job) return {"", true};
    if (user_store::is_terminal(job->row.status)) return {sse_event(job->json), true};
    std::string sig = job_stream_signature(job->row);
    if (sig != last_signature_) {
        last_signature_ = std::move(sig);
        last_sent_ = now;
        return {sse_event(job_progress_event(job->json, is_admin_)), false};
    }
    return keep_alive_if_due(now);
}

// When the poll found nothing new, the only possible output is a keep-alive.
JobEventStream::Output JobEventStream::on_unchanged(Time now) {
    return keep_alive_if_due(now);
}

}  // namespace service
