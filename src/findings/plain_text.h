// findings/plain_text.h — small text helpers the findings passes share.
#pragma once

#include <string>
#include <string_view>

namespace findings_text {

// Every run of white space (blank, tab, line break, form feed) becomes one blank; none at either end.
inline std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

}  // namespace findings_text
