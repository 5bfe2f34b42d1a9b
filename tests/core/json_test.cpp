#include "core/json_capped.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/json_writer.h"

namespace {

using core::Json;

TEST(CanonicalJson, SortsKeysAndEscapesNonAscii) {
    const Json v = {{"b", 1}, {"a", "é😀"}};
    EXPECT_EQ(core::canonical_json(v), R"({"a": "\u00e9\ud83d\ude00", "b": 1})");
}

TEST(CanonicalJson, NestedContainers) {
    const Json v = Json::parse(R"({"z": [1, {"y": null, "x": true}], "e": {}, "l": [], "f": false})");
    EXPECT_EQ(core::canonical_json(v), R"({"e": {}, "f": false, "l": [], "z": [1, {"x": true, "y": null}]})");
}

TEST(CanonicalJson, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"quote\"", R"("quote\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\b\f", R"("\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x7f/", "\"\x7f/\""},  // DEL and "/" stay as they are
        {"日", R"("\u65e5")"},
        {"\xF0\x90\x80\x80", R"("\ud800\udc00")"},
        {"bad\xFF", R"("bad\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::canonical_json(Json(c.in)), c.out) << c.out;
    // Keys are escaped the same way.
    EXPECT_EQ(core::canonical_json(Json{{"ö", 1}}), R"({"\u00f6": 1})");
}

TEST(CanonicalJson, NumbersWrittenLikePython) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.234e-7, "1.234e-07"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::canonical_json(Json(c.in)), c.out) << c.out;
    EXPECT_EQ(core::canonical_json(Json(42)), "42");
    EXPECT_EQ(core::canonical_json(Json(-7)), "-7");
    EXPECT_EQ(core::canonical_json(Json(18446744073709551615ull)), "18446744073709551615");
}

TEST(CanonicalJson, ParsesBackToSameValue) {
    const Json v = Json::parse(R"({"name": "Åsa 😀", "n": [1, 2.5, -0.001], "nested": {"k": "\"q\""}})");
    EXPECT_EQ(Json::parse(core::canonical_json(v)), v);
}

TEST(CompactJson, KeepsUtf8AndReplacesInvalidBytes) {
    EXPECT_EQ(core::compact_json(Json{{"a", "é"}, {"b", {1, 2}}}), "{\"a\":\"é\",\"b\":[1,2]}");
    EXPECT_NO_THROW(core::compact_json(Json("x\xFF")));
}

TEST(ParseJson, DiscardsBadInput) {
    EXPECT_TRUE(core::parse_json_or_discarded("{not json").is_discarded());
    EXPECT_TRUE(core::parse_json_or_discarded("").is_discarded());
    EXPECT_EQ(core::parse_json_or_discarded(R"({"a": 1})")["a"], 1);
}

