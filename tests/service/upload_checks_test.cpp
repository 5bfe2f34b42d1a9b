// File-name and content checks of GEDCOM uploads, and the forensic excerpt of a failed parse.
#include "service/upload_checks.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fs.h"

namespace {

// Names are trimmed and compared without regard to case. Blank names give 400, and any other
// ending but .ged or .zip gives 415. Only the final extension counts, so "tree.ged.zip" passes and
// "tree.zip.txt" fails; a bare "ged" or "zip" has no dot and is refused.
TEST(UploadChecks, FileNames) {
    struct Case {
        std::string name;
        int status;  // 0 = accepted
    };
    const std::vector<Case> cases = {
        {"tree.ged", 0}, {" TREE.GED ", 0}, {"a.Ged", 0},          {"", 400},
        {"   ", 400},    {"tree.txt", 415}, {"ged", 415},          {"tree.ged.zip", 0},
        {"TREE.ZIP", 0}, {"zip", 415},      {"tree.zip.txt", 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status == 0) {
            EXPECT_NO_THROW(service::check_upload_filename(c.name));
            continue;
        }
        // A different exception type would escape the catch and fail the test; no exception at all
        // reaches ADD_FAILURE.
        try {
            service::check_upload_filename(c.name);
            ADD_FAILURE() << "accepted";
        } catch (const core::HttpError& e) {
            EXPECT_EQ(e.status(), c.status);
        }
    }
}

// The 104-character name is quoted only up to its first 80 characters, so ".txt" never shows in
// the text.
TEST(UploadChecks, RefusalNamesTheReceivedFileCutAt80) {
    const std::string long_name = std::string(100, 'n') + ".txt";
    try {
        service::check_upload_filename(long_name);
        FAIL();
    } catch (const core::HttpError& e) {
        EXPECT_EQ(e.detail(),
                  "Only .ged files (or a .zip holding one) are accepted. Export your tree as a GEDCOM (.ged) "
                  "from your "
                  "genealogy software and try again. (Received: \"" +
                      std::string(80, 'n') + "\")");
    }
}

TEST(UploadChecks, ContentSniffing) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string bytes;
        bool passes;
    };
    // A two-byte byte-order mark, then "0 HEAD\r\n" with a zero byte after each character; the
    // no-BOM case drops the first two bytes.
    const std::string utf16 = "\xFF\xFE"s + "0\0 \0H\0E\0A\0D\0\r\0\n\0"s;
    // The header must start within the first 8192 bytes: after 8000 newlines it passes, after 8192
    // spaces it does not. The "0 HEAD" match is case-sensitive, and a zip is recognised by its
    // leading signature.
    const std::vector<Case> cases = {
        {"plain", "0 HEAD\n1 CHAR UTF-8\n", true},
        {"utf-8 bom",
         "\xEF\xBB\xBF"
         "0 HEAD\r\n",
         true},
        {"utf-16le bom", utf16, true},
        {"utf-16le no bom", utf16.substr(2), true},
        {"zip", "PK\x03\x04rest", true},
        {"head after 8 KiB", std::string(8192, ' ') + "0 HEAD", false},
        {"head late but within 8 KiB", std::string(8000, '\n') + "0 HEAD", true},
        {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj", false},
        {"lowercase head", "0 head\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A file passes when no refusal text comes back.
        EXPECT_EQ(!service::gedcom_content_refusal(c.bytes).has_value(), c.passes);
    }
}

TEST(UploadChecks, RefusalTexts) {
    // An empty upload gets its own message instead of the generic one plus an excerpt.
    EXPECT_EQ(service::gedcom_content_refusal("").value(),
              "The uploaded file is empty. Please pick a .ged file exported from your genealogy software.");
    const std::string base =
        "The uploaded file doesn't look like a GEDCOM. Please export a .ged file from your genealogy "
        "software "
        "(Legacy, RootsMagic, Family Tree Maker, etc.) and try again.";
    // The newline becomes a space and the trailing CR LF is dropped. Each high byte is replaced by
    // the same three-byte sequence, and a fixed three-byte marker closes the excerpt even though
    // nothing was cut.
    EXPECT_EQ(
        service::gedcom_content_refusal("%PDF-1.4\n%\xE2\xE3\xCF\xD3\r\n").value(),
        base + " First bytes: \"%PDF-1.4 %\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\xA6\"");
    // Whitespace-only content gives the generic text with no excerpt.
    EXPECT_EQ(service::gedcom_content_refusal("\n\n   \r\n").value(), base);
    // Control characters (the PNG signature holds one) never reach the page or a terminal as such.
    EXPECT_EQ(service::gedcom_content_refusal(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)).value(),
              base +
                  " First bytes: \"\xEF\xBF\xBDPNG  \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
                  "IHDR\xE2\x80\xA6\"");
    // The excerpt stops at 60 characters: the six of "Hello " plus 54 'a's out of 100.
    const std::string long_text = "Hello " + std::string(100, 'a');
    EXPECT_EQ(service::gedcom_content_refusal(long_text).value(),
              base + " First bytes: \"Hello " + std::string(54, 'a') + "\xE2\x80\xA6\"");
    // Whole megabytes of 1048576 bytes are rounded down, so one byte short of 1 MiB reports 0 MB.
    EXPECT_EQ(service::upload_too_large_message(524288000),
              "GEDCOM upload exceeded the 500 MB limit. Please split or trim the file before uploading.");
    EXPECT_EQ(service::upload_too_large_message(1048575),
              "GEDCOM upload exceeded the 0 MB limit. Please split or trim the file before uploading.");
}

