// The tree database: decoding of GEDCOM bytes, the GEDCOM conversion on small fixtures made
// here, the upgrade of older files, the source identity and the companions of a moved tree.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/fs.h"
#include "sqlite/db.h"
#include "trees/gedcom_text.h"
#include "trees/tree_db.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;

// Opens in binary mode so CR, LF and NUL bytes land on disk exactly as given, and truncates any
// earlier content at that path. It returns the path as a string so a fixture member can be
// initialised straight from the write.
std::string write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

// Turns each char into one two-byte code unit with a zero high byte, so only ASCII input comes out
// as valid UTF-16. For example, "A" gives 'A','\0' when little-endian and '\0','A' otherwise.
std::string utf16(std::string_view ascii, bool little_endian) {
    std::string out;
    for (char c : ascii) {
        if (little_endian) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
    return out;
}

// Every row of a query as text columns joined by "|" (NULL as "~"), one string per row.
std::vector<std::string> rows(const std::string& db, const char* sql) {
    // Opens a new connection for each call, so the query sees whatever the function under test
    // left on disk.
    sqlite::Connection c(db);
    sqlite::Statement st = c.prepare(sql);
    std::vector<std::string> out;
    while (st.step()) {
        std::string r;
        for (int i = 0; i < st.column_count(); ++i) {
            // The separator goes before every column but the first. Columns "a", NULL and "b" give
            // "a|~|b".
            if (i) r += "|";
            // "~" keeps NULL apart from empty text, which shows as nothing between bars, as in
            // "Old||0.0|0" further down.
            r += st.is_null(i) ? "~" : st.text(i);
        }
        out.push_back(r);
    }
    return out;
}

// Returns the first value of the query as an integer, or -1 when query_int64 yields none. None of
// the COUNT(*) assertions here expects -1.
std::int64_t count(const std::string& db, const char* sql) {
    sqlite::Connection c(db);
    return c.query_int64(sql).value_or(-1);
}

// ---------------------------------------------------------------- decoding

TEST(GedcomText, DeclaredCharactersAreTrustedOnlyWhereTheBytesAgree) {
    // The shared header ends just before the CHAR value, so each case appends its own declaration.
    const std::string head = "0 HEAD\n1 CHAR ";
    struct Case {
        const char* what;
        std::string bytes;
        const char* name;  // what "1 NAME" must read
    };
    // Every case must read back the same name. The cases set a declaration against bytes that
    // disagree with it, use lone CR line ends, give UTF-16 with and without a byte-order mark, or
    // start with a UTF-8 mark that contradicts the declared set.
    const Case cases[] = {
        {"declared ANSI, bytes UTF-8", head + "ANSI\n0 @I1@ INDI\n1 NAME J\xC3\xB6ns\n", "J\u00f6ns"},
        {"declared ANSI, bytes Windows-1252", head + "ANSI\n0 @I1@ INDI\n1 NAME J\xF6ns\n", "J\u00f6ns"},
        {"ANSEL diacritic before its letter", head + "ANSEL\n0 @I1@ INDI\n1 NAME J\xE8ons\n", "J\u00f6ns"},
        {"declared UTF-16 but 8-bit", head + "UNICODE\n0 @I1@ INDI\n1 NAME J\xF6ns \n", "J\u00f6ns"},
        {"declared MACINTOSH", head + "MACINTOSH\n0 @I1@ INDI\n1 NAME J\x9Ans\n", "J\u00f6ns"},
        {"lone CR line ends around the CHAR line", "0 HEAD\r1 CHAR ANSEL\r0 @I1@ INDI\r1 NAME J\xE8ons\r",
         "J\u00f6ns"},
        {"UTF-16LE without a byte-order mark",
         utf16("0 HEAD\r\n1 CHAR UNICODE\r\n0 @I1@ INDI\r\n1 NAME J", true) + std::string("\xF6\0", 2) +
             utf16("ns\r\n", true),
         "J\u00f6ns"},
        {"UTF-16BE with a byte-order mark",
         std::string("\xFE\xFF", 2) + utf16("0 HEAD\n0 @I1@ INDI\n1 NAME J", false) +
             std::string("\0\xF6", 2) + utf16("ns\n", false),
         "J\u00f6ns"},
        {"UTF-8 with a byte-order mark, declared ANSEL",
         "\xEF\xBB\xBF" + head + "ANSEL\n0 @I1@ INDI\n1 NAME J\xC3\xB6ns\n", "J\u00f6ns"},
    };
    for (const auto& c : cases) {
        // read_gedcom_as_utf8 takes the raw file bytes and returns UTF-8 text, whatever the input
        // encoding.
        const std::string text = read_gedcom_as_utf8(c.bytes);
        const std::size_t at = text.find("1 NAME ");
        ASSERT_NE(at, std::string::npos) << c.what << ": " << text;
        // The 7 skips exactly "1 NAME ".
        std::string name = text.substr(at + 7);
        // Cuts at the first CR, LF or space, which ends the name under every line-end style. It
        // also drops the trailing space in the "declared UTF-16 but 8-bit" case.
        name = name.substr(0, name.find_first_of("\r\n "));
        EXPECT_EQ(name, c.name) << c.what;
        // rfind with position 0 can only match at the very start, so this checks that the output
        // does not begin with a UTF-8 byte-order mark, even for the case whose input did.
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos) << c.what << ": byte-order mark kept";
    }
}

