// What the research commands that run agents share: the checks of their options, the family data
// of one person of a GEDCOM file, the provider keys a tier needs, progress lines and the cost table.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agents/model_profiles.h"
#include "llm/usage.h"
#include "pipeline/orchestrator.h"
#include "research/models.h"

namespace CLI {
class App;
}

namespace cli {

// The "research" command group every research command registers under.
CLI::App* research_group(CLI::App& app);

// The case a run is about: the options of every command that runs agents on one person.
struct CaseOptions {
    std::string gedcom;
    std::string person;
    std::string question;
    std::string workflow = "full_research";
    std::string tier = std::string(agents::DEFAULT_MODEL_TIER);
};

// Adds --gedcom, --person and --question (required), --workflow and --tier to a command.
void add_case_options(CLI::App& command, CaseOptions& options);

// The workflow, tier and question checked as the web service would; prints "error: ..." and
// returns nullopt (exit code 2) when one is wrong.
std::optional<research::ResearchWorkflowType> checked_research_options(const std::string& workflow,
                                                                       const std::string& tier,
                                                                       const std::string& question);

// The family data of one person (cross-reference with or without the @ signs), as the upload
// endpoint renders it; prints "error: ..." and returns nullopt (exit code 1) when the file cannot
// be read, the person is not in it or the text is beyond the size a run takes.
std::optional<std::string> family_data_of(const std::string& gedcom, const std::string& person);

// Fails with the gateway's own message ("... environment variable not set ...") when a key of one
// of the models' providers is missing, before any call is made.
void check_provider_keys(const std::vector<std::string>& models);

// Makes `db` ready as a store for the commands that take --db: its folder and the store's tables
// (the place cache among them) are created when missing. Prints "error: ..." and returns false
// when it cannot.
bool prepare_store(const std::string& db);

// Prints every status report of a run as a progress line on standard error ("      -> ...").
// Safe to call from several threads.
orchestrator::StatusCallback progress_printer();

// The per-agent token and cost table with its total.
void print_costs(std::ostream& out, const llm::UsageSummary& summary);

// report_failure, then what the run had spent before it failed.
int report_run_failure(const std::exception& e);

}  // namespace cli
