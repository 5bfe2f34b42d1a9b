/*
 * Runs posted tasks on threads that post starts and that end on their own after idling. The queue,
 * the counters and the thread map are all guarded by mu_. Workers sleep on cv_ and count
 * themselves in idle_ while waiting, and post uses that count to decide between waking one and
 * starting another. A worker that ends leaves its id in finished_, and the next post joins it
 * outside the lock. shutdown joins the rest, and those threads drain the queue before they exit.
 */
#include "http/elastic_pool.h"

#include <algorithm>

namespace http {

ElasticPool::ElasticPool(std::size_t min_threads, std::size_t max_threads,
                         std::chrono::milliseconds idle_timeout)
    : min_threads_(min_threads),
      max_threads_(std::max<std::size_t>(1, std::max(min_threads, max_threads))),
      idle_timeout_(idle_timeout) {}

ElasticPool::~ElasticPool() {
    shutdown();
}

// Moves finished threads out of the map so the caller can join them after releasing mu_. These
// workers have already left their loop, so joining them only waits for their exit.
void ElasticPool::reap_locked(std::vector<std::thread>& out) {
    for (auto id : finished_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
            out.push_back(std::move(it->second));
            threads_.erase(it);
        }
    }
    finished_.clear();
}

bool ElasticPool::post(std::function<void()> task) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
        reap_locked(done);
        // Every idle thread takes one queued task; start another only for the rest.
        if (queue_.size() > idle_ && live_ < max_threads_) {
            ++live_;
            std::thread t([this] { worker(); });
            threads_.emplace(t.get_id(), std::move(t));
        } else {
            cv_.notify_one();
        }
    }
    for (auto& t : done) t.join();
    return true;
}

bool ElasticPool::try_post(std::function<void()>&& task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // This is the same test post uses, made before the task is queued: with the task added,
        // the queue would exceed the idle threads, and no new thread may be started.
        if (stopping_ || (queue_.size() >= idle_ && live_ >= max_threads_)) return false;
    }
    return post(std::move(task));
}

void ElasticPool::worker() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            // The predicate absorbs spurious wakeups. woken is false only when the timeout passed
            // with nothing queued and no stop requested.
            bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            // Threads at or below min_threads_ keep waiting. A surplus thread removes itself from
            // live_ and leaves its id for post to join, because a thread cannot join itself.
            if (!woken && live_ > min_threads_) {
                --live_;
                finished_.push_back(std::this_thread::get_id());
                return;
            }
        }
        // While stopping, the wait loop above exits only once the queue is empty, so queued tasks
        // still run before the workers end.
        if (queue_.empty()) {  // stopping and nothing left
            --live_;
            return;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // The task runs without mu_, so post and the other workers are not blocked while it runs.
        lock.unlock();
        task();
        lock.lock();
    }
}

void ElasticPool::shutdown() {
    std::map<std::thread::id, std::thread> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        // The map is taken out under the lock and joined outside it, because workers need mu_ to
        // finish. finished_ is cleared because its threads are in that map and are joined here
        // too.
        all.swap(threads_);
        finished_.clear();
    }
    cv_.notify_all();
    for (auto& [id, t] : all) {
        if (t.joinable()) t.join();
    }
}

std::size_t ElasticPool::thread_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return live_;
}

std::size_t ElasticPool::idle_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_;
}

}  // namespace http
