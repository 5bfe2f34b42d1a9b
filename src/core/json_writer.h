// core/json_writer.h — writes JSON text piece by piece into a sink, without building a value tree
// first. Large answers (a listing of 100,000 people) are written once, straight into the output,
// through one small buffer.
//
// Text follows the same rules as core/json.h: the compact style writes "," and ":" and keeps UTF-8
// as is (invalid bytes become U+FFFD); the canonical style writes ", " and ": " and escapes every
// non-ASCII code point as \uXXXX. Keys are written in the order given: a caller that needs the
// canonical sorted order writes them sorted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace core {

class JsonWriter {
  public:
    enum class Style { compact, canonical };
    // Receives the text in pieces of about the buffer size (and the rest at flush()).
    using Sink = std::function<void(std::string_view)>;

    explicit JsonWriter(Sink sink, Style style = Style::compact);
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    // The key of the next value inside an object.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool b);
    JsonWriter& value(double d);
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JsonWriter& value(T n) {
        if constexpr (std::is_signed_v<T>) {
            return integer(static_cast<std::int64_t>(n));
        } else {
            return unsigned_integer(static_cast<std::uint64_t>(n));
        }
    }
    template <class T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    JsonWriter& null();
    // A whole value held in memory (small parts of a large answer).
    JsonWriter& json(const Json& v);

    // key(name) then value(v).
    template <class T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    // A line break before the next item (after its comma) or before the closing bracket, for text
    // that people and line tools read: one entry per line. Whitespace between tokens changes
    // nothing for a JSON reader.
    JsonWriter& line_break();

    // Hands everything buffered to the sink.
    void flush();

  private:
    JsonWriter& integer(std::int64_t n);
    JsonWriter& unsigned_integer(std::uint64_t n);
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void maybe_flush();

    static constexpr std::size_t FLUSH_AT = 64 * 1024;
    Sink sink_;
    Style style_;
    std::string buf_;
    // One entry per open object or array: whether it already holds an item.
    std::vector<bool> has_items_;
    bool after_key_ = false;
    bool line_break_ = false;
};

}  // namespace core
