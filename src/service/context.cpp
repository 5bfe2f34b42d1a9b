// service/context.cpp — the service context and the in-memory state it owns.
#include "service/context.h"

#include "mail/mail_queue.h"

#include "service/beta_programme.h"
#include "service/database_reference.h"
#include "service/gedcom_sessions.h"
#include "service/general_ai_guard.h"
#include "service/job_engine.h"
#include "service/rate_limit.h"
#include "service/research_jobs.h"
#include "service/stream_slots.h"

namespace service {

// Builds each piece of the service's long-lived state from the settings and stops the job engine
// when the context is destroyed. Members are initialised in their header order, so db_path is
// filled before the job engine's configuration reads it.
ServiceContext::ServiceContext(ServiceSettings s)
    : settings(std::move(s)),
      db_path(settings.db_path.string()),
      rate_limits(std::make_unique<RateLimiter>()),
      join_requests(std::make_unique<JoinRequestRate>()),
      gedcom_sessions(std::make_unique<GedcomSessionCache>(settings.gedcom_session_max_concurrent)),
      database_reference(
          std::make_unique<DatabaseReferenceCache>(settings.prompts_dir / "database_reference.txt")),
      mail(std::make_unique<email_service::MailQueue>()),
      general_ai(std::make_unique<GeneralAiGuard>()),
      jobs(std::make_shared<JobEngine>(job_engine_config(db_path, settings))),
      streams(std::make_shared<StreamSlots>()) {
    // Registering in the constructor means every phase exists before any worker can be started on
    // this engine.
    register_research_phases(*jobs);
}

ServiceContext::~ServiceContext() {
    // The stop happens in the destructor body, so it runs before any member is destroyed.
    jobs->stop();
}

}  // namespace service
