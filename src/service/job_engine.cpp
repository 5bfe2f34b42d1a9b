// service/job_engine.cpp — worker pool, housekeeping, dispatch, retries and outcome recording.
#include "service/job_engine.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "llm/errors.h"
#include "llm/hooks.h"
#include "llm/usage.h"
#include "service/context.h"
#include "service/job_vacuum.h"
#include "store/db.h"
#include "store/error_log.h"
#include "store/usage.h"

namespace service {

namespace {

// Every message of the job engine goes to the logger named "jobs".
std::shared_ptr<spdlog::logger> log() {
    return core::logger("jobs");
}

double mono_seconds() {
    // Monotonic time in seconds as a double; the housekeeping stamps use it so that wall-clock
    // changes never make a sweep run early or stall.
    return std::chrono::duration<double>(core::clock().monotonic().time_since_epoch()).count();
}

// The usage summary of the current thread as stored with a job.
core::Json thread_usage_json() {
    // On failure it returns JSON null, so recording a job's outcome is never held back by an
    // unreadable usage summary.
    try {
        return llm::to_json(llm::get_current_usage_summary());
    } catch (const std::exception& e) {
        log()->warn("Could not read the thread's usage summary: {}", e.what());
        return nullptr;
    }
}

// Turns any exception, including one not derived from std::exception, into log and message text.
std::string what_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void name_this_thread(const std::string& name) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Running jobs whose worker belonged to a process that has ended: the worker id's process id is
// this process's own (a previous life of it, before any worker of ours started) or names no
// process on this host. A recent heartbeat does not save them: their worker is gone for sure.
// Jobs of another live process on the same file are left to the heartbeat rule.
int recover_jobs_of_ended_processes(const std::string& db_path) {
    // Compared with each worker id's leading number; worker ids are built as "<pid>-worker-<n>",
    // so "4123-worker-2" gives 4123.
    const pid_t own = ::getpid();
    std::vector<std::string> ended;
    for (const auto& [job_id, worker_id] : user_store::list_running_job_workers(db_path)) {
        auto pos = worker_id.find("-worker-");
        // Ids without the marker, or with nothing before it, are left alone.
        if (pos == std::string::npos || pos == 0) continue;
        pid_t pid = 0;
        auto [ptr, ec] = std::from_chars(worker_id.data(), worker_id.data() + pos, pid);
        // The digits must run right up to the marker and name a positive pid; "41x3-worker-1" or
        // "0-worker-1" is skipped.
        if (ec != std::errc() || ptr != worker_id.data() + pos || pid <= 0) continue;
        // kill with signal 0 only probes; ESRCH means no such process, while any other error, such
        // as EPERM, means a process exists and the job is kept. The own pid counts as ended
        // because this runs before any of our workers start.
        if (pid == own || (::kill(pid, 0) != 0 && errno == ESRCH)) ended.push_back(job_id);
    }
    // A job that died between recording its batch submission and parking still has its batch at
    // the provider: it is parked now, as its worker would have done, instead of failed.
    const int parked = user_store::requeue_batch_waiting_jobs(db_path, ended, BATCH_WAIT_MESSAGE);
    if (parked > 0) log()->info("Process startup: parked {} job(s) whose batch was still out.", parked);
    return user_store::fail_orphaned_background_jobs(db_path, ended);
}

}  // namespace

// A non-positive worker count becomes 1, and a non-positive poll interval falls back to 0.5 s for
// the queue or BATCH_POLL_INTERVAL_SECONDS for batches; the other settings are copied as they are.
JobEngineConfig job_engine_config(const std::string& db_path, const ServiceSettings& s) {
    JobEngineConfig c;
    c.db_path = db_path;
    c.worker_count = std::max(1, s.job_worker_count);
    c.queue_poll_seconds = s.job_queue_poll_seconds > 0 ? s.job_queue_poll_seconds : 0.5;
    c.retention_hours = s.job_retention_hours;
    c.vacuum_local_hour = s.db_vacuum_local_hour;
    c.vacuum_timezone = s.db_vacuum_timezone;
    c.batch_poll_seconds = s.batch_poll_seconds > 0 ? s.batch_poll_seconds : BATCH_POLL_INTERVAL_SECONDS;
    return c;
}

ScopedPhaseRunner::ScopedPhaseRunner(JobEngine& engine, std::string phase, PhaseRunner runner)
    : engine_(engine), phase_(std::move(phase)) {
    // Installs only the runner, so the phase's other definition fields are kept.
    engine_.set_phase_runner(phase_, std::move(runner));
}
ScopedPhaseRunner::~ScopedPhaseRunner() {
    // Clearing the runner on scope exit makes any job of this phase claimed afterwards fail in
    // dispatch as unsupported.
    engine_.set_phase_runner(phase_, nullptr);
}

// ---------------------------------------------------------------- JobEngine: registrations

void JobEngine::register_phase(const std::string& phase, PhaseDefinition definition) {
    std::lock_guard<std::mutex> g(phases_mu_);
    // Replaces the phase's whole definition, runner included.
    phases_[phase] = std::move(definition);
}

void JobEngine::set_phase_runner(const std::string& phase, PhaseRunner runner) {
    std::lock_guard<std::mutex> g(phases_mu_);
    // operator[] creates an empty definition when the phase is unknown, so a runner can be set
    // before or without register_phase.
    phases_[phase].runner = std::move(runner);
}

void JobEngine::set_batch_poll_hook(BatchPollHook hook) {
    std::lock_guard<std::mutex> g(phases_mu_);
    batch_poll_hook_ = std::move(hook);
}

// Returns a copy so that callers use it without holding phases_mu_; an unknown phase gives a
// default definition, whose empty runner makes dispatch fail the job.
PhaseDefinition JobEngine::phase_definition(const std::string& phase) const {
    std::lock_guard<std::mutex> g(phases_mu_);
    auto it = phases_.find(phase);
    return it == phases_.end() ? PhaseDefinition() : it->second;
}

bool JobEngine::resumable(const user_store::JobRow& job) const {
    // Only failed top-level jobs qualify; child jobs are never resumed on their own.
    if (job.status != user_store::JobStatus::FAILED || !job.parent_job_id.empty()) return false;
    PhaseDefinition def = phase_definition(job.phase);
    // A job with no checkpointed step outputs needs its phase's own predicate to allow a resume.
    if (job.step_outputs.empty() &&
        !(def.resumable_without_checkpoints && def.resumable_without_checkpoints(job)))
        return false;
    // A job is resumed at most once.
    return user_store::resuming_job_id(config_.db_path, job.id).empty();
}

// ---------------------------------------------------------------- JobEngine: pool

JobEngine::JobEngine(JobEngineConfig config) : config_(std::move(config)) {
    // Kept at 1 or more even for a config built without job_engine_config.
    config_.worker_count = std::max(1, config_.worker_count);
}

JobEngine::~JobEngine() {
    // Workers own a reference to the engine, so by now none is running; join what is left.
    stopping_ = true;
    // By the time the destructor runs, every worker has given up its reference to the engine.
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        // The last reference may be dropped by a worker itself as it exits.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

void JobEngine::start_workers() {
    // A second call, or a call racing with the first, returns without starting more workers.
    std::lock_guard<std::mutex> g(start_mu_);
    if (started_) return;
    // Taken before started_ is set, so a throw here leaves the engine unstarted and a later call
    // can try again.
    auto self = shared_from_this();  // throws std::bad_weak_ptr when not owned by a shared_ptr
    started_ = true;
    stopping_ = false;
    // Every store operation opens and closes its own connection. When the last connection to a
    // WAL database closes, SQLite copies the WAL back into the file and syncs it, so without
    // another connection open nearly every job write would pay a disk sync. One idle connection
    // held for as long as the workers run keeps the WAL open; it never runs a statement or holds
    // a transaction, so it blocks no reader, writer or VACUUM.
    try {
        // A failure to open the anchor is only logged: the workers run without it, and job writes
        // then pay the sync.
        anchor_ = std::make_unique<user_store::Connection>(config_.db_path);
    } catch (const std::exception& e) {
        log()->warn("Could not keep the store open for the job workers: {}", e.what());
    }
    try {
        // The sweep must finish before any worker exists, because recover_jobs_of_ended_processes
        // treats this process's own pid as ended and would otherwise fail jobs that workers had
        // just claimed.
        int n = user_store::recover_orphaned_background_jobs(config_.db_path, ORPHAN_JOB_STALE_SECONDS);
        n += recover_jobs_of_ended_processes(config_.db_path);
        if (n > 0)
            log()->warn("Process startup: recovered {} orphaned background job(s) from previous run.", n);
    } catch (const std::exception& e) {
        log()->error("Start-up orphan sweep failed: {}", e.what());
    }
    const std::string pid = std::to_string(::getpid());
    // Workers are numbered from 1, and each one's id carries this process's pid for the recovery
    // rule above.
    for (int n = 1; n <= config_.worker_count; ++n) {
        // Counted before the thread exists, so stop never sees zero while a worker is still
        // starting.
        running_workers_.fetch_add(1);
        workers_.emplace_back(
            [self, n, id = pid + "-worker-" + std::to_string(n)] { self->worker_main(n, id); });
    }
}

bool JobEngine::stop(std::chrono::milliseconds wait) {
    stopping_ = true;
    // Wakes idle workers at once instead of waiting out their poll interval.
    notify_job_queued();
    std::unique_lock<std::mutex> lk(wake_mu_);
    // True only when every worker has left its loop within the wait; workers still inside a job
    // keep the count above zero.
    bool all = wake_cv_.wait_for(lk, wait, [this] { return running_workers_.load() == 0; });
    lk.unlock();
    std::lock_guard<std::mutex> g(start_mu_);
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        // A worker still inside a job finishes it on its own; it holds the engine alive meanwhile.
        if (all) {
            t.join();
        } else {
            t.detach();
        }
    }
    workers_.clear();
    started_ = false;
    // The anchor is dropped only when no worker is left that could still write.
    if (all) anchor_.reset();
    // started_ is false in both cases, so start_workers may be called again; the return value
    // tells whether every worker ended.
    return all;
}

void JobEngine::notify_job_queued() {
    {
        std::lock_guard<std::mutex> g(wake_mu_);
        // Bumped under wake_mu_ so that a worker which read the sequence before waiting sees the
        // change and does not sleep through the notice.
        ++wake_seq_;
    }
    wake_cv_.notify_all();
}

void JobEngine::worker_main(int n, std::string worker_id) {
    name_this_thread("job-worker-" + std::to_string(n));
    while (!stopping_) {
        bool ran = false;
        try {
            // A failed pass is logged and the loop goes on; only stopping_ ends it.
            ran = run_worker_pass(worker_id);
        } catch (const std::exception& e) {
            log()->error("Background worker {} loop error: {}", worker_id, e.what());
        }
        // After a job, the worker looks for the next one without waiting.
        if (ran || stopping_) continue;
        // Idle: wait for the poll interval, or less when a job is queued or the pool stops.
        std::unique_lock<std::mutex> lk(wake_mu_);
        // The sequence is read under the lock, so a job queued after this point ends the wait
        // early.
        std::uint64_t seq = wake_seq_;
        wake_cv_.wait_for(lk, std::chrono::duration<double>(config_.queue_poll_seconds),
                          [&] { return stopping_.load() || wake_seq_ != seq; });
    }
    {
        std::lock_guard<std::mutex> g(wake_mu_);
        // Decremented under wake_mu_ so that stop's predicate cannot test the count between the
        // change and the notify and then miss the wake-up.
        running_workers_.fetch_sub(1);
    }
    wake_cv_.notify_all();
}

bool JobEngine::run_worker_pass(const std::string& worker_id) {
    // Every pass of every worker offers housekeeping, but claim_interval lets only one worker run
    // each task per interval.
    run_housekeeping(worker_id);
    auto job = user_store::claim_next_background_job(config_.db_path, worker_id);
    if (!job) return false;
    dispatch(*job, worker_id);
    return true;
}

bool JobEngine::claim_interval(std::atomic<double>& stamp, double now, double interval) {
    // A negative stamp means the task has never run, so it is claimed at once; otherwise the
    // interval must have passed since the stamp.
    double prev = stamp.load();
    while (prev < 0 || now - prev >= interval) {
        // A failed compare-exchange reloads prev, and the loop tests again: with stamp 100,
        // interval 30 and now 130, the first worker sets 130 and wins, and a second worker with
        // the same now then reads 130 and gives up.
        if (stamp.compare_exchange_weak(prev, now)) return true;
    }
    return false;
}

void JobEngine::run_housekeeping(const std::string& worker_id) {
    double now = mono_seconds();
    // Each housekeeping task has its own try block, so one task's failure neither skips the others
    // nor ends the worker's pass.
    if (claim_interval(last_orphan_sweep_, now, ORPHAN_JOB_SWEEP_INTERVAL_SECONDS)) {
        try {
            int n = user_store::recover_orphaned_background_jobs(config_.db_path, ORPHAN_JOB_STALE_SECONDS);
            if (n > 0) log()->warn("Worker {} recovered {} orphaned background job(s).", worker_id, n);
        } catch (const std::exception& e) {
            log()->error("Orphan-job sweep failed. {}", e.what());
        }
    }
    if (claim_interval(last_batch_poll_, now, config_.batch_poll_seconds)) {
        try {
            BatchPollHook hook;
            {
                std::lock_guard<std::mutex> g(phases_mu_);
                // The hook is copied under the lock and called outside it, since phases_mu_ is not
                // recursive and the hook receives the engine and may call back into it.
                hook = batch_poll_hook_;
            }
            if (hook) hook(*this);
        } catch (const std::exception& e) {
            log()->error("Batch submission poll failed. {}", e.what());
        }
    }
    if (claim_interval(last_purge_, now, JOB_PURGE_INTERVAL_SECONDS)) {
        try {
            int n = user_store::purge_old_background_jobs(config_.db_path, config_.retention_hours);
            if (n > 0) {
                log()->info("Purged {} terminal background job row(s) older than {:.1f}h.", n,
                            config_.retention_hours);
            }
        } catch (const std::exception& e) {
            log()->error("Job retention purge failed. {}", e.what());
        }
    }
    if (claim_interval(last_vacuum_check_, now, VACUUM_CHECK_INTERVAL_SECONDS)) {
        try {
            vacuum_check();
        } catch (const std::exception& e) {
            log()->error("Automatic VACUUM sweep failed. {}", e.what());
        }
    }
}

void JobEngine::vacuum_check() {
    // A date comes back only when now is inside the configured local hour and that day has no
    // recorded VACUUM; otherwise there is nothing to do.
    auto date = vacuum_window_date(core::clock().now(), config_.vacuum_local_hour, config_.vacuum_timezone,
                                   last_vacuum_date());
    if (!date) return;
    // With jobs running, the VACUUM is skipped without recording the date, so a later check in the
    // same hour tries again.
    if (user_store::count_active_background_jobs(config_.db_path) > 0) {
        log()->info(
            "Skipping scheduled VACUUM: background job(s) active; will retry within the {}:00 {} hour.",
            config_.vacuum_local_hour, config_.vacuum_timezone);
        return;
    }
    {
        // The date is recorded before the VACUUM starts: at most one attempt per local day.
        std::lock_guard<std::mutex> g(vacuum_mu_);
        // Checked again under the lock, so two workers that both passed the window test cannot
        // both run the VACUUM.
        if (last_vacuum_date_ == *date) return;
        last_vacuum_date_ = *date;
    }
    core::Json result = run_vacuum_now(config_.db_path, "automatic", false);
    log()->info("Automatic {}:00 {} VACUUM reclaimed {} bytes in {:.2f}s.", config_.vacuum_local_hour,
                config_.vacuum_timezone,
                core::utf8::with_thousands(result["bytes_reclaimed"].get<long long>()),
                result["elapsed_seconds"].get<double>());
}

std::string JobEngine::last_vacuum_date() const {
    std::lock_guard<std::mutex> g(vacuum_mu_);
    return last_vacuum_date_;
}

// ---------------------------------------------------------------- JobEngine: running jobs

void JobEngine::dispatch(const user_store::JobRow& job, const std::string& worker_id) {
    const std::string& job_id = job.id;
    // Usage accounting is per thread: each job starts from zero on its worker.
    llm::reset_current_usage();
    JobHooksScope hooks(*this, job_id);
    try {
        PhaseRunner runner = phase_definition(job.phase).runner;
        // An unknown phase, or one whose runner was cleared, ends up as a failed job through the
        // handler below.
        if (!runner) throw std::invalid_argument("Unsupported background job phase: " + job.phase);
        runner(*this, job);
    } catch (...) {
        auto error = std::current_exception();
        std::string message = what_of(error);
        log()->error("Background worker {} failed job {}. {}", worker_id, job_id, message);
        try {
            // A failure to record the failure is only logged; the worker then moves on to the next
            // pass.
            fail_job(job_id, message, thread_usage_json(), error);
        } catch (const std::exception& e) {
            log()->error("Could not record the failure of job {}: {}", job_id, e.what());
        }
    }
}

std::string JobEngine::create_job(const std::string& phase, const std::vector<user_store::JobStep>& steps,
                                  const core::Json& payload, std::optional<std::int64_t> user_id,
                                  const std::string& run_id, const std::string& usage_phase_name) {
    // The row is written before the workers are woken, so a worker that wakes finds it.
    std::string id = core::uuid_hex();
    user_store::create_background_job(config_.db_path, id, phase, steps, payload, user_id, run_id,
                                      usage_phase_name);
    notify_job_queued();
    return id;
}

std::pair<std::string, bool> JobEngine::create_resuming_job(const user_store::JobRow& failed,
                                                            const std::vector<user_store::JobStep>& steps,
                                                            const std::string& usage_phase_name) {
    const std::string id = core::uuid_hex();
    const std::string resuming =
        user_store::create_resuming_job(config_.db_path, id, failed, steps, usage_phase_name);
    // The store answers with an id other than the new one when a resuming job already exists; that
    // id is returned with false and no worker is woken.
    if (resuming != id) return {resuming, false};
    notify_job_queued();
    return {id, true};
}

void JobEngine::set_job_status(const std::string& job_id, user_store::JobStatus status,
                               const std::string& message) {
    user_store::set_background_job_status(config_.db_path, job_id, status, message);
}

void JobEngine::set_step_status(const std::string& job_id, const std::string& step_id,
                                const std::string& status, const std::string& message) {
    user_store::set_background_job_step_status(config_.db_path, job_id, step_id, status, message);
}

core::Json JobEngine::run_job_with_retries(const std::string& job_id, const std::string& phase_label,
                                           const std::function<core::Json()>& runner) {
    // Runs until it returns, hits a non-retryable error, or reaches JOB_MAX_ATTEMPTS, after which
    // the last error is rethrown.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            set_job_status(job_id, user_store::JobStatus::RUNNING,
                           fmt::format("Retrying {} after a transient upstream error (attempt {}/{}).",
                                       phase_label, attempt, JOB_MAX_ATTEMPTS));
        }
        std::exception_ptr error;
        try {
            return runner();
        } catch (...) {
            error = std::current_exception();
        }
        if (attempt >= JOB_MAX_ATTEMPTS || !is_retryable_error(error)) std::rethrow_exception(error);
        std::string summary;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            summary = error_type_name(e);
        } catch (...) {
            summary = "unknown";
        }
        // The pause grows with each attempt: 5 s after the first failure, 10 s after the second.
        int wait_seconds = 5 * attempt;
        // The status names the next attempt, e.g. "attempt 2/3" after the first failure when
        // JOB_MAX_ATTEMPTS is 3.
        set_job_status(
            job_id, user_store::JobStatus::RUNNING,
            fmt::format("{} hit a transient upstream error ({}). Retrying in {} seconds (attempt {}/{}).",
                        phase_label, summary, wait_seconds, attempt + 1, JOB_MAX_ATTEMPTS));
        core::clock().sleep_for(std::chrono::seconds(wait_seconds));
    }
}

