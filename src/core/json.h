// core/json.h — JSON encodings shared by every module. nlohmann::json is the in-memory value;
// only json_fwd is included here to keep the heavy header out of hot include paths.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace core {

using Json = nlohmann::json;

// Canonical text: keys sorted, separators ", " and ": ", every non-ASCII code point escaped as
// \uXXXX (surrogate pairs above U+FFFF). Used wherever stored JSON or fingerprints must be stable.
std::string canonical_json(const Json& value);

// Compact text as sent over the wire: no spaces, UTF-8 kept as is (invalid bytes become U+FFFD).
// Keys come out sorted, as Json (nlohmann::json) keeps objects in a sorted map.
std::string compact_json(const Json& value);

// Parses text; returns a discarded value (is_discarded()) instead of throwing on bad input.
Json parse_json_or_discarded(const std::string& text);

// Caps for parsing text that comes from outside (request bodies). The nesting cap keeps every later
// recursive walk (copying, writing, comparing the value) far from the stack's end; the element cap
// bounds the memory a small text can unfold into.
struct JsonLimits {
    std::size_t max_depth = 64;        // nested arrays and objects
    std::size_t max_elements = 10000;  // values of every kind, containers included
};

enum class JsonParseStatus { Ok, Invalid, TooDeep, TooManyElements };

// Parses `text` into `out` within `limits`. Never throws for bad input; on failure `out` is left
// null and `error_offset` (when given) receives the byte offset where parsing stopped.
JsonParseStatus parse_json_capped(const std::string& text, Json& out, const JsonLimits& limits = {},
                                  std::size_t* error_offset = nullptr);

}  // namespace core
