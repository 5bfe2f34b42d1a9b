// Reference tables: cached loading, the task-rules assembly, and the place-code and burned-record
// parsers.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/fs.h"
#include "prompts/prompts.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The trailing blank line and whitespace-only line are trimmed before sections are appended. The
// expected head below continues straight from "1. One task.\n" with a single blank line.
const std::string kBase = "CRITICAL RULES FOR TASKS:\n1. One task.\n\n  \n";
// Must match, byte for byte, the instruction the assembly places under the verified-URL heading.
const std::string kInstruction =
    "The following table lists confirmed, stable URLs. When a task involves a record repository or database, "
    "select "
    "a URL ONLY from this table. If the specific collection page is not listed, use the site's search or "
    "catalog URL "
    "from this table and name the collection explicitly in the task description. CRITICAL: NEVER invent "
    "FamilySearch collection IDs like /search/collection/1584561, Ancestry dbid numbers like ?dbid=8826, or "
    "any "
    "other numeric deep-link ID. Guessed IDs are almost always wrong. When in doubt, use the homepage or "
    "search URL.";

// With no database_reference.txt, the base rules come back unchanged, even though burned-county
// and era files and a list of places are present.
TEST(TaskRules, WithoutDatabaseReferenceTheBaseRulesComeBackUnchanged) {
    core::TempDir dir;
    write(dir.path() / "burned_counties.txt",
          "Example County, GA \u2014 Fire in 1864. Substitutes: tax lists.\n");
    write(dir.path() / "era_methodology.txt", "ERA-ADAPTED RESEARCH METHODOLOGY\n");
    prompts::ReferenceLibrary library({dir.path()});
    EXPECT_EQ(prompts::build_task_rules_with_db_reference(library, kBase, "Boston, MA\nAlbany\n"), kBase);
}

// Checks the layout: the base rules, the URL heading and instruction, the places one per "- " line
// with the scope rule after them, then the table, the burned-record text and the era text. Each
// section is separated by a blank line.
TEST(TaskRules, AssemblesRulesPlacesAndReferencesInOrder) {
    core::TempDir dir;
    write(dir.path() / "database_reference.txt",
          "## GLOBAL SEARCH PORTALS\n| FamilySearch | https://www.familysearch.org/ |\n");
    write(dir.path() / "burned_counties.txt", "BURNED-RECORD JURISDICTIONS\n");
    write(dir.path() / "era_methodology.txt", "ERA-ADAPTED RESEARCH METHODOLOGY\n");
    prompts::ReferenceLibrary library({dir.path()});

    const std::string rules =
        prompts::build_task_rules_with_db_reference(library, kBase, "Albany\nBoston, MA\n");
    const std::string head =
        "CRITICAL RULES FOR TASKS:\n1. One task.\n\n## VERIFIED DATABASE URLs \u2014 USE THESE EXACT "
        "LINKS\n" +
        kInstruction + "\n\n## RELEVANT PLACES \u2014 derived from THIS person's events\n";
    ASSERT_EQ(rules.substr(0, head.size()), head);

    // Records a failure for a missing needle but still returns npos, so the ordering checks that
    // use it may fail too.
    const auto at = [&](const std::string& needle) {
        const auto pos = rules.find(needle);
        EXPECT_NE(pos, std::string::npos) << needle;
        return pos;
    };
    const auto albany = at("- Albany\n");
    const auto boston = at("- Boston, MA\n");
    const auto scope = at("STRICT GEOGRAPHIC SCOPE RULE \u2014 APPLIES TO EVERY RESEARCH TASK YOU EMIT:\n");
    const auto table = at("\n\n## GLOBAL SEARCH PORTALS\n| FamilySearch");
    const auto burned = at("\n\nBURNED-RECORD JURISDICTIONS\n");
    const auto era = at("\n\nERA-ADAPTED RESEARCH METHODOLOGY\n");
    EXPECT_LT(albany, boston);
    EXPECT_LT(boston, scope);
    EXPECT_LT(scope, table);
    EXPECT_LT(table, burned);
    EXPECT_LT(burned, era);
    // The missing record-availability file leaves no empty section behind.
    EXPECT_EQ(rules.find("\n\n\n\n"), std::string::npos);
    // The era section is the last thing in the output, with nothing appended after it.
    EXPECT_EQ(rules.substr(era + 2), "ERA-ADAPTED RESEARCH METHODOLOGY\n");
}

TEST(TaskRules, NoPlacesMeansNoPlaceBlock) {
    core::TempDir dir;
    write(dir.path() / "database_reference.txt", "| FamilySearch | https://www.familysearch.org/ |\n");
    prompts::ReferenceLibrary library({dir.path()});
    // Both an empty list and a whitespace-only list count as no places. The instruction is then
    // followed directly by the table.
    for (const std::string places : {"", "  \n \n"}) {
        const std::string rules = prompts::build_task_rules_with_db_reference(library, kBase, places);
        EXPECT_EQ(rules.find("RELEVANT PLACES"), std::string::npos);
        EXPECT_EQ(rules.find("STRICT GEOGRAPHIC SCOPE RULE"), std::string::npos);
        EXPECT_NE(rules.find(kInstruction + "\n\n| FamilySearch"), std::string::npos);
    }
}

