// mail/mail_queue.h — sends notices on a background thread with retries, so that a request never
// waits for the mail service (and its answer time cannot tell whether a message was sent).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mail/email_service.h"

namespace email_service {

class MailQueue {
  public:
    using Send = std::function<SendResult()>;
    // Called on the sender thread with the last error when every attempt failed.
    using Failed = std::function<void(const std::string& error)>;

    // Each message gets up to `attempts` tries, `retry_delay` × the attempt number apart.
    explicit MailQueue(int attempts = 3, std::chrono::milliseconds retry_delay = std::chrono::seconds(5));
    // Sends what is still queued, once each without waiting between tries, then stops.
    ~MailQueue();
    MailQueue(const MailQueue&) = delete;
    MailQueue& operator=(const MailQueue&) = delete;

    void enqueue(Send send, Failed on_failure = {});
    // Blocks until nothing is queued or being sent.
    void drain();

  private:
    struct Item {
        Send send;
        Failed on_failure;
    };
    void run();

    const int attempts_;
    const std::chrono::milliseconds retry_delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace email_service
