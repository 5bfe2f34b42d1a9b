// Loading damaged files: encodings, the line repairs, ZIP archives and failure messages.
#include <gtest/gtest.h>

#include <string>

#include "core/codecs.h"
#include "core/zip.h"
#include "gedcom/gedcom_helper.h"
#include "gedcom/loader.h"
#include "gedcom_test_util.h"
#include "support/param_name.h"
#include "support/testdata.h"

namespace {

using namespace gedcom_helper;
using namespace std::string_literals;

// Finds the record by pointer, takes its first NOTE child and joins that note's CONC and CONT
// lines with assemble_text, so the tests can compare whole note texts.
std::string note_of(const GedcomTree& tree, const char* pointer) {
    return assemble_text(tree.find(pointer).first_child("NOTE"));
}

// One row per repair run: the function to test, its input, the text it should return and the
// number of lines it should report as changed.
struct RepairCase {
    const char* what;
    // Every repair takes the text and writes the count of lines it changed through the pointer.
    std::string (*repair)(std::string_view, std::size_t*);
    std::string input;
    std::string expected;
    std::size_t repaired;
};

class LineRepairs : public ::testing::TestWithParam<RepairCase> {};

// Besides checking the output and the count, the test runs the repair again on its own output,
// which must come back unchanged with a count of zero.
TEST_P(LineRepairs, RepairAndAreStable) {
    const auto& c = GetParam();
    // Starting at 99 means a repair that never writes the count fails the check, even in cases
    // where the expected count is zero.
    std::size_t n = 99;
    std::string once = c.repair(c.input, &n);
    EXPECT_EQ(once, c.expected) << c.what;
    EXPECT_EQ(n, c.repaired) << c.what;
    EXPECT_EQ(c.repair(once, &n), once) << c.what << " (second run)";
    EXPECT_EQ(n, 0u) << c.what;
}

// Traced expectations: repair_missing_space adds one blank after a tag glued to a quote, dash or
// bracket, but not after letters. repair_missing_level turns free text into CONT one level below a
// NOTE line, at the same level after a CONC, and at level 2 at the start or under a level-0
// record. repair_level_jumps clamps 3 CONT under 1 NOTE to 2, then 4 DATE to 3, which counts as
// two changes.
INSTANTIATE_TEST_SUITE_P(
    Loader, LineRepairs,
    ::testing::Values(RepairCase{"quote glued to tag", repair_missing_space, "0 HEAD\n3 CONT\"He said\"\n",
                                 "0 HEAD\n3 CONT \"He said\"\n", 1},
                      RepairCase{"curly quote, dash and bracket", repair_missing_space,
                                 "1 NOTE\u201Cx\u201D\n1 _NOTE-y\n2 CONC(z)\n",
                                 "1 NOTE \u201Cx\u201D\n1 _NOTE -y\n2 CONC (z)\n", 3},
                      RepairCase{"letters, accents and blanks are left alone", repair_missing_space,
                                 "1 NAMEjohn\n1 NOTE\u00E9t\u00E9\n1 NOTE \"ok\"\nfree \"text\n",
                                 "1 NAMEjohn\n1 NOTE\u00E9t\u00E9\n1 NOTE \"ok\"\nfree \"text\n", 0},
                      RepairCase{"free text under a note", repair_missing_level,
                                 "0 HEAD\n1 NOTE Served\nHe served from 1958.\n",
                                 "0 HEAD\n1 NOTE Served\n2 CONT He served from 1958.\n", 1},
                      RepairCase{"free text after CONC stays at its level", repair_missing_level,
                                 "0 @N1@ NOTE\n1 CONC a\nb\n c\n",
                                 "0 @N1@ NOTE\n1 CONC a\n1 CONT b\n1 CONT  c\n", 2},
                      RepairCase{"free text under a level-0 record and at the start", repair_missing_level,
                                 "stray\n0 @N1@ NOTE\nfree\n", "2 CONT stray\n0 @N1@ NOTE\n2 CONT free\n", 2},
                      RepairCase{"level jump clamps the lines below", repair_level_jumps,
                                 "0 HEAD\n1 NOTE x\n3 CONT y\n4 DATE z\n1 CHAR UTF-8\n",
                                 "0 HEAD\n1 NOTE x\n2 CONT y\n3 DATE z\n1 CHAR UTF-8\n", 2},
                      RepairCase{"CONT placed under a record ends up one deeper", repair_level_jumps,
                                 "0 @N1@ NOTE\n2 CONT free\n", "0 @N1@ NOTE\n1 CONT free\n", 1}),
    [](const auto& info) { return testsupport::param_name(info.param.what); });

// Expected result: CRLF and lone CR become LF, trailing blanks and tabs are cut, blank or
// whitespace-only lines are dropped, and the last line gains a newline.
TEST(Loader, NormalisesLineBreaksAndBlankLines) {
    EXPECT_EQ(normalise_lines("0 HEAD  \r\n\r\n   \r1 CHAR UTF-8\t\n0 TRLR"),
              "0 HEAD\n1 CHAR UTF-8\n0 TRLR\n");
}

// Only a level-1 CHAR line with one exact upper-case value is recognised. Blanks around the level
// and tag are tolerated, as the LATIN1 row shows. Lower case, an extra word, an unknown name,
// level 2, or 8,200 bytes of text before the CHAR line all give no encoding.
TEST(Loader, DeclaredEncodings) {
    using core::codecs::Codec;
    struct Case {
        std::string head;
        std::optional<Codec> expected;
    };
    const Case cases[] = {
        {"0 HEAD\r\n1 CHAR ANSI\r\n", Codec::WINDOWS_1252},
        {"0 HEAD\n1 CHAR IBMPC\n", Codec::CP437},
        {"0 HEAD\n1 CHAR ANSEL\n", Codec::ANSEL},
        {"0 HEAD\n  1   CHAR  LATIN1  \n", Codec::ISO_8859_1},
        {"0 HEAD\n1 CHAR ansi\n", std::nullopt},
        {"0 HEAD\n1 CHAR UTF-8 extra\n", std::nullopt},
        {"0 HEAD\n1 CHAR KLINGON\n", std::nullopt},
        {"0 HEAD\n2 CHAR ANSI\n", std::nullopt},
        {std::string(8200, 'x') + "\n1 CHAR ANSI\n", std::nullopt},
    };
    // The message keeps only 40 characters, so the 8,200-byte case stays readable.
    for (const auto& c : cases) EXPECT_EQ(declared_encoding(c.head), c.expected) << c.head.substr(0, 40);
}

TEST(Loader, RejoinsUtf8CharactersSplitAcrossConc) {
    gedcom_test::Scratch s;
    // "é" (C3 A9) cut between a line and its CONC continuation, with CRLF endings.
    auto p = s.write("split.ged",
                     "0 HEAD\r\n1 CHAR UTF-8\r\n0 @N1@ NOTE Caf\xC3\r\n1 CONC \xA9 au lait\r\n"
                     "0 @I1@ INDI\r\n1 NAME Ren\xC3\r\n\xA9 /Roy/\r\n0 TRLR\r\n");
    // The C3 and A9 bytes of é are rejoined in both places. In the note they are split by a CONC
    // line; in the name they are split by a line with no level, which the loader turns into a
    // continuation.
    auto tree = load_gedcom(p);
    EXPECT_EQ(assemble_text(tree->find("@N1@")), "Caf\u00E9 au lait");
    EXPECT_EQ(display_name(tree->find("@I1@")), "Ren\u00E9 Roy");
}

TEST(Loader, Windows1252BytesAreNotTouchedByTheSplitRepair) {
    gedcom_test::Scratch s;
    // Bytes 0x93/0x94 (curly quotes) and 0xA9 start continuation lines; 0xE9 keeps the file from
    // ever being valid UTF-8, so the legacy code page must see the original bytes.
    auto p = s.write("cp1252.ged",
                     "0 HEAD\r\n1 CHAR ANSI\r\n0 @I1@ INDI\r\n1 NAME Ren\xE9 /O\x92"
                     "Brien/\r\n"
                     "1 NOTE Said\r\n2 CONT \x93hello\x94\r\n2 CONC \xA9 1901\r\n0 TRLR\r\n");
    // The file declares ANSI and contains 0xE9 on its own, so it is never valid UTF-8. It must
    // therefore be decoded as Windows-1252 from the original bytes.
    auto tree = load_gedcom(p);
    Element indi = tree->find("@I1@");
    // 0xE9 reads as é and 0x92 as a right single quote.
    EXPECT_EQ(display_name(indi), "Ren\u00E9 O\u2019Brien");
    // CONT starts a new line and CONC joins directly: "Said" + "\n" + the quoted "hello" + "©
    // 1901".
    EXPECT_EQ(note_of(*tree, "@I1@"), "Said\n\u201Chello\u201D\u00A9 1901");
}

TEST(Loader, DeclaredCodePageWinsOverWindows1252) {
    gedcom_test::Scratch s;
    // Under the declared IBMPC code page 437, 0x82 is é and 0x81 is ü.
    auto p = s.write("dos.ged", "0 HEAD\n1 CHAR IBMPC\n0 @I1@ INDI\n1 NAME Ren\x82 /M\x81ller/\n0 TRLR\n");
    EXPECT_EQ(display_name(load_gedcom(p)->find("@I1@")), "Ren\u00E9 M\u00FCller");
}

// ANSEL writes a diacritic before its letter: read as Latin-1, "G" 0xE8 "odel" came out as
// "G\u00E8odel" in the family data every agent reads.
TEST(Loader, DeclaredAnselKeepsItsDiacritics) {
    // The fixture declares ANSEL. Each diacritic byte comes before its letter and must be combined
    // with it.
    auto listing = get_all_individuals_sorted(testsupport::fixture("gedcom/ansel.ged"));
    ASSERT_EQ(listing.individuals.size(), 1u);
    EXPECT_EQ(listing.individuals[0].name, "Kurt G\u00F6del");
    const std::string text =
        extract_person_details(*listing.tree, listing.individuals[0].element).comprehensive_data;
    // The place and godparent lines cover umlauts, a caron, an acute, Æ and ©, all decoded from
    // ANSEL.
    EXPECT_NE(text.find("Place: Br\u00FCnn, M\u00E4hren, \u00D6sterreich-Ungarn"), std::string::npos) << text;
    EXPECT_NE(text.find("Taufpate: Ji\u0159\u00ED \u017Dilka, \u00C6 \u00A9 1906"), std::string::npos)
        << text;

    // A file labelled ANSEL but written in Windows-1252 (0x92 is no ANSEL character) still reads
    // as Windows-1252.
    gedcom_test::Scratch s;
    // 0x92 is not a valid ANSEL byte, so the loader falls back to Windows-1252 and reads it as a
    // right single quote.
    auto mislabelled = s.write("mislabelled.ged",
                               "0 HEAD\n1 CHAR ANSEL\n0 @I1@ INDI\n1 NAME Sean /O\x92"
                               "Brien/\n0 TRLR\n");
    EXPECT_EQ(display_name(load_gedcom(mislabelled)->find("@I1@")), "Sean O\u2019Brien");
}

// Builds UTF-16 test input from ASCII or two-byte UTF-8. It emits one 16-bit unit per character in
// the chosen byte order, after an optional mark: FF FE for little-endian, FE FF for big-endian.
std::string utf16(std::string_view ascii_or_utf8, bool little, bool bom) {
    std::string out;
    if (bom) out += little ? "\xFF\xFE" : "\xFE\xFF";
    std::size_t pos = 0;
    while (pos < ascii_or_utf8.size()) {
        char32_t cp = 0;
        auto c = static_cast<unsigned char>(ascii_or_utf8[pos]);
        if (c < 0x80) {
            cp = c, pos += 1;
        } else {  // two-byte sequences only in these fixtures
            // For ë (C3 AB): (0x03 << 6) | 0x2B = 0xEB, so the little-endian output is EB 00.
            cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(ascii_or_utf8[pos + 1]) & 0x3F), pos += 2;
        }
        // Two-byte UTF-8 yields code points below 0x800, so the high byte holds all the bits left
        // above the low byte.
        char lo = static_cast<char>(cp & 0xFF), hi = static_cast<char>(cp >> 8);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

TEST(Loader, DecodesUtf16WithEitherByteOrderAndWithoutMark) {
    const std::string text =
        "0 HEAD\r\n1 CHAR UNICODE\r\n0 @I7@ INDI\r\n1 NAME Zo\u00EB /M\u00FCller/\r\n0 TRLR\r\n";
    gedcom_test::Scratch s;
    const struct {
        const char* name;
        bool little, bom;
    } cases[] = {{"le_bom.ged", true, true}, {"be_bom.ged", false, true}, {"le_nobom.ged", true, false}};
    for (const auto& c : cases) {
        auto tree = load_gedcom(s.write(c.name, utf16(text, c.little, c.bom)));
        EXPECT_EQ(display_name(tree->find("@I7@")), "Zo\u00EB M\u00FCller") << c.name;
        // A HEAD tag on the first record shows that neither the mark nor a stray byte ends up in
        // front of the first tag.
        EXPECT_EQ(tree->record(0).tag(), "HEAD") << c.name;
    }
}

// The archive holds a folder entry, a text file and a .GED file in a subfolder. The tree is still
// found, so the extension match ignores case and the member can sit in a folder.
TEST(Loader, ZipArchives) {
    gedcom_test::Scratch s;
    const std::string ged = "0 HEAD\n0 @I1@ INDI\n1 NAME Ada /Lovelace/\n0 TRLR\n";
    auto with_ged = s.path() / "with.zip";
    core::zip::write_archive(with_ged, {{"tree/", ""}, {"readme.txt", "see tree"}, {"tree/Family.GED", ged}});
    auto listing = get_all_individuals_sorted(with_ged);
    ASSERT_EQ(listing.individuals.size(), 1u);
    EXPECT_EQ(listing.individuals[0].name, "Ada Lovelace");

    auto without_ged = s.path() / "without.zip";
    core::zip::write_archive(without_ged, {{"readme.txt", "no tree here"}});
    // No member with a .ged extension gives a GedcomValueError with this exact text.
    try {
        load_gedcom(without_ged);
        FAIL() << "loaded a ZIP without a .ged member";
    } catch (const GedcomValueError& e) {
        EXPECT_STREQ(e.what(), "ZIP archive does not contain a .ged file.");
    }

    // A file starting with "PK" goes down the ZIP path, so a broken archive raises ZipError
    // instead of being parsed as GEDCOM.
    EXPECT_THROW(load_gedcom(s.write("fake.ged", "PK but not an archive")), core::zip::ZipError);
}

TEST(Loader, FailuresCarryUsefulMessages) {
    gedcom_test::Scratch s;
    auto missing = s.path() / "nope.ged";
    try {
        get_all_individuals_sorted(missing);
        FAIL();
    } catch (const GedcomNotFound& e) {
        // The message holds the full path that was asked for.
        EXPECT_EQ(std::string(e.what()), "GEDCOM file not found at: " + missing.string());
    }
    // A pointer without a tag survives every repair, so the repaired parse fails and names the line.
    try {
        load_gedcom(s.write("bad.ged", "0 HEAD\n\n1 CHAR UTF-8\n0 @I1@\n0 TRLR\n"));
        FAIL();
    } catch (const GedcomFormatViolation& e) {
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
}

// Three faults in one record: a free-text line under a NOTE, a CONT glued to a quote two levels
// too deep, and a DATE below it. All must be repaired without losing the next individual.
TEST(Loader, DamagedFileStillLoadsEveryRecord) {
    gedcom_test::Scratch s;
    auto p =
        s.write("damaged.ged",
                "0 HEAD\n1 CHAR UTF-8\n0 @I1@ INDI\n1 NAME Ann /Lee/\n1 NOTE Served\nHe served from 1958.\n"
                "1 NOTE Other\n3 CONT\"Quoted\"\n4 DATE 1960\n0 @I2@ INDI\n1 NAME Bo /Lee/\n0 TRLR\n");
    auto tree = load_gedcom(p);
    Element ann = tree->find("@I1@");
    std::vector<std::string> notes;
    std::vector<std::string> shape;
    // The shape list records each note's children and grandchildren as "level tag", showing where
    // the repairs placed them.
    for (Element n : ann.children()) {
        if (n.tag() != "NOTE") continue;
        notes.push_back(assemble_text(n));
        for (Element c : n.children()) {
            shape.push_back(std::to_string(c.level()) + " " + std::string(c.tag()));
            for (Element g : c.children())
                shape.push_back(std::to_string(g.level()) + " " + std::string(g.tag()));
        }
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"Served\nHe served from 1958.", "Other\n\"Quoted\""}));
    // The free line became 2 CONT, the glued 3 CONT was clamped to 2 CONT, and 4 DATE moved to 3
    // under it.
    EXPECT_EQ(shape, (std::vector<std::string>{"2 CONT", "2 CONT", "3 DATE"}));
    EXPECT_TRUE(tree->find("@I2@").is_individual());
}

}  // namespace

