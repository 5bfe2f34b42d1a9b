// trees/file_library.cpp — the file library: stored names, saving once per digest, links to people
// with their repair after a re-import, and the path rules for serving files.
#include "trees/file_library.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "sqlite/db.h"
#include "trees/tree_views.h"

namespace genealogy_db {

namespace fs = std::filesystem;

namespace {

constexpr const char* GONE = "That saved file no longer exists.";
constexpr const char* NO_PERSON = "Individual not found.";

// sha256 is UNIQUE, so each distinct content is stored as one item. Links carry no foreign key and
// are deleted explicitly along with their item.
constexpr const char* LIBRARY_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS library_items (
    id INTEGER PRIMARY KEY,
    kind TEXT DEFAULT 'document',
    file_name TEXT,
    original_name TEXT,
    mime TEXT,
    size_bytes INTEGER,
    sha256 TEXT UNIQUE,
    note TEXT,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS library_links (
    id INTEGER PRIMARY KEY,
    library_id INTEGER NOT NULL,
    tree_name TEXT,
    ind_id INTEGER,
    person_xref TEXT,
    person_name TEXT,
    person_lifespan TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_library_links_tree ON library_links (tree_name);
CREATE INDEX IF NOT EXISTS idx_library_links_item ON library_links (library_id);
)SQL";

// This takes the text after the last dot, in lower case: "scan.TIFF" gives "tiff", and a name with
// no dot gives "".
std::string lower_ext(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return core::utf8::ascii_lower(name.substr(dot + 1));
}

// The last path component of a name as uploaded (either separator).
std::string last_component(std::string_view name) {
    // Both separators are handled, so "C:\docs\a.pdf" and "docs/a.pdf" both give "a.pdf", trimmed.
    auto slash = name.find_last_of("/\\");
    return core::utf8::trimmed(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The positions follow the column order of ITEM_COLUMNS.
LibraryItem item_from(sqlite::Statement& st) {
    return {st.int64(0), st.text(1), st.text(2), st.text(3), st.text(4),
            st.int64(5), st.text(6), st.text(7), st.text(8)};
}

constexpr const char* ITEM_COLUMNS =
    "SELECT id, kind, file_name, original_name, mime, size_bytes, sha256, note, created_at FROM "
    "library_items ";

// where_sql is appended after ITEM_COLUMNS, and only the first matching row is returned.
std::optional<LibraryItem> item_by(sqlite::Connection& conn, std::string_view where_sql, auto value) {
    auto st = conn.prepare(std::string(ITEM_COLUMNS) + std::string(where_sql));
    st.bind_all(value);
    if (!st.step()) return std::nullopt;
    return item_from(st);
}

// Only the library_links columns 0–7 are read here. Callers that need the joined item columns 8–10
// read them themselves.
LibraryLink link_from(sqlite::Statement& st) {
    LibraryLink l;
    l.id = st.int64(0);
    l.library_id = st.int64(1);
    l.tree_name = st.text(2);
    l.ind_id = st.int64(3);
    l.person_xref = st.text(4);
    l.person_name = st.text(5);
    l.person_lifespan = st.text(6);
    l.created_at = st.text(7);
    return l;
}

// The LEFT JOIN keeps a link even when its item row is gone; the item columns are then NULL.
constexpr const char* LINK_COLUMNS =
    "SELECT l.id, l.library_id, l.tree_name, l.ind_id, l.person_xref, l.person_name, l.person_lifespan, "
    "l.created_at, i.kind, i.original_name, i.note FROM library_links l LEFT JOIN library_items i "
    "ON i.id = l.library_id ";

struct TreePerson {
    std::string xref, name, lifespan;
};

// This throws 404 before the store database is opened, so linking a missing person writes nothing.
// A person without an xref row gets an empty xref.
TreePerson tree_person(const std::string& tree_db, std::int64_t ind_id) {
    return read_tree(tree_db, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        if (!views.exists(ind_id)) throw LibraryError(404, NO_PERSON);
        TreePerson p;
        p.xref = conn.query_text("SELECT xref_id FROM individual WHERE id = ?", ind_id).value_or("");
        p.name = views.display_name(ind_id);
        p.lifespan = views.lifespan(ind_id);
        return p;
    });
}

// The keyed link update or insert, on the caller's transaction.
LibraryLink upsert_link(sqlite::Connection& conn, std::int64_t library_id, const std::string& tree_name,
                        std::int64_t ind_id, const TreePerson& p) {
    // Links are keyed by library item, tree and xref. A person with no xref falls back to ind_id
    // among links that also lack one. ORDER BY id picks the oldest link when several match.
    std::optional<std::int64_t> existing =
        p.xref.empty()
            ? conn.query_int64(
                  "SELECT id FROM library_links WHERE library_id = ? AND tree_name = ? AND ind_id = ? "
                  "AND (person_xref IS NULL OR person_xref = '') ORDER BY id LIMIT 1",
                  library_id, tree_name, ind_id)
            : conn.query_int64(
                  "SELECT id FROM library_links WHERE library_id = ? AND tree_name = ? AND "
                  "person_xref = ? ORDER BY id LIMIT 1",
                  library_id, tree_name, p.xref);
    if (existing) {
        conn.run(
            "UPDATE library_links SET ind_id = ?, person_xref = ?, person_name = ?, person_lifespan = ? "
            "WHERE id = ?",
            ind_id, p.xref, p.name, p.lifespan, *existing);
    } else {
        conn.run(
            "INSERT INTO library_links (library_id, tree_name, ind_id, person_xref, person_name, "
            "person_lifespan, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            library_id, tree_name, ind_id, p.xref, p.name, p.lifespan, core::utc_text_now());
        // The new link's id is used for the read-back below.
        existing = conn.last_insert_rowid();
    }
    // The link is re-read through the join, but link_from leaves kind, original_name and note
    // unset; callers copy these in.
    auto st = conn.prepare(std::string(LINK_COLUMNS) + "WHERE l.id = ?");
    st.bind_all(*existing);
    st.step();
    return link_from(st);
}

}  // namespace

// For example, the digest abcdef0123456789… with the name "C:\My Docs\Grand père?.jpg" gives
// "abcdef0123456789_Grand père_.jpg".
std::string library_stored_name(std::string_view sha256_hex, std::string_view original_name) {
    std::string safe;
    bool in_run = false;
    std::size_t count = 0;
    core::utf8::for_each(last_component(original_name), [&](char32_t cp) {
        // The cap counts code points, including replacement underscores, up to 120.
        if (count >= 120) return;
        bool keep = core::utf8::is_letter_or_digit(cp) || cp == '_' || cp == '.' || cp == '-' || cp == ' ';
        if (keep) {
            core::utf8::append(safe, cp);
            in_run = false;
            ++count;
        } else if (!in_run) {
            safe += '_';
            in_run = true;
            ++count;
        }
    });
    if (safe.empty()) safe = "file";
    // The 16-hex-digit digest prefix keeps names distinct for different contents, even when their
    // original names are the same.
    return std::string(sha256_hex.substr(0, 16)) + "_" + safe;
}

std::string library_kind(std::string_view original_name, std::string_view mime) {
    static constexpr std::string_view IMAGE_EXTS[] = {"bmp", "gif",  "jpg",  "jpeg", "png",
                                                      "tif", "tiff", "heic", "webp"};
    std::string ext = lower_ext(last_component(original_name));
    if (std::find(std::begin(IMAGE_EXTS), std::end(IMAGE_EXTS), ext) != std::end(IMAGE_EXTS)) return "image";
    // An unlisted extension still counts as an image if the MIME type starts with "image/", in any
    // case.
    if (core::utf8::starts_with_ascii_ci(core::utf8::trim(mime), "image/")) return "image";
    return "document";
}

// IF NOT EXISTS makes this safe to repeat. Each public function calls it before opening its own
// transaction.
void ensure_library_schema(const std::string& store_db) {
    sqlite::write(store_db, [](sqlite::Connection& conn) {
        conn.exec(LIBRARY_SQL);
        return 0;
    });
}

SavedFile save_library_file(const std::string& store_db, const fs::path& library_dir, std::string_view bytes,
                            std::string_view original_name, std::string_view mime, std::string_view note) {
    // Both size checks run before hashing or touching the database.
    if (bytes.empty()) throw LibraryError(422, "That file is empty.");
    if (bytes.size() > LIBRARY_MAX_BYTES) throw LibraryError(413, "That file is larger than 50 MB.");
    ensure_library_schema(store_db);
    // The digest and the stored name are computed outside the write transaction.
    const std::string digest = core::sha256_hex(bytes);
    const std::string original = last_component(original_name);
    const std::string stored = library_stored_name(digest, original);
    return sqlite::write(store_db, [&](sqlite::Connection& conn) {
        // The digest first: a file already saved is answered without writing anything again
        // (unless its stored copy went missing, which this upload restores).
        if (auto found = item_by(conn, "WHERE sha256 = ?", digest)) {
            // A re-uploaded duplicate restores its copy under the name already recorded, which may
            // differ from the stored name this upload would have used.
            fs::path copy = library_dir / found->file_name;
            std::error_code ec;
            if (!found->file_name.empty() && !fs::exists(copy, ec)) {
                fs::create_directories(library_dir);
                core::write_file_atomic(copy, bytes);
            }
            // The existing row is returned with the flag true, and nothing is inserted.
            return SavedFile{*found, true};
        }
        fs::create_directories(library_dir);
        fs::path target = library_dir / stored;
        std::error_code ec;
        bool wrote = false;
        // An existing file with the same digest-prefixed name is left untouched, and wrote stays
        // false, so a failed insert below will not remove it.
        if (!fs::exists(target, ec)) {
            core::write_file_atomic(target, bytes);
            wrote = true;
        }
        try {
            conn.run(
                "INSERT INTO library_items (kind, file_name, original_name, mime, size_bytes, sha256, note, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                library_kind(original, mime), stored, original, core::utf8::trimmed(mime),
                static_cast<std::int64_t>(bytes.size()), digest,
                core::utf8::cut(core::utf8::trimmed(note), LIBRARY_NOTE_MAX), core::utc_text_now());
        } catch (...) {
            // Only a file this call created is removed; the error is swallowed so the original
            // exception is the one rethrown.
            if (wrote) fs::remove(target, ec);
            throw;
        }
        return SavedFile{*item_by(conn, "WHERE id = ?", conn.last_insert_rowid()), false};
    });
}

std::vector<LibraryItem> list_library_items(const std::string& store_db, std::string_view kind) {
    ensure_library_schema(store_db);
    return sqlite::read(store_db, [&](sqlite::Connection& conn) {
        std::vector<LibraryItem> out;
        // Newest items come first, with id breaking ties between equal timestamps. An empty kind
        // lists every item.
        auto st = kind.empty() ? conn.prepare(std::string(ITEM_COLUMNS) + "ORDER BY created_at DESC, id DESC")
                               : conn.prepare(std::string(ITEM_COLUMNS) +
                                              "WHERE kind = ? ORDER BY created_at DESC, id DESC");
        if (!kind.empty()) st.bind_all(kind);
        while (st.step()) out.push_back(item_from(st));
        return out;
    });
}

std::optional<LibraryItem> get_library_item(const std::string& store_db, std::int64_t id) {
    ensure_library_schema(store_db);
    return sqlite::read(store_db,
                        [&](sqlite::Connection& conn) { return item_by(conn, "WHERE id = ?", id); });
}

void delete_library_item(const std::string& store_db, const fs::path& library_dir, std::int64_t id) {
    ensure_library_schema(store_db);
    std::string file = sqlite::write(store_db, [&](sqlite::Connection& conn) {
        auto item = item_by(conn, "WHERE id = ?", id);
        if (!item) throw LibraryError(404, GONE);
        // Links and the item are removed in one transaction. The file is removed only after that
        // commits.
        conn.run("DELETE FROM library_links WHERE library_id = ?", id);
        conn.run("DELETE FROM library_items WHERE id = ?", id);
        return item->file_name;
    });
    // Only a single plain path component is removed, and a failed removal is ignored, so the row
    // deletion stands either way.
    if (file.empty() || file.find_first_of("/\\") != std::string::npos || file == "." || file == "..") return;
    std::error_code ec;
    fs::remove(library_dir / file, ec);
}

ServedFile library_file(const std::string& store_db, const fs::path& library_dir, std::int64_t id) {
    auto item = get_library_item(store_db, id);
    if (!item) throw LibraryError(404, GONE);
    // An empty file_name resolves to the directory itself, which is not a regular file, so it is
    // also reported missing.
    auto path = servable_path(library_dir / item->file_name, {library_dir});
    if (item->file_name.empty() || !path) throw LibraryError(404, "The saved copy of this file is missing.");
    // A stored empty MIME type is served as generic binary, always as an attachment under the
    // original name.
    std::string type = item->mime.empty() ? "application/octet-stream" : item->mime;
    return {*path, type, content_disposition("attachment", item->original_name)};
}

LibraryLink link_library_item(const std::string& store_db, std::int64_t library_id,
                              const std::string& tree_name, const std::string& tree_db, std::int64_t ind_id) {
    // The tree is read before the store write begins, so the two databases are never held open
    // together.
    TreePerson p = tree_person(tree_db, ind_id);
    ensure_library_schema(store_db);
    return sqlite::write(store_db, [&](sqlite::Connection& conn) {
        if (!item_by(conn, "WHERE id = ?", library_id)) throw LibraryError(404, GONE);
        return upsert_link(conn, library_id, tree_name, ind_id, p);
    });
}

void unlink_library_item(const std::string& store_db, std::int64_t link_id) {
    ensure_library_schema(store_db);
    sqlite::write(store_db, [&](sqlite::Connection& conn) {
        // run returns the number of rows changed; zero means the link id was unknown.
        if (conn.run("DELETE FROM library_links WHERE id = ?", link_id) == 0) {
            throw LibraryError(404, "That link no longer exists.");
        }
        return 0;
    });
}

std::vector<LibraryLink> list_tree_links(const std::string& store_db, const std::string& tree_name) {
    ensure_library_schema(store_db);
    return sqlite::read(store_db, [&](sqlite::Connection& conn) {
        std::vector<LibraryLink> out;
        auto st = conn.prepare(std::string(LINK_COLUMNS) +
                               "WHERE l.tree_name = ? ORDER BY l.created_at DESC, l.id DESC");
        st.bind_all(tree_name);
        while (st.step()) {
            LibraryLink l = link_from(st);
            l.kind = st.text(8);
            l.original_name = st.text(9);
            l.note = st.text(10);
            out.push_back(std::move(l));
        }
        return out;
    });
}

std::vector<LibraryLink> list_person_files(const std::string& store_db, const std::string& tree_name,
                                           const std::string& tree_db, std::int64_t ind_id) {
    TreePerson p = tree_person(tree_db, ind_id);
    ensure_library_schema(store_db);
    // This is a write transaction because following a renumbered person updates links.
    return sqlite::write(store_db, [&](sqlite::Connection& conn) {
        std::vector<LibraryLink> out;
        std::vector<LibraryLink> links;
        {
            // All links are collected first so the statement is finished before upsert_link
            // modifies the same table.
            auto st = conn.prepare(std::string(LINK_COLUMNS) +
                                   "WHERE l.tree_name = ? ORDER BY l.created_at DESC, l.id DESC");
            st.bind_all(tree_name);
            while (st.step()) {
                LibraryLink l = link_from(st);
                l.kind = st.text(8);
                l.original_name = st.text(9);
                l.note = st.text(10);
                links.push_back(std::move(l));
            }
        }
        for (auto& l : links) {
            // A link matches if it has this ind_id and either the same xref or no xref. Links of
            // other people fall through both branches and are omitted.
            if (l.ind_id == ind_id && (l.person_xref == p.xref || l.person_xref.empty())) {
                l.status = "ok";
                out.push_back(std::move(l));
            } else if (!p.xref.empty() && l.person_xref == p.xref) {
                // The tree was re-imported and the person renumbered: follow the reference.
                LibraryLink fixed = upsert_link(conn, l.library_id, tree_name, ind_id, p);
                // For example, a link saved with ind_id 12 and xref "I5", after a re-import that
                // gives I5 id 30, is rewritten to 30 with a fresh name and lifespan.
                fixed.kind = l.kind;
                fixed.original_name = l.original_name;
                fixed.note = l.note;
                fixed.status = "repaired";
                out.push_back(std::move(fixed));
            }
        }
        return out;
    });
}

// This keeps links attached to a tree when the tree is renamed; items are unaffected.
void rename_tree_links(const std::string& store_db, const std::string& old_name,
                       const std::string& new_name) {
    ensure_library_schema(store_db);
    sqlite::write(store_db, [&](sqlite::Connection& conn) {
        conn.run("UPDATE library_links SET tree_name = ? WHERE tree_name = ?", new_name, old_name);
        return 0;
    });
}

// Only links are removed; the saved items and their files remain in the library.
void delete_tree_links(const std::string& store_db, const std::string& tree_name) {
    ensure_library_schema(store_db);
    sqlite::write(store_db, [&](sqlite::Connection& conn) {
        conn.run("DELETE FROM library_links WHERE tree_name = ?", tree_name);
        return 0;
    });
}

// ---------------------------------------------------------------- serving files

std::string content_disposition(std::string_view disposition, std::string_view file_name) {
    std::string name =
        core::utf8::is_valid(file_name) ? std::string(file_name) : core::utf8::sanitize(file_name);
    if (name.empty()) name = "download";
    std::string fallback;
    // The fallback works per byte, so each byte of a multibyte character becomes '_': "été" gives
    // "__t__".
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c >= 0x80 || c == '"' || c == '\\' || c == '/' || c == ';') {
            fallback += '_';
        } else {
            fallback += static_cast<char>(c);
        }
    }
    std::string encoded;
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : name) {
        // These are the characters allowed unescaped in an extended header parameter. Every other
        // byte becomes uppercase %XX, so a space is %20 and é is %C3%A9.
        bool plain = std::isalnum(c) || c == '!' || c == '#' || c == '$' || c == '&' || c == '+' ||
                     c == '-' || c == '.' || c == '^' || c == '_' || c == '`' || c == '|' || c == '~';
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 15];
        }
    }
    // Clients that understand filename* use the exact UTF-8 name; others use the ASCII fallback.
    return std::string(disposition) + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

