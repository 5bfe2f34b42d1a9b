// `quillon research phase1` — runs the first half of a research run on one person of a GEDCOM file
// by hand: the router's category, the auditor's timeline (or the jury's, with its warnings), the
// historical context and, on request, the follow-up questions, with tokens and cost per agent.
// Nothing is saved. The calls go through the same gateway, keys and QUILLON_*_BASE_URL settings as
// the web service, so the command runs against the real providers or against local fakes.
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/auditor_jury.h"
#include "agents/case_input.h"
#include "agents/model_profiles.h"
#include "agents/worker.h"
#include "cli/commands.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "gedcom/gedcom_helper.h"
#include "llm/settings.h"
#include "llm/usage.h"
#include "research/models.h"
#include "research/workflow_definitions.h"

namespace {

struct Options {
    std::string gedcom;
    std::string person;
    std::string question;
    std::string workflow = "full_research";
    std::string tier = std::string(agents::DEFAULT_MODEL_TIER);
    bool interrogate = false;
    bool json = false;
};

// Progress goes to standard error so that --json output stays clean.
void step(const std::string& text) {
    std::cerr << "      -> " << text << "\n";
}

std::string with_at_signs(const std::string& pointer) {
    if (!pointer.empty() && pointer.front() == '@') return pointer;
    return "@" + pointer + "@";
}

// Fails with the gateway's own message when a provider key is missing, before any call is made.
void check_provider_keys(const std::vector<std::string>& models) {
    bool anthropic = false, openai = false, google = false;
    for (const auto& model : models) {
        switch (llm::provider_for_model(model)) {
            case llm::Provider::ANTHROPIC:
                anthropic = true;
                break;
            case llm::Provider::OPENAI:
                openai = true;
                break;
            case llm::Provider::GOOGLE:
                google = true;
                break;
        }
    }
    if (anthropic) llm::anthropic_api_key();
    if (openai) llm::openai_api_key();
    if (google) llm::gemini_api_key();
}

void print_costs(std::ostream& out, const llm::UsageSummary& summary) {
    out << fmt::format("{:<34} {:<34} {:<10} {:>10} {:>11} {:>11}\n", "agent", "model", "status", "prompt",
                       "completion", "cost (USD)");
    for (const auto& run : summary.agent_runs.value_or(std::vector<llm::AgentRun>{})) {
        out << fmt::format("{:<34} {:<34} {:<10} {:>10} {:>11} {:>11.6f}\n", run.agent, run.model, run.status,
                           run.prompt_tokens, run.completion_tokens, run.estimated_cost_usd);
    }
    out << fmt::format("{:<34} {:<34} {:<10} {:>10} {:>11} {:>11.6f}\n", "total", "", "",
                       summary.prompt_tokens, summary.completion_tokens, summary.estimated_cost_usd);
}

int fail(const std::exception& e) {
    const int code = cli::report_failure(e);
    const auto summary = llm::get_current_usage_summary();
    if (summary.agent_runs && !summary.agent_runs->empty()) {
        std::cerr << "\nSpent before the failure:\n";
        print_costs(std::cerr, summary);
    }
    return code;
}

int run_phase1(const Options& o) {
    const auto workflow = research::parse_workflow_type(core::utf8::trim(o.workflow));
    if (!workflow) {
        std::string ids;
        for (auto w : research::ALL_RESEARCH_WORKFLOWS)
            ids += std::string(ids.empty() ? "" : ", ") + std::string(research::to_string(w));
        std::cerr << "error: unknown workflow '" << o.workflow << "' (one of: " << ids << ")\n";
        return 2;
    }
    if (!agents::is_model_tier(o.tier)) {
        std::string tiers;
        for (const auto& [key, models] : agents::MODEL_PROFILES) tiers += (tiers.empty() ? "" : ", ") + key;
        std::cerr << "error: unknown AI option '" << o.tier << "' (one of: " << tiers << ")\n";
        return 2;
    }
    if (core::utf8::trim(o.question).empty()) {
        std::cerr << "error: the question is empty\n";
        return 2;
    }
    if (core::utf8::length(o.question) > agents::MAX_USER_INPUT_CHARS) {
        std::cerr << fmt::format("error: the question has {} characters; at most {} are allowed\n",
                                 core::utf8::length(o.question), agents::MAX_USER_INPUT_CHARS);
        return 2;
    }
    const auto& meta = research::get_research_workflow_meta(*workflow);
    const agents::TierModels& models = agents::models_for_tier(o.tier);
    const bool use_contextualist = meta.use_contextualist;
    const bool use_interrogator = meta.supports_interrogation && o.interrogate;

    // The person's family data, as the upload endpoint renders it.
    std::string family_data;
    try {
        core::logger("gedcom")->set_level(spdlog::level::warn);
        const auto listing = gedcom_helper::get_all_individuals_sorted(o.gedcom);
        const auto person = listing.tree->find(with_at_signs(o.person));
        if (!person.is_individual()) {
            std::cerr << "error: no individual " << with_at_signs(o.person) << " in " << o.gedcom << "\n";
            return 1;
        }
        family_data = gedcom_helper::extract_person_details(*listing.tree, person).comprehensive_data;
    } catch (const std::exception& e) {
        std::cerr << "error: could not read " << o.gedcom << ": " << e.what() << "\n";
        return 1;
    }
    if (core::utf8::length(family_data) > agents::MAX_FAMILY_DATA_CHARS) {
        std::cerr << fmt::format("error: the family data of {} has {} characters; at most {} are allowed\n",
                                 with_at_signs(o.person), core::utf8::length(family_data),
                                 agents::MAX_FAMILY_DATA_CHARS);
        return 1;
    }

    std::vector<std::string> needed{models.router};
    needed.insert(needed.end(), models.auditor.begin(), models.auditor.end());
    if (use_contextualist) needed.push_back(models.contextualist);
    if (use_interrogator) needed.push_back(models.interrogator);
    try {
        check_provider_keys(needed);
    } catch (const std::exception& e) {
        return cli::report_failure(e);
    }

    const std::string question = agents::frame_user_input(*workflow, o.question);
    const std::string auditor_data = agents::trim_family_data_for_auditor(family_data);
    llm::reset_current_usage();
    llm::reset_prompt_log();

    research::Phase1Response result;
    std::string reasoning;
    try {
        // The router and the auditor (or its jury) run side by side.
        step("Routing the selected issue.");
        step("Auditing chronology and data.");
        const llm::WorkerContext context = llm::capture_worker_context();
        std::optional<agents::WorkerOutcome<agents::RouterResult>> routed;
        std::optional<agents::WorkerOutcome<agents::JuryResult>> audited;
        {
            core::ThreadPool pool(2, "phase1");
            auto router = pool.submit([&] {
                return agents::run_as_worker(context, [&] {
                    return llm::track_agent_run("router", models.router,
                                                [&] { return agents::run_router(question, models.router); });
                });
            });
            auto auditor = pool.submit([&] {
                return agents::run_as_worker(context, [&]() -> agents::JuryResult {
                    if (models.auditor_jury)
                        return agents::run_auditor_jury(question, auditor_data, models.auditor);
                    std::string timeline = llm::track_agent_run("auditor", models.auditor_model(), [&] {
                        return agents::run_auditor(question, auditor_data, models.auditor_model());
                    });
                    return {std::move(timeline), {}};
                });
            });
            routed = router.get();
            audited = auditor.get();
        }
        routed->spend.merge_into_current_thread();
        audited->spend.merge_into_current_thread();
        if (routed->error) std::rethrow_exception(routed->error);
        if (audited->error) std::rethrow_exception(audited->error);
        result.goal_category = routed->value->category;
        reasoning = routed->value->reasoning;
        result.auditor_timeline = audited->value->timeline;
        result.jury_warnings = agents::to_json(audited->value->warnings);
        step(fmt::format("Route selected: {}.{}", research::to_string(result.goal_category),
                         reasoning.empty() ? "" : " " + reasoning));
        step("Timeline audit completed.");

        if (use_contextualist) {
            step("Collecting historical context.");
            result.contextualist_report = llm::track_agent_run("contextualist", models.contextualist, [&] {
                return agents::run_contextualist(result.auditor_timeline, question, models.contextualist);
            });
        } else {
            result.contextualist_report = std::string(meta.context_note);
        }
        step(std::string(meta.context_note));

        result.interrogator_questions = std::string(meta.interrogation_skipped_note);
        if (use_interrogator) {
            step("Preparing follow-up questions.");
            result.interrogator_questions = llm::track_agent_run("interrogator", models.interrogator, [&] {
                return agents::run_interrogator(question, result.auditor_timeline,
                                                result.contextualist_report, models.interrogator);
            });
            step("Follow-up questions are ready.");
        } else if (meta.supports_interrogation) {
            step("Interrogation was not requested.");
        }
    } catch (const std::exception& e) {
        return fail(e);
    }
    for (const auto& entry : llm::get_prompt_log()) result.agent_prompts.push_back(llm::to_json(entry));

    const auto summary = llm::get_current_usage_summary();
    if (o.json) {
        nlohmann::json out = research::to_json(result);
        out["router_reasoning"] = reasoning;
        out["workflow_id"] = research::to_string(*workflow);
        out["model_tier"] = o.tier;
        out["usage"] = llm::to_json(summary);
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::cout << "== Route ==\n" << research::to_string(result.goal_category);
    if (!reasoning.empty()) std::cout << " \xE2\x80\x94 " << reasoning;
    std::cout << "\n\n== Timeline ==\n"
              << result.auditor_timeline << "\n\n== Context ==\n"
              << result.contextualist_report << "\n\n== Questions ==\n"
              << result.interrogator_questions << "\n\n== Jury warnings ==\n";
    if (result.jury_warnings.empty()) std::cout << "(none)\n";
    for (const auto& w : result.jury_warnings) {
        std::cout << "[" << w["severity"].get<std::string>() << "] " << w["kind"].get<std::string>() << ": "
                  << w["message"].get<std::string>() << "\n";
        if (!w["snippet"].get<std::string>().empty())
            std::cout << "    " << w["snippet"].get<std::string>() << "\n";
    }
    std::cout << "\n== Tokens and cost per agent ==\n";
    print_costs(std::cout, summary);
    return 0;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::command_group(app, "research", "Work with research runs and reports.");
    group->require_subcommand(1);
    auto o = std::make_shared<Options>();

    auto* phase1 = group->add_subcommand("phase1",
                                         "Route the question, audit the person's family data into a timeline "
                                         "(a jury of models on the multi-agent "
                                         "AI options), add historical context and, with --interrogate, "
                                         "follow-up questions. Prints each section and "
                                         "the tokens and estimated cost per agent; saves nothing.");
    phase1->add_option("--gedcom", o->gedcom, "GEDCOM file (.ged) or ZIP archive holding one")->required();
    phase1->add_option("--person", o->person, "The person's cross-reference, e.g. @I1@ or I1")->required();
    phase1->add_option("--question", o->question, "The research question (at most 10,000 characters)")
        ->required();
    phase1->add_option("--workflow", o->workflow, "Workflow id, e.g. full_research or quick_analysis")
        ->capture_default_str();
    phase1->add_option("--tier", o->tier, "AI option (model tier), e.g. claude-standard or multi-agents")
        ->capture_default_str();
    phase1->add_flag("--interrogate", o->interrogate,
                     "Also write follow-up questions (workflows that support interrogation)");
    phase1->add_flag("--json", o->json, "Print the phase-1 result and the usage as JSON");
    phase1->callback([o] { cli::exit_code() = run_phase1(*o); });
});

}  // namespace
