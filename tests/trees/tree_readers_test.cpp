// The native tree readers on fixtures made here: RootsMagic files written with SQLite (with the
// RMNOCASE collation their tables declare), Legacy files written with the Jet 4 test writer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "core/fs.h"
#include "sqlite/db.h"
#include "support/jet_writer.h"
#include "trees/tree_readers.h"

namespace {

using namespace tree_readers;
namespace jet = testsupport::jet;

// Creates any missing folders, then a small file; only its existence matters to path resolution.
void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "jpeg";
}

// Finds a person by pid and throws when absent, so a missing person fails the test with a message
// instead of reading past the end.
const TreePerson& person(const NormalisedTree& t, std::int64_t pid) {
    for (const auto& p : t.people)
        if (p.pid == pid) return p;
    throw std::runtime_error("no person " + std::to_string(pid));
}

// Each stored value is paired with the text the reader shows. A month of 13 drops both month and
// day. A text date loses its leading T and is trimmed. Values not in the structured form ("1866",
// "Dshort") pass through, and blank ones become empty.
TEST(TreeDates, RootsMagicAndLegacyDates) {
    struct Case {
        const char* stored;
        const char* shown;
    };
    const Case rm[] = {
        {"D.+18660308..+00000000..", "8 Mar 1866"},
        {"D.+18660308.A+00000000..", "about 8 Mar 1866"},
        {"D.+18660300.B+00000000..", "before Mar 1866"},
        {"D.+18660000.E+00000000..", "estimated 1866"},
        {"DR+18500000..+18550000..", "between 1850 and 1855"},
        {"DS+18500100..+18550000..", "from Jan 1850 to 1855"},
        {"DR+18500000..+00000000..", "1850"},
        {"D.+00000000..+00000000..", ""},
        {"D.+18661308..+00000000..", "1866"},  // month 13 is none, and so is its day
        {"TAbout Easter ", "About Easter"},
        {" . ", ""},
        {"1866", "1866"},
        {"Dshort", "Dshort"},
    };
    for (const auto& c : rm) EXPECT_EQ(rootsmagic_date(c.stored), c.shown) << c.stored;
    // A text date after the backslash is trimmed. Values that are too short or have a non-digit in
    // the year give an empty string.
    const Case legacy[] = {
        {"501509181309111813", "from 15 Sep 1813 to 9 Nov 1813"},
        {"h01509181300000000", "calculated 15 Sep 1813"},
        {"2000001850", "about 1850"},
        {"3000031850", "before Mar 1850"},
        {"4001011850", "after 1 Jan 1850"},
        {"6000001850", "about 1850"},
        {"7000001850", "estimated 1850"},
        {"x015091813", "15 Sep 1813"},
        {"5015091813", "15 Sep 1813"},
        {"00000000\\ in the spring of 1850 ", "in the spring of 1850"},
        {"501509", ""},
        {"50150918x3", ""},
        {"5000000000", ""},
    };
    for (const auto& c : legacy) EXPECT_EQ(legacy_date(c.stored), c.shown) << c.stored;
}

