// The Files and Batch half of the OpenAI fake.
#include <algorithm>
#include <regex>
#include <sstream>

#include "support/fake_openai.h"

namespace testsupport {

namespace {

// param is always null here; code defaults to null and type to invalid_request_error.
nlohmann::json error_body(const std::string& message, const std::string& type = "invalid_request_error",
                          const nlohmann::json& code = nullptr) {
    return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
}

FakeResponse error(int status, const std::string& message,
                   const std::string& type = "invalid_request_error") {
    return FakeResponse::json(status, error_body(message, type).dump());
}

// Serves the scripted poll and download failures: any status comes with the same generic
// server_error body.
FakeResponse status_failure(int status) {
    return error(status, "The server had an error while processing your request.", "server_error");
}

// Only the scripted reply's status, message and type are sent; its error_param, error_code and
// retry_after are not used here.
FakeResponse reply_failure(const OpenAiReply& r) {
    return FakeResponse::json(r.status, error_body(r.error_message, r.error_type).dump());
}

// One form field of a multipart body; filename stays empty for fields that are not files.
struct Part {
    std::string name;
    std::string filename;
    std::string content;
};

// The parts of a multipart/form-data body; empty when it is not one.
std::vector<Part> multipart_parts(const RecordedRequest& req) {
    // Form fields already on the request are used when there are any; only otherwise is the raw
    // body split by hand.
    std::vector<Part> parts;
    for (const auto& f : req.form) parts.push_back({f.name, f.filename, f.content});
    if (!parts.empty()) return parts;
    const std::string type = req.header("Content-Type");
    const auto b = type.find("boundary=");
    if (type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return parts;
    // b + 9 skips the nine characters of "boundary=". A quoted boundary loses its first and last
    // character.
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    // Each delimiter followed by "--" ends the body. Otherwise the CRLF is skipped, the part's
    // head runs to the blank line, and its content runs to the CRLF before the next delimiter. If
    // either is not found, parsing stops and the parts found so far are kept.
    std::size_t pos = req.body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (req.body.compare(pos, 2, "--") == 0) break;
        pos += 2;  // CRLF
        const auto head_end = req.body.find("\r\n\r\n", pos);
        const auto next = req.body.find("\r\n" + delimiter, pos);
        if (head_end == std::string::npos || next == std::string::npos) break;
        const std::string head = req.body.substr(pos, head_end - pos);
        Part p;
        static const std::regex name_re("name=\"([^\"]*)\"");
        static const std::regex file_re("filename=\"([^\"]*)\"");
        std::smatch m;
        if (std::regex_search(head, m, name_re)) p.name = m[1];
        if (std::regex_search(head, m, file_re)) p.filename = m[1];
        // head_end + 4 skips the blank line, and the length stops before the CRLF that precedes
        // the next delimiter.
        p.content = req.body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(p));
        // next + 2 steps over the CRLF so pos sits on the next delimiter, which the loop head then
        // skips.
        pos = next + 2;
    }
    return parts;
}

// The Batch API's checks on an input file; "" when it is acceptable.
std::string input_problem(const std::string& content, std::vector<nlohmann::json>& requests) {
    // Lines are checked one at a time and blank lines are skipped. The first failing line's
    // message is returned, and requests may already hold the lines accepted before it.
    std::istringstream in(content);
    std::string line;
    std::vector<std::string> ids;
    // A custom_id must be 1 to 64 letters, digits, underscores or hyphens: "req-1" passes, while
    // "req 1", a 65-character id or a missing custom_id (read as "") fail.
    static const std::regex legal("^[a-zA-Z0-9_-]{1,64}$");
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) return "Invalid JSON on a line of the input file";
        const std::string id = j.value("custom_id", "");
        if (!std::regex_match(id, legal)) return "custom_id is missing or invalid";
        // A repeated id is refused even if its two lines are far apart, and the message names the
        // id.
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return "Duplicate custom_id: " + id;
        ids.push_back(id);
        if (j.value("method", "") != "POST") return "method must be POST";
        if (j.value("url", "") != "/v1/chat/completions") return "url must be /v1/chat/completions";
        if (!j.contains("body") || !j["body"].is_object() || !j["body"].contains("model") ||
            !j["body"].contains("messages"))
            return "body must hold model and messages";
        // Any "stream" key is refused, even "stream": false.
        if (j["body"].contains("stream")) return "streaming is not supported in batches";
        requests.push_back(j);
    }
    // A file of only blank lines is refused as empty.
    if (requests.empty()) return "The input file holds no requests";
    return "";
}

}  // namespace

