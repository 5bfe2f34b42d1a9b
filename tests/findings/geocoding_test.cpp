// Place geocoding against the Nominatim fake over a real socket: normalisation, the permanent
// cache (also across a restart), the request clock on an injected clock, and failures that must
// leave no cache row behind.
#include "findings/geocoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <numbers>

#include "core/fs.h"
#include "store/geocode_cache.h"
#include "store/schema.h"
#include "support/fake_nominatim.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using geocoding::LookupSource;

TEST(GeocodingText, NormalisesPlaceStrings) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Klövedal (O), Sverige", "Klövedal , Sverige"},
        {"Saint-Étienne (42), France", "Saint-Étienne (42), France"},
        {"  Halifax   (NS) ,\tNova Scotia. ", "Halifax , Nova Scotia"},
        {"Paris (ABCD)", "Paris (ABCD)"},
        {"Lund (o)", "Lund (o)"},
        {";, (AB) .", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(geocoding::normalize_place_string(c.in), c.out) << c.in;
}

TEST(GeocodingText, DistancesAndCentroid) {
    EXPECT_EQ(geocoding::haversine_km(57.7, 11.97, 57.7, 11.97), 0.0);
    // Stockholm to Göteborg is about 398 km.
    EXPECT_NEAR(geocoding::haversine_km(59.3293, 18.0686, 57.7089, 11.9746), 398, 3);
    // A quarter of the equator.
    EXPECT_NEAR(geocoding::haversine_km(0, 0, 0, 90), 6371.0 * std::numbers::pi / 2, 1e-6);

    geocoding::GeocodeResult a{"a", true, 10.0, 20.0, "", "", "", 0};
    geocoding::GeocodeResult b{"b", true, 30.0, 40.0, "", "", "", 0};
    geocoding::GeocodeResult missing{"c", false, 80.0, 80.0, "", "", "", 0};
    geocoding::GeocodeResult no_coords{"d", true, std::nullopt, 5.0, "", "", "", 0};
    const auto [lat, lon] = geocoding::compute_centroid({a, b, missing, no_coords});
    ASSERT_TRUE(lat && lon);
    EXPECT_DOUBLE_EQ(*lat, 20.0);
    EXPECT_DOUBLE_EQ(*lon, 30.0);
    const auto [nlat, nlon] = geocoding::compute_centroid({missing, no_coords});
    EXPECT_FALSE(nlat);
    EXPECT_FALSE(nlon);
}

class GeocodingTest : public ::testing::Test {
  protected:
    GeocodingTest() {
        env.set("QUILLON_FETCH_ALLOW_HOSTS", "127.0.0.1");
        user_store::migrate_schema(db_path());
        fake.add_place(
            "Klövedal , Sverige",
            {58.03, 11.63, "Klövedal, Tjörns kommun, Västra Götalands län, Sverige", "Sweden", "se", 0.41});
        fake.add_place("Halifax, Nova Scotia",
                       {44.6488, -63.5752, "Halifax, Nova Scotia, Canada", "Canada", "ca", 0.6});
    }

    std::string db_path() const { return (dir.path() / "store.sqlite3").string(); }

    geocoding::Geocoder make_geocoder(std::chrono::milliseconds interval = geocoding::MIN_REQUEST_INTERVAL,
                                      std::chrono::milliseconds timeout = geocoding::REQUEST_TIMEOUT) {
        geocoding::GeocoderSettings s;
        s.base_url = fake.base_url();
        s.min_interval = interval;
        s.timeout = timeout;
        return geocoding::Geocoder(s, {}, request_clock);
    }

    std::optional<user_store::GeocodeCacheRow> cached(const std::string& key) {
        user_store::Connection conn(db_path());
        return user_store::read_geocode_cache(conn, key);
    }

    testsupport::ScopedEnv env;
    geocoding::RequestClock request_clock;  // this test's, like a process of its own
    core::TempDir dir{"geocoding"};
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped{clock};
    testsupport::FakeNominatim fake{clock};
};

