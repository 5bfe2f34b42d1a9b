// GEDCOM uploads, person details and the upload-session cache over in-process dispatch.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/fs.h"
#include "core/zip.h"
#include "gedcom/gedcom_helper.h"
#include "service/gedcom_sessions.h"
#include "service/test_env.h"
#include "service/upload_checks.h"
#include "store/error_log.h"
#include "support/testdata.h"

namespace {

using namespace std::chrono_literals;
using servicetest::body_json;
using servicetest::detail;

// The same boundary is written between the parts by multipart_body and announced in upload_body's
// Content-Type header, so a form built here parses only if both use this constant.
const char* const BOUNDARY = "----quillonTestBoundary7MA4YWxk";
// The answer to a session that cannot be read. The tests expect this same text when a session has
// expired, when a newer upload replaced it, and when another user asks for it, so a caller cannot
// tell those cases apart.
const char* const GONE =
    "Your uploaded family tree is no longer available — it may have timed out after 30 minutes of "
    "inactivity, or "
    "another upload replaced it. Please upload the GEDCOM again.";

// Builds a two-person tree: @I1@ is the child in family @F1@ and @I2@ is its husband. The given
// name lets tests tell two uploads apart. The text ends with the 7-byte trailer "0 TRLR\n", which
// is why other tests insert records at size() - 7, just before it.
std::string small_gedcom(const std::string& given = "Anna") {
    return "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME " + given +
           " /Berg/\n1 SEX F\n1 BIRT\n2 DATE 1 JAN 1850\n1 FAMC @F1@\n0 @I2@ INDI\n1 NAME Per /Berg/\n1 SEX "
           "M\n"
           "1 FAMS @F1@\n0 @F1@ FAM\n1 HUSB @I2@\n1 CHIL @I1@\n0 TRLR\n";
}

// Builds the archive as a real file in a scratch directory and returns its bytes, so the result
// can be sent as upload content or cut short to make a damaged archive.
std::string zip_of(const std::vector<core::zip::Member>& members) {
    core::TempDir dir("upload-zip");
    const auto path = dir.path() / "a.zip";
    core::zip::write_archive(path, members);
    return core::read_file(path);
}

// Builds a body with a single part. With close false the closing boundary is left off, which gives
// the server a truncated form.
std::string multipart_body(const std::string& filename, const std::string& content,
                           const std::string& field = "file", bool close = true) {
    std::string b =
        std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    // The filename attribute is always written for the "file" field, even when it is empty, so the
    // server sees a blank name rather than no attribute. Another field with an empty filename gets
    // no attribute and becomes a plain form field.
    if (!filename.empty() || field == "file") b += "; filename=\"" + filename + "\"";
    b += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    if (close) b += std::string("--") + BOUNDARY + "--\r\n";
    return b;
}

// Each test starts with a signed-in user, Ada. Tests that rebuild the service create a new user
// and overwrite user and token.
class UploadTest : public servicetest::ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        std::tie(user, token) = new_user("Ada");
    }
    // The token is passed in explicitly so that tests can upload as other users.
    http::Response upload_body(const std::string& body, const std::string& as_token) {
        http::Headers h = servicetest::bearer(as_token);
        h.emplace("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
        return call("POST", "/api/preview_ancestor", body, h);
    }
    http::Response upload(const std::string& filename, const std::string& content) {
        return upload_body(multipart_body(filename, content), token);
    }
    // An empty as_token falls back to the fixture's token, so this helper cannot send an anonymous
    // request.
    http::Response person(const std::string& session, const std::string& pointer,
                          const std::string& as_token = "") {
        return call("POST", "/api/get_person_details",
                    nlohmann::json{{"gedcom_session_id", session}, {"pointer", pointer}}.dump(),
                    servicetest::bearer(as_token.empty() ? token : as_token));
    }
    // Counts the entries left in the service's uploads directory. A directory that cannot be read
    // sets ec, which ends the loop, so a missing directory counts as zero. Tests check for zero
    // after each request to show that temporaries are removed on success and on failure alike.
    std::size_t files_left() {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(dir.path() / "uploads", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    user_store::User user;
    std::string token;
};

std::string fixture_text(const char* name) {
    return core::read_file(testsupport::fixture(std::string("gedcom/") + name));
}

// The answer's shape and the person-details call, on our own small tree.
TEST_F(UploadTest, TreeUploadThenOnePersonsFamilyData) {
    const std::string content = fixture_text("margaret_doyle.ged");
    // The name is a Windows path with backslashes. The answer echoes it unchanged, with no
    // trimming to the last component.
    auto res = upload("C:\\Users\\Ann\\margaret_doyle.ged", content);
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    auto body = body_json(res);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["filename"], "C:\\Users\\Ann\\margaret_doyle.ged");
    EXPECT_EQ(body["file_size_bytes"], content.size());
    // 100000 is the listing cap the default settings report.
    EXPECT_EQ(body["max_individuals"], 100000);
    EXPECT_EQ(body["processed_count"], 6);
    EXPECT_EQ(body["file_person_count"], 6);
    EXPECT_EQ(body["truncated"], false);
    EXPECT_EQ(body["warnings"], nlohmann::json::array());
    EXPECT_EQ(body["totals"], nlohmann::json({{"person_count", 6}, {"family_count", 2}}));
    ASSERT_EQ(body["individuals"].size(), 6u);
    EXPECT_EQ(body["individuals"][0], nlohmann::json({{"pointer", "@I1@"},
                                                      {"id_number", 1},
                                                      {"name", "Margaret Doyle"},
                                                      {"birth_date", "12 MAR 1842"},
                                                      {"father_pointer", "@I2@"},
                                                      {"mother_pointer", "@I3@"}}));
    // The fourth listed person has no known father, so the pointer is JSON null, not an empty
    // string.
    EXPECT_EQ(body["individuals"][3]["father_pointer"], nullptr);
    const std::string session = body["gedcom_session_id"];
    EXPECT_EQ(session.size(), 32u);
    // Even a successful upload leaves no temporary file behind.
    EXPECT_EQ(files_left(), 0u);

    auto details = person(session, "@I1@");
    ASSERT_EQ(details.status, 200) << details.body;
    auto d = body_json(details);
    // The person details are compared byte for byte against a golden text file kept beside the
    // fixture, so any change in formatting shows up here.
    EXPECT_EQ(d["comprehensive_data"], core::read_file(testsupport::fixture("gedcom/margaret_doyle.txt")));
    EXPECT_EQ(d["context_variants"]["standard"], d["comprehensive_data"]);
}

// A cut is a loss the user must see: either cut sets `truncated` and the answer says how many
// people the file holds; a file that stops part-way carries the cut-off warning.
TEST_F(UploadTest, TruncationAndCutOffFilesAreReported) {
    const struct {
        const char* what;
        const char* file;
        gedcom_helper::LoadLimits limits;
        int processed;
        int families;
        bool truncated;
        bool cut_off;
    } cases[] = {
        {"listing cap",
         "margaret_doyle.ged",
         {4, gedcom_helper::STREAMING_PARSE_THRESHOLD_BYTES},
         4,
         2,
         true,
         false},
        {"streaming cut", "margaret_doyle.ged", {5, 0}, 5, 2, true, false},
        {"streamed whole", "margaret_doyle.ged", {6, 0}, 6, 2, false, false},
        {"cut off: the families came after the cut", "margaret_doyle_cut.ged", {}, 6, 0, false, true},
    };
    for (const auto& c : cases) {
        // Each case rebuilds the service with its own limits, then signs in a new user on it.
        build([&](service::ServiceSettings& s) { s.gedcom_limits = c.limits; });
        std::tie(user, token) = new_user("Ada");
        auto res = upload("tree.ged", fixture_text(c.file));
        ASSERT_EQ(res.status, 200) << c.what << ": " << res.body.substr(0, 300);
        auto body = body_json(res);
        EXPECT_EQ(body["processed_count"], c.processed) << c.what;
        EXPECT_EQ(body["individuals"].size(), static_cast<std::size_t>(c.processed)) << c.what;
        // file_person_count stays 6 in every case: the answer reports how many people the file
        // holds, not how many were kept.
        EXPECT_EQ(body["file_person_count"], 6) << c.what;
        EXPECT_EQ(body["processed_family_count"], c.families) << c.what;
        EXPECT_EQ(body["truncated"], c.truncated) << c.what;
        EXPECT_EQ(body["max_individuals"], c.limits.max_individuals) << c.what;
        EXPECT_EQ(body["warnings"], c.cut_off
                                        ? nlohmann::json::array({std::string(gedcom_helper::CUT_OFF_WARNING)})
                                        : nlohmann::json::array())
            << c.what;
    }
}

// Runs against a large public sample tree when the test-data corpus is present.
TEST_F(UploadTest, CorpusRealTreeUploadThenOnePersonsFamilyData) {
    const auto path = testsupport::testdata_file("gedcom/samples/royal92.ged");
    // With no corpus on the machine the test returns early and passes without checking anything.
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();

    auto res = upload("royal92.ged", content.str());
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    auto body = body_json(res);
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["processed_count"], 3010);
    EXPECT_EQ(body["individuals"].size(), 3010u);
    EXPECT_EQ(body["totals"]["person_count"], 3010);
    EXPECT_EQ(body["truncated"], false);
    EXPECT_EQ(body["filename"], "royal92.ged");
    EXPECT_EQ(body["file_size_bytes"], content.str().size());
    EXPECT_EQ(body["max_individuals"], 100000);
    const auto& first = body["individuals"][0];
    EXPECT_EQ(first["pointer"], "@I1@");
    EXPECT_EQ(first["id_number"], 1);
    // Only the presence of these keys is checked for the first person, not their values.
    for (const char* key : {"name", "birth_date", "father_pointer", "mother_pointer"})
        EXPECT_TRUE(first.contains(key));
    const std::string session = body["gedcom_session_id"];
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(files_left(), 0u);

    auto details = person(session, "@I1@");
    ASSERT_EQ(details.status, 200) << details.body;
    auto d = body_json(details);
    EXPECT_EQ(d["pointer"], "@I1@");
    EXPECT_NE(d["name"].get<std::string>().find("Victoria"), std::string::npos);
    EXPECT_NE(d["comprehensive_data"].get<std::string>().find("Victoria"), std::string::npos);
    EXPECT_EQ(d["context_variants"]["standard"], d["comprehensive_data"]);
    // The extended context is at least as long as the standard one, which equals
    // comprehensive_data.
    EXPECT_GE(d["context_variants"]["extended"].get<std::string>().size(),
              d["comprehensive_data"].get<std::string>().size());

    // The session is still live but the pointer is unknown, so the 404 carries a "not found" text
    // rather than GONE.
    auto missing = person(session, "@I999999@");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail(missing), "That person was not found in the loaded family tree.");
}

