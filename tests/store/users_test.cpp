// Accounts, codes, mailbox identity, sessions and activity events.
#include "store/users.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "core/random.h"
#include "store/db.h"
#include "store/usage.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using std::chrono::hours;
using std::chrono::minutes;

// Extends the store fixture with two helpers. Every test below uses the fixture's db_ handle and
// its advanceable clock_.
class UsersTest : public storetest::StoreTest {
  protected:
    // Runs a scalar query with one bound id on a fresh connection. It returns -1 when no row comes
    // back, which keeps a missing row distinct from a stored 0.
    std::int64_t count(const char* sql, std::int64_t id) {
        Connection c(db_);
        return c.query_int64(sql, id).value_or(-1);
    }
    // Dereferences without a check, so it relies on the fixture's store already holding a primary
    // administrator.
    std::int64_t admin_id() { return *primary_admin_id(db_); }
};

// Two hundred distinct draws show the codes do not repeat. The zero-filling source then shows the
// output is built entirely from the random bytes, with a zero byte giving 'A'.
TEST(AccountCodes, TenCharactersFromLettersAndDigitsDrawnFromTheRandomSource) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string code = generate_account_code();
        ASSERT_EQ(code.size(), 10u);
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 200u);
    // Replacing the process-wide random source makes generation deterministic.
    core::set_random_source([](unsigned char* buf, std::size_t n) { std::fill(buf, buf + n, 0); });
    EXPECT_EQ(generate_account_code(), "AAAAAAAAAA");
    // An empty function puts back the default source so later tests are unaffected. It is reached
    // even after a failed EXPECT, because EXPECT does not return early.
    core::set_random_source({});
}

TEST_F(UsersTest, CodesMatchInAnyCaseAndIgnoringSurroundingBlanks) {
    User ada = create_user(db_, "Ada", "ada@example.org");
    ASSERT_EQ(ada.account_code.size(), 10u);
    // Generated codes hold only upper-case letters and digits, so the lower-cased copy made below
    // differs from the stored code in every letter.
    for (char ch : ada.account_code)
        EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << ada.account_code;
    {
        // A code stored in lower case by an earlier version.
        Connection c(db_);
        // Writes a lower-case code straight into the table, bypassing create_user. This shows that
        // lookup folds case on the stored side as well as on the typed side.
        c.run(
            "INSERT INTO users (account_code, name, created_at, updated_at) VALUES ('legacy0001', 'Old', "
            "'x', 'x')");
    }
    std::string lower_ada = ada.account_code;
    // Casting through unsigned char keeps the argument to tolower in its defined range for any
    // byte.
    for (char& ch : lower_ada) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    struct Case {
        std::string typed;
        std::string expected_name;  // empty: no match
    };
    // The blank inputs and the nine-character prefix must match nothing. Matching is therefore
    // exact after trimming and case folding, never by prefix or on an empty string.
    const Case cases[] = {
        {ada.account_code, "Ada"},
        {lower_ada, "Ada"},
        {"  " + ada.account_code + "\t", "Ada"},
        {"LEGACY0001", "Old"},
        {"legacy0001", "Old"},
        {"adminCODE1", "Admin User"},
        {"ADMINCODE1", "Admin User"},
        {"", ""},
        {"   ", ""},
        {ada.account_code.substr(0, 9), ""},
    };
    for (const Case& k : cases) {
        auto found = authenticate_account_code(db_, k.typed);
        // A miss is mapped to the empty name so that one comparison covers hits and misses alike.
        // The quotes in the message make stray blanks visible.
        EXPECT_EQ(found ? found->name : "", k.expected_name) << "'" << k.typed << "'";
    }
}

