// `quillon tree read FILE [--json]` — reads a GEDCOM, RootsMagic (.rmtree, .rmgc) or Legacy Family
// Tree (.fdb) file into the normalised tree and prints the counts of people, families, events and
// media, and the first problems met. Family Tree Maker files and backups get their advice; a file
// that cannot be read gives the reason and exit status 1.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include "cli/commands.h"

#include "core/json.h"
#include "core/log.h"
#include "trees/tree_readers.h"

namespace {

struct Options {
    std::string file;
    bool json = false;
};

constexpr std::size_t SHOWN_PROBLEMS = 10;

int run_read(const Options& o) {
    std::fprintf(stderr, "      -> reading %s (%s)\n", o.file.c_str(),
                 tree_readers::format_label(o.file).c_str());
    tree_readers::NormalisedTree t = tree_readers::read_tree_file(o.file);
    std::size_t links = 0, resolved = 0;
    for (const auto& m : t.media) {
        links += m.links.size();
        if (m.file_resolved) ++resolved;
    }
    std::vector<std::string> problems(
        t.problems.begin(),
        t.problems.begin() + static_cast<long>(std::min(t.problems.size(), SHOWN_PROBLEMS)));
    if (o.json) {
        core::Json j = {{"file", t.source_file},     {"format", tree_readers::format_label(o.file)},
                        {"people", t.people.size()}, {"families", t.families.size()},
                        {"events", t.event_count()}, {"media", t.media.size()},
                        {"media_found", resolved},   {"media_links", links},
                        {"problems", problems},      {"problem_count", t.problems.size()}};
        std::cout << j.dump() << "\n";
        return 0;
    }
    std::cout << t.source_file << " (" << tree_readers::format_label(o.file) << ")\n"
              << "people:   " << t.people.size() << "\n"
              << "families: " << t.families.size() << "\n"
              << "events:   " << t.event_count() << "\n"
              << "media:    " << t.media.size() << " (" << resolved << " found on this computer, " << links
              << " links)\n";
    if (!problems.empty()) {
        std::cout << "problems (" << t.problems.size() << "):\n";
        for (const auto& p : problems) std::cout << "  - " << p << "\n";
    }
    return 0;
}

cli::CommandRegistrar reg([](CLI::App& app) {
    auto* group = cli::command_group(app, "tree", "Family-tree files and databases.");
    auto o = std::make_shared<Options>();
    auto* read = group->add_subcommand(
        "read", "Read a GEDCOM, RootsMagic or Legacy Family Tree file and summarise it.");
    read->add_option("FILE", o->file, "Tree file (.ged, .rmtree, .rmgc, .fdb)")->required();
    read->add_flag("--json", o->json, "Write one JSON object");
    read->callback([o] {
        core::logger("access_reader")->set_level(spdlog::level::critical);
        core::logger("gedcom")->set_level(spdlog::level::warn);
        try {
            cli::exit_code() = run_read(*o);
        } catch (const std::exception& e) {
            cli::exit_code() = cli::report_failure(e);
        }
    });
});

}  // namespace