TEST_F(UploadTest, NameAndContentChecks) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string filename;
        std::string content;
        int status;
        std::string detail_prefix;
    };
    // The cases show that content decides more than the name. A .zip name over PDF bytes fails as
    // "not a GEDCOM", while a real ZIP sent as t.ged is opened and read. An extension of .GED
    // passes, a UTF-8 byte-order mark is accepted, and a name of only spaces counts as no name.
    const std::vector<Case> cases = {
        {"upper-case extension", "TREE.GED", small_gedcom(), 200, ""},
        {"utf-8 bom", "t.ged", "\xEF\xBB\xBF" + small_gedcom(), 200, ""},
        {"text file", "tree.txt", small_gedcom(), 415,
         "Only .ged files (or a .zip holding one) are accepted. Export your tree as a GEDCOM (.ged) from "
         "your "
         "genealogy software and try again. (Received: \"tree.txt\")"},
        {"zip name, not a zip", "tree.zip", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n4 0 obj", 415,
         "The uploaded file doesn't look like a GEDCOM."},
        {"empty zip name", "tree.zip", "", 415, "The uploaded file is empty."},
        {"no name", "  ", small_gedcom(), 400,
         "The upload did not include a filename. Please pick a .ged file and try again."},
        {"empty", "t.ged", "", 415,
         "The uploaded file is empty. Please pick a .ged file exported from your genealogy software."},
        {"pdf", "t.ged", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n4 0 obj\n<< /Length 5 >>", 415,
         "The uploaded file doesn't look like a GEDCOM. Please export a .ged file from your genealogy "
         "software "
         "(Legacy, RootsMagic, Family Tree Maker, etc.) and try again. First bytes: \"%PDF-1.7 %"},
        {"no individuals", "t.ged", "0 HEAD\n1 CHAR UTF-8\n0 TRLR\n", 404,
         "No individuals found in the uploaded GEDCOM."},
        // A ZIP container that cannot be read is the client's file: a plain 400, not a server error.
        {"corrupt zip", "t.ged", "PK\x03\x04 this is no zip archive at all", 400,
         "The uploaded file is a ZIP archive that could not be opened; it may be damaged or incomplete."},
        {"zip cut short", "t.ged", zip_of({{"tree.ged", small_gedcom()}}).substr(0, 60), 400,
         "The uploaded file is a ZIP archive that could not be opened; it may be damaged or incomplete."},
        {"zip without a tree", "t.ged", zip_of({{"readme.txt", "no tree here"}}), 400,
         "The uploaded ZIP archive does not contain a .ged file."},
        {"zipped tree", "t.ged", zip_of({{"tree/Family.GED", small_gedcom()}}), 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = upload(c.filename, c.content);
        EXPECT_EQ(res.status, c.status) << res.body;
        if (c.status != 200) {
            // rfind(prefix, 0) == 0 checks that the detail starts with the expected text, so long
            // messages such as the PDF one only need their opening to match.
            EXPECT_EQ(detail(res).rfind(c.detail_prefix, 0), 0u) << detail(res);
        }
        // Every case, refused or not, must leave the uploads directory empty.
        EXPECT_EQ(files_left(), 0u);
    }
}

