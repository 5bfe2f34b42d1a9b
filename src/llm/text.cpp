#include "llm/text.h"

#include "core/utf8.h"

namespace llm {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length of the opening fence at the start of text (0 when there is none).
std::size_t opening_fence_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    // White space that swallowed the fence's own line break is not a fence line.
    if (text.compare(i, 3, "```") != 0) return 0;
    i += 3;
    while (i < text.size() && is_tag_char(text[i])) ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '\r') ++i;
    if (i >= text.size() || text[i] != '\n') return 0;
    return i + 1;
}

// Start of the closing fence (its line break) or npos.
std::size_t closing_fence_start(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    if (end < 4 || text.compare(end - 3, 3, "```") != 0 || text[end - 4] != '\n')
        return std::string_view::npos;
    return end - 4;
}

}  // namespace

bool has_error_marker(std::string_view text) {
    const std::string lower = core::utf8::ascii_lower(text);
    for (auto marker : RETRYABLE_ERROR_MARKERS) {
        if (contains(lower, marker)) return true;
    }
    return false;
}

bool is_error_envelope(std::string_view text) {
    if (text.empty()) return false;
    if (core::utf8::length(text) > ERROR_ENVELOPE_MAX_CHARS) return false;
    return has_error_marker(text);
}

std::string strip_code_fences(std::string_view text) {
    std::string_view rest = text;
    rest.remove_prefix(opening_fence_length(rest));
    if (auto close = closing_fence_start(rest); close != std::string_view::npos) rest = rest.substr(0, close);
    return std::string(core::utf8::trim(rest));
}

bool is_blank(std::string_view text) {
    return core::utf8::trim(text).empty();
}

}  // namespace llm
