// `quillon gedcom list FILE [--json]`, `quillon gedcom person FILE POINTER [--extended]` and
// `quillon gedcom totals FILE` — read a GEDCOM file (or a ZIP holding one) the way an upload is
// read: damaged files are repaired quietly; a file that cannot be read (or holds no individual)
// gives the reader's message and exit status 1; a file cut off part-way reads with a warning.
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/commands.h"
#include "cli/gedcom_input.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "gedcom/gedcom_helper.h"
#include "gedcom/listing_json.h"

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

// Writes to standard output through one buffer.
void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Reads the file the way an upload is read, after the same first-bytes check, so an empty file, a
// picture or a file without any individual is refused instead of listed as zero people.
Listing read_listing(const Options& o) {
    Listing listing = cli::read_gedcom_listing(o.file);
    for (const std::string& warning : listing.warnings) std::cerr << "Warning: " << warning << "\n";
    return listing;
}

// "Only 100000 of the 150000 individuals in the file are kept (the first 100000 ...)."
std::string truncation_note(const Listing& listing) {
    return "Only " + std::to_string(listing.individuals.size()) + " of the " +
           std::to_string(listing.file_individuals) + " individuals in the file are kept (at most " +
           std::to_string(listing.max_individuals) + " are read from one file).";
}

int run_list(const Options& o) {
    Listing listing = read_listing(o);
    Totals totals = get_gedcom_totals(*listing.tree);
    if (o.json) {
        core::JsonWriter w(out);
        w.begin_object();
        write_listing_fields(w, listing, totals, /*entry_per_line=*/true);
        w.end_object().line_break().flush();
        return 0;
    }
    std::string text;
    text.reserve(1 << 16);
    for (const auto& e : listing.individuals) {
        text += e.pointer;
        text += '\t';
        text += e.name;
        text += '\t';
        text += e.birth_date;
        if (e.father_pointer || e.mother_pointer) {
            text += "\tparents: " + e.father_pointer.value_or("?") + " " + e.mother_pointer.value_or("?");
        }
        text += '\n';
        if (text.size() >= (1 << 16)) {
            out(text);
            text.clear();
        }
    }
    text += std::to_string(listing.individuals.size()) + " individuals listed; " +
            std::to_string(listing.file_individuals) + " individuals and " +
            std::to_string(totals.family_count) + " families in the file\n";
    if (listing.truncated()) text += truncation_note(listing) + "\n";
    out(text);
    return 0;
}

int run_person(const Options& o) {
    Listing listing = read_listing(o);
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
    Listing listing = read_listing(o);
    Totals t = get_gedcom_totals(*listing.tree);
    std::cout << "Individuals: " << listing.file_individuals << "\nFamilies: " << t.family_count << "\n";
    if (listing.truncated()) {
        std::cout << truncation_note(listing) << "\n"
                  << "Families of the individuals kept: " << listing.processed_families << "\n";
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