// A .zip holding the tree is read like the .ged itself, and its inflated size counts against the
// same ceiling as a plain upload.
TEST_F(UploadTest, ZipUploadIsReadLikeTheGedcomItHolds) {
    // This local lambda hides the namespace-level zip_of. It puts a readme before the tree and
    // stores the tree under a subdirectory with an upper-case .GED, so the server must pick the
    // tree out among the members.
    const auto zip_of = [this](const std::string& ged) {
        const auto path = dir.path() / "made.zip";
        core::zip::write_archive(path, {{"readme.txt", "my tree"}, {"export/Family.GED", ged}});
        return core::read_file(path);
    };
    auto res = upload("Family Tree.ZIP", zip_of(small_gedcom("Maja")));
    ASSERT_EQ(res.status, 200) << res.body;
    auto j = body_json(res);
    EXPECT_EQ(j["filename"], "Family Tree.ZIP");
    ASSERT_EQ(j["individuals"].size(), 2u);
    EXPECT_EQ(j["individuals"][0]["name"], "Maja Berg");
    EXPECT_EQ(body_json(person(j["gedcom_session_id"], "@I1@"))["name"], "Maja Berg");
    EXPECT_EQ(files_left(), 0u);

    // From here the service allows 1048576 bytes, and a new user is needed on the rebuilt service.
    build([](service::ServiceSettings& s) { s.max_upload_bytes = 1048576; });
    std::tie(user, token) = new_user("Bea");
    // Compresses to a few KiB, inflates past the 1 MiB ceiling.
    std::string big = small_gedcom();
    // Inserts a note of 1048576 'n's before the trailer. Runs of one byte compress well, so the
    // archive stays small while its inflated tree is over the limit, and the answer is 413 just as
    // for a plain file that size.
    big.insert(big.size() - 7, "0 @N1@ NOTE " + std::string(1048576, 'n') + "\n");
    auto over = upload("big.zip", zip_of(big));
    EXPECT_EQ(over.status, 413) << over.body;
    EXPECT_EQ(files_left(), 0u);
}