TEST(GedcomText, CharValuesMapToCodecs) {
    using core::codecs::Codec;
    // Surrounding spaces and letter case in the CHAR value do not affect the lookup.
    EXPECT_EQ(charset_for_char_value(" ibm windows "), Codec::WINDOWS_1252);
    EXPECT_EQ(charset_for_char_value("IBMPC"), Codec::CP437);
    EXPECT_EQ(charset_for_char_value("UTF8"), Codec::UTF8);
    // An unrecognised value yields no codec rather than a fallback.
    EXPECT_FALSE(charset_for_char_value("KLINGON").has_value());
    // "1 CHARSET" is not a CHAR line; only level 1 counts.
    EXPECT_FALSE(declared_charset("0 HEAD\n1 CHARSET ANSEL\n2 CHAR ANSEL\n").codec.has_value());
}

// ---------------------------------------------------------------- the GEDCOM conversion

// Everything the conversion maps, in one small file: names with and without slashes, a second
// name, events with their details, citations at every depth, notes shared and inline, media
// records and inline media, repositories, an adoption, a family with an unknown and a repeated
// child, a dangling spouse pointer and a duplicate pointer.
constexpr std::string_view FAMILY_FILE = R"(0 HEAD
1 CHAR UTF-8
0 @R1@ REPO
1 NAME County Archive
0 @S1@ SOUR
1 TITL Parish register
1 AUTH Rev. Brown
1 REPO @R1@
2 CALN PR-12
0 @N1@ NOTE Shared note
1 CONT second line
1 CONC  joined
0 @M1@ OBJE
1 FILE photos/john.jpg
2 FORM jpg
2 TITL John at twenty
0 @I1@ INDI
1 NAME John /Smith/ Jr.
2 NICK Jack
1 NAME Johnny /Smythe/
2 TYPE aka
1 SEX M
1 RIN 0045
1 BIRT
2 DATE 12 MAR 1842
2 PLAC Cork, Ireland
2 SOUR @S1@
3 PAGE p. 4
3 QUAY 2
1 DEAT
2 DATE 1901
2 CAUS fever
2 NOTE a note under an event
1 OCCU Farmer
2 TYPE main work
1 NOTE @N1@
1 NOTE Inline
2 CONT note
1 NOTE @N9@
1 OBJE @M1@
1 OBJE
2 FILE scans/will.pdf
2 FORM pdf
2 TITL Will
1 SOUR @S1@
2 DATA
3 DATE 1850
1 SOUR a source written inline
0 @I2@ INDI
1 NAME Mary
1 SEX F
1 ADOP
2 FAMC @F1@
3 ADOP HUSB
0 @I3@ INDI
1 NAME /Smith/
0 @I1@ INDI
1 NAME Imposter /Twin/
0 @F1@ FAM
1 HUSB @I1@
1 WIFE @I404@
1 CHIL @I999@
1 CHIL @I2@
1 CHIL @I3@
1 CHIL @I2@
1 MARR
2 DATE 1865
2 PLAC Boston
2 SOUR @S1@
3 PAGE entry 7
0 TRLR
)";

