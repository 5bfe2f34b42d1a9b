// The administrators' console endpoints over in-process dispatch: access rules, settings, accounts,
// news, releases, the model matrix, backup and restore, and the beta programme's queues (with mail
// going to the fake Postmark).
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/zip.h"
#include "service/context.h"
#include "service/test_env.h"
#include "store/backup.h"
#include "store/beta_issues.h"
#include "store/beta_signups.h"
#include "store/db.h"
#include "store/feedback.h"
#include "store/jobs.h"
#include "store/news.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/fake_postmark.h"

namespace {

using nlohmann::json;
using servicetest::bearer;
using servicetest::body_json;
using servicetest::detail;

// Multipart boundary shared by restore_body and the Content-Type header set in restore(); the two
// must match or the server cannot split the body into its parts.
constexpr const char* BOUNDARY = "----quillonrestore";

// Builds a multipart/form-data body with a "file" part holding the ZIP bytes, an optional
// "confirm_other_instance" text field, and the closing delimiter. An empty confirm leaves the
// field out entirely, so a test can see the refusal a restore gets without it.
std::string restore_body(const std::string& file, const std::string& confirm = "") {
    std::string b = std::string("--") + BOUNDARY +
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.zip\"\r\n"
                    "Content-Type: application/zip\r\n\r\n" +
                    file + "\r\n";
    // Only a non-empty confirmation adds the second part; an empty one is the same as never
    // sending the field.
    if (!confirm.empty()) {
        b += std::string("--") + BOUNDARY +
             "\r\nContent-Disposition: form-data; name=\"confirm_other_instance\"\r\n\r\n" + confirm + "\r\n";
    }
    // The final delimiter carries a trailing "--", which marks the end of the whole body rather
    // than the start of another part.
    return b + "--" + BOUNDARY + "--\r\n";
}

// Gives each test a running service, a fake mail endpoint and a fresh administrator token. It also
// provides helpers that send admin requests, restore uploads and build ZIPs, snapshot databases,
// count rows and try sign-ins.
class AdminTest : public servicetest::ServiceFixture {
  protected:
    // The variables are set before ServiceFixture::SetUp builds the service, so the service reads
    // them at startup. The admin token is taken last because it needs the built service.
    void SetUp() override {
        // Points the keys file at a path inside the test folder that this fixture never writes.
        env.set("QUILLON_KEYS_FILE", (dir.path() / "no-keys.txt").string());
        // All mail goes to the in-process fake, so tests can count messages and attempts without
        // sending anything out.
        env.set("QUILLON_POSTMARK_BASE_URL", postmark.base_url());
        env.set("POSTMARK_SERVER_TOKEN", postmark.server_token());
        env.set("EMAIL_FROM_ADDRESS", "codes@larkmoor.test");
        // Removed so a value from the surrounding shell cannot reach the service the tests build.
        env.unset("GENEALOGY_INSTANCE");
        ServiceFixture::SetUp();
        admin = admin_token();
    }
    // A null body is sent as an empty string, not the text "null", so GET and DELETE calls go out
    // with no body.
    http::Response as_admin(const std::string& method, const std::string& path, const json& body = nullptr) {
        return call(method, path, body.is_null() ? "" : body.dump(), bearer(admin));
    }
    // Uses the same BOUNDARY in the Content-Type header as restore_body uses in the body.
    http::Response restore(const std::string& file, const std::string& confirm = "") {
        http::Headers h = bearer(admin);
        h.emplace("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
        return call("POST", "/api/admin/restore", restore_body(file, confirm), h);
    }
    // Always writes to the same made.zip in the test folder, so each call overwrites the last one.
    // Callers keep the returned bytes, not the file.
    std::string zip_of(const std::vector<core::zip::Member>& members) {
        const auto path = dir.path() / "made.zip";
        core::zip::write_archive(path, members);
        return core::read_file(path);
    }
    // The whole database as one file's bytes (a live file keeps recent pages in its -wal).
    std::string single_file(const std::string& path) {
        // The copy's name is the source file name plus ".copy", so snapshots of different stores
        // do not overwrite one another.
        const auto copy = dir.path() / (std::filesystem::path(path).filename().string() + ".copy");
        user_store::snapshot_store(path, copy);
        return core::read_file(copy);
    }
    // The table name is pasted into the SQL as is; only literal names from these tests are passed.
    int count(const std::string& table) {
        user_store::Connection c(db());
        // COUNT(*) always returns one row, so dereferencing the optional result is sound here.
        return static_cast<int>(*c.query_int64("SELECT COUNT(*) FROM " + table));
    }
    // Signs in with no bearer token; any status other than 200 counts as failure.
    bool code_signs_in(const std::string& code) {
        return call("POST", "/api/account/login", json{{"account_code", code}}.dump()).status == 200;
    }

    servicetest::ScopedEnv env;
    testsupport::FakePostmark postmark;
    // Bearer token of the configured administrator. It is fetched again after a test rebuilds the
    // service.
    std::string admin;
};

// Each console route must answer 401 with no token and 403 with an ordinary user's token.
TEST_F(AdminTest, EveryConsoleRouteRefusesAnonymousAndNonAdministrators) {
    // Ada is the only non-administrator, so the service holds exactly two accounts from here on.
    auto [ada, token] = new_user("Ada");
    struct Route {
        const char* method;
        const char* path;
    };
    // Ids such as 2, 1 and r1 need not exist: the authorisation gate must answer before any lookup
    // or validation runs.
    const Route routes[] = {
        {"GET", "/api/admin/dashboard"},
        {"PATCH", "/api/admin/settings"},
        {"POST", "/api/admin/ai-options/reset"},
        {"GET", "/api/admin/users"},
        {"POST", "/api/admin/users"},
        {"PATCH", "/api/admin/users/2"},
        {"POST", "/api/admin/users/2/resend-code"},
        {"DELETE", "/api/admin/users/2"},
        {"POST", "/api/admin/users/2/reset-stats"},
        {"POST", "/api/admin/reset-usage-stats"},
        {"POST", "/api/admin/users/bulk-set-active"},
        {"GET", "/api/admin/usage-runs"},
        {"DELETE", "/api/admin/usage-history"},
        {"DELETE", "/api/admin/usage-history/r1"},
        {"GET", "/api/admin/reports/r1"},
        {"GET", "/api/admin/tier-models"},
        {"GET", "/api/admin/models/openai"},
        {"GET", "/api/admin/news"},
        {"POST", "/api/admin/news"},
        {"PATCH", "/api/admin/news/1"},
        {"DELETE", "/api/admin/news/1"},
        {"GET", "/api/admin/releases"},
        {"POST", "/api/admin/releases"},
        {"DELETE", "/api/admin/releases/1"},
        {"GET", "/api/admin/backup"},
        {"POST", "/api/admin/restore"},
        {"GET", "/api/admin/beta-signups"},
        {"POST", "/api/admin/beta-signups/1/approve"},
        {"POST", "/api/admin/beta-signups/1/resend"},
        {"POST", "/api/admin/beta-signups/1/decline"},
        {"POST", "/api/admin/beta-signups/1/status"},
        {"GET", "/api/admin/beta-issues"},
        {"POST", "/api/admin/beta-issues/1/status"},
        {"DELETE", "/api/admin/beta-issues/1"},
        {"GET", "/api/admin/feature-feedback"},
        {"POST", "/api/admin/feature-feedback/1/promote"},
        {"POST", "/api/admin/feature-feedback/1/status"},
        {"GET", "/api/admin/research_feedback"},
        {"PATCH", "/api/admin/research_feedback/1"},
    };
    // Bodies valid for every declared route, so the gate (not validation) answers.
    const std::string body = json{{"name", "X"}, {"is_active", true}, {"version", "1"}}.dump();
    for (const Route& r : routes) {
        // Only GET and DELETE go out without a body; every other method gets the shared JSON body.
        const bool has_body = std::string(r.method) != "GET" && std::string(r.method) != "DELETE";
        EXPECT_EQ(call(r.method, r.path, has_body ? body : "").status, 401) << r.method << " " << r.path;
        EXPECT_EQ(call(r.method, r.path, has_body ? body : "", bearer(token)).status, 403)
            << r.method << " " << r.path;
    }
    // Two accounts means the administrator and Ada. The POST to /api/admin/users with name "X" was
    // refused at the gate and created nobody.
    EXPECT_EQ(count("users"), 2);  // nothing was created on the way
}

TEST_F(AdminTest, SettingsPatchWritesOnlyTheFieldsSent) {
    // Spaces are added around the message so the later check can show it is trimmed before being
    // stored.
    as_admin("PATCH", "/api/admin/settings",
             {{"maintenance_banner_message", " Down at noon "}, {"maintenance_banner_enabled", true}});
    // Taken before the second PATCH so the test can show that a field not sent keeps its stored
    // value.
    const std::string before = user_store::get_app_setting(db(), "step1_banner_message");

    auto res = as_admin("PATCH", "/api/admin/settings", {{"download_url", " https://example.org/get "}});
    ASSERT_EQ(res.status, 200);
    const json s = body_json(res)["settings"];
    // The response always holds the full set of 9 settings, not just the keys in the request.
    EXPECT_EQ(s.size(), 9u);
    EXPECT_EQ(s["download_url"], "https://example.org/get");
    // The message set by the earlier PATCH survives, trimmed, even though this request did not
    // send it.
    EXPECT_EQ(s["maintenance_banner_message"], "Down at noon");
    EXPECT_EQ(s["maintenance_banner_enabled"], true);
    EXPECT_EQ(s["lockout_non_admins_enabled"], false);
    EXPECT_EQ(user_store::get_app_setting(db(), "step1_banner_message"), before);
    // The disabled-user message was never set in this test, yet it comes back non-empty, so a
    // default text stands in for it.
    EXPECT_FALSE(s["disabled_user_message"].get<std::string>().empty());

    as_admin("PATCH", "/api/admin/settings", {{"maintenance_banner_enabled", false}});
    // A false flag is stored as the string "0".
    EXPECT_EQ(user_store::get_app_setting(db(), "maintenance_banner_enabled"), "0");
    // Sending only the flag leaves the stored message as it was.
    EXPECT_EQ(user_store::get_app_setting(db(), "maintenance_banner_message"), "Down at noon");
}

TEST_F(AdminTest, AccountsCreateUpdateAndResend) {
    // A bad address is refused before anything is stored.
    auto bad = as_admin("POST", "/api/admin/users", {{"name", "Bo"}, {"email", "bo@@example"}});
    // The malformed address gets 400, and the postmark checks that follow see exactly one message,
    // so the refusal sent no mail.
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(detail(bad).find("A full address looks like"), std::string::npos);

    auto made = as_admin(
        "POST", "/api/admin/users",
        {{"name", "Cleo"}, {"email", "cleo@example.org"}, {"daily_prompt_limit", 7}, {"is_beta", true}});
    // Creating an account with an address mails its code straight away. The single message in the
    // fake is that mail.
    ASSERT_EQ(made.status, 200);
    const json created = body_json(made);
    EXPECT_EQ(created["email_sent"], true);
    ASSERT_EQ(postmark.messages().size(), 1u);
    EXPECT_EQ(postmark.messages()[0].to, "cleo@example.org");
    // The new account's id comes from the response; all later per-account paths are built from it.
    const std::int64_t id = created["user"]["id"];
    const std::string path = "/api/admin/users/" + std::to_string(id);

    // A PATCH with only a name is the whole account with defaults: quotas back to 10/5/2, enabled.
    as_admin("PATCH", path,
             {{"name", "Cleo"},
              {"email", "cleo@example.org"},
              {"is_active", false},
              {"middle_daily_prompt_limit", 1}});
    // The previous PATCH made the account inactive and set the middle limit to 1. This one sends
    // only a name, and the checks show every omitted field goes back to its default. The email is
    // cleared to an empty string rather than kept.
    auto patched = as_admin("PATCH", path, {{"name", "Cleo B."}});
    ASSERT_EQ(patched.status, 200);
    const json u = body_json(patched)["user"];
    EXPECT_EQ(u["name"], "Cleo B.");
    EXPECT_EQ(u["daily_prompt_limit"], 10);
    EXPECT_EQ(u["middle_daily_prompt_limit"], 5);
    EXPECT_EQ(u["advanced_daily_prompt_limit"], 2);
    EXPECT_EQ(u["is_active"], true);
    EXPECT_EQ(u["email"], "");

    // The account now has no address (cleared above), so resending is refused with 400, not 404.
    auto no_address = as_admin("POST", path + "/resend-code");
    EXPECT_EQ(no_address.status, 400);
    EXPECT_EQ(detail(no_address),
              "That account has no email address. Add one with Edit, then send the code again.");
    // An id with no account gives 404.
    EXPECT_EQ(as_admin("POST", "/api/admin/users/99999/resend-code").status, 404);

    // The primary administrator is found through its configured account code, not a fixed id.
    const auto primary = user_store::authenticate_account_code(db(), servicetest::ADMIN_CODE);
    auto primary_edit =
        as_admin("PATCH", "/api/admin/users/" + std::to_string(primary->id), {{"name", "Me"}});
    // Even a harmless rename of the primary administrator is refused with 400.
    EXPECT_EQ(primary_edit.status, 400);
    EXPECT_EQ(detail(primary_edit), "The primary admin account cannot be edited here.");

    auto listed = body_json(as_admin("GET", "/api/admin/users"))["users"];
    // The list holds the administrator and Cleo. Cleo, second in the list, has no runs yet but
    // still carries a usage block and a last_seen_at key.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["usage"]["runs"], 0);
    EXPECT_TRUE(listed[1].contains("last_seen_at"));

    // The body names no accounts and only sets is_active, yet exactly one account changes: of the
    // two, only Cleo is switched off.
    auto bulk = body_json(as_admin("POST", "/api/admin/users/bulk-set-active", {{"is_active", false}}));
    EXPECT_EQ(bulk["updated"], 1);  // administrators are never switched off
    // The administrator's code still authenticates after the bulk switch-off.
    EXPECT_TRUE(user_store::authenticate_account_code(db(), servicetest::ADMIN_CODE).has_value());
}

TEST_F(AdminTest, NewsPublicListShowsOnlyPublishedArticles) {
    // 22 published articles plus one draft, 23 in all.
    for (int i = 0; i < 22; ++i) user_store::create_news(db(), "News " + std::to_string(i), "", true);
    user_store::create_news(db(), "Draft", "", false);
    // The public list needs no token and returns 20 of the 22 published articles.
    const json pub = body_json(call("GET", "/api/news"));
    ASSERT_EQ(pub["articles"].size(), 20u);
    for (const auto& a : pub["articles"]) EXPECT_NE(a["title"], "Draft");
    // The admin list has no such cap and includes the draft: 22 + 1 = 23.
    EXPECT_EQ(body_json(as_admin("GET", "/api/admin/news"))["articles"].size(), 23u);

    // A title and a body of only spaces both count as empty, so the article is refused with 422.
    auto empty = as_admin("POST", "/api/admin/news", {{"title", "  "}, {"body", " "}});
    EXPECT_EQ(empty.status, 422);
    EXPECT_EQ(detail(empty), "The article needs a title or some text.");
    const json article =
        body_json(as_admin("POST", "/api/admin/news", {{"title", "Hello"}, {"published", false}}))["article"];
    const std::string path = "/api/admin/news/" + std::to_string(article["id"].get<std::int64_t>());
    // A PATCH that sends only "published" leaves the title as it was.
    const json patched = body_json(as_admin("PATCH", path, {{"published", true}}))["article"];
    EXPECT_EQ(patched["title"], "Hello");
    EXPECT_EQ(patched["published"], true);
    EXPECT_EQ(as_admin("DELETE", path).status, 200);
    // Deleting an id a second time answers with an explanatory message.
    EXPECT_EQ(detail(as_admin("DELETE", path)), "That article no longer exists.");
    // Once deleted, the article cannot be edited: 404.
    EXPECT_EQ(as_admin("PATCH", path, {{"title", "x"}}).status, 404);
}

TEST_F(AdminTest, ReleasesListTheReportsFixedInThem) {
    auto [ada, token] = new_user("Ada");
    // record_beta_issue returns the stored row as JSON. This issue has a page, which later shows
    // up in the release's fixed list.
    const std::int64_t fixed = user_store::record_beta_issue(
        db(), {.user_id = ada.id, .description = "crash", .page = "tree"})["id"];
    // The second issue stays open, so it must not appear among the release's fixed reports.
    user_store::record_beta_issue(db(), {.user_id = ada.id, .description = "still open"});
    // A version of only spaces is refused with 400, where an empty news article got 422.
    auto refused = as_admin("POST", "/api/admin/releases", {{"version", "  "}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), "A release needs a version number.");
    // 5000 characters of notes are sent so the read-back can show the notes are cut to 4000.
    ASSERT_EQ(
        as_admin("POST", "/api/admin/releases", {{"version", "0.3.0"}, {"notes", std::string(5000, 'n')}})
            .status,
        200);
    // The issue is marked "fixed" only after the release exists, yet it is listed under that
    // release. The fixed list is therefore worked out when the releases are read, not frozen when
    // the release is created.
    user_store::set_beta_issue_status(db(), fixed, "fixed");

    // The user-facing releases list needs a signed-in user but not an administrator.
    const json releases = body_json(call("GET", "/api/releases", "", bearer(token)))["releases"];
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0]["notes"].get<std::string>().size(), 4000u);
    ASSERT_EQ(releases[0]["fixed"].size(), 1u);
    // Each fixed entry carries only id, description and page; the reporter and status are left
    // out.
    EXPECT_EQ(releases[0]["fixed"][0], (json{{"id", fixed}, {"description", "crash"}, {"page", "tree"}}));
    // Without a token the releases list gives 401.
    EXPECT_EQ(call("GET", "/api/releases").status, 401);

