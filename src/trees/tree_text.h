// trees/tree_text.h — small text helpers the tree readers share. Internal to the trees module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace tree_readers::detail {

// Trimmed text as valid UTF-8 (bytes that are not become U+FFFD); none when empty.
inline std::optional<std::string> clean(std::string_view s) {
    std::string t = core::utf8::trimmed(s);
    if (t.empty()) return std::nullopt;
    if (!core::utf8::is_valid(t)) t = core::utf8::trimmed(core::utf8::sanitize(t));
    return t;
}

}  // namespace tree_readers::detail