TEST_F(UploadTest, OneByteOverTheLimitIs413AndLeavesNoFile) {
    build([](service::ServiceSettings& s) { s.max_upload_bytes = 1048576; });
    std::tie(user, token) = new_user("Bea");
    std::string at_limit = small_gedcom();
    // The note's fixed text, "0 @N1@ NOTE " plus a newline, is 12 + 1 = 13 bytes. For an original
    // size S the insert adds 13 + (1048576 - S - 13) = 1048576 - S bytes, so the result is exactly
    // 1048576.
    at_limit.insert(at_limit.size() - 7,
                    "0 @N1@ NOTE " + std::string(1048576 - at_limit.size() - 13, 'n') + "\n");
    ASSERT_EQ(at_limit.size(), 1048576u);
    // A file exactly at the limit is accepted.
    EXPECT_EQ(upload("big.ged", at_limit).status, 200);

    // One more byte, 1048577 in total, is refused with 413.
    auto over = upload("big.ged", at_limit + "\n");
    EXPECT_EQ(over.status, 413);
    // The limit of 1048576 bytes appears in the message as "1 MB".
    EXPECT_EQ(detail(over),
              "GEDCOM upload exceeded the 1 MB limit. Please split or trim the file before uploading.");
    EXPECT_EQ(files_left(), 0u);
}

