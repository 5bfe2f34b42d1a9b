// findings/corroboration.cpp — archives, repositories and citations two reviews share.
#include "findings/corroboration.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/regex.h"
#include "core/utf8.h"
#include "findings/plain_text.h"
#include "findings/verification_text.h"

namespace corroboration {

namespace {

using core::Json;

// Manuscript group, record group, Riksarkivet shelfmark and archive volume reference: the
// verification passes' citation patterns without the microfilm one.
constexpr std::size_t CITATION_PATTERNS = 4;

// Trims spaces, periods, commas, semicolons, colons and hyphens from both ends, and gives "" when
// nothing else is left. Example: " - Riksarkivet, " becomes "Riksarkivet". Only the ASCII space
// counts as a blank here; the caller collapses other white space first.
std::string strip_edges(std::string_view s) {
    constexpr std::string_view edge = " .,;:-";
    const auto first = s.find_first_not_of(edge);
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(edge);
    return std::string(s.substr(first, last - first + 1));
}

// Shared count over union count. Two empty sets score 1.0 (neither report names anything, so they
// do not disagree), which also keeps the division by zero out. When only one set is empty the
// score is 0. Example: {x,y,z} and {y,z,w} share 2 of 3+3-2=4 names, so 0.5.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() && b.empty()) return 1.0;
    std::vector<std::string> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    const std::size_t all = a.size() + b.size() - both.size();
    return static_cast<double>(both.size()) / static_cast<double>(all);
}

// The items come from set algorithms run over std::set, so they are already sorted and are copied
// in the order given.
Json sorted_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// One comparison of two sets in three parts, each sorted: names in both, names only in the first,
// names only in the second.
struct Split {
    std::vector<std::string> shared, only_a, only_b;
};

Split split(const std::set<std::string>& a, const std::set<std::string>& b) {
    Split s;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(s.shared));
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(s.only_a));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(s.only_b));
    return s;
}

