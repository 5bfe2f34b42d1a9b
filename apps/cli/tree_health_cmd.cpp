// `quillon tree health|stats|targets|letter` — the local reports over a tree database: the health
// check (facts that cannot be true as recorded), the statistics page, the research targets, and
// the English records-request letter for one person. Each reads the tree only; a missing or
// unreadable tree gives the reason and exit status 1.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "core/json.h"
#include "trees/tree_health.h"
#include "trees/tree_letter.h"
#include "trees/tree_targets.h"

namespace {

// All four subcommands write into this one object. Each run function reads only the fields its own
// options fill, and the rest keep the defaults shown here.
struct Options {
    std::string tree;
    bool json = false;
    std::size_t limit = genealogy_db::DEFAULT_HEALTH_LIMIT;
    std::int64_t person = 0;
    std::string request, note;
    std::vector<std::string> sender;
    std::optional<std::int64_t> home;
    std::optional<int> within;
    std::size_t targets = 6;
};

int run_health(const Options& o) {
    // The limit caps how many findings health_check returns. The dismissed count comes back
    // separately in the result.
    auto r = genealogy_db::health_check(o.tree, o.limit);
    if (o.json) {
        std::cout << genealogy_db::health_result_json(r).dump() << "\n";
        return 0;
    }
    for (const auto& f : r.findings) {
        // Each finding prints as "[severity] name (#id): issue", with the detail on an indented
        // second line.
        std::cout << "[" << f.severity << "] " << f.name << " (#" << f.person_id << "): " << f.issue
                  << "\n    " << f.detail << "\n";
    }
    std::cout << r.findings.size() << (r.findings.size() == 1 ? " finding" : " findings");
    // The dismissed count is appended only when at least one finding was dismissed.
    if (r.dismissed > 0) std::cout << " (" << r.dismissed << " dismissed)";
    std::cout << "\n";
    return 0;
}

// print_top prints nothing for an empty list. Each entry's count is streamed as JSON, so it prints
// as its JSON text.
void print_top(const char* title, const core::Json& list) {
    if (list.empty()) return;
    std::cout << title << ":";
    for (const auto& e : list) std::cout << " " << e["name"].get<std::string>() << " (" << e["count"] << ");";
    std::cout << "\n";
}

int run_stats(const Options& o) {
    core::Json s = genealogy_db::tree_statistics(o.tree);
    if (o.json) {
        std::cout << s.dump() << "\n";
        return 0;
    }
    // v() prints "-" for a null value and the JSON text otherwise. Because s is not const,
    // operator[] on a missing key inserts a null, so an absent statistic also prints "-".
    auto v = [&](const char* k) { return s[k].is_null() ? std::string("-") : s[k].dump(); };
    std::cout << "people:        " << v("people") << " (" << v("male") << " male, " << v("female")
              << " female, " << v("unknown_sex") << " unknown)\n"
              << "families:      " << v("families") << " (" << v("families_n") << " with children, average "
              << v("avg_children") << ", largest " << v("biggest_family") << ")\n"
              << "sources:       " << v("sources") << ", notes " << v("notes") << ", repositories "
              << v("repositories") << ", photos " << v("photos") << "\n"
              << "years:         " << v("earliest_year") << " to " << v("latest_year") << ", "
              << v("generations") << " generations\n"
              << "lifespan:      " << v("avg_lifespan") << " on average (" << v("lifespan_n")
              << " people), oldest " << v("oldest_age") << "\n"
              << "marriage age:  " << v("avg_marriage_age") << " on average (" << v("marriage_n") << ")\n"
              << "with birth:    " << v("with_birth") << "% (" << v("with_birth_n") << ")\n"
              << "with death:    " << v("with_death") << "% (" << v("with_death_n") << ")\n"
              << "with photo:    " << v("with_photo") << "% (" << v("with_photo_n") << ")\n"
              << "sourced:       " << v("sourced_pct") << "% (" << v("sourced") << ")\n"
              << "no parents:    " << v("no_parents_pct") << "% (" << v("no_parents") << ")\n"
              << "groups:        " << v("groups") << ", largest " << v("biggest_group") << "\n"
              << "surnames:      " << v("surnames_total") << " distinct\n";
    // The top lists follow the summary. Any that come back empty are left out by print_top.
    print_top("top surnames", s["surnames"]);
    print_top("top given names", s["givens"]);
    print_top("top places", s["places"]);
    print_top("top occupations", s["occupations"]);
    return 0;
}

// home and within are passed as optionals. When their options are absent they stay unset, leaving
// the choice to suggest_research_targets.
int run_targets(const Options& o) {
    genealogy_db::TargetQuery q;
    q.limit = o.targets;
    q.home = o.home;
    q.within_links = o.within;
    core::Json list = genealogy_db::suggest_research_targets(o.tree, q);
    if (o.json) {
        std::cout << list.dump() << "\n";
        return 0;
    }
    // An empty list prints this message. The loop below then prints nothing.
    if (list.empty()) std::cout << "No research targets: nobody in this tree shows a brick-wall signal.\n";
    for (const auto& t : list) {
        // score and id are streamed as JSON values. The relationship is printed only when it is a
        // string, so a null relationship adds nothing.
        std::cout << t["score"] << "  " << t["name"].get<std::string>() << " (#" << t["id"] << ")";
        if (!t["lifespan"].get<std::string>().empty()) std::cout << " " << t["lifespan"].get<std::string>();
        if (t["relationship"].is_string()) std::cout << " \u2014 " << t["relationship"].get<std::string>();
        std::cout << "\n";
        for (const auto& r : t["reasons"]) std::cout << "    - " << r.get<std::string>() << "\n";
    }
    return 0;
}

int run_letter(const Options& o) {
    // The note and the sender lines are set on the request only when given. Otherwise
    // person_letter_request's own fields stand.
    core::Json req = genealogy_db::person_letter_request(o.tree, o.person, o.request);
    if (!o.note.empty()) req["note"] = o.note;
    if (!o.sender.empty()) req["sender"] = o.sender;
    std::cout << genealogy_db::records_request_letter(req) << "\n";
    return 0;
}

// run_guarded runs one report and maps any exception to report_failure's exit code. Each callback
// therefore stays one line.
template <class Fn>
void run_guarded(Fn fn, const Options& o) {
    try {
        cli::exit_code() = fn(o);
    } catch (const std::exception& e) {
        cli::exit_code() = cli::report_failure(e);
    }
}

cli::CommandRegistrar reg([](CLI::App& app) {
    auto* group = cli::command_group(app, "tree", "Family-tree files and databases.");
    auto o = std::make_shared<Options>();

    auto* health = group->add_subcommand(
        "health",
        "Check a tree database for facts that cannot be true as recorded or are worth a second look.");
    // CLI11's ExistingFile check rejects a missing tree path before run_health is called.
    health->add_option("TREE", o->tree, "Tree database (.sqlite3)")->required()->check(CLI::ExistingFile);
    health->add_option("--limit", o->limit, "Most findings to list (default 400)")
        ->check(CLI::Range(1, 1000000));
    health->add_flag("--json", o->json, "Write one JSON object");
    health->callback([o] { run_guarded(run_health, *o); });

    auto* stats =
        group->add_subcommand("stats", "Counts, averages, top names and places of a tree database.");
    stats->add_option("TREE", o->tree, "Tree database (.sqlite3)")->required()->check(CLI::ExistingFile);
    stats->add_flag("--json", o->json, "Write one JSON object");
    stats->callback([o] { run_guarded(run_stats, *o); });

    auto* targets = group->add_subcommand(
        "targets", "Suggest whom to research next: brick walls ordered outward from the main person.");
    targets->add_option("TREE", o->tree, "Tree database (.sqlite3)")->required()->check(CLI::ExistingFile);
    targets->add_option("--home", o->home, "The main person's id (default: the tree's own main person)");
    // The limit for targets is stored in the targets field, not in limit, which belongs to health.
    targets->add_option("--limit", o->targets, "Most suggestions to list (default 6)")
        ->check(CLI::Range(1, 100000));
    // --within accepts 0 to 1000 family links from the main person.
    targets
        ->add_option("--within", o->within, "Only people at most this many family links from the main person")
        ->check(CLI::Range(0, 1000));
    targets->add_flag("--json", o->json, "Write one JSON array");
    targets->callback([o] { run_guarded(run_targets, *o); });

    auto* letter = group->add_subcommand(
        "letter", "Draft the English letter asking a records office for a record about one person.");
    letter->add_option("TREE", o->tree, "Tree database (.sqlite3)")->required()->check(CLI::ExistingFile);
    letter->add_option("ID", o->person, "The person's id in the tree database")->required();
    letter->add_option("--request", o->request, "What is asked for (default: a copy of a record)");
    letter->add_option("--note", o->note, "Your own words, added after the facts");
    // --sender can be repeated. Each value becomes one signature line, in the order given.
    letter->add_option("--sender", o->sender, "A signature line (repeat for name, address, e-mail ...)");
    letter->callback([o] { run_guarded(run_letter, *o); });
});

}  // namespace
