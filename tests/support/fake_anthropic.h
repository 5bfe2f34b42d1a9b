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
//
// The Message Batches API lives here too: POST /v1/messages/batches (each request's `params` is a
// Messages body, checked like one), GET /v1/messages/batches/{id} (processing_status "in_progress"
// for the scripted number of retrieves, then "ended" with its request_counts and results_url),
// GET /v1/messages/batches/{id}/results (JSON Lines, in reverse order of submission, so clients must
// match by custom_id) and POST /v1/messages/batches/{id}/cancel ("canceling", then "ended" with the
// unprocessed items canceled). Each item's answer comes from the same replies as a live message, or
// from batch_items(): succeeded, errored, canceled, expired, left out or unreadable. Create, retrieve
// and result downloads can be scripted to fail. The batches live as long as the fake, so a service
// under test can be restarted between submission and collection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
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
    std::string model;  // the model the answer names; "" = the model asked for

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

// How one queued request of a batch comes back.
struct AnthropicBatchItem {
    std::string type = "succeeded";  // "succeeded", "errored", "canceled" or "expired"
    std::string error_type = "invalid_request_error";
    std::string error_message = "The request could not be processed.";
    bool missing = false;     // left out of the results
    bool unreadable = false;  // its results line is not JSON

    static AnthropicBatchItem of(std::string type) {
        AnthropicBatchItem i;
        i.type = std::move(type);
        return i;
    }
};

// How the batch endpoints behave.
struct AnthropicBatchScript {
    int in_progress_polls = 1;  // retrieves answered "in_progress" before a batch has ended
    std::optional<AnthropicReply> create_failure;  // every create fails with this status and error
    std::vector<int> poll_failures;     // statuses for the next retrieves, one each, before the real ones
    std::vector<int> results_failures;  // the same for result downloads
};

// A batch as the fake holds it.
struct AnthropicBatch {
    std::string id;
    std::vector<nlohmann::json> requests;  // {"custom_id", "params"} as submitted
    int in_progress_polls = 1;
    int polls = 0;
    std::string processing_status = "in_progress";
    bool cancel_requested = false;
    std::vector<std::string> result_lines;  // computed when the batch ends
    std::map<std::string, long long> counts;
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

    // ---- Message Batches
    void set_batch_script(AnthropicBatchScript script);
    // Decides each queued item's fate (default: succeeded with the live reply).
    void batch_items(
        std::function<AnthropicBatchItem(const std::string& custom_id, const nlohmann::json& params)> decide);
    // A batch as if created earlier (a store seeded with a pending submission); returns its id.
    std::string add_batch(std::vector<nlohmann::json> requests, int in_progress_polls);
    // Ends a batch at its next retrieve.
    void end_batch(const std::string& id);
    std::vector<AnthropicBatch> batches() const;
    // Ids of the batches whose cancellation was asked, in order.
    std::vector<std::string> cancelled_batches() const;
    // Requests to the batch endpoints (create, retrieve, results, cancel).
    std::vector<RecordedRequest> batch_requests() const;

  private:
    FakeResponse answer_message(const RecordedRequest& req);
    FakeResponse list_models(const RecordedRequest& req);
    FakeResponse answer_batches(const RecordedRequest& req);
    FakeResponse create_batch(const RecordedRequest& req);
    // The reply a live message with this body would get (the scripted sequence or the responder).
    AnthropicReply next_reply(const RecordedRequest& req);
    void finish_batch(AnthropicBatch& batch);
    nlohmann::json batch_json(const AnthropicBatch& batch) const;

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
    AnthropicBatchScript batch_script_;
    std::function<AnthropicBatchItem(const std::string&, const nlohmann::json&)> batch_decide_;
    std::vector<AnthropicBatch> batches_;
    std::vector<std::string> cancelled_;
    std::size_t batch_serial_ = 0;
    FakeServer server_;  // last: stops before the members above go away
};

// Renders server-sent events: "event: <name>\ndata: <json>\n\n".
std::string sse_event(const std::string& name, const nlohmann::json& data);
// "data: <text>\n\n".
std::string sse_data(const std::string& text);
// Splits text into pieces of at most n bytes without splitting a UTF-8 sequence.
std::vector<std::string> split_text(const std::string& text, std::size_t n);

}  // namespace testsupport
