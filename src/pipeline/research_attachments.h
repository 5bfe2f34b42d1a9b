// pipeline/research_attachments.h — documents a user attaches to one research run.
//
// Each file becomes text when it is uploaded: text files are decoded here, PDFs and images are
// transcribed by a Google model through the gateway's document call. The browser keeps the texts and
// sends them with the phase-1 request; the phase-1 worker folds them into the family data as labelled
// blocks. Nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace research_attachments {

inline constexpr std::size_t MAX_FILE_BYTES = 5242880;
inline constexpr std::size_t MAX_EXTRACTED_CHARS_PER_FILE = 20000;
inline constexpr std::size_t MAX_TOTAL_ATTACHED_CHARS = 50000;

// The line that opens the attachments appended to family data; everything from it on is attachments.
inline constexpr std::string_view ATTACHMENTS_HEADER = "--- USER-ATTACHED SUPPORTING DOCUMENTS ---";

// ATTACHMENT_TRANSCRIBER_MODEL, else "gemini-3.5-flash" (read at every call).
std::string default_transcriber_model();

struct AttachmentResult {
    std::string filename;
    std::string kind;  // "text", "vision", "rejected", "unsupported" or "error"
    std::string mime_type;
    std::size_t char_count = 0;
    std::string extracted_text;
    bool truncated = false;
    bool ok = false;
    std::string warning;
    core::Json meta = core::Json::object();
};

// All nine keys.
core::Json to_json(const AttachmentResult& result);

// The MIME type a file is routed by: the browser's when it says something specific, else the one of
// the file name's extension, else what the browser said, else "application/octet-stream".
std::string routing_mime_type(std::string_view filename, std::string_view supplied_mime);

// Never throws: every problem is a result with ok false and a warning. An upload read with a cap
// passes the bytes it kept and, as upload_size, how many arrived in all, so that an oversized file is
// refused with its real size without ever being held whole.
AttachmentResult extract_attachment(std::string_view file_bytes, std::string_view filename,
                                    std::string_view supplied_mime, std::string_view user_notes,
                                    std::string_view model_name, std::uint64_t upload_size = 0);

// The trimmed transcription of one document by the given model (the default when empty).
std::string run_document_transcriber(std::string_view filename, std::string_view user_notes,
                                     std::string_view document_overview, std::string_view file_bytes,
                                     const std::string& mime_type, const std::string& model_name);

struct MergeStatistics {
    std::size_t attachments_count = 0;
    std::size_t attachments_chars = 0;
    std::size_t attachments_truncated_count = 0;
    std::size_t attachments_skipped_due_to_cap = 0;
};
core::Json to_json(const MergeStatistics& stats);

// Appends the usable attachments (a JSON list of objects with filename, kind, extracted_text and an
// optional ok) to the family data as numbered blocks within a budget of max_total_chars.
std::pair<std::string, MergeStatistics> merge_attachments_into_family_data(
    std::string_view family_data, const core::Json& attachments,
    std::size_t max_total_chars = MAX_TOTAL_ATTACHED_CHARS);

}  // namespace research_attachments
