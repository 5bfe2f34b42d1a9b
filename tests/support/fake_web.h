// A small "web" for link checks and page fetches, on one FakeServer: pages with any status code,
// redirects, slow answers, soft-404, robot-check and parked-domain pages. The server's own log
// (requests, requests_to, in_flight, max_in_flight) is what tests assert on.
//
//     testsupport::FakeWeb web;
//     web.page("/live", "<title>Parish registers</title><p>Baptisms 1820-1850</p>");
//     web.redirect("/old", "/live");
//     ... code under test fetches web.url("/old") ...
//     EXPECT_EQ(web.server().requests_to("/live").size(), 1u);
#pragma once

#include <chrono>
#include <string>

#include "support/fake_server.h"

namespace testsupport {

class FakeWeb {
  public:
    FakeWeb() = default;

    // base address + path
    std::string url(const std::string& path) const { return server_.base_url() + path; }
    // "127.0.0.1:PORT", the entry tests put in QUILLON_FETCH_ALLOW_HOSTS.
    std::string host_port() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    // An HTML page (GET and HEAD) with the status given.
    void page(const std::string& path, std::string html, int status = 200,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // A redirect answer pointing at `location` (a path or a full address).
    void redirect(const std::string& path, const std::string& location, int status = 301);
    // A page that answers HEAD with 405 (HEAD not allowed) and GET with the page.
    void page_without_head(const std::string& path, std::string html);
    // Status answers in turn (the last one repeats), e.g. {503, 200}.
    void statuses(const std::string& path, std::vector<int> statuses);

    // Canned pages of the kinds that must never become findings or count as live.
    static std::string soft_404_html();       // 200 with "Page not found"
    static std::string robot_check_html();    // "Checking your browser before accessing ..."
    static std::string parked_domain_html();  // "This domain is for sale"

    FakeServer& server() { return server_; }
    const FakeServer& server() const { return server_; }

  private:
    FakeServer server_;
};

}  // namespace testsupport
