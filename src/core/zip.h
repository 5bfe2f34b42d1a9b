// core/zip.h — reading ZIP archives (from memory or a file) and writing small ones (libzip).
//
// Members are read into memory with a size ceiling; extraction writes only below the folder it is
// given and refuses member names that would leave it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::zip {

// Raised for archives libzip cannot open or read; the message names libzip's reason.
class ZipError : public std::runtime_error {
  public:
    explicit ZipError(const std::string& message) : std::runtime_error(message) {}
};

struct Entry {
    std::string name;        // as stored, "/"-separated
    std::uint64_t size = 0;  // uncompressed size as declared by the archive
    bool is_directory = false;
};

class Archive {
  public:
    // Opens an archive held in memory (the bytes are copied into the archive object).
    static Archive from_bytes(std::string bytes);
    // Opens an archive file.
    static Archive from_file(const std::filesystem::path& path);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    // Every member in archive order.
    const std::vector<Entry>& entries() const { return entries_; }

    // The bytes of member `index`; throws ZipError when more than max_bytes would be produced.
    std::string read(std::size_t index, std::uint64_t max_bytes = UINT64_MAX) const;
    // Streams member `index` to `sink` in pieces as it inflates, without holding it; throws ZipError
    // as soon as more than max_bytes would be produced (what the sink got by then is partial).
    void read_to(std::size_t index, const std::function<void(const char* data, std::size_t size)>& sink,
                 std::uint64_t max_bytes = UINT64_MAX) const;

    // Writes every file member below `folder`, creating subfolders. Member names that are absolute
    // or contain ".." are refused with ZipError before anything is written.
    void extract_to(const std::filesystem::path& folder, std::uint64_t max_total_bytes = UINT64_MAX) const;

  private:
    struct Impl;
    explicit Archive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::vector<Entry> entries_;
};

struct Member {
    std::string name;
    std::string content;
};

// Writes a new archive file (deflate-compressed) holding the members in order.
void write_archive(const std::filesystem::path& path, const std::vector<Member>& members);

}  // namespace core::zip
