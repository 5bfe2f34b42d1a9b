// links_bench: checking a report of 200 distinct links against a local server that answers at once
// (target: under 1 s), then the same report again from the cache alone (target: under 5 ms).
//
//     build/bench/links_bench [LINKS] > /dev/null     (figures go to standard error)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "findings/link_tester.h"

// Serves every GET with the same small HTML page and builds a report of distinct links to it. It
// checks the report twice through one cache. It exits 0 only if every link was live on the first
// pass and every link came from the cache on the second.
int main(int argc, char** argv) {
    // A count below 1, or a non-numeric one that atoi turns into 0, is raised to 1.
    const int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    httplib::Server server;
    // A 16-thread pool lets the server answer up to 16 requests at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<html><head><title>Parish registers</title></head><body><p>Baptisms 1820-1850</p></body>"
            "</html>",
            "text/html");
    });
    // Binds any free loopback port. The same port goes into the link URLs and into the allow list,
    // so both must use it.
    const int port = server.bind_to_any_port("127.0.0.1");
    // Listening runs on its own thread. The wait loop keeps the first pass from reaching a port
    // that is not yet listening.
    std::thread loop([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::string report = "<div class=\"review\">\n";
    for (int i = 0; i < links; ++i) {
        // Each link gets its own path /page/i, so no two links share a cache entry.
        report += "<p>Source " + std::to_string(i) + ": <a href=\"http://127.0.0.1:" + std::to_string(port) +
                  "/page/" + std::to_string(i) + "\">page</a></p>\n";
    }
    report += "</div>\n";

    link_tester::LinkCache cache;
    link_tester::LinkCheckOptions options;
    options.policy.allow_hosts = {"127.0.0.1:" + std::to_string(port)};
    options.cache = &cache;
    // The fixer always returns an empty string.
    options.fixer = [](const std::string&, const std::string&) { return std::string(); };

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const auto first = link_tester::clean_links(report, "", options);
    const auto t1 = Clock::now();
    // Same report, options and cache as the first pass, so only cache lookups should remain.
    const auto second = link_tester::clean_links(report, "", options);
    const auto t2 = Clock::now();

    std::size_t live = 0;
    std::size_t cached = 0;
    for (const auto& f : first.links) live += f.state == link_tester::LinkState::LIVE ? 1 : 0;
    for (const auto& f : second.links) cached += f.from_cache ? 1 : 0;
    const double check_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double cached_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    std::fprintf(stderr, "links_bench: %d distinct links, %zu live; first pass %.1f ms (target < 1000 ms)\n",
                 links, live, check_ms);
    std::fprintf(stderr, "links_bench: cached pass %.2f ms, %zu of %zu from the cache (target < 5 ms)\n",
                 cached_ms, cached, second.links.size());
    server.stop();
    loop.join();
    // The server is stopped and its thread joined before the counts decide the exit code.
    return live == static_cast<std::size_t>(links) && cached == second.links.size() ? 0 : 1;
}
