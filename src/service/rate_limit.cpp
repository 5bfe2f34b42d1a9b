// service/rate_limit.cpp — sliding-window attempt counting.
#include "service/rate_limit.h"

#include <algorithm>

#include "core/clock.h"

namespace service {

bool RateLimiter::rate_exceeded(const std::string& bucket, int limit, double window_seconds, bool peek) {
    const double now = core::epoch_seconds(core::clock().now());
    std::lock_guard<std::mutex> lock(mu_);
    auto& times = buckets_[bucket];
    // Times older than the window are dropped before counting: with a 3600 s window, an attempt
    // 3600.5 s old is removed and one exactly 3600 s old still counts.
    std::erase_if(times, [&](double t) { return now - t > window_seconds; });
    if (static_cast<int>(times.size()) >= limit) return true;
    if (!peek) times.push_back(now);
    // Drops a bucket that the `[]` lookup above created or that pruning emptied during a peek, so
    // buckets that hold no attempts are not kept.
    if (times.empty()) buckets_.erase(bucket);
    return false;
}

void RateLimiter::record(const std::string& bucket) {
    const double now = core::epoch_seconds(core::clock().now());
    std::lock_guard<std::mutex> lock(mu_);
    buckets_[bucket].push_back(now);
}

void RateLimiter::release(const std::string& bucket) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = buckets_.find(bucket);
    if (it == buckets_.end()) return;
    // Removes the last time appended to the bucket; nothing happens when the bucket is unknown.
    if (!it->second.empty()) it->second.pop_back();
    if (it->second.empty()) buckets_.erase(it);
}

void RateLimiter::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    buckets_.clear();
}

}  // namespace service
