/*
 * Fakes a place-search service on FakeServer. The constructor registers one GET /search handler.
 * The setters fill the place map and the failure counter, which the handler reads under the same
 * mutex. Each request is first timed against the previous one on the injected clock: the gap is
 * recorded, and the request gets 429 if it came less than a second later. After that come pending
 * scripted failures, the format check and the exact-query lookup, in that order. The observers
 * read either the server's request log or the counters the handler keeps.
 */
#include "support/fake_nominatim.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

// Seven decimals, written as a string as the service does, so 1.5 becomes "1.5000000"; the 32-byte
// buffer is ample for latitudes and longitudes.
std::string coordinate_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7f", v);
    return buf;
}

}  // namespace

// A null clock is replaced by SystemClock, so the handler can dereference clock_ without a check.
FakeNominatim::FakeNominatim(std::shared_ptr<core::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<core::SystemClock>()) {
    install();
}

void FakeNominatim::add_place(const std::string& query, NominatimPlace place) {
    std::lock_guard<std::mutex> lock(mu_);
    // Assignment by key means a second add_place with the same query replaces the earlier place.
    places_[query] = std::move(place);
}

void FakeNominatim::fail_next(int n, int status) {
    std::lock_guard<std::mutex> lock(mu_);
    // Overwrites rather than adds: fail_next(2, 503) after fail_next(1, 500) leaves two pending
    // 503 failures.
    fail_remaining_ = n;
    fail_status_ = status;
}

std::vector<std::string> FakeNominatim::queries() const {
    std::vector<std::string> out;
    // Reads the server's request log rather than the fake's own state, so requests refused with
    // 429 or with a scripted failure are listed too.
    for (const auto& r : server_.requests_to("/search")) out.push_back(r.query_param("q"));
    return out;
}

std::size_t FakeNominatim::too_fast_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return too_fast_;
}

std::vector<std::chrono::milliseconds> FakeNominatim::gaps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gaps_;
}

void FakeNominatim::install() {
    server_.on("GET", "/search", [this](const RecordedRequest& req) -> FakeResponse {
        std::lock_guard<std::mutex> lock(mu_);
        const core::SteadyTime now = clock_->monotonic();
        // The first request has no previous time and is never too fast. A request 999 ms after the
        // last one gets 429; one at exactly 1000 ms passes.
        const bool too_fast = last_request_ && now - *last_request_ < std::chrono::seconds(1);
        if (last_request_) {
            // The gap is recorded and last_request_ moves forward even for refused requests. So a
            // client that retries too fast is measured against its latest attempt, not its last
            // successful one.
            gaps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_request_));
        }
        last_request_ = now;
        if (too_fast) {
            ++too_fast_;
            return FakeResponse::text(429, "Too Many Requests", "text/html");
        }
        // Scripted failures are used up only by requests that passed the timing check; a 429
        // leaves the count unchanged.
        if (fail_remaining_ > 0) {
            --fail_remaining_;
            return FakeResponse::text(fail_status_, "Service unavailable", "text/html");
        }
        if (req.query_param("format") != "json") {
            return FakeResponse::text(400, "format must be json", "text/plain");
        }
        const auto it = places_.find(req.query_param("q"));
        if (it == places_.end()) return FakeResponse::json(200, "[]");
        const NominatimPlace& p = it->second;
        // place_id and osm_id come from the place's position in the sorted map. They stay stable
        // for a fixed set of places, but adding a query that sorts earlier shifts the rest. name
        // is display_name up to its first comma, or all of it when there is no comma.
        nlohmann::json hit = {
            {"place_id", 100000 + static_cast<int>(std::distance(places_.begin(), it))},
            {"licence", "Data © OpenStreetMap contributors, ODbL 1.0. http://osm.org/copyright"},
            {"osm_type", "relation"},
            {"osm_id", 935000 + static_cast<int>(std::distance(places_.begin(), it))},
            {"lat", coordinate_text(p.lat)},
            {"lon", coordinate_text(p.lon)},
            {"class", "boundary"},
            {"type", "administrative"},
            {"place_rank", 16},
            {"importance", p.importance},
            {"addresstype", "town"},
            {"name", p.display_name.substr(0, p.display_name.find(','))},
            {"display_name", p.display_name},
            {"address",
             {{"town", p.display_name.substr(0, p.display_name.find(','))},
              {"country", p.country},
              {"country_code", p.country_code}}},
            {"boundingbox",
             {coordinate_text(p.lat - 0.1), coordinate_text(p.lat + 0.1), coordinate_text(p.lon - 0.1),
              coordinate_text(p.lon + 0.1)}}};
        return FakeResponse::json(200, nlohmann::json::array({hit}).dump());
    });
}

}  // namespace testsupport
