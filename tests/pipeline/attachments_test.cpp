// Attached documents: routing, decoding, caps, transcription through the Gemini fake, and merging
// into the family data.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/utf8.h"
#include "llm/usage.h"
#include "pipeline/research_attachments.h"
#include "support/fake_gemini.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace ra = research_attachments;

namespace {

TEST(Attachments, RoutingMimeType) {
    struct Case {
        const char* file;
        const char* supplied;
        const char* expected;
    } cases[] = {
        {"notes.md", "application/octet-stream", "text/markdown"},
        {"notes.md", "text/plain", "text/plain"},
        {"notes.md", "", "text/markdown"},
        {"SCAN.JPEG", " IMAGE/JPEG ", "image/jpeg"},
        {"letter.docx", "", "application/octet-stream"},
        {"letter.docx", "application/vnd.ms-word", "application/vnd.ms-word"},
        {"register.TIF", "application/octet-stream", "image/tiff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ra::routing_mime_type(c.file, c.supplied), c.expected) << c.file << " / " << c.supplied;
    }
}

TEST(Attachments, RejectsEmptyAndOversizedFilesAtTheExactCap) {
    // A blank name becomes "untitled", and zero bytes are rejected before any type check.
    auto empty = ra::extract_attachment("", "  ", "text/plain", "", "");
    EXPECT_EQ(empty.filename, "untitled");
    EXPECT_EQ(empty.kind, "rejected");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.warning, "File is empty (0 bytes).");

    // Exactly MAX_FILE_BYTES is accepted; one byte more is rejected, and the warning writes both
    // numbers with thousands separators: 5,242,881 against 5,242,880.
    std::string at_cap(ra::MAX_FILE_BYTES, 'a');
    auto accepted = ra::extract_attachment(at_cap, "a.txt", "", "", "");
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.kind, "text");

    auto over = ra::extract_attachment(at_cap + "a", "a.txt", "", "", "");
    EXPECT_EQ(over.kind, "rejected");
    EXPECT_EQ(over.warning,
              "File is 5,242,881 bytes, larger than the 5,242,880-byte (5 MB) per-file cap. Split or shrink "
              "it and try again.");
    // to_json keeps the real byte count in meta even for a rejected file.
    EXPECT_EQ(ra::to_json(over)["meta"]["size_bytes"], 5242881);
}

