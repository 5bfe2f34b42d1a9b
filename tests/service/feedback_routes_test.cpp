// The beta programme's and the feedback endpoints over in-process dispatch: the public join form and
// the in-program request with their rate, problem reports with screenshots and comments, feedback,
// the survey and the interface's error reports.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "service/context.h"
#include "service/test_env.h"
#include "store/beta_issues.h"
#include "store/beta_signups.h"
#include "store/db.h"
#include "store/error_log.h"
#include "store/feedback.h"
#include "store/reports.h"

namespace {

using nlohmann::json;
using servicetest::bearer;
using servicetest::body_json;
using servicetest::detail;

// The eight bytes that begin every PNG file; the length is given so the string holds exactly these
// bytes and no more.
const std::string PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

// Builds a data address such as "data:image/png;base64,..." from raw bytes, the form the
// screenshot field takes.
std::string data_url(const std::string& type, const std::string& bytes) {
    return "data:" + type + ";base64," + core::base64_encode(bytes);
}

// Each test starts with two ordinary signed-in testers, Ada and Bob, and their bearer tokens, so
// ownership rules can be checked between two accounts.
class FeedbackTest : public servicetest::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        std::tie(ada, ada_token) = new_user("Ada", true);
        std::tie(bob, bob_token) = new_user("Bob", true);
    }
    // The caller's address is passed in so that per-address rates can be driven from a chosen
    // address.
    http::Response form(const std::string& body, const std::string& ip) {
        return call("POST", "/api/beta-signup", body, {{"Content-Type", "application/x-www-form-urlencoded"}},
                    ip);
    }
    http::Response join(const json& body, const std::string& ip) {
        return call("POST", "/api/beta-request", body.dump(), {}, ip);
    }
    // Fails the test on any status but 200, so callers may rely on the returned id being a stored
    // issue.
    std::int64_t file_issue(const std::string& token, const json& body) {
        auto res = call("POST", "/api/beta-issues", body.dump(), bearer(token));
        EXPECT_EQ(res.status, 200) << res.body;
        return body_json(res)["id"];
    }
    // Counts stored rows straight from the table, so it also sees rows the form answered with a
    // thanks redirect.
    int signups() {
        user_store::Connection c(db());
        return static_cast<int>(*c.query_int64("SELECT COUNT(*) FROM beta_signups"));
    }

    user_store::User ada, bob;
    std::string ada_token, bob_token;
};

