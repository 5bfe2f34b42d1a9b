/*
 * Fakes the Gemini generation and model-listing endpoints on a FakeServer, following the same
 * pattern as the Anthropic fake. A reply comes from a responder set by respond, or else from a
 * queue that repeats its last entry. It is rendered as one JSON response or, for the streaming
 * method, as CRLF-separated data events. The text is split with the split_text helper shared with
 * the Anthropic fake, and the lock mu_ guards the replies, responder and models against concurrent
 * handlers.
 */
#include "support/fake_gemini.h"

#include <algorithm>

#include "support/fake_anthropic.h"

namespace testsupport {

namespace {

// The error envelope nests the numeric code, message and status name under error; it is used both
// for error answers and for error events inside a stream.
nlohmann::json error_body(int code, const std::string& message, const std::string& status) {
    return {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// A successful reply with text and token counts; other fields, such as thought tokens and the
// finish reason, keep their defaults.
GeminiReply GeminiReply::answer(std::string text, long long prompt_tokens, long long candidate_tokens) {
    GeminiReply r;
    r.text = std::move(text);
    r.prompt_tokens = prompt_tokens;
    r.candidate_tokens = candidate_tokens;
    return r;
}

// A failure reply: answer_generation sends its status as both the HTTP status and the envelope's
// code.
GeminiReply GeminiReply::failure(int status, std::string error_status, std::string message) {
    GeminiReply r;
    r.status = status;
    r.error_status = std::move(error_status);
    r.error_message = std::move(message);
    return r;
}

FakeGemini::FakeGemini(std::string api_key) : key_(std::move(api_key)) {
    server_.on("POST", "/v1beta/models/*",
               [this](const RecordedRequest& req) { return answer_generation(req); });
    server_.on("GET", "/v1beta/models", [this](const RecordedRequest& req) { return list_models(req); });
}

void FakeGemini::reply(GeminiReply reply) {
    // Shorthand for a one-item sequence, so this reply answers every request.
    reply_sequence({std::move(reply)});
}

void FakeGemini::respond(std::function<GeminiReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
}

// Clears the responder so the new queue takes effect, and an empty list becomes one default reply
// so indexing always has an entry.
void FakeGemini::reply_sequence(std::vector<GeminiReply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    responder_ = nullptr;
    if (replies_.empty()) replies_.emplace_back();
    next_ = 0;
}

void FakeGemini::set_models(std::vector<GeminiModel> models) {
    std::lock_guard lock(mu_);
    models_ = std::move(models);
}

std::vector<RecordedRequest> FakeGemini::generation_requests() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.requests()) {
        if (r.method == "POST" && r.path.rfind("/v1beta/models/", 0) == 0) out.push_back(r);
    }
    return out;
}

std::vector<nlohmann::json> FakeGemini::generation_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : generation_requests()) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
}

