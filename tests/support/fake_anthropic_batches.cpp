// The Message Batches half of the Anthropic fake.
#include <algorithm>
#include <regex>

#include "support/fake_anthropic.h"

namespace testsupport {

namespace {

// Same envelope as the one the message handler uses: outer type error, with kind and text nested
// under error.
nlohmann::json error_body(const std::string& type, const std::string& message) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

FakeResponse error(int status, const std::string& type, const std::string& message) {
    return FakeResponse::json(status, error_body(type, message).dump());
}

// A scripted status failure: 529 is reported as overloaded_error and any other status as
// api_error.
FakeResponse status_failure(int status) {
    return error(status, status == 529 ? "overloaded_error" : "api_error", "Internal server error");
}

// The Messages API's own checks on one request's params.
std::string params_problem(const nlohmann::json& params) {
    if (!params.is_object()) return "params must be an object";
    for (const char* key : {"model", "messages", "max_tokens"}) {
        if (!params.contains(key)) return std::string(key) + ": Field required";
    }
    if (params.contains("stream")) return "stream: streaming is not supported in batches";
    return "";
}

}  // namespace

// The script supplies the create failure, the number of in-progress polls for new batches, and
// queues of statuses that later polls and results requests use up.
void FakeAnthropic::set_batch_script(AnthropicBatchScript script) {
    std::lock_guard lock(mu_);
    batch_script_ = std::move(script);
}

// The decider picks each item's outcome from its custom_id and params when a batch finishes;
// without one, items keep the default item's outcome.
void FakeAnthropic::batch_items(
    std::function<AnthropicBatchItem(const std::string&, const nlohmann::json&)> decide) {
    std::lock_guard lock(mu_);
    batch_decide_ = std::move(decide);
}

// Seeds a batch directly, without validation, taking ids from the same counter as create_batch so
// that ids never repeat.
std::string FakeAnthropic::add_batch(std::vector<nlohmann::json> requests, int in_progress_polls) {
    std::lock_guard lock(mu_);
    AnthropicBatch b;
    b.id = "msgbatch_fake" + std::to_string(++batch_serial_);
    b.requests = std::move(requests);
    b.in_progress_polls = in_progress_polls;
    batches_.push_back(b);
    return b.id;
}

// With zero in-progress polls, the next poll of this id finishes the batch, since the poll count
// then exceeds zero.
void FakeAnthropic::end_batch(const std::string& id) {
    std::lock_guard lock(mu_);
    for (auto& b : batches_) {
        if (b.id == id) b.in_progress_polls = 0;
    }
}

// Returns a copy taken under the lock, so it holds still while handlers keep changing the live
// list.
std::vector<AnthropicBatch> FakeAnthropic::batches() const {
    std::lock_guard lock(mu_);
    return batches_;
}

std::vector<std::string> FakeAnthropic::cancelled_batches() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

// Matches the batches prefix, which includes the bare list path as well as single batches, results
// and cancel.
std::vector<RecordedRequest> FakeAnthropic::batch_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
        if (r.path.rfind("/v1/messages/batches", 0) == 0) out.push_back(r);
    }
    return out;
}

// Uses the same rule as answer_message, including repeating the last reply, so batch successes
// draw from the same queue as direct message calls. It skips the hold wait and the in-flight and
// serial counters.
AnthropicReply FakeAnthropic::next_reply(const RecordedRequest& req) {
    std::function<AnthropicReply(const RecordedRequest&)> responder;
    {
        std::lock_guard lock(mu_);
        responder = responder_;
        if (!responder) {
            AnthropicReply r = replies_[std::min(next_, replies_.size() - 1)];
            if (next_ < replies_.size()) ++next_;
            return r;
        }
    }
    return responder(req);
}

// Until the batch ends, processing counts all of its requests. Once it ends, processing drops to
// zero and the counts recorded by finish_batch replace the zeros.
nlohmann::json FakeAnthropic::batch_json(const AnthropicBatch& b) const {
    const bool ended = b.processing_status == "ended";
    nlohmann::json counts = {{"processing", ended ? 0 : static_cast<long long>(b.requests.size())},
                             {"succeeded", 0},
                             {"errored", 0},
                             {"canceled", 0},
                             {"expired", 0}};
    for (const auto& [k, v] : b.counts) counts[k] = v;
    return {{"id", b.id},
            {"type", "message_batch"},
            {"processing_status", b.processing_status},
            {"request_counts", counts},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"expires_at", "2026-01-02T00:00:00Z"},
            {"ended_at", ended ? nlohmann::json("2026-01-01T01:00:00Z") : nlohmann::json(nullptr)},
            {"cancel_initiated_at",
             b.cancel_requested ? nlohmann::json("2026-01-01T00:30:00Z") : nlohmann::json(nullptr)},
            {"archived_at", nullptr},
            {"results_url",
             ended ? nlohmann::json(server_.base_url() + "/v1/messages/batches/" + b.id + "/results")
                   : nlohmann::json(nullptr)}};
}

