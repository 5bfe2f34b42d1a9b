// core/thread_pool.h — a small fixed-size pool; RAII: the destructor finishes queued work and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace core {

// Worker threads sleep on cv_ until post() queues a function or the destructor sets stopping_;
// run() takes tasks front to back under mu_ and calls each with the lock released, so tasks run in
// parallel on up to size() threads.
class ThreadPool {
  public:
    // A thread count of 0 is raised to 1; each worker is named name plus "-" plus its index, cut
    // to 15 characters.
    explicit ThreadPool(std::size_t threads, std::string name = "pool");
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    template <class Fn>
    auto submit(Fn&& fn) -> std::future<std::invoke_result_t<Fn>> {
        using R = std::invoke_result_t<Fn>;
        // The packaged_task sits in a shared_ptr because std::function needs a copyable callable
        // and packaged_task is move-only; the task's result or exception reaches only the returned
        // future.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        return fut;
    }

    // Queues a function without a future.
    void post(std::function<void()> fn);
    std::size_t size() const { return workers_.size(); }

  private:
    void run();
    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> queue_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_; once set, post() and submit() throw, and workers exit when the queue is
    // empty.
    bool stopping_ = false;
    std::string name_;
};

// A counting semaphore whose limit is set at run time.
class Semaphore {
  public:
    explicit Semaphore(std::size_t count) : count_(count) {}
    void acquire();
    bool try_acquire();
    void release();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t count_;
};

class SemaphoreGuard {
  public:
    explicit SemaphoreGuard(Semaphore& s) : s_(s) { s_.acquire(); }
    ~SemaphoreGuard() { s_.release(); }
    SemaphoreGuard(const SemaphoreGuard&) = delete;
    SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

  private:
    Semaphore& s_;
};

}  // namespace core
