/*
 * Serves a fake of the Messages and Models endpoints on a FakeServer: the constructor routes POST
 * /v1/messages, GET /v1/models and every method under /v1/messages/batches to member handlers.
 * Each message reply comes from the responder set by respond when one is set, and otherwise from
 * the queue set by reply or reply_sequence. The reply is then rendered as one JSON message or as a
 * server-sent event stream, depending on the request's stream flag. Configuration and counters sit
 * behind mu_ because handlers may run alongside the test thread, and hold and release pause
 * answers mid-request so tests can count concurrent calls.
 */
#include "support/fake_anthropic.h"

#include <algorithm>

namespace testsupport {

namespace {

// Builds the API's error envelope, with the outer type fixed to error and the specific kind and
// text nested under error.
nlohmann::json error_body(const std::string& type, const std::string& message) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// Fixed rate-limit and request-id headers added to every message answer, successful or not, so
// clients that parse them always find values.
std::vector<std::pair<std::string, std::string>> rate_limit_headers() {
    return {{"anthropic-ratelimit-requests-remaining", "49"},
            {"anthropic-ratelimit-tokens-remaining", "39000"},
            {"anthropic-ratelimit-requests-reset", "2026-01-01T00:00:01Z"},
            {"anthropic-ratelimit-tokens-reset", "2026-01-01T00:00:02Z"},
            {"request-id", "req_fake"}};
}

}  // namespace

// One named server-sent event: the event line, a data line holding the compact JSON, and the blank
// line that ends the event.
std::string sse_event(const std::string& name, const nlohmann::json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// A data-only event with raw text, for streams that need a line that is not JSON, such as a
// terminator.
std::string sse_data(const std::string& text) {
    return "data: " + text + "\n\n";
}

// Cuts text into pieces of about n bytes without splitting a UTF-8 character: after each cut it
// moves forward past continuation bytes (10xxxxxx). For example, "héllo" with n = 2 is six bytes;
// the first cut at byte 2 lands on the second byte of é, so it moves to 3 and gives "hé", then
// "ll", then "o". Empty text gives no pieces.
std::vector<std::string> split_text(const std::string& text, std::size_t n) {
    std::vector<std::string> out;
    // A zero size would let the loop stall on the same position, so it is treated as one byte.
    if (n == 0) n = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = std::min(text.size(), i + n);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// A successful reply with the given text and token counts; every other field keeps its default.
AnthropicReply AnthropicReply::answer(std::string text, long long input_tokens, long long output_tokens) {
    AnthropicReply r;
    r.text = std::move(text);
    r.input_tokens = input_tokens;
    r.output_tokens = output_tokens;
    return r;
}

// A failed reply: answer_message sends it as an error envelope with this status and, if
// retry_after is set, a retry-after header.
AnthropicReply AnthropicReply::failure(int status, std::string error_type, std::string message,
                                       std::optional<std::string> retry_after) {
    AnthropicReply r;
    r.status = status;
    r.error_type = std::move(error_type);
    r.error_message = std::move(message);
    r.retry_after = std::move(retry_after);
    return r;
}

FakeAnthropic::FakeAnthropic(std::string api_key) : key_(std::move(api_key)) {
    server_.on("POST", "/v1/messages", [this](const RecordedRequest& req) { return answer_message(req); });
    server_.on("GET", "/v1/models", [this](const RecordedRequest& req) { return list_models(req); });
    // The trailing star covers the batch list, single batches and their results and cancel paths,
    // which answer_batches tells apart.
    server_.on("*", "/v1/messages/batches*",
               [this](const RecordedRequest& req) { return answer_batches(req); });
}

// Shorthand for a one-item sequence, so every later request gets this same reply.
void FakeAnthropic::reply(AnthropicReply reply) {
    reply_sequence({std::move(reply)});
}

// Replaces the queue and drops any responder, since a responder would otherwise take precedence
// over the queue.
void FakeAnthropic::reply_sequence(std::vector<AnthropicReply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    responder_ = nullptr;
    // An empty queue becomes one default reply, so the indexing in answer_message and next_reply
    // always has a last element to fall back on.
    if (replies_.empty()) replies_.emplace_back();
    next_ = 0;
}

// Once set, the responder answers every message and batch item until reply or reply_sequence
// clears it.
void FakeAnthropic::respond(std::function<AnthropicReply(const RecordedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
}

void FakeAnthropic::set_models(std::vector<std::pair<std::string, std::string>> models) {
    std::lock_guard lock(mu_);
    models_ = std::move(models);
}

// Parses each recorded message body without throwing; a body that is not valid JSON shows up as a
// discarded value in its slot.
std::vector<nlohmann::json> FakeAnthropic::message_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.requests_to("/v1/messages"))
        out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    return out;
}

// While holding_ is set, each message answer waits after it is counted as in flight, so a test can
// see how many calls its code has open at once.
void FakeAnthropic::hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
}

// The flag is cleared under the lock before notifying, so a waiter that wakes re-checks its
// predicate and sees the new value.
void FakeAnthropic::release() {
    {
        std::lock_guard lock(mu_);
        holding_ = false;
    }
    cv_.notify_all();
}

std::size_t FakeAnthropic::in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
}

