#include "support/testdata.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
std::string env_str(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

std::filesystem::path testdata_dir() {
    std::filesystem::path p = env_str("QUILLON_TESTDATA");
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
    return std::filesystem::path(env_str("QUILLON_SOURCE_DIR")) / "tests" / "fixtures" / relative;
}

std::filesystem::path binary_dir() { return env_str("QUILLON_BINARY_DIR"); }

}  // namespace testsupport
