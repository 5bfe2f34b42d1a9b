// News articles: published ones only for the public list, partial updates, cuts.
#include "store/news.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

class NewsTest : public storetest::StoreTest {};

TEST_F(NewsTest, PublishedListsAndPartialUpdates) {
    // Items 0, 5, 10, 15 and 20 are drafts, leaving 20 published; the one-second steps give each
    // item a distinct creation time, so newest-first order is fixed.
    for (int i = 0; i < 25; ++i) {
        create_news(db_, "Item " + std::to_string(i), "", i % 5 != 0);  // every fifth is a draft
        clock_->advance(std::chrono::seconds(1));
    }
    // Published only, capped at 20: all 20 published items fit, newest (Item 24) first.
    Json published = list_news(db_, false, 20);
    ASSERT_EQ(published.size(), 20u);
    EXPECT_EQ(published[0]["title"], "Item 24");
    for (const auto& a : published) EXPECT_EQ(a["published"], true);
    EXPECT_EQ(list_news(db_, true, 500).size(), 25u);
    // A limit of 0 still returns one row, so the limit is raised to at least 1.
    EXPECT_EQ(list_news(db_, true, 0).size(), 1u);

    // The title is trimmed, then cut to 200 characters; the body is cut to 4000.
    Json article = create_news(db_, "  " + std::string(210, 't') + " ", std::string(4100, 'b'), false);
    EXPECT_EQ(article["title"], std::string(200, 't'));
    EXPECT_EQ(article["body"].get<std::string>().size(), 4000u);
    const std::int64_t id = article["id"];

    clock_->advance(std::chrono::seconds(30));
    // nullopt leaves the title as it is, while the given body is trimmed.
    Json updated = update_news(db_, id, std::nullopt, std::string(" new body "), true);
    EXPECT_EQ(updated["title"], std::string(200, 't'));  // untouched
    EXPECT_EQ(updated["body"], "new body");
    EXPECT_EQ(updated["published"], true);
    // The 30-second clock step shows that the update stamps updated_at and keeps created_at.
    EXPECT_DOUBLE_EQ(updated["updated_at"].get<double>() - updated["created_at"].get<double>(), 30.0);
    EXPECT_EQ(list_news(db_)[0]["id"], id);

    // An unknown id gives null; deleting succeeds once, then reports false.
    EXPECT_TRUE(update_news(db_, 9999, std::string("x")).is_null());
    EXPECT_TRUE(delete_news(db_, id));
    EXPECT_FALSE(delete_news(db_, id));
}

}  // namespace
