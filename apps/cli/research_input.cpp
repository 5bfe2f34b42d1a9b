/*
 * Implements the helpers that research commands running agents share: option checks, one person's
 * family data from a GEDCOM file, provider key checks, store preparation, progress lines and cost
 * tables. The checking helpers print their own "error: ..." line and return nullopt or false,
 * leaving the caller to choose the exit status. check_provider_keys instead relies on the key
 * getters to fail. progress_printer and print_costs serve during and after a run, and
 * report_run_failure adds the cost table to a failure report.
 */
#include "cli/research_input.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "agents/case_input.h"
#include "agents/model_profiles.h"
#include "cli/commands.h"
#include "cli/gedcom_input.h"
#include "core/log.h"
#include "core/utf8.h"
#include "gedcom/gedcom_helper.h"
#include "llm/settings.h"
#include "research/workflow_definitions.h"
#include "store/schema.h"

namespace cli {

namespace {

// "I1" becomes "@I1@". A pointer that already begins with @ is kept as given, and an empty one
// becomes "@@".
std::string with_at_signs(const std::string& pointer) {
    if (!pointer.empty() && pointer.front() == '@') return pointer;
    return "@" + pointer + "@";
}

}  // namespace

CLI::App* research_group(CLI::App& app) {
    auto* group = command_group(app, "research", "Work with research runs and reports.");
    // Exactly one subcommand is required, so a bare "research" is refused by the parser.
    group->require_subcommand(1);
    return group;
}

void add_case_options(CLI::App& command, CaseOptions& o) {
    command.add_option("--gedcom", o.gedcom, "GEDCOM file (.ged) or ZIP archive holding one")->required();
    command.add_option("--person", o.person, "The person's cross-reference, e.g. @I1@ or I1")->required();
    command.add_option("--question", o.question, "The research question (at most 10,000 characters)")
        ->required();
    // capture_default_str makes the help show the defaults held in CaseOptions.
    command.add_option("--workflow", o.workflow, "Workflow id, e.g. full_research or quick_analysis")
        ->capture_default_str();
    command.add_option("--tier", o.tier, "AI option (model tier), e.g. claude-standard or multi-agents")
        ->capture_default_str();
}

std::optional<research::ResearchWorkflowType> checked_research_options(const std::string& workflow,
                                                                       const std::string& tier,
                                                                       const std::string& question) {
    // The workflow is trimmed before parsing, while the tier is checked as given.
    const auto parsed = research::parse_workflow_type(core::utf8::trim(workflow));
    if (!parsed) {
        std::string ids;
        // The error lists every known workflow id, comma-separated.
        for (auto w : research::ALL_RESEARCH_WORKFLOWS)
            ids += std::string(ids.empty() ? "" : ", ") + std::string(research::to_string(w));
        std::cerr << "error: unknown workflow '" << workflow << "' (one of: " << ids << ")\n";
        return std::nullopt;
    }
    if (!agents::is_model_tier(tier)) {
        std::string tiers;
        for (const auto& [key, models] : agents::MODEL_PROFILES) tiers += (tiers.empty() ? "" : ", ") + key;
        std::cerr << "error: unknown AI option '" << tier << "' (one of: " << tiers << ")\n";
        return std::nullopt;
    }
    // Checks run in the order workflow, tier, blank question, length, and stop at the first
    // failure, so one error at most is printed.
    if (core::utf8::trim(question).empty()) {
        std::cerr << "error: the question is empty\n";
        return std::nullopt;
    }
    // Length is counted with core::utf8::length, not in bytes, against the same limit the agents
    // use.
    if (core::utf8::length(question) > agents::MAX_USER_INPUT_CHARS) {
        std::cerr << fmt::format("error: the question has {} characters; at most {} are allowed\n",
                                 core::utf8::length(question), agents::MAX_USER_INPUT_CHARS);
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::string> family_data_of(const std::string& gedcom, const std::string& person) {
    std::string family_data;
    try {
        // Lowers the GEDCOM logger to warnings, so info-level messages from reading the file are
        // not shown.
        core::logger("gedcom")->set_level(spdlog::level::warn);
        const auto listing = read_gedcom_listing(gedcom);
        const auto found = listing.tree->find(with_at_signs(person));
        // A cross-reference that is missing, or that names a record other than an individual, is
        // refused.
        if (!found.is_individual()) {
            std::cerr << "error: no individual " << with_at_signs(person) << " in " << gedcom << "\n";
            return std::nullopt;
        }
        family_data = gedcom_helper::extract_person_details(*listing.tree, found).comprehensive_data;
    } catch (const std::exception& e) {
        std::cerr << "error: could not read " << gedcom << ": " << e.what() << "\n";
        return std::nullopt;
    }
    // The size is checked after the text is built, since only the rendered family data is limited.
    if (core::utf8::length(family_data) > agents::MAX_FAMILY_DATA_CHARS) {
        std::cerr << fmt::format("error: the family data of {} has {} characters; at most {} are allowed\n",
                                 with_at_signs(person), core::utf8::length(family_data),
                                 agents::MAX_FAMILY_DATA_CHARS);
        return std::nullopt;
    }
    return family_data;
}

void check_provider_keys(const std::vector<std::string>& models) {
    bool anthropic = false, openai = false, google = false;
    // Several models from one provider still lead to a single key request for it.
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
    // The getters are called only so that a missing key fails here. Their values are discarded.
    if (anthropic) llm::anthropic_api_key();
    if (openai) llm::openai_api_key();
    if (google) llm::gemini_api_key();
}

bool prepare_store(const std::string& db) {
    try {
        // A bare file name has an empty parent, so no folder is created for it.
        const std::filesystem::path parent = std::filesystem::path(db).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent);
        user_store::migrate_schema(db);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "error: cannot use " << db << " as the store: " << e.what() << "\n";
        return false;
    }
}

orchestrator::StatusCallback progress_printer() {
    // The mutex sits in a shared pointer, so every copy of the callback locks the same one and
    // lines from different threads stay whole.
    auto mu = std::make_shared<std::mutex>();
    return [mu](const std::string&, const std::string&, const std::string& message) {
        // Empty messages are dropped, and the first two arguments are ignored.
        if (message.empty()) return;
        std::lock_guard lock(*mu);
        std::cerr << "      -> " << message << "\n";
    };
}

void print_costs(std::ostream& out, const llm::UsageSummary& summary) {
    // Fixed-width columns: names left-aligned, numbers right-aligned, costs to six decimals (the
    // HTML page uses four).
    out << fmt::format("{:<34} {:<34} {:<10} {:>10} {:>11} {:>11}\n", "agent", "model", "status", "prompt",
                       "completion", "cost (USD)");
    for (const auto& run : summary.agent_runs.value_or(std::vector<llm::AgentRun>{})) {
        out << fmt::format("{:<34} {:<34} {:<10} {:>10} {:>11} {:>11.6f}\n", run.agent, run.model, run.status,
                           run.prompt_tokens, run.completion_tokens, run.estimated_cost_usd);
    }
    // The total comes from the summary's own counts, not from summing the rows.
    out << fmt::format("{:<34} {:<34} {:<10} {:>10} {:>11} {:>11.6f}\n", "total", "", "",
                       summary.prompt_tokens, summary.completion_tokens, summary.estimated_cost_usd);
}

int report_run_failure(const std::exception& e) {
    const int code = report_failure(e);
    const auto summary = llm::get_current_usage_summary();
    // The spending table follows the failure report only when at least one agent run was recorded.
    // The returned code is report_failure's own.
    if (summary.agent_runs && !summary.agent_runs->empty()) {
        std::cerr << "\nSpent before the failure:\n";
        print_costs(std::cerr, summary);
    }
    return code;
}

}  // namespace cli
