// Locating test files: real-world files in ../shared/testdata and our own fixtures.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The shared real-world test data folder (QUILLON_TESTDATA), or empty when absent.
std::filesystem::path testdata_dir();

// A file under the shared test data folder. When the folder is absent the calling test is
// skipped, except under CI=true where absence fails the test.
// Use as: auto p = testsupport::testdata_file("gedcom/samples/royal92.ged"); if (p.empty()) return;
std::filesystem::path testdata_file(const std::string& relative);

// tests/fixtures/<relative> in the source tree.
std::filesystem::path fixture(const std::string& relative);

// The build folder (for finding the built programs in end-to-end tests).
std::filesystem::path binary_dir();

}  // namespace testsupport
