// findings/geocoding.h — place geocoding with a permanent cache (`geocoding`).
//
// Turns a free-form place string ("Klövedal (O), Göteborgs och Bohus län, Sverige") into
// coordinates and a country by asking a Nominatim search service, and remembers every answer,
// positive or negative, in the store's `geocode_cache` table so a place is asked for only once.
// The public service allows one request per second from one client and wants an identifying
// User-Agent; the geocoder's request clock keeps to both for the whole process, and through the
// store for every process sharing it. A lookup never
// throws: failures come back as "not found" and leave the cache untouched.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "store/db.h"

namespace geocoding {

inline constexpr std::string_view USER_AGENT = "Quillon/1.0 (research-assist tool; contact via app admin)";
inline constexpr std::string_view DEFAULT_NOMINATIM_BASE_URL = "https://nominatim.openstreetmap.org";
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{5000};
// Minimum time between two requests sent to the service (from the end of one exchange to the
// start of the next), process-wide and across the processes sharing a store.
inline constexpr std::chrono::milliseconds MIN_REQUEST_INTERVAL{1050};
inline constexpr double EARTH_RADIUS_KM = 6371.0;
// Largest answer body read from the service.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 4u << 20;

struct GeocodeResult {
    std::string place;  // the place string as the caller gave it
    bool found = false;
    std::optional<double> lat;
    std::optional<double> lon;
    std::string country;       // English country name of the best match
    std::string country_code;  // lower case
    std::string display_name;
    double importance = 0.0;
};

// {place, found, lat, lon, country, country_code, display_name, importance} (absent coordinates
// are null).
core::Json to_json(const GeocodeResult& result);

// Removes every parenthesised code of one to three capital letters ("(O)", "(NS)"; numeric codes
// stay), trims, collapses white space runs to one blank and strips blanks, commas, dots and
// semicolons from both ends.
std::string normalize_place_string(std::string_view place);

// Great-circle distance in kilometres (haversine on a sphere of EARTH_RADIUS_KM).
double haversine_km(double lat1, double lon1, double lat2, double lon2);

// Mean latitude and longitude of the found results that have both coordinates; both absent when
// there is none.
std::pair<std::optional<double>, std::optional<double>> compute_centroid(
    const std::vector<GeocodeResult>& results);

// One HTTP GET as the geocoder needs it. `status` is 0 when no answer arrived; `error` says why.
struct FetchReply {
    int status = 0;
    std::string body;
    std::string error;
};
using FetchFn = std::function<FetchReply(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::chrono::milliseconds timeout, std::size_t max_body_bytes)>;

struct GeocoderSettings {
    std::string base_url = std::string(DEFAULT_NOMINATIM_BASE_URL);  // no trailing slash
    std::string user_agent = std::string(USER_AGENT);
    std::chrono::milliseconds min_interval = MIN_REQUEST_INTERVAL;
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;

    // QUILLON_NOMINATIM_BASE_URL (default: the public service).
    static GeocoderSettings from_env();
};

// The service's rule of one request per interval, kept by one clock per process
// (process_request_clock()) and, through the store, across every process that uses the same
// store file: the service and the command line together keep to it.
//
// The interval counts from the end of the previous exchange. A request is sent at some moment
// between the start and the end of its exchange (a name lookup or a slow connection comes first),
// so counting from the start would let two requests reach the service closer than the interval.
class RequestClock {
  public:
    // Runs `send` when the rule allows it and returns its answer. Callers of this process queue
    // here, one exchange at a time. With `shared` (a connection to the store), the turn is also
    // claimed in the store's `geocoder_clock` row, so other processes wait for it as well; a store
    // without that table (or any store error) leaves only this process's clock. `timeout` bounds
    // one exchange: a turn claimed by a process that died is free again after timeout + interval.
    FetchReply exchange(std::chrono::milliseconds interval, std::chrono::milliseconds timeout,
                        user_store::Connection* shared, const std::function<FetchReply()>& send);

  private:
    void wait_here(std::chrono::milliseconds interval);
    bool claim_shared(user_store::Connection& shared, std::chrono::milliseconds interval,
                      std::chrono::milliseconds timeout);

    std::mutex mu_;  // held through the wait and the exchange
    std::optional<core::SteadyTime> last_end_;
};

// The request clock of this process.
RequestClock& process_request_clock();

// How a lookup was answered.
enum class LookupSource { CACHE, SERVICE, FAILED, NONE };

struct Lookup {
    GeocodeResult result;
    LookupSource source = LookupSource::NONE;  // none: the place normalised to nothing
};

// One client of the service. Its requests keep to `clock`, the process's request clock unless a
// test gives it one of its own. The process shares default_geocoder().
class Geocoder {
  public:
    explicit Geocoder(GeocoderSettings settings = GeocoderSettings::from_env(), FetchFn fetch = {},
                      RequestClock& clock = process_request_clock());

    // Asks the service for a normalised place: waits for the request clock (on core::clock()),
    // then sends one GET. `shared`, when given, is a connection to the store whose request clock
    // other processes keep to as well. nullopt when the lookup failed (non-200, network or
    // time-out error, a body that is not UTF-8 JSON); a result with found=false when the service
    // knows no match.
    std::optional<GeocodeResult> lookup_live(const std::string& normalized,
                                             user_store::Connection* shared = nullptr);

    const GeocoderSettings& settings() const { return settings_; }

  private:
    GeocoderSettings settings_;
    FetchFn fetch_;
    RequestClock* clock_;
};

// The process-wide geocoder (settings read once, at first use).
Geocoder& default_geocoder();

// Looks a place up: cache first, then the service (keeping to the request clock of the store the
// connection belongs to); a service answer (found or not) is cached, a failed lookup is not. The caller owns
// the open connection. Never throws; a database error on reading counts as a miss, one on writing is ignored.
Lookup lookup_place(user_store::Connection& conn, std::string_view place, Geocoder& geocoder);
GeocodeResult geocode_place(user_store::Connection& conn, std::string_view place);
GeocodeResult geocode_place(user_store::Connection& conn, std::string_view place, Geocoder& geocoder);

// The cached answer for an already normalised place (with `place` set to it), or nullopt; a
// database error reads as nullopt.
std::optional<GeocodeResult> read_cached(user_store::Connection& conn, std::string_view normalized);

}  // namespace geocoding