    const json admin_view = body_json(as_admin("GET", "/api/admin/releases"));
    // The only release is reported as current, and its id is used for the delete below.
    EXPECT_EQ(admin_view["current"]["version"], "0.3.0");
    const std::string path =
        "/api/admin/releases/" + std::to_string(admin_view["current"]["id"].get<std::int64_t>());
    EXPECT_EQ(as_admin("DELETE", path).status, 200);
    // Deleting an already removed release answers with its own message.
    EXPECT_EQ(detail(as_admin("DELETE", path)), "That release is already gone.");
}

TEST_F(AdminTest, ModelMatrixAndProviderNames) {
    const json m = body_json(as_admin("GET", "/api/admin/tier-models"));
    // 14 tier columns, and the first one is the cheap Gemini tier with its label and family.
    ASSERT_EQ(m["tiers"].size(), 14u);
    EXPECT_EQ(m["tiers"][0],
              (json{{"id", "gemini-2.5-flash"}, {"label", "Gemini Cheap"}, {"family", "gemini"}}));
    // 8 agent rows, with the auditor second. The loop checks that each row has one cell per tier.
    ASSERT_EQ(m["rows"].size(), 8u);
    EXPECT_EQ(m["rows"][1]["agent"], "auditor");
    bool saw_jury = false;
    bool saw_price = false;
    for (const auto& row : m["rows"]) {
        ASSERT_EQ(row["cells"].size(), 14u);
        for (const auto& cell : row["cells"]) {
            // A jury cell combines several models joined by " + ", so no single price applies and
            // pricing_known is false.
            if (cell["is_jury"] == true) {
                saw_jury = true;
                EXPECT_NE(cell["model"].get<std::string>().find(" + "), std::string::npos);
                EXPECT_EQ(cell["pricing_known"], false);
            } else if (cell["pricing_known"] == true) {
                saw_price = true;
                EXPECT_TRUE(cell["prompt_rate"].is_number());
            }
        }
    }
    // Both kinds of cell must appear at least once, or the checks in the loop would have passed
    // without testing anything.
    EXPECT_TRUE(saw_jury);
    EXPECT_TRUE(saw_price);

    // The path says "Mistral" but the message quotes "mistral", so the provider name is lowercased
    // before the lookup fails.
    auto unknown = as_admin("GET", "/api/admin/models/Mistral");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(detail(unknown), "Unknown provider 'mistral'. Expected one of: anthropic, gemini, openai.");
}

