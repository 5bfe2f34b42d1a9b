// The text passes of the verification: each planted fault next to the clean near-miss that must
// stay silent, exact message texts, the badge as the only change to a review, and a clean review
// that yields no warning at all.
#include "findings/verification.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "findings/verification_text.h"
#include "support/testdata.h"

namespace {

using verification::Warning;

// Keeps the report order, so comparisons check order as well.
std::vector<std::string> snippets(const std::vector<Warning>& ws) {
    std::vector<std::string> out;
    for (const auto& w : ws) out.push_back(w.snippet);
    return out;
}

// The review with every badge taken out again.
std::string without_badges(std::string html) {
    // Removing every opening and closing badge part gives back the text as it was before
    // annotation. The search resumes at the erase point because the rest of the string has shifted
    // left.
    for (const auto part : {verification::citation_badge_open(), verification::citation_badge_close()}) {
        for (std::size_t at = html.find(part); at != std::string::npos; at = html.find(part, at)) {
            html.erase(at, part.size());
        }
    }
    return html;
}

std::size_t count_of(const std::string& s, std::string_view needle) {
    std::size_t n = 0;
    // Restarting at at + 1 counts overlapping matches too; for example, count_of("aaa", "aa") is
    // 2.
    for (std::size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
}

// A small database reference with bullet lines of every shape the whitelist reads.
const char* DATABASE_REFERENCE = R"(DATABASE REFERENCE
- FamilySearch — worldwide, free
  - Nova Scotia Historical Vital Statistics: births 1864-1877
• Bibliothèque et Archives nationales du Québec (BAnQ) — Quebec
* Landsarkivet i Härnösand – Norrland
- Ab — too short
- The — a bare article
- no capital here — skipped
Plain line without a bullet — skipped
)";

// Two place-code entries keyed by country and code, plus the whitelist read from the sample above.
// The (ST) and (AB) cases below are still decoded although neither code is in this table.
verification::References test_references() {
    return verification::References(
        verification::build_place_code_table(
            {{{"sweden", "O"}, "Göteborgs och Bohus län"}, {{"france", "42"}, "Loire"}}),
        verification::build_repository_whitelist(DATABASE_REFERENCE));
}

// For each sample: the exact citation texts, the number of badges, and the guarantee that removing
// the badges restores the input byte for byte.
TEST(VerificationCitations, PlantedCitationsAndNearMisses) {
    struct Case {
        const char* html;
        std::vector<std::string> cited;  // citation texts reported, in order
        std::size_t badges;
    } cases[] = {
        {"<p>See MG 1 Vol. 165 for the seigneury.</p>", {"MG 1 Vol. 165"}, 1},
        {"<p>Census returns, RG31-C1 volume 1234, and RG 10.</p>", {"RG31-C1 volume 1234", "RG 10"}, 2},
        {"<p>Klövedal church books SE/GLA/13186/C I/1a list the baptism.</p>", {"SE/GLA/13186/C I/1a"}, 1},
        {"<li>Read Klövedal C:1 and AIIa:12, page 44.</li>", {"C:1", "AIIa:12"}, 2},
        {"<li>Order FHL film 1234567 or GID 2200.5 for the parish.</li>",
         {"FHL film 1234567", "GID 2200.5"},
         2},
        // Near-misses: no group letters, lower case, inside a word, times and verses.
        {"<p>Volume 12 of the parish register covers 1841.</p>", {}, 0},
        {"<p>The IMG1234.jpg scan was taken at 10:30; see John 3:16.</p>", {}, 0},
        {"<p>Take 5 mg 2 times a day; the org 3 group; c:1 in lower case.</p>", {}, 0},
        // A record-group code inside a link address is reported but the address stays intact.
        {R"(<a href="https://archive.example/RG10/vol">the index</a>)", {"RG10"}, 0},
    };
    // The last case is reported but gets no badge, and its href stays unchanged.
    for (const auto& c : cases) {
        const auto out = verification::detect_shelfmark_citations(c.html);
        EXPECT_EQ(snippets(out.warnings), c.cited) << c.html;
        // Badges are counted by their attribute, so a citation reported without markup shows up as
        // a mismatch between the two lists.
        EXPECT_EQ(count_of(out.html, "data-verify-warning=\"shelfmark\""), c.badges) << c.html;
        EXPECT_EQ(without_badges(out.html), c.html);
        for (const auto& w : out.warnings) EXPECT_EQ(w.kind, "shelfmark");
    }
}

// The exact badge markup, and idempotence: a citation already inside a badge is neither reported
// nor wrapped again.
TEST(VerificationCitations, MessageBadgeAndSecondRun) {
    const auto first = verification::detect_shelfmark_citations("<p>See MG 1 Vol. 165.</p>");
    ASSERT_EQ(first.warnings.size(), 1u);
    EXPECT_EQ(
        first.warnings[0].message,
        "LAC manuscript group reference 'MG 1 Vol. 165' is AI-generated; verify at the archive before citing "
        "or visiting.");
    EXPECT_EQ(first.warnings[0].severity, "warning");
    EXPECT_EQ(first.html,
              "<p>See <span data-verify-warning=\"shelfmark\" title=\"AI-generated citation — verify at "
              "source before "
              "relying on it\" class=\"border-b border-dotted border-amber-400 bg-amber-500/10\">MG 1 Vol. "
              "165<span "
              "class=\"ml-1 inline-flex items-center rounded border border-amber-400/60 bg-amber-500/15 px-1 "
              "py-0.5 "
              "text-[9px] font-bold uppercase tracking-wider text-amber-200 "
              "align-middle\">verify</span></span>.</p>");
    const auto second = verification::detect_shelfmark_citations(first.html);
    EXPECT_TRUE(second.warnings.empty());
    EXPECT_EQ(second.html, first.html);
}

// Citations inside script, style, textarea and comments are still reported but never badged.
// Uppercase <SCRIPT> is treated the same way.
TEST(VerificationCitations, NoBadgeInsideScriptStyleTextareaOrComments) {
    const std::string html =
        R"(<p>Cited: RG 10 Vol. 1.</p>)"
        R"(<script type="application/json">{"citation": "RG 10 Vol. 2", "film": "FHL film 123"}</script>)"
        R"(<style>/* MG 2 */ .x{}</style><textarea>C:7</textarea><!-- SE/GLA/1/C -->)"
        R"(<SCRIPT>var a = "MG 3";</SCRIPT><p>After: MG 4.</p>)";
    const auto out = verification::detect_shelfmark_citations(html);
    // The expected order is not page order: the snippets come grouped by citation shape (MG, then
    // RG, SE, C:, FHL).
    EXPECT_EQ(snippets(out.warnings),
              (std::vector<std::string>{"MG 2", "MG 3", "MG 4", "RG 10 Vol. 1", "RG 10 Vol. 2", "SE/GLA/1/C",
                                        "C:7", "FHL film 123"}));
    EXPECT_EQ(count_of(out.html, "data-verify-warning"), 2u);  // "RG 10 Vol. 1" and "MG 4"
    EXPECT_EQ(without_badges(out.html), html);
    // The evidence block is still the JSON it was.
    const std::size_t open = out.html.find("{\"citation\"");
    const std::size_t close = out.html.find("</script>", open);
    // parse with exceptions off returns a discarded value on bad input, so this shows the JSON
    // inside the script is untouched.
    EXPECT_FALSE(nlohmann::json::parse(out.html.substr(open, close - open), nullptr, false).is_discarded());
}

// Each case pairs a family line with research text. The snippet gives the decoded code and how
// often the wrong and the correct region were named.
TEST(VerificationPlaceCodes, WrongDecodingsAgainstCorrectOnes) {
    const auto refs = test_references();
    const std::string o_line = "Born: Klövedal (O), Göteborgs och Bohus län, Sverige\n";
    struct Case {
        std::string family;
        std::string auditor;
        std::string snippet;  // empty: no warning
    } cases[] = {
        {o_line, "Östergötland records... Östergötland church books... Bohuslän.",
         "(O) → Göteborgs och Bohus län (wrong:2 / correct:1)"},
        {o_line, "Östergötland ... Bohuslän, Bohuslän and Bohuslän.", ""},
        // A code without a country on its line is not decoded at all.
        {"Born: Klövedal (O)\n", "Östergötland, Östergötland.", ""},
        // Whole names only: "Sachsen" inside "Sachsen-Anhalt" or "Niedersachsen" is not Sachsen.
        {"Lebte in Halle (ST), Deutschland", "Sachsen-Anhalt, Sachsen-Anhalt, Sachsen-Anhalt, Niedersachsen",
         ""},
        {"Lebte in Halle (ST), Deutschland", "Records of Sachsen; Sachsen-Anhalt once.",
         "(ST) → Sachsen-Anhalt (wrong:1 / correct:1)"},
        {"Saint-Étienne (42), France", "Haute-Loire archives; Haute-Loire again.",
         "(42) → Loire (wrong:2 / correct:0)"},
        {"Saint-Étienne (42), France", "Loire departmental archives, Loire, not Haute-Loire.", ""},
        // The same code on a Canadian line means Alberta.
        {"Edmonton (AB), Canada", "Stockholm emigration records.", "(AB) → Alberta (wrong:1 / correct:0)"},
        {"Edmonton (AB), Canada", "Alberta homestead records.", ""},
    };
    for (const auto& c : cases) {
        const auto ws = verification::validate_place_codes(c.family, c.auditor, refs);
        if (c.snippet.empty()) {
            EXPECT_TRUE(ws.empty()) << c.family << " / " << c.auditor;
            continue;
        }
        ASSERT_EQ(ws.size(), 1u) << c.family << " / " << c.auditor;
        EXPECT_EQ(ws[0].snippet, c.snippet);
        EXPECT_EQ(ws[0].kind, "place-code");
        EXPECT_EQ(ws[0].severity, "high");
    }
    // The message names the code, its meaning and both counts.
    const auto ws = verification::validate_place_codes(o_line, "Östergötland, Östergötland, Bohuslän", refs);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(
        ws[0].message,
        "Source data contains place code '(O)' (which is Göteborgs och Bohus län), but the AI's "
        "interpretation "
        "references Östergötland, Östergötlands 2 time(s) vs. Göteborgs och Bohus län 1 time(s). This is a "
        "known "
        "confabulation pattern — the dominant region in the analysis may be wrong. Verify the place decoding "
        "and which regional archives the tasks actually point to before acting on any recommendations.");
    // An empty family text has no codes, so nothing is checked.
    EXPECT_TRUE(verification::validate_place_codes("", "Östergötland", refs).empty());
}

// The bullets in the sample use -, • and *, plus one indented bullet. Only the name before the
// dash is kept, and the "(BAnQ)" abbreviation is cut off.
TEST(VerificationRepositories, WhitelistFromTheDatabaseReference) {
    const auto names = verification::build_repository_whitelist(DATABASE_REFERENCE);
    ASSERT_GE(names.size(), 4u);
    const std::vector<std::string> leading(names.begin(), names.begin() + 4);
    EXPECT_EQ(leading, (std::vector<std::string>{"FamilySearch", "Nova Scotia Historical Vital Statistics",
                                                 "Bibliothèque et Archives nationales du Québec",
                                                 "Landsarkivet i Härnösand"}));
    // "BMS2000" does not appear in the sample, so the list holds names beyond the bullet lines.
    EXPECT_NE(std::find(names.begin(), names.end(), "BMS2000"), names.end());
    EXPECT_TRUE(verification::build_repository_whitelist("").empty());
}

// "Riksarkivet (SVAR)" passes although the sample never names it. The invented name is written
// twice, once with a "Repository:" prefix and once nested under an uppercase attribute name, and
// is reported once.
TEST(VerificationRepositories, UnknownRepositoriesOncePerReview) {
    const auto refs = test_references();
    const std::string known = R"(<section><p data-task-field="repository">Riksarkivet (SVAR)</p></section>)";
    const std::string invented =
        R"(<section><p data-task-field="repository">Repository: Archive of the Invented Parish</p></section>)";
    const std::string invented_again =
        R"(<section><div DATA-TASK-FIELD="repository">
             <span class="x">Archive of the Invented Parish</span></div></section>)";
    EXPECT_TRUE(verification::check_repository_whitelist(known, refs).empty());
    const auto ws = verification::check_repository_whitelist(known + invented + invented_again, refs);
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].kind, "unknown-repository");
    EXPECT_EQ(
        ws[0].message,
        "Repository 'Archive of the Invented Parish' is not on the known-real repository list. It may be a "
        "real "
        "archive we haven't catalogued, or it may be an AI-invented name. Verify it exists before planning a "
        "visit or paying for record requests.");
    EXPECT_EQ(ws[0].snippet, "Archive of the Invented Parish");
    // Names are quoted as written: no backslash before an apostrophe.
    const auto obrien = verification::check_repository_whitelist(
        R"(<section><p data-task-field="repository">O'Brien Papers of Saint Mary's</p></section>)", refs);
    ASSERT_EQ(obrien.size(), 1u);
    EXPECT_EQ(obrien[0].message.rfind("Repository 'O'Brien Papers of Saint Mary's' is not on the", 0), 0u)
        << obrien[0].message;
    // With no reference file there is no list, and nothing is reported.
    const verification::References no_file(verification::PlaceCodeTable{}, {});
    EXPECT_TRUE(verification::check_repository_whitelist(invented, no_file).empty());
}

