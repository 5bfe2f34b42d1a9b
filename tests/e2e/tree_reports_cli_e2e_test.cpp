// `quillon tree health|stats|targets|letter` as child processes on the planted-fault fixture:
// the findings and their count, the statistics as JSON, the targets with a main person, the
// letter, and the refusals of bad input with their exit codes.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/testdata.h"

namespace {

using nlohmann::json;

// Substring test for fragments of the reports' output.
bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Before every test, SetUp imports the planted-fault fixture into a fresh database; an `ASSERT`
// failure there stops the test before its body runs.
class TreeReportsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(run({"import", testsupport::fixture("gedcom/health_faults.ged").string(), "--db", db_}), 0)
            << err_;
    }
    // Runs `quillon tree <args>` and clears both buffers first, so checks only see this run's
    // output.
    int run(const std::vector<std::string>& args) {
        out_.clear();
        err_.clear();
        std::vector<std::string> all = {"tree"};
        all.insert(all.end(), args.begin(), args.end());
        return e2e::run_program(e2e::built_program("quillon"), all, out_, err_);
    }
    core::TempDir dir_{"tree-reports-cli"};
    // Initialised from `dir_`, which is declared first and so is constructed before this member.
    std::string db_ = dir_.file("faults.sqlite3");
    std::string out_, err_;
};

// The text report ends with the total number of findings. In the JSON report `--limit 2` cuts the
// findings list down to two, while all 16 checks are still listed and none are dismissed.
TEST_F(TreeReportsCli, ReportsOnATree) {
    ASSERT_EQ(run({"health", db_}), 0) << err_;
    EXPECT_TRUE(has(out_, "[high] Ada Late (#")) << out_;
    EXPECT_TRUE(has(out_, "\n8 findings\n")) << out_;
    ASSERT_EQ(run({"health", db_, "--json", "--limit", "2"}), 0) << err_;
    json health = json::parse(out_);
    EXPECT_EQ(health["findings"].size(), 2u);
    EXPECT_EQ(health["checks"].size(), 16u);
    EXPECT_EQ(health["dismissed"], 0);

    ASSERT_EQ(run({"stats", db_, "--json"}), 0) << err_;
    json stats = json::parse(out_);
    EXPECT_EQ(stats["people"], 15);
    EXPECT_EQ(stats["latest_year"], 2890);
    ASSERT_EQ(run({"stats", db_}), 0) << err_;
    // The split adds up to the JSON total: 7 + 7 + 1 = 15.
    EXPECT_TRUE(has(out_, "people:        15 (7 male, 7 female, 1 unknown)")) << out_;

    // The home person's id comes from a search, since the import assigns ids.
    ASSERT_EQ(run({"search", db_, "Eli Old", "--json"}), 0) << err_;
    const std::string eli = std::to_string(json::parse(out_)[0]["id"].get<long long>());
    // A limit of 50 leaves room for the mother among the targets. The loop below looks for her by
    // name and relationship instead of by position.
    ASSERT_EQ(run({"targets", db_, "--home", eli, "--json", "--limit", "50"}), 0) << err_;
    json targets = json::parse(out_);
    ASSERT_FALSE(targets.empty());
    bool mother = false;
    for (const auto& t : targets)
        mother = mother || (t["name"] == "Cora Old" && t["relationship"] == "The mother");
    EXPECT_TRUE(mother) << out_;

    // The request text is placed into a sentence, so "A copy of..." appears as "writing to request
    // a copy of the baptism record."
    ASSERT_EQ(run({"letter", db_, eli, "--request", "A copy of the baptism record", "--sender", "Ann Ash"}),
              0)
        << err_;
    EXPECT_TRUE(has(out_, "writing to request a copy of the baptism record.\n")) << out_;
    EXPECT_TRUE(has(out_, "Name: Eli Old\nBorn: 1851\n")) << out_;
    EXPECT_TRUE(has(out_, "Sincerely,\nAnn Ash\n")) << out_;
}

// Each case must exit non-zero with its message on standard error; the first argument labels the
// case in failures.
TEST_F(TreeReportsCli, BadInputIsRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"health", dir_.file("missing.sqlite3")}, "File does not exist"},
        {{"stats"}, "TREE is required"},
        {{"letter", db_, "abc"}, "Could not convert"},
        {{"letter", db_, "99999"}, "There is no person 99999"},
        {{"targets", db_, "--home", "99999"}, "That person is not in this family tree."},
        {{"health", db_, "--limit", "0"}, "--limit"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(run(c.args), 0) << c.args[0];
        EXPECT_TRUE(has(err_, c.message)) << c.args[0] << ": " << err_;
    }
    // A plain text file in place of a database is refused with exit code exactly 1.
    std::ofstream(dir_.path() / "not.sqlite3") << "not a database";
    EXPECT_EQ(run({"stats", dir_.file("not.sqlite3")}), 1);
    EXPECT_TRUE(has(err_, "error: ")) << err_;
    // The help for each report command exits 0 and names the `TREE` argument.
    for (const char* cmd : {"health", "stats", "targets", "letter"}) {
        EXPECT_EQ(run({cmd, "--help"}), 0) << cmd;
        EXPECT_TRUE(has(out_, "TREE")) << cmd;
    }
}

}  // namespace
