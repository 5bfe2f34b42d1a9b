// The problem tracker: filters and activity columns of both lists, status changes with their
// release stamps, withdrawal, comments, and releases.
#include "store/beta_issues.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "store/db.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

// Each test starts with three users: Ada and bob are created with the trailing flag set to true,
// and the administrator is looked up by storetest::ADMIN_CODE and dereferenced, so the base
// fixture must already have made that account.
class BetaIssuesTest : public storetest::StoreTest {
  protected:
    // The base SetUp must run first, because it provides the db_ and clock_ members that the calls
    // below use.
    void SetUp() override {
        StoreTest::SetUp();
        ada_ = create_user(db_, "Ada", "ada@example.org", "", 10, 5, 2, true);
        bob_ = create_user(db_, "bob", "bob@example.org", "", 10, 5, 2, true);
        admin_ = *get_user_by_account_code(db_, storetest::ADMIN_CODE);
    }
    User ada_, bob_, admin_;

    // The clock moves 10 seconds before each filing, so every issue gets a distinct and rising
    // filing time; the "newest" ordering checks depend on this. The helper returns the new row's
    // id.
    std::int64_t file(const User& who, const std::string& text, const std::string& priority = "medium") {
        clock_->advance(std::chrono::seconds(10));
        return record_beta_issue(db_, {.user_id = who.id, .description = text, .priority = priority})["id"];
    }
    // Keeps the row order, so a test can compare both which issues a list returned and how it
    // sorted them.
    std::vector<std::int64_t> ids(const Json& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r["id"]);
        return out;
    }
};

// Filing times are 10, 20 and 30 seconds in for a1, a2 and b1. Bob's comment, the administrator's
// comment and b1's status change come later.
TEST_F(BetaIssuesTest, ListsFilterSortAndShowActivity) {
    // The description is stored trimmed and the priority lowercased, as the checks on "crash on
    // save" and the "High" filter show.
    const auto a1 = file(ada_, " crash on save ", "HIGH");
    const auto a2 = file(ada_, "typo", "urgent");  // outside the set: medium
    const auto b1 = file(bob_, "slow picker", "low");

    clock_->advance(std::chrono::seconds(10));
    // This comment on a1 is not an administrator's, so a1 still counts as awaiting a reply.
    add_beta_issue_comment(db_, a1, bob_.id, "me too");
    clock_->advance(std::chrono::seconds(10));
    // The trailing true marks this as an administrator comment, which makes a2 the one "replied"
    // issue and removes it from the unanswered list.
    add_beta_issue_comment(db_, a2, admin_.id, "fixed soon", true);
    // Commenting on an id with no issue returns null instead of throwing.
    EXPECT_TRUE(add_beta_issue_comment(db_, 9999, ada_.id, "lost").is_null());
    // Per the filters below, "ack" is not in the "open" group but is in the "working" group.
    set_beta_issue_status(db_, b1, "ack");

    // Moved last first; "newest" by filing time.
    EXPECT_EQ(ids(list_beta_issues(db_)), (std::vector<std::int64_t>{b1, a2, a1}));
    // With filing times 30, 20 and 10, b1, a2, a1 is also the newest-first order.
    EXPECT_EQ(ids(list_beta_issues(db_, {.sort = "newest"})), (std::vector<std::int64_t>{b1, a2, a1}));
    EXPECT_EQ(ids(list_beta_issues(db_, {.status = "open"})), (std::vector<std::int64_t>{a2, a1}));
    EXPECT_EQ(ids(list_beta_issues(db_, {.status = "working"})), (std::vector<std::int64_t>{b1}));
    // An unrecognised status filter is ignored, so all three issues come back.
    EXPECT_EQ(ids(list_beta_issues(db_, {.status = "nonsense"})).size(), 3u);
    // The priority filter ignores case.
    EXPECT_EQ(ids(list_beta_issues(db_, {.priority = "High"})), (std::vector<std::int64_t>{a1}));
    EXPECT_EQ(ids(list_beta_issues(db_, {.user_id = bob_.id})), (std::vector<std::int64_t>{b1}));
    // Awaiting a reply: the newest comment is not an administrator's (or there is none).
    EXPECT_EQ(ids(list_beta_issues(db_, {.unanswered = true})), (std::vector<std::int64_t>{b1, a1}));
    // Filters combine: "open" drops b1, and "unanswered" drops a2, which leaves a1.
    EXPECT_EQ(ids(list_beta_issues(db_, {.status = "open", .unanswered = true})),
              (std::vector<std::int64_t>{a1}));

    // Administrator rows carry the reporter's address and account code; comment_count is 1 because
    // only bob commented on a1.
    const Json admin_row = list_beta_issues(db_, {.priority = "high"})[0];
    EXPECT_EQ(admin_row["description"], "crash on save");
    EXPECT_EQ(admin_row["comment_count"], 1);
    EXPECT_EQ(admin_row["last_comment_is_admin"], false);
    EXPECT_EQ(admin_row["user_email"], "ada@example.org");
    EXPECT_EQ(admin_row["account_code"], ada_.account_code);

    // The testers' list: shared, without addresses, with is_mine.
    const Json shared = list_beta_issues_for_user(db_, bob_.id);
    // Every tester sees all issues, not just their own.
    ASSERT_EQ(shared.size(), 3u);
    for (const auto& row : shared) {
        EXPECT_FALSE(row.contains("user_email"));
        EXPECT_FALSE(row.contains("user_id"));
        // is_mine is true only for the viewer's own report, b1.
        EXPECT_EQ(row["is_mine"], row["id"] == b1);
    }
    // With mine_only set, reporter_id has no effect, so only bob's b1 comes back, not Ada's
    // reports.
    EXPECT_EQ(ids(list_beta_issues_for_user(db_, bob_.id, {.mine_only = true, .reporter_id = ada_.id})),
              (std::vector<std::int64_t>{b1}));
    EXPECT_EQ(ids(list_beta_issues_for_user(db_, bob_.id, {.reporter_id = ada_.id})),
              (std::vector<std::int64_t>{a2, a1}));
    // A "replied" issue is one whose newest comment is an administrator's, which here is only a2.
    EXPECT_EQ(ids(list_beta_issues_for_user(db_, bob_.id, {.replied = true})),
              (std::vector<std::int64_t>{a2}));
    EXPECT_EQ(list_beta_issues_for_user(db_, bob_.id, {.replied = true})[0]["last_comment_is_admin"], true);
    // a1 and a2 are still new; b1 left that state when it was acknowledged.
    EXPECT_EQ(count_new_beta_issues(db_), 2);

    // One row per reporter, with their report count in "n"; the administrator filed nothing and is
    // absent.
    const Json reporters = list_beta_issue_reporters(db_);
    ASSERT_EQ(reporters.size(), 2u);
    EXPECT_EQ(reporters[0]["name"], "Ada");
    EXPECT_EQ(reporters[0]["n"], 2);
    EXPECT_EQ(reporters[1]["name"], "bob");  // ordered ignoring case
}

