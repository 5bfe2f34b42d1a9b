// store/json_columns.h — reading and writing the store's JSON columns.
//
// Writing uses the canonical encoding (sorted keys, ", " and ": ", non-ASCII escaped). Reading
// never fails: an empty column or text that is not JSON yields the caller's fallback.
#pragma once

#include <string>

#include "core/json.h"

namespace user_store {

// The decoded column, or fallback when text is empty or not valid JSON.
core::Json read_json(const std::string& text, const core::Json& fallback);

// The decoded column when it is a JSON object, else an empty object.
core::Json read_json_object(const std::string& text);

// The decoded column when it is a JSON array, else an empty array.
core::Json read_json_array(const std::string& text);

// Canonical text of a value (JSON null writes "null").
std::string write_json(const core::Json& value);

}  // namespace user_store
