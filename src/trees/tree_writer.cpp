// trees/tree_writer.cpp — the row writer the conversions share, and building a new tree file.
#include <sqlite3.h>

#include <filesystem>

#include "core/clock.h"
#include "trees/tree_db_internal.h"

namespace genealogy_db::detail {

// Every insert is prepared once for the connection, so a large import reuses the same statements
// for each row.
TreeWriter::TreeWriter(sqlite::Connection& conn)
    : conn_(conn),
      individual_(conn.prepare("INSERT INTO individual (session_id, xref_id, sex, resn, afn, rfn, rin) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?)")),
      name_(conn.prepare(
          "INSERT INTO individual_name (ind_id, name_type, name_display, given, surname, prefix, "
          "suffix, nickname, surname_prefix, is_primary) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      family_(conn.prepare(
          "INSERT INTO family (session_id, xref_id, husb_id, wife_id, resn) VALUES (?, ?, ?, ?, ?)")),
      child_(
          conn.prepare("INSERT OR IGNORE INTO family_child (fam_id, ind_id, child_order) VALUES (?, ?, ?)")),
      event_(conn.prepare("INSERT INTO event (owner_type, owner_id, tag, descriptor, value, date_original, "
                          "place_name, temple_code, "
                          "age_at_event, cause, agency, restriction, adoption_fam_id, adoption_which_parent) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      repository_(conn.prepare("INSERT INTO repository (session_id, xref_id, name) VALUES (?, ?, ?)")),
      source_(conn.prepare(
          "INSERT INTO source (session_id, xref_id, auth, title, abbr, publ, repo_id, "
          "repo_call_number, repo_media_type, user_ref_number) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      citation_(
          conn.prepare("INSERT INTO citation (owner_type, owner_id, source_id, page, quality, date_original) "
                       "VALUES (?, ?, ?, ?, ?, ?)")),
      note_record_(conn.prepare("INSERT INTO note_record (session_id, xref_id, note_text) VALUES (?, ?, ?)")),
      note_link_(conn.prepare(
          "INSERT INTO note_link (owner_type, owner_id, note_id, note_text) VALUES (?, ?, ?, ?)")),
      media_record_(conn.prepare("INSERT INTO multimedia_record (session_id, xref_id) VALUES (?, ?)")),
      media_file_(conn.prepare("INSERT INTO multimedia_file (media_record_id, file_reference, format, title) "
                               "VALUES (?, ?, ?, ?)")),
      media_link_(
          conn.prepare("INSERT INTO multimedia_link (owner_type, owner_id, media_id, file_reference, format, "
                       "title) VALUES (?, ?, ?, ?, ?, ?)")) {}

// Later individual, family, repository, source, note record and media record rows all carry
// session_id_, so session must be called before any of them.
std::int64_t TreeWriter::session(std::string_view name, std::string_view gedcom_file) {
    conn_.run("INSERT INTO session (name, gedcom_file) VALUES (?, ?)", name, gedcom_file);
    session_id_ = conn_.last_insert_rowid();
    return session_id_;
}

std::int64_t TreeWriter::individual(std::string_view xref, std::optional<std::string_view> sex,
                                    std::optional<std::string_view> resn, std::optional<std::string_view> afn,
                                    std::optional<std::string_view> rfn,
                                    std::optional<std::string_view> rin) {
    // The row id is read straight after the insert, before search_ is given the new person with
    // their xref and rin ("" when there is none).
    exec(individual_, session_id_, xref, sex, resn, afn, rfn, rin);
    const std::int64_t id = conn_.last_insert_rowid();
    search_.person(id, xref, rin.value_or(""));
    return id;
}

void TreeWriter::name(std::int64_t ind_id, const Name& n) {
    exec(name_, ind_id, n.name_type, n.display, n.given, n.surname, n.prefix, n.suffix, n.nickname,
         n.surname_prefix, n.primary);
    // Search gets the display name, or "" when the name has none.
    search_.name(ind_id, n.display.value_or(""));
}

std::int64_t TreeWriter::family(std::string_view xref, std::optional<std::int64_t> husb,
                                std::optional<std::int64_t> wife, std::optional<std::string_view> resn) {
    exec(family_, session_id_, xref, husb, wife, resn);
    return conn_.last_insert_rowid();
}

// INSERT OR IGNORE silently skips a child link that would break a constraint on family_child
// instead of failing the whole build.
void TreeWriter::child(std::int64_t fam_id, std::int64_t ind_id, std::int64_t order) {
    exec(child_, fam_id, ind_id, order);
}

void TreeWriter::event(std::string_view owner_type, std::int64_t owner_id, const Event& e) {
    exec(event_, owner_type, owner_id, e.tag, e.descriptor, e.value, e.date, e.place, e.temple, e.age,
         e.cause, e.agency, e.restriction, e.adoption_fam_id, e.adoption_which_parent);
    // Only person events reach search_; family events are stored but not indexed there.
    if (owner_type == "INDI")
        search_.event(owner_id, e.tag, e.descriptor.value_or(""), e.date.value_or(""), e.place.value_or(""));
}

std::int64_t TreeWriter::repository(std::string_view xref, std::optional<std::string_view> name) {
    exec(repository_, session_id_, xref, name);
    return conn_.last_insert_rowid();
}

std::int64_t TreeWriter::source(std::string_view xref, const Source& s) {
    exec(source_, session_id_, xref, s.auth, s.title, s.abbr, s.publ, s.repo_id, s.call_number, s.media_type,
         s.user_ref_number);
    return conn_.last_insert_rowid();
}

void TreeWriter::citation(std::string_view owner_type, std::int64_t owner_id, std::int64_t source_id,
                          std::optional<std::string_view> page, std::optional<std::string_view> quality,
                          std::optional<std::string_view> date) {
    exec(citation_, owner_type, owner_id, source_id, page, quality, date);
}

std::int64_t TreeWriter::note_record(std::string_view xref, std::optional<std::string_view> text) {
    exec(note_record_, session_id_, xref, text);
    return conn_.last_insert_rowid();
}

// A note link may point to a note record by id, carry its own text, or both; unset values are
// bound as given.
void TreeWriter::note_link(std::string_view owner_type, std::int64_t owner_id,
                           std::optional<std::int64_t> note_id, std::optional<std::string_view> text) {
    exec(note_link_, owner_type, owner_id, note_id, text);
}

std::int64_t TreeWriter::media_record(std::string_view xref) {
    exec(media_record_, session_id_, xref);
    return conn_.last_insert_rowid();
}

void TreeWriter::media_file(std::int64_t media_id, std::optional<std::string_view> file,
                            std::optional<std::string_view> format, std::optional<std::string_view> title) {
    exec(media_file_, media_id, file, format, title);
}

void TreeWriter::media_link(std::string_view owner_type, std::int64_t owner_id,
                            std::optional<std::int64_t> media_id, std::optional<std::string_view> file,
                            std::optional<std::string_view> format, std::optional<std::string_view> title) {
    exec(media_link_, owner_type, owner_id, media_id, file, format, title);
}

// Failures are collected in ec and ignored, so a missing database or companion file is not an
// error.
void remove_database_files(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    for (const auto& c : companion_paths(path)) std::filesystem::remove(c, ec);
}

// The steps run in order: old files are removed, the parent folder is created (any error is
// ignored), the tables are created, fill runs, and indexes are built last. Building indexes once
// over the full tables avoids updating them on every insert.
void build_database(const std::string& path, const std::function<void(sqlite::Connection&)>& fill) {
    remove_database_files(path);
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    {
        sqlite::Connection conn(path);
        // A new file nobody else can see yet: no journal and no syncing while it fills (a crash
        // leaves only a staging file), a larger page cache for the index builds.
        conn.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
        sqlite::run_transaction(conn, true, [&](sqlite::Connection& c) {
            create_tables(c);
            fill(c);
            create_indexes(c);
        });
        // In SQLite, WAL journal mode is stored in the database file, so later connections open in
        // WAL; the synchronous setting applies only to this connection.
        conn.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    }
    // Closing the last connection folded the log in; the file stands alone now.
}

// Records the import time, the file name, and the absolute path (or the path as given if it cannot
// be made absolute). The modification time and size are written only when they can be read. For
// native files it also stores the lower-cased extension, for example "Family.RMTREE" becomes
// "rmtree".
void write_import_keys(sqlite::Connection& conn, const std::filesystem::path& tree_path, bool native) {
    set_general(conn, KEY_IMPORTED_AT, core::utc_text_now());
    set_general(conn, KEY_SOURCE_GEDCOM, tree_path.filename().string());
    if (native) {
        std::string ext = tree_path.extension().string();
        if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
        // Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        set_general(conn, KEY_SOURCE_FORMAT, ext);
    }
    std::error_code ec;
    auto abs = std::filesystem::absolute(tree_path, ec);
    set_general(conn, KEY_SOURCE_PATH, (ec ? tree_path : abs).string());
    if (auto mtime = file_mtime_seconds(tree_path))
        set_general(conn, KEY_SOURCE_MTIME, std::to_string(*mtime));
    // ec is reused here, and file_size overwrites it, so a size that cannot be read simply leaves
    // the key unwritten.
    auto size = std::filesystem::file_size(tree_path, ec);
    if (!ec) set_general(conn, KEY_SOURCE_SIZE, std::to_string(size));
}

}  // namespace genealogy_db::detail
