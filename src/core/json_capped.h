// core/json_capped.h — parsing JSON that comes from outside (request bodies) within caps on nesting
// and size, so that no later recursive walk of the value can exhaust the stack.
#pragma once

#include <cstddef>
#include <string>

#include "core/json.h"

namespace core {

// Caps for parsing text that comes from outside (request bodies). The nesting cap keeps every later
// recursive walk (copying, writing, comparing the value) far from the stack's end; the element cap
// bounds the memory a small text can unfold into.
struct JsonLimits {
    std::size_t max_depth = 64;        // nested arrays and objects
    std::size_t max_elements = 10000;  // values of every kind, containers included
};

enum class JsonParseStatus { OK, INVALID, TOO_DEEP, TOO_MANY_ELEMENTS };

// Parses `text` into `out` within `limits`. Never throws for bad input; on failure `out` is left
// null and `error_offset` (when given) receives the byte offset where parsing stopped.
JsonParseStatus parse_json_capped(const std::string& text, Json& out, const JsonLimits& limits = {},
                                  std::size_t* error_offset = nullptr);

}  // namespace core