TEST(VerificationRepositories, GoalAndStepsNamingDifferentWebsites) {
    // A task card whose goal paragraph carries the data-task-field attribute.
    const auto card = [](const std::string& goal, const std::string& steps) {
        return "<section class=\"rounded-xl border\"><h4>Goal</h4><p data-task-field='goal'>" + goal +
               "</p><h4>Steps</h4><ol><li>" + steps + "</li></ol></section>";
    };
    // The goal names FamilySearch and the steps name only Ancestry, so this warns. The next two
    // cards, with both sites in the steps or no site in the goal, stay silent.
    const auto ws = verification::check_task_repository_mismatch(
        card("Search FamilySearch for the 1866 marriage", "Open Ancestry and search Swedish marriages"));
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(
        ws[0].message,
        "This step's title says to search FamilySearch, but the instructions below it tell you to use "
        "Ancestry. "
        "Those are different websites with different records — check which one you actually mean before "
        "spending time on it.");
    EXPECT_EQ(ws[0].snippet, "Search FamilySearch for the 1866 marriage");
    EXPECT_TRUE(verification::check_task_repository_mismatch(
                    card("Search FamilySearch for the marriage", "Open Ancestry, then FamilySearch"))
                    .empty());
    EXPECT_TRUE(verification::check_task_repository_mismatch(card("Search the parish books", "Open Ancestry"))
                    .empty());
    // A goal under a plain "Goal" heading; two sites in the steps, sorted.
    const auto ws2 = verification::check_task_repository_mismatch(
        "<section><h4>Goal</h4><p>Search Find My Past</p><ol><li>Use MyHeritage</li><li>Use "
        "Fold3</li></ol></section>");
    ASSERT_EQ(ws2.size(), 1u);
    // The page lists MyHeritage before Fold3, but the message names them sorted.
    EXPECT_NE(ws2[0].message.find("use Fold3 / MyHeritage."), std::string::npos);
}

