// A fake of the research wiki's full-text search page on 127.0.0.1, built on FakeServer.
//
// GET /en/wiki/Special:Search?search=WORDS+JOINED&fulltext=1 answers the wiki's result page: one
// <li class="mw-search-result"> per result, holding a <div class="mw-search-result-heading"> with
// the link and, further on, a <div class="searchresult"> with the highlighted snippet, inside the
// page's usual navigation (links of its own that are no results).
#pragma once

#include <string>
#include <vector>

#include "support/fake_server.h"

namespace testsupport {

struct WikiResult {
    std::string href;          // "/en/wiki/Ohio_Vital_Records" (relative, as the wiki writes it)
    std::string title_html;    // link text as HTML ("Ohio Vital Records")
    std::string snippet_html;  // "... <span class=\"searchmatch\">Ohio</span> births ..."
};

class FakeFsWiki {
  public:
    FakeFsWiki();
    std::string base_url() const { return server_.base_url(); }
    void set_results(std::vector<WikiResult> results);
    std::vector<RecordedRequest> searches() const { return server_.requests_to(PATH); }
    FakeServer& server() { return server_; }

    static constexpr const char* PATH = "/en/wiki/Special:Search";
    static std::string result_page(const std::vector<WikiResult>& results);

  private:
    FakeServer server_;
};

}  // namespace testsupport
