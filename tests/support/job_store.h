// Shared pieces of the job tests: a throw-away store file and a manual clock installed for a test.
// Header-only; tests that include it link quillon_store.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/fs.h"
#include "store/db.h"
#include "store/schema.h"

namespace jobtest {

// A store file with the full schema in a folder removed afterwards.
class TempStore {
  public:
    explicit TempStore(const std::string& tag = "jobs") : dir_(tag), path_(dir_.file("user_data.sqlite3")) {
        user_store::migrate_schema(path_);
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const std::string& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Adds an account directly (the job tests only need its id and active flag).
    std::int64_t add_user(const std::string& code, bool active = true, bool admin = false) const {
        return user_store::write(path_, [&](user_store::Connection& c) {
            c.run(
                "INSERT INTO users (account_code, name, is_active, is_admin, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                code, "User " + code, active, admin);
            return c.last_insert_rowid();
        });
    }

    void set_user_active(std::int64_t user_id, bool active) const {
        user_store::write(path_, [&](user_store::Connection& c) {
            c.run("UPDATE users SET is_active = ? WHERE id = ?", active, user_id);
        });
    }

  private:
    core::TempDir dir_;
    std::string path_;
};

// A manual clock installed as core::clock() for the lifetime of the object.
struct ManualTime {
    std::shared_ptr<core::ManualClock> clock;
    core::ScopedClock scope;

    explicit ManualTime(core::SystemTime start = core::SystemTime(std::chrono::seconds(1'800'000'000)))
        : clock(std::make_shared<core::ManualClock>(start)), scope(clock) {}

    void advance_seconds(double s) {
        clock->advance(std::chrono::milliseconds(static_cast<long long>(s * 1000)));
    }
    double now() const { return core::epoch_seconds(clock->now()); }
};

}  // namespace jobtest
