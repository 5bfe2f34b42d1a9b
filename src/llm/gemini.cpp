// The Google Gemini paths: streamGenerateContent read as server-sent events (content-policy blocks,
// partial answers, retries of every failure) and the one-shot generateContent with an inline file.
#include <array>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/hooks.h"
#include "llm/pricing.h"
#include "llm/provider_http.h"
#include "llm/providers.h"
#include "llm/requests.h"
#include "llm/settings.h"
#include "llm/text.h"
#include "llm/usage.h"

namespace llm {

namespace {

// Finish reasons that mean the model withheld its answer; call_gemini turns them into a
// content-policy error for the user. They are compared after reason_name, so entries must stay
// upper-case and carry no prefix.
constexpr std::array<std::string_view, 6> BLOCKING_FINISH_REASONS{
    "SPII", "SAFETY", "BLOCKED", "BLOCKLIST", "RECITATION", "PROHIBITED_CONTENT"};
// Finish reasons after which the text gathered so far is still returned, with a warning logged.
constexpr std::array<std::string_view, 3> PARTIAL_FINISH_REASONS{"OTHER", "MAX_TOKENS",
                                                                 "MALFORMED_FUNCTION_CALL"};
// Lower-case fragments that classify looks for in error messages. They are matched as substrings,
// so "timeout" also catches "read timeout".
constexpr std::array<std::string_view, 8> TRANSPORT_WORDS{
    "server disconnected", "connection reset", "connection aborted", "timed out", "timeout",
    "remotedisconnected",  "incompleteread",   "broken pipe"};

// Exact, case-sensitive membership test over one of the fixed lists above.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    for (auto item : list) {
        if (item == value) return true;
    }
    return false;
}

// "FinishReason.SAFETY" -> "SAFETY".
std::string reason_name(const std::string& reason) {
    // rfind keeps only the text after the last dot, and a value without a dot is used whole.
    // Upper-casing then makes "max_tokens" compare equal to "MAX_TOKENS".
    const auto dot = reason.rfind('.');
    return core::utf8::upper(dot == std::string::npos ? reason : reason.substr(dot + 1));
}

// The method is appended unencoded after the colon, so a caller can pass a query such as
// "?alt=sse" along with it.
std::string model_url(const std::string& model, const char* method) {
    // The model id goes into the path: encode it so no id can reach another endpoint.
    return gemini_base_url() + "/v1beta/models/" + core::url_encode(model) + ":" + method;
}

// The text parts of the first candidate (thought summaries excluded).
std::string candidate_text(const core::Json& response) {
    // Any missing or mistyped level (no candidates, an empty array, non-object content, no parts
    // array) yields an empty string rather than a throw. Only the first candidate is read, and
    // parts whose text is not a string are skipped.
    std::string out;
    auto candidates = response.find("candidates");
    if (candidates == response.end() || !candidates->is_array() || candidates->empty()) return out;
    const auto& first = (*candidates)[0];
    if (!first.is_object()) return out;
    auto content = first.find("content");
    if (content == first.end() || !content->is_object()) return out;
    auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array()) return out;
    for (const auto& part : *parts) {
        if (!part.is_object() || part.value("thought", false)) continue;
        if (auto t = part.find("text"); t != part.end() && t->is_string()) out += t->get<std::string>();
    }
    return out;
}

// Precondition: chunk holds an "error" member, because operator[] on a const JSON object is
// defined only for keys that exist. Status keeps its Details default and kind stays "APIError"
// unless the error object supplies an integer code or a string status. The whole raw event goes
// into the message.
ProviderError stream_error(const core::Json& chunk, const std::string& raw) {
    ProviderError::Details d;
    d.kind = "APIError";
    const auto& err = chunk["error"];
    if (err.is_object()) {
        if (auto c = err.find("code"); c != err.end() && c->is_number_integer()) d.status = c->get<int>();
        if (auto st = err.find("status"); st != err.end() && st->is_string()) d.kind = st->get<std::string>();
    }
    return ProviderError("Error code: " + std::to_string(d.status) + " - " + raw, std::move(d));
}

