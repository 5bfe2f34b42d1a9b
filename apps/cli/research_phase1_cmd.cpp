// `quillon research phase1` — runs the first half of a research run on one person of a GEDCOM file
// by hand: the router's category, the auditor's timeline (or the jury's, with its warnings), the
// historical context and, on request, the follow-up questions, with tokens and cost per agent.
// Nothing is saved. The calls go through the same gateway, keys and QUILLON_*_BASE_URL settings as
// the web service, so the command runs against the real providers or against local fakes.
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/model_profiles.h"
#include "cli/commands.h"
#include "cli/research_input.h"
#include "core/utf8.h"
#include "llm/usage.h"
#include "pipeline/orchestrator.h"
#include "research/models.h"
#include "research/workflow_definitions.h"

namespace {

// Adds the two phase-1 flags to the shared case options (workflow, tier, question, GEDCOM file and
// person).
struct Options : cli::CaseOptions {
    bool interrogate = false;
    bool json = false;
};

// The router's reasoning, as its completion report carries it ("Route selected: <category>. <why>").
std::string route_reasoning(const std::string& message, research::ResearchGoalCategory category) {
    // rfind at position 0 is a prefix test: the message must start with the lead for the final
    // category, else "" is returned; "Route selected: X. Because ..." yields "Because ...",
    // trimmed.
    const std::string lead = "Route selected: " + std::string(research::to_string(category)) + ".";
    if (message.rfind(lead, 0) != 0) return "";
    return std::string(core::utf8::trim(std::string_view(message).substr(lead.size())));
}

int run_phase1(const Options& o) {
    // Invalid workflow, tier or question exits 2; a missing person or GEDCOM exits 1 below.
    const auto workflow = cli::checked_research_options(o.workflow, o.tier, o.question);
    if (!workflow) return 2;
    const auto& meta = research::get_research_workflow_meta(*workflow);
    const agents::TierModels& models = agents::models_for_tier(o.tier);

    const auto family_data = cli::family_data_of(o.gedcom, o.person);
    if (!family_data) return 1;

    // Keys are needed for the router, every auditor of the tier, the contextualist only when the
    // workflow uses it, and the interrogator only when the workflow supports it and --interrogate
    // is given.
    std::vector<std::string> needed{models.router};
    needed.insert(needed.end(), models.auditor.begin(), models.auditor.end());
    if (meta.use_contextualist) needed.push_back(models.contextualist);
    if (meta.supports_interrogation && o.interrogate) needed.push_back(models.interrogator);
    try {
        cli::check_provider_keys(needed);
    } catch (const std::exception& e) {
        return cli::report_failure(e);
    }

    research::ResearchRequest request;
    request.user_input = o.question;
    request.family_data = *family_data;
    request.model_name = o.tier;
    request.workflow_id = *workflow;
    request.include_interrogation = o.interrogate;
    // Usage is reset so the summary below counts only this run's calls.
    llm::reset_current_usage();

    std::string route_message;
    const orchestrator::StatusCallback print = cli::progress_printer();
    research::Phase1Response result;
    try {
        result = orchestrator::run_phase1_analysis(
            request, [&](const std::string& step, const std::string& status, const std::string& message) {
                if (step == "router" && status == "completed") route_message = message;
                print(step, status, message);
            });
    } catch (const std::exception& e) {
        return cli::report_run_failure(e);
    }
    // If the router never reported completion, route_message is empty and no reasoning is shown.
    const std::string reasoning = route_reasoning(route_message, result.goal_category);

    const auto summary = llm::get_current_usage_summary();
    if (o.json) {
        nlohmann::json out = research::to_json(result);
        // The JSON adds the router's reasoning, workflow, tier and usage, which the phase-1 result
        // itself does not carry.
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
    // "(none)" keeps the section visible when the jury raised nothing.
    if (result.jury_warnings.empty()) std::cout << "(none)\n";
    for (const auto& w : result.jury_warnings) {
        std::cout << "[" << w["severity"].get<std::string>() << "] " << w["kind"].get<std::string>() << ": "
                  << w["message"].get<std::string>() << "\n";
        // The snippet line is printed only when non-empty; every warning field is read as a
        // string.
        if (!w["snippet"].get<std::string>().empty())
            std::cout << "    " << w["snippet"].get<std::string>() << "\n";
    }
    std::cout << "\n== Tokens and cost per agent ==\n";
    cli::print_costs(std::cout, summary);
    return 0;
}

// Registers phase1 under the research group with the shared case options and its own two flags.
const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);
    auto o = std::make_shared<Options>();

    auto* phase1 = group->add_subcommand("phase1",
                                         "Route the question, audit the person's family data into a timeline "
                                         "(a jury of models on the multi-agent "
                                         "AI options), add historical context and, with --interrogate, "
                                         "follow-up questions. Prints each section and "
                                         "the tokens and estimated cost per agent; saves nothing.");
    cli::add_case_options(*phase1, *o);
    phase1->add_flag("--interrogate", o->interrogate,
                     "Also write follow-up questions (workflows that support interrogation)");
    phase1->add_flag("--json", o->json, "Print the phase-1 result and the usage as JSON");
    phase1->callback([o] { cli::exit_code() = run_phase1(*o); });
});

}  // namespace
