// The place checks of the verification against the Nominatim fake, and every pass together: a
// family clustered in Bohuslän, research places near it, far from it, abroad and invented; the
// order of the warnings; and the byte-for-byte promise of the badges.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "findings/verification.h"
#include "findings/verification_text.h"
#include "store/schema.h"
#include "support/fake_nominatim.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

using verification::Warning;

// Only kind, snippet and severity are compared, so whole lists of warnings can be checked in one
// EXPECT_EQ; the longer message texts are checked one by one where they matter.
struct Expected {
    std::string kind;
    std::string snippet;
    std::string severity;
    bool operator==(const Expected&) const = default;
};

// Keeps the warnings' order, so every comparison against an expected list also checks the order
// the passes report in.
std::vector<Expected> summary(const std::vector<Warning>& ws) {
    std::vector<Expected> out;
    for (const auto& w : ws) out.push_back({w.kind, w.snippet, w.severity});
    return out;
}

// Lets gtest print an Expected on a failed comparison as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << "{" << e.kind << ", " << e.snippet << ", " << e.severity << "}";
}

// The reference tables of the repository's own prompts folder.
const verification::References& repo_references() {
    // Function-local statics: the folder is read once, on the first call, and every test in the
    // process then shares the same tables. The fixture path is normalised so the two ".." steps
    // are resolved.
    static const prompts::ReferenceLibrary library(
        {testsupport::fixture("../../prompts").lexically_normal()});
    static const verification::References refs(library);
    return refs;
}

// Distance from the point (clat, clon) to (lat, lon), rounded to whole kilometres by "%.0f", which
// is the form the outlier snippets and messages use. No distance on Earth needs more than five
// digits, so 32 bytes is ample.
std::string km(double lat, double lon, double clat, double clon) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", geocoding::haversine_km(clat, clon, lat, lon));
    return buf;
}

class VerificationPlaces : public ::testing::Test {
  protected:
    // Runs before any test body. The fetch host allow list is set before a geocoder exists, and
    // the schema is migrated first so the geocoding cache that the passes read and write has its
    // tables.
    VerificationPlaces() {
        env.set("QUILLON_FETCH_ALLOW_HOSTS", "127.0.0.1");
        user_store::migrate_schema(db());
        // Every Swedish entry shares the country name "Sweden", the code "se" and the same last
        // field; only the coordinates and display name differ.
        const auto se = [](double lat, double lon, const char* name) {
            return testsupport::NominatimPlace{lat, lon, name, "Sweden", "se", 0.5};
        };
        // The key keeps the space before the comma. Looking up "Klövedal (O), …" reaches this
        // entry, and the expected centroid includes Klövedal's 58.03 / 11.63, so the key has to
        // match that query exactly.
        fake.add_place("Klövedal , Göteborgs och Bohus län, Sverige",
                       se(58.03, 11.63, "Klövedal, Tjörn, Sverige"));
        fake.add_place("Tjörn, Göteborgs och Bohus län, Sverige", se(58.00, 11.64, "Tjörn, Sverige"));
        fake.add_place("Stenungsund, Göteborgs och Bohus län, Sverige",
                       se(58.07, 11.82, "Stenungsund, Sverige"));
        // Göteborg is entered under both spellings the research uses, so both lines resolve to the
        // same point near the family and neither becomes an outlier.
        fake.add_place("Göteborg, Göteborgs och Bohus län, Sverige",
                       se(57.7089, 11.9746, "Göteborg, Sverige"));
        fake.add_place("Göteborg, Sverige", se(57.7089, 11.9746, "Göteborg, Sverige"));
        // Country-wide entries at rough country midpoints, next to the town entries.
        fake.add_place("Sverige", se(62.0, 15.0, "Sverige"));
        fake.add_place("Umeå, Västerbotten, Sverige",
                       se(63.8258, 20.2630, "Umeå, Västerbottens län, Sverige"));
        // Halifax is the only non-Swedish research place. It gets the country "Canada" and the
        // code "ca", which the country-mismatch warning reports against the family's "Sweden".
        fake.add_place("Halifax, Nova Scotia, Canada",
                       {44.6488, -63.5752, "Halifax, Nova Scotia, Canada", "Canada", "ca", 0.6});
        fake.add_place("Canada", {61.0, -98.0, "Canada", "Canada", "ca", 0.9});
    }