// State gathered over one streamed attempt. Text is appended chunk by chunk, while finish_reason,
// usage and prompt_feedback keep only the last value seen.
struct GeminiStream {
    std::string text;
    std::string finish_reason;
    core::Json usage;
    core::Json prompt_feedback;
};

// Handles one server-sent event. Data that is not a JSON object is ignored, and an error chunk
// aborts the stream by throwing. Otherwise the chunk's text is appended and its metadata recorded.
// The heartbeat runs first, so even ignored events keep the job alive, within emit_heartbeat's
// throttle.
void on_gemini_event(GeminiStream& s, const SseEvent& sse) {
    emit_heartbeat();
    const core::Json chunk = core::parse_json_or_discarded(sse.data);
    if (!chunk.is_object()) return;
    if (chunk.contains("error")) throw stream_error(chunk, sse.data);
    s.text += candidate_text(chunk);
    if (auto c = chunk.find("candidates");
        c != chunk.end() && c->is_array() && !c->empty() && (*c)[0].is_object()) {
        if (auto f = (*c)[0].find("finishReason"); f != (*c)[0].end() && f->is_string()) {
            s.finish_reason = f->get<std::string>();
        }
    }
    if (auto u = chunk.find("usageMetadata"); u != chunk.end() && u->is_object()) s.usage = *u;
    if (auto p = chunk.find("promptFeedback"); p != chunk.end() && p->is_object()) s.prompt_feedback = *p;
}

// Missing or non-integer counters read as 0, so partial usage metadata still gets recorded.
long long meta_int(const core::Json& usage, const char* key) {
    auto it = usage.find(key);
    return it != usage.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Turns an answer that is itself an error envelope into an overload failure. The answer is cut to
// 200 with core::utf8::cut to keep the message short.
ProviderError busy_error(const std::string& answer) {
    return ProviderError("Gemini busy response received: " + core::utf8::cut(answer, 200),
                         {.kind = OVERLOADED_KIND});
}

enum class GeminiClass { RETRYABLE, TRANSIENT, OTHER };

// The checks run in order: an error marker in the message wins, then a ProviderError flagged as
// transport, then a word scan of the ASCII-lower-cased message. For example, "Read timed out"
// becomes "read timed out", matches "timed out" and is TRANSIENT.
GeminiClass classify(const std::exception& e) {
    if (has_error_marker(e.what())) return GeminiClass::RETRYABLE;
    const auto* p = dynamic_cast<const ProviderError*>(&e);
    if (p && p->transport()) return GeminiClass::TRANSIENT;
    const std::string lower = core::utf8::ascii_lower(e.what());
    for (auto word : TRANSPORT_WORDS) {
        if (contains(lower, word)) return GeminiClass::TRANSIENT;
    }
    return GeminiClass::OTHER;
}

// Built once per call and reused by every attempt. The body is serialised here, so every attempt
// sends identical bytes. The read timeout is 180 seconds.
detail::Exchange gemini_exchange(const std::string& url, const std::string& key, core::Json body) {
    detail::Exchange ex;
    ex.url = url;
    // The key travels in a header, never in the address, so it cannot end up in a logged URL.
    ex.headers = {{"x-goog-api-key", key}};
    ex.body = core::compact_json(body);
    ex.read_timeout = std::chrono::seconds(180);
    ex.secret = key;
    return ex;
}

}  // namespace