// Each case sets only the fields that earlier checks need to pass. The message returned therefore
// shows the check order: daily limit, middle limit, advanced limit, then name.
TEST_F(UsersTest, CreateValidatesInOrderAndNeverStoresABetaAdministrator) {
    struct Case {
        std::string name;
        long daily, middle, advanced;
        const char* message;
    };
    // The first row has both an empty name and a daily limit of 0, yet it reports the daily limit,
    // so that check runs before the name check.
    const Case cases[] = {
        {"", 0, -1, -1, "Daily prompt limit must be at least 1."},
        {"", 1, -1, -1, "Middle daily prompt limit must be 0 or greater."},
        {"", 1, 0, -1, "Advanced daily prompt limit must be 0 or greater."},
        {"  ", 1, 0, 0, "User name is required."},
    };
    for (const Case& k : cases) {
        try {
            create_user(db_, k.name, "", "", k.daily, k.middle, k.advanced);
            // Reaching here means nothing was thrown, which fails this case while the loop goes on
            // to the next one.
            ADD_FAILURE() << "accepted " << k.message;
        } catch (const core::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }

    // Blanks around name, email and notes are trimmed before storing. Asking for both beta and
    // admin yields an administrator with beta cleared.
    User both = create_user(db_, "  Both  ", " both@example.org ", " n ", 3, 2, 1, /*is_beta=*/true,
                            /*is_admin=*/true);
    EXPECT_EQ(both.name, "Both");
    EXPECT_EQ(both.email, "both@example.org");
    EXPECT_EQ(both.notes, "n");
    EXPECT_TRUE(both.is_admin);
    EXPECT_FALSE(both.is_beta);
    // No mode is passed here, so the stored mode is the default.
    EXPECT_EQ(both.processing_mode, "simple");
    EXPECT_EQ(both.daily_prompt_limit, 3);
    EXPECT_EQ(both.middle_daily_prompt_limit, 2);
    EXPECT_EQ(both.advanced_daily_prompt_limit, 1);
    // The creation stamp comes from the fixture's fixed clock, not the wall clock.
    EXPECT_EQ(both.created_at, "2024-03-10T12:00:00Z");

    // Beta is kept when the account is not an administrator.
    User beta = create_user(db_, "Beta", "", "", 10, 5, 2, true, false);
    EXPECT_TRUE(beta.is_beta);

    // An address that differs only in case collides with the unique index.
    EXPECT_THROW(create_user(db_, "Twin", "BOTH@example.org"), DbError);
}

TEST_F(UsersTest, PrimaryAdministratorIsProtectedButSecondAdministratorIsNot) {
    std::int64_t primary = admin_id();
    // Generic lambda, so it takes any callable. An exception of another type escapes the try, and
    // the test framework reports it as a failure.
    auto expect_message = [](auto fn, const char* message) {
        try {
            fn();
            ADD_FAILURE() << "no failure, expected " << message;
        } catch (const core::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    // The primary administrator cannot be updated or removed. An unknown id reports "not found"
    // instead.
    expect_message([&] { update_user(db_, primary, "X", "", "", 10, "simple", false); },
                   "The primary admin account cannot be edited here.");
    expect_message([&] { remove_user(db_, primary); }, "The primary admin account cannot be removed.");
    expect_message([&] { update_user(db_, 9999, "X", "", "", 10, "simple", true); }, "User not found.");
    expect_message([&] { remove_user(db_, 9999); }, "User not found.");
    // The call targets the primary id, yet the mode message is returned, so mode validation runs
    // before the primary-account guard.
    expect_message([&] { update_user(db_, primary, "X", "", "", 10, "turbo", true); },
                   "Processing mode must be 'simple' or 'advanced'.");

    // A second administrator is an ordinary row that can be edited and removed.
    User second = create_user(db_, "Second", "", "", 10, 5, 2, false, true);
    // The subscriptions text is 600 characters wrapped in blanks. After trimming it is cut to its
    // first 500, and the edited administrator again comes back without beta.
    User edited = update_user(db_, second.id, "Second Admin", "", "", 20, "advanced", true, 5, 2,
                              "  " + std::string(600, 's') + "  ", true, true);
    EXPECT_EQ(edited.name, "Second Admin");
    EXPECT_EQ(edited.processing_mode, "advanced");
    EXPECT_FALSE(edited.is_beta);
    EXPECT_EQ(edited.subscriptions, std::string(500, 's'));
    EXPECT_NO_THROW(remove_user(db_, second.id));
    EXPECT_FALSE(get_user_by_id(db_, second.id).has_value());

    // A restart forces the primary administrator's fields back, whatever was written.
    {
        // Overwrites the primary row directly, below the update_user guard, to show that startup
        // repairs it.
        Connection c(db_);
        c.run("UPDATE users SET name = 'Renamed', is_active = 0, daily_prompt_limit = 1 WHERE id = ?",
              primary);
    }
    // Startup rewrites the primary account's name, active flag, limit and mode, and installs the
    // configured code as its login. The one-row list shows it adds no second row.
    init_user_store(db_, "NewAdmin99");
    User admin = *get_user_by_id(db_, primary);
    EXPECT_EQ(admin.account_code, "NewAdmin99");
    EXPECT_EQ(admin.name, "Admin User");
    EXPECT_TRUE(admin.is_active);
    EXPECT_EQ(admin.daily_prompt_limit, 10000);
    EXPECT_EQ(admin.processing_mode, "advanced");
    EXPECT_EQ(list_users(db_).size(), 1u);

    // The configured code belonging to someone else stops the start.
    User other = create_user(db_, "Other", "");
    // If the configured code already belongs to another account, startup fails with DbError rather
    // than taking the code over.
    EXPECT_THROW(init_user_store(db_, other.account_code), DbError);
}

TEST_F(UsersTest, DisablingDeactivatesSessionsAndReEnablingDoesNotReviveThem) {
    User ada = create_user(db_, "Ada", "");
    std::string token = create_session(db_, ada.id);
    EXPECT_EQ(token.size(), 43u);
    ASSERT_TRUE(get_user_by_session(db_, token).has_value());
    {
        // Only the token's digest is kept.
        Connection c(db_);
        // A lookup with the raw token finds nothing, while the keyed value finds exactly one row.
        // Any direct SQL on sessions must therefore pass the token through session_token_key.
        EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM sessions WHERE session_token = ?", token), 0);
        EXPECT_EQ(
            c.query_int64("SELECT COUNT(*) FROM sessions WHERE session_token = ?", session_token_key(token)),
            1);
    }

    // Disabling the account ends its sessions and refuses code sign-in. The account stays readable
    // by code, with is_active false.
    update_user(db_, ada.id, "Ada", "", "", 10, "simple", /*is_active=*/false);
    EXPECT_FALSE(get_user_by_session(db_, token).has_value());
    EXPECT_FALSE(authenticate_account_code(db_, ada.account_code).has_value());
    ASSERT_TRUE(get_user_by_account_code(db_, ada.account_code).has_value());
    EXPECT_FALSE(get_user_by_account_code(db_, ada.account_code)->is_active);

    // Re-enabling restores code sign-in only. The old token stays dead, so a new session is
    // needed.
    update_user(db_, ada.id, "Ada", "", "", 10, "simple", /*is_active=*/true);
    EXPECT_TRUE(authenticate_account_code(db_, ada.account_code).has_value());
    EXPECT_FALSE(get_user_by_session(db_, token).has_value());
    EXPECT_TRUE(get_user_by_session(db_, create_session(db_, ada.id)).has_value());
}

TEST_F(UsersTest, ReadingASessionTakesNoWriteLockAndRefreshesLastSeenOnlyAfterAMinute) {
    User ada = create_user(db_, "Ada", "ada@example.org");
    const std::string token = create_session(db_, ada.id);
    // Reads last_seen_at through the keyed token. The dereference assumes the session row exists.
    auto last_seen = [&] {
        Connection c(db_);
        return *c.query_text("SELECT last_seen_at FROM sessions WHERE session_token = ?",
                             session_token_key(token));
    };
    const std::string created = last_seen();

    // Another thread holds the store's write lock all through the read.
    std::promise<void> held, release;
    std::thread holder([&] {
        WriteLock lock(db_);
        held.set_value();
        // The holder waits at most 30 seconds, so a read that blocked on the lock still ends, and
        // the test fails rather than hangs.
        release.get_future().wait_for(std::chrono::seconds(30));
    });
    held.get_future().wait();
    // Thirty seconds is under the one-minute refresh threshold. This read therefore writes
    // nothing, which is what lets it finish while the write lock is held.
    clock_->advance(std::chrono::seconds(30));
    auto reading = std::async(std::launch::async, [&] { return get_user_by_session(db_, token); });
    // A 20-second deadline separates a read that waited for the lock from one that did not.
    // release is signalled before any assertion, so the holder thread is always joined.
    const bool finished = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(finished) << "reading a session waited for the write lock";
    ASSERT_TRUE(reading.get().has_value());
    EXPECT_EQ(last_seen(), created);

    // The clock is now 61 seconds past creation, beyond the minute, so this read stamps
    // last_seen_at with the current clock time.
    clock_->advance(std::chrono::seconds(31));
    ASSERT_TRUE(get_user_by_session(db_, token).has_value());
    EXPECT_EQ(last_seen(), core::utc_text(clock_->now()));
}

TEST_F(UsersTest, ExpiredAndUnreadableSessionsResolveToNothingAndAreDeactivated) {
    User ada = create_user(db_, "Ada", "");
    // The third argument sets the lifetime. The advances below show that 1 lasts more than 23
    // hours but less than 25.
    std::string lasting = create_session(db_, ada.id, 30);
    std::string short_lived = create_session(db_, ada.id, 1);
    std::string unreadable = create_session(db_, ada.id);
    {
        Connection c(db_);
        // An expiry text that does not parse is treated as expired on the first read, and that
        // session is marked inactive.
        c.run("UPDATE sessions SET expires_at = 'next tuesday' WHERE session_token = ?",
              session_token_key(unreadable));
    }
    // Returns -1 when the keyed token has no row, which separates a missing session from a
    // deactivated one.
    auto active = [&](const std::string& t) {
        Connection c(db_);
        return c.query_int64("SELECT is_active FROM sessions WHERE session_token = ?", session_token_key(t))
            .value_or(-1);
    };

    EXPECT_FALSE(get_user_by_session(db_, unreadable).has_value());
    EXPECT_EQ(active(unreadable), 0);

    // At 23 hours the one-day session still resolves, and the read stamps last_seen_at with the
    // advanced clock.
    clock_->advance(hours(23));
    ASSERT_TRUE(get_user_by_session(db_, short_lived).has_value());
    {
        Connection c(db_);
        EXPECT_EQ(c.query_text("SELECT last_seen_at FROM sessions WHERE session_token = ?",
                               session_token_key(short_lived)),
                  "2024-03-11T11:00:00Z");
    }
    clock_->advance(hours(2));  // use did not extend the one-day expiry
    // At 25 hours the session has expired: resolving fails and its row is deactivated, while the
    // thirty-day session is still live.
    EXPECT_FALSE(get_user_by_session(db_, short_lived).has_value());
    EXPECT_EQ(active(short_lived), 0);
    EXPECT_TRUE(get_user_by_session(db_, lasting).has_value());

    // Thirty more days take the long session past its expiry as well.
    clock_->advance(hours(24 * 30));
    EXPECT_FALSE(get_user_by_session(db_, lasting).has_value());
    EXPECT_EQ(active(lasting), 0);
    // Empty and unknown tokens resolve to nothing without error.
    EXPECT_FALSE(get_user_by_session(db_, "").has_value());
    EXPECT_FALSE(get_user_by_session(db_, "no-such-token").has_value());
}

// The session poll's single read answers what the separate look-ups answer, and a session that is
// not live yields nothing.
TEST_F(UsersTest, SessionStateReadsAccountQuotaSpendAndResumeDueTogether) {
    User ada = create_user(db_, "Ada", "");
    const std::string token = create_session(db_, ada.id);
    // The two runs differ only in model, and each lands in a different tier of the breakdown. The
    // general call adds 0.25 to today's spend.
    create_usage_run(db_, ada.id, "research", "full_research", "Full", "gemini-2.5-flash", "html", "q");
    create_usage_run(db_, ada.id, "research", "full_research", "Full", "claude-advanced", "html", "q");
    record_general_ai_call(db_, ada.id, "claude", "fast", "m", "f", "completed", 10, 20, 0.25);

    auto state = get_session_state(db_, token);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->user.id, ada.id);
    EXPECT_EQ(state->user.name, "Ada");
    // Comparing against the standalone breakdown keeps the combined read consistent with the
    // separate look-up.
    EXPECT_EQ(state->prompt_usage, get_daily_prompt_usage_breakdown(db_, ada.id));
    EXPECT_EQ(state->prompt_usage["standard"]["used"], 1);
    EXPECT_EQ(state->prompt_usage["advanced"]["used"], 1);
    EXPECT_DOUBLE_EQ(state->general_ai_spent_today, 0.25);
    // No login event exists yet, so a resume event is due.
    EXPECT_TRUE(state->resume_event_due);

    // A login counts as recent activity, so a resume event is due only after more than an hour; 61
    // minutes crosses that line.
    record_login_event(db_, ada.id);
    EXPECT_FALSE(get_session_state(db_, token)->resume_event_due);
    clock_->advance(minutes(61));
    EXPECT_TRUE(get_session_state(db_, token)->resume_event_due);

    EXPECT_FALSE(get_session_state(db_, "").has_value());
    EXPECT_FALSE(get_session_state(db_, "no-such-token").has_value());
    // Thirty-one days later the session has expired, and the state read deactivates it as the
    // standalone read would.
    clock_->advance(hours(24 * 31));
    EXPECT_FALSE(get_session_state(db_, token).has_value());
    EXPECT_FALSE(get_user_by_session(db_, token).has_value());  // the expired session was deactivated
    // Ada has one session, so this returns its is_active value; 0 shows the deactivation was
    // written.
    EXPECT_EQ(count("SELECT is_active FROM sessions WHERE user_id = ?", ada.id), 0);
}

TEST_F(UsersTest, SignOutAndRotation) {
    User ada = create_user(db_, "Ada", "");
    std::string a = create_session(db_, ada.id);
    std::string b = create_session(db_, ada.id);
    // Signing out one token leaves the user's other session working.
    invalidate_session(db_, a);
    EXPECT_FALSE(get_user_by_session(db_, a).has_value());
    EXPECT_TRUE(get_user_by_session(db_, b).has_value());

    // Rotation returns the new code, and the old code stops authenticating at once.
    auto code = rotate_account_code(db_, ada.id);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, ada.account_code);
    EXPECT_FALSE(authenticate_account_code(db_, ada.account_code).has_value());
    User after = *authenticate_account_code(db_, *code);
    EXPECT_EQ(after.id, ada.id);
    EXPECT_EQ(after.name, "Ada");
    EXPECT_TRUE(get_user_by_session(db_, b).has_value());  // the caller decides which sessions go
    // Ending every session of the user is a separate call, made after rotation.
    invalidate_user_sessions(db_, ada.id);
    EXPECT_FALSE(get_user_by_session(db_, b).has_value());
    // Rotating for an unknown id yields nothing rather than throwing.
    EXPECT_FALSE(rotate_account_code(db_, 424242).has_value());
}

TEST_F(UsersTest, MailboxIdentityRules) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Case and surrounding blanks are ignored for every domain, and a plus suffix is dropped on
    // any domain. Dots are dropped only for the gmail domains, which are also merged. An address
    // with two @ signs still equals itself.
    const Case cases[] = {
        {"J.Smith@Gmail.com", "jsmith@gmail.com", true},
        {"j.smith+genealogy@gmail.com", "jsmith@googlemail.com", true},
        {"jsmith+a@example.org", "jsmith+b@example.org", true},
        {" jsmith@example.org ", "JSMITH@EXAMPLE.ORG", true},
        {"j.smith@example.org", "jsmith@example.org", false},
        {"jsmith@gmail.com", "jsmith@gmail.co", false},
        {"user+tag@a@b.org", "user+tag@a@b.org", true},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(normalize_email_key(k.a) == normalize_email_key(k.b), k.same) << k.a << " vs " << k.b;
    }
    // Worked example: lower-case the address, drop the dot and "+x" from the local part, and map
    // googlemail to gmail.
    EXPECT_EQ(normalize_email_key("J.Smith+x@GoogleMail.com"), "jsmith@gmail.com");
    // With no @ sign, the whole trimmed text is simply lower-cased.
    EXPECT_EQ(normalize_email_key("  No-At-Sign  "), "no-at-sign");

    User ada = create_user(db_, "Ada", "Ada.Lovelace@gmail.com");
    create_user(db_, "Jo", "j.smith@example.org");
    // Identity lookup compares normalized keys, so a dotless, tagged alias on the other domain
    // finds Ada. For a non-gmail address the dot stays significant.
    EXPECT_EQ(get_user_by_email_identity(db_, "adalovelace+tree@googlemail.com")->id, ada.id);
    EXPECT_FALSE(get_user_by_email_identity(db_, "jsmith@example.org").has_value());
    EXPECT_FALSE(get_user_by_email_identity(db_, "adalovelace").has_value());
    // Plain email lookup folds only case and blanks, so the dotless form is not a match.
    EXPECT_EQ(get_user_by_email(db_, "  ADA.LOVELACE@GMAIL.COM ")->id, ada.id);
    EXPECT_FALSE(get_user_by_email(db_, "adalovelace@gmail.com").has_value());
    EXPECT_FALSE(get_user_by_email(db_, "").has_value());  // the administrator's empty address never matches
}

