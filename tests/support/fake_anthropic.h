// A fake of the Anthropic Messages API on 127.0.0.1, built on FakeServer.
//
// POST /v1/messages checks x-api-key and anthropic-version like the real service, then answers with
// the scripted reply: with "stream": true the real event sequence (message_start,
// content_block_start / ping / content_block_delta... / content_block_stop, message_delta with usage
// and stop_reason, message_stop), otherwise one message object. Errors come as the real error body
// {"type": "error", "error": {...}} with an optional Retry-After, or as an `error` event in the middle
// of a stream; a stream can be cut after any number of events. Every answer carries the
// anthropic-ratelimit-* headers. GET /v1/models lists the scripted models with the real paging.
// hold() parks every arriving request until release(), so tests can count concurrent requests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace testsupport {

struct AnthropicReply {
    std::string text = "Hello from the fake Claude.";
    std::string thinking;  // when set, a thinking block comes before the text
    long long input_tokens = 25;
    long long output_tokens = 9;
    long long cache_read_tokens = 0;
    long long cache_write_tokens = 0;
    std::string stop_reason = "end_turn";

    int status = 200;  // other than 200: the error body below
    std::string error_type = "api_error";
    std::string error_message = "Internal server error";
    std::optional<std::string> retry_after;
    bool error_event = false;  // 200, some text, then an `error` event (overloaded_error by default)
    std::optional<std::size_t> cut_after_events;  // drop the connection after this many events
    std::size_t piece_size = 7;                   // characters per text delta

    static AnthropicReply answer(std::string text, long long input_tokens = 25, long long output_tokens = 9);
    static AnthropicReply failure(int status, std::string error_type, std::string message,
                                  std::optional<std::string> retry_after = std::nullopt);
};

class FakeAnthropic {
  public:
    explicit FakeAnthropic(std::string api_key = "sk-ant-fake-0123456789abcdef");
    ~FakeAnthropic() { release(); }
    FakeAnthropic(const FakeAnthropic&) = delete;
    FakeAnthropic& operator=(const FakeAnthropic&) = delete;

    std::string base_url() const { return server_.base_url(); }
    const std::string& api_key() const { return key_; }

    // Every following message gets this reply.
    void reply(AnthropicReply reply);
    // Replies in turn; once used up the last one repeats.
    void reply_sequence(std::vector<AnthropicReply> replies);
    // Computes each reply from the request instead (by model or prompt); replaces the sequence.
    void respond(std::function<AnthropicReply(const RecordedRequest& request)> responder);
    // The models GET /v1/models lists: (id, display name).
    void set_models(std::vector<std::pair<std::string, std::string>> models);

    // Bodies of the POST /v1/messages requests received, parsed.
    std::vector<nlohmann::json> message_bodies() const;
    std::size_t message_count() const { return server_.requests_to("/v1/messages").size(); }

    // Parks arriving messages until release(); in_flight() counts parked and answering requests.
    void hold();
    void release();
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;

    FakeServer& server() { return server_; }

  private:
    FakeResponse answer_message(const RecordedRequest& req);
    FakeResponse list_models(const RecordedRequest& req);

    std::string key_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<AnthropicReply> replies_{AnthropicReply{}};
    std::function<AnthropicReply(const RecordedRequest&)> responder_;
    std::size_t next_ = 0;
    std::vector<std::pair<std::string, std::string>> models_;
    bool holding_ = false;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
    std::size_t message_serial_ = 0;
    FakeServer server_;  // last: stops before the members above go away
};

// Renders server-sent events: "event: <name>\ndata: <json>\n\n".
std::string sse_event(const std::string& name, const nlohmann::json& data);
// "data: <text>\n\n".
std::string sse_data(const std::string& text);
// Splits text into pieces of at most n bytes without splitting a UTF-8 sequence.
std::vector<std::string> split_text(const std::string& text, std::size_t n);

}  // namespace testsupport
