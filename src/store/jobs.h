// store/jobs.h — background job rows, their steps, logs, checkpoints and provider-batch submissions.
//
// The job row is the whole truth about a background job: request handlers, worker threads and the
// progress stream meet here and share no job state in memory. Every write holds the file's write lock and
// runs in one transaction; every write of a running job refreshes its heartbeat, so only a job whose worker
// died goes stale. A job is read as a typed JobRow; only the JSON documents a job carries (payload, result,
// usage, checkpoints) stay JSON values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sqlite {
class Connection;
}

namespace user_store {

// Where a job stands. The texts stored in the status column are those of job_status_text.
enum class JobStatus { QUEUED, RUNNING, COMPLETED, FAILED, CANCELLED };

// "queued", "running", "completed", "failed", "cancelled".
std::string_view job_status_text(JobStatus status);
// The status a stored text names; nullopt for any other text.
std::optional<JobStatus> parse_job_status(std::string_view text);
// Completed, failed or cancelled: the job will not change again.
bool is_terminal(JobStatus status);

// One step of a job, as given at creation and as read back.
struct JobStep {
    std::string id;
    std::string name;
    std::string status = "pending";
    std::string message = "Waiting to start.";
    bool operator==(const JobStep&) const = default;
};

// One line of a job's log.
struct JobLogLine {
    std::string timestamp;  // local time label
    std::string message;
};

// A job as stored: its row, its steps in order and its log. Times are epoch seconds.
struct JobRow {
    std::string id;
    std::string phase;
    JobStatus status = JobStatus::QUEUED;
    std::optional<double> created_at;
    std::optional<double> started_at;
    std::optional<double> completed_at;
    std::optional<double> duration_seconds;
    std::optional<std::int64_t> user_id;
    std::string run_id;
    std::string usage_phase_name;
    std::optional<std::string> current_step_id;
    std::string current_message;
    core::Json result;  // null until completed
    std::optional<std::string> error;
    core::Json api_usage;  // null when none was recorded
    core::Json payload;    // always an object
    std::optional<std::string> worker_id;
    std::optional<double> claimed_at;
    std::optional<double> last_heartbeat_at;
    core::Json step_outputs;  // always an object: step id -> saved output
    std::string input_fingerprint;
    std::string parent_job_id;
    std::vector<JobStep> steps;
    std::vector<JobLogLine> logs;
};

// A provider-batch submission of a job.
struct BatchSubmission {
    std::int64_t id = 0;
    std::string handle;
    std::string job_id;
    std::string provider;
    std::string agents;     // comma-separated
    core::Json custom_ids;  // always an object: request id -> stage
    core::Json models;      // always an object: request id -> the model id sent (prices the answer)
    double submitted_at = 0;
    std::string status;  // "pending", then what mark_batch_submission set
    double finished_at = 0;
    double last_polled_at = 0;
    std::int64_t poll_count = 0;
    std::string error;
};

inline constexpr const char* JOB_ORPHAN_MESSAGE =
    "Job interrupted — the server worker stopped responding (usually a server restart or "
    "out-of-memory event). Please retry.";

// ---- creating and reading

// Inserts a 'queued' job with its steps (positions 0, 1, 2 ...) and logs "Queued.". Returns job_id.
std::string create_background_job(const std::string& db_path, const std::string& job_id,
                                  const std::string& phase, const std::vector<JobStep>& steps,
                                  const core::Json& payload,
                                  std::optional<std::int64_t> user_id = std::nullopt,
                                  const std::string& run_id = "", const std::string& usage_phase_name = "");

// The job, or nullopt when there is no such job.
std::optional<JobRow> get_background_job(const std::string& db_path, const std::string& job_id);

// The job's status alone, or nullopt for a missing job; a single-row read without the write lock
// (the batch poller asks it of every waiting job on each pass).
std::optional<JobStatus> get_background_job_status(const std::string& db_path, const std::string& job_id);

// The job's run id; "" when the job is missing or has none.
std::string get_job_run_id(const std::string& db_path, const std::string& job_id);

// The payload of the run's most recently completed job of the phase, of that owner (any owner for
// nullopt); null when there is none.
core::Json latest_completed_job_payload(const std::string& db_path, const std::string& run_id,
                                        const std::string& phase, std::optional<std::int64_t> owner);

// Jobs in 'queued' or 'running'. Never fails: any error yields 0.
int count_active_background_jobs(const std::string& db_path);

// ---- claiming and progress

// Atomically claims the oldest queued job that waits on no pending batch (BEGIN IMMEDIATE).
std::optional<JobRow> claim_next_background_job(const std::string& db_path, const std::string& worker_id);

void set_background_job_status(const std::string& db_path, const std::string& job_id, JobStatus status,
                               const std::string& message);
void set_background_job_step_status(const std::string& db_path, const std::string& job_id,
                                    const std::string& step_id, const std::string& status,
                                    const std::string& message);
void append_background_job_log(const std::string& db_path, const std::string& job_id,
                               const std::string& message);
// Refreshes the heartbeat of a running job only; writes no log. Never fails.
void touch_background_job_heartbeat(const std::string& db_path, const std::string& job_id);

// ---- checkpoints and resume

void save_step_output(const std::string& db_path, const std::string& job_id, const std::string& step_id,
                      const core::Json& output);
// The saved checkpoint object; empty object when there is none.
core::Json get_step_outputs(const std::string& db_path, const std::string& job_id);
// Lower-case hex SHA-256 of the canonical JSON of the inputs.
std::string compute_input_fingerprint(const core::Json& inputs);
void set_job_input_fingerprint(const std::string& db_path, const std::string& job_id,
                               const std::string& fingerprint);
void seed_resumed_job(const std::string& db_path, const std::string& new_job_id,
                      const std::string& parent_job_id, const core::Json& step_outputs,
                      const std::string& input_fingerprint);
// Every resume pays again for what the failed job had not finished, so a job is resumed at most
// once. Creates the queued job `new_job_id` that resumes `parent` (same phase, payload, owner and
// run; the given steps; seeded with the parent's checkpoints, fingerprint and id) unless a job
// resuming it exists already, checked in the same transaction. Returns the id of the job that
// resumes the parent: new_job_id, or the earlier one (nothing created then).
std::string create_resuming_job(const std::string& db_path, const std::string& new_job_id,
                                const JobRow& parent, const std::vector<JobStep>& steps,
                                const std::string& usage_phase_name);
// The id of the job that resumes this one; "" when none does.
std::string resuming_job_id(const std::string& db_path, const std::string& job_id);

// ---- cancellation and ending

// Sets the cancellation flag of a queued or running job; false (nothing changed) otherwise.
bool request_cancel_background_job(const std::string& db_path, const std::string& job_id);
// The flag; a single-row read without the write lock.
bool is_cancel_requested(const std::string& db_path, const std::string& job_id);
// What the abort test of a running job needs, in one read without the write lock: the cancellation flag
// and whether the owner exists and is disabled. `found` is false for a missing job.
struct JobAbortState {
    bool found = false;
    bool cancel_requested = false;
    bool owner_disabled = false;
};
JobAbortState read_job_abort_state(const std::string& db_path, const std::string& job_id);
// A job ends once. Completion applies only to a 'running' job; failure and cancellation to a job that
// has not ended ('queued' or 'running': a job parked on a provider batch is 'queued'). Each returns
// whether it applied; a job that ended meanwhile (say, failed by the orphan sweep while its worker was
// stalled, and perhaps resumed since) keeps its end. Progress writes (status and step changes) leave
// an ended job alone as well.
//
// Cancels with the message (empty: "Analysis cancelled by user."); a non-null api_usage is stored as
// what the finished calls cost.
bool cancel_background_job(const std::string& db_path, const std::string& job_id,
                           const std::string& message = "", const core::Json& api_usage = nullptr);
// Writes that must land in the same transaction as a job's completion (its report, for instance), so
// that whoever reads "completed" also finds them; they receive the job as it stood before completing.
// If they throw, nothing is written and the error reaches the caller.
using CompletionWrites = std::function<void(sqlite::Connection& conn, const JobRow& job)>;
bool complete_background_job(const std::string& db_path, const std::string& job_id, const core::Json& result,
                             const std::string& message);
bool complete_background_job(const std::string& db_path, const std::string& job_id, const core::Json& result,
                             const std::string& message, const core::Json& api_usage,
                             const CompletionWrites& also = {});
bool fail_background_job(const std::string& db_path, const std::string& job_id, const std::string& message);
bool fail_background_job(const std::string& db_path, const std::string& job_id, const std::string& message,
                         const core::Json& api_usage);
// Moves a 'running' job back to 'queued'; true when a row changed. No other status is touched.
bool requeue_background_job(const std::string& db_path, const std::string& job_id,
                            const std::string& message);
// Fails running jobs whose heartbeat is older than max(60, stale_seconds); returns how many.
int recover_orphaned_background_jobs(const std::string& db_path, double stale_seconds = 300);

// The running jobs and the workers holding them: (job id, worker id).
std::vector<std::pair<std::string, std::string>> list_running_job_workers(const std::string& db_path);
// Fails the given jobs, those still 'running', exactly as the orphan sweep does; returns how many.
int fail_orphaned_background_jobs(const std::string& db_path, const std::vector<std::string>& job_ids);

// ---- removal

// Deletes failed/cancelled jobs past the retention window and completed jobs older than 7 days.
int purge_old_background_jobs(const std::string& db_path, double retention_hours = 24);
// Deletes the job only when it is user_id's own and 'completed'.
bool delete_downloaded_job(const std::string& db_path, const std::string& job_id, std::int64_t user_id);

// ---- provider-batch submissions

// Inserts or replaces (by handle) a 'pending' submission; commits on its own.
void record_batch_submission(const std::string& db_path, const std::string& job_id, const std::string& handle,
                             const std::string& provider, const std::vector<std::string>& agents,
                             const core::Json& custom_ids, const core::Json& models = core::Json::object());
std::vector<BatchSubmission> list_pending_batch_submissions(const std::string& db_path);
std::vector<BatchSubmission> get_job_batch_submissions(const std::string& db_path, const std::string& job_id,
                                                       bool pending_only = false);
void mark_batch_submission(const std::string& db_path, const std::string& handle, const std::string& status,
                           const std::string& error = "");
void touch_batch_submission_poll(const std::string& db_path, const std::string& handle);
// Refreshes the heartbeat of every running job with a pending submission; returns how many.
int touch_batch_waiting_jobs(const std::string& db_path);
// Whether the job has at least one 'pending' submission (read without the write lock).
bool job_has_pending_batch(const std::string& db_path, const std::string& job_id);
// Cancels a job parked on a provider batch ('queued' with a pending submission), in one locked
// step, as cancel_background_job does; false (nothing changed) for any other job. A parked job has
// no worker to notice a cancellation flag, and would otherwise be resumed only to stop.
bool cancel_parked_background_job(const std::string& db_path, const std::string& job_id,
                                  const std::string& message = "");
// Running jobs of a worker whose process ended while they were being parked (a pending submission
// recorded, the re-queue not yet done) go back to 'queued' with `message`, so the batch can still
// deliver; returns how many.
int requeue_batch_waiting_jobs(const std::string& db_path, const std::vector<std::string>& job_ids,
                               const std::string& message);

// ---- change notice

// A process-wide counter that grows after every committed visible write to the job (its row, steps
// or logs) made through this module; writes touching many jobs advance every job's counter. A
// reader that polls one job (the progress stream) compares it to skip re-reading the database
// while nothing was written. Heartbeats do not count.
std::uint64_t job_change_generation(const std::string& job_id);

}  // namespace user_store
