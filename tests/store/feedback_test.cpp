// The survey, research feedback and feature feedback: value sets, cuts, one survey per run, and a
// promotion that never creates two problem reports.
#include "store/feedback.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/utf8.h"
#include "store/beta_issues.h"
#include "store/db.h"
#include "store/reports.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

// Every test needs an account, so Ada is created after the base SetUp has prepared the store.
class FeedbackTest : public storetest::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ada_ = create_user(db_, "Ada", "ada@example.org");
    }
    User ada_;
};

TEST_F(FeedbackTest, SurveyKeepsOneRowPerRunWithCodedAnswersAndCutTexts) {
    SurveyAnswers first{.brick_wall_resolved = " Partial ", .recommend_score = 7, .success_story = "first"};
    // The run id is trimmed; the check just below finds the survey under "run-1".
    const std::int64_t id = record_feedback_response(db_, ada_.id, " run-1 ", first);
    EXPECT_TRUE(has_user_submitted_feedback_for_run(db_, ada_.id, "run-1"));

    clock_->advance(std::chrono::minutes(5));
    // A second survey by the same user for the same run must update that row, so the returned id
    // equals the first.
    SurveyAnswers second{.brick_wall_resolved = "maybe",  // outside the set
                         .recommend_score = 11,
                         .most_valuable_feature = std::string(70, 'f'),
                         .tasks_actionable = "VERY",
                         .fallback_effectiveness = "na",
                         .success_story = std::string(4005, 's'),
                         .experience_level = "professional"};
    EXPECT_EQ(record_feedback_response(db_, ada_.id, "run-1", second), id);

    Json rows = list_feedback_responses(db_);
    ASSERT_EQ(rows.size(), 1u);
    const Json& row = rows[0];
    EXPECT_EQ(row["id"], id);
    // An answer outside the allowed set is stored as an empty string rather than rejected.
    EXPECT_EQ(row["brick_wall_resolved"], "");
    // The score 11 is outside 0..10, so it lists as null; the raw column check below shows null
    // stored as -1.
    EXPECT_TRUE(row["recommend_score"].is_null());
    // Coded answers are lowercased before the set check, so "VERY" is kept as "very".
    EXPECT_EQ(row["tasks_actionable"], "very");
    EXPECT_EQ(row["fallback_effectiveness"], "na");
    EXPECT_EQ(row["experience_level"], "professional");
    // Worked cuts: 70 characters cut to a 64-character limit gives 61 + "...". The 4005-character
    // story gets a 4000 limit, so 3997 + "...".
    EXPECT_EQ(row["most_valuable_feature"], std::string(61, 'f') + "...");
    EXPECT_EQ(row["success_story"], std::string(3997, 's') + "...");
    EXPECT_EQ(row["user_name"], "Ada");
    EXPECT_EQ(row["user_account_code"], ada_.account_code);
    // created_at follows the resubmission made 300 seconds later, not the first write.
    EXPECT_DOUBLE_EQ(row["created_at"].get<double>(), 1710072000.0 + 300);
    {
        Connection c(db_);
        EXPECT_EQ(c.query_int64("SELECT recommend_score FROM feedback_responses"), -1);
    }

    // Scores: whole numbers 0..10 only.
    for (const Json& score : {Json(0), Json(10), Json(-1), Json(3.5), Json("7"), Json(nullptr)}) {
        record_feedback_response(db_, ada_.id, "score-run", {.recommend_score = score});
        const Json listed = list_feedback_responses(db_, 1)[0]["recommend_score"];
        if (score == Json(0) || score == Json(10)) {
            EXPECT_EQ(listed, score);
        } else {
            EXPECT_TRUE(listed.is_null()) << score.dump();
        }
    }
    // With no user, or with an empty run id, the check answers false instead of matching anything.
    EXPECT_FALSE(has_user_submitted_feedback_for_run(db_, std::nullopt, "run-1"));
    EXPECT_FALSE(has_user_submitted_feedback_for_run(db_, ada_.id, ""));
}

