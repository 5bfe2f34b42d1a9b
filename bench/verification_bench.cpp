// verification_bench — runs every verification pass over a generated 300 KB review holding 100
// manuscript citations, with an auditor timeline naming 50 places, on a warm place cache (the
// cache is filled first through an in-process answerer; the timed runs must ask nobody).
//
//   verification_bench [--runs 20]
//
// Prints the fastest, median and slowest wall time of a full run (target: at most 50 ms).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "findings/verification.h"
#include "store/schema.h"

namespace {

// Cycles through five citation shapes by i % 5, with i in each number so all 100 citations differ;
// for example, i = 7 gives case 2, "SE/GLA/13186/C I/7a".
std::string citation(int i) {
    switch (i % 5) {
        case 0:
            return "RG 10 Vol. " + std::to_string(1000 + i);
        case 1:
            return "MG 1 Vol. " + std::to_string(100 + i);
        case 2:
            return "SE/GLA/13186/C I/" + std::to_string(i) + "a";
        case 3:
            return "C:" + std::to_string(i);
        default:
            return "FHL film " + std::to_string(1234500 + i);
    }
}

const char* FILLER =
    "The household examination rolls show the family at the same farm for two decades; the move-out "
    "register gives the next parish, and the church accounts record the fees paid at each baptism. "
    "Compare the ages given in each roll with the birth dates in the family file before drawing a line "
    "between two generations of the same name. ";

// Builds the review as HTML cards, one per hypothesis, each with goal, repository and steps
// fields. The loop stops only when the text has reached target_bytes and every citation has been
// placed, so whichever condition takes longer sets the card count.
std::string make_review(std::size_t target_bytes, int citations) {
    std::string html = "<div class=\"space-y-6\">\n<h2>Research plan</h2>\n";
    int cited = 0;
    int card = 0;
    while (html.size() < target_bytes || cited < citations) {
        const int hyp = card + 1;
        html += "<h3>HYP-" + std::to_string(1000 + hyp) + ": hypothesis " + std::to_string(hyp) + "</h3>\n";
        html +=
            "<section class=\"rounded-xl border border-slate-700/70 p-5\">\n<h4>Goal</h4>\n"
            "<p data-task-field=\"goal\">Search FamilySearch for the records of family " +
            std::to_string(hyp) + "</p>\n<h4>Repository</h4>\n<p data-task-field=\"repository\">" +
            (card % 7 == 0 ? "Archive of Invented Parish " + std::to_string(hyp)
                           : std::string("Riksarkivet (SVAR)")) +
            "</p>\n<h4>Steps</h4>\n<ol>\n<li>Open FamilySearch and read the rolls.</li>\n<li>";
        // Six copies of FILLER are what make the cards large, so the byte target is reached with a
        // modest number of cards.
        for (int k = 0; k < 6; ++k) html += FILLER;
        // A card carries at most one citation, and only until `citations` have been used, so later
        // cards have none.
        if (cited < citations) html += " Cited as " + citation(cited++) + ".";
        html += "</li>\n</ol>\n</section>\n";
        ++card;
    }
    html += "</div>\n";
    return html;
}

// Produces distinct place names: the letter repeats every 26, but the number does not. For
// example, i = 27 gives "ParishB27, Göteborgs och Bohus län, Sverige".
std::string place(int i) {
    return "Parish" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) +
           ", Göteborgs och Bohus län, Sverige";
}

