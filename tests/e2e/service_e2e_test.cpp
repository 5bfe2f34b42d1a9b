// quillon-server end to end: the built program on a free port with a temporary store, spoken to over
// real sockets — sign-in, uploads, gates, rate limits, basic authentication, the secret prefix,
// sign-up with the fake Postmark, and bad input that must neither crash it nor leave files behind.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/fs.h"
#include "e2e/service_server.h"
#include "store/settings.h"
#include "store/users.h"
#include "support/fake_gemini.h"
#include "support/fake_postmark.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::string>;
using e2e::ADMIN_CODE;
using Server = e2e::ServiceServer;
// One boundary is shared by every multipart body and by MULTIPART_TYPE, so the two always agree.
// It must not occur inside an uploaded file.
constexpr const char* BOUNDARY = "e2eBoundary9f8d7c";

// The body is parsed with exceptions off. Anything that is not an object with a string "detail"
// gives an empty string, so comparisons fail cleanly instead of throwing.
std::string detail_of(const httplib::Result& res) {
    auto j = json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>()
                                                                            : "";
}

// One of the two ways a session token travels. Tests mix them to check the server accepts both.
httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}
// The cookie name matches the one the login's Set-Cookie header carries, as checked in the sign-in
// helper.
httplib::Headers cookie(const std::string& token) {
    return {{"Cookie", "tesselwood_session=" + token}};
}

// Builds a one-part form with the field "file", as a browser upload sends it. The content goes in
// unescaped between the opening boundary and the closing one, which ends in "--".
std::string multipart(const std::string& filename, const std::string& content) {
    return std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + BOUNDARY +
           "--\r\n";
}
const std::string MULTIPART_TYPE = std::string("multipart/form-data; boundary=") + BOUNDARY;

