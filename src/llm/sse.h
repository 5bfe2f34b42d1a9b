// llm/sse.h — an incremental reader of server-sent events, fed with body chunks as they arrive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace llm {

struct SseEvent {
    std::string event;  // the "event:" field, "" when absent
    std::string data;   // "data:" lines joined by line breaks
};

class SseReader {
  public:
    using Handler = std::function<void(const SseEvent& event)>;
    explicit SseReader(Handler handler) : handler_(std::move(handler)) {}

    // Consumes a chunk; dispatches every event completed by a blank line. Lines may end in "\n",
    // "\r\n" or "\r"; comment lines (":" first) are ignored. Exceptions from the handler propagate.
    void feed(std::string_view chunk);
    // Dispatches a last event that was not followed by a blank line.
    void finish();

  private:
    void line(std::string_view text);
    void dispatch();

    Handler handler_;
    std::string buffer_;
    SseEvent pending_;
    bool has_data_ = false;
    bool last_was_cr_ = false;
};

}  // namespace llm
