// `quillon research geocode` and `quillon research verify` run as child processes against the
// Nominatim fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/fake_nominatim.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

class ResearchCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("QUILLON_NOMINATIM_BASE_URL", fake_.base_url());
        env_.set("QUILLON_FETCH_ALLOW_HOSTS", "127.0.0.1");
        // The text output prints the coordinates with five decimals, so 44.6488 is shown as
        // 44.64880.
        fake_.add_place("Halifax, Nova Scotia",
                        {44.6488, -63.5752, "Halifax, Nova Scotia, Canada", "Canada", "ca", 0.6});
        // When no binary folder is configured at run time, the program path falls back to the one
        // built in at compile time under `apps/quillon`.
        program_ = testsupport::binary_dir().empty()
                       ? std::filesystem::path(FINDINGS_TEST_BINARY_DIR) / "apps" / "quillon"
                       : e2e::built_program("quillon");
    }
    int run(const std::vector<std::string>& args) {
        out_.clear();
        err_.clear();
        return e2e::run_program(program_, args, out_, err_);
    }
    // The store lives in the test's temporary folder; the first geocode run creates it, and later
    // runs read its cache.
    std::string db() const { return (dir_.path() / "store.sqlite3").string(); }

    core::TempDir dir_{"research-cli"};
    testsupport::FakeNominatim fake_;
    testsupport::ScopedEnv env_;
    std::filesystem::path program_;
    std::string out_, err_;
};

// The first lookup asks the fake. The second is written with a double space and a trailing period,
// yet is answered from the cache (`cached` is true and the fake still saw one search). So both
// spellings lead to the same cache entry.
TEST_F(ResearchCliTest, GeocodePrintsPlacesAndMarksCacheHits) {
    ASSERT_EQ(run({"research", "geocode", "Halifax, Nova Scotia", "--db", db()}), 0) << err_;
    EXPECT_EQ(out_, "Halifax, Nova Scotia: 44.64880, -63.57520  Halifax, Nova Scotia, Canada (Canada)\n");
    ASSERT_EQ(run({"research", "geocode", "Halifax,  Nova Scotia.", "--db", db(), "--json"}), 0) << err_;
    const auto j = nlohmann::json::parse(out_);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cached"], true);
    EXPECT_EQ(j[0]["country_code"], "ca");
    EXPECT_EQ(fake_.search_count(), 1u);
    // In text output a cache hit is marked with "[cache]".
    ASSERT_EQ(run({"research", "geocode", "Halifax, Nova Scotia", "--db", db()}), 0) << err_;
    EXPECT_NE(out_.find("[cache]"), std::string::npos) << out_;

    // A refused lookup is a failure, and leaves nothing cached.
    fake_.fail_next(1, 503);
    // The fake refuses the next search with a 503; the run exits 1 and names the place that
    // failed.
    EXPECT_EQ(run({"research", "geocode", "Invented Parish, Sverige", "--db", db()}), 1);
    EXPECT_NE(err_.find("Invented Parish, Sverige: lookup failed"), std::string::npos) << err_;
}

// Verifies a review that has known faults against family data and writes an annotated copy of the
// review.
TEST_F(ResearchCliTest, VerifyPrintsWarningsAndWritesTheAnnotatedReview) {
    const auto review = testsupport::fixture("verification/faulty_review.html");
    const std::string out_file = (dir_.path() / "annotated.html").string();
    ASSERT_EQ(run({"research", "verify", "--review", review.string(), "--family-data",
                   testsupport::fixture("verification/family_data.txt").string(), "--annotated", out_file,
                   "--json"}),
              0)
        << err_;
    const auto warnings = nlohmann::json::parse(out_);
    ASSERT_TRUE(warnings.is_array());
    std::vector<std::string> kinds;
    // The kinds are compared in the order they were reported, not as a set.
    for (const auto& w : warnings) kinds.push_back(w["kind"]);
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"shelfmark", "shelfmark", "unknown-repository", "repository-mismatch",
                                        "archive-region-mismatch", "multiple-tasks-per-hypothesis"}));
    const std::string annotated = core::read_file(out_file);
    EXPECT_NE(annotated.find("data-verify-warning=\"shelfmark\""), std::string::npos);
    EXPECT_EQ(fake_.search_count(), 0u);  // no --db: no place is looked up

    // A prompts folder without a database reference has no repository list.
    const core::TempDir empty_prompts("research-cli-prompts");
    // With a prompts folder that holds no repository list, no "unknown-repository" warning can be
    // raised. That leaves 5 of the 6 warnings found above.
    ASSERT_EQ(
        run({"research", "verify", "--review", review.string(), "--prompts", empty_prompts.path().string()}),
        0)
        << err_;
    EXPECT_EQ(out_.find("unknown-repository"), std::string::npos) << out_;
    EXPECT_NE(out_.find("5 warnings"), std::string::npos) << out_;

    // A missing review file or prompts folder makes the run exit 1.
    EXPECT_EQ(run({"research", "verify", "--review", "/nonexistent/review.html"}), 1);
    EXPECT_EQ(run({"research", "verify", "--review", review.string(), "--prompts", "/nonexistent/prompts"}),
              1);
}

}  // namespace
