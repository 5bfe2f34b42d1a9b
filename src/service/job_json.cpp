// service/job_json.cpp — Job JSON and progress-stream events.
#include "service/job_json.h"

#include <nlohmann/json.hpp>

#include "store/jobs.h"

namespace service {

namespace {

constexpr std::size_t ADMIN_STREAM_LOG_LINES = 20;

bool phase1_result_present(const core::Json& payload) {
    if (!payload.is_object()) return false;
    auto it = payload.find("phase1_response");
    if (it == payload.end() || it->is_null()) return false;
    if ((it->is_object() || it->is_array() || it->is_string()) && it->empty()) return false;
    return true;
}

}  // namespace

bool is_terminal_job_status(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

core::Json job_json_from_snapshot(const core::Json& snap, bool batch_waiting) {
    const std::string status = snap.value("status", std::string());
    const std::string phase = snap.value("phase", std::string());
    const std::string parent = snap.value("parent_job_id", std::string());
    const core::Json& outputs = snap.at("step_outputs");

    core::Json completed_steps = core::Json::array();
    if (outputs.is_object()) {
        for (auto it = outputs.begin(); it != outputs.end(); ++it) completed_steps.push_back(it.key());
    }
    // nlohmann keeps object keys sorted, so the list is already in order.
    bool has_checkpoints = !completed_steps.empty();
    bool resumable = status == "failed" && parent.empty() &&
                     (has_checkpoints || (phase == "phase2" && phase1_result_present(snap.at("payload"))));

    core::Json j = core::Json::object();
    j["id"] = snap.at("id");
    j["phase"] = phase;
    j["status"] = status;
    j["created_at"] = snap.at("created_at");
    j["started_at"] = snap.at("started_at");
    j["completed_at"] = snap.at("completed_at");
    j["duration_seconds"] = snap.at("duration_seconds");
    j["steps"] = snap.at("steps");
    j["current_step_id"] = snap.at("current_step_id");
    j["current_message"] = snap.at("current_message");
    j["result"] = snap.at("result");
    j["error"] = snap.at("error");
    j["api_usage"] = snap.at("api_usage");
    j["run_id"] = snap.value("run_id", std::string());
    j["logs"] = snap.at("logs");
    j["completed_steps"] = std::move(completed_steps);
    j["resumable"] = resumable;
    j["parent_job_id"] = parent;
    j["batch_waiting"] = (status == "queued" || status == "running") && batch_waiting;
    return j;
}

std::optional<core::Json> read_job_json(const std::string& db_path, const std::string& job_id) {
    auto snap = user_store::get_background_job(db_path, job_id);
    if (!snap) return std::nullopt;
    const std::string status = snap->value("status", std::string());
    bool waiting =
        (status == "queued" || status == "running") && user_store::job_has_pending_batch(db_path, job_id);
    return job_json_from_snapshot(*snap, waiting);
}

std::string job_stream_signature(const core::Json& job) {
    core::Json sig = core::Json::array();
    sig.push_back(job.value("status", core::Json()));
    sig.push_back(job.value("current_step_id", core::Json()));
    sig.push_back(job.value("current_message", core::Json()));
    core::Json steps = core::Json::array();
    if (auto it = job.find("steps"); it != job.end() && it->is_array()) {
        for (const auto& s : *it)
            steps.push_back(
                core::Json::array({s.value("id", core::Json()), s.value("status", core::Json())}));
    }
    sig.push_back(std::move(steps));
    return sig.dump();
}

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

std::string sse_event(const core::Json& value) {
    return "data: " + core::compact_json(value) + "\n\n";
}

// ---------------------------------------------------------------- the stream's decisions

JobEventStream::JobEventStream(bool is_admin, Time started)
    : is_admin_(is_admin), started_(started), last_sent_(started) {}

bool JobEventStream::expired(Time now) const {
    return std::chrono::duration<double>(now - started_).count() > STREAM_LIMIT_SECONDS;
}

JobEventStream::Output JobEventStream::keep_alive_if_due(Time now) {
    if (std::chrono::duration<double>(now - last_sent_).count() >= STREAM_KEEP_ALIVE_SECONDS) {
        last_sent_ = now;
        return {SSE_KEEP_ALIVE, false};
    }
    return {};
}

JobEventStream::Output JobEventStream::on_job(const std::optional<core::Json>& job, Time now) {
    if (!job) return {"", true};
    const std::string status = job->value("status", std::string());
    if (is_terminal_job_status(status)) return {sse_event(*job), true};
    std::string sig = job_stream_signature(*job);
    if (sig != last_signature_) {
        last_signature_ = std::move(sig);
        last_sent_ = now;
        return {sse_event(job_progress_event(*job, is_admin_)), false};
    }
    return keep_alive_if_due(now);
}

JobEventStream::Output JobEventStream::on_unchanged(Time now) {
    return keep_alive_if_due(now);
}

}  // namespace service
