// desktop/instance_lock.h — one running copy per variant of the desktop program. The lock is an
// flock held on an open file for the life of the process, so it goes away however the process
// ends (exit, crash, kill -9); no process id is written and nothing checks liveness.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/config.h"

namespace desktop {

// "admin" when the build is the admin console or args hold "--admin"; otherwise "beta" when the
// build is the beta build or args hold "--beta"; otherwise "user". Admin wins over beta.
std::string variant_from_args(const BuildRecord& record, const std::vector<std::string>& args);

// The two paragraphs a refused second copy shows.
std::string already_open_message(std::string_view window_title);

// instance-<variant>.lock in the given app-data folder.
std::filesystem::path lock_path(const std::filesystem::path& app_data_dir, std::string_view variant);

// Takes the variant's lock for the rest of the process. true: this process may start (it holds
// the lock, or no lock file could be set up — a read-only profile must not stop the program).
// false: another copy of the variant holds it; the message has been written to stderr and the
// caller must exit at once. The file is opened close-on-exec so a child (a link opener started
// by the program) cannot keep the lock after the program exits. Never throws.
bool acquire_instance_lock(const std::filesystem::path& path, std::string_view window_title);

}  // namespace desktop
