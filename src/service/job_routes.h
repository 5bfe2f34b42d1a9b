// service/job_routes.h — the job endpoints (read, cancel, downloaded, event stream) and the
// administrator's VACUUM, plus starting the job workers of the service.
#pragma once

namespace http {
class App;
}

namespace service {

struct ServiceContext;

// GET /api/jobs/{job_id}, POST /api/jobs/{job_id}/cancel, POST /api/jobs/{job_id}/downloaded,
// GET /api/jobs/{job_id}/stream, POST /api/admin/vacuum_database, GET /api/admin/vacuum_database/last.
void register_job_routes(http::App& web, ServiceContext& ctx);

// Installs the process's job engine for the context's store (once; a later call for the same
// store reuses it) and starts its workers. Called when the server starts and by every endpoint
// that creates a job.
void start_job_workers(ServiceContext& ctx);

}  // namespace service