void JobEngine::update_usage_run_for_job(const std::string& job_id, const std::string& phase_status,
                                         const core::Json& api_usage, const std::string& error_text) {
    auto job = user_store::get_background_job(config_.db_path, job_id);
    // A job that no longer exists leaves its usage run untouched.
    if (!job) return;
    user_store::write(config_.db_path, [&](user_store::Connection& conn) {
        update_usage_run_for_job(conn, *job, phase_status, api_usage, error_text);
    });
}

void JobEngine::update_usage_run_for_job(sqlite::Connection& conn, const user_store::JobRow& job,
                                         const std::string& phase_status, const core::Json& api_usage,
                                         const std::string& error_text) {
    // Only jobs linked to a usage run under a named phase have a row to update.
    if (job.run_id.empty() || job.usage_phase_name.empty()) return;
    std::string overall = "failed";
    if (phase_status != "failed") {
        // The run's overall status comes from the phase definition when it sets one; otherwise it
        // is "completed". A failed phase always makes the run "failed".
        overall = phase_definition(job.phase).completed_run_status;
        if (overall.empty()) overall = "completed";
    }
    user_store::update_usage_run(conn, job.run_id, job.usage_phase_name, phase_status, overall, api_usage,
                                 error_text);
}

bool JobEngine::complete_job(const std::string& job_id, const core::Json& result, const std::string& message,
                             const core::Json& api_usage, const user_store::CompletionWrites& also) {
    const bool completed = user_store::complete_background_job(
        config_.db_path, job_id, result, message, api_usage,
        [&](user_store::Connection& conn, const user_store::JobRow& job) {
            // The run's totals with the completion, so a client that refreshes on 'completed' reads
            // them. Their failure alone does not hold the completion back.
            conn.exec("SAVEPOINT usage_run");
            try {
                update_usage_run_for_job(conn, job, "completed", api_usage, "");
                conn.exec("RELEASE usage_run");
            } catch (const std::exception& e) {
                conn.exec("ROLLBACK TO usage_run");
                conn.exec("RELEASE usage_run");
                log()->warn("Usage finalize failed for job {} (completing anyway). {}", job_id, e.what());
            }
            // Extra writes run in the same transaction after the usage update, so they are stored
            // together with the completion.
            if (also) also(conn, job);
        });
    // A false answer from the store means the job had already ended, e.g. it was cancelled, and
    // nothing was written.
    if (!completed) log()->warn("Job {} had already ended; its completion was not recorded.", job_id);
    return completed;
}

