// service/upload_checks.h — the checks a GEDCOM upload passes before it is parsed (file name,
// content sniffing) and the forensic details recorded when parsing fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace service {

inline constexpr std::size_t UPLOAD_CHUNK_BYTES = 1048576;
inline constexpr std::size_t HEADER_SAMPLE_BYTES = 16384;
inline constexpr std::size_t HEADER_SEARCH_BYTES = 8192;
inline constexpr std::size_t FORENSIC_SAMPLE_BYTES = 5242880;

// Throws core::HttpError: 400 for a missing name, 415 for a name ending in neither ".ged" nor ".zip".
void check_upload_filename(const std::string& filename);

// The refusal text (415) for a header sample that is empty or not a GEDCOM; nullopt when it passes
// (see looks_like_gedcom).
std::optional<std::string> gedcom_content_refusal(const std::string& sample);

// True for a ZIP container or "0 HEAD" in ASCII or UTF-16LE within the first 8192 bytes after a BOM.
bool looks_like_gedcom(std::string_view sample);

// The first 80 bytes as printable text for a refusal: line breaks and tabs become blanks, other
// control characters and bytes outside ASCII become U+FFFD (a file's bytes must never reach a
// terminal or a page as control codes), trimmed, cut to 60 characters; empty when nothing is left.
std::string first_bytes_preview(std::string_view sample);

// The name of a new upload temporary in the upload folder: "upload-" + 32 random hex digits + `extension`.
std::string upload_temporary_name(const std::string& extension);

// Creates (or empties) `path` readable and writable by this user only (0600): uploads are people's
// family data. Throws std::runtime_error when it cannot.
void create_private_file(const std::filesystem::path& path);

// Inflates the first .ged member of the ZIP archive `zip_path` to `target` (created 0600) while
// counting its bytes, so that the same size ceiling holds as for a plain upload (core::HttpError 413
// beyond `limit`). An archive that cannot be opened or read, or holds no .ged member, is the client's
// file at fault: core::HttpError 400 with a plain message.
void inflate_zip_gedcom(const std::filesystem::path& zip_path, const std::filesystem::path& target,
                        std::uint64_t limit);

// Removes the upload temporaries (names as upload_temporary_name gives them) that a process which
// died during an upload left in `dir`; other files stay. Returns how many were removed. Never throws.
std::size_t sweep_upload_temporaries(const std::filesystem::path& dir);

// "GEDCOM upload exceeded the {limit_mb} MB limit. ..." for the given byte limit.
std::string upload_too_large_message(std::uint64_t limit_bytes);

// The excerpt of the failing file kept with the error-log row. Never throws.
core::Json gedcom_forensic_details(const std::filesystem::path& file, const std::string& exception_type,
                                   const std::string& exception_message);

}  // namespace service
