#include "desktop/backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core/fs.h"

namespace {

TEST(DesktopReadFile, ServesOnlyGedcomFilesUnderTheCap) {
    core::TempDir dir("desktop-read-file");
    std::ofstream(dir.path() / "tree.ged") << "0 HEAD\n0 TRLR\n";
    std::ofstream(dir.path() / "tree.GEDCOM") << "0 HEAD\n";
    std::ofstream(dir.path() / "big.GED") << std::string(1001, 'x');
    std::filesystem::create_directory(dir.path() / "folder.ged");
    struct Case {
        std::string path;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"  ", 400, "Missing 'path' parameter."},
        {dir.file("tree.GEDCOM"), 415, "Only GEDCOM (.ged) files can be opened."},
        {"/etc/passwd", 415, "Only GEDCOM (.ged) files can be opened."},
        {dir.file("missing.ged"), 404, "File not found."},
        {dir.file("folder.ged"), 404, "File not found."},
        {dir.file("big.GED"), 413, "File is too large (1,001 bytes; max 1,000 bytes)."},
    };
    for (const auto& c : cases) {
        http::Response res = desktop::read_local_gedcom(c.path, 1000);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_NE(res.body.find(c.detail), std::string::npos) << c.path << ": " << res.body;
    }
    http::Response ok = desktop::read_local_gedcom(" " + dir.file("tree.ged") + " ", 1000);
    ok.collect();
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "0 HEAD\n0 TRLR\n");
    EXPECT_EQ(ok.headers.find("Cache-Control")->second, "no-cache");
}

TEST(DesktopRouterGuard, HostAndOriginMustBeThisServer) {
    struct Case {
        const char* host;
        const char* origin;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1:5000", "", true},
                                           {"localhost:5000", "http://127.0.0.1:5000", true},
                                           {"127.0.0.1:5001", "", false},
                                           {"rebound.example:5000", "", false},
                                           {"", "", false},
                                           {"127.0.0.1:5000", "https://127.0.0.1:5000", false},
                                           {"127.0.0.1:5000", "http://evil.example", false}}) {
        EXPECT_EQ(desktop::local_request_allowed(c.host, c.origin, 5000), c.allowed)
            << c.host << " " << c.origin;
    }
    EXPECT_FALSE(desktop::local_request_allowed("127.0.0.1:0", "", 0)) << "not bound yet";
}

}  // namespace
