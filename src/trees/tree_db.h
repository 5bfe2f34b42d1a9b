// trees/tree_db.h — the tree database: one SQLite file per family tree, converted once from a
// GEDCOM, RootsMagic or Legacy Family Tree file and refreshed later from the edited source without
// losing the program's own work (analyses, saved helper answers, dismissals, bookmarks).
//
// This header owns the file format (tables, indexes, the `general` key-value store, the column
// upgrades of older files), the conversions, the refresh, the record of the source file and the
// moving and removing of a tree file together with its SQLite companions (-wal, -shm). Browsing
// lives in trees/tree_query.h, analyses and helper answers in trees/tree_analyses.h.
//
// Every operation opens its own connection (connect() below) and closes it before returning.
// Names, places, dates and notes are stored exactly as the source wrote them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "sqlite/db.h"

namespace genealogy_db {

// A tree file or tree database that cannot be converted, refreshed or opened; the message is
// worded for users.
class TreeDbError : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

// The tree database is held by something else and could not be replaced, renamed or removed.
class TreeInUseError : public TreeDbError {
  public:
    using TreeDbError::TreeDbError;
};

inline constexpr std::string_view IN_USE_MESSAGE =
    "the tree is in use right now \u2014 close anything using it and try again";

// ---------------------------------------------------------------- schema

// Keys of the `general` table.
inline constexpr std::string_view KEY_IMPORTED_AT = "imported_at";
inline constexpr std::string_view KEY_SOURCE_GEDCOM = "source_gedcom";
inline constexpr std::string_view KEY_SOURCE_FORMAT = "source_format";
inline constexpr std::string_view KEY_SOURCE_PATH = "source_path";
inline constexpr std::string_view KEY_SOURCE_MTIME = "source_mtime";
inline constexpr std::string_view KEY_SOURCE_SIZE = "source_size";
inline constexpr std::string_view KEY_HOME_PERSON = "home_person";
inline constexpr std::string_view KEY_BOOKMARKED_PEOPLE = "bookmarked_people";
inline constexpr std::string_view KEY_EXCLUDED_TARGETS = "excluded_targets";
inline constexpr std::string_view KEY_EXCLUDED_RECORD_MEDIA = "excluded_record_media";
inline constexpr std::string_view KEY_SHOW_LDS_ORDINANCES = "show_lds_ordinances";

// Temple-ordinance event tags: imported like every other event, shown only when the tree's
// `show_lds_ordinances` setting is "1".
inline constexpr std::string_view ORDINANCE_TAGS[] = {"WAC", "BAPL", "CONL", "ENDL", "SLGC", "SLGS"};
bool is_ordinance_tag(std::string_view tag);

// The GEDCOM tags imported as events of a person and of a family.
inline constexpr std::string_view PERSON_EVENT_TAGS[] = {
    "BIRT", "CHR",  "DEAT", "BURI", "CREM", "ADOP", "BAPM", "BARM", "BASM", "BLES", "CHRA",
    "CONF", "FCOM", "ORDN", "NATU", "EMIG", "IMMI", "CENS", "PROB", "WILL", "GRAD", "RETI",
    "EVEN", "RESI", "OCCU", "EDUC", "RELI", "CAST", "DSCR", "IDNO", "NATI", "NCHI", "NMR",
    "PROP", "SSN",  "FACT", "TITL", "WAC",  "BAPL", "CONL", "ENDL", "SLGC"};
inline constexpr std::string_view FAMILY_EVENT_TAGS[] = {
    "DIV", "ANUL", "CENS", "DIVF", "ENGA", "EVEN", "MARB", "MARC", "MARL", "MARR", "MARS", "RESI", "SLGS"};

// One entry of the analysis type catalogue (the values allowed in `analysis.analysis_type`).
struct AnalysisType {
    std::string_view id;
    std::string_view label;
    std::string_view scope;  // "tree" or "person"
    bool implemented;
    bool uses_pedigree;
    std::string_view description;
};
extern const AnalysisType ANALYSIS_TYPES[8];
const AnalysisType* find_analysis_type(std::string_view id);

// Opens a tree database: foreign keys on, WAL, and the columns and tables that older files lack
// added (user decisions in them survive every upgrade). Throws TreeDbError when the file does not
// exist (no empty file is ever created by a read), sqlite::DbError when it is not a database.
std::unique_ptr<sqlite::Connection> connect(const std::string& db_path);

// Creates the folder, every table and every index (idempotent).
void create_schema(const std::string& db_path);
// The same on an open connection (inside the caller's transaction, when there is one).
void create_schema(sqlite::Connection& conn);

// A read on the tree database (a deferred transaction without the write lock).
template <class Fn>
auto read_tree(const std::string& db_path, Fn&& fn) -> std::invoke_result_t<Fn&, sqlite::Connection&> {
    auto conn = connect(db_path);
    return sqlite::run_transaction(*conn, false, fn);
}

// A write on the tree database: an IMMEDIATE transaction under the file's write lock.
template <class Fn>
auto write_tree(const std::string& db_path, Fn&& fn) -> std::invoke_result_t<Fn&, sqlite::Connection&> {
    sqlite::WriteLock guard(db_path);
    auto conn = connect(db_path);
    return sqlite::run_transaction(*conn, true, fn);
}

// A `general` value, or none.
std::optional<std::string> get_general(sqlite::Connection& conn, std::string_view key);
// Writes (or replaces) a `general` value on the caller's connection.
void set_general(sqlite::Connection& conn, std::string_view key, std::string_view value);

// ---------------------------------------------------------------- conversion

// Counts of a tree (`get_stats`): `notes` is the shared notes plus the inline note links that
// carry their own text.
struct TreeStats {
    std::int64_t individuals = 0;
    std::int64_t families = 0;
    std::int64_t events = 0;
    std::int64_t notes = 0;
    std::int64_t sources = 0;
    std::int64_t media = 0;
    std::int64_t analyses = 0;
};

// What a conversion did: the tree's counts, and what it met in the file and left out.
struct ImportStats : TreeStats {
    // Records whose pointer an earlier record of the same kind already used (the later ones
    // are skipped).
    std::int64_t duplicates_skipped = 0;
    // Links (family members, citations, notes, media) to records the file does not hold.
    std::int64_t dangling_links = 0;
    // Worded for users, in the order met (at most MAX_PROBLEMS; the counts above are complete).
    std::vector<std::string> problems;
};
inline constexpr std::size_t MAX_PROBLEMS = 50;

// What a refresh carried from the old tree into the new one.
struct RefreshStats : ImportStats {
    std::int64_t analyses_kept = 0;
    std::int64_t analyses_unlinked = 0;  // kept, but their person is gone or could not be confirmed
    std::int64_t helpers_kept = 0;
    std::int64_t helpers_unlinked = 0;  // kept without their person or media item
    std::int64_t dismissals_kept = 0;
    std::int64_t dismissals_dropped = 0;
    std::int64_t bookmarks_kept = 0;
    std::int64_t bookmarks_dropped = 0;
    std::int64_t excluded_targets_dropped = 0;
    std::int64_t hidden_media_kept = 0;
    std::int64_t hidden_media_dropped = 0;
    bool home_person_kept = false;
    bool lds_setting_kept = false;  // the ordinance setting was carried (false when none was set)
    // People whose pointer now names someone else (another primary name or birth year): their
    // work stays, unlinked, instead of moving onto a stranger.
    std::int64_t people_unconfirmed = 0;
};

// Progress of a long conversion: a stage ("Reading", "People", ...) and how far it is.
struct ImportProgress {
    std::string_view stage;
    std::size_t done = 0;
    std::size_t total = 0;
};
using ProgressFn = std::function<void(const ImportProgress&)>;

struct ImportOptions {
    std::string name;     // the tree's display name; empty = the file's stem
    ProgressFn progress;  // optional
};

// Converts a GEDCOM file into a new tree database at db_path. The tree is built beside the target
// and moved into place only when complete, so a failed conversion leaves whatever was at db_path
// (and no partial file). Throws TreeDbError for a file that cannot be read or holds no people or
// families.
ImportStats import_gedcom(const std::filesystem::path& gedcom_path, const std::string& db_path,
                          const ImportOptions& options = {});

// Converts any supported tree file: ".ged" (any case) through import_gedcom, the others through
// the native readers (trees/tree_readers.h).
ImportStats import_tree_file(const std::filesystem::path& tree_path, const std::string& db_path,
                             const ImportOptions& options = {});

// Brings the changes of the edited source file into an existing tree, keeping the program's own
// work: analyses and helper answers (with their ids), dismissals, the home person, bookmarks,
// excluded people and media, and the ordinance setting. People are matched by pointer, confirmed
// by primary name and birth year. On any failure the tree is left exactly as it was and the
// staging file is removed.
RefreshStats refresh_tree_file(const std::string& db_path, const std::filesystem::path& tree_path,
                               const ImportOptions& options = {});

// The staging file a refresh or import builds in: the database path plus ".tmp".
std::string staging_path(const std::string& db_path);

// ---------------------------------------------------------------- source identity

// Stamps the source file's absolute path, modification time and size into every `session` row
// (a file that cannot be examined leaves the stamp as it was).
void record_source_file(const std::string& db_path, const std::filesystem::path& tree_path);

struct SourceStatus {
    bool known = false;
    bool changed = false;
    bool missing = false;
    std::string path;
    double changed_at = 0.0;  // the file's modification time, seconds since the epoch
};
// Whether the source file changed since the stamp, erring towards "no": a missing file is not an
// edit, and a time moved by at most 2 s with the same size is not one either.
SourceStatus source_file_status(const std::string& db_path);

// "ged", "rmtree", "rmgc", "fdb" or "" (unknown or unreadable).
std::string get_source_format(const std::string& db_path);

// Sets the display name on every `session` row.
void rename_session(const std::string& db_path, const std::string& new_name);

TreeStats get_stats(const std::string& db_path);
TreeStats get_stats(sqlite::Connection& conn);

// ---------------------------------------------------------------- the file and its companions

// The SQLite companion files of a database: "-wal" and "-shm".
std::vector<std::string> companion_paths(const std::string& db_path);

// Folds the write-ahead log into the database file and switches the file out of WAL mode, so it
// is one self-contained file that can be moved. Best effort: a file others hold keeps its log.
void checkpoint_and_close(const std::string& db_path);

// Moves a tree database to a new path together with its companions (after folding the log in),
// retrying up to 20 times 0.1 s apart while the system refuses; then TreeInUseError. A stale
// companion at the target is removed, so no other tree's log is ever replayed onto this one.
void move_tree_database(const std::string& from, const std::string& to);

// Removes a tree database and its companions, with the same retries. Removing a missing file is
// no error.
void delete_tree_database(const std::string& db_path);

}  // namespace genealogy_db
