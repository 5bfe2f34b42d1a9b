// service/gedcom_sessions.h — the in-memory cache of parsed GEDCOM uploads.
//
// A user uploads a tree once and then asks for one person at a time; the parsed tree is kept here
// under a random session id for 30 minutes after its last read, at most `capacity` entries per
// process (least recently used out). Entries are never stored on disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace service {

struct GedcomUpload;  // the parsed tree and its individuals (gedcom_upload.h)

inline constexpr double GEDCOM_SESSION_TTL_SECONDS = 1800;

class GedcomSessionCache {
  public:
    explicit GedcomSessionCache(int capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // Caches the upload for `user_id` (nullopt: no owner) and returns its new id (32 hex digits).
    std::string save_gedcom_session(std::shared_ptr<const GedcomUpload> upload,
                                    std::optional<std::int64_t> user_id);

    // The entry, renewed for another 30 minutes; null when the id is empty, unknown, expired, or
    // owned by another user.
    std::shared_ptr<const GedcomUpload> get_gedcom_session(const std::string& session_id,
                                                           std::optional<std::int64_t> user_id);

    // Drops every entry of the user (a new upload, sign-out).
    void evict_user_gedcom_sessions(std::int64_t user_id);
    // Drops every entry (the store was replaced: account ids may now name other people).
    void clear();

    std::size_t size();
    int capacity() const { return capacity_; }

  private:
    struct Entry {
        std::shared_ptr<const GedcomUpload> upload;
        std::optional<std::int64_t> user_id;
        double expires_at = 0;
    };
    void drop_expired(double now);

    const int capacity_;
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

}  // namespace service
