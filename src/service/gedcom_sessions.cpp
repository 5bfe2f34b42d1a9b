// service/gedcom_sessions.cpp — expiry, eviction and ownership of cached uploads.
#include "service/gedcom_sessions.h"

#include <algorithm>

#include "core/clock.h"
#include "core/random.h"

namespace service {

void GedcomSessionCache::drop_expired(double now) {
    // The comparison is strict, so an entry whose expiry equals now is kept. Callers must already
    // hold mu_.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires_at < now; });
}

std::string GedcomSessionCache::save_gedcom_session(std::shared_ptr<const GedcomUpload> upload,
                                                    std::optional<std::int64_t> user_id) {
    const double now = core::epoch_seconds(core::clock().now());
    std::lock_guard<std::mutex> lock(mu_);
    // Expired entries are purged first so they don't count against the capacity below.
    drop_expired(now);
    // Every save and every read sets the expiry to now plus the same TTL, so the earliest expiry
    // is the least recently used entry. The loop removes such entries until a slot is free; for
    // example, capacity 3 with 3 live entries removes one.
    while (!entries_.empty() && static_cast<int>(entries_.size()) >= capacity_) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.expires_at < b.second.expires_at;
        });
        entries_.erase(oldest);
    }
    std::string id = core::uuid_hex();
    entries_[id] = Entry{std::move(upload), user_id, now + GEDCOM_SESSION_TTL_SECONDS};
    return id;
}

std::shared_ptr<const GedcomUpload> GedcomSessionCache::get_gedcom_session(
    const std::string& session_id, std::optional<std::int64_t> user_id) {
    if (session_id.empty()) return nullptr;
    const double now = core::epoch_seconds(core::clock().now());
    std::lock_guard<std::mutex> lock(mu_);
    drop_expired(now);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return nullptr;
    // Any caller can read an unowned entry. An owned entry needs the same user id, so a caller
    // with nullopt is refused too.
    if (it->second.user_id && it->second.user_id != user_id) return nullptr;
    // Each successful read moves the expiry forward by the full TTL.
    it->second.expires_at = now + GEDCOM_SESSION_TTL_SECONDS;
    return it->second.upload;
}

void GedcomSessionCache::evict_user_gedcom_sessions(std::int64_t user_id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.user_id == user_id; });
}

void GedcomSessionCache::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
}

std::size_t GedcomSessionCache::size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
}

}  // namespace service
