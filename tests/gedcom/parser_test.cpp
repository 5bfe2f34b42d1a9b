// The GEDCOM line parser: grammar, strict-mode messages, tree shape and family navigation.
#include <gtest/gtest.h>

#include <string>

#include "gedcom/tree.h"
#include "support/param_name.h"

namespace {

using gedcom_helper::Element;
using gedcom_helper::GedcomTree;
using gedcom_helper::ParseMode;

// One malformed input per row, with the line reference the error message must contain.
struct BadCase {
    const char* what;
    std::string text;
    const char* line_ref;  // e.g. "line 3"
    bool decoding;         // decoding failure rather than format violation
};

class StrictFailures : public ::testing::TestWithParam<BadCase> {};

// Either exception type is accepted, but the row's decoding flag must match the one thrown. Any
// other exception escapes and fails the test.
TEST_P(StrictFailures, NameTheOffendingLine) {
    const auto& c = GetParam();
    try {
        GedcomTree::parse(c.text);
        FAIL() << c.what << ": parsed";
    } catch (const gedcom_helper::GedcomDecodingError& e) {
        EXPECT_TRUE(c.decoding) << c.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.line_ref), std::string::npos) << e.what();
    } catch (const gedcom_helper::GedcomFormatViolation& e) {
        EXPECT_FALSE(c.decoding) << c.what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(c.line_ref), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Parser, StrictFailures,
    ::testing::Values(
        BadCase{"text without level", "0 HEAD\n1 CHAR UTF-8\nHe served in 1958.\n", "line 3", false},
        BadCase{"level jump", "0 HEAD\n1 NOTE x\n3 CONT y\n", "line 3", false},
        BadCase{"first line not level 0", "1 HEAD\n", "line 1", false},
        BadCase{"tag glued to a quote", "0 HEAD\r\n1 NOTE x\r\n2 CONT\"quoted\"\r\n", "line 3", false},
        BadCase{"pointer without tag", "0 HEAD\n0 @I1@\n", "line 2", false},
        BadCase{"no blank after level", "0 HEAD\n1NAME x\n", "line 2", false},
        BadCase{"lone CR endings count lines", "0 HEAD\r1 NOTE a\r3 CONT b\r", "line 3", false},
        BadCase{"cp1252 byte", "0 HEAD\n1 NOTE ok\n1 NOTE caf\xE9\n", "line 3", true},
        BadCase{"cut multibyte char", "0 HEAD\n1 NOTE \xC3\n2 CONC \xA9\n", "line 2", true}),
    [](const auto& info) { return testsupport::param_name(info.param.what); });

TEST(Parser, BuildsRecordsChildrenAndValues) {
    // Leading blanks, a double blank after the level, CRLF/CR/LF mixed, trailing blank lines,
    // an empty value, a value keeping its inner and trailing blanks, and a UTF-8 byte-order mark.
    auto tree = GedcomTree::parse(
        "\xEF\xBB\xBF"
        "0 HEAD\r\n1 SOUR \r\n0  _PUBLISH\r1 _USERNAME\n"
        "0 @I1@ INDI\n  1 NAME Jean  /Dupont/ Jr.\n1 NOTE first\n2 CONC  part\n2 CONT second \n\n\n0 TRLR\n");
    // The four records are HEAD, _PUBLISH (despite the double blank after its level), INDI and
    // TRLR; the trailing blank lines add no record.
    ASSERT_EQ(tree->record_count(), 4u);
    EXPECT_EQ(tree->record(0).tag(), "HEAD");
    // A tag followed only by a blank has an empty value.
    EXPECT_EQ(tree->record(0).first_child("SOUR").value(), "");
    EXPECT_EQ(tree->record(1).tag(), "_PUBLISH");
    EXPECT_EQ(tree->record(1).first_child("_USERNAME").value(), "");
    Element indi = tree->record(2);
    EXPECT_TRUE(indi.is_individual());
    EXPECT_EQ(indi.pointer(), "@I1@");
    // The value keeps its inner double blank.
    EXPECT_EQ(indi.first_child("NAME").value(), "Jean  /Dupont/ Jr.");
    auto [given, surname] = indi.name();
    EXPECT_EQ(given, "Jean");
    EXPECT_EQ(surname, "Dupont");
    Element note = indi.first_child("NOTE");
    std::vector<std::string> kids;
    for (Element c : note.children()) kids.push_back(std::string(c.tag()) + "=" + std::string(c.value()));
    // Only the single separating blank is consumed, so the CONC value keeps its leading blank and
    // the CONT value keeps its trailing one.
    EXPECT_EQ(kids, (std::vector<std::string>{"CONC= part", "CONT=second "}));
    // "first" + " part", then a newline for CONT, then "second" without the trailing blank it had
    // as a line value.
    EXPECT_EQ(gedcom_helper::assemble_text(note), "first part\nsecond");
    // Blanks around the pointer are ignored, and a pointer with no record gives an invalid
    // Element, not an exception.
    EXPECT_EQ(tree->find(" @I1@ "), indi);
    EXPECT_FALSE(tree->find("@nobody@").valid());
}

