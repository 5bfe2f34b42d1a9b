// service/research_jobs.h — the research phases as the job engine knows them: their step lists,
// payloads and input fingerprints, the runners the workers execute, and submitting a job.
//
// A research run has two background jobs tied by one run id: phase 1 (router, auditor, context,
// questions) and phase 2 (hypotheses, review, links, tasks, summary). The runners rebuild the
// research request from the job's payload, run the pipeline with the job's saved checkpoints, and
// after phase 2 store the report, the run's context and its task cards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "research/models.h"
#include "store/jobs.h"

namespace service {

class JobEngine;
struct ServiceContext;

inline constexpr const char* PHASE1 = "phase1";
inline constexpr const char* PHASE2 = "phase2";
inline constexpr const char* PHASE1_LABEL = "Phase 1 analysis";
inline constexpr const char* PHASE2_LABEL = "Phase 2 analysis";

// Registers phase 1 (a completed job leaves its usage run "phase1_completed") and phase 2 (a failed
// job whose payload carries phase 1's answer can be resumed without checkpoints) with their runners.
void register_research_phases(JobEngine& engine);

// The steps a job shows. Phase 1: router and auditor only when the workflow has no contextualist,
// else also contextualist and interrogator (the latter 'skipped' unless asked for and supported).
// Phase 2: sleuth and link tester only when the workflow has no skeptic, else also skeptic and
// synthesis.
std::vector<user_store::JobStep> phase1_job_steps(research::ResearchWorkflowType workflow,
                                                  bool include_interrogation);
std::vector<user_store::JobStep> phase2_job_steps(research::ResearchWorkflowType workflow);

// The inputs hashed into a job's fingerprint, taken from its payload.
core::Json phase1_canonical_inputs(const core::Json& payload);
core::Json phase2_canonical_inputs(const core::Json& payload);

// Queues a job for a payload (steps from its workflow and interrogation choice), stores the
// fingerprint of its canonical inputs and makes sure the workers run. Returns the job id. The
// payload is stored as given; phase 2 reads `family_data` from it when present (the evidence
// rerun of a stored report sends it). Every phase-2 job of the service is queued here.
std::string submit_phase1_job(ServiceContext& ctx, const core::Json& payload, std::int64_t user_id,
                              const std::string& run_id);
std::string submit_phase2_job(ServiceContext& ctx, const core::Json& payload, std::int64_t user_id,
                              const std::string& run_id);

// The phase-2 payload key that carries phase 1's family data for the run's saved context.
inline constexpr const char* PHASE1_FAMILY_DATA_KEY = "phase1_family_data";

// The family data phase 1 of a run worked on (attachments merged, as its agents read it), taken
// from the run's latest completed phase-1 job of that owner; "" when there is none. The phase-2
// request carries no family data, yet the run keeps it: tree searches and the follow-up pass read
// it from the run's saved context.
std::string phase1_family_data_for_run(const std::string& db_path, const std::string& run_id,
                                       std::optional<std::int64_t> owner);

// Whether a job's payload carries phase 1's result (a phase-2 job that failed before any stage
// finished can still be resumed from it).
bool carries_phase1_result(const user_store::JobRow& job);

// Whether an AI option sends its expensive stages to the providers' overnight queues.
bool uses_provider_batches(std::string_view model_name);

// The job bodies for 'phase1' and 'phase2'.
void run_phase1_job(JobEngine& engine, const user_store::JobRow& job);
void run_phase2_job(JobEngine& engine, const user_store::JobRow& job);

// Adds the transcription costs the attachment records carry to the current thread's usage and
// agent runs; numbers that are missing, not numbers, negative or not finite count as 0. Returns
// how many agent runs were merged.
std::size_t merge_attachment_costs(const core::Json& attached_documents);

}  // namespace service
