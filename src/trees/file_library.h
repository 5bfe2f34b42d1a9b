// trees/file_library.h — the program-wide file library: the user's own scans, certificates and
// letters, saved once (one row and one stored file per content digest) in the app-data `library`
// folder and linked to people in any tree. A link remembers the tree by name and the person by
// the tree's stable record reference (`xref_id`), so it survives a re-import that renumbers the
// people: it is repaired the next time the person's files are listed.
//
// The rows live in the desktop's local store (a SQLite file whose path the caller gives); the
// tables are created on first use. Also here: the path rules for serving any file of a tree or
// the library (only listed image and PDF types, only from inside the folders the program itself
// fills), and the download-name header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trees/tree_db.h"

namespace genealogy_db {

// A library request that cannot be met, with the HTTP status the data API answers.
class LibraryError : public TreeDbError {
  public:
    LibraryError(int status, const std::string& message) : TreeDbError(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

inline constexpr std::size_t LIBRARY_MAX_BYTES = 52'428'800;  // 50 MB
inline constexpr std::size_t LIBRARY_NOTE_MAX = 2000;

// The stored name of a file: the first 16 hex digits of its SHA-256, "_", and the original name
// made safe (runs of anything but letters, digits, "_", ".", "-" and spaces become one "_"; cut to
// 120 characters; "file" when empty).
std::string library_stored_name(std::string_view sha256_hex, std::string_view original_name);
// "image" by extension (bmp, gif, jpg, jpeg, png, tif, tiff, heic, webp) or an "image/" type;
// otherwise "document".
std::string library_kind(std::string_view original_name, std::string_view mime);

struct LibraryItem {
    std::int64_t id = 0;
    std::string kind, file_name, original_name, mime;
    std::int64_t size_bytes = 0;
    std::string sha256, note, created_at;
};

struct LibraryLink {
    std::int64_t id = 0, library_id = 0;
    std::string tree_name;
    std::int64_t ind_id = 0;
    std::string person_xref, person_name, person_lifespan, created_at;
    // When listed for a person: the item's kind, original name and note, and "ok" or "repaired".
    std::string kind, original_name, note, status;
};

// Creates the library tables in the local store (idempotent).
void ensure_library_schema(const std::string& store_db);

struct SavedFile {
    LibraryItem item;
    bool existed = false;
};
// Saves an upload. Empty: 422 "That file is empty."; over LIBRARY_MAX_BYTES: 413 "That file is
// larger than 50 MB.". A file whose digest is already saved answers that item with `existed`
// (its note unchanged) and writes nothing; otherwise the bytes are written under the stored name
// and the row inserted. The digest is checked before any write, so a refused or duplicate file
// leaves nothing behind.
SavedFile save_library_file(const std::string& store_db, const std::filesystem::path& library_dir,
                            std::string_view bytes, std::string_view original_name, std::string_view mime,
                            std::string_view note = {});

// Newest first; only that kind when given.
std::vector<LibraryItem> list_library_items(const std::string& store_db, std::string_view kind = {});
std::optional<LibraryItem> get_library_item(const std::string& store_db, std::int64_t id);
// Deletes the item's links, its row, then its stored file. Unknown: 404 "That saved file no
// longer exists.".
void delete_library_item(const std::string& store_db, const std::filesystem::path& library_dir,
                         std::int64_t id);

struct ServedFile {
    std::filesystem::path path;
    std::string content_type;
    std::string content_disposition;
};
// The stored copy of an item for download. Unknown id: 404 "That saved file no longer exists.";
// copy missing: 404 "The saved copy of this file is missing.".
ServedFile library_file(const std::string& store_db, const std::filesystem::path& library_dir,
                        std::int64_t id);

// Links an item to a person of a tree (keyed by item, tree name and `xref_id`, or the id when the
// person has no reference; an existing link is updated, never duplicated). Unknown person: 404
// "Individual not found."; unknown item: 404 "That saved file no longer exists.".
LibraryLink link_library_item(const std::string& store_db, std::int64_t library_id,
                              const std::string& tree_name, const std::string& tree_db, std::int64_t ind_id);
// Unknown link: 404 "That link no longer exists.".
void unlink_library_item(const std::string& store_db, std::int64_t link_id);
// The links of one tree, newest first, with their item's kind, original name and note.
std::vector<LibraryLink> list_tree_links(const std::string& store_db, const std::string& tree_name);
// A person's files in a tree, newest first, repairing links whose person was renumbered by a
// re-import ("repaired"; else "ok"). Unknown person: 404 "Individual not found.".
std::vector<LibraryLink> list_person_files(const std::string& store_db, const std::string& tree_name,
                                           const std::string& tree_db, std::int64_t ind_id);
// A tree was renamed: its links follow the new name.
void rename_tree_links(const std::string& store_db, const std::string& old_name, const std::string& new_name);
// A tree was deleted: its links go with it, so a new tree of the same name starts without them.
void delete_tree_links(const std::string& store_db, const std::string& tree_name);

// ---------------------------------------------------------------- serving files

// A Content-Disposition value carrying a download name safely (RFC 6266): an ASCII fallback with
// quotes, backslashes and control characters replaced, and the exact name percent-encoded in
// filename*.
std::string content_disposition(std::string_view disposition, std::string_view file_name);

// The content type a served photo or document is answered with, by its format (jpg, png, gif, bmp,
// tif, tiff, webp, pdf), or none for any other format: such files are never served.
std::optional<std::string> servable_media_type(std::string_view format);

// Whether a file may be served: it exists, is a regular file, and its real path (symbolic links
// followed) lies inside one of the given folders. A tree file can name any path (a key file in the
// home folder); only the folders the program fills itself are ever read.
std::optional<std::filesystem::path> servable_path(const std::filesystem::path& file,
                                                   const std::vector<std::filesystem::path>& allowed_roots);

}  // namespace genealogy_db
