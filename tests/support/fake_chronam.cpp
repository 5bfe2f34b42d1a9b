/*
 * Fakes the newspaper archive's page search on a FakeServer, answering the search path with an
 * HTML page or, when format=json, with a JSON list of the configured pages. The handler holds
 * copies of the pages and delay, so set_pages and set_delay each install a new handler instead of
 * changing shared state.
 */
#include "support/fake_chronam.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace testsupport {

// Installs a handler from the start so a search before any set_pages gets an empty result list
// rather than no route.
FakeChronam::FakeChronam() {
    set_pages({});
}

void FakeChronam::set_delay(std::chrono::milliseconds delay) {
    delay_ = delay;
    // Re-installs the handler so it picks up the new delay with the same pages.
    set_pages(pages_);
}

void FakeChronam::set_pages(std::vector<NewspaperPage> pages) {
    pages_ = std::move(pages);
    server_.on("GET", PATH, [pages = pages_, delay = delay_](const RecordedRequest& r) {
        if (r.query_param("format") != "json") {
            return FakeResponse::text(200, "<html><body>Search results</body></html>", "text/html")
                .with_delay(delay);
        }
        // rows defaults to 20 and is held to 1 through 50; a missing or non-numeric value makes
        // stoi throw, and the default stays.
        int rows = 20;
        try {
            rows = std::clamp(std::stoi(r.query_param("rows")), 1, 50);
        } catch (...) {
        }
        nlohmann::json items = nlohmann::json::array();
        for (std::size_t i = 0; i < pages.size() && static_cast<int>(i) < rows; ++i) {
            const auto& p = pages[i];
            items.push_back({{"id", p.id},
                             {"title", p.title},
                             {"date", p.date},
                             {"city", p.city},
                             {"state", p.state},
                             {"lccn", p.lccn},
                             {"ocr_eng", p.ocr_eng},
                             {"sequence", 1},
                             {"type", "page"}});
        }
        // totalItems counts every page even when rows shows fewer. startIndex is 1 when there are
        // results and 0 when there are none.
        const nlohmann::json body = {{"totalItems", pages.size()},
                                     {"startIndex", pages.empty() ? 0 : 1},
                                     {"endIndex", items.size()},
                                     {"itemsPerPage", rows},
                                     {"items", items}};
        return FakeResponse::json(200, body.dump()).with_delay(delay);
    });
}

}  // namespace testsupport