// Works out every item's result; the caller holds no lock (the responder may take its own).
void FakeAnthropic::finish_batch(AnthropicBatch& b) {
    // The decider is copied under the lock and called without it, since it may call into this
    // fake.
    std::function<AnthropicBatchItem(const std::string&, const nlohmann::json&)> decide;
    {
        std::lock_guard lock(mu_);
        decide = batch_decide_;
    }
    std::vector<std::string> lines;
    std::map<std::string, long long> counts;
    std::size_t serial = 0;
    for (const auto& request : b.requests) {
        const std::string custom_id = request.value("custom_id", "");
        const nlohmann::json& params = request["params"];
        AnthropicBatchItem item;
        // A cancel request marks every item canceled without asking the decider.
        if (b.cancel_requested) {
            item.type = "canceled";
        } else if (decide) {
            item = decide(custom_id, params);
        }
        // Any type outside the four the API defines is counted and written as errored.
        if (item.type != "succeeded" && item.type != "errored" && item.type != "canceled" &&
            item.type != "expired")
            item.type = "errored";
        ++counts[item.type];
        // A missing item is still counted but writes no line, so the results hold fewer lines than
        // the counts.
        if (item.missing) continue;
        if (item.unreadable) {
            // Writes a line that stops in the middle of the JSON object, so the reader meets a
            // result line it cannot parse.
            lines.push_back("{\"custom_id\": \"" + custom_id + "\", \"result\": {\"type\": ");
            continue;
        }
        nlohmann::json result = {{"type", item.type}};
        if (item.type == "errored") {
            result["error"] = error_body(item.error_type, item.error_message);
        } else if (item.type == "succeeded") {
            // Each success builds a message request from its params and draws a reply as if it had
            // been sent to /v1/messages, so a responder sees the params as the body.
            RecordedRequest as_message;
            as_message.method = "POST";
            as_message.path = "/v1/messages";
            as_message.body = params.dump();
            const AnthropicReply r = next_reply(as_message);
            nlohmann::json content = nlohmann::json::array();
            if (!r.thinking.empty())
                content.push_back({{"type", "thinking"}, {"thinking", r.thinking}, {"signature", "sig"}});
            content.push_back({{"type", "text"}, {"text", r.text}});
            result["message"] = {{"id", "msg_fakebatch_" + std::to_string(++serial)},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"model", r.model.empty() ? params.value("model", "") : r.model},
                                 {"content", content},
                                 {"stop_reason", r.stop_reason},
                                 {"stop_sequence", nullptr},
                                 {"usage",
                                  {{"input_tokens", r.input_tokens},
                                   {"cache_creation_input_tokens", r.cache_write_tokens},
                                   {"cache_read_input_tokens", r.cache_read_tokens},
                                   {"output_tokens", r.output_tokens}}}};
        }
        lines.push_back(nlohmann::json{{"custom_id", custom_id}, {"result", result}}.dump());
    }
    // Results come back in any order: the fake gives them newest first.
    std::reverse(lines.begin(), lines.end());
    // The caller passes a copy and writes it back itself; this method only fills in results,
    // counts and the ended status.
    b.result_lines = std::move(lines);
    b.counts = std::move(counts);
    b.processing_status = "ended";
}

// Checks every request before taking the lock, so the first malformed entry rejects the whole
// batch and no scripted create failure is reached.
FakeResponse FakeAnthropic::create_batch(const RecordedRequest& req) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array() ||
        body["requests"].empty())
        return error(400, "invalid_request_error", "requests: Field required");
    // Each custom_id must be 1 to 64 letters, digits, underscores or hyphens; entries that are not
    // objects or lack the field fail this check.
    static const std::regex legal("^[a-zA-Z0-9_-]{1,64}$");
    std::vector<std::string> seen;
    for (const auto& r : body["requests"]) {
        const std::string id = r.is_object() ? r.value("custom_id", "") : "";
        if (!std::regex_match(id, legal))
            return error(400, "invalid_request_error",
                         "requests: custom_id must match ^[a-zA-Z0-9_-]{1,64}$");
        // Seen ids are searched linearly, so a repeated custom_id fails on its second use.
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            return error(400, "invalid_request_error", "requests: custom_id values must be unique");
        seen.push_back(id);
        if (auto problem = params_problem(r.value("params", nlohmann::json())); !problem.empty())
            return error(400, "invalid_request_error", "requests: " + problem);
    }
    std::lock_guard lock(mu_);
    if (batch_script_.create_failure) {
        const AnthropicReply& f = *batch_script_.create_failure;
        return error(f.status, f.error_type, f.error_message);
    }
    AnthropicBatch b;
    b.id = "msgbatch_fake" + std::to_string(++batch_serial_);
    for (const auto& r : body["requests"]) b.requests.push_back(r);
    // A new batch stays in progress for the scripted number of polls; end_batch can shorten that
    // later.
    b.in_progress_polls = batch_script_.in_progress_polls;
    batches_.push_back(b);
    return FakeResponse::json(200, batch_json(b).dump());
}

