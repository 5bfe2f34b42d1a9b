// http/body_spec.h — JSON request bodies declared as field lists. A body that is not JSON, not an
// object, lacks a required field or has a field of the wrong type is refused with 422 and a list of
// the problems ({"detail": [{"type", "loc", "msg", "input"}, ...]}) before the handler runs.
//
//     http::BodySpec()
//         .required("user_input", http::FieldType::STRING)
//         .optional("model_name", http::FieldType::STRING, "gemini-2.5-flash")
//         .nullable("parent_job_id", http::FieldType::STRING)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace http {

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
    // Keep fields that were not declared (dropped by default).
    BodySpec& keep_extra(bool keep = true);

    // Validates `body`. On success fills `out` with the declared fields (converted values, defaults
    // filled in) and returns true; otherwise fills `errors` with the detail list.
    bool validate(const std::string& body, core::Json& out, core::Json& errors) const;

    const std::vector<FieldSpec>& fields() const { return fields_; }

  private:
    std::vector<FieldSpec> fields_;
    bool keep_extra_ = false;
};

}  // namespace http
