// store/schema.h — the store's schema: creating a new file and upgrading an older one in place.
#pragma once

#include <string>

namespace user_store {

// Creates or upgrades every table and index, then ensures the primary administrator (with
// admin_code) and the default settings. Idempotent; called once at service start.
void init_user_store(const std::string& db_path, const std::string& admin_code);

// Only the table and index part of init_user_store (no administrator, no settings).
void migrate_schema(const std::string& db_path);

// Why another store file (a backup about to be restored, say) is not one this version can open:
// a table this version does not know, a column it does not know, or a missing column the
// migration cannot add. "" when the file holds this version's schema or an older one that
// migrate_schema brings up to date. Opens the file read-only; throws DbError when it cannot be read.
std::string schema_upgrade_problem(const std::string& path);

}  // namespace user_store
