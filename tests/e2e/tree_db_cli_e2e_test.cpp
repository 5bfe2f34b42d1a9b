// `quillon tree import|refresh|search|person` as child processes: a small family converted, searched,
// shown and refreshed; the refusals of bad input with their messages and exit codes; the progress
// line of a large file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;

// Substring test; the cases check for fragments of output, not the whole of it.
bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Each test gets its own temporary folder, so databases and written files never leak between
// tests.
class TreeDbCli : public ::testing::Test {
  protected:
    // Runs `quillon tree <args>` and returns its exit code. Both buffers are cleared first, so a
    // `has()` check after a run can only match that run's output and not a leftover from an
    // earlier one.
    int run(const std::vector<std::string>& args) {
        out_.clear();
        err_.clear();
        std::vector<std::string> all = {"tree"};
        all.insert(all.end(), args.begin(), args.end());
        return e2e::run_program(e2e::built_program("quillon"), all, out_, err_);
    }
    // Writes `text` byte for byte (binary, so no newline translation) and returns its path. The
    // stream is a temporary that is flushed and closed at the end of the statement, before the
    // path is returned, so the program run next reads the whole file.
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(dir_.path() / name, std::ios::binary) << text;
        return dir_.file(name);
    }
    core::TempDir dir_{"tree-db-cli"};
    // The seed family imports as 40 individuals and 13 families.
    std::string gedcom_ = testsupport::fixture("gedcom/seed_family.ged").string();
    std::string out_, err_;
};

TEST_F(TreeDbCli, ImportSearchShowAndRefresh) {
    const std::string db = dir_.file("trees/doyle.sqlite3");
    // The trailing line break in the expected counts keeps "40" from matching a longer number such
    // as "400". The count columns are padded, which is why "families:" is followed by four spaces.
    ASSERT_EQ(run({"import", gedcom_, "--db", db, "--name", "Doyles"}), 0) << err_;
    EXPECT_TRUE(has(out_, "individuals: 40\n")) << out_;
    EXPECT_TRUE(has(out_, "families:    13\n")) << out_;

    ASSERT_EQ(run({"search", db, "Michael", "--json"}), 0) << err_;
    const json found = json::parse(out_);
    ASSERT_EQ(found.size(), 1u) << out_;
    EXPECT_EQ(found[0]["xref"], "@I1@");
    EXPECT_EQ(found[0]["name"], "Michael Doyle");
    EXPECT_EQ(found[0]["birth_place"], "Saint John, New Brunswick, Canada");
    // The id is read from the search result, not assumed, because it is whatever the import
    // assigned. It is turned into a string to be passed as an argument.
    const std::string michael = std::to_string(found[0]["id"].get<long long>());

    // Decade and place filters narrow the Doyles; the plain listing counts them on standard error.
    ASSERT_EQ(
        run({"search", db, "Doyle", "--decade", "1780", "--place", "Saint John, New Brunswick, Canada"}), 0);
    // Only "(1780" is checked, so the test does not depend on how the rest of the life span is
    // printed.
    EXPECT_TRUE(has(out_, "Michael Doyle (1780")) << out_;
    // The count goes to standard error, which leaves standard output holding only the listing.
    EXPECT_EQ(err_, "1 person\n");

    ASSERT_EQ(run({"person", db, michael}), 0) << err_;
    EXPECT_TRUE(has(out_, "Michael Doyle (1780")) << out_;
    EXPECT_TRUE(has(out_, "family: Mary Walsh")) << out_;
    ASSERT_EQ(run({"person", db, michael, "--json"}), 0) << err_;
    EXPECT_EQ(json::parse(out_)["xref_id"], "@I1@");
    ASSERT_EQ(run({"person", db, michael, "--family-data"}), 0) << err_;
    EXPECT_TRUE(has(out_, "Michael Doyle")) << out_;
    EXPECT_TRUE(has(out_, "Mary Walsh")) << out_;
    // A pedigree two generations deep as JSON; its root is the person asked for.
    ASSERT_EQ(run({"person", db, michael, "--pedigree", "2", "--json"}), 0) << err_;
    EXPECT_EQ(json::parse(out_)["name"], "Michael Doyle");

    // A refresh from an edited copy: one person fewer, the counts and what was carried.
    std::ifstream in(gedcom_, std::ios::binary);
    // Reads the whole fixture into memory, so one record can be cut out of it.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The record runs from its level-0 line up to the next line that starts with "0 ".
    const auto start = text.find("0 @I2@ INDI");
    // Searching from `start + 1` skips the record's own opening line. `end` is the position of the
    // line break before the next record.
    const auto end = text.find("\n0 ", start + 1);
    ASSERT_NE(start, std::string::npos);
    // Erases `end + 1 - start` characters, the line break included. For example, with start 100
    // and end 180, 81 characters go and the next record begins at 100.
    const std::string edited = write("edited.ged", text.erase(start, end + 1 - start));
    // Refreshing from the edited file drops the count from 40 to 39, and the summary reports what
    // was carried over.
    ASSERT_EQ(run({"refresh", db, edited}), 0) << err_;
    EXPECT_TRUE(has(out_, "individuals: 39\n")) << out_;
    EXPECT_TRUE(has(out_, "carried over:")) << out_;
    ASSERT_EQ(run({"refresh", db, edited, "--json"}), 0) << err_;
    EXPECT_EQ(json::parse(out_)["individuals"], 39);
}

