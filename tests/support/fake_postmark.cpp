/*
 * Registers one handler for POST /email on the wrapped FakeServer and keeps its own mutex-guarded
 * list of accepted messages plus a refusal switch. Each request is checked in order: the token
 * header, then refusal mode, then a JSON body with a string "To". Only a message that passes all
 * three is recorded and answered 200 with a message ID. Tests call messages(), refuse() and
 * accept() from their own thread while the handler runs on server threads.
 */
#include "support/fake_postmark.h"

#include <nlohmann/json.hpp>

namespace testsupport {

FakePostmark::FakePostmark(std::string server_token) : token_(std::move(server_token)) {
    install();
}

void FakePostmark::install() {
    server_.on("POST", "/email", [this](const RecordedRequest& req) -> FakeResponse {
        // The token is checked before refusal mode, so a wrong token still gets 401 while
        // refusing.
        if (req.header("X-Postmark-Server-Token") != token_) {
            return FakeResponse::json(401, R"({"ErrorCode": 10, "Message": "No Account or Server API tokens )"
                                           R"(were supplied in the HTTP headers."})");
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A refused request is answered from the stored response and never reaches accepted_.
            if (refusing_) return refusal_;
        }
        // Parsing without exceptions turns malformed JSON into a discarded value, which fails
        // is_object() and gets the 422 below.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("To") || !body["To"].is_string()) {
            return FakeResponse::json(422, R"({"ErrorCode": 300, "Message": "Invalid email request"})");
        }
        // A missing or non-string field becomes an empty string rather than an error.
        auto str = [&](const char* key) {
            return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
        };
        PostmarkMessage m{req.header("X-Postmark-Server-Token"),
                          str("From"),
                          str("To"),
                          str("Subject"),
                          str("TextBody"),
                          str("MessageStream")};
        // n is read under the same lock as the push, so concurrent requests get distinct IDs; the
        // first accepted message is "fake-1".
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(mu_);
            accepted_.push_back(m);
            n = accepted_.size();
        }
        nlohmann::json reply = {{"To", m.to},
                                {"SubmittedAt", "2026-01-01T00:00:00.0000000Z"},
                                {"MessageID", "fake-" + std::to_string(n)},
                                {"ErrorCode", 0},
                                {"Message", "OK"}};
        return FakeResponse::json(200, reply.dump());
    });
}

std::vector<PostmarkMessage> FakePostmark::messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

void FakePostmark::refuse(int status, std::string body, std::string content_type) {
    std::lock_guard<std::mutex> lock(mu_);
    refusing_ = true;
    refusal_ = FakeResponse::text(status, std::move(body), std::move(content_type));
}

void FakePostmark::accept() {
    std::lock_guard<std::mutex> lock(mu_);
    refusing_ = false;
}

}  // namespace testsupport
