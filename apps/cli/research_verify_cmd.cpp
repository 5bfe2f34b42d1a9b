// `quillon research verify --review FILE [--family-data FILE] [--timeline FILE]
// [--annotated OUT]
// [--json] [--prompts DIR] [--db PATH]` — runs every verification pass over a
// report: prints the warnings (with --json, the list of warning records) and
// writes the review with its citation badges. Place checks run only with --db,
// whose place cache they use (unknown places are asked of the geocoding
// service, one per second).
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/report_input.h"
#include "cli/research_input.h"
#include "core/fs.h"
#include "findings/verification.h"

namespace {

struct Options {
    std::string review;
    std::string family_data;
    std::string timeline;
    std::string annotated;
    std::string prompts;
    std::string db;
    bool json = false;
};

int run_verify(const Options& o) {
    // read_text_input hands back an empty optional when the review cannot be read, and the command
    // then stops with status 1 before any other input is touched.
    const auto review = cli::read_text_input(o.review, cli::TextInput::REPORT);
    if (!review) return 1;
    std::string family, timeline;
    // Both optional inputs go through one loop over (option, destination) pairs. An option left
    // empty keeps its text empty, and the first file that cannot be read ends the command with
    // status 1.
    for (auto [path, into] : {std::pair{&o.family_data, &family}, std::pair{&o.timeline, &timeline}}) {
        if (path->empty()) continue;
        auto text = cli::read_text_input(*path, cli::TextInput::TEXT);
        if (!text) return 1;
        *into = std::move(*text);
    }
    // own_refs is built from *library. Because it is declared after library, it is destroyed
    // first, so the library it was made from is still alive during that destruction.
    std::unique_ptr<prompts::ReferenceLibrary> library;
    std::unique_ptr<verification::References> own_refs;
    if (!o.prompts.empty()) {
        if (!std::filesystem::is_directory(o.prompts)) {
            std::cerr << "error: prompts folder " << o.prompts << " does not exist\n";
            return 1;
        }
        library = std::make_unique<prompts::ReferenceLibrary>(std::vector<std::filesystem::path>{o.prompts});
        own_refs = std::make_unique<verification::References>(*library);
    }
    // Without --prompts, the program-wide default reference tables are used instead of a library
    // read from the given folder.
    const verification::References& refs = own_refs ? *own_refs : verification::default_references();
    // db stays nullopt unless --db names a store that prepare_store accepts. A store it rejects
    // ends the command with status 1 before any pass runs.
    std::optional<std::string> db;
    if (!o.db.empty()) {
        if (!cli::prepare_store(o.db)) return 1;
        db = o.db;
    }
    const auto result = verification::run_all_verification_passes(family, timeline, *review, db, refs,
                                                                  geocoding::default_geocoder());
    // The annotated review is written before any output is printed, in JSON mode as well as in
    // text mode.
    if (!o.annotated.empty()) core::write_file_atomic(o.annotated, result.skeptic_review_annotated);
    if (o.json) {
        // dump(2, ' ', false, replace) indents by two spaces and leaves non-ASCII text unescaped.
        // It replaces invalid UTF-8 instead of throwing on it.
        std::cout << verification::to_json(result.warnings)
                         .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
        return 0;
    }
    // Text mode reads each field from the same JSON records that --json prints, so both modes show
    // the same data. A record with an empty snippet gets no indented second line.
    for (const auto& w : verification::to_json(result.warnings)) {
        std::cout << "[" << w["severity"].get<std::string>() << "] " << w["kind"].get<std::string>() << ": "
                  << w["message"].get<std::string>() << "\n";
        if (!w["snippet"].get<std::string>().empty())
            std::cout << "    " << w["snippet"].get<std::string>() << "\n";
    }
    const std::size_t n = result.warnings.size();
    // The noun follows the count: 1 gives "1 warning", while 0 or 3 give "0 warnings" or "3
    // warnings".
    std::cout << n << (n == 1 ? " warning" : " warnings");
    if (!o.annotated.empty()) std::cout << "; annotated review written to " << o.annotated;
    std::cout << "\n";
    return 0;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);
    auto o = std::make_shared<Options>();
    auto* verify = group->add_subcommand("verify",
                                         "Check a report for doubtful citations, place codes, "
                                         "repositories, archives and places.");
    verify->add_option("--review", o->review, "The review HTML to check")->required();
    verify->add_option("--family-data", o->family_data, "The family data text the report was written from");
    verify->add_option("--timeline", o->timeline, "The auditor's timeline (HTML) of the run");
    verify->add_option("--annotated", o->annotated, "Write the review with its citation badges to this file");
    verify->add_flag("--json", o->json, "Print the warnings as a JSON list of warning records");
    verify->add_option("--prompts", o->prompts,
                       "Prompts folder with the reference tables (default: beside the program)");
    verify->add_option("--db", o->db, "Check places too, with the place cache of this store");
    // An exception thrown by run_verify is printed as "error: ..." and sets exit status 1.
    verify->callback([o] {
        try {
            cli::exit_code() = run_verify(*o);
        } catch (const std::exception& e) {
            std::cerr << "error: " << e.what() << "\n";
            cli::exit_code() = 1;
        }
    });
});

}  // namespace