TEST(TreeFiles, LabelsAdviceAndUnsupportedTypes) {
    // The label comes from the extension in any letter case, whatever the folder; an unknown
    // extension gets the generic "family tree".
    EXPECT_EQ(format_label("a/Tree.RMTREE"), "RootsMagic");
    EXPECT_EQ(format_label("tree.fdb"), "Legacy Family Tree");
    EXPECT_EQ(format_label("tree.xyz"), "family tree");
    EXPECT_EQ(import_advice("tree.ged"), "");
    // GEDCOM needs no advice; the two backup types share one message.
    EXPECT_EQ(import_advice("tree.fbk"), import_advice("tree.ftmb"));
    EXPECT_EQ(
        import_advice("tree.ftw").rfind("That's an older Family Tree Maker file. Family Tree Maker locks", 0),
        0u);
    EXPECT_EQ(unsupported_message("tree.xyz"),
              "Only family tree files can be imported: GEDCOM (.ged), RootsMagic (.rmtree, .rmgc), or Legacy "
              "Family Tree (.fdb).");
    EXPECT_EQ(unsupported_message("tree.rmbackup").rfind("That's a RootsMagic BACKUP file. Restore it", 0),
              0u);
    auto scannable = scannable_extensions();
    // This pins the number of extensions offered for scanning.
    EXPECT_EQ(scannable.size(), 9u);

    struct Case {
        const char* name;
        std::string says;
    };
    // None of these files exist, so each message must come from the extension alone, before any
    // read is tried.
    const Case cases[] = {
        {"tree.ftm", std::string(FTM_EXPORT_ADVICE)},
        {"tree.FTMB", "That's a Family Tree Maker backup file. " + std::string(FTM_EXPORT_ADVICE)},
        {"tree.xyz", "Unsupported family-tree file type: .xyz"},
    };
    for (const auto& c : cases) {
        try {
            read_tree_file(c.name);
            ADD_FAILURE() << c.name;
        } catch (const TreeReadError& e) {
            // e.what() is a C string compared with std::string, so this compares text, not
            // pointers.
            EXPECT_EQ(e.what(), c.says);
        }
    }
}

