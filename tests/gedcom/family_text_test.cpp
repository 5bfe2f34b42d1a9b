// The listing of individuals and the family data text of one person.
#include <gtest/gtest.h>

#include <string>

#include "core/fs.h"
#include "core/utf8.h"
#include "gedcom/gedcom_helper.h"
#include "gedcom_test_util.h"
#include "support/testdata.h"

namespace {

using namespace gedcom_helper;

// Parses into a shared, read-only tree that the listing entries and formatters point into.
std::shared_ptr<const GedcomTree> parse(const std::string& text) {
    return GedcomTree::parse(text);
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST(FamilyText, WorkedExampleComesOutByteForByte) {
    auto listing = get_all_individuals_sorted(testsupport::fixture("gedcom/margaret_doyle.ged"));
    const std::string expected = core::read_file(testsupport::fixture("gedcom/margaret_doyle.txt"));
    ASSERT_FALSE(listing.individuals.empty());
    // The listing is sorted, so @I1@ comes first.
    const auto& margaret = listing.individuals.front();
    ASSERT_EQ(margaret.pointer, "@I1@");
    auto details = extract_person_details(*listing.tree, margaret.element);
    EXPECT_EQ(details.name, "Margaret Doyle");
    // At the default depth, comprehensive_data and standard are the same text, both byte for byte
    // the fixture file.
    EXPECT_EQ(details.comprehensive_data, expected);
    EXPECT_EQ(details.standard, expected);
    // The extended variant goes one generation further each way.
    EXPECT_TRUE(
        contains(details.extended, "\nAncestors - Generation 4 (2x Great-Grandparents):\n  Unknown\n"));
    EXPECT_TRUE(contains(details.extended, "\nDescendants - Generation 3 (Great-Grandchildren):\n  Unknown"));
    // Every section title sits at the left margin; nothing inside an entry does.
    for (const auto& line : {"Spouses:", "Siblings of Margaret Doyle:", "Notes:"}) {
        EXPECT_TRUE(contains(details.extended, std::string("\n") + line + "\n")) << line;
    }
}

TEST(Listing, SortsByIdNumberThenPointerAndFillsDefaults) {
    auto tree = parse(
        "0 HEAD\n"
        "0 @X@ INDI\n1 NAME No /Digits/\n"
        "0 @I10@ INDI\n1 NAME Ten /Person/\n1 BIRT 1842\n"
        "0 @P2@ INDI\n1 BIRT\n2 DATE 3 MAY 1900\n2 DATE 4 MAY 1900\n"
        "0 @I2@ INDI\n1 NAME Two /Person/\n1 BIRT\n2 PLAC Nowhere\n"
        "0 TRLR\n");
    // Order is by the number in the ID, then by pointer text. @I2@ and @P2@ share 2, and "@I2@"
    // sorts first. @I10@ follows because 10 > 2 as a number, not as text. @X@ has no digits, gets
    // NO_ID_NUMBER and goes last.
    auto entries = list_individuals(tree);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e.pointer);
    EXPECT_EQ(order, (std::vector<std::string>{"@I2@", "@P2@", "@I10@", "@X@"}));
    EXPECT_EQ(entries[0].id_number, 2);
    EXPECT_EQ(entries[3].id_number, NO_ID_NUMBER);
    // A missing NAME gives "Unknown Person".
    EXPECT_EQ(entries[1].name, "Unknown Person");
    EXPECT_EQ(entries[1].birth_date, "4 MAY 1900");  // the last DATE line
    EXPECT_EQ(entries[0].birth_date, "Unknown Date");
    // A value on the BIRT line itself is taken as the date.
    EXPECT_EQ(entries[2].birth_date, "1842");
    EXPECT_EQ(entries[3].birth_date, "Unknown Date");
    EXPECT_EQ(event_lines(entries[2].element), (std::vector<std::string>{"Birth: 1842"}));
    // Event lines label their sub-fields, so a BIRT with only a PLAC gives "Place: Nowhere".
    EXPECT_EQ(event_lines(entries[0].element), (std::vector<std::string>{"Birth: Place: Nowhere"}));

    // HEAD and TRLR are not counted, and with no FAM records there are 0 families.
    Totals totals = get_gedcom_totals(*tree);
    EXPECT_EQ(totals.person_count, 4u);
    EXPECT_EQ(totals.family_count, 0u);
}

TEST(Listing, FatherAndMotherFromSexOrOrder) {
    auto tree = parse(
        "0 @I1@ INDI\n1 FAMC @F1@\n"
        "0 @I2@ INDI\n1 FAMC @F2@\n"
        "0 @I3@ INDI\n1 SEX F\n0 @I4@ INDI\n1 SEX m\n"
        "0 @I5@ INDI\n0 @I6@ INDI\n"
        "0 @F1@ FAM\n1 HUSB @I3@\n1 WIFE @I4@\n1 CHIL @I1@\n"    // roles written backwards
        "0 @F2@ FAM\n1 WIFE @I6@\n1 HUSB @I5@\n1 CHIL @I2@\n");  // no sex: parser order
    // In @F1@ the HUSB is female and the WIFE male, written with a lowercase "m": sex wins over
    // the role and is read regardless of case. In @F2@ neither partner has a sex, so the first in
    // the record, the WIFE @I6@, becomes the father.
    auto entries = list_individuals(tree);
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0].father_pointer, "@I4@");
    EXPECT_EQ(entries[0].mother_pointer, "@I3@");
    EXPECT_EQ(entries[1].father_pointer, "@I6@");
    EXPECT_EQ(entries[1].mother_pointer, "@I5@");
    // @I3@ has no FAMC, so it has no father.
    EXPECT_EQ(entries[2].father_pointer, std::nullopt);
}

