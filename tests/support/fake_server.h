// A scriptable fake HTTP server for tests, listening on 127.0.0.1 with an OS-assigned port.
//
// Tests script answers per route (status, headers, body, a delay before answering, a chunked stream
// delivered piece by piece, a stream or body cut off in the middle) or install a handler, then point
// the code under test at base_url() and assert on the recorded requests. The provider, mail and web
// fakes are built on top of this class.
//
//     testsupport::FakeServer fake;
//     fake.on("POST", "/v1/messages", testsupport::FakeResponse::json(200, R"({"id": "m1"})"));
//     ... code under test calls fake.base_url() + "/v1/messages" ...
//     ASSERT_EQ(fake.requests().size(), 1u);
//     EXPECT_EQ(fake.requests()[0].header("x-api-key"), "k");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One request as the fake received it.
struct RecordedRequest {
    std::string method;                                        // "GET", "POST", "HEAD", ...
    std::string path;                                          // decoded path, without the query
    std::string query;                                         // raw query text after "?", or ""
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    // The fields of a multipart/form-data body (the server takes them apart; `body` is then empty).
    struct FormPart {
        std::string name;
        std::string filename;
        std::string content_type;
        std::string content;
    };
    std::vector<FormPart> form;

    // First value of a header (name compared ignoring ASCII case), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    // First value of a query parameter (percent-decoded), or "" when absent.
    std::string query_param(const std::string& name) const;
};

// One scripted answer.
struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "application/json";
    std::string body;

    // Wait this long before sending anything (for client time-out tests).
    std::chrono::milliseconds delay{0};

    // Streaming: when `chunks` is not empty the body is ignored and the pieces are sent with chunked
    // transfer encoding, one write per piece, `chunk_delay` apart.
    std::vector<std::string> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Drop the connection after this many pieces, without the terminating chunk.
    std::optional<std::size_t> cut_after_chunks;

    // For a plain body: announce the full Content-Length but drop the connection after this many
    // bytes of the body.
    std::optional<std::size_t> cut_body_at;

    FakeResponse& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    FakeResponse& with_delay(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }

    static FakeResponse json(int status, std::string json_text);
    static FakeResponse text(int status, std::string body, std::string content_type = "text/plain");
    // A chunked stream (server-sent events by default).
    static FakeResponse stream(std::vector<std::string> pieces,
                               std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(0),
                               std::string content_type = "text/event-stream");
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeServer {
  public:
    // Starts listening at once on 127.0.0.1 with a port chosen by the system.
    FakeServer();
    // Stops the server; pending delays are cut short.
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // "http://127.0.0.1:PORT" (no trailing slash).
    std::string base_url() const;
    int port() const;

    // Scripts a route. `method` is an HTTP method or "*" for any; `path` is matched exactly against
    // the request path (query excluded), or as a prefix when it ends in "*". Later scripts for the same
    // method and path replace earlier ones; among different matching routes the most recently added
    // wins.
    void on(const std::string& method, const std::string& path, FakeResponse response);
    // Answers in turn; once the list is used up its last answer repeats.
    void on_sequence(const std::string& method, const std::string& path, std::vector<FakeResponse> responses);
    // The escape hatch: computes the answer from the request.
    void on(const std::string& method, const std::string& path, FakeHandler handler);

    // Answer for requests no route matches (default: 404 {"error": "no fake route"}).
    void set_fallback(FakeResponse response);

    // Every request received so far, in arrival order (recorded before the answer is sent).
    std::vector<RecordedRequest> requests() const;
    // Those with the given path (query excluded).
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    std::size_t request_count() const;
    // Waits (bounded by `timeout`) until at least `n` requests arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Requests being answered right now (a scripted delay counts), and the most there were at
    // once since the start or the last reset: tests of concurrency limits assert on these.
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;

    // Forgets routes and recorded requests (and the in-flight peak).
    void reset();
    // Stops listening (the destructor calls it); idempotent.
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
