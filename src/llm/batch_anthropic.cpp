// The Anthropic Message Batches API: create, retrieve, results (JSON Lines) and cancel.
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "llm/batch_providers.h"
#include "llm/pricing.h"
#include "llm/provider_http.h"
#include "llm/providers.h"
#include "llm/requests.h"
#include "llm/settings.h"

namespace provider_batch::detail {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return core::logger("batch");
}

// Builds the request that all batch calls share: the base URL joined with `path`, the key in the
// x-api-key header, a fixed anthropic-version header, and a read time-out in seconds. Callers add
// a body when one is needed.
llm::detail::Exchange exchange(const std::string& path, const std::string& key, int timeout_seconds) {
    llm::detail::Exchange ex;
    ex.url = llm::anthropic_base_url() + path;
    ex.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Accept", "application/json"}};
    ex.read_timeout = std::chrono::seconds(timeout_seconds);
    ex.secret = key;
    return ex;
}

// A body that fails to parse is not an object either, so both cases throw a runtime_error that
// names `what`, for example "Anthropic cancel answer is not a JSON object".
core::Json parse_object(const std::string& body, const char* what) {
    core::Json j = core::parse_json_or_discarded(body);
    if (!j.is_object())
        throw std::runtime_error(std::string("Anthropic ") + what + " answer is not a JSON object");
    return j;
}

// The error text of an entry that did not succeed: the innermost error's type, else its message,
// else the result type.
std::string item_error(const core::Json& result, const std::string& type) {
    core::Json error = result.is_object() ? result.value("error", core::Json()) : core::Json();
    // One level of nesting is unwrapped: {"type":"error","error":{"type":"invalid_request_error"}}
    // gives "batch item errored: invalid_request_error", while an entry with no error object, such
    // as an expired one, gives "batch item expired: expired".
    if (error.is_object() && error.contains("error") && error["error"].is_object()) error = error["error"];
    std::string detail = text_of(error, "type");
    if (detail.empty()) detail = text_of(error, "message");
    if (detail.empty()) detail = type;
    return "batch item " + type + ": " + detail;
}

// Turns one results line into a result keyed by its custom_id. Anything other than "succeeded"
// becomes an error, and an absent type reads as "unknown". Otherwise the text is joined, checked
// by take_answer_text, and the usage is turned into token counts and a cost.
BatchItemResult parse_entry(const core::Json& entry, const SubmittedRequests& requests) {
    BatchItemResult r;
    r.custom_id = text_of(entry, "custom_id");
    const core::Json result = entry.value("result", core::Json::object());
    const std::string type = text_of(result, "type");
    if (type != "succeeded") {
        r.error = item_error(result, type.empty() ? std::string("unknown") : type);
        return r;
    }
    const core::Json message = result.value("message", core::Json::object());
    std::string text;
    if (auto c = message.find("content"); c != message.end() && c->is_array()) {
        // Only blocks of type "text" are concatenated, in order. An answer made only of other
        // blocks reaches take_answer_text as empty.
        for (const auto& block : *c) {
            if (text_of(block, "type") == "text") text += text_of(block, "text");
        }
    }
    const std::string stop = text_of(message, "stop_reason");
    // On false, the result already holds the error and model, tokens and cost stay unset; with no
    // stop reason the text reads "(stop_reason=None)".
    if (!take_answer_text(r, text,
                          "batch item returned no text content (stop_reason=" +
                              (stop.empty() ? std::string("None") : core::utf8::quoted(stop)) + ")")) {
        return r;
    }
    r.model = text_of(message, "model");
    const core::Json usage = message.value("usage", core::Json::object());
    const long long input = int_of(usage, "input_tokens");
    const long long output = int_of(usage, "output_tokens");
    const long long cache_read = int_of(usage, "cache_read_input_tokens");
    const long long cache_write = int_of(usage, "cache_creation_input_tokens");
    // Cached tokens in both directions count as prompt tokens: input 1000, cache_read 9000 and
    // cache_write 500 give prompt_tokens 10500.
    r.prompt_tokens = input + cache_read + cache_write;
    r.completion_tokens = output;
    const std::string priced = pricing_model(requests, r.custom_id, r.model);
    const double rate = llm::flat_input_rate(priced);
    // Only uncached input and output go through estimate_call_cost. Cache writes are added at
    // twice the flat input rate per million and reads at a tenth of it, then the sum is scaled by
    // BATCH_DISCOUNT; with rate r the numbers above add 0.001r + 0.0009r = 0.0019r.
    r.cost_usd = (llm::estimate_call_cost(priced, input, output) +
                  static_cast<double>(cache_write) / 1e6 * rate * 2.0 +
                  static_cast<double>(cache_read) / 1e6 * rate * 0.1) *
                 BATCH_DISCOUNT;
    return r;
}

