/*
 * Runs queued send callables one at a time on one background thread, retrying failures and handing
 * the final error to the item's handler. The mutex guards the deque and both flags. run releases
 * it while a send, a retry wait or a handler runs, and busy_ stays set meanwhile, so drain also
 * waits for the item in flight. Setting stopping_ cuts retry waits short, but run exits only once
 * the queue is empty.
 */
#include "mail/mail_queue.h"

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace email_service {

MailQueue::MailQueue(int attempts, std::chrono::milliseconds retry_delay)
    : attempts_(std::max(1, attempts)), retry_delay_(retry_delay) {
    thread_ = std::thread([this] { run(); });
}

MailQueue::~MailQueue() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Returns only after run has emptied the queue, because run exits only when no item is left.
    thread_.join();
}

void MailQueue::enqueue(Send send, Failed on_failure) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(Item{std::move(send), std::move(on_failure)});
    }
    cv_.notify_all();
}

void MailQueue::drain() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void MailQueue::run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        Item item = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        std::string error;
        for (int attempt = 1; attempt <= attempts_; ++attempt) {
            lock.unlock();
            SendResult result;
            try {
                result = item.send();
            } catch (const std::exception& e) {
                result = {false, e.what()};
            }
            lock.lock();
            if (result.first) {
                error.clear();
                break;
            }
            error = result.second.empty() ? "unknown error" : result.second;
            // With the defaults of three attempts and five seconds, the waits are 5 s and then 10
            // s.
            if (attempt == attempts_ || stopping_) break;
            // Waits before the next try, but a stop ends the wait.
            cv_.wait_for(lock, retry_delay_ * attempt, [this] { return stopping_; });
        }
        if (!error.empty() && item.on_failure) {
            lock.unlock();
            try {
                item.on_failure(error);
            } catch (const std::exception& e) {
                core::logger("mail")->warn("Mail failure handler failed: {}", e.what());
            }
            lock.lock();
        }
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace email_service
