/*
 * Implements Request. The constructor splits an in-process target into a decoded path and a query;
 * accessors look up headers, query values, path parameters and cookies; the body methods pull
 * bytes from a BodySource. body, read_body and read_multipart share body_read_ and body_consumed_:
 * body caches the text so later calls replay it, while streaming leaves nothing to read
 * afterwards. Size limits are checked first against Content-Length and then against bytes counted
 * as they arrive. Exceptions thrown inside sinks are held until the source returns, then rethrown.
 */
#include "http/request.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "http/multipart.h"

namespace http {

namespace {

// This is the per-field cap of read_multipart, matching the 1024KB in its error text.
constexpr std::size_t MAX_FIELD_BYTES = 1024 * 1024;
const char* const BODY_PARSE_ERROR = "There was an error parsing the body";
// A multipart body whose bytes stopped coming before its closing boundary, without a fault in what
// did arrive: the client stopped sending, the connection dropped or the server is stopping.
const char* const UPLOAD_INTERRUPTED =
    "The upload was interrupted before the whole file arrived (the connection was closed). Please try "
    "again.";

// Serves a body held in memory, in pieces, as the socket does.
class MemoryBody final : public BodySource {
  public:
    explicit MemoryBody(std::string body) : body_(std::move(body)) {}
    // Example: a 150 KiB body goes out as 64, 64 and 22 KiB pieces. A sink returning false stops
    // it and reports the body as not complete. An empty body calls the sink zero times and still
    // counts as complete.
    bool read(const ChunkSink& sink) override {
        constexpr std::size_t piece = 64 * 1024;
        for (std::size_t off = 0; off < body_.size(); off += piece) {
            if (!sink(body_.data() + off, std::min(piece, body_.size() - off))) return false;
        }
        return true;
    }

