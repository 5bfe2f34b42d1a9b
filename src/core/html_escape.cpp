// core/html_escape.cpp
#include "core/html_escape.h"

namespace core {

std::string escape_html(std::string_view text) {
    std::string out;
    // Reserves an eighth extra as a guess; each escaped byte grows to 4 to 6 bytes, and the string
    // still grows past this when needed.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Escaping both quote kinds lets the result sit in text or in a single- or
            // double-quoted attribute value; for example, a'b becomes a&#x27;b.
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            // Every other byte, including the bytes of multi-byte UTF-8 sequences, is copied as it
            // is.
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace core
