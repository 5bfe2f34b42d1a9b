// service/upload_checks.cpp — file-name and content checks of GEDCOM uploads, forensic excerpts.
#include "service/upload_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/random.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "core/zip.h"

namespace service {

namespace {

// Joins lines[from, to) with '\n' and no trailing break; from == to gives an empty string. The
// caller must keep to <= lines.size().
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

// The name is trimmed before both tests, so a name of only blanks counts as missing. The extension
// test ignores ASCII case, so "Tree.GED" and "tree.Zip" pass.
void check_upload_filename(const std::string& filename) {
    const std::string name(core::utf8::trim(filename));
    if (name.empty()) {
        throw core::HttpError(
            400, "The upload did not include a filename. Please pick a .ged file and try again.");
    }
    // A ZIP holding the .ged is read like the .ged itself (the loader unwraps it, under the same
    // size ceiling and content checks).
    if (!core::utf8::ends_with_ascii_ci(name, ".ged") && !core::utf8::ends_with_ascii_ci(name, ".zip")) {
        // The echoed name is sanitized and cut to 80 characters, so an odd or huge client filename
        // cannot bloat or corrupt the refusal text.
        throw core::HttpError(
            415,
            "Only .ged files (or a .zip holding one) are accepted. Export your tree as a GEDCOM (.ged) from "
            "your genealogy software and try again. (Received: \"" +
                core::utf8::cut(core::utf8::sanitize(name), 80) + "\")");
    }
}

// "PK" is tested before any BOM is stripped, so a ZIP is recognised only at byte 0. At most one
// BOM is removed, and the 8192-byte window starts after it.
bool looks_like_gedcom(std::string_view view) {
    if (view.starts_with("PK")) return true;  // a ZIP container, unwrapped by the loader
    for (std::string_view bom :
         {std::string_view("\xEF\xBB\xBF"), std::string_view("\xFF\xFE"), std::string_view("\xFE\xFF")}) {
        if (view.starts_with(bom)) {
            view.remove_prefix(bom.size());
            break;
        }
    }
    std::string_view head = view.substr(0, HEADER_SEARCH_BYTES);
    // The explicit length 12 is needed because the literal holds NUL bytes; built from a plain
    // char pointer it would stop at the first NUL and hold only "0".
    static const std::string utf16le_head("0\0 \0H\0E\0A\0D\0", 12);
    return head.find("0 HEAD") != std::string_view::npos || head.find(utf16le_head) != std::string_view::npos;
}

// Works byte by byte, so one multibyte UTF-8 character becomes several U+FFFD marks. For example
// "\r\nHello" becomes "  Hello" and then "Hello" after the trim.
std::string first_bytes_preview(std::string_view sample) {
    std::string preview;
    for (unsigned char c : sample.substr(0, 80)) {
        if (c == '\r' || c == '\n' || c == '\t')
            preview += ' ';
        else if (c >= 0x20 && c < 0x7F)
            preview += static_cast<char>(c);
        else
            preview += "\xEF\xBF\xBD";  // U+FFFD for control codes and bytes outside ASCII
    }
    return core::utf8::cut(core::utf8::trim(preview), 60);
}

// The empty test comes first because an empty sample would otherwise get the generic "doesn't look
// like a GEDCOM" text. A sample of only blanks and line breaks gets that text without the "First
// bytes" part, because its preview trims to nothing.
std::optional<std::string> gedcom_content_refusal(const std::string& sample) {
    if (sample.empty()) {
        return std::string(
            "The uploaded file is empty. Please pick a .ged file exported from your genealogy software.");
    }
    if (looks_like_gedcom(sample)) return std::nullopt;
    std::string message =
        "The uploaded file doesn't look like a GEDCOM. Please export a .ged file from your genealogy "
        "software "
        "(Legacy, RootsMagic, Family Tree Maker, etc.) and try again.";
    const std::string shown = first_bytes_preview(sample);
    if (!shown.empty()) message += " First bytes: \"" + shown + "…\"";
    return message;
}

// sweep_upload_temporaries removes a name only when it has this shape with 32 lowercase hex digits
// and an extension of a dot and one to eight lowercase letters, as ".ged" is.
std::string upload_temporary_name(const std::string& extension) {
    return "upload-" + core::uuid_hex() + extension;
}

// O_TRUNC empties a file that already exists. O_CLOEXEC keeps the descriptor out of programs this
// process executes. The descriptor is closed at once; callers reopen the path with an ofstream,
// which leaves the mode as set here.
void create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Could not create the temporary upload file.");
    ::fchmod(fd, 0600);  // an existing file keeps its mode otherwise
    ::close(fd);
}

// The ceiling counts inflated bytes, not archive bytes, so a small ZIP that inflates past `limit`
// is refused with 413 while it is being written. On any throw, `target` may be left partly
// written, and the caller is expected to remove it.
void inflate_zip_gedcom(const std::filesystem::path& zip_path, const std::filesystem::path& target,
                        std::uint64_t limit) {
    // The archive is the client's file: one that cannot be read is a bad upload, not a failure here.
    const auto damaged = [] {
        return core::HttpError(
            400,
            "The uploaded file is a ZIP archive that could not be opened; it may be damaged "
            "or incomplete. Please create the ZIP again, or upload the .ged file itself.");
    };
    // Held in an optional so that the archive can be built inside the try, where a ZipError
    // becomes the 400, and still be used after it.
    std::optional<core::zip::Archive> archive;
    try {
        archive.emplace(core::zip::Archive::from_file(zip_path));
    } catch (const core::zip::ZipError&) {
        throw damaged();
    }
    const auto& entries = archive->entries();
    // Picks the first entry in archive order that is not a directory and whose name ends in ".ged"
    // in any ASCII case.
    std::size_t member = 0;
    while (member < entries.size() &&
           (entries[member].is_directory || !core::utf8::ends_with_ascii_ci(entries[member].name, ".ged")))
        ++member;
    if (member == entries.size()) {
        throw core::HttpError(
            400,
            "The uploaded ZIP archive does not contain a .ged file. Please export your tree as "
            "a GEDCOM (.ged) from your genealogy software and upload that file, or a ZIP "
            "holding it.");
    }
    create_private_file(target);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::uint64_t total = 0;
    // Only ZipError is turned into the 400 here. The 413 and the write failure thrown inside the
    // callback pass through unchanged, so an oversized member stays a 413.
    try {
        archive->read_to(member, [&](const char* data, std::size_t size) {
            total += size;
            // The running total is compared before the piece is written. With limit 100 and pieces
            // of 60 and 60, the second piece brings the total to 120 and throws, so at most
            // `limit` bytes ever reach the disk.
            if (total > limit) throw core::HttpError(413, upload_too_large_message(limit));
            out.write(data, static_cast<std::streamsize>(size));
            if (!out) throw std::runtime_error("Could not write the temporary upload file.");
        });
    } catch (const core::zip::ZipError&) {
        throw damaged();
    }
    // close() flushes the stream's buffer, so a write error can show only now, which is why the
    // state is checked again after it.
    out.close();
    if (!out) throw std::runtime_error("Could not write the temporary upload file.");
}

// Every filesystem error is taken through an error_code. A missing or unreadable directory stops
// the loop and returns 0. A failed removal is skipped and not counted.
std::size_t sweep_upload_temporaries(const std::filesystem::path& dir) {
    static const core::Regex temporary(R"(^upload-[0-9a-f]{32}\.[a-z]{1,8}$)");
    std::size_t removed = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || !temporary.matches(it->path().filename().string())) continue;
        if (std::filesystem::remove(it->path(), fec)) ++removed;
    }
    return removed;
}

