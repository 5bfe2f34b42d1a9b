// A fake of the Nominatim place search (GET /search?q=...&format=json) on 127.0.0.1, built on
// FakeServer.
//
// Known places answer with the service's JSON search array (lat/lon as text, an address object
// with country and country_code, display_name, importance, ...); unknown ones with "[]". Like the
// public service it refuses a client that asks again less than one second after its previous
// request with 429, measured on the clock the test gives it (so a test on a ManualClock checks the
// caller's request spacing without real waiting). It can also be told to fail the next requests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/fake_server.h"

namespace testsupport {

struct NominatimPlace {
    double lat = 0;
    double lon = 0;
    std::string display_name;
    std::string country;
    std::string country_code;  // lower case, as the service writes it
    double importance = 0.5;
};

class FakeNominatim {
  public:
    // `clock`: the clock on which the one-second rule is measured (the real clock when null).
    explicit FakeNominatim(std::shared_ptr<core::Clock> clock = nullptr);

    std::string base_url() const { return server_.base_url(); }

    // Answers queries equal to `query` (compared exactly, after percent-decoding) with this place.
    void add_place(const std::string& query, NominatimPlace place);
    // The next `n` requests get `status` (with a short text body) instead of an answer.
    void fail_next(int n, int status);

    // Every GET /search received, and how many were refused with 429 for coming too fast.
    std::size_t search_count() const { return server_.requests_to("/search").size(); }
    std::vector<std::string> queries() const;
    std::size_t too_fast_count() const;
    // Gaps between consecutive requests on the fake's clock.
    std::vector<std::chrono::milliseconds> gaps() const;

    FakeServer& server() { return server_; }

  private:
    void install();

    std::shared_ptr<core::Clock> clock_;
    mutable std::mutex mu_;
    std::map<std::string, NominatimPlace> places_;
    int fail_remaining_ = 0;
    int fail_status_ = 500;
    std::optional<core::SteadyTime> last_request_;
    std::vector<std::chrono::milliseconds> gaps_;
    std::size_t too_fast_ = 0;
    FakeServer server_;  // last: stops before the members above go away
};

}  // namespace testsupport