// Routes by the path after the batches prefix: empty or "/" creates a batch with POST, "/<id>"
// polls, "/<id>/results" fetches results, and "/<id>/cancel" cancels. Anything else is 404, and a
// wrong method is 405.
FakeResponse FakeAnthropic::answer_batches(const RecordedRequest& req) {
    if (req.header("x-api-key") != key_) return error(401, "authentication_error", "invalid x-api-key");
    if (req.header("anthropic-version").empty())
        return error(400, "invalid_request_error", "anthropic-version header is required");
    const std::string rest = req.path.substr(std::string("/v1/messages/batches").size());
    if (rest.empty() || rest == "/") {
        if (req.method == "POST") return create_batch(req);
        return error(405, "invalid_request_error", "Method not allowed");
    }
    static const std::regex shape(R"(^/([A-Za-z0-9_-]+)(/results|/cancel)?$)");
    std::smatch m;
    if (!std::regex_match(rest, m, shape)) return error(404, "not_found_error", "Not found");
    const std::string id = m[1];
    const std::string action = m[2];

    std::unique_lock lock(mu_);
    auto it = std::find_if(batches_.begin(), batches_.end(), [&](const auto& b) { return b.id == id; });
    if (it == batches_.end()) return error(404, "not_found_error", "No batch with id " + id);
    // The position is kept because the lock is dropped while a batch finishes, and a batch added
    // in that time could invalidate the iterator.
    const std::size_t index = static_cast<std::size_t>(it - batches_.begin());

    if (action == "/cancel") {
        if (req.method != "POST") return error(405, "invalid_request_error", "Method not allowed");
        // Every cancel call is recorded, including repeats and calls on ended batches; only an
        // in-progress batch moves to canceling.
        cancelled_.push_back(id);
        if (it->processing_status == "in_progress") {
            it->cancel_requested = true;
            it->processing_status = "canceling";
        }
        return FakeResponse::json(200, batch_json(*it).dump());
    }
    if (req.method != "GET") return error(405, "invalid_request_error", "Method not allowed");
    if (action == "/results") {
        // Scripted results failures are used one per call, in order, before the ended check, so
        // they apply even to a batch that is not yet ended.
        if (!batch_script_.results_failures.empty()) {
            const int status = batch_script_.results_failures.front();
            batch_script_.results_failures.erase(batch_script_.results_failures.begin());
            return status_failure(status);
        }
        if (it->processing_status != "ended")
            return error(400, "invalid_request_error", "Results are not available until the batch has ended");
        std::string out;
        // Results are sent as one JSON line per item, each followed by a newline.
        for (const auto& line : it->result_lines) out += line + "\n";
        return FakeResponse::text(200, out, "application/binary");
    }
    // Scripted poll failures are used the same way, and a failed poll does not add to the batch's
    // poll count.
    if (!batch_script_.poll_failures.empty()) {
        const int status = batch_script_.poll_failures.front();
        batch_script_.poll_failures.erase(batch_script_.poll_failures.begin());
        return status_failure(status);
    }
    ++it->polls;
    // With in_progress_polls = 2, polls one and two report in progress and the third finishes the
    // batch. A canceling batch finishes on its next poll.
    const bool due = it->polls > it->in_progress_polls || it->processing_status == "canceling";
    if (it->processing_status != "ended" && due) {
        // Finishes a copy with the lock released so the decider and responder can take it, then
        // stores the copy back at the saved position.
        AnthropicBatch batch = *it;
        lock.unlock();
        finish_batch(batch);
        lock.lock();
        batches_[index] = batch;
        return FakeResponse::json(200, batch_json(batch).dump());
    }
    return FakeResponse::json(200, batch_json(*it).dump());
}

}  // namespace testsupport
