/*
 * Builds handler answers: factory functions set the status, a Content-Type and one of a body text,
 * a file path or a stream producer, and header and cookie helpers check their text before adding
 * it, throwing std::invalid_argument when it fails. Cookie lines are checked, then assembled with
 * attributes in a fixed order. collect turns a stream or file answer into `body` in-process by
 * running the producer against a MemoryWriter that appends to a string until the keep-listening
 * callback returns false. guess_content_type maps a lower-cased file extension to a media type.
 */
#include "http/response.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "core/clock.h"

namespace http {

namespace {

// Accepts only non-empty printable ASCII (33 to 126) without separators: "sid" passes, while "a b"
// fails on the space and "a=b" on '='.
bool is_cookie_name(std::string_view s) {
    if (s.empty()) return false;
    static const std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 && separators.find(c) == std::string_view::npos;
    });
}

// An empty value passes, since all_of over no characters is true; delete_cookie relies on that.
bool is_cookie_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 && c != '"' && c != ',' && c != ';' && c != '\\';
    });
}

// Unlike names and values, a space (32) is allowed here; ';' is refused because it would start a
// new attribute. Empty text passes, so unset options are accepted.
bool is_attribute_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 32 && u < 127 && c != ';';
    });
}

std::string cookie_line(const std::string& name, const std::string& value, const CookieOptions& o) {
    if (!is_cookie_name(name)) throw std::invalid_argument("unsafe cookie name");
    if (!is_cookie_value(value)) throw std::invalid_argument("unsafe cookie value");
    if (!is_attribute_text(o.path) || !is_attribute_text(o.domain) || !is_attribute_text(o.same_site)) {
        throw std::invalid_argument("unsafe cookie attribute");
    }
    std::string line = name + "=" + value;
    // With default options, name "sid" and value "abc" give "sid=abc; Path=/; SameSite=lax".
    // Max-Age is written whenever it is set, including 0.
    if (o.max_age) line += "; Max-Age=" + std::to_string(*o.max_age);
    if (!o.domain.empty()) line += "; Domain=" + o.domain;
    if (!o.path.empty()) line += "; Path=" + o.path;
    if (!o.same_site.empty()) line += "; SameSite=" + o.same_site;
    if (o.http_only) line += "; HttpOnly";
    if (o.secure) line += "; Secure";
    return line;
}

// Collects a stream in memory for in-process callers.
class MemoryWriter final : public StreamWriter {
  public:
    MemoryWriter(std::string& out, const std::function<bool(const std::string&)>& keep)
        : out_(out), keep_(keep) {}
    // connected() is checked again after appending, so the keep callback sees the text that was
    // just written.
    bool write(std::string_view data) override {
        if (!connected()) return false;
        out_.append(data);
        return connected();
    }
    bool connected() override {
        if (gone_) return false;
        // gone_ latches: once keep_ returns false, later calls return false without calling keep_
        // again. With no callback, the writer stays connected.
        if (keep_ && !keep_(out_)) gone_ = true;
        return !gone_;
    }
    bool wait(std::chrono::milliseconds d) override {
        if (!connected()) return false;
        // Sleeping on core::clock() lets a replaceable clock advance instead of real time.
        core::clock().sleep_for(d);
        return connected();
    }

  private:
    std::string& out_;
    // Held by reference: the callback passed to collect must outlive the writer, which it does
    // because the writer lives inside collect.
    const std::function<bool(const std::string&)>& keep_;
    bool gone_ = false;
};

}  // namespace

Response Response::json(const core::Json& value, int status) {
    // Compact output (indent -1) with non-ASCII kept as is; invalid UTF-8 is replaced instead of
    // making dump throw.
    return json_text(value.dump(-1, ' ', false, core::Json::error_handler_t::replace), status);
}

Response Response::json_text(std::string text, int status) {
    Response r(status);
    r.body = std::move(text);
    r.headers.emplace("Content-Type", "application/json");
    return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
    Response r(status);
    r.body = std::move(body);
    r.headers.emplace("Content-Type", std::move(content_type));
    return r;
}

Response Response::html(std::string body, int status) {
    return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::error(int status, const std::string& detail) {
    return json(core::Json{{"detail", detail}}, status);
}

Response Response::send_file(std::filesystem::path path, std::string content_type) {
    Response r(200);
    // An empty content type means that one is guessed from the file's extension.
    if (content_type.empty()) content_type = guess_content_type(path);
    r.headers.emplace("Content-Type", std::move(content_type));
    r.file = std::move(path);
    return r;
}

Response Response::streaming(std::string content_type, StreamProducer producer) {
    Response r(200);
    r.headers.emplace("Content-Type", std::move(content_type));
    r.stream = std::move(producer);
    return r;
}

Response Response::redirect(const std::string& location, int status) {
    Response r(status);
    // The location goes through set_header, so text with a line break throws instead of becoming a
    // header.
    r.set_header("Location", location);
    return r;
}

Response Response::no_content(int status) {
    return Response(status);
}

Response& Response::set_header(const std::string& name, const std::string& value) {
    if (!is_safe_header_text(name) || !is_safe_header_text(value) || name.empty()) {
        throw std::invalid_argument("header text with a line break");
    }
    // Erasing first makes the header hold a single value, whereas add_header leaves earlier values
    // in place.
    headers.erase(name);
    headers.emplace(name, value);
    return *this;
}

Response& Response::add_header(const std::string& name, const std::string& value) {
    if (!is_safe_header_text(name) || !is_safe_header_text(value) || name.empty()) {
        throw std::invalid_argument("header text with a line break");
    }
    headers.emplace(name, value);
    return *this;
}

std::string Response::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

Response& Response::set_cookie(const std::string& name, const std::string& value,
                               const CookieOptions& options) {
    // emplace, not set_header, so that several cookies each keep their own Set-Cookie header.
    headers.emplace("Set-Cookie", cookie_line(name, value, options));
    return *this;
}

Response& Response::delete_cookie(const std::string& name, const CookieOptions& options) {
    CookieOptions o = options;
    o.max_age = 0;
    std::string line = cookie_line(name, "", o);
    // Older browsers ignore Max-Age; an expiry date in the past covers them.
    line.insert(name.size() + 1, "; expires=Thu, 01 Jan 1970 00:00:00 GMT");
    headers.emplace("Set-Cookie", line);
    return *this;
}

void Response::collect(const std::function<bool(const std::string&)>& keep_listening) {
    // A stream takes precedence over a file. With neither set, collect leaves `body` unchanged.
    if (stream) {
        std::string out;
        MemoryWriter writer(out, keep_listening);
        // The producer is moved out and `stream` is cleared, so is_streaming() turns false and a
        // second collect does not run the producer again. An exception from the producer
        // propagates, and `body` keeps its old text.
        auto producer = std::move(stream);
        stream = nullptr;
        producer(writer);
        body = std::move(out);
        return;
    }
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + file->string());
        // The whole file is read into memory; resetting `file` makes a second collect a no-op.
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        file.reset();
    }
}

std::string guess_content_type(const std::filesystem::path& path) {
    static const std::unordered_map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".ged", "text/plain; charset=utf-8"},
        {".exe", "application/vnd.microsoft.portable-executable"},
        {".msi", "application/x-msi"},
        {".dmg", "application/x-apple-diskimage"},
        {".wasm", "application/wasm"},
    };
    std::string ext = path.extension().string();
    // Lower-casing lets ".PNG" match ".png". A path without an extension yields "" and so falls
    // through to application/octet-stream.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace http