// Each file is read at most once per library instance, and a missing file is cached as an empty
// string. Later changes on disk are seen only by a new instance.
TEST(ReferenceLibrary, ReadsEachFileOnceAndKeepsEvenAnEmptyResult) {
    core::TempDir dir;
    write(dir.path() / "database_reference.txt", "first version");
    prompts::ReferenceLibrary library({dir.path()});
    EXPECT_EQ(library.database_reference(), "first version");
    EXPECT_EQ(library.record_availability(), "");  // missing: empty, and kept

    write(dir.path() / "database_reference.txt", "second version");
    write(dir.path() / "record_availability.txt", "now present");
    EXPECT_EQ(library.database_reference(), "first version");
    EXPECT_EQ(library.record_availability(), "");

    prompts::ReferenceLibrary fresh({dir.path()});
    EXPECT_EQ(fresh.database_reference(), "second version");
    EXPECT_EQ(fresh.record_availability(), "now present");
}

// Folders are searched in the order given, and the first one holding a file supplies it. A file
// with invalid UTF-8 reads as empty, and the parsed burned-jurisdiction list is then empty too.
TEST(ReferenceLibrary, FirstFolderHoldingTheFileWinsAndInvalidUtf8ReadsEmpty) {
    core::TempDir first;
    core::TempDir second;
    write(second.path() / "database_reference.txt", "from second");
    write(first.path() / "era_methodology.txt", "from first");
    write(second.path() / "era_methodology.txt", "from second");
    write(first.path() / "burned_counties.txt", std::string("bad \xff\xfe bytes"));
    prompts::ReferenceLibrary library({first.path(), second.path()});
    EXPECT_EQ(library.database_reference(), "from second");
    EXPECT_EQ(library.era_methodology(), "from first");
    EXPECT_EQ(library.burned_counties(), "");
    EXPECT_TRUE(library.burned_jurisdictions().empty());
}

// ----- place codes -------------------------------------------------------------------------------

struct CodesCase {
    const char* name;
    std::string text;
    // The expected map uses (lower-case country, code) keys, mapped to region names.
    prompts::PlaceCodeMap expected;
};

class PlaceCodesTest : public ::testing::TestWithParam<CodesCase> {};

TEST_P(PlaceCodesTest, Parses) {
    EXPECT_EQ(prompts::parse_place_codes(GetParam().text), GetParam().expected) << GetParam().name;
}

