// service/research_jobs.h — the research phases as the job engine knows them: their labels, what
// a completed job means for its usage run, and when a failed job can be resumed.
#pragma once

namespace service {

class JobEngine;

inline constexpr const char* PHASE1 = "phase1";
inline constexpr const char* PHASE2 = "phase2";
inline constexpr const char* PHASE1_LABEL = "Phase 1 analysis";
inline constexpr const char* PHASE2_LABEL = "Phase 2 analysis";

// Registers phase 1 (a completed job leaves its usage run "phase1_completed") and phase 2 (a failed
// job whose payload carries phase 1's answer can be resumed without checkpoints). Their runners
// are set by the research pipeline when it is present.
void register_research_phases(JobEngine& engine);

}  // namespace service