TEST_F(BetaIssuesTest, FixedStampsTheNewestReleaseAndReopeningClearsIt) {
    const auto id = file(ada_, "crash");
    // Marking an issue fixed when no release exists stamps an empty version, not null.
    Json none = set_beta_issue_status(db_, id, "fixed");
    EXPECT_EQ(none["fixed_in_version"], "");  // no release on record

    // 0.2.6 is recorded 5 seconds after 0.2.5, so it counts as the newest release.
    add_app_release(db_, "0.2.5");
    clock_->advance(std::chrono::seconds(5));
    add_app_release(db_, "0.2.6", "notes");
    // Captured so the test can show that a status change moves the activity time forward.
    const double before = get_beta_issue(db_, id)["last_activity_at"];
    clock_->advance(std::chrono::seconds(5));
    // The status is trimmed and lowercased, and the priority "High" is stored as "high"; notes and
    // priority are optional and change only when given.
    Json fixed = set_beta_issue_status(db_, id, " FIXED ", std::string("thanks"), std::string("High"));
    EXPECT_EQ(fixed["status"], "fixed");
    EXPECT_EQ(fixed["fixed_in_version"], "0.2.6");
    EXPECT_EQ(fixed["admin_notes"], "thanks");
    EXPECT_EQ(fixed["priority"], "high");
    EXPECT_GT(fixed["last_activity_at"].get<double>(), before);
    // The newest release's fixed_count counts the issue just stamped with it.
    EXPECT_EQ(list_app_releases(db_)[0]["fixed_count"], 1);
    // The fixed_in filter is trimmed before it is compared with the stamp.
    EXPECT_EQ(ids(list_beta_issues_for_user(db_, ada_.id, {.fixed_in = " 0.2.6 "})),
              (std::vector<std::int64_t>{id}));

    // An explicit version is used instead of the newest release and is cut to 32 characters.
    EXPECT_EQ(set_beta_issue_status(db_, id, "fixed", std::nullopt, std::nullopt,
                                    std::string(40, '9'))["fixed_in_version"],
              std::string(32, '9'));
    // Moving the issue back to "new" clears the release stamp.
    Json reopened = set_beta_issue_status(db_, id, "new");
    EXPECT_EQ(reopened["fixed_in_version"], "");
    EXPECT_EQ(reopened["admin_notes"], "thanks");  // notes change only when given

    // The error quotes the status after lowercasing, so "Done" is reported as 'done'.
    try {
        set_beta_issue_status(db_, id, "Done");
        FAIL() << "an unknown status was accepted";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Unknown issue status: 'done'");
    }
    try {
        // The priority is checked even when the status is valid. Unlike at filing, where "urgent"
        // became medium, it is rejected here.
        set_beta_issue_status(db_, id, "ack", std::nullopt, std::string("urgent"));
        FAIL() << "an unknown priority was accepted";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Unknown issue priority: 'urgent'");
    }
    // An unknown issue id gives null.
    EXPECT_TRUE(set_beta_issue_status(db_, 9999, "ack").is_null());
}