TEST(TreeFiles, MediaPathSearch) {
    core::TempDir dir;
    const auto tree = dir.path() / "trees" / "family.rmtree";
    std::filesystem::create_directories(tree.parent_path());
    // Targets beside the tree, in its Photos folder, in a subfolder, under the given home, and in
    // an unrelated absolute folder.
    touch(dir.path() / "trees" / "Photos" / "star.jpg");
    touch(dir.path() / "trees" / "beside.jpg");
    touch(dir.path() / "home" / "Documents" / "Genealogy" / "Scans" / "deep.jpg");
    touch(dir.path() / "elsewhere" / "abs.jpg");
    touch(dir.path() / "trees" / "any" / "sub.jpg");
    // home is passed in, so the result does not depend on the real home folder.
    const auto home = dir.path() / "home";
    struct Case {
        std::string hint, name;
        std::optional<std::filesystem::path> found;
    };
    // From the expected values: the "*" and "~" forms and a foreign absolute path all resolve to
    // Photos beside the tree, with the foreign path using only its last folder. "[Family File
    // Folder]" is the tree's folder. A foreign path can also be found under home/Documents. An
    // existing absolute folder is used as is. An empty hint finds the file in a subfolder. A
    // missing file or an empty name gives nothing.
    const Case cases[] = {
        {"*\\Photos", "star.jpg", dir.path() / "trees" / "Photos" / "star.jpg"},  // media-folder token
        {"~\\Photos\\", "star.jpg", dir.path() / "trees" / "Photos" / "star.jpg"},
        {"C:\\Users\\me\\Photos", "star.jpg",
         dir.path() / "trees" / "Photos" / "star.jpg"},  // last component
        {"[Family File Folder]\\", "beside.jpg", dir.path() / "trees" / "beside.jpg"},
        {"D:\\Genealogy\\Scans", "deep.jpg", home / "Documents" / "Genealogy" / "Scans" / "deep.jpg"},
        {(dir.path() / "elsewhere").string(), "abs.jpg", dir.path() / "elsewhere" / "abs.jpg"},
        {"", "sub.jpg", dir.path() / "trees" / "any" / "sub.jpg"},
        {"*", "missing.jpg", std::nullopt},
        {"*\\Photos", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resolve_media_path(tree, c.hint, c.name, home);
        if (c.found) {
            ASSERT_TRUE(got) << c.hint << " " << c.name;
            // std::filesystem::equivalent compares file identity, so two spellings of the same
            // path pass; it needs both files to exist.
            EXPECT_TRUE(std::filesystem::equivalent(*got, *c.found)) << *got;
            EXPECT_TRUE(std::filesystem::path(*got).is_absolute());
        } else {
            // gtest evaluates the streamed message only on failure, so *got is read only when got
            // holds a value.
            EXPECT_FALSE(got) << c.hint << " " << c.name << " -> " << *got;
        }
    }
}

// A small RootsMagic database with the tables the reader uses; text columns use RMNOCASE like the
// program's own, so the file cannot even be queried without the stand-in collation.
std::filesystem::path make_rootsmagic(const std::filesystem::path& folder) {
    const auto path = folder / "family.rmtree";
    sqlite3* db = nullptr;
    sqlite3_open(path.string().c_str(), &db);
    // The CREATE statements name RMNOCASE, so the collation must be registered on this connection
    // before they run.
    sqlite3_create_collation_v2(
        db, "RMNOCASE", SQLITE_UTF8, nullptr,
        [](void*, int a, const void* x, int b, const void* y) {
            // SQLite passes lengths and text that need not end in a null byte, so the strings are
            // built from (pointer, length); only the sign of compare matters.
            return std::string(static_cast<const char*>(x), static_cast<std::size_t>(a))
                .compare(std::string(static_cast<const char*>(y), static_cast<std::size_t>(b)));
        },
        nullptr);
    // Person 1 has two names, neither primary, and a padded note. Person 3 has sex 2 and an empty
    // note, and person 5 has no name. Name 4, child 42, family 99 and event 4 point at records
    // that do not exist. Fact type 3 has no tag. Media links cover a person, a family, an event
    // (owner type 2), a repeat and an unknown owner.
    const char* sql = R"(
        CREATE TABLE PlaceTable (PlaceID INTEGER PRIMARY KEY, Name TEXT COLLATE RMNOCASE);
        CREATE TABLE FactTypeTable (FactTypeID INTEGER PRIMARY KEY, Name TEXT COLLATE RMNOCASE, GedcomTag TEXT);
        CREATE TABLE PersonTable (PersonID INTEGER PRIMARY KEY, Sex INTEGER, Note TEXT);
        CREATE TABLE NameTable (NameID INTEGER PRIMARY KEY, OwnerID INTEGER, Surname TEXT COLLATE RMNOCASE,
            Given TEXT COLLATE RMNOCASE, Prefix TEXT, Suffix TEXT, Nickname TEXT, IsPrimary INTEGER);
        CREATE INDEX idxSurname ON NameTable (Surname COLLATE RMNOCASE);
        CREATE TABLE FamilyTable (FamilyID INTEGER PRIMARY KEY, FatherID INTEGER, MotherID INTEGER, Note TEXT);
        CREATE TABLE ChildTable (RecID INTEGER PRIMARY KEY, ChildID INTEGER, FamilyID INTEGER, ChildOrder INTEGER);
        CREATE TABLE EventTable (EventID INTEGER PRIMARY KEY, EventType INTEGER, OwnerType INTEGER, OwnerID INTEGER,
            PlaceID INTEGER, Date TEXT, Details TEXT);
        CREATE TABLE MultimediaTable (MediaID INTEGER PRIMARY KEY, MediaPath TEXT, MediaFile TEXT, Caption TEXT,
            Description BLOB);
        CREATE TABLE MediaLinkTable (LinkID INTEGER PRIMARY KEY, MediaID INTEGER, OwnerType INTEGER, OwnerID INTEGER);
        INSERT INTO PlaceTable VALUES (1, 'Cork, Ireland');
        INSERT INTO FactTypeTable VALUES (1, 'Birth', 'BIRT'), (2, 'Marriage', 'MARR'), (3, 'Graduation', NULL);
        INSERT INTO PersonTable VALUES (1, 0, ' Farmer '), (2, 1, NULL), (3, 2, ''), (5, 0, NULL);
        INSERT INTO NameTable VALUES (1, 1, 'Doyle', 'John', 'Dr', 'Jr', 'Jack', 0), (2, 1, 'Doyle', 'Johnny', NULL, NULL, NULL, 0),
            (3, 2, ' Murphy ', 'Mary', '', NULL, NULL, 1), (4, 99, 'Ghost', 'Nobody', NULL, NULL, NULL, 1);
        INSERT INTO FamilyTable VALUES (10, 1, 2, 'Married in Cork'), (11, 0, 77, NULL);
        INSERT INTO ChildTable VALUES (1, 5, 10, 2), (2, 3, 10, 1), (3, 42, 10, 3), (4, 3, 99, 1);
        INSERT INTO EventTable VALUES (1, 1, 0, 1, 1, 'D.+18660308.A+00000000..', NULL),
            (2, 2, 1, 10, NULL, 'DR+18900000..+18910000..', NULL),
            (3, 3, 0, 2, NULL, '', 'Trinity College'), (4, 1, 0, 99, NULL, '', NULL);
        INSERT INTO MultimediaTable VALUES (1, '*\Photos\', 'john.jpg', 'John at 20', X'4361662CC3A920FF'),
            (2, 'C:\Gone', 'lost.png', NULL, NULL);
        INSERT INTO MediaLinkTable VALUES (1, 1, 0, 1), (2, 1, 0, 1), (3, 1, 2, 3), (4, 1, 0, 99), (5, 2, 1, 10);
    )";
    char* err = nullptr;
    // The message is copied before sqlite3_free, and the database is closed before throwing so the
    // file is not left open.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(db);
        throw std::runtime_error(msg);
    }
    sqlite3_close(db);
    // The photo is created where the media-folder token resolves, so the first media item can be
    // found.
    touch(folder / "Photos" / "john.jpg");
    return path;
}