class ForensicTest : public ::testing::Test {
  protected:
    // Writes "L1" to "Ln" with CR LF endings in binary mode; the excerpts below show the lines
    // joined by "\n" without the CR.
    std::filesystem::path write_lines(int n) {
        auto p = dir.path() / "up.ged";
        std::ofstream out(p, std::ios::binary);
        for (int i = 1; i <= n; ++i) out << "L" << i << "\r\n";
        return p;
    }
    core::TempDir dir{"forensic"};
};

TEST_F(ForensicTest, WindowAroundANamedLine) {
    auto p = write_lines(300);
    // The number is taken from "Line: 12", and the window spans five lines on each side, 7 to 17.
    auto d = service::gedcom_forensic_details(p, "GedcomError", "Parse error on Line: 12 (bad level)");
    EXPECT_EQ(d["gedcom_error_line_number"], 12);
    EXPECT_EQ(d["gedcom_excerpt_label"], "lines 7-17 (window around the error line)");
    EXPECT_EQ(d["gedcom_excerpt"], "L7\nL8\nL9\nL10\nL11\nL12\nL13\nL14\nL15\nL16\nL17");
    EXPECT_EQ(d["gedcom_total_lines_in_sample"], 300);
    EXPECT_EQ(d["exception_type"], "GedcomError");
    EXPECT_EQ(d["filename"], "");
    EXPECT_EQ(d["sample_truncated_at_5mb"], false);
    EXPECT_EQ(d["file_size_bytes"], std::filesystem::file_size(p));

    auto edge = service::gedcom_forensic_details(p, "E", "line 2");
    EXPECT_EQ(edge["gedcom_excerpt_label"], "lines 1-7 (window around the error line)");
    auto end = service::gedcom_forensic_details(p, "E", "LINE 299");
    EXPECT_EQ(end["gedcom_excerpt_label"], "lines 294-300 (window around the error line)");
}

TEST_F(ForensicTest, HeadAndTailWithoutALineNumber) {
    auto p = write_lines(120);
    // With no line number in the message, the first 100 and last 20 of 120 lines are shown, and
    // the 3000-character message is cut to 2000.
    auto d = service::gedcom_forensic_details(p, "E", std::string(3000, 'm'));
    EXPECT_FALSE(d.contains("gedcom_error_line_number"));
    EXPECT_EQ(d["gedcom_excerpt_label"], "first 100 lines + last 20 lines (no specific line in error)");
    EXPECT_EQ(d["exception_message"].get<std::string>().size(), 2000u);
    EXPECT_EQ(d["gedcom_excerpt_tail"].get<std::string>().substr(0, 5), "L101\n");

    // A three-line file fits entirely in the head, so the tail repeats none of it and reports 0
    // lines.
    auto small = service::gedcom_forensic_details(write_lines(3), "E", "boom");
    EXPECT_EQ(small["gedcom_excerpt_label"], "first 3 lines + last 0 lines (no specific line in error)");
    EXPECT_EQ(small["gedcom_excerpt_head"], "L1\nL2\nL3");
}

TEST_F(ForensicTest, MissingFileReportsTheCaptureFailure) {
    // An unreadable file still keeps the exception message, and it marks the capture failure
    // instead of giving an excerpt.
    auto d = service::gedcom_forensic_details(dir.path() / "gone.ged", "E", "boom");
    EXPECT_EQ(d["exception_message"], "boom");
    EXPECT_TRUE(d.contains("gedcom_capture_failed"));
    EXPECT_FALSE(d.contains("gedcom_excerpt_label"));
}

}  // namespace
