/*
 * Fakes the wiki's full-text search page on a FakeServer: result_page renders the given results
 * into the page's HTML, and set_results serves that page as a fixed response on the search path.
 */
#include "support/fake_fswiki.h"

#include <utility>

namespace testsupport {

FakeFsWiki::FakeFsWiki() {
    set_results({});
}

// Inserts each result's href, title and snippet exactly as given, without escaping, so tests
// control the markup the parser sees; the surrounding navigation link is not a result.
std::string FakeFsWiki::result_page(const std::vector<WikiResult>& results) {
    std::string page =
        "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Search results - FamilySearch "
        "Wiki</title></head><body><div id=\"mw-navigation\"><a href=\"/en/wiki/Main_Page\">Main "
        "Page</a></div>"
        "<div id=\"content\"><h1>Search results</h1><div class=\"searchresults\">"
        "<div class=\"results-info\">Results 1 &ndash; " +
        std::to_string(results.size()) + "</div><ul class=\"mw-search-results\">";
    for (const auto& r : results) {
        page +=
            "<li class=\"mw-search-result mw-search-result-ns-0\"><div class=\"mw-search-result-heading\">"
            "<a href=\"" +
            r.href + "\" title=\"x\" data-serp-pos=\"0\">" + r.title_html +
            "</a> </div><div class=\"searchresult\">" + r.snippet_html +
            "</div><div class=\"mw-search-result-data\">12 KB (1,234 words) - 10:15, 3 May 2024</div></li>";
    }
    page += "</ul></div></div></body></html>";
    return page;
}

void FakeFsWiki::set_results(std::vector<WikiResult> results) {
    // The page is rendered once here, so every later search gets the same HTML whatever its query.
    server_.on("GET", PATH, FakeResponse::text(200, result_page(results), "text/html; charset=UTF-8"));
}

}  // namespace testsupport
