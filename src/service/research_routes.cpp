// service/research_routes.cpp — starting the two phases of a research run (as background jobs, or
// synchronously), resuming a failed phase from its checkpoints, turning an attached document into
// text, and the coordinates of a report's places for its map.
#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/case_input.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "findings/geocoding.h"
#include "http/app.h"
#include "llm/usage.h"
#include "pipeline/orchestrator.h"
#include "pipeline/research_attachments.h"
#include "research/workflow_definitions.h"
#include "service/ai_options.h"
#include "service/auth.h"
#include "service/body_limits.h"
#include "service/context.h"
#include "service/job_engine.h"
#include "service/provider_keys.h"
#include "service/research_jobs.h"
#include "service/routes.h"
#include "sqlite/db.h"
#include "store/reports.h"
#include "store/usage.h"

namespace service {

namespace {

using core::Json;

// The most places one map asks about (verification looks up at most 30 per run).
constexpr std::size_t MAX_GEOCODED_PLACES_PER_REQUEST = 200;

// with_subscriptions puts this lead in front of the trimmed subscription list. Only phase 1's
// async payload is built with that result; phase 2 and the synchronous routes pass the prior
// research unchanged.
constexpr const char* SUBSCRIPTIONS_LEAD =
    "User databases / subscriptions (weight record-set recommendations toward these): ";

// The body as a research request; a field of the wrong shape (an unknown workflow, an attachment
// record without its text) is refused like any other malformed body, an unknown AI option with 400.
research::ResearchRequest request_from_body(const Json& body) {
    // An unknown workflow id gets its own 422 message before parsing. A workflow_id that is not a
    // string is left to research_request_from_json to reject.
    if (body.contains("workflow_id") && body["workflow_id"].is_string() &&
        !research::parse_workflow_type(body["workflow_id"].get<std::string>())) {
        throw core::HttpError(422, "workflow_id must be one of the research workflows.");
    }
    research::ResearchRequest request;
    // Any exception from the JSON conversion becomes a 422 that carries its message, so a
    // malformed field or attachment record reaches the client as a validation error, not a server
    // error.
    try {
        request = research::research_request_from_json(body);
    } catch (const std::exception& e) {
        throw core::HttpError(422, e.what());
    }
    // The model check runs for every caller of this function. An absent model name is passed on as
    // an empty string, and the checked result replaces the request's model_name.
    request.model_name = checked_ai_option(request.model_name.value_or(""));
    return request;
}

// Both limits count UTF-8 characters, not bytes, so a non-ASCII question or tree is measured by
// what the user sees. Both fields are read with at(), so the body must carry user_input and
// family_data as strings, and only phase-1 bodies declare family_data.
void check_sizes(const Json& body) {
    const std::size_t question = core::utf8::length(body.at("user_input").get<std::string>());
    if (question > agents::MAX_USER_INPUT_CHARS) {
        throw core::HttpError(400, "Research problem description is too long (max " +
                                       core::utf8::with_thousands(agents::MAX_USER_INPUT_CHARS) +
                                       " characters).");
    }
    // Example: for a tree 1,234 characters past the maximum, the message gives its size, the
    // maximum and "1,234 over". The subtraction cannot wrap, because it only runs when family is
    // larger than the maximum.
    const std::size_t family = core::utf8::length(body.at("family_data").get<std::string>());
    if (family > agents::MAX_FAMILY_DATA_CHARS) {
        const auto& w = core::utf8::with_thousands;
        throw core::HttpError(
            400,
            "This person's family data is too large for one analysis (" + w(family) +
                " characters; the maximum is " + w(agents::MAX_FAMILY_DATA_CHARS) + ", so it's " +
                w(family - agents::MAX_FAMILY_DATA_CHARS) +
                " over). To reduce the size, try selecting a person with fewer extended relatives, "
                "removing long notes from the GEDCOM, or pruning unrelated branches from the tree before "
                "re-uploading.");
    }
}

// The user's subscriptions appended to the prior research, so the agents weigh record sets toward them.
std::string with_subscriptions(const std::string& prior_research, const std::string& subscriptions) {
    // Subscriptions made only of whitespace count as none, and the prior research comes back
    // untouched.
    const std::string subs = core::utf8::trimmed(subscriptions);
    if (subs.empty()) return prior_research;
    const std::string block = SUBSCRIPTIONS_LEAD + subs;
    if (prior_research.empty()) return block;
    std::string prior = prior_research;
    while (!prior.empty() && std::isspace(static_cast<unsigned char>(prior.back()))) prior.pop_back();
    return prior + "\n\n" + block;
}

// This is the readable workflow name stored with each usage run, next to its workflow id.
std::string workflow_label(research::ResearchWorkflowType workflow) {
    return std::string(research::get_research_workflow_meta(workflow).label);
}

// POST /api/run_phase1_async
http::Response run_phase1_async(http::Request& req, ServiceContext& ctx) {
    // Workers are started before authentication and validation, so the call is made even for a
    // request that is then refused.
    ctx.jobs->start_workers();
    const user_store::User user = require_work_user(req, ctx);
    const Json& body = req.json();
    // Sizes are checked before the body is parsed, so an oversized question or tree gets the
    // message with its counts rather than a parsing error.
    check_sizes(body);
    const research::ResearchRequest request = request_from_body(body);
    const std::string workflow_id(research::to_string(request.workflow_id));
    const std::string model = request.model_name.value_or(std::string(research::DEFAULT_MODEL_NAME));
    const std::string format = request.output_format.value_or(std::string(research::DEFAULT_OUTPUT_FORMAT));
    // Provider keys for the chosen model are required before the usage run is created, so a
    // request refused for missing keys creates no run.
    require_provider_keys(model);

    // The three GEDCOM counts default to 0 in the body spec. When all three are 0, no tree file
    // was described, and the run is created without upload metadata.
    const auto count = [&](const char* key) { return body.at(key).get<std::int64_t>(); };
    std::string run_id;
    if (count("gedcom_person_count") != 0 || count("gedcom_family_count") != 0 ||
        count("gedcom_file_size_bytes") != 0) {
        // ordered_json keeps the metadata keys in the order they are inserted here.
        nlohmann::ordered_json meta;
        meta["filename"] = body.at("gedcom_filename");
        meta["file_size_bytes"] = count("gedcom_file_size_bytes");
        meta["person_count"] = count("gedcom_person_count");
        meta["family_count"] = count("gedcom_family_count");
        run_id = user_store::create_usage_run(ctx.db_path, user.id, "research", workflow_id,
                                              workflow_label(request.workflow_id), model, format,
                                              request.user_input, true, meta);
    } else {
        run_id = user_store::create_usage_run(ctx.db_path, user.id, "research", workflow_id,
                                              workflow_label(request.workflow_id), model, format,
                                              request.user_input, true);
    }

    // The focus person is stored before the job is queued, so the run carries that name from the
    // start.
    user_store::set_usage_run_focus_person(ctx.db_path, run_id,
                                           body.at("focus_person_name").get<std::string>());

    // The payload holds everything the runner needs to rebuild the request. The family data and
    // the attachment records are stored unmerged, and prior_research already includes the
    // subscriptions block.
    const Json payload{{"user_input", request.user_input},
                       {"family_data", body.at("family_data")},
                       {"model_name", model},
                       {"output_format", format},
                       {"include_interrogation", request.include_interrogation},
                       {"include_contextualist", request.include_contextualist},
                       {"prior_research", with_subscriptions(request.prior_research, user.subscriptions)},
                       {"brick_type", request.brick_type},
                       {"output_language", request.output_language},
                       {"workflow_id", workflow_id},
                       {"attached_documents", body.at("attached_documents")}};
    // The run id returned here is what a later phase-2 request sends back to join the same run.
    const std::string job_id = submit_phase1_job(ctx, payload, user.id, run_id);
    return http::Response::json({{"job_id", job_id}, {"run_id", run_id}});
}

// POST /api/run_phase2_async
http::Response run_phase2_async(http::Request& req, ServiceContext& ctx) {
    ctx.jobs->start_workers();
    const user_store::User user = require_work_user(req, ctx);
    const Json& body = req.json();
    // Not a phase-1 result: a server error, as for any broken client.
    const research::Phase1Response phase1 = research::phase1_response_from_json(body.at("phase1_response"));
    const research::ResearchRequest request = request_from_body(body);
    const std::string workflow_id(research::to_string(request.workflow_id));
    const std::string model = request.model_name.value_or(std::string(research::DEFAULT_MODEL_NAME));
    const std::string format = request.output_format.value_or(std::string(research::DEFAULT_OUTPUT_FORMAT));
    require_provider_keys(model);

    // After trimming, an empty run_id means phase 2 opens its own run. A non-empty one must match
    // the run-id format before any lookup; for example, "  abc-1 " becomes "abc-1".
    std::string run_id = core::utf8::trimmed(body.at("run_id").get<std::string>());
    if (!run_id.empty() && !user_store::is_valid_run_id(run_id)) {
        throw core::HttpError(
            400, "Invalid run_id: a run id is made of letters, digits, \"-\" and \"_\" (at most " +
                     std::to_string(user_store::MAX_RUN_ID_CHARS) + " characters).");
    }
    if (!run_id.empty()) {
        // A non-admin is refused with 404, the same answer as a missing run, when the usage run or
        // final report has a user_id that is set and differs from theirs. A record that is not an
        // object, or whose user_id is absent or null, does not block.
        if (!user.is_admin) {
            const auto foreign = [&](const Json& record) {
                return record.is_object() && record.contains("user_id") && !record["user_id"].is_null() &&
                       record["user_id"] != user.id;
            };
            if (foreign(user_store::get_usage_run_by_run_id(ctx.db_path, run_id)) ||
                foreign(user_store::get_final_report(ctx.db_path, run_id))) {
                throw core::HttpError(404, "Run not found.");
            }
        }
    } else {
        // Without a run id, phase 2 runs stand-alone under a freshly created usage run.
        run_id = user_store::create_usage_run(ctx.db_path, user.id, "research", workflow_id,
                                              workflow_label(request.workflow_id), model, format,
                                              request.user_input, false);
    }

    user_store::set_usage_run_focus_person(ctx.db_path, run_id,
                                           body.at("focus_person_name").get<std::string>());

    // The payload stores the phase-1 response as parsed and serialised again, not the client's raw
    // object. prior_research goes in without the subscriptions block.
    Json payload{{"user_input", request.user_input},
                 {"model_name", model},
                 {"output_format", format},
                 {"include_interrogation", request.include_interrogation},
                 {"brick_type", request.brick_type},
                 {"output_language", request.output_language},
                 {"workflow_id", workflow_id},
                 {"phase1_response", research::to_json(phase1)},
                 {"user_answers", body.at("user_answers")},
                 {"prior_research", request.prior_research},
                 {"focus_person_name", body.at("focus_person_name")},
                 {"verified_pair_id", body.at("verified_pair_id")},
                 {"persist_report", body.at("persist_report")}};
    // The client sends no family data with phase 2; the run keeps phase 1's in its saved context,
    // which tree searches and the follow-up pass read. It stays out of the request itself: phase 2's
    // own stages keep working as they always did (its place checks, say, would otherwise spend their
    // look-ups on the tree's places instead of the research's).
    if (std::string family_data = phase1_family_data_for_run(
            ctx.db_path, run_id, user.is_admin ? std::nullopt : std::optional<std::int64_t>(user.id));
        !family_data.empty()) {
        // Admins get the family data of the run's latest phase-1 job whatever its owner (nullopt);
        // other users get it only from their own jobs. An empty result leaves the key out of the
        // payload.
        payload[PHASE1_FAMILY_DATA_KEY] = std::move(family_data);
    }
    const std::string job_id = submit_phase2_job(ctx, payload, user.id, run_id);
    return http::Response::json({{"job_id", job_id}, {"run_id", run_id}});
}

// POST /api/jobs/{job_id}/resume
http::Response resume_job(http::Request& req, ServiceContext& ctx) {
    ctx.jobs->start_workers();
    const user_store::User user = require_user(req, ctx);
    const auto job = user_store::get_background_job(ctx.db_path, req.path_param("job_id"));
    if (!job) throw core::HttpError(404, "Job not found.");
    // Only the job's owner or an admin may resume it. Others get 403, unlike the 404 that phase 2
    // uses for a foreign run.
    if (job->user_id != user.id && !user.is_admin)
        throw core::HttpError(403, "Not allowed to resume this job.");
    if (job->status != user_store::JobStatus::FAILED) {
        throw core::HttpError(400, "Job is not in a failed state (current: " +
                                       std::string(user_store::job_status_text(job->status)) +
                                       "). Only failed jobs can be resumed.");
    }
    // Checkpoints are the step_outputs of completed stages. A phase-2 job without any can still be
    // resumed when its payload carries phase 1's result, since its stages can start again from
    // that.
    const bool has_checkpoints = job->step_outputs.is_object() && !job->step_outputs.empty();
    if (!has_checkpoints && !(job->phase == PHASE2 && carries_phase1_result(*job))) {
        throw core::HttpError(
            400,
            "This failed job has no saved checkpoint outputs to resume from (it failed before "
            "any agent completed). Start a new analysis instead.");
    }
    // A job with a parent_job_id is itself a resume, and is refused so that resumes never form
    // chains.
    if (!job->parent_job_id.empty()) {
        throw core::HttpError(400,
                              "Chained resumes are not supported. This job is itself a resume; start a fresh "
                              "analysis instead of resuming a resume.");
    }
    if (job->phase != PHASE1 && job->phase != PHASE2) {
        throw core::HttpError(400, "Resume is not supported for phase '" + job->phase + "'.");
    }
    // The key check uses the model saved in the failed job's payload, or the default model if none
    // was saved.
    require_provider_keys(job->payload.value("model_name", std::string(research::DEFAULT_MODEL_NAME)));

    // A missing or unknown workflow id in the payload falls back to full research, so the new job
    // always gets the step list of a known workflow.
    const auto workflow = research::parse_workflow_type(job->payload.value("workflow_id", ""))
                              .value_or(research::ResearchWorkflowType::FULL_RESEARCH);
    const bool interrogate = job->payload.value("include_interrogation", false);
    const auto steps =
        job->phase == PHASE1 ? phase1_job_steps(workflow, interrogate) : phase2_job_steps(workflow);
    // Created with its checkpoints in one transaction, and only when no job resumes this one yet:
    // each resume would pay again for every stage the failed job had not finished.
    const auto [new_id, created] =
        ctx.jobs->create_resuming_job(*job, steps, job->phase == PHASE1 ? PHASE1 : PHASE2);
    // When created is false, new_id is the job that already resumes this one. It is named in the
    // 409 so the client can follow that job instead.
    if (!created) {
        throw core::HttpError(
            409, "This job has already been resumed (job " + new_id + "). Follow that job instead.");
    }

    // skipped_steps lists the checkpoint keys sorted, whatever order the object keeps them in. For
    // example, router and auditor come back as ["auditor","router"].
    Json skipped = Json::array();
    if (job->step_outputs.is_object()) {
        std::vector<std::string> keys;
        for (auto it = job->step_outputs.begin(); it != job->step_outputs.end(); ++it)
            keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        for (auto& k : keys) skipped.push_back(std::move(k));
    }
    return http::Response::json(
        {{"job_id", new_id}, {"run_id", job->run_id}, {"resumed_from", job->id}, {"skipped_steps", skipped}});
}

// The synchronous phases run on the request's own thread from a clean accounting state.
void reset_thread_accounting() {
    // Clearing both the usage counters and the prompt log for this thread keeps costs and prompts
    // from an earlier request on the same thread out of this one.
    llm::reset_current_usage();
    llm::reset_prompt_log();
}

// POST /api/run_phase1
http::Response run_phase1_sync(http::Request& req, ServiceContext& ctx) {
    require_work_user(req, ctx);
    const Json& body = req.json();
    const research::ResearchRequest parsed = request_from_body(body);
    require_provider_keys(parsed.model_name.value_or(std::string(research::DEFAULT_MODEL_NAME)));
    // A fresh request takes only the fields phase 1 uses. Its family data is the raw text with the
    // attachment texts merged in; .first keeps only the merged text from the result.
    research::ResearchRequest request;
    request.user_input = parsed.user_input;
    request.family_data = research_attachments::merge_attachments_into_family_data(
                              parsed.family_data_text(), body.at("attached_documents"))
                              .first;
    request.model_name = parsed.model_name;
    request.output_format = parsed.output_format;
    request.include_interrogation = parsed.include_interrogation;
    request.brick_type = parsed.brick_type;
    request.output_language = parsed.output_language;
    request.workflow_id = parsed.workflow_id;
    // Accounting is reset after all validation, just before the pipeline, so only the pipeline's
    // own calls are counted.
    reset_thread_accounting();
    return http::Response::json(research::to_json(orchestrator::run_phase1_analysis(request)));
}

// POST /api/run_phase2
http::Response run_phase2_sync(http::Request& req, ServiceContext& ctx) {
    require_work_user(req, ctx);
    const Json& body = req.json();
    // The phase-1 response is parsed before the request, so a broken phase1_response fails first.
    const research::Phase1Response phase1 = research::phase1_response_from_json(body.at("phase1_response"));
    const research::ResearchRequest parsed = request_from_body(body);
    require_provider_keys(parsed.model_name.value_or(std::string(research::DEFAULT_MODEL_NAME)));
    research::ResearchRequest request;
    request.user_input = parsed.user_input;
    request.model_name = parsed.model_name;
    request.output_format = parsed.output_format;
    request.include_interrogation = parsed.include_interrogation;
    request.brick_type = parsed.brick_type;
    request.output_language = parsed.output_language;
    request.workflow_id = parsed.workflow_id;
    reset_thread_accounting();
    // The environment gives the pipeline only the service's database path. The user answers are
    // taken straight from the body.
    orchestrator::RunEnvironment environment;
    environment.db_path = ctx.db_path;
    return http::Response::json(research::to_json(orchestrator::run_phase2_deep_research(
        request, phase1, body.at("user_answers").get<std::string>(), {}, {}, {}, environment)));
}

// POST /api/extract_attachment — the upload is read as it arrives and at most one byte beyond the
// per-file cap is kept; a file a little over the cap is only counted, so that the refusal can name
// its real size. A body larger than one file at the cap and the framing around it is not read on:
// it is answered 413 as soon as that is known (at once when its length is announced).
http::Response extract_attachment(http::Request& req, ServiceContext& ctx) {
    require_work_user(req, ctx);
    std::string bytes;
    // total counts every byte of the file part, kept or not, and is passed on so the refusal can
    // state the real size.
    std::uint64_t total = 0;
    std::string filename, content_type;
    // have_file makes only the first part named "file" count. reading is true only while that
    // part's data arrives, so data from any later file part is ignored.
    bool have_file = false, reading = false;
    http::UploadHandler handler;
    // The only text field read is user_notes, capped at ATTACHMENT_NOTES_BYTES.
    handler.fields = std::set<std::string>{"user_notes"};
    handler.max_field_bytes = ATTACHMENT_NOTES_BYTES;
    // The body cap is one file at the per-file cap, plus the notes and the multipart framing. A
    // larger body is refused with too_large_detail.
    handler.max_body_bytes =
        research_attachments::MAX_FILE_BYTES + ATTACHMENT_NOTES_BYTES + MULTIPART_FRAMING_BYTES;
    handler.too_large_detail = "The file is larger than the " +
                               core::utf8::with_thousands(research_attachments::MAX_FILE_BYTES) +
                               "-byte (5 MB) per-file cap. Split or shrink it and try again.";
    handler.on_file_begin = [&](const http::UploadPart& part) {
        if (part.name != "file" || have_file) return;
        have_file = reading = true;
        filename = part.filename;
        content_type = part.content_type;
    };
    handler.on_file_data = [&](const http::UploadPart&, const char* data, std::size_t size) {
        if (!reading) return;
        total += size;
        // Keeping cap + 1 bytes keeps a file exactly at the cap whole and keeps one extra byte of
        // a larger one, enough to show it is over. Example: a file 10 bytes over the cap keeps cap
        // + 1 bytes while total reaches cap + 10.
        constexpr std::size_t KEEP = research_attachments::MAX_FILE_BYTES + 1;
        if (bytes.size() < KEEP) bytes.append(data, std::min(size, KEEP - bytes.size()));
    };
    handler.on_file_end = [&](const http::UploadPart&) { reading = false; };
    const http::MultipartForm form = req.read_multipart(handler);
    if (!have_file) throw core::HttpError(422, "The upload did not include a file.");
    // A filename that is empty or only whitespace becomes "untitled".
    if (core::utf8::trim(filename).empty()) filename = "untitled";
    const std::string notes = form.field("user_notes").value_or("");
    const auto result = research_attachments::extract_attachment(
        bytes, filename, content_type, notes, research_attachments::default_transcriber_model(), total);
    return http::Response::json(research_attachments::to_json(result));
}

// Both phases declare the shared fields with defaults, and the handlers read them with at(),
// relying on those defaults. Phase 2 adds the phase-1 response and the run fields; phase 1 adds
// the family data, the GEDCOM counts and the attachments.
http::BodySpec research_body(bool phase2) {
    http::BodySpec spec;
    spec.required("user_input", http::FieldType::STRING)
        .optional("model_name", http::FieldType::STRING, std::string(research::DEFAULT_MODEL_NAME))
        .optional("output_format", http::FieldType::STRING, std::string(research::DEFAULT_OUTPUT_FORMAT))
        .optional("include_interrogation", http::FieldType::BOOL, false)
        .optional("prior_research", http::FieldType::STRING, "")
        .optional("brick_type", http::FieldType::STRING, "")
        .optional("output_language", http::FieldType::STRING, "")
        .optional("workflow_id", http::FieldType::STRING, "full_research")
        .max_bytes(RESEARCH_BODY_BYTES)
        .json_limits(RESEARCH_JSON_LIMITS);
    if (phase2) {
        spec.required("phase1_response", http::FieldType::OBJECT)
            .required("user_answers", http::FieldType::STRING)
            .optional("run_id", http::FieldType::STRING, "")
            .optional("focus_person_name", http::FieldType::STRING, "")
            .optional("verified_pair_id", http::FieldType::STRING, "")
            .optional("persist_report", http::FieldType::BOOL, true);
    } else {
        // focus_person_name names the run in "My Analyses" should it fail before its report exists.
        spec.required("family_data", http::FieldType::STRING)
            .optional("focus_person_name", http::FieldType::STRING, "")
            .optional("include_contextualist", http::FieldType::BOOL, true)
            .optional("gedcom_filename", http::FieldType::STRING, "")
            .optional("gedcom_file_size_bytes", http::FieldType::INT, 0)
            .optional("gedcom_person_count", http::FieldType::INT, 0)
            .optional("gedcom_family_count", http::FieldType::INT, 0)
            .optional("attached_documents", http::FieldType::ARRAY, Json::array());
    }
    return spec;
}

// POST /api/geocoded-places — the coordinates the service already knows for a report's places.
// Only the geocoding cache is read (the verification of a run fills it); a client never causes a
// lookup at the outside geocoder. Places not in the cache come back with `found` false and
// `cached` false.
http::Response geocoded_places(http::Request& req, ServiceContext& ctx) {
    require_user(req, ctx);
    const Json& places = req.json().at("places");
    // The count is checked before any lookup, so a request for more than 200 places reads nothing
    // from the cache.
    if (places.size() > MAX_GEOCODED_PLACES_PER_REQUEST)
        throw core::HttpError(
            422, "Ask for at most " + std::to_string(MAX_GEOCODED_PLACES_PER_REQUEST) + " places at once.");
    Json out = Json::array();
    // All lookups share one read connection. A place that is not text aborts the whole request
    // with 422, even when earlier places were found.
    sqlite::read(ctx.db_path, [&](sqlite::Connection& conn) {
        for (const auto& item : places) {
            if (!item.is_string()) throw core::HttpError(422, "Every place must be text.");
            const std::string place = item.get<std::string>();
            const std::string key = geocoding::normalize_place_string(place);
            // A place whose normalised key is empty is not looked up and comes back with cached
            // false.
            auto cached = key.empty() ? std::nullopt : geocoding::read_cached(conn, key);
            geocoding::GeocodeResult result = cached.value_or(geocoding::GeocodeResult{});
            // The caller's own spelling is echoed back instead of the normalised key, and rows
            // keep the input order, so the client can match each row to its place.
            result.place = place;
            Json row = geocoding::to_json(result);
            row["cached"] = cached.has_value();
            out.push_back(std::move(row));
        }
    });
    return http::Response::json({{"places", out}});
}

}  // namespace

// Only the four phase routes and the geocoding route declare a body spec here. The resume route
// takes the job id from its path, and the attachment route reads a multipart body.
void register_research_routes(http::App& web, ServiceContext& ctx) {
    web.post("/api/run_phase1_async", research_body(false), bind_handler(ctx, run_phase1_async));
    web.post("/api/run_phase2_async", research_body(true), bind_handler(ctx, run_phase2_async));
    web.post("/api/run_phase1", research_body(false), bind_handler(ctx, run_phase1_sync));
    web.post("/api/run_phase2", research_body(true), bind_handler(ctx, run_phase2_sync));
    web.post("/api/jobs/{job_id}/resume", bind_handler(ctx, resume_job));
    web.post("/api/extract_attachment", bind_handler(ctx, extract_attachment));
    web.post("/api/geocoded-places", http::BodySpec().required("places", http::FieldType::ARRAY),
             bind_handler(ctx, geocoded_places));
}

}  // namespace service
