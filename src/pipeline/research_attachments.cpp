/*
 * Turns one uploaded file into text for a research run and folds the texts of a run's attachments
 * into the family data. extract_attachment picks a MIME type with routing_mime_type, checks the
 * size, then hands text types to decode_text and PDFs and images to transcribe, which calls
 * run_document_transcriber inside an agent-run scope and copies its usage into the result's meta.
 * Every outcome is an AttachmentResult, with failures built by failure.
 * merge_attachments_into_family_data later reads those results back as JSON and appends numbered
 * blocks within a character budget.
 */
#include "pipeline/research_attachments.h"

#include <array>
#include <exception>
#include <utility>

#include "core/codecs.h"
#include "core/config.h"
#include "core/utf8.h"
#include "llm/gateway.h"
#include "llm/usage.h"
#include "prompts/prompts.h"

namespace research_attachments {
namespace {

// Used only when ATTACHMENT_TRANSCRIBER_MODEL is unset or empty.
constexpr std::string_view DEFAULT_MODEL = "gemini-3.5-flash";
constexpr std::string_view PER_FILE_MARKER = "[... truncated; original was longer than the per-file cap ...]";
constexpr std::string_view PER_RUN_MARKER = "[... truncated to fit the per-run attached-text cap ...]";
// Stands in for the document overview in the transcriber prompt when the user gave no notes.
constexpr std::string_view DEFAULT_OVERVIEW =
    "Genealogy supporting document attached for the current research run.";
constexpr std::string_view ATTACHMENTS_FOOTER = "--- END USER-ATTACHED DOCUMENTS ---";
constexpr std::string_view PRELUDE_TEXT =
    "The following documents were attached by the user for this specific research run. Each block contains "
    "the AI-transcribed or directly-decoded text of one supporting file (PDF, image scan, or text note). "
    "Treat their facts as additional evidence in the timeline alongside the GEDCOM data above. Cite each "
    "fact with [source: attached document N: <filename>] so downstream agents can trace which attachment "
    "carried which claim.";

struct ExtensionType {
    std::string_view extension;
    std::string_view mime;
};
// Matched against the lower-cased text from the last dot of the name, so "Scan.JPG" routes as
// "image/jpeg".
constexpr std::array<ExtensionType, 15> EXTENSION_TYPES{{
    {".pdf", "application/pdf"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".markdown", "text/markdown"},
    {".csv", "text/csv"},
    {".tsv", "text/tab-separated-values"},
}};

// A type routes to decode_text only when it is in this list, and to transcription only when it is
// in VISION_TYPES; anything else is refused.
constexpr std::array<std::string_view, 4> TEXT_TYPES{"text/csv", "text/plain", "text/markdown",
                                                     "text/tab-separated-values"};
constexpr std::array<std::string_view, 9> VISION_TYPES{"image/gif",  "image/jpg",  "image/png",
                                                       "image/heic", "image/heif", "image/jpeg",
                                                       "image/tiff", "image/webp", "application/pdf"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto v : list) {
        if (v == value) return true;
    }
    return false;
}

// Removes ASCII white space from the end only; the text ahead of a cap marker or the attachments
// header keeps its leading spaces.
std::string_view rtrim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\f' || s.back() == '\v')) {
        s.remove_suffix(1);
    }
    return s;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && core::utf8::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Applies the per-file cap; returns whether it cut.
bool cap_per_file(std::string& text) {
    // The cap is counted in characters as core::utf8::length counts them, not in bytes. A capped
    // text ends up longer than the cap by the marker plus its two line breaks.
    if (core::utf8::length(text) <= MAX_EXTRACTED_CHARS_PER_FILE) return false;
    std::string cut = core::utf8::cut(text, MAX_EXTRACTED_CHARS_PER_FILE);
    text = std::string(rtrim(cut)) + "\n\n" + std::string(PER_FILE_MARKER);
    return true;
}

// The meta starts with size_bytes; the decoder and transcriber add their own keys to it later.
AttachmentResult base_result(std::string filename, std::string mime, std::size_t size) {
    AttachmentResult r;
    r.filename = std::move(filename);
    r.mime_type = std::move(mime);
    r.meta = core::Json{{"size_bytes", size}};
    return r;
}

// Takes the result by value, so each failure keeps the filename, MIME type and meta gathered so
// far.
AttachmentResult failure(AttachmentResult r, std::string kind, std::string warning) {
    r.kind = std::move(kind);
    r.ok = false;
    r.warning = std::move(warning);
    return r;
}