bool JobEngine::fail_job(const std::string& job_id, const std::string& message) {
    // The short form fails a job with null usage and no exception chain.
    return fail_job(job_id, message, core::Json(nullptr), nullptr);
}

bool JobEngine::fail_job(const std::string& job_id, const std::string& message, const core::Json& api_usage,
                         std::exception_ptr error) {
    // The failure row is written first; the usage update and the error-log copy below only log
    // their own failures and do not change the result.
    if (!user_store::fail_background_job(config_.db_path, job_id, message, api_usage)) {
        log()->warn("Job {} had already ended; this later failure was not recorded: {}", job_id, message);
        return false;
    }
    try {
        update_usage_run_for_job(job_id, "failed", api_usage, message);
    } catch (const std::exception& e) {
        log()->warn("Usage update failed for failed job {}. {}", job_id, e.what());
    }
    try {
        auto job = user_store::get_background_job(config_.db_path, job_id);
        if (!job) return true;
        // The error is attributed to the step that was running, or to the phase when no step is
        // recorded.
        std::string component = job->current_step_id.value_or("");
        if (component.empty()) component = job->phase;
        std::string model;
        if (api_usage.is_object()) {
            auto it = api_usage.find("models");
            // The model is the last entry of the usage "models" array, when that entry is an
            // object.
            if (it != api_usage.end() && it->is_array() && !it->empty() && it->back().is_object()) {
                model = it->back().value("model", std::string());
            }
        }
        core::Json details = {
            {"phase", job->phase},
            {"current_message", job->current_message},
            {"duration_seconds", job->duration_seconds ? core::Json(*job->duration_seconds) : core::Json()},
        };
        if (error) {
            core::Json chain = core::Json::array();
            // At most 8 links of the exception chain are kept; the last one is stored as the
            // underlying cause.
            for (const ErrorLink& link : error_chain(error, 8)) {
                chain.push_back({{"type", link.type}, {"message", link.message}});
            }
            if (!chain.empty()) {
                details["underlying_cause_type"] = chain.back()["type"];
                details["underlying_cause_message"] = chain.back()["message"];
            }
            details["exception_chain"] = std::move(chain);
        }
        user_store::record_error(config_.db_path, {.source = "job",
                                                   .message = message,
                                                   .component = component,
                                                   .model = model,
                                                   .user_id = job->user_id,
                                                   .job_id = job_id,
                                                   .run_id = job->run_id,
                                                   .details = std::move(details)});
    } catch (const std::exception& e) {
        log()->warn("Failed to mirror job failure into error_log. {}", e.what());
    }
    return true;
}

