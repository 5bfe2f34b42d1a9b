// The tree database on the command line:
//   quillon tree import FILE --db TREE.sqlite3 [--name NAME] [--replace] [--json]
//   quillon tree refresh TREE.sqlite3 FILE [--json]
//   quillon tree search TREE.sqlite3 TEXT [--decade D] [--place P] [--limit N] [--json]
//   quillon tree person TREE.sqlite3 ID [--family-data] [--pedigree N] [--json]
// Conversions show a progress line on large files and the counts at the end; a refresh also says
// what it carried across and what it could not.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include "cli/commands.h"

#include "core/log.h"
#include "core/utf8.h"
#include "trees/tree_db.h"
#include "trees/tree_json.h"
#include "trees/tree_query.h"
#include "trees/tree_readers.h"

namespace {

// Files from this size on get a progress line.
constexpr std::uintmax_t PROGRESS_FROM_BYTES = 2 * 1024 * 1024;

// These fields are filled by CLI11 through the shared pointer in the registrar. An empty name is
// passed on unchanged to the import options.
struct ImportOptions {
    std::string file;
    std::string db;
    std::string name;
    bool replace = false;
    bool json = false;
};

// A progress line on standard error for files from PROGRESS_FROM_BYTES on: rewritten in place on a
// terminal (and cleared by end_progress), one line per stage otherwise, so logs stay short.
genealogy_db::ProgressFn progress_line(const std::string& file) {
    // The error_code overload keeps a missing or unreadable file from throwing here. Such a file,
    // like one under PROGRESS_FROM_BYTES (for example a 1 MiB file), gets an empty ProgressFn,
    // meaning no progress is shown.
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec || size < PROGRESS_FROM_BYTES) return {};
    // Whether standard error is a terminal is decided once, when the callback is made, not on each
    // progress call.
    const bool tty = ::isatty(STDERR_FILENO) != 0;
    // The stage seen last sits behind a shared_ptr because the lambda is not mutable. All copies
    // of the returned callback share this one state across calls.
    auto last_stage = std::make_shared<std::string>();
    return [tty, last_stage](const genealogy_db::ImportProgress& p) {
        std::string line = "      -> " + std::string(p.stage);
        if (tty) {
            // On a terminal the line shows "done of total" when a total is known. "\r\033[K"
            // returns to the start of the line and erases it, so each call overwrites the one
            // before without a newline.
            if (p.total > 0)
                line += " " + core::utf8::with_thousands(static_cast<long long>(p.done)) + " of " +
                        core::utf8::with_thousands(static_cast<long long>(p.total));
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
        } else if (*last_stage != p.stage) {
            if (p.total > 0) line += " (" + core::utf8::with_thousands(static_cast<long long>(p.total)) + ")";
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        *last_stage = std::string(p.stage);
        // The flush makes a terminal line with no trailing newline appear at once.
        std::fflush(stderr);
    };
}

// Clears a terminal's progress line before the results are printed.
void end_progress(const genealogy_db::ProgressFn& progress) {
    // The terminal line is cleared only when progress_line actually made a callback. Small files
    // and files whose size could not be read produced none, so nothing is printed for them.
    if (progress && ::isatty(STDERR_FILENO) != 0) std::fprintf(stderr, "\r\033[K");
}

// Prints the seven tree counts in a fixed order, used after both import and refresh.
void print_counts(const genealogy_db::TreeStats& s) {
    std::cout << "individuals: " << s.individuals << "\n"
              << "families:    " << s.families << "\n"
              << "events:      " << s.events << "\n"
              << "notes:       " << s.notes << "\n"
              << "sources:     " << s.sources << "\n"
              << "media:       " << s.media << "\n"
              << "analyses:    " << s.analyses << "\n";
}

// The two skip counters are printed only when non-zero. The problem list is printed only when it
// has entries.
void print_problems(const genealogy_db::ImportStats& s) {
    if (s.duplicates_skipped > 0) std::cout << "skipped duplicate records: " << s.duplicates_skipped << "\n";
    if (s.dangling_links > 0) std::cout << "links to missing records left out: " << s.dangling_links << "\n";
    if (s.problems.empty()) return;
    std::cout << "problems (" << s.problems.size() << "):\n";
    for (const auto& p : s.problems) std::cout << "  - " << p << "\n";
}

int run_import(const ImportOptions& o) {
    std::error_code ec;
    // A path that does not exist, or that names a directory, is rejected here, before the
    // extension is looked at.
    if (!std::filesystem::is_regular_file(o.file, ec)) {
        std::cerr << "error: " << o.file << " is not a file\n";
        return 1;
    }
    const std::string ext = tree_readers::extension_of(o.file);
    bool supported = false;
    // The extension must equal one entry of SUPPORTED_TREE_EXTENSIONS, compared as extension_of
    // returns it. If nothing matches, the reader's own unsupported_message explains why.
    for (auto e : tree_readers::SUPPORTED_TREE_EXTENSIONS) supported = supported || e == ext;
    if (!supported) {
        std::cerr << "error: " << tree_readers::unsupported_message(o.file) << "\n";
        return 1;
    }
    // An existing database is refused unless --replace is given. If exists() itself fails, it
    // reports false and the import goes ahead.
    if (std::filesystem::exists(o.db, ec) && !o.replace) {
        std::cerr << "error: " << o.db
                  << " already exists. Use `quillon tree refresh` to bring the file's changes in while "
                     "keeping the work done on the tree, or --replace to start it afresh.\n";
        return 1;
    }
    genealogy_db::ImportOptions opts;
    opts.name = o.name;
    // The progress callback is made from the source file's size, then cleared after the import.
    // The clearing also happens in JSON mode, so stdout holds only the JSON object.
    opts.progress = progress_line(o.file);
    auto stats = genealogy_db::import_tree_file(o.file, o.db, opts);
    end_progress(opts.progress);
    // In JSON mode the one object holds everything, so no separate counts or problems are printed.
    if (o.json) {
        std::cout << genealogy_db::to_json(stats).dump() << "\n";
        return 0;
    }
    // The one result from import_tree_file is passed to both print_counts and print_problems.
    std::cout << "Imported " << std::filesystem::path(o.file).filename().string() << " into " << o.db << "\n";
    print_counts(stats);
    print_problems(stats);
    return 0;
}

struct RefreshOptions {
    std::string db;
    std::string file;
    std::string name;
    bool json = false;
};

// Refresh checks the reverse of import: the database must already exist as a regular file. The
// source file's extension is not checked here.
int run_refresh(const RefreshOptions& o) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(o.db, ec)) {
        std::cerr << "error: " << o.db << " is not a tree database (create it with `quillon tree import`)\n";
        return 1;
    }
    if (!std::filesystem::is_regular_file(o.file, ec)) {
        std::cerr << "error: " << o.file << " is not a file\n";
        return 1;
    }
    genealogy_db::ImportOptions opts;
    // An empty --name is passed on unchanged. The option's help says the tree then keeps its
    // display name.
    opts.name = o.name;
    opts.progress = progress_line(o.file);
    auto s = genealogy_db::refresh_tree_file(o.db, o.file, opts);
    end_progress(opts.progress);
    if (o.json) {
        std::cout << genealogy_db::to_json(s).dump() << "\n";
        return 0;
    }
    std::cout << "Refreshed " << o.db << " from " << std::filesystem::path(o.file).filename().string()
              << "\n";
    print_counts(s);
    // Each kind of work carried over is reported as what was kept next to what was unlinked or
    // dropped. For the home person and the ordinance setting, it reports only whether each
    // survived.
    std::cout << "carried over:\n"
              << "  analyses:       " << s.analyses_kept << " kept (" << s.analyses_unlinked
              << " no longer linked to a person)\n"
              << "  helper answers: " << s.helpers_kept << " kept (" << s.helpers_unlinked
              << " lost a link)\n"
              << "  dismissals:     " << s.dismissals_kept << " kept, " << s.dismissals_dropped
              << " dropped\n"
              << "  bookmarks:      " << s.bookmarks_kept << " kept, " << s.bookmarks_dropped << " dropped\n"
              << "  hidden media:   " << s.hidden_media_kept << " kept, " << s.hidden_media_dropped
              << " dropped\n"
              << "  excluded people dropped: " << s.excluded_targets_dropped << "\n"
              << "  home person: " << (s.home_person_kept ? "kept" : "not set or gone")
              << "; ordinance setting: " << (s.lds_setting_kept ? "kept" : "not set") << "\n";
    // This line appears only when at least one person's record number now points at someone else.
    if (s.people_unconfirmed > 0)
        std::cout << "people whose record number now belongs to someone else (their work was left unlinked): "
                  << s.people_unconfirmed << "\n";
    print_problems(s);
    return 0;
}