TEST_F(FeedbackTest, PublicJoinFormAlwaysRedirectsAndKeepsWhatItThanksFor) {
    const std::string& thanks = ctx().settings.beta_signup_thanks_url;
    const std::string& join_page = ctx().settings.beta_signup_join_url;

    // A filled-in website field is still answered with the thanks page, yet nothing is stored.
    auto robot = form("name=Bot&email=bot%40example.org&website=http%3A%2F%2Fspam", "203.0.113.7");
    EXPECT_EQ(robot.status, 303);
    EXPECT_EQ(robot.header("Location"), thanks);
    EXPECT_EQ(signups(), 0);

    // An empty name is sent back to the join page and is not stored.
    auto incomplete = form("name=&email=someone%40example.org", "203.0.113.7");
    EXPECT_EQ(incomplete.status, 303);
    EXPECT_EQ(incomplete.header("Location"), join_page);
    EXPECT_EQ(signups(), 0);

    // More than the hourly rate from one public address: still thanked, and still kept.
    for (int i = 0; i < 7; ++i) {
        // The "about" text has four CRLF pairs between its two lines. It is stored with the line
        // ends made "\n" and the run of blank lines cut to one. "Other program" with
        // software_other joins as "Other — Gramps".
        auto res = form(
            "name=Cy&email=cy%40example.org&software=Other+program&software_other=Gramps&about=Line+1%0D%0A%"
            "0D%0A%0D%0A%0D%0ALine+2",
            "203.0.113.8");
        EXPECT_EQ(res.status, 303);
        EXPECT_EQ(res.header("Location"), thanks);
    }
    // Rows come newest first, so rows[0] is the seventh submission, marked as over the hourly
    // limit, and rows[6] is the first, left unmarked.
    const json rows = user_store::list_beta_signups(db());
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0]["software"], "Other — Gramps");
    EXPECT_EQ(rows[0]["about"], "Line 1\n\nLine 2");
    EXPECT_EQ(rows[0]["source_ip"], "203.0.113.8");
    EXPECT_NE(rows[0]["admin_notes"].get<std::string>().find("over the hourly request limit"),
              std::string::npos);
    EXPECT_EQ(rows[6]["admin_notes"], "");  // within the rate: no mark

    // A flood far beyond the rate is dropped, and sent back to the join page rather than thanked.
    for (int i = 7; i < 25; ++i)
        EXPECT_EQ(form("name=Cy&email=cy%40example.org", "203.0.113.8").header("Location"), thanks);
    // The eighteen further posts are still kept and thanked, 25 in all. This twenty-sixth from the
    // same address is not stored, so the count stays at 25.
    auto flood = form("name=Cy&email=cy%40example.org", "203.0.113.8");
    EXPECT_EQ(flood.status, 303);
    EXPECT_EQ(flood.header("Location"), join_page);
    EXPECT_EQ(signups(), 25);

    // The short public paths only redirect: /beta with 302, /beta-thanks to the configured thanks
    // address.
    EXPECT_EQ(call("GET", "/beta").status, 302);
    EXPECT_EQ(call("GET", "/beta-thanks").header("Location"), thanks);
}

TEST_F(FeedbackTest, InProgramJoinRequestsAreCheckedAndRateLimitedPerPublicAddress) {
    struct Refusal {
        json body;
        const char* text;
    };
    // Each refusal has its own text: both fields missing, only the email missing, an address
    // without a full domain, and an address with a "+" label.
    const Refusal refusals[] = {
        {{{"name", " "}, {"email", ""}}, "Please fill in your name and your email address, then send again."},
        {{{"name", "Di"}}, "Please fill in your email address, then send again."},
        {{{"name", "Di"}, {"email", "di@example"}},
         "That email address doesn't look right — please check it and try again. A full address looks like "
         "jane.smith@example.com."},
        {{{"name", "Di"}, {"email", "di+beta@example.org"}},
         "Please use your plain email address, without a \"+\" label. For example use jane.smith@example.com "
         "rather than jane.smith+genealogy@example.com."},
    };
    for (const Refusal& r : refusals) {
        auto res = join(r.body, "198.51.100.1");
        EXPECT_EQ(res.status, 400) << r.body.dump();
        EXPECT_EQ(detail(res), r.text);
    }

    // The name carries a CRLF and a header-like line; the empty computer field checks the default
    // used below.
    const json ok = {{"name", "Di\r\nBcc: all@example.org"}, {"email", "di@example.org"}, {"computer", ""}};
    // Five requests from one public address are taken and the sixth is refused with 429. Six from
    // loopback all pass, so loopback is not rate limited.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(join(ok, "198.51.100.9").status, 200) << i;
    auto sixth = join(ok, "198.51.100.9");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_NE(detail(sixth).find("We already have your request."), std::string::npos);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(join(ok, "127.0.0.1").status, 200) << "loopback " << i;

    const json newest = user_store::list_beta_signups(db(), 1)[0];
    // CR and LF each become a space, hence the two spaces, so the name stays on one line.
    EXPECT_EQ(newest["name"], "Di  Bcc: all@example.org");  // no header line can be forged
    // An empty computer field is stored as "Windows".
    EXPECT_EQ(newest["computer"], "Windows");
}

