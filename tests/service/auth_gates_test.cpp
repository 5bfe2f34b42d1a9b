// The request gates over in-process dispatch: token resolution, the beta refusal, the desktop-only
// and lock-out gates, administrator routes, shared basic authentication and the secret prefix.
#include "service/auth.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "service/test_env.h"
#include "store/settings.h"

namespace {

using servicetest::body_json;
using servicetest::detail;

// Adds nothing to ServiceFixture; each test drives the service through its helpers, and `build`
// replaces the service with freshly changed settings.
class GateTest : public servicetest::ServiceFixture {};

// The detail a work endpoint answers with when there is no uploaded tree. A 404 carrying it shows
// that the request got past every gate and reached the endpoint.
const char* const GONE =
    "Your uploaded family tree is no longer available — it may have timed out after 30 minutes of "
    "inactivity, or "
    "another upload replaced it. Please upload the GEDCOM again.";

TEST_F(GateTest, TokenComesFromTheHeaderBeforeTheCookie) {
    auto [user, token] = new_user("Ada");
    struct Case {
        const char* what;
        http::Headers headers;
        int status;
        std::string detail;
    };
    // The rules these cases pin down: an Authorization header with the Bearer scheme (any case,
    // padding trimmed) decides alone, even when its token is bad. A blank bearer counts as no
    // header, so the cookie is used. The Basic scheme never yields a token.
    const std::vector<Case> cases = {
        {"cookie only", {{"Cookie", "tesselwood_session=" + token}}, 200, ""},
        {"bearer only", {{"Authorization", "Bearer " + token}}, 200, ""},
        {"lower-case scheme, padded", {{"Authorization", "bearer   " + token + "  "}}, 200, ""},
        {"header wins over a bad cookie",
         {{"Authorization", "Bearer " + token}, {"Cookie", "tesselwood_session=nonsense"}},
         200,
         ""},
        {"header wins over a good cookie",
         {{"Authorization", "Bearer nonsense"}, {"Cookie", "tesselwood_session=" + token}},
         401,
         "Account session is invalid or expired."},
        {"blank bearer falls back to the cookie",
         {{"Authorization", "Bearer    "}, {"Cookie", "tesselwood_session=" + token}},
         200,
         ""},
        {"nothing", {}, 401, "Account login required."},
        {"basic scheme is no token", {{"Authorization", "Basic " + token}}, 401, "Account login required."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = call("GET", "/api/account/model-cost-averages", "", c.headers);
        EXPECT_EQ(res.status, c.status);
        // Accepted cases expect an empty detail, so only refusals have their text compared.
        if (!c.detail.empty()) {
            EXPECT_EQ(detail(res), c.detail);
        }
    }
}

TEST_F(GateTest, BetaAccountsAreRefusedOnProductionOnly) {
    // The instance is lower-cased and trimmed before it is stored, so " Production " becomes
    // "production", the only one of the three that refuses beta accounts.
    for (const std::string instance : {"", "staging", " Production "}) {
        SCOPED_TRACE(instance);
        build([&](service::ServiceSettings& s) {
            s.instance = std::string(core::utf8::trim(core::utf8::ascii_lower(instance)));
        });
        // A fresh beta user per pass, since `build` rebuilt the service for the new instance.
        auto [beta, token] = new_user("Beta " + instance, /*is_beta=*/true);
        auto res = call("GET", "/api/account/model-cost-averages", "", servicetest::bearer(token));
        // The session endpoint never refuses: the interface needs it to explain the refusal.
        auto session = call("GET", "/api/session", "", servicetest::bearer(token));
        EXPECT_EQ(session.status, 200);
        EXPECT_EQ(body_json(session)["authenticated"], true);
        // Compares the raw loop value, not the normalised one stored in the settings.
        if (instance == " Production ") {
            EXPECT_EQ(res.status, 403);
            // rfind(text, 0) == 0 is a prefix test: only the start of the refusal text is fixed.
            EXPECT_EQ(detail(res).rfind("This code belongs to the beta testing programme", 0), 0u);
        } else {
            EXPECT_EQ(res.status, 200);
        }
    }
}

TEST_F(GateTest, AdministratorFlaggedBetaIsNeverRefused) {
    build([](service::ServiceSettings& s) { s.instance = "production"; });
    user_store::User u;
    u.is_beta = true;
    u.is_admin = true;
    // On a production instance the administrator flag outweighs the beta flag. Clearing it makes
    // the same user throw an HttpError.
    EXPECT_NO_THROW(service::check_beta_refusal(u, ctx()));
    u.is_admin = false;
    EXPECT_THROW(service::check_beta_refusal(u, ctx()), core::HttpError);
}

TEST_F(GateTest, RetiredWebVersionLetsDesktopAndAdministratorsThrough) {
    auto [user, token] = new_user("Ada");
    const std::string admin = admin_token();
    user_store::set_app_setting(db(), "webapp_retired", "1");
    auto work = [&](http::Headers h) { return call("POST", "/api/get_person_details", "{}", std::move(h)); };

    // A browser with only a session cookie gets the retirement refusal.
    auto browser = work(servicetest::cookie(token));
    EXPECT_EQ(browser.status, 403);
    EXPECT_EQ(
        detail(browser).rfind("The web version has been retired. Please use the desktop app instead — your "
                              "account code works there unchanged.",
                              0),
        0u);
    // Any non-blank X-Desktop-Client value passes the gate, so the request reaches the endpoint's
    // own 404.
    auto desktop = work({{"Cookie", "tesselwood_session=" + token}, {"X-Desktop-Client", "0.9.1"}});
    EXPECT_EQ(desktop.status, 404);
    EXPECT_EQ(detail(desktop), GONE);
    // A whitespace-only desktop header counts as absent.
    EXPECT_EQ(work({{"Cookie", "tesselwood_session=" + token}, {"X-Desktop-Client", "  "}}).status, 403);
    // An administrator's bearer token passes without the desktop header.
    EXPECT_EQ(work(servicetest::bearer(admin)).status, 404);
    // Endpoints that start no work stay open.
    EXPECT_EQ(call("GET", "/api/account/model-cost-averages", "", servicetest::cookie(token)).status, 200);

    // The setting "0" turns the retirement gate off again.
    user_store::set_app_setting(db(), "webapp_retired", "0");
    EXPECT_EQ(work(servicetest::cookie(token)).status, 404);
}

TEST_F(GateTest, LockoutAnswers503WithTheMaintenanceText) {
    auto [user, token] = new_user("Ada");
    const std::string admin = admin_token();
    // "yes" switches the lock-out on, so the setting is not read only as "1".
    user_store::set_app_setting(db(), "lockout_non_admins_enabled", "yes");
    auto work = [&](const std::string& t) {
        return call("POST", "/api/get_person_details", "{}", servicetest::bearer(t));
    };

    // An empty banner falls back to the stock maintenance text.
    user_store::set_app_setting(db(), "maintenance_banner_message", "");
    auto res = work(token);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(detail(res), "The app is temporarily unavailable. Please check back later.");

    // The banner is trimmed before it becomes the 503 detail.
    user_store::set_app_setting(db(), "maintenance_banner_message", "  Back at noon.  ");
    EXPECT_EQ(detail(work(token)), "Back at noon.");
    // Administrators are not locked out, so their request reaches the endpoint's 404.
    EXPECT_EQ(work(admin).status, 404);

    user_store::set_app_setting(db(), "lockout_non_admins_enabled", "0");
    EXPECT_EQ(work(token).status, 404);
}

TEST_F(GateTest, AdministratorSettingsNeedAnAdministrator) {
    auto [user, token] = new_user("Ada");
    const std::string admin = admin_token();
    // A non-administrator gets 403, and the setting is left unchanged.
    auto res = call("POST", "/api/admin/webapp-retired", R"({"enabled": true})", servicetest::bearer(token));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(detail(res), "Admin access required.");
    EXPECT_FALSE(user_store::get_webapp_retired(db()));

    res = call("POST", "/api/admin/webapp-retired", R"({"enabled": true})", servicetest::bearer(admin));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body_json(res), (nlohmann::json{{"success", true}, {"webapp_retired", true}}));
    EXPECT_TRUE(user_store::get_webapp_retired(db()));
    // A value that is not a boolean is rejected with 422 rather than coerced.
    EXPECT_EQ(call("POST", "/api/admin/webapp-retired", R"({"enabled": "maybe"})", servicetest::bearer(admin))
                  .status,
              422);

    // Forty sevens padded with two spaces on each side. The endpoint trims them and cuts the
    // result to 32 characters, and the public config route shows the same stored value.
    const std::string long_version = "  " + std::string(40, '7') + "  ";
    res = call("POST", "/api/admin/config/min-app-version", nlohmann::json{{"version", long_version}}.dump(),
               servicetest::bearer(admin));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body_json(res)["min_app_version"], std::string(32, '7'));
    EXPECT_EQ(body_json(call("GET", "/api/config"))["min_app_version"], std::string(32, '7'));
}