// A note of `n` code points, using a two-byte letter so that byte and code point counts differ.
std::string long_note(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i % 10 == 9) ? " " : "\u00E9";
    return s;
}

TEST(FamilyText, NotesAreCutAtTheRelativeAndFocusLimits) {
    const std::string note = long_note(2000);
    auto tree = parse("0 @I1@ INDI\n1 NAME Kid /A/\n1 FAMC @F1@\n1 NOTE " + note +
                      "\n0 @I2@ INDI\n1 NAME Dad /A/\n1 FAMS @F1@\n1 NOTE " + note +
                      "\n0 @F1@ FAM\n1 HUSB @I2@\n1 CHIL @I1@\n");
    const struct { std::size_t limit; } limits[] = {{RELATIVE_NOTE_LIMIT}, {FOCUS_NOTE_LIMIT}};
    for (auto [limit] : limits) {
        std::string cut = person_notes(*tree, tree->find("@I1@"), limit);
        // The result is exactly limit code points: the first limit - 14 of the note with trailing
        // spaces dropped, then the marker.
        EXPECT_EQ(core::utf8::length(cut), limit);
        std::string body = core::utf8::cut(note, limit - 14);
        while (body.back() == ' ') body.pop_back();
        EXPECT_EQ(cut, body + std::string(TRUNCATION_MARKER));
    }
    // The focus person's notes appear at the 1500 limit under a two-space indent; the father,
    // listed among the ancestors, gets his at 600 under deeper indents.
    auto text = format_person_comprehensive(*tree, tree->find("@I1@"), true, 2, 2, true).text;
    std::string focus_notes = "\nNotes:\n  " + person_notes(*tree, tree->find("@I1@"), 1500) + "\n";
    std::string dad_notes = "\n    Notes:\n      " + person_notes(*tree, tree->find("@I2@"), 600) + "\n";
    EXPECT_TRUE(contains(text, focus_notes));
    EXPECT_TRUE(contains(text, dad_notes)) << text.substr(text.find("Ancestors"), 300);
}

TEST(FamilyText, NoteAssemblyPointersAndSkippedValues) {
    // "Y" and "submitted" are left out, @N1@ is inlined with its CONT as a new line, the undefined
    // @N404@ is skipped, and _COMMENT counts as a note. CONC joins without adding a space, a run
    // of empty CONT lines becomes one blank line, and runs of spaces and tabs become one space.
    // The kept notes are separated by a "---" line.
    auto tree = parse(
        "0 @I1@ INDI\n1 NAME A /B/\n"
        "1 NOTE Y\n"
        "1 NOTE  submitted \n"
        "1 NOTE @N1@\n"
        "1 NOTE @N404@\n"
        "1 _COMMENT first\n2 CONC  half\n2 CONT \n2 CONT \n2 CONT \n2 CONT   tail\t\tend\n"
        "0 @N1@ NOTE Shared\n1 CONT text\n"
        "0 @N2@ NOTE\n");
    EXPECT_EQ(person_notes(*tree, tree->find("@I1@"), 1500), "Shared\ntext\n---\nfirst half\n\n tail end");
    EXPECT_EQ(tree->note_index().count("@N2@"), 0u);  // empty shared notes are left out
    auto text = format_person_comprehensive(*tree, tree->find("@I1@"), true).text;
    // In the formatted text each note line gets a two-space indent, including the blank one.
    EXPECT_TRUE(contains(text, "Notes:\n  Shared\n  text\n  ---\n  first half\n  \n   tail end\nAncestors"));
}

TEST(FamilyText, SpousesUnknownAndUnrecordedSpouse) {
    auto tree = parse(
        "0 @I1@ INDI\n1 NAME Solo /Person/\n1 FAMS @F1@\n1 FAMC @F2@\n"
        "0 @I2@ INDI\n1 NAME Mum /Person/\n1 FAMS @F2@\n"
        "0 @F1@ FAM\n1 WIFE @I1@\n"
        "0 @F2@ FAM\n1 WIFE @I2@\n1 CHIL @I1@\n1 MARR\n2 DATE 1900\n");
    // I1's own family has no husband, so Spouses says Unknown. The mother's family has a MARR but
    // no husband, so it is shown as an unrecorded spouse. I1 is that family's only child, so there
    // are no siblings.
    auto text = format_person_comprehensive(*tree, tree->find("@I1@"), true, 1, 1, true).text;
    EXPECT_TRUE(contains(text, "\nSpouses:\n  Unknown\n")) << text;
    EXPECT_TRUE(
        contains(text, "    Marriages:\n      - Married (unrecorded spouse) \u2014 Marriage: Date: 1900"))
        << text;
    EXPECT_TRUE(contains(text, "\nSiblings of Solo Person:\n  Unknown\n"));
}

