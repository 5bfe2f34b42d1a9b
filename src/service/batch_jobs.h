// service/batch_jobs.h — queued (batch) jobs: the overnight tier at half price.
//
// A job of an AI option that queues its stages runs with the provider batch gateway on its thread.
// When a stage is handed to a provider queue the job is parked: back to 'queued' with the wait
// message, its worker freed, not claimable while a submission of it is pending. The poller, run by
// idle workers every BATCH_POLL_SECONDS, asks the providers about every pending submission, files
// finished answers as the stages' checkpoints and their half-price cost into the run's usage, marks
// the submission, and so makes the job claimable again; the phase runner then resumes it through
// the ordinary checkpoints. The batch_submissions table is the whole memory of what a run waits
// on, so a restart loses nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace llm {
class BatchPending;
}

namespace service {

class JobEngine;

inline constexpr const char* BATCH_REQUEUE_MESSAGE =
    "The AI service finished this stage \xE2\x80\x94 picking the analysis back up.";
inline constexpr const char* BATCH_FAILED_MESSAGE =
    "Something went wrong with the AI service while this analysis was queued. Nothing was lost \xE2\x80\x94 "
    "please try running it again.";
inline constexpr const char* BATCH_REFUSED_MESSAGE =
    "The AI service wouldn't accept this analysis for its overnight queue. Nothing was used up \xE2\x80\x94 "
    "please try running it again, or pick a different care level.";
// The usage-run entry that collects the costs of answers that came back from a batch.
inline constexpr const char* BATCH_USAGE_PHASE = "phase2-batch";
// A stage submitted this many times for one job is not submitted again: the job fails instead of
// paying for the same stage without end.
inline constexpr int MAX_BATCH_SUBMISSIONS_PER_STAGE = 3;

// The usage-run entry that keeps the live work of a phase's attempts that parked.
std::string parked_usage_phase(const std::string& usage_phase_name);

// Installs the batch gateway on the current thread when the AI option queues its stages; returns
// whether it did. The phase runner's hooks scope removes it.
bool install_batch_gateway(JobEngine& engine, const std::string& job_id, std::string_view model_name);

// The phase raised the batch-pending signal: files the attempt's live work into the run's usage and
// parks the job (or, when its cancellation was asked meanwhile, ends it cancelled).
void suspend_job_for_batch(JobEngine& engine, const std::string& job_id, const llm::BatchPending& pending,
                           const std::string& phase_label);

// What one poll did.
struct BatchPollReport {
    int pending = 0;       // submissions listed
    int still_queued = 0;  // asked about, not ended
    int completed = 0;     // results filed, submission 'completed'
    int failed = 0;        // fatal or every result failed: job failed
    int abandoned = 0;     // job gone or ended: batch cancelled
    int poll_errors = 0;   // the provider could not be asked; retried next pass
    int requeued = 0;      // jobs that can resume
};
// One pass over every pending submission (the worker loop's batch poll).
BatchPollReport poll_batch_submissions(JobEngine& engine);

// Sets the engine's batch poll to poll_batch_submissions.
void register_batch_poller(JobEngine& engine);

}  // namespace service
