// http/multipart.h — an incremental multipart/form-data parser: bytes go in as they arrive, parts
// come out as a begin / data pieces / end sequence. Only a small tail (one delimiter's length) is ever
// held back, so a part of any size streams through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "http/request.h"

namespace http {

class MultipartParser {
  public:
    struct Callbacks {
        std::function<void(const UploadPart& part)> on_part_begin;
        std::function<void(const char* data, std::size_t size)> on_part_data;
        std::function<void()> on_part_end;  // the part's closing delimiter arrived
    };

    MultipartParser(std::string boundary, Callbacks callbacks);

    // Feeds the next bytes. False once the input is malformed (see error()).
    bool feed(const char* data, std::size_t size);
    // True when the closing delimiter ("--boundary--") was seen.
    bool finished() const { return state_ == State::DONE; }
    const std::string& error() const { return error_; }

    static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
    static constexpr std::size_t MAX_PARTS = 1000;

  private:
    enum class State { PREAMBLE, AFTER_DELIMITER, HEADERS, BODY, DONE, FAILED };
    bool step();  // processes buf_ as far as it can; false on failure
    bool fail(std::string message);
    bool parse_headers(std::string_view block);

    std::string delimiter_;  // "\r\n--" + boundary
    Callbacks cb_;
    State state_ = State::PREAMBLE;
    std::string buf_;
    std::size_t parts_ = 0;
    UploadPart part_;
    std::string error_;
};

}  // namespace http
