// `quillon research tasks`, run as a real process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/regex.h"
#include "e2e/process_runner.h"
#include "support/testdata.h"

namespace {

// Each case runs the built binary as a separate process and checks its exit status plus one
// fragment of each output stream. An empty expected fragment always passes, because find("")
// returns 0.
TEST(ResearchTasksCli, PrintsStampsAndRefusesBadInput) {
    core::TempDir dir("quillon-tasks-cli");
    const auto fixture = [](const char* name) {
        return testsupport::fixture(std::string("tasks/") + name).string();
    };
    const auto deep = dir.path() / "deep.html";
    std::string nested;
    // 100000 unclosed divs come before a single card-like element, so the command has to refuse
    // the file for its depth instead of reporting a task from it.
    for (int i = 0; i < 100000; ++i) nested += "<div>";
    nested += "<div class=\"border rounded-md\"><p>Goal: x</p>";
    core::write_file_atomic(deep, nested);
    const auto big = dir.path() / "big.html";
    core::write_file_atomic(big, "");
    // The file is 50 × 1024 × 1024 = 52,428,800 zero bytes. The command must reject it by size
    // with a "too large" message.
    std::filesystem::resize_file(big, 50u * 1024u * 1024u);  // sparse: no 50 MB write
    const auto binary = dir.path() / "binary.bin";
    std::string bytes;
    // The bytes vary across the whole 0–255 range and begin with a NUL at i = 0, so the command
    // must refuse the file as neither text nor HTML.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xff));
    core::write_file_atomic(binary, bytes);
    const auto stamped = dir.path() / "stamped.html";

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a piece of standard output
        std::string err;  // a piece of standard error
    };
    // The --stamped case is the only one that writes stamped.html, which is checked after the
    // loop. A missing FILE argument is a usage error with exit 106, while --help exits 0 and lists
    // the option.
    const Case cases[] = {
        {{"research", "tasks", fixture("careless.html"), "--stamped", stamped.string()},
         0,
         "#3  HYP-007  High  manual_user_action (0.85)",
         ""},
        {{"research", "tasks", fixture("json_tasks.txt")}, 0, "3 tasks", ""},
        {{"research", "tasks", binary.string()}, 1, "", "this is not a text or HTML file"},
        {{"research", "tasks", (dir.path() / "missing.html").string()},
         1,
         "",
         "missing.html: there is no such file"},
        {{"research", "tasks", deep.string()}, 1, "", "nested too deeply"},
        {{"research", "tasks", big.string()}, 1, "", "too large"},
        {{"research", "tasks", "--help"}, 0, "--stamped", ""},
        {{"research", "tasks"}, 106, "", "FILE is required"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        // The last argument serves only to label failure messages.
        const std::string what = c.args.back();
        EXPECT_EQ(e2e::run_program(e2e::built_program("quillon"), c.args, out, err), c.status) << what << err;
        EXPECT_NE(out.find(c.out), std::string::npos) << what << "\n" << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << what << "\n" << err;
    }

    // The stamped copy differs from the input only by the inserted markers.
    static const core::Regex marker(R"( data-research-task-position="\d+")");
    const std::string written = core::read_file(stamped);
    // The card fixture is stamped four times, although only three of its cards become tasks: the
    // empty card at position 2 is marked as well.
    EXPECT_EQ(marker.find_all(written).size(), 4u);
    EXPECT_EQ(marker.replace(written, ""), core::read_file(fixture("careless.html")));

    std::string out, err;
    ASSERT_EQ(e2e::run_program(e2e::built_program("quillon"),
                               {"research", "tasks", fixture("canonical.html"), "--json"}, out, err),
              0);
    // With --json, standard output must be one JSON array, here of three records. The URL of the
    // third record keeps its explicit :443 port exactly as written.
    const auto json = nlohmann::json::parse(out);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[2]["task_kind"], "manual_user_action");
    EXPECT_EQ(json[2]["url"], "https://www.ancestry.com:443/search/collections/1234");
    EXPECT_EQ(json[0]["hypothesis_id"], "HYP-001");
}

}  // namespace