std::optional<std::string> servable_media_type(std::string_view format) {
    std::string f = core::utf8::ascii_lower(core::utf8::trim(format));
    // ".JPG", "jpg" and " Jpeg " all map to image/jpeg. Unlisted formats give nullopt.
    if (!f.empty() && f[0] == '.') f.erase(0, 1);
    if (f == "jpg" || f == "jpeg") return "image/jpeg";
    if (f == "png") return "image/png";
    if (f == "gif") return "image/gif";
    if (f == "bmp") return "image/bmp";
    if (f == "tif" || f == "tiff") return "image/tiff";
    if (f == "webp") return "image/webp";
    if (f == "pdf") return "application/pdf";
    return std::nullopt;
}

std::optional<fs::path> servable_path(const fs::path& file, const std::vector<fs::path>& allowed_roots) {
    std::error_code ec;
    // canonical resolves symlinks and ".." and fails for a missing file, so the check below sees
    // the real location.
    fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    for (const auto& root : allowed_roots) {
        // A root that cannot be resolved is skipped rather than failing the whole check.
        fs::path base = fs::canonical(root, ec);
        if (ec) continue;
        auto rel = real.lexically_relative(base);
        // For example, library_dir/../secret.txt resolves outside the root, so its relative path
        // starts with ".." and it is refused.
        if (!rel.empty() && *rel.begin() != ".." && rel.is_relative() && rel != ".") return real;
    }
    return std::nullopt;
}

}  // namespace genealogy_db
