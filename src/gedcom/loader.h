// gedcom/loader.h — loading a GEDCOM file however damaged: ZIP unwrapping, the streaming cut of
// very large files, the encoding fallback chain and the line repairs, then the strict parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/codecs.h"
#include "gedcom/tree.h"

namespace gedcom_helper {

// Most individuals kept from one file (also sent to clients as `max_individuals`).
inline constexpr std::size_t MAX_INDIVIDUALS_PER_GEDCOM = 100000;
// A plain (non-ZIP) file larger than this goes through the streaming cut first.
inline constexpr std::uint64_t STREAMING_PARSE_THRESHOLD_BYTES = 26214400;
// Upload ceiling enforced by the upload endpoints while they stream to disk.
inline constexpr std::uint64_t HARD_MAX_UPLOAD_BYTES = 524288000;

// Declared CHAR values and the codec each one selects.
inline constexpr std::pair<std::string_view, core::codecs::Codec> GEDCOM_ENCODING_MAP[] = {
    {"UTF-8", core::codecs::Codec::UTF8},        {"UTF8", core::codecs::Codec::UTF8},
    {"UNICODE", core::codecs::Codec::UTF8},      {"ASCII", core::codecs::Codec::ASCII},
    {"ANSI", core::codecs::Codec::WINDOWS_1252}, {"WINDOWS", core::codecs::Codec::WINDOWS_1252},
    {"LATIN1", core::codecs::Codec::ISO_8859_1}, {"ISO-8859-1", core::codecs::Codec::ISO_8859_1},
    {"IBMPC", core::codecs::Codec::CP437},       {"MSDOS", core::codecs::Codec::CP437},
    {"ANSEL", core::codecs::Codec::ANSEL},
};

// The cuts a load applies. Tests shrink them to show the cuts on small files.
struct LoadLimits {
    std::size_t max_individuals = MAX_INDIVIDUALS_PER_GEDCOM;
    std::uint64_t streaming_threshold_bytes = STREAMING_PARSE_THRESHOLD_BYTES;
};

// What a load left out: INDI records the streaming cut dropped (0 when it did not run).
struct LoadReport {
    bool streamed = false;
    std::size_t dropped_individuals = 0;
};

// Loads a file into a parsed tree (see the module comment). Throws GedcomNotFound for a missing
// path, GedcomValueError for a ZIP without a .ged member, core::zip::ZipError for a broken ZIP,
// and the strict parser's errors when even the repaired text does not parse.
std::shared_ptr<const GedcomTree> load_gedcom(const std::filesystem::path& path,
                                              const LoadLimits& limits = {}, LoadReport* report = nullptr);

struct TruncationCounts {
    std::size_t total_individuals = 0;
    std::size_t kept_individuals = 0;
};

// Copies `source` to `target` record by record without decoding, keeping every record except
// INDI records beyond the first `max_individuals` (in file order). Memory stays bounded by the
// read buffer and the longest line. Lines may end in LF, CRLF or a lone CR.
TruncationCounts stream_truncate(const std::filesystem::path& source, const std::filesystem::path& target,
                                 std::size_t max_individuals = MAX_INDIVIDUALS_PER_GEDCOM);

// ---- the repair path, step by step (exposed for tests and the tree importer) ----

// The codec a file declares in its first 8192 bytes ("1 CHAR ANSI" → Windows-1252), if any.
std::optional<core::codecs::Codec> declared_encoding(std::string_view bytes);

// Decodes file bytes to UTF-8: a UTF-16 byte-order mark (or UTF-16 text without one) first, then
// UTF-8 (BOM dropped), then UTF-8 after the split-character repair, then the fallback chain
// (declared encoding, Windows-1252, ISO-8859-1, code page 437). A file declared ANSEL is decoded
// as ANSEL (diacritics before their letter) unless it holds bytes ANSEL does not assign, which
// mark a mislabelled file; the chain goes on then. Never fails.
std::string decode_gedcom_bytes(std::string_view bytes);

// Rejoins UTF-8 sequences that an exporter cut across a line break (optionally with a
// "{digits} CONC"/"{digits} CONT" header and one blank on the continuation line).
std::string split_character_repair(std::string_view bytes);

// Splits at any line break, drops blank lines, strips trailing whitespace, joins with "\n" and
// ends with one "\n".
std::string normalise_lines(std::string_view text);

// Inserts a blank between a tag and a directly following punctuation character ("3 CONT\"x").
std::string repair_missing_space(std::string_view text, std::size_t* repaired = nullptr);

// Turns lines without a level and tag into CONT lines at a fitting level.
std::string repair_missing_level(std::string_view text, std::size_t* repaired = nullptr);

// Clamps every line to at most one level deeper than the line before it.
std::string repair_level_jumps(std::string_view text, std::size_t* repaired = nullptr);

}  // namespace gedcom_helper