TEST_F(AdminTest, BackupIsANamedZipWithAManifest) {
    auto [ada, token] = new_user("Ada");
    // Puts a screenshot under the upload folder so the backup has an uploads member to include.
    std::filesystem::create_directories(ctx().settings.upload_dir / "issue-shots");
    { std::ofstream(ctx().settings.upload_dir / "issue-shots" / "abc.png") << "png bytes"; }

    auto res = as_admin("GET", "/api/admin/backup");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/zip");
    const std::string name = res.header("X-Backup-Filename");
    // The temporary folder's path names no "beta": production, so no label in the name.
    EXPECT_TRUE(name.rfind("quillon-backup-2", 0) == 0 &&
                name.size() == std::string("quillon-backup-20240101-1200.zip").size())
        << name;
    EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"" + name + "\"");

    // The downloaded body is opened as a ZIP in memory, and every member is read into a
    // name-to-content map.
    core::zip::Archive zip = core::zip::Archive::from_bytes(res.body);
    std::map<std::string, std::string> members;
    for (std::size_t i = 0; i < zip.entries().size(); ++i) members[zip.entries()[i].name] = zip.read(i);
    ASSERT_TRUE(members.count("user_data.sqlite3"));
    EXPECT_EQ(members["uploads/issue-shots/abc.png"], "png bytes");
    EXPECT_NE(members["README.txt"].find("Quillon server backup"), std::string::npos);
    const json manifest = json::parse(members["manifest.json"]);
    EXPECT_EQ(manifest["format"], 1);
    EXPECT_EQ(manifest["instance"], "production");
    // Two accounts: the administrator and Ada.
    EXPECT_EQ(manifest["tables"]["users"], 2);
    EXPECT_EQ(manifest["screenshot_count"], 1);
    // The manifest's byte count equals the size of the database member itself.
    EXPECT_EQ(manifest["database_bytes"], members["user_data.sqlite3"].size());
    // SQLite's internal sqlite_sequence table is left out of the per-table counts.
    EXPECT_FALSE(manifest["tables"].contains("sqlite_sequence"));

    // Rebuilds the service with instance "beta". A new administrator token is fetched for it
    // before the next request.
    build([](service::ServiceSettings& s) { s.instance = "beta"; });
    admin = admin_token();
    // The beta instance's label now appears right after the prefix in the file name.
    EXPECT_EQ(
        as_admin("GET", "/api/admin/backup").header("X-Backup-Filename").rfind("quillon-backup-beta-", 0),
        0u);
}

