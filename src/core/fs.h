// core/fs.h — file helpers: whole-file reads, atomic writes, temporary folders, safe names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Reads a whole file; throws std::runtime_error naming the path on failure.
std::string read_file(const std::filesystem::path& path);

// Writes through a temporary file in the same folder, fsyncs and renames over the target, so a
// crash leaves either the old or the new content.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "quillon");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // The path of a file in the folder, as text (store files, uploads).
    std::string file(std::string_view name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Removes a file when destroyed unless released.
class FileGuard {
  public:
    explicit FileGuard(std::filesystem::path p) : path_(std::move(p)) {}
    ~FileGuard();
    void release() { path_.clear(); }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

  private:
    std::filesystem::path path_;
};

// True when name is a bare file name: not empty, no "/" or "\\", not "." or "..", no NUL.
bool is_bare_file_name(std::string_view name);

// Joins a request-supplied relative path onto base, refusing absolute paths and any ".." that
// leaves base. Returns an empty path when refused.
std::filesystem::path safe_join(const std::filesystem::path& base, std::string_view relative);

}  // namespace core
