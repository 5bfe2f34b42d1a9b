// service/analysis_routes.h — "My Analyses" and the research notebook endpoints, and the follow-up
// research pass they start.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace http {
class App;
}

namespace service {

struct ServiceContext;

// GET/DELETE /api/my-analyses[/{run_id}], POST /api/my-analyses/{run_id}/triage,
// GET /api/research-tasks/notebook, GET /api/research-tasks/run/{run_id},
// PATCH /api/research-tasks/{task_id}, POST /api/research-tasks/{task_id}/execute,
// POST /api/research-tasks/run/{run_id}/rerun.
void register_analysis_routes(http::App& web, ServiceContext& ctx);

// The payload of a follow-up phase-2 pass over a run's saved context: the evidence gathered so far
// and the user's extra text as prior research, phase 1 reused (routing, audit and context do not run
// again), the model from the request, else the saved one, else the default.
core::Json follow_up_payload(const core::Json& context, const std::string& evidence_summary,
                             const std::string& extra_prior_research, const std::string& model_name,
                             const std::string& old_run_id);

}  // namespace service
