// service/database_reference.h — the repository reference table (`prompts/database_reference.txt`)
// read as name/address pairs from its Markdown tables, cached by the file's modification time and
// tagged with a weak entity tag for conditional requests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace service {

using ReferencePairs = std::vector<std::pair<std::string, std::string>>;

// Name/address pairs of every Markdown table row that carries a web address (file order,
// duplicates by lower-cased name and address dropped).
ReferencePairs parse_database_reference(const std::string& text);

struct DatabaseReference {
    ReferencePairs pairs;
    std::string etag;  // W/"<md5>" or empty when the file is missing
};

class DatabaseReferenceCache {
  public:
    explicit DatabaseReferenceCache(std::filesystem::path file) : file_(std::move(file)) {}
    // The current pairs and tag: re-parsed only when the file's modification time changed.
    // A missing or unreadable file gives no pairs and an empty tag.
    std::shared_ptr<const DatabaseReference> get();

  private:
    struct Entry {
        std::filesystem::file_time_type mtime;
        std::shared_ptr<const DatabaseReference> value;
    };
    std::filesystem::path file_;
    std::mutex mu_;
    std::shared_ptr<const Entry> cached_;
};

}  // namespace service