TEST_F(BetaIssuesTest, WithdrawingIsOwnersOnlyAndTakesTheComments) {
    const auto id = file(ada_, "crash");
    add_beta_issue_comment(db_, id, bob_.id, "same here");
    add_beta_issue_comment(db_, id, admin_.id, "looking", true);
    // Comments come back in posting order, with the commenter's name and the administrator flag.
    const Json comments = list_beta_issue_comments(db_, id);
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments[0]["user_name"], "bob");
    EXPECT_EQ(comments[1]["is_admin"], true);

    // A withdrawal by someone other than the reporter throws and removes nothing.
    try {
        delete_beta_issue(db_, id, bob_.id);
        FAIL() << "someone else's report was withdrawn";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "You can only remove your own reports.");
    }
    // The owner's withdrawal returns the removed row; a second attempt returns null.
    Json gone = delete_beta_issue(db_, id, ada_.id);
    EXPECT_EQ(gone["id"], id);
    EXPECT_TRUE(delete_beta_issue(db_, id, ada_.id).is_null());
    // Removing the issue also removes its comments.
    EXPECT_TRUE(list_beta_issue_comments(db_, id).empty());

    const auto other = file(bob_, "admin removes this");
    add_beta_issue_comment(db_, other, ada_.id, "x");
    // Without a user id, the owner check is skipped.
    EXPECT_FALSE(delete_beta_issue(db_, other).is_null());  // administrators: any report
    // A direct count shows that Ada's comment on bob's issue went with it, leaving no comments in
    // the table.
    Connection c(db_);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM beta_issue_comments"), 0);
}

// The owner lookup returns an outer optional for "some issue has this screenshot" and an inner
// value for the reporter's id.
TEST_F(BetaIssuesTest, ScreenshotOwnerIsTheReporter) {
    record_beta_issue(db_, {.user_id = ada_.id, .description = "with picture", .screenshot = "abc.png"});
    const auto owner = beta_issue_screenshot_owner(db_, "abc.png");
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(*owner, std::optional<std::int64_t>(ada_.id));
    // A name that no issue uses, and an empty name, give no owner at all.
    EXPECT_FALSE(beta_issue_screenshot_owner(db_, "other.png").has_value());
    EXPECT_FALSE(beta_issue_screenshot_owner(db_, "").has_value());
}

TEST_F(BetaIssuesTest, ReleasesKeepOneRowPerVersion) {
    // A version that is only whitespace is rejected.
    EXPECT_THROW(add_app_release(db_, "   "), core::InvalidArgument);
    // The version is stored trimmed.
    Json first = add_app_release(db_, " 0.2.6 ", "first notes");
    clock_->advance(std::chrono::seconds(5));
    add_app_release(db_, "0.2.7");
    clock_->advance(std::chrono::seconds(5));
    // Recording an existing version again updates its notes but keeps its id and creation time, so
    // it does not become the newest.
    Json again = add_app_release(db_, "0.2.6", "second notes");
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["created_at"], first["created_at"]);
    EXPECT_EQ(again["notes"], "second notes");
    // Versions longer than 32 characters are cut to 32.
    EXPECT_EQ(add_app_release(db_, std::string(40, 'v'))["version"], std::string(32, 'v'));

    // Newest first: the 32-character version (10 s), then 0.2.7 (5 s), then 0.2.6, which kept its
    // creation time of 0 s.
    const Json all = list_app_releases(db_);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["version"], "0.2.6");
    EXPECT_EQ(get_current_release(db_)["version"], std::string(32, 'v'));
    // A limit of 0 still returns one release.
    EXPECT_EQ(list_app_releases(db_, 0).size(), 1u);  // clamped to at least one

    const auto issue = file(ada_, "x");
    set_beta_issue_status(db_, issue, "fixed", std::nullopt, std::nullopt, std::string("0.2.6"));
    // Deletion reports true only when a row was removed.
    EXPECT_TRUE(delete_app_release(db_, first["id"]));
    EXPECT_FALSE(delete_app_release(db_, first["id"]));
    EXPECT_EQ(get_beta_issue(db_, issue)["fixed_in_version"], "0.2.6");  // reports keep their stamps
}

}  // namespace
