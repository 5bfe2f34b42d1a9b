// The OpenAI Chat Completions path: a streamed completion with a closing usage chunk, repair of a
// rejected output-token limit, and retries of transient failures.
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/errors.h"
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

// State of one streamed attempt. done becomes true only on the [DONE] sentinel, which call_openai
// needs to tell a complete stream from a cut one.
struct OpenAiStream {
    std::string text;
    std::string finish_reason;
    core::Json usage;
    bool done = false;
};

// Usage is read before the choices check, because the closing usage chunk carries an empty choices
// array and would otherwise be skipped. An error member that is not null aborts the stream. It
// uses the error's message when that is a string and the raw event otherwise.
void on_openai_event(OpenAiStream& s, const SseEvent& sse) {
    emit_heartbeat();
    if (core::utf8::trim(sse.data) == "[DONE]") {
        s.done = true;
        return;
    }
    const core::Json chunk = core::parse_json_or_discarded(sse.data);
    if (!chunk.is_object()) return;
    if (auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
        ProviderError::Details d;
        d.kind = "APIError";
        std::string message = sse.data;
        if (err->is_object() && err->contains("message") && (*err)["message"].is_string()) {
            message = (*err)["message"].get<std::string>();
        }
        throw ProviderError(message, std::move(d));
    }
    if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) s.usage = *u;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
    const auto& first = (*choices)[0];
    if (!first.is_object()) return;
    if (auto f = first.find("finish_reason"); f != first.end() && f->is_string())
        s.finish_reason = f->get<std::string>();
    if (auto d = first.find("delta"); d != first.end() && d->is_object()) {
        if (auto c = d->find("content"); c != d->end() && c->is_string()) s.text += c->get<std::string>();
    }
}

// Also tolerates a non-object argument, since prompt_tokens_details may be null or absent.
long long usage_int(const core::Json& usage, const char* key) {
    if (!usage.is_object()) return 0;
    auto it = usage.find(key);
    return it != usage.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

// Case-insensitive substring test. "Rate limit reached" matches "rate", and the "Connection error"
// thrown for a stream without [DONE] matches "connection".
bool transient_openai(std::string_view message) {
    const std::string lower = core::utf8::ascii_lower(message);
    for (std::string_view word :
         {"rate", "429", "503", "502", "timeout", "timed out", "connection", "overloaded"}) {
        if (contains(lower, word)) return true;
    }
    return false;
}

// Collects each run of decimal digits: "limit 16384, requested 32000" gives {16384, 32000}. A run
// that grows past 100,000,000,000, that is, one longer than twelve digits, is dropped whole rather
// than overflowing.
std::vector<long long> integers_in(std::string_view text) {
    std::vector<long long> out;
    for (std::size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        long long value = 0;
        bool overflow = false;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            if (value > 100'000'000'000LL) overflow = true;
            if (!overflow) value = value * 10 + (text[i] - '0');
            ++i;
        }
        if (!overflow) out.push_back(value);
    }
    return out;
}

}  // namespace

std::string messages::openai_rejected(const std::string& kind) {
    return "The OpenAI request was rejected (" + kind +
           "). This is usually a model-parameter mismatch (e.g. an unsupported temperature or token limit). "
           "Check "
           "the admin Errors panel for the exact API response and adjust the model or parameters.";
}

// Edits body in place and returns whether a retry is worth sending. The message must name one of
// the two limit parameters. Wording about an unsupported parameter renames max_completion_tokens
// to max_tokens, or drops max_tokens. Any other mention treats the limit as too large and lowers
// it.
bool repair_openai_output_tokens(core::Json& body, std::string_view error_message) {
    const std::string lower = core::utf8::ascii_lower(error_message);
    if (!contains(lower, "max_completion_tokens") && !contains(lower, "max_tokens")) return false;
    const bool has_completion = body.contains("max_completion_tokens");
    const bool has_plain = body.contains("max_tokens");
    if (contains(lower, "unsupported") || contains(lower, "unrecognized") || contains(lower, "unknown") ||
        contains(lower, "not supported")) {
        if (has_completion) {
            body["max_tokens"] = body["max_completion_tokens"];
            body.erase("max_completion_tokens");
            return true;
        }
        if (has_plain) {
            body.erase("max_tokens");  // let the model's default apply
            return true;
        }
        return false;
    }
    // max_completion_tokens wins when both keys exist, and a limit that is not an integer is left
    // alone.
    const char* key = has_completion ? "max_completion_tokens" : has_plain ? "max_tokens" : nullptr;
    if (!key || !body[key].is_number_integer()) return false;
    const long long current = body[key].get<long long>();
    long long best = -1;
    // Picks the largest number in the message that is at least MIN_USABLE_MAX_OUT and below the
    // current limit, and halves the limit when there is none. With current 32000, a message naming
    // 16384 gives 16384, and a message with no usable number gives 16000. A result under the
    // minimum returns false, so the caller stops repairing.
    for (long long n : integers_in(error_message)) {
        if (n >= MIN_USABLE_MAX_OUT && n < current && n > best) best = n;
    }
    const long long next = best >= 0 ? best : current / 2;
    if (next < MIN_USABLE_MAX_OUT) return false;
    body[key] = next;
    return true;
}

