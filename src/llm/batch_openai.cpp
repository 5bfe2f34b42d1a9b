// The OpenAI Files and Batch APIs: the requests uploaded as a JSON Lines file with purpose "batch",
// a batch created on it, retrieved until it ends, its output and error files read, or cancelled.
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "llm/batch_providers.h"
#include "llm/pricing.h"
#include "llm/provider_http.h"
#include "llm/providers.h"
#include "llm/requests.h"
#include "llm/settings.h"

namespace provider_batch::detail {

namespace {

constexpr const char* INPUT_FILE_NAME = "genealogy_batch_input.jsonl";
// Every input line and the batch creation request both use this one endpoint.
constexpr const char* ENDPOINT = "/v1/chat/completions";

std::shared_ptr<spdlog::logger> log() {
    return core::logger("batch");
}

// Uses a Bearer token; the content type and body are set by the caller, because the file upload
// needs a multipart type.
llm::detail::Exchange exchange(const std::string& path, const std::string& key, int timeout_seconds) {
    llm::detail::Exchange ex;
    ex.url = llm::openai_base_url() + path;
    ex.headers = {{"Authorization", "Bearer " + key}};
    ex.read_timeout = std::chrono::seconds(timeout_seconds);
    ex.secret = key;
    return ex;
}

core::Json parse_object(const std::string& body, const char* what) {
    core::Json j = core::parse_json_or_discarded(body);
    if (!j.is_object())
        throw std::runtime_error(std::string("OpenAI ") + what + " answer is not a JSON object");
    return j;
}

// Builds the JSON Lines input: one compact object per item, holding its custom_id, a POST to
// ENDPOINT and the body a direct OpenAI call would send. Each line ends in "\n", so two items give
// two lines and a trailing newline.
std::string input_lines(const std::vector<BatchItem>& items) {
    std::string out;
    for (const auto& item : items) {
        const llm::OpenAiRequest req = llm::build_openai_request(
            item.prompt, item.model_name, item.temperature, item.cacheable_prefix, item.max_tokens);
        out += core::compact_json(
            {{"custom_id", item.custom_id}, {"method", "POST"}, {"url", ENDPOINT}, {"body", req.body}});
        out += "\n";
        log()->info("[batch] queued {} ({}) for OpenAI as {}", item.agent, req.model, item.custom_id);
    }
    return out;
}

// A multipart/form-data body with the purpose field and the file.
std::string multipart(const std::string& boundary, const std::string& lines) {
    // Each part opens with "--" plus the boundary and CRLF, its headers end at an empty line, and
    // the closing boundary carries a trailing "--". The boundary must not occur inside `lines`.
    std::string body;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nbatch\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            INPUT_FILE_NAME + "\"\r\nContent-Type: application/jsonl\r\n\r\n";
    body += lines;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// One line of the output file.
BatchItemResult parse_output_line(const core::Json& line, const SubmittedRequests& requests) {
    BatchItemResult r;
    r.custom_id = text_of(line, "custom_id");
    // A non-null error member takes precedence over any response, and its JSON is cut to 300
    // characters.
    if (auto e = line.find("error"); e != line.end() && !e->is_null()) {
        r.error = "batch item errored: " + json_cut(*e, 300);
        return r;
    }
    const core::Json response = line.value("response", core::Json::object());
    // A missing status_code reads as 0, so only an explicit code of 400 or more fails here;
    // anything lower goes on to the body.
    const long long code = int_of(response, "status_code");
    const core::Json body = response.is_object() ? response.value("body", core::Json()) : core::Json();
    if (code >= 400) {
        r.error = "batch item HTTP " + std::to_string(code) + ": " + json_cut(body, 300);
        return r;
    }
    std::string content;
    std::string finish;
    if (auto choices = body.is_object() ? body.find("choices") : body.end();
        body.is_object() && choices != body.end() && choices->is_array() && !choices->empty()) {
        // Only the first choice is used. A body with no choices leaves content empty, which
        // take_answer_text turns into an error with finish_reason "unknown".
        const core::Json& first = (*choices)[0];
        content = text_of(first.value("message", core::Json::object()), "content");
        finish = text_of(first, "finish_reason");
    }
    if (!take_answer_text(r, content,
                          "batch item returned no text content (finish_reason=" +
                              core::utf8::quoted(finish.empty() ? std::string("unknown") : finish) + ")")) {
        return r;
    }
    r.model = text_of(body, "model");
    const core::Json usage = body.value("usage", core::Json::object());
    r.prompt_tokens = int_of(usage, "prompt_tokens");
    r.completion_tokens = int_of(usage, "completion_tokens");
    const long long cached =
        int_of(usage.value("prompt_tokens_details", core::Json::object()), "cached_tokens");
    const std::string priced = pricing_model(requests, r.custom_id, r.model);
    // prompt_tokens already includes the cached tokens, so the full price is taken on all of them
    // and half the flat input rate is given back for each cached one. With 10000 prompt tokens,
    // 8000 of them cached, at rate r per million, the refund is 8000*r*0.5/1e6 = 0.004r; max keeps
    // the total from going below zero before BATCH_DISCOUNT applies.
    const double full = llm::estimate_call_cost(priced, r.prompt_tokens, r.completion_tokens);
    const double discount = static_cast<double>(cached) * llm::flat_input_rate(priced) * 0.5 / 1e6;
    r.cost_usd = std::max(0.0, full - discount) * BATCH_DISCOUNT;
    return r;
}

// One line of the error file.
BatchItemResult parse_error_line(const core::Json& line) {
    BatchItemResult r;
    r.custom_id = text_of(line, "custom_id");
    // An error-file line without an error member is reported by its response instead, cut to 300
    // characters.
    core::Json what = line.value("error", core::Json());
    if (what.is_null()) what = line.value("response", core::Json());
    r.error = "batch item failed: " + json_cut(what, 300);
    return r;
}

// The lines of a result file; a failed download is logged and yields none.
std::vector<core::Json> file_lines(const std::string& batch_id, const std::string& file_id,
                                   const std::string& key) {
    // Catching the download failure here lets the other file's lines still be read; parse problems
    // only drop single lines.
    std::vector<core::Json> out;
    std::string body;
    try {
        body =
            llm::detail::send(exchange("/v1/files/" + file_id + "/content", key, LARGE_REQUEST_SECONDS), true)
                .body;
    } catch (const std::exception& e) {
        log()->warn("[batch] OpenAI batch {}: downloading file {} failed: {}", batch_id, file_id, e.what());
        return out;
    }
    for (std::string_view line : core::utf8::split_lines(body)) {
        if (core::utf8::trim(line).empty()) continue;
        core::Json j = core::parse_json_or_discarded(std::string(line));
        if (!j.is_object()) {
            log()->warn("[batch] OpenAI batch {}: skipped an unreadable line of file {}", batch_id, file_id);
            continue;
        }
        out.push_back(std::move(j));
    }
    return out;
}

// File ids must pass the same rule as request ids before they are put into a URL path.
bool legal_file_id(const std::string& id) {
    return is_legal_custom_id(id);
}

}  // namespace

// Makes two requests in order: it uploads the JSON Lines as a file, then creates a batch over that
// file id with a 24h completion window, and returns the batch id.
std::string openai_submit(const std::vector<BatchItem>& items) {
    const std::string key = llm::openai_api_key();
    const std::string lines = input_lines(items);
    core::Json file;
    try {
        llm::detail::Exchange ex = exchange("/v1/files", key, LARGE_REQUEST_SECONDS);
        // A fresh random boundary for each upload keeps it apart from the JSON text of the lines.
        const std::string boundary = "quillon-batch-" + core::random_hex(12);
        ex.content_type = "multipart/form-data; boundary=" + boundary;
        ex.body = multipart(boundary, lines);
        file = parse_object(llm::detail::send(ex).body, "file upload");
    } catch (const std::exception& e) {
        // A failure in either step becomes a BatchSubmitError with the cause nested; an answer
        // without an id fails with no nested cause.
        std::throw_with_nested(BatchSubmitError(std::string("OpenAI batch submit failed: ") + e.what()));
    }
    const std::string file_id = text_of(file, "id");
    if (file_id.empty()) throw BatchSubmitError("OpenAI file upload returned no id");

    core::Json batch;
    try {
        llm::detail::Exchange ex = exchange("/v1/batches", key, SMALL_REQUEST_SECONDS);
        ex.body = core::compact_json(
            {{"input_file_id", file_id}, {"endpoint", ENDPOINT}, {"completion_window", "24h"}});
        batch = parse_object(llm::detail::send(ex).body, "batch");
    } catch (const std::exception& e) {
        std::throw_with_nested(BatchSubmitError(std::string("OpenAI batch submit failed: ") + e.what()));
    }
    const std::string id = text_of(batch, "id");
    if (id.empty()) throw BatchSubmitError("OpenAI batch submit returned no batch id");
    log()->info("[batch] OpenAI batch {} submitted: {} item(s) in file {}, {}", id, items.size(), file_id,
                text_of(batch, "status"));
    return id;
}

// Reads the batch record and its total, completed and failed counts. Only the four terminal
// statuses set `ended` and lead to reading the files; any other status returns counts alone.
BatchStatus openai_poll(const std::string& batch_id, const SubmittedRequests& requests) {
    const std::string key = llm::openai_api_key();
    const core::Json batch = parse_object(
        llm::detail::send(exchange("/v1/batches/" + batch_id, key, SMALL_REQUEST_SECONDS), true).body,
        "batch");
    BatchStatus status;
    status.raw_status = text_of(batch, "status");
    const core::Json counts = batch.value("request_counts", core::Json::object());
    for (const char* name : {"total", "completed", "failed"}) status.counts[name] = int_of(counts, name);
    const std::string& s = status.raw_status;
    if (s != "failed" && s != "expired" && s != "cancelled" && s != "completed") return status;

    status.ended = true;
    const std::string output_id = text_of(batch, "output_file_id");
    const std::string error_id = text_of(batch, "error_file_id");
    // A terminal status other than "completed" with no output file, such as "expired" without an
    // output_file_id, ends with fatal_error and no results, even when an error file exists.
    if (s != "completed" && output_id.empty()) {
        status.fatal_error =
            "OpenAI batch " + batch_id + " finished as " + core::utf8::quoted(s) + " with no output";
        return status;
    }
    // The file ids become request paths.
    for (const auto& [file_id, is_output] : {std::pair{output_id, true}, std::pair{error_id, false}}) {
        if (file_id.empty()) continue;
        if (!legal_file_id(file_id)) {
            log()->warn("[batch] OpenAI batch {}: ignored a file id that is not an id", batch_id);
            continue;
        }
        for (const core::Json& line : file_lines(batch_id, file_id, key))
            status.results.push_back(is_output ? parse_output_line(line, requests) : parse_error_line(line));
    }
    std::size_t good = 0;
    for (const auto& r : status.results) good += r.ok() ? 1 : 0;
    log()->info("[batch] OpenAI batch {} ended {}: {} good result(s) of {}", batch_id, s, good,
                status.results.size());
    return status;
}

// Returns the status the provider reports after the cancel request; failures propagate unwrapped.
std::string openai_cancel(const std::string& batch_id) {
    const std::string key = llm::openai_api_key();
    llm::detail::Exchange ex = exchange("/v1/batches/" + batch_id + "/cancel", key, SMALL_REQUEST_SECONDS);
    return text_of(parse_object(llm::detail::send(ex).body, "cancel"), "status");
}

}  // namespace provider_batch::detail
