// `quillon gedcom list FILE [--json]`, `quillon gedcom person FILE POINTER [--extended]` and
// `quillon gedcom totals FILE` — read a GEDCOM file (or a ZIP holding one) the way an upload is
// read: damaged files are repaired quietly; a file that cannot be read gives the reader's message
// and exit status 1.
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "core/log.h"
#include "gedcom/gedcom_helper.h"

namespace {

using namespace gedcom_helper;

struct Options {
    std::string file;
    std::string pointer;
    bool json = false;
    bool extended = false;
    bool verbose = false;
};

// Repair notes are routine for real-world files; show them only when asked.
void set_verbosity(bool verbose) {
    core::logger("gedcom")->set_level(verbose ? spdlog::level::info : spdlog::level::warn);
}

std::string with_at_signs(const std::string& pointer) {
    if (!pointer.empty() && pointer.front() == '@') return pointer;
    return "@" + pointer + "@";
}

nlohmann::json entry_json(const IndividualEntry& e) {
    auto nullable = [](const std::optional<std::string>& s) {
        return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
    };
    return {{"pointer", e.pointer},
            {"id_number", e.id_number},
            {"name", e.name},
            {"birth_date", e.birth_date},
            {"father_pointer", nullable(e.father_pointer)},
            {"mother_pointer", nullable(e.mother_pointer)}};
}

int run_list(const Options& o) {
    Listing listing = get_all_individuals_sorted(o.file);
    Totals totals = get_gedcom_totals(*listing.tree);
    if (o.json) {
        nlohmann::json individuals = nlohmann::json::array();
        for (const auto& e : listing.individuals) individuals.push_back(entry_json(e));
        nlohmann::json out = {
            {"individuals", std::move(individuals)},
            {"totals", {{"person_count", totals.person_count}, {"family_count", totals.family_count}}},
            {"max_individuals", MAX_INDIVIDUALS_PER_GEDCOM},
            {"processed_count", listing.individuals.size()},
            {"truncated", totals.person_count > MAX_INDIVIDUALS_PER_GEDCOM}};
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::string out;
    for (const auto& e : listing.individuals) {
        out += e.pointer + "\t" + e.name + "\t" + e.birth_date;
        if (e.father_pointer || e.mother_pointer) {
            out += "\tparents: " + e.father_pointer.value_or("?") + " " + e.mother_pointer.value_or("?");
        }
        out += "\n";
    }
    std::cout << out << listing.individuals.size() << " individuals listed; " << totals.person_count
              << " individuals and " << totals.family_count << " families in the file\n";
    return 0;
}

int run_person(const Options& o) {
    Listing listing = get_all_individuals_sorted(o.file);
    Element person = listing.tree->find(with_at_signs(o.pointer));
    if (!person.is_individual()) {
        std::cerr << "No individual " << with_at_signs(o.pointer) << " in " << o.file << "\n";
        return 1;
    }
    PersonDetails d = extract_person_details(*listing.tree, person);
    std::cout << (o.extended ? d.extended : d.comprehensive_data) << "\n";
    return 0;
}

int run_totals(const Options& o) {
    Listing listing = get_all_individuals_sorted(o.file);
    Totals t = get_gedcom_totals(*listing.tree);
    std::cout << "Individuals: " << t.person_count << "\nFamilies: " << t.family_count << "\n";
    if (t.person_count > MAX_INDIVIDUALS_PER_GEDCOM) {
        std::cout << "Only the first " << MAX_INDIVIDUALS_PER_GEDCOM << " individuals are used.\n";
    }
    return 0;
}

// Runs a command, turning any failure into the reader's message and exit status 1.
template <class Fn>
void guarded(const Options& o, Fn&& fn) {
    set_verbosity(o.verbose);
    try {
        cli::exit_code() = fn(o);
    } catch (const std::exception& e) {
        std::cerr << "Could not read " << o.file << ": " << e.what() << "\n";
        cli::exit_code() = 1;
    }
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = app.add_subcommand("gedcom", "Read GEDCOM family-tree files (plain or in a ZIP archive).");
    group->require_subcommand(1);
    auto o = std::make_shared<Options>();

    auto* list = group->add_subcommand("list", "List every individual sorted by id number, then the totals.");
    list->add_option("FILE", o->file, "GEDCOM file (.ged) or ZIP archive holding one")->required();
    list->add_flag("--json", o->json, "Print the listing and totals as JSON");
    list->add_flag("-v,--verbose", o->verbose, "Show notes about repaired lines");
    list->callback([o] { guarded(*o, run_list); });

    auto* person = group->add_subcommand("person", "Print one person's family data text.");
    person->add_option("FILE", o->file, "GEDCOM file (.ged) or ZIP archive holding one")->required();
    person->add_option("POINTER", o->pointer, "The person's cross-reference, e.g. @I1@ or I1")->required();
    person->add_flag("--extended", o->extended, "Print the deeper variant (four generations up, three down)");
    person->add_flag("-v,--verbose", o->verbose, "Show notes about repaired lines");
    person->callback([o] { guarded(*o, run_person); });

    auto* totals = group->add_subcommand("totals", "Print the number of individuals and families.");
    totals->add_option("FILE", o->file, "GEDCOM file (.ged) or ZIP archive holding one")->required();
    totals->add_flag("-v,--verbose", o->verbose, "Show notes about repaired lines");
    totals->callback([o] { guarded(*o, run_totals); });
});

}  // namespace