// The whole script is replaced, including pending poll and download failures. Batches already
// created keep the poll count and final status they copied.
void FakeOpenAi::set_batch_script(OpenAiBatchScript script) {
    std::lock_guard lock(mu_);
    batch_script_ = std::move(script);
}

void FakeOpenAi::batch_items(
    std::function<OpenAiBatchItem(const std::string&, const nlohmann::json&)> decide) {
    std::lock_guard lock(mu_);
    batch_decide_ = std::move(decide);
}

// With in_progress_polls at 0, the next retrieve has polls of at least 1, which exceeds it, so a
// running batch finishes. An unknown id is ignored.
void FakeOpenAi::end_batch(const std::string& id) {
    std::lock_guard lock(mu_);
    for (auto& b : batches_) {
        if (b.id == id) b.in_progress_polls = 0;
    }
}

// Returns a copy taken under the lock, so the caller can inspect it while requests keep arriving.
std::vector<OpenAiBatch> FakeOpenAi::batches() const {
    std::lock_guard lock(mu_);
    return batches_;
}

std::vector<OpenAiFile> FakeOpenAi::files() const {
    std::lock_guard lock(mu_);
    return files_;
}

std::vector<std::string> FakeOpenAi::cancelled_batches() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

std::vector<RecordedRequest> FakeOpenAi::batch_requests() const {
    std::vector<RecordedRequest> out;
    // Filtered from the server log by path prefix, so refused and failed calls are included.
    for (auto& r : server_.requests()) {
        if (r.path.rfind("/v1/files", 0) == 0 || r.path.rfind("/v1/batches", 0) == 0) out.push_back(r);
    }
    return out;
}

// Shares replies_ and next_ with live completions, so batch items and chat requests draw from one
// sequence in the order they are handled. The responder runs unlocked.
OpenAiReply FakeOpenAi::next_reply(const RecordedRequest& req) {
    std::function<OpenAiReply(const RecordedRequest&)> responder;
    {
        std::lock_guard lock(mu_);
        responder = responder_;
        if (!responder) {
            OpenAiReply r = replies_[std::min(next_, replies_.size() - 1)];
            if (next_ < replies_.size()) ++next_;
            return r;
        }
    }
    return responder(req);
}

// Touches serial_ and files_ without locking, so the caller must hold mu_. serial_ also numbers
// batches: a first upload is file-fake1, and the batch created from it is batch_fake2.
std::string FakeOpenAi::add_file(std::string filename, std::string purpose, std::string content) {
    OpenAiFile f{"file-fake" + std::to_string(++serial_), std::move(filename), std::move(purpose),
                 std::move(content)};
    files_.push_back(f);
    return f.id;
}

nlohmann::json FakeOpenAi::batch_json(const OpenAiBatch& b) const {
    auto id_or_null = [](const std::string& id) {
        return id.empty() ? nlohmann::json(nullptr) : nlohmann::json(id);
    };
    // completed_at is filled only for the four terminal statuses, and the errors list only for
    // "failed".
    const bool done =
        b.status == "completed" || b.status == "expired" || b.status == "failed" || b.status == "cancelled";
    return {{"id", b.id},
            {"object", "batch"},
            {"endpoint", "/v1/chat/completions"},
            {"errors",
             b.status == "failed"
                 ? nlohmann::json{{"object", "list"},
                                  {"data", {{{"code", "invalid_request"}, {"message", "The batch failed."}}}}}
                 : nlohmann::json(nullptr)},
            {"input_file_id", b.input_file_id},
            {"completion_window", "24h"},
            {"status", b.status},
            {"output_file_id", id_or_null(b.output_file_id)},
            {"error_file_id", id_or_null(b.error_file_id)},
            {"created_at", 1767225600},
            {"completed_at", done ? nlohmann::json(1767229200) : nlohmann::json(nullptr)},
            {"request_counts",
             {{"total", static_cast<long long>(b.requests.size())},
              {"completed", b.completed},
              {"failed", b.failed}}},
            {"metadata", nullptr}};
}

