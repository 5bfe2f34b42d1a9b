/*
 * Implements the chat-completion and model-list side of the OpenAI fake; the constructor also
 * routes /v1/files* and /v1/batches* to the class's other handlers. The setters replace the reply
 * script, the responder, the output ceiling and the model list under mu_. answer_completion copies
 * what it needs under that lock, then builds the response with the lock released, so a responder
 * runs without the mutex held. A completion is checked for the key, the body shape and the
 * ceiling, in that order. Only then does the reply's status choose between an error body, a single
 * object and an SSE stream.
 */
#include "support/fake_openai.h"

#include <algorithm>

#include "support/fake_anthropic.h"

namespace testsupport {

namespace {

// Absent param or code become JSON null, so every error object carries all four keys.
nlohmann::json error_body(const std::string& message, const std::string& type,
                          const std::optional<std::string>& param, const std::optional<std::string>& code) {
    return {{"error",
             {{"message", message},
              {"type", type},
              {"param", param ? nlohmann::json(*param) : nlohmann::json(nullptr)},
              {"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}}}};
}

}  // namespace

// Only the text and token counts are set; every other field keeps its default, so status stays
// 200.
OpenAiReply OpenAiReply::answer(std::string text, long long prompt_tokens, long long completion_tokens) {
    OpenAiReply r;
    r.text = std::move(text);
    r.prompt_tokens = prompt_tokens;
    r.completion_tokens = completion_tokens;
    return r;
}

// The default text and token counts are kept, but they are never sent because the status is not
// 200.
OpenAiReply OpenAiReply::failure(int status, std::string error_type, std::string message) {
    OpenAiReply r;
    r.status = status;
    r.error_type = std::move(error_type);
    r.error_message = std::move(message);
    return r;
}

FakeOpenAi::FakeOpenAi(std::string api_key) : key_(std::move(api_key)) {
    server_.on("POST", "/v1/chat/completions",
               [this](const RecordedRequest& req) { return answer_completion(req); });
    server_.on("GET", "/v1/models", [this](const RecordedRequest& req) {
        // Listing needs exactly "Bearer " plus the key. Any other value, including a missing
        // header, gets 401 with code invalid_api_key and no models.
        if (req.header("Authorization") != "Bearer " + key_) {
            return FakeResponse::json(401, error_body("Incorrect API key provided.", "invalid_request_error",
                                                      std::nullopt, "invalid_api_key")
                                               .dump());
        }
        // With no models set, the list is sent with an empty data array.
        std::lock_guard lock(mu_);
        nlohmann::json data = nlohmann::json::array();
        for (const auto& id : models_) {
            data.push_back(
                {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}});
        }
        return FakeResponse::json(200, nlohmann::json{{"object", "list"}, {"data", data}}.dump());
    });
    // The method is given as "*", and these two handlers check the method themselves, answering
    // 405 to those they do not serve.
    server_.on("*", "/v1/files*", [this](const RecordedRequest& req) { return answer_files(req); });
    server_.on("*", "/v1/batches*", [this](const RecordedRequest& req) { return answer_batches(req); });
}

void FakeOpenAi::reply(OpenAiReply reply) {
    // A one-element sequence. Because the index stops at the last element, this reply answers
    // every later request, and any responder is cleared.
    reply_sequence({std::move(reply)});
}

// replies_ and next_ are left alone; a later reply or reply_sequence clears the responder again
// and restarts the sequence.
void FakeOpenAi::respond(std::function<OpenAiReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
}

void FakeOpenAi::reply_sequence(std::vector<OpenAiReply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    responder_ = nullptr;
    // An empty sequence falls back to one default OpenAiReply, so replies_.size() - 1 in the
    // handlers never underflows.
    if (replies_.empty()) replies_.emplace_back();
    next_ = 0;
}

void FakeOpenAi::set_output_ceiling(std::optional<long long> ceiling) {
    std::lock_guard lock(mu_);
    ceiling_ = ceiling;
}

void FakeOpenAi::set_models(std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    models_ = std::move(ids);
}

std::vector<nlohmann::json> FakeOpenAi::completion_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests_to("/v1/chat/completions")) {
        // Parsing with exceptions off turns an unreadable body into a discarded value instead of
        // throwing, so the list keeps one entry per request in arrival order.
        out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
}

FakeResponse FakeOpenAi::answer_completion(const RecordedRequest& req) {
    if (req.header("Authorization") != "Bearer " + key_) {
        // The real service echoes a masked key; this fake echoes what it got, to prove the client
        // never lets a provider's words carry the key into logs or messages.
        return FakeResponse::json(
            401, error_body("Incorrect API key provided: " + req.header("Authorization") + ".",
                            "invalid_request_error", std::nullopt, "invalid_api_key")
                     .dump());
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // An unparsable body is a discarded value, not an object, so it also ends here with 400.
    if (!body.is_object() || !body.contains("model") || !body.contains("messages")) {
        return FakeResponse::json(400, error_body("'model' and 'messages' are required.",
                                                  "invalid_request_error", std::nullopt, std::nullopt)
                                           .dump());
    }
    OpenAiReply r;
    std::function<OpenAiReply(const RecordedRequest&)> responder;
    std::optional<long long> ceiling;
    {
        std::lock_guard lock(mu_);
        ceiling = ceiling_;
        responder = responder_;
        if (!responder) {
            // With three replies, requests get indices 0, 1, 2, 2, 2, and so on. next_ stops at
            // size() while min keeps the last reply repeating.
            r = replies_[std::min(next_, replies_.size() - 1)];
            if (next_ < replies_.size()) ++next_;
        }
    }
    // The responder is called after the lock is released, so it can call the fake's own setters
    // without deadlocking on mu_.
    if (responder) r = responder(req);
    if (ceiling) {
        // Both names are checked, and non-integer values are skipped. With a ceiling of 4096 and
        // max_tokens 8000, the answer is 400: "max_tokens is too large: 8000. This model supports
        // at most 4096 completion tokens, whereas you provided 8000.", with param max_tokens.
        for (const char* key : {"max_completion_tokens", "max_tokens"}) {
            if (!body.contains(key) || !body[key].is_number_integer()) continue;
            const long long asked = body[key].get<long long>();
            if (asked <= *ceiling) continue;
            const std::string n = std::to_string(asked);
            return FakeResponse::json(
                400, error_body("max_tokens is too large: " + n + ". This model supports at most " +
                                    std::to_string(*ceiling) + " completion tokens, whereas you provided " +
                                    n + ".",
                                "invalid_request_error", std::string(key), "invalid_value")
                         .dump());
        }
    }
    // A non-200 reply is a plain JSON error even when the request asked to stream. The retry-after
    // header is added only when the reply sets it.
    if (r.status != 200) {
        auto out = FakeResponse::json(
            r.status, error_body(r.error_message, r.error_type, r.error_param, r.error_code).dump());
        if (r.retry_after) out.headers.emplace_back("retry-after", *r.retry_after);
        return out;
    }

    // An empty r.model echoes the model named in the request body.
    const std::string model = r.model.empty() ? body["model"].get<std::string>() : r.model;
    // total_tokens is always the sum: the defaults give 30 + 11 = 41.
    const nlohmann::json usage = {{"prompt_tokens", r.prompt_tokens},
                                  {"completion_tokens", r.completion_tokens},
                                  {"total_tokens", r.prompt_tokens + r.completion_tokens},
                                  {"prompt_tokens_details", {{"cached_tokens", r.cached_tokens}}}};
    // A missing or false "stream" gives the single chat.completion object.
    if (!body.value("stream", false)) {
        nlohmann::json completion = {
            {"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"created", 1700000000},
            {"model", model},
            {"choices", nlohmann::json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", r.text}}},
                                                {"finish_reason", r.finish_reason}}})},
            {"usage", usage}};
        return FakeResponse::json(200, completion.dump());
    }

    // The usage chunk is sent only when stream_options is an object with include_usage true. In
    // that case every ordinary chunk also carries an explicit "usage": null.
    const bool include_usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                               body["stream_options"].value("include_usage", false);
    auto chunk = [&](nlohmann::json delta, nlohmann::json finish) {
        nlohmann::json c = {{"id", "chatcmpl-fake"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1700000000},
                            {"model", model},
                            {"choices", nlohmann::json::array(
                                            {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
        if (include_usage) c["usage"] = nullptr;
        return sse_data(c.dump());
    };
    std::vector<std::string> events;
    // The first event names the assistant role with empty content, before any text pieces.
    events.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
    for (const auto& piece : split_text(r.text, r.piece_size))
        events.push_back(chunk({{"content", piece}}, nullptr));
    // With error_chunk, the finish chunk, the usage chunk and [DONE] are all left out, so the
    // stream ends with the error event.
    if (r.error_chunk) {
        events.push_back(
            sse_data(error_body(r.error_message, r.error_type, r.error_param, r.error_code).dump()));
    } else {
        events.push_back(chunk(nlohmann::json::object(), r.finish_reason));
        if (include_usage) {
            events.push_back(sse_data(nlohmann::json{
                {"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", model},
                {"choices", nlohmann::json::array()},
                {"usage", usage}}.dump()));
        }
        events.push_back(sse_data("[DONE]"));
    }
    // The cut counts entries of events, where the role chunk is first: cut_after_events = 1 leaves
    // only that chunk.
    FakeResponse out = FakeResponse::stream(std::move(events));
    out.cut_after_chunks = r.cut_after_events;
    return out;
}

}  // namespace testsupport