// The file is read in binary mode, so the upload carries the file's exact bytes.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes raw bytes to the server, optionally closes the sending side, and returns what came back.
std::string raw_exchange(int port, const std::string& bytes, bool close_write) {
    // Returns an empty reply if no socket can be made. The same happens when connect fails, and
    // the descriptor is still closed below.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The ten-second receive limit ends the read loop even when the server never closes the
    // connection.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a send to a peer that already hung up return an error instead of
            // raising SIGPIPE in the test process.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // The loop stops at the first failed send, as happens when the server closes early on
            // an oversized request.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Closing only the sending side tells the server no more bytes will come, while its answer
        // can still be read.
        if (close_write) ::shutdown(fd, SHUT_WR);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// The smallest tree the tests upload: a header, one person and the trailer.
const char* const SMALL_GEDCOM = "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Anna /Berg/\n0 TRLR\n";

// Signs in as the administrator, uploads `tree` as a browser would (offering brotli first) and
// reads the family data of @I1@, whose name contains `first_name`.
void sign_in_upload_and_read_one_person(const std::filesystem::path& tree, int people,
                                        const std::string& first_name) {
    // Each Server is a separate child process with its own store. A port of 0 means it did not
    // come up.
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    EXPECT_NE(server.console().find("--- No APP_SECRET set. Serving at root. ---"), std::string::npos);

    // The code is sent in lower case, yet the session must report ADMIN_CODE. Together with the
    // upper-case code in the secret-prefix test, this shows sign-in does not depend on letter
    // case.
    auto login = server.request("POST", "/api/account/login", R"({"account_code": "e2eadmin01"})");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    const std::string token = json::parse(login->body)["session_token"];
    EXPECT_NE(login->get_header_value("Set-Cookie").find("tesselwood_session=" + token), std::string::npos);

    auto session = server.request("GET", "/api/session", "", cookie(token));
    ASSERT_TRUE(session);
    auto s = json::parse(session->body);
    EXPECT_EQ(s["authenticated"], true);
    EXPECT_EQ(s["user"]["is_admin"], true);
    EXPECT_EQ(s["user"]["account_code"], ADMIN_CODE);

    // Brotli and zstd are offered alongside gzip, yet the answer must come back gzip.
    httplib::Headers headers = bearer(token);
    headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
    auto up = server.request("POST", "/api/preview_ancestor",
                             multipart(tree.filename().string(), read_file(tree)), headers, MULTIPART_TYPE);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body.substr(0, 300);
    EXPECT_EQ(up->get_header_value("Content-Encoding"), "gzip") << "fast gzip, never brotli";
    auto u = json::parse(up->body);
    EXPECT_EQ(u["processed_count"], people);
    EXPECT_EQ(u["truncated"], false);
    // The parsed tree is kept in the session, not as a file: no upload stays on disk.
    EXPECT_EQ(server.upload_files(), 0u);

    // The gedcom_session_id from the upload ties this request to the parsed tree. The request uses
    // the cookie, while the upload used the bearer header, so both carry the same session.
    auto person = server.request(
        "POST", "/api/get_person_details",
        json{{"gedcom_session_id", u["gedcom_session_id"]}, {"pointer", "@I1@"}}.dump(), cookie(token));
    ASSERT_TRUE(person);
    ASSERT_EQ(person->status, 200) << person->body;
    auto p = json::parse(person->body);
    EXPECT_NE(p["name"].get<std::string>().find(first_name), std::string::npos);
    EXPECT_NE(p["comprehensive_data"].get<std::string>().find(first_name), std::string::npos);
}

TEST(ServiceEndToEnd, AdministratorSignsInAndReadsOnePersonOfAnUploadedTree) {
    sign_in_upload_and_read_one_person(testsupport::fixture("gedcom/margaret_doyle.ged"), 6, "Margaret");
}

// Without the shared test data the path is empty, and the test returns early and counts as passed.
TEST(ServiceEndToEnd, CorpusAdministratorSignsInAndReadsOnePersonOfARealTree) {
    const auto royal = testsupport::testdata_file("gedcom/samples/royal92.ged");
    if (royal.empty()) return;
    sign_in_upload_and_read_one_person(royal, 3010, "Victoria");
}

TEST(ServiceEndToEnd, GatesOverSockets) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string db = server.db().string();
    // Users are written straight into the running server's store, and the server sees them at
    // sign-in.
    auto ada = user_store::create_user(db, "Ada", "ada@example.org");
    auto bob = user_store::create_user(db, "Bob", "bob@example.org");
    const std::string ta = server.sign_in(ada.account_code);
    const std::string tb = server.sign_in(bob.account_code);
    ASSERT_FALSE(ta.empty());

    // The header's token wins over the cookie's.
    httplib::Headers both = {{"Authorization", "Bearer " + tb}, {"Cookie", "tesselwood_session=" + ta}};
    EXPECT_EQ(json::parse(server.request("GET", "/api/session", "", both)->body)["user"]["name"], "Bob");
    // A bearer header of only spaces counts as absent, so the cookie decides.
    both = {{"Authorization", "Bearer    "}, {"Cookie", "tesselwood_session=" + ta}};
    EXPECT_EQ(json::parse(server.request("GET", "/api/session", "", both)->body)["user"]["name"], "Ada");

    // Retired web version: browsers are refused work, the desktop program is not.
    const std::string admin = server.sign_in(ADMIN_CODE);
    ASSERT_EQ(
        server.request("POST", "/api/admin/webapp-retired", R"({"enabled": true})", bearer(admin))->status,
        200);
    // The body "{}" names no uploaded tree. A 404 therefore shows a request got past the gates,
    // while 403 or 503 means a gate stopped it.
    auto work = [&](httplib::Headers h) {
        return server.request("POST", "/api/get_person_details", "{}", h);
    };
    auto refused = work(cookie(ta));
    EXPECT_EQ(refused->status, 403);
    // rfind at position 0 tests that the detail starts with this sentence.
    EXPECT_EQ(detail_of(refused).rfind("The web version has been retired.", 0), 0u);
    httplib::Headers desktop = bearer(ta);
    // This header marks the request as coming from the desktop program, which the retirement gate
    // lets through.
    desktop.emplace("X-Desktop-Client", "1.4.0");
    EXPECT_EQ(work(desktop)->status, 404);
    // This route stays open to browsers even with the web version retired.
    EXPECT_EQ(server.request("GET", "/api/account/model-cost-averages", "", cookie(ta))->status, 200);

    // Lock-out with an empty maintenance text.
    user_store::set_app_setting(db, "lockout_non_admins_enabled", "1");
    user_store::set_app_setting(db, "maintenance_banner_message", "");
    auto locked = work(desktop);
    EXPECT_EQ(locked->status, 503);
    EXPECT_EQ(detail_of(locked), "The app is temporarily unavailable. Please check back later.");
    // Administrators pass the lock-out.
    EXPECT_EQ(work(bearer(admin))->status, 404);
}