TEST(ParseJsonCapped, StopsAtTheNestingAndElementCaps) {
    using core::JsonParseStatus;
    struct Case {
        std::string text;
        core::JsonLimits limits;
        JsonParseStatus status;
    };
    const core::JsonLimits caps{3, 6};
    const std::vector<Case> cases = {
        {R"({"a": [[1]]})", caps, JsonParseStatus::OK},                    // 3 levels, 4 elements
        {R"({"a": [[[1]]]})", caps, JsonParseStatus::TOO_DEEP},            // 4 levels
        {R"({"a": "[[[[[[[[", "b": "{{{{"})", caps, JsonParseStatus::OK},  // brackets in text count nothing
        {R"([1, 2, 3, 4, 5])", caps, JsonParseStatus::OK},                 // 6 elements
        {R"([1, 2, 3, 4, 5, 6])", caps, JsonParseStatus::TOO_MANY_ELEMENTS},
        {R"({"a": 1, "b": {}, "c": [], "d": null})", caps, JsonParseStatus::OK},
        {R"({"a": 1, "b": {}, "c": [], "d": null, "e": 0, "f": 1})", caps,
         JsonParseStatus::TOO_MANY_ELEMENTS},
        {std::string(200000, '[') + std::string(200000, ']'), {}, JsonParseStatus::TOO_DEEP},
        {R"({"a": )", caps, JsonParseStatus::INVALID},
        {"", caps, JsonParseStatus::INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        Json out = Json::array({1});
        EXPECT_EQ(core::parse_json_capped(c.text, out, c.limits), c.status);
        if (c.status == JsonParseStatus::OK) {
            EXPECT_EQ(out, Json::parse(c.text));
        } else {
            EXPECT_TRUE(out.is_null());
        }
    }
    std::size_t offset = 99;
    Json out;
    EXPECT_EQ(core::parse_json_capped(R"({"a": tru})", out, {}, &offset), JsonParseStatus::INVALID);
    EXPECT_EQ(offset, 9u);  // at the "}" that ended the bad literal
}

}  // namespace

// The streaming writer gives, value for value, the text of the in-memory writers: a table of
// values with awkward strings (escapes, controls, non-ASCII, astral, invalid bytes), numbers and
// nesting, written key by key in sorted order, must equal canonical_json and compact_json.
TEST(JsonWriter, WritesWhatTheInMemoryWritersWrite) {
    struct Field {
        std::string key;
        Json value;
    };
    const std::vector<Field> fields = {
        {"a_quote", "say \"hi\"\\ \n\t\r\b\f \x01 \x7f"},
        {"b_accents", "Gödel — Zoë \xF0\x9F\x8C\xB3"},
        {"c_invalid", std::string("bad \xC3 byte \xFF")},
        {"d_numbers", Json::array({0, -7, 9007199254740993LL, 18446744073709551615ULL})},
        {"e_null", nullptr},
        {"f_bools", Json::array({true, false})},
        {"g_nested", Json{{"k", Json::array({Json::object(), Json::array()})}, {"\u00e9", "x"}}},
        {"h_empty", ""},
    };
    for (auto style : {core::JsonWriter::Style::canonical, core::JsonWriter::Style::compact}) {
        std::string text;
        std::size_t pieces = 0;
        core::JsonWriter w(
            [&](std::string_view piece) {
                text.append(piece);
                ++pieces;
            },
            style);
        Json expected = Json::object();
        w.begin_object();
        for (const auto& f : fields) {
            expected[f.key] = f.value;
            w.key(f.key);
            if (f.value.is_string()) {
                w.value(f.value.get<std::string>());
            } else if (f.value.is_null()) {
                w.null();
            } else if (f.value.is_array() && f.value[0].is_number()) {
                w.begin_array();
                for (const auto& n : f.value) {
                    if (n.is_number_unsigned()) {
                        w.value(n.get<std::uint64_t>());
                    } else {
                        w.value(n.get<std::int64_t>());
                    }
                }
                w.end_array();
            } else if (f.value.is_array() && f.value[0].is_boolean()) {
                w.begin_array().value(true).value(false).end_array();
            } else {
                w.json(f.value);
            }
        }
        w.end_object();
        EXPECT_EQ(pieces, 0u) << "nothing reaches the sink before a flush or a full buffer";
        w.flush();
        const bool canonical = style == core::JsonWriter::Style::canonical;
        EXPECT_EQ(text, canonical ? core::canonical_json(expected) : core::compact_json(expected));
    }
}

TEST(JsonWriter, OptionalsLineBreaksAndLargeOutput) {
    std::string text;
    std::size_t pieces = 0;
    core::JsonWriter w([&](std::string_view piece) {
        text.append(piece);
        ++pieces;
    });
    w.begin_array();
    for (int i = 0; i < 20000; ++i) {
        w.line_break();
        w.begin_object()
            .field("i", i)
            .field("some", std::optional<std::string>("x"))
            .field("none", std::optional<std::string>())
            .end_object();
    }
    w.line_break().end_array().line_break().flush();
    EXPECT_GT(pieces, 1u) << "a large answer reaches the sink in pieces";
    EXPECT_EQ(text.substr(text.size() - 4), "}\n]\n");
    const Json parsed = Json::parse(text);
    ASSERT_EQ(parsed.size(), 20000u);
    EXPECT_EQ(parsed[19999], Json({{"i", 19999}, {"some", "x"}, {"none", nullptr}}));
    const std::string head =
        "[\n{\"i\":0,\"some\":\"x\",\"none\":null},\n{\"i\":1,\"some\":\"x\",\"none\":null},\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_THROW(core::JsonWriter([](std::string_view) {}).end_object(), core::InvalidArgument);
}