// A place paired with an archive for another region warns at "high", unless the correct archive is
// also named.
TEST(VerificationRepositories, ArchiveOfTheWrongRegion) {
    struct Case {
        const char* html;
        const char* snippet;  // "" when none
    } cases[] = {
        {"<td>Klövedal</td><td>Landsarkivet i Vadstena</td>",
         "Klövedal → Landsarkivet i Vadstena (should be Landsarkivet i Göteborg (GLA))"},
        {"<td>Klövedal</td><td>Landsarkivet i Vadstena</td><p>Landsarkivet i Göteborg (GLA)</p>", ""},
        {"<p>Linköping church books are at GLA in Göteborg.</p>",
         "Linköping → GLA (should be Landsarkivet i Vadstena (VaLA))"},
        // "GLA" inside "England" or "glad" is not the archive.
        {"<p>Linköping records; the family was glad to leave for England.</p>", ""},
        {"<p>Records from Skåne are at Landsarkivet i Lund.</p>", ""},
        // Naming the wrong archive to rule it out is no reference to its region.
        {"<p>Klövedal: Landsarkivet i Göteborg (GLA), not Landsarkivet i Vadstena.</p>", ""},
    };
    for (const auto& c : cases) {
        const auto ws = verification::check_archive_region_match(c.html);
        if (std::string(c.snippet).empty()) {
            EXPECT_TRUE(ws.empty()) << c.html;
            continue;
        }
        ASSERT_EQ(ws.size(), 1u) << c.html;
        EXPECT_EQ(ws[0].snippet, c.snippet);
        EXPECT_EQ(ws[0].severity, "high");
    }
    const auto ws = verification::check_archive_region_match("Klövedal ... Landsarkivet i Vadstena");
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(
        ws[0].message,
        "The output references Klövedal records but routes the search to Landsarkivet i Vadstena, which "
        "holds "
        "records for a different region. The correct archive for Klövedal is Landsarkivet i Göteborg (GLA).");
}

