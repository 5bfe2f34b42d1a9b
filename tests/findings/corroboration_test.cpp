// Agreement between two reviews: the shared and unique archives, repositories and citations, the
// weighted Jaccard score, and archive codes that must not be found inside ordinary words.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "findings/corroboration.h"

namespace {

using core::Json;

// Builds one task card whose repository span is what extract_repositories reads. Joining several
// cards gives one repository entry for each card, which the repository test relies on.
std::string repository_card(const std::string& repository) {
    return R"(<section class="task"><p><strong>Repository:</strong> <span data-task-field="repository">)" +
           repository + "</span></p></section>";
}

// With nothing named on either side, each of the three parts counts as full agreement. The score
// is therefore 1.0 and every shared list is empty, even though the first review has text and the
// second is empty.
TEST(Corroboration, TwoEmptyReviewsAgreeCompletely) {
    const Json r = corroboration::compare_reviews("a", "<p>Nothing named here.</p>", "b", "");
    EXPECT_DOUBLE_EQ(r["agreement_score"].get<double>(), 1.0);
    EXPECT_EQ(
        r["shared"],
        Json({{"archives", Json::array()}, {"repositories", Json::array()}, {"shelfmarks", Json::array()}}));
    EXPECT_EQ(r["summary"]["tier_a_archive_count"], 0);
}

// compare_reports reads each side's review HTML from its "skeptic_review" field. Archive names
// match regardless of case, so "familysearch" on side b meets "FamilySearch" on side a. Archive
// Jaccard is 1 shared over a union of 2, which is 0.5.
TEST(Corroboration, SharedAndUniqueArchivesGiveTheirJaccard) {
    const Json a{{"skeptic_review", "<p>Search FamilySearch, then ask Riksarkivet.</p>"}};
    const Json b{{"skeptic_review", "<p>The familysearch catalogue first.</p>"}};
    const Json r = corroboration::compare_reports("multi-agents", a, "claude-advanced", b);
    EXPECT_EQ(r["tier_a_label"], "multi-agents");
    EXPECT_EQ(r["tier_b_label"], "claude-advanced");
    EXPECT_EQ(r["shared"]["archives"], Json::array({"FamilySearch"}));
    EXPECT_EQ(r["unique_to_tier_a"]["archives"], Json::array({"Riksarkivet"}));
    EXPECT_EQ(r["unique_to_tier_b"]["archives"], Json::array());
    // 0.4 x 0.5 (archives) + 0.4 x 1 (no repositories on either side) + 0.2 x 1 (no citations).
    EXPECT_DOUBLE_EQ(r["agreement_score"].get<double>(), 0.8);
    // Archive counts are per side: a names two archives, b names one. No citation appears
    // anywhere, so all shelfmark counts are zero.
    EXPECT_EQ(r["summary"], Json({{"tier_a_archive_count", 2},
                                  {"tier_b_archive_count", 1},
                                  {"shared_archive_count", 1},
                                  {"tier_a_shelfmark_count", 0},
                                  {"tier_b_shelfmark_count", 0},
                                  {"shared_shelfmark_count", 0}}));
}

// Ordinary words such as England, place, Glasgow, Lacolle and Panshanger contain the letters of
// GLA, LAC or PANS in some case, and none of them may yield an archive. A code standing alone next
// to its full name yields both the code and the name. A familysearch.org link inside an href
// yields FamilySearch.
TEST(Corroboration, ShortArchiveCodesCountOnlyAsWholeWords) {
    struct Case {
        const char* html;
        std::set<std::string> archives;
    };
    const Case cases[] = {
        {"<p>Baptised in England; the place of marriage is unknown.</p>", {}},
        {"<p>Glasgow and Lacolle parish, Panshanger estate, Nassau and Ulan Bator.</p>", {}},
        {"<p>Ask the GLA (Landsarkivet i Göteborg) and LAC.</p>", {"GLA", "LAC", "Landsarkivet i Göteborg"}},
        {"<p>Library and Archives Canada (LAC), then PANS.</p>",
         {"LAC", "Library and Archives Canada", "PANS"}},
        {"<p>See <a href=\"https://www.familysearch.org/search\">the catalogue</a>.</p>", {"FamilySearch"}},
    };
    // Streaming the HTML into the failure message shows which case went wrong.
    for (const auto& c : cases) {
        EXPECT_EQ(corroboration::extract_archives(c.html), c.archives) << c.html;
    }
    // Two reviews that share nothing but ordinary words do not agree on any archive.
    const Json r = corroboration::compare_reviews("a", "<p>England and a place in Glasgow</p>", "b",
                                                  "<p>Ask the GLA and LAC</p>");
    // Side a contains only ordinary words, so it names no archive at all. That leaves both the
    // shared list and the unique-to-a list empty.
    EXPECT_EQ(r["shared"]["archives"], Json::array());
    EXPECT_EQ(r["unique_to_tier_a"]["archives"], Json::array());
}

// Cleaning trims and collapses whitespace, drops a trailing period, strips inner markup and
// lower-cases the result. After that, "FamilySearch." and "familysearch" are the same repository.
TEST(Corroboration, RepositoriesAreComparedCleanedAndLowerCased) {
    const std::string a = repository_card("FamilySearch.") + repository_card("  Nova Scotia\n  Archives ") +
                          repository_card("LAC");  // three characters: too short to keep
    const std::string b = repository_card("familysearch") + repository_card("<em>Archives nationales</em>");
    EXPECT_EQ(corroboration::extract_repositories(a),
              (std::set<std::string>{"familysearch", "nova scotia archives"}));
    const Json r = corroboration::compare_reviews("a", a, "b", b);
    EXPECT_EQ(r["shared"]["repositories"], Json::array({"familysearch"}));
    EXPECT_EQ(r["unique_to_tier_a"]["repositories"], Json::array({"nova scotia archives"}));
    EXPECT_EQ(r["unique_to_tier_b"]["repositories"], Json::array({"archives nationales"}));
}

// Runs of whitespace, including a newline, collapse to one space, so "RG  9 Vol 4" is kept as "RG
// 9 Vol 4". Beyond that, matching is exact: "Vol." and "Vol" differ, and GID 12345 is not a
// citation. The union is 5 (three on a, plus "MG 1 Vol 165" and "C:12" on b), giving 0.4 + 0.4 +
// 0.2 × 1/5 = 0.84.
TEST(Corroboration, CitationsMatchExactlyAsWritten) {
    const std::string a = "<p>MG 1 Vol. 165 and SE/RA/420422 and\nRG  9 Vol 4.</p>";
    const std::string b = "<p>MG 1 Vol. 165, then MG 1 Vol 165, GID 12345 and C:12.</p>";
    EXPECT_EQ(corroboration::extract_citations(a),
              (std::set<std::string>{"MG 1 Vol. 165", "RG 9 Vol 4", "SE/RA/420422"}));
    const Json r = corroboration::compare_reviews("a", a, "b", b);
    EXPECT_EQ(r["shared"]["shelfmarks"], Json::array({"MG 1 Vol. 165"}));
    // The microfilm pattern is not a citation here; upper case sorts before lower case.
    EXPECT_EQ(r["unique_to_tier_b"]["shelfmarks"], Json::array({"C:12", "MG 1 Vol 165"}));
    EXPECT_EQ(r["summary"]["shared_shelfmark_count"], 1);
    // Archives and repositories: none on either side (1.0 each); citations 1 of 5.
    EXPECT_DOUBLE_EQ(r["agreement_score"].get<double>(), 0.84);
}

}  // namespace
