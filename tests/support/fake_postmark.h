// A fake of the Postmark single-message API (POST /email) on 127.0.0.1, built on FakeServer.
//
// It checks the server token header like the real service (401 with Postmark's error body when it
// is missing or wrong), answers 200 with Postmark's success body, records every accepted message,
// and can be told to refuse the following messages with any status and body.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace testsupport {

struct PostmarkMessage {
    std::string token;  // X-Postmark-Server-Token as received
    std::string from;
    std::string to;
    std::string subject;
    std::string text_body;
    std::string message_stream;
};

class FakePostmark {
  public:
    // `server_token`: the token the fake accepts.
    explicit FakePostmark(std::string server_token = "test-postmark-token");

    std::string base_url() const { return server_.base_url(); }
    const std::string& server_token() const { return token_; }

    // Messages accepted so far (answered 200), in arrival order.
    std::vector<PostmarkMessage> messages() const;
    // Every POST /email received, accepted or not.
    std::size_t attempts() const { return server_.requests_to("/email").size(); }

    // From now on answer every message with this status and raw body (not recorded as accepted).
    void refuse(int status, std::string body, std::string content_type = "application/json");
    // Back to accepting.
    void accept();

    FakeServer& server() { return server_; }

  private:
    void install();

    std::string token_;
    mutable std::mutex mu_;
    std::vector<PostmarkMessage> accepted_;
    bool refusing_ = false;
    FakeResponse refusal_;
    // Last, so it stops (and no handler runs) before the members above go away.
    FakeServer server_;
};

}  // namespace testsupport
