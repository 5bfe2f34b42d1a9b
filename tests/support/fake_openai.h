// A fake of the OpenAI Chat Completions API on 127.0.0.1, built on FakeServer.
//
// POST /v1/chat/completions checks the bearer key and answers the scripted reply: with "stream": true
// a stream of chat.completion.chunk events (role, content deltas, a finish_reason chunk, then, when
// stream_options.include_usage is set, a usage chunk with empty choices) ending in "data: [DONE]";
// otherwise one chat.completion object. Errors use the real body {"error": {"message", "type",
// "param", "code"}}. An optional output ceiling rejects a larger max_completion_tokens / max_tokens
// with the real "max_tokens is too large" wording. GET /v1/models lists the scripted ids.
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

  private:
    FakeResponse answer_completion(const RecordedRequest& req);

    std::string key_;
    mutable std::mutex mu_;
    std::vector<OpenAiReply> replies_{OpenAiReply{}};
    std::function<OpenAiReply(const RecordedRequest&)> responder_;
    std::size_t next_ = 0;
    std::optional<long long> ceiling_;
    std::vector<std::string> models_;
    FakeServer server_;
};

}  // namespace testsupport