std::string wrap_failure(const std::exception& e) {
    return std::string("Anthropic batch submit failed: ") + e.what();
}

}  // namespace

// Sends every item in one POST and returns the batch id. Each request is built as a direct Claude
// call would be and tagged with the item's custom_id, so that its result line can be matched back
// to it.
std::string anthropic_submit(const std::vector<BatchItem>& items) {
    const std::string key = llm::anthropic_api_key();
    core::Json requests = core::Json::array();
    for (const auto& item : items) {
        const llm::ClaudeRequest req =
            llm::build_claude_request(item.prompt, item.model_name, item.temperature, item.cacheable_prefix,
                                      item.max_tokens, item.prefix_cache_reusable);
        requests.push_back({{"custom_id", item.custom_id}, {"params", req.body}});
        log()->info("[batch] queued {} ({}) for Anthropic as {}", item.agent, req.model, item.custom_id);
    }
    llm::detail::Exchange ex = exchange("/v1/messages/batches", key, LARGE_REQUEST_SECONDS);
    ex.body = core::compact_json(core::Json{{"requests", std::move(requests)}});
    core::Json batch;
    // Transport and parse failures both surface as BatchSubmitError, with the original exception
    // nested as the cause; an answer without an id fails with no nested cause.
    try {
        batch = parse_object(llm::detail::send(ex).body, "batch");
    } catch (const std::exception& e) {
        std::throw_with_nested(BatchSubmitError(wrap_failure(e)));
    }
    const std::string id = text_of(batch, "id");
    if (id.empty()) throw BatchSubmitError("Anthropic batch submit returned no batch id");
    log()->info("[batch] Anthropic batch {} submitted: {} item(s), {}", id, items.size(),
                text_of(batch, "processing_status"));
    return id;
}

// The batch record and its counts are always read. Only a processing_status of "ended" sets
// `ended` and fetches the results, so any other status returns counts and no results.
BatchStatus anthropic_poll(const std::string& batch_id, const SubmittedRequests& requests) {
    const std::string key = llm::anthropic_api_key();
    const core::Json batch = parse_object(
        llm::detail::send(exchange("/v1/messages/batches/" + batch_id, key, SMALL_REQUEST_SECONDS), true)
            .body,
        "batch");
    BatchStatus status;
    status.raw_status = text_of(batch, "processing_status");
    const core::Json counts = batch.value("request_counts", core::Json::object());
    // Each of the five counts is always set, as 0 when the answer omits it.
    for (const char* name : {"processing", "succeeded", "errored", "canceled", "expired"})
        status.counts[name] = int_of(counts, name);
    if (status.raw_status != "ended") return status;

    status.ended = true;
    const std::string body =
        llm::detail::send(
            exchange("/v1/messages/batches/" + batch_id + "/results", key, LARGE_REQUEST_SECONDS), true)
            .body;
    // The results are JSON Lines: blank lines are skipped, and a line that is not an object is
    // logged and dropped rather than failing the whole poll.
    for (std::string_view line : core::utf8::split_lines(body)) {
        if (core::utf8::trim(line).empty()) continue;
        const core::Json entry = core::parse_json_or_discarded(std::string(line));
        if (!entry.is_object()) {
            log()->warn("[batch] Anthropic batch {}: skipped an unreadable result line", batch_id);
            continue;
        }
        status.results.push_back(parse_entry(entry, requests));
    }
    std::size_t good = 0;
    for (const auto& r : status.results) good += r.ok() ? 1 : 0;
    log()->info("[batch] Anthropic batch {} ended: {} good result(s) of {}", batch_id, good,
                status.results.size());
    return status;
}

// Returns the processing_status reported after the cancel request. Unlike submit, failures
// propagate unwrapped.
std::string anthropic_cancel(const std::string& batch_id) {
    const std::string key = llm::anthropic_api_key();
    llm::detail::Exchange ex =
        exchange("/v1/messages/batches/" + batch_id + "/cancel", key, SMALL_REQUEST_SECONDS);
    return text_of(parse_object(llm::detail::send(ex).body, "cancel"), "processing_status");
}

}  // namespace provider_batch::detail
