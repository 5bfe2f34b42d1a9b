// Join requests of the beta programme: duplicates kept, the account already using an address, and
// status changes with their texts.
#include "store/beta_signups.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;

// Uses the base store fixture unchanged.
class BetaSignupsTest : public storetest::StoreTest {};

TEST_F(BetaSignupsTest, RequestsListWithTheirAccounts) {
    // This account's address is lowercase; the signup below uses mixed case and still matches it.
    User existing = create_user(db_, "Ada Existing", "ada@example.org");
    // The first request from this address, with its software, computer and source IP.
    Json first = record_beta_signup(db_, {.name = "Ada",
                                          .email = "ADA@Example.org",
                                          .software = "Legacy",
                                          .computer = "Windows",
                                          .source_ip = "203.0.113.9"});
    clock_->advance(std::chrono::seconds(5));
    // The same address again, 5 seconds later.
    Json twice = record_beta_signup(db_, {.name = "Ada", .email = "ADA@Example.org"});
    clock_->advance(std::chrono::seconds(5));
    // The "about" text keeps its blank line when listed.
    Json other = record_beta_signup(db_, {.name = "Cy", .email = "cy@example.org", .about = "long\n\ntext"});
    EXPECT_EQ(first["status"], "new");
    EXPECT_NE(first["id"], twice["id"]);  // an applicant who sends twice gets two rows

    // Newest first, so Cy's request is rows[0] and the first Ada request is rows[2].
    Json rows = list_beta_signups(db_);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], other["id"]);
    EXPECT_EQ(rows[0]["existing_account_code"], "");
    EXPECT_EQ(rows[0]["about"], "long\n\ntext");
    EXPECT_EQ(rows[2]["existing_account_code"], existing.account_code);  // address ignoring case
    EXPECT_EQ(rows[2]["source_ip"], "203.0.113.9");
    // account_code stays empty until an approval links an account.
    EXPECT_EQ(rows[2]["account_code"], "");
    EXPECT_EQ(count_new_beta_signups(db_), 3);
    // The second argument limits how many rows come back.
    EXPECT_EQ(list_beta_signups(db_, 1).size(), 1u);

    // Approval records the account made for the request and stamps the reply time.
    User tester = create_user(db_, "Cy", "cy@example.org", "", 10, 5, 2, true);
    // The status is trimmed and lowercased, the notes are stored, and the given user id links the
    // request to Cy's account.
    Json approved = set_beta_signup_status(db_, other["id"], " Approved ", std::string("welcome"), tester.id);
    EXPECT_EQ(approved["status"], "approved");
    EXPECT_EQ(approved["admin_notes"], "welcome");
    EXPECT_EQ(approved["account_code"], tester.account_code);
    EXPECT_EQ(approved["account_name"], "Cy");
    EXPECT_FALSE(approved["replied_at"].is_null());

    // A decline given without notes leaves replied_at null and admin_notes empty.
    Json declined = set_beta_signup_status(db_, twice["id"], "declined");
    EXPECT_TRUE(declined["replied_at"].is_null());
    EXPECT_EQ(declined["admin_notes"], "");
    // The status filter ignores case; an unknown filter returns all three.
    EXPECT_EQ(list_beta_signups(db_, 250, "Declined").size(), 1u);
    EXPECT_EQ(list_beta_signups(db_, 250, "whatever").size(), 3u);
    // Only the first Ada request is still new.
    EXPECT_EQ(count_new_beta_signups(db_), 1);
    EXPECT_EQ(get_beta_signup(db_, other["id"])["user_id"], tester.id);
    EXPECT_TRUE(get_beta_signup(db_, 9999).is_null());

    // An unknown id gives null; an unknown status throws with the status lowercased.
    EXPECT_TRUE(set_beta_signup_status(db_, 9999, "new").is_null());
    try {
        set_beta_signup_status(db_, first["id"], "Maybe");
        FAIL() << "an unknown status was accepted";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Unknown beta signup status: 'maybe'");
    }
}

}  // namespace
