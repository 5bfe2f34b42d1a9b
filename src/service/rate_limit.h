// service/rate_limit.h — the public rate buckets: per-key lists of attempt times in a sliding
// window, in memory only (a restart clears them; each process counts on its own).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace service {

class RateLimiter {
  public:
    // True when the bucket already holds `limit` or more attempts within the window (nothing is
    // recorded then). Otherwise records an attempt now, unless `peek`, and returns false.
    // Time comes from core::clock().
    bool rate_exceeded(const std::string& bucket, int limit = 5, double window_seconds = 3600,
                       bool peek = false);

    // Records one attempt without testing (a failed sign-in after a peek).
    void record(const std::string& bucket);

    // Gives back one attempt recorded by rate_exceeded (the most recent): a sign-in reserves its
    // attempt before the code is checked, so that concurrent attempts cannot all pass the test, and
    // returns it when the code was right.
    void release(const std::string& bucket);

    void clear();

  private:
    std::mutex mu_;
    std::map<std::string, std::vector<double>> buckets_;
};

}  // namespace service
