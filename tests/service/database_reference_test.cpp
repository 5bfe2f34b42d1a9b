// Reading the repository reference table and caching it by modification time.
#include "service/database_reference.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace {

TEST(DatabaseReference, ParsesMarkdownTableRows) {
    const std::string text =
        "# Repositories\n"
        "| Resource | URL |\n"
        "|---|:---:|\n"
        "| FamilySearch (free account) | https://www.familysearch.org/search. |\n"
        "| Notes only | no address here |\n"
        "| https://first-cell.example | text |\n"
        "| Census | see https://census.example/a), then more | trailing |\n"
        "| familysearch | https://WWW.familysearch.org/search |\n"
        "  | Archive  (state) ( county ) office | x | https://archive.example/path; |  \n"
        "| | https://nameless.example |\n"
        "| url | https://named-url.example |\n"
        "not a table | https://x.example |\n"
        "| (only parens) | https://parens.example |\n";
    // The expected pairs show which rows survive. The header row and "Notes only" have no address.
    // The "(free account)" part and the address's trailing "." are cut. The Census address stops
    // at the ")". The lower-case familysearch row, differing only in case from the first, is not
    // kept. The Archive row takes its name, "x", from the cell just before the address. Empty,
    // "url" and parentheses-only names are dropped, as is the line that does not start with "|".
    const service::ReferencePairs expected = {
        {"FamilySearch", "https://www.familysearch.org/search"},
        {"Census", "https://census.example/a"},
        {"x", "https://archive.example/path"},
    };
    EXPECT_EQ(service::parse_database_reference(text), expected);
}

TEST(DatabaseReference, NameCellLosesParenthesisedParts) {
    // Both parenthesised parts go and the doubled space left behind becomes one: "Archive (state)
    // office (main)" gives "Archive office".
    auto pairs = service::parse_database_reference("| Archive (state) office (main) | https://a.example |\n");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, "Archive office");
}

TEST(DatabaseReferenceCache, TagFollowsTheFile) {
    core::TempDir dir("dbref");
    const auto file = dir.path() / "database_reference.txt";
    service::DatabaseReferenceCache cache(file);

    // Before the file exists the cache still answers, with no pairs and an empty tag rather than
    // an error.
    auto missing = cache.get();
    EXPECT_TRUE(missing->pairs.empty());
    EXPECT_EQ(missing->etag, "");

    std::ofstream(file) << "| A | https://a.example |\n";
    auto first = cache.get();
    ASSERT_EQ(first->pairs.size(), 1u);
    // A weak entity tag: the three characters W/" then 32 characters then the closing quote, 36 in
    // all.
    EXPECT_EQ(first->etag.rfind("W/\"", 0), 0u);
    EXPECT_EQ(first->etag.size(), 3u + 32u + 1u);
    // The same object, not an equal copy, is expected back while the file is unchanged.
    EXPECT_EQ(cache.get().get(), first.get()) << "unchanged file is served from the cache";

    std::ofstream(file) << "| A | https://a.example |\n| B | https://b.example |\n";
    // The cache keys on modification time, and a rewrite within the same timestamp tick could go
    // unseen, so the time is pushed 5 seconds on to make the change certain.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    auto second = cache.get();
    EXPECT_EQ(second->pairs.size(), 2u);
    EXPECT_NE(second->etag, first->etag);
}

}  // namespace