TEST(FamilyText, FamilyEventsSplitAtTheSeparatorAndEventNotes) {
    auto tree = parse(
        "0 @I1@ INDI\n1 NAME Ann /Roe/\n1 FAMS @F1@\n1 OCCU Farmer\n1 RESI\n2 NOTE @N1@\n"
        "1 DEAT\n2 DATE 1901\n2 NOTE " +
        std::string(300, 'x') +
        "\n"
        "0 @I2@ INDI\n1 NAME Bob /Roe/\n1 FAMS @F1@\n"
        "0 @F1@ FAM\n1 HUSB @I2@\n1 WIFE @I1@\n1 MARR\n2 DATE 1865\n2 NOTE Banns read\n2 NOTE Witness:\n3 "
        "CONT Kelly\n");
    auto text = format_person_comprehensive(*tree, tree->find("@I1@"), true, 1, 1, false).text;
    // The marriage's second note becomes its own bullet, with its CONT joined by a space.
    EXPECT_TRUE(contains(
        text, "    Family Events:\n      - Marriage: Date: 1865 Note: Banns read\n      - Witness: Kelly"))
        << text;
    auto lines = event_lines(tree->find("@I1@"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Occupation: Farmer");
    // RESI points at @N1@, which is never defined, so the line holds only the label.
    EXPECT_EQ(lines[1], "Residence:");
    // The 300-character death note is cut to 226 characters plus the marker.
    EXPECT_EQ(lines[2], "Death: Date: 1901 Note: " + std::string(226, 'x') + std::string(TRUNCATION_MARKER));
    EXPECT_FALSE(contains(text, "Siblings"));  // collaterals off

    // With the second argument false the text is a single line: the events in brackets, joined by
    // " | ", or "[No events recorded]".
    auto one_line = format_person_comprehensive(*tree, tree->find("@I2@"), false);
    EXPECT_EQ(one_line.text, "Bob Roe - Events: [No events recorded]");
    EXPECT_EQ(format_person_comprehensive(*tree, tree->find("@I1@"), false).text.substr(0, 47),
              "Ann Roe - Events: [Occupation: Farmer | Residen");
}

// A straight line: A4 (with a brother B4) → A3 → A2 → A1 → ME → C1 → C2 → C3, one family per link.
TEST(FamilyText, ExtendedVariantReachesDeeperGenerations) {
    const std::string chain[] = {"A4", "A3", "A2", "A1", "ME", "C1", "C2", "C3"};
    std::string g = "0 @B4@ INDI\n1 NAME Brother /Line/\n1 FAMC @FX@\n0 @FX@ FAM\n1 CHIL @A4@\n1 CHIL @B4@\n";
    // Each person's FAMC points at the family of the previous link and FAMS at the next one; A4
    // instead descends from @FX@, which it shares with B4.
    for (int i = 0; i < 8; ++i) {
        g += "0 @" + chain[i] + "@ INDI\n1 NAME " + (i == 0 ? std::string("Old") : "P" + chain[i]) +
             " /Line/\n";
        g += i == 0 ? std::string("1 FAMC @FX@\n") : "1 FAMC @P" + std::to_string(i - 1) + "@\n";
        if (i < 7) g += "1 FAMS @P" + std::to_string(i) + "@\n";
    }
    for (int i = 0; i < 7; ++i) {
        g += "0 @P" + std::to_string(i) + "@ FAM\n1 HUSB @" + chain[i] + "@\n1 CHIL @" + chain[i + 1] + "@\n";
    }
    auto tree = parse(g);
    auto d = extract_person_details(*tree, tree->find("@ME@"));
    // Counting up from ME, A1 is generation 1 and A4, named Old, is generation 4; C3, named PC3,
    // is generation 3 of the descendants.
    EXPECT_TRUE(contains(d.extended, "\nAncestors - Generation 4 (2x Great-Grandparents):\n  - Old Line\n"))
        << d.extended;
    EXPECT_TRUE(contains(d.extended, "\nSiblings of Generation-4 ancestor (Old Line):\n  - Brother Line\n"));
    EXPECT_TRUE(contains(d.extended, "\nDescendants - Generation 3 (Great-Grandchildren):\n  - PC3 Line\n"));
    // The standard variant stops one generation short on each side.
    EXPECT_FALSE(contains(d.standard, "Generation-4"));
    EXPECT_TRUE(contains(d.standard, "\nAncestors - Generation 3 (Great-Grandparents):\n  - PA3 Line\n"));
}

TEST(FamilyText, AbsentPersonIsAValueError) {
    auto tree = parse("0 HEAD\n0 TRLR\n");
    try {
        // A default-constructed Element names no person and is rejected with this message.
        extract_person_details(*tree, Element{});
        FAIL();
    } catch (const GedcomValueError& e) {
        EXPECT_STREQ(e.what(), "No such person in this family tree.");
    }
}

}  // namespace
