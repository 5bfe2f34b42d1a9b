// The repository's scripts as a fresh clone runs them: no shared corpus beside the checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;

std::size_t count_lines_starting(const fs::path& file, const std::string& prefix) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
    return n;
}

// make-large-gedcom.py builds from a sample tree kept in the repository, so it works in a clone
// that has only the repository, and its --help says which file that is.
TEST(Scripts, LargeGedcomGeneratorNeedsOnlyTheRepository) {
    const fs::path source = testsupport::fixture("x").parent_path().parent_path().parent_path();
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
    const fs::path source = testsupport::fixture("x").parent_path().parent_path().parent_path();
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

}  // namespace