TEST_F(AdminTest, RestoreRefusesAnythingButASoundBackupAndChangesNothing) {
    // Bea exists before the backup is taken and Ada only after it, so a successful restore brings
    // back Bea but not Ada.
    auto [bea, bea_token] = new_user("Bea before the backup");
    const std::string good = as_admin("GET", "/api/admin/backup").body;
    auto [ada, token] = new_user("Ada after the backup");

    // Databases that must not go live.
    const auto make_db = [&](const std::string& file, const char* sql) {
        const std::string path = (dir.path() / file).string();
        // Each test store is created with a different administrator code and then altered by the
        // given SQL.
        user_store::init_user_store(path, "OTHERADMIN");
        {
            user_store::Connection c(path);
            // Foreign-key checks are turned off so the deletes below run whatever rows refer to
            // the users.
            c.exec("PRAGMA foreign_keys = OFF");
            c.exec(sql);
        }
        return single_file(path);
    };
    // Accounts are removed along with their sessions and usage runs, leaving a store that is valid
    // but has no users.
    const std::string no_users =
        make_db("empty-users.sqlite3", "DELETE FROM sessions; DELETE FROM usage_runs; DELETE FROM users");
    // An extra table that the schema does not know.
    const std::string foreign = make_db("foreign.sqlite3", "CREATE TABLE invoices (id INTEGER, total REAL)");
    struct Case {
        const char* what;
        std::string file;
        const char* text;
    };
    // The cases go from the outside in: empty upload, not a ZIP, no database member, an unreadable
    // database, a database with no accounts, a database with an unknown table.
    const Case cases[] = {
        {"an empty file", "", "That file is empty."},
        {"not a ZIP", "just some text", "That file isn't a zip, or it was damaged in transit."},
        {"a ZIP without a database", zip_of({{"notes.txt", "hello"}}),
         "That doesn't look like a Quillon backup — there is no database inside it."},
        {"a damaged database", zip_of({{"user_data.sqlite3", std::string(8192, 'x')}}),
         "The database inside that file can't be read — it looks damaged or incomplete. Try another backup."},
        {"a database without accounts", zip_of({{"user_data.sqlite3", no_users}}),
         "That backup contains no accounts at all. Restoring it would empty the server, so it has been "
         "refused."},
        {"another program's schema", zip_of({{"user_data.sqlite3", foreign}}),
         "The database inside that file isn't one this version of Quillon can use (table invoices is not "
         "part of "
         "this version's store), so nothing has been changed."},
    };
    // Every case must fail with 400 and its exact message.
    for (const Case& c : cases) {
        auto res = restore(c.file);
        EXPECT_EQ(res.status, 400) << c.what;
        EXPECT_EQ(detail(res), c.text) << c.what;
    }
    // Still three accounts (administrator, Bea, Ada), so no refused restore replaced the live
    // store.
    EXPECT_EQ(count("users"), 3);
    // Ada, who exists only in the live store, can still sign in.
    EXPECT_TRUE(code_signs_in(ada.account_code));

    // Another server's backup needs the confirmation naming this one.
    core::zip::Archive original = core::zip::Archive::from_bytes(good);
    std::vector<core::zip::Member> members;
    for (std::size_t i = 0; i < original.entries().size(); ++i) {
        std::string content = original.read(i);
        if (original.entries()[i].name == "manifest.json")
            content = R"({"instance": "Beta", "created_at": "then"})";
        members.push_back({original.entries()[i].name, content});
    }
    const std::string from_beta = zip_of(members);
    // Without confirmation, a backup from another instance is refused with 409 and the store is
    // left alone.
    auto refused = restore(from_beta);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(detail(refused),
              "That backup was taken from the beta server and this is the production server. "
              "Restoring it would replace production's accounts with beta's.");
    EXPECT_EQ(count("users"), 3);

    // " Production " with spaces and a capital letter is accepted, so the confirmation is trimmed
    // and compared without regard to case.
    auto done = restore(from_beta, " Production ");
    ASSERT_EQ(done.status, 200) << done.body;
    const json summary = body_json(done);
    // The restored store has two accounts: the administrator and Bea.
    EXPECT_EQ(summary["users"], 2);
    EXPECT_TRUE(code_signs_in(bea.account_code));
    EXPECT_EQ(summary["from_instance"], "beta");
    EXPECT_EQ(summary["taken_at"], "then");
    // The replaced database is kept next to the live one under the name the response reports.
    const std::string previous = summary["previous_database"];
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(db()).parent_path() / previous)) << previous;
    EXPECT_EQ(count("users"), 2);
    // Ada existed only in the replaced store, so her code no longer signs in.
    EXPECT_FALSE(code_signs_in(ada.account_code));  // made after the backup
    // The configured administrator code still works after the restore.
    EXPECT_TRUE(code_signs_in(servicetest::ADMIN_CODE));
}

