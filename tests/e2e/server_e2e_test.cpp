// quillon-server as a program: command line, /health over a real socket, clean stop on signals.
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/scoped_env.h"

namespace {

// The servers started here keep their store and folders in a temporary folder, never beside the
// built program.
class IsolatedDataFolders : public ::testing::Environment {
  public:
    // Points the store, uploads and downloads of every server in this file at one temporary folder
    // through environment variables, so a child process started with the default environment picks
    // them up. The folder is made before the ScopedEnv, because the variables name paths inside
    // it.
    void SetUp() override {
        dir_ = std::make_unique<core::TempDir>("quillon-e2e");
        env_ = std::make_unique<testsupport::ScopedEnv>();
        env_->set("GENEALOGY_DB_PATH", (dir_->path() / "user_data.sqlite3").string());
        env_->set("GENEALOGY_UPLOAD_DIR", (dir_->path() / "uploads").string());
        env_->set("GENEALOGY_DOWNLOADS_DIR", (dir_->path() / "downloads").string());
    }
    // The ScopedEnv is reset first, so the environment is back to its earlier values before the
    // folder the variables named is removed.
    void TearDown() override {
        env_.reset();
        dir_.reset();
    }

  private:
    // Held by pointer so the folder and the variables exist only between SetUp and TearDown, not
    // from when the environment object is built during static initialisation.
    std::unique_ptr<core::TempDir> dir_;
    std::unique_ptr<testsupport::ScopedEnv> env_;
};
// GoogleTest takes ownership of the environment. The variable exists only so the registration runs
// at load time, before any test starts.
[[maybe_unused]] const auto* const isolated_env =
    ::testing::AddGlobalTestEnvironment(new IsolatedDataFolders);

using namespace std::chrono_literals;

// Starts the server on a free port; returns the port, or 0 when it did not come up.
int start_server(e2e::ChildProcess& server) {
    std::string line = server.wait_for_line("listening on http://");
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(:(\d+)$)"))) return 0;
    return std::stoi(m[1]);
}

TEST(ServerProgram, AnswersHealthAndStopsCleanlyOnSignals) {
    // Each signal gets its own server, so both stop paths are checked from a fresh start.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        e2e::ChildProcess server(e2e::built_program("quillon-server"),
                                 {"--host", "127.0.0.1", "--port", "0"});
        ASSERT_TRUE(server.started());
        int port = start_server(server);
        ASSERT_GT(port, 0) << server.err();

        httplib::Client c("127.0.0.1", port);
        // A ten-second read limit makes a hung server fail the test instead of blocking it.
        c.set_read_timeout(10, 0);
        auto res = c.Get("/health");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // The body is compared byte for byte, including the space after the colon.
        EXPECT_EQ(res->body, R"({"status": "ok"})");
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        auto missing = c.Get("/nope");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);

        server.signal(sig);
        // A stop by either signal must count as a normal exit with code 0.
        EXPECT_EQ(server.wait_exit(), 0);
    }
}

TEST(ServerProgram, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool succeeds;
        std::vector<std::string> in_output;
    };
    // 70000 is past the largest TCP port, 65535, and "http" is not a number. Each refusal must
    // name the option it rejects.
    const std::vector<Case> cases = {
        {{"--help"}, true, {"--host", "--port", "--version", "0.0.0.0", "8000"}},
        {{"--version"}, true, {"quillon-server 0.1.0"}},
        {{"--port", "70000"}, false, {"--port"}},
        {{"--port", "http"}, false, {"--port"}},
        {{"--no-such-option"}, false, {"no-such-option"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        std::string out, err;
        int code = e2e::run_program(e2e::built_program("quillon-server"), tc.args, out, err);
        // Any nonzero code counts as a failure. A negative code is what the next check treats as
        // the program never having exited.
        EXPECT_EQ(code == 0, tc.succeeds) << code << out << err;
        EXPECT_GE(code, 0) << "did not exit";
        for (const auto& text : tc.in_output) EXPECT_NE((out + err).find(text), std::string::npos) << text;
    }
}

// Without --host the server listens on this machine only; a second start on its port fails before
// it creates a store or a folder.
TEST(ServerProgram, ListensOnLoopbackByDefaultAndRefusesATakenPort) {
    // No --host is given, so the printed address shows the default the server chose.
    e2e::ChildProcess first(e2e::built_program("quillon-server"), {"--port", "0"});
    const std::string line = first.wait_for_line("listening on http://");
    EXPECT_NE(line.find("listening on http://127.0.0.1:"), std::string::npos) << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(:(\d+)$)"))) << first.err();
    const int port = std::stoi(m[1]);

    // The store path sits in a "db" subfolder that does not exist yet, so any file or folder the
    // refused start made would leave this folder non-empty.
    core::TempDir fresh("quillon-e2e-taken");
    testsupport::ScopedEnv env;
    env.set("GENEALOGY_DB_PATH", (fresh.path() / "db" / "user_data.sqlite3").string());
    env.set("GENEALOGY_UPLOAD_DIR", (fresh.path() / "uploads").string());
    env.set("GENEALOGY_DOWNLOADS_DIR", (fresh.path() / "downloads").string());
    std::string out, err;
    int code =
        e2e::run_program(e2e::built_program("quillon-server"), {"--port", std::to_string(port)}, out, err);
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("cannot bind to 127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
    // An empty folder shows the bind is tried before the store or any folder is created.
    EXPECT_TRUE(std::filesystem::is_empty(fresh.path())) << "the failed start created files";
    // The first server is stopped only after the second attempt, so the port stays taken the whole
    // time.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

// A server that cannot find its prompt templates refuses to start, before it creates its store or
// folders, and says which folder it looked in and how to point it at the right one.
TEST(ServerProgram, RefusesToStartWithoutItsPromptTemplates) {
    // The data folder has a static folder but no prompts folder. The store and folders live
    // elsewhere, so emptiness can be checked separately.
    core::TempDir fresh("quillon-e2e-data");
    const auto data = fresh.path() / "data";
    std::filesystem::create_directories(data / "static");
    core::TempDir state("quillon-e2e-data-state");
    testsupport::ScopedEnv env;
    env.set("GENEALOGY_DB_PATH", (state.path() / "db" / "user_data.sqlite3").string());
    env.set("GENEALOGY_UPLOAD_DIR", (state.path() / "uploads").string());
    env.set("GENEALOGY_DOWNLOADS_DIR", (state.path() / "downloads").string());
    env.set("QUILLON_DATA_DIR", data.string());
    struct Case {
        const char* what;
        std::string expected;
    };
    // The order matters: the first pass runs with no prompts folder, and the second runs after the
    // loop body has created an empty one.
    for (const Case& c : {Case{"no prompts folder", "there is no folder " + (data / "prompts").string()},
                          Case{"an empty prompts folder", "lacks"}}) {
        SCOPED_TRACE(c.what);
        std::string out, err;
        const int code = e2e::run_program(e2e::built_program("quillon-server"), {"--port", "0"}, out, err);
        EXPECT_EQ(code, 1);
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        // Both refusals must print the folder that was searched, as well as the variable that
        // moves it.
        EXPECT_NE(err.find((data / "prompts").string()), std::string::npos) << err;
        EXPECT_NE(err.find("QUILLON_DATA_DIR"), std::string::npos) << err;
        EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
        EXPECT_TRUE(std::filesystem::is_empty(state.path())) << "the refused start created files";
        // This makes the empty prompts folder that the second case expects. After the last case it
        // has no effect.
        std::filesystem::create_directories(data / "prompts");
    }
}

}  // namespace