    // The database lives in this fixture's own temporary directory, so each test starts with an
    // empty cache.
    std::string db() const { return (dir.path() / "store.sqlite3").string(); }

    // Every call builds a new Geocoder pointed at the fake. Geocoders share request_clock and the
    // database cache, so a second one sees what the first one stored.
    geocoding::Geocoder geocoder() {
        geocoding::GeocoderSettings s;
        s.base_url = fake.base_url();
        return geocoding::Geocoder(s, {}, request_clock);
    }

    // Members are built in declaration order. clock must exist before scoped and fake, which both
    // take it.
    testsupport::ScopedEnv env;
    geocoding::RequestClock request_clock;
    core::TempDir dir{"verification-places"};
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped{clock};
    testsupport::FakeNominatim fake{clock};
};

// The family's three places, all in Bohuslän. Their plain mean is the centroid the outlier
// distances below are measured from.
const char* FAMILY =
    "Born: Klövedal (O), Göteborgs och Bohus län, Sverige\n"
    "Married: Tjörn, Göteborgs och Bohus län, Sverige\n"
    "Died: Stenungsund, Göteborgs och Bohus län, Sverige\n";

// The list mixes in a heading and an item of bare event words, which must never be looked up. It
// also has a near place written as a sentence and a place in a country the fake does not know.
TEST_F(VerificationPlaces, NearFarAbroadAndInventedPlaces) {
    const std::string auditor =
        "<h3>Places, Sources, Notes</h3><ul>"
        "<li>Göteborg, Göteborgs och Bohus län, Sverige</li>"
        "<li>Moved to Göteborg, Sverige.</li>"
        "<li>Invented Parish, Sverige</li>"
        "<li>Nowhere Land, Atlantis</li>"
        "<li>Umeå, Västerbotten, Sverige</li>"
        "<li>Halifax, Nova Scotia, Canada (emigration 1880)</li>"
        "<li>Born, Died, Buried</li></ul>";
    auto g = geocoder();
    const auto ws = verification::validate_geocoding(db(), FAMILY, auditor, g);
    // Centroid as a plain mean: (58.03 + 58.00 + 58.07) / 3 ≈ 58.033 and (11.63 + 11.64 + 11.82) /
    // 3 ≈ 11.697.
    const double clat = (58.03 + 58.00 + 58.07) / 3;
    const double clon = (11.63 + 11.64 + 11.82) / 3;
    const std::string umea = km(63.8258, 20.2630, clat, clon);
    const std::string halifax = km(44.6488, -63.5752, clat, clon);
    // Göteborg and the Atlantis line produce no warning. Umeå is an outlier at "warning". Halifax
    // is flagged twice: as a "high" outlier and as a country mismatch. The order is not-found,
    // then outliers, then the country check.
    const std::vector<Expected> expected = {
        {"place-not-found", "Invented Parish, Sverige", "warning"},
        {"place-outlier", "Umeå, Västerbotten, Sverige (" + umea + " km away)", "warning"},
        {"place-outlier", "Halifax, Nova Scotia, Canada (" + halifax + " km away)", "high"},
        {"country-mismatch", "Halifax, Nova Scotia, Canada → Canada (your records: Sweden)", "warning"},
    };
    EXPECT_EQ(summary(ws), expected);
    // ASSERT rather than EXPECT, so the index reads below never run past the end.
    ASSERT_EQ(ws.size(), 4u);
    EXPECT_EQ(ws[0].message,
              "'Invented Parish, Sverige' was suggested by the research but could not be found on a modern "
              "map, and it "
              "is not in your own family file. Historical places often are not on today's maps, so this is "
              "not proof "
              "of a mistake — but check it exists before spending a day on it.");
    EXPECT_EQ(ws[1].message,
              "The research suggests 'Umeå, Västerbotten, Sverige', which is " + umea +
                  " km from where your family's own records sit — further than any place you have "
                  "recorded for them. Families do move that far, but check this one belongs to your "
                  "family before spending time on it.");
    EXPECT_EQ(
        ws[3].message,
        "The research suggests 'Halifax, Nova Scotia, Canada', which is in Canada — a country your family "
        "file "
        "has no record in (yours is mainly Sweden). That can be a real emigration you had not found yet, or "
        "a "
        "place picked in error. Look for a source connecting your family to Canada before following it.");
    // The headings and the event words were never looked up.
    for (const auto& q : fake.queries()) {
        // Each query the fake received is searched for the words of the heading and of the
        // event-word item.
        EXPECT_EQ(q.find("Places"), std::string::npos) << q;
        EXPECT_EQ(q.find("Born"), std::string::npos) << q;
    }

    // Everything is cached now: a second run asks nobody and says the same.
    const std::size_t asked = fake.search_count();
    auto g2 = geocoder();
    EXPECT_EQ(summary(verification::validate_geocoding(db(), FAMILY, auditor, g2)), expected);
    EXPECT_EQ(fake.search_count(), asked);
}

