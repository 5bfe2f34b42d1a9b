// store/backup.h — copies of the whole store: a consistent snapshot of the live file, the row
// counts of a copy, the checks a copy must pass before it may replace the live store, and the
// page-by-page replacement itself.
//
// Callers that replace the store hold its write lock (user_store::WriteLock) around the snapshot of
// the old data and the copy, so no write of this process lands in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace user_store {

// Writes a consistent copy of the store at db_path to `dest` with SQLite's VACUUM INTO. An earlier
// file at `dest` is removed first; the copy is readable by this user only (it holds the account
// codes). Throws DbError (or std::filesystem::filesystem_error) on failure, leaving no partial file.
void snapshot_store(const std::string& db_path, const std::filesystem::path& dest);

// Row counts of every table of the file, opened read-only, by name; tables named "sqlite_..." are
// left out and a table that cannot be counted has -1. Throws DbError when the file cannot be opened.
std::map<std::string, std::int64_t> count_table_rows(const std::string& path);

// PRAGMA quick_check of the file, opened read-only: "ok" for a sound file, otherwise the check's
// first complaint. Throws DbError when the file cannot be opened or read at all.
std::string quick_check(const std::string& path);

// Copies the database at `source_path` over the live store page by page (SQLite's online backup), in
// one step: a failure leaves the live store as it was. The source is a private copy and may be
// rewritten first (its page size made the live store's, which a WAL file cannot change).
void copy_database_into(const std::string& db_path, const std::string& source_path);

}  // namespace user_store