// True when the bytes hold no control character but the white-space ones (tab, line breaks,
// form feed, vertical tab). NUL, the other C0 controls and DEL are the same bytes in every accepted
// encoding and never occur in a text someone wrote, but always in an image, an archive, a
// word-processor file or a UTF-16 text. (A stray byte 0x80 to 0x9F is left to Latin-1, which takes
// any such byte.)
bool is_plain_text(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        const bool blank = c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if ((c < 0x20 && !blank) || c == 0x7f) return false;
    }
    return true;
}

AttachmentResult decode_text(AttachmentResult r, std::string_view bytes) {
    using core::codecs::Codec;
    // Old DOS editors end a file with Ctrl-Z.
    while (!bytes.empty() && bytes.back() == '\x1a') bytes.remove_suffix(1);
    // Not text in any of the accepted encodings, whatever its name says: nothing of it goes to
    // the models.
    if (!is_plain_text(bytes)) {
        // Decoding is not attempted on such bytes, so the warning reaches the user and no text
        // reaches the models.
        return failure(std::move(r), "rejected",
                       "This file does not contain plain text, although its name or type says it does (it "
                       "may be a picture, a PDF, a word-processor document or a text saved as UTF-16). "
                       "Attach pictures and PDFs with their own file type, or save the text as UTF-8 "
                       "plain text and attach it again.");
    }
    std::string text;
    std::string encoding;
    // Tried in order, each codec only when the one before it gives no value. UTF-8, with or
    // without a byte-order mark, goes first; Windows-1252 comes next; Latin-1 is the last resort.
    if (auto s = core::codecs::decode(bytes, Codec::UTF8_SIG)) {
        text = std::move(*s);
        encoding = "utf-8-sig";
    } else if (auto w = core::codecs::decode(bytes, Codec::WINDOWS_1252)) {
        text = std::move(*w);
        encoding = "cp1252";
    } else {
        text = core::codecs::decode(bytes, Codec::ISO_8859_1).value_or("");
        encoding = "latin-1";
    }
    // Trimming comes before the cap, so white space at either end never uses up the cap.
    text = std::string(core::utf8::trim(text));
    r.truncated = cap_per_file(text);
    r.char_count = core::utf8::length(text);
    r.extracted_text = std::move(text);
    r.kind = "text";
    r.ok = true;
    r.meta["encoding_used"] = encoding;
    return r;
}

core::Json usage_meta(const llm::AgentRun& run) {
    // One usage entry per model the run called. A later entry for the same model name replaces an
    // earlier one in the map.
    llm::UsageMap delta;
    for (const auto& m : run.models) {
        delta[m.model] = llm::UsageEntry{m.prompt_tokens, m.completion_tokens, m.estimated_cost_usd,
                                         m.total_latency_ms, m.call_count};
    }
    return core::Json{{"model_used", run.model},
                      {"token_usage", llm::usage_map_to_json(delta)},
                      {"agent_run", llm::to_json(run)},
                      {"estimated_cost_usd", run.estimated_cost_usd}};
}

AttachmentResult transcribe(AttachmentResult r, std::string_view bytes, std::string_view user_notes,
                            std::string_view model_name) {
    // The user's notes, when they have any, serve as both the notes and the overview in the
    // prompt.
    const std::string notes(core::utf8::trim(user_notes));
    const std::string overview = notes.empty() ? std::string(DEFAULT_OVERVIEW) : notes;
    const std::string model = model_name.empty() ? default_transcriber_model() : std::string(model_name);

    std::string text;
    std::string error;
    llm::AgentRun run;
    {
        llm::AgentRunScope scope("attachment_transcription", model);
        // A cancellation is rethrown so the whole job stops. Any other exception is kept as the
        // error and becomes a failed result for this file alone.
        try {
            text = run_document_transcriber(r.filename, user_notes, overview, bytes, r.mime_type, model);
        } catch (const core::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            error = e.what();
            scope.failed(error);
        }
        // finish is called on the failed path too, so the usage and cost of a failed call are
        // still recorded.
        run = scope.finish();
    }
    const core::Json meta = usage_meta(run);
    // Copied before the error check, so failed results also carry model, token usage and cost in
    // their meta.
    for (auto it = meta.begin(); it != meta.end(); ++it) r.meta[it.key()] = it.value();

    if (!error.empty()) {
        return failure(std::move(r), "error",
                       "AI transcription failed for this file — it may be corrupted, password-protected, or "
                       "in an unsupported variant. Detail: " +
                           error);
    }
    r.truncated = cap_per_file(text);
    // Only a trimmed-empty answer fails here. A capped answer always ends with the marker, so it
    // can never be empty at this point.
    if (core::utf8::trim(text).empty()) {
        r.truncated = false;
        return failure(std::move(r), "error",
                       "Transcription returned empty — the document may be blank, unreadable, or contain no "
                       "extractable text.");
    }
    r.char_count = core::utf8::length(text);
    r.extracted_text = std::move(text);
    r.kind = "vision";
    r.ok = true;
    return r;
}