TEST_F(FeedbackTest, ScreenshotsArePngByTheirBytesAndShownOnlyToTheReporterAndAdministrators) {
    const std::string png = PNG_SIGNATURE + "rest of a picture";
    // The description is trimmed, "HIGH" is stored as "high", and the picture is kept under a
    // generated name.
    const std::int64_t with_shot = file_issue(ada_token, {{"description", "  Crash on save  "},
                                                          {"page", "tree"},
                                                          {"priority", "HIGH"},
                                                          {"screenshot", data_url("image/png", png)}});
    struct Refused {
        const char* what;
        std::string screenshot;
    };
    // Each bad picture is refused on its own terms. JPEG bytes are labelled as PNG, PNG bytes are
    // labelled as JPEG, and the Base64 is broken. The last is 4,194,304 bytes past the signature
    // and over the size limit.
    const Refused refused[] = {
        {"a JPEG sent as PNG", data_url("image/png", "\xFF\xD8\xFF\xE0 jpeg bytes")},
        {"a JPEG data address", data_url("image/jpeg", png)},
        {"broken Base64", "data:image/png;base64,iVBOR*w0KGgo="},
        {"over the size limit", data_url("image/png", PNG_SIGNATURE + std::string(4194304, 'x'))},
    };
    for (const Refused& r : refused) {
        // The report itself is still filed with status 200; only the screenshot is left out.
        const std::int64_t id =
            file_issue(ada_token, {{"description", r.what}, {"screenshot", r.screenshot}});
        EXPECT_EQ(user_store::get_beta_issue(db(), id)["screenshot"], "")
            << r.what;  // stored without a picture
    }
    // A description of only spaces is refused, with or without a picture.
    EXPECT_EQ(detail(call("POST", "/api/beta-issues", R"({"description": "  "})", bearer(ada_token))),
              "Please describe what went wrong before sending.");

    const json issue = user_store::get_beta_issue(db(), with_shot);
    EXPECT_EQ(issue["description"], "Crash on save");
    EXPECT_EQ(issue["priority"], "high");
    const std::string name = issue["screenshot"];
    EXPECT_EQ(name.size(), 36u);  // 32 random hexadecimal digits and ".png"
    const std::string path = "/api/issue-shots/" + name;

    // The reporter gets the exact stored bytes, typed as PNG, with nosniff so a browser keeps that
    // type.
    auto mine = call("GET", path, "", bearer(ada_token));
    ASSERT_EQ(mine.status, 200);
    EXPECT_EQ(mine.header("Content-Type"), "image/png");
    EXPECT_EQ(mine.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(mine.body, png);
    EXPECT_EQ(call("GET", path, "", bearer(admin_token())).status, 200);
    // Another tester, an encoded backslash path, a name without ".png" and a well-formed but
    // unknown name all get the same 404 and text. Someone else's picture answers like one that
    // does not exist.
    for (const auto& [target, token] : std::vector<std::pair<std::string, std::string>>{
             {path, bob_token},                                      // another tester's picture
             {"/api/issue-shots/..%5Cuser_data.png", ada_token},     // a folder part
             {"/api/issue-shots/" + name.substr(0, 32), ada_token},  // no ".png"
             {"/api/issue-shots/" + std::string(32, 'a') + ".png", ada_token}}) {
        auto res = call("GET", target, "", bearer(token));
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(detail(res), "No such image.") << target;
    }
    // Without a token the picture route answers 401, not 404.
    EXPECT_EQ(call("GET", path).status, 401);

    // Withdrawing is the reporter's alone, and takes the picture with it.
    auto other = call("DELETE", "/api/my-issues/" + std::to_string(with_shot), "", bearer(bob_token));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(detail(other), "You can only remove your own reports.");
    EXPECT_EQ(call("DELETE", "/api/my-issues/" + std::to_string(with_shot), "", bearer(ada_token)).status,
              200);
    // Withdrawing also removes the picture file from the upload folder's issue-shots directory.
    EXPECT_FALSE(std::filesystem::exists(ctx().settings.upload_dir / "issue-shots" / name));
    // A second withdrawal of the same id gets its own text rather than a generic error.
    EXPECT_EQ(detail(call("DELETE", "/api/my-issues/" + std::to_string(with_shot), "", bearer(ada_token))),
              "That report is already gone.");
}

TEST_F(FeedbackTest, SharedTrackerWithCommentsAndOperatorReplies) {
    const std::int64_t ada_issue = file_issue(ada_token, {{"description", "Map is blank"}});
    file_issue(bob_token, {{"description", "Typo"}});
    const std::string comments = "/api/my-issues/" + std::to_string(ada_issue) + "/comments";

    // A comment of only spaces is refused before the issue is looked up.
    EXPECT_EQ(detail(call("POST", comments, R"({"body": " "})", bearer(bob_token))),
              "Type something before adding it.");
    // Any tester may comment on another tester's report; only withdrawal is kept to the reporter.
    EXPECT_EQ(call("POST", comments, R"({"body": "Same here"})", bearer(bob_token)).status, 200);
    auto reply = call("POST", comments, R"({"body": "Fixed next week"})", bearer(admin_token()));
    EXPECT_EQ(body_json(reply)["comment"]["is_admin"], true);
    // A comment on an id with no report is refused with its own text.
    EXPECT_EQ(detail(call("POST", "/api/my-issues/9999/comments", R"({"body": "x"})", bearer(bob_token))),
              "No such report.");

    // The thread is listed oldest first: Bob's comment, then the operator's reply.
    const json thread = body_json(call("GET", comments, "", bearer(ada_token)))["comments"];
    ASSERT_EQ(thread.size(), 2u);
    EXPECT_EQ(thread[0]["user_name"], "Bob");
    EXPECT_EQ(thread[1]["is_admin"], true);

    // The status list comes with the issues, in this fixed order.
    const json all = body_json(call("GET", "/api/my-issues?reporter_id=", "", bearer(bob_token)));
    EXPECT_EQ(all["issues"].size(), 2u);  // an empty reporter filter lists everyone's
    EXPECT_EQ(all["statuses"], (json{"new", "ack", "fixed", "wontfix"}));
    // "YES" counts as true for this filter, and only Ada's issue, the one with comments, matches.
    // For Bob it is not his own, and the reporter's email is left out.
    const json replied =
        body_json(call("GET", "/api/my-issues?replied=YES", "", bearer(bob_token)))["issues"];
    ASSERT_EQ(replied.size(), 1u);
    EXPECT_EQ(replied[0]["id"], ada_issue);
    EXPECT_EQ(replied[0]["is_mine"], false);
    EXPECT_FALSE(replied[0].contains("user_email"));
    // "on" likewise selects only the caller's own reports.
    const json mine = body_json(call("GET", "/api/my-issues?mine=on", "", bearer(bob_token)))["issues"];
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["description"], "Typo");
}