TEST(ServiceEndToEnd, BetaAccountsAreRefusedOnProductionOnly) {
    for (const std::string instance : {"staging", "production"}) {
        SCOPED_TRACE(instance);
        // The instance name is padded with spaces, so matching it to production must ignore
        // surrounding whitespace.
        Server server(Env{{"GENEALOGY_INSTANCE", " " + instance + " "}});
        ASSERT_GT(server.port(), 0) << server.err();
        // This is the account the test treats as a beta account. Only production refuses it.
        auto beta =
            user_store::create_user(server.db().string(), "Tess", "tess@example.org", "", 10, 5, 2, true);
        auto login =
            server.request("POST", "/api/account/login", json{{"account_code", beta.account_code}}.dump());
        if (instance == "production") {
            EXPECT_EQ(login->status, 403);
            EXPECT_NE(detail_of(login).find("Quillon Beta"), std::string::npos);
        } else {
            EXPECT_EQ(login->status, 200);
        }
    }
}

TEST(ServiceEndToEnd, FailedSignInsAreLimitedAndSuccessfulOnesCountNothing) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    // Twenty-two successful sign-ins come first. If successes counted toward the limit, it would
    // trip before the failures below.
    for (int i = 0; i < 22; ++i) ASSERT_FALSE(server.sign_in(ADMIN_CODE).empty()) << i;
    for (int i = 0; i < 20; ++i) {
        auto res = server.request("POST", "/api/account/login", R"({"account_code": "WRONGCODE1"})");
        ASSERT_EQ(res->status, 401) << i;
    }
    // After twenty failures even the right code is refused, so the block depends on the source of
    // the attempts, not on the code.
    auto blocked = server.request("POST", "/api/account/login", json{{"account_code", ADMIN_CODE}}.dump());
    EXPECT_EQ(blocked->status, 429);
    EXPECT_EQ(detail_of(blocked), "Too many sign-in attempts — please wait a while and try again.");
}

TEST(ServiceEndToEnd, ReferenceTableAnswers304ToItsTag) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    // Written into the running server's prompts folder before the first request. The table's
    // header and separator rows are not data, and "(UK)" is dropped from the name in the answer.
    std::ofstream(server.data() / "prompts" / "database_reference.txt")
        << "| Repository | Address |\n|---|---|\n| National Archives (UK) | "
           "https://www.nationalarchives.gov.uk |\n";
    const std::string token = server.sign_in(ADMIN_CODE);
    auto first = server.request("GET", "/api/database-reference", "", bearer(token));
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(json::parse(first->body)["pairs"][0][0], "National Archives");
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    httplib::Headers h = bearer(token);
    // Sending back the tag from the first answer must give 304 with an empty body and the same
    // ETag.
    h.emplace("If-None-Match", tag);
    auto again = server.request("GET", "/api/database-reference", "", h);
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->body, "");
    EXPECT_EQ(again->get_header_value("ETag"), tag);
}

TEST(ServiceEndToEnd, BasicAuthenticationGuardsTheWebApplicationOnly) {
    Server server(Env{{"APP_BASIC_USERNAME", "kin"}, {"APP_BASIC_PASSWORD", "s3cret"}});
    ASSERT_GT(server.port(), 0) << server.err();
    // /health answers without credentials; the application routes do not.
    EXPECT_EQ(server.request("GET", "/health")->status, 200);
    auto refused = server.request("GET", "/api/config");
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), "Basic realm=\"Quillon\"");
    // Basic credentials are base64 of "user:password".
    httplib::Headers ok = {{"Authorization", "Basic " + core::base64_encode("kin:s3cret")}};
    EXPECT_EQ(server.request("GET", "/api/config", "", ok)->status, 200);
}

