// service/admin_backup.h — the backup archive of a whole server (store and problem-report
// screenshots) and its restore, for the administrators' console.
//
// A restore refuses anything that is not a sound store of this version or an older one the
// migration brings up to date, refuses while any job runs or waits on a provider batch (their
// checkpoints and submissions live in the store it replaces), keeps the replaced store beside the
// live one, and initialises the restored store as a start-up would (so the configured
// administrator's code works again).
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace service {

struct ServiceContext;
struct ServiceSettings;

// GENEALOGY_INSTANCE when set; otherwise "beta" when the program folder's or the store folder's
// path holds "beta" in any case; otherwise "production". Derived from where the service lives, so
// a backup cannot claim the wrong server.
std::string instance_label(const ServiceSettings& settings);

// "quillon-backup-" + (label + "-" unless the label is "production") + "YYYYMMDD-HHMM" (UTC) + ".zip".
std::string backup_file_name(const std::string& label);

struct BackupArchive {
    std::string file_name;
    std::string bytes;
};

// Takes the archive: manifest.json, user_data.sqlite3 (VACUUM INTO), uploads/issue-shots/...,
// README.txt. Throws core::HttpError(500) when the store cannot be copied.
BackupArchive make_backup(ServiceContext& ctx);

// Restores from the archive at `upload` (a file the caller owns). `confirm_other_instance` lets a
// backup of another server replace this one when it names this server's label. Throws
// core::HttpError with the refusal; answers the restore's summary.
core::Json restore_backup(ServiceContext& ctx, const std::filesystem::path& upload,
                          const std::string& confirm_other_instance);

}  // namespace service
