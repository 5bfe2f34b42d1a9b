#include "core/json_capped.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