TEST_F(AdminTest, RestoredAccountsSignInAndTheConfiguredAdministratorCodeHolds) {
    // A backup of another store whose administrator has another code.
    const std::string other = (dir.path() / "other.sqlite3").string();
    // This store's administrator has code OTHERADMIN, not the one this service is configured with.
    user_store::init_user_store(other, "OTHERADMIN");
    const auto bea = user_store::create_user(other, "Bea", "bea@example.org");
    // No manifest is included, so the origin is reported as "unknown".
    auto res = restore(zip_of({{"user_data.sqlite3", single_file(other)},
                               {"uploads/issue-shots/shot.png", "picture"},
                               {"uploads/issue-shots/..evil.png", "ignored"}}));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(body_json(res)["from_instance"], "unknown");
    EXPECT_EQ(body_json(res)["screenshots"], 1);
    EXPECT_TRUE(std::filesystem::exists(ctx().settings.upload_dir / "issue-shots" / "shot.png"));
    EXPECT_TRUE(code_signs_in(bea.account_code));
    EXPECT_TRUE(code_signs_in(servicetest::ADMIN_CODE));
    // The configured code wins: the restored store's own administrator code is not accepted.
    EXPECT_FALSE(code_signs_in("OTHERADMIN"));
}

TEST_F(AdminTest, RestoreWaitsForRunningAndParkedJobs) {
    const std::string good = as_admin("GET", "/api/admin/backup").body;
    // A queued phase2 job counts as active work, which blocks the restore.
    user_store::create_background_job(db(), "job-1", "phase2", {{.id = "s", .name = "Step"}}, json::object());
    auto res = restore(good);
    EXPECT_EQ(res.status, 409);
    // While the job is active the restore answers 409 and names running or waiting analyses.
    EXPECT_NE(detail(res).find("analyses are running or waiting for a queued batch"), std::string::npos);
    // Once the job is cancelled it no longer blocks, and the same backup restores.
    user_store::cancel_background_job(db(), "job-1");
    EXPECT_EQ(restore(good).status, 200);
}

