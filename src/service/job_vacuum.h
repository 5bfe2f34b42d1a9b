// service/job_vacuum.h — compacting the store file: the nightly VACUUM and the administrator's.
#pragma once

#include <string>

#include "core/json.h"

namespace service {

// Checkpoints the WAL (TRUNCATE) and runs VACUUM on a dedicated autocommit connection with a
// 60-second busy timeout, outside the write lock. Returns {success, db_path, size_before_bytes,
// size_after_bytes, bytes_reclaimed, elapsed_seconds, last_vacuum} and stores the record as the
// setting `last_vacuum_result` (a failure to store is logged). A database error propagates.
core::Json run_vacuum_now(const std::string& db_path, const std::string& trigger, bool force = false);

// The stored record of the last VACUUM, or null when none or unreadable.
core::Json last_vacuum_record(const std::string& db_path);

}  // namespace service
