// service/stream_slots.h — how many job progress streams each account holds open at once.
//
// A stream lives as long as its client listens (up to an hour), so without a cap one account could
// open streams until the server's stream pool is full and nobody else could follow a job.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace service {

// Open progress streams an account may hold at once; one more is refused with 429.
inline constexpr int MAX_STREAMS_PER_USER = 5;

class StreamSlots : public std::enable_shared_from_this<StreamSlots> {
  public:
    explicit StreamSlots(int per_user = MAX_STREAMS_PER_USER) : per_user_(per_user) {}

    // A place for one more stream of the account, held until the last copy of the pointer goes
    // (the stream ended, or never started); null when the account holds its share already.
    std::shared_ptr<void> acquire(std::int64_t user_id);
    // Streams the account holds now.
    int open(std::int64_t user_id) const;

  private:
    const int per_user_;
    mutable std::mutex mu_;
    std::map<std::int64_t, int> open_;
};

}  // namespace service
