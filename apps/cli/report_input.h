// Reading the files the report commands take (a report, a review, a timeline, family data): what
// cannot be one is refused with a sentence and a non-zero exit instead of being read as a report
// with no cards, made-up citations or empty tasks.
#pragma once

#include <optional>
#include <string>

namespace cli {

enum class TextInput {
    REPORT,  // HTML or text with task cards; a JSON file passes only as a bare array of tasks
    TEXT,    // any text (family data, a timeline)
};

// The file's UTF-8 text (a leading byte-order mark removed). Prints "error: FILE: ..." and returns
// nullopt when the file is missing, a folder, empty or blank, larger than a report can be, binary
// (NUL bytes or not UTF-8: a picture, a PDF, a ZIP) or, for REPORT, JSON data other than a task
// array (report.json of `quillon research run`, for instance).
std::optional<std::string> read_text_input(const std::string& path, TextInput kind);

}  // namespace cli