TEST_F(FeedbackTest, ErrorReportsAreCutCappedAndRateLimited) {
    // A blank message is still answered ok, so the interface never sees an error from reporting an
    // error.
    EXPECT_EQ(body_json(call("POST", "/api/errors/report", R"({"message": "   "})")), (json{{"ok", true}}));
    json details = json::object();
    // Forty keys of 2000 characters each make well over the 65,536-byte cap, forcing the details
    // to be cut.
    for (int i = 0; i < 40; ++i) details["key" + std::to_string(100 + i)] = std::string(2000, 'd');
    auto res = call("POST", "/api/errors/report",
                    json{{"message", "TypeError: x is undefined"},
                         {"component", "report"},
                         {"stack", std::string(5000, 's')},
                         {"details", details}}
                        .dump(),
                    bearer(ada_token));
    EXPECT_EQ(body_json(res), (json{{"ok", true}}));

    // The stored details say they were truncated and give the original size. They keep 30 keys,
    // the first being key100. The stack is stored inside them, cut to 4096 characters.
    const json row = user_store::list_recent_errors(db(), 1)[0];
    EXPECT_EQ(row["source"], "frontend");
    EXPECT_EQ(row["severity"], "error");
    EXPECT_EQ(row["user_id"], ada.id);
    const json& stored = row["details"];
    EXPECT_EQ(stored["_truncated"], true);
    EXPECT_GT(stored["_original_size_bytes"].get<int>(), 65536);
    ASSERT_EQ(stored["_kept_keys"].size(), 30u);
    EXPECT_EQ(stored["_kept_keys"][0], "key100");
    EXPECT_EQ(stored["stack"].get<std::string>().size(), 4096u);

    // Anonymous reports are taken, within a budget per address.
    int accepted = 1;
    // The total ends at 31, so 30 of these forty anonymous calls from one address got 200 and the
    // other ten did not.
    for (int i = 0; i < 40; ++i) {
        if (call("POST", "/api/errors/report", R"({"message": "boom"})", {}, "203.0.113.50").status == 200)
            ++accepted;
    }
    EXPECT_EQ(accepted, 31);
    // Another address has a budget of its own.
    EXPECT_EQ(call("POST", "/api/errors/report", R"({"message": "boom"})", {}, "203.0.113.51").status, 200);
    // A signed-in user behind the same (proxy) address keeps a budget of their own.
    EXPECT_EQ(call("POST", "/api/errors/report", R"({"message": "boom"})", bearer(bob_token), "203.0.113.50")
                  .status,
              200);
}