// Kinds the filters accept, checked here because the database treats an unknown kind as "any".
bool check_kind(const std::string& label, const std::string& value,
                std::initializer_list<const char*> allowed) {
    // The list of allowed kinds is built while scanning and the function returns at the first
    // match, so the full list exists only for the error message. For example, "marriage" against
    // {"birth", "death"} prints "expected one of: birth, death".
    std::string list;
    for (const char* a : allowed) {
        if (value == a) return true;
        list += (list.empty() ? "" : ", ") + std::string(a);
    }
    std::cerr << "error: Unknown " << label << ": " << value << " (expected one of: " << list << ")\n";
    return false;
}

// A decade left unset means no date filter. The kinds default to birth for the decade and any for
// the place, and the limit defaults to 50 rows.
struct SearchOptions {
    std::string db;
    std::string text;
    std::optional<int> decade;
    std::string decade_kind = "birth";
    std::string place;
    std::string place_kind = "any";
    std::size_t limit = 50;
    bool json = false;
};

int run_search(const SearchOptions& o) {
    // The checks short-circuit: when the date filter kind is rejected, the place filter kind is
    // not checked in the same run.
    if (!check_kind("date filter", o.decade_kind, {"birth", "death"}) ||
        !check_kind("place filter", o.place_kind, {"birth", "death", "any"}))
        return 1;
    genealogy_db::SearchQuery q;
    q.text = o.text;
    q.limit = o.limit;
    q.decade = o.decade;
    q.decade_kind = o.decade_kind;
    q.place = o.place;
    q.place_kind = o.place_kind;
    auto rows = genealogy_db::search_individuals(o.db, q);
    if (o.json) {
        std::cout << genealogy_db::to_json_list(rows).dump() << "\n";
        return 0;
    }
    for (const auto& r : rows) {
        // Each row is tab-separated, with the database id first. That id is the one `tree person`
        // takes.
        std::cout << r.id << "\t" << r.xref << "\t" << r.name;
        if (!r.lifespan.empty()) std::cout << " (" << r.lifespan << ")";
        if (!r.birth_place.empty()) std::cout << ", born " << r.birth_place;
        std::cout << "\n";
    }
    // The count goes to standard error so that standard output holds only the rows. The limit hint
    // appears whenever the row count equals the limit, for example exactly 50 matches with the
    // default limit, even if no further match exists.
    std::cerr << rows.size() << (rows.size() == 1 ? " person" : " people")
              << (rows.size() == o.limit ? " (the limit; --limit shows more)" : "") << "\n";
    return 0;
}