// User plus system CPU time of this process so far (on a shared machine the wall time of a run
// also holds the time other processes had the CPU).
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    // Stops one short of argc, so a trailing "--runs" without a value is ignored. A value that is
    // not a number reads as 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string review = make_review(300 * 1024, 100);
    std::string family;
    for (int i = 0; i < 5; ++i) family += "Born: " + place(i) + "\n";
    std::string timeline = "<section data-timeline=\"v1\"><h3>Timeline</h3><table>\n";
    for (int i = 0; i < 50; ++i)
        timeline += "<tr><td>18" + std::to_string(10 + i) + "</td><td>" + place(i) + "</td></tr>\n";
    timeline += "</table><p>Östergötland is mentioned once.</p></section>\n";

    core::TempDir dir("verification-bench");
    const std::string db = (dir.path() / "store.sqlite3").string();
    // Creates the store's schema in the temporary database, where the passes keep the place cache
    // across runs.
    user_store::migrate_schema(db);

    std::atomic<int> asked{0};
    geocoding::GeocoderSettings settings;
    settings.base_url = "http://127.0.0.1:9";
    settings.min_interval = std::chrono::milliseconds(0);
    // Stands in for the network: it counts every call and always returns status 200 with one
    // result in Sweden, whatever place was asked for.
    geocoding::Geocoder geocoder(settings, [&](const std::string&, const auto&, auto, std::size_t) {
        ++asked;
        return geocoding::FetchReply{
            200,
            R"([{"lat": "58.0", "lon": "11.7", "display_name": "x", "importance": 0.5, "address": {"country": "Sweden", "country_code": "se"}}])",
            ""};
    });
    const auto& refs = verification::default_references();
    // Warm-up: fills the place cache.
    auto result = verification::run_all_verification_passes(family, timeline, review, db, refs, geocoder);
    // The count after warm-up is the baseline, and any rise past it during the timed runs means a
    // lookup missed the cache.
    const int warm_up_asked = asked.load();

    std::vector<double> times;
    std::vector<double> cpu;
    // Wall and CPU time are recorded separately for each full run, then sorted so the first,
    // middle and last entries give the fastest, median and slowest.
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_ms();
        result = verification::run_all_verification_passes(family, timeline, review, db, refs, geocoder);
        cpu.push_back(cpu_ms() - c0);
        times.push_back(ms_since(t0));
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(times.begin(), times.end());

    // Where the time goes: the CPU time of each pass on its own (median of the runs).
    const auto median_cpu = [&](const auto& fn) {
        // Runs one pass `runs` times and takes the element at size / 2. With 20 runs that is index
        // 10, the upper of the two middle values.
        std::vector<double> t;
        for (int r = 0; r < runs; ++r) {
            const double c0 = cpu_ms();
            fn();
            t.push_back(cpu_ms() - c0);
        }
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    std::printf(
        "CPU per pass (median): citations %.1f ms, place codes %.1f ms, whitelist %.1f ms, mismatch %.1f ms, "
        "region %.1f ms, tasks %.1f ms, places %.1f ms\n",
        median_cpu([&] { verification::detect_shelfmark_citations(review); }),
        median_cpu([&] { verification::validate_place_codes(family, timeline, refs); }),
        median_cpu([&] { verification::check_repository_whitelist(review, refs); }),
        median_cpu([&] { verification::check_task_repository_mismatch(review); }),
        median_cpu([&] { verification::check_archive_region_match(review); }),
        median_cpu([&] { verification::check_one_task_per_hypothesis(review); }),
        median_cpu([&] { verification::validate_geocoding(db, family, timeline, geocoder); }));
    // The warning count comes from the last timed run, because each run overwrites result.
    std::printf("review %zu bytes, %zu warnings, %d lookups to fill the cache, %d during the timed runs\n",
                review.size(), result.warnings.size(), warm_up_asked, asked.load() - warm_up_asked);
    std::printf(
        "all passes, warm cache: fastest %.1f ms, median %.1f ms, slowest %.1f ms over %d runs (target <= 50 "
        "ms)\n",
        times.front(), times[times.size() / 2], times.back(), runs);
    std::printf("CPU time of a full run: fastest %.1f ms, median %.1f ms\n", cpu.front(),
                cpu[cpu.size() / 2]);
    // The exit code checks only that the timed runs asked nobody. It does not depend on the 50 ms
    // target.
    return asked.load() == warm_up_asked ? 0 : 1;
}