// Expected rules: slashes mark the surname, an unclosed slash takes the rest of the value, GIVN
// and SURN lines fill an empty NAME, and with no NAME line both parts are empty.
TEST(Parser, NameParts) {
    struct Case {
        const char* name_lines;
        const char* given;
        const char* surname;
    };
    const Case cases[] = {
        {"1 NAME John /Smith/", "John", "Smith"},
        {"1 NAME /Smith/", "", "Smith"},
        {"1 NAME Mary Ann", "Mary Ann", ""},
        {"1 NAME John /Smith", "John", "Smith"},
        {"1 NAME\n2 GIVN Anne\n2 SURN Boleyn", "Anne", "Boleyn"},
        {"1 SEX F", "", ""},
    };
    for (const auto& c : cases) {
        auto tree = GedcomTree::parse(std::string("0 @I1@ INDI\n") + c.name_lines + "\n");
        auto [given, surname] = tree->record(0).name();
        EXPECT_EQ(given, c.given) << c.name_lines;
        EXPECT_EQ(surname, c.surname) << c.name_lines;
    }
}

TEST(Parser, FamilyNavigationSkipsUnresolvedPointers) {
    auto tree = GedcomTree::parse(
        "0 @I1@ INDI\n1 FAMC @F1@\n1 FAMC @F404@\n1 FAMC @F2@\n"
        "0 @I2@ INDI\n1 SEX M\n1 FAMS @F1@\n"
        "0 @I3@ INDI\n1 SEX F\n1 FAMS @F1@\n"
        "0 @I4@ INDI\n1 FAMS @F2@\n"
        "0 @F1@ FAM\n1 WIFE @I3@\n1 HUSB @I2@\n1 CHIL @I1@\n1 CHIL @I99@\n"
        "0 @F2@ FAM\n1 HUSB @I4@\n1 WIFE @NOPE@\n1 CHIL @I1@\n");
    Element child = tree->find("@I1@");
    // @F404@ matches no record and is skipped, leaving F1 and F2 in the order of the FAMC lines.
    auto fams = tree->families(child, "FAMC");
    ASSERT_EQ(fams.size(), 2u);
    EXPECT_EQ(fams[0].pointer(), "@F1@");
    EXPECT_EQ(fams[1].pointer(), "@F2@");
    std::vector<std::string> parents;
    for (Element p : tree->parents(child)) parents.emplace_back(p.pointer());
    // Line order inside each family, families in turn.
    EXPECT_EQ(parents, (std::vector<std::string>{"@I3@", "@I2@", "@I4@"}));
    // Of F1's two CHIL lines only I1 resolves, so the filtered member list has one entry.
    EXPECT_EQ(tree->family_members(fams[0], {"CHIL"}).size(), 1u);
    EXPECT_EQ(tree->find("@I2@").sex(), "M");
}

TEST(Parser, LenientModeSkipsBadLinesAndClampsJumps) {
    // In lenient mode the levelless line is skipped and counted, not rejected.
    auto tree = GedcomTree::parse("0 HEAD\ngarbage here\n1 NOTE a\n4 CONT b\n0 TRLR\n", ParseMode::LENIENT);
    EXPECT_EQ(tree->skipped_lines(), 1u);
    ASSERT_EQ(tree->record_count(), 2u);
    Element note = tree->record(0).first_child("NOTE");
    ASSERT_TRUE(note.valid());
    // The 4 CONT under a level-1 NOTE is clamped to level 2, one below its parent.
    EXPECT_EQ(note.first_child("CONT").level(), 2u);
}

}  // namespace