std::size_t FakeAnthropic::max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
}

// Checks the key, the version header and the required body fields in that order, each failure
// returning the status the real service uses. It then picks a reply, waits out any hold, and
// renders either an error, a whole message, or an event stream.
FakeResponse FakeAnthropic::answer_message(const RecordedRequest& req) {
    if (req.header("x-api-key") != key_) {
        return FakeResponse::json(401, error_body("authentication_error", "invalid x-api-key").dump());
    }
    if (req.header("anthropic-version").empty()) {
        return FakeResponse::json(
            400, error_body("invalid_request_error", "anthropic-version header is required").dump());
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("model") || !body.contains("messages") ||
        !body.contains("max_tokens")) {
        return FakeResponse::json(
            400, error_body("invalid_request_error", "model, messages and max_tokens are required").dump());
    }

    AnthropicReply r;
    std::function<AnthropicReply(const RecordedRequest&)> responder;
    {
        std::lock_guard lock(mu_);
        // The responder is copied and called outside the lock so that it may call back into this
        // fake without deadlocking on mu_.
        responder = responder_;
    }
    if (responder) r = responder(req);
    std::size_t serial = 0;
    {
        std::unique_lock lock(mu_);
        if (!responder) {
            // Past the end of the queue the last reply repeats: for a sequence A, B, requests get
            // A, then B, then B again.
            r = replies_[std::min(next_, replies_.size() - 1)];
            if (next_ < replies_.size()) ++next_;
        }
        // The serial is taken before the wait, so message ids follow arrival order even when held
        // requests are released together.
        serial = ++message_serial_;
        ++in_flight_;
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
        // in_flight_ rises before the wait and falls after it, and max_in_flight_ records the
        // highest count any request saw.
        cv_.wait(lock, [&] { return !holding_; });
        --in_flight_;
    }

    FakeResponse out;
    for (auto& h : rate_limit_headers()) out.headers.push_back(h);
    if (r.status != 200) {
        out.status = r.status;
        out.content_type = "application/json";
        out.body = error_body(r.error_type, r.error_message).dump();
        if (r.retry_after) out.headers.emplace_back("retry-after", *r.retry_after);
        return out;
    }

    // An empty model in the reply echoes the model the request asked for.
    const std::string model = r.model.empty() ? body["model"].get<std::string>() : r.model;
    const std::string id = "msg_fake_" + std::to_string(serial);
    // The usage sent at stream start; output_tokens starts at 1, and the full count arrives later
    // in message_delta or replaces it in the non-streaming body.
    const nlohmann::json start_usage = {{"input_tokens", r.input_tokens},
                                        {"cache_creation_input_tokens", r.cache_write_tokens},
                                        {"cache_read_input_tokens", r.cache_read_tokens},
                                        {"output_tokens", 1}};

    if (!body.value("stream", false)) {
        nlohmann::json content = nlohmann::json::array();
        if (!r.thinking.empty())
            content.push_back({{"type", "thinking"}, {"thinking", r.thinking}, {"signature", "sig"}});
        content.push_back({{"type", "text"}, {"text", r.text}});
        nlohmann::json usage = start_usage;
        usage["output_tokens"] = r.output_tokens;
        nlohmann::json msg = {{"id", id},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model},
                              {"content", content},
                              {"stop_reason", r.stop_reason},
                              {"stop_sequence", nullptr},
                              {"usage", usage}};
        out.status = 200;
        out.content_type = "application/json";
        out.body = msg.dump();
        return out;
    }

    // The stream follows the API's event order: message_start, then for each content block a
    // start, deltas and a stop, then message_delta with the stop reason and final usage, then
    // message_stop.
    std::vector<std::string> events;
    events.push_back(sse_event("message_start", {{"type", "message_start"},
                                                 {"message",
                                                  {{"id", id},
                                                   {"type", "message"},
                                                   {"role", "assistant"},
                                                   {"model", model},
                                                   {"content", nlohmann::json::array()},
                                                   {"stop_reason", nullptr},
                                                   {"stop_sequence", nullptr},
                                                   {"usage", start_usage}}}}));
    int index = 0;
    // A thinking block, when present, comes first at index 0 and ends with a signature delta; the
    // text block then takes index 1.
    if (!r.thinking.empty()) {
        events.push_back(
            sse_event("content_block_start", {{"type", "content_block_start"},
                                              {"index", index},
                                              {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}));
        for (const auto& piece : split_text(r.thinking, r.piece_size)) {
            events.push_back(sse_event("content_block_delta",
                                       {{"type", "content_block_delta"},
                                        {"index", index},
                                        {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}}));
        }
        events.push_back(sse_event("content_block_delta",
                                   {{"type", "content_block_delta"},
                                    {"index", index},
                                    {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}));
        events.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        ++index;
    }
    events.push_back(sse_event("content_block_start", {{"type", "content_block_start"},
                                                       {"index", index},
                                                       {"content_block", {{"type", "text"}, {"text", ""}}}}));
    // A ping sits between the text block's start and its first delta, so clients must skip event
    // types they do not use.
    events.push_back(sse_event("ping", {{"type", "ping"}}));
    for (const auto& piece : split_text(r.text, r.piece_size)) {
        events.push_back(
            sse_event("content_block_delta", {{"type", "content_block_delta"},
                                              {"index", index},
                                              {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    // An error event replaces the closing events, leaving the text block open. An api_error type
    // is sent as overloaded_error with the text Overloaded; any other type is sent with its own
    // type and message.
    if (r.error_event) {
        events.push_back(
            sse_event("error", error_body(r.error_type == "api_error" ? "overloaded_error" : r.error_type,
                                          r.error_type == "api_error" ? "Overloaded" : r.error_message)));
    } else {
        events.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
        events.push_back(sse_event("message_delta",
                                   {{"type", "message_delta"},
                                    {"delta", {{"stop_reason", r.stop_reason}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", r.output_tokens}}}}));
        events.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
    }

    out.status = 200;
    out.content_type = "text/event-stream";
    out.chunks = std::move(events);
    // Passes the reply's cut-off count to the server, which uses it to end the stream after that
    // many chunks.
    out.cut_after_chunks = r.cut_after_events;
    return out;
}

// Pages the models set by set_models in their stored order, using limit (default 20, kept within 1
// to 1000) and after_id as the cursor.
FakeResponse FakeAnthropic::list_models(const RecordedRequest& req) {
    if (req.header("x-api-key") != key_) {
        return FakeResponse::json(401, error_body("authentication_error", "invalid x-api-key").dump());
    }
    std::vector<std::pair<std::string, std::string>> models;
    {
        std::lock_guard lock(mu_);
        models = models_;
    }
    std::size_t limit = 20;
    if (auto l = req.query_param("limit"); !l.empty())
        limit = std::clamp<std::size_t>(std::stoul(l), 1, 1000);
    std::size_t start = 0;
    if (auto after = req.query_param("after_id"); !after.empty()) {
        auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.first == after; });
        // An unknown after_id starts past the end and so gives an empty page; a known one starts
        // at the next model.
        start = it == models.end() ? models.size() : static_cast<std::size_t>(it - models.begin()) + 1;
    }
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t i = start; i < models.size() && i < start + limit; ++i) {
        data.push_back({{"type", "model"},
                        {"id", models[i].first},
                        {"display_name", models[i].second},
                        {"created_at", "2025-01-01T00:00:00Z"}});
    }
    // For example, with three models and limit 2, the first page holds models 0 and 1 with
    // has_more true; with after_id set to the second model's id it holds only the third, and 2 + 2
    // < 3 is false.
    const bool has_more = start + limit < models.size();
    nlohmann::json page = {{"data", data},
                           {"has_more", has_more},
                           {"first_id", data.empty() ? nlohmann::json(nullptr) : data.front()["id"]},
                           {"last_id", data.empty() ? nlohmann::json(nullptr) : data.back()["id"]}};
    return FakeResponse::json(200, page.dump());
}

}  // namespace testsupport
