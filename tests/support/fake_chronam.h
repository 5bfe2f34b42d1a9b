// A fake of the historic-newspaper archive's JSON page search on 127.0.0.1, built on FakeServer.
//
// GET /search/pages/results/?andtext=...&format=json&rows=N[&state=..&dateFilterType=yearRange
// &date1=..&date2=..] answers like the real service: {"totalItems", "startIndex", "endIndex",
// "itemsPerPage", "items": [...]}, each item with id, title, date ("YYYYMMDD"), city and state
// (lists), lccn and the page's OCR text ocr_eng; at most `rows` items (1..20, default 20 as the
// service pages), the rest counted in totalItems. Without format=json it answers an HTML page.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace testsupport {

struct NewspaperPage {
    std::string id;  // "/lccn/sn83009569/1862-03-15/ed-1/seq-1/"
    std::string title = "The Baltimore daily exchange. [volume] (Baltimore, Md.) 1858-1861";
    std::string date = "18620315";
    std::vector<std::string> city = {"Baltimore"};
    std::vector<std::string> state = {"Maryland"};
    std::string lccn = "sn83009569";
    std::string ocr_eng;
};

class FakeChronam {
  public:
    FakeChronam();
    std::string base_url() const { return server_.base_url(); }
    void set_pages(std::vector<NewspaperPage> pages);
    // Every answer waits this long first.
    void set_delay(std::chrono::milliseconds delay);
    // Query parameters of the searches received, in order.
    std::vector<RecordedRequest> searches() const { return server_.requests_to(PATH); }
    FakeServer& server() { return server_; }

    static constexpr const char* PATH = "/search/pages/results/";

  private:
    FakeServer server_;
    std::vector<NewspaperPage> pages_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace testsupport
