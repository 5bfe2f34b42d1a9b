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

}  // namespace