// Members are built in declaration order, so dir exists before db and ged take paths inside it.
// Each test gets its own empty directory holding FAMILY_FILE.
class Conversion : public ::testing::Test {
  protected:
    core::TempDir dir{"tree-db-test"};
    std::string db = dir.file("tree.sqlite3");
    // The space in the name lets the session check below show that the file stem is kept whole.
    std::string ged = write_file(dir.path() / "Family File.ged", FAMILY_FILE);
};

TEST_F(Conversion, MapsRecordsNamesEventsAndLinks) {
    ImportStats s = import_gedcom(ged, db);
    // The file has four INDI records, but the second @I1@ is skipped and counted in
    // duplicates_skipped instead.
    EXPECT_EQ(s.individuals, 3);
    EXPECT_EQ(s.families, 1);
    EXPECT_EQ(s.sources, 1);
    EXPECT_EQ(s.media, 1);
    EXPECT_EQ(s.notes, 2);  // the shared note and the inline one; the dangling link has no text
    EXPECT_EQ(s.duplicates_skipped, 1);
    EXPECT_EQ(s.dangling_links, 3);  // WIFE @I404@, CHIL @I999@, NOTE @N9@
    ASSERT_FALSE(s.problems.empty());
    // The first problem reported names the duplicated pointer.
    EXPECT_NE(s.problems.front().find("@I1@"), std::string::npos);

    // The session name is the file name without its extension, while gedcom_file keeps the
    // extension.
    EXPECT_EQ(rows(db, "SELECT name, gedcom_file FROM session"),
              (std::vector<std::string>{"Family File|Family File.ged"}));
    // RIN stays text, so "0045" keeps its leading zeros. @I3@ has neither SEX nor RIN, so both are
    // NULL.
    EXPECT_EQ(rows(db, "SELECT xref_id, sex, rin FROM individual ORDER BY id"),
              (std::vector<std::string>{"@I1@|M|0045", "@I2@|F|~", "@I3@|~|~"}));
    // Slashes mark the surname, and text after the closing slash becomes the suffix. The display
    // form drops the slashes. The second NAME is not primary and carries its TYPE. "/Smith/" alone
    // leaves the given name NULL.
    EXPECT_EQ(rows(db,
                   "SELECT i.xref_id, name_display, given, surname, suffix, nickname, name_type, is_primary "
                   "FROM individual_name n JOIN individual i ON i.id = n.ind_id ORDER BY n.id"),
              (std::vector<std::string>{"@I1@|John Smith Jr.|John|Smith|Jr.|Jack|~|1",
                                        "@I1@|Johnny Smythe|Johnny|Smythe|~|~|aka|0",
                                        "@I2@|Mary|Mary|~|~|~|~|1", "@I3@|Smith|~|Smith|~|~|~|1"}));
    // Rows follow file order. OCCU keeps its text as value and its TYPE as descriptor. The ADOP
    // event links a family and takes "HUSB" from the nested ADOP line. The family's MARR is owned
    // by FAM.
    EXPECT_EQ(
        rows(db,
             "SELECT owner_type, tag, descriptor, value, date_original, place_name, cause, "
             "adoption_fam_id IS NOT NULL, adoption_which_parent FROM event ORDER BY id"),
        (std::vector<std::string>{"INDI|BIRT|~|~|12 MAR 1842|Cork, Ireland|~|0|~",
                                  "INDI|DEAT|~|~|1901|~|fever|0|~", "INDI|OCCU|main work|Farmer|~|~|~|0|~",
                                  "INDI|ADOP|~|~|~|~|~|1|HUSB", "FAM|MARR|~|~|1865|Boston|~|0|~"}));
    // Citations under events count for their record; the inline source text names no record.
    EXPECT_EQ(rows(db, "SELECT owner_type, page, quality, date_original FROM citation ORDER BY id"),
              (std::vector<std::string>{"INDI|p. 4|2|~", "INDI|~|~|1850", "FAM|entry 7|~|~"}));
    // There are three links in file order: @N1@ by id only, the inline note with CONT turned into
    // a newline, and the dangling @N9@ with neither id nor text. The note under DEAT is not among
    // these rows.
    EXPECT_EQ(rows(db, "SELECT note_id IS NOT NULL, note_text FROM note_link ORDER BY id"),
              (std::vector<std::string>{"1|~", "0|Inline\nnote", "0|~"}));
    // CONT starts a new line, while CONC appends directly. "1 CONC  joined" carries one space
    // before "joined", which gives "line joined".
    EXPECT_EQ(rows(db, "SELECT note_text FROM note_record"),
              (std::vector<std::string>{"Shared note\nsecond line joined"}));
    // Only the OBJE record becomes a multimedia_file. The inline OBJE lives in multimedia_link.
    EXPECT_EQ(rows(db, "SELECT file_reference, format, title FROM multimedia_file"),
              (std::vector<std::string>{"photos/john.jpg|jpg|John at twenty"}));
    // The link to @M1@ carries only the media id. The inline object carries its own file, format
    // and title.
    EXPECT_EQ(
        rows(db,
             "SELECT media_id IS NOT NULL, file_reference, format, title FROM multimedia_link ORDER BY id"),
        (std::vector<std::string>{"1|~|~|~", "0|scans/will.pdf|pdf|Will"}));
    // The CALN under the source's REPO pointer is stored on the source row as repo_call_number.
    EXPECT_EQ(rows(db,
                   "SELECT s.title, s.auth, r.name, s.repo_call_number FROM source s JOIN repository r ON "
                   "r.id = s.repo_id"),
              (std::vector<std::string>{"Parish register|Rev. Brown|County Archive|PR-12"}));
    // The unknown child uses up number 1, the repeated child is ignored.
    EXPECT_EQ(rows(db,
                   "SELECT i.xref_id, child_order FROM family_child c JOIN individual i ON i.id = c.ind_id "
                   "ORDER BY child_order"),
              (std::vector<std::string>{"@I2@|2", "@I3@|3"}));
    // The husband resolves, but @I404@ matches no record, so wife_id stays NULL.
    EXPECT_EQ(rows(db, "SELECT husb_id IS NOT NULL, wife_id IS NULL FROM family"),
              (std::vector<std::string>{"1|1"}));

    EXPECT_EQ(rows(db, "SELECT value FROM general WHERE key = 'source_gedcom'"),
              (std::vector<std::string>{"Family File.ged"}));
    EXPECT_EQ(
        count(db,
              "SELECT COUNT(*) FROM general WHERE key IN ('imported_at', 'source_path', 'source_mtime', "
              "'source_size')"),
        4);
    // No source_format key is written, yet get_source_format still reports "ged" for this
    // converted tree.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM general WHERE key = 'source_format'"), 0);
    EXPECT_EQ(get_source_format(db), "ged");
    // get_stats reads the counts back from the database, and they must agree with what the import
    // returned.
    const auto stats = get_stats(db);
    EXPECT_EQ(stats.individuals, s.individuals);
    EXPECT_EQ(stats.notes, s.notes);
}

