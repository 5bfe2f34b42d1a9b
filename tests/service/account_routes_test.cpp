// Sign-up, recovery, sign-in, new code and sign-out over in-process dispatch, with mail going to
// the fake Postmark.
#include <future>

#include <gtest/gtest.h>

#include "mail/mail_queue.h"
#include "service/gedcom_sessions.h"
#include "service/test_env.h"
#include "store/db.h"
#include "store/settings.h"
#include "support/fake_postmark.h"

namespace {

using servicetest::body_json;
using servicetest::detail;

// Drives the account routes through the fixture's in-process call, with AccountTest pointing the
// mail settings at a local fake Postmark server before the base fixture starts. Sign-up and
// recovery mail goes through the ctx().mail queue, so those tests call drain() before reading
// postmark.messages(), while the new-code test reads it without draining. The users table already
// holds an administrator, so user counts start at one. Sign-up and recovery answer with this
// NEUTRAL text whether or not the address has an account, so a response cannot reveal which
// addresses are registered.
const char* const NEUTRAL =
    "If that email address is on file, we've sent the account code to it. The email can take a minute or two "
    "to "
    "arrive — check your spam folder if you don't see it.";

class AccountTest : public servicetest::ServiceFixture {
  protected:
    // The variables are set before ServiceFixture::SetUp so the service starts with them; the
    // unavailable-mail test changes them afterwards and sees different answers, so the routes read
    // them per request.
    void SetUp() override {
        env.set("QUILLON_KEYS_FILE", (dir.path() / "no-keys.txt").string());
        env.set("QUILLON_POSTMARK_BASE_URL", postmark.base_url());
        env.set("POSTMARK_SERVER_TOKEN", postmark.server_token());
        env.set("EMAIL_FROM_ADDRESS", "codes@larkmoor.test");
        env.unset("SUPPORT_EMAIL");
        ServiceFixture::SetUp();
    }
    http::Response signup(const std::string& name, const std::string& email,
                          const std::string& ip = "10.0.0.1") {
        return call("POST", "/api/account/signup", nlohmann::json{{"name", name}, {"email", email}}.dump(),
                    {}, ip);
    }
    http::Response login(const std::string& code, const std::string& ip = "10.0.0.1",
                         const std::string& extra = "") {
        // The body is built by concatenation so extra can append raw JSON fields such as
        // remember_days; the code is inserted without escaping.
        return call("POST", "/api/account/login", R"({"account_code": ")" + code + "\"" + extra + "}", {},
                    ip);
    }
    // Counts every row, the administrator included.
    int count_users() {
        user_store::Connection conn(db());
        return static_cast<int>(*conn.query_int64("SELECT COUNT(*) FROM users"));
    }

    servicetest::ScopedEnv env;
    testsupport::FakePostmark postmark;
};

TEST_F(AccountTest, SigningUpTwiceMailsTheSameCodeAgain) {
    // The name has surrounding spaces and the address mixed case; the checks below show both are
    // normalized when stored.
    auto first = signup("  Ada Lovelace  ", "Ada.Lovelace@Example.org");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(body_json(first), (nlohmann::json{{"ok", true}, {"message", NEUTRAL}}));
    // A repeat with a different name and a lower-case address returns the same body and creates no
    // second user, and the stored name stays the first one given.
    auto second = signup("Someone Else", "ada.lovelace@example.org");
    EXPECT_EQ(body_json(second), body_json(first));

    EXPECT_EQ(count_users(), 2);  // the administrator and Ada
    auto user = user_store::get_user_by_email(db(), "ada.lovelace@example.org");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "Ada Lovelace");

    // Mail is queued, so the queue is drained before the fake's messages are read.
    ctx().mail->drain();
    auto mails = postmark.messages();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].subject, "Your Larkmoor Software Quillon account code");
    // The repeat mail's subject marks it as requested, and it goes to the address as typed on that
    // request.
    EXPECT_EQ(mails[1].subject, "Your Larkmoor Software Quillon account code (as requested)");
    EXPECT_EQ(mails[1].to, "ada.lovelace@example.org");
    // Both mails carry the one stored code on its own indented line, so a repeat sign-up resends
    // the code rather than making a new one.
    for (const auto& m : mails)
        EXPECT_NE(m.text_body.find("    " + user->account_code + "\n"), std::string::npos);
}

