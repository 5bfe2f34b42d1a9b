// http/body_spec.h — JSON request bodies declared as field lists. A body that is not JSON, nests
// deeper or holds more elements than its caps allow, is not an object, lacks a required field or has
// a field of the wrong type is refused with 422 and a list of the problems
// ({"detail": [{"type", "loc", "msg"}, ...]}) before the handler runs. The problems never repeat the
// input.
//
//     http::BodySpec()
//         .required("user_input", http::FieldType::STRING)
//         .optional("model_name", http::FieldType::STRING, "gemini-2.5-flash")
//         .nullable("parent_job_id", http::FieldType::STRING)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/json_capped.h"

namespace http {

inline constexpr std::size_t DEFAULT_JSON_BODY_BYTES = 64 * 1024;

enum class FieldType {
    STRING,
    INT,     // integers; integral numbers such as 3.0 and integer text such as "3" are converted
    NUMBER,  // integers or reals; numeric text is converted
    BOOL,    // true/false; 0/1 and "yes"/"no"/"true"/"false"/"on"/"off"/"1"/"0"/"t"/"f"/"y"/"n" converted
    OBJECT,
    ARRAY,
    ANY,
};

struct FieldSpec {
    std::string name;
    FieldType type = FieldType::ANY;
    bool required = true;
    bool nullable = false;                       // null is accepted (and is the default when optional)
    std::shared_ptr<const core::Json> fallback;  // default for an optional field
};

class BodySpec {
  public:
    BodySpec& required(const std::string& name, FieldType type);
    BodySpec& optional(const std::string& name, FieldType type, const core::Json& fallback);
    // Optional, may be null, null by default.
    BodySpec& nullable(const std::string& name, FieldType type);
    // Required but may be null.
    BodySpec& required_nullable(const std::string& name, FieldType type);
    // The largest body read for this route (default 64 KiB); a larger one is refused with 413 while
    // it arrives, before any of it is parsed.
    BodySpec& max_bytes(std::size_t limit);
    std::size_t max_bytes() const { return max_bytes_; }
    // Caps applied while parsing (default: 64 levels, 10,000 elements).
    BodySpec& json_limits(const core::JsonLimits& limits);
    // Keep fields that were not declared (dropped by default).
    BodySpec& keep_extra(bool keep = true);

    // Validates `body`. On success fills `out` with the declared fields (converted values, defaults
    // filled in) and returns true; otherwise fills `errors` with the detail list.
    bool validate(const std::string& body, core::Json& out, core::Json& errors) const;

    const std::vector<FieldSpec>& fields() const { return fields_; }

  private:
    std::vector<FieldSpec> fields_;
    bool keep_extra_ = false;
    core::JsonLimits json_limits_;
    std::size_t max_bytes_ = DEFAULT_JSON_BODY_BYTES;
};

}  // namespace http