// Works out every item and writes the output and error files; the caller holds no lock.
void FakeOpenAi::finish_batch(OpenAiBatch& b) {
    // The callback and script are copied under the lock so that decide and next_reply run
    // unlocked. The caller passes a copy of the batch and writes it back afterwards.
    std::function<OpenAiBatchItem(const std::string&, const nlohmann::json&)> decide;
    OpenAiBatchScript script;
    {
        std::lock_guard lock(mu_);
        decide = batch_decide_;
        script = batch_script_;
    }
    const bool cancelled = b.cancel_requested;
    // A cancellation overrides the scripted final status.
    const std::string final_status = cancelled ? "cancelled" : b.final_status;
    std::vector<std::string> output;
    std::vector<std::string> errors;
    std::size_t serial = 0;
    // serial numbers requests by submission position: line ids run batch_req_fake1..n, with
    // matching request_id req_fakeN.
    for (const auto& request : b.requests) {
        const std::string custom_id = request.value("custom_id", "");
        const nlohmann::json& body = request["body"];
        const std::string line_id = "batch_req_fake" + std::to_string(++serial);
        OpenAiBatchItem item;
        // decide runs for every request, even in a batch that then fails.
        if (decide) item = decide(custom_id, body);
        // A failed batch writes no lines to either file, and its counts stay at 0.
        if (final_status == "failed") continue;  // nothing ran
        // In a cancelled batch every request goes to the error file. In an expired batch only
        // non-ANSWERED items do; answered ones still complete below. So with three items, one of
        // them MISSING, an expired batch completes two and fails one as batch_expired.
        if (cancelled || (final_status == "expired" && item.kind != OpenAiBatchItem::Kind::ANSWERED)) {
            ++b.failed;
            errors.push_back(
                nlohmann::json{{"id", line_id},
                               {"custom_id", custom_id},
                               {"response", nullptr},
                               {"error",
                                {{"code", cancelled ? "batch_cancelled" : "batch_expired"},
                                 {"message", cancelled ? "This request was cancelled."
                                                       : "This request could not be executed before "
                                                         "the completion window expired."}}}}
                    .dump());
            continue;
        }
        switch (item.kind) {
            case OpenAiBatchItem::Kind::MISSING:
                // No line and no count, so completed + failed ends below total.
                continue;
            case OpenAiBatchItem::Kind::UNREADABLE:
                // A cut-off JSON line in the output file, not counted as completed or failed.
                output.push_back("{\"id\": \"" + line_id + "\", \"custom_id\": \"" + custom_id +
                                 "\", \"respo");
                continue;
            // Goes to the error file, with a null response.
            case OpenAiBatchItem::Kind::ERROR_FILE:
                ++b.failed;
                errors.push_back(
                    nlohmann::json{{"id", line_id},
                                   {"custom_id", custom_id},
                                   {"response", nullptr},
                                   {"error", {{"code", item.error_code}, {"message", item.error_message}}}}
                        .dump());
                continue;
            // Goes to the output file, but with a null response and an error object.
            case OpenAiBatchItem::Kind::ERROR_OBJECT:
                ++b.failed;
                output.push_back(
                    nlohmann::json{{"id", line_id},
                                   {"custom_id", custom_id},
                                   {"response", nullptr},
                                   {"error", {{"code", item.error_code}, {"message", item.error_message}}}}
                        .dump());
                continue;
            // Goes to the output file as a response with the scripted status and an error body,
            // and a null error.
            case OpenAiBatchItem::Kind::HTTP_ERROR:
                ++b.failed;
                output.push_back(nlohmann::json{
                    {"id", line_id},
                    {"custom_id", custom_id},
                    {"response",
                     {{"status_code", item.status_code},
                      {"request_id", "req_fake" + std::to_string(serial)},
                      {"body", error_body(item.error_message)}}},
                    {"error",
                     nullptr}}.dump());
                continue;
            case OpenAiBatchItem::Kind::ANSWERED:
                break;
        }
        // Only method, path and body are filled, so a responder sees the item's body as it would a
        // live request.
        RecordedRequest as_completion;
        as_completion.method = "POST";
        as_completion.path = "/v1/chat/completions";
        as_completion.body = body.dump();
        // Each answered item uses up one reply from the shared sequence.
        const OpenAiReply r = next_reply(as_completion);
        ++b.completed;
        const nlohmann::json completion = {
            {"id", "chatcmpl-fakebatch" + std::to_string(serial)},
            {"object", "chat.completion"},
            {"created", 1767225600},
            {"model", r.model.empty() ? body.value("model", "") : r.model},
            {"choices", nlohmann::json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", r.text}}},
                                                {"finish_reason", r.finish_reason}}})},
            {"usage",
             {{"prompt_tokens", r.prompt_tokens},
              {"completion_tokens", r.completion_tokens},
              {"total_tokens", r.prompt_tokens + r.completion_tokens},
              {"prompt_tokens_details", {{"cached_tokens", r.cached_tokens}}}}}};
        output.push_back(nlohmann::json{
            {"id", line_id},
            {"custom_id", custom_id},
            {"response",
             {{"status_code", 200},
              {"request_id", "req_fake" + std::to_string(serial)},
              {"body", completion}}},
            {"error",
             nullptr}}.dump());
    }
    // Output order is not submission order.
    std::reverse(output.begin(), output.end());
    auto join = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    };
    // mu_ is needed for add_file and for the shared files_.
    std::lock_guard lock(mu_);
    // A file is made only when it has lines and the script, read at finish time, allows it. With
    // output_file false, output_file_id stays empty and is sent as null even though completed is
    // above 0.
    if (!output.empty() && script.output_file)
        b.output_file_id = add_file("batch_" + b.id + "_output.jsonl", "batch_output", join(output));
    if (!errors.empty() && script.error_file)
        b.error_file_id = add_file("batch_" + b.id + "_error.jsonl", "batch_output", join(errors));
    b.status = final_status;
}

