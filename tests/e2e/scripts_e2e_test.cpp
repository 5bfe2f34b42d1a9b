// The repository's scripts as a fresh clone runs them: no shared corpus beside the checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

fs::path source_dir() {
    return testsupport::fixture("x").parent_path().parent_path().parent_path();
}

std::size_t count_lines_starting(const fs::path& file, const std::string& prefix) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

// make-large-gedcom.py builds from a sample tree kept in the repository, so it works in a clone
// that has only the repository, and its --help says which file that is.
TEST(Scripts, LargeGedcomGeneratorNeedsOnlyTheRepository) {
    const fs::path source = source_dir();
    core::TempDir clone("fresh-clone");
    const fs::path root = clone.path() / "quillon";
    fs::create_directories(root / "scripts");
    fs::create_directories(root / "tests/fixtures/gedcom");
    fs::copy_file(source / "scripts/make-large-gedcom.py", root / "scripts/make-large-gedcom.py");
    fs::copy_file(source / "tests/fixtures/gedcom/seed_family.ged",
                  root / "tests/fixtures/gedcom/seed_family.ged");

    std::string out, err;
    const fs::path script = root / "scripts/make-large-gedcom.py";
    ASSERT_EQ(e2e::run_program("/usr/bin/python3", {script.string(), "--help"}, out, err), 0) << err;
    EXPECT_NE(out.find("seed_family.ged"), std::string::npos) << out;

    const fs::path large = clone.path() / "large.ged";
    ASSERT_EQ(
        e2e::run_program("/usr/bin/python3",
                         {script.string(), "--individuals", "1000", "--output", large.string()}, out, err),
        0)
        << err;
    EXPECT_EQ(count_lines_starting(large, "0 @I"), 1000u);
    EXPECT_EQ(count_lines_starting(large, "0 HEAD"), 1u);
    EXPECT_EQ(count_lines_starting(large, "0 TRLR"), 1u);

    // A sample that is not there is a sentence, not a traceback.
    EXPECT_EQ(e2e::run_program(
                  "/usr/bin/python3",
                  {script.string(), "--source", (root / "nope.ged").string(), "--output", large.string()},
                  out, err),
              1);
    EXPECT_NE(err.find("cannot read the sample tree"), std::string::npos) << err;
    EXPECT_EQ(err.find("Traceback"), std::string::npos) << err;
}

// test.sh's closing line counts every skip: a GoogleTest skip CTest reports as not run, and the
// browser sub-tests that skipped inside a file that passed (named by the launcher), beside the
// corpus tests left out.
TEST(Scripts, TestSummaryCountsEverySkip) {
    const fs::path source = source_dir();
    core::TempDir dir("test-summary");
    const fs::path report = dir.path() / "junit.xml";
    core::write_file_atomic(report, R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5" failures="1" disabled="0" skipped="1">
  <testcase name="Listing.Sorts" status="run"><system-out>[       OK ] Listing.Sorts</system-out></testcase>
  <testcase name="Upload.Fails" status="fail"><failure message=""/><system-out>boom</system-out></testcase>
  <testcase name="UploadTest.NeedsTheTree" status="notrun"><skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>../tests/support/testdata.cpp:35: Skipped
shared test data not present

[  SKIPPED ] UploadTest.NeedsTheTree (0 ms)</system-out></testcase>
  <testcase name="browser_tree" status="run"><system-out>ok
browser sub-tests skipped: 2
  skipped: upload royal92 # shared test data not present
  skipped: the research form # no person picked
</system-out></testcase>
  <testcase name="browser_auth" status="run"><system-out>ok</system-out></testcase>
</testsuite>
)xml");
    std::string out, err;
    ASSERT_EQ(e2e::run_program("/usr/bin/python3",
                               {(source / "scripts/test-summary.py").string(), report.string(),
                                "--corpus-not-run", "30", "--testdata", "/no/testdata"},
                               out, err),
              0)
        << err;
    for (const char* line :
         {"FAILED   Upload.Fails\n", "SKIPPED  UploadTest.NeedsTheTree  (shared test data not present)\n",
          "SKIPPED  browser_tree: sub-test upload royal92 # shared test data not present\n",
          "SKIPPED  browser_tree: sub-test the research form # no person picked\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_NE(
        out.find("Tests: 3 passed, 1 failed, 3 skipped (1 test reported skipped, 2 browser sub-tests inside "
                 "tests that passed); 30 tests of real files not run: set QUILLON_TESTDATA to the folder of "
                 "real GEDCOM files (now \"/no/testdata\", which does not exist; see the README).\n"),
        std::string::npos)
        << out;
}

// The README's demo command for the command line: `quillon research run` against the stand-ins
// (their build step skipped: the test runs after one) on the repository's sample tree, to a report
// that says on its face that the answers are samples, with the sample plan's task cards in it.
TEST(Scripts, DemoCommandRunsTheCommandLineAgainstTheStandIns) {
    const fs::path demo = source_dir() / "scripts/demo.sh";
    core::TempDir dir("demo-cli");
    testsupport::ScopedEnv env;
    env.set("QUILLON_NO_BUILD", "1");
    env.set("QUILLON_BUILD_DIR", testsupport::binary_dir().string());
    env.set("TMPDIR", dir.path().string());
    std::string out, err;

    // Asked for help, or given an account code the service would refuse, it starts nothing.
    const struct {
        const char* code;
        std::vector<std::string> args;
        int exit;
        const char* says;
    } refusals[] = {
        {"", {"--help"}, 0, "Quillon without provider keys"},
        {"SHORT", {}, 2, "GENEALOGY_ADMIN_CODE must be exactly 10 characters"},
    };
    for (const auto& r : refusals) {
        env.set("GENEALOGY_ADMIN_CODE", r.code);
        std::vector<std::string> args{demo.string()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        EXPECT_EQ(e2e::run_program("/bin/bash", args, out, err), r.exit) << err;
        EXPECT_TRUE(has(out + err, r.says)) << out << err;
        EXPECT_FALSE(has(out, "ready")) << "no stand-in started: " << out;
    }
    env.unset("GENEALOGY_ADMIN_CODE");

    const fs::path report = dir.path() / "demo-report";
    ASSERT_EQ(
        e2e::run_program("/bin/bash",
                         {demo.string(), "--cli", "research", "run", "--gedcom",
                          testsupport::fixture("gedcom/margaret_doyle.ged").string(), "--person", "@I1@",
                          "--question", "When did Margaret come to Boston?", "--out", report.string()},
                         out, err, std::chrono::seconds(180)),
        0)
        << out << err;
    EXPECT_TRUE(has(err, "note: Sample answers, not research")) << err;
    const std::string html = core::read_file(report / "report.html");
    EXPECT_TRUE(has(html, "<p class=\"notice\" id=\"stand-ins\">Sample answers, not research:")) << html;
    EXPECT_TRUE(has(html, "Research report: Margaret Doyle")) << html;
    // The sample plan's four reviewed cards, each once.
    ASSERT_EQ(e2e::run_program(e2e::built_program("quillon"),
                               {"research", "tasks", (report / "report.html").string()}, out, err),
              0)
        << err;
    EXPECT_TRUE(has(out, "\n4 tasks\n")) << out;
    // The demo's temporary folder went with it.
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) left += entry.path() != report;
    EXPECT_EQ(left, 0u);
}

}  // namespace
