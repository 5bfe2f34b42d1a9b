// Application settings: defaults for missing or empty values, trimming, the flag readings.
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "store_fixture.h"

namespace {

using namespace user_store;

// Inherits StoreTest, so each test begins on a store that init_user_store has just created,
// defaults included.
class SettingsTest : public storetest::StoreTest {};

TEST_F(SettingsTest, FreshStoreHoldsTheDefaults) {
    EXPECT_EQ(get_step1_banner_message(db_), DEFAULT_STEP1_BANNER_MESSAGE);
    EXPECT_EQ(get_maintenance_banner_message(db_), DEFAULT_MAINTENANCE_BANNER_MESSAGE);
    EXPECT_EQ(get_announcement_banner_message(db_), DEFAULT_ANNOUNCEMENT_BANNER_MESSAGE);
    // Only the opening sentence is fixed. rfind with position 0 can match only at the start, so
    // comparing the result with 0 is a starts-with test.
    EXPECT_EQ(get_disabled_user_message(db_).rfind("This account has been disabled. ", 0), 0u);
    EXPECT_FALSE(get_maintenance_banner_enabled(db_));
    EXPECT_FALSE(get_lockout_non_admins_enabled(db_));
    EXPECT_FALSE(get_announcement_banner_enabled(db_));
    EXPECT_FALSE(get_webapp_retired(db_));
    // The one flag here whose default is on rather than off.
    EXPECT_TRUE(get_general_ai_endpoints_enabled(db_));
    EXPECT_FALSE(get_general_ai_log_prompts(db_));
    // ensure_default_settings wrote the seven message and banner rows, nothing else.
    Connection c(db_);
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM app_settings"), 7);
    // Flags are stored as text; the seeded off value is "0".
    EXPECT_EQ(c.query_text("SELECT value FROM app_settings WHERE key = 'maintenance_banner_enabled'"), "0");
}

TEST_F(SettingsTest, SetTrimsAndEmptyReadsAsDefaultUntilTheNextStartRestoresIt) {
    // The return value is what was stored, with the surrounding spaces trimmed.
    EXPECT_EQ(set_app_setting(db_, "step1_banner_message", "  text  "), "text");
    EXPECT_EQ(get_app_setting(db_, "step1_banner_message"), "text");

    // Whitespace alone trims to "", which readers treat as unset. The banner getter falls back to
    // its default, get_app_setting to the fallback it is given, and an unknown key read without a
    // fallback gives "".
    EXPECT_EQ(set_app_setting(db_, "step1_banner_message", "   "), "");
    EXPECT_EQ(get_step1_banner_message(db_), DEFAULT_STEP1_BANNER_MESSAGE);
    EXPECT_EQ(get_app_setting(db_, "step1_banner_message", "fallback"), "fallback");
    EXPECT_EQ(get_app_setting(db_, "no_such_key"), "");

    // A restart writes the default back into the emptied row. A non-empty value set afterwards
    // survives the next restart.
    init_user_store(db_, storetest::ADMIN_CODE);
    Connection c(db_);
    EXPECT_EQ(c.query_text("SELECT value FROM app_settings WHERE key = 'step1_banner_message'"),
              DEFAULT_STEP1_BANNER_MESSAGE);
    // A value an administrator set survives the restart.
    set_app_setting(db_, "maintenance_banner_message", "Down at noon.");
    init_user_store(db_, storetest::ADMIN_CODE);
    EXPECT_EQ(get_maintenance_banner_message(db_), "Down at noon.");
}

TEST_F(SettingsTest, FlagReadings) {
    struct Case {
        const char* stored;
        bool enabled;  // "enabled"-style flags
        bool is_one;   // flags that accept only "1"
    };
    // Both flags get the same text in each round. The enabled-style reader accepts 1, on, yes and
    // true in any case after trimming, and the other accepts only "1". So " 1 " is on for both,
    // and the word "enabled" is on for neither.
    const Case cases[] = {
        {"1", true, true},     {" 1 ", true, true},       {"on", true, false},   {"YES", true, false},
        {"True", true, false}, {"0", false, false},       {"off", false, false}, {"2", false, false},
        {"", false, false},    {"enabled", false, false},
    };
    for (const Case& k : cases) {
        set_app_setting(db_, "maintenance_banner_enabled", k.stored);
        set_app_setting(db_, "webapp_retired", k.stored);
        EXPECT_EQ(get_maintenance_banner_enabled(db_), k.enabled) << "'" << k.stored << "'";
        EXPECT_EQ(get_webapp_retired(db_), k.is_one) << "'" << k.stored << "'";
    }
    // general_ai_endpoints_enabled defaults to on; only "1" keeps it on once set.
    set_app_setting(db_, "general_ai_endpoints_enabled", "yes");
    // Once a value is stored, "yes" counts as off for this flag. Storing "" reads as unset again
    // and gives back the default, on.
    EXPECT_FALSE(get_general_ai_endpoints_enabled(db_));
    set_app_setting(db_, "general_ai_endpoints_enabled", "");
    EXPECT_TRUE(get_general_ai_endpoints_enabled(db_));
}

}  // namespace
