// http/elastic_pool.h — a thread pool that grows on demand up to a cap and lets idle threads go.
//
// The socket server runs one long task per open connection (keep-alive and event streams included),
// so a fixed pool would let idle connections starve new ones. Here a task never waits while fewer
// than `max_threads` threads exist; threads beyond `min_threads` end after `idle_timeout` without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {

class ElasticPool {
  public:
    ElasticPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout);
    ~ElasticPool();  // shutdown()
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    // Queues a task; starts a thread when no idle one can take it and the cap allows. False (the
    // task dropped) once the pool is shutting down.
    bool post(std::function<void()> task);
    // Like post, but only when a thread can take the task now (an idle one, or a new one within the
    // cap); otherwise returns false and leaves `task` untouched.
    bool try_post(std::function<void()>&& task);
    // Runs what is queued, then joins every thread. Later posts are dropped.
    void shutdown();

    std::size_t thread_count() const;
    std::size_t idle_count() const;

  private:
    void worker();
    void reap_locked(std::vector<std::thread>& out);

    const std::size_t min_threads_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> finished_;  // threads that ended and wait to be joined
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace http
