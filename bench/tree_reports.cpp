// tree_reports — times the health check, the statistics and the research targets on one tree
// database (targets: health check and statistics under 2 s each, targets under 1 s on a tree of
// 150,000 people). FILE is a tree database, or a GEDCOM file converted first into FILE.sqlite3
// (kept for later runs). Prints the wall and CPU time of each report, the best of --runs runs
// (default 3), and a figure of each answer so a report that did nothing is visible.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "trees/tree_db.h"
#include "trees/tree_health.h"
#include "trees/tree_targets.h"

namespace {

struct Timing {
    double wall = 1e9, cpu = 1e9;
};

Timing best_of(int runs, const std::function<void()>& fn) {
    Timing t;
    for (int i = 0; i < runs; ++i) {
        auto w0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        fn();
        double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        if (wall < t.wall) t.wall = wall;
        if (cpu < t.cpu) t.cpu = cpu;
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (file.empty() && argv[i][0] != '-') {
            file = argv[i];
        } else {
            file.clear();
            break;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: tree_reports TREE.sqlite3|FILE.ged [--runs N]\n");
        return 2;
    }
    try {
        std::string db = file;
        if (std::filesystem::path(file).extension() == ".ged") {
            db = file + ".sqlite3";
            if (!std::filesystem::exists(db)) {
                std::fprintf(stderr, "converting %s into %s ...\n", file.c_str(), db.c_str());
                genealogy_db::import_gedcom(file, db);
            }
        }
        auto stats = genealogy_db::get_stats(db);
        std::printf("tree: %lld people, %lld families, %lld events\n",
                    static_cast<long long>(stats.individuals), static_cast<long long>(stats.families),
                    static_cast<long long>(stats.events));
        std::size_t findings = 0;
        long long people = 0;
        std::size_t targets = 0;
        Timing h = best_of(runs, [&] { findings = genealogy_db::health_check(db).findings.size(); });
        Timing s =
            best_of(runs, [&] { people = genealogy_db::tree_statistics(db)["people"].get<long long>(); });
        // With a main person (the first person) the rings, the ancestor bonus and the relationship
        // words are all worked out.
        genealogy_db::TargetQuery q;
        q.home = 1;
        Timing t = best_of(runs, [&] { targets = genealogy_db::suggest_research_targets(db, q).size(); });
        std::printf("health check: %.3f s wall, %.3f s CPU (%zu findings listed)\n", h.wall, h.cpu, findings);
        std::printf("statistics:   %.3f s wall, %.3f s CPU (%lld people)\n", s.wall, s.cpu, people);
        std::printf("targets:      %.3f s wall, %.3f s CPU (%zu suggestions)\n", t.wall, t.cpu, targets);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
