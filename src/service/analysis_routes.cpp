// service/analysis_routes.cpp — "My Analyses" (saved analyses, one analysis with its report, tasks
// and usage, deletion, triage) and the research notebook (open tasks, status and notes, running a
// task again, the follow-up research pass).
//
// Other users' items answer 404, never 403, so that their existence does not leak; administrators
// pass every ownership check; an item without an owner is open to every signed-in user.
#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "findings/research_executors.h"
#include "http/app.h"
#include "research/models.h"
#include "research/workflow_definitions.h"
#include "service/ai_options.h"
#include "service/analysis_routes.h"
#include "service/auth.h"
#include "service/body_limits.h"
#include "service/context.h"
#include "service/job_engine.h"
#include "service/job_routes.h"
#include "service/provider_keys.h"
#include "service/research_jobs.h"
#include "service/routes.h"
#include "store/jobs.h"
#include "store/reports.h"
#include "store/usage.h"

namespace service {

namespace {

using core::Json;

auto log() {
    return core::logger("service");
}

// Whether the stored owner (null = nobody) lets the user in.
bool owner_passes(const Json& owner, const user_store::User& user) {
    // Admins pass every check and a null owner lets every signed-in user in; otherwise the owner
    // must be an integer equal to the user's id. For example, owner 7 passes user 7, but an owner
    // stored as the string "7" passes nobody except admins.
    return user.is_admin || owner.is_null() ||
           (owner.is_number_integer() && owner.get<std::int64_t>() == user.id);
}

// Returns the saved final report only when it is an object and the caller passes the owner check.
// A missing report and another user's report both raise the same 404, so the answer does not tell
// them apart.
Json owned_report(ServiceContext& ctx, const std::string& run_id, const user_store::User& user) {
    Json report = user_store::get_final_report(ctx.db_path, run_id);
    if (!report.is_object() || !owner_passes(report.value("user_id", Json()), user)) {
        throw core::HttpError(404, "Analysis not found.");
    }
    return report;
}

Json owned_task(ServiceContext& ctx, const std::string& task_id_text, const user_store::User& user) {
    std::int64_t id = 0;
    // The path text must be a whole integer. std::stoll throws on non-numeric or out-of-range
    // text, and the used-length check rejects trailing characters. So "12" parses, while "12abc"
    // and "abc" both answer 422. Leading whitespace is still accepted by stoll.
    try {
        std::size_t used = 0;
        id = std::stoll(task_id_text, &used);
        if (used != task_id_text.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
        throw core::HttpError(422, "task_id must be an integer.");
    }
    // The task lookup and the 404 rule work as in owned_report, so a missing task and another
    // user's task look the same.
    Json task = user_store::get_research_task(ctx.db_path, id);
    if (!task.is_object() || !owner_passes(task.value("user_id", Json()), user)) {
        throw core::HttpError(404, "Task not found.");
    }
    return task;
}

// The run's saved context when the user may see the run (null when the run has none).
Json owned_run_context(ServiceContext& ctx, const std::string& run_id, const user_store::User& user) {
    // A missing context comes back as it is (not an object) and is not refused, so each caller
    // decides what "no context" means. Only a present context owned by someone else raises 404.
    Json context = user_store::get_research_run_context(ctx.db_path, run_id);
    if (context.is_object() && !owner_passes(context.value("user_id", Json()), user)) {
        throw core::HttpError(404, "Run not found.");
    }
    return context;
}

// A missing key, a null or a non-string value all give the empty string, so callers treat absent
// and wrongly typed fields alike.
std::string text_field(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

core::Json follow_up_payload(const core::Json& context, const std::string& evidence_summary,
                             const std::string& extra_prior_research, const std::string& model_name,
                             const std::string& old_run_id) {
    std::string workflow_id = core::utf8::trimmed(text_field(context, "workflow_id"));
    // A saved workflow id that parse_workflow_type does not accept is replaced by the
    // full-research id.
    if (!research::parse_workflow_type(workflow_id)) {
        workflow_id = std::string(research::to_string(research::ResearchWorkflowType::FULL_RESEARCH));
    }
    std::string prior;
    // The trimmed evidence summary comes first, then the user's extra text, joined by one blank
    // line. Empty parts are skipped so no stray separator appears: evidence "A" with extra ""
    // gives "A", and both present give "A\n\nB".
    for (const std::string& part :
         {core::utf8::trimmed(evidence_summary), core::utf8::trimmed(extra_prior_research)}) {
        if (part.empty()) continue;
        if (!prior.empty()) prior += "\n\n";
        prior += part;
    }
    // Model order of choice: the request's name, then the model the run was saved with, then a
    // fixed fallback name.
    std::string model = core::utf8::trimmed(model_name);
    if (model.empty()) model = core::utf8::trimmed(text_field(context, "selected_model"));
    if (model.empty()) model = "gemini-3-flash-preview";
    std::string output_format = core::utf8::trimmed(text_field(context, "output_format"));
    if (output_format.empty()) output_format = "HTML";
    // Phase 1 is rebuilt from the saved auditor timeline and contextualist report, with a fixed
    // goal category, no interrogator questions, no agent prompts and no user answers.
    // Interrogation is switched off, and rerun_of_run_id ties the new pass to the old run.
    return Json{
        {"user_input", text_field(context, "user_input")},
        {"model_name", model},
        {"output_format", output_format},
        {"include_interrogation", false},
        {"workflow_id", workflow_id},
        {"phase1_response",
         {{"goal_category", "dead_end"},
          {"auditor_timeline", text_field(context, "auditor_timeline")},
          {"contextualist_report", text_field(context, "contextualist_report")},
          {"interrogator_questions", ""},
          {"agent_prompts", Json::array()}}},
        {"user_answers", ""},
        {"prior_research", prior},
        {"family_data", text_field(context, "family_data")},
        {"rerun_of_run_id", old_run_id},
    };
}

namespace {

http::Response list_analyses(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    Json analyses = user_store::list_user_analyses(ctx.db_path, user.id);
    // A failed run says whether its job can still be resumed, so the list can offer it.
    for (Json& entry : analyses) {
        const std::string job_id = text_field(entry, "job_id");
        if (text_field(entry, "status") != "failed" || job_id.empty()) continue;
        const auto job = user_store::get_background_job(ctx.db_path, job_id);
        entry["resumable"] = job && ctx.jobs->resumable(*job);
    }
    return http::Response::json({{"analyses", analyses}});
}

http::Response get_analysis(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const std::string run_id = req.path_param("run_id");
    // Ownership is judged on the final report, so a run with a usage row but no report answers
    // 404. Without a usage row, the cost and token fields fall back to 0 and api_usage to {}.
    // Triage decisions are read for the caller's id, not the report owner's.
    const Json saved = owned_report(ctx, run_id, user);
    const Json usage = user_store::get_usage_run_by_run_id(ctx.db_path, run_id);
    const auto usage_value = [&](const char* key) {
        return usage.is_object() ? usage.value(key, Json(0)) : Json(0);
    };
    Json report = saved.value("report", Json());
    return http::Response::json({
        {"run_id", run_id},
        {"focus_person_name", text_field(saved, "focus_person_name")},
        {"prompt_text", text_field(saved, "prompt_text")},
        {"selected_model", text_field(saved, "selected_model")},
        {"workflow_id", text_field(saved, "workflow_id")},
        {"created_at", saved.value("created_at", Json(0))},
        {"report", report.is_object() ? report : Json::object()},
        {"tasks", user_store::list_research_tasks_for_run(ctx.db_path, run_id)},
        {"api_usage", usage.is_object() ? usage.value("api_usage", Json::object()) : Json::object()},
        {"total_cost_usd", usage_value("total_cost_usd")},
        {"prompt_tokens", usage_value("prompt_tokens")},
        {"completion_tokens", usage_value("completion_tokens")},
        {"triage", user_store::list_triage_decisions(ctx.db_path, user.id, run_id)},
    });
}

http::Response delete_analysis(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const std::string run_id = req.path_param("run_id");
    // There are two paths. When a final report exists, the report and its tasks go after the owner
    // check. Otherwise only the usage row of a failed run may be removed.
    if (user_store::get_final_report(ctx.db_path, run_id).is_object()) {
        // Called only so that it throws 404 for another user's report; the returned report is not
        // needed.
        owned_report(ctx, run_id, user);
        const Json removed = user_store::delete_final_report_and_tasks(ctx.db_path, run_id);
        log()->info("User {} deleted analysis run {} (removed: {})", user.id, run_id, removed.dump());
        return http::Response::json({{"run_id", run_id}, {"removed", removed}});
    }
    // A failed run has no other trace the user could clean up than its usage row.
    const Json usage = user_store::get_usage_run_by_run_id(ctx.db_path, run_id);
    if (!usage.is_object() || !owner_passes(usage.value("user_id", Json()), user) ||
        core::utf8::lower(text_field(usage, "status")) != "failed") {
        throw core::HttpError(404, "Analysis not found.");
    }
    user_store::delete_usage_run(ctx.db_path, run_id);
    // The counts are fixed because this path deletes exactly one usage row and nothing else.
    return http::Response::json(
        {{"run_id", run_id},
         {"removed",
          {{"final_reports", 0}, {"research_tasks", 0}, {"research_run_context", 0}, {"usage_runs", 1}}}});
}

http::Response triage_item(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const std::string run_id = req.path_param("run_id");
    // The owner check runs before the body is touched; its result is discarded.
    owned_report(ctx, run_id, user);
    const Json& body = req.json();
    Json stored;
    try {
        // The three fields are declared as required strings in the route's BodySpec. An
        // InvalidArgument from the store, such as a value it does not accept, becomes a 400
        // carrying its message.
        stored = user_store::set_triage_decision(ctx.db_path, user.id, run_id, body.at("item_type"),
                                                 body.at("item_id"), body.at("decision"));
    } catch (const core::InvalidArgument& e) {
        throw core::HttpError(400, e.what());
    }
    stored["ok"] = true;
    return http::Response::json(stored);
}

http::Response get_notebook(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    Json tasks = user_store::list_open_research_tasks_for_user(ctx.db_path, user.id);
    // Which person and question each task's analysis is about: tasks of two runs look alike.
    std::vector<std::string> run_ids;
    // A task without a run id adds an empty string, and tasks of the same run repeat its id; the
    // list is passed on as it is.
    for (const Json& t : tasks) run_ids.push_back(text_field(t, "run_id"));
    return http::Response::json(
        {{"tasks", tasks}, {"analyses", user_store::get_analysis_headers(ctx.db_path, run_ids)}});
}

http::Response list_run_tasks(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const std::string run_id = req.path_param("run_id");
    const Json context = owned_run_context(ctx, run_id, user);
    Json tasks = user_store::list_research_tasks_for_run(ctx.db_path, run_id);
    // With no saved context, owned_run_context does not refuse, so non-admins keep only rows whose
    // user_id equals theirs. Unlike owner_passes, rows with a null owner are dropped here.
    if (!context.is_object() && !user.is_admin) {
        // Without a saved context the run cannot be tied to one owner: only the caller's rows.
        Json own = Json::array();
        for (auto& t : tasks) {
            if (t.value("user_id", Json()) == Json(user.id)) own.push_back(std::move(t));
        }
        tasks = std::move(own);
    }
    return http::Response::json({{"run_id", run_id}, {"tasks", tasks}});
}

http::Response update_task(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const Json task = owned_task(ctx, req.path_param("task_id"), user);
    const std::int64_t id = task.at("id").get<std::int64_t>();
    const Json& body = req.json();
    // A null or blank status keeps the task's current one. A non-empty status is trimmed first ("
    // done " becomes "done") and must be listed in RESEARCH_TASK_STATUSES, else the request gets a
    // 400.
    std::string status =
        body.at("status").is_string() ? core::utf8::trimmed(body.at("status").get<std::string>()) : "";
    if (status.empty()) {
        status = text_field(task, "status");
    } else if (std::find(user_store::RESEARCH_TASK_STATUSES.begin(), user_store::RESEARCH_TASK_STATUSES.end(),
                         status) == user_store::RESEARCH_TASK_STATUSES.end()) {
        throw core::HttpError(400, "Unknown status: " + core::utf8::quoted(status));
    }
    std::optional<std::string> notes;
    // Notes change only when user_notes is a string; null leaves them untouched through
    // std::nullopt.
    if (body.at("user_notes").is_string()) notes = body.at("user_notes").get<std::string>();
    user_store::update_research_task_status(ctx.db_path, id, status, std::nullopt, notes);
    // The row is read back after the update, so the response shows what was stored.
    return http::Response::json({{"task", user_store::get_research_task(ctx.db_path, id)}});
}

http::Response execute_task(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const Json task = owned_task(ctx, req.path_param("task_id"), user);
    const std::int64_t id = task.at("id").get<std::int64_t>();
    const std::string kind = text_field(task, "task_kind");
    // Only task kinds with a registered executor may run; any other kind gets a 400 before the
    // task is touched.
    if (!research_executors::has_executor(kind)) {
        throw core::HttpError(400,
                              "Task kind " + core::utf8::quoted(kind) + " cannot be executed automatically.");
    }
    // Resets the task to pending with an empty object and an empty string for the other fields
    // passed, leaving notes unchanged. Then execute_task_now runs it and the response carries its
    // evidence, or {} when it returns none.
    user_store::update_research_task_status(ctx.db_path, id, "pending", Json::object(), std::nullopt, "");
    const auto evidence = research_executors::execute_task_now(ctx.db_path, id);
    return http::Response::json({{"task", user_store::get_research_task(ctx.db_path, id)},
                                 {"evidence", evidence ? *evidence : Json::object()}});
}

http::Response rerun_with_evidence(http::Request& req, ServiceContext& ctx) {
    // Workers are started first, ahead of the user and lockout gates.
    start_job_workers(ctx);
    // require_work_user adds the lockout and desktop-only gates to the login check, unlike the
    // other handlers here.
    const auto user = require_work_user(req, ctx);
    const std::string run_id = req.path_param("run_id");
    const Json context = owned_run_context(ctx, run_id, user);
    // A follow-up pass needs the saved context, so its absence is a 404 here, unlike in
    // list_run_tasks.
    if (!context.is_object()) throw core::HttpError(404, "No saved context for this run.");
    const Json& body = req.json();
    const auto body_text = [&](const char* key) {
        return body.at(key).is_string() ? body.at(key).get<std::string>() : std::string();
    };
    // An empty option keeps the run's own; a named one must exist.
    const std::string model = core::utf8::trim(body_text("model_name")).empty()
                                  ? std::string()
                                  : checked_ai_option(body_text("model_name"));
    Json payload = follow_up_payload(context, user_store::aggregate_evidence_for_run(ctx.db_path, run_id),
                                     body_text("extra_prior_research"), model, run_id);
    // Keys are checked for the model actually resolved: request, saved or fallback. The check
    // comes before create_usage_run, so if it throws, no new usage row exists yet.
    require_provider_keys(payload["model_name"].get<std::string>());
    // The label comes from the parsed workflow, with full research when the id does not parse.
    const auto workflow = research::parse_workflow_type(payload["workflow_id"].get<std::string>())
                              .value_or(research::ResearchWorkflowType::FULL_RESEARCH);
    const std::string new_run = user_store::create_usage_run(
        ctx.db_path, user.id, "research", payload["workflow_id"].get<std::string>(),
        std::string(research::get_research_workflow_meta(workflow).label),
        payload["model_name"].get<std::string>(), payload["output_format"].get<std::string>(),
        payload["user_input"].get<std::string>(), false);
    // The follow-up report is about the same person as the report it builds on.
    const Json old_report = user_store::get_final_report(ctx.db_path, run_id);
    const std::string person = old_report.is_object() ? text_field(old_report, "focus_person_name") : "";
    // The focus person is stored on the new usage row even when it is empty, but it is added to
    // the payload only when non-empty.
    user_store::set_usage_run_focus_person(ctx.db_path, new_run, person);
    if (!person.empty()) payload["focus_person_name"] = person;
    const std::string job_id = submit_phase2_job(ctx, payload, user.id, new_run);
    // The response links the new run and its job to the run it follows up.
    return http::Response::json({{"job_id", job_id}, {"run_id", new_run}, {"rerun_of", run_id}});
}

}  // namespace

void register_analysis_routes(http::App& web, ServiceContext& ctx) {
    web.get("/api/my-analyses", bind_handler(ctx, list_analyses));
    web.get("/api/my-analyses/{run_id}", bind_handler(ctx, get_analysis));
    web.del("/api/my-analyses/{run_id}", bind_handler(ctx, delete_analysis));
    // Only routes that read a body declare a BodySpec. The rerun route also takes the research
    // body size and JSON limits.
    web.post("/api/my-analyses/{run_id}/triage",
             http::BodySpec()
                 .required("item_type", http::FieldType::STRING)
                 .required("item_id", http::FieldType::STRING)
                 .required("decision", http::FieldType::STRING),
             bind_handler(ctx, triage_item));
    web.get("/api/research-tasks/notebook", bind_handler(ctx, get_notebook));
    web.get("/api/research-tasks/run/{run_id}", bind_handler(ctx, list_run_tasks));
    web.patch("/api/research-tasks/{task_id}",
              http::BodySpec()
                  .nullable("status", http::FieldType::STRING)
                  .nullable("user_notes", http::FieldType::STRING),
              bind_handler(ctx, update_task));
    web.post("/api/research-tasks/{task_id}/execute", bind_handler(ctx, execute_task));
    web.post("/api/research-tasks/run/{run_id}/rerun",
             http::BodySpec()
                 .nullable("model_name", http::FieldType::STRING)
                 .nullable("extra_prior_research", http::FieldType::STRING)
                 .max_bytes(RESEARCH_BODY_BYTES)
                 .json_limits(RESEARCH_JSON_LIMITS),
             bind_handler(ctx, rerun_with_evidence));
}

}  // namespace service
