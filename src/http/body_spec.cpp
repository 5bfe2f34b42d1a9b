/*
 * Checks a JSON request body against declared fields. The builder methods append field specs and
 * set limits. validate() then parses with depth and element caps, requires an object, and goes
 * through the fields in declaration order: it applies a fallback for an absent field, accepts null
 * where allowed, or converts the value to the field's type. It gathers every problem rather than
 * stopping at the first one. The output holds the converted values, such as "7" to 7 or "yes" to
 * true, and only the declared fields unless keep_extra is set.
 */
#include "http/body_spec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace http {

namespace {

using core::Json;

// A problem names where and what; it never carries the client's input back, so an answer stays
// small and never repeats what was sent (nor has to copy or write it).
Json problem(const std::string& type, Json loc, const std::string& msg) {
    return Json{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
}

std::string lower_trimmed(const std::string& s) {
    return core::utf8::ascii_lower(core::utf8::trim(s));
}

// Parses the whole text as a number; false when anything else is there.
bool parse_real(const std::string& text, double& out) {
    // Trims and lowercases before strtod, which must use every character. " 42 " gives 42 and
    // "1e3" gives 1000. "inf" and "nan" parse but are rejected by isfinite.
    std::string t = lower_trimmed(text);
    if (t.empty()) return false;
    char* end = nullptr;
    out = std::strtod(t.c_str(), &end);
    return end == t.c_str() + t.size() && std::isfinite(out);
}

// Converts `v` to the field's type in place; on failure returns the problem's type and message.
bool convert(FieldType type, Json& v, std::string& err_type, std::string& err_msg) {
    switch (type) {
        case FieldType::ANY:
            return true;
        case FieldType::STRING:
            if (v.is_string()) return true;
            err_type = "string_type";
            err_msg = "Input should be a valid string";
            return false;
        case FieldType::INT: {
            // Booleans become 1 or 0, and whole floats and numeric strings are accepted. 3.0 and
            // "7.0" become 3 and 7, while 3.5 fails as int_from_float, "abc" as int_parsing, and
            // null or objects as int_type.
            if (v.is_number_integer()) return true;
            if (v.is_boolean()) {
                v = v.get<bool>() ? 1 : 0;
                return true;
            }
            double d = 0;
            bool numeric = false;
            if (v.is_number_float()) {
                d = v.get<double>();
                numeric = true;
            } else if (v.is_string()) {
                numeric = parse_real(v.get<std::string>(), d);
                if (!numeric) {
                    err_type = "int_parsing";
                    err_msg = "Input should be a valid integer, unable to parse string as an integer";
                    return false;
                }
            }
            if (!numeric) {
                err_type = "int_type";
                err_msg = "Input should be a valid integer";
                return false;
            }
            // The 9.2e18 bound keeps the cast below the long long limit of about 9.22e18.
            if (std::floor(d) != d || std::fabs(d) > 9.2e18) {
                err_type = "int_from_float";
                err_msg = "Input should be a valid integer, got a number with a fractional part";
                return false;
            }
            v = static_cast<long long>(d);
            return true;
        }
        case FieldType::NUMBER: {
            // Numbers are left as they are, booleans become 0 or 1, and strings are parsed into a
            // double.
            if (v.is_number()) return true;
            if (v.is_boolean()) {
                v = v.get<bool>() ? 1 : 0;
                return true;
            }
            double d = 0;
            if (v.is_string()) {
                if (parse_real(v.get<std::string>(), d)) {
                    v = d;
                    return true;
                }
                err_type = "float_parsing";
                err_msg = "Input should be a valid number, unable to parse string as a number";
                return false;
            }
            err_type = "float_type";
            err_msg = "Input should be a valid number";
            return false;
        }
        case FieldType::BOOL: {
            if (v.is_boolean()) return true;
            // Only the numbers 0 and 1 convert. Strings are trimmed and lowercased first, so " YES
            // " gives true and "maybe" fails.
            if (v.is_number()) {
                double d = v.get<double>();
                if (d == 0 || d == 1) {
                    v = d == 1;
                    return true;
                }
            } else if (v.is_string()) {
                static const std::vector<std::string> yes = {"1", "on", "t", "true", "y", "yes"};
                static const std::vector<std::string> no = {"0", "off", "f", "false", "n", "no"};
                std::string t = lower_trimmed(v.get<std::string>());
                if (std::find(yes.begin(), yes.end(), t) != yes.end()) {
                    v = true;
                    return true;
                }
                if (std::find(no.begin(), no.end(), t) != no.end()) {
                    v = false;
                    return true;
                }
            }
            // Strings and numbers that could not be read give bool_parsing, and other JSON kinds
            // give bool_type.
            err_type = v.is_string() || v.is_number() ? "bool_parsing" : "bool_type";
            err_msg = v.is_string() || v.is_number()
                          ? "Input should be a valid boolean, unable to interpret input"
                          : "Input should be a valid boolean";
            return false;
        }
        case FieldType::OBJECT:
            if (v.is_object()) return true;
            err_type = "dict_type";
            err_msg = "Input should be a valid dictionary";
            return false;
        case FieldType::ARRAY:
            if (v.is_array()) return true;
            err_type = "list_type";
            err_msg = "Input should be a valid list";
            return false;
    }
    // Reached only for a FieldType value not handled above.
    return false;
}

}  // namespace

BodySpec& BodySpec::required(const std::string& name, FieldType type) {
    // A required field has no fallback, so it is never read when the field is absent.
    fields_.push_back(FieldSpec{name, type, true, false, nullptr});
    return *this;
}

BodySpec& BodySpec::optional(const std::string& name, FieldType type, const core::Json& fallback) {
    // A null fallback also marks the field nullable, so an explicit null is accepted as well. The
    // fallback is copied into the result when the field is absent.
    fields_.push_back(
        FieldSpec{name, type, false, fallback.is_null(), std::make_shared<const Json>(fallback)});
    return *this;
}

BodySpec& BodySpec::nullable(const std::string& name, FieldType type) {
    // Absent or null both give null in the result.
    fields_.push_back(FieldSpec{name, type, false, true, std::make_shared<const Json>(nullptr)});
    return *this;
}

BodySpec& BodySpec::required_nullable(const std::string& name, FieldType type) {
    // The field must be present but may be null.
    fields_.push_back(FieldSpec{name, type, true, true, nullptr});
    return *this;
}

BodySpec& BodySpec::max_bytes(std::size_t limit) {
    max_bytes_ = limit;
    return *this;
}

BodySpec& BodySpec::json_limits(const core::JsonLimits& limits) {
    json_limits_ = limits;
    return *this;
}

BodySpec& BodySpec::keep_extra(bool keep) {
    keep_extra_ = keep;
    return *this;
}

bool BodySpec::validate(const std::string& body, core::Json& out, core::Json& errors) const {
    // errors is reset first, and out is only written on success.
    errors = Json::array();
    // A body that is empty or only whitespace reports the whole body as missing.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        errors.push_back(problem("missing", Json::array({"body"}), "Field required"));
        return false;
    }
    Json doc;
    std::size_t offset = 0;
    const core::JsonParseStatus status = core::parse_json_capped(body, doc, json_limits_, &offset);
    if (status != core::JsonParseStatus::OK) {
        const char* why = status == core::JsonParseStatus::TOO_DEEP            ? "Nesting too deep"
                          : status == core::JsonParseStatus::TOO_MANY_ELEMENTS ? "Too many elements"
                                                                               : "Invalid JSON";
        // The parser's offset goes into loc so the client can find the failing position.
        Json p = problem("json_invalid", Json::array({"body", offset}), "JSON decode error");
        p["ctx"] = Json{{"error", why}};
        errors.push_back(std::move(p));
        return false;
    }
    if (!doc.is_object()) {
        errors.push_back(problem("model_attributes_type", Json::array({"body"}),
                                 "Input should be a valid dictionary or object to extract fields from"));
        return false;
    }

    // With keep_extra, undeclared keys pass through unchanged, while declared keys are overwritten
    // below with their converted values.
    Json result = keep_extra_ ? doc : Json::object();
    for (const auto& f : fields_) {
        auto it = doc.find(f.name);
        if (it == doc.end()) {
            if (f.required) {
                errors.push_back(problem("missing", Json::array({"body", f.name}), "Field required"));
            } else {
                result[f.name] = *f.fallback;
            }
            continue;
        }
        // The value is copied so the parsed document stays unchanged for the keep_extra copy.
        Json v = *it;
        if (v.is_null() && f.nullable) {
            result[f.name] = nullptr;
            continue;
        }
        std::string err_type;
        std::string err_msg;
        if (!convert(f.type, v, err_type, err_msg)) {
            errors.push_back(problem(err_type, Json::array({"body", f.name}), err_msg));
            continue;
        }
        result[f.name] = std::move(v);
    }
    // One bad field rejects the whole body, and every problem found is returned together.
    if (!errors.empty()) return false;
    out = std::move(result);
    return true;
}

}  // namespace http
