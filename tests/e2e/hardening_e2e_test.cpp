// quillon-server against hostile clients over real sockets: bodies built to exhaust the stack or the
// memory, clients that send slowly or hold many connections, loose framing. After each attack the
// service must still answer /health.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/zip.h"
#include "e2e/service_server.h"
#include "http/socket_client.h"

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
        std::size_t depth;
        int status;
    };
    // None of these needs a session: the body is checked before anything else. 120 KB is over the
    // few KiB these endpoints take (413); nesting within that size is refused by the depth cap (422).
    const Case cases[] = {
        {"/api/account/login", "account_code", 60000, 413}, {"/api/account/signup", "name", 60000, 413},
        {"/api/get_person_details", "pointer", 60000, 413}, {"/api/account/login", "account_code", 1500, 422},
        {"/api/account/signup", "name", 1500, 422},         {"/api/get_person_details", "pointer", 1500, 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.depth));
        const std::string body = nested_body(c.field, c.depth);
        auto res = server.request("POST", c.path, body);
        ASSERT_TRUE(res) << "the service answered";
        EXPECT_EQ(res->status, c.status);
        EXPECT_LT(res->body.size(), 1000u) << "the input is not echoed";
        EXPECT_EQ(res->body.find("[[[["), std::string::npos);
    }
    auto health = server.request("GET", "/health");
    ASSERT_TRUE(health) << "the service survived";
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(server.alive());
}

TEST(HostileClients, OversizedBodiesAreRefusedWhileTheyArrive) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    // A 100 MB sign-in: the answer comes after the first 64 KiB, without waiting for (or keeping)
    // the rest.
    testhttp::RawConnection big(server.port());
    ASSERT_TRUE(
        big.send("POST /api/account/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 104857600\r\n\r\n{\"account_code\": \"" +
                 std::string(64 * 1024, 'A')));
    std::string got = big.read_until("\r\n\r\n", std::chrono::seconds(10));
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(big.closed_by_peer());

    // The same without a length: chunks keep coming until the limit is passed.
    testhttp::RawConnection chunked(server.port());
    ASSERT_TRUE(
        chunked.send("POST /api/account/signup HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"));
    std::string answer;
    for (int i = 0; i < 256 && answer.empty(); ++i) {
        if (!chunked.send("400\r\n" + std::string(1024, ' ') + "\r\n")) break;
        answer = chunked.read_until("\r\n\r\n", std::chrono::milliseconds(5));
    }
    answer = chunked.read_until("\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);

    auto health = server.request("GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST(HostileClients, ConcurrentWrongCodesCannotRaceTheSignInLimit) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    constexpr int attempts = 200;
    std::vector<int> statuses(attempts, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < attempts; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(30, 0);
            ++ready;
            while (ready.load() < attempts) std::this_thread::yield();  // all start together
            auto res = c.Post("/api/account/login", R"({"account_code": "WRONGCODE1"})", "application/json");
            statuses[static_cast<std::size_t>(i)] = res ? res->status : -1;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 20);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), attempts - 20);
    // The right code from that address is refused as well until the window passes.
    auto blocked =
        server.request("POST", "/api/account/login", json{{"account_code", e2e::ADMIN_CODE}}.dump());
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->status, 429);
}

TEST(HostileClients, UploadFieldsTheEndpointDoesNotTakeAreNotKept) {
    Server server;
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string token = server.sign_in(e2e::ADMIN_CODE);
    ASSERT_FALSE(token.empty());
    const std::string boundary = "hardenBoundary42";
    std::string body;
    for (int i = 0; i < 48; ++i) {  // 48 fields of 1 MiB the upload does not take
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"junk" + std::to_string(i) +
                "\"\r\n\r\n" + std::string(1024 * 1024, 'j') + "\r\n";
    }
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ged\"\r\n\r\n"
            "0 HEAD\n0 @I1@ INDI\n1 NAME Anna /Berg/\n0 TRLR\n\r\n--" +
            boundary + "--\r\n";
    const long before = server.peak_memory_kib();
    ASSERT_GT(before, 0);
    auto res = server.request("POST", "/api/preview_ancestor", body, {{"Authorization", "Bearer " + token}},
                              "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body.substr(0, 200);
    // Holding the fields would take 48 MiB at least.
    EXPECT_LT(server.peak_memory_kib() - before, 24 * 1024);
}

TEST(HostileClients, ZipMembersMeetTheSameCeilingAsPlainUploads) {
    Server server(std::map<std::string, std::string>{{"GEDCOM_MAX_UPLOAD_BYTES", "1048576"}});
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string token = server.sign_in(e2e::ADMIN_CODE);
    core::TempDir dir("zip-upload");
    auto zip_of = [&](const std::string& name, const std::string& gedcom) {
        const auto path = dir.path() / (name + ".zip");
        core::zip::write_archive(path, {{name + ".ged", gedcom}});
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string small = "0 HEAD\n1 CHAR UTF-8\n";
    for (int i = 1; i <= 3; ++i)
        small += "0 @I" + std::to_string(i) + "@ INDI\n1 NAME Anna" + std::to_string(i) + " /Berg/\n";
    small += "0 TRLR\n";
    std::string huge =
        "0 HEAD\n0 @I1@ INDI\n1 NAME Anna /Berg/\n1 NOTE " + std::string(3 * 1024 * 1024, 'n') + "\n0 TRLR\n";
    const std::string boundary = "zipBoundary7";
    auto upload = [&](const std::string& zip) {
        return server.request(
            "POST", "/api/preview_ancestor",
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tree.ged\"\r\n\r\n" + zip +
                "\r\n--" + boundary + "--\r\n",
            {{"Authorization", "Bearer " + token}}, "multipart/form-data; boundary=" + boundary);
    };
    const std::string bomb = zip_of("huge", huge);
    ASSERT_LT(bomb.size(), 64u * 1024);  // small on the wire, 3 MiB inflated
    auto refused = upload(bomb);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413) << refused->body.substr(0, 200);
    EXPECT_NE(refused->body.find("1 MB limit"), std::string::npos);

    auto fine = upload(zip_of("small", small));
    ASSERT_TRUE(fine);
    ASSERT_EQ(fine->status, 200) << fine->body.substr(0, 200);
    EXPECT_EQ(json::parse(fine->body)["processed_count"], 3);
    EXPECT_EQ(server.upload_files(), 0u);
}

}  // namespace
