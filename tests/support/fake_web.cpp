/*
 * Registers FakeServer routes that serve small HTML pages, redirects and status sequences, and
 * returns canned page texts for tests of link and page checks. Each helper only scripts one route
 * on the shared server.
 */
#include "support/fake_web.h"

#include <utility>
#include <vector>

namespace testsupport {

void FakeWeb::page(const std::string& path, std::string html, int status, std::chrono::milliseconds delay) {
    server_.on("GET", path,
               FakeResponse::text(status, std::move(html), "text/html; charset=utf-8").with_delay(delay));
}

void FakeWeb::redirect(const std::string& path, const std::string& location, int status) {
    // The Location header is the only hint the client gets; the body is empty.
    server_.on("GET", path, FakeResponse::text(status, "", "text/html").with_header("Location", location));
}

void FakeWeb::page_without_head(const std::string& path, std::string html) {
    server_.on("GET", path, [html = std::move(html)](const RecordedRequest& r) {
        // Only a HEAD request that reaches this handler gets 405; every other method gets the
        // page.
        if (r.method == "HEAD") return FakeResponse::text(405, "", "text/html");
        return FakeResponse::text(200, html, "text/html; charset=utf-8");
    });
}

void FakeWeb::statuses(const std::string& path, std::vector<int> codes) {
    std::vector<FakeResponse> answers;
    for (int code : codes) answers.push_back(FakeResponse::text(code, "<p>status page</p>", "text/html"));
    // "*" makes every method take the next answer, so for {503, 200} the first request of any kind
    // gets 503 and each later one gets 200.
    server_.on_sequence("*", path, std::move(answers));
}

std::string FakeWeb::soft_404_html() {
    return "<html><head><title>Archives</title></head><body><h1>Oops!</h1><p>Page Not Found. Try the search "
           "box.</p></body></html>";
}

std::string FakeWeb::robot_check_html() {
    return "<html><head><title>Just a moment...</title></head><body><p>Checking your browser before "
           "accessing "
           "example.org.</p><p>This process is automatic.</p></body></html>";
}

std::string FakeWeb::parked_domain_html() {
    return "<html><head><title>countyhistory.example</title></head><body><h1>This domain is for sale!</h1>"
           "<p>Buy this domain today. Parked free, courtesy of a registrar.</p></body></html>";
}

}  // namespace testsupport