// Hypothesis IDs are matched without regard to case and reported in upper case. The warnings come
// sorted by ID, so HYP-001 precedes HYP-003 although it appears later on the page.
TEST(VerificationTasks, OneTaskCardPerHypothesis) {
    const auto card = [](const std::string& goal) {
        return "<section class=\"rounded-xl border border-slate-700\"><h4>Goal</h4><p>" + goal +
               "</p><h4>Repository</h4><p>Riksarkivet</p></section>";
    };
    const std::string html =
        "<h3>hyp-003: the first farm</h3>" + card("Search the 1850 roll") + card("Search the 1860 roll") +
        "<h3>HYP-004: the second farm</h3>" + card("Search the 1870 roll") + "<h3>HYP-001</h3>" +
        card("Read the move-out register") + card("Read the move-in register") + card("Read the banns");
    const auto ws = verification::check_one_task_per_hypothesis(html);
    ASSERT_EQ(ws.size(), 2u);
    EXPECT_EQ(ws[0].snippet, "HYP-001: 3 task cards");
    EXPECT_EQ(ws[1].snippet, "HYP-003: 2 task cards");
    EXPECT_EQ(ws[1].message,
              "HYP-003 carries 2 task cards — the plan format expects exactly one task per hypothesis (extra "
              "searches "
              "should be their own hypotheses).");
    // One card under a hypothesis is the expected shape and gives no warning.
    EXPECT_TRUE(verification::check_one_task_per_hypothesis("<h3>HYP-004</h3>" + card("Search the 1870 roll"))
                    .empty());
}