bool JobEngine::cancel_parked_job(const std::string& job_id, const std::string& message) {
    if (!user_store::cancel_parked_background_job(config_.db_path, job_id, message)) return false;
    try {
        // A parked job that is cancelled marks its usage run failed, with "cancelled" as the error
        // text when no message is given.
        update_usage_run_for_job(job_id, "failed", nullptr, message.empty() ? "cancelled" : message);
    } catch (const std::exception& e) {
        log()->warn("Usage update failed for cancelled job {}. {}", job_id, e.what());
    }
    return true;
}

bool JobEngine::cancel_job(const std::string& job_id, const std::string& message,
                           const core::Json& api_usage) {
    // As with fail_job, a job that had already ended is left as it is and false is returned.
    if (!user_store::cancel_background_job(config_.db_path, job_id, message, api_usage)) {
        log()->warn("Job {} had already ended; its cancellation was not recorded.", job_id);
        return false;
    }
    try {
        update_usage_run_for_job(job_id, "failed", api_usage, message.empty() ? "cancelled" : message);
    } catch (const std::exception& e) {
        log()->warn("Usage update failed for cancelled job {}. {}", job_id, e.what());
    }
    return true;
}

bool JobEngine::job_should_abort(const std::string& job_id) {
    try {
        auto state = user_store::read_job_abort_state(config_.db_path, job_id);
        return state.cancel_requested || state.owner_disabled;
    } catch (const std::exception& e) {
        log()->warn("Abort test for job {} failed: {}", job_id, e.what());
        // A store error counts as "do not abort", so a passing read failure never cancels a
        // running job.
        return false;
    }
}

