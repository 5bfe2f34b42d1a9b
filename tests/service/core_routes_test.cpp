// The public and bootstrap endpoints over in-process dispatch.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "service/test_env.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/usage.h"
#include "support/testdata.h"

namespace {

using servicetest::body_json;

// The fixture adds nothing to ServiceFixture; the tests use its temporary directory through dir,
// send requests in process with call, rebuild the service with changed settings through build, and
// reach the store through db and new_user.
class CoreRoutesTest : public servicetest::ServiceFixture {};

TEST_F(CoreRoutesTest, HealthAndLandingPage) {
    // The answer is compared with a whole JSON object, so any extra field besides status would
    // fail this check.
    EXPECT_EQ(body_json(call("GET", "/health")), (nlohmann::json{{"status", "ok"}}));

    // With no landing.html in the static folder, the root answers 200 with a plain text notice
    // rather than 404.
    auto fallback = call("GET", "/");
    EXPECT_EQ(fallback.status, 200);
    EXPECT_EQ(fallback.body,
              "Quillon — API server. The application is a desktop app; contact the administrator for the "
              "download.");

    // The page is written after the service has already answered the root, so the file is looked
    // up on each request rather than once when the service is built.
    std::ofstream(dir.path() / "static" / "landing.html") << "<h1>Quillon</h1>";
    auto landing = call("GET", "/");
    EXPECT_EQ(landing.body, "<h1>Quillon</h1>");
    // no-cache makes browsers check again before reusing a stored copy, so a replaced landing page
    // is not served stale.
    EXPECT_EQ(landing.header("Cache-Control"), "no-cache");
    EXPECT_NE(landing.content_type().find("text/html"), std::string::npos);
    EXPECT_EQ(call("GET", "/static/landing.html").body, "<h1>Quillon</h1>");
    // A path that climbs out of the static folder toward the database file gets 404, so static
    // serving stays inside its folder.
    EXPECT_EQ(call("GET", "/static/../user_data.sqlite3").status, 404);
}

// Browsers ask for /favicon.ico at the root of the site, also when the application lives under a
// secret prefix.
TEST_F(CoreRoutesTest, FaviconAtTheRoot) {
    // The real icon is read from a path relative to the test data folder, so the served body can
    // be compared byte for byte.
    const auto icon = testsupport::fixture("../../static/favicon.ico");
    // Each pass rebuilds the service, first with an empty secret and then with one, and in both
    // cases the icon must answer at the bare root path.
    for (const char* secret : {"", "s3cret"}) {
        build([&](service::ServiceSettings& s) { s.app_secret = secret; });
        // Before the copy the route answers 404 instead of some built-in icon.
        EXPECT_EQ(call("GET", "/favicon.ico").status, 404) << "no icon in the static folder: " << secret;
        std::filesystem::copy_file(icon, dir.path() / "static" / "favicon.ico",
                                   std::filesystem::copy_options::overwrite_existing);
        auto res = call("GET", "/favicon.ico");
        res.collect();
        EXPECT_EQ(res.status, 200) << secret;
        EXPECT_EQ(res.content_type(), "image/x-icon");
        EXPECT_EQ(res.body, core::read_file(icon));
        EXPECT_EQ(res.body.substr(0, 4), std::string("\0\0\1\0", 4)) << "an ICO header";
        // Removing the copy empties the folder again, so the next pass starts from the 404 case.
        std::filesystem::remove(dir.path() / "static" / "favicon.ico");
    }
}

TEST_F(CoreRoutesTest, DownloadsListVisibleRegularFilesByName) {
    const auto d = dir.path() / "downloads";
    std::ofstream(d / "Quillon-2.0.exe") << std::string(1234, 'x');
    std::ofstream(d / "Quillon-1.9.exe") << "ab";
    std::ofstream(d / ".hidden") << "secret";
    std::filesystem::create_directories(d / "folder");
    // Quillon-2.0.exe was written first, yet the listing puts 1.9 first, so entries are sorted by
    // name; the dot file and the folder are left out, and size_bytes is the byte length, 1234 and
    // 2.
    auto body = body_json(call("GET", "/api/downloads"));
    EXPECT_EQ(body, (nlohmann::json{{"files",
                                     {{{"name", "Quillon-1.9.exe"}, {"size_bytes", 2}},
                                      {{"name", "Quillon-2.0.exe"}, {"size_bytes", 1234}}}}}));
    EXPECT_EQ(call("GET", "/downloads/Quillon-1.9.exe").body, "ab");

    // With the whole downloads folder gone, the listing answers an empty array instead of an
    // error.
    std::filesystem::remove_all(d);
    EXPECT_EQ(body_json(call("GET", "/api/downloads")), (nlohmann::json{{"files", nlohmann::json::array()}}));
}

// The listing and the file answers follow one rule: what is listed is served, and nothing else.
TEST_F(CoreRoutesTest, DownloadsServeExactlyWhatTheyList) {
    namespace fs = std::filesystem;
    const auto d = dir.path() / "downloads";
    std::ofstream(d / "Quillon-2.0.exe") << "setup";
    std::ofstream(d / ".env") << "SECRET=1";
    std::ofstream(dir.path() / "outside.txt") << "private";
    fs::create_symlink(dir.path() / "outside.txt", d / "escape.txt");
    fs::create_symlink(d / "Quillon-2.0.exe", d / "latest.exe");
    fs::create_directories(d / "sub");
    std::ofstream(d / "sub" / "nested.exe") << "n";

    std::set<std::string> listed;
    const auto listing = body_json(call("GET", "/api/downloads"));
    for (const auto& f : listing["files"]) listed.insert(f["name"]);
    // escape.txt links to a file outside the folder and is left out, while latest.exe links to a
    // file inside it and is kept; sub and its nested file are not listed either.
    EXPECT_EQ(listed, (std::set<std::string>{"Quillon-2.0.exe", "latest.exe"}));
    // Every name, listed or not, is requested, and the expected status comes from the listing
    // itself, so a served name that is not listed, or a listed name that fails, breaks the test;
    // the encoded slash tries to leave the folder.
    for (const std::string name : {"Quillon-2.0.exe", "latest.exe", ".env", "escape.txt", "sub/nested.exe",
                                   "sub", "..%2Foutside.txt", "missing.exe"}) {
        SCOPED_TRACE(name);
        const auto res = call("GET", "/downloads/" + name);
        EXPECT_EQ(res.status, listed.count(name) ? 200 : 404);
        if (listed.count(name)) {
            // Both listed names answer with the same bytes, because latest.exe links to
            // Quillon-2.0.exe.
            EXPECT_EQ(res.body, "setup");
        }
    }
}

TEST_F(CoreRoutesTest, PublicSettingsAndClientConfiguration) {
    // The banner flag stored as "On" reads back as true, while the general AI flag stored as
    // "true" stays off below, so the two settings are parsed by different rules.
    user_store::set_app_setting(db(), "maintenance_banner_enabled", "On");
    // The stored version has spaces around it, and /api/config returns it trimmed to "2.1.0".
    user_store::set_app_setting(db(), "latest_app_version", " 2.1.0 ");
    user_store::set_app_setting(db(), "general_ai_endpoints_enabled", "true");  // only "1" enables
    auto settings = body_json(call("GET", "/api/public-settings"));
    EXPECT_EQ(settings["maintenance_banner_enabled"], true);
    // Settings that were never stored come back with defaults: false for the lockout and the
    // default step 1 message.
    EXPECT_EQ(settings["lockout_non_admins_enabled"], false);
    EXPECT_EQ(settings["step1_banner_message"], user_store::DEFAULT_STEP1_BANNER_MESSAGE);

    auto config = body_json(call("GET", "/api/config"));
    // The config answer embeds the public settings object unchanged under banners.
    EXPECT_EQ(config["banners"], settings);
    EXPECT_EQ(config["latest_app_version"], "2.1.0");
    // An unset minimum version is an empty string, not null.
    EXPECT_EQ(config["min_app_version"], "");
    EXPECT_EQ(config["webapp_retired"], false);
    EXPECT_EQ(config["tier_labels"].size(), 16u);
    EXPECT_EQ(config["tier_labels"]["multi-agents-standard"], "Careful Search");
    EXPECT_EQ(config["general_ai"]["enabled"], false);
    EXPECT_EQ(config["general_ai"]["aliases"],
              (nlohmann::json{"claude-fast", "claude-smart", "gemini-fast", "gemini-smart", "openai-fast",
                              "openai-smart"}));
    // The call limit and prompt size are sent even while general AI is disabled.
    EXPECT_EQ(config["general_ai"]["calls_per_minute"], 6);
    EXPECT_EQ(config["general_ai"]["max_prompt_chars"], 60000);
    // server_time must be a JSON floating point number, not an integer.
    EXPECT_TRUE(config["server_time"].is_number_float());
    EXPECT_EQ(config["stand_ins"], false);
}

// The page reads from the public configuration that the answers are canned samples.
TEST_F(CoreRoutesTest, ConfigurationSaysWhenTheServiceRunsAgainstTheStandIns) {
    // Rebuilding with stand_ins set in ServiceSettings turns the stand_ins field of /api/config to
    // true; the previous test shows it false by default.
    build([](service::ServiceSettings& s) { s.stand_ins = true; });
    EXPECT_EQ(body_json(call("GET", "/api/config"))["stand_ins"], true);
}

TEST_F(CoreRoutesTest, EveryAnswerCarriesTheContentSecurityPolicyAndNosniff) {
    std::ofstream(dir.path() / "static" / "landing.html") << "<h1>Quillon</h1>";
    std::ofstream(dir.path() / "static" / "app.js") << "export {};";
    std::ofstream(dir.path() / "static" / "favicon.ico") << "icon";
    // The policy is read from the landing page once and then used as the expected header on every
    // other answer, including the 404 for an unknown path.
    const std::string policy = call("GET", "/").header("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
    EXPECT_NE(policy.find("img-src 'self' data: https://tile.openstreetmap.org;"), std::string::npos)
        << policy;
    // The outer application's own answers (health, the icon) included.
    for (const char* path :
         {"/", "/static/app.js", "/api/config", "/api/session", "/no/such/page", "/health", "/favicon.ico"}) {
        const http::Response res = call("GET", path);
        EXPECT_EQ(res.header("Content-Security-Policy"), policy) << path;
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << path;
    }
    // A POST to a route that other tests call with GET still carries nosniff, whatever status it
    // gets.
    EXPECT_EQ(call("POST", "/api/account/model-cost-averages").header("X-Content-Type-Options"), "nosniff");
    // Default settings give this tile address, and it matches the img-src origin checked above.
    EXPECT_EQ(body_json(call("GET", "/api/config"))["map_tile_url"],
              "https://tile.openstreetmap.org/{z}/{x}/{y}.png");

    // Images may come from the tile server's origin only; an address a policy cannot name adds none.
    const std::pair<std::string, std::string> tiles[] = {
        {"http://127.0.0.1:8123/tiles/{z}/{x}/{y}.png", "img-src 'self' data: http://127.0.0.1:8123;"},
        {"https://{s}.tiles.example.org/{z}/{x}/{y}.png",
         "img-src 'self' data: https://*.tiles.example.org;"},
        {"", "img-src 'self' data:;"},
        {"ftp://tiles.example.org/{z}/{x}/{y}.png", "img-src 'self' data:;"},
        {"https://a.example.org; script-src *", "img-src 'self' data:;"},
        {"https:///{z}/{x}/{y}.png", "img-src 'self' data:;"},
    };
    // The cases show the rule: a port is kept, a {s} host part becomes *, and an empty URL, a
    // scheme other than http or https, a URL with a semicolon, or an empty host adds no origin.
    for (const auto& [url, expected] : tiles) {
        // A default ServiceSettings with only the tile URL changed is enough, so
        // content_security_policy works from the settings alone without a running service.
        service::ServiceSettings s;
        s.map_tile_url = url;
        EXPECT_NE(service::content_security_policy(s).find(expected), std::string::npos)
            << url << " → " << service::content_security_policy(s);
    }
}

TEST_F(CoreRoutesTest, IssuesAndWorkflowsNeedNoSignIn) {
    auto issues = body_json(call("GET", "/api/issues"));
    // ASSERT stops the test before issues[37] is read when the count differs.
    ASSERT_EQ(issues.size(), 38u);
    // Each issue is an id and value pair, with the id in upper case and the value in lower case.
    EXPECT_EQ(issues[0], (nlohmann::json{{"id", "DEAD_END"}, {"value", "dead_end"}}));
    EXPECT_EQ(issues[37], (nlohmann::json{{"id", "TRACK_MIGRATION"}, {"value", "track_migration"}}));
    auto workflows = body_json(call("GET", "/api/workflows"));
    ASSERT_EQ(workflows.size(), 11u);
    EXPECT_TRUE(workflows[0].contains("label"));
    // The public workflow list includes label but leaves out brief.
    EXPECT_FALSE(workflows[0].contains("brief"));
}

TEST_F(CoreRoutesTest, SessionPollsWriteOneResumeRowAnHour) {
    auto [user, token] = new_user("Ada");
    // resume_rows counts this user's usage_runs rows with entry_mode session_resume, reading them
    // straight from the database.
    auto resume_rows = [&] {
        user_store::Connection conn(db());
        return *conn.query_int64(
            "SELECT COUNT(*) FROM usage_runs WHERE entry_mode = 'session_resume' AND user_id = ?", user.id);
    };
    for (int i = 0; i < 3; ++i) {
        auto body = body_json(call("GET", "/api/session", "", servicetest::bearer(token)));
        EXPECT_EQ(body["authenticated"], true);
        EXPECT_EQ(body["user"]["name"], "Ada");
        // A new user starts with 10 prompts and 5 middle tier prompts left for the day.
        EXPECT_EQ(body["user"]["prompts_remaining_today"], 10);
        EXPECT_EQ(body["user"]["middle_prompts_remaining_today"], 5);
        EXPECT_EQ(body["user"]["general_ai_spent_today_usd"], 0.0);
    }
    // Three polls in quick succession leave a single resume row, so later polls within the hour
    // add none.
    EXPECT_EQ(resume_rows(), 1);
}

TEST_F(CoreRoutesTest, PayloadCountsTodaysRunsPerTier) {
    auto [user, token] = new_user("Ada");
    user_store::create_usage_run(db(), user.id, "research", "w", "W", "claude-enhanced", "", "q");
    user_store::create_usage_run(db(), user.id, "research", "w", "W", "gemini-2.5-flash", "", "q");
    user_store::create_usage_run(db(), user.id, "research", "w", "W", "gemini-2.5-flash", "", "q");
    user_store::record_general_ai_call(db(), user.id, "claude", "claude-fast", "m", "f", "completed", 1, 1,
                                       0.0123456789);
    auto u = body_json(call("GET", "/api/session", "", servicetest::bearer(token)))["user"];
    // Of the three runs, the two on the same model count toward prompts_used_today (10 minus 2
    // leaves 8), and the other one counts toward the middle tier.
    EXPECT_EQ(u["prompts_used_today"], 2);
    EXPECT_EQ(u["prompts_remaining_today"], 8);
    EXPECT_EQ(u["middle_prompts_used_today"], 1);
    EXPECT_EQ(u["advanced_prompts_used_today"], 0);
    EXPECT_EQ(u["advanced_prompts_remaining_today"], 2);
    // The stored cost 0.0123456789 comes back as 0.012346, rounded to six decimals.
    EXPECT_DOUBLE_EQ(u["general_ai_spent_today_usd"].get<double>(), 0.012346);
}

TEST_F(CoreRoutesTest, ModelCostAveragesOfTheSignedInUser) {
    auto [user, token] = new_user("Ada");
    const auto run =
        user_store::create_usage_run(db(), user.id, "research", "w", "W", "claude-enhanced", "", "q");
    // The run's usage JSON carries estimated_cost_usd 0.5, so one completed run gives an average
    // of 0.5 over a run_count of 1.
    user_store::update_usage_run(db(), run, "phase1", "completed", "completed",
                                 nlohmann::json{{"prompt_tokens", 10},
                                                {"completion_tokens", 5},
                                                {"estimated_cost_usd", 0.5},
                                                {"models", nlohmann::json::array()}});
    auto body = body_json(call("GET", "/api/account/model-cost-averages", "", servicetest::bearer(token)));
    ASSERT_TRUE(body["averages"].contains("claude-enhanced"));
    EXPECT_DOUBLE_EQ(body["averages"]["claude-enhanced"]["avg_cost_usd"].get<double>(), 0.5);
    EXPECT_EQ(body["averages"]["claude-enhanced"]["run_count"], 1);
    // Without a bearer token the same route answers 401.
    EXPECT_EQ(call("GET", "/api/account/model-cost-averages").status, 401);
}

TEST_F(CoreRoutesTest, RepositoryReferenceAnswers304ToItsTag) {
    auto [user, token] = new_user("Ada");
    auto get = [&](const std::string& tag) {
        http::Headers h = servicetest::bearer(token);
        if (!tag.empty()) h.emplace("If-None-Match", tag);
        return call("GET", "/api/database-reference", "", h);
    };
    auto empty = get("");
    // With no reference file the answer is an empty pairs list rather than an error.
    EXPECT_EQ(body_json(empty), (nlohmann::json{{"pairs", nlohmann::json::array()}}));
    EXPECT_EQ(get("").status, 200) << "no tag without a file, so nothing to match";

    std::filesystem::create_directories(dir.path() / "prompts");
    const auto file = dir.path() / "prompts" / "database_reference.txt";
    // The table's header and separator rows are skipped, leaving one name and URL pair.
    std::ofstream(file) << "| Name | URL |\n|---|---|\n| FamilySearch | https://www.familysearch.org |\n";
    auto first = get("");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(
        body_json(first)["pairs"],
        nlohmann::json::array({nlohmann::json::array({"FamilySearch", "https://www.familysearch.org"})}));
    const std::string tag = first.header("ETag");
    // The tag starts with W/", which marks it as a weak tag.
    EXPECT_EQ(tag.rfind("W/\"", 0), 0u);
    EXPECT_EQ(first.header("Cache-Control"), "private, max-age=86400");

    // Sending the tag back as If-None-Match gets 304 with an empty body, yet the ETag and
    // Cache-Control headers are repeated.
    auto again = get(tag);
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("ETag"), tag);
    EXPECT_EQ(again.header("Cache-Control"), "private, max-age=86400");

    std::ofstream(file, std::ios::app) << "| Archives | https://archives.example |\n";
    // Besides the appended row, the write time is moved 10 seconds ahead, so the file differs from
    // the tagged one in both contents and time; the old tag then gets a full 200 with two pairs.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(10));
    auto changed = get(tag);
    EXPECT_EQ(changed.status, 200);
    EXPECT_NE(changed.header("ETag"), tag);
    EXPECT_EQ(body_json(changed)["pairs"].size(), 2u);
    EXPECT_EQ(call("GET", "/api/database-reference").status, 401);
}

}  // namespace
