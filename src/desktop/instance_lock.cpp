#include "desktop/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace desktop {

namespace {
// The open lock file; deliberately never closed (released when the process ends).
int held_fd = -1;
std::mutex held_mutex;
}  // namespace

std::string variant_from_args(const BuildRecord& record, const std::vector<std::string>& args) {
    const auto has = [&](const char* s) { return std::find(args.begin(), args.end(), s) != args.end(); };
    if (record.admin_build || has("--admin")) return "admin";
    if (record.beta_build || has("--beta")) return "beta";
    return "user";
}

std::string already_open_message(std::string_view window_title) {
    return std::string(window_title) +
           " is already open.\n\nLook for its window \xE2\x80\x94 it may be behind this one, or minimised on "
           "your "
           "taskbar.";
}

fs::path lock_path(const fs::path& app_data_dir, std::string_view variant) {
    return app_data_dir / ("instance-" + std::string(variant) + ".lock");
}

bool acquire_instance_lock(const fs::path& path, std::string_view window_title) {
    std::lock_guard guard(held_mutex);
    if (held_fd >= 0) return true;
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;  // no guard rather than no program
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return true;
    }
    if (st.st_size == 0) {
        const char zero = 0;
        // Another starting copy may write its byte at the same moment; pwrite at offset 0 keeps
        // the file at one byte either way.
        if (::pwrite(fd, &zero, 1, 0) != 1) {
            ::close(fd);
            return true;
        }
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        held_fd = fd;
        return true;
    }
    ::close(fd);
    std::fprintf(stderr, "%s\n", already_open_message(window_title).c_str());
    std::fflush(stderr);
    return false;
}

}  // namespace desktop