// ---------------------------------------------------------------- phase runs and hooks

JobHooksScope::JobHooksScope(JobEngine& engine, std::string job_id) {
    // The callbacks keep a raw pointer to the engine and a copy of the job id, so the engine must
    // outlive the scope.
    JobEngine* e = &engine;
    llm::set_slow_notice_callback([e, job_id](const std::string& notice) {
        e->set_job_status(job_id, user_store::JobStatus::RUNNING, notice);
    });
    llm::set_heartbeat_callback(
        [e, job_id] { user_store::touch_background_job_heartbeat(e->db_path(), job_id); });
    llm::set_cancellation_callback([e, job_id] { return e->job_should_abort(job_id); });
}

JobHooksScope::~JobHooksScope() {
    // Every callback set in the constructor is cleared, as is any batch gateway a phase set, so
    // the next job on this thread starts with none.
    llm::clear_cancellation_callback();
    llm::clear_slow_notice_callback();
    llm::clear_heartbeat_callback();
    llm::clear_batch_gateway();
}

std::optional<core::Json> run_phase_job(JobEngine& engine, const std::string& job_id,
                                        const PhaseRunSpec& spec, const std::function<core::Json()>& body) {
    // The start message is written before the hooks are installed and the body runs.
    engine.set_job_status(job_id, user_store::JobStatus::RUNNING, spec.start_message);
    JobHooksScope hooks(engine, job_id);
    try {
        // Transient errors are retried inside; anything that escapes lands in one of the handlers
        // below.
        core::Json result = engine.run_job_with_retries(job_id, spec.phase_label, body);
        const core::Json usage = thread_usage_json();
        user_store::CompletionWrites writes;
        if (spec.completion_writes) {
            // The lambda captures result by reference, which holds because complete_job runs
            // before result leaves scope.
            writes = [&](user_store::Connection& conn, const user_store::JobRow& job) {
                spec.completion_writes(conn, job, result);
            };
        }
        bool completed = false;
        try {
            completed = engine.complete_job(job_id, result, spec.completed_message, usage, writes);
        } catch (const std::exception& e) {
            // Nothing of the completion was written; the stages' checkpoints are, so a resume
            // stores the result without paying for the stages again.
            log()->error("{} job {} finished, but its results could not be stored. {}", spec.phase_label,
                         job_id, e.what());
            // The completion failed as a whole, so the job is failed with a message that points
            // the user to a resume.
            engine.fail_job(
                job_id,
                fmt::format("{} finished, but its results could not be saved ({}). Resume it to save "
                            "them; the finished steps will not run again.",
                            spec.phase_label, e.what()),
                usage, std::current_exception());
            return std::nullopt;
        }
        // The job ended elsewhere first, e.g. by cancellation, so its result is not returned.
        if (!completed) return std::nullopt;
        return result;
    } catch (const core::BatchPending&) {
        // A phase that can wait for a provider batch handles the job itself; any other phase fails
        // it.
        if (spec.on_batch_pending) {
            spec.on_batch_pending(job_id, std::current_exception());
            return std::nullopt;
        }
        log()->error("{} job {} was handed to a provider batch, but this phase cannot wait for one.",
                     spec.phase_label, job_id);
        engine.fail_job(job_id, what_of(std::current_exception()), thread_usage_json(),
                        std::current_exception());
    } catch (const core::CancellationError&) {
        log()->info("{} job {} cancelled.", spec.phase_label, job_id);
        // A cancellation records no message, so the usage run gets "cancelled" as its error text.
        engine.cancel_job(job_id, "", thread_usage_json());
    } catch (...) {
        // Any other error fails the job; the phase's own log line is used when it sets one.
        auto error = std::current_exception();
        log()->error("{} {}",
                     spec.failure_log_line.empty() ? std::string("Job failed.") : spec.failure_log_line,
                     what_of(error));
        engine.fail_job(job_id, what_of(error), thread_usage_json(), error);
    }
    // The result is returned only when the completion was actually recorded; every other path
    // gives nullopt.
    return std::nullopt;
}

}  // namespace service
