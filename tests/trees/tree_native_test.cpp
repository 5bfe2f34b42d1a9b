// Converting RootsMagic and Legacy Family Tree files through the native readers into tree
// databases, and refreshing a Legacy tree whose picture numbers moved.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "core/fs.h"
#include "sqlite/db.h"
#include "support/jet_writer.h"
#include "trees/tree_analyses.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;
namespace jet = testsupport::jet;

// Runs a query on a new connection and flattens each row into one string, joining columns with "|"
// and writing NULL as "~". Whole result sets can then be compared as string lists in row order.
std::vector<std::string> rows(const std::string& db, const char* sql) {
    sqlite::Connection c(db);
    sqlite::Statement st = c.prepare(sql);
    std::vector<std::string> out;
    while (st.step()) {
        std::string r;
        for (int i = 0; i < st.column_count(); ++i) r += (i ? "|" : "") + (st.is_null(i) ? "~" : st.text(i));
        out.push_back(r);
    }
    return out;
}

// Creates the parent folders and writes a few bytes, so that existence checks on the path succeed.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "jpeg";
}

// John has two names, neither flagged primary; Kate has none; one photo is beside the tree file
// under RootsMagic's media-folder token, the other is not on this computer.
fs::path make_rootsmagic(const fs::path& folder) {
    const fs::path path = folder / "Doyles.rmtree";
    sqlite3* db = nullptr;
    sqlite3_open(path.string().c_str(), &db);
    // The table definitions below name the RMNOCASE collation, so it has to be registered on this
    // connection before the CREATE TABLE statements run. The comparator here is a plain byte
    // comparison through std::string::compare.
    sqlite3_create_collation_v2(
        db, "RMNOCASE", SQLITE_UTF8, nullptr,
        [](void*, int a, const void* x, int b, const void* y) {
            // The text handed to a collation is given with a length and need not be
            // null-terminated, so each side is copied with its byte count before comparing.
            return std::string(static_cast<const char*>(x), static_cast<std::size_t>(a))
                .compare(std::string(static_cast<const char*>(y), static_cast<std::size_t>(b)));
        },
        nullptr);
    // Person 1 owns two names, neither with IsPrimary set, and person 3 owns none. Event owners
    // use OwnerType 0 for a person and 1 for a family. Fact type 3 has no GedcomTag. The first
    // photo's path starts with the media-folder token, and the second points at a folder that is
    // not created.
    const char* sql = R"(
        CREATE TABLE PlaceTable (PlaceID INTEGER PRIMARY KEY, Name TEXT COLLATE RMNOCASE);
        CREATE TABLE FactTypeTable (FactTypeID INTEGER PRIMARY KEY, Name TEXT COLLATE RMNOCASE, GedcomTag TEXT);
        CREATE TABLE PersonTable (PersonID INTEGER PRIMARY KEY, Sex INTEGER, Note TEXT);
        CREATE TABLE NameTable (NameID INTEGER PRIMARY KEY, OwnerID INTEGER, Surname TEXT COLLATE RMNOCASE,
            Given TEXT COLLATE RMNOCASE, Prefix TEXT, Suffix TEXT, Nickname TEXT, IsPrimary INTEGER);
        CREATE TABLE FamilyTable (FamilyID INTEGER PRIMARY KEY, FatherID INTEGER, MotherID INTEGER, Note TEXT);
        CREATE TABLE ChildTable (RecID INTEGER PRIMARY KEY, ChildID INTEGER, FamilyID INTEGER, ChildOrder INTEGER);
        CREATE TABLE EventTable (EventID INTEGER PRIMARY KEY, EventType INTEGER, OwnerType INTEGER, OwnerID INTEGER,
            PlaceID INTEGER, Date TEXT, Details TEXT);
        CREATE TABLE MultimediaTable (MediaID INTEGER PRIMARY KEY, MediaPath TEXT, MediaFile TEXT, Caption TEXT,
            Description BLOB);
        CREATE TABLE MediaLinkTable (LinkID INTEGER PRIMARY KEY, MediaID INTEGER, OwnerType INTEGER, OwnerID INTEGER);
        INSERT INTO PlaceTable VALUES (1, 'Cork, Ireland');
        INSERT INTO FactTypeTable VALUES (1, 'Birth', 'BIRT'), (2, 'Marriage', 'MARR'), (3, 'Graduation', NULL);
        INSERT INTO PersonTable VALUES (1, 0, 'Farmer'), (2, 1, NULL), (3, 2, NULL);
        INSERT INTO NameTable VALUES (1, 1, 'Doyle', 'John', 'Dr', 'Jr', 'Jack', 0),
            (2, 1, 'Doyle', 'Johnny', NULL, NULL, NULL, 0), (3, 2, 'Murphy', 'Máire', NULL, NULL, NULL, 1);
        INSERT INTO FamilyTable VALUES (10, 1, 2, 'Married in Cork');
        INSERT INTO ChildTable VALUES (1, 3, 10, 1);
        INSERT INTO EventTable VALUES (1, 1, 0, 1, 1, 'D.+18660308.A+00000000..', NULL),
            (2, 2, 1, 10, NULL, 'DR+18900000..+18910000..', NULL), (3, 3, 0, 2, NULL, '', 'Trinity College');
        INSERT INTO MultimediaTable VALUES (1, '*\Photos\', 'john.jpg', 'John at 20', NULL),
            (2, 'C:\Gone', 'lost.png', NULL, 'A lost photo');
        INSERT INTO MediaLinkTable VALUES (1, 1, 0, 1), (2, 2, 1, 10);
    )";
    char* err = nullptr;
    // The error text is copied before sqlite3_free releases it, and the database is closed before
    // throwing, so the file is not left open on failure.
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(msg);
    // Only john.jpg is written; lost.png stays absent so that the two photos differ in whether
    // they exist.
    touch(folder / "Photos" / "john.jpg");
    return path;
}