TEST_F(UsersTest, RemovingAnAccountDeletesOwnedRowsAndDetachesKeptOnes) {
    User ada = create_user(db_, "Ada", "ada@example.org");
    User bob = create_user(db_, "Bob", "");
    create_session(db_, ada.id);
    record_login_event(db_, ada.id);
    record_login_event(db_, bob.id);
    {
        Connection c(db_);
        // These rows sit in tables whose rows must survive removal with their owner cleared.
        c.run(
            "INSERT INTO final_reports (run_id, user_id, report_json, created_at) VALUES ('r1', ?, '{}', 1)",
            ada.id);
        c.run("INSERT INTO error_log (created_at, user_id, message) VALUES (1, ?, 'boom')", ada.id);
        c.run(
            "INSERT INTO general_ai_calls (user_id, created_at, created_day, provider) VALUES (?, 'x', 'x', "
            "'claude')",
            ada.id);
        // Tables added later (as the desktop host does) are found from the live schema.
        c.exec(
            "CREATE TABLE desktop_owned (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES "
            "users(id));"
            "CREATE TABLE desktop_kept (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users(id));");
        // The two added tables differ only in whether user_id may be NULL. Rows in the NOT NULL
        // table are deleted with the user, while rows in the nullable one keep existing with
        // user_id cleared.
        c.run("INSERT INTO desktop_owned (user_id) VALUES (?)", ada.id);
        c.run("INSERT INTO desktop_kept (user_id) VALUES (?)", ada.id);
    }

    remove_user(db_, ada.id);

    Connection c(db_);
    EXPECT_FALSE(c.query_int64("SELECT 1 FROM users WHERE id = ?", ada.id).has_value());
    // Ada's only session is gone.
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM usage_runs"), 1);  // Bob's login stays
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM general_ai_calls"), 0);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM desktop_owned"), 0);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM final_reports WHERE user_id IS NULL AND run_id = 'r1'"), 1);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM error_log WHERE user_id IS NULL"), 1);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM desktop_kept WHERE user_id IS NULL"), 1);
}

