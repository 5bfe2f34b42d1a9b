// quillon-desktop over real sockets: the self-check, the headless backend and its Host/Origin
// refusals, and the single-instance lock between real processes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh temporary folder as XDG_DATA_HOME, so the config and lock files the child
// programs use (under data_/Varrowmere) are private to it. Variables set through env_ reach the
// children because execv passes on this process's environment.
class DesktopE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", data_.path().string());
        // These mode variables are removed so that values in the test runner's own environment
        // cannot change how the children start.
        for (const char* name : {"GENEALOGY_ADMIN_MODE", "GENEALOGY_BETA_MODE", "GENEALOGY_ADMIN_CODE"})
            env_.unset(name);
    }
    static int port_of(const std::string& line) {
        std::smatch m;
        return std::regex_search(line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/)")) ? std::stoi(m[1]) : 0;
    }
    // data_ is declared before env_, so env_ is destroyed first and data_ last.
    core::TempDir data_{"desktop-e2e"};
    testsupport::ScopedEnv env_;
};

// Runs --check three times: a clean setup exits 0 and reports each stage; a config with a
// plain-http droplet URL exits 1; and an empty program folder exits 1, naming that folder.
TEST_F(DesktopE2eTest, SelfCheckPassesAndNamesAFailure) {
    std::string out, err;
    ASSERT_EQ(e2e::run_program(e2e::built_program("quillon-desktop"), {"--check"}, out, err), 0)
        << out << err;
    EXPECT_NE(out.find("[check] desktop status OK \xE2\x80\x94 version 1.1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("[check] bundled UI served OK"), std::string::npos) << out;
    EXPECT_NE(out.find("[check] local API OK"), std::string::npos) << out;
    EXPECT_NE(out.find("[check] ALL OK"), std::string::npos) << out;

    // A droplet address that would carry the token in the clear stops the backend, and says why.
    std::ofstream(data_.path() / "Varrowmere" / "config.json")
        << R"({"droplet_url": "http://203.0.113.9:8000", "droplet_url_baked_at": "x"})";
    out.clear();
    err.clear();
    EXPECT_EQ(e2e::run_program(e2e::built_program("quillon-desktop"), {"--check"}, out, err), 1);
    EXPECT_NE(out.find("[check] FAILED: "), std::string::npos) << out;
    // The plain-http address is reported in the same way as a missing droplet_url.
    EXPECT_NE(out.find("No droplet_url configured"), std::string::npos) << out;
    EXPECT_EQ(out.find("ALL OK"), std::string::npos) << out;

    // A program folder without the interface files and prompts: the check fails and says so.
    fs::remove(data_.path() / "Varrowmere" / "config.json");
    // The config was removed just above, so this run can fail only because the program folder is
    // empty.
    core::TempDir empty("desktop-e2e-program");
    env_.set("QUILLON_DATA_DIR", empty.path().string());
    out.clear();
    err.clear();
    EXPECT_EQ(e2e::run_program(e2e::built_program("quillon-desktop"), {"--check"}, out, err), 1);
    EXPECT_NE(out.find("[check] FAILED: "), std::string::npos) << out;
    // The failure message must name the folder that was searched, not just say that something is
    // missing.
    EXPECT_NE(out.find(empty.path().string()), std::string::npos) << "names the folder looked in: " << out;
}

TEST_F(DesktopE2eTest, HeadlessBackendRefusesForeignHostAndOriginAndRunsOncePerVariant) {
    // This first user-variant instance holds its lock until it is killed further down.
    e2e::ChildProcess first(e2e::built_program("quillon-desktop"), {"--no-window"});
    const int port = port_of(first.wait_for_line("http://127.0.0.1:"));
    ASSERT_GT(port, 0) << first.out() << first.err();
    const std::string own = "127.0.0.1:" + std::to_string(port);

    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    // host "own" and "localhost" are keywords expanded to the real port; a null origin sends no
    // Origin header at all.
    struct Case {
        const char* host;
        const char* origin;
        int status;
    };
    // Accepted: own host, localhost on the same port, same origin. Refused with 403: a foreign
    // host, loopback on a different port, a foreign origin, and the literal origin "null".
    for (const Case& c : std::vector<Case>{{"own", nullptr, 200},
                                           {"localhost", nullptr, 200},
                                           {"own", "own", 200},
                                           {"evil.example", nullptr, 403},
                                           {"127.0.0.1:1", nullptr, 403},
                                           {"own", "http://evil.example", 403},
                                           {"own", "null", 403}}) {
        httplib::Headers h;
        const std::string host = std::string(c.host) == "own"         ? own
                                 : std::string(c.host) == "localhost" ? "localhost:" + std::to_string(port)
                                                                      : c.host;
        h.emplace("Host", host);
        if (c.origin) h.emplace("Origin", std::string(c.origin) == "own" ? "http://" + own : c.origin);
        auto res = client.Get("/api/desktop/status", h);
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, c.status) << host << " / " << (c.origin ? c.origin : "-");
        // Bodies are checked only on accepted requests; the status endpoint must report desktop
        // mode and no sign-in.
        if (c.status == 200) {
            EXPECT_NE(res->body.find("\"desktop\":true"), std::string::npos) << res->body;
            EXPECT_NE(res->body.find("\"logged_in\":false"), std::string::npos) << res->body;
        }
    }
    // The local web service behind the router answers with the local profile signed in.
    auto me = client.Get("/api/issues", httplib::Headers{{"Host", own}});
    ASSERT_TRUE(me);
    // Even though the status reports logged_in false, this route must answer 200.
    EXPECT_EQ(me->status, 200) << me->body;

    // The picker's file reader is wired in front of the local service and reads GEDCOM files only.
    auto refused = client.Get("/api/desktop/read-file?path=/etc/passwd", httplib::Headers{{"Host", own}});
    ASSERT_TRUE(refused);
    // 415 is the HTTP status for an unsupported media type: a non-GEDCOM path is refused before
    // anything is returned.
    EXPECT_EQ(refused->status, 415) << refused->body;

    // A second copy of the same variant exits 0 at once with the message; the admin console runs beside.
    const auto t0 = std::chrono::steady_clock::now();
    std::string out, err;
    // The 10 s bound only guards against a hang; the next check requires the refusal to take under
    // one second.
    EXPECT_EQ(e2e::run_program(e2e::built_program("quillon-desktop"), {"--no-window"}, out, err, 10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_NE(
        err.find("Quillon is already open.\n\nLook for its window \xE2\x80\x94 it may be behind this one, or "
                 "minimised on your taskbar."),
        std::string::npos)
        << err;
    // The refused copy must not print a listening URL, since it never starts serving.
    EXPECT_EQ(out.find("http://"), std::string::npos) << "the refused copy served nothing: " << out;

    // --admin runs under its own lock file, instance-admin.lock, so it starts beside the user
    // instance on a port of its own.
    e2e::ChildProcess admin(e2e::built_program("quillon-desktop"), {"--no-window", "--admin"});
    const int admin_port = port_of(admin.wait_for_line("http://127.0.0.1:"));
    EXPECT_GT(admin_port, 0) << admin.err();
    EXPECT_NE(admin_port, port);

    // After kill -9 the next start takes the lock; the lock file stays one byte.
    first.signal(SIGKILL);
    // Reaping the killed child first ensures it is gone before next starts. SIGKILL gives it no
    // chance to clean up, so next starting shows that a leftover lock file does not block.
    first.wait_exit();
    e2e::ChildProcess next(e2e::built_program("quillon-desktop"), {"--no-window"});
    EXPECT_GT(port_of(next.wait_for_line("http://127.0.0.1:")), 0) << next.err();
    // Each lock file must still exist and hold exactly one byte after the crash and the restart.
    EXPECT_EQ(fs::file_size(data_.path() / "Varrowmere" / "instance-user.lock"), 1u);
    EXPECT_EQ(fs::file_size(data_.path() / "Varrowmere" / "instance-admin.lock"), 1u);
    // After SIGTERM, exit code 0 (not 143) shows a clean shutdown rather than death by the signal.
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(), 0);
    admin.signal(SIGTERM);
    EXPECT_EQ(admin.wait_exit(), 0);
}

}  // namespace
