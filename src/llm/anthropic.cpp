// The Anthropic Messages path: streamed events, a process-wide limit on concurrent streams,
// retries with Retry-After or full-jitter back-off, and cache-aware cost.
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "core/random.h"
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

// Streams a prompt to the Anthropic Messages endpoint and turns the server-sent events into one
// trimmed answer, counting tokens and cost. Each attempt of call_anthropic holds a slot from one
// shared SlotPool only while the stream runs, so time spent waiting between retries never holds a
// slot. on_claude_event folds each event into a ClaudeStream, and then the attempt checks that the
// stream finished and has text. Failures go through classify, which picks a retry with a wait or a
// final UserFacingError that carries the cause nested inside it.
class SlotPool {
  public:
    // A limit of zero is raised to one, so at least one caller can always proceed.
    explicit SlotPool(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

    void acquire() {
        std::unique_lock lock(mu_);
        ++waiting_;
        // waiting_ counts only callers blocked here, which is what stats reports.
        cv_.wait(lock, [&] { return in_use_ < limit_; });
        --waiting_;
        ++in_use_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            --in_use_;
        }
        // Notifies after unlocking so woken waiters do not block straight away on mu_.
        cv_.notify_all();
    }
    // Lowering the limit does not stop streams already running, so in_use_ may stay above limit_
    // until enough releases bring it below.
    void set_limit(std::size_t limit) {
        {
            std::lock_guard lock(mu_);
            limit_ = limit < 1 ? 1 : limit;
        }
        // Wakes every waiter because a raised limit may admit several at once.
        cv_.notify_all();
    }
    ClaudeSlotStats stats() {
        std::lock_guard lock(mu_);
        return ClaudeSlotStats{limit_, in_use_, waiting_};
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t limit_;
    std::size_t in_use_ = 0;
    std::size_t waiting_ = 0;
};

// The pool is built on first use, so the configured maximum is read once and later changes go
// through set_claude_concurrency_limit.
SlotPool& claude_slots() {
    static SlotPool pool(claude_max_concurrent_requests());
    return pool;
}

// Ties one slot to a scope: acquire blocks in the constructor and release runs in the destructor,
// also during unwinding when the stream throws.
class SlotGuard {
  public:
    SlotGuard() { claude_slots().acquire(); }
    ~SlotGuard() { claude_slots().release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

// What the event stream told us.
struct ClaudeStream {
    struct Block {
        std::string type;
        std::string text;
    };
    std::vector<Block> blocks;
    std::string stop_reason;
    long long input_tokens = 0;
    long long output_tokens = 0;
    long long cache_read_tokens = 0;
    long long cache_write_tokens = 0;
    // Set only by message_stop; without it the caller treats the stream as cut off.
    bool stopped = false;

    // A missing or negative index maps to block 0, and the vector grows to fit. For example, index
    // 2 on an empty vector adds three empty blocks.
    Block& block(const core::Json& event) {
        const auto index = event.value("index", 0);
        const std::size_t i = index < 0 ? 0 : static_cast<std::size_t>(index);
        if (blocks.size() <= i) blocks.resize(i + 1);
        return blocks[i];
    }

    // Only integer fields overwrite, so a later message_delta usage that carries just
    // output_tokens keeps the input and cache counts from message_start.
    void read_usage(const core::Json& usage) {
        if (!usage.is_object()) return;
        auto read = [&](const char* key, long long& into) {
            if (auto it = usage.find(key); it != usage.end() && it->is_number_integer())
                into = it->get<long long>();
        };
        read("input_tokens", input_tokens);
        read("output_tokens", output_tokens);
        read("cache_read_input_tokens", cache_read_tokens);
        read("cache_creation_input_tokens", cache_write_tokens);
    }

    // Joins text blocks in index order and skips other block types.
    std::string text() const {
        std::string out;
        for (const auto& b : blocks) {
            if (b.type == "text") out += b.text;
        }
        return out;
    }
};

void on_claude_event(ClaudeStream& s, const SseEvent& sse) {
    // Sent before parsing, so even unreadable events count as signs of life.
    emit_heartbeat();
    const core::Json event = core::parse_json_or_discarded(sse.data);
    if (!event.is_object()) return;
    // The JSON type field wins, and the SSE event name is used only when it is absent.
    const std::string type = event.value("type", sse.event);
    if (type == "message_start") {
        if (auto it = event.find("message"); it != event.end() && it->is_object()) {
            if (auto u = it->find("usage"); u != it->end()) s.read_usage(*u);
        }
    } else if (type == "content_block_start") {
        auto& b = s.block(event);
        if (auto cb = event.find("content_block"); cb != event.end() && cb->is_object()) {
            b.type = cb->value("type", "");
            if (auto t = cb->find("text"); t != cb->end() && t->is_string()) b.text = t->get<std::string>();
        }
    } else if (type == "content_block_delta") {
        auto& b = s.block(event);
        if (auto d = event.find("delta");
            d != event.end() && d->is_object() && d->value("type", "") == "text_delta") {
            // A delta that arrives with no content_block_start still counts as text.
            if (b.type.empty()) b.type = "text";
            b.text += d->value("text", "");
        }
    } else if (type == "message_delta") {
        if (auto d = event.find("delta"); d != event.end() && d->is_object()) {
            if (auto r = d->find("stop_reason"); r != d->end() && r->is_string())
                s.stop_reason = r->get<std::string>();
        }
        if (auto u = event.find("usage"); u != event.end()) s.read_usage(*u);
    } else if (type == "message_stop") {
        s.stopped = true;
    } else if (type == "error") {
        ProviderError::Details d;
        d.kind = "APIStatusError";
        if (auto e = event.find("error"); e != event.end() && e->is_object())
            d.kind = e->value("type", d.kind);
        // Thrown from inside the post_sse callback, so it ends the current attempt and reaches the
        // retry handler.
        throw ProviderError(sse.data, std::move(d));
    }
}

enum class ClaudeClass { RATE_LIMITED, OVERLOADED, TRANSIENT, RETRYABLE, OTHER };

const char* class_label(ClaudeClass c) {
    switch (c) {
        case ClaudeClass::RATE_LIMITED:
            return "rate_limited";
        case ClaudeClass::OVERLOADED:
            return "overloaded_5xx";
        case ClaudeClass::TRANSIENT:
            return "transient_transport";
        case ClaudeClass::RETRYABLE:
            return "substring_retryable";
        case ClaudeClass::OTHER:
            return "unknown_unrecognized";
    }
    return "unknown_unrecognized";
}

const char* class_message(ClaudeClass c) {
    switch (c) {
        case ClaudeClass::RATE_LIMITED:
            return messages::CLAUDE_RATE_LIMITED;
        case ClaudeClass::OVERLOADED:
            return messages::CLAUDE_OVERLOADED;
        case ClaudeClass::TRANSIENT:
            return messages::CLAUDE_TRANSIENT;
        case ClaudeClass::RETRYABLE:
            return messages::CLAUDE_RETRYABLE;
        case ClaudeClass::OTHER:
            return messages::GENERIC_FAILURE;
    }
    return messages::GENERIC_FAILURE;
}

// Status checks come first, so a 429 or 5xx is never classed by its message text. Errors of other
// types go only through the marker check.
ClaudeClass classify(const std::exception& e) {
    if (const auto* p = dynamic_cast<const ProviderError*>(&e)) {
        if (p->status() == 429) return ClaudeClass::RATE_LIMITED;
        if (p->status() >= 500) return ClaudeClass::OVERLOADED;
        if (p->transport()) return ClaudeClass::TRANSIENT;
    }
    return has_error_marker(e.what()) ? ClaudeClass::RETRYABLE : ClaudeClass::OTHER;
}

void log_rate_limits(const core::HttpClientResponse& res) {
    static constexpr const char* names[] = {
        "anthropic-ratelimit-requests-remaining", "anthropic-ratelimit-tokens-remaining",
        "anthropic-ratelimit-requests-reset", "anthropic-ratelimit-tokens-reset"};
    std::string line;
    for (const char* name : names) {
        const std::string v = res.header(name);
        if (v.empty()) continue;
        // The pointer offset drops the shared prefix, so anthropic-ratelimit-tokens-remaining is
        // logged as tokens-remaining=value.
        line += std::string(line.empty() ? "" : " ") +
                (name + std::string_view("anthropic-ratelimit-").size()) + "=" + v;
    }
    if (!line.empty()) core::logger("llm")->info("[llm] anthropic rate limits: {}", line);
}

void log_cache_audit(const std::string& model, const CallOptions& options, const ClaudeStream& s) {
    // Audits only calls that sent a non-blank cacheable prefix. A hit is reported over a write
    // when both counts are positive.
    if (!options.cacheable_prefix || is_blank(*options.cacheable_prefix)) return;
    auto log = core::logger("llm");
    if (s.cache_read_tokens > 0) {
        log->info("[llm] claude prompt cache hit: {} cached tokens read ({})", s.cache_read_tokens, model);
    } else if (s.cache_write_tokens > 0) {
        log->info("[llm] claude prompt cache primed: {} tokens written for the next call ({})",
                  s.cache_write_tokens, model);
    } else {
        log->info("[llm] claude prompt cache miss: prefix ~{} tokens, model minimum {} ({})",
                  estimated_prefix_tokens(*options.cacheable_prefix), cache_min_tokens(model), model);
    }
}

}  // namespace

ClaudeSlotStats claude_slot_stats() {
    return claude_slots().stats();
}
void set_claude_concurrency_limit(std::size_t limit) {
    claude_slots().set_limit(limit);
}

// The cap starts at 2 s and doubles per attempt until it reaches the hard cap. Attempt 0 gives 2
// s, and attempt 2 gives 8 s when the hard cap is above 8. The wait is a random number of whole
// milliseconds drawn from zero up to the cap.
double full_jitter_backoff_seconds(int attempt) {
    double cap = 2.0;
    for (int i = 0; i < attempt && cap < CLAUDE_RETRY_HARD_CAP_SECONDS; ++i) cap *= 2.0;
    if (cap > CLAUDE_RETRY_HARD_CAP_SECONDS) cap = CLAUDE_RETRY_HARD_CAP_SECONDS;
    const auto cap_ms = static_cast<std::uint64_t>(cap * 1000.0);
    return static_cast<double>(core::random_below(cap_ms + 1)) / 1000.0;
}

namespace detail {

// Rethrowing puts the cause in flight so throw_with_nested can attach it under the user-facing
// message.
[[noreturn]] void fail_with_cause(const std::string& message, std::exception_ptr cause) {
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(core::UserFacingError(message));
    }
}

std::string call_anthropic(const std::string& prompt, const std::string& model_name,
                           const CallOptions& options) {
    ClaudeRequest request =
        build_claude_request(prompt, model_name, options.temperature, options.cacheable_prefix,
                             options.max_tokens, options.prefix_cache_reusable);
    const std::string key = anthropic_api_key();
    request.body["stream"] = true;

    Exchange exchange;
    exchange.url = anthropic_base_url() + "/v1/messages";
    exchange.headers = {
        {"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Accept", "text/event-stream"}};
    exchange.body = core::compact_json(request.body);
    exchange.read_timeout = std::chrono::seconds(180);
    exchange.secret = key;

    auto log = core::logger("llm");
    for (int attempt = 0; attempt < LLM_MAX_ATTEMPTS; ++attempt) {
        check_cancelled();
        try {
            ClaudeStream stream;
            core::HttpClientResponse res;
            long long latency_ms = 0;
            {
                SlotGuard slot;
                // The clock starts after the slot is acquired, so latency leaves out the time
                // spent queued for a slot.
                const auto started = core::clock().monotonic();
                res = post_sse(exchange, [&](const SseEvent& e) { on_claude_event(stream, e); });
                latency_ms = elapsed_ms(started);
            }
            log_rate_limits(res);
            // A stream that ends without message_stop is marked as a transport error, and that
            // flag is what lets classify treat it as transient and retry it.
            if (!stream.stopped) {
                ProviderError::Details d;
                d.kind = "APIConnectionError";
                d.transport = true;
                throw ProviderError("Claude stream interrupted: connection closed before message_stop",
                                    std::move(d));
            }
            // Whitespace-only output counts as empty and fails the attempt, which reports the stop
            // reason or None.
            const std::string answer(core::utf8::trim(stream.text()));
            if (answer.empty()) {
                throw ProviderError(
                    "Claude stream returned no text content (stop_reason=" +
                        (stream.stop_reason.empty() ? std::string("None") : stream.stop_reason) + ")",
                    {});
            }
            if (is_error_envelope(answer)) {
                throw ProviderError("Claude busy response received: " + core::utf8::cut(answer, 200),
                                    {.kind = OVERLOADED_KIND});
            }
            // Cache writes are priced at twice the flat input rate and cache reads at one tenth of
            // it. For example, 500,000 written tokens at a rate of 3.0 add 0.5 × 3.0 × 2 = 3.0.
            const double rate = flat_input_rate(request.model);
            const double cost = estimate_call_cost(request.model, stream.input_tokens, stream.output_tokens) +
                                static_cast<double>(stream.cache_write_tokens) / 1e6 * rate * 2.0 +
                                static_cast<double>(stream.cache_read_tokens) / 1e6 * rate * 0.1;
            // Recorded input includes cached reads and writes, so the usage totals show the full
            // prompt size.
            record_token_usage(request.model,
                               stream.input_tokens + stream.cache_read_tokens + stream.cache_write_tokens,
                               stream.output_tokens, cost, latency_ms);
            log_cache_audit(request.model, options, stream);
            return answer;
        } catch (const std::exception& e) {
            const ClaudeClass cls = classify(e);
            // OTHER fails at once, and every other class is retried until the last attempt, which
            // always fails.
            const bool retry = cls != ClaudeClass::OTHER && attempt + 1 < LLM_MAX_ATTEMPTS;
            if (retry) {
                const auto* p = dynamic_cast<const ProviderError*>(&e);
                // A server Retry-After value wins over jitter. Either value is then cut to the
                // hard cap.
                double wait =
                    p && p->retry_after() ? *p->retry_after() : full_jitter_backoff_seconds(attempt);
                if (wait > CLAUDE_RETRY_HARD_CAP_SECONDS) wait = CLAUDE_RETRY_HARD_CAP_SECONDS;
                log->warn("[llm] claude attempt {} failed ({}), retrying in {:.1f}s", attempt + 1,
                          class_label(cls), wait);
                send_slow_notice();
                wait_seconds(wait);
                continue;
            }
            const auto* p = dynamic_cast<const ProviderError*>(&e);
            log->error("[llm] claude call failed: kind={} status={} class={} error={}",
                       p ? p->kind() : std::string("Exception"),
                       p && p->status() ? std::to_string(p->status()) : "-", class_label(cls),
                       core::utf8::cut(e.what(), 300));
            // Only the class message reaches the user, and the original exception stays nested for
            // callers that unwrap it.
            fail_with_cause(class_message(cls), std::current_exception());
        }
    }
    // Every attempt either returns, continues or throws; the loop cannot end here.
    throw core::UserFacingError(messages::GENERIC_FAILURE);
}

}  // namespace detail

}  // namespace llm
