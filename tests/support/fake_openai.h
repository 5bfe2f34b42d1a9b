// A fake of the OpenAI Chat Completions API on 127.0.0.1, built on FakeServer.
//
// POST /v1/chat/completions checks the bearer key and answers the scripted reply: with "stream": true
// a stream of chat.completion.chunk events (role, content deltas, a finish_reason chunk, then, when
// stream_options.include_usage is set, a usage chunk with empty choices) ending in "data: [DONE]";
// otherwise one chat.completion object. Errors use the real body {"error": {"message", "type",
// "param", "code"}}. An optional output ceiling rejects a larger max_completion_tokens / max_tokens
// with the real "max_tokens is too large" wording. GET /v1/models lists the scripted ids.
//
// The Files and Batch APIs live here too: POST /v1/files (multipart, purpose "batch", each JSON
// Lines request checked), POST /v1/batches on an uploaded file, GET /v1/batches/{id} ("validating",
// "in_progress" for the scripted number of retrieves, then the scripted final status with its
// output and error file ids), GET /v1/files/{id}/content and POST /v1/batches/{id}/cancel
// ("cancelling", then "cancelled"). Each item's answer comes from the same replies as a live
// completion, or from batch_items(): answered, an HTTP error in the output file, a line in the error
// file, an `error` object in the output file, left out, or an unreadable line. Either file may be
// withheld; upload, create, retrieve and downloads can be scripted to fail. State lives as long as
// the fake, across restarts of the service under test.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace testsupport {

struct OpenAiReply {
    std::string text = "Hello from the fake GPT.";
    long long prompt_tokens = 30;
    long long completion_tokens = 11;
    long long cached_tokens = 0;
    std::string finish_reason = "stop";
    std::string model;  // the model the answer names; "" = the model asked for

    int status = 200;  // other than 200: the error body below
    std::string error_type = "server_error";
    std::string error_message = "The server had an error while processing your request.";
    std::optional<std::string> error_param;
    std::optional<std::string> error_code;
    std::optional<std::string> retry_after;
    bool error_chunk = false;                     // 200, some content, then a chunk with "error"
    std::optional<std::size_t> cut_after_events;  // drop the connection after this many events
    std::size_t piece_size = 6;

    static OpenAiReply answer(std::string text, long long prompt_tokens = 30,
                              long long completion_tokens = 11);
    static OpenAiReply failure(int status, std::string error_type, std::string message);
};

// How one queued request of a batch comes back.
struct OpenAiBatchItem {
    enum class Kind { ANSWERED, HTTP_ERROR, ERROR_FILE, ERROR_OBJECT, MISSING, UNREADABLE };
    Kind kind = Kind::ANSWERED;
    int status_code = 400;  // HTTP_ERROR
    std::string error_code = "invalid_request";
    std::string error_message = "The request could not be processed.";

    static OpenAiBatchItem of(Kind kind) {
        OpenAiBatchItem i;
        i.kind = kind;
        return i;
    }
};

struct OpenAiBatchScript {
    int in_progress_polls = 1;                  // retrieves before the batch ends
    std::string final_status = "completed";     // "completed", "expired", "failed" or "cancelled"
    bool output_file = true;                    // false: no output file even when items were answered
    bool error_file = true;                     // false: no error file even when items failed
    std::optional<OpenAiReply> upload_failure;  // every upload fails with this
    std::optional<OpenAiReply> create_failure;  // every batch create fails with this
    std::vector<int> poll_failures;             // statuses for the next retrieves, one each
    std::vector<int> download_failures;         // statuses for the next file downloads, one each
};

struct OpenAiFile {
    std::string id;
    std::string filename;
    std::string purpose;
    std::string content;
};

struct OpenAiBatch {
    std::string id;
    std::string input_file_id;
    std::vector<nlohmann::json> requests;  // the uploaded lines
    int in_progress_polls = 1;
    int polls = 0;
    std::string status = "validating";
    std::string final_status = "completed";
    bool cancel_requested = false;
    std::string output_file_id;
    std::string error_file_id;
    long long completed = 0;
    long long failed = 0;
};

class FakeOpenAi {
  public:
    explicit FakeOpenAi(std::string api_key = "sk-proj-fake-0123456789abcdef");

    std::string base_url() const { return server_.base_url(); }
    const std::string& api_key() const { return key_; }

    void reply(OpenAiReply reply);
    void reply_sequence(std::vector<OpenAiReply> replies);
    // Computes each reply from the request instead (by model or prompt); replaces the sequence.
    void respond(std::function<OpenAiReply(const RecordedRequest& request)> responder);
    // Requests asking for more output tokens than this are refused with 400 (before any reply is used).
    void set_output_ceiling(std::optional<long long> ceiling);
    void set_models(std::vector<std::string> ids);

    std::vector<nlohmann::json> completion_bodies() const;
    std::size_t completion_count() const { return server_.requests_to("/v1/chat/completions").size(); }

    FakeServer& server() { return server_; }

    // ---- Files and Batch
    void set_batch_script(OpenAiBatchScript script);
    void batch_items(
        std::function<OpenAiBatchItem(const std::string& custom_id, const nlohmann::json& body)> decide);
    // Ends a batch at its next retrieve.
    void end_batch(const std::string& id);
    std::vector<OpenAiBatch> batches() const;
    std::vector<OpenAiFile> files() const;
    std::vector<std::string> cancelled_batches() const;
    // Requests to /v1/files... and /v1/batches...
    std::vector<RecordedRequest> batch_requests() const;

  private:
    FakeResponse answer_completion(const RecordedRequest& req);
    FakeResponse answer_files(const RecordedRequest& req);
    FakeResponse answer_batches(const RecordedRequest& req);
    OpenAiReply next_reply(const RecordedRequest& req);
    void finish_batch(OpenAiBatch& batch);
    nlohmann::json batch_json(const OpenAiBatch& batch) const;
    std::string add_file(std::string filename, std::string purpose, std::string content);

    std::string key_;
    mutable std::mutex mu_;
    std::vector<OpenAiReply> replies_{OpenAiReply{}};
    std::function<OpenAiReply(const RecordedRequest&)> responder_;
    std::size_t next_ = 0;
    std::optional<long long> ceiling_;
    std::vector<std::string> models_;
    OpenAiBatchScript batch_script_;
    std::function<OpenAiBatchItem(const std::string&, const nlohmann::json&)> batch_decide_;
    std::vector<OpenAiFile> files_;
    std::vector<OpenAiBatch> batches_;
    std::vector<std::string> cancelled_;
    std::size_t serial_ = 0;
    FakeServer server_;
};

}  // namespace testsupport
