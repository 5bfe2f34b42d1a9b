// Sending notices through the fake Postmark: configuration, destination checks, the wire format,
// refusals and transport failures, and the wording rules of the bodies.
#include "mail/email_service.h"
#include "mail/mail_queue.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "support/fake_postmark.h"
#include "support/scoped_env.h"

namespace {

// Sets environment variables for one test and restores them afterwards.
using testsupport::ScopedEnv;

// Each test gets a temp dir for the keys file, environment changes that are undone afterwards, and
// the postmark server, whose URL and token are placed in the environment so the service takes its
// configuration from there.
class EmailServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path points into the temp dir, but the file exists only after write_keys, so most
        // tests run on the environment alone.
        env.set("QUILLON_KEYS_FILE", (dir.path() / "keys.txt").string());
        env.set("QUILLON_POSTMARK_BASE_URL", postmark.base_url());
        env.set("POSTMARK_SERVER_TOKEN", postmark.server_token());
        env.set("EMAIL_FROM_ADDRESS", "codes@larkmoor.test");
        // Unset so support_address starts from its sender fallback.
        env.unset("SUPPORT_EMAIL");
    }
    // Overwrites the keys file on each call.
    void write_keys(const std::string& text) { std::ofstream(dir.path() / "keys.txt") << text; }

    core::TempDir dir{"mailtest"};
    ScopedEnv env;
    testsupport::FakePostmark postmark;
};

TEST_F(EmailServiceTest, SendsOneMessageInPostmarkFormat) {
    // The blanks around the destination are trimmed before sending, as the To field below shows.
    auto [ok, error] = email_service::send_email("  ada@example.org ", "Subject line", "Body text");
    EXPECT_TRUE(ok);
    EXPECT_EQ(error, "");
    // requests_to sees raw HTTP requests, while messages() below sees what the server accepted;
    // each must hold exactly one.
    auto reqs = postmark.server().requests_to("/email");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(reqs[0].body);
    EXPECT_EQ(body["From"], "codes@larkmoor.test");
    EXPECT_EQ(body["To"], "ada@example.org");
    EXPECT_EQ(body["Subject"], "Subject line");
    EXPECT_EQ(body["TextBody"], "Body text");
    EXPECT_EQ(body["MessageStream"], "outbound");
    ASSERT_EQ(postmark.messages().size(), 1u);
}

TEST_F(EmailServiceTest, MissingConfigurationOrDestinationFailsWithoutTraffic) {
    struct Case {
        const char* name;
        bool unset_sender;
        bool unset_token;
        std::string to;
        std::string error;
    };
    // Either key alone is not enough: a send needs both the token and the sender.
    const std::string not_configured =
        "Email is not configured (postmark_server_token / email_from_address missing).";
    const std::vector<Case> cases = {
        {"token only", true, false, "ada@example.org", not_configured},
        {"sender only", false, true, "ada@example.org", not_configured},
        {"blank destination", false, false, "   ", "No valid destination email address."},
        {"no at sign", false, false, "ada.example.org", "No valid destination email address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // local restores the two variables at the end of each case, so later cases see the
        // fixture's values again.
        ScopedEnv local;
        if (c.unset_sender) local.unset("EMAIL_FROM_ADDRESS");
        if (c.unset_token) local.unset("POSTMARK_SERVER_TOKEN");
        auto [ok, error] = email_service::send_account_code_email(c.to, "Ada", "ABCDE12345");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
    }
    // No case reached the server: configuration and destination are checked before any request is
    // made.
    EXPECT_EQ(postmark.attempts(), 0u);
}

TEST_F(EmailServiceTest, RefusalsReportTheServiceDetail) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string error;
    };
    const std::string long_text(300, 'x');
    // Three sources of detail: the Message field of a JSON body, otherwise the raw body cut to 200
    // characters, otherwise the HTTP status when the body is empty.
    const std::vector<Case> cases = {
        {422, R"({"ErrorCode": 300, "Message": "Invalid 'From' address."})", "application/json",
         "The email service refused the message: Invalid 'From' address."},
        {500, long_text, "text/html", "The email service refused the message: " + std::string(200, 'x')},
        {503, "", "text/plain", "The email service refused the message: 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Sets the reply the server gives to the next send.
        postmark.refuse(c.status, c.body, c.content_type);
        auto [ok, error] = email_service::send_email("ada@example.org", "S", "B");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
    }
    // No refused send left a stored message.
    EXPECT_TRUE(postmark.messages().empty());
}