// Integer division rounds down: 52428800 bytes gives "50 MB", 1.5 MiB gives "1 MB", and any limit
// below 1 MiB gives "0 MB".
std::string upload_too_large_message(std::uint64_t limit_bytes) {
    return "GEDCOM upload exceeded the " + std::to_string(limit_bytes / 1048576) +
           " MB limit. Please split or trim the file before uploading.";
}

core::Json gedcom_forensic_details(const std::filesystem::path& file, const std::string& exception_type,
                                   const std::string& exception_message) {
    // Sanitized and cut before the try, so the fallback object below carries the same message.
    const std::string message = core::utf8::cut(core::utf8::sanitize(exception_message), 2000);
    try {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(file, ec);
        std::string raw;
        {
            std::ifstream in(file, std::ios::binary);
            if (!in) throw std::runtime_error("cannot open " + file.filename().string());
            raw.resize(FORENSIC_SAMPLE_BYTES);
            in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
            raw.resize(static_cast<std::size_t>(in.gcount()));
        }
        const std::string text = core::utf8::sanitize(raw);
        const std::vector<std::string_view> lines = core::utf8::split_lines(text);

        core::Json d = core::Json::object();
        // Left empty here; upload_routes fills it with the sanitized upload name.
        d["filename"] = "";
        // When the size is unknown, the bytes actually read stand in for it, and the sample is not
        // marked as truncated.
        d["file_size_bytes"] = ec ? static_cast<std::uintmax_t>(raw.size()) : size;
        d["sample_truncated_at_5mb"] = !ec && size > raw.size();
        d["exception_type"] = exception_type;
        d["exception_message"] = message;

        // Matches "line" in any case, followed by optional colons or blanks and then digits, as in
        // "Line: 42". The 12-digit bound keeps stoll from overflowing.
        static const core::Regex line_no(R"(line[:\s]*(\d+))", core::Regex::ICASE);
        auto m = line_no.search(message);
        if (m && m->has(1) && (*m)[1].size() <= 12) {
            const long long n = std::stoll(std::string((*m)[1]));
            const long long total = static_cast<long long>(lines.size());
            const long long first = std::max<long long>(1, n - 5);
            const long long last = std::min<long long>(total, n + 5);
            d["gedcom_error_line_number"] = n;
            d["gedcom_excerpt_label"] = "lines " + std::to_string(first) + "-" + std::to_string(last) +
                                        " (window around the error line)";
            d["gedcom_excerpt"] = first <= last ? join(lines, static_cast<std::size_t>(first - 1),
                                                       static_cast<std::size_t>(last))
                                                : std::string();
            d["gedcom_total_lines_in_sample"] = total;
            return d;
        }
        const std::size_t head_end = std::min<std::size_t>(100, lines.size());
        const std::size_t tail_start = std::max(head_end, lines.size() >= 50 ? lines.size() - 50 : 0);
        d["gedcom_excerpt_label"] = "first " + std::to_string(head_end) + " lines + last " +
                                    std::to_string(lines.size() - tail_start) +
                                    " lines (no specific line in error)";
        d["gedcom_excerpt_head"] = join(lines, 0, head_end);
        d["gedcom_excerpt_tail"] = join(lines, tail_start, lines.size());
        d["gedcom_total_lines_in_sample"] = lines.size();
        return d;
    } catch (const std::exception& e) {
        core::Json d = core::Json::object();
        d["exception_type"] = exception_type;
        d["exception_message"] = message;
        d["gedcom_capture_failed"] = core::utf8::cut(core::utf8::sanitize(e.what()), 500);
        return d;
    }
}

}  // namespace service