TEST_F(UsersTest, SessionResumeEventsAreWrittenAtMostHourly) {
    User ada = create_user(db_, "Ada", "");
    record_login_event(db_, ada.id);
    // Three polls fifteen minutes apart end 45 minutes after the login, all still within the hour.
    for (int poll = 0; poll < 3; ++poll) {
        clock_->advance(minutes(15));
        EXPECT_FALSE(record_session_resume_event_if_due(db_, ada.id)) << "poll " << poll;
    }
    clock_->advance(minutes(16));  // 61 minutes after the login
    // The write just made becomes the new reference, so an immediate repeat is refused.
    EXPECT_TRUE(record_session_resume_event_if_due(db_, ada.id));
    EXPECT_FALSE(record_session_resume_event_if_due(db_, ada.id));
    // A zero or absent user id records nothing.
    EXPECT_FALSE(record_session_resume_event_if_due(db_, 0));
    EXPECT_FALSE(record_session_resume_event_if_due(db_, std::nullopt));

    Connection c(db_);
    auto st = c.prepare(
        "SELECT entry_mode, workflow_id, workflow_label, counts_toward_limit, status, length(run_id), "
        "created_day "
        "FROM usage_runs ORDER BY id");
    // Both rows also share the columns checked below: each is excluded from the limit, completed,
    // and has a 32-character run id and a 10-character day.
    const char* expected[][3] = {{"login", "login", "Login"},
                                 {"session_resume", "session_resume", "Session resumed"}};
    for (const auto& row : expected) {
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), row[0]);
        EXPECT_EQ(st.text(1), row[1]);
        EXPECT_EQ(st.text(2), row[2]);
        EXPECT_EQ(st.int64(3), 0);
        EXPECT_EQ(st.text(4), "completed");
        EXPECT_EQ(st.int64(5), 32);
        EXPECT_EQ(st.text(6).size(), 10u);
    }
    EXPECT_FALSE(st.step());
}

}  // namespace
