// service/job_engine.h — the background job engine: the worker pool, its housekeeping, dispatch
// by phase, the retry rule, and how completions, failures and cancellations are recorded.
//
// The job row in the store is the only shared truth; workers and request handlers meet there.
// Each ServiceContext owns one JobEngine on its store file, created with the context and stopped
// with it, so two contexts on two files run side by side in one process. The engine knows no
// phase by name: the service registers each phase (its runner, and what the phase adds to the
// job's JSON and its usage run) on the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "store/jobs.h"

namespace sqlite {
class Connection;
}

namespace service {

struct ServiceSettings;

inline constexpr double ORPHAN_JOB_STALE_SECONDS = 600;
inline constexpr double ORPHAN_JOB_SWEEP_INTERVAL_SECONDS = 60;
inline constexpr double BATCH_POLL_INTERVAL_SECONDS = 60;
inline constexpr double JOB_PURGE_INTERVAL_SECONDS = 3600;
inline constexpr double VACUUM_CHECK_INTERVAL_SECONDS = 60;
inline constexpr int JOB_MAX_ATTEMPTS = 3;

inline constexpr const char* DEFAULT_CANCEL_MESSAGE = "Analysis cancelled by user.";
// What a job parked on a provider batch tells its user.
inline constexpr const char* BATCH_WAIT_MESSAGE =
    "Queued with the AI service. This usually takes an hour or two \xE2\x80\x94 you can close the program "
    "and "
    "come back to it.";

struct JobEngineConfig {
    std::string db_path;
    int worker_count = 4;                                     // JOB_WORKER_COUNT, at least 1
    double queue_poll_seconds = 0.5;                          // JOB_QUEUE_POLL_SECONDS
    double retention_hours = 24;                              // JOB_RETENTION_HOURS
    int vacuum_local_hour = 3;                                // DB_VACUUM_LOCAL_HOUR
    std::string vacuum_timezone = "America/Denver";           // DB_VACUUM_TIMEZONE
    double batch_poll_seconds = BATCH_POLL_INTERVAL_SECONDS;  // BATCH_POLL_SECONDS
};

// The engine's settings from the service's settings.
JobEngineConfig job_engine_config(const std::string& db_path, const ServiceSettings& settings);

class JobEngine;

// The body of a job for one phase. It receives the claimed job and must record the outcome
// itself (complete_job / fail_job / cancel_job); whatever escapes it fails the job.
using PhaseRunner = std::function<void(JobEngine& engine, const user_store::JobRow& job)>;

// What the service tells the engine about one phase.
struct PhaseDefinition {
    // Runs a claimed job of the phase; without one, such jobs fail as unsupported.
    PhaseRunner runner;
    // The usage run's overall status when a job of the phase completes ("" = "completed").
    std::string completed_run_status;
    // Whether a failed job that saved no checkpoint can still be resumed (nullptr = never).
    std::function<bool(const user_store::JobRow&)> resumable_without_checkpoints;
};

// The provider-batch poll the workers run every BATCH_POLL_INTERVAL_SECONDS (nothing happens
// while none is set).
using BatchPollHook = std::function<void(JobEngine& engine)>;

// An error's type name as shown in retry notices and the error log ("UserFacingError").
std::string error_type_name(const std::exception& e);

// One link of an error's cause chain.
struct ErrorLink {
    std::string type;
    std::string message;
};
// From the outermost error down through its nested causes, at most max_links, each visited once.
std::vector<ErrorLink> error_chain(std::exception_ptr error, std::size_t max_links = 8);

// Whether a phase failure is worth another attempt: the error or one of its causes is a transient
// gateway failure (llm::is_transient_error); never a batch-pending signal, a cancellation or a
// refused batch submission (anywhere in the chain).
bool is_retryable_error(std::exception_ptr error);

// The local date "YYYY-MM-DD" when the VACUUM window is open at `now` (local hour in `timezone`
// equals `local_hour` and that date differs from `last_attempt_date`); nullopt otherwise.
// Throws std::runtime_error for an unknown time zone.
std::optional<std::string> vacuum_window_date(std::chrono::system_clock::time_point now, int local_hour,
                                              const std::string& timezone,
                                              const std::string& last_attempt_date);

// Checkpoint outputs, the orphan message and the like come from the store; the engine adds the
// pool, the housekeeping and the recording rules.
// Create engines with std::make_shared (ServiceContext does): the workers share ownership, so a
// worker still finishing a job after stop() keeps the engine alive.
class JobEngine : public std::enable_shared_from_this<JobEngine> {
  public:
    explicit JobEngine(JobEngineConfig config);
    ~JobEngine();  // stops the workers and waits for them
    JobEngine(const JobEngine&) = delete;
    JobEngine& operator=(const JobEngine&) = delete;