TEST(NativeConversion, RootsMagicFile) {
    core::TempDir dir("tree-native-test");
    const fs::path file = make_rootsmagic(dir.path());
    const std::string db = dir.file("doyles.sqlite3");
    ImportStats s = import_tree_file(file, db, {.name = "The Doyles"});
    EXPECT_EQ(s.individuals, 3);
    EXPECT_EQ(s.families, 1);
    EXPECT_EQ(s.media, 2);
    EXPECT_EQ(s.notes, 2);  // the person's note and the family's
    EXPECT_EQ(rows(db, "SELECT name, gedcom_file FROM session"),
              (std::vector<std::string>{"The Doyles|Doyles.rmtree"}));
    // Person 1's first name row is marked primary because no row was flagged. Person 3 gets a
    // "(unnamed)" primary name. Sex values 0, 1 and 2 come out as M, F and U, and xrefs are built
    // from the source row ids.
    EXPECT_EQ(
        rows(db,
             "SELECT i.xref_id, i.sex, n.name_display, n.prefix, n.suffix, n.nickname, n.is_primary FROM "
             "individual i JOIN individual_name n ON n.ind_id = i.id ORDER BY n.id"),
        (std::vector<std::string>{"@I1@|M|John Doyle|Dr|Jr|Jack|1", "@I1@|M|Johnny Doyle|~|~|~|0",
                                  "@I2@|F|Máire Murphy|~|~|~|1", "@I3@|U|(unnamed)|~|~|~|1"}));
    // The fact type with no tag becomes an EVEN event whose descriptor is the fact name and whose
    // value is the event Details. The family event keeps FAM as its owner.
    EXPECT_EQ(
        rows(db,
             "SELECT owner_type, tag, descriptor, value, date_original, place_name FROM event ORDER BY id"),
        (std::vector<std::string>{"INDI|BIRT|Birth|~|about 8 Mar 1866|Cork, Ireland",
                                  "INDI|EVEN|Graduation|Trinity College|~|~",
                                  "FAM|MARR|Marriage|~|between 1890 and 1891|~"}));
    EXPECT_EQ(
        rows(db,
             "SELECT f.xref_id, i.xref_id, child_order FROM family_child c JOIN family f ON f.id = c.fam_id "
             "JOIN individual i ON i.id = c.ind_id"),
        (std::vector<std::string>{"@F10@|@I3@|1"}));
    // A file found on this computer keeps the path the program wrote as a second row.
    const std::string found = fs::absolute(dir.path() / "Photos" / "john.jpg").lexically_normal().string();
    // The found photo gets two file rows: the resolved absolute path with its caption, then the
    // path as stored, titled "original path". The missing photo keeps only its stored folder
    // joined to its file name, titled by its Description since it has no caption.
    EXPECT_EQ(
        rows(db,
             "SELECT r.xref_id, f.file_reference, f.title FROM multimedia_file f JOIN multimedia_record r "
             "ON r.id = f.media_record_id ORDER BY f.id"),
        (std::vector<std::string>{"@M1@|" + found + "|John at 20", "@M1@|*\\Photos\\john.jpg|original path",
                                  "@M2@|C:\\Gone\\lost.png|A lost photo"}));
    EXPECT_EQ(rows(db, "SELECT owner_type, title FROM multimedia_link ORDER BY id"),
              (std::vector<std::string>{"INDI|John at 20", "FAM|A lost photo"}));
    EXPECT_EQ(get_source_format(db), "rmtree");
    // The source file is recorded as an absolute, normalised path.
    EXPECT_EQ(source_file_status(db).path, fs::absolute(file).lexically_normal().string());

    // The media list reports whether each file exists alongside its stored path. A family owner is
    // named by its two partners joined with " & ".
    auto media = list_media(db);
    ASSERT_EQ(media.size(), 2u);
    EXPECT_TRUE(media[0].exists);
    EXPECT_EQ(media[0].original_path, "*\\Photos\\john.jpg");
    EXPECT_EQ(media[0].file, found);
    EXPECT_FALSE(media[1].exists);
    EXPECT_EQ(media[1].original_path, "C:\\Gone\\lost.png");
    EXPECT_EQ(media[1].owners.at(0).name, "John Doyle & Máire Murphy");
}

