// The shipped prompts folder, and the folder check that guards it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "core/fs.h"
#include "prompts/prompts.h"

namespace {

namespace fs = std::filesystem;

// Reads the QUILLON_SOURCE_DIR environment variable and uses it only when it is set and non-empty;
// otherwise it falls back to the built-in QUILLON_SOURCE_DIR_DEFAULT. Either way it returns the
// "prompts" folder under that root, so a run can point the tests at another checkout without
// rebuilding.
fs::path shipped_folder() {
    const char* env = std::getenv("QUILLON_SOURCE_DIR");
    return fs::path(env && *env ? env : QUILLON_SOURCE_DIR_DEFAULT) / "prompts";
}

// Builds a failure message with one indented "file: message" line per problem. An empty list gives
// an empty string, so a passing check prints nothing extra.
std::string describe(const std::vector<prompts::FolderProblem>& problems) {
    std::string out;
    for (const auto& p : problems) out += "  " + p.file + ": " + p.message + "\n";
    return out;
}

std::string read(const fs::path& path) {
    return core::read_file(path);
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Opening in binary mode with truncation writes the bytes exactly as given, including
    // deliberately invalid UTF-8, and replaces any old content. The parent folders are created
    // first so paths such as sleuth/… can be written into a fresh copy.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(ShippedFolder, PassesTheCheck) {
    // Whatever the check reports becomes the failure text, so a broken shipped file is named
    // directly in the test output.
    const auto problems = prompts::check_prompts_folder(shipped_folder());
    EXPECT_TRUE(problems.empty()) << describe(problems);
}

// The shipped place codes must decode the codes that verification knows are often misread.
TEST(ShippedFolder, PlaceCodesDecodeTheKnownConfusions) {
    // The map is keyed by a (lower-case country, code) pair, which is why every lookup below
    // spells the country in lower case.
    const auto codes = prompts::parse_place_codes(read(shipped_folder() / "place_code_reference.txt"));
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"sweden", "O", "Göteborgs och Bohus län"},
        {"sweden", "E", "Östergötlands län"},
        {"sweden", "AB", "Stockholms län"},
        {"canada", "AB", "Alberta"},
        {"canada", "NS", "Nova Scotia"},
        {"united states", "VA", "Virginia"},
        {"germany", "SN", "Sachsen"},
        {"germany", "ST", "Sachsen-Anhalt"},
        {"germany", "NI", "Niedersachsen"},
        {"united kingdom", "LAN", "Lancashire"},
        {"united kingdom", "LKS", "Lanarkshire"},
        {"united kingdom", "HEF", "Herefordshire"},
        {"united kingdom", "HRT", "Hertfordshire"},
        {"france", "44", "Loire-Atlantique"},
        {"france", "2A", "Corse-du-Sud"},
        {"france", "75", "Paris"},
        {"france", "04", "Alpes-de-Haute-Provence"},
        {"france", "971", "Guadeloupe"},
    };
    for (const auto& [country, code, name] : expected) {
        // Each code must be present before its name is compared. ASSERT_NE stops the test at the
        // first missing code rather than dereferencing end().
        const auto it = codes.find({country, code});
        ASSERT_NE(it, codes.end()) << country << " " << code;
        EXPECT_EQ(it->second, name) << country << " " << code;
    }
    EXPECT_EQ(codes.count({"france", "20"}), 0u);  // Corsica's old number is a note, not a row
}