TEST_F(GeocodingTest, LiveLookupSendsThePoliteRequestAndIsCachedAcrossARestart) {
    {
        auto geocoder = make_geocoder();
        user_store::Connection conn(db_path());
        const auto first = geocoding::lookup_place(conn, "Klövedal (O), Sverige", geocoder);
        EXPECT_EQ(first.source, LookupSource::SERVICE);
        EXPECT_EQ(first.result.place, "Klövedal (O), Sverige");
        EXPECT_TRUE(first.result.found);
        EXPECT_DOUBLE_EQ(*first.result.lat, 58.03);
        EXPECT_DOUBLE_EQ(*first.result.lon, 11.63);
        EXPECT_EQ(first.result.country, "Sweden");
        EXPECT_EQ(first.result.country_code, "se");
        EXPECT_DOUBLE_EQ(first.result.importance, 0.41);
    }
    ASSERT_EQ(fake.search_count(), 1u);
    const auto req = fake.server().requests_to("/search").front();
    EXPECT_EQ(req.query_param("q"), "Klövedal , Sverige");
    EXPECT_EQ(req.query_param("format"), "json");
    EXPECT_EQ(req.query_param("limit"), "1");
    EXPECT_EQ(req.query_param("addressdetails"), "1");
    EXPECT_NE(req.header("User-Agent").find("Quillon"), std::string::npos);
    EXPECT_EQ(req.header("Accept-Language"), "en");
    const auto row = cached("Klövedal , Sverige");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->found);

    // A new process: a new geocoder and a new connection. Another spelling that normalises to
    // the same key is answered from the cache too.
    auto geocoder = make_geocoder();
    user_store::Connection conn(db_path());
    for (const char* spelling : {"Klövedal (O), Sverige", " Klövedal  , Sverige."}) {
        const auto again = geocoding::lookup_place(conn, spelling, geocoder);
        EXPECT_EQ(again.source, LookupSource::CACHE) << spelling;
        EXPECT_EQ(again.result.place, spelling);
        EXPECT_EQ(again.result.display_name, "Klövedal, Tjörns kommun, Västra Götalands län, Sverige");
        EXPECT_DOUBLE_EQ(*again.result.lat, 58.03);
    }
    EXPECT_EQ(fake.search_count(), 1u);
    EXPECT_EQ(geocoding::to_json(geocoding::geocode_place(conn, "Klövedal (O), Sverige", geocoder)).size(),
              8u);
}

TEST_F(GeocodingTest, UnknownPlaceIsCachedAsNotFound) {
    auto geocoder = make_geocoder();
    user_store::Connection conn(db_path());
    const auto first = geocoding::lookup_place(conn, "Invented Parish, Nowhere County", geocoder);
    EXPECT_EQ(first.source, LookupSource::SERVICE);
    EXPECT_FALSE(first.result.found);
    EXPECT_FALSE(first.result.lat);
    const auto row = cached("Invented Parish, Nowhere County");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->found);
    const auto second = geocoding::lookup_place(conn, "Invented Parish, Nowhere County", geocoder);
    EXPECT_EQ(second.source, LookupSource::CACHE);
    EXPECT_FALSE(second.result.found);
    EXPECT_EQ(fake.search_count(), 1u);
    // An empty place asks nobody.
    EXPECT_EQ(geocoding::lookup_place(conn, " (O) ,", geocoder).source, LookupSource::NONE);
    EXPECT_EQ(fake.search_count(), 1u);
}

