/*
 * Splits body chunks into lines and lines into events. A partial line, a carriage-return flag and
 * the pending event are kept across calls, so chunks may split anywhere.
 */
#include "llm/sse.h"

namespace llm {

void SseReader::feed(std::string_view chunk) {
    for (char c : chunk) {
        // A "\r" ending one chunk and a "\n" starting the next still count as one break.
        if (last_was_cr_) {
            last_was_cr_ = false;
            if (c == '\n') continue;  // the second half of "\r\n"
        }
        if (c == '\r' || c == '\n') {
            last_was_cr_ = c == '\r';
            std::string text;
            text.swap(buffer_);
            line(text);
            continue;
        }
        buffer_.push_back(c);
    }
}

void SseReader::finish() {
    if (!buffer_.empty()) {
        std::string text;
        text.swap(buffer_);
        line(text);
    }
    dispatch();
}

void SseReader::line(std::string_view text) {
    if (text.empty()) {
        dispatch();
        return;
    }
    if (text.front() == ':') return;
    std::string_view field = text;
    std::string_view value;
    // A line without a colon is a field with an empty value; fields other than event and data are
    // ignored.
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "event") {
        pending_.event = std::string(value);
    } else if (field == "data") {
        if (has_data_) pending_.data.push_back('\n');
        pending_.data.append(value);
        has_data_ = true;
    }
}

void SseReader::dispatch() {
    if (!has_data_ && pending_.event.empty()) return;
    SseEvent event;
    // The state resets before the handler runs, so a throwing handler leaves the reader
    // consistent.
    std::swap(event, pending_);
    has_data_ = false;
    handler_(event);
}

}  // namespace llm