TEST_F(AccountTest, GmailDotsAndCaseFindTheExistingAccount) {
    signup("Jane", "janesmith@gmail.com");
    // For the gmail.com and googlemail.com domains, dots and case are ignored when looking for an
    // account, so this matches the first sign-up and adds no user.
    signup("Jane", "Jane.Smith@googlemail.com");
    EXPECT_EQ(count_users(), 2);
    ctx().mail->drain();
    ASSERT_EQ(postmark.messages().size(), 2u);
    // The repeat mail goes to the address exactly as typed here, not the stored one.
    EXPECT_EQ(postmark.messages()[1].to, "Jane.Smith@googlemail.com");
    // Elsewhere dots are significant.
    signup("J", "j.smith@example.org");
    signup("J", "jsmith@example.org");
    // For other domains each dotted variant is a separate account, taking the count from two to
    // four.
    EXPECT_EQ(count_users(), 4);
}

TEST_F(AccountTest, SignupRefusesBadInput) {
    struct Case {
        std::string name, email;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"   ", "a@b.org", 400, "Please enter your name."},
        {"Ada", "no-at.example.org", 400, "Please enter a valid email address."},
        {"Ada", "ada@localhost", 400, "Please enter a valid email address."},
        {"Ada", "a@", 400, "Please enter a valid email address."},
        {"Ada", "ada+tree@example.org", 400,
         "Please use your plain email address, without a \"+\" label. For example use jane.smith@example.com "
         "rather than jane.smith+genealogy@example.com."},
    };
    // Each case uses its own client address so the rejected calls never reach the per-address
    // sign-up limit.
    int ip = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        auto res = signup(c.name, c.email, "10.1.0." + std::to_string(++ip));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(detail(res), c.detail);
    }
    // A missing or non-string email fails body validation with 422, before the field checks that
    // give 400.
    EXPECT_EQ(call("POST", "/api/account/signup", R"({"name": "Ada"})").status, 422);
    EXPECT_EQ(call("POST", "/api/account/signup", R"({"name": "Ada", "email": 5})").status, 422);
    EXPECT_EQ(count_users(), 1);
    ctx().mail->drain();
    // attempts counts every request the fake received, so zero shows no mail was even tried.
    EXPECT_EQ(postmark.attempts(), 0u);
}

TEST_F(AccountTest, SixthSignupWithinTheHourIsRefusedEvenAfterBadInput) {
    // Five rejected attempts from one address still use up its hourly allowance, so the valid
    // sixth gets 429.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signup("", "bad", "10.9.9.9").status, 400);
    auto res = signup("Ada", "ada@example.org", "10.9.9.9");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(detail(res), "Too many sign-up attempts — please wait an hour and try again.");
    // The limit is per client address: the same sign-up from another address succeeds at once.
    EXPECT_EQ(signup("Ada", "ada@example.org", "10.9.9.10").status, 200);
}

TEST_F(AccountTest, SignupWithoutMailIsUnavailable) {
    // Without the server token but with a from address, sign-up answers 503 and offers the from
    // address as the contact.
    env.unset("POSTMARK_SERVER_TOKEN");
    auto res = signup("Ada", "ada@example.org");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(
        detail(res),
        "Sign-up isn't available right now — please try again later, or contact codes@larkmoor.test for an "
        "account.");
    EXPECT_EQ(count_users(), 1);

    // With no address at all to write to, the answer says plainly that sign-up is off.
    env.unset("EMAIL_FROM_ADDRESS");
    env.unset("SUPPORT_EMAIL");
    // With neither a from address nor a support address, the message says sign-up is off.
    res = signup("Ada", "ada@example.org");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(detail(res),
              "Sign-up is off on this server: it has no mail settings to send account codes with. Ask the "
              "person who runs it for an account.");
    // With only SUPPORT_EMAIL set, that address becomes the contact in the message.
    env.set("SUPPORT_EMAIL", "help@larkmoor.test");
    EXPECT_NE(detail(signup("Ada", "ada@example.org")).find("contact help@larkmoor.test for an account"),
              std::string::npos);
    // None of the refused sign-ups created a user.
    EXPECT_EQ(count_users(), 1);
}

