// Reading the service's configuration in start-up order, and starting without a usable
// administrator code.
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "service/test_env.h"
#include "store/users.h"

namespace {

// The .env file in the temporary config folder sets every variable, but only some of the
// assertions take its value. The database path in it is ignored and the default file name stays.
// The upload folder comes from the process environment. APP_SECRET, GENEALOGY_INSTANCE and the
// other values below are still read from .env and then normalised.
TEST(ServiceSettings, EarlyVariablesComeOnlyFromTheRealEnvironment) {
    core::TempDir dir("settings");
    servicetest::ScopedEnv env;
    // Clears every variable under test so the host environment cannot leak in; ScopedEnv restores
    // the old values when the test ends.
    for (const char* name : {"GENEALOGY_DB_PATH", "GENEALOGY_UPLOAD_DIR", "GENEALOGY_DOWNLOADS_DIR",
                             "APP_SECRET", "GENEALOGY_INSTANCE", "GEDCOM_SESSION_MAX_CONCURRENT",
                             "JOB_WORKER_COUNT", "LIST_GEMINI_MODELS_ON_STARTUP", "GENEALOGY_ADMIN_CODE"}) {
        env.unset(name);
    }
    // Points the settings reader at the temporary folder, so the .env written below is the one it
    // finds.
    env.set("QUILLON_CONFIG_DIR", dir.path().string());
    env.set("GENEALOGY_UPLOAD_DIR", (dir.path() / "real-uploads").string());
    env.set("JOB_WORKER_COUNT", "0");
    std::ofstream(dir.path() / ".env") << "GENEALOGY_DB_PATH=/from/dotenv.sqlite3\n"
                                          "GENEALOGY_UPLOAD_DIR=/from/dotenv/uploads\n"
                                          "APP_SECRET=//door-7//\n"
                                          "GENEALOGY_INSTANCE=  PRODUCTION \n"
                                          "GEDCOM_SESSION_MAX_CONCURRENT=0\n"
                                          "LIST_GEMINI_MODELS_ON_STARTUP=True\n"
                                          "GENEALOGY_ADMIN_CODE=SHORT\n";

    const service::ServiceSettings s = service::read_service_settings();
    EXPECT_NE(s.db_path, std::filesystem::path("/from/dotenv.sqlite3"));
    EXPECT_EQ(s.db_path.filename(), "user_data.sqlite3");
    EXPECT_EQ(s.upload_dir, dir.path() / "real-uploads");
    // The slashes around the secret in .env are trimmed, and the mount prefix then adds exactly
    // one leading slash.
    EXPECT_EQ(s.app_secret, "door-7");
    EXPECT_EQ(s.mount_prefix(), "/door-7");
    EXPECT_TRUE(s.is_production());
    // A zero from .env, like the zero from the real environment for the worker count, is raised to
    // 1.
    EXPECT_EQ(s.gedcom_session_max_concurrent, 1);
    EXPECT_EQ(s.job_worker_count, 1);
    EXPECT_TRUE(s.list_gemini_models_on_startup);
    // This is the default limit, 500 × 1048576 bytes, because no variable sets it.
    EXPECT_EQ(s.max_upload_bytes, 524288000u);
    // "SHORT" has five characters; the accepted test code "ADMINCODE1" has ten.
    EXPECT_FALSE(s.admin_code_valid());
}

// An unset variable gives the default address, an empty value stays empty instead of falling back,
// and surrounding spaces are trimmed.
TEST(ServiceSettings, MapTileAddressDefaultsToOpenStreetMapAndMayBeEmptied) {
    servicetest::ScopedEnv env;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "https://tile.openstreetmap.org/{z}/{x}/{y}.png"},
        {"", ""},
        {"  http://127.0.0.1:9000/{z}/{x}/{y}.png ", "http://127.0.0.1:9000/{z}/{x}/{y}.png"},
    };
    // Each case overwrites the same variable, so no case depends on the one before it.
    for (const auto& [value, expected] : cases) {
        if (value)
            env.set("QUILLON_MAP_TILE_URL", *value);
        else
            env.unset("QUILLON_MAP_TILE_URL");
        EXPECT_EQ(service::read_service_settings_from_env({}).map_tile_url, expected)
            << value.value_or("(unset)");
    }
}

// Only "1", "yes" and "true" (trimmed, any case) turn the flag on; unset, empty, "0" and "no"
// leave it off.
TEST(ServiceSettings, StandInsOnlyWhenTheDemoLauncherSaysSo) {
    servicetest::ScopedEnv env;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", false},      {"0", false},  {"no", false},
        {"1", true},           {" TRUE ", true}, {"yes", true},
    };
    for (const auto& [value, expected] : cases) {
        if (value)
            env.set("QUILLON_STAND_INS", *value);
        else
            env.unset("QUILLON_STAND_INS");
        EXPECT_EQ(service::read_service_settings_from_env({}).stand_ins, expected)
            << value.value_or("(unset)");
    }
}

class AdminCodeTest : public servicetest::ServiceFixture {
  protected:
    // Left empty so no service is built with the valid code before the test picks its own.
    void SetUp() override {}
};

TEST_F(AdminCodeTest, MissingOrWrongLengthCodeStartsWithoutAnAdministrator) {
    for (const std::string code : {"", "NINECHARS", "ELEVENCHARS"}) {
        SCOPED_TRACE(code);
        // The tweak runs after temp_settings has set the valid code, so it replaces that code;
        // every build uses the same temporary folder and therefore the same store.
        build([&](service::ServiceSettings& s) { s.admin_code = code; });
        // Without an administrator the service still starts and answers public routes.
        EXPECT_EQ(call("GET", "/health").status, 200);
        EXPECT_FALSE(user_store::primary_admin_id(db()).has_value());
        EXPECT_EQ(call("GET", "/api/public-settings").status, 200);
    }
    // Rebuilding on the same store with the valid ten-character code creates the administrator, so
    // the earlier absence came from the code's length.
    build();
    EXPECT_TRUE(user_store::primary_admin_id(db()).has_value());
    EXPECT_TRUE(user_store::authenticate_account_code(db(), servicetest::ADMIN_CODE).has_value());
}

}  // namespace