TEST(ServiceEndToEnd, SecretPrefixHidesEverythingButTheOuterRoutes) {
    Server server(Env{{"APP_SECRET", "/tunnel-42/"}});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string console = server.console();
    EXPECT_NE(console.find("*** URL OBFUSCATION ACTIVE ***"), std::string::npos);
    // The console announces the prefix is active without printing it.
    EXPECT_EQ(console.find("tunnel-42"), std::string::npos) << "the prefix is never printed in full";
    EXPECT_EQ(server.request("GET", "/health")->status, 200);
    EXPECT_EQ(json::parse(server.request("GET", "/")->body)["message"], "Harrowgate is running.");
    // Without the prefix the application routes answer 404, while /health and / stay reachable.
    EXPECT_EQ(server.request("GET", "/api/config")->status, 404);
    EXPECT_EQ(server.request("POST", "/api/account/login", R"({"account_code": "E2EADMIN01"})")->status, 404);
    EXPECT_EQ(server.request("GET", "/tunnel-42/api/config")->status, 200);
    EXPECT_EQ(
        server.request("POST", "/tunnel-42/api/account/login", R"({"account_code": "E2EADMIN01"})")->status,
        200);
}

TEST(ServiceEndToEnd, SigningUpTwiceMailsTheCodeAgain) {
    testsupport::FakePostmark postmark;
    Server server(Env{{"QUILLON_POSTMARK_BASE_URL", postmark.base_url()},
                      {"POSTMARK_SERVER_TOKEN", postmark.server_token()},
                      {"EMAIL_FROM_ADDRESS", "codes@larkmoor.test"}});
    ASSERT_GT(server.port(), 0) << server.err();
    // The three addresses differ only in dots and letter case. All must land on one user, so the
    // store ends with two users: the administrator and Mary.
    for (const std::string email :
         {"mary.ann.evans@gmail.com", "maryannevans@gmail.com", "Mary.Ann.Evans@gmail.com"}) {
        auto res =
            server.request("POST", "/api/account/signup", json{{"name", "Mary"}, {"email", email}}.dump());
        ASSERT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(json::parse(res->body)["ok"], true);
    }
    auto users = user_store::list_users(server.db().string());
    EXPECT_EQ(users.size(), 2u);  // the administrator and Mary
    // The mail goes out after the answers (bounded wait).
    for (int i = 0; i < 200 && postmark.messages().size() < 3; ++i) std::this_thread::sleep_for(50ms);
    auto mails = postmark.messages();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0].subject, "Your Larkmoor Software Quillon account code");
    EXPECT_EQ(mails[1].subject, "Your Larkmoor Software Quillon account code (as requested)");
    // The second mail goes to the address as written in the second request.
    EXPECT_EQ(mails[1].to, "maryannevans@gmail.com");
    // The last listed user is Mary. Every mail must carry her code.
    const std::string code = users.back().account_code;
    for (const auto& m : mails) EXPECT_NE(m.text_body.find(code), std::string::npos);
    EXPECT_EQ(server.console().find(code), std::string::npos) << "account codes are never logged";
    EXPECT_EQ(server.err().find(code), std::string::npos) << "account codes are never logged";
}

TEST(ServiceEndToEnd, ListsTheGoogleModelsOnceAtStartWhenAsked) {
    testsupport::FakeGemini gemini;
    // Two models are offered, but only one appears in the count, so the model limited to
    // embedContent is left out of the list.
    gemini.set_models(
        {{"gemini-3.5-flash", "Gemini 3.5 Flash"}, {"embedding-001", "Embedding", {"embedContent"}}});
    Server server(Env{{"LIST_GEMINI_MODELS_ON_STARTUP", "Yes"},
                      {"QUILLON_GEMINI_BASE_URL", gemini.base_url()},
                      {"GEMINI_API_KEY", gemini.api_key()}});
    ASSERT_GT(server.port(), 0) << server.err();
    EXPECT_TRUE(server.wait_for_err("Google models (1): gemini-3.5-flash")) << server.err();
    // Asked once at start: exactly one request reaches the models route.
    EXPECT_EQ(gemini.server().requests_to("/v1beta/models").size(), 1u);
    EXPECT_EQ(server.err().find(gemini.api_key()), std::string::npos);
}