// Gives "" for a missing key or a value that is not a string, so a malformed attachment record
// degrades to defaults instead of throwing.
std::string json_text(const core::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

std::string default_transcriber_model() {
    auto v = core::env("ATTACHMENT_TRANSCRIBER_MODEL");
    // An empty variable counts as unset.
    return v && !v->empty() ? *v : std::string(DEFAULT_MODEL);
}

core::Json to_json(const AttachmentResult& r) {
    return core::Json{{"filename", r.filename},
                      {"kind", r.kind},
                      {"mime_type", r.mime_type},
                      {"char_count", r.char_count},
                      {"extracted_text", r.extracted_text},
                      {"truncated", r.truncated},
                      {"ok", r.ok},
                      {"warning", r.warning},
                      {"meta", r.meta}};
}

std::string routing_mime_type(std::string_view filename, std::string_view supplied_mime) {
    std::string by_extension;
    // Only the last dot counts: "notes.tar.gz" looks up ".gz", which is not listed.
    if (auto dot = filename.rfind('.'); dot != std::string_view::npos) {
        const std::string ext = core::utf8::ascii_lower(filename.substr(dot));
        for (const auto& e : EXTENSION_TYPES) {
            if (e.extension == ext) by_extension = e.mime;
        }
    }
    const std::string supplied = core::utf8::ascii_lower(core::utf8::trim(supplied_mime));
    // A specific browser type wins over the extension. " Image/PNG " becomes "image/png", whatever
    // the file is named. "application/octet-stream" defers to the extension, so "scan.jpg" sent as
    // octet-stream routes as "image/jpeg".
    if (!supplied.empty() && supplied != "application/octet-stream") return supplied;
    if (!by_extension.empty()) return by_extension;
    // Without a listed extension, the browser's own type is kept even when it is octet-stream.
    if (!supplied.empty()) return supplied;
    return "application/octet-stream";
}

AttachmentResult extract_attachment(std::string_view file_bytes, std::string_view filename,
                                    std::string_view supplied_mime, std::string_view user_notes,
                                    std::string_view model_name, std::uint64_t upload_size) {
    std::string name(core::utf8::trim(filename));
    if (name.empty()) name = "untitled";
    const std::string mime = routing_mime_type(name, supplied_mime);
    // upload_size defaults to 0, in which case the bytes held give the size. An upload of
    // 6,000,000 bytes read with a cap that kept 5,242,881 bytes is still measured at 6,000,000 and
    // refused.
    const std::uint64_t size = std::max<std::uint64_t>(upload_size, file_bytes.size());
    AttachmentResult r = base_result(name, mime, size);
    try {
        if (size == 0) return failure(std::move(r), "rejected", "File is empty (0 bytes).");
        if (size > MAX_FILE_BYTES) {
            return failure(std::move(r), "rejected",
                           "File is " + core::utf8::with_thousands(size) + " bytes, larger than the " +
                               core::utf8::with_thousands(MAX_FILE_BYTES) +
                               "-byte (5 MB) per-file cap. Split or shrink it and try again.");
        }
        // Routing goes by MIME type before the GEDCOM name check, so a ".ged" file that arrives as
        // "text/plain" is decoded as text.
        if (contains(TEXT_TYPES, mime)) return decode_text(std::move(r), file_bytes);
        if (contains(VISION_TYPES, mime)) return transcribe(std::move(r), file_bytes, user_notes, model_name);
        if (ends_with_ci(name, ".ged") || ends_with_ci(name, ".gedcom")) {
            return failure(std::move(r), "unsupported",
                           "Cross-referencing a second GEDCOM is not yet supported. Open the second tree "
                           "separately, copy the relevant person blocks as plain text, and attach those "
                           "instead.");
        }
        return failure(std::move(r), "unsupported",
                       "File type " + core::utf8::quoted(mime) +
                           " is not yet supported. Supported types: PDF, JPG, PNG, HEIC, GIF, WebP, plain "
                           "text, Markdown, CSV.");
    } catch (const std::exception& e) {
        // Starts from a fresh result, so anything set before the throw is dropped; the size
        // reported here is the bytes held, not upload_size.
        AttachmentResult fresh = base_result(name, mime, file_bytes.size());
        return failure(std::move(fresh), "error", std::string("The file could not be read: ") + e.what());
    }
}

std::string run_document_transcriber(std::string_view filename, std::string_view user_notes,
                                     std::string_view document_overview, std::string_view file_bytes,
                                     const std::string& mime_type, const std::string& model_name) {
    const std::string name(core::utf8::trim(filename));
    const std::string notes(core::utf8::trim(user_notes));
    // Empty names and notes get fixed wording in the prompt; the overview is passed through as
    // given.
    const std::string prompt =
        prompts::fill_template(prompts::load_template("document/transcriber.txt"),
                               {{"filename", name.empty() ? "Unknown document" : name},
                                {"user_notes", notes.empty() ? "No user notes provided." : notes},
                                {"document_overview", std::string(document_overview)}});
    // An empty model name means the default, read fresh from the environment on each call.
    const std::string model = model_name.empty() ? default_transcriber_model() : model_name;
    return std::string(core::utf8::trim(llm::call_llm_with_file(prompt, file_bytes, mime_type, model)));
}

core::Json to_json(const MergeStatistics& s) {
    return core::Json{{"attachments_count", s.attachments_count},
                      {"attachments_chars", s.attachments_chars},
                      {"attachments_truncated_count", s.attachments_truncated_count},
                      {"attachments_skipped_due_to_cap", s.attachments_skipped_due_to_cap}};
}

std::pair<std::string, MergeStatistics> merge_attachments_into_family_data(std::string_view family_data,
                                                                           const core::Json& attachments,
                                                                           std::size_t max_total_chars) {
    MergeStatistics stats;
    // A missing, non-array or empty list returns the family data unchanged, with all counts zero.
    if (!attachments.is_array() || attachments.empty()) return {std::string(family_data), stats};

    std::vector<std::string> blocks;
    std::size_t used = 0;
    std::size_t number = 0;
    for (const auto& a : attachments) {
        // Counted before any skip, so each block keeps its position in the list: if entry 1 failed
        // and entry 2 is usable, its block reads "ATTACHED DOCUMENT 2".
        ++number;
        if (!a.is_object()) continue;
        // Request records carry no "ok"; only an explicit false marks a failed extraction.
        if (auto ok = a.find("ok"); ok != a.end() && ok->is_boolean() && !ok->get<bool>()) continue;
        std::string text(core::utf8::trim(json_text(a, "extracted_text")));
        if (text.empty()) continue;

        std::string filename = json_text(a, "filename");
        if (filename.empty()) filename = "untitled";
        std::string kind = json_text(a, "kind");
        if (kind.empty()) kind = "unknown";
        const std::string n = std::to_string(number);
        const std::string header = "=== ATTACHED DOCUMENT " + n + ": " + filename + " (" + kind + ") ===";
        const std::string footer = "=== END ATTACHED DOCUMENT " + n + " ===";

        // Signed arithmetic lets the budget go below zero without wrapping. The header, the footer
        // and 4 more characters for line breaks are reserved ahead of the text. For example, with
        // a budget of 50000, 0 used, a 45-character header and a 30-character footer, room is
        // 49921.
        const long long room = static_cast<long long>(max_total_chars) - static_cast<long long>(used) -
                               static_cast<long long>(core::utf8::length(header)) -
                               static_cast<long long>(core::utf8::length(footer)) - 4;
        // Later entries are still tested one by one; a shorter header can leave room for one that
        // follows.
        if (room <= 0) {
            ++stats.attachments_skipped_due_to_cap;
            continue;
        }
        // Cut to the room left and marked, so the budget is exceeded by the marker at most.
        if (core::utf8::length(text) > static_cast<std::size_t>(room)) {
            text = std::string(rtrim(core::utf8::cut(text, static_cast<std::size_t>(room)))) + "\n" +
                   std::string(PER_RUN_MARKER);
            ++stats.attachments_truncated_count;
        }
        std::string block = header + "\n" + text + "\n" + footer;
        // Counts the block only; the blank lines between blocks and the surrounding header,
        // prelude and footer are not in the total.
        used += core::utf8::length(block);
        blocks.push_back(std::move(block));
    }
    // When nothing fits, the family data comes back unchanged and only the skip count is reported.
    if (blocks.empty()) {
        MergeStatistics skipped;
        skipped.attachments_skipped_due_to_cap = stats.attachments_skipped_due_to_cap;
        return {std::string(family_data), skipped};
    }

    // The attachments section goes after the family data with one blank line between them.
    // Everything from ATTACHMENTS_HEADER on is the attachments, and the prelude tells the models
    // how to cite each block.
    std::string merged(rtrim(family_data));
    merged += "\n\n";
    merged += ATTACHMENTS_HEADER;
    merged += "\n";
    merged += PRELUDE_TEXT;
    merged += "\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) merged += "\n\n";
        merged += blocks[i];
    }
    merged += "\n";
    merged += ATTACHMENTS_FOOTER;
    merged += "\n";
    // Filled in only here, so the counts describe exactly the blocks that were appended.
    stats.attachments_count = blocks.size();
    stats.attachments_chars = used;
    return {std::move(merged), stats};
}

}  // namespace research_attachments
