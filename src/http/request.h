// http/request.h — one HTTP request as handlers see it, whether it came over a socket or was built
// in-process (desktop router, endpoint tests).
//
// The body is read lazily: body() reads it whole (bounded by the App's size limit), read_body()
// streams it, and read_multipart() streams a multipart/form-data upload part by part so that a large
// file never sits in memory.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "http/headers.h"

namespace http {

// Receives successive pieces of a body; returns false to stop reading.
using ChunkSink = std::function<bool(const char* data, std::size_t size)>;

// Where the body bytes come from: memory, or the connection of the socket server.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Feeds the whole body to `sink` in pieces. True when the body arrived complete; false when it
    // was cut off, malformed, or the sink stopped. Can be called once.
    virtual bool read(const ChunkSink& sink) = 0;
};

// A part of a multipart/form-data body.
struct UploadPart {
    std::string name;          // the form field name
    std::string filename;      // empty for plain fields
    std::string content_type;  // as sent, may be empty
    bool is_file = false;      // the part carried a filename parameter (possibly empty)
    Headers headers;           // the part's own headers
    std::uint64_t size = 0;    // bytes received (final once the part ended)
};

// Callbacks for the file parts of an upload (parts with a filename parameter). Exceptions thrown by them stop
// reading and propagate out of read_multipart.
struct UploadHandler {
    std::function<void(const UploadPart& part)> on_file_begin;
    std::function<void(const UploadPart& part, const char* data, std::size_t size)> on_file_data;
    // Called only when the part's closing boundary arrived, i.e. the file is complete.
    std::function<void(const UploadPart& part)> on_file_end;
    // The plain fields the endpoint takes; the others are read past without being kept. Unset: all.
    std::optional<std::set<std::string>> fields;
    // The most bytes of plain fields kept in all (each field also at most 1 MiB); more answers 413.
    std::size_t max_field_bytes = 1024 * 1024;
    // The most bytes of the whole body (0: no cap). A larger body is answered 413 with
    // `too_large_detail`: at once when its Content-Length says so, else as soon as the bytes pass
    // the cap, never reading on to its end.
    std::uint64_t max_body_bytes = 0;
    std::string too_large_detail = "Request body too large";
};

// What read_multipart gives back: plain fields kept in memory, and the completed file parts.
struct MultipartForm {
    std::multimap<std::string, std::string> fields;
    std::vector<UploadPart> files;

    // The first value of a field, or nullopt.
    std::optional<std::string> field(const std::string& name) const;
};

class Request {
  public:
    Request() = default;
    // A request for in-process dispatch; `target` is a path with an optional "?query".
    Request(std::string method, std::string_view target, std::string body = {}, Headers headers = {});

    std::string method;     // upper case
    std::string path;       // percent-decoded, without the query; relative to the mount point
    std::string raw_query;  // as sent, after "?"
    std::multimap<std::string, std::string> query_params;
    Headers headers;
    std::map<std::string, std::string> path_params;  // filled by routing
    std::string client_address;                      // peer IP address, "" when unknown
    int client_port = 0;
    std::string root_path;  // the prefixes of the mounts the request passed through ("/secret")

    // Values that middleware hands on to handlers (e.g. the signed-in user).
    std::unordered_map<std::string, std::any> state;

    // First value of a header, or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // First value of a query parameter.
    std::optional<std::string> query(const std::string& name) const;
    std::string query_or(const std::string& name, const std::string& fallback) const;
    // A path parameter of the matched route ("" when the route has no such parameter).
    std::string path_param(const std::string& name) const;
    // Cookies sent with the request.
    const std::map<std::string, std::string>& cookies() const;
    std::optional<std::string> cookie(const std::string& name) const;

    // The whole body as text. Reads it on first use; throws core::HttpError 413 when it exceeds the
    // size limit (at once when its Content-Length says so, else as soon as the bytes pass it, never
    // holding more than the limit) and 400 when it arrives incomplete.
    const std::string& body();
    // Streams the body; throws like body(). Not possible after body() was read.
    void read_body(const ChunkSink& sink);
    // Streams a multipart/form-data body: file parts go to `handler` in pieces, the plain fields the
    // handler takes are collected (1 MiB each at most, max_field_bytes together). Throws core::HttpError 400
    // for a body that is not multipart, is malformed or arrives incomplete; in that case no on_file_end runs
    // for the unfinished part.
    MultipartForm read_multipart(const UploadHandler& handler);

    // The declared JSON body after validation (defaults filled in); null when the route declared none.
    const core::Json& json() const;

    // Installs the body source (socket server) or the body text (in-process).
    void set_body_source(std::shared_ptr<BodySource> source);
    void set_body(std::string body);
    void set_max_body_bytes(std::size_t limit) { max_body_bytes_ = limit; }
    // True once the body was read to the end (or there was none to read).
    bool body_consumed() const { return body_consumed_; }
    void set_json(core::Json value);

  private:
    // The Content-Length header names more than `limit` bytes.
    bool announced_length_over(std::uint64_t limit) const;

    std::shared_ptr<BodySource> source_;
    std::string body_;
    bool body_read_ = false;     // body_ holds the body
    bool body_consumed_ = true;  // nothing left in the source
    std::size_t max_body_bytes_ = 1024 * 1024;
    mutable std::optional<std::map<std::string, std::string>> cookies_;
    std::shared_ptr<core::Json> json_;
};

}  // namespace http