// A Legacy file with two pictures; without the first one, the second gets number 1.
jet::Jet4Writer legacy(bool with_first_picture) {
    using C = jet::Cell;
    auto i = [](std::int64_t v) { return C{v}; };
    auto s = [](const char* v) { return C{std::string(v)}; };
    jet::Jet4Writer w;
    w.add_table({"tblIR",
                 {{"IDIR", jet::LONG},
                  {"Surname", jet::TEXT},
                  {"GivenName", jet::TEXT},
                  {"Gender", jet::BYTE},
                  {"Living", jet::BOOLEAN},
                  {"BirthD", jet::TEXT}},
                 {{i(1), s("Doyle"), s("John"), i(0), false, s("501509181300000000")},
                  {i(2), s("Murphy"), s("Mary"), i(1), true, C{}}},
                 true});
    w.add_table({"tblMR",
                 {{"IDMR", jet::LONG},
                  {"IDIRHusb", jet::LONG},
                  {"IDIRWife", jet::LONG},
                  {"NotMarried", jet::BOOLEAN}},
                 {{i(1), i(1), i(2), false}},
                 true});
    // Pictures are rows of tblBR. Leaving out the first row makes the wedding picture the only
    // one, so the next import gives it a different number.
    std::vector<std::vector<jet::Cell>> pictures;
    if (with_first_picture) pictures.push_back({i(1), i(0), s("C:\\Pics\\first.jpg"), s("First")});
    pictures.push_back({i(2), i(0), s("C:\\Pics\\wedding.jpg"), s("Wedding")});
    w.add_table(
        {"tblBR",
         {{"IDIR", jet::LONG}, {"IDType", jet::INT}, {"PicName", jet::TEXT}, {"PicCaption", jet::TEXT}},
         pictures,
         true});
    return w;
}

TEST(NativeConversion, LegacyFileAndARefreshWherePictureNumbersMoved) {
    core::TempDir dir("tree-native-test");
    const fs::path file = dir.path() / "doyle.fdb";
    legacy(true).write(file);
    const std::string db = dir.file("doyle.sqlite3");
    ImportStats s = import_tree_file(file, db);
    EXPECT_EQ(s.individuals, 2);
    EXPECT_EQ(s.families, 1);
    EXPECT_EQ(s.media, 2);
    EXPECT_EQ(get_source_format(db), "fdb");
    // John is not marked living and has no death date: an empty death event marks him deceased.
    EXPECT_EQ(rows(db, "SELECT tag, date_original FROM event WHERE owner_type = 'INDI' ORDER BY id"),
              (std::vector<std::string>{"BIRT|15 Sep 1813", "DEAT|~"}));

    sqlite::Connection c(db);
    // query_int64 returns an optional; value() throws if the row is missing, which fails the test
    // here.
    const std::int64_t mary = c.query_int64("SELECT id FROM individual WHERE xref_id = '@I2@'").value();
    const std::int64_t wedding =
        c.query_int64("SELECT media_record_id FROM multimedia_file WHERE file_reference LIKE '%wedding.jpg'")
            .value();
    const std::int64_t first =
        c.query_int64("SELECT media_record_id FROM multimedia_file WHERE file_reference LIKE '%first.jpg'")
            .value();
    // An analysis on Mary, a helper run tied to the wedding picture, and a hidden-media list
    // holding both pictures are set up, so the refresh has ids it must carry over or drop.
    const auto analysis = create_analysis(db, "brick_wall", mary, {});
    const auto reading =
        save_helper_run(db, {.tool_id = "read-record", .ind_id = mary, .media_id = wedding}).id;
    c.run("INSERT INTO general (key, value) VALUES ('excluded_record_media', ?)",
          "[" + std::to_string(first) + "," + std::to_string(wedding) + "]");

    // The file is rewritten without the first picture and the tree is refreshed from it in place.
    legacy(false).write(file);
    RefreshStats r = refresh_tree_file(db, file);
    EXPECT_EQ(r.media, 1);
    EXPECT_EQ(r.analyses_unlinked, 0);
    EXPECT_EQ(r.helpers_unlinked, 0);
    // The wedding picture survives and stays hidden, while the first picture's id is dropped from
    // the hidden list.
    EXPECT_EQ(r.hidden_media_kept, 1);
    EXPECT_EQ(r.hidden_media_dropped, 1);
    EXPECT_EQ(get_analysis(db, analysis)->ind_id, mary);
    auto h = get_helper_run(db, reading);
    ASSERT_TRUE(h && h->media_id);
    // The reading stays on the wedding picture although that picture's number is now 1.
    EXPECT_EQ(get_media_file(db, *h->media_id)->file, "C:\\Pics\\wedding.jpg");
    // After the refresh the database still records the Legacy format.
    EXPECT_EQ(get_source_format(db), "fdb");
}

}  // namespace