TEST_F(Conversion, AFileWithoutRecordsIsAnErrorAndReplacesNothing) {
    import_gedcom(ged, db, {.name = "Smiths"});
    // This byte snapshot of the existing tree proves that the failed imports below leave it
    // untouched.
    const std::string before = core::read_file(db);
    // Each bad input is plain text, or a GEDCOM with a header and trailer but no records. Each
    // must throw both over an existing tree and for a new path.
    for (std::string_view bytes :
         {std::string_view("Hello, world!\n"), std::string_view("0 HEAD\n1 CHAR UTF-8\n0 TRLR\n")}) {
        const std::string bad = write_file(dir.path() / "bad.ged", bytes);
        EXPECT_THROW(import_gedcom(bad, db), TreeDbError);
        EXPECT_THROW(import_gedcom(bad, dir.file("fresh.sqlite3")), TreeDbError);
    }
    // A missing input file raises the same error type.
    EXPECT_THROW(import_gedcom(dir.path() / "missing.ged", db), TreeDbError);
    EXPECT_EQ(core::read_file(db), before);
    // A failed conversion to a new path leaves no database there.
    EXPECT_FALSE(fs::exists(dir.file("fresh.sqlite3")));
    // No staging file is left behind for either target.
    EXPECT_FALSE(fs::exists(staging_path(db)));
    EXPECT_FALSE(fs::exists(staging_path(dir.file("fresh.sqlite3"))));
    EXPECT_EQ(rows(db, "SELECT name FROM session"), (std::vector<std::string>{"Smiths"}));
}