    const JobEngineConfig& config() const { return config_; }
    const std::string& db_path() const { return config_.db_path; }

    // ---- what the service registers
    // Registers (or replaces) a phase.
    void register_phase(const std::string& phase, PhaseDefinition definition);
    // Sets (or, with an empty runner, removes) the runner of a phase, keeping the rest of its definition.
    void set_phase_runner(const std::string& phase, PhaseRunner runner);
    void set_batch_poll_hook(BatchPollHook hook);
    // Whether a job of this row could be resumed: failed, not itself a resumption, and with saved
    // checkpoints or what its phase accepts instead.
    bool resumable(const user_store::JobRow& job) const;

    // Starts the pool once (start-up orphan sweep, then named workers); later calls do nothing.
    void start_workers();
    // Asks the workers to stop after their current pass and waits up to `wait` for them. Workers
    // still inside a job are left to finish on their own (their job stays 'running' and is failed
    // by the next start's sweep if the process ends first). Returns true when all have stopped.
    bool stop(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    bool started() const { return started_.load(); }

    // One pass of the worker loop: housekeeping, then claim and run at most one job. Returns true
    // when a job was run. The worker threads call it in a loop; tests and benchmarks may too.
    bool run_worker_pass(const std::string& worker_id);
    // The four periodic tasks, each when its interval has passed (shared stamps).
    void run_housekeeping(const std::string& worker_id);
    // Runs a claimed job's phase runner; nothing escapes.
    void dispatch(const user_store::JobRow& job, const std::string& worker_id);
    // Wakes idle workers (a job was queued).
    void notify_job_queued();

    // ---- operations used by the rest of the service
    std::string create_job(const std::string& phase, const std::vector<user_store::JobStep>& steps,
                           const core::Json& payload, std::optional<std::int64_t> user_id = std::nullopt,
                           const std::string& run_id = "", const std::string& usage_phase_name = "");
    // Queues the job that resumes a failed one, unless one does already (a job is resumed at most
    // once): (the id of the job that resumes it, whether it was created now).
    std::pair<std::string, bool> create_resuming_job(const user_store::JobRow& failed,
                                                     const std::vector<user_store::JobStep>& steps,
                                                     const std::string& usage_phase_name);
    void set_job_status(const std::string& job_id, user_store::JobStatus status, const std::string& message);
    void set_step_status(const std::string& job_id, const std::string& step_id, const std::string& status,
                         const std::string& message);
    // Runs the runner up to three times on transient errors, waiting 5 s and 10 s (core::clock()).
    core::Json run_job_with_retries(const std::string& job_id, const std::string& phase_label,
                                    const std::function<core::Json()>& runner);
    // A job ends once (user_store::complete_background_job): each returns whether it applied, and
    // only an outcome that applied updates the usage run and the error log.
    //
    // Completes a running job: in one transaction the usage run gets the phase's totals (a failure
    // there is logged and the completion goes on), `also` writes what belongs with the result, and
    // the job reads "completed". When `also` throws, nothing is written and the error propagates.
    bool complete_job(const std::string& job_id, const core::Json& result, const std::string& message,
                      const core::Json& api_usage, const user_store::CompletionWrites& also = {});
    bool fail_job(const std::string& job_id, const std::string& message);
    bool fail_job(const std::string& job_id, const std::string& message, const core::Json& api_usage,
                  std::exception_ptr error = nullptr);
    // api_usage: what the calls that finished before the cancellation cost (kept on the job and its
    // usage run).
    bool cancel_job(const std::string& job_id, const std::string& message = "",
                    const core::Json& api_usage = nullptr);
    // Ends a job parked on a provider batch at once (its batch is then abandoned by the next poll);
    // false, changing nothing, for a job that is not parked.
    bool cancel_parked_job(const std::string& job_id, const std::string& message = "");
    // True when the job must stop at its next checkpoint: cancellation asked, or owner disabled.
    bool job_should_abort(const std::string& job_id);

    // The local date of the last VACUUM attempt ("" when none in this process).
    std::string last_vacuum_date() const;

  private:
    void worker_main(int n, std::string worker_id);
    PhaseDefinition phase_definition(const std::string& phase) const;
    void update_usage_run_for_job(const std::string& job_id, const std::string& phase_status,
                                  const core::Json& api_usage, const std::string& error_text);
    // The same for a job row, inside the caller's write transaction.
    void update_usage_run_for_job(sqlite::Connection& conn, const user_store::JobRow& job,
                                  const std::string& phase_status, const core::Json& api_usage,
                                  const std::string& error_text);
    void vacuum_check();
    // Atomically claims an elapsed interval: true for the one caller that stamps it.
    static bool claim_interval(std::atomic<double>& stamp, double now, double interval);

    JobEngineConfig config_;
    mutable std::mutex phases_mu_;
    std::map<std::string, PhaseDefinition> phases_;
    BatchPollHook batch_poll_hook_;
    // Held open while the workers run (see start_workers).
    std::unique_ptr<sqlite::Connection> anchor_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::mutex start_mu_;
    std::vector<std::thread> workers_;
    std::atomic<int> running_workers_{0};
    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    std::uint64_t wake_seq_ = 0;

    // Shared housekeeping stamps (monotonic seconds; a negative value means "never ran").
    std::atomic<double> last_orphan_sweep_{-1};
    std::atomic<double> last_batch_poll_{-1};
    std::atomic<double> last_purge_{-1};
    std::atomic<double> last_vacuum_check_{-1};
    mutable std::mutex vacuum_mu_;
    std::string last_vacuum_date_;
};

// Runs a phase's body the way every phase runner does: marks the job running with start_message,
// installs the job's gateway hooks, runs the body under the retry rule, records the completion
// with completed_message and the thread's usage, and turns a cancellation into cancel_job and
// any other failure (after logging failure_log_line) into fail_job. Batch-pending signals are
// handed to on_batch_pending when given, else recorded as failures.
//
// What the phase stores besides the job's result (a phase-2 report, say) goes through
// completion_writes, in the transaction that marks the job completed: a job that reads
// "completed" always has them. When they cannot be written the job fails instead, resumable from
// its checkpoints, with a message that says so.
struct PhaseRunSpec {
    std::string phase_label;        // "Phase 1 analysis"
    std::string start_message;      // "Starting phase 1 analysis."
    std::string completed_message;  // "Phase 1 completed."
    std::string failure_log_line;   // "Phase 1 job failed."
    std::function<void(const std::string& job_id, std::exception_ptr pending)> on_batch_pending;
    std::function<void(sqlite::Connection& conn, const user_store::JobRow& job, const core::Json& result)>
        completion_writes;
};
// Returns the result when the phase completed.
std::optional<core::Json> run_phase_job(JobEngine& engine, const std::string& job_id,
                                        const PhaseRunSpec& spec, const std::function<core::Json()>& body);

// Installs the language-model gateway's per-thread hooks for a job (slow notice -> job message,
// heartbeat -> job heartbeat, cancellation -> abort test) and removes them, with any batch
// gateway, when it goes out of scope.
class JobHooksScope {
  public:
    JobHooksScope(JobEngine& engine, std::string job_id);
    ~JobHooksScope();
    JobHooksScope(const JobHooksScope&) = delete;
    JobHooksScope& operator=(const JobHooksScope&) = delete;
};

// Sets a phase's runner on an engine for as long as the object lives (tests, plug-ins).
class ScopedPhaseRunner {
  public:
    ScopedPhaseRunner(JobEngine& engine, std::string phase, PhaseRunner runner);
    ~ScopedPhaseRunner();
    ScopedPhaseRunner(const ScopedPhaseRunner&) = delete;
    ScopedPhaseRunner& operator=(const ScopedPhaseRunner&) = delete;

  private:
    JobEngine& engine_;
    std::string phase_;
};

}  // namespace service
