// The `quillon gedcom ...` commands, run as a real process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "gedcom_test_util.h"
#include "support/testdata.h"

namespace {

// Outcome of one process run; status stays -1 when popen fails or when the process did not exit
// normally, for example when a signal ends it.
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

CliRun quillon(const std::string& args, const gedcom_test::Scratch& scratch) {
    auto exe = testsupport::binary_dir() / "apps" / "quillon";
    auto err_file = scratch.path() / "stderr.txt";
    // The binary path and the stderr file are single-quoted for the shell. stderr goes to a file
    // because popen captures only stdout, and the redirect rewrites that file on each run.
    std::string cmd = "'" + exe.string() + "' " + args + " 2>'" + err_file.string() + "'";
    CliRun r;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    // pclose waits for the process to end, so stderr.txt is complete before it is read below.
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = core::read_file(err_file);
    return r;
}

// Exit codes seen here: 0 for success, including a cut-off file that only draws a warning, 1 for a
// bad file or an unknown person, and 2 for an unknown command word.
TEST(GedcomCli, CommandsAndExitCodes) {
    gedcom_test::Scratch s;
    const std::string fixture = "'" + testsupport::fixture("gedcom/margaret_doyle.ged").string() + "'";
    // A NOTE followed by a line with no level number; listing still succeeds and shows Ann Lee.
    const std::string damaged =
        "'" +
        s.write("damaged.ged", "0 HEAD\n0 @I1@ INDI\n1 NAME Ann /Lee/\n1 NOTE a\nfree text\n0 TRLR\n")
            .string() +
        "'";
    const std::string broken = "'" + s.write("broken.ged", "0 HEAD\n0 @I1@\n0 TRLR\n").string() + "'";
    auto file = [&](const char* name, const std::string& bytes) {
        return "'" + s.write(name, bytes).string() + "'";
    };
    const std::string empty = file("empty.ged", "");
    const std::string png = file("picture.ged", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    const std::string nobody = file("nobody.ged", "0 HEAD\n1 CHAR UTF-8\n0 TRLR\n");
    const std::string cut = "'" + testsupport::fixture("gedcom/margaret_doyle_cut.ged").string() + "'";
    // One more individual than the cap: small enough to generate here.
    std::string crowd = "0 HEAD\n";
    // 100003 records against a cap of 100000: three over it.
    for (int i = 1; i <= 100003; ++i) crowd += "0 @I" + std::to_string(i) + "@ INDI\n";
    const std::string crowded = file("crowd.ged", crowd + "0 TRLR\n");
    struct Case {
        std::string args;
        int status;
        std::string out_has;
        std::string err_has;  // empty: stderr must be empty
    };
    const Case cases[] = {
        {"gedcom totals " + fixture, 0, "Individuals: 6\nFamilies: 2\n", ""},
        {"gedcom person " + fixture + " I5", 0, "Name: Michael Doyle\n", ""},
        {"gedcom person " + fixture + " @I99@", 1, "", "No individual @I99@"},
        {"gedcom list " + damaged, 0, "@I1@\tAnn Lee\tUnknown Date\n", ""},
        {"gedcom list " + broken, 1, "", "GEDCOM format violation on line 2"},
        {"gedcom totals '" + (s.path() / "missing.ged").string() + "'", 1, "",
         "missing.ged: there is no such file."},
        // Worded for a file on this machine: no "uploaded file", a folder is a folder, and a file's
        // bytes are shown as printable text (the PNG signature holds a control character).
        {"gedcom totals " + empty, 1, "", "empty.ged: the file is empty. Export the tree again"},
        {"gedcom totals " + png, 1, "",
         "picture.ged: it does not look like a GEDCOM file (it begins \"\xEF\xBF\xBDPNG  \xEF\xBF\xBD "
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD IHDR"},
        {"gedcom totals '" + s.path().string() + "'", 1, "", ": it is a folder, not a GEDCOM file."},
        {"gedcom list " + nobody, 1, "", "nobody.ged: the file holds no individuals."},
        // An unknown command word is named, with the commands there are.
        {"gedcom count " + fixture, 2, "",
         "error: unknown command 'count' for 'quillon gedcom' (one of: list, person, totals)"},
        {"resarch run", 2, "", "error: unknown command 'resarch' for 'quillon' (one of: "},
        {"gedcom totals " + cut, 0, "Individuals: 6\n", "Warning: This file seems to be cut off"},
        {"gedcom totals " + crowded, 0,
         "Individuals: 100003\nFamilies: 0\nOnly 100000 of the 100003 individuals in the file are kept", ""},
    };
    for (const auto& c : cases) {
        CliRun r = quillon(c.args, s);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // An empty out_has always matches, because find of an empty string returns 0.
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.args << "\n" << r.out;
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "") << c.args;
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.args << "\n" << r.err;
        }
    }

    // The person text equals the fixture file with one newline added at the end.
    CliRun person = quillon("gedcom person " + fixture + " @I1@", s);
    EXPECT_EQ(person.out, core::read_file(testsupport::fixture("gedcom/margaret_doyle.txt")) + "\n");

    CliRun json = quillon("gedcom list --json " + fixture, s);
    ASSERT_EQ(json.status, 0);
    auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["processed_count"], 6);
    EXPECT_EQ(parsed["totals"]["family_count"], 2);
    EXPECT_EQ(parsed["individuals"][0]["pointer"], "@I1@");
    EXPECT_EQ(parsed["individuals"][0]["father_pointer"], "@I2@");
    EXPECT_EQ(parsed["individuals"][0]["mother_pointer"], "@I3@");
    EXPECT_EQ(parsed["file_person_count"], 6);
    EXPECT_EQ(parsed["truncated"], false);
    EXPECT_EQ(parsed["warnings"], nlohmann::json::array());

    // In JSON the list itself is cut to 100000 entries. file_person_count keeps the full 100003,
    // and truncated flags the cut.
    CliRun capped = quillon("gedcom list --json " + crowded, s);
    ASSERT_EQ(capped.status, 0) << capped.err;
    parsed = nlohmann::json::parse(capped.out);
    EXPECT_EQ(parsed["individuals"].size(), 100000u);
    EXPECT_EQ(parsed["processed_count"], 100000);
    EXPECT_EQ(parsed["file_person_count"], 100003);
    EXPECT_EQ(parsed["truncated"], true);
}

}  // namespace
