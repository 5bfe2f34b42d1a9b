// service/judge_routes.cpp — which AI option is worth it: the administrators' tier judge panel over
// saved reports, and the comparison of two runs' reviews, open to the runs' owner.
//
// The judging answers when the whole panel has scored every run (one run after another, the judges
// of a run side by side); its model calls are charged to no account.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "findings/corroboration.h"
#include "findings/tier_judge.h"
#include "http/app.h"
#include "service/auth.h"
#include "service/context.h"
#include "service/routes.h"
#include "store/reports.h"
#include "store/usage.h"

namespace service {

namespace {

using core::Json;

// The limit passed to list_judgeable_runs, so one listing returns at most 150 runs.
constexpr int JUDGEABLE_RUNS_LIMIT = 150;

// Returns "" when the value is not an object, lacks the key, or holds a non-string, so callers
// only test for emptiness.
std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ['a', 'b'], the way the refusal lists the run ids it could not find.
std::string quoted_list(const std::vector<std::string>& items) {
    // Joins the quoted items with ", " inside brackets; an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += core::utf8::quoted(items[i]);
    }
    return out + "]";
}

// A null value gives an empty list (judge_models may be null). Any non-string element is refused
// with 422 naming the field.
std::vector<std::string> text_list(const Json& value, const char* field) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    for (const auto& item : value) {
        if (!item.is_string()) throw core::HttpError(422, std::string(field) + " must be a list of texts.");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// GET /api/admin/judgeable-runs
http::Response judgeable_runs(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    // Without a `prefix` query the listing is filtered by "".
    const Json runs =
        user_store::list_judgeable_runs(ctx.db_path, req.query_or("prefix", ""), JUDGEABLE_RUNS_LIMIT);
    return http::Response::json({{"runs", runs}, {"count", runs.size()}});
}

// POST /api/admin/judge_tiers
http::Response judge_tiers(http::Request& req, ServiceContext& ctx) {
    require_admin(req, ctx);
    const Json& body = req.json();
    const std::vector<std::string> run_ids = text_list(body.at("run_ids"), "run_ids");
    const std::vector<std::string> judge_models = text_list(body.at("judge_models"), "judge_models");
    // An empty run_ids array passes the body check and is refused here with 400.
    if (run_ids.empty()) throw core::HttpError(400, "Provide at least one run_id to judge.");

    const Json labels = tier_labels();
    struct Saved {
        std::string run_id;
        Json row;
    };
    std::vector<Saved> saved;
    std::vector<std::string> missing;
    // Ids without a saved, non-empty object report go to `missing` and are skipped. Ids are not
    // deduplicated: an id given twice is judged twice.
    for (const auto& id : run_ids) {
        Json row = user_store::get_final_report(ctx.db_path, id);
        const Json report = row.is_object() ? row.value("report", Json()) : Json();
        if (!report.is_object() || report.empty()) {
            missing.push_back(id);
            continue;
        }
        saved.push_back({id, std::move(row)});
    }
    // The request fails only when no id is judgeable (404 listing all of them); otherwise the
    // missing ids come back in missing_run_ids.
    if (saved.empty()) {
        throw core::HttpError(
            404, "No judgeable reports found for the given run_ids. Missing: " + quoted_list(missing));
    }

    std::vector<tier_judge::RunToJudge> runs;
    std::vector<std::string> hidden;
    // Labels are gathered in a pass of their own so that `hidden` holds every run's label and tier
    // label before any content is extracted; each run's content is extracted with all runs'
    // labels, not only those of earlier runs.
    for (const auto& s : saved) {
        tier_judge::RunToJudge r;
        r.run_id = s.run_id;
        r.label = text_field(s.row, "selected_model");
        // A run without selected_model is labelled "unknown-tier".
        if (r.label.empty()) r.label = "unknown-tier";
        // The label table maps the model id to its tier label; an id not in the table serves as
        // its own tier label.
        r.tier_label = labels.contains(r.label) ? labels.at(r.label).get<std::string>() : r.label;
        hidden.push_back(r.label);
        hidden.push_back(r.tier_label);
        runs.push_back(std::move(r));
    }
    // runs[i] was built from saved[i] above, so the two vectors line up by index.
    for (std::size_t i = 0; i < saved.size(); ++i) {
        const Json& report = saved[i].row.at("report");
        tier_judge::RunToJudge& r = runs[i];
        r.content = tier_judge::extract_judgeable_content(report, hidden);
        r.metrics = tier_judge::extract_objective_metrics(report);
        const Json usage = user_store::get_usage_run_by_run_id(ctx.db_path, r.run_id);
        // The cost is set only when the run's usage row has a numeric total_cost_usd; otherwise
        // r.cost_usd keeps its default.
        if (usage.is_object() && usage.value("total_cost_usd", Json()).is_number())
            r.cost_usd = usage.at("total_cost_usd").get<double>();
        r.focus_person = text_field(saved[i].row, "focus_person_name");
    }

    Json comparison;
    try {
        tier_judge::Options options;
        // `i` is zero-based, so the log reads "run 1 of n" for the first run.
        options.on_run = [](std::size_t i, std::size_t n, const tier_judge::RunToJudge& run) {
            core::logger("tier_judge")
                ->info("Judging run {} of {} ({}, {})", i + 1, n, run.run_id, run.label);
        };
        comparison = tier_judge::compare_tiers(runs, judge_models, options);
    } catch (const std::exception& e) {
        // Any exception from the panel becomes a 500 naming the exception's type and its quoted
        // message.
        throw core::HttpError(
            500, "Judge panel failed: " + core::type_name(e) + "(" + core::utf8::quoted(e.what()) + ")");
    }
    comparison["missing_run_ids"] = missing;
    // Counts the runs judged, duplicates included, not the distinct ids.
    comparison["judged_run_count"] = runs.size();
    return http::Response::json(comparison);
}

// The saved report of a run the user may read (owner, administrator, or a report without owner).
Json readable_report(ServiceContext& ctx, const std::string& run_id, const user_store::User& user) {
    Json row = user_store::get_final_report(ctx.db_path, run_id);
    const Json owner = row.is_object() ? row.value("user_id", Json()) : Json();
    // A report whose owner is null passes for everyone; an owner that is not an integer passes
    // only for administrators.
    const bool passes = user.is_admin || owner.is_null() ||
                        (owner.is_number_integer() && owner.get<std::int64_t>() == user.id);
    // A missing report and a report the user may not read both give the same 404, so another
    // account's run looks the same as one that does not exist.
    if (!row.is_object() || !passes) throw core::HttpError(404, "Analysis not found.");
    return row;
}

// POST /api/admin/compare_runs — despite its path, open to every signed-in owner of both runs.
http::Response compare_runs(http::Request& req, ServiceContext& ctx) {
    const auto user = require_user(req, ctx);
    const Json& body = req.json();
    // Run A is checked before run B, so when both fail the error comes from A.
    const Json a = readable_report(ctx, body.at("run_id_a").get<std::string>(), user);
    const Json b = readable_report(ctx, body.at("run_id_b").get<std::string>(), user);
    const auto label = [](const Json& row, const char* fallback) {
        const std::string model = text_field(row, "selected_model");
        return model.empty() ? std::string(fallback) : model;
    };
    // A row without `report` passes a null report to compare_reports.
    return http::Response::json(corroboration::compare_reports(
        label(a, "tier A"), a.value("report", Json()), label(b, "tier B"), b.value("report", Json())));
}

}  // namespace

void register_judge_routes(http::App& web, ServiceContext& ctx) {
    web.get("/api/admin/judgeable-runs", bind_handler(ctx, judgeable_runs));
    // The body rules run before the handler: run_ids must be an array, and judge_models may be
    // null or an array.
    web.post("/api/admin/judge_tiers",
             http::BodySpec()
                 .required("run_ids", http::FieldType::ARRAY)
                 .nullable("judge_models", http::FieldType::ARRAY),
             bind_handler(ctx, judge_tiers));
    web.post("/api/admin/compare_runs",
             http::BodySpec()
                 .required("run_id_a", http::FieldType::STRING)
                 .required("run_id_b", http::FieldType::STRING),
             bind_handler(ctx, compare_runs));
}

}  // namespace service
