// A fake of the Google Gemini content-generation API on 127.0.0.1, built on FakeServer.
//
// POST /v1beta/models/<model>:streamGenerateContent?alt=sse answers server-sent events, one
// GenerateContentResponse per event: candidates with text parts, the last one with finishReason and
// usageMetadata; a blocked prompt gets promptFeedback.blockReason and no candidates.
// POST /v1beta/models/<model>:generateContent answers one response object. The key is checked in
// x-goog-api-key (or ?key=). Errors use the real body {"error": {"code", "message", "status"}}.
// GET /v1beta/models lists the scripted models with supportedGenerationMethods.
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

struct GeminiReply {
    std::string text = "Hello from the fake Gemini.";
    long long prompt_tokens = 40;
    long long candidate_tokens = 12;
    long long thought_tokens = 0;  // counted in totalTokenCount, as the real service does
    std::string finish_reason = "STOP";
    std::string block_reason;  // when set: promptFeedback.blockReason and no candidates
    bool usage = true;

    int status = 200;  // other than 200: the error body below
    std::string error_status = "INTERNAL";
    std::string error_message = "An internal error has occurred.";
    bool error_event = false;                     // 200, some text, then an event carrying "error"
    std::optional<std::size_t> cut_after_events;  // drop the connection after this many events
    std::size_t piece_size = 9;

    static GeminiReply answer(std::string text, long long prompt_tokens = 40,
                              long long candidate_tokens = 12);
    static GeminiReply failure(int status, std::string error_status, std::string message);
};

struct GeminiModel {
    std::string name;  // without "models/"
    std::string display_name;
    std::vector<std::string> methods{"generateContent", "countTokens"};
};

class FakeGemini {
  public:
    explicit FakeGemini(std::string api_key = "AIzaFake-0123456789abcdef");

    std::string base_url() const { return server_.base_url(); }
    const std::string& api_key() const { return key_; }

    void reply(GeminiReply reply);
    void reply_sequence(std::vector<GeminiReply> replies);
    // Computes each reply from the request instead (the model is in the path); replaces the sequence.
    void respond(std::function<GeminiReply(const RecordedRequest& request)> responder);
    void set_models(std::vector<GeminiModel> models);

    // Generation requests received (both methods), in arrival order.
    std::vector<RecordedRequest> generation_requests() const;
    std::vector<nlohmann::json> generation_bodies() const;

    FakeServer& server() { return server_; }

  private:
    FakeResponse answer_generation(const RecordedRequest& req);
    FakeResponse list_models(const RecordedRequest& req);

    std::string key_;
    mutable std::mutex mu_;
    std::vector<GeminiReply> replies_{GeminiReply{}};
    std::function<GeminiReply(const RecordedRequest&)> responder_;
    std::size_t next_ = 0;
    std::vector<GeminiModel> models_;
    FakeServer server_;
};

}  // namespace testsupport