namespace detail {

std::string call_gemini(const std::string& prompt, const std::string& model_name,
                        const CallOptions& options) {
    const std::string key = gemini_api_key();
    core::Json body{
        {"contents",
         core::Json::array({core::Json{
             {"role", "user"},
             {"parts",
              core::Json::array({core::Json{{"text", join_prefix(options.cacheable_prefix, prompt)}}})}}})}};
    // generationConfig is sent only when something sets it. Temperature 0.2 without a schema gives
    // {"temperature":0.2}, and a response schema also forces the JSON MIME type.
    core::Json config = core::Json::object();
    if (options.temperature) config["temperature"] = *options.temperature;
    if (options.response_schema) {
        config["responseMimeType"] = "application/json";
        config["responseSchema"] = *options.response_schema;
    }
    if (!config.empty()) body["generationConfig"] = std::move(config);
    const Exchange exchange =
        gemini_exchange(model_url(model_name, "streamGenerateContent?alt=sse"), key, std::move(body));

    auto log = core::logger("llm");
    // check_cancelled runs before the try, so a cancellation ends the loop instead of being
    // retried.
    for (int attempt = 0; attempt < LLM_MAX_ATTEMPTS; ++attempt) {
        check_cancelled();
        try {
            // Each attempt gets a fresh stream, so text from an interrupted attempt is never
            // joined to the next one.
            GeminiStream stream;
            const auto started = core::clock().monotonic();
            post_sse(exchange, [&](const SseEvent& e) { on_gemini_event(stream, e); });
            const long long latency_ms = elapsed_ms(started);

            const std::string answer(core::utf8::trim(stream.text));
            // This is checked before the finish reason, so an error envelope in the text is
            // retried as an overload even if the stream closed normally.
            if (is_error_envelope(answer)) throw busy_error(answer);
            const std::string reason = reason_name(stream.finish_reason);
            // Every exception thrown in this block, these content-policy errors included, lands in
            // the catch below and is retried while attempts remain.
            if (one_of(BLOCKING_FINISH_REASONS, reason)) {
                throw core::UserFacingError(
                    "Gemini blocked the response under its content policy (finish_reason=" + reason +
                    "). This usually means the supplied family data, notes, or research goal contained text "
                    "that "
                    "triggered Gemini's safety filter. Try removing unrelated personal commentary from notes "
                    "and "
                    "re-running.");
            }
            if (one_of(PARTIAL_FINISH_REASONS, reason)) {
                log->warn(
                    "[llm] gemini answer from {} ended early (finish_reason={}); returning the partial "
                    "answer",
                    model_name, reason);
            }
            // An empty answer is blamed on the prompt only when promptFeedback names a
            // blockReason. Otherwise it is treated as an interrupted stream and retried.
            if (answer.empty()) {
                std::string block;
                if (stream.prompt_feedback.is_object())
                    block = stream.prompt_feedback.value("blockReason", "");
                if (!block.empty()) {
                    throw core::UserFacingError(
                        "Gemini blocked the prompt under its content policy (block_reason=" +
                        reason_name(block) +
                        "). The supplied input contains text that triggered Gemini's safety filter; try "
                        "removing "
                        "unrelated personal commentary and re-running.");
                }
                throw ProviderError(
                    "Gemini returned an empty response with no text content \xE2\x80\x94 stream interrupted "
                    "mid-generation.",
                    {});
            }
            // Completion tokens are total minus prompt, floored at zero: promptTokenCount 1200 and
            // totalTokenCount 1500 give 300. Without usage metadata nothing is recorded.
            if (stream.usage.is_object()) {
                const long long prompt_tokens = meta_int(stream.usage, "promptTokenCount");
                const long long completion_tokens =
                    std::max(0LL, meta_int(stream.usage, "totalTokenCount") - prompt_tokens);
                record_token_usage(model_name, prompt_tokens, completion_tokens,
                                   estimate_call_cost(model_name, prompt_tokens, completion_tokens),
                                   latency_ms);
            }
            return strip_code_fences(answer);
        } catch (const std::exception& e) {
            const GeminiClass cls = classify(e);
            // Every failure is retried until the last attempt. The jittered backoff is capped at
            // CLAUDE_RETRY_HARD_CAP_SECONDS, and the user gets a slow notice only for retryable or
            // transient failures, not for unrecognised ones.
            if (attempt + 1 < LLM_MAX_ATTEMPTS) {
                double wait = full_jitter_backoff_seconds(attempt);
                if (wait > CLAUDE_RETRY_HARD_CAP_SECONDS) wait = CLAUDE_RETRY_HARD_CAP_SECONDS;
                log->warn("[llm] gemini attempt {} failed, retrying in {:.1f}s", attempt + 1, wait);
                if (cls != GeminiClass::OTHER) send_slow_notice();
                wait_seconds(wait);
                continue;
            }
            // On the final attempt the failure is logged with its kind, its status ("-" when zero
            // or not a ProviderError) and its class. It is then raised through fail_with_cause
            // with a message chosen by class and the original exception as cause.
            const auto* p = dynamic_cast<const ProviderError*>(&e);
            const char* label = cls == GeminiClass::RETRYABLE   ? "retryable"
                                : cls == GeminiClass::TRANSIENT ? "transient_transport"
                                                                : "unknown_unrecognized";
            log->error("[llm] gemini call failed: kind={} status={} class={} error={}",
                       p ? p->kind() : std::string("Exception"),
                       p && p->status() ? std::to_string(p->status()) : "-", label,
                       core::utf8::cut(e.what(), 300));
            const char* message = cls == GeminiClass::RETRYABLE   ? messages::GEMINI_RETRYABLE
                                  : cls == GeminiClass::TRANSIENT ? messages::GEMINI_TRANSIENT
                                                                  : messages::GENERIC_FAILURE;
            fail_with_cause(message, std::current_exception());
        }
    }
    throw core::UserFacingError(messages::GENERIC_FAILURE);
}

// One-shot generateContent. The prompt is the first part, and the file follows as base64 inline
// data with the given MIME type. No generation config or cacheable prefix is sent.
std::string call_gemini_with_file(const std::string& prompt, std::string_view file_bytes,
                                  const std::string& mime_type, const std::string& model_name) {
    const std::string key = gemini_api_key();
    core::Json parts = core::Json::array(
        {core::Json{{"text", prompt}},
         core::Json{{"inlineData",
                     core::Json{{"mimeType", mime_type}, {"data", core::base64_encode(file_bytes)}}}}});
    core::Json body{
        {"contents", core::Json::array({core::Json{{"role", "user"}, {"parts", std::move(parts)}}})}};
    const Exchange exchange = gemini_exchange(model_url(model_name, "generateContent"), key, std::move(body));

    auto log = core::logger("llm");
    // The loop has no bound of its own; the catch rethrows once FILE_CALL_MAX_ATTEMPTS is reached.
    // No cancellation check runs between attempts.
    for (int attempt = 0;; ++attempt) {
        try {
            const auto started = core::clock().monotonic();
            const core::HttpClientResponse res = send(exchange);
            const long long latency_ms = elapsed_ms(started);
            const core::Json response = core::parse_json_or_discarded(res.body);
            // A body that does not parse to a JSON object throws and is retried like any other
            // failure.
            if (!response.is_object()) {
                throw ProviderError("Gemini returned a response that is not JSON", ProviderError::Details{});
            }
            std::string answer(core::utf8::trim(candidate_text(response)));
            if (is_error_envelope(answer)) throw busy_error(answer);
            if (auto u = response.find("usageMetadata"); u != response.end() && u->is_object()) {
                const long long prompt_tokens = meta_int(*u, "promptTokenCount");
                // Completion tokens are totalTokenCount minus promptTokenCount.
                const long long completion_tokens = meta_int(*u, "totalTokenCount") - prompt_tokens;
                record_token_usage(model_name, prompt_tokens, completion_tokens,
                                   estimate_call_cost(model_name, prompt_tokens, completion_tokens),
                                   latency_ms);
            }
            // Returned trimmed but without code-fence stripping, and an empty answer is returned
            // as it is.
            return answer;
        } catch (const std::exception& e) {
            // The last attempt logs the failure and rethrows the original exception unchanged.
            if (attempt + 1 >= FILE_CALL_MAX_ATTEMPTS) {
                log->error("[llm] gemini document call failed: {}", core::utf8::cut(e.what(), 300));
                throw;
            }
            // An error marker makes the wait grow linearly, 5, 10 and 15 seconds after attempts 1,
            // 2 and 3. Any other failure waits a flat 5 seconds.
            const double wait = has_error_marker(e.what()) ? 5.0 * (attempt + 1) : 5.0;
            log->warn("[llm] gemini document attempt {} failed, retrying in {:.0f}s", attempt + 1, wait);
            wait_seconds(wait);
        }
    }
}

}  // namespace detail

}  // namespace llm