// Every case must fail with a non-zero exit and give a reason on standard error. The seeded
// database `db` makes the "already exists" and the lookup cases possible.
TEST_F(TreeDbCli, BadInputIsRefusedWithAReason) {
    const std::string db = dir_.file("tree.sqlite3");
    ASSERT_EQ(run({"import", gedcom_, "--db", db}), 0) << err_;
    // A header and a trailer with no records in between.
    const std::string empty = write("empty.ged", "0 HEAD\n1 CHAR UTF-8\n0 TRLR\n");
    const std::string text = write("notes.txt", "not a tree\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    // Each message is a substring of standard error, not the whole of it. Several cases only pin
    // the "error: " prefix.
    const std::vector<Case> cases = {
        {"missing file",
         {"import", dir_.file("none.ged"), "--db", dir_.file("new.sqlite3")},
         "is not a file"},
        {"unsupported type", {"import", text, "--db", dir_.file("new.sqlite3")}, "Only family tree files"},
        {"existing database", {"import", gedcom_, "--db", db}, "already exists"},
        {"file without records", {"import", empty, "--db", dir_.file("new.sqlite3")}, "error: "},
        {"refresh of no database", {"refresh", dir_.file("none.sqlite3"), gedcom_}, "is not a tree database"},
        {"refresh from no file", {"refresh", db, dir_.file("none.ged")}, "is not a file"},
        {"unknown place kind",
         {"search", db, "Doyle", "--place-kind", "burial"},
         "Unknown place filter: burial"},
        {"search of no database", {"search", dir_.file("none.sqlite3"), "Doyle"}, "error: "},
        {"unknown person", {"person", db, "99999"}, "Individual not found."},
        {"person id not a number", {"person", db, "@I1@"}, "ID"},
        {"pedigree too deep", {"person", db, "1", "--pedigree", "9"}, "pedigree"},
    };
    // `what` labels the case in any failure message, because the arguments alone do not say what
    // is being tested.
    for (const auto& c : cases) {
        EXPECT_NE(run(c.args), 0) << c.what;
        EXPECT_TRUE(has(err_, c.message)) << c.what << ": " << err_;
    }
    // Nothing was left behind by the refusals, and the existing tree still answers.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("new.sqlite3")));
    // A refresh or search of a database that does not exist must not create one.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("none.sqlite3")));
    // The refused duplicate import left the seeded tree intact and searchable.
    ASSERT_EQ(run({"search", db, "Doyle", "--json"}), 0) << err_;
    EXPECT_FALSE(json::parse(out_).empty());

    // Every subcommand prints help on standard output, exits 0 and documents `--json`.
    for (const char* sub : {"import", "refresh", "search", "person"}) {
        EXPECT_EQ(run({sub, "--help"}), 0) << sub;
        EXPECT_TRUE(has(out_, "--json")) << sub << ": " << out_;
    }
}

// 30,000 records of roughly 100 bytes each make about 3 MB.
TEST_F(TreeDbCli, LargeFilesShowTheirProgress) {
    // About 3 MB: past the size from which a conversion reports its stages.
    std::string text = "0 HEAD\n1 CHAR UTF-8\n";
    for (int i = 1; i <= 30000; ++i)
        text += "0 @I" + std::to_string(i) + "@ INDI\n1 NAME Person" + std::to_string(i) +
                " /Large/\n1 BIRT\n2 DATE 1850\n2 PLAC Halifax, Nova Scotia, Canada\n";
    text += "0 TRLR\n";
    const std::string large = write("large.ged", text);
    // The whole conversion must succeed, not just report progress.
    ASSERT_EQ(run({"import", large, "--db", dir_.file("large.sqlite3")}), 0) << err_;
    EXPECT_TRUE(has(out_, "individuals: 30000\n")) << out_;
    // Stage lines go to standard error with a six-space indent, and the people count is printed
    // with a thousands separator.
    EXPECT_TRUE(has(err_, "      -> Reading\n")) << err_;
    EXPECT_TRUE(has(err_, "      -> People (30,000)\n")) << err_;
    // Not a terminal: each stage once, not a line per record.
    EXPECT_LT(std::count(err_.begin(), err_.end(), '\n'), 20) << err_;
}

}  // namespace
