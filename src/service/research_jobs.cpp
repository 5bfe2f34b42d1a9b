// service/research_jobs.cpp — registering the research phases on a job engine.
#include "service/research_jobs.h"

#include "service/job_engine.h"

namespace service {

namespace {

bool phase1_result_present(const user_store::JobRow& job) {
    auto it = job.payload.find("phase1_response");
    if (it == job.payload.end() || it->is_null()) return false;
    return !((it->is_object() || it->is_array() || it->is_string()) && it->empty());
}

}  // namespace

void register_research_phases(JobEngine& engine) {
    engine.register_phase(PHASE1, {.completed_run_status = "phase1_completed"});
    engine.register_phase(PHASE2, {.resumable_without_checkpoints = phase1_result_present});
}

}  // namespace service
