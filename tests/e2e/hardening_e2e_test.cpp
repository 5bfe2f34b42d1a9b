// quillon-server against hostile clients over real sockets: bodies built to exhaust the stack or the
// memory, clients that send slowly or hold many connections, loose framing. After each attack the
// service must still answer /health.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/service_server.h"

namespace {

using json = nlohmann::json;
using Server = e2e::ServiceServer;

// `depth` nested arrays around a value, as a JSON object's field so the body still looks like a form.
std::string nested_body(const std::string& field, std::size_t depth) {
    return "{\"" + field + "\": " + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
}

TEST(HostileClients, DeeplyNestedJsonIsRefusedWithoutHarm) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    struct Case {
        const char* path;
        const char* field;
    };
    // None of these needs a session: the body is checked before anything else.
    const Case cases[] = {
        {"/api/account/login", "account_code"},
        {"/api/account/signup", "name"},
        {"/api/get_person_details", "pointer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string body = nested_body(c.field, 60000);  // about 120 KB
        auto res = server.request("POST", c.path, body);
        ASSERT_TRUE(res) << "the service answered";
        EXPECT_EQ(res->status, 422);
        EXPECT_LT(res->body.size(), 1000u) << "the input is not echoed";
        EXPECT_EQ(res->body.find("[[[["), std::string::npos);
    }
    auto health = server.request("GET", "/health");
    ASSERT_TRUE(health) << "the service survived";
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(server.alive());
}

}  // namespace