TEST_F(UploadTest, MalformedFormsAreRefusedWithoutLeftovers) {
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // A part named "file" with no filename is a malformed upload (400). A form with no "file" part
    // at all gets 422 instead.
    const std::vector<Case> cases = {
        {"truncated body", multipart_body("t.ged", small_gedcom(), "file", false), 400},
        {"cut inside the file", multipart_body("t.ged", small_gedcom()).substr(0, 120), 400},
        {"no file field", multipart_body("", "x", "other"), 422},
        {"file as a plain field",
         std::string("--") + BOUNDARY +
             "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n0 HEAD\r\n--" + BOUNDARY + "--\r\n",
         400},
        {"not multipart at all", "{\"file\": \"x\"}", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = upload_body(c.body, token);
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(files_left(), 0u);
    }
    // The same well-formed upload sent with no bearer token is refused with 401.
    EXPECT_EQ(call("POST", "/api/preview_ancestor", multipart_body("t.ged", small_gedcom())).status, 401);
}

TEST_F(UploadTest, ParseFailureIsLoggedWithForensicDetails) {
    // This text has a header and a pointer line with no record tag. Its parse fails, which the
    // server answers with 500.
    auto res = upload("broken.ged", "0 HEAD\n0 @I1@\n");
    EXPECT_EQ(res.status, 500);
    EXPECT_FALSE(detail(res).empty());
    EXPECT_EQ(files_left(), 0u);
    // Exactly one error row is logged for the failed upload.
    auto errors = user_store::list_recent_errors(db(), 10);
    ASSERT_EQ(errors.size(), 1u);
    const auto& row = errors[0];
    EXPECT_EQ(row["component"], "gedcom-upload");
    EXPECT_EQ(row["source"], "backend");
    // The row records who uploaded the file, along with its name, exception type and an excerpt
    // label.
    EXPECT_EQ(row["user_id"], user.id);
    EXPECT_EQ(row["message"].get<std::string>().rfind("GEDCOM parse failed: ", 0), 0u);
    EXPECT_EQ(row["details"]["filename"], "broken.ged");
    EXPECT_TRUE(row["details"].contains("exception_type"));
    EXPECT_TRUE(row["details"].contains("gedcom_excerpt_label"));
}

TEST_F(UploadTest, SessionLivesThirtyMinutesAfterItsLastRead) {
    // The manual clock replaces the time source while scoped is alive, so minutes can be advanced
    // without waiting.
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped(clock);
    const std::string session = body_json(upload("t.ged", small_gedcom()))["gedcom_session_id"];

    clock->advance(29min);
    // Each successful read restarts the 30-minute window.
    EXPECT_EQ(person(session, "@I1@").status, 200);
    clock->advance(29min);  // 58 minutes after the upload, 29 after the last read
    EXPECT_EQ(person(session, "@I1@").status, 200);
    // 31 minutes with no read is past the 30-minute window, so the session is gone.
    clock->advance(31min);
    auto gone = person(session, "@I1@");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(detail(gone), GONE);
}

TEST_F(UploadTest, OwnershipAndReplacement) {
    auto [other, other_token] = new_user("Bob");
    const std::string first = body_json(upload("a.ged", small_gedcom("Anna")))["gedcom_session_id"];
    // Bob gets the same 404 and GONE text as for an expired session, so Ada's session id reveals
    // nothing to him.
    EXPECT_EQ(person(first, "@I1@", other_token).status, 404);
    EXPECT_EQ(detail(person(first, "@I1@", other_token)), GONE);
    // An empty session id is a 404 as well, not a 400.
    EXPECT_EQ(person("", "@I1@").status, 404);

    // A second upload by the same user replaces the first, so the first id stops working.
    const std::string second = body_json(upload("b.ged", small_gedcom("Brita")))["gedcom_session_id"];
    EXPECT_EQ(person(first, "@I1@").status, 404);
    auto d = body_json(person(second, "@I1@"));
    EXPECT_NE(d["name"].get<std::string>().find("Brita"), std::string::npos);
}

TEST_F(UploadTest, CapacityDropsTheLeastRecentlyUsed) {
    // Only two sessions may be held at once.
    build([](service::ServiceSettings& s) { s.gedcom_session_max_concurrent = 2; });
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped(clock);
    auto [a, ta] = new_user("A");
    auto [b, tb] = new_user("B");
    auto [c, tc] = new_user("C");
    auto up = [&](const std::string& t) {
        return body_json(upload_body(multipart_body("t.ged", small_gedcom()), t))["gedcom_session_id"]
            .get<std::string>();
    };
    const std::string sa = up(ta);
    // The clock moves one minute between steps so that each use has its own time and the least
    // recently used entry is unambiguous.
    clock->advance(1min);
    const std::string sb = up(tb);
    clock->advance(1min);
    EXPECT_EQ(person(sa, "@I1@", ta).status, 200);  // A is now the most recently used
    clock->advance(1min);
    const std::string sc = up(tc);
    // The cache stays at its limit of two.
    EXPECT_EQ(ctx().gedcom_sessions->size(), 2u);
    EXPECT_EQ(person(sb, "@I1@", tb).status, 404);
    EXPECT_EQ(person(sa, "@I1@", ta).status, 200);
    EXPECT_EQ(person(sc, "@I1@", tc).status, 200);
}

TEST(GedcomSessionCache, ExpiryOwnershipEviction) {
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped(clock);
    // Capacity 1: saving a second entry must drop the first.
    service::GedcomSessionCache cache(1);
    auto shared = std::shared_ptr<const service::GedcomUpload>(std::make_shared<int>(1), nullptr);
    const std::string anon = cache.save_gedcom_session(shared, std::nullopt);
    EXPECT_EQ(anon.size(), 32u);
    EXPECT_EQ(cache.size(), 1u);
    // An entry without an owner may be read by anyone.
    EXPECT_EQ(cache.get_gedcom_session(anon, 7).get(), shared.get());
    // Evicting user 7 touches only entries owned by 7, so the entry with no owner stays.
    cache.evict_user_gedcom_sessions(7);
    EXPECT_EQ(cache.size(), 1u);
    const std::string mine = cache.save_gedcom_session(shared, 7);  // capacity 1: the other goes
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.get_gedcom_session(anon, std::nullopt));
    EXPECT_FALSE(cache.get_gedcom_session(mine, 8));
    // Evicting the owner removes its entry and leaves the cache empty.
    cache.evict_user_gedcom_sessions(7);
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace

namespace {

// A process killed during uploads leaves its temporaries behind; the next start removes them and
// nothing else.
TEST_F(UploadTest, StartRemovesTemporariesLeftByADeadProcess) {
    const auto dir = ctx().settings.upload_dir;
    // The stale names are "upload-" plus 32 lower-case hex digits with a .ged or .zip ending. The
    // kept names each miss one part of that: no prefix, a non-hex tail, only four digits, or
    // upper-case hex.
    const std::vector<std::string> stale = {"upload-0123456789abcdef0123456789abcdef.ged",
                                            "upload-fedcba9876543210fedcba9876543210.zip"};
    const std::vector<std::string> kept = {"family.ged", "upload-notes.ged", "upload-0123.ged",
                                           "upload-0123456789ABCDEF0123456789ABCDEF.ged"};
    for (const auto& name : stale) std::ofstream(dir / name) << "0 HEAD\n";
    for (const auto& name : kept) std::ofstream(dir / name) << "0 HEAD\n";
    // Rebuilding the service runs the start-up sweep over the upload directory.
    build();
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    // Uploads name their temporaries so that the sweep finds them.
    EXPECT_TRUE(
        std::regex_match(service::upload_temporary_name(".ged"), std::regex("upload-[0-9a-f]{32}\\.ged")));
}

}  // namespace

namespace {

std::filesystem::perms mode_of(const std::filesystem::path& p) {
    // Masking with perms::all drops everything but the nine permission bits, so the values compare
    // directly with owner_read and the others.
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

// The store holds the account codes and the uploads people's family trees: nobody else may read them.
TEST_F(UploadTest, StoreAndUploadsAreReadableByTheOwnerOnly) {
    using std::filesystem::perms;
    // Owner read and write only, 0600.
    const auto rw = perms::owner_read | perms::owner_write;
    ASSERT_FALSE(token.empty());  // signing in wrote to the store
    EXPECT_EQ(mode_of(db()), rw);
    // The write-ahead file may not exist at this moment. It is checked only when it does.
    if (std::filesystem::exists(db() + "-wal")) {
        EXPECT_EQ(mode_of(db() + "-wal"), rw);
    }
    // The upload directory is 0700: only the owner can list or enter it.
    EXPECT_EQ(mode_of(ctx().settings.upload_dir), perms::owner_all);

    // A store left readable by an earlier version is tightened at the next start.
    std::filesystem::permissions(
        db(), perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    build();
    EXPECT_EQ(mode_of(db()), rw);

    // The name comes from the generator so that it matches the sweep pattern.
    const auto temp = ctx().settings.upload_dir / service::upload_temporary_name(".ged");
    std::ofstream(temp) << "old";
    std::filesystem::permissions(temp, perms::all);
    // Given an existing, world-writable file with content, create_private_file leaves it at 0600
    // and empty.
    service::create_private_file(temp);
    EXPECT_EQ(mode_of(temp), rw);
    EXPECT_EQ(std::filesystem::file_size(temp), 0u);
}

}  // namespace