// With only two family places, Halifax gets the country warning but no outlier warning.
TEST_F(VerificationPlaces, OutliersNeedThreeOfTheFamilysOwnPlaces) {
    const std::string two_places =
        "Born: Klövedal (O), Göteborgs och Bohus län, Sverige\nDied: Tjörn, Göteborgs och Bohus län, "
        "Sverige\n";
    auto g = geocoder();
    const auto ws =
        verification::validate_geocoding(db(), two_places, "<p>Halifax, Nova Scotia, Canada</p>", g);
    EXPECT_EQ(
        summary(ws),
        (std::vector<Expected>{{"country-mismatch",
                                "Halifax, Nova Scotia, Canada → Canada (your records: Sweden)", "warning"}}));
    // A family place found only through a narrower reading is still the family's own.
    fake.add_place("West Pubnico, Nova Scotia, Canada",
                   {43.69, -65.81, "West Pubnico, Nova Scotia, Canada", "Canada", "ca", 0.4});
    // The added line has a date before the place, and the fake only knows the bare place name.
    // This family has four places, one of them in Canada.
    EXPECT_TRUE(
        verification::validate_geocoding(
            db(), std::string(FAMILY) + "Died: 4 August 1921, West Pubnico, Nova Scotia, Canada\n", "", g)
            .empty());
    // A research place the family file also has is the family's, not a suggestion.
    EXPECT_TRUE(
        verification::validate_geocoding(db(), FAMILY, "<p>Tjörn, Göteborgs och Bohus län, Sverige</p>", g)
            .empty());
}

// A family file with more places than the look-up budget still leaves room for the research's
// own places: they are what the pass checks.
TEST_F(VerificationPlaces, ALargeFamilyFileLeavesLookUpsForTheResearchPlaces) {
    // The three towns followed by 40 farm lines.
    std::string family = FAMILY;
    // Farms no map knows ("Farm Aa" ... "Farm Bn"): looked up, not found, and so no part of where
    // the family sits.
    for (int i = 0; i < 40; ++i) {
        // i / 26 picks 'A' for i = 0..25 and 'B' for 26..39; i % 26 picks the second letter. For
        // example, i = 39 gives "Bn".
        family += "Lived: Farm " + std::string{char('A' + i / 26), char('a' + i % 26)} +
                  ", Tjörn, Göteborgs och Bohus län, Sverige\n";
    }
    auto g = geocoder();
    const auto ws = verification::validate_geocoding(
        db(), family, "<p>Invented Parish, Sverige</p><p>Halifax, Nova Scotia, Canada</p>", g);
    // The unfound farms do not move the centroid: the Halifax distance is still measured from the
    // mean of the three towns.
    const std::vector<Expected> expected = {
        {"place-not-found", "Invented Parish, Sverige", "warning"},
        {"place-outlier",
         "Halifax, Nova Scotia, Canada (" +
             km(44.6488, -63.5752, (58.03 + 58.00 + 58.07) / 3, (11.63 + 11.64 + 11.82) / 3) + " km away)",
         "high"},
        {"country-mismatch", "Halifax, Nova Scotia, Canada → Canada (your records: Sweden)", "warning"},
    };
    EXPECT_EQ(summary(ws), expected);
    // Still 30 places in all: the family's first 28 (its three towns and 25 farms) and the
    // research's two.
    std::set<std::string> farms;
    // The set keeps each farm name once, up to its first comma, however often that farm was
    // queried.
    for (const auto& q : fake.queries())
        if (q.rfind("Farm ", 0) == 0) farms.insert(q.substr(0, q.find(',')));
    EXPECT_EQ(farms.size(), 25u) << testing::PrintToString(farms);
}