TEST_F(GeocodingTest, BackToBackLookupsAreSpacedByTheRequestClock) {
    auto geocoder = make_geocoder();
    user_store::Connection conn(db_path());
    EXPECT_TRUE(geocoding::geocode_place(conn, "Klövedal (O), Sverige", geocoder).found);
    EXPECT_TRUE(geocoding::geocode_place(conn, "Halifax, Nova Scotia", geocoder).found);
    EXPECT_FALSE(geocoding::geocode_place(conn, "Nowhere, Atlantis", geocoder).found);
    EXPECT_EQ(fake.search_count(), 3u);
    EXPECT_EQ(fake.too_fast_count(), 0u);
    ASSERT_EQ(fake.gaps().size(), 2u);
    for (const auto gap : fake.gaps()) EXPECT_GE(gap, geocoding::MIN_REQUEST_INTERVAL);
    EXPECT_EQ(clock->total_slept(), 2 * geocoding::MIN_REQUEST_INTERVAL);

    // Time that passed anyway counts: after 5 s the next request goes out at once.
    clock->advance(5s);
    EXPECT_FALSE(geocoding::geocode_place(conn, "Elsewhere, Atlantis", geocoder).found);
    EXPECT_EQ(clock->total_slept(), 2 * geocoding::MIN_REQUEST_INTERVAL);
}

// A fetch that takes `setup` before its request leaves (a name lookup, a slow connection) and
// `answer` after it, on the test's clock, and notes when each request left.
geocoding::FetchFn timed_fetch(const std::shared_ptr<core::ManualClock>& clock,
                               std::vector<core::SteadyTime>& sent,
                               std::vector<std::chrono::milliseconds> setups) {
    return [clock, &sent, setups](const std::string&, const auto&, auto, std::size_t) {
        const auto setup = sent.size() < setups.size() ? setups[sent.size()] : 0ms;
        clock->advance(setup);
        sent.push_back(clock->monotonic());
        clock->advance(100ms);
        return geocoding::FetchReply{200, "[]", ""};
    };
}

std::vector<std::chrono::milliseconds> gaps(const std::vector<core::SteadyTime>& sent) {
    std::vector<std::chrono::milliseconds> out;
    for (std::size_t i = 1; i < sent.size(); ++i)
        out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sent[i] - sent[i - 1]));
    return out;
}

// The interval counts from when a request actually left: a first request slowed by its connection
// set-up must not let the next one follow it closer than the interval.
TEST_F(GeocodingTest, TheIntervalCountsFromWhenARequestWasSent) {
    std::vector<core::SteadyTime> sent;
    geocoding::RequestClock own;
    geocoding::GeocoderSettings settings;
    settings.base_url = fake.base_url();
    geocoding::Geocoder geocoder(settings, timed_fetch(clock, sent, {400ms, 0ms, 0ms}), own);
    user_store::Connection conn(db_path());
    for (const char* place : {"Aa, Sverige", "Bb, Sverige", "Cc, Sverige"})
        geocoding::geocode_place(conn, place, geocoder);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto gap : gaps(sent)) EXPECT_GE(gap, geocoding::MIN_REQUEST_INTERVAL);
}

// Two processes on one store (here two geocoders, each with its own clock and connection, as two
// processes have) keep to one request per interval together, whichever of them asks.
TEST_F(GeocodingTest, ProcessesSharingAStoreKeepToTheIntervalTogether) {
    std::vector<core::SteadyTime> sent;
    geocoding::RequestClock service_clock, command_line_clock;
    geocoding::GeocoderSettings settings;
    settings.base_url = fake.base_url();
    geocoding::Geocoder service(settings, timed_fetch(clock, sent, {}), service_clock);
    geocoding::Geocoder command_line(settings, timed_fetch(clock, sent, {}), command_line_clock);
    user_store::Connection service_conn(db_path());
    user_store::Connection command_line_conn(db_path());
    geocoding::geocode_place(service_conn, "Aa, Sverige", service);
    geocoding::geocode_place(command_line_conn, "Bb, Sverige", command_line);
    geocoding::geocode_place(command_line_conn, "Cc, Sverige", command_line);
    geocoding::geocode_place(service_conn, "Dd, Sverige", service);
    ASSERT_EQ(sent.size(), 4u);
    for (const auto gap : gaps(sent)) EXPECT_GE(gap, geocoding::MIN_REQUEST_INTERVAL);

    // A turn held by a process that died (here for 6 s) is waited for, and ends after at most
    // one exchange's time-out and interval.
    user_store::set_geocoder_next_request(service_conn, core::epoch_seconds(clock->now()) + 6.0);
    auto before = clock->total_slept();
    geocoding::geocode_place(command_line_conn, "Ee, Sverige", command_line);
    EXPECT_EQ(sent.size(), 5u);
    EXPECT_GE(clock->total_slept() - before, 6000ms);
    EXPECT_LE(clock->total_slept() - before, 6100ms);
    // A time further ahead than any claim holds comes from a clock set back and is not waited for.
    clock->advance(2s);
    user_store::set_geocoder_next_request(service_conn, core::epoch_seconds(clock->now()) + 3600.0);
    before = clock->total_slept();
    geocoding::geocode_place(command_line_conn, "Ff, Sverige", command_line);
    EXPECT_EQ(sent.size(), 6u);
    EXPECT_EQ(clock->total_slept(), before);
}