namespace detail {

std::string call_openai(const std::string& prompt, const std::string& model_name,
                        const CallOptions& options) {
    // The request body is kept across attempts and may be edited by the token repair. It is
    // re-serialised at the start of each attempt, so those edits are sent.
    OpenAiRequest request = build_openai_request(prompt, model_name, options.temperature,
                                                 options.cacheable_prefix, options.max_tokens);
    const std::string key = openai_api_key();
    log_prompt("openai:" + request.model,
               AGENT_SYSTEM_TEXT + "\n---\n" + join_prefix(options.cacheable_prefix, prompt), model_name);
    // include_usage asks for a closing chunk with token counts, which on_openai_event picks up.
    request.body["stream"] = true;
    request.body["stream_options"] = core::Json{{"include_usage", true}};

    Exchange exchange;
    exchange.url = openai_base_url() + "/v1/chat/completions";
    exchange.headers = {{"Authorization", "Bearer " + key}, {"Accept", "text/event-stream"}};
    exchange.read_timeout = std::chrono::seconds(600);
    exchange.secret = key;

    auto log = core::logger("llm");
    std::exception_ptr last_error;
    std::string last_kind = "APIError";
    std::string last_message;
    // check_cancelled sits outside the try, so a cancellation leaves the loop rather than being
    // retried.
    for (int attempt = 0; attempt < LLM_MAX_ATTEMPTS; ++attempt) {
        check_cancelled();
        try {
            exchange.body = core::compact_json(request.body);
            OpenAiStream stream;
            const auto started = core::clock().monotonic();
            post_sse(exchange, [&](const SseEvent& e) { on_openai_event(stream, e); });
            const long long latency_ms = elapsed_ms(started);
            // Flagged as a transport error. Its message contains "connection", so transient_openai
            // retries it.
            if (!stream.done) {
                ProviderError::Details d;
                d.kind = "APIConnectionError";
                d.transport = true;
                throw ProviderError("Connection error: stream interrupted before [DONE]", std::move(d));
            }
            std::string answer(core::utf8::trim(stream.text));
            if (stream.usage.is_object()) {
                const long long prompt_tokens = usage_int(stream.usage, "prompt_tokens");
                const long long completion_tokens = usage_int(stream.usage, "completion_tokens");
                long long cached = 0;
                if (auto d = stream.usage.find("prompt_tokens_details"); d != stream.usage.end()) {
                    cached = usage_int(*d, "cached_tokens");
                }
                // Cached prompt tokens are billed at half the flat input rate per million, and the
                // rest go through estimate_call_cost. For example, 10000 prompt tokens with 4000
                // cached price 6000 normally, plus 4000 / 1e6 × rate × 0.5.
                const double cost =
                    estimate_call_cost(request.model, prompt_tokens - cached, completion_tokens) +
                    static_cast<double>(cached) / 1e6 * flat_input_rate(request.model) * 0.5;
                record_token_usage(request.model, prompt_tokens, completion_tokens, cost, latency_ms);
            }
            // A length stop is only logged; the cut answer is still returned, without code-fence
            // stripping.
            if (stream.finish_reason == "length") {
                log->warn("[llm] openai answer from {} was cut at the output ceiling (finish_reason=length)",
                          request.model);
            }
            return answer;
        } catch (const std::exception& e) {
            last_error = std::current_exception();
            const auto* p = dynamic_cast<const ProviderError*>(&e);
            last_kind = p ? p->kind() : std::string("APIError");
            last_message = e.what();
            const bool more = attempt + 1 < LLM_MAX_ATTEMPTS;
            // A repaired token limit is retried at once, with no wait or slow notice, but it still
            // uses up an attempt.
            if (more && repair_openai_output_tokens(request.body, last_message)) {
                log->warn("[llm] openai rejected the output-token limit; retrying with an adjusted limit");
                continue;
            }
            if (more && transient_openai(last_message)) {
                // The wait doubles with each attempt: 1, 2 and 4 seconds after the first, second
                // and third failures.
                const double wait = static_cast<double>(1 << attempt);
                log->warn("[llm] openai attempt {} failed, retrying in {:.0f}s", attempt + 1, wait);
                send_slow_notice();
                wait_seconds(wait);
                continue;
            }
            // The failure is neither repairable nor transient, so retrying stops now.
            break;
        }
    }
    // The failure counts as a rejection when its message contains "400" anywhere or its kind is
    // BadRequestError. The last exception is attached as cause.
    const bool rejected = contains(last_message, "400") || last_kind == "BadRequestError";
    log->error("[llm] openai call failed: kind={} error={}", last_kind, core::utf8::cut(last_message, 300));
    fail_with_cause(
        rejected ? messages::openai_rejected(last_kind) : std::string(messages::OPENAI_UNAVAILABLE),
        last_error);
}

}  // namespace detail

}  // namespace llm