// Every address row of the database reference must be readable both ways the system reads it:
// a Markdown row starting and ending with "|" whose address cell follows the name cell.
TEST(ShippedFolder, DatabaseReferenceRowsAreWellFormed) {
    const std::string text = read(shipped_folder() / "database_reference.txt");
    std::size_t rows = 0;
    std::size_t pos = 0;
    // Walks the file line by line. When the last line has no trailing newline, nl becomes
    // text.size(), so that line is still examined and the loop ends.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Only lines containing "http" count as address rows. Headings, notes and blank lines are
        // skipped and do not count toward the 100-row minimum.
        if (line.find("http") == std::string::npos) continue;
        ++rows;
        ASSERT_TRUE(line.front() == '|' && line.back() == '|') << line;
        const auto first_bar = line.find('|', 1);
        const auto second_bar = line.find('|', first_bar + 1);
        ASSERT_NE(second_bar, std::string::npos) << line;
        const std::string url = line.substr(first_bar + 2, second_bar - first_bar - 3);
        EXPECT_EQ(url.rfind("http", 0), 0u) << line;
        EXPECT_EQ(url.find(' '), std::string::npos) << line;
        // The search starts at the bar that closes the address cell, so the notes cell and
        // everything after it must not hold a second address.
        EXPECT_EQ(line.find("http", second_bar), std::string::npos) << "only one address per row: " << line;
    }
    EXPECT_GE(rows, 100u);
}

// One deliberate damage to a copy of the shipped folder, paired with the problem the check must
// report for it. name labels the generated test. file is the path, relative to the folder, that
// the problem must name exactly. message only has to appear somewhere inside the reported message.
struct Breakage {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string file;
    std::string message;
};

class FolderCheckTest : public ::testing::TestWithParam<Breakage> {};

