// core/thread_pool.cpp — the fixed-size pool and the counting semaphore.
#include "core/thread_pool.h"

#include <stdexcept>

#include <pthread.h>

namespace core {

ThreadPool::ThreadPool(std::size_t threads, std::string name) : name_(std::move(name)) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
    } catch (...) {
        // Thread creation failed part-way: stop the ones that started before reporting.
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_) w.join();
        throw;
    }
    // Thread names show up in debuggers and `top -H`; Linux allows 15 characters.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const std::string label = (name_ + "-" + std::to_string(i)).substr(0, 15);
        pthread_setname_np(workers_[i].native_handle(), label.c_str());
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
}

void ThreadPool::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) throw std::runtime_error("thread pool '" + name_ + "' is shutting down");
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

void ThreadPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // On shutdown the queue is drained first: queued work still finishes.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A posted function's failure must not end the worker; submit() carries exceptions
            // to its future instead.
        }
    }
}

void Semaphore::acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::try_acquire() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    --count_;
    return true;
}

void Semaphore::release() {
    {
        std::lock_guard lock(mu_);
        ++count_;
    }
    cv_.notify_one();
}

}  // namespace core