FakeResponse FakeOpenAi::answer_files(const RecordedRequest& req) {
    // Each Files call needs the exact bearer key; otherwise it gets 401 before the path is looked
    // at.
    if (req.header("Authorization") != "Bearer " + key_) return error(401, "Incorrect API key provided.");
    const std::string rest = req.path.substr(std::string("/v1/files").size());
    if (rest.empty() || rest == "/") {
        if (req.method != "POST") return error(405, "Method not allowed");
        std::string purpose;
        const Part* file = nullptr;
        const auto parts = multipart_parts(req);
        // If a name repeats, the last part wins. file points into parts, which lives until return.
        for (const auto& p : parts) {
            if (p.name == "purpose") purpose = p.content;
            if (p.name == "file") file = &p;
        }
        if (!file || file->filename.empty()) return error(400, "Missing file upload.");
        // purpose must be exactly "batch"; any other value, or none, is refused.
        if (purpose != "batch")
            return error(400, "'purpose' must be one of 'assistants', 'batch', 'fine-tune', ...");
        std::vector<nlohmann::json> requests;
        // The content is checked before upload_failure, so an invalid file gets 400 even while a
        // failure is scripted. The parsed requests are dropped here; batch creation parses the
        // file again.
        if (auto problem = input_problem(file->content, requests); !problem.empty())
            return error(400, problem);
        std::lock_guard lock(mu_);
        // upload_failure stays in the script, so every upload fails until the script is replaced.
        if (batch_script_.upload_failure) return reply_failure(*batch_script_.upload_failure);
        const std::string id = add_file(file->filename, purpose, file->content);
        return FakeResponse::json(200, nlohmann::json{{"id", id},
                                                      {"object", "file"},
                                                      {"bytes", file->content.size()},
                                                      {"created_at", 1767225600},
                                                      {"filename", file->filename},
                                                      {"purpose", purpose}}
                                           .dump());
    }
    // Only GET /v1/files/{id}/content is served here; any other path or method gets 404.
    static const std::regex shape(R"(^/([A-Za-z0-9_-]+)/content$)");
    std::smatch m;
    if (req.method != "GET" || !std::regex_match(rest, m, shape)) return error(404, "Not found");
    std::lock_guard lock(mu_);
    // Each GET on a content path uses up one scripted failure before the id is looked up, even for
    // an unknown id.
    if (!batch_script_.download_failures.empty()) {
        const int status = batch_script_.download_failures.front();
        batch_script_.download_failures.erase(batch_script_.download_failures.begin());
        return status_failure(status);
    }
    for (const auto& f : files_) {
        if (f.id == m[1]) return FakeResponse::text(200, f.content, "application/octet-stream");
    }
    return error(404, "No such File object: " + std::string(m[1]));
}

