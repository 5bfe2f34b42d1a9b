// gedcom_load — loads a GEDCOM file and lists its individuals, then renders one person's family
// data text; prints wall times and the process's peak resident memory.
//
//   gedcom_load FILE [--pointer @I1@] [--renders 200] [--repeat 1]
//
// With --repeat N the load is done N times in fresh child processes and the fastest and median
// wall times are shown as well (on a shared machine the fastest run is the fairest figure).
//
// Build the large input with scripts/make-large-gedcom.py (bench/data/large.ged).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gedcom/gedcom_helper.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// User plus system CPU time of this process so far.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: gedcom_load FILE [--pointer @I1@] [--renders N]\n");
        return argc < 2 ? 2 : 0;
    }
    std::string file = argv[1];
    std::string pointer;
    int renders = 200;
    int repeat = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pointer") == 0) pointer = argv[i + 1];
        if (std::strcmp(argv[i], "--renders") == 0) renders = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    if (repeat > 1) {
        // Each run in a fresh process, so peak memory and allocator state start from zero.
        std::vector<double> walls;
        std::vector<double> cpus;
        long worst_rss = 0;
        for (int r = 0; r < repeat; ++r) {
            int fds[2];
            if (pipe(fds) != 0) return 1;
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                double c0 = cpu_ms();
                auto t0 = std::chrono::steady_clock::now();
                auto listing = gedcom_helper::get_all_individuals_sorted(file);
                double ms = ms_since(t0);
                double cpu = cpu_ms() - c0;
                long rss = peak_rss_kib();
                char line[96];
                int len = std::snprintf(line, sizeof line, "%f %ld %f\n", ms, rss, cpu);
                if (write(fds[1], line, static_cast<std::size_t>(len)) != len) _exit(1);
                _exit(listing.individuals.empty() ? 1 : 0);
            }
            close(fds[1]);
            char line[96] = {0};
            ssize_t got = read(fds[0], line, sizeof line - 1);
            close(fds[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            double ms = 0;
            double cpu = 0;
            long rss = 0;
            if (got <= 0 || std::sscanf(line, "%lf %ld %lf", &ms, &rss, &cpu) != 3) {
                std::fprintf(stderr, "run %d failed\n", r);
                return 1;
            }
            walls.push_back(ms);
            cpus.push_back(cpu);
            worst_rss = std::max(worst_rss, rss);
        }
        std::sort(walls.begin(), walls.end());
        std::sort(cpus.begin(), cpus.end());
        std::printf(
            "load+list over %d runs: fastest %.1f ms, median %.1f ms wall; CPU (user+sys, both threads) "
            "least %.1f ms, median %.1f ms; peak RSS %.1f MiB\n",
            repeat, walls.front(), walls[walls.size() / 2], cpus.front(), cpus[cpus.size() / 2],
            worst_rss / 1024.0);
    }

    auto t0 = std::chrono::steady_clock::now();
    gedcom_helper::Listing listing;
    try {
        listing = gedcom_helper::get_all_individuals_sorted(file);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "load failed: %s\n", e.what());
        return 1;
    }
    double load_ms = ms_since(t0);
    auto totals = gedcom_helper::get_gedcom_totals(*listing.tree);
    std::printf("load+list: %.1f ms wall, peak RSS %.1f MiB\n", load_ms, peak_rss_kib() / 1024.0);
    std::printf("  listed %zu individuals (tree: %zu persons, %zu families, %zu lines)\n",
                listing.individuals.size(), totals.person_count, totals.family_count,
                listing.tree->element_count());

    if (listing.individuals.empty()) return 0;
    // Default: the person with the most relatives' text among a sample, so the timing is not flattered.
    gedcom_helper::Element person = listing.individuals.front().element;
    if (!pointer.empty()) {
        person = listing.tree->find(pointer);
        if (!person) {
            std::fprintf(stderr, "no individual %s\n", pointer.c_str());
            return 1;
        }
    } else {
        std::size_t best = 0;
        for (std::size_t i = 0; i < listing.individuals.size();
             i += std::max<std::size_t>(1, listing.individuals.size() / 500)) {
            auto d = gedcom_helper::extract_person_details(*listing.tree, listing.individuals[i].element);
            if (d.extended.size() > best) {
                best = d.extended.size();
                person = listing.individuals[i].element;
            }
        }
    }
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < renders; ++i) {
        auto r0 = std::chrono::steady_clock::now();
        auto d = gedcom_helper::extract_person_details(*listing.tree, person);
        times.push_back(ms_since(r0));
        bytes = d.comprehensive_data.size() + d.extended.size();
    }
    std::sort(times.begin(), times.end());
    std::printf("render %s (standard + extended, %zu bytes): median %.3f ms, max %.3f ms over %d runs\n",
                std::string(person.pointer()).c_str(), bytes, times[times.size() / 2], times.back(), renders);
    std::printf("peak RSS at exit: %.1f MiB\n", peak_rss_kib() / 1024.0);
    return 0;
}
