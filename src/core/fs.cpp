// core/fs.cpp — whole-file reads, crash-safe writes, temporary folders and request-path checks.
#include "core/fs.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/random.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// Produces "what path: reason"; callers copy errno first because cleanup calls such as fs::remove
// could change it.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// Owns a POSIX descriptor and closes it on scope exit; release gives it back so the caller can
// close it and check the result.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_;
};

}  // namespace

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file throws with the errno text; an empty file returns an empty
    // string.
    if (!in) fail("cannot open", path, errno);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) fail("cannot read", path, errno);
    return ss.str();
}

// Order: create a hidden, uniquely named file in the target's own folder with O_EXCL, write every
// byte, fsync, close, rename over path, then fsync the folder. The temporary must share the
// target's folder because rename cannot replace across filesystems.
void write_file_atomic(const fs::path& path, std::string_view content) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap for "." + std::string.
    std::string tmp_name = ".";
    // For "notes.json" the temporary is ".notes.json.<random hex>.tmp", so concurrent writers
    // never share one.
    tmp_name.append(path.filename().string()).append(".").append(random_hex(6)).append(".tmp");
    const fs::path tmp = dir / tmp_name;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("cannot create", tmp, errno);
    std::error_code ec;
    const char* p = content.data();
    std::size_t left = content.size();
    // Short writes resume from where they stopped and EINTR retries; any other error removes the
    // temporary before throwing.
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            fs::remove(tmp, ec);
            fail("cannot write", tmp, err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // close goes through release so its result is checked: a write error may surface only at
    // close.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        const int err = errno;
        fs::remove(tmp, ec);
        fail("cannot write", tmp, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        fs::remove(tmp, ec);
        fail("cannot replace", path, err);
    }
    // Make the rename itself durable.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed folder fsync is ignored; the new content is already in place by then.
    if (dfd.get() >= 0) ::fsync(dfd.get());
}

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp rewrites the trailing XXXXXX in place, hence the writable NUL-terminated copy of the
    // template.
    if (::mkdtemp(buf.data()) == nullptr) fail("cannot create temporary folder", tmpl, errno);
    path_ = fs::path(buf.data());
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

FileGuard::~FileGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
}

bool is_bare_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

// Refuses NUL, a leading "/" or "\\", and a drive prefix such as "C:". Example: "a/./b/../c" keeps
// a, then c, giving base/a/c; "a/../../x" pops a, finds nothing left to pop and is refused. An
// empty relative yields base itself.
fs::path safe_join(const fs::path& base, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return {};
    // Absolute in either convention: "/x", "\x", "C:..." (a drive).
    if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return {};
    if (relative.size() >= 2 && relative[1] == ':' &&
        ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z'))) {
        return {};
    }
    // Lexical walk: both separators count, "." is skipped, ".." may only climb back inside base.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The "<=" bound lets the segment after the last separator be read; start passes size only
    // after that.
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    fs::path out = base;
    for (auto part : parts) out /= fs::path(std::string(part));
    return out;
}

}  // namespace core