  private:
    std::string body_;
};

}  // namespace

std::optional<std::string> MultipartForm::field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

// The path is decoded with '+' kept as is, while the query uses form decoding. An empty path
// becomes "/", and raw_query keeps the query undecoded.
Request::Request(std::string method_, std::string_view target, std::string body, Headers headers_)
    : method(std::move(method_)), headers(std::move(headers_)) {
    std::size_t q = target.find('?');
    std::string decoded = url_decode(target.substr(0, q), false);
    path = decoded.empty() ? std::string(1, '/') : std::move(decoded);
    if (q != std::string_view::npos) {
        raw_query = std::string(target.substr(q + 1));
        query_params = parse_query(raw_query);
    }
    set_body(std::move(body));
}

std::string Request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const {
    return headers.find(name) != headers.end();
}

std::optional<std::string> Request::query(const std::string& name) const {
    auto it = query_params.find(name);
    if (it == query_params.end()) return std::nullopt;
    return it->second;
}

std::string Request::query_or(const std::string& name, const std::string& fallback) const {
    auto v = query(name);
    return v ? *v : fallback;
}

std::string Request::path_param(const std::string& name) const {
    auto it = path_params.find(name);
    return it == path_params.end() ? std::string() : it->second;
}

// Built on first use and cached in the mutable cookies_. With several Cookie headers, the first
// occurrence of a name across all of them wins, since emplace skips existing names.
const std::map<std::string, std::string>& Request::cookies() const {
    if (!cookies_) {
        std::map<std::string, std::string> all;
        auto range = headers.equal_range("Cookie");
        for (auto it = range.first; it != range.second; ++it) {
            for (auto& [k, v] : parse_cookie_header(it->second)) all.emplace(k, v);
        }
        cookies_ = std::move(all);
    }
    return *cookies_;
}

std::optional<std::string> Request::cookie(const std::string& name) const {
    const auto& c = cookies();
    auto it = c.find(name);
    if (it == c.end()) return std::nullopt;
    return it->second;
}

void Request::set_body_source(std::shared_ptr<BodySource> source) {
    source_ = std::move(source);
    body_.clear();
    body_read_ = false;
    // A null source means there is no body, so it counts as consumed from the start.
    body_consumed_ = source_ == nullptr;
}

void Request::set_body(std::string body) {
    set_body_source(std::make_shared<MemoryBody>(std::move(body)));
}

// If read_body throws, body_read_ stays false and nothing is cached.
const std::string& Request::body() {
    if (body_read_) return body_;
    std::string out;
    read_body([&](const char* d, std::size_t n) {
        out.append(d, n);
        return true;
    });
    body_ = std::move(out);
    body_read_ = true;
    return body_;
}

// Only an all-digit value counts; anything else gives false. More than 19 digits is treated as
// over without calling stoull: every 19-digit number fits in 64 bits, but "20000000000000000000"
// does not.
bool Request::announced_length_over(std::uint64_t limit) const {
    const std::string announced = header("Content-Length");
    return !announced.empty() && announced.find_first_not_of("0123456789") == std::string::npos &&
           (announced.size() > 19 || std::stoull(announced) > limit);
}

void Request::read_body(const ChunkSink& sink) {
    // After body(), the cached text is replayed to the sink in a single piece.
    if (body_read_) {
        if (!body_.empty()) sink(body_.data(), body_.size());
        return;
    }
    if (!source_ || body_consumed_) return;  // no body, or streamed already
    if (announced_length_over(max_body_bytes_)) throw core::HttpError(413, "Request body too large");
    std::size_t total = 0;
    bool too_large = false;
    bool stopped = false;
    std::exception_ptr failure;
    // The running total is tested before the sink sees a piece, so no byte past the limit is
    // handed on. Exceptions from the sink are stored instead of escaping, so the source returns
    // normally before they are rethrown.
    bool complete = source_->read([&](const char* d, std::size_t n) {
        total += n;
        if (total > max_body_bytes_) {
            too_large = true;
            return false;
        }
        try {
            if (!sink(d, n)) {
                stopped = true;
                return false;
            }
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
        return true;
    });
    // A read stopped by the sink leaves body_consumed_ false but is not an error. Only a cut-off
    // or malformed body with no other cause yields 400.
    body_consumed_ = complete;
    if (failure) std::rethrow_exception(failure);
    if (too_large) throw core::HttpError(413, "Request body too large");
    if (!complete && !stopped) throw core::HttpError(400, BODY_PARSE_ERROR);
}

MultipartForm Request::read_multipart(const UploadHandler& handler) {
    std::string content_type = header("Content-Type");
    std::string boundary = header_parameter(content_type, "boundary");
    if (media_type(content_type) != "multipart/form-data" || boundary.empty() || boundary.size() > 200) {
        throw core::HttpError(400, BODY_PARSE_ERROR);
    }
    const std::uint64_t cap = handler.max_body_bytes;
    // Skipped when the body is already in memory.
    if (cap > 0 && !body_read_ && announced_length_over(cap))
        throw core::HttpError(413, handler.too_large_detail);

    MultipartForm form;
    UploadPart current;
    std::string field_value;
    bool keep_field = false;
    std::size_t field_bytes = 0;  // kept so far, all fields together
    std::exception_ptr failure;

    MultipartParser::Callbacks cb;
    cb.on_part_begin = [&](const UploadPart& part) {
        current = part;
        field_value.clear();
        // A plain field is kept only when the handler lists its name or lists none; skipped fields
        // are still parsed past.
        keep_field = !current.is_file && (!handler.fields || handler.fields->count(current.name) > 0);
        if (current.is_file && handler.on_file_begin) handler.on_file_begin(current);
    };
    cb.on_part_data = [&](const char* d, std::size_t n) {
        // size counts every data byte of the part, including fields that are not kept.
        current.size += n;
        if (current.is_file) {
            if (handler.on_file_data) handler.on_file_data(current, d, n);
            return;
        }
        if (!keep_field) return;  // a field the endpoint does not take
        if (field_value.size() + n > MAX_FIELD_BYTES) {
            throw core::HttpError(400, "Part exceeded maximum size of 1024KB.");
        }
        field_bytes += n;
        // field_bytes sums only kept fields, across all of them. Each single field is also limited
        // to MAX_FIELD_BYTES, which answers 400.
        if (field_bytes > handler.max_field_bytes) throw core::HttpError(413, "Form fields too large");
        field_value.append(d, n);
    };
    cb.on_part_end = [&] {
        if (current.is_file) {
            if (handler.on_file_end) handler.on_file_end(current);
            // The file is recorded after on_file_end, with its final size; an unfinished part
            // never reaches this point.
            form.files.push_back(current);
        } else if (keep_field) {
            form.fields.emplace(current.name, field_value);
        }
    };
    MultipartParser parser(boundary, std::move(cb));

    // Exceptions from the callbacks are carried across the body source (which may be the server's
    // own reading code) and rethrown here.
    bool arrived_whole = true;
    if (body_read_) {
        try {
            // The return value is not needed here: a parse error leaves the parser unfinished,
            // which is tested below.
            parser.feed(body_.data(), body_.size());
        } catch (...) {
            failure = std::current_exception();
        }
    } else if (source_ && !body_consumed_) {
        std::uint64_t total = 0;
        bool complete = source_->read([&](const char* d, std::size_t n) {
            total += n;
            try {
                // The cap counts raw body bytes, part headers and delimiters included. It throws
                // inside the try, so it ends the read like any callback failure.
                if (cap > 0 && total > cap) throw core::HttpError(413, handler.too_large_detail);
                return parser.feed(d, n);
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
        });
        body_consumed_ = complete;
        arrived_whole = complete;
    }
    if (failure) std::rethrow_exception(failure);
    if (!parser.finished()) {
        // A source that ended early without a parse error means the client's bytes stopped, giving
        // UPLOAD_INTERRUPTED, as when a connection drops mid-file. A parser error, or a whole body
        // without the final "--boundary--", gives BODY_PARSE_ERROR.
        const bool cut_off = !arrived_whole && parser.error().empty();
        throw core::HttpError(400, cut_off ? UPLOAD_INTERRUPTED : BODY_PARSE_ERROR);
    }
    return form;
}

const core::Json& Request::json() const {
    // A shared default-constructed Json stands for no declared body, so callers always get a
    // reference.
    static const core::Json null_json;
    return json_ ? *json_ : null_json;
}

void Request::set_json(core::Json value) {
    json_ = std::make_shared<core::Json>(std::move(value));
}

}  // namespace http
