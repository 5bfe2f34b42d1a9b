// research_tasks_bench — extraction + classification + position stamping of a research report's
// task cards (research_tasks::extract_and_annotate, one parse), timed over repeated runs.
//
//   research_tasks_bench [FILE] [--runs 50] [--save OUT]
//
// Without FILE it builds a report of about 400 KB with 200 canonical cards under 10 hypothesis
// headings (prose, links, step lists, entities, non-ASCII text). Prints the fastest and median
// wall and CPU time per run (target: at most 20 ms for the generated report). --save writes the
// generated report to OUT (for `quillon research tasks`).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/html.h"
#include "findings/research_tasks.h"

namespace {

// Returns user plus system CPU time of the whole process in milliseconds; callers subtract two
// readings. For example, 1 s user and 250000 µs system give 1000 + 250 = 1250 ms.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// For each hypothesis it writes an h2 heading and a shared prose paragraph. Then come
// cards_per_hypothesis sections, each with Goal, Priority, Repository, Steps, Expected Outcome and
// a Rationale ending in card_pad.
std::string make_report(const std::string& card_pad, int hypotheses, int cards_per_hypothesis) {
    // The sixth entry is empty, so every card with n % 6 == 5 gets no link.
    const char* hosts[] = {"https://www.ancestry.com/search/collections/1234",
                           "https://chroniclingamerica.loc.gov/search/pages/results/?andtext=Reilly",
                           "https://www.familysearch.org/search/catalog/567890",
                           "https://sok.riksarkivet.se/kyrkoarkiv?postid=Arkis+R123",
                           "https://archive.org/details/historyofcorkcounty00smit",
                           ""};
    // The prose mixes named and numeric HTML entities with non-ASCII letters.
    const std::string prose =
        "<p>The parish registers of Fryksände survive from 1688, although the household examination rolls "
        "(husförhörslängder) for 1840&ndash;1850 are damaged. Johan&#8217;s age at marriage and the sponsors "
        "named "
        "at his children&rsquo;s baptisms point to a family from the neighbouring parish; the "
        "&quot;Eriksson&quot; "
        "patronymic alone proves nothing, since a quarter of the men in the district carried it.</p>\n";
    std::string out =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Review</title></head><body>\n";
    for (int h = 0; h < hypotheses; ++h) {
        char heading[160];
        std::snprintf(
            heading, sizeof heading,
            "<h2 class=\"text-xl font-semibold\">HYP-%03d: Johan Eriksson came from Värmland (%d)</h2>\n",
            h + 1, h);
        out += heading;
        out += prose;
        for (int c = 0; c < cards_per_hypothesis; ++c) {
            // n numbers cards across the whole report and drives both the link and the priority.
            // For h = 2, 20 cards per hypothesis and c = 3, n = 43: link 43 % 6 = 1, priority 43 %
            // 3 = 1, which is Medium.
            int n = h * cards_per_hypothesis + c;
            const char* url = hosts[n % 6];
            out +=
                "<section class=\"rounded-xl border border-slate-700/70 bg-slate-950/60 p-5 space-y-4\">\n";
            out +=
                "  <h4>Goal</h4>\n  <p>Find the moving-out record (utflyttningslängd) of Johan Eriksson, "
                "card " +
                std::to_string(n) + ", in the parish registers for 1852&ndash;1853.</p>\n";
            out += "  <h4>Priority</h4>\n  <p><span class=\"pill\">PRIORITY: " +
                   std::string(n % 3 == 0   ? "High"
                               : n % 3 == 1 ? "Medium"
                                            : "Low") +
                   "</span></p>\n";
            out += "  <h4>Repository</h4>\n  <p>Riksarkivet, church archives";
            // Tests for the empty host string.
            if (*url) out += std::string(", <a href=\"") + url + "\" target=\"_blank\">online</a>";
            out +=
                "</p>\n  <h4>Steps</h4>\n  <ol><li>Open the parish records of Fryksände.</li>"
                "<li>Read the moving-out register for 1852.</li><li>Note the destination parish.</li>"
                "<li>Cross-check the date in the receiving parish.</li></ol>\n";
            out +=
                "  <h4>Expected Outcome</h4>\n  <p>A destination parish and a birth date that match the "
                "household examination roll.</p>\n";
            out += "  <p class=\"text-sm text-slate-400\">Rationale: ";
            out += card_pad + "</p>\n</section>\n";
        }
    }
    out += "</body></html>\n";
    return out;
}

// A report of about target_bytes: the cards' rationale paragraphs are padded to fit.
std::string make_report(std::size_t target_bytes, int hypotheses, int cards_per_hypothesis) {
    // A first build with no padding measures the fixed part of the report.
    const std::size_t bare = make_report(std::string(), hypotheses, cards_per_hypothesis).size();
    // The bytes left over are shared equally among all cards, or 0 if the bare report already
    // reaches the target. If bare were 200000 bytes with 200 cards and a 409600 target, per_card
    // would be 209600 / 200 = 1048.
    const std::size_t per_card =
        bare < target_bytes
            ? (target_bytes - bare) / static_cast<std::size_t>(hypotheses * cards_per_hypothesis)
            : 0;
    // The phrase is 42 bytes, so the pad grows to the largest multiple of 42 not above per_card:
    // 1048 gives 24 phrases, 1008 bytes. The result therefore lands at or a little under the
    // target.
    std::string pad;
    while (pad.size() + 42 <= per_card) pad += "the register is indexed by year and page; ";
    return make_report(pad, hypotheses, cards_per_hypothesis);
}

}  // namespace

