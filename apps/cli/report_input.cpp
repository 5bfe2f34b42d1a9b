/*
 * Reads a file named on the command line as report text, printing "error: PATH: reason" to
 * standard error and returning nullopt at the first check it fails: missing, a folder, too large,
 * unreadable, binary or not UTF-8, blank, or, for reports, JSON that is not a task array. The text
 * returned has any leading UTF-8 byte-order mark removed.
 */
#include "cli/report_input.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/html.h"
#include "core/utf8.h"

namespace cli {

namespace {

// True for a JSON array whose items are all objects naming a task: the shape the task
// extraction reads from a run asked for JSON output.
bool is_task_array(const nlohmann::json& doc) {
    // An empty array does not count as a task list, so "[]" is refused as JSON data.
    if (!doc.is_array() || doc.empty()) return false;
    for (const auto& item : doc) {
        if (!item.is_object() || !item.contains("task")) return false;
    }
    return true;
}

std::optional<std::string> refuse(const std::string& path, const std::string& why) {
    std::cerr << "error: " << path << ": " << why << "\n";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_text_input(const std::string& path, TextInput kind) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) return refuse(path, "there is no such file");
    if (fs::is_directory(status)) return refuse(path, "this is a folder, not a file");
    const auto size = fs::file_size(path, ec);
    // When the size cannot be read, ec is set and this check is skipped; the length check after
    // reading still applies.
    if (!ec && size > core::html::MAX_HTML_BYTES) {
        return refuse(
            path, fmt::format("the file is too large to read as a report ({} bytes; at most {} bytes)", size,
                              core::html::MAX_HTML_BYTES));
    }
    std::string text;
    try {
        text = core::read_file(path);
    } catch (const std::exception&) {
        return refuse(path, "the file cannot be read (check its permissions)");
    }
    // The byte-order mark is removed before the size, UTF-8 and blank checks, so a file holding
    // only a mark is reported as empty.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (text.size() > core::html::MAX_HTML_BYTES)
        return refuse(path, "the file is too large to read as a report");
    if (text.find('\0') != std::string::npos || !core::utf8::is_valid(text)) {
        return refuse(path,
                      "this is not a text or HTML file (it holds binary data or text that is not UTF-8, "
                      "as a picture, a PDF or an archive does)");
    }
    if (core::utf8::trim(text).empty()) return refuse(path, "the file is empty");
    if (kind == TextInput::REPORT) {
        const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        // Text that does not parse as JSON, such as HTML, passes; parsed JSON is refused unless it
        // is a task array.
        if (!doc.is_discarded() && !is_task_array(doc)) {
            return refuse(path,
                          "this is JSON data, not a report; give the report as HTML (report.html of "
                          "`quillon research run`, or a saved review)");
        }
    }
    return text;
}

}  // namespace cli
