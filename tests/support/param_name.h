// Readable names for the cases of parameterised tests: "cp1252 curly quotes and dash" becomes
// "cp1252_curly_quotes_and_dash", the form GoogleTest accepts (letters, digits, underscores).
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

inline std::string param_name(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            out += static_cast<char>(c);
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? std::string("unnamed") : out;
}

}  // namespace testsupport
