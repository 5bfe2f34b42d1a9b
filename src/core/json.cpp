// core/json.cpp — the canonical JSON writer. Its output matches what Python's
// json.dumps(value, sort_keys=True, ensure_ascii=True) writes, so stored JSON and fingerprints stay
// byte-for-byte stable across the programs that read and write the same database.
#include "core/json.h"
#include "core/json_capped.h"
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/utf8.h"

namespace core {

namespace {

void append_u_escape(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
    out.append(buf, 6);
}

// A JSON string. `ascii_only` escapes every non-ASCII code point (the canonical text); otherwise
// valid UTF-8 is copied as it stands. Either way invalid bytes come out as U+FFFD.
void write_string(std::string& out, std::string_view s, bool ascii_only = true) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        // ASCII from space upward, except quote and backslash, needs no escape.
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // Copy the whole run of plain characters at once.
            std::size_t end = pos + 1;
            while (end < s.size()) {
                const auto d = static_cast<unsigned char>(s[end]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++end;
            }
            out.append(s.data() + pos, end - pos);
            pos = end;
            continue;
        }
        if (c < 0x80) {
            ++pos;
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                default:
                    append_u_escape(out, c);
                    break;
            }
            continue;
        }
        // Invalid bytes decode as U+FFFD: the writer never emits malformed output.
        const std::size_t start = pos;
        const char32_t cp = utf8::next(s, pos);
        if (!ascii_only) {
            // A single byte decoded as U+FFFD was invalid and is replaced; a U+FFFD written in the
            // input as three bytes is copied as it stands.
            if (cp == 0xFFFD && pos - start == 1) {
                out.append("\xEF\xBF\xBD");
            } else {
                out.append(s.data() + start, pos - start);
            }
            continue;
        }
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out.push_back('"');
}

// A float as Python's repr writes it: the shortest digits that round-trip, in positional notation
// for decimal exponents -4 <= exp < 16 (always with a fractional part), otherwise as d.ddde+XX.
void write_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(d)) {
        out.append(d < 0 ? "-Infinity" : "Infinity");
        return;
    }
    char buf[64];
    // Scientific format without a precision gives the shortest digits that round-trip, e.g.
    // "1.2345e+02" for 123.45; the digits and exponent are then reshaped below.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, epos)) {
        if (ch != '.') digits.push_back(ch);
    }
    int exp10 = 0;
    // from_chars does not accept a leading "+", so it is skipped; a "-" is parsed with the number.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // Trailing zeros carry no information ("1.0e+00" is never produced, but "0e+00" is).
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (negative) out.push_back('-');
    // Examples: 123.45 has exp10 2, so decpt 3 and the output is "123.45"; 100.0 gives digits "1",
    // padded to "100" with ".0" added; 0.0001 has decpt -3 and gives "0.0001"; 1e16 has decpt 17
    // and falls to the exponent form "1e+16". 0.0 comes in as "0e+00" and leaves as "0.0".
    const int decpt = exp10 + 1;  // digits before the decimal point
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(digits);
        } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
            out.append(digits);
            out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, static_cast<std::size_t>(decpt));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
        }
        return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    char ebuf[16];
    // The exponent has at least two digits: 1e-5 is written "1e-05".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out.append(ebuf);
}

void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            out.append("null");
            return;
        case Json::value_t::boolean:
            out.append(v.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            // Integers are written exactly, with no fractional part, so 3 stays "3" while 3.0 goes
            // through write_float as "3.0".
            out.append(std::to_string(v.get<std::int64_t>()));
            return;
        case Json::value_t::number_unsigned:
            out.append(std::to_string(v.get<std::uint64_t>()));
            return;
        case Json::value_t::number_float:
            write_float(out, v.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.append(", ");
                first = false;
                write_value(out, item);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            // nlohmann's default object is a std::map: iteration is already in byte order of the
            // UTF-8 keys, which equals code-point order.
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.append(", ");
                first = false;
                write_string(out, it.key());
                out.append(": ");
                write_value(out, it.value());
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::binary: {
            out.push_back('[');
            bool first = true;
            // Binary values have no JSON form; they are written as an array of byte numbers.
            for (auto byte : v.get_binary()) {
                if (!first) out.append(", ");
                first = false;
                out.append(std::to_string(static_cast<unsigned>(byte)));
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::discarded:
            // A discarded value is what a failed parse with exceptions off returns, and it has no
            // text.
            throw InvalidArgument("cannot write a discarded JSON value");
    }
}

}  // namespace

JsonWriter::JsonWriter(Sink sink, Style style) : sink_(std::move(sink)), style_(style) {
    // A flush happens only after a value lands, so the buffer can pass FLUSH_AT; the extra room
    // absorbs that overshoot without growing the string.
    buf_.reserve(FLUSH_AT + 4096);
}

void JsonWriter::maybe_flush() {
    if (buf_.size() >= FLUSH_AT) flush();
}

void JsonWriter::flush() {
    // Only once no container is open; a pending break inside a container is written by the next
    // item or close.
    if (line_break_ && has_items_.empty()) {
        // A break after the last value ends the text with a line break.
        buf_.push_back('\n');
        line_break_ = false;
    }
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
}

// Every value, key and opening bracket calls this first. has_items_ holds one flag per open
// container, true once it has an item, so the second item on gets a comma. A value right after a
// key takes no separator.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    bool comma = false;
    if (!has_items_.empty()) {
        comma = has_items_.back();
        if (comma) buf_.push_back(',');
        has_items_.back() = true;
    }
    if (line_break_) {
        // The break goes after the comma, so every line starts with an item.
        buf_.push_back('\n');
        line_break_ = false;
    } else if (comma && style_ == Style::canonical) {
        buf_.push_back(' ');
    }
}

