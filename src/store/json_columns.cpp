// store/json_columns.cpp — tolerant JSON column decoding.
#include "store/json_columns.h"

#include <nlohmann/json.hpp>

namespace user_store {

// Empty or unparsable text yields the fallback; any parsed value is returned whatever its JSON
// type, so a caller needing a shape must check it.
core::Json read_json(const std::string& text, const core::Json& fallback) {
    if (text.empty()) return fallback;
    core::Json value = core::parse_json_or_discarded(text);
    if (value.is_discarded()) return fallback;
    return value;
}

// A parsed non-object such as "[1]" or "5" is also replaced by an empty object, so callers can
// always look up keys.
core::Json read_json_object(const std::string& text) {
    core::Json value = read_json(text, core::Json::object());
    return value.is_object() ? value : core::Json::object();
}

// Like read_json_object: unreadable or non-array text gives an empty array.
core::Json read_json_array(const std::string& text) {
    core::Json value = read_json(text, core::Json::array());
    return value.is_array() ? value : core::Json::array();
}

// Column text is always written through core::canonical_json.
std::string write_json(const core::Json& value) {
    return core::canonical_json(value);
}

}  // namespace user_store
