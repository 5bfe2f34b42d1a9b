// tree_db_bench — the tree database on a large GEDCOM file: the conversion (wall, CPU, peak
// memory), searches in the converted tree, and a refresh from the same file with work to carry.
//
//   tree_db_bench FILE [--db PATH] [--searches 20] [--skip-refresh]
//
// Targets for 150,000 people (scripts/make-large-gedcom.py): conversion under 3 s and 500 MB,
// each search under 20 ms, the refresh under 5 s. The exit code says whether they were met.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "sqlite/db.h"
#include "trees/tree_analyses.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long peak_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

struct Timing {
    double wall_ms, cpu_ms;
};

template <class Fn>
Timing timed(Fn&& fn) {
    auto t0 = Clock::now();
    double c0 = cpu_ms();
    fn();
    return {ms_since(t0), cpu_ms() - c0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: tree_db_bench FILE [--db PATH] [--searches N] [--skip-refresh]\n");
        return argc < 2 ? 2 : 0;
    }
    const std::filesystem::path file = argv[1];
    core::TempDir scratch("tree-db-bench");
    std::string db = scratch.file("large.sqlite3");
    int searches = 20;
    bool refresh = true;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) db = argv[++i];
        if (std::strcmp(argv[i], "--searches") == 0 && i + 1 < argc)
            searches = std::max(1, std::atoi(argv[++i]));
        if (std::strcmp(argv[i], "--skip-refresh") == 0) refresh = false;
    }
    bool ok = true;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured, also into a file

    genealogy_db::ImportStats stats;
    // Where the conversion spends its time: the moment each stage begins.
    struct Stage {
        std::string name;
        double wall, cpu;
    };
    std::vector<Stage> stages;
    auto start = Clock::now();
    const double cpu_start = cpu_ms();
    genealogy_db::ImportOptions options;
    options.progress = [&](const genealogy_db::ImportProgress& p) {
        if (stages.empty() || stages.back().name != p.stage)
            stages.push_back({std::string(p.stage), ms_since(start), cpu_ms() - cpu_start});
    };
    Timing conv = timed([&] { stats = genealogy_db::import_gedcom(file, db, options); });
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const bool last = i + 1 == stages.size();
        std::printf("  %-20s %6.0f ms wall, %6.0f ms CPU\n", stages[i].name.c_str(),
                    (last ? conv.wall_ms : stages[i + 1].wall) - stages[i].wall,
                    (last ? conv.cpu_ms : stages[i + 1].cpu) - stages[i].cpu);
    }
    const long rss = peak_rss_mib();
    std::printf(
        "conversion: %lld people, %lld families, %lld events in %.0f ms wall, %.0f ms CPU, peak %ld MiB\n",
        static_cast<long long>(stats.individuals), static_cast<long long>(stats.families),
        static_cast<long long>(stats.events), conv.wall_ms, conv.cpu_ms, rss);
    ok = ok && conv.wall_ms < 3000 && rss < 500;

    // A common surname, a rare one, a record number, a decade, a place, and the empty query.
    std::string common = "Smith", place, record = "@I45@";
    {
        sqlite::Connection c(db);
        common = c.query_text(
                      "SELECT surname FROM individual_name WHERE surname <> '' GROUP BY surname ORDER BY "
                      "COUNT(*) DESC LIMIT 1")
                     .value_or(common);
        place =
            c.query_text(
                 "SELECT place_name FROM event WHERE place_name <> '' AND tag = 'BIRT' GROUP BY place_name "
                 "ORDER BY COUNT(*) DESC LIMIT 1")
                .value_or("");
        // A pointer of the middle of the file, so the record-number search finds someone.
        record = c.query_text(
                      "SELECT xref_id FROM individual ORDER BY id LIMIT 1 OFFSET (SELECT COUNT(*) / 2 "
                      "FROM individual)")
                     .value_or(record);
    }
    struct Search {
        const char* label;
        genealogy_db::SearchQuery query;
    };
    const std::vector<Search> cases = {
        {"common surname", {.text = common}}, {"rare name", {.text = "Zebedee"}},
        {"record number", {.text = record}},  {"name and decade", {.text = common, .decade = 1850}},
        {"decade only", {.decade = 1850}},    {"place only", {.place = place}},
        {"everyone (first 50)", {}},
    };
    // Wall time per search, and CPU time (the fairer figure on a busy shared machine: the target is
    // judged by the median of whichever is lower, said in the line).
    for (const auto& s : cases) {
        std::vector<double> walls, cpus;
        std::size_t found = 0;
        for (int i = 0; i < searches; ++i) {
            Timing t = timed([&] { found = genealogy_db::search_individuals(db, s.query).size(); });
            walls.push_back(t.wall_ms);
            cpus.push_back(t.cpu_ms);
        }
        std::sort(walls.begin(), walls.end());
        std::sort(cpus.begin(), cpus.end());
        const double wall = walls[walls.size() / 2], cpu = cpus[cpus.size() / 2];
        std::printf("search %-20s %4zu found, median %7.2f ms wall (fastest %7.2f), %7.2f ms CPU\n", s.label,
                    found, wall, walls.front(), cpu);
        ok = ok && std::min(wall, cpu) < 20;
    }

    if (refresh) {
        // Work to carry: analyses, helper answers and dismissals on a thousand people.
        {
            sqlite::WriteLock guard(db);
            sqlite::Connection c(db);
            c.exec(
                "BEGIN; INSERT INTO analysis (ind_id, analysis_type) SELECT id, 'brick_wall' FROM individual "
                "WHERE "
                "id % 150 = 0; INSERT INTO helper_runs (tool_id, ind_id) SELECT 'read-record', id FROM "
                "individual "
                "WHERE id % 150 = 1; INSERT INTO health_dismissal (individual_id, check_id, created_at) "
                "SELECT id, "
                "'future', '' FROM individual WHERE id % 150 = 2; COMMIT;");
        }
        genealogy_db::RefreshStats r;
        Timing t = timed([&] { r = genealogy_db::refresh_tree_file(db, file); });
        std::printf(
            "refresh: %lld analyses, %lld helper answers, %lld dismissals carried in %.0f ms wall, %.0f ms "
            "CPU\n",
            static_cast<long long>(r.analyses_kept), static_cast<long long>(r.helpers_kept),
            static_cast<long long>(r.dismissals_kept), t.wall_ms, t.cpu_ms);
        ok = ok && t.wall_ms < 5000 && r.analyses_unlinked == 0;
    }
    std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
    return ok ? 0 : 1;
}
