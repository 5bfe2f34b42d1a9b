// findings/geocoding.cpp — normalisation, the request clock, the service exchange and the cache.
#include "findings/geocoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <numbers>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/guarded_fetch.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "store/geocode_cache.h"

namespace geocoding {

namespace {

// The logger is looked up by name on each call.
std::shared_ptr<spdlog::logger> geo_log() {
    return core::logger("geocoding");
}

// The HTTP exchange used when the caller supplies none: the guarded fetcher, like every fetch
// of an address that comes from a setting or a model.
FetchReply default_fetch(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds timeout, std::size_t max_body_bytes) {
    core::FetchRequest req;
    req.method = "GET";
    req.url = url;
    // The User-Agent header is matched regardless of ASCII case and goes into the request's own
    // user_agent field. Every other header is passed on in the order given.
    for (const auto& [name, value] : headers) {
        if (core::utf8::ascii_iequals(name, "User-Agent")) {
            req.user_agent = value;
        } else {
            req.headers.emplace_back(name, value);
        }
    }
    req.timeout = timeout;
    req.max_body_bytes = max_body_bytes;
    const core::FetchResponse res = core::guarded_fetch(req);
    FetchReply reply;
    reply.status = res.status;
    reply.body = res.body;
    // A failed fetch with no error text still gets "no answer", because lookup_live treats an
    // empty error as success. A body cut at the size limit also becomes an error, so a partial
    // JSON answer is never parsed.
    if (res.failed()) {
        reply.error = res.error.empty() ? "no answer" : res.error;
    } else if (res.truncated) {
        reply.error = "answer larger than " + std::to_string(max_body_bytes) + " bytes";
    }
    return reply;
}

// A JSON number, or a text holding one number (the service writes coordinates as text).
std::optional<double> as_number(const core::Json& v) {
    // Infinite and NaN values are refused for both JSON numbers and numbers read from text.
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    const std::string_view s = core::utf8::trim(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    double d = 0;
    // from_chars must use up the whole trimmed text. " 59.3 " is accepted after trimming, while
    // "59.3N" stops early and is refused.
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// Gives "" for a value that is not an object, a missing key, or a value that is not a string.
std::string text_of(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double radians(double deg) {
    return deg * M_PI / 180.0;
}

}  // namespace

// lat and lon are written as null when absent, so every key is always present in the JSON.
core::Json to_json(const GeocodeResult& r) {
    core::Json j = core::Json::object();
    j["place"] = r.place;
    j["found"] = r.found;
    j["lat"] = r.lat ? core::Json(*r.lat) : core::Json(nullptr);
    j["lon"] = r.lon ? core::Json(*r.lon) : core::Json(nullptr);
    j["country"] = r.country;
    j["country_code"] = r.country_code;
    j["display_name"] = r.display_name;
    j["importance"] = r.importance;
    return j;
}

// Removes parenthesised codes of one to three capital letters, collapses white-space runs to one
// space, then strips spaces, commas, periods and semicolons at both ends. Example: "Tjörn (O),
// Bohuslän , " gives "Tjörn , Bohuslän". The result is the cache key, so variants of one place
// share an entry.
std::string normalize_place_string(std::string_view place) {
    static const core::Regex code(R"(\([A-Z]{1,3}\))");
    static const core::Regex blanks(R"(\s+)");
    std::string s = code.replace(place, "");
    s = blanks.replace(core::utf8::trim(s), " ");
    const auto strip = [](char c) { return c == ' ' || c == ',' || c == '.' || c == ';'; };
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && strip(s[b])) ++b;
    while (e > b && strip(s[e - 1])) --e;
    return s.substr(b, e - b);
}

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
    const double dlat = radians(lat2 - lat1);
    const double dlon = radians(lon2 - lon1);
    const double a = std::pow(std::sin(dlat / 2), 2) +
                     std::cos(radians(lat1)) * std::cos(radians(lat2)) * std::pow(std::sin(dlon / 2), 2);
    // a is clamped to 1 so that rounding cannot push asin outside its domain. One degree of
    // latitude apart gives EARTH_RADIUS_KM·π/180.
    return 2 * EARTH_RADIUS_KM * std::asin(std::sqrt(std::min(1.0, a)));
}

// Plain arithmetic mean of the found results that carry both coordinates; when there are none,
// both halves are empty. Example: (59, 11) and (57, 13) give (58, 12).
std::pair<std::optional<double>, std::optional<double>> compute_centroid(
    const std::vector<GeocodeResult>& results) {
    double lat = 0;
    double lon = 0;
    std::size_t n = 0;
    for (const auto& r : results) {
        if (!r.found || !r.lat || !r.lon) continue;
        lat += *r.lat;
        lon += *r.lon;
        ++n;
    }
    if (n == 0) return {std::nullopt, std::nullopt};
    return {lat / static_cast<double>(n), lon / static_cast<double>(n)};
}

// Trailing slashes are removed so that base_url + "/search" never holds "//". An unset or blank
// variable keeps the default base_url.
GeocoderSettings GeocoderSettings::from_env() {
    GeocoderSettings s;
    std::string base = std::string(core::utf8::trim(core::env_or("QUILLON_NOMINATIM_BASE_URL", "")));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) s.base_url = base;
    return s;
}

namespace {

double seconds(std::chrono::milliseconds d) {
    return static_cast<double>(d.count()) / 1000.0;
}

}  // namespace

// Spacing within this process: sleeps until one interval after the end of the previous exchange.
// The first exchange, with no recorded end, does not wait. Example: interval 1000 ms, last end at
// 5.0 s, now 5.3 s gives a 700 ms sleep.
void RequestClock::wait_here(std::chrono::milliseconds interval) {
    if (!last_end_) return;
    core::Clock& clock = core::clock();
    const auto now = clock.monotonic();
    const auto next = *last_end_ + interval;
    // A time further ahead than one interval comes from another clock (tests swap clocks), not
    // from a request of ours.
    if (now < next && next - now <= interval) {
        clock.sleep_for(std::chrono::ceil<std::chrono::milliseconds>(next - now));
    }
}

// Loops until the store grants the claim (an empty answer) and otherwise sleeps until the time it
// returns. Sleeping at least 1 ms stops a wait that rounds to zero from spinning. Example: timeout
// 10 s and interval 1 s give a hold of 11 s and a limit of 12 s. Any store exception gives false.
bool RequestClock::claim_shared(user_store::Connection& shared, std::chrono::milliseconds interval,
                                std::chrono::milliseconds timeout) {
    core::Clock& clock = core::clock();
    // While our request is under way, nobody else's may start: the claim holds until the longest
    // our exchange may take, and is shortened to the real end when it ends.
    const double hold = seconds(timeout + interval);
    for (;;) {
        const double now = core::epoch_seconds(clock.now());
        std::optional<double> wait_until;
        try {
            // Times in seconds as doubles round: a millisecond early counts as on time. A stored
            // time further ahead than any claim can hold (a second's slack for clocks that disagree
            // a little) only comes from a clock set back: it is not waited for.
            wait_until = user_store::claim_geocoder_request(shared, now + 0.001, now + hold, hold + 1.0);
        } catch (const std::exception& e) {
            geo_log()->debug("[geocoding] shared request clock unavailable: {}", e.what());
            return false;
        }
        if (!wait_until) return true;
        const auto wait =
            std::chrono::milliseconds(static_cast<long long>(std::ceil((*wait_until - now) * 1000.0)));
        clock.sleep_for(std::max(wait, std::chrono::milliseconds(1)));
    }
}

FetchReply RequestClock::exchange(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                                  user_store::Connection* shared, const std::function<FetchReply()>& send) {
    // mu_ makes this process's exchanges run one at a time, so wait_here and the stamp of
    // last_end_ never race. The order is local wait, then shared claim, then send.
    std::lock_guard<std::mutex> lock(mu_);
    wait_here(interval);
    const bool claimed = shared != nullptr && claim_shared(*shared, interval, timeout);
    // The end of the exchange is stamped however it ends, an exception included.
    struct Stamp {
        RequestClock& self;
        user_store::Connection* shared;
        std::chrono::milliseconds interval;
        // Runs when send returns or throws. It records the local end, and, only for a granted
        // claim, writes now + interval as the next shared start, which cuts the claim short. Store
        // failures are logged and swallowed, since a destructor must not throw.
        ~Stamp() {
            core::Clock& c = core::clock();
            self.last_end_ = c.monotonic();
            if (shared == nullptr) return;
            try {
                user_store::set_geocoder_next_request(*shared,
                                                      core::epoch_seconds(c.now()) + seconds(interval));
            } catch (const std::exception& e) {
                geo_log()->debug("[geocoding] shared request clock not updated: {}", e.what());
            }
        }
    } stamp{*this, claimed ? shared : nullptr, interval};
    return send();
}

// One clock for the whole process, built on first use. Every Geocoder given it shares its spacing.
RequestClock& process_request_clock() {
    static RequestClock clock;
    return clock;
}

// An empty fetch function falls back to default_fetch. The clock is kept by pointer, so it must
// outlive the Geocoder.
Geocoder::Geocoder(GeocoderSettings settings, FetchFn fetch, RequestClock& clock)
    : settings_(std::move(settings)),
      fetch_(fetch ? std::move(fetch) : FetchFn(default_fetch)),
      clock_(&clock) {}

// Empty means failure (exception, error text, status other than 200, invalid UTF-8 or non-JSON),
// and each failure is logged. A result with found false means the service answered with no match:
// an empty list or something other than an array.
std::optional<GeocodeResult> Geocoder::lookup_live(const std::string& normalized,
                                                   user_store::Connection* shared) {
    // The query text is URL-encoded. limit=1 asks for one match, and addressdetails=1 asks for the
    // address object read below.
    const std::string url = settings_.base_url + "/search?q=" + core::url_encode(normalized) +
                            "&format=json&limit=1&addressdetails=1";
    FetchReply reply;
    try {
        reply = clock_->exchange(settings_.min_interval, settings_.timeout, shared, [&] {
            return fetch_(url, {{"User-Agent", settings_.user_agent}, {"Accept-Language", "en"}},
                          settings_.timeout, MAX_RESPONSE_BYTES);
        });
    } catch (const std::exception& e) {
        geo_log()->warn("[geocoding] lookup of '{}' failed: {}", core::log_value(normalized), e.what());
        return std::nullopt;
    }
    if (!reply.error.empty() || reply.status != 200) {
        geo_log()->warn("[geocoding] lookup of '{}' failed: {}", core::log_value(normalized),
                        reply.error.empty() ? "HTTP " + std::to_string(reply.status) : reply.error);
        return std::nullopt;
    }
    if (!core::utf8::is_valid(reply.body)) {
        geo_log()->warn("[geocoding] lookup of '{}' failed: answer is not UTF-8",
                        core::log_value(normalized));
        return std::nullopt;
    }
    const core::Json doc = core::parse_json_or_discarded(reply.body);
    if (doc.is_discarded()) {
        geo_log()->warn("[geocoding] lookup of '{}' failed: answer is not JSON", core::log_value(normalized));
        return std::nullopt;
    }
    GeocodeResult r;
    r.place = normalized;
    if (!doc.is_array() || doc.empty()) return r;
    const core::Json& best = doc.front();
    // found is set once a first match exists, even when that match is not an object or has no
    // coordinates, so lat and lon may still be empty.
    r.found = true;
    if (best.is_object()) {
        if (best.contains("lat")) r.lat = as_number(best["lat"]);
        if (best.contains("lon")) r.lon = as_number(best["lon"]);
        if (best.contains("address")) {
            const core::Json& address = best["address"];
            r.country = text_of(address, "country");
            r.country_code = core::utf8::lower(text_of(address, "country_code"));
        }
        r.display_name = text_of(best, "display_name");
        // Missing or non-numeric importance becomes 0.
        if (best.contains("importance")) r.importance = as_number(best["importance"]).value_or(0.0);
    }
    return r;
}

// Built once, on first call, and shared by every caller of the two-argument geocode_place.
Geocoder& default_geocoder() {
    static Geocoder geocoder;
    return geocoder;
}

// Store errors are logged and treated as a miss, which leads to a live lookup. Rows with found
// false are returned too, so a place the service did not know is not asked again. place holds the
// normalised text here.
std::optional<GeocodeResult> read_cached(user_store::Connection& conn, std::string_view normalized) {
    try {
        const auto row = user_store::read_geocode_cache(conn, normalized);
        if (!row) return std::nullopt;
        GeocodeResult r;
        r.place = std::string(normalized);
        r.found = row->found;
        r.lat = row->lat;
        r.lon = row->lon;
        r.country = row->country;
        r.country_code = row->country_code;
        r.display_name = row->display_name;
        r.importance = row->importance;
        return r;
    } catch (const std::exception& e) {
        geo_log()->warn("[geocoding] place cache read failed: {}", e.what());
        return std::nullopt;
    }
}

// Steps: normalise, then cache, then service, then cache write. A place that normalises to "" (for
// example "(SE) ,;") returns with only place set and makes no lookup. FAILED answers are not
// cached and are retried next time. A failed cache write is only logged, and the result is still
// reported as SERVICE. place is always the caller's own text.
Lookup lookup_place(user_store::Connection& conn, std::string_view place, Geocoder& geocoder) {
    Lookup out;
    out.result.place = std::string(place);
    const std::string normalized = normalize_place_string(place);
    if (normalized.empty()) return out;
    if (auto cached = read_cached(conn, normalized)) {
        out.result = std::move(*cached);
        out.result.place = std::string(place);
        out.source = LookupSource::CACHE;
        return out;
    }
    auto live = geocoder.lookup_live(normalized, &conn);
    if (!live) {
        out.source = LookupSource::FAILED;
        return out;
    }
    try {
        user_store::GeocodeCacheRow row;
        row.place_normalized = normalized;
        row.found = live->found;
        row.lat = live->lat;
        row.lon = live->lon;
        row.country = live->country;
        row.country_code = live->country_code;
        row.display_name = live->display_name;
        row.importance = live->importance;
        row.cached_at = core::epoch_seconds(core::clock().now());
        user_store::write_geocode_cache(conn, row);
    } catch (const std::exception& e) {
        geo_log()->warn("[geocoding] place cache write failed: {}", e.what());
    }
    out.result = std::move(*live);
    out.result.place = std::string(place);
    out.source = LookupSource::SERVICE;
    return out;
}

// Any exception from lookup_place is logged and gives a not-found result carrying the caller's
// place, so callers cannot tell a failure from a place that was not found.
GeocodeResult geocode_place(user_store::Connection& conn, std::string_view place, Geocoder& geocoder) {
    try {
        return lookup_place(conn, place, geocoder).result;
    } catch (const std::exception& e) {
        geo_log()->warn("[geocoding] lookup failed: {}", e.what());
        GeocodeResult r;
        r.place = std::string(place);
        return r;
    }
}

// The same lookup, using the process-wide default_geocoder.
GeocodeResult geocode_place(user_store::Connection& conn, std::string_view place) {
    return geocode_place(conn, place, default_geocoder());
}

}  // namespace geocoding
