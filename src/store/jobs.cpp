// store/jobs.cpp — background job rows, steps, logs, checkpoints and batch submissions.
#include "store/jobs.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/utf8.h"
#include "store/db.h"
#include "store/json_columns.h"

namespace user_store {

namespace {

using core::Json;

// Used by both cancel paths when the caller passes an empty message.
constexpr const char* DEFAULT_CANCEL_MESSAGE = "Analysis cancelled by user.";
// Seven days: 7 × 24 × 3600 = 604800. Completed jobs are kept this long whatever retention_hours
// purge_old_background_jobs receives.
constexpr double COMPLETED_JOB_RETENTION_SECONDS = 604800.0;

// Change counters: one shared by every job (writes that touch many jobs) plus one per hash bucket
// of job ids (writes to one job). A job's generation is the sum of the two.
constexpr std::size_t GENERATION_BUCKETS = 256;
// Moved by sweeps, purges and batch marks that may change any number of jobs; every job's
// generation rises with it.
std::atomic<std::uint64_t> g_all_jobs_generation{0};
// Static storage, so every bucket starts at zero. Two job ids that hash to one bucket share a
// counter: a write to one also moves the other's generation, which can make a reader look again
// but never hides a change.
std::atomic<std::uint64_t> g_bucket_generation[GENERATION_BUCKETS];

std::size_t bucket_of(const std::string& job_id) {
    return std::hash<std::string>{}(job_id) % GENERATION_BUCKETS;
}

void bump_generation(const std::string& job_id) {
    // The release increment pairs with the acquire loads in job_change_generation.
    g_bucket_generation[bucket_of(job_id)].fetch_add(1, std::memory_order_release);
}
void bump_all_generations() {
    g_all_jobs_generation.fetch_add(1, std::memory_order_release);
}

double now_epoch() {
    return core::epoch_seconds(core::clock().now());
}

// job_status_text and parse_job_status convert between a JobStatus and its position in this array,
// so this order defines the mapping in both directions.
constexpr const char* STATUS_TEXTS[] = {"queued", "running", "completed", "failed", "cancelled"};

JobStatus status_of(const std::string& text) {
    // A stored status outside the five texts throws DbError instead of being mapped to some
    // status.
    if (auto s = parse_job_status(text)) return *s;
    throw DbError(1, "unknown background job status: " + text);
}

// Inserts one log line for a job that is known to exist.
void insert_log(Connection& c, const std::string& job_id, const std::string& message, core::SystemTime now) {
    c.run(
        "INSERT INTO background_job_logs (job_id, created_at, timestamp_label, message) VALUES (?, ?, ?, ?)",
        job_id, core::epoch_seconds(now), core::local_time_label(now), message);
}

bool job_exists(Connection& c, const std::string& job_id) {
    return c.query_int64("SELECT 1 FROM background_jobs WHERE id = ?", job_id).has_value();
}

// Progress writes sync the WAL at checkpoints rather than at every commit (synchronous = NORMAL):
// jobs write several rows per second, and a disk that takes tens of milliseconds per sync would
// otherwise cap the pool at a few dozen jobs per second. A power cut can lose only the last
// moments of progress, never consistency; a job caught mid-run is failed (resumable) by the
// orphan sweep.
//
// The write transaction of job progress: like the store's write() (the file's write lock, BEGIN IMMEDIATE,
// commit or roll back, always closed), without a sync per commit.
template <class Fn>
auto progress_write(const std::string& db_path, Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
    WriteLock guard(db_path);
    sqlite::PooledConnection conn(db_path);
    // The connection goes back to the pool: every other write on it must sync as before.
    struct Restore {
        sqlite::PooledConnection& conn;
        ~Restore() {
            try {
                conn->prepare("PRAGMA synchronous = FULL").run();
            } catch (...) {
                conn.discard();
            }
        }
    } restore{conn};
    // Set before the transaction opens, so its commit uses the relaxed sync.
    conn->prepare("PRAGMA synchronous = NORMAL").run();
    // Restore's destructor runs after this returns, so the value of fn comes back only once the
    // connection is set to FULL again.
    return run_transaction(*conn, true, fn);
}

// A write to one job: its change counter moves once the transaction is over (also after a
// failure, which at worst makes a reader look again).
template <class Fn>
auto job_write(const std::string& db_path, const std::string& job_id, Fn&& fn) {
    // The bump lives in a destructor so it happens after progress_write has committed or rolled
    // back, and also when it throws.
    struct Bump {
        const std::string& id;
        ~Bump() { bump_generation(id); }
    } bump{job_id};
    return progress_write(db_path, std::forward<Fn>(fn));
}

// Loads the job row, then its steps by position (ties by insertion order) and its logs in
// insertion order. All three come from one connection, so inside a transaction they form one
// snapshot. nullopt when the row is missing; steps and logs are not read then.
std::optional<JobRow> read_job(Connection& c, const std::string& job_id) {
    Statement st = c.prepare(
        "SELECT id, phase, status, created_at, started_at, completed_at, duration_seconds, user_id, run_id, "
        "usage_phase_name, current_step_id, current_message, result_json, error_text, api_usage_json, "
        "payload_json, worker_id, claimed_at, last_heartbeat_at, step_outputs_json, input_fingerprint, "
        "parent_job_id FROM background_jobs WHERE id = ?");
    st.bind_all(job_id);
    if (!st.step()) return std::nullopt;
    JobRow j;
    j.id = st.text(0);
    j.phase = st.text(1);
    // Throws DbError for a status text outside the known set.
    j.status = status_of(st.text(2));
    j.created_at = st.opt_real(3);
    j.started_at = st.opt_real(4);
    j.completed_at = st.opt_real(5);
    j.duration_seconds = st.opt_real(6);
    j.user_id = st.opt_int64(7);
    j.run_id = st.text(8);
    j.usage_phase_name = st.text(9);
    j.current_step_id = st.opt_text(10);
    j.current_message = st.text(11);
    j.result = read_json(st.text(12), nullptr);
    j.error = st.opt_text(13);
    j.api_usage = read_json(st.text(14), nullptr);
    j.payload = read_json_object(st.text(15));
    j.worker_id = st.opt_text(16);
    j.claimed_at = st.opt_real(17);
    j.last_heartbeat_at = st.opt_real(18);
    j.step_outputs = read_json_object(st.text(19));
    j.input_fingerprint = st.text(20);
    j.parent_job_id = st.text(21);

    Statement ss = c.prepare(
        "SELECT step_id, name, status, message FROM background_job_steps WHERE job_id = ? ORDER BY position, "
        "rowid");
    ss.bind_all(job_id);
    while (ss.step()) j.steps.push_back({ss.text(0), ss.text(1), ss.text(2), ss.text(3)});

    Statement ls =
        c.prepare("SELECT timestamp_label, message FROM background_job_logs WHERE job_id = ? ORDER BY id");
    ls.bind_all(job_id);
    while (ls.step()) j.logs.push_back({ls.text(0), ls.text(1)});
    return j;
}

// Columns are read by name, which is why the callers can use SELECT *.
BatchSubmission read_submission(Statement& st) {
    BatchSubmission b;
    b.id = st.int64("id");
    b.handle = st.text("handle");
    b.job_id = st.text("job_id");
    b.provider = st.text("provider");
    b.agents = st.text("agents");
    b.custom_ids = read_json_object(st.text("custom_ids_json"));
    b.models = read_json_object(st.text("models_json"));
    b.submitted_at = st.real("submitted_at");
    b.status = st.text("status");
    b.finished_at = st.real("finished_at");
    b.last_polled_at = st.real("last_polled_at");
    b.poll_count = st.int64("poll_count");
    b.error = st.text("error");
    return b;
}

// Whether a stored status text names a job that has ended.
bool ended(const std::string& status_text) {
    // A status text that does not parse counts as not ended.
    auto s = parse_job_status(status_text);
    return s && is_terminal(*s);
}

// Ends a job as failed or cancelled: the running current step takes step_status, the job the
// terminal status. Returns false, changing nothing, when the job is missing or has ended already:
// a job ends once (a worker the orphan sweep gave up on must not overwrite the sweep's verdict
// after a resume of the job has started).
bool end_job(Connection& c, const std::string& job_id, JobStatus status, const std::string& step_status,
             const std::string& message, const std::optional<std::string>& error_text,
             const std::optional<std::string>& api_usage_json, const std::string& log_line,
             core::SystemTime now_tp) {
    // The status is read first so an already ended job returns false before any row is touched.
    double now = core::epoch_seconds(now_tp);
    Statement st = c.prepare("SELECT current_step_id, started_at, status FROM background_jobs WHERE id = ?");
    st.bind_all(job_id);
    if (!st.step() || ended(st.text(2))) return false;
    auto step_id = st.opt_text(0);
    auto started = st.opt_real(1);
    // Example: started at 100 and ending at 95 after a clock step back gives max(0, -5) = 0. A job
    // that never started also gets 0.
    double duration = started ? std::max(0.0, now - *started) : 0.0;
    // Only the current step, and only while it is still running, takes step_status. A step already
    // finished keeps its own status.
    if (step_id) {
        c.run(
            "UPDATE background_job_steps SET status = ?, message = ? WHERE job_id = ? AND step_id = ? "
            "AND status = 'running'",
            step_status, message, job_id, *step_id);
    }
    // Steps that ran beside the current one (the router and the auditor run together) stop with
    // the job: an ended job shows no step as still running.
    c.run(
        "UPDATE background_job_steps SET status = 'cancelled', message = ? WHERE job_id = ? AND status = "
        "'running'",
        status == JobStatus::FAILED ? std::string("Stopped when the analysis failed.") : message, job_id);
    // last_heartbeat_at is set to the end time as well, so the row shows when it last changed.
    c.run(
        "UPDATE background_jobs SET status = ?, completed_at = ?, duration_seconds = ?, current_message = ?, "
        "last_heartbeat_at = ? WHERE id = ?",
        job_status_text(status), now, duration, message, now, job_id);
    // Without a value the stored error text or usage stays as it was.
    if (error_text) c.run("UPDATE background_jobs SET error_text = ? WHERE id = ?", *error_text, job_id);
    if (api_usage_json)
        c.run("UPDATE background_jobs SET api_usage_json = ? WHERE id = ?", *api_usage_json, job_id);
    insert_log(c, job_id, log_line, now_tp);
    return true;
}

void fail_orphan(Connection& c, const std::string& job_id, core::SystemTime now_tp) {
    // The orphan message serves as current message, error text and step message. Usage is passed
    // as nullopt, so the stored usage stays.
    const std::string msg = JOB_ORPHAN_MESSAGE;
    end_job(c, job_id, JobStatus::FAILED, "failed", msg, msg, std::nullopt, "ORPHANED: " + msg, now_tp);
}

bool complete_impl(const std::string& db_path, const std::string& job_id, const Json& result,
                   const std::string& message, const Json& api_usage, const CompletionWrites& also) {
    // Both texts are serialised before the write lock is taken.
    std::string result_text = core::canonical_json(result);
    std::string usage_text = core::canonical_json(api_usage);
    return job_write(db_path, job_id, [&](Connection& c) {
        auto job = read_job(c, job_id);
        // Only a running job can complete. A queued, ended or missing one returns false, and
        // `also` is never called for it.
        if (!job || job->status != JobStatus::RUNNING) return false;
        // The rows that belong to the result go in first: if one cannot be written, nothing is.
        if (also) also(c, *job);
        auto now_tp = core::clock().now();
        double now = core::epoch_seconds(now_tp);
        double duration = job->started_at ? std::max(0.0, now - *job->started_at) : 0.0;
        // error_text is cleared, so a completed job never carries an earlier error.
        c.run(
            "UPDATE background_jobs SET status = 'completed', completed_at = ?, duration_seconds = ?, "
            "result_json = ?, error_text = NULL, api_usage_json = ?, current_message = ?, last_heartbeat_at "
            "= ? "
            "WHERE id = ?",
            now, duration, result_text, usage_text, message, now, job_id);
        insert_log(c, job_id, message, now_tp);
        return true;
    });
}

bool fail_impl(const std::string& db_path, const std::string& job_id, const std::string& message,
               const Json& api_usage) {
    // Unlike cancellation, a usage text is always passed, even for a null api_usage, so the stored
    // usage is replaced in every case.
    std::string usage_text = core::canonical_json(api_usage);
    return job_write(db_path, job_id, [&](Connection& c) {
        return end_job(c, job_id, JobStatus::FAILED, "failed", message, message, usage_text,
                       "ERROR: " + message, core::clock().now());
    });
}

}  // namespace

std::string_view job_status_text(JobStatus status) {
    // The enum's integer value indexes STATUS_TEXTS.
    return STATUS_TEXTS[static_cast<int>(status)];
}

std::optional<JobStatus> parse_job_status(std::string_view text) {
    // An exact, case-sensitive linear scan; any other text gives nullopt.
    for (int i = 0; i < static_cast<int>(std::size(STATUS_TEXTS)); ++i) {
        if (text == STATUS_TEXTS[i]) return static_cast<JobStatus>(i);
    }
    return std::nullopt;
}

bool is_terminal(JobStatus status) {
    // Queued and running are the only non-terminal statuses.
    return status == JobStatus::COMPLETED || status == JobStatus::FAILED || status == JobStatus::CANCELLED;
}

// ---------------------------------------------------------------- creating and reading

namespace {

// Writes a queued job with message 'Queued.' and the text 'null' as usage. Its steps get positions
// 0, 1, 2… in vector order. A step with an empty status or message is stored as 'pending' and
// 'Waiting to start.'.
void insert_job(Connection& c, const std::string& job_id, const std::string& phase,
                const std::vector<JobStep>& steps, const std::string& payload_text,
                std::optional<std::int64_t> user_id, const std::string& run_id,
                const std::string& usage_phase_name) {
    auto now_tp = core::clock().now();
    c.run(
        "INSERT INTO background_jobs (id, phase, status, created_at, user_id, run_id, usage_phase_name, "
        "current_message, payload_json, api_usage_json) VALUES (?, ?, 'queued', ?, ?, ?, ?, 'Queued.', "
        "?, 'null')",
        job_id, phase, core::epoch_seconds(now_tp), user_id, run_id, usage_phase_name, payload_text);
    Statement ins = c.prepare(
        "INSERT INTO background_job_steps (job_id, position, step_id, name, status, message) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    int position = 0;
    for (const JobStep& s : steps) {
        // The one prepared statement is reset and rebound for each step.
        ins.reset();
        ins.bind_all(job_id, position++, s.id, s.name, s.status.empty() ? std::string("pending") : s.status,
                     s.message.empty() ? std::string("Waiting to start.") : s.message);
        ins.run();
    }
    insert_log(c, job_id, "Queued.", now_tp);
}

std::optional<std::string> resuming_job(Connection& c, const std::string& job_id) {
    // The earliest-created child wins when several name this parent. The `!= ''` test keeps an
    // empty job_id from matching every job that has no parent.
    return c.query_text(
        "SELECT id FROM background_jobs WHERE parent_job_id = ? AND parent_job_id != '' ORDER BY created_at "
        "LIMIT 1",
        job_id);
}

}  // namespace

// The caller chooses the id, and it is returned unchanged.
std::string create_background_job(const std::string& db_path, const std::string& job_id,
                                  const std::string& phase, const std::vector<JobStep>& steps,
                                  const core::Json& payload, std::optional<std::int64_t> user_id,
                                  const std::string& run_id, const std::string& usage_phase_name) {
    std::string payload_text = core::canonical_json(payload);
    job_write(db_path, job_id, [&](Connection& c) {
        insert_job(c, job_id, phase, steps, payload_text, user_id, run_id, usage_phase_name);
    });
    return job_id;
}

std::optional<JobRow> get_background_job(const std::string& db_path, const std::string& job_id) {
    // The deferred transaction keeps the row, steps and logs of one snapshot consistent.
    return read(db_path, [&](Connection& c) { return read_job(c, job_id); });
}

// Empty string when no job has that id.
std::string get_job_run_id(const std::string& db_path, const std::string& job_id) {
    return read(db_path, [&](Connection& c) {
        return c.query_text("SELECT run_id FROM background_jobs WHERE id = ?", job_id).value_or("");
    });
}

// An empty run_id returns null without opening the store. owner is bound twice because the SQL
// uses it twice: a nullopt owner matches any user. The newest completion wins, with ties broken by
// the later rowid.
core::Json latest_completed_job_payload(const std::string& db_path, const std::string& run_id,
                                        const std::string& phase, std::optional<std::int64_t> owner) {
    if (run_id.empty()) return nullptr;
    return read(db_path, [&](Connection& c) -> Json {
        auto text = c.query_text(
            "SELECT payload_json FROM background_jobs WHERE run_id = ? AND phase = ? AND status = "
            "'completed' "
            "AND (? IS NULL OR user_id = ?) ORDER BY completed_at DESC, rowid DESC LIMIT 1",
            run_id, phase, owner, owner);
        if (!text) return nullptr;
        return read_json_object(*text);
    });
}

// Errors are logged and counted as 0, so callers never see this exception.
int count_active_background_jobs(const std::string& db_path) {
    try {
        return static_cast<int>(read(db_path, [](Connection& c) {
            return c.query_int64("SELECT COUNT(*) FROM background_jobs WHERE status IN ('queued', 'running')")
                .value_or(0);
        }));
    } catch (const std::exception& e) {
        core::logger("store")->warn("[user_store] count_active_background_jobs failed: {}", e.what());
        return 0;
    }
}

// ---------------------------------------------------------------- claiming and progress

std::optional<JobRow> claim_next_background_job(const std::string& db_path, const std::string& worker_id) {
    // progress_write rather than job_write, because the job id is only known after the select.
    // Jobs parked on a pending batch are skipped, and the oldest remaining queued job is taken.
    auto job = progress_write(db_path, [&](Connection& c) -> std::optional<JobRow> {
        auto id = c.query_text(
            "SELECT id FROM background_jobs WHERE status = 'queued' AND id NOT IN "
            "(SELECT job_id FROM batch_submissions WHERE status = 'pending') "
            "ORDER BY created_at, rowid LIMIT 1");
        if (!id) return std::nullopt;
        double now = now_epoch();
        // COALESCE keeps the first start time of a job that was requeued and claimed again. The
        // message is replaced only when empty.
        c.run(
            "UPDATE background_jobs SET status = 'running', worker_id = ?, claimed_at = ?, "
            "started_at = COALESCE(started_at, ?), last_heartbeat_at = ?, "
            "current_message = CASE WHEN current_message = '' THEN 'Starting job.' ELSE current_message END "
            "WHERE id = ?",
            worker_id, now, now, now, *id);
        return read_job(c, *id);
    });
    // The bump happens after the commit, and only when a job was claimed.
    if (job) bump_generation(job->id);
    return job;
}

void set_background_job_status(const std::string& db_path, const std::string& job_id, JobStatus status,
                               const std::string& message) {
    job_write(db_path, job_id, [&](Connection& c) {
        auto now_tp = core::clock().now();
        double now = core::epoch_seconds(now_tp);
        // An ended job stays as it ended: a late progress report of its worker changes nothing.
        int changed = c.run(
            "UPDATE background_jobs SET status = ?1, "
            "started_at = CASE WHEN ?1 = 'running' AND started_at IS NULL THEN ?2 ELSE started_at END, "
            "current_message = ?3, last_heartbeat_at = ?2 WHERE id = ?4 "
            "AND status NOT IN ('completed', 'failed', 'cancelled')",
            job_status_text(status), now, message, job_id);
        if (changed > 0) insert_log(c, job_id, message, now_tp);
    });
}

void set_background_job_step_status(const std::string& db_path, const std::string& job_id,
                                    const std::string& step_id, const std::string& status,
                                    const std::string& message) {
    job_write(db_path, job_id, [&](Connection& c) {
        auto now_tp = core::clock().now();
        double now = core::epoch_seconds(now_tp);
        // An ended job stays as it ended: a late progress report of its worker changes nothing.
        auto job_status = c.query_text("SELECT status FROM background_jobs WHERE id = ?", job_id);
        // The status is read first: a missing or ended job gets no step update and no log line.
        if (!job_status || ended(*job_status)) return;
        c.run("UPDATE background_job_steps SET status = ?, message = ? WHERE job_id = ? AND step_id = ?",
              status, message, job_id, step_id);
        // A step that starts running also marks the job as running and records its first start
        // time. Any other step status only moves current_step_id and the message.
        if (status == "running") {
            c.run(
                "UPDATE background_jobs SET status = 'running', started_at = COALESCE(started_at, ?), "
                "current_step_id = ?, current_message = ?, last_heartbeat_at = ? WHERE id = ?",
                now, step_id, message, now, job_id);
        } else {
            c.run(
                "UPDATE background_jobs SET current_step_id = ?, current_message = ?, last_heartbeat_at = ? "
                "WHERE id = ?",
                step_id, message, now, job_id);
        }
        // The log line carries the step id as a prefix, e.g. "fetch: Done.".
        insert_log(c, job_id, step_id + ": " + message, now_tp);
    });
}

void append_background_job_log(const std::string& db_path, const std::string& job_id,
                               const std::string& message) {
    job_write(db_path, job_id, [&](Connection& c) {
        auto now_tp = core::clock().now();
        // The update doubles as an existence check. It has no status condition, so an ended job
        // also gets its heartbeat moved and the log line.
        int changed = c.run("UPDATE background_jobs SET last_heartbeat_at = ? WHERE id = ?",
                            core::epoch_seconds(now_tp), job_id);
        if (changed > 0) insert_log(c, job_id, message, now_tp);
    });
}

void touch_background_job_heartbeat(const std::string& db_path, const std::string& job_id) {
    try {
        // Not a visible change, so no generation bump: streams need not re-read for it.
        progress_write(db_path, [&](Connection& c) {
            // Only a running job's heartbeat moves. Errors are logged and swallowed, so this never
            // throws to the caller.
            c.run("UPDATE background_jobs SET last_heartbeat_at = ? WHERE id = ? AND status = 'running'",
                  now_epoch(), job_id);
        });
    } catch (const std::exception& e) {
        core::logger("store")->warn("[user_store] heartbeat for job {} failed: {}", job_id, e.what());
    }
}

// ---------------------------------------------------------------- checkpoints and resume

void save_step_output(const std::string& db_path, const std::string& job_id, const std::string& step_id,
                      const core::Json& output) {
    // Empty ids are ignored without touching the store.
    if (job_id.empty() || step_id.empty()) return;
    job_write(db_path, job_id, [&](Connection& c) {
        if (!job_exists(c, job_id)) return;
        // The whole map is read, changed and written back inside one locked transaction, so saves
        // of different steps do not lose each other. A second save of the same step_id replaces
        // the first.
        Json outputs = read_json_object(
            c.query_text("SELECT step_outputs_json FROM background_jobs WHERE id = ?", job_id).value_or(""));
        outputs[step_id] = output;
        c.run("UPDATE background_jobs SET step_outputs_json = ?, last_heartbeat_at = ? WHERE id = ?",
              core::canonical_json(outputs), now_epoch(), job_id);
    });
}

core::Json get_step_outputs(const std::string& db_path, const std::string& job_id) {
    // An empty id returns an empty object without opening the store.
    if (job_id.empty()) return Json::object();
    return read(db_path, [&](Connection& c) {
        return read_json_object(
            c.query_text("SELECT step_outputs_json FROM background_jobs WHERE id = ?", job_id).value_or(""));
    });
}

std::string compute_input_fingerprint(const core::Json& inputs) {
    // Inputs with equal canonical_json text get the same fingerprint.
    return core::sha256_hex(core::canonical_json(inputs));
}

void set_job_input_fingerprint(const std::string& db_path, const std::string& job_id,
                               const std::string& fingerprint) {
    if (job_id.empty()) return;
    // progress_write rather than job_write: the fingerprint change moves no generation.
    progress_write(db_path, [&](Connection& c) {
        c.run("UPDATE background_jobs SET input_fingerprint = ? WHERE id = ?", fingerprint, job_id);
    });
}

void seed_resumed_job(const std::string& db_path, const std::string& new_job_id,
                      const std::string& parent_job_id, const core::Json& step_outputs,
                      const std::string& input_fingerprint) {
    if (new_job_id.empty()) return;
    // Outputs that are not an object are stored as an empty object. No existence check is made, so
    // a missing row simply updates nothing.
    Json outputs = step_outputs.is_object() ? step_outputs : Json::object();
    std::string outputs_text = core::canonical_json(outputs);
    job_write(db_path, new_job_id, [&](Connection& c) {
        c.run(
            "UPDATE background_jobs SET step_outputs_json = ?, input_fingerprint = ?, parent_job_id = ? "
            "WHERE id = ?",
            outputs_text, input_fingerprint, parent_job_id, new_job_id);
    });
}

std::string create_resuming_job(const std::string& db_path, const std::string& new_job_id,
                                const JobRow& parent, const std::vector<JobStep>& steps,
                                const std::string& usage_phase_name) {
    const std::string payload_text = core::canonical_json(parent.payload);
    const std::string outputs_text =
        core::canonical_json(parent.step_outputs.is_object() ? parent.step_outputs : Json::object());
    // The lookup and the insert share one locked transaction, so two concurrent resumes of one
    // parent create one child. A later call returns the existing child's id and inserts nothing,
    // even when new_job_id differs.
    return job_write(db_path, new_job_id, [&](Connection& c) {
        if (auto earlier = resuming_job(c, parent.id)) return *earlier;
        // The child copies the parent's phase, payload, owner and run, but takes the given steps
        // and usage phase name.
        insert_job(c, new_job_id, parent.phase, steps, payload_text, parent.user_id, parent.run_id,
                   usage_phase_name);
        c.run(
            "UPDATE background_jobs SET step_outputs_json = ?, input_fingerprint = ?, parent_job_id = ? "
            "WHERE id = ?",
            outputs_text, parent.input_fingerprint, parent.id, new_job_id);
        return new_job_id;
    });
}

std::string resuming_job_id(const std::string& db_path, const std::string& job_id) {
    if (job_id.empty()) return "";
    // Empty string when no job resumes this one.
    return read(db_path, [&](Connection& c) { return resuming_job(c, job_id).value_or(""); });
}

// ---------------------------------------------------------------- cancellation and ending

bool request_cancel_background_job(const std::string& db_path, const std::string& job_id) {
    return job_write(db_path, job_id, [&](Connection& c) {
        // Only sets the flag on a queued or running job, and leaves the status alone. Ending the
        // job happens elsewhere; is_cancel_requested and read_job_abort_state read the flag.
        int changed = c.run(
            "UPDATE background_jobs SET cancel_requested = 1 WHERE id = ? AND status IN ('queued', "
            "'running')",
            job_id);
        if (changed == 0) return false;
        insert_log(c, job_id, "Cancellation requested by user.", core::clock().now());
        return true;
    });
}

JobAbortState read_job_abort_state(const std::string& db_path, const std::string& job_id) {
    // A plain connection without the write lock or a transaction, for one small read.
    Connection c(db_path);
    Statement st = c.prepare(
        "SELECT j.cancel_requested, u.is_active FROM background_jobs j LEFT JOIN users u ON u.id = j.user_id "
        "WHERE j.id = ?");
    st.bind_all(job_id);
    JobAbortState state;
    // found stays false and both flags false when the job is missing.
    if (!st.step()) return state;
    state.found = true;
    state.cancel_requested = st.int64(0) != 0;
    // Only an existing user row with is_active 0 counts as disabled. A job with no owner, or whose
    // user row is missing, reads NULL here.
    state.owner_disabled = !st.is_null(1) && st.int64(1) == 0;
    return state;
}

std::optional<JobStatus> get_background_job_status(const std::string& db_path, const std::string& job_id) {
    if (job_id.empty()) return std::nullopt;
    Connection c(db_path);
    auto text = c.query_text("SELECT status FROM background_jobs WHERE id = ?", job_id);
    if (!text) return std::nullopt;
    // Throws DbError for a stored status outside the known set.
    return status_of(*text);
}

bool is_cancel_requested(const std::string& db_path, const std::string& job_id) {
    Connection c(db_path);
    // A missing job reads as not requested.
    return c.query_int64("SELECT cancel_requested FROM background_jobs WHERE id = ?", job_id).value_or(0) !=
           0;
}

bool cancel_background_job(const std::string& db_path, const std::string& job_id, const std::string& message,
                           const core::Json& api_usage) {
    const std::string msg = message.empty() ? std::string(DEFAULT_CANCEL_MESSAGE) : message;
    // What the finished calls cost is kept; without a usage summary the stored one stays.
    std::optional<std::string> usage_text;
    if (!api_usage.is_null()) usage_text = core::canonical_json(api_usage);
    return job_write(db_path, job_id, [&](Connection& c) {
        // error_text is nullopt, so a cancelled job keeps whatever error text it had.
        return end_job(c, job_id, JobStatus::CANCELLED, "cancelled", msg, std::nullopt, usage_text, msg,
                       core::clock().now());
    });
}

bool complete_background_job(const std::string& db_path, const std::string& job_id, const core::Json& result,
                             const std::string& message) {
    // Null usage: the stored usage is replaced by the serialised null.
    return complete_impl(db_path, job_id, result, message, Json(nullptr), {});
}

bool complete_background_job(const std::string& db_path, const std::string& job_id, const core::Json& result,
                             const std::string& message, const core::Json& api_usage,
                             const CompletionWrites& also) {
    return complete_impl(db_path, job_id, result, message, api_usage, also);
}

bool fail_background_job(const std::string& db_path, const std::string& job_id, const std::string& message) {
    return fail_impl(db_path, job_id, message, Json(nullptr));
}

bool fail_background_job(const std::string& db_path, const std::string& job_id, const std::string& message,
                         const core::Json& api_usage) {
    return fail_impl(db_path, job_id, message, api_usage);
}

bool requeue_background_job(const std::string& db_path, const std::string& job_id,
                            const std::string& message) {
    // Only a running job goes back to queued. Its worker and claim time are cleared while
    // started_at stays, and no log line is written.
    if (job_id.empty()) return false;
    return job_write(db_path, job_id, [&](Connection& c) {
        return c.run(
                   "UPDATE background_jobs SET status = 'queued', worker_id = '', claimed_at = NULL, "
                   "last_heartbeat_at = ?, current_message = ? WHERE id = ? AND status = 'running'",
                   now_epoch(), message, job_id) > 0;
    });
}

int recover_orphaned_background_jobs(const std::string& db_path, double stale_seconds) {
    int recovered = progress_write(db_path, [&](Connection& c) {
        auto now_tp = core::clock().now();
        // The cutoff is at least 60 seconds back. Example: stale_seconds 30 gives now - 60, and
        // 300 gives now - 300. A running job with no heartbeat at all always counts as stale.
        double cutoff = core::epoch_seconds(now_tp) - std::max(60.0, stale_seconds);
        std::vector<std::string> ids;
        Statement st = c.prepare(
            "SELECT id FROM background_jobs WHERE status = 'running' AND "
            "(last_heartbeat_at IS NULL OR last_heartbeat_at < ?) ORDER BY created_at");
        st.bind_all(cutoff);
        while (st.step()) ids.push_back(st.text(0));
        // The ids are collected first; then each job is ended through end_job, which skips any job
        // already ended.
        for (const std::string& id : ids) fail_orphan(c, id, now_tp);
        return static_cast<int>(ids.size());
    });
    // Many jobs may have changed, so the shared counter moves rather than per-job buckets.
    if (recovered > 0) bump_all_generations();
    return recovered;
}

std::vector<std::pair<std::string, std::string>> list_running_job_workers(const std::string& db_path) {
    return read(db_path, [](Connection& c) {
        std::vector<std::pair<std::string, std::string>> out;
        Statement st = c.prepare(
            "SELECT id, worker_id FROM background_jobs WHERE status = 'running' ORDER BY created_at");
        while (st.step()) out.emplace_back(st.text(0), st.text(1));
        return out;
    });
}

// Fails only the listed jobs that are still running; any other id is skipped and not counted.
int fail_orphaned_background_jobs(const std::string& db_path, const std::vector<std::string>& job_ids) {
    if (job_ids.empty()) return 0;
    int failed = progress_write(db_path, [&](Connection& c) {
        auto now_tp = core::clock().now();
        int n = 0;
        for (const std::string& id : job_ids) {
            if (c.query_text("SELECT status FROM background_jobs WHERE id = ?", id) !=
                std::optional<std::string>("running")) {
                continue;
            }
            fail_orphan(c, id, now_tp);
            ++n;
        }
        return n;
    });
    if (failed > 0) bump_all_generations();
    return failed;
}

// ---------------------------------------------------------------- removal

int purge_old_background_jobs(const std::string& db_path, double retention_hours) {
    int deleted = progress_write(db_path, [&](Connection& c) {
        double now = now_epoch();
        // Failed and cancelled jobs are kept at least half an hour: retention_hours 0 gives now -
        // 1800 seconds. Age is taken from completed_at, else claimed_at, else created_at.
        double failed_cutoff = now - std::max(0.5, retention_hours) * 3600.0;
        double completed_cutoff = now - COMPLETED_JOB_RETENTION_SECONDS;
        int n = c.run(
            "DELETE FROM background_jobs WHERE status IN ('failed', 'cancelled') AND "
            "COALESCE(completed_at, claimed_at, created_at) < ?",
            failed_cutoff);
        n += c.run(
            "DELETE FROM background_jobs WHERE status = 'completed' AND "
            "COALESCE(completed_at, claimed_at, created_at) < ?",
            completed_cutoff);
        return n;
    });
    if (deleted > 0) bump_all_generations();
    return deleted;
}

bool delete_downloaded_job(const std::string& db_path, const std::string& job_id, std::int64_t user_id) {
    // Deletes only a completed job of this user. The generation still moves when nothing matched.
    return job_write(db_path, job_id, [&](Connection& c) {
        return c.run("DELETE FROM background_jobs WHERE id = ? AND user_id = ? AND status = 'completed'",
                     job_id, user_id) > 0;
    });
}

// ---------------------------------------------------------------- batch submissions

void record_batch_submission(const std::string& db_path, const std::string& job_id, const std::string& handle,
                             const std::string& provider, const std::vector<std::string>& agents,
                             const core::Json& custom_ids, const core::Json& models) {
    // An empty job id or handle records nothing.
    if (job_id.empty() || handle.empty()) return;
    std::string agents_text;
    // Agent names are joined with commas: {"a", "b"} is stored as "a,b".
    for (const std::string& a : agents) {
        if (!agents_text.empty()) agents_text += ",";
        agents_text += a;
    }
    // A null custom_ids becomes an empty object, while any other value is kept. Models that are
    // not an object become an empty object.
    std::string ids_text = core::canonical_json(custom_ids.is_null() ? Json::object() : custom_ids);
    std::string models_text = core::canonical_json(models.is_object() ? models : Json::object());
    // Its own transaction, synced to disk: the record must be durable before the job is suspended
    // (a batch nobody remembers still costs money at the provider).
    struct Bump {
        const std::string& id;
        ~Bump() { bump_generation(id); }
    } bump{job_id};
    write(db_path, [&](Connection& c) {
        // Each new row starts pending, with zero finish time, poll time and poll count.
        c.run(
            "INSERT OR REPLACE INTO batch_submissions (handle, job_id, provider, agents, custom_ids_json, "
            "models_json, submitted_at, status, finished_at, last_polled_at, poll_count, error) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, 'pending', 0, 0, 0, '')",
            handle, job_id, provider, agents_text, ids_text, models_text, now_epoch());
    });
}

std::vector<BatchSubmission> list_pending_batch_submissions(const std::string& db_path) {
    return read(db_path, [&](Connection& c) {
        std::vector<BatchSubmission> out;
        Statement st =
            c.prepare("SELECT * FROM batch_submissions WHERE status = 'pending' ORDER BY submitted_at, id");
        while (st.step()) out.push_back(read_submission(st));
        return out;
    });
}

std::vector<BatchSubmission> get_job_batch_submissions(const std::string& db_path, const std::string& job_id,
                                                       bool pending_only) {
    if (job_id.empty()) return {};
    return read(db_path, [&](Connection& c) {
        std::vector<BatchSubmission> out;
        Statement st = c.prepare(
            "SELECT * FROM batch_submissions WHERE job_id = ? AND (? = 0 OR status = 'pending') "
            "ORDER BY submitted_at, id");
        // pending_only binds as 0 or 1; false lists every submission of the job.
        st.bind_all(job_id, pending_only);
        while (st.step()) out.push_back(read_submission(st));
        return out;
    });
}

void mark_batch_submission(const std::string& db_path, const std::string& handle, const std::string& status,
                           const std::string& error) {
    if (handle.empty()) return;
    // The error text is cut with core::utf8::cut at 1000 before it is stored.
    std::string cut = core::utf8::cut(error, 1000);
    write(db_path, [&](Connection& c) {
        // finished_at is set whatever the new status is.
        c.run("UPDATE batch_submissions SET status = ?, error = ?, finished_at = ? WHERE handle = ?", status,
              cut, now_epoch(), handle);
    });
    // The job's batch_waiting flag may have changed.
    bump_all_generations();
}

// Polling moves no generation, since nothing a reader shows changes.
void touch_batch_submission_poll(const std::string& db_path, const std::string& handle) {
    if (handle.empty()) return;
    progress_write(db_path, [&](Connection& c) {
        c.run("UPDATE batch_submissions SET last_polled_at = ?, poll_count = poll_count + 1 WHERE handle = ?",
              now_epoch(), handle);
    });
}

// recover_orphaned_background_jobs fails running jobs whose heartbeat is old, so a running job
// waiting on a pending batch gets its heartbeat refreshed here. Returns the number of jobs
// touched.
int touch_batch_waiting_jobs(const std::string& db_path) {
    return progress_write(db_path, [&](Connection& c) {
        return c.run(
            "UPDATE background_jobs SET last_heartbeat_at = ? WHERE status = 'running' AND id IN "
            "(SELECT job_id FROM batch_submissions WHERE status = 'pending')",
            now_epoch());
    });
}

bool job_has_pending_batch(const std::string& db_path, const std::string& job_id) {
    if (job_id.empty()) return false;
    return read(db_path, [&](Connection& c) {
        return c
            .query_int64("SELECT 1 FROM batch_submissions WHERE job_id = ? AND status = 'pending' LIMIT 1",
                         job_id)
            .has_value();
    });
}

bool cancel_parked_background_job(const std::string& db_path, const std::string& job_id,
                                  const std::string& message) {
    if (job_id.empty()) return false;
    const std::string msg = message.empty() ? std::string(DEFAULT_CANCEL_MESSAGE) : message;
    return job_write(db_path, job_id, [&](Connection& c) {
        // A parked job is queued with a pending batch. claim_next_background_job skips such jobs,
        // so they do not reach a worker while the batch is pending.
        const bool parked =
            c.query_int64(
                 "SELECT 1 FROM background_jobs WHERE id = ? AND status = 'queued' AND id IN "
                 "(SELECT job_id FROM batch_submissions WHERE job_id = ? AND status = 'pending')",
                 job_id, job_id)
                .has_value();
        if (!parked) return false;
        // Both error text and usage are nullopt, so the stored ones stay.
        end_job(c, job_id, JobStatus::CANCELLED, "cancelled", msg, std::nullopt, std::nullopt, msg,
                core::clock().now());
        return true;
    });
}

int requeue_batch_waiting_jobs(const std::string& db_path, const std::vector<std::string>& job_ids,
                               const std::string& message) {
    if (job_ids.empty()) return 0;
    int moved = progress_write(db_path, [&](Connection& c) {
        auto now_tp = core::clock().now();
        int n = 0;
        for (const std::string& id : job_ids) {
            // Only a listed job that is running and has a pending batch moves back to queued. Once
            // queued, claim_next_background_job skips it until the batch is no longer pending.
            const int changed = c.run(
                "UPDATE background_jobs SET status = 'queued', worker_id = '', claimed_at = NULL, "
                "last_heartbeat_at = ?, current_message = ? WHERE id = ? AND status = 'running' AND id IN "
                "(SELECT job_id FROM batch_submissions WHERE status = 'pending')",
                core::epoch_seconds(now_tp), message, id);
            if (changed > 0) {
                insert_log(c, id, message, now_tp);
                ++n;
            }
        }
        return n;
    });
    if (moved > 0) bump_all_generations();
    return moved;
}

std::uint64_t job_change_generation(const std::string& job_id) {
    // Any write to this job, to a job sharing its bucket, or to many jobs raises the sum, so
    // callers compare two values for change and do not read meaning into the number.
    return g_all_jobs_generation.load(std::memory_order_acquire) +
           g_bucket_generation[bucket_of(job_id)].load(std::memory_order_acquire);
}

}  // namespace user_store
