// service/job_json.h — the Job JSON clients read, and the progress stream's events built from it.
// Jobs are typed rows everywhere else; this is the one place they become JSON.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "store/jobs.h"

namespace service {

class JobEngine;

// A job as the endpoints answer with it: the row and its Job JSON.
struct JobView {
    user_store::JobRow row;
    core::Json json;
};

// The Job JSON of a row. batch_waiting: the job has a pending provider batch; resumable: what
// JobEngine::resumable says of the row.
core::Json job_json(const user_store::JobRow& job, bool batch_waiting, bool resumable);

// Reads a job and builds its JSON; nullopt when it does not exist. Database errors propagate.
std::optional<JobView> read_job_view(const JobEngine& engine, const std::string& job_id);

// What the stream compares to decide whether a change is visible: status, current step, current
// message and each step's (id, status).
std::string job_stream_signature(const user_store::JobRow& job);

// A progress event of a job that is still running: the JSON without result, resumable,
// parent_job_id and completed_steps; administrators keep the last 20 log lines, others none.
core::Json job_progress_event(const core::Json& job_json, bool is_admin);

// "data: <json>\n\n".
std::string sse_event(const core::Json& value);
inline constexpr const char* SSE_KEEP_ALIVE = ": keep-alive\n\n";

inline constexpr double STREAM_POLL_SECONDS = 0.5;
inline constexpr double STREAM_KEEP_ALIVE_SECONDS = 15;
inline constexpr double STREAM_LIMIT_SECONDS = 3600;

// The decisions of one event stream, apart from the transport: fed the job's JSON at each poll
// (or told that nothing changed), it says what to send and when to stop.
class JobEventStream {
  public:
    using Time = std::chrono::steady_clock::time_point;
    JobEventStream(bool is_admin, Time started);

    struct Output {
        std::string text;   // to send now ("" = nothing)
        bool done = false;  // the stream ends after sending text
    };

    // The job as just read (nullopt: reading failed or the job is gone -> stop without an event).
    Output on_job(const std::optional<JobView>& job, Time now);
    // No new read this tick (the job is known not to have changed): only the keep-alive or the limit.
    Output on_unchanged(Time now);
    // Whether the stream has outlived its limit.
    bool expired(Time now) const;

  private:
    Output keep_alive_if_due(Time now);

    bool is_admin_;
    Time started_;
    Time last_sent_;
    std::optional<std::string> last_signature_;
};

}  // namespace service
