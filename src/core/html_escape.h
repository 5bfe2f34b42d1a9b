// core/html_escape.h — escaping text for HTML text content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace core {

// "&" "<" ">" '"' "'" become "&amp;" "&lt;" "&gt;" "&quot;" "&#x27;"; everything else is kept.
std::string escape_html(std::string_view text);

}  // namespace core
