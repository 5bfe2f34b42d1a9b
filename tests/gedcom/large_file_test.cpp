// Very large files, generated in memory (tens of megabytes, hence the `slow` label): the streaming
// cut keeps the first individuals in file order; smaller files with too many individuals are cut by
// id number when listed. Either way the listing says how many the file holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gedcom/gedcom_helper.h"
#include "gedcom_test_util.h"
#include "support/scoped_env.h"

namespace {

using namespace gedcom_helper;

// Points TMPDIR at a private folder for the life of the object.
class TmpDirOverride {
  public:
    explicit TmpDirOverride(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        env_.set("TMPDIR", dir.string());
    }

  private:
    testsupport::ScopedEnv env_;
};

TEST(LargeFiles, StreamingCutKeepsTheFirstIndividualsInFileOrderAndEveryFamily) {
    constexpr int N = 150000;
    constexpr int FAMILIES = 50000;
    const std::string pad(96, 'n');
    std::string g = "0 HEAD\r\n1 CHAR UTF-8\r\n";
    g.reserve(32u << 20);
    // File position k holds id N - k, so file order and id order disagree.
    auto id_at = [&](int k) { return N - k; };
    for (int k = 0; k < N; ++k) {
        std::string id = std::to_string(id_at(k));
        g += "0 @I" + id + "@ INDI\r\n1 NAME Given" + id + " /Surname/\r\n";
        if (k < FAMILIES) g += "1 SEX F\r\n1 FAMS @F" + std::to_string(k) + "@\r\n";
        if (k >= FAMILIES && k < 2 * FAMILIES) g += "1 FAMC @F" + std::to_string(k - FAMILIES) + "@\r\n";
        if (k >= 2 * FAMILIES) g += "1 SEX M\r\n1 FAMS @F" + std::to_string(k - 2 * FAMILIES) + "@\r\n";
        g += "1 BIRT\r\n2 DATE 1 JAN 1900\r\n1 NOTE " + pad + "\r\n";
    }
    // Family j: the husband lies beyond the cut, wife and child are kept.
    for (int j = 0; j < FAMILIES; ++j) {
        g += "0 @F" + std::to_string(j) + "@ FAM\r\n1 HUSB @I" + std::to_string(id_at(2 * FAMILIES + j)) +
             "@\r\n1 WIFE @I" + std::to_string(id_at(j)) + "@\r\n1 CHIL @I" +
             std::to_string(id_at(FAMILIES + j)) + "@\r\n";
    }
    g += "0 TRLR\r\n";
    ASSERT_GT(g.size(), 30u << 20);

    gedcom_test::Scratch s;
    auto path = s.write("big.ged", g);
    g.clear();
    g.shrink_to_fit();
    auto tmp = s.path() / "tmp";
    Listing listing;
    {
        TmpDirOverride override(tmp);
        listing = get_all_individuals_sorted(path);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the truncated copy was left behind";

    ASSERT_EQ(listing.individuals.size(), MAX_INDIVIDUALS_PER_GEDCOM);
    // The cut is no silent loss: the listing knows the file held 150,000.
    EXPECT_EQ(listing.file_individuals, static_cast<std::size_t>(N));
    EXPECT_TRUE(listing.truncated());
    EXPECT_EQ(listing.individuals.front().id_number, N - 2 * FAMILIES + 1);
    EXPECT_EQ(listing.individuals.back().id_number, N);
    Totals totals = get_gedcom_totals(*listing.tree);
    EXPECT_EQ(totals.person_count, MAX_INDIVIDUALS_PER_GEDCOM);
    EXPECT_EQ(totals.family_count, static_cast<std::size_t>(FAMILIES));
    // A child of family 7: its father was dropped, its mother kept.
    const std::string child = "@I" + std::to_string(id_at(FAMILIES + 7)) + "@";
    bool found = false;
    for (const auto& e : listing.individuals) {
        if (e.pointer != child) continue;
        found = true;
        EXPECT_EQ(e.father_pointer, std::nullopt);
        EXPECT_EQ(e.mother_pointer, "@I" + std::to_string(id_at(7)) + "@");
    }
    EXPECT_TRUE(found);
}

TEST(LargeFiles, ListingKeepsTheLowestIdNumbers) {
    constexpr int N = 120000;
    std::string g = "0 HEAD\n";
    g.reserve(12u << 20);
    for (int id = N; id >= 1; --id) {
        g += "0 @P" + std::to_string(id) + "@ INDI\n1 NAME Person" + std::to_string(id) +
             " /Family/\n1 BIRT\n2 DATE 1850\n1 SEX U\n";
    }
    g += "0 TRLR\n";
    ASSERT_LT(g.size(), STREAMING_PARSE_THRESHOLD_BYTES);
    gedcom_test::Scratch s;
    auto listing = get_all_individuals_sorted(s.write("many.ged", g));
    ASSERT_EQ(listing.individuals.size(), MAX_INDIVIDUALS_PER_GEDCOM);
    for (std::size_t i = 0; i < listing.individuals.size(); i += 9973) {
        EXPECT_EQ(listing.individuals[i].id_number, static_cast<std::int64_t>(i + 1));
    }
    EXPECT_EQ(listing.individuals.back().pointer, "@P100000@");
    EXPECT_EQ(get_gedcom_totals(*listing.tree).person_count, static_cast<std::size_t>(N));
    EXPECT_EQ(listing.file_individuals, static_cast<std::size_t>(N));
    EXPECT_TRUE(listing.truncated());
}

}  // namespace
