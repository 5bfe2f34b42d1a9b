/*
 * Parses multipart/form-data as a stream. feed appends incoming bytes to buf_, and step runs a
 * state machine over them: preamble, delimiter line, part headers, part body and back, calling the
 * begin, data and end callbacks as each piece is recognized. Between calls buf_ holds only bytes
 * that cannot be classified yet, such as a possible delimiter prefix or incomplete headers. After
 * the closing delimiter the parser is DONE and ignores further input. After any broken rule it is
 * FAILED, keeps the message in error_ and rejects everything after.
 */
#include "http/multipart.h"

#include <utility>

namespace http {

// The delimiter includes the CRLF that ends the previous part's data, so those two bytes never
// reach on_part_data. Seeding buf_ with CRLF lets a body that starts directly with "--boundary"
// match the same delimiter.
MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)) {
    // The first delimiter may open the body without a preceding line break; pretend there was one.
    buf_ = "\r\n";
}

// Drops the buffered bytes so a failed parser holds no data, and returns false so callers can
// return its result directly.
bool MultipartParser::fail(std::string message) {
    state_ = State::FAILED;
    error_ = std::move(message);
    buf_.clear();
    return false;
}

bool MultipartParser::feed(const char* data, std::size_t size) {
    if (state_ == State::FAILED) return false;
    if (state_ == State::DONE) return true;  // the epilogue is ignored
    buf_.append(data, size);
    return step();
}

bool MultipartParser::step() {
    for (;;) {
        switch (state_) {
            case State::PREAMBLE: {
                std::size_t at = buf_.find(delimiter_);
                if (at == std::string::npos) {
                    // Keep only what could be the start of a delimiter.
                    if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size() + 1);
                    return true;
                }
                buf_.erase(0, at + delimiter_.size());
                state_ = State::AFTER_DELIMITER;
                break;
            }
            case State::AFTER_DELIMITER: {
                std::size_t i = 0;
                while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;  // transport padding
                // Needs two bytes after any padding to decide: "--" closes the body, CRLF opens a
                // new part, and anything else fails.
                if (buf_.size() < i + 2) return true;
                if (buf_.compare(i, 2, "--") == 0) {
                    state_ = State::DONE;
                    buf_.clear();
                    return true;
                }
                if (buf_.compare(i, 2, "\r\n") != 0) return fail("bad delimiter line");
                buf_.erase(0, i + 2);
                state_ = State::HEADERS;
                break;
            }
            case State::HEADERS: {
                std::size_t end;
                std::size_t skip;
                // A part with no header lines begins directly with the blank line, which a search
                // for CRLFCRLF would miss. Such a part still fails in parse_headers for lacking
                // Content-Disposition.
                if (buf_.compare(0, 2, "\r\n") == 0) {
                    end = 0;
                    skip = 2;
                } else {
                    end = buf_.find("\r\n\r\n");
                    skip = 4;
                }
                if (end == std::string::npos) {
                    // Until the blank line arrives, the limit applies to what is buffered, so
                    // endless header bytes are refused instead of piling up.
                    if (buf_.size() > MAX_HEADER_BYTES) return fail("part headers too long");
                    return true;
                }
                if (end > MAX_HEADER_BYTES) return fail("part headers too long");
                // The part is counted before its headers are parsed, so the 1001st part fails even
                // when well formed.
                if (++parts_ > MAX_PARTS) return fail("too many parts");
                if (!parse_headers(std::string_view(buf_).substr(0, end))) return false;
                buf_.erase(0, end + skip);
                state_ = State::BODY;
                if (cb_.on_part_begin) cb_.on_part_begin(part_);
                break;
            }
            case State::BODY: {
                std::size_t at = buf_.find(delimiter_);
                if (at == std::string::npos) {
                    // Everything but a possible delimiter prefix at the end is part data.
                    if (buf_.size() >= delimiter_.size()) {
                        std::size_t n = buf_.size() - delimiter_.size() + 1;
                        if (cb_.on_part_data) cb_.on_part_data(buf_.data(), n);
                        buf_.erase(0, n);
                    }
                    return true;
                }
                // Emits the data right before the delimiter, then calls on_part_end. The bytes
                // after the delimiter are then examined as a delimiter line.
                if (at > 0 && cb_.on_part_data) cb_.on_part_data(buf_.data(), at);
                buf_.erase(0, at + delimiter_.size());
                if (cb_.on_part_end) cb_.on_part_end();
                state_ = State::AFTER_DELIMITER;
                break;
            }
            case State::DONE:
                buf_.clear();
                return true;
            case State::FAILED:
                return false;
        }
    }
}

// Splits the block into lines at CRLF, trims spaces and tabs around each value, and stores it in
// the case-insensitive Headers, so lookups match any spelling of the name. A line without a colon,
// or with an empty name, fails.
bool MultipartParser::parse_headers(std::string_view block) {
    part_ = UploadPart{};
    while (!block.empty()) {
        std::size_t eol = block.find("\r\n");
        std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return fail("bad part header");
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        part_.headers.emplace(std::move(name), std::string(value));
    }
    auto cd = part_.headers.find("Content-Disposition");
    if (cd == part_.headers.end()) return fail("part without Content-Disposition");
    if (media_type(cd->second) != "form-data") return fail("part is not form-data");
    part_.name = header_parameter(cd->second, "name");
    // A filename parameter marks a file, even when its value is empty.
    const std::string& v = cd->second;
    // Scans each ';' parameter for the name filename or filename*, because header_parameter
    // returns "" both for an absent value and an empty one and cannot tell them apart.
    for (std::size_t p = v.find(';'); p != std::string::npos; p = v.find(';', p + 1)) {
        std::size_t k = p + 1;
        while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k;
        if (iequals(std::string_view(v).substr(k, 9), "filename=") ||
            iequals(std::string_view(v).substr(k, 10), "filename*=")) {
            part_.is_file = true;
            break;
        }
    }
    if (part_.is_file) {
        std::string extended = header_parameter(v, "filename*");
        // RFC 5987 form: UTF-8''percent-encoded
        std::size_t quote = extended.find("''");
        // Example: filename*=UTF-8''na%C3%AFve.txt has the part after '' percent-decoded with '+'
        // kept literal. Any other charset or form falls back to the plain filename parameter.
        if (!extended.empty() && quote != std::string::npos && iequals(extended.substr(0, quote), "utf-8")) {
            part_.filename = url_decode(extended.substr(quote + 2), false);
        } else {
            part_.filename = header_parameter(v, "filename");
        }
    }
    auto ct = part_.headers.find("Content-Type");
    if (ct != part_.headers.end()) part_.content_type = ct->second;
    return true;
}

}  // namespace http
