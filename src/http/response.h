// http/response.h — what a handler answers: status, headers, and one of a body text, a file on disk,
// or a stream produced while the client listens (server-sent events).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/headers.h"

namespace http {

// Handed to a stream producer. Over a socket it writes to the connection; in-process it collects
// into memory.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Sends data at once. False when the client went away (the producer should return).
    virtual bool write(std::string_view data) = 0;
    // A cheap check that the client is still there.
    virtual bool connected() = 0;
    // Waits up to `d` and returns true; returns false early as soon as the client goes away or the
    // server stops. Use it instead of sleeping between events.
    virtual bool wait(std::chrono::milliseconds d) = 0;
};

// Produces a streamed body; returns when the stream is complete or the writer reports the client gone.
using StreamProducer = std::function<void(StreamWriter& out)>;

struct CookieOptions {
    std::string path = "/";
    std::optional<long long> max_age;  // seconds
    std::string domain;
    bool http_only = false;
    bool secure = false;
    std::string same_site = "lax";  // "lax", "strict", "none" or "" for none sent
};

class Response {
  public:
    Response() = default;
    explicit Response(int status_) : status(status_) {}

    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is produced by the stream (chunked over a socket) and `body` is ignored.
    StreamProducer stream;
    // When set, the body is this file, read from disk as it is sent.
    std::optional<std::filesystem::path> file;

    // Compact JSON (UTF-8 kept as is), content type application/json.
    static Response json(const core::Json& value, int status = 200);
    // Already-encoded JSON text.
    static Response json_text(std::string text, int status = 200);
    static Response text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
    static Response html(std::string body, int status = 200);
    // {"detail": detail}
    static Response error(int status, const std::string& detail);
    // A file from disk; the content type is guessed from the extension when not given.
    static Response send_file(std::filesystem::path path, std::string content_type = {});
    static Response streaming(std::string content_type, StreamProducer producer);
    static Response redirect(const std::string& location, int status = 307);
    static Response no_content(int status = 204);

    // Header helpers; set_header replaces, add_header appends. Values must not contain line breaks.
    Response& set_header(const std::string& name, const std::string& value);
    Response& add_header(const std::string& name, const std::string& value);
    std::string header(std::string_view name) const;
    std::string content_type() const { return header("Content-Type"); }

    // Set-Cookie with attributes. The value must be a plain cookie value (no quotes, separators,
    // white space or control characters) — session tokens and ids are.
    Response& set_cookie(const std::string& name, const std::string& value,
                         const CookieOptions& options = {});
    // Set-Cookie that makes the browser drop the cookie (empty value, Max-Age=0, expired date).
    Response& delete_cookie(const std::string& name, const CookieOptions& options = {});

    bool is_streaming() const { return static_cast<bool>(stream); }

    // In-process use: turns a stream or file answer into `body`. A stream runs until it ends or until
    // `keep_listening(body_so_far)` returns false, which the producer sees as the client going away.
    // Waits inside the producer advance the injectable clock (core::clock()) instead of real time.
    void collect(const std::function<bool(const std::string& body_so_far)>& keep_listening = nullptr);
};

// Content type for a file name by its extension ("application/octet-stream" when unknown).
std::string guess_content_type(const std::filesystem::path& path);

}  // namespace http
