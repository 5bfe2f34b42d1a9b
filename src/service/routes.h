// service/routes.h — the endpoint groups of the web application that this module registers, and
// the JSON shapes they share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "http/app.h"
#include "store/users.h"

namespace service {

struct ServiceContext;

// A route handler bound to the service context: endpoint groups write each endpoint as a named
// function Response(Request&, ServiceContext&) and register bind_handler(ctx, that_function).
inline http::Handler bind_handler(ServiceContext& ctx,
                                  http::Response (*handler)(http::Request&, ServiceContext&)) {
    return [&ctx, handler](http::Request& req) { return handler(req, ctx); };
}

// Health, landing page, downloads, session, public settings, client configuration, cost
// averages, repository reference, issues, workflows, the two administrator settings.
void register_core_routes(http::App& web, ServiceContext& ctx);
// Sign-up, recovery, sign-in, new code, sign-out.
void register_account_routes(http::App& web, ServiceContext& ctx);
// GEDCOM upload and person details.
void register_upload_routes(http::App& web, ServiceContext& ctx);
// Research runs: both phases as jobs or synchronously, resuming a failed phase, attachments.
void register_research_routes(http::App& web, ServiceContext& ctx);
// The general AI relay (/api/ai/...) and its administrator switch, usage list and budgets.
void register_general_ai_routes(http::App& web, ServiceContext& ctx);
// The tier judge panel and the comparison of two runs (/api/admin/judgeable-runs,
// /api/admin/judge_tiers, /api/admin/compare_runs).
void register_judge_routes(http::App& web, ServiceContext& ctx);
// The administrators' console (/api/admin/...: dashboard, settings, accounts, usage, reports, model
// matrix, news, releases, backup and restore, beta requests, problem reports, feedback queues) and
// the public news and releases lists.
void register_admin_routes(http::App& web, ServiceContext& ctx);
// Join requests from the program, problem reports with screenshots and comments, feature and
// research feedback, the survey, and the interface's error reports.
void register_feedback_routes(http::App& web, ServiceContext& ctx);
// On the outer application (outside any secret prefix): /beta, /beta-thanks and the public join form.
void register_beta_outer_routes(http::App& outer, ServiceContext& ctx);

// The account as the interface sees it (with today's quota use and relay spend).
core::Json user_payload(ServiceContext& ctx, const user_store::User& user);
// The same from what was read already: `usage` as user_store::get_daily_prompt_usage_breakdown
// answers, and today's relay spend.
core::Json user_payload(const user_store::User& user, const core::Json& usage, double general_ai_spent_today);

// The banner and lock-out settings every client may read.
core::Json public_settings(const std::string& db_path);

// Display names of the AI options, keyed by the id clients send as `model_name`.
core::Json tier_labels();
// The same table as (id, label) pairs in the order the interface lists the options.
const std::vector<std::pair<std::string, std::string>>& tier_label_table();

}  // namespace service
