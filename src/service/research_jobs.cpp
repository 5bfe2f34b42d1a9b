// service/research_jobs.cpp — the research phases on the job engine: step lists, fingerprints,
// submitting, and the phase runners with the report persistence after phase 2.
#include "service/research_jobs.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/errors.h"
#include "llm/provider_batch.h"
#include "llm/usage.h"
#include "pipeline/orchestrator.h"
#include "pipeline/research_attachments.h"
#include "research/workflow_definitions.h"
#include "service/batch_jobs.h"
#include "service/context.h"
#include "service/job_engine.h"
#include "sqlite/db.h"
#include "store/reports.h"

namespace service {

namespace {

using core::Json;

auto log() {
    return core::logger("jobs");
}

// Gives "" when the key is missing or its value is not a string.
std::string text_of(const Json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Falls back when the key is missing or not a JSON boolean, so the string "false" yields the
// fallback.
bool bool_of(const Json& payload, const char* key, bool fallback) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Returns the stored value of any type, null included; the fallback applies only when the key is
// absent.
Json value_of(const Json& payload, const char* key, Json fallback) {
    auto it = payload.find(key);
    return it != payload.end() ? *it : fallback;
}

// A missing or unrecognised workflow_id means FULL_RESEARCH.
research::ResearchWorkflowType workflow_of(const Json& payload) {
    return research::parse_workflow_type(text_of(payload, "workflow_id"))
        .value_or(research::ResearchWorkflowType::FULL_RESEARCH);
}

// The pipeline's hooks into the job row: step reports, checkpoints read afresh, checkpoint saves.
struct JobCallbacks {
    // Forwards each step's status and message to the engine's set_step_status for this job.
    orchestrator::StatusCallback status;
    // Saves each finished step's output on the job, where recovered_outputs reads it back when the
    // job runs again.
    orchestrator::StepCompleteCallback save;
};

// Both lambdas hold a pointer to the engine and a copy of job_id, so they stay usable after this
// call but need the engine to outlive them.
JobCallbacks job_callbacks(JobEngine& engine, const std::string& job_id) {
    JobEngine* e = &engine;
    return {[e, job_id](const std::string& step, const std::string& status, const std::string& message) {
                e->set_step_status(job_id, step, status, message);
            },
            [e, job_id](const std::string& step, const Json& output) {
                user_store::save_step_output(e->db_path(), job_id, step, output);
            }};
}

// Each key of the saved object becomes one recovered entry; when nothing is saved, or the saved
// value is not an object, the pipeline gets an empty set and runs every step.
orchestrator::RecoveredOutputs recovered_outputs(const std::string& db_path, const std::string& job_id) {
    orchestrator::RecoveredOutputs out;
    const Json saved = user_store::get_step_outputs(db_path, job_id);
    if (!saved.is_object()) return out;
    for (auto it = saved.begin(); it != saved.end(); ++it) out[it.key()] = it.value();
    return out;
}

// The phase's options for a job: a stage handed to a provider queue parks the job.
PhaseRunSpec phase_spec(JobEngine& engine, const char* label, const char* start, const char* completed,
                        const char* failure_line) {
    JobEngine* e = &engine;
    // The label is copied into a std::string so that the handler owns it.
    std::string phase_label = label;
    return PhaseRunSpec{label,
                        start,
                        completed,
                        failure_line,
                        [e, phase_label](const std::string& job_id, std::exception_ptr pending) {
                            // The handler rethrows the pending exception to learn its type: a
                            // BatchPending suspends the job with its own details, and any other
                            // exception suspends it with a BatchPending built from two empty
                            // strings and that exception's message.
                            try {
                                std::rethrow_exception(pending);
                            } catch (const llm::BatchPending& p) {
                                suspend_job_for_batch(*e, job_id, p, phase_label);
                            } catch (const std::exception& other) {
                                suspend_job_for_batch(*e, job_id, llm::BatchPending("", "", other.what()),
                                                      phase_label);
                            }
                        },
                        {}};
}

// Runs the pipeline; a provider's refusal of a batch submission becomes the refusal the user reads,
// with the provider's words kept as its cause.
template <class Fn>
Json refusals_worded(Fn&& pipeline) {
    // Only BatchSubmitError is reworded. throw_with_nested keeps the provider's exception nested
    // inside the user-facing one, and every other exception passes through unchanged.
    try {
        return pipeline();
    } catch (const provider_batch::BatchSubmitError& e) {
        log()->warn("The provider refused a batch submission: {}", e.what());
        std::throw_with_nested(core::UserFacingError(BATCH_REFUSED_MESSAGE));
    }
}

// A usage number a client sent: anything but a finite non-negative number counts as 0.
Json clean_number(const Json& v) {
    // Examples: the string "5" gives 0, -3 gives 0, an unsigned 7 stays 7, 2.5 stays 2.5, NaN or
    // -0.5 gives 0.0, and 1e20 gives 1e15.
    if (!v.is_number()) return 0;
    if (v.is_number_unsigned()) return v;
    if (v.is_number_integer()) return std::max<std::int64_t>(0, v.get<std::int64_t>());
    const double d = v.get<double>();
    // The cap keeps later integer conversions defined; no real transcription comes near it.
    return std::isfinite(d) && d > 0 ? std::min(d, 1e15) : 0.0;
}

// A record that is not an object becomes an empty object. Only the listed keys that are present
// are cleaned, and absent ones are not added.
Json clean_numbers(Json record, std::initializer_list<const char*> keys) {
    if (!record.is_object()) return Json::object();
    for (const char* key : keys) {
        if (record.contains(key)) record[key] = clean_number(record[key]);
    }
    return record;
}

// The numeric fields of a token_usage record for one model; RUN_KEYS covers an agent_run record,
// and MODEL_KEYS each entry of its `models` array.
const std::initializer_list<const char*> USAGE_KEYS{"prompt", "completion", "estimated_cost_usd",
                                                    "total_latency_ms", "call_count"};
const std::initializer_list<const char*> RUN_KEYS{"started_at", "duration_ms", "prompt_tokens",
                                                  "completion_tokens", "estimated_cost_usd"};
const std::initializer_list<const char*> MODEL_KEYS{"prompt_tokens", "completion_tokens",
                                                    "estimated_cost_usd", "total_latency_ms", "call_count"};

// The report, the run's context and its task cards of a completed phase 2, written in the
// transaction that marks the job completed: a job that reads "completed" always has them (a client
// reading the analysis the moment it sees "completed" finds it, and a crash cannot leave one
// without the other). When they cannot be written, the job fails resumable instead.
void store_phase2_result(sqlite::Connection& conn, const user_store::JobRow& job,
                         const research::ResearchRequest& request, const research::Phase1Response& phase1,
                         const Json& result) {
    const Json& payload = job.payload;
    // persist_report defaults to true. When it is false nothing is written, and the job still
    // completes with its result.
    if (!bool_of(payload, "persist_report", true)) {
        log()->info("Phase 2 job {}: the report was returned but not stored (persist_report is false).",
                    job.id);
        return;
    }
    const std::string workflow_id(research::to_string(workflow_of(payload)));
    const std::string model = text_of(payload, "model_name");
    Json report = result;
    user_store::save_final_report(
        conn, job.run_id, job.user_id, job.id, report, text_of(payload, "user_input"), model, workflow_id,
        text_of(payload, "focus_person_name"), text_of(payload, "verified_pair_id"));
    // The report is saved even without a run id; the run context and the task rows are keyed by
    // run id, so they are skipped then.
    if (job.run_id.empty()) return;
    const std::string format = request.output_format.value_or(std::string(research::DEFAULT_OUTPUT_FORMAT));
    // A rerun's request carries the run's family data; a first phase 2 has phase 1's beside it.
    std::string family_data = request.family_data_text();
    // Family data that is only whitespace counts as empty here.
    if (core::utf8::trim(family_data).empty()) family_data = text_of(payload, PHASE1_FAMILY_DATA_KEY);
    user_store::save_research_run_context(conn, job.run_id, job.user_id, request.user_input, family_data,
                                          phase1.auditor_timeline, phase1.contextualist_report, workflow_id,
                                          model, format);
    const Json tasks = value_of(result, "research_tasks", Json::array());
    // Zero task rows is logged as a warning but does not fail the completion.
    const int n = user_store::replace_research_tasks(conn, job.run_id, job.user_id, tasks);
    if (n > 0) {
        log()->info("Persisted {} research_tasks row(s) for run {}.", n, job.run_id);
    } else {
        log()->warn(
            "Phase 2 produced 0 extractable tasks for run {} (model={}, format={}). Auto-research strip "
            "will show 'no tasks identified'.",
            job.run_id, model, format);
    }
}

}  // namespace

// The phase 1 result counts only when present, not null and not an empty object, array or string:
// "" or {} gives false, while a number or a boolean gives true.
bool carries_phase1_result(const user_store::JobRow& job) {
    auto it = job.payload.find("phase1_response");
    if (it == job.payload.end() || it->is_null()) return false;
    return !((it->is_object() || it->is_array() || it->is_string()) && it->empty());
}

// A phase 1 job sets the run's status to "phase1_completed". A phase 2 job may resume without
// checkpoints when its payload carries the phase 1 result.
void register_research_phases(JobEngine& engine) {
    register_batch_poller(engine);
    engine.register_phase(PHASE1, {.runner = run_phase1_job, .completed_run_status = "phase1_completed"});
    engine.register_phase(PHASE2,
                          {.runner = run_phase2_job, .resumable_without_checkpoints = carries_phase1_result});
}

// Router and auditor are always listed. The contextualist and interrogator steps appear only for
// workflows that use the contextualist, and the interrogator is created already skipped unless
// interrogation was both requested and supported.
std::vector<user_store::JobStep> phase1_job_steps(research::ResearchWorkflowType workflow,
                                                  bool include_interrogation) {
    const auto& meta = research::get_research_workflow_meta(workflow);
    std::vector<user_store::JobStep> steps{{"router", "Router"}, {"auditor", "Auditor"}};
    if (!meta.use_contextualist) return steps;
    steps.push_back({"contextualist", "Contextualist"});
    if (include_interrogation && meta.supports_interrogation) {
        steps.push_back({"interrogator", "Interrogator"});
    } else {
        steps.push_back({"interrogator", "Interrogator", "skipped", "Interrogation was not requested."});
    }
    return steps;
}

// Workflows without the skeptic list only two steps, sleuth and link tester; the others list four.
std::vector<user_store::JobStep> phase2_job_steps(research::ResearchWorkflowType workflow) {
    if (!research::get_research_workflow_meta(workflow).use_skeptic) {
        return {{"sleuth", "Sleuth"}, {"link_tester", "Link Tester"}};
    }
    return {{"sleuth", "Sleuth"},
            {"skeptic", "Skeptic"},
            {"link_tester", "Link Tester"},
            {"synthesis", "Synthesis"}};
}

// Every field is written with its default, so a payload that omits a field and one that sends its
// default value give the same fingerprint. Phase 1 covers the family data and attachments; phase 2
// covers the phase 1 response, the answers and the focus person instead.
Json phase1_canonical_inputs(const Json& payload) {
    return {{"phase", "phase1"},
            {"workflow_id", value_of(payload, "workflow_id", "")},
            {"user_input", value_of(payload, "user_input", "")},
            {"family_data", value_of(payload, "family_data", "")},
            {"model_name", value_of(payload, "model_name", "")},
            {"output_format", value_of(payload, "output_format", "")},
            {"include_interrogation", value_of(payload, "include_interrogation", false)},
            {"include_contextualist", value_of(payload, "include_contextualist", true)},
            {"prior_research", value_of(payload, "prior_research", "")},
            {"attached_documents", value_of(payload, "attached_documents", Json::array())}};
}

Json phase2_canonical_inputs(const Json& payload) {
    return {{"phase", "phase2"},
            {"workflow_id", value_of(payload, "workflow_id", "")},
            {"user_input", value_of(payload, "user_input", "")},
            {"model_name", value_of(payload, "model_name", "")},
            {"output_format", value_of(payload, "output_format", "")},
            {"include_interrogation", value_of(payload, "include_interrogation", false)},
            {"phase1_response", value_of(payload, "phase1_response", nullptr)},
            {"user_answers", value_of(payload, "user_answers", "")},
            {"prior_research", value_of(payload, "prior_research", "")},
            {"focus_person_name", value_of(payload, "focus_person_name", "")}};
}

std::string submit_phase1_job(ServiceContext& ctx, const Json& payload, std::int64_t user_id,
                              const std::string& run_id) {
    // The workers are running before the job is created, so a newly queued job has a worker to
    // take it.
    ctx.jobs->start_workers();
    const auto steps =
        phase1_job_steps(workflow_of(payload), bool_of(payload, "include_interrogation", false));
    const std::string job_id = ctx.jobs->create_job(PHASE1, steps, payload, user_id, run_id, PHASE1);
    // The fingerprint is written in a separate call after create_job, from the canonical inputs
    // rather than the raw payload.
    user_store::set_job_input_fingerprint(
        ctx.db_path, job_id, user_store::compute_input_fingerprint(phase1_canonical_inputs(payload)));
    return job_id;
}

std::string submit_phase2_job(ServiceContext& ctx, const Json& payload, std::int64_t user_id,
                              const std::string& run_id) {
    ctx.jobs->start_workers();
    const std::string job_id = ctx.jobs->create_job(PHASE2, phase2_job_steps(workflow_of(payload)), payload,
                                                    user_id, run_id, PHASE2);
    user_store::set_job_input_fingerprint(
        ctx.db_path, job_id, user_store::compute_input_fingerprint(phase2_canonical_inputs(payload)));
    return job_id;
}

bool uses_provider_batches(std::string_view model_name) {
    return provider_batch::tier_uses_batch(model_name);
}

// Returns the number of agent_run records merged, not of token_usage entries. For example, two
// documents that each carry an agent_run return 2, while a document with only token_usage merges
// its usage but adds nothing to the count. Every number is cleaned before it is parsed.
std::size_t merge_attachment_costs(const Json& attached_documents) {
    if (!attached_documents.is_array()) return 0;
    std::size_t runs = 0;
    double total = 0;
    for (const Json& doc : attached_documents) {
        // Elements that are not objects are skipped.
        if (!doc.is_object()) continue;
        if (auto it = doc.find("token_usage"); it != doc.end() && it->is_object()) {
            Json usage = Json::object();
            // token_usage maps each model to a usage record, and each record is cleaned on its
            // own.
            for (auto m = it->begin(); m != it->end(); ++m)
                usage[m.key()] = clean_numbers(m.value(), USAGE_KEYS);
            const llm::UsageMap map = llm::usage_map_from_json(usage);
            // The logged total counts only the token_usage costs, not the agent_run costs.
            for (const auto& [model, entry] : map) total += entry.estimated_cost_usd;
            llm::merge_thread_usage(map);
        }
        if (auto it = doc.find("agent_run"); it != doc.end() && it->is_object()) {
            Json run = clean_numbers(*it, RUN_KEYS);
            if (auto models = run.find("models"); models != run.end() && models->is_array()) {
                for (Json& m : *models) m = clean_numbers(m, MODEL_KEYS);
            }
            llm::merge_thread_agent_runs({llm::agent_run_from_json(run)});
            ++runs;
        }
    }
    // Nothing is logged when no agent_run was merged, even if usage was.
    if (runs > 0) {
        log()->info("{}",
                    fmt::format("Merged {} attachment-transcription cost record(s) into run (total ${:.5f}).",
                                runs, total));
    }
    return runs;
}

void run_phase1_job(JobEngine& engine, const user_store::JobRow& job) {
    research::ResearchRequest request = research::research_request_from_json(job.payload);
    const Json attachments = value_of(job.payload, "attached_documents", Json::array());
    auto [family_data, stats] =
        research_attachments::merge_attachments_into_family_data(request.family_data_text(), attachments);
    // When no attachment is counted, the request keeps its original family data.
    if (stats.attachments_count > 0) {
        log()->info(
            "Job {}: merged {} attachment(s) into the family data ({} characters, {} truncated, {} skipped "
            "for "
            "the size cap).",
            job.id, stats.attachments_count, stats.attachments_chars, stats.attachments_truncated_count,
            stats.attachments_skipped_due_to_cap);
        request.family_data = std::move(family_data);
    }
    // The transcriptions ran while the files were uploaded; their cost belongs to this run.
    merge_attachment_costs(attachments);
    // The gateway is installed before run_phase_job starts, so it is in place for the whole
    // pipeline.
    install_batch_gateway(engine, job.id, text_of(job.payload, "model_name"));

    const JobCallbacks callbacks = job_callbacks(engine, job.id);
    const PhaseRunSpec spec = phase_spec(engine, PHASE1_LABEL, "Starting phase 1 analysis.",
                                         "Phase 1 completed.", "Phase 1 job failed.");
    run_phase_job(engine, job.id, spec, [&] {
        // The saved step outputs are read inside the runner, when the pipeline actually starts,
        // rather than when this function begins.
        return refusals_worded([&] {
            const auto phase1 = orchestrator::run_phase1_analysis(
                request, callbacks.status, recovered_outputs(engine.db_path(), job.id), callbacks.save);
            return research::to_json(phase1);
        });
    });
}

void run_phase2_job(JobEngine& engine, const user_store::JobRow& job) {
    const research::ResearchRequest request = research::research_request_from_json(job.payload);
    // A payload without phase1_response is parsed from an empty object.
    const research::Phase1Response phase1 =
        research::phase1_response_from_json(value_of(job.payload, "phase1_response", Json::object()));
    const std::string answers = text_of(job.payload, "user_answers");
    install_batch_gateway(engine, job.id, text_of(job.payload, "model_name"));

    const JobCallbacks callbacks = job_callbacks(engine, job.id);
    PhaseRunSpec spec = phase_spec(engine, PHASE2_LABEL, "Starting phase 2 analysis.", "Phase 2 completed.",
                                   "Phase 2 job failed.");
    // Captures `request` and `phase1` by reference; they stay alive because run_phase_job runs and
    // finishes within this call.
    spec.completion_writes = [&](sqlite::Connection& conn, const user_store::JobRow& row,
                                 const Json& result) {
        store_phase2_result(conn, row, request, phase1, result);
    };
    orchestrator::RunEnvironment environment;
    // The pipeline is given the store's path through its environment.
    environment.db_path = engine.db_path();
    run_phase_job(engine, job.id, spec, [&] {
        return refusals_worded([&] {
            const auto response = orchestrator::run_phase2_deep_research(
                request, phase1, answers, callbacks.status, recovered_outputs(engine.db_path(), job.id),
                callbacks.save, environment);
            return research::to_json(response);
        });
    });
}

// Rebuilds the family data of the run's latest completed phase 1 job for `owner`, merging its
// attachments the same way run_phase1_job does. Returns "" when the run id is empty or no such
// payload object exists.
std::string phase1_family_data_for_run(const std::string& db_path, const std::string& run_id,
                                       std::optional<std::int64_t> owner) {
    if (run_id.empty()) return "";
    const Json payload = user_store::latest_completed_job_payload(db_path, run_id, PHASE1, owner);
    if (!payload.is_object()) return "";
    return research_attachments::merge_attachments_into_family_data(
               text_of(payload, "family_data"), value_of(payload, "attached_documents", Json::array()))
        .first;
}

}  // namespace service
