// service/batch_jobs.cpp — the gateway of a queued job, parking it, and the batch poller.
#include "service/batch_jobs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/errors.h"
#include "llm/provider_batch.h"
#include "llm/usage.h"
#include "service/job_engine.h"
#include "store/jobs.h"
#include "store/usage.h"

namespace service {

namespace {

using core::Json;

// Every message of this file goes to the logger named "jobs".
std::shared_ptr<spdlog::logger> log() {
    return core::logger("jobs");
}

// The stages of a submission: its comma-separated `agents`, each trimmed.
std::vector<std::string> stages_of(const user_store::BatchSubmission& s) {
    // Splits on every comma and keeps the non-empty trimmed pieces, so "sleuth,
    // ,sleuth_refinement," gives ["sleuth", "sleuth_refinement"] and an empty list gives nothing.
    std::vector<std::string> out;
    std::size_t start = 0;
    // The loop runs while start <= size so the piece after the last comma is still read; the find
    // result is clamped to the size so that npos ends the last piece.
    while (start <= s.agents.size()) {
        const std::size_t comma = std::min(s.agents.find(',', start), s.agents.size());
        std::string stage = core::utf8::trimmed(std::string_view(s.agents).substr(start, comma - start));
        if (!stage.empty()) out.push_back(std::move(stage));
        start = comma + 1;
    }
    return out;
}

// Exact match against a whole entry, never a substring of the list.
bool names_stage(const user_store::BatchSubmission& s, const std::string& stage) {
    for (const auto& name : stages_of(s)) {
        if (name == stage) return true;
    }
    return false;
}

// Turns a string map of a submission record into the JSON object the store keeps.
Json map_json(const std::map<std::string, std::string>& m) {
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
}

// Rebuilds the request table the provider poll needs from the stored custom_ids object. Each
// string entry becomes a request under the same key. Its model comes from the models object under
// that key when that value is a string, and is left empty otherwise. Entries that are not strings
// are skipped.
provider_batch::SubmittedRequests requests_of(const user_store::BatchSubmission& s) {
    provider_batch::SubmittedRequests out;
    for (auto it = s.custom_ids.begin(); it != s.custom_ids.end(); ++it) {
        if (!it->is_string()) continue;
        provider_batch::SubmittedRequest r{it->get<std::string>(), ""};
        if (auto m = s.models.find(it.key()); m != s.models.end() && m->is_string())
            r.model = m->get<std::string>();
        out[it.key()] = std::move(r);
    }
    return out;
}

// The thread's usage without the records of stages that only queued (they spent nothing yet; their
// answers are filed with their batch cost).
Json live_usage_of_attempt() {
    // The totals of the summary are kept as they are; only its agent_runs list is filtered.
    llm::UsageSummary summary = llm::get_current_usage_summary();
    Json usage = llm::to_json(summary);
    Json runs = Json::array();
    // Any token or cost in the totals counts as spending, as does any run kept below; with none
    // the function returns null and nothing is filed.
    bool spent = summary.estimated_cost_usd > 0 || summary.prompt_tokens > 0 || summary.completion_tokens > 0;
    if (summary.agent_runs) {
        for (const auto& run : *summary.agent_runs) {
            // A suspended run with zero tokens and zero cost is a stage that was only queued, so
            // it is left out.
            const bool idle = run.status == llm::RUN_SUSPENDED && run.prompt_tokens == 0 &&
                              run.completion_tokens == 0 && run.estimated_cost_usd == 0;
            if (idle) continue;
            runs.push_back(llm::to_json(run));
            spent = true;
        }
    }
    if (!spent) return nullptr;
    usage["agent_runs"] = std::move(runs);
    return usage;
}

// Runs before the job is parked; every failure is logged and swallowed so that the parking still
// goes on.
void file_parked_usage(JobEngine& engine, const std::string& job_id) {
    try {
        const Json usage = live_usage_of_attempt();
        if (usage.is_null()) return;
        auto job = user_store::get_background_job(engine.db_path(), job_id);
        // Without a run or a usage phase name there is no entry to file into, so the live usage
        // stays on the thread.
        if (!job || job->run_id.empty() || job->usage_phase_name.empty()) return;
        user_store::add_phase_usage(engine.db_path(), job->run_id, parked_usage_phase(job->usage_phase_name),
                                    usage);
        // Filed now, so the attempt that resumes starts from nothing and is not counted twice.
        llm::reset_current_usage();
    } catch (const std::exception& e) {
        log()->warn("Could not file the live usage of parked job {}: {}", job_id, e.what());
    }
}

// Files one answer's cost into the run's batch entry, once per handle and request id.
void file_result_cost(const std::string& db, const user_store::BatchSubmission& sub,
                      const provider_batch::BatchItemResult& r) {
    // The cost is billed to the run of the submission's job; when there is no run it is only
    // logged.
    const std::string run_id = user_store::get_job_run_id(db, sub.job_id);
    if (run_id.empty()) {
        log()->warn("Batch result for {} of job {} has no run to bill; its cost ${:.6f} was not recorded.",
                    r.agent, sub.job_id, r.cost_usd);
        return;
    }
    const std::string model = r.priced_model();
    // started_at is the time of filing and duration_ms is the provider's latency. The single
    // models entry repeats the totals, and the record is marked batched with the handle and
    // request id of the answer.
    const Json record = {{"agent", r.agent},
                         {"model", model},
                         {"status", llm::RUN_COMPLETED},
                         {"started_at", core::epoch_seconds(core::clock().now())},
                         {"duration_ms", r.latency_ms},
                         {"prompt_tokens", r.prompt_tokens},
                         {"completion_tokens", r.completion_tokens},
                         {"estimated_cost_usd", r.cost_usd},
                         {"models", Json::array({{{"model", model},
                                                  {"prompt_tokens", r.prompt_tokens},
                                                  {"completion_tokens", r.completion_tokens},
                                                  {"estimated_cost_usd", r.cost_usd}}})},
                         {"batched", true},
                         {"batch_handle", sub.handle},
                         {"custom_id", r.custom_id}};
    user_store::record_batch_agent_usage(db, run_id, record);
}

void fail_batch_job(JobEngine& engine, const user_store::BatchSubmission& sub, const std::string& detail) {
    // The submission is marked failed before the job fails. Users see only BATCH_FAILED_MESSAGE,
    // while the provider's detail goes to the log and into the exception handed to fail_job.
    log()->error("Batch {} for job {} failed: {}", sub.handle, sub.job_id, detail);
    user_store::mark_batch_submission(engine.db_path(), sub.handle, "failed", detail);
    engine.fail_job(sub.job_id, BATCH_FAILED_MESSAGE, nullptr,
                    std::make_exception_ptr(std::runtime_error(detail)));
}

void abandon_batch(JobEngine& engine, const user_store::BatchSubmission& sub, const std::string& state) {
    // A failed cancel is only logged: the submission is marked 'cancelled' either way, with "job
    // <state>" as its note.
    try {
        provider_batch::cancel_batch(sub.handle);
        log()->info("Cancelled batch {} \xE2\x80\x94 job {} is {}.", sub.handle, sub.job_id, state);
    } catch (const std::exception& e) {
        log()->warn("Could not cancel batch {} for {} job {}. ({})", sub.handle, state, sub.job_id, e.what());
    }
    user_store::mark_batch_submission(engine.db_path(), sub.handle, "cancelled", "job " + state);
}

// One submission of the pass; updates the report.
void poll_one(JobEngine& engine, const user_store::BatchSubmission& sub, BatchPollReport& report) {
    const std::string& db = engine.db_path();
    // A job that is missing or terminal has no use for the answers, so its batch is cancelled
    // before the provider is asked anything; "missing" names the first case in the note.
    const auto job_status = user_store::get_background_job_status(db, sub.job_id);
    if (!job_status || user_store::is_terminal(*job_status)) {
        abandon_batch(engine, sub,
                      job_status ? std::string(user_store::job_status_text(*job_status)) : "missing");
        ++report.abandoned;
        return;
    }
    // The poll time is recorded before the provider is asked, so it moves even when the call below
    // fails.
    user_store::touch_batch_submission_poll(db, sub.handle);
    provider_batch::BatchStatus status;
    try {
        // A provider error is counted and the submission stays pending; the next pass asks again.
        status = provider_batch::poll_batch(sub.handle, requests_of(sub));
    } catch (const std::exception& e) {
        log()->warn("Polling batch {} failed; will retry. ({})", sub.handle, e.what());
        ++report.poll_errors;
        return;
    }
    if (!status.ended) {
        ++report.still_queued;
        return;
    }
    if (status.fatal_error) {
        fail_batch_job(engine, sub, *status.fatal_error);
        ++report.failed;
        return;
    }
    // Results are split into usable answers and error texts; an item that failed without a message
    // gets a fixed text.
    std::vector<const provider_batch::BatchItemResult*> good;
    std::vector<std::string> errors;
    for (const auto& r : status.results) {
        if (r.ok()) {
            good.push_back(&r);
        } else {
            errors.push_back(r.error.value_or("batch item returned no text"));
        }
    }
    // The job fails only when every returned item failed, with the errors joined by "; " and cut
    // to 500 characters. An ended batch with no items at all falls through and is marked completed
    // with nothing filed.
    if (good.empty() && !errors.empty()) {
        fail_batch_job(engine, sub, core::utf8::cut(core::utf8::join(errors, "; "), 500));
        ++report.failed;
        return;
    }
    // Each answer becomes its stage's checkpoint and then its cost is filed; a failure on one is
    // logged and the rest are still filed.
    for (const auto* r : good) {
        try {
            user_store::save_step_output(db, sub.job_id, provider_batch::checkpoint_id_for(r->agent),
                                         *r->text);
            file_result_cost(db, sub, *r);
        } catch (const std::exception& e) {
            log()->error("Filing the batch result for {} of job {} failed: {}", r->agent, sub.job_id,
                         e.what());
        }
    }
    if (!errors.empty()) {
        log()->warn(
            "Batch {} returned {} failure(s) alongside {} result(s); the failed stage(s) will re-run on "
            "resume.",
            sub.handle, errors.size(), good.size());
    }
    // Only now: a crash before this line makes the next pass save the same results again (harmless,
    // and their cost is filed once), while marking first would lose them.
    user_store::mark_batch_submission(db, sub.handle, "completed");
    ++report.completed;
    // A job with another submission still pending is not requeued here; the pass that completes
    // its last one does that.
    if (user_store::job_has_pending_batch(db, sub.job_id)) {
        log()->info("Job {} stays parked: another of its batches is still out.", sub.job_id);
        return;
    }
    // The requeue result is only logged: report.requeued is counted and the engine is notified
    // either way.
    const bool requeued = user_store::requeue_background_job(db, sub.job_id, BATCH_REQUEUE_MESSAGE);
    log()->info("Batch {} finished for job {} ({} result(s)); requeued={}.", sub.handle, sub.job_id,
                good.size(), requeued ? "True" : "False");
    ++report.requeued;
    // Tells the engine a job is queued so that a worker can claim it.
    engine.notify_job_queued();
}

}  // namespace

// For a phase whose usage name is "phase2", the parked entry is "phase2-parked".
std::string parked_usage_phase(const std::string& usage_phase_name) {
    return usage_phase_name + "-parked";
}

bool install_batch_gateway(JobEngine& engine, const std::string& job_id, std::string_view model_name) {
    // Returns false with nothing installed for an option that does not queue its stages.
    if (!provider_batch::tier_uses_batch(model_name)) return false;
    // The path is copied because the lambdas keep it after this call returns; each one captures it
    // by value.
    const std::string db = engine.db_path();
    // Called with each submission the gateway makes; writes its row with the stage list and the
    // two maps as JSON.
    auto record = [db](const provider_batch::SubmissionRecord& r) {
        user_store::record_batch_submission(db, r.job_id, r.handle, r.provider, r.agents,
                                            map_json(r.custom_ids), map_json(r.models));
    };
    // Whole entries of the comma-separated list: "sleuth" is not pending because
    // "sleuth_refinement" is.
    auto already_pending = [db](const std::string& job, const std::string& stage) {
        for (const auto& s : user_store::get_job_batch_submissions(db, job, true)) {
            if (names_stage(s, stage)) return true;
        }
        return false;
    };
    // Counts every earlier submission naming the stage for this job, in any state. With
    // MAX_BATCH_SUBMISSIONS_PER_STAGE at 3, two earlier ones let a third go out, while three throw
    // BATCH_FAILED_MESSAGE instead.
    auto before_submit = [db](const std::string& job, const std::string& stage) {
        int earlier = 0;
        for (const auto& s : user_store::get_job_batch_submissions(db, job))
            earlier += names_stage(s, stage) ? 1 : 0;
        if (earlier < MAX_BATCH_SUBMISSIONS_PER_STAGE) return;
        log()->error(
            "Job {}: {} was queued {} time(s) without an answer the run could use; not submitting again.",
            job, stage, earlier);
        throw core::UserFacingError(BATCH_FAILED_MESSAGE);
    };
    llm::set_batch_gateway(
        provider_batch::make_batch_gateway(job_id, record, std::nullopt, already_pending, before_submit));
    return true;
}

void suspend_job_for_batch(JobEngine& engine, const std::string& job_id, const llm::BatchPending& pending,
                           const std::string& phase_label) {
    log()->info("{} job {} suspended on {} waiting for batch {}.", phase_label, job_id, pending.agent(),
                pending.handle());
    // Usage is filed before the cancellation check, so the work of an attempt that is then
    // cancelled is still recorded on the run.
    file_parked_usage(engine, job_id);
    const std::string& db = engine.db_path();
    // A cancellation asked while the stage was being queued ends the job now, so the poller
    // cancels its batch instead of collecting it for a run nobody wants.
    if (engine.job_should_abort(job_id)) {
        log()->info("{} job {} was cancelled while its stage was queued.", phase_label, job_id);
        // The job is ended cancelled instead of parked; the next poll then finds it terminal and
        // cancels its batch.
        engine.cancel_job(job_id);
        return;
    }
    // Re-queued first, then the message logged: a job that is no longer running (a cancellation or
    // failure landed first) must not be set back to 'running'.
    if (!user_store::requeue_background_job(db, job_id, BATCH_WAIT_MESSAGE)) {
        log()->info("Job {} was no longer running when batch {} suspended it; leaving it alone.", job_id,
                    pending.handle());
        return;
    }
    try {
        // The log line is extra: its failure is only warned about, because the job is already
        // parked.
        user_store::append_background_job_log(db, job_id, BATCH_WAIT_MESSAGE);
    } catch (const std::exception& e) {
        log()->warn("Could not log the wait of job {}: {}", job_id, e.what());
    }
}

BatchPollReport poll_batch_submissions(JobEngine& engine) {
    BatchPollReport report;
    const std::string& db = engine.db_path();
    // First and unconditionally: a job between its submission and its re-queue must not look dead.
    try {
        // A failure here is logged and the pass goes on.
        user_store::touch_batch_waiting_jobs(db);
    } catch (const std::exception& e) {
        log()->warn("Could not refresh the heartbeats of batch-waiting jobs: {}", e.what());
    }
    std::vector<user_store::BatchSubmission> pending;
    try {
        // If the list cannot be read, the pass ends with an all-zero report.
        pending = user_store::list_pending_batch_submissions(db);
    } catch (const std::exception& e) {
        log()->error("Listing pending batch submissions failed: {}", e.what());
        return report;
    }
    report.pending = static_cast<int>(pending.size());
    for (const auto& sub : pending) {
        // Rows without a handle or a job id are skipped and counted in no field but pending.
        if (sub.handle.empty() || sub.job_id.empty()) continue;
        try {
            // Each submission's exceptions are caught here, so one bad row cannot stop the rest of
            // the pass.
            poll_one(engine, sub, report);
        } catch (const std::exception& e) {
            log()->error("Batch {} of job {}: {}", sub.handle, sub.job_id, e.what());
        }
    }
    return report;
}

void register_batch_poller(JobEngine& engine) {
    // The report of each pass is discarded; only the log lines show what it did.
    engine.set_batch_poll_hook([](JobEngine& e) { poll_batch_submissions(e); });
}

}  // namespace service
