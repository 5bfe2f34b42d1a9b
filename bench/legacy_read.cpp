// legacy_read — generates a Legacy Family Tree file (a Jet 4 database with tblIR, tblMR, tblCR,
// tblER, tblLR, tblET) of N people (default 100,000) and reads it into the normalised tree,
// printing the wall and CPU time of the read and the process's peak memory (target: under 2 s and
// under 500 MB for 100,000 people). --keep FILE keeps the generated file (for `quillon access
// export` against mdb-export, see bench/access_export.sh).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/fs.h"
#include "support/jet_writer.h"
#include "trees/tree_readers.h"

namespace jet = testsupport::jet;

// Declared here so the child spawned below can be handed this process's environment.
extern char** environ;

// Defined after main; both the --read mode and the spawned child reach it.
int read_and_report(const std::string& path);

// Runs in one of two modes. With --read FILE it only reads and reports. Otherwise it builds the
// six tables in memory, writes them with the Jet writer, and starts this same executable again
// with --read on the written file. It returns 2 on bad arguments, and 1 if the spawn fails or the
// child does not exit with 0.
int main(int argc, char** argv) {
    long people = 100000;
    std::string keep, read_only;
    for (int i = 1; i < argc; ++i) {
        // Each flag needs a following value. A flag that ends argv, or any unknown argument, falls
        // through to the usage message.
        if (!std::strcmp(argv[i], "--people") && i + 1 < argc)
            people = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc)
            keep = argv[++i];
        else if (!std::strcmp(argv[i], "--read") && i + 1 < argc)
            read_only = argv[++i];
        else {
            std::fprintf(stderr, "usage: legacy_read [--people N] [--keep FILE] | --read FILE\n");
            return 2;
        }
    }
    // Below two people, no odd person has a partner, so tblMR would stay empty. A non-numeric
    // --people gives 0 from atol and is rejected here too.
    if (people < 2) {
        std::fprintf(stderr, "legacy_read: --people must be at least 2\n");
        return 2;
    }
    // The spawned child takes this path and never regenerates the file.
    if (!read_only.empty()) return read_and_report(read_only);
    using C = jet::Cell;
    // Both name tables are indexed by p % 8. The last surname carries non-ASCII letters.
    static const char* given[] = {"John",    "Mary",      "Patrick", "Bridget",
                                  "Michael", "Catherine", "James",   "Margaret"};
    static const char* surnames[] = {"Doyle", "Murphy", "Kelly", "O'Sullivan",
                                     "Walsh", "Byrne",  "Ryan",  "Núñez"};
    // The cells in each row pushed below must follow this column order exactly: rows hold
    // positional Cells, with an empty C{} for a null column.
    jet::TableSpec ir{"tblIR",
                      {{"ID", jet::LONG},
                       {"IDIR", jet::LONG},
                       {"Surname", jet::TEXT},
                       {"GivenName", jet::TEXT},
                       {"Prefix", jet::TEXT},
                       {"Title", jet::TEXT},
                       {"Gender", jet::BYTE},
                       {"Living", jet::BOOLEAN},
                       {"BirthD", jet::TEXT},
                       {"IDLRBirth", jet::LONG},
                       {"DeathD", jet::TEXT},
                       {"IDLRDeath", jet::LONG},
                       {"DeathCause", jet::TEXT},
                       {"BuriedD", jet::TEXT},
                       {"IDLRBuried", jet::LONG},
                       {"ChrisD", jet::TEXT},
                       {"IDLRChris", jet::LONG},
                       {"Notes", jet::MEMO}},
                      {},
                      true};
    jet::TableSpec mr{"tblMR",
                      {{"ID", jet::LONG},
                       {"IDMR", jet::LONG},
                       {"IDIRHusb", jet::LONG},
                       {"IDIRWife", jet::LONG},
                       {"MarD", jet::TEXT},
                       {"IDLRMar", jet::LONG},
                       {"NotMarried", jet::BOOLEAN},
                       {"Notes", jet::MEMO}},
                      {},
                      true};
    jet::TableSpec cr{"tblCR", {{"IDMR", jet::LONG}, {"IDIR", jet::LONG}, {"Order", jet::INT}}, {}, true};
    jet::TableSpec er{"tblER",
                      {{"IDIDOwner", jet::LONG},
                       {"IDType", jet::INT},
                       {"IDET", jet::LONG},
                       {"EventD", jet::TEXT},
                       {"IDLREvent", jet::LONG},
                       {"Desc", jet::TEXT}},
                      {},
                      true};
    jet::TableSpec lr{"tblLR", {{"IDLR", jet::LONG}, {"Location", jet::TEXT}}, {}, true};
    // tblET starts with a single row, IDET 1 "Census". Every tblER row below points at that IDET.
    jet::TableSpec et{"tblET",
                      {{"IDET", jet::LONG}, {"EventType", jet::TEXT}},
                      {{std::int64_t{1}, std::string("Census")}},
                      true};
    // Place IDs run from 1 to 500. Every IDLR column below is computed as something % 500 + 1, so
    // it always names one of these rows.
    for (std::int64_t p = 1; p <= 500; ++p)
        lr.rows.push_back({p, "Parish " + std::to_string(p) + ", County Cork, Ireland"});
    for (std::int64_t p = 1; p <= people; ++p) {
        char birth[32];
        // The date string is "50", then the day p % 28 + 1, the month p % 12 + 1 and the year 1700
        // + p % 250. For p = 30 that gives day 3, month 7, year 1730, so "5003071730".
        std::snprintf(birth, sizeof birth, "50%02ld%02ld%04ld", p % 28 + 1, p % 12 + 1, 1700 + p % 250);
        // People whose p is not a multiple of 3 are dead. Only living people can be flagged
        // Living, and only when p % 5 == 0; for example, p = 15 is living and flagged.
        bool dead = p % 3 != 0;
        // ID is p + 1000 while IDIR is p. The dead reuse the birth string as the death date and
        // get death place (p * 7) % 500 + 1. Every tenth person gets a Notes memo.
        ir.rows.push_back(
            {C{p + 1000}, C{p}, C{std::string(surnames[p % 8])}, C{std::string(given[p % 8])}, C{}, C{},
             C{std::int64_t{p % 2}}, C{!dead && p % 5 == 0}, C{std::string(birth)}, C{p % 500 + 1},
             dead ? C{std::string(birth)} : C{}, dead ? C{(p * 7) % 500 + 1} : C{}, C{}, C{}, C{}, C{}, C{},
             p % 10 == 0 ? C{std::string("Notes about this person, who farmed near the river.")} : C{}});
        // Each odd p is paired with p + 1 as family f = (p + 1) / 2. For example, p = 5 gives
        // family 3 with husband 5, wife 6 and ID 5003. If the count is odd, the last person stays
        // single.
        if (p % 2 == 1 && p + 1 <= people) {
            std::int64_t f = (p + 1) / 2;
            mr.rows.push_back(
                {C{f + 5000}, C{f}, C{p}, C{p + 1}, C{std::string(birth)}, C{f % 500 + 1}, C{false}, C{}});
            // The husband also becomes the only child (Order 1) of the previous family, so p = 5
            // is a child of family 2 (persons 3 and 4). Family 1 has no earlier family, so person
            // 1 has no parents.
            if (f > 1) cr.rows.push_back({C{f - 1}, C{p}, C{std::int64_t{1}}});
        }
        // Every fourth person gets one census event, owned through IDIDOwner = p + 1000, which
        // matches that person's tblIR ID.
        if (p % 4 == 0)
            er.rows.push_back({C{p + 1000}, C{std::int64_t{0}}, C{std::int64_t{1}}, C{std::string(birth)},
                               C{p % 500 + 1}, C{std::string("farmer")}});
    }
    jet::Jet4Writer w;
    // The specs are moved into the writer and are not touched again.
    for (auto* t : {&ir, &mr, &cr, &er, &lr, &et}) w.add_table(std::move(*t));
    // Without --keep the file lives in this directory, which stays in scope until the child has
    // read it and main returns.
    core::TempDir dir;
    std::string path = keep.empty() ? dir.file("bench.fdb") : keep;
    // The .fdb suffix is only checked for a kept file.
    if (!keep.empty() && path.size() > 4 && path.substr(path.size() - 4) != ".fdb") {
        std::fprintf(stderr, "legacy_read: --keep names a .fdb file\n");
        return 2;
    }
    w.write(path);
    // The error_code overloads of file_size and canonical report failure through ec instead of
    // throwing.
    std::error_code ec;
    std::printf("generated %s: %ld people, %.1f MB\n", path.c_str(), people,
                static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6);
    // Flushed before spawning so the "generated" line comes out ahead of the child's output when
    // stdout is a file or a pipe.
    std::fflush(stdout);
    // Read in a fresh process so the peak memory is the reader's alone.
    std::string self = std::filesystem::canonical("/proc/self/exe", ec).string();
    std::string flag = "--read";
    // The child's argv: its own path, --read, the file, and the terminating null that posix_spawn
    // requires.
    char* args[] = {self.data(), flag.data(), path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
    int status = 0;
    // The benchmark succeeds only if the child exited normally with status 0.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Wall time comes from steady_clock and CPU time from clock(), both taken around the single
// read_tree_file call.
int read_and_report(const std::string& path) {
    std::clock_t c0 = std::clock();
    auto t0 = std::chrono::steady_clock::now();
    tree_readers::NormalisedTree t = tree_readers::read_tree_file(path);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    rusage ru{};
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB, and the 500 MB target is
    // 500 * 1024 KB. Missing a target changes only the printed verdict, never the return value.
    getrusage(RUSAGE_SELF, &ru);
    std::printf(
        "read: %zu people, %zu families, %zu events in %.2f s wall, %.2f s CPU; peak memory %.0f MB "
        "\n",
        t.people.size(), t.families.size(), t.event_count(), wall, cpu,
        static_cast<double>(ru.ru_maxrss) / 1024);
    std::printf("target: under 2 s and under 500 MB -> %s\n",
                wall < 2.0 && ru.ru_maxrss < 500 * 1024 ? "met" : "NOT met");
    return 0;
}