FakeResponse FakeOpenAi::answer_batches(const RecordedRequest& req) {
    // unique_lock, because a retrieve releases the lock around finish_batch.
    if (req.header("Authorization") != "Bearer " + key_) return error(401, "Incorrect API key provided.");
    const std::string rest = req.path.substr(std::string("/v1/batches").size());
    std::unique_lock lock(mu_);
    if (rest.empty() || rest == "/") {
        if (req.method != "POST") return error(405, "Method not allowed");
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return error(400, "The body is not JSON.");
        if (body.value("endpoint", "") != "/v1/chat/completions") return error(400, "Unsupported endpoint.");
        if (body.value("completion_window", "") != "24h") return error(400, "completion_window must be 24h.");
        const std::string file_id = body.value("input_file_id", "");
        auto f = std::find_if(files_.begin(), files_.end(), [&](const auto& x) { return x.id == file_id; });
        if (f == files_.end()) return error(404, "No such File object: " + file_id);
        // Files made by the fake carry purpose batch_output, so they cannot be used as input.
        if (f->purpose != "batch") return error(400, "The input file must have purpose 'batch'.");
        // create_failure is checked after all validation, and every create fails while it is set.
        if (batch_script_.create_failure) return reply_failure(*batch_script_.create_failure);
        OpenAiBatch b;
        b.id = "batch_fake" + std::to_string(++serial_);
        b.input_file_id = file_id;
        // The file already passed these checks at upload, so the returned message is ignored and
        // only b.requests is filled.
        input_problem(f->content, b.requests);
        b.in_progress_polls = batch_script_.in_progress_polls;
        b.final_status = batch_script_.final_status;
        batches_.push_back(b);
        return FakeResponse::json(200, batch_json(b).dump());
    }
    // Matches /{id} and /{id}/cancel; group 2 tells the two apart.
    static const std::regex shape(R"(^/([A-Za-z0-9_-]+)(/cancel)?$)");
    std::smatch m;
    if (!std::regex_match(rest, m, shape)) return error(404, "Not found");
    const std::string id = m[1];
    auto it = std::find_if(batches_.begin(), batches_.end(), [&](const auto& b) { return b.id == id; });
    if (it == batches_.end()) return error(404, "No such Batch object: " + id);
    // The index is saved because batches_ may grow while the lock is released, which would
    // invalidate it.
    const std::size_t index = static_cast<std::size_t>(it - batches_.begin());
    if (m[2] == "/cancel") {
        if (req.method != "POST") return error(405, "Method not allowed");
        // Every cancel call is recorded. A batch that has already finished is answered unchanged.
        cancelled_.push_back(id);
        // Only running batches move to "cancelling"; they finish as cancelled at their next
        // retrieve.
        if (it->status == "validating" || it->status == "in_progress") {
            it->cancel_requested = true;
            it->status = "cancelling";
        }
        return FakeResponse::json(200, batch_json(*it).dump());
    }
    if (req.method != "GET") return error(405, "Method not allowed");
    // A scripted poll failure is used up before polls is counted, so a failed retrieve does not
    // move the batch forward.
    if (!batch_script_.poll_failures.empty()) {
        const int status = batch_script_.poll_failures.front();
        batch_script_.poll_failures.erase(batch_script_.poll_failures.begin());
        return status_failure(status);
    }
    ++it->polls;
    const bool running =
        it->status == "validating" || it->status == "in_progress" || it->status == "cancelling";
    // With in_progress_polls = 1, the first retrieve (polls 1) moves validating to in_progress,
    // and the second (polls 2) finishes the batch. With 0, the first retrieve finishes it. A
    // cancelling batch finishes at its next retrieve whatever the count.
    if (running && (it->polls > it->in_progress_polls || it->status == "cancelling")) {
        // Work on a copy with the lock released, then write it back by index once the lock is
        // taken again.
        OpenAiBatch batch = *it;
        lock.unlock();
        finish_batch(batch);
        lock.lock();
        batches_[index] = batch;
        return FakeResponse::json(200, batch_json(batch).dump());
    }
    // A finished batch is not running, so later retrieves return its stored state; only polls
    // keeps rising.
    if (it->status == "validating") it->status = "in_progress";
    return FakeResponse::json(200, batch_json(*it).dump());
}

}  // namespace testsupport