// The answer never waits for the mail service, so its timing cannot tell whether the address has an
// account: the message is sent after the answer.
TEST_F(AccountTest, RecoveryAnswersBeforeTheMailIsSent) {
    auto ada = user_store::create_user(db(), "Ada", "ada@example.org");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The blocking job is queued ahead of both requests and returns success once released.
    ctx().mail->enqueue([released] {  // holds the sender until the answers are in
        released.wait();
        return email_service::SendResult{true, ""};
    });
    EXPECT_EQ(call("POST", "/api/account/recover", R"({"email": "ada@example.org"})").status, 200);
    EXPECT_EQ(signup("Bea", "bea@example.org").status, 200);
    // Zero attempts while that job blocks shows both 200 answers came back before any mail reached
    // the fake.
    EXPECT_EQ(postmark.attempts(), 0u);
    // Releasing lets the blocking job finish; drain then sends the two real mails in request
    // order, recovery first.
    release.set_value();
    ctx().mail->drain();
    ASSERT_EQ(postmark.messages().size(), 2u);
    EXPECT_NE(postmark.messages()[0].text_body.find(ada.account_code), std::string::npos);
}

TEST_F(AccountTest, RefusedMailDoesNotUndoTheAccount) {
    // The fake now answers every send with a 422 error body.
    postmark.refuse(422, R"({"ErrorCode": 406, "Message": "Inactive recipient"})");
    EXPECT_EQ(signup("Ada", "ada@example.org").status, 200);
    // Sign-up still answers 200 and the user stays, because the mail is sent after the answer and
    // its failure is not reported back.
    EXPECT_EQ(count_users(), 2);
}

TEST_F(AccountTest, RecoveryMailsActiveAccountsOnly) {
    auto ada = user_store::create_user(db(), "Ada", "ada@example.org");
    auto bob = user_store::create_user(db(), "Bob", "bob@example.org");
    // The last argument deactivates the second account.
    user_store::update_user(db(), bob.id, "Bob", "bob@example.org", "", 10, "simple", /*is_active=*/false);

    // A known address in upper case, an inactive account and an unknown address each get the same
    // 200 with the NEUTRAL message.
    for (const std::string email : {"ADA@example.org", "bob@example.org", "nobody@example.org"}) {
        auto res = call("POST", "/api/account/recover", nlohmann::json{{"email", email}}.dump());
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(body_json(res)["message"], NEUTRAL);
    }
    ctx().mail->drain();
    auto mails = postmark.messages();
    // Only the active account is mailed; the other two requests send nothing.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, "ada@example.org");  // the stored address, not the typed one
    EXPECT_NE(mails[0].text_body.find(ada.account_code), std::string::npos);
    // A malformed address is the one recovery case that gets a visible error.
    EXPECT_EQ(detail(call("POST", "/api/account/recover", R"({"email": "x"})")),
              "Please enter a valid email address.");
}