TEST(VerificationAll, SharedParseGivesWhatEachPassGivesAlone) {
    // The full run parses the review once for the citation and task passes; the result must be
    // the one each pass gives on its own, also for a review the parser refuses (nested too deeply:
    // citations reported without badges, no task cards).
    const std::string card =
        R"(<section class="rounded-xl border p-4"><h4>Goal</h4><p>Read RG 10 Vol. 3</p></section>)";
    std::string deep;
    // 600 nested divs make the parser refuse the review.
    for (int i = 0; i < 600; ++i) deep += "<div>";
    deep += "<p>See MG 1 Vol. 7.</p>";
    const std::string readable =
        "<h3>HYP-002</h3>" + card + card + R"(<script>{"c": "MG 5"}</script><!-- C:4 --><p>FHL film 99</p>)";
    // For the readable review, the two card paragraphs and "FHL film 99" get badges (3). MG 5 in
    // the script and C:4 in the comment are reported only.
    for (const std::string& review : {readable, deep}) {
        const auto all = verification::run_all_verification_passes("", "", review, std::nullopt);
        const auto citations = verification::detect_shelfmark_citations(review);
        const auto tasks = verification::check_one_task_per_hypothesis(review);
        EXPECT_EQ(all.skeptic_review_annotated, citations.html);
        std::vector<std::string> expected = snippets(citations.warnings);
        std::vector<std::string> got;
        for (const auto& w : all.warnings) {
            if (w.kind == "shelfmark" || w.kind == "multiple-tasks-per-hypothesis") got.push_back(w.snippet);
        }
        for (const auto& w : tasks) expected.push_back(w.snippet);
        EXPECT_EQ(got, expected);
    }
    const auto all = verification::run_all_verification_passes("", "", readable, std::nullopt);
    EXPECT_EQ(count_of(all.skeptic_review_annotated, "data-verify-warning"), 3u);
    // The task warning comes after the citation warnings.
    EXPECT_EQ(all.warnings.back().snippet, "HYP-002: 2 task cards");
    EXPECT_EQ(
        count_of(
            verification::run_all_verification_passes("", "", deep, std::nullopt).skeptic_review_annotated,
            "data-verify-warning"),
        0u);
}

// 150 "Ö" take 300 bytes in UTF-8, so 200 code points end after 50 of the 'a's, at byte 350. The
// cut never splits a two-byte character.
TEST(VerificationWarnings, SnippetsAreCutToTwoHundredCodePoints) {
    std::string long_snippet;
    for (int i = 0; i < 150; ++i) long_snippet += "Ö";
    long_snippet += std::string(100, 'a');
    // Fields in order: kind, message, snippet, severity. The JSON carries exactly these four keys.
    const auto j = verification::to_json(Warning{"shelfmark", "m", long_snippet, "warning"});
    const std::string cut = j["snippet"].get<std::string>();
    EXPECT_EQ(cut.substr(0, 300), long_snippet.substr(0, 300));  // 150 two-byte Ö
    EXPECT_EQ(cut, long_snippet.substr(0, 350));                 // and 50 of the a's
    EXPECT_EQ(j.size(), 4u);
}

}  // namespace