namespace {

// With a cap of 1, three INDI records are counted: the lower-case "indi" after two blanks and the
// tab-indented I3 both count. The cut output keeps the byte-order mark, each original line ending
// and the HEAD, FAM and TRLR records. It drops I2 with its NAME line and I3.
TEST(Loader, StreamTruncateHandlesEveryLineEnding) {
    gedcom_test::Scratch s;
    const std::string records =
        "\xEF\xBB\xBF"
        "0 HEAD\r0 @I1@ INDI\r\n1 NAME A\n0 @I2@  indi\r1 NAME B\r\n"
        "0 @F1@ FAM\n\t0 @I3@ INDI\n0 TRLR";
    auto out = s.path() / "cut.ged";
    TruncationCounts counts = stream_truncate(s.write("in.ged", records), out, 1);
    EXPECT_EQ(counts.total_individuals, 3u);
    EXPECT_EQ(counts.kept_individuals, 1u);
    EXPECT_EQ(core::read_file(out),
              "\xEF\xBB\xBF"
              "0 HEAD\r0 @I1@ INDI\r\n1 NAME A\n0 @F1@ FAM\n0 TRLR");
}

// Both cuts are reported: the listing says how many individuals the file holds and whether some
// were left out, whether the streaming cut of large files or the cap on the listing applied.
TEST(Listing, CountsWhatTheFileHoldsAndWhatWasKept) {
    const auto file = testsupport::fixture("gedcom/margaret_doyle.ged");  // 6 people, 2 families
    // Each LoadLimits is the listing cap followed by a byte threshold. A threshold of 0 forces the
    // streaming cut, whereas STREAMING_PARSE_THRESHOLD_BYTES leaves this small fixture to the
    // in-memory listing cap.
    const struct {
        const char* what;
        LoadLimits limits;
        std::size_t listed;
        bool truncated;
    } cases[] = {
        {"default limits", {}, 6, false},
        {"listing cap", {4, STREAMING_PARSE_THRESHOLD_BYTES}, 4, true},
        {"cap equal to the count", {6, STREAMING_PARSE_THRESHOLD_BYTES}, 6, false},
        {"streaming cut", {4, 0}, 4, true},
        {"streamed, nothing cut", {10, 0}, 6, false},
    };
    for (const auto& c : cases) {
        Listing listing = get_all_individuals_sorted(file, c.limits);
        EXPECT_EQ(listing.individuals.size(), c.listed) << c.what;
        EXPECT_EQ(listing.file_individuals, 6u) << c.what;
        EXPECT_EQ(listing.truncated(), c.truncated) << c.what;
        // The listing reports the cap it was given, so a caller can tell which limit applied.
        EXPECT_EQ(listing.max_individuals, c.limits.max_individuals) << c.what;
        // The people are listed in id order, so the last one kept is @I<listed>@.
        EXPECT_EQ(listing.individuals.back().pointer, "@I" + std::to_string(c.listed) + "@") << c.what;
        // The tree's family count stays at 2 under either cut, so neither cut drops family records
        // here.
        EXPECT_EQ(get_gedcom_totals(*listing.tree).family_count, 2u) << c.what;
        EXPECT_TRUE(listing.warnings.empty()) << c.what;
    }
}

// The families counted for a cut file are those of the people kept: a family whose members were
// all left out is no family of the listing (a 150,000-person file kept to 100,000 must not claim
// all its families).
TEST(Listing, CountsTheFamiliesOfThePeopleKept) {
    // F1 holds I1 and I2, F2 holds I3 and I4, F3 holds I2 and I4, and F4 is empty. Keeping I1 and
    // I2 touches F1 and F3, giving 2; keeping only I1 touches F1, giving 1. With nothing cut, all
    // four records count, including the empty F4.
    gedcom_test::Scratch s;
    const auto file = s.write("families.ged",
                              "0 HEAD\n0 @I1@ INDI\n0 @I2@ INDI\n0 @I3@ INDI\n0 @I4@ INDI\n"
                              "0 @F1@ FAM\n1 HUSB @I1@\n1 WIFE @I2@\n"
                              "0 @F2@ FAM\n1 HUSB @I3@\n1 WIFE @I4@\n"
                              "0 @F3@ FAM\n1 WIFE @I2@\n1 CHIL @I4@\n"
                              "0 @F4@ FAM\n0 TRLR\n");
    const struct {
        const char* what;
        LoadLimits limits;
        std::size_t families;
    } cases[] = {
        {"nothing cut: every family record", {}, 4},
        {"listing cap", {2, STREAMING_PARSE_THRESHOLD_BYTES}, 2},
        {"streaming cut", {2, 0}, 2},
        {"one person kept", {1, 0}, 1},
    };
    for (const auto& c : cases) {
        const Listing listing = get_all_individuals_sorted(file, c.limits);
        EXPECT_EQ(listing.processed_families, c.families) << c.what;
        // Only processed_families follows the people kept; the tree still holds all four FAM
        // records under both kinds of cut.
        EXPECT_EQ(get_gedcom_totals(*listing.tree).family_count, 4u)
            << c.what << ": the file's own count stays";
    }
}

// A file that stops part-way (no trailer record) loads, and says so.
TEST(Listing, WarnsWhenTheFileIsCutOff) {
    const auto cut = testsupport::fixture("gedcom/margaret_doyle_cut.ged");
    // The check runs with the default limits and again with a threshold of 0, so both the
    // in-memory and the streaming path must give the warning.
    for (const LoadLimits& limits : {LoadLimits{}, LoadLimits{100, 0}}) {
        Listing listing = get_all_individuals_sorted(cut, limits);
        EXPECT_EQ(listing.individuals.size(), 6u);
        EXPECT_EQ(listing.warnings, std::vector<std::string>{std::string(CUT_OFF_WARNING)});
        // What the warning is about: the families after the cut are gone, so parents look unknown.
        EXPECT_EQ(listing.individuals[0].father_pointer, std::nullopt);
    }
    // No TRLR record as the last record counts as cut off.
    EXPECT_TRUE(ends_without_trailer(*GedcomTree::parse("0 HEAD\n0 @I1@ INDI\n")));
    EXPECT_FALSE(ends_without_trailer(*GedcomTree::parse("0 HEAD\n0 @I1@ INDI\n0 TRLR")));
}

}  // namespace
