// store/schema.h — the store's schema: creating a new file and upgrading an older one in place.
#pragma once

#include <string>

namespace user_store {

// Creates or upgrades every table and index, then ensures the primary administrator (with
// admin_code) and the default settings. Idempotent; called once at service start.
void init_user_store(const std::string& db_path, const std::string& admin_code);

// Only the table and index part of init_user_store (no administrator, no settings).
void migrate_schema(const std::string& db_path);

}  // namespace user_store