TEST_F(EmailServiceTest, WrongTokenIsARefusalNotASuccess) {
    env.set("POSTMARK_SERVER_TOKEN", "not-the-token");
    // The server refuses the unknown token with its own message, which the service passes on after
    // the usual prefix, so ok must be false.
    auto [ok, error] = email_service::send_email("ada@example.org", "S", "B");
    EXPECT_FALSE(ok);
    // rfind from position 0 returns 0 only when the error starts with the prefix.
    EXPECT_EQ(error.rfind("The email service refused the message: No Account or Server API tokens", 0), 0u)
        << error;
}

TEST_F(EmailServiceTest, UnreachableServiceIsATransportFailure) {
    std::string dead_url;
    {
        // This server lives only in this block, so dead_url names a server that is gone by the
        // time send_email runs.
        testsupport::FakeServer gone;
        dead_url = gone.base_url();
    }
    env.set("QUILLON_POSTMARK_BASE_URL", dead_url);
    auto [ok, error] = email_service::send_email("ada@example.org", "S", "B");
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind("Could not reach the email service: ", 0), 0u) << error;
    // Text must follow the prefix: the transport's own error detail is appended.
    EXPECT_GT(error.size(), std::string("Could not reach the email service: ").size());
}

TEST_F(EmailServiceTest, KeyFileSuppliesWhatTheEnvironmentLacks) {
    env.unset("POSTMARK_SERVER_TOKEN");
    env.unset("EMAIL_FROM_ADDRESS");
    EXPECT_FALSE(email_service::email_configured());

    // The token in the file is padded with blanks and sending still succeeds, so values from the
    // file are trimmed.
    write_keys(R"({"postmark_server_token": " )" + postmark.server_token() +
               R"( ", "email_from_address": "file@larkmoor.test", "support_email": "help@larkmoor.test"})");
    // The file is read again on each call: writing it after the first check changes the answer.
    EXPECT_TRUE(email_service::email_configured());
    EXPECT_EQ(email_service::support_address(), "help@larkmoor.test");
    ASSERT_TRUE(email_service::send_email("ada@example.org", "S", "B").first);
    EXPECT_EQ(postmark.messages().back().from, "file@larkmoor.test");

    // The environment wins over the file.
    env.set("EMAIL_FROM_ADDRESS", "env@larkmoor.test");
    ASSERT_TRUE(email_service::send_email("ada@example.org", "S", "B").first);
    EXPECT_EQ(postmark.messages().back().from, "env@larkmoor.test");

    // A file that is not a JSON object counts as empty.
    write_keys("[1, 2, 3]");
    env.unset("EMAIL_FROM_ADDRESS");
    // With the environment sender gone and the file unusable, no sender is left.
    EXPECT_FALSE(email_service::email_configured());
}

TEST_F(EmailServiceTest, SupportAddressFallsBackToSenderThenWords) {
    // With SUPPORT_EMAIL unset, the sender stands in; once both are unset, a fixed phrase does.
    // SUPPORT_EMAIL is trimmed as well.
    EXPECT_EQ(email_service::support_address(), "codes@larkmoor.test");
    env.set("SUPPORT_EMAIL", " help@larkmoor.test ");
    EXPECT_EQ(email_service::support_address(), "help@larkmoor.test");
    env.unset("SUPPORT_EMAIL");
    env.unset("EMAIL_FROM_ADDRESS");
    EXPECT_EQ(email_service::support_address(), "our support address");
}

TEST(EmailBodies, RecoveryDiffersFromWelcomeOnlyInSubjectAndOpening) {
    const std::string welcome = email_service::account_code_body("Ada", "ABCDE12345", false);
    const std::string recovery = email_service::account_code_body("Ada", "ABCDE12345", true);
    EXPECT_EQ(email_service::account_code_subject(false), "Your Larkmoor Software Quillon account code");
    EXPECT_EQ(email_service::account_code_subject(true),
              "Your Larkmoor Software Quillon account code (as requested)");

    // Cuts from the second newline up to the third, which removes the third line, the opening
    // sentence after the greeting and blank line; welcome and recovery must match everywhere else.
    auto drop_third_line = [](const std::string& s) {
        std::size_t a = s.find('\n', s.find('\n') + 1);
        std::size_t b = s.find('\n', a + 1);
        return s.substr(0, a) + s.substr(b);
    };
    EXPECT_NE(welcome, recovery);
    EXPECT_EQ(drop_third_line(welcome), drop_third_line(recovery));
    // The welcome indents the code by four spaces on its own line.
    EXPECT_EQ(
        welcome.rfind("Hello Ada,\n\nWelcome to Quillon! Your account code is:\n\n    ABCDE12345\n\n", 0),
        0u);
    EXPECT_EQ(recovery.rfind("Hello Ada,\n\nYou asked for your Quillon account code. Here it is:\n\n", 0),
              0u);
    EXPECT_NE(welcome.find("\"Lost your code?\""), std::string::npos);
    EXPECT_NE(welcome.find("If you did not ask for this email, you can safely ignore it."),
              std::string::npos);
}