TEST_F(AdminTest, JoinRequestApprovalDeclineAndTheirMail) {
    // Records a request with the given address and returns its id.
    auto signup = [&](const std::string& email) {
        return user_store::record_beta_signup(db(),
                                              {.name = "Dee", .email = email, .software = "Legacy"})["id"]
            .get<std::int64_t>();
    };
    const std::int64_t id = signup("dee@example.org");
    const std::string path = "/api/admin/beta-signups/" + std::to_string(id);
    // The approval's note is carried into the code mail's text.
    auto approved = call("POST", path + "/approve", json{{"note", "Welcome aboard"}}.dump(), bearer(admin));
    ASSERT_EQ(approved.status, 200) << approved.body;
    const json a = body_json(approved);
    EXPECT_EQ(a["email_sent"], true);
    EXPECT_EQ(a["signup"]["status"], "approved");
    EXPECT_EQ(a["user"]["is_beta"], true);
    // The new account's notes name the signup id and the software the applicant gave.
    EXPECT_EQ(a["user"]["notes"], "Beta signup #" + std::to_string(id) + ": Legacy on —");
    ASSERT_EQ(postmark.messages().size(), 1u);
    // One mail was sent, with the beta-code subject, and it holds the admin's note.
    EXPECT_EQ(postmark.messages()[0].subject, "Your Larkmoor Software Quillon beta code");
    EXPECT_NE(postmark.messages()[0].text_body.find("Welcome aboard"), std::string::npos);

    // Approving the same request a second time gives 409.
    auto again = as_admin("POST", path + "/approve");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(detail(again), "An account was already created for this request.");
    // A second request from the same person meets the account made for the first.
    auto twin =
        as_admin("POST", "/api/admin/beta-signups/" + std::to_string(signup("DEE@example.org")) + "/approve");
    EXPECT_EQ(twin.status, 409);
    EXPECT_NE(detail(twin).find("An account already exists for DEE@example.org (code "), std::string::npos);
    // Resending the code for the approved request sends a second mail.
    EXPECT_EQ(as_admin("POST", path + "/resend").status, 200);
    EXPECT_EQ(postmark.messages().size(), 2u);

    const std::int64_t other = signup("eve@example.org");
    // Declining without a reason sends nothing and says why in email_error.
    auto declined = as_admin("POST", "/api/admin/beta-signups/" + std::to_string(other) + "/decline");
    ASSERT_EQ(declined.status, 200);
    EXPECT_EQ(body_json(declined)["email_sent"], false);
    EXPECT_EQ(body_json(declined)["email_error"], "No reason was given, so nothing was emailed.");
    EXPECT_EQ(body_json(declined)["signup"]["status"], "declined");
    // The attempt count is still two, so the fake received no request at all for this decline.
    EXPECT_EQ(postmark.attempts(), 2u);  // the fake saw no third message

    // With a reason the applicant hears it, unless the address would bounce.
    const std::int64_t fay = signup("fay@example.org");
    // With a reason, the decline mails the applicant and stores the reason as admin_notes.
    auto told = body_json(as_admin("POST", "/api/admin/beta-signups/" + std::to_string(fay) + "/decline",
                                   {{"reason", "The beta is full for now."}}));
    EXPECT_EQ(told["email_sent"], true);
    EXPECT_EQ(told["signup"]["admin_notes"], "The beta is full for now.");
    ASSERT_EQ(postmark.messages().size(), 3u);
    EXPECT_EQ(postmark.messages()[2].to, "fay@example.org");
    EXPECT_NE(postmark.messages()[2].text_body.find("The beta is full for now."), std::string::npos);
    // "gus@example" has no dot after the @. The decline is refused before any send: the attempt
    // count stays at three.
    const std::int64_t typo = signup("gus@example");
    auto bounced = body_json(as_admin("POST", "/api/admin/beta-signups/" + std::to_string(typo) + "/decline",
                                      {{"reason", "Full."}}));
    EXPECT_EQ(bounced["email_sent"], false);
    EXPECT_EQ(bounced["email_error"],
              "That request's email address (gus@example) doesn't look right, so nothing was emailed.");
    EXPECT_EQ(postmark.attempts(), 3u);

    // An unknown status value is refused with 400 and quoted back.
    auto status = as_admin("POST", "/api/admin/beta-signups/" + std::to_string(other) + "/status",
                           {{"status", "maybe"}});
    EXPECT_EQ(status.status, 400);
    EXPECT_EQ(detail(status), "Unknown beta signup status: 'maybe'");
    // Declining a request that does not exist gives 404.
    EXPECT_EQ(as_admin("POST", "/api/admin/beta-signups/9999/decline").status, 404);

    // Only the case-variant request, whose approval was refused, is still "new"; the others are
    // approved or declined.
    const json listed = body_json(as_admin("GET", "/api/admin/beta-signups?status=new"));
    EXPECT_EQ(listed["signups"].size(), 1u);
    // Mail counts as configured because the fixture set a server token and base URL.
    EXPECT_EQ(listed["email_configured"], true);
}