TEST_F(FeedbackTest, PendingRunsAreTheUsersReportsWithoutASurvey) {
    User bob = create_user(db_, "Bob", "bob@example.org");
    for (const char* run : {"r1", "r2", "r3"}) {
        Json report = {{"final_report_html", "<p>x</p>"}};
        // The 300-character prompt is listed cut to 200 characters, and the last argument becomes
        // focus_person_name.
        save_final_report(db_, run, ada_.id, "", report, std::string(300, 'q'), "", "",
                          std::string("Person ") + run);
        // Reports saved ten seconds apart give a firm newest-first order, r3 before r1.
        clock_->advance(std::chrono::seconds(10));
    }
    Json bob_report = {{"final_report_html", "<p>b</p>"}};
    save_final_report(db_, "b1", bob.id, "", bob_report);
    // Ada's survey of r2 removes it from her pending list.
    record_feedback_response(db_, ada_.id, "r2", {.brick_wall_resolved = "no"});
    record_feedback_response(db_, bob.id, "r1", {});  // someone else's survey of that run does not count

    Json pending = list_pending_feedback_runs_for_user(db_, ada_.id);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["run_id"], "r3");
    EXPECT_EQ(pending[1]["run_id"], "r1");
    EXPECT_EQ(pending[0]["focus_person_name"], "Person r3");
    EXPECT_EQ(pending[0]["prompt_text"], std::string(200, 'q'));
    EXPECT_EQ(list_pending_feedback_runs_for_user(db_, ada_.id, 1).size(), 1u);
    // Without a user there is nothing pending.
    EXPECT_TRUE(list_pending_feedback_runs_for_user(db_, std::nullopt).empty());
}

TEST_F(FeedbackTest, ResearchFeedbackNormalisesItsCodesAndStatuses) {
    struct Case {
        const char* item_type;
        const char* category;
        const char* stored_type;
        const char* stored_category;
    };
    // Type and category are trimmed and lowercased. An unknown type ("row") becomes "general" and
    // an unknown category ("typo") becomes "other".
    for (Case c : {Case{"Task", "Wrong_Date ", "task", "wrong_date"}, Case{"row", "typo", "general", "other"},
                   Case{" CLAIM", "fabricated", "claim", "fabricated"}}) {
        submit_research_feedback(db_, ada_.id,
                                 {.run_id = "run-1",
                                  .item_type = c.item_type,
                                  .item_id = std::string(250, 'i'),
                                  .issue_category = c.category,
                                  .description = std::string(2100, 'd'),
                                  .verified = true});
        // A limit of 1 returns the newest row, which is the one just submitted.
        const Json row = list_research_feedback(db_, 1)[0];
        EXPECT_EQ(row["item_type"], c.stored_type);
        EXPECT_EQ(row["issue_category"], c.stored_category);
        // item_id is cut to 200 characters and description to 2000.
        EXPECT_EQ(row["item_id"].get<std::string>().size(), 200u);
        EXPECT_EQ(row["description"].get<std::string>().size(), 2000u);
        EXPECT_EQ(row["verified"], true);
        EXPECT_EQ(row["admin_status"], "new");
        EXPECT_EQ(row["user_name"], "Ada");
    }
    // back() is the oldest row, because the listing is newest first.
    const std::int64_t first = list_research_feedback(db_).back()["id"];
    // "done" is not a research status and 9999 has no row; both return false. " Resolved " is
    // trimmed and case-folded, and its 2100-character notes are cut to 2000.
    EXPECT_FALSE(update_research_feedback_status(db_, first, "done"));
    EXPECT_FALSE(update_research_feedback_status(db_, 9999, "resolved"));
    EXPECT_TRUE(update_research_feedback_status(db_, first, " Resolved ", std::string(2100, 'n')));

    EXPECT_EQ(list_research_feedback(db_, 250, "resolved").size(), 1u);
    EXPECT_EQ(list_research_feedback(db_, 250, "resolved")[0]["admin_notes"].get<std::string>().size(),
              2000u);
    EXPECT_EQ(list_research_feedback(db_, 250, "new").size(), 2u);
    EXPECT_EQ(list_research_feedback(db_, 250, "bogus").size(), 3u);  // an unknown filter lists all
}

