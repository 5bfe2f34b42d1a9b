// trees/tree_db_internal.h — pieces the tree database's own sources share: building a new file,
// the row writer of the conversions, and small text helpers. Not for other modules.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sqlite/db.h"
#include "trees/tree_db.h"
#include "trees/tree_types.h"

namespace genealogy_db::detail {

void create_tables(sqlite::Connection& conn);
// Derives the search tables (`person_search`, `person_place`) from the people, names and events,
// and builds every index; run once a conversion has written its rows.
void create_indexes(sqlite::Connection& conn);
void fill_search_tables(sqlite::Connection& conn);

// Gathers what the search tables hold, as a conversion writes its rows (or from the rows of an
// existing file), and writes those tables at the end.
class SearchCollector {
  public:
    void person(std::int64_t id, std::string_view xref, std::string_view rin);
    void name(std::int64_t id, std::string_view display);
    void event(std::int64_t id, std::string_view tag, std::string_view descriptor, std::string_view date,
               std::string_view place);
    // Replaces the tables' rows.
    void write(sqlite::Connection& c);

  private:
    struct Person {
        std::int64_t id = 0, rank = 0;
        std::int64_t record_number = 0;
        std::optional<std::int64_t> rin_number;
        std::int64_t name_count = 0;
        std::string sort_name, names;
        std::optional<int> birth, death;
    };
    std::vector<Person> people_;
    std::unordered_map<std::int64_t, std::size_t> at_;  // id → index in people_
    // Place → (index in people_, the kinds it was seen under: bit 1 birth, bit 2 death).
    std::map<std::string, std::vector<std::pair<std::size_t, int>>, std::less<>> places_;
};

// Empty text as none (stored as NULL).
inline std::optional<std::string_view> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Inserts the rows of a conversion through statements prepared once.
class TreeWriter {
  public:
    explicit TreeWriter(sqlite::Connection& conn);

    std::int64_t session(std::string_view name, std::string_view gedcom_file);
    std::int64_t individual(std::string_view xref, std::optional<std::string_view> sex,
                            std::optional<std::string_view> resn = {},
                            std::optional<std::string_view> afn = {},
                            std::optional<std::string_view> rfn = {},
                            std::optional<std::string_view> rin = {});
    struct Name {
        std::optional<std::string_view> name_type, display, given, surname, prefix, suffix, nickname,
            surname_prefix;
        bool primary = false;
    };
    void name(std::int64_t ind_id, const Name& n);
    std::int64_t family(std::string_view xref, std::optional<std::int64_t> husb,
                        std::optional<std::int64_t> wife, std::optional<std::string_view> resn = {});
    void child(std::int64_t fam_id, std::int64_t ind_id, std::int64_t order);
    struct Event {
        std::string_view tag;
        std::optional<std::string_view> descriptor, value, date, place, temple, age, cause, agency,
            restriction;
        std::optional<std::int64_t> adoption_fam_id;
        std::optional<std::string_view> adoption_which_parent;
    };
    void event(std::string_view owner_type, std::int64_t owner_id, const Event& e);
    std::int64_t repository(std::string_view xref, std::optional<std::string_view> name);
    struct Source {
        std::optional<std::string_view> auth, title, abbr, publ;
        std::optional<std::int64_t> repo_id;
        std::optional<std::string_view> call_number, media_type, user_ref_number;
    };
    std::int64_t source(std::string_view xref, const Source& s);
    void citation(std::string_view owner_type, std::int64_t owner_id, std::int64_t source_id,
                  std::optional<std::string_view> page, std::optional<std::string_view> quality,
                  std::optional<std::string_view> date);
    std::int64_t note_record(std::string_view xref, std::optional<std::string_view> text);
    void note_link(std::string_view owner_type, std::int64_t owner_id, std::optional<std::int64_t> note_id,
                   std::optional<std::string_view> text);
    std::int64_t media_record(std::string_view xref);
    // Writes the search tables from what went through this writer.
    void finish() { search_.write(conn_); }
    void media_file(std::int64_t media_id, std::optional<std::string_view> file,
                    std::optional<std::string_view> format, std::optional<std::string_view> title);
    void media_link(std::string_view owner_type, std::int64_t owner_id, std::optional<std::int64_t> media_id,
                    std::optional<std::string_view> file, std::optional<std::string_view> format,
                    std::optional<std::string_view> title);

  private:
    template <class... Args>
    void exec(sqlite::Statement& st, const Args&... args) {
        st.bind_all(args...);
        st.run();
        st.reset();
    }
    sqlite::Connection& conn_;
    std::int64_t session_id_ = 0;
    sqlite::Statement individual_, name_, family_, child_, event_, repository_, source_, citation_,
        note_record_, note_link_, media_record_, media_file_, media_link_;
    SearchCollector search_;
};

// Builds a tree database from nothing at `path` (a leftover file and its companions are removed
// first): tables, then fill(conn) inside one transaction, then the indexes, then WAL. The file is
// written without a journal, as a crash only leaves a staging file that the next attempt removes.
void build_database(const std::string& path, const std::function<void(sqlite::Connection&)>& fill);

// Writes imported_at, source_gedcom, the source identity and (for native files) source_format.
void write_import_keys(sqlite::Connection& conn, const std::filesystem::path& tree_path, bool native);

// Converts into `target` directly (no staging): the work of import_gedcom / import_tree_file.
ImportStats convert_gedcom(const std::filesystem::path& gedcom_path, const std::string& target,
                           const ImportOptions& options);
ImportStats convert_native(const std::filesystem::path& tree_path, const std::string& target,
                           const ImportOptions& options);
ImportStats convert_any(const std::filesystem::path& tree_path, const std::string& target,
                        const ImportOptions& options);

// Replaces `target` by `staged` (a closed, self-contained database file): removes the target's
// companions so no stale log is replayed onto the new file, then renames with the retries of
// move_tree_database.
void replace_database(const std::string& staged, const std::string& target);

// A file's modification time in seconds since the epoch, or none when it cannot be examined.
std::optional<double> file_mtime_seconds(const std::filesystem::path& path);

// Removes a file and its companions, ignoring what is not there.
void remove_database_files(const std::string& path);

}  // namespace genealogy_db::detail