TEST_F(VerificationPlaces, ServiceTroubleDropsPlacesInsteadOfCallingThemMissing) {
    // The fake is set to answer with status 503. The run must then report nothing, rather than
    // calling Invented Parish not found.
    fake.fail_next(100, 503);
    auto g = geocoder();
    EXPECT_TRUE(verification::validate_geocoding(db(), FAMILY, "<p>Invented Parish, Sverige</p>", g).empty());
    // Nothing was cached, so the next run asks again.
    user_store::Connection conn(db());
    // A failed lookup leaves no cache row behind.
    EXPECT_FALSE(geocoding::read_cached(conn, "Invented Parish, Sverige"));
}

TEST_F(VerificationPlaces, CleanReviewYieldsNoWarningAndNoChange) {
    const std::string review = core::read_file(testsupport::fixture("verification/clean_review.html"));
    const std::string family = core::read_file(testsupport::fixture("verification/family_data.txt"));
    const std::string timeline = core::read_file(testsupport::fixture("verification/timeline.html"));
    auto g = geocoder();
    // An empty whitelist makes the repository pass silent, so without this guard a "clean" result
    // would prove nothing about repositories.
    ASSERT_GT(repo_references().repository_whitelist.size(), 100u);  // the list is really there
    const auto result =
        verification::run_all_verification_passes(family, timeline, review, db(), repo_references(), g);
    EXPECT_TRUE(result.warnings.empty()) << verification::to_json(result.warnings).dump(2);
    // Byte-equal output means no badge was added anywhere.
    EXPECT_EQ(result.skeptic_review_annotated, review);
    // Shows the place pass actually ran against the fake.
    EXPECT_GT(fake.search_count(), 0u);
}

TEST_F(VerificationPlaces, EveryPassInOrderAndTheBadgeIsTheOnlyChange) {
    const std::string review = core::read_file(testsupport::fixture("verification/faulty_review.html"));
    const std::string family = core::read_file(testsupport::fixture("verification/family_data.txt"));
    // The Östergötland mentions contradict the family's "(O)" code; the invented parish is left
    // for the place pass.
    const std::string timeline =
        "<p>Östergötland, Östergötland.</p><ul><li>Invented Parish, Sverige</li></ul>";
    auto g = geocoder();
    const auto result =
        verification::run_all_verification_passes(family, timeline, review, db(), repo_references(), g);
    std::vector<std::string> kinds;
    for (const auto& w : result.warnings) kinds.push_back(w.kind);
    // The kinds are listed in the order the passes run, so this also pins the pass order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"shelfmark", "shelfmark", "place-code", "unknown-repository",
                                               "repository-mismatch", "archive-region-mismatch",
                                               "multiple-tasks-per-hypothesis", "place-not-found"}));
    std::string stripped = result.skeptic_review_annotated;
    for (const auto part : {verification::citation_badge_open(), verification::citation_badge_close()}) {
        // The search restarts at the same offset after each erase, because the following text has
        // moved into that position.
        for (std::size_t at = stripped.find(part); at != std::string::npos; at = stripped.find(part, at)) {
            stripped.erase(at, part.size());
        }
    }
    EXPECT_EQ(stripped, review);
    // Shows badges were actually added, so the strip-and-compare above is not passing trivially.
    EXPECT_NE(result.skeptic_review_annotated, review);

    // Without a database path no place is looked up.
    const std::size_t asked = fake.search_count();
    const auto no_db = verification::run_all_verification_passes(family, timeline, review, std::nullopt,
                                                                 repo_references(), g);
    // Without a database the geocoding pass is skipped, which drops exactly its one
    // place-not-found warning and sends no further search.
    EXPECT_EQ(no_db.warnings.size(), result.warnings.size() - 1);
    EXPECT_EQ(fake.search_count(), asked);
}

}  // namespace
