// The store's JSON columns: reading never fails, writing is canonical.
#include "store/json_columns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

TEST(JsonColumnsTest, UnreadableTextGivesTheFallback) {
    using core::Json;
    struct Case {
        const char* stored;
        Json as_value;   // read_json with fallback "fb"
        Json as_object;  // read_json_object
    };
    // Empty, garbage and truncated text give the fallback; "[1, 2]" parses but is not an object,
    // so read_json_object gives {}, and "null" parses to null, not to the fallback.
    const Case cases[] = {
        {"", "fb", Json::object()},
        {"not json", "fb", Json::object()},
        {"{\"a\": [1, 2", "fb", Json::object()},
        {"[1, 2]", Json::array({1, 2}), Json::object()},
        {"null", nullptr, Json::object()},
        {"{\"k\": \"v\"}", Json{{"k", "v"}}, Json{{"k", "v"}}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(user_store::read_json(k.stored, "fb"), k.as_value) << k.stored;
        EXPECT_EQ(user_store::read_json_object(k.stored), k.as_object) << k.stored;
    }
    // Likewise, object text is the wrong shape for an array.
    EXPECT_EQ(user_store::read_json_array("{}"), Json::array());
    EXPECT_EQ(user_store::write_json(Json{{"b", 1}, {"a", "é"}}), "{\"a\": \"\\u00e9\", \"b\": 1}");
}

}  // namespace