TEST_P(FolderCheckTest, ReportsTheDamage) {
    const auto& c = GetParam();
    core::TempDir dir;
    // The damage is applied to a recursive copy in a temporary directory, so the shipped folder is
    // never modified. Each case starts from files that pass the check.
    fs::copy(shipped_folder(), dir.path(), fs::copy_options::recursive);
    c.damage(dir.path());
    const auto problems = prompts::check_prompts_folder(dir.path());
    bool found = false;
    for (const auto& p : problems) {
        // Other problems may be reported as well. The case passes if at least one problem names
        // this file and contains the expected text.
        if (p.file == c.file && p.message.find(c.message) != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << c.name << " not reported; got:\n" << describe(problems);
}

// Replaces only the first occurrence of from. If from is absent, ASSERT_NE returns from this
// helper alone: the test is already marked failed, but the caller keeps running.
void replace_in(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = read(path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    write(path, text);
}

// The name lambda turns each case's name into the test-name suffix, so every name must stay a
// valid gtest identifier made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderCheckTest,
    ::testing::Values(
        Breakage{"missing_template", [](const fs::path& d) { fs::remove(d / "router.txt"); }, "router.txt",
                 "missing"},
        Breakage{"missing_fallback_sleuth",
                 [](const fs::path& d) { fs::remove(d / "sleuth/general_brick_wall.txt"); },
                 "sleuth/general_brick_wall.txt", "missing"},
        Breakage{"placeholder_removed",
                 [](const fs::path& d) { replace_in(d / "auditor.txt", "{family_data}", "the family data"); },
                 "auditor.txt", "missing placeholder {family_data}"},
        Breakage{"foreign_placeholder",
                 [](const fs::path& d) {
                     // Appends a placeholder that the check must reject as unknown for this
                     // template, while the template's own placeholders stay intact.
                     write(d / "skeptic.txt", read(d / "skeptic.txt") + "\n{auditor_timeline}\n");
                 },
                 "skeptic.txt", "unknown placeholder {auditor_timeline}"},
        Breakage{
            "category_template_with_wrong_placeholders",
            [](const fs::path& d) { replace_in(d / "sleuth/dead_end.txt", "{contextualist_report}", ""); },
            "sleuth/dead_end.txt", "missing placeholder {contextualist_report}"},
        Breakage{"sleuth_template_not_named_after_a_category",
                 [](const fs::path& d) { write(d / "sleuth/missing_parents.txt", "x"); },
                 "sleuth/missing_parents.txt", "not named after a goal category"},
        Breakage{"not_utf8",
                 [](const fs::path& d) {
                     // The three expected placeholders are kept so that the only new problem is
                     // the encoding. A lone 0xE9 byte with no continuation bytes is not valid
                     // UTF-8.
                     write(d / "link_fixer.txt", "{broken_url} {context} {known_repositories} \xe9");
                 },
                 "link_fixer.txt", "not valid UTF-8"},
        Breakage{"empty_reference", [](const fs::path& d) { write(d / "record_availability.txt", "\n"); },
                 "record_availability.txt", "empty"},
        Breakage{"database_reference_guessed_deep_link",
                 [](const fs::path& d) {
                     // Appends a well-formed row whose address is a numeric collection deep link,
                     // which the check must refuse.
                     write(d / "database_reference.txt",
                           read(d / "database_reference.txt") +
                               "| Guessed | https://www.familysearch.org/search/collection/1584561 | x |\n");
                 },
                 "database_reference.txt", "numeric collection deep links"},
        Breakage{"database_reference_without_portals_first",
                 [](const fs::path& d) {
                     // Prepends a repository row so that it comes before the global search portals
                     // section.
                     write(d / "database_reference.txt",
                           "| Early | https://example.org/ | x |\n" + read(d / "database_reference.txt"));
                 },
                 "database_reference.txt", "global search portals must come before"},
        Breakage{"database_reference_too_small",
                 [](const fs::path& d) {
                     // Replaces the whole reference with a portal heading and a single row. The
                     // check must report that count of 1 in its message.
                     write(d / "database_reference.txt",
                           "GLOBAL SEARCH PORTALS\n| FamilySearch | https://www.familysearch.org/ |\n");
                 },
                 "database_reference.txt", "only 1 repository rows"},
        Breakage{"burned_line_that_does_not_parse",
                 [](const fs::path& d) {
                     // The head "ab" is both lower-case and shorter than any place the parser
                     // accepts, so this line cannot parse as an entry.
                     write(d / "burned_counties.txt",
                           read(d / "burned_counties.txt") + "ab \u2014 lost in 1900.\n");
                 },
                 "burned_counties.txt", "is not a valid entry"},
        Breakage{"burned_entry_without_substitutes",
                 [](const fs::path& d) {
                     // The line parses as a valid entry but has no substitutes. The problem is
                     // expected to name the place, "Lost County".
                     write(d / "burned_counties.txt",
                           read(d / "burned_counties.txt") + "Lost County, KY \u2014 Fire in 1900.\n");
                 },
                 "burned_counties.txt", "Lost County: no \"Substitutes:\""},
        Breakage{"place_codes_country_lost",
                 [](const fs::path& d) {
                     // Renames only the German heading, leaving its rows under a heading that is
                     // not one of the accepted countries.
                     replace_in(d / "place_code_reference.txt", "GERMANY \u2014", "DEUTSCHLAND \u2014");
                 },
                 "place_code_reference.txt", "heading is not one of the six countries"},
        Breakage{"place_codes_country_missing",
                 [](const fs::path& d) {
                     std::string text = read(d / "place_code_reference.txt");
                     const auto from = text.find("GERMANY \u2014");
                     const auto to = text.find("FRANCE \u2014");
                     ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
                     // Cuts from the German heading up to, but not including, the French heading.
                     // This drops the whole German section and keeps France's. It relies on the
                     // German heading coming before the French one in the file.
                     write(d / "place_code_reference.txt", text.erase(from, to - from));
                 },
                 "place_code_reference.txt", "no codes parse for germany"},
        Breakage{"era_entry_incomplete",
                 [](const fs::path& d) {
                     // Appends an era entry that names only its dominant record types, so the
                     // completeness rule must flag it.
                     write(d / "era_methodology.txt",
                           read(d / "era_methodology.txt") + "\n## Extra\nDominant record types: x\n");
                 },
                 "era_methodology.txt", "every era entry must name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderCheck, NotAFolder) {
    // A path that does not exist yields exactly one problem, not one per expected file.
    const auto problems = prompts::check_prompts_folder(shipped_folder() / "no-such-folder");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message.find("not a folder"), std::string::npos);
}

}  // namespace