// ancestors and descendants are used only with --family-data. pedigree stays unset unless
// --pedigree is given.
struct PersonOptions {
    std::string db;
    std::int64_t id = 0;
    bool family_data = false;
    std::optional<int> pedigree;
    int ancestors = 3;
    int descendants = 2;
    bool json = false;
};

// print_chart walks the chart depth-first, father before mother, indenting two spaces per level.
// Badges are collected with a leading space that substr(1) removes, so an analysed node with an
// image ends in "  [analysed image]".
void print_chart(const genealogy_db::PedigreeNode& n, const std::string& role, int depth) {
    std::cout << std::string(static_cast<std::size_t>(2 * depth), ' ') << role << n.name;
    if (!n.lifespan.empty()) std::cout << " (" << n.lifespan << ")";
    std::string badges;
    if (n.analyzed) badges += " analysed";
    if (n.has_image) badges += " image";
    if (n.has_document) badges += " document";
    if (n.has_helper) badges += " helper";
    if (!badges.empty()) std::cout << "  [" << badges.substr(1) << "]";
    std::cout << "\n";
    if (n.father) print_chart(*n.father, "father: ", depth + 1);
    if (n.mother) print_chart(*n.mother, "mother: ", depth + 1);
}

int run_person(const PersonOptions& o) {
    // The modes are exclusive and checked in order: --family-data wins over --pedigree, which wins
    // over the plain person view.
    if (o.family_data) {
        auto fd = genealogy_db::build_family_data(o.db, o.id, o.ancestors, o.descendants);
        if (o.json)
            std::cout << genealogy_db::to_json(fd).dump() << "\n";
        else
            std::cout << fd.comprehensive_data << "\n";
        return 0;
    }
    // get_pedigree gives an empty result for an unknown id, which is reported with status 1.
    if (o.pedigree) {
        auto chart = genealogy_db::get_pedigree(o.db, o.id, *o.pedigree);
        if (!chart) {
            std::cerr << "error: Individual not found.\n";
            return 1;
        }
        if (o.json)
            std::cout << genealogy_db::to_json(*chart).dump() << "\n";
        else
            print_chart(*chart, "", 0);
        return 0;
    }
    // get_person also returns empty for an unknown id, which ends with status 1 before any output.
    auto p = genealogy_db::get_person(o.db, o.id);
    if (!p) {
        std::cerr << "error: Individual not found.\n";
        return 1;
    }
    if (o.json) {
        std::cout << genealogy_db::to_json(*p).dump() << "\n";
        return 0;
    }
    // The lifespan is printed in parentheses only when it is non-empty, followed by the record
    // number and the database id.
    std::cout << p->name << (p->lifespan.empty() ? "" : " (" + p->lifespan + ")") << "  " << p->xref_id
              << "  id " << p->id << "\n";
    if (p->sex) std::cout << "sex: " << *p->sex << "\n";
    // Only the non-primary names are listed, since the header line already shows p->name.
    for (const auto& n : p->names)
        if (!n.is_primary) std::cout << "also known as: " << n.name_display << "\n";
    for (const auto& e : p->events) {
        std::cout << "  " << e.tag;
        if (e.descriptor) std::cout << " (" << *e.descriptor << ")";
        if (e.value) std::cout << " " << *e.value;
        if (e.date_original) std::cout << " on " << *e.date_original;
        if (e.place_name) std::cout << " at " << *e.place_name;
        std::cout << "\n";
    }
    for (const auto& r : p->parents) std::cout << "parent: " << r.name << " (id " << r.id << ")\n";
    // A family with no spouse still gets its line and its children. Marriage date and place are
    // added only when they are set.
    for (const auto& f : p->families) {
        std::cout << "family: "
                  << (f.spouse ? f.spouse->name + " (id " + std::to_string(f.spouse->id) + ")"
                               : std::string("no spouse recorded"));
        if (f.marriage_date) std::cout << ", married " << *f.marriage_date;
        if (f.marriage_place) std::cout << " at " << *f.marriage_place;
        std::cout << "\n";
        for (const auto& c : f.children) std::cout << "  child: " << c.name << " (id " << c.id << ")\n";
    }
    for (const auto& n : p->notes) std::cout << "note: " << n << "\n";
    // Only counts are shown for citations, analyses and helper answers, not their contents.
    std::cout << "citations: " << p->citation_count << ", analyses: " << p->analyses.size()
              << ", helper answers: " << p->helper_runs.size() << "\n";
    return 0;
}