TEST_F(AdminTest, ConcurrentPromotionsGiveOneReport) {
    auto [ada, token] = new_user("Ada");
    const std::int64_t id = user_store::record_feature_feedback(db(), ada.id, "Dark mode please")["id"];
    const std::string path = "/api/admin/feature-feedback/" + std::to_string(id) + "/promote";
    // Ten concurrent promotions of the same feedback item, one answer slot per thread.
    std::vector<json> answers(10);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Each thread writes only its own slot, and i is captured by value so each thread keeps
        // its own index.
        threads.emplace_back([&, i] {
            answers[i] = body_json(as_admin("POST", path, {{"priority", "high"}}));
        });
    }
    // Every thread is joined before the answers are read.
    for (auto& t : threads) t.join();
    int fresh = 0;
    for (const auto& a : answers) {
        // Exactly one answer reports a new issue ("already" false). All ten carry the same issue
        // id.
        fresh += a["already"] == false ? 1 : 0;
        EXPECT_EQ(a["issue_id"], answers[0]["issue_id"]);
    }
    EXPECT_EQ(fresh, 1);
    // Only one beta issue row exists, so the racing requests did not create duplicates.
    EXPECT_EQ(count("beta_issues"), 1);

    // "promoted" can only be reached through the promote route, not set directly.
    auto refused = as_admin("POST", "/api/admin/feature-feedback/" + std::to_string(id) + "/status",
                            {{"status", "promoted"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail(refused), "That status can't be set here.");
    // Promoting feedback that does not exist gives 404.
    EXPECT_EQ(as_admin("POST", "/api/admin/feature-feedback/9999/promote", json::object()).status, 404);
}

TEST_F(AdminTest, DashboardWindowFallsBackToAll) {
    // "fortnight" is not a known window, so the dashboard answers for "all".
    const json all = body_json(as_admin("GET", "/api/admin/dashboard?window=fortnight"));
    EXPECT_EQ(all["window"], "all");
    // The dashboard reports the worker count from the service's settings.
    EXPECT_EQ(all["summary"]["job_workers"], ctx().settings.job_worker_count);
    // A known window such as "hour" is echoed back unchanged.
    EXPECT_EQ(body_json(as_admin("GET", "/api/admin/dashboard?window=hour"))["window"], "hour");
}

}  // namespace
