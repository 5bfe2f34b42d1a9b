/*
 * Finds test inputs through environment overrides or build-configured defaults. testdata_dir and
 * testdata_file locate the optional shared corpus, and fixture and binary_dir build paths in the
 * source and build trees. testdata_file records a skip when the corpus or file is absent, or a
 * failure when CI is exactly "true". Either way it returns an empty path, so the caller must
 * return.
 */
#include "support/testdata.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
std::string env_str(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// An environment override, else the folder the build configured.
std::string env_or(const char* name, const char* fallback) {
    std::string v = env_str(name);
    return v.empty() ? std::string(fallback) : v;
}
}  // namespace

std::filesystem::path testdata_dir() {
    std::filesystem::path p = env_or("QUILLON_TESTDATA", QUILLON_TESTDATA_DEFAULT);
    // A configured folder that does not exist counts as absent, so callers only test for an empty
    // path.
    if (p.empty() || !std::filesystem::is_directory(p)) return {};
    return p;
}

std::filesystem::path testdata_file(const std::string& relative) {
    auto dir = testdata_dir();
    auto p = dir.empty() ? std::filesystem::path{} : dir / relative;
    if (!p.empty() && std::filesystem::exists(p)) return p;
    if (env_str("CI") == "true") {
        ADD_FAILURE() << "test data file missing under CI: " << relative;
    } else {
        ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__,
                                          "shared test data not present") = ::testing::Message();
    }
    return {};
}

std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(env_or("QUILLON_SOURCE_DIR", QUILLON_SOURCE_DIR_DEFAULT)) / "tests" /
           "fixtures" / relative;
}

std::filesystem::path binary_dir() {
    return env_or("QUILLON_BINARY_DIR", QUILLON_BINARY_DIR_DEFAULT);
}

}  // namespace testsupport