// A non-ASCII password makes the credential check depend on decoding the pair as UTF-8.
class BasicAuthTest : public servicetest::ServiceFixture {
  protected:
    void SetUp() override {
        build([](service::ServiceSettings& s) {
            s.basic_username = "family";
            s.basic_password = "pässword";
        });
    }
};

TEST_F(BasicAuthTest, GuardsTheWebApplicationButNotHealth) {
    // The health route stays open even when basic authentication is configured.
    EXPECT_EQ(call("GET", "/health").status, 200);
    struct Case {
        const char* what;
        std::string header;
        int status;
    };
    // The scheme matches in any case, but the username is compared exactly ("familY" fails). The
    // "not utf-8" entry encodes a single Latin-1 byte for ä, which is not valid UTF-8, so it is
    // refused.
    const std::vector<Case> cases = {
        {"none", "", 401},
        {"right pair", "Basic " + core::base64_encode("family:pässword"), 200},
        {"scheme in any case", "basic " + core::base64_encode("family:pässword"), 200},
        {"wrong password", "Basic " + core::base64_encode("family:password"), 401},
        {"wrong user", "Basic " + core::base64_encode("familY:pässword"), 401},
        {"no colon", "Basic " + core::base64_encode("familypässword"), 401},
        {"not base64", "Basic !!!***", 401},
        {"not utf-8", "Basic " + core::base64_encode("family:p\xE4ssword"), 401},
        {"bearer instead", "Bearer abc", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Headers h;
        // An empty header string in a case means no Authorization header is sent at all.
        if (!c.header.empty()) h.emplace("Authorization", c.header);
        auto res = call("GET", "/api/config", "", h);
        EXPECT_EQ(res.status, c.status);
        // Every refusal carries the Basic challenge and has an empty body.
        if (c.status == 401) {
            EXPECT_EQ(res.header("WWW-Authenticate"), "Basic realm=\"Quillon\"");
            EXPECT_EQ(res.body, "");
        }
    }
}

TEST_F(GateTest, SecretPrefixHidesEverythingButTheOuterRoutes) {
    // With an app secret set, the API is only reached under "/hidden-door". The outer "/" and
    // "/health" answer without it.
    build([](service::ServiceSettings& s) { s.app_secret = "hidden-door"; });
    EXPECT_EQ(call("GET", "/health").status, 200);
    auto root = call("GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(body_json(root), (nlohmann::json{{"status", "ok"}, {"message", "Harrowgate is running."}}));
    EXPECT_EQ(call("GET", "/api/config").status, 404);
    EXPECT_EQ(call("GET", "/api/session").status, 404);
    // Health is served only at the outer level, so "/hidden-door/health" is 404. The prefix must
    // match a whole path segment, which is why "/hidden-doorx" is also 404.
    EXPECT_EQ(call("GET", "/hidden-door/api/config").status, 200);
    EXPECT_EQ(call("GET", "/hidden-door/health").status, 404);
    EXPECT_EQ(call("GET", "/hidden-doorx/api/config").status, 404);
}

}  // namespace