TEST_F(Conversion, DamagedLinesAreRepairedNotLost) {
    // Two damaged lines: a note continues on a line with no level number, and BIRT's DATE sits at
    // level 3 instead of 2.
    const std::string damaged = write_file(dir.path() / "damaged.ged",
                                           "0 HEAD\n0 @I1@ INDI\n1 NAME Ann /Lee/\n1 NOTE He served\n"
                                           "from 1958 to 1960.\n1 BIRT\n3 DATE 1930\n0 TRLR\n");
    import_gedcom(damaged, db);
    // The unnumbered line is kept and joined to the note with a newline.
    EXPECT_EQ(rows(db, "SELECT note_text FROM note_link"),
              (std::vector<std::string>{"He served\nfrom 1958 to 1960."}));
    // The DATE at level 3 still attaches to the BIRT above it.
    EXPECT_EQ(rows(db, "SELECT tag, date_original FROM event"), (std::vector<std::string>{"BIRT|1930"}));
}

// ---------------------------------------------------------------- older files

TEST(TreeSchema, OlderFilesGainTheLaterColumnsAndKeepTheirRows) {
    core::TempDir dir("tree-db-test");
    const std::string db = dir.file("old.sqlite3");
    {
        sqlite::Connection c(db);
        // This builds an old layout: session without the source columns, analysis without the
        // later columns, health_dismissal without created_at, and no helper_runs table. Each table
        // that gets a row keeps one to test.
        c.exec(R"SQL(
CREATE TABLE session (id INTEGER PRIMARY KEY, name TEXT NOT NULL, gedcom_file TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP, notes TEXT);
CREATE TABLE individual (id INTEGER PRIMARY KEY, session_id INTEGER NOT NULL, xref_id TEXT NOT NULL, sex TEXT,
    resn TEXT, afn TEXT, rfn TEXT, rin TEXT);
CREATE TABLE analysis (id INTEGER PRIMARY KEY, ind_id INTEGER, analysis_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending', run_id TEXT DEFAULT '', params_json TEXT DEFAULT '{}',
    result_json TEXT DEFAULT '', summary TEXT DEFAULT '', created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    completed_at TEXT);
CREATE TABLE health_dismissal (id INTEGER PRIMARY KEY, individual_id INTEGER NOT NULL, check_id TEXT NOT NULL);
INSERT INTO session (name) VALUES ('Old');
INSERT INTO analysis (analysis_type, status, summary) VALUES ('brick_wall', 'completed', 'kept');
INSERT INTO health_dismissal (individual_id, check_id) VALUES (7, 'future');
)SQL");
    }
    { auto conn = connect(db); }
    // Opening upgrades the old table in place. The old row keeps its summary, plan_progress_json
    // gets empty text, work_status 'not_started', and last_viewed_at NULL.
    EXPECT_EQ(rows(db, "SELECT summary, plan_progress_json, work_status, last_viewed_at FROM analysis"),
              (std::vector<std::string>{"kept||not_started|~"}));
    // The added source columns default to empty text, 0.0 and 0.
    EXPECT_EQ(rows(db, "SELECT name, source_path, source_mtime, source_size FROM session"),
              (std::vector<std::string>{"Old||0.0|0"}));
    // The added created_at is empty text, not NULL, for a row that existed before the upgrade.
    EXPECT_EQ(rows(db, "SELECT individual_id, check_id, created_at FROM health_dismissal"),
              (std::vector<std::string>{"7|future|"}));
    // The upgrade creates helper_runs with these three columns.
    EXPECT_EQ(
        count(db,
              "SELECT COUNT(*) FROM pragma_table_info('helper_runs') WHERE name IN ('ind_id', 'media_id', "
              "'library_id')"),
        3);
    // Both indexes exist after the upgrade.
    EXPECT_EQ(count(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_helper_runs_ind', "
                    "'idx_health_dismissal_ind')"),
              2);
    // A read never creates a file.
    EXPECT_THROW(connect(dir.file("nothing.sqlite3")), TreeDbError);
    // The failed connect leaves no file behind.
    EXPECT_FALSE(fs::exists(dir.file("nothing.sqlite3")));
}

// ---------------------------------------------------------------- the source file