TEST(RootsMagicReader, ReadsPeopleFamiliesEventsAndMedia) {
    core::TempDir dir;
    const auto path = make_rootsmagic(dir.path());
    // The write time is taken before reading and compared after it to show the reader did not
    // write.
    const auto before = std::filesystem::last_write_time(path);
    NormalisedTree t = read_tree_file(path);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);  // opened read-only
    EXPECT_EQ(t.source_file, "family.rmtree");
    ASSERT_EQ(t.people.size(), 4u);
    const auto& john = person(t, 1);
    EXPECT_EQ(john.sex, "M");
    // The note " Farmer " is trimmed.
    EXPECT_EQ(john.note, "Farmer");
    ASSERT_EQ(john.names.size(), 2u);
    EXPECT_EQ(john.names[0].given, "John");
    EXPECT_EQ(john.names[0].nickname, "Jack");
    // A stored IsPrimary of 0 stays false even though no other name is primary.
    EXPECT_FALSE(john.names[0].primary);
    ASSERT_EQ(john.events.size(), 1u);
    EXPECT_EQ(john.events[0].tag, "BIRT");
    EXPECT_EQ(john.events[0].descriptor, "Birth");
    EXPECT_EQ(john.events[0].date, "about 8 Mar 1866");
    EXPECT_EQ(john.events[0].place, "Cork, Ireland");
    const auto& mary = person(t, 2);
    EXPECT_EQ(mary.sex, "F");
    // " Murphy " is trimmed as well.
    EXPECT_EQ(mary.names.at(0).surname, "Murphy");
    EXPECT_FALSE(mary.names.at(0).prefix);  // empty text is none
    EXPECT_TRUE(mary.names.at(0).primary);
    ASSERT_EQ(mary.events.size(), 1u);
    EXPECT_EQ(mary.events[0].tag, "EVEN");  // a custom fact
    EXPECT_EQ(mary.events[0].descriptor, "Graduation");
    EXPECT_EQ(mary.events[0].value, "Trinity College");
    // Sex 2 gives "U", and an empty note gives no note.
    EXPECT_EQ(person(t, 3).sex, "U");
    EXPECT_FALSE(person(t, 3).note);

    ASSERT_EQ(t.families.size(), 2u);
    const auto& fam = t.families[0];
    EXPECT_EQ(fam.husb, 1);
    EXPECT_EQ(fam.wife, 2);
    ASSERT_EQ(fam.children.size(), 2u);  // the unknown child 42 is left out
    // Children follow ChildOrder, so 3 (order 1) comes before 5 (order 2); child 42 is dropped.
    EXPECT_EQ(fam.children[0].pid, 3);
    EXPECT_EQ(fam.children[1].pid, 5);
    ASSERT_EQ(fam.events.size(), 1u);
    EXPECT_EQ(fam.events[0].date, "between 1890 and 1891");
    // Family 11's FatherID 0 and unknown MotherID 77 both become no parent.
    EXPECT_FALSE(t.families[1].husb);
    EXPECT_FALSE(t.families[1].wife);

    ASSERT_EQ(t.media.size(), 2u);
    const auto& photo = t.media[0];
    // The original path is MediaPath followed by MediaFile.
    EXPECT_EQ(photo.file_original, "*\\Photos\\john.jpg");
    ASSERT_TRUE(photo.file_resolved);
    EXPECT_TRUE(std::filesystem::equivalent(*photo.file_resolved, dir.path() / "Photos" / "john.jpg"));
    // The format comes from the file extension.
    EXPECT_EQ(photo.format, "jpg");
    EXPECT_EQ(photo.title, "John at 20");
    EXPECT_EQ(photo.description, "Caf,\xC3\xA9 \xEF\xBF\xBD");  // bytes decoded as UTF-8 with replacement
    // Repeats and unknown owners are dropped; the event link goes to the event's owner.
    EXPECT_EQ(photo.links, (std::vector<MediaLink>{{"INDI", 1}, {"INDI", 2}}));
    // A folder without a trailing backslash gets one before the file name.
    EXPECT_EQ(t.media[1].file_original, "C:\\Gone\\lost.png");
    EXPECT_FALSE(t.media[1].file_resolved);
    EXPECT_EQ(t.media[1].links, (std::vector<MediaLink>{{"FAM", 10}}));
}