// A country heading starts a section, and earlier lines are ignored. Header, dash and continuation
// lines produce nothing. Codes are upper-cased, so "st" becomes "ST". A row needs two or more
// spaces between code and name, and the name ends at the next such gap. Codes that are too long,
// contain a hyphen, or are only dashes are rejected, as are all-digit names. A repeated code keeps
// the later row.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceCodesTest,
    ::testing::Values(
        CodesCase{"bohuslan_row_continuation_and_header",
                  "SWEDEN \u2014 county letters\n"
                  "  CODE  REGION  NOTES\n"
                  "  ----  ------  -----\n"
                  "  O  Bohuslän  west coast, Göteborg\n"
                  "        since 1998  Västra  Götaland\n",
                  {{{"sweden", "O"}, "Bohuslän"}}},
        CodesCase{"lines_before_any_heading_are_ignored",
                  "AB  Alberta\nCANADA\nAB  Alberta\n",
                  {{{"canada", "AB"}, "Alberta"}}},
        CodesCase{"heading_before_a_hyphen_and_unindented_rows",
                  "Germany - federal states\nSN  Sachsen\nst  Sachsen-Anhalt  lower-case code\n",
                  {{{"germany", "SN"}, "Sachsen"}, {{"germany", "ST"}, "Sachsen-Anhalt"}}},
        CodesCase{"rejected_codes_and_names",
                  "FRANCE \u2014 departments\n"
                  "  75  Paris\n"
                  "  12345  Too long\n"
                  "  2A  Corse-du-Sud\n"
                  "  A-B  Hyphenated\n"
                  "  99  1234\n"
                  "  ---  dashes\n"
                  "  971  Guadeloupe\n"
                  "  44 Loire-Atlantique single blank\n",
                  {{{"france", "75"}, "Paris"},
                   {{"france", "2A"}, "Corse-du-Sud"},
                   {{"france", "971"}, "Guadeloupe"}}},
        CodesCase{"accented_name_counts_as_letters_and_later_row_replaces",
                  "UNITED KINGDOM \u2014 counties\n  LAN  Lancs\n  LAN  Lancashire\n"
                  "UNITED STATES\n  XX  ÉÉ\n",
                  {{{"united kingdom", "LAN"}, "Lancashire"}, {{"united states", "XX"}, "ÉÉ"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- burned records ----------------------------------------------------------------------------

TEST(BurnedRecords, ParsesTheExampleCountyLine) {
    // Of the two lines, the one starting with "- " does not parse as an entry; only the county
    // line does.
    const auto entries = prompts::parse_burned_jurisdictions(
        "BURNED-RECORD JURISDICTIONS\n"
        "- a note line \u2014 skipped\n"
        "Example County, GA \u2014 Courthouse fire in 1864 destroyed deeds and wills. Substitutes: state tax "
        "digests.\n");
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.place, "Example County");
    EXPECT_EQ(e.region, "GA");
    // The region code is listed lower-case, followed by its full state name.
    EXPECT_EQ(e.region_names, (std::vector<std::string>{"ga", "georgia"}));
    EXPECT_EQ(e.year, 1864);
    // The detail stops before the period that precedes "Substitutes:". That label and the text
    // after it go into substitutes instead.
    EXPECT_EQ(e.detail, "Courthouse fire in 1864 destroyed deeds and wills");
    EXPECT_EQ(e.substitutes, "state tax digests");

    // Converts the parsed entry to JSON so the test can check its year and its region names.
    const core::Json j = prompts::to_json(e);
    EXPECT_EQ(j["year"], 1864);
    EXPECT_EQ(j["region_names"][1], "georgia");
}

// One line for the burned-record parser. When parsed is false, the remaining fields are not
// compared.
struct BurnedCase {
    const char* name;
    std::string line;
    bool parsed;
    std::string place, region;
    std::vector<std::string> region_names;
    std::optional<int> year;
    std::string detail, substitutes;
};

class BurnedLineTest : public ::testing::TestWithParam<BurnedCase> {};

TEST_P(BurnedLineTest, Parses) {
    const auto& c = GetParam();
    const auto entries = prompts::parse_burned_jurisdictions(c.line);
    // Each case holds one line, so a parse yields exactly one entry and a rejection yields none.
    ASSERT_EQ(entries.size(), c.parsed ? 1u : 0u) << c.name;
    if (!c.parsed) return;
    const auto& e = entries[0];
    EXPECT_EQ(e.place, c.place);
    EXPECT_EQ(e.region, c.region);
    EXPECT_EQ(e.region_names, c.region_names);
    EXPECT_EQ(e.year, c.year);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.substitutes, c.substitutes);
}

// The year is the first four-digit number in the detail that is within range. In the Warsaw line,
// 1499, 21000 and 1944x are passed over, and 1944 is taken. A region of two states lists each code
// with its name. An unknown region is only lower-cased. Lines are rejected when the head is too
// short ("Ayr") or longer than 70 characters (72 here), starts lower-case, begins with a
// separator, uses a hyphen instead of an em dash, or has a blank body.
INSTANTIATE_TEST_SUITE_P(
    Cases, BurnedLineTest,
    ::testing::Values(
        BurnedCase{"two_states_and_singular_substitute",
                   "Old County, VA / WV \u2014 Lost in 1863 and 1865. SUBSTITUTE: tax books.",
                   true,
                   "Old County",
                   "VA / WV",
                   {"va", "virginia", "wv", "west virginia"},
                   1863,
                   "Lost in 1863 and 1865",
                   "tax books"},
        BurnedCase{"no_region_no_substitutes_and_years_out_of_range",
                   "Warsaw \u2014 Registers 1499 and 21000 and 1944x lost in 1944.",
                   true,
                   "Warsaw",
                   "",
                   {},
                   1944,
                   "Registers 1499 and 21000 and 1944x lost in 1944",
                   ""},
        BurnedCase{"unknown_region_kept_lower_case",
                   "Naples, Italy \u2014 Burned in 1943.",
                   true,
                   "Naples",
                   "Italy",
                   {"italy"},
                   1943,
                   "Burned in 1943",
                   ""},
        BurnedCase{"accented_capital_start",
                   "Åmål, Dalsland \u2014 Fire in 1901.",
                   true,
                   "Åmål",
                   "Dalsland",
                   {"dalsland"},
                   1901,
                   "Fire in 1901",
                   ""},
        BurnedCase{"no_year",
                   "Somewhere, TX \u2014 Lost long ago.",
                   true,
                   "Somewhere",
                   "TX",
                   {"tx", "texas"},
                   std::nullopt,
                   "Lost long ago",
                   ""},
        BurnedCase{
            "place_too_short", "Ayr, SC \u2014 Fire in 1865.", false, "", "", {}, std::nullopt, "", ""},
        BurnedCase{"lower_case_start",
                   "old county, VA \u2014 Fire in 1865.",
                   false,
                   "",
                   "",
                   {},
                   std::nullopt,
                   "",
                   ""},
        BurnedCase{"no_em_dash", "Old County, VA - Fire in 1865.", false, "", "", {}, std::nullopt, "", ""},
        BurnedCase{"separator_line",
                   "=== Old County, VA \u2014 Fire in 1865.",
                   false,
                   "",
                   "",
                   {},
                   std::nullopt,
                   "",
                   ""},
        BurnedCase{"head_too_long",
                   std::string("A") + std::string(71, 'b') + " \u2014 Fire in 1865.",
                   false,
                   "",
                   "",
                   {},
                   std::nullopt,
                   "",
                   ""},
        BurnedCase{"empty_body", "Old County, VA \u2014   ", false, "", "", {}, std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