void JsonWriter::close(char bracket) {
    // Closing with nothing open, or right after a key that still lacks its value, would write
    // invalid JSON.
    if (has_items_.empty() || after_key_) throw InvalidArgument("JsonWriter: nothing open to close");
    has_items_.pop_back();
    if (line_break_) {
        buf_.push_back('\n');
        line_break_ = false;
    }
    buf_.push_back(bracket);
    maybe_flush();
}

void JsonWriter::open(char bracket) {
    before_value();
    buf_.push_back(bracket);
    // A new container starts with no items, so its first item gets no comma.
    has_items_.push_back(false);
}

JsonWriter& JsonWriter::begin_object() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    // Canonical style escapes all non-ASCII; compact style keeps valid UTF-8 as it is.
    write_string(buf_, name, style_ == Style::canonical);
    buf_.append(style_ == Style::canonical ? ": " : ":");
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    before_value();
    write_string(buf_, text, style_ == Style::canonical);
    // Only strings, embedded JSON and closes can flush; scalars, keys and opens only append.
    maybe_flush();
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    before_value();
    buf_.append(b ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::value(double d) {
    before_value();
    write_float(buf_, d);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
    before_value();
    char tmp[24];
    // 24 characters hold any 64-bit integer with its sign.
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, n);
    buf_.append(tmp, static_cast<std::size_t>(res.ptr - tmp));
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t n) {
    before_value();
    char tmp[24];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, n);
    buf_.append(tmp, static_cast<std::size_t>(res.ptr - tmp));
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    buf_.append("null");
    return *this;
}

JsonWriter& JsonWriter::json(const Json& v) {
    before_value();
    if (style_ == Style::canonical) {
        write_value(buf_, v);
    } else {
        // Compact output comes from nlohmann's own dump, not write_value, so it keeps non-ASCII
        // text and the library's number format.
        buf_.append(compact_json(v));
    }
    maybe_flush();
    return *this;
}

JsonWriter& JsonWriter::line_break() {
    // Only marks a break; it is written after the next item's comma, before a closing bracket, or
    // at the final flush.
    line_break_ = true;
    return *this;
}

std::string canonical_json(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::string compact_json(const Json& value) {
    // No indentation, non-ASCII kept, and invalid UTF-8 replaced by U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parse_json_or_discarded(const std::string& text) {
    // With exceptions off, a parse failure returns a discarded value rather than throwing; callers
    // test is_discarded.
    return Json::parse(text, nullptr, false);
}

namespace {

// Thrown from the parser callback to stop at the first container or element over a cap.
struct CapExceeded {
    JsonParseStatus status;
};

}  // namespace

JsonParseStatus parse_json_capped(const std::string& text, Json& out, const JsonLimits& limits,
                                  std::size_t* error_offset) {
    // Cleared first, so every failure leaves out as null.
    out = nullptr;
    std::size_t elements = 0;
    // `depth` counts the containers around the event; a new container sits one level deeper.
    auto check = [&](int depth, Json::parse_event_t event, Json&) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // Example with max_depth 1: in "[[1]]" the outer array starts at depth 0 and
                // passes; the inner one at depth 1 would sit at level 2 and stops the parse as
                // TOO_DEEP.
                if (static_cast<std::size_t>(depth) + 1 > limits.max_depth)
                    throw CapExceeded{JsonParseStatus::TOO_DEEP};
                [[fallthrough]];
            case Json::parse_event_t::value:
                // Each container start and each value event counts as one element; keys and
                // container ends do not.
                if (++elements > limits.max_elements) throw CapExceeded{JsonParseStatus::TOO_MANY_ELEMENTS};
                break;
            default:
                break;
        }
        return true;
    };
    try {
        // Parsing into a local and moving it only on success keeps a half-built tree out of out.
        Json parsed = Json::parse(text, check);
        out = std::move(parsed);
        return JsonParseStatus::OK;
    } catch (const CapExceeded& e) {
        // A cap failure reports offset 0, not the position of the element over the cap.
        if (error_offset) *error_offset = 0;
        return e.status;
    } catch (const Json::parse_error& e) {
        // The parser's one-based byte count becomes a zero-based offset of the last byte read,
        // never below 0.
        if (error_offset) *error_offset = e.byte > 0 ? e.byte - 1 : 0;
        return JsonParseStatus::INVALID;
    }
}

}  // namespace core