TEST_F(FeedbackTest, FeatureFeedbackStatusesAndPromotion) {
    // A message of only whitespace is rejected with InvalidArgument instead of being stored empty.
    EXPECT_THROW(record_feature_feedback(db_, ada_.id, "   "), core::InvalidArgument);
    // Arguments after the message are sentiment, page and app version. The page and version
    // reappear on the promoted issue below.
    Json like = record_feature_feedback(db_, ada_.id, " Love the map ", "LIKE", "report", "0.2.6");
    // An unknown sentiment falls back to "improve".
    Json odd = record_feature_feedback(db_, ada_.id, "Faster please", "meh");
    EXPECT_EQ(like["sentiment"], "like");
    EXPECT_EQ(like["message"], "Love the map");
    EXPECT_EQ(odd["sentiment"], "improve");
    // Both new comments start with status "new" and are counted.
    EXPECT_EQ(count_new_feature_feedback(db_), 2);

    const std::int64_t like_id = like["id"];
    EXPECT_FALSE(set_feature_feedback_status(db_, like_id, "promoted"));  // only a promotion sets it
    EXPECT_FALSE(set_feature_feedback_status(db_, like_id, "done"));
    EXPECT_FALSE(set_feature_feedback_status(db_, 9999, "read"));
    // The status is case-folded ("Read" is stored as "read"), and the notes are stored with it.
    EXPECT_TRUE(set_feature_feedback_status(db_, odd["id"], "Read", std::string("seen")));
    EXPECT_EQ(list_feature_feedback(db_, 250, "read")[0]["admin_notes"], "seen");

    // An id with no row promotes nothing and returns null.
    EXPECT_TRUE(promote_feature_feedback(db_, 9999).is_null());
    // Promotion creates a problem report with the given priority, carrying over the comment's page
    // and version. A "like" comment's description is prefixed as praise.
    Json promoted = promote_feature_feedback(db_, like_id, "high");
    EXPECT_EQ(promoted["already"], false);
    const Json& issue = promoted["issue"];
    EXPECT_EQ(issue["description"], "Praise from a tester, with a follow-on idea:\n\nLove the map");
    EXPECT_EQ(issue["priority"], "high");
    EXPECT_EQ(issue["page"], "report");
    EXPECT_EQ(issue["app_version"], "0.2.6");

    // Promoting again creates nothing; it returns the existing report with already set to true.
    Json again = promote_feature_feedback(db_, like_id);
    EXPECT_EQ(again["already"], true);
    EXPECT_EQ(again["issue"]["id"], issue["id"]);
    // Filters are status, then sentiment. Promotion set the status to "promoted" and links the
    // report id.
    Json listed = list_feature_feedback(db_, 250, "promoted", "like");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["promoted_issue_id"], issue["id"]);
    EXPECT_EQ(listed[0]["user_code"], ada_.account_code);

    Json suggestion = promote_feature_feedback(db_, odd["id"]);
    // An "improve" comment is prefixed as a suggestion instead.
    EXPECT_TRUE(core::utf8::starts_with_ascii_ci(suggestion["issue"]["description"].get<std::string>(),
                                                 "Suggestion from a tester:\n\n"));
    // Two distinct comments were promoted, so there are exactly two reports.
    EXPECT_EQ(list_beta_issues(db_).size(), 2u);
}

TEST_F(FeedbackTest, ConcurrentPromotionsOfOneCommentCreateOneReport) {
    const std::int64_t id = record_feature_feedback(db_, ada_.id, "Add a dark mode")["id"];
    std::vector<Json> results(10);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own slot in results, so the vector needs no lock; the store
        // must settle the race.
        threads.emplace_back([&, i] { results[i] = promote_feature_feedback(db_, id); });
    }
    for (auto& t : threads) t.join();

    int created = 0;
    for (const Json& r : results) {
        // Exactly one call may report a new report, and every result must point at the same report
        // id.
        created += r["already"] == false ? 1 : 0;
        EXPECT_EQ(r["issue"]["id"], results[0]["issue"]["id"]);
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(list_beta_issues(db_).size(), 1u);
}

}  // namespace