TEST_F(AccountTest, SignInSetsTheCookieAndAnswersThePayload) {
    // Spaces around the code are trimmed before it is checked.
    auto res = login(" admincode1 ");
    ASSERT_EQ(res.status, 200);
    auto body = body_json(res);
    EXPECT_EQ(body["authenticated"], true);
    const std::string token = body["session_token"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(body["user"]["is_admin"], true);
    // The administrator's daily and advanced limits are both reported as 9999.
    EXPECT_EQ(body["user"]["prompts_remaining_today"], 9999);
    EXPECT_EQ(body["user"]["advanced_daily_prompt_limit"], 9999);
    const std::string set_cookie = res.header("Set-Cookie");
    EXPECT_NE(set_cookie.find("tesselwood_session=" + token), std::string::npos);
    // 2592000 seconds is 30 days, the default session length seen in the remember-days test.
    EXPECT_NE(set_cookie.find("Max-Age=2592000"), std::string::npos);
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("Path=/"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
    // No Secure attribute is set in this test setup.
    EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);

    auto session = body_json(call("GET", "/api/session", "", servicetest::cookie(token)));
    EXPECT_EQ(session["authenticated"], true);
    EXPECT_EQ(session["user"]["account_code"], servicetest::ADMIN_CODE);
    // Without a cookie the session route answers unauthenticated rather than failing.
    EXPECT_EQ(body_json(call("GET", "/api/session"))["authenticated"], false);
}

TEST_F(AccountTest, SignInRefusals) {
    auto ada = user_store::create_user(db(), "Ada", "ada@example.org");
    auto bob = user_store::create_user(db(), "Bob", "bob@example.org");
    user_store::update_user(db(), bob.id, "Bob", "bob@example.org", "", 10, "simple", false);
    user_store::set_app_setting(db(), "disabled_user_message", "Closed. Write to us.");
    struct Case {
        std::string code;
        int status;
        std::string detail;
    };
    // The format check comes first: nine characters or an empty code give 400 before any lookup; a
    // well-formed unknown code gives 401; an inactive account gives 403 with the
    // disabled_user_message setting as its text.
    const std::vector<Case> cases = {
        {"ABCDE1234", 400, "Enter a valid 10-character account code."},
        {"", 400, "Enter a valid 10-character account code."},
        {"ZZZZZZZZZZ", 401, "Invalid account code."},
        {bob.account_code, 403, "Closed. Write to us."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto res = login(c.code);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(detail(res), c.detail);
        // No refused sign-in sets a cookie.
        EXPECT_EQ(res.header("Set-Cookie"), "");
    }
    // A numeric code, a non-numeric remember_days and an unparseable body are all rejected by
    // validation with 422.
    EXPECT_EQ(call("POST", "/api/account/login", R"({"account_code": 1234567890})").status, 422);
    EXPECT_EQ(call("POST", "/api/account/login", R"({"account_code": "x", "remember_days": "soon"})").status,
              422);
    EXPECT_EQ(call("POST", "/api/account/login", "{not json").status, 422);
    // The refusals above do not stop a valid code from this address.
    EXPECT_EQ(login(ada.account_code).status, 200);
}

TEST_F(AccountTest, TwentyFailedSignInsBlockTheNextEvenWithTheRightCode) {
    auto ada = user_store::create_user(db(), "Ada", "ada@example.org");
    // Successful sign-ins use nothing up.
    for (int i = 0; i < 25; ++i) ASSERT_EQ(login(ada.account_code, "10.5.5.5").status, 200);
    // Nineteen failures alternating between malformed (400) and wrong (401) codes; both kinds
    // count toward the limit.
    for (int i = 0; i < 19; ++i)
        ASSERT_EQ(login(i % 2 ? "WRONGCODE1" : "short", "10.5.5.5").status, i % 2 ? 401 : 400);
    // After nineteen failures the right code still succeeds.
    EXPECT_EQ(login(ada.account_code, "10.5.5.5").status, 200);
    EXPECT_EQ(login("WRONGCODE1", "10.5.5.5").status, 401);  // the twentieth failure
    // After the twentieth failure even the right code gets 429.
    auto blocked = login(ada.account_code, "10.5.5.5");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(detail(blocked), "Too many sign-in attempts — please wait a while and try again.");
    // The block is per client address: another address signs in normally.
    EXPECT_EQ(login(ada.account_code, "10.5.5.6").status, 200);
}

TEST_F(AccountTest, RememberDaysSetsTheSessionLength) {
    auto ada = user_store::create_user(db(), "Ada", "ada@example.org");
    struct Case {
        std::string extra;
        int days;
    };
    // Missing, null or zero gives 30 days; larger values are capped at 365 and negative ones
    // raised to 1.
    const std::vector<Case> cases = {
        {"", 30},
        {R"(, "remember_days": null)", 30},
        {R"(, "remember_days": 0)", 30},
        {R"(, "remember_days": 7)", 7},
        {R"(, "remember_days": 1000)", 365},
        {R"(, "remember_days": -4)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        auto res = login(ada.account_code, "10.0.0.1", c.extra);
        ASSERT_EQ(res.status, 200);
        user_store::Connection conn(db());
        // The newest session row's expiry minus creation time, in days via julianday.
        auto st = conn.prepare(
            "SELECT julianday(expires_at) - julianday(created_at) FROM sessions ORDER BY rowid DESC LIMIT 1");
        ASSERT_TRUE(st.step());
        EXPECT_NEAR(st.real(0), c.days, 0.001);
        // The cookie's Max-Age stays at 30 days whatever remember_days says; only the stored
        // session expiry changes.
        EXPECT_NE(res.header("Set-Cookie").find("Max-Age=2592000"), std::string::npos);
    }
}

TEST_F(AccountTest, NewCodeSignsOutOtherCopiesAndKeepsThisOne) {
    auto ada = user_store::create_user(db(), "Ada", "ada@example.org");
    const std::string here = body_json(login(ada.account_code))["session_token"];
    // Two sign-ins give the same user two sessions.
    const std::string elsewhere = body_json(login(ada.account_code))["session_token"];

    // Asked with the first session's cookie.
    auto res = call("POST", "/api/account/new-code", "", servicetest::cookie(here));
    ASSERT_EQ(res.status, 200);
    auto body = body_json(res);
    const std::string code = body["account_code"];
    EXPECT_NE(code, ada.account_code);
    EXPECT_EQ(body["email_sent"], true);
    EXPECT_EQ(body["message"],
              "Your new account code is below, and we have emailed it to you. The old code no longer works.");
    // This mail is read without a drain, so the new-code route sends it before answering, unlike
    // sign-up.
    ASSERT_EQ(postmark.messages().size(), 1u);
    EXPECT_NE(postmark.messages()[0].text_body.find(code), std::string::npos);

    const std::string cookie = res.header("Set-Cookie");
    const std::string fresh = body["session_token"];
    // The route issues a fresh token and sets it in the cookie; both earlier tokens, including the
    // caller's, are signed out.
    EXPECT_NE(cookie.find("tesselwood_session=" + fresh), std::string::npos);
    EXPECT_EQ(body_json(call("GET", "/api/session", "", servicetest::cookie(fresh)))["authenticated"], true);
    EXPECT_EQ(body_json(call("GET", "/api/session", "", servicetest::cookie(here)))["authenticated"], false);
    EXPECT_EQ(body_json(call("GET", "/api/session", "", servicetest::cookie(elsewhere)))["authenticated"],
              false);
    // Only the new code signs in from now on.
    EXPECT_EQ(login(ada.account_code).status, 401);
    EXPECT_EQ(login(code).status, 200);
}

TEST_F(AccountTest, NewCodeReportsAMailFailure) {
    // new_user returns a user without an email address together with a session token.
    auto [user, token] = new_user("No Mail");  // an account without an address
    // A bearer header authenticates just as the cookie does.
    auto body = body_json(call("POST", "/api/account/new-code", "", servicetest::bearer(token)));
    EXPECT_EQ(body["email_sent"], false);
    // The mail failure reason is embedded in parentheses in the message.
    EXPECT_EQ(body["message"],
              "Your new account code is below — write it down now. We could not email it to you (No valid "
              "destination email address.). The old code no longer works.");
    // Without credentials the route refuses with 401.
    EXPECT_EQ(call("POST", "/api/account/new-code").status, 401);
}

TEST_F(AccountTest, SignOutEndsTheSessionAndNeverFails) {
    auto [user, token] = new_user("Ada");
    // A GEDCOM session saved for this user, with null data, so sign-out can be shown to clear it.
    ctx().gedcom_sessions->save_gedcom_session(nullptr, user.id);
    ASSERT_EQ(ctx().gedcom_sessions->size(), 1u);

    auto res = call("POST", "/api/account/logout", "", servicetest::cookie(token));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body_json(res), (nlohmann::json{{"success", true}}));
    EXPECT_NE(res.header("Set-Cookie").find("tesselwood_session="), std::string::npos);
    // A Max-Age of 0 tells the browser to drop the cookie.
    EXPECT_NE(res.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // Sign-out also removes the user's stored GEDCOM session.
    EXPECT_EQ(ctx().gedcom_sessions->size(), 0u);
    EXPECT_EQ(body_json(call("GET", "/api/session", "", servicetest::cookie(token)))["authenticated"], false);

    // Sign-out with no credentials or an unknown bearer token still answers 200.
    EXPECT_EQ(call("POST", "/api/account/logout").status, 200);
    EXPECT_EQ(call("POST", "/api/account/logout", "", servicetest::bearer("garbage")).status, 200);
}

}  // namespace