FakeResponse FakeGemini::answer_generation(const RecordedRequest& req) {
    // The header wins when present, even if it is wrong; the key query parameter is read only when
    // the header is absent.
    const std::string key =
        req.has_header("x-goog-api-key") ? req.header("x-goog-api-key") : req.query_param("key");
    // A bad key gets status 400 with INVALID_ARGUMENT, not 401.
    if (key != key_) {
        return FakeResponse::json(
            400,
            error_body(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT").dump());
    }
    // The model path must end in one of the two methods; anything else under /v1beta/models/ is
    // 404.
    const bool streaming = ends_with(req.path, ":streamGenerateContent");
    if (!streaming && !ends_with(req.path, ":generateContent")) {
        return FakeResponse::json(404, error_body(404, "Method not found.", "NOT_FOUND").dump());
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("contents")) {
        return FakeResponse::json(
            400, error_body(400, "* GenerateContentRequest.contents: contents is not specified",
                            "INVALID_ARGUMENT")
                     .dump());
    }
    GeminiReply r;
    std::function<GeminiReply(const RecordedRequest&)> responder;
    {
        std::lock_guard lock(mu_);
        responder = responder_;
        if (!responder) {
            // Past the end of the queue the last reply keeps answering; the responder, when set,
            // is called after the lock is released so it can call back into this fake.
            r = replies_[std::min(next_, replies_.size() - 1)];
            if (next_ < replies_.size()) ++next_;
        }
    }
    if (responder) r = responder(req);
    if (r.status != 200)
        return FakeResponse::json(r.status, error_body(r.status, r.error_message, r.error_status).dump());

    // The total is the sum of prompt, candidate and thought tokens, for example 10 + 5 + 3 = 18.
    const nlohmann::json usage = {
        {"promptTokenCount", r.prompt_tokens},
        {"candidatesTokenCount", r.candidate_tokens},
        {"thoughtsTokenCount", r.thought_tokens},
        {"totalTokenCount", r.prompt_tokens + r.candidate_tokens + r.thought_tokens}};
    // Builds one candidate with a single text part; finishReason is added only when given, and
    // usageMetadata only when asked for and the reply has usage enabled.
    auto response = [&](const std::string& text, const std::string& finish, bool with_usage) {
        nlohmann::json candidate = {
            {"content", {{"parts", nlohmann::json::array({{{"text", text}}})}, {"role", "model"}}},
            {"index", 0}};
        if (!finish.empty()) candidate["finishReason"] = finish;
        nlohmann::json out = {{"candidates", nlohmann::json::array({candidate})},
                              {"modelVersion", "fake-001"}};
        if (with_usage && r.usage) out["usageMetadata"] = usage;
        return out;
    };

    // A blocked prompt answers with promptFeedback and no candidates, with usage covering only the
    // prompt tokens; when streaming, it is one event.
    if (!r.block_reason.empty()) {
        nlohmann::json blocked = {{"promptFeedback", {{"blockReason", r.block_reason}}},
                                  {"modelVersion", "fake-001"}};
        if (r.usage)
            blocked["usageMetadata"] = {{"promptTokenCount", r.prompt_tokens},
                                        {"totalTokenCount", r.prompt_tokens}};
        if (!streaming) return FakeResponse::json(200, blocked.dump());
        return FakeResponse::stream({"data: " + blocked.dump() + "\r\n\r\n"});
    }
    if (!streaming) return FakeResponse::json(200, response(r.text, r.finish_reason, true).dump());

    std::vector<std::string> events;
    // Only the last piece carries finishReason and usage: text "abcdef" with piece size 4 streams
    // "abcd" and then "ef" with both. With an error event, no piece carries them.
    const auto pieces = split_text(r.text, r.piece_size);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size() && !r.error_event;
        events.push_back("data: " + response(pieces[i], last ? r.finish_reason : "", last).dump() +
                         "\r\n\r\n");
    }
    // Empty text still sends one event with an empty part, carrying the finish reason and usage.
    if (pieces.empty() && !r.error_event) {
        events.push_back("data: " + response("", r.finish_reason, true).dump() + "\r\n\r\n");
    }
    if (r.error_event) {
        // The error event always carries code 503 whatever the reply's status, and it follows any
        // text pieces.
        events.push_back("data: " + error_body(503, r.error_message, r.error_status).dump() + "\r\n\r\n");
    }
    FakeResponse out = FakeResponse::stream(std::move(events));
    out.cut_after_chunks = r.cut_after_events;
    return out;
}

// Pages the models set by set_models with pageSize (default 50, held to 1 through 1000) and
// pageToken, which is a plain start offset capped at the list size.
FakeResponse FakeGemini::list_models(const RecordedRequest& req) {
    const std::string key =
        req.has_header("x-goog-api-key") ? req.header("x-goog-api-key") : req.query_param("key");
    if (key != key_) {
        return FakeResponse::json(
            400,
            error_body(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT").dump());
    }
    std::vector<GeminiModel> models;
    {
        std::lock_guard lock(mu_);
        models = models_;
    }
    std::size_t size = 50;
    if (auto s = req.query_param("pageSize"); !s.empty())
        size = std::clamp<std::size_t>(std::stoul(s), 1, 1000);
    std::size_t start = 0;
    if (auto t = req.query_param("pageToken"); !t.empty())
        start = std::min<std::size_t>(std::stoul(t), models.size());
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = start; i < models.size() && i < start + size; ++i) {
        list.push_back({{"name", "models/" + models[i].name},
                        {"version", "001"},
                        {"displayName", models[i].display_name},
                        {"supportedGenerationMethods", models[i].methods}});
    }
    nlohmann::json page = {{"models", list}};
    // For example, with 120 models at the default size, the pages carry tokens "50" and "100", and
    // the third page carries none.
    if (start + size < models.size()) page["nextPageToken"] = std::to_string(start + size);
    return FakeResponse::json(200, page.dump());
}

}  // namespace testsupport