TEST(ServiceEndToEnd, UploadLimitsAndRefusalsLeaveNoFiles) {
    Server server(Env{{"GEDCOM_MAX_UPLOAD_BYTES", "1048576"}});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string token = server.sign_in(ADMIN_CODE);

    // resize pins the file at exactly 1048576 bytes, padding with newlines or cutting the tail,
    // whatever the fixed lines add up to. The accepted upload also shows the limit counts the
    // file, not the multipart envelope around it.
    std::string exact =
        std::string("0 HEAD\n0 @N1@ NOTE ") + std::string(1048576 - 38, 'n') + "\n0 @I1@ INDI\n0 TRLR\n";
    exact.resize(1048576, '\n');
    auto ok = server.request("POST", "/api/preview_ancestor", multipart("big.ged", exact), bearer(token),
                             MULTIPART_TYPE);
    EXPECT_EQ(ok->status, 200) << ok->body.substr(0, 200);
    // One byte past the limit is refused with 413.
    auto over = server.request("POST", "/api/preview_ancestor", multipart("big.ged", exact + "x"),
                               bearer(token), MULTIPART_TYPE);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(detail_of(over),
              "GEDCOM upload exceeded the 1 MB limit. Please split or trim the file before uploading.");

    // A PDF header under a .ged name. In the detail's quoted first bytes, the newline after the
    // version shows as a space.
    auto pdf = server.request("POST", "/api/preview_ancestor",
                              multipart("scan.ged", "%PDF-1.5\n%\xB5\xB5\xB5\xB5\n1 0 obj"), bearer(token),
                              MULTIPART_TYPE);
    EXPECT_EQ(pdf->status, 415);
    EXPECT_NE(detail_of(pdf).find(" First bytes: \"%PDF-1.5 %"), std::string::npos) << detail_of(pdf);
    EXPECT_EQ(server.upload_files(), 0u);
}

TEST(ServiceEndToEnd, BadInputNeverCrashesTheServiceOrLeavesFiles) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string token = server.sign_in(ADMIN_CODE);
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        std::string content_type;
        int status;
    };
    // Each case pairs a body with the status it must get. A JSON of the wrong shape or type gets
    // 422, a file that is not a GEDCOM by content or name gets 415, and a body that is not a
    // well-formed upload gets 400.
    const std::vector<Case> cases = {
        {"malformed JSON", "/api/account/login", "{\"account_code\": ", "application/json", 422},
        {"JSON array", "/api/account/signup", "[1, 2]", "application/json", 422},
        {"wrong type", "/api/account/login", R"({"account_code": ["E2EADMIN01"]})", "application/json", 422},
        {"wrong type in details", "/api/get_person_details", R"({"pointer": {"a": 1}})", "application/json",
         422},
        {"binary junk", "/api/account/recover", std::string("\x00\xFF\xFE{", 4), "application/json", 422},
        {"not a GEDCOM", "/api/preview_ancestor", multipart("t.ged", "MZ\x90\x00 this is a program"),
         MULTIPART_TYPE, 415},
        {"text file", "/api/preview_ancestor", multipart("notes.txt", SMALL_GEDCOM), MULTIPART_TYPE, 415},
        {"JSON to the upload", "/api/preview_ancestor", "{}", "application/json", 400},
        {"no closing boundary", "/api/preview_ancestor",
         std::string("--") + BOUNDARY +
             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ged\"\r\n\r\n" + SMALL_GEDCOM,
         MULTIPART_TYPE, 400},
    };
    // After every refusal the upload folder must still be empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = server.request("POST", c.path, c.body, bearer(token), c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body.substr(0, 200);
        EXPECT_EQ(server.upload_files(), 0u);
    }

    // A body announced longer than what arrives, then the client hangs up.
    const std::string partial = multipart("cut.ged", SMALL_GEDCOM);
    // The Content-Length is 5000 bytes more than the full body, only half of which is sent before
    // the write side closes. The reply is ignored, and the checks below show the server survived
    // and kept no partial file.
    raw_exchange(server.port(),
                 "POST /api/preview_ancestor HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: " + MULTIPART_TYPE +
                     "\r\nContent-Length: " + std::to_string(partial.size() + 5000) + "\r\n\r\n" +
                     partial.substr(0, partial.size() / 2),
                 true);
    // A header far beyond any sensible size.
    const std::string huge = raw_exchange(
        server.port(),
        "GET /api/config HTTP/1.1\r\nHost: x\r\nX-Junk: " + std::string(200000, 'j') + "\r\n\r\n", true);
    // A 200000-byte header must not be served as a normal answer, whether it is refused or the
    // connection is dropped.
    EXPECT_EQ(huge.find("HTTP/1.1 200"), std::string::npos);

    // A normal request after all the bad ones proves the process still answers.
    auto health = server.request("GET", "/health");
    ASSERT_TRUE(health) << "the service survived";
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.upload_files(), 0u);
}

}  // namespace
