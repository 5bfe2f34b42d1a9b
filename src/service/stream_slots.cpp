// service/stream_slots.cpp — per-account places for progress streams.
#include "service/stream_slots.h"

namespace service {

std::shared_ptr<void> StreamSlots::acquire(std::int64_t user_id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        int& n = open_[user_id];
        if (n >= per_user_) return nullptr;
        ++n;
    }
    // The place remembers its table, so it can be given back even after the service is gone.
    return std::shared_ptr<void>(this, [self = shared_from_this(), user_id](StreamSlots*) {
        std::lock_guard<std::mutex> lock(self->mu_);
        if (auto it = self->open_.find(user_id); it != self->open_.end() && --it->second <= 0)
            self->open_.erase(it);
    });
}

int StreamSlots::open(std::int64_t user_id) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(user_id);
    return it == open_.end() ? 0 : it->second;
}

}  // namespace service