// Gives "" when the report is not an object, has no skeptic_review, or holds it as something other
// than a string. An empty review then yields empty sets in every dimension.
std::string review_of(const Json& report) {
    if (!report.is_object()) return "";
    const auto it = report.find("skeptic_review");
    return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Built once, on the first call, as a function-local static; later calls return the same vector.
const std::vector<std::string>& known_archives() {
    static const std::vector<std::string> names = {
        "Tjörn Häradsrätt",
        "Riksarkivet",
        "ArkivDigital",
        "Genline",
        "FamilySearch",
        "Ancestry",
        "MyHeritage",
        "Findmypast",
        "Nova Scotia Archives",
        "PANS",
        "Library and Archives Canada",
        "LAC",
        "NEHGS",
        "American Ancestors",
        "BAnQ",
        "Centre d'études acadiennes",
        "Université Sainte-Anne",
        "Université de Moncton",
        "Landsarkivet i Göteborg",
        "Landsarkivet i Vadstena",
        "Landsarkivet i Lund",
        "Landsarkivet i Stockholm",
        "Landsarkivet i Uppsala",
        "Landsarkivet i Härnösand",
        "GLA",
        "VaLA",
        "SSA",
        "ULA",
        "HLA",
        "Drouin Collection",
        "PRDH",
        "BMS2000",
        "WikiTree",
        "Geneanet",
        // Authors of the standard Acadian genealogical compilations, cited as sources by name.
        "Stephen A. White",
        "Bona Arsenault",
        "Adrien Bergeron",
    };
    return names;
}

// The HTML and each name are both lowered with utf8::lower, so matching ignores case. The set
// keeps the name in its listed spelling, not in the spelling found in the text.
std::set<std::string> extract_archives(std::string_view html) {
    std::set<std::string> found;
    const std::string text = core::utf8::lower(html);
    for (const auto& name : known_archives()) {
        if (verification::contains_whole_name(text, core::utf8::lower(name))) found.insert(name);
    }
    return found;
}

std::set<std::string> extract_repositories(std::string_view html) {
    // After the attribute, skips the rest of that tag and any following tags and blanks, then
    // captures the first run of 3 to 100 characters up to the next "<". Matching ignores case.
    static const core::Regex field(R"(data-task-field="repository"[^>]*>(?:\s*<[^>]*>)*\s*([^<]{3,100}))",
                                   core::Regex::ICASE);
    std::set<std::string> found;
    for (const auto& m : field.find_all(html)) {
        const std::string name = strip_edges(findings_text::collapse_whitespace(m[1]));
        // Length is counted in code points after collapsing and stripping. Only names of 4 to 99
        // code points are kept; for example "LAC." strips to "LAC", which has 3 code points and is
        // dropped.
        const std::size_t n = core::utf8::length(name);
        // Stored lower-cased, so the same repository written with different capitals in the two
        // reviews counts as shared.
        if (n > 3 && n < 100) found.insert(core::utf8::lower(name));
    }
    return found;
}

std::set<std::string> extract_citations(std::string_view html) {
    std::set<std::string> found;
    // Citations are not lower-cased, so two spellings that differ only in case count as two
    // different citations.
    for (const auto& c : verification::citation_matches(html, CITATION_PATTERNS)) {
        std::string text = findings_text::collapse_whitespace(c);
        if (!text.empty()) found.insert(std::move(text));
    }
    return found;
}

Json compare_reviews(const std::string& tier_a_label, std::string_view review_a,
                     const std::string& tier_b_label, std::string_view review_b) {
    // Each review is scanned three times, once per dimension, and each dimension is then split
    // into shared and one-sided parts.
    const auto arch_a = extract_archives(review_a), arch_b = extract_archives(review_b);
    const auto repo_a = extract_repositories(review_a), repo_b = extract_repositories(review_b);
    const auto cite_a = extract_citations(review_a), cite_b = extract_citations(review_b);
    const Split arch = split(arch_a, arch_b), repo = split(repo_a, repo_b), cite = split(cite_a, cite_b);
    // Weights 0.4, 0.4 and 0.2 add up to 1, so the score stays within 0 to 1. Example: archives
    // 0.5, repositories 1.0 (both empty), citations 0 gives 0.2+0.4+0 = 0.6.
    const double score =
        0.4 * jaccard(arch_a, arch_b) + 0.4 * jaccard(repo_a, repo_b) + 0.2 * jaccard(cite_a, cite_b);
    const auto dims = [](const std::vector<std::string>& a, const std::vector<std::string>& r,
                         const std::vector<std::string>& c) {
        return Json{
            {"archives", sorted_list(a)}, {"repositories", sorted_list(r)}, {"shelfmarks", sorted_list(c)}};
    };
    return Json{
        {"tier_a_label", tier_a_label},
        {"tier_b_label", tier_b_label},
        {"agreement_score", std::round(score * 1000.0) / 1000.0},
        {"shared", dims(arch.shared, repo.shared, cite.shared)},
        {"unique_to_tier_a", dims(arch.only_a, repo.only_a, cite.only_a)},
        {"unique_to_tier_b", dims(arch.only_b, repo.only_b, cite.only_b)},
        {"summary",
         {{"tier_a_archive_count", arch_a.size()},
          {"tier_b_archive_count", arch_b.size()},
          {"shared_archive_count", arch.shared.size()},
          {"tier_a_shelfmark_count", cite_a.size()},
          {"tier_b_shelfmark_count", cite_b.size()},
          {"shared_shelfmark_count", cite.shared.size()}}},
    };
}

Json compare_reports(const std::string& tier_a_label, const Json& tier_a_report,
                     const std::string& tier_b_label, const Json& tier_b_report) {
    // A report without a usable review compares as an empty text. Two such reports therefore score
    // 1.0, because every dimension is empty on both sides.
    return compare_reviews(tier_a_label, review_of(tier_a_report), tier_b_label, review_of(tier_b_report));
}

}  // namespace corroboration