// Any argument other than --help, --runs or --save is taken as FILE, and the last such argument
// wins.
int main(int argc, char** argv) {
    std::string file;
    int runs = 50;
    std::string save;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: research_tasks_bench [FILE] [--runs N] [--save OUT]\n");
            return 0;
        }
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            // At least one run, so the sorted vectors below are never empty when indexed.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--save") == 0 && i + 1 < argc) {
            save = argv[++i];
        } else {
            file = argv[i];
        }
    }
    // Without FILE it generates a 400 KiB target with 10 × 20 = 200 cards.
    const std::string report = file.empty() ? make_report(400 * 1024, 10, 20) : core::read_file(file);

    // Written before the timing loops, so saving is not timed.
    if (!save.empty()) core::write_file_atomic(save, report);
    std::vector<double> wall, cpu;
    std::size_t tasks = 0, markers = 0;
    for (int r = 0; r < runs; ++r) {
        double c0 = cpu_ms();
        auto t0 = std::chrono::steady_clock::now();
        research_tasks::Annotated a = research_tasks::extract_and_annotate(report);
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        cpu.push_back(cpu_ms() - c0);
        // Both counts are overwritten each run, so the last run's values are printed. markers is
        // how many bytes longer the annotated text is than the input.
        tasks = a.tasks.size();
        markers = a.text.size() - report.size();
    }
    // The HTML parse alone (gumbo and the node array), for comparison.
    std::vector<double> parse;
    for (int r = 0; r < runs; ++r) {
        double c0 = cpu_ms();
        auto doc = core::html::Document::parse(report);
        parse.push_back(cpu_ms() - c0);
        // An empty parse result ends the benchmark with status 1.
        if (doc.size() == 0) return 1;
    }
    // The same without shortening long runs of plain text first (every character through gumbo).
    std::vector<double> full_parse;
    for (int r = 0; r < runs; ++r) {
        double c0 = cpu_ms();
        auto doc = core::html::Document::parse(report, {}, core::html::ParseOptions{false});
        full_parse.push_back(cpu_ms() - c0);
        if (doc.size() == 0) return 1;
    }
    std::sort(parse.begin(), parse.end());
    std::sort(full_parse.begin(), full_parse.end());
    // After sorting, front() is the fastest run and [size / 2] the median; with 50 runs that is
    // index 25.
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("report: %zu bytes, %zu tasks, %zu bytes of markers\n", report.size(), tasks, markers);
    std::printf(
        "extract + classify + stamp, %d runs: wall fastest %.2f ms, median %.2f ms; "
        "cpu fastest %.2f ms, median %.2f ms\n",
        runs, wall.front(), wall[wall.size() / 2], cpu.front(), cpu[cpu.size() / 2]);
    std::printf("of which the HTML parse: cpu fastest %.2f ms, median %.2f ms\n", parse.front(),
                parse[parse.size() / 2]);
    std::printf("(the HTML parse without shortening text runs: cpu fastest %.2f ms, median %.2f ms)\n",
                full_parse.front(), full_parse[full_parse.size() / 2]);
    return 0;
}