TEST_F(FeedbackTest, FeedbackAndTheSurvey) {
    // A comment of only spaces is refused.
    EXPECT_EQ(detail(call("POST", "/api/feature-feedback", R"({"message": "  "})", bearer(ada_token))),
              "Please write your comment before sending.");
    EXPECT_EQ(call("POST", "/api/feature-feedback", R"({"message": "Love it", "sentiment": "like"})",
                   bearer(ada_token))
                  .status,
              200);
    EXPECT_EQ(user_store::list_feature_feedback(db())[0]["sentiment"], "like");

    // The category "Wrong_Date " is stored trimmed and in lower case as "wrong_date"; a body with
    // only a run id fails validation with 422.
    auto flagged =
        call("POST", "/api/research_feedback",
             R"({"run_id": "r1", "item_type": "Task", "issue_category": "Wrong_Date ", "verified": true})",
             bearer(ada_token));
    EXPECT_EQ(body_json(flagged)["ok"], true);
    EXPECT_EQ(user_store::list_research_feedback(db())[0]["issue_category"], "wrong_date");
    EXPECT_EQ(call("POST", "/api/research_feedback", R"({"run_id": "r1"})", bearer(ada_token)).status, 422);

    json report = {{"final_report_html", "<p>x</p>"}};
    // A saved final report for Ada's run is what puts one survey in her pending list.
    user_store::save_final_report(db(), "run-ada", ada.id, "", report);
    EXPECT_EQ(body_json(call("GET", "/api/feedback/pending", "", bearer(ada_token)))["pending"].size(), 1u);
    // Submitting clears the pending survey. A recommend score of 11, out of range, is stored as
    // null rather than refusing the survey.
    auto survey = call("POST", "/api/feedback/submit",
                       R"({"run_id": "run-ada", "brick_wall_resolved": "partial", "recommend_score": 11})",
                       bearer(ada_token));
    ASSERT_EQ(survey.status, 200) << survey.body;
    EXPECT_TRUE(body_json(call("GET", "/api/feedback/pending", "", bearer(ada_token)))["pending"].empty());
    EXPECT_TRUE(user_store::list_feedback_responses(db())[0]["recommend_score"].is_null());
    EXPECT_EQ(call("GET", "/api/feedback/pending").status, 401);
}

}  // namespace
