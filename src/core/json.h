// core/json.h — JSON encodings shared by every module. nlohmann::json is the in-memory value;
// only json_fwd is included here to keep the heavy header out of hot include paths.
#pragma once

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

}  // namespace core