TEST_F(Conversion, SourceStatusErrsTowardsUnchanged) {
    // A path with no tree gives an unknown status rather than an error.
    EXPECT_FALSE(source_file_status(dir.file("nothing.sqlite3")).known);
    import_gedcom(ged, db);
    SourceStatus st = source_file_status(db);
    EXPECT_TRUE(st.known);
    EXPECT_FALSE(st.changed);
    EXPECT_FALSE(st.missing);
    // The recorded source path is absolute and lexically normalised, not the path as it was passed
    // in.
    EXPECT_EQ(st.path, fs::absolute(ged).lexically_normal().string());

    const auto stamped = fs::last_write_time(ged);
    fs::last_write_time(ged, stamped + std::chrono::seconds(1));
    // A one-second shift in modification time still counts as unchanged.
    EXPECT_FALSE(source_file_status(db).changed);
    fs::last_write_time(ged, stamped + std::chrono::seconds(3));
    st = source_file_status(db);
    // A three-second shift counts as a change.
    EXPECT_TRUE(st.changed);
    EXPECT_GT(st.changed_at, 0.0);

    // Recording the source takes its current time and size as the new baseline.
    record_source_file(db, ged);
    EXPECT_FALSE(source_file_status(db).changed);
    // The extra newline changes only the size. Resetting the time to the recorded stamp leaves
    // size as the only difference.
    write_file(ged, std::string(FAMILY_FILE) + "\n");  // same time, other size
    fs::last_write_time(ged, stamped + std::chrono::seconds(3));
    EXPECT_TRUE(source_file_status(db).changed);

    // A deleted source is known and missing, and it is not reported as changed.
    fs::remove(ged);
    st = source_file_status(db);
    EXPECT_TRUE(st.known);
    EXPECT_TRUE(st.missing);
    EXPECT_FALSE(st.changed);
}

TEST_F(Conversion, RenameSessionNamesTheTree) {
    import_gedcom(ged, db, {.name = "Before"});
    rename_session(db, "After");
    EXPECT_EQ(rows(db, "SELECT name FROM session"), (std::vector<std::string>{"After"}));
}

// ---------------------------------------------------------------- companions

// A write-ahead log copied while another database had unfolded writes in it: replayed onto a
// tree it would change that tree's pages.
std::string foreign_log(const core::TempDir& dir) {
    // wal_autocheckpoint = 0 keeps the inserted rows in the -wal file. Because keep is still open
    // when the log is read, the file exists and still holds those rows.
    const std::string other = dir.file("other.sqlite3");
    sqlite::Connection keep(other);
    keep.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('other tree');");
    return core::read_file(other + "-wal");
}

TEST_F(Conversion, MovedAndRemovedTreesTakeTheirCompanionsAlong) {
    import_gedcom(ged, db);
    const std::string log = foreign_log(dir);
    // An empty log would make the replay checks below pass trivially.
    ASSERT_FALSE(log.empty());

    // A stale log at the new name (left by a tree once called that) is not replayed.
    const std::string renamed = dir.file("renamed.sqlite3");
    // A foreign log is planted at the destination before the move.
    write_file(renamed + "-wal", log);
    move_tree_database(db, renamed);
    EXPECT_FALSE(fs::exists(db));
    // No companion file of the old name survives the move.
    for (const auto& c : companion_paths(db)) EXPECT_FALSE(fs::exists(c)) << c;
    EXPECT_EQ(get_stats(renamed).individuals, 3);
    // Table t exists only in the foreign log, so its absence shows the log was not replayed onto
    // the moved tree.
    EXPECT_EQ(count(renamed, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 0);

    // The same for a tree replaced by a new conversion.
    checkpoint_and_close(renamed);
    // The foreign log is planted again after the tree is closed, then the same file is converted
    // over it.
    write_file(renamed + "-wal", log);
    import_gedcom(ged, renamed);
    EXPECT_EQ(count(renamed, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 0);
    // The replaced tree must also be structurally sound, not just free of t.
    EXPECT_EQ(rows(renamed, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));

    // Deleting a tree removes the file and every companion.
    delete_tree_database(renamed);
    EXPECT_FALSE(fs::exists(renamed));
    for (const auto& c : companion_paths(renamed)) EXPECT_FALSE(fs::exists(c)) << c;
    // Deleting a tree that is already gone is not an error.
    EXPECT_NO_THROW(delete_tree_database(renamed));
    // Moving a tree that does not exist throws.
    EXPECT_THROW(move_tree_database(renamed, db), TreeDbError);
}

}  // namespace