TEST(EmailBodies, GreetingAndOperatorBlocks) {
    // A blank name gives "there"; a name with blanks around it is trimmed, and non-ASCII letters
    // pass through.
    EXPECT_EQ(email_service::account_code_body("   ", "C", false).rfind("Hello there,\n", 0), 0u);
    EXPECT_EQ(email_service::account_code_body(" Åsa ", "C", false).rfind("Hello Åsa,\n", 0), 0u);
    // indent_block adds four spaces to each non-empty line on top of its own indent, leaves empty
    // lines empty and turns CRLF into LF.
    EXPECT_EQ(email_service::indent_block("one\n\n  two\r\n"), "    one\n\n      two\n");

    // The operator's note is indented line by line and placed between the opening and the code.
    const std::string welcome = email_service::beta_welcome_body(
        "Ada", "BETA123456", "https://d.example/setup.exe", "Glad to have you.\n\nSee you soon.");
    EXPECT_EQ(welcome.rfind("Hello Ada,\n\nThank you for asking to try Quillon. You're in.\n\n"
                            "    Glad to have you.\n\n    See you soon.\n\nHere is your account code:\n\n"
                            "    BETA123456\n",
                            0),
              0u);
    EXPECT_NE(welcome.find("    https://d.example/setup.exe\n"), std::string::npos);
    EXPECT_NE(welcome.find("%APPDATA%\\Varrowmere Beta"), std::string::npos);
    // No note: the code follows the opening directly.
    EXPECT_NE(email_service::beta_welcome_body("Ada", "C", "u", "")
                  .find("You're in.\n\nHere is your account code:"),
              std::string::npos);

    // An empty name also gives "there", and the reason is indented like the welcome note.
    const std::string declined = email_service::beta_declined_body("", "The group is full.");
    EXPECT_EQ(
        declined.rfind("Hello there,\n\nThank you for offering to test Quillon. I'm sorry — we're not able "
                       "to take you into the test group this time.\n\n    The group is full.\n\n",
                       0),
        0u);
    EXPECT_NE(declined.find("Thank you again for offering. It was good of you to ask.\n"), std::string::npos);
}

TEST_F(EmailServiceTest, BetaMailsCarryTheirSubjects) {
    // The send helpers wrap the bodies above in their own subjects, and the messages arrive in
    // send order.
    ASSERT_TRUE(
        email_service::send_beta_welcome_email("ada@example.org", "Ada", "BETA123456", "https://d").first);
    ASSERT_TRUE(email_service::send_beta_declined_email("bob@example.org", "Bob", "Full.").first);
    auto msgs = postmark.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].subject, "Your Larkmoor Software Quillon beta code");
    EXPECT_NE(msgs[0].text_body.find("    BETA123456"), std::string::npos);
    EXPECT_EQ(msgs[1].subject, "About your Quillon beta request");
    EXPECT_EQ(msgs[1].to, "bob@example.org");
}

TEST(MailQueue, RetriesAFailedSendAndReportsWhenEveryTryFailed) {
    struct Case {
        int failures_before_success;  // -1: never succeeds
        int expected_tries;
        std::string reported;  // the error handed to the failure handler, "" for none
    };
    const std::vector<Case> cases = {
        {0, 1, ""},
        {2, 3, ""},
        {-1, 3, "refused 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures_before_success);
        // Three tries per job with no wait between them.
        email_service::MailQueue queue(3, std::chrono::milliseconds(0));
        int tries = 0;
        std::string reported;
        queue.enqueue(
            [&] {
                ++tries;
                // Trace: with 2, tries 1 and 2 fail and try 3 succeeds; with -1 every try fails.
                const bool ok = c.failures_before_success >= 0 && tries > c.failures_before_success;
                return email_service::SendResult{ok, ok ? "" : "refused " + std::to_string(tries)};
            },
            [&](const std::string& error) { reported = error; });
        // drain runs the queued job to its end before the checks.
        queue.drain();
        EXPECT_EQ(tries, c.expected_tries);
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(MailQueue, SendsWhatIsStillQueuedWhenItStops) {
    int sent = 0;
    {
        // The one-hour delay would apply only to retries; every send here succeeds on its first
        // try.
        email_service::MailQueue queue(3, std::chrono::hours(1));
        for (int i = 0; i < 5; ++i)
            queue.enqueue([&] {
                ++sent;
                return email_service::SendResult{true, ""};
            });
    }
    // Ending the queue's scope ran all five queued jobs.
    EXPECT_EQ(sent, 5);
}

}  // namespace