// Each subcommand gets its own options object, kept alive by its callback's shared_ptr capture.
// Only import and refresh lower the reader loggers before they run.
cli::CommandRegistrar reg([](CLI::App& app) {
    auto* group = cli::command_group(app, "tree", "Family-tree files and databases.");
    auto o = std::make_shared<ImportOptions>();
    auto* cmd = group->add_subcommand(
        "import", "Convert a GEDCOM, RootsMagic or Legacy Family Tree file into a tree database.");
    cmd->add_option("FILE", o->file, "Tree file (.ged, .rmtree, .rmgc, .fdb)")->required();
    cmd->add_option("--db", o->db, "The tree database to create (TREE.sqlite3)")->required();
    cmd->add_option("--name", o->name,
                    "The tree's display name (default: the file's name without extension)");
    cmd->add_flag("--replace", o->replace, "Replace an existing tree database (its analyses are lost)");
    cmd->add_flag("--json", o->json, "Write the counts as one JSON object");
    cmd->callback([o] {
        core::logger("access_reader")->set_level(spdlog::level::critical);
        core::logger("gedcom")->set_level(spdlog::level::warn);
        try {
            cli::exit_code() = run_import(*o);
        } catch (const std::exception& e) {
            cli::exit_code() = cli::report_failure(e);
        }
    });

    auto r = std::make_shared<RefreshOptions>();
    auto* refresh = group->add_subcommand(
        "refresh",
        "Bring the changes of the edited source file into a tree database, keeping the work done on it.");
    refresh->add_option("TREE", r->db, "The tree database (TREE.sqlite3)")->required();
    refresh->add_option("FILE", r->file, "The edited tree file (.ged, .rmtree, .rmgc, .fdb)")->required();
    refresh->add_option("--name", r->name, "A new display name (default: the tree keeps its name)");
    refresh->add_flag("--json", r->json, "Write the counts as one JSON object");
    refresh->callback([r] {
        core::logger("access_reader")->set_level(spdlog::level::critical);
        core::logger("gedcom")->set_level(spdlog::level::warn);
        try {
            cli::exit_code() = run_refresh(*r);
        } catch (const std::exception& e) {
            cli::exit_code() = cli::report_failure(e);
        }
    });

    auto q = std::make_shared<SearchOptions>();
    auto* search = group->add_subcommand(
        "search", "Find people by name or record number (45, @I45@), optionally by decade and place.");
    search->add_option("TREE", q->db, "The tree database (TREE.sqlite3)")->required();
    search->add_option("TEXT", q->text, "Part of a name, or a record number (empty: everyone)")->required();
    search->add_option("--decade", q->decade, "Only people of this decade (1850 = 1850-1859)");
    search->add_option("--decade-kind", q->decade_kind,
                       "Which year places a person in a decade: birth or death");
    search->add_option("--place", q->place, "Only people with an event at exactly this place");
    search->add_option("--place-kind", q->place_kind,
                       "Which events the place filter looks at: birth, death or any");
    // The Range check keeps the limit between 1 and 100000, so the limit hint in run_search never
    // compares against zero.
    search->add_option("--limit", q->limit, "At most this many people (default 50)")
        ->check(CLI::Range(1, 100000));
    search->add_flag("--json", q->json, "Write the results as one JSON list");
    search->callback([q] {
        try {
            cli::exit_code() = run_search(*q);
        } catch (const std::exception& e) {
            cli::exit_code() = cli::report_failure(e);
        }
    });

    auto p = std::make_shared<PersonOptions>();
    auto* person =
        group->add_subcommand("person", "Show one person of a tree database (ID as in `tree search`).");
    person->add_option("TREE", p->db, "The tree database (TREE.sqlite3)")->required();
    person->add_option("ID", p->id, "The person's id (the first column of `tree search`)")->required();
    person->add_flag("--family-data", p->family_data, "Print the family data text a research run reads");
    // Each generation count is bounded by a CLI11 Range check before run_person runs.
    person
        ->add_option("--ancestors", p->ancestors, "Ancestor generations of the family data (0-6, default 3)")
        ->check(CLI::Range(0, 6));
    person
        ->add_option("--descendants", p->descendants,
                     "Descendant generations of the family data (0-4, default 2)")
        ->check(CLI::Range(0, 4));
    // --pedigree accepts 1 to 6 levels. Leaving it out keeps the optional empty, which selects the
    // plain person view.
    person->add_option("--pedigree", p->pedigree, "Print the ancestor chart of N levels (1-6)")
        ->check(CLI::Range(1, 6));
    person->add_flag("--json", p->json, "Write one JSON object");
    person->callback([p] {
        try {
            cli::exit_code() = run_person(*p);
        } catch (const std::exception& e) {
            cli::exit_code() = cli::report_failure(e);
        }
    });
});

}  // namespace