TEST(Attachments, DecodesTextInTheEncodingOrder) {
    // "Müller, Zoë – 1851" in Windows-1252: ü FC, ë EB, en dash 96.
    const std::string cp1252 = "M\xFCller, Zo\xEB \x96 1851";
    // The bytes are not valid UTF-8, so decoding moves on to cp1252, which takes all three high
    // bytes; meta records the encoding that was used.
    auto r = ra::extract_attachment(cp1252, "census.txt", "text/plain", "", "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.extracted_text, "Müller, Zoë – 1851");
    EXPECT_EQ(r.meta["encoding_used"], "cp1252");

    // The byte order mark is removed, meta reports utf-8-sig, and the blanks and newline around
    // the text are trimmed.
    auto bom = ra::extract_attachment("\xEF\xBB\xBF  Jöns Jönsson \n", "n.csv", "", "", "");
    EXPECT_EQ(bom.extracted_text, "Jöns Jönsson");
    EXPECT_EQ(bom.meta["encoding_used"], "utf-8-sig");

    // 0x81 is unassigned in Windows-1252: only Latin-1 takes it.
    auto latin = ra::extract_attachment(
        "A\x81"
        "B",
        "x.tsv", "", "", "");
    EXPECT_EQ(latin.meta["encoding_used"], "latin-1");
    // The byte comes out as the two-byte UTF-8 form the test expects.
    EXPECT_EQ(latin.extracted_text,
              "A\xC2\x81"
              "B");

    // to_json of this text result carries each of these nine keys.
    auto json = ra::to_json(r);
    for (const char* key : {"filename", "kind", "mime_type", "char_count", "extracted_text", "truncated",
                            "ok", "warning", "meta"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
}

// Bytes that are text in none of the accepted encodings are refused, whatever the name or type
// says, and nothing of them reaches a model.
TEST(Attachments, FilesThatAreNotTextAreRefused) {
    // Lengths are given explicitly because these literals contain NUL bytes, which would end a
    // plain C string.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0", 20);
    const std::string nuls("Anna\0\0\0Larsdotter\0", 18);
    const std::string utf16("\xFF\xFEM\0\xFC\0l\0l\0e\0r\0", 14);
    const std::string escape = "Baptism 1843\x1b[0m";
    for (const auto& [bytes, name, type] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{png, "scan.txt", ""},
                                                                        {nuls, "notes.md", ""},
                                                                        {utf16, "census.csv", "text/csv"},
                                                                        {escape, "log.txt", "text/plain"}}) {
        // Every case is refused whatever its name or supplied type, even a .csv sent as text/csv.
        const auto r = ra::extract_attachment(bytes, name, type, "", "");
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.kind, "rejected") << name;
        EXPECT_EQ(r.extracted_text, "") << name;
        // rfind from 0 checks that the warning starts with this sentence.
        EXPECT_EQ(r.warning.rfind("This file does not contain plain text", 0), 0u) << r.warning;
    }
    // Tabs, form feeds and a DOS end-of-file mark are text.
    const auto dos = ra::extract_attachment("Name\tBorn\r\nAnna\t1843\f\r\n\x1a", "old.tsv", "", "", "");
    ASSERT_TRUE(dos.ok) << dos.warning;
    // The form feed, CRLF and end-of-file mark at the end are trimmed, while inner tabs and CRLF
    // stay.
    EXPECT_EQ(dos.extracted_text, "Name\tBorn\r\nAnna\t1843");
}

TEST(Attachments, PerFileCapCountsCodePoints) {
    std::string text;
    // 20010 two-byte characters are 40020 bytes; the cut falls at character 20000, so no sequence
    // is split.
    for (int i = 0; i < 20010; ++i) text += "ö";
    auto r = ra::extract_attachment(text, "long.txt", "", "", "");
    ASSERT_TRUE(r.truncated);
    const std::string marker = "\n\n[... truncated; original was longer than the per-file cap ...]";
    ASSERT_GT(r.extracted_text.size(), marker.size());
    EXPECT_EQ(r.extracted_text.substr(r.extracted_text.size() - marker.size()), marker);
    // Counted in code points, the result is exactly 20000 plus the marker.
    EXPECT_EQ(core::utf8::length(r.extracted_text), 20000 + core::utf8::length(marker));
    // char_count includes the marker.
    EXPECT_EQ(r.char_count, core::utf8::length(r.extracted_text));
    EXPECT_TRUE(core::utf8::is_valid(r.extracted_text));

    std::string exact(20000, 'x');
    // Exactly 20000 characters is not truncated; only longer text is cut.
    EXPECT_FALSE(ra::extract_attachment(exact, "exact.txt", "", "", "").truncated);
}

TEST(Attachments, UnsupportedFiles) {
    // The extension matches in any case, and GEDCOM files get their own advice.
    auto ged = ra::extract_attachment("0 HEAD\n", "Tree.GED", "", "", "");
    EXPECT_EQ(ged.kind, "unsupported");
    EXPECT_EQ(ged.warning,
              "Cross-referencing a second GEDCOM is not yet supported. Open the second tree separately, copy "
              "the relevant person blocks as plain text, and attach those instead.");

    auto doc = ra::extract_attachment(
        "PK\x03\x04", "letter.docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "", "");
    // The warning names the supplied type and lists the supported kinds.
    EXPECT_EQ(doc.kind, "unsupported");
    EXPECT_EQ(
        doc.warning,
        "File type 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' is not yet "
        "supported. Supported types: PDF, JPG, PNG, HEIC, GIF, WebP, plain text, Markdown, CSV.");
}

class Transcription : public ::testing::Test {
  protected:
    // Points the transcriber at gemini_ so no real service is called.
    void SetUp() override {
        env_.set("QUILLON_GEMINI_BASE_URL", gemini_.base_url());
        env_.set("GEMINI_API_KEY", gemini_.api_key());
        // The keys file path points nowhere, so the key comes from the environment alone.
        env_.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-attachments-keys.txt");
        // Unset so the default transcriber model applies until a test sets it.
        env_.unset("ATTACHMENT_TRANSCRIBER_MODEL");
        // The prompts folder of the source tree.
        env_.set("QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string());
        // Usage is cleared before and after each test, so token counts from other calls do not
        // show up in meta.
        llm::reset_current_usage();
    }
    void TearDown() override { llm::reset_current_usage(); }

    testsupport::FakeGemini gemini_;
    testsupport::ScopedEnv env_;
    // Retry waits advance this clock instead of sleeping.
    core::ScopedClock clock_{std::make_shared<core::ManualClock>()};
};

TEST_F(Transcription, PdfAndPngGoThroughTheDocumentCallWithUsage) {
    // The answer has blanks around it, and the reply reports 1200 prompt tokens, which reach meta
    // under the model's name.
    gemini_.reply(
        testsupport::GeminiReply::answer("  Baptism of Anna Lind, 3 May 1843, Kalmar.  ", 1200, 80));
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // An image goes through the document call; the fourth argument, the user's notes, goes into
    // the prompt.
    auto r = ra::extract_attachment(png, "scan.png", "image/png", "Parish register page", "");
    ASSERT_TRUE(r.ok) << r.warning;
    EXPECT_EQ(r.kind, "vision");
    EXPECT_EQ(r.extracted_text, "Baptism of Anna Lind, 3 May 1843, Kalmar.");
    // With ATTACHMENT_TRANSCRIBER_MODEL unset, this model is used.
    EXPECT_EQ(r.meta["model_used"], "gemini-3.5-flash");
    EXPECT_EQ(r.meta["token_usage"]["gemini-3.5-flash"]["prompt"], 1200);
    EXPECT_EQ(r.meta["agent_run"]["agent"], "attachment_transcription");
    EXPECT_EQ(r.meta["agent_run"]["status"], "completed");
    EXPECT_GT(r.meta["estimated_cost_usd"].get<double>(), 0.0);

    // Exactly one generation request was sent, and its body names the file and carries the notes
    // and the MIME type.
    auto bodies = gemini_.generation_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string sent = bodies[0].dump();
    EXPECT_NE(sent.find("DOCUMENT: scan.png"), std::string::npos);
    EXPECT_NE(sent.find("Parish register page"), std::string::npos);
    EXPECT_NE(sent.find("image/png"), std::string::npos);

    // The variable is read on each call, so setting it now switches the next transcription.
    env_.set("ATTACHMENT_TRANSCRIBER_MODEL", "gemini-2.5-flash");
    gemini_.reply(testsupport::GeminiReply::answer("Page 1"));
    // No type is supplied; the .pdf name routes the file.
    auto pdf = ra::extract_attachment("%PDF-1.4 ...", "will.pdf", "", "", "");
    EXPECT_EQ(pdf.kind, "vision");
    EXPECT_EQ(pdf.meta["model_used"], "gemini-2.5-flash");
    const std::string pdf_sent = gemini_.generation_bodies().back().dump();
    EXPECT_NE(pdf_sent.find("Genealogy supporting document attached for the current research run."),
              std::string::npos);
    // Empty notes are replaced by a fixed phrase, and a fixed description of the document is
    // always sent.
    EXPECT_NE(pdf_sent.find("No user notes provided."), std::string::npos);
}

TEST_F(Transcription, FailuresAndEmptyAnswersAreResultsNotErrors) {
    // A 400 from the service becomes a result with kind "error", the fixed warning followed by the
    // detail, and a failed agent run; nothing is thrown.
    gemini_.reply(testsupport::GeminiReply::failure(400, "INVALID_ARGUMENT", "The document has no pages."));
    auto failed = ra::extract_attachment("%PDF-1.4", "broken.pdf", "application/pdf", "", "");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.kind, "error");
    EXPECT_EQ(failed.warning.rfind("AI transcription failed for this file — it may be corrupted, "
                                   "password-protected, or in an unsupported variant. Detail: ",
                                   0),
              0u);
    EXPECT_EQ(failed.meta["agent_run"]["status"], "failed");

    // A blank answer is an error result too.
    gemini_.reply(testsupport::GeminiReply::answer("   \n "));
    auto empty = ra::extract_attachment("GIF89a", "blank.gif", "", "", "");
    EXPECT_EQ(empty.kind, "error");
    EXPECT_EQ(
        empty.warning,
        "Transcription returned empty — the document may be blank, unreadable, or contain no extractable "
        "text.");
}

// ok is written only when given, so a test can build an entry without the key and check how a
// missing ok is read.
core::Json attachment(const std::string& name, const std::string& text,
                      std::optional<bool> ok = std::nullopt) {
    core::Json a{{"filename", name}, {"kind", "text"}, {"extracted_text", text}};
    if (ok) a["ok"] = *ok;
    return a;
}

TEST(MergeAttachments, BudgetTruncatesThenSkips) {
    // Three 20000-character texts against a budget near 50000: the first two fit whole, the third
    // is cut and marked, and none is skipped.
    const std::string text(20000, 'x');
    core::Json three =
        core::Json::array({attachment("a.txt", text), attachment("b.txt", text), attachment("c.txt", text)});
    auto [merged, stats] = ra::merge_attachments_into_family_data("Name: Anna Lind\n\n", three);
    EXPECT_EQ(stats.attachments_count, 3u);
    EXPECT_EQ(stats.attachments_truncated_count, 1u);
    EXPECT_EQ(stats.attachments_skipped_due_to_cap, 0u);
    // The merged text starts with the family data as given, followed by the documents header.
    EXPECT_EQ(merged.rfind("Name: Anna Lind\n\n--- USER-ATTACHED SUPPORTING DOCUMENTS ---\nThe following", 0),
              0u);
    // Blocks are numbered from 1, each closed by its END line, with a blank line between blocks.
    EXPECT_NE(merged.find("=== ATTACHED DOCUMENT 1: a.txt (text) ===\n" + text +
                          "\n=== END ATTACHED DOCUMENT 1 ==="
                          "\n\n=== ATTACHED DOCUMENT 2: b.txt (text) ==="),
              std::string::npos);
    EXPECT_NE(
        merged.find(
            "\n[... truncated to fit the per-run attached-text cap ...]\n=== END ATTACHED DOCUMENT 3 ==="
            "\n--- END USER-ATTACHED DOCUMENTS ---\n"),
        std::string::npos);
    // 37 is the length of the closing line with its two newlines, so merged must end exactly
    // there.
    EXPECT_EQ(merged.substr(merged.size() - 37), "\n--- END USER-ATTACHED DOCUMENTS ---\n");
    // The blocks' own size stays within the budget but for the marker.
    EXPECT_LE(stats.attachments_chars, 50000u + 60u);

    // A fourth document finds no budget left and is skipped; attachments_count counts only the
    // documents included.
    three.push_back(attachment("d.txt", text));
    auto four = ra::merge_attachments_into_family_data("F", three).second;
    EXPECT_EQ(four.attachments_count, 3u);
    EXPECT_EQ(four.attachments_skipped_due_to_cap, 1u);
}

TEST(MergeAttachments, FailedOnesKeepTheirNumberAndMissingOkCountsAsUsable) {
    core::Json list =
        core::Json::array({attachment("bad.pdf", "", false), attachment("gone.txt", "text", false),
                           attachment("notes.txt", "Born 1843 in Kalmar.")});
    auto [merged, stats] = ra::merge_attachments_into_family_data("Name: Anna", list);
    EXPECT_EQ(stats.attachments_count, 1u);
    // The usable file keeps number 3, its place in the list, not 1.
    EXPECT_NE(merged.find("=== ATTACHED DOCUMENT 3: notes.txt (text) ===\nBorn 1843 in Kalmar.\n"
                          "=== END ATTACHED DOCUMENT 3 ==="),
              std::string::npos);

    // y.txt has no ok key but only blanks, so it is skipped too; with nothing usable, the family
    // data comes back unchanged, with no header.
    core::Json all_failed = core::Json::array({attachment("x.pdf", "t", false), attachment("y.txt", "  ")});
    auto [same, none] = ra::merge_attachments_into_family_data("Name: Anna\n", all_failed);
    EXPECT_EQ(same, "Name: Anna\n");
    EXPECT_EQ(none.attachments_count, 0u);

    // An empty list also leaves the text unchanged and reports zero attached characters.
    auto [unchanged, zero] = ra::merge_attachments_into_family_data("Name: Anna\n", core::Json::array());
    EXPECT_EQ(unchanged, "Name: Anna\n");
    EXPECT_EQ(ra::to_json(zero)["attachments_chars"], 0);
}

}  // namespace