TEST_F(GeocodingTest, RefusalsAndFailuresLeaveNoCacheRow) {
    // A client that ignores the clock meets the service's 429.
    auto impatient = make_geocoder(0ms);
    user_store::Connection conn(db_path());
    EXPECT_TRUE(geocoding::geocode_place(conn, "Halifax, Nova Scotia", impatient).found);
    const auto refused = geocoding::lookup_place(conn, "Klövedal (O), Sverige", impatient);
    EXPECT_EQ(fake.too_fast_count(), 1u);
    EXPECT_EQ(refused.source, LookupSource::FAILED);
    EXPECT_FALSE(refused.result.found);
    EXPECT_FALSE(cached("Klövedal , Sverige"));

    clock->advance(2s);
    fake.fail_next(1, 503);
    EXPECT_EQ(geocoding::lookup_place(conn, "Klövedal (O), Sverige", impatient).source, LookupSource::FAILED);
    EXPECT_FALSE(cached("Klövedal , Sverige"));

    // A later run tries again and then caches.
    clock->advance(2s);
    EXPECT_EQ(geocoding::lookup_place(conn, "Klövedal (O), Sverige", impatient).source,
              LookupSource::SERVICE);
    EXPECT_TRUE(cached("Klövedal , Sverige"));
}

TEST_F(GeocodingTest, TimeOutAndBadAnswersAreFailures) {
    auto geocoder = make_geocoder(0ms, 300ms);
    user_store::Connection conn(db_path());
    struct Case {
        const char* name;
        testsupport::FakeResponse answer;
    } cases[] = {
        {"time-out", testsupport::FakeResponse::json(200, "[]").with_delay(3s)},
        {"not json", testsupport::FakeResponse::text(200, "<html>maintenance</html>", "text/html")},
        {"not utf-8", testsupport::FakeResponse::json(200, "[{\"display_name\": \"\xff\xfe\"}]")},
        {"redirect", testsupport::FakeResponse::text(302, "").with_header("Location", "/elsewhere")},
    };
    for (const auto& c : cases) {
        clock->advance(2s);
        fake.server().on("GET", "/search", c.answer);
        const auto out = geocoding::lookup_place(conn, "Timeout Town, Sverige", geocoder);
        EXPECT_EQ(out.source, LookupSource::FAILED) << c.name;
        EXPECT_FALSE(out.result.found) << c.name;
        EXPECT_FALSE(cached("Timeout Town, Sverige")) << c.name;
    }
}

TEST_F(GeocodingTest, MissingCacheTableOnlyDisablesCaching) {
    core::TempDir bare{"geocoding-bare"};
    auto geocoder = make_geocoder();
    user_store::Connection conn((bare.path() / "empty.sqlite3").string());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(geocoding::geocode_place(conn, "Halifax, Nova Scotia", geocoder).found);
    EXPECT_TRUE(geocoding::geocode_place(conn, "Halifax, Nova Scotia", geocoder).found);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.search_count(), 2u);
    // Every look-up then waits for the service, so the user must see why (not only in debug logs).
    EXPECT_NE(said.find("warning geocoding: [geocoding] place cache read failed"), std::string::npos) << said;
    EXPECT_NE(said.find("place cache write failed"), std::string::npos) << said;
}

}  // namespace