// Three failures, each reported with the file name: plain text, a SQLite file without the expected
// tables, and a file that does not exist.
TEST(RootsMagicReader, NotADatabaseOrMissingTablesFail) {
    core::TempDir dir;
    std::ofstream(dir.path() / "text.rmtree")
        << "this is not a database at all, just some text that is long enough";
    {
        // The connection closes at the end of this block, before the reader opens the file.
        sqlite::Connection c((dir.path() / "empty.rmgc").string());
        c.exec("CREATE TABLE Other (x)");
    }
    for (const char* name : {"text.rmtree", "empty.rmgc", "absent.rmtree"}) {
        try {
            read_tree_file(dir.path() / name);
            ADD_FAILURE() << name;
        } catch (const TreeReadError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

// A Legacy-shaped file: the tables and columns the reader uses, rows carrying the stray byte real
// Legacy files have in front of their metadata.
jet::Jet4Writer legacy_file(bool with_row_ids) {
    using C = jet::Cell;
    // Shorthands that build LONG and TEXT cells; C{} is an empty cell.
    auto i = [](std::int64_t v) { return C{v}; };
    auto s = [](const char* v) { return C{std::string(v)}; };
    jet::Jet4Writer w;
    // John is not living and has no death; Máire is living. Kate's death has a text date and a
    // cause. Pat has gender 2, and the row with IDIR 0 is not a person.
    jet::TableSpec ir{"tblIR",
                      {{"ID", jet::LONG},
                       {"IDIR", jet::LONG},
                       {"Surname", jet::TEXT},
                       {"GivenName", jet::TEXT},
                       {"Prefix", jet::TEXT},
                       {"Title", jet::TEXT},
                       {"Gender", jet::BYTE},
                       {"Living", jet::BOOLEAN},
                       {"BirthD", jet::TEXT},
                       {"IDLRBirth", jet::LONG},
                       {"DeathD", jet::TEXT},
                       {"IDLRDeath", jet::LONG},
                       {"DeathCause", jet::TEXT},
                       {"BuriedD", jet::TEXT},
                       {"IDLRBuried", jet::LONG},
                       {"ChrisD", jet::TEXT},
                       {"IDLRChris", jet::LONG},
                       {"Notes", jet::MEMO}},
                      {{i(101), i(1), s("Doyle"), s("John"), s("Dr"), s("Jr"), i(0), false,
                        s("501509181309111813"), i(1), C{}, C{}, C{}, C{}, C{}, C{}, C{}, s("A farmer")},
                       {i(102), i(2), s("Murphy"), s("Máire"), C{}, C{}, i(1), true, s("h01509181300000000"),
                        C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{}},
                       {i(103), i(3), s("Doyle"), s("Kate"), C{}, C{}, i(1), false, C{}, C{},
                        s("00000000\\young"), C{}, s("fever"), C{}, C{}, C{}, C{}, C{}},
                       {i(104), i(4), s("Doyle"), s("Pat"), C{}, C{}, i(2), false, C{}, C{}, C{}, C{}, C{},
                        C{}, C{}, C{}, C{}, C{}},
                       {i(105), i(0), s("Nobody"), C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{}, C{},
                        C{}, C{}, C{}}},
                      true};
    // Without the ID column the reader must key people by IDIR, so each row also loses its first
    // cell.
    if (!with_row_ids) {
        ir.columns.erase(ir.columns.begin());
        for (auto& r : ir.rows) r.erase(r.begin());
    }
    w.add_table(ir);
    // Family 1 joins John and Máire. Family 2 has an unknown wife 99 and NotMarried set, with no
    // date or place.
    w.add_table({"tblMR",
                 {{"ID", jet::LONG},
                  {"IDMR", jet::LONG},
                  {"IDIRHusb", jet::LONG},
                  {"IDIRWife", jet::LONG},
                  {"MarD", jet::TEXT},
                  {"IDLRMar", jet::LONG},
                  {"NotMarried", jet::BOOLEAN},
                  {"Notes", jet::MEMO}},
                 {{i(201), i(1), i(1), i(2), C{}, i(2), false, s("Wed in Cork")},
                  {i(202), i(2), i(4), i(99), C{}, C{}, true, C{}}},
                 true});
    // Order 1 puts Kate before Pat; child 77 is unknown and dropped.
    w.add_table({"tblCR",
                 {{"IDMR", jet::LONG}, {"IDIR", jet::LONG}, {"Order", jet::INT}},
                 {{i(1), i(4), i(2)}, {i(1), i(3), i(1)}, {i(1), i(77), i(3)}},
                 true});
    // " Cobh " checks that place names are trimmed.
    w.add_table({"tblLR",
                 {{"IDLR", jet::LONG}, {"Location", jet::TEXT}},
                 {{i(1), s("Cork")}, {i(2), s(" Cobh ")}},
                 true});
    // Only event type 5 is known; type 6 below is not.
    w.add_table({"tblET", {{"IDET", jet::LONG}, {"EventType", jet::TEXT}}, {{i(5), s("Emigration")}}, true});
    // tblMR always has its ID column here, so family owners are its row ids.
    std::int64_t person_owner = with_row_ids ? 101 : 1, family_owner = 201;
    // The first row is a person event at place 2. The second is a family event (IDType 20) of
    // unknown type 6. The third belongs to owner 999, who does not exist.
    w.add_table({"tblER",
                 {{"IDIDOwner", jet::LONG},
                  {"IDType", jet::INT},
                  {"IDET", jet::LONG},
                  {"EventD", jet::TEXT},
                  {"IDLREvent", jet::LONG},
                  {"Desc", jet::TEXT}},
                 {{i(person_owner), i(0), i(5), s("5000001880"), i(2), s("to Boston")},
                  {i(family_owner), i(20), i(6), C{}, C{}, s("anniversary")},
                  {i(999), i(0), i(5), C{}, C{}, C{}}},
                 true});
    w.add_table({"tblBP",
                 {{"IDBP", jet::LONG}, {"PicPath", jet::TEXT}},
                 {{i(1), s("[Family File Folder]\\Pics\\")}},
                 true});
    // Four rows name wedding.jpg in path 1: persons 1 and 2, a family row (IDType 35) and a repeat
    // of person 1. They merge into one item. Pat's row has no path id and a full path.
    w.add_table({"tblBR",
                 {{"IDIR", jet::LONG},
                  {"IDType", jet::INT},
                  {"IDBPPic", jet::LONG},
                  {"PicName", jet::TEXT},
                  {"PicCaption", jet::TEXT},
                  {"PicDesc", jet::TEXT}},
                 {{i(1), i(0), i(1), s("wedding.jpg"), C{}, s("the wedding")},
                  {i(2), i(0), i(1), s("wedding.jpg"), s("Wedding day"), C{}},
                  {i(1), i(35), i(1), s("wedding.jpg"), C{}, C{}},
                  {i(1), i(0), i(1), s("wedding.jpg"), C{}, C{}},
                  {i(4), i(0), C{}, s("C:\\Scans\\pat.jpg"), s("Pat"), C{}}},
                 true});
    return w;
}

TEST(LegacyReader, ReadsTheLegacyTables) {
    // Both layouts must give the same tree.
    for (bool row_ids : {true, false}) {
        core::TempDir dir;
        const auto path = dir.path() / "family.fdb";
        legacy_file(row_ids).write(path);
        // The picture goes where "[Family File Folder]\Pics\" resolves, beside the .fdb file.
        touch(dir.path() / "Pics" / "wedding.jpg");
        NormalisedTree t = read_tree_file(path);
        // Five rows, but the one with IDIR 0 gives no person.
        ASSERT_EQ(t.people.size(), 4u) << row_ids;  // IDIR 0 is no person
        const auto& john = person(t, 1);
        EXPECT_EQ(john.sex, "M");
        EXPECT_EQ(john.note, "A farmer");
        ASSERT_EQ(john.names.size(), 1u);
        EXPECT_EQ(john.names[0].given, "John");
        EXPECT_EQ(john.names[0].surname, "Doyle");
        EXPECT_EQ(john.names[0].prefix, "Dr");
        EXPECT_EQ(john.names[0].suffix, "Jr");
        EXPECT_TRUE(john.names[0].primary);
        // The events are birth, the added empty death and the emigration, in that order.
        ASSERT_EQ(john.events.size(), 3u);
        EXPECT_EQ(john.events[0].tag, "BIRT");
        EXPECT_EQ(john.events[0].date, "from 15 Sep 1813 to 9 Nov 1813");
        EXPECT_EQ(john.events[0].place, "Cork");
        // Not living and no death recorded: an empty death event.
        EXPECT_EQ(john.events[1].tag, "DEAT");
        EXPECT_EQ(john.events[1].date, "");
        EXPECT_EQ(john.events[2].tag, "EVEN");
        EXPECT_EQ(john.events[2].descriptor, "Emigration");
        EXPECT_EQ(john.events[2].date, "1880");
        EXPECT_EQ(john.events[2].place, "Cobh");
        EXPECT_EQ(john.events[2].value, "to Boston");
        const auto& maire = person(t, 2);
        EXPECT_EQ(maire.names[0].given, "Máire");
        ASSERT_EQ(maire.events.size(), 1u);  // living: no death added
        EXPECT_EQ(maire.events[0].date, "calculated 15 Sep 1813");
        const auto& kate = person(t, 3);
        ASSERT_EQ(kate.events.size(), 1u);
        // Kate's death date is the text after the backslash.
        EXPECT_EQ(kate.events[0].date, "young");
        EXPECT_EQ(kate.events[0].cause, "fever");
        // Gender 2 gives "U".
        EXPECT_EQ(person(t, 4).sex, "U");

        ASSERT_EQ(t.families.size(), 2u);
        const auto& fam = t.families[0];
        EXPECT_EQ(fam.husb, 1);
        EXPECT_EQ(fam.wife, 2);
        EXPECT_EQ(fam.note, "Wed in Cork");
        ASSERT_EQ(fam.children.size(), 2u);
        EXPECT_EQ(fam.children[0].pid, 3);
        EXPECT_EQ(fam.children[1].pid, 4);
        ASSERT_EQ(fam.events.size(), 2u);
        EXPECT_EQ(fam.events[0].tag, "MARR");
        // The marriage place comes from IDLRMar 2, trimmed.
        EXPECT_EQ(fam.events[0].place, "Cobh");
        // Type 6 is missing from tblET, so the descriptor falls back to "Event".
        EXPECT_EQ(fam.events[1].descriptor, "Event");  // unknown event type
        // Wife 99 is not a person, so the family has no wife.
        EXPECT_FALSE(t.families[1].wife);
        EXPECT_TRUE(t.families[1].events.empty());  // not married, no date or place

        ASSERT_EQ(t.media.size(), 2u);
        const auto& wedding = t.media[0];
        EXPECT_EQ(wedding.mid, 1);
        EXPECT_EQ(wedding.file_original, "[Family File Folder]\\Pics\\wedding.jpg");
        ASSERT_TRUE(wedding.file_resolved);
        EXPECT_TRUE(std::filesystem::equivalent(*wedding.file_resolved, dir.path() / "Pics" / "wedding.jpg"));
        EXPECT_EQ(wedding.title, "Wedding day");  // filled by a later row
        EXPECT_EQ(wedding.description, "the wedding");
        // The repeated person-1 row is dropped, and the IDType 35 row links family 1.
        EXPECT_EQ(wedding.links, (std::vector<MediaLink>{{"INDI", 1}, {"INDI", 2}, {"FAM", 1}}));
        EXPECT_EQ(t.media[1].file_original, "C:\\Scans\\pat.jpg");
        // The format comes from the extension of the full path.
        EXPECT_EQ(t.media[1].format, "jpg");
        ASSERT_EQ(t.problems.size(), 1u);  // the event of owner 999
    }
}

TEST(LegacyReader, UnreadableFilesAreErrorsNamingTheFile) {
    core::TempDir dir;
    std::string good = legacy_file(true).build();
    std::string encrypted = good;
    // The first 4096 bytes stay as built and every byte after them is replaced by one derived from
    // its position.
    for (std::size_t k = 4096; k < encrypted.size(); ++k) encrypted[k] = static_cast<char>((k * 7919u) >> 3);
    // This is a readable Jet file whose only table is Table1.
    jet::Jet4Writer other;
    other.add_table({"Table1", {{"A", jet::TEXT}}, {{std::string("x")}}, false});
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"enc.fdb", encrypted, "encrypted"},
        {"text.fdb", "plain text, no database", "valid access database"},
        {"other.fdb", other.build(), "not a Legacy Family Tree file"},
    };
    for (const auto& c : cases) {
        // Binary mode writes the bytes unchanged.
        std::ofstream(dir.path() / c.name, std::ios::binary) << c.bytes;
        try {
            read_tree_file(dir.path() / c.name);
            ADD_FAILURE() << c.name;
        } catch (const TreeReadError& e) {
            // Each error must name the file and contain the reason fragment.
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(GedcomTree, ReadsThroughTheGedcomModule) {
    core::TempDir dir;
    const auto path = dir.path() / "small.ged";
    // Child @I9@ has no record, and @M1@ has a FILE but no FORM.
    std::ofstream(path)
        << "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME John /Doyle/ Jr\n1 SEX M\n1 BIRT\n2 DATE 8 MAR 1866\n"
           "2 PLAC Cork\n1 OBJE @M1@\n0 @I2@ INDI\n1 NAME Mary /Murphy/\n1 SEX F\n"
           "0 @F1@ FAM\n1 HUSB @I1@\n1 WIFE @I2@\n1 CHIL @I9@\n1 MARR\n2 DATE 1890\n"
           "0 @M1@ OBJE\n1 FILE photo.jpg\n0 TRLR\n";
    NormalisedTree t = read_tree_file(path);
    ASSERT_EQ(t.people.size(), 2u);
    // pid is the number in the xref.
    EXPECT_EQ(t.people[0].pid, 1);
    EXPECT_EQ(t.people[0].names.at(0).given, "John");
    // Text after the surname becomes the suffix.
    EXPECT_EQ(t.people[0].names.at(0).suffix, "Jr");
    // GEDCOM dates stay as written, not reformatted.
    EXPECT_EQ(t.people[0].events.at(0).date, "8 MAR 1866");
    ASSERT_EQ(t.families.size(), 1u);
    EXPECT_EQ(t.families[0].wife, 2);
    // The undefined child @I9@ is dropped.
    EXPECT_TRUE(t.families[0].children.empty());
    ASSERT_EQ(t.media.size(), 1u);
    // With no FORM, the format comes from ".jpg".
    EXPECT_EQ(t.media[0].format, "jpg");
    EXPECT_EQ(t.media[0].links, (std::vector<MediaLink>{{"INDI", 1}}));
}

}  // namespace
