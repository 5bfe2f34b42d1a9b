// trees/tree_refresh.cpp — bringing the changes of an edited source file into a tree while
// keeping the program's own work: the new tree is built beside the old one, the work is carried
// across with people and media matched again, and the new file replaces the old in one rename.
#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/utf8.h"
#include "trees/tree_db_internal.h"
#include "trees/tree_query.h"

namespace genealogy_db {

namespace {

// The columns a refresh may copy, with how each is read: only these names ever reach SQL text,
// and only when both files have them.
struct CopiedColumn {
    // Spliced as-is into the SELECT and INSERT text built by copy_table; an integer column is read
    // as an optional 64-bit value and passed through the mapping callback, any other is copied as
    // optional text unchanged.
    const char* name;
    bool integer;
};
// Only ind_id is remapped by run's callback; id is an integer too but is passed through unchanged,
// so an analysis keeps its number in the new file.
constexpr CopiedColumn ANALYSIS_COLUMNS[] = {
    {"id", true},          {"ind_id", true},        {"analysis_type", false},  {"status", false},
    {"run_id", false},     {"params_json", false},  {"result_json", false},    {"summary", false},
    {"created_at", false}, {"completed_at", false}, {"last_viewed_at", false}, {"plan_progress_json", false},
    {"work_status", false}};
// render_html and library_id are integers but the helper callback only acts on ind_id and
// media_id, so they are copied unchanged.
constexpr CopiedColumn HELPER_COLUMNS[] = {
    {"id", true},           {"tool_id", false},    {"title", false},      {"inputs_json", false},
    {"result_text", false}, {"render_html", true}, {"created_at", false}, {"ind_id", true},
    {"media_id", true},     {"library_id", true}};

// Returns an empty set when the table does not exist, which copy_table, copy_dismissals and
// carry_general take as "nothing to carry".
std::set<std::string> columns_of(sqlite::Connection& c, std::string_view table) {
    std::set<std::string> names;
    sqlite::Statement st = c.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind_all(table);
    while (st.step()) names.insert(st.text(0));
    return names;
}

// "john  SMITH " and "John Smith" are one name.
std::string name_key(std::string_view name) {
    // Example: "john  SMITH " is trimmed and folded to "john  smith", then the loop collapses the
    // run of spaces, giving "john smith".
    std::string folded = core::utf8::casefold(core::utf8::trim(name));
    std::string out;
    bool space = false;
    for (char ch : folded) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
            space = true;
            continue;
        }
        // A space is written only before a following character and never at the start, so leading,
        // trailing and repeated whitespace all vanish.
        if (space && !out.empty()) out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

// id comes from the individual table; name stays "" and birth_year empty for a person with no name
// row or no dated birth event.
struct PersonKey {
    std::int64_t id = 0;
    std::string name;
    std::optional<int> birth_year;
};

// Pointer → the person's id, primary name (folded) and earliest birth year.
std::unordered_map<std::string, PersonKey> people_by_xref(sqlite::Connection& c) {
    std::unordered_map<std::string, PersonKey> out;
    std::unordered_map<std::int64_t, std::string> xref_of;
    {
        sqlite::Statement st = c.prepare("SELECT id, xref_id FROM individual");
        while (st.step()) {
            out[st.text(1)].id = st.int64(0);
            xref_of[st.int64(0)] = st.text(1);
        }
    }
    {
        // Primary first, then the lowest id: the first row per person is the shown name.
        sqlite::Statement st = c.prepare(
            "SELECT ind_id, name_display FROM individual_name ORDER BY ind_id, is_primary DESC, id");
        // Rows arrive grouped by ind_id, so comparing with the previous id keeps just the first
        // (shown) name of each person.
        std::int64_t last = -1;
        while (st.step()) {
            std::int64_t id = st.int64(0);
            if (id == last) continue;
            last = id;
            auto it = xref_of.find(id);
            if (it != xref_of.end()) out[it->second].name = name_key(st.text(1));
        }
    }
    {
        // The LIKE filter only narrows the rows; event_is_kind decides, and events without a
        // readable year are skipped.
        sqlite::Statement st = c.prepare(
            "SELECT owner_id, tag, descriptor, date_original FROM event WHERE owner_type = 'INDI' AND "
            "(tag LIKE 'BIRT%' OR lower(descriptor) = 'birth')");
        while (st.step()) {
            auto it = xref_of.find(st.int64(0));
            if (it == xref_of.end() || !event_is_kind("birth", st.text(1), st.text(2))) continue;
            auto y = read_year(st.text(3));
            if (!y) continue;
            auto& key = out[it->second];
            // The earliest year wins: birth events dated 1866 and 1865 give 1865.
            key.birth_year = key.birth_year ? std::min(*key.birth_year, *y) : *y;
        }
    }
    return out;
}

struct MediaKey {
    std::string xref;
    std::string file;  // first file reference not titled "original path"
};

std::unordered_map<std::int64_t, MediaKey> media_keys(sqlite::Connection& c) {
    std::unordered_map<std::int64_t, MediaKey> out;
    sqlite::Statement st = c.prepare(
        "SELECT r.id, r.xref_id, (SELECT f.file_reference FROM multimedia_file f WHERE f.media_record_id = "
        "r.id AND "
        "COALESCE(f.title, '') <> 'original path' ORDER BY f.id LIMIT 1) FROM multimedia_record r");
    while (st.step()) out[st.int64(0)] = {st.text(1), st.text(2)};
    return out;
}

// A missing key or text that is not a JSON array gives none, and carry_general then leaves that
// setting unset in the new file rather than writing an empty list.
std::optional<core::Json> json_id_list(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    core::Json j = core::parse_json_or_discarded(*text);
    if (!j.is_array()) return std::nullopt;
    return j;
}

// Maps old person and media ids to new ones, then copies analyses, helper runs, dismissals and
// settings through those maps; the maps must be filled before any copy, since person() and media()
// return none for anything unmatched.
class Carrier {
  public:
    Carrier(sqlite::Connection& old_db, sqlite::Connection& new_db, RefreshStats& stats)
        : old_(old_db), new_(new_db), stats_(stats) {}

    void run() {
        map_people();
        map_media();
        copy_table(
            "analysis", ANALYSIS_COLUMNS,
            [&](const char* col, std::optional<std::int64_t>& v) {
                // An analysis whose person cannot be matched is still copied, with ind_id NULL,
                // and counted as unlinked.
                if (std::string_view(col) != "ind_id") return;
                const bool had = v.has_value();
                v = person(v);
                if (had && !v) ++stats_.analyses_unlinked;
            },
            stats_.analyses_kept);
        copy_table(
            "helper_runs", HELPER_COLUMNS,
            [&](const char* col, std::optional<std::int64_t>& v) {
                std::string_view c(col);
                if (c != "ind_id" && c != "media_id") return;
                const bool had = v.has_value();
                v = c == "ind_id" ? person(v) : media(v);
                // The flag is reset by copy_table for every row, so a helper run that loses both
                // its person and its media counts once.
                if (had && !v) unlinked_helper_ = true;
            },
            stats_.helpers_kept);
        copy_dismissals();
        carry_general();
    }

  private:
    // Pointers missing from the new file are dropped without being counted. Example: old @I5@
    // "john smith" 1866 against new @I5@ "john smith" with no birth year matches; against "mary
    // smith" it counts as unconfirmed.
    void map_people() {
        auto before = people_by_xref(old_);
        auto after = people_by_xref(new_);
        for (const auto& [xref, old_key] : before) {
            auto it = after.find(xref);
            if (it == after.end()) continue;
            const PersonKey& now = it->second;
            // The same pointer may now name someone else (an exporter that renumbers): the work
            // follows only a person with the same name and, where both are known, birth year.
            const bool same = now.name == old_key.name && (!now.birth_year || !old_key.birth_year ||
                                                           *now.birth_year == *old_key.birth_year);
            if (same) {
                people_[old_key.id] = now.id;
            } else {
                ++stats_.people_unconfirmed;
            }
        }
    }

    // Example: old M3 names "a.jpg", new M3 names "b.jpg" and only new M7 names "a.jpg": the
    // number is rejected and M3 maps to M7; with two new records naming "a.jpg" it stays unmapped.
    void map_media() {
        auto before = media_keys(old_);
        auto after = media_keys(new_);
        std::unordered_map<std::string, std::int64_t> by_xref;
        std::unordered_map<std::string, std::vector<std::int64_t>> by_file;
        for (const auto& [id, key] : after) {
            by_xref[key.xref] = id;
            if (!key.file.empty()) by_file[key.file].push_back(id);
        }
        for (const auto& [old_id, key] : before) {
            auto x = by_xref.find(key.xref);
            // Media numbers of some programs are positions, so a number is trusted only with
            // the same file; otherwise the file itself (when it names one item) decides.
            if (x != by_xref.end() && (key.file.empty() || after[x->second].file == key.file)) {
                media_[old_id] = x->second;
                continue;
            }
            auto f = key.file.empty() ? by_file.end() : by_file.find(key.file);
            if (f != by_file.end() && f->second.size() == 1) media_[old_id] = f->second.front();
        }
    }

    // None for a null id and for a person without a confirmed match.
    std::optional<std::int64_t> person(std::optional<std::int64_t> old_id) const {
        if (!old_id) return std::nullopt;
        auto it = people_.find(*old_id);
        if (it == people_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::int64_t> media(std::optional<std::int64_t> old_id) const {
        if (!old_id) return std::nullopt;
        auto it = media_.find(*old_id);
        if (it == media_.end()) return std::nullopt;
        return it->second;
    }

    // Copies every row of a table, ids included (runs in flight write their results by id), with
    // the columns both files have among the listed ones.
    template <std::size_t N, class MapFn>
    void copy_table(const char* table, const CopiedColumn (&columns)[N], MapFn&& map, std::int64_t& kept) {
        const auto have_old = columns_of(old_, table);
        const auto have_new = columns_of(new_, table);
        // A file that never had the table gives nothing to copy.
        if (have_old.empty()) return;
        std::vector<const CopiedColumn*> cols;
        for (const auto& c : columns)
            if (have_old.count(c.name) && have_new.count(c.name)) cols.push_back(&c);
        std::string names, marks;
        for (const auto* c : cols) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += c->name;
            marks += "?";
        }
        const std::string table_name(table);
        // Only column names from the constant tables and the fixed table names reach this text;
        // the rows are read in their stored order.
        sqlite::Statement read = old_.prepare("SELECT " + names + " FROM " + table_name + " ORDER BY rowid");
        sqlite::Statement write =
            new_.prepare("INSERT INTO " + table_name + " (" + names + ") VALUES (" + marks + ")");
        while (read.step()) {
            unlinked_helper_ = false;
            for (std::size_t i = 0; i < cols.size(); ++i) {
                const int col = static_cast<int>(i);
                if (cols[i]->integer) {
                    // NULL stays NULL; the callback sees every integer column and changes only the
                    // ones it names.
                    std::optional<std::int64_t> v = read.opt_int64(col);
                    map(cols[i]->name, v);
                    write.bind(col + 1, v);
                } else {
                    write.bind(col + 1, read.opt_text(col));
                }
            }
            // The statement is reset and reused; each row binds every placeholder again before it
            // runs.
            write.run();
            write.reset();
            ++kept;
            if (unlinked_helper_) ++stats_.helpers_unlinked;
        }
    }

    void copy_dismissals() {
        const auto have_old = columns_of(old_, "health_dismissal");
        // Without both key columns there is nothing to match; without created_at, '' is supplied,
        // the same as the column default.
        if (!have_old.count("individual_id") || !have_old.count("check_id")) return;
        const bool stamped = have_old.count("created_at") > 0;
        sqlite::Statement read =
            old_.prepare(stamped ? "SELECT individual_id, check_id, created_at FROM health_dismissal "
                                   "ORDER BY rowid"
                                 : "SELECT individual_id, check_id, '' FROM health_dismissal "
                                   "ORDER BY rowid");
        sqlite::Statement write = new_.prepare(
            "INSERT OR IGNORE INTO health_dismissal (individual_id, check_id, created_at) VALUES (?, ?, ?)");
        while (read.step()) {
            // A dismissal whose person was not matched cannot follow anyone and is dropped.
            auto id = person(read.int64(0));
            if (!id) {
                ++stats_.dismissals_dropped;
                continue;
            }
            write.bind_all(*id, read.text(1), read.text(2));
            write.run();
            write.reset();
            ++stats_.dismissals_kept;
        }
    }

    // Maps a JSON list of ids element by element; returns the list and how many were dropped.
    template <class Lookup>
    std::pair<core::Json, std::int64_t> map_list(const core::Json& list, Lookup&& lookup) {
        // Non-integer elements count as dropped too. Example: [4, "x", 9] with only 4 mapped to 12
        // gives [12] and 2 dropped.
        core::Json out = core::Json::array();
        std::int64_t dropped = 0;
        for (const auto& v : list) {
            std::optional<std::int64_t> mapped;
            if (v.is_number_integer()) mapped = lookup(v.get<std::int64_t>());
            if (mapped)
                out.push_back(*mapped);
            else
                ++dropped;
        }
        return {out, dropped};
    }

    void carry_general() {
        // Also returns when the old file has no general table, since its column set is then empty.
        if (!columns_of(old_, "general").count("key")) return;
        if (auto home = get_general(old_, KEY_HOME_PERSON)) {
            std::int64_t id = 0;
            const std::string t = core::utf8::trimmed(*home);
            const bool numeric =
                !t.empty() && std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            // At most 18 digits always fit in int64, so stoll cannot overflow; " 42 " gives 42,
            // while "I42" or "" is not carried.
            if (numeric && t.size() < 19) id = std::stoll(t);
            if (auto mapped = numeric ? person(id) : std::nullopt) {
                set_general(new_, KEY_HOME_PERSON, std::to_string(*mapped));
                stats_.home_person_kept = true;
            }
        }
        auto person_lookup = [&](std::int64_t id) { return person(id); };
        auto media_lookup = [&](std::int64_t id) { return media(id); };
        if (auto list = json_id_list(get_general(old_, KEY_BOOKMARKED_PEOPLE))) {
            auto [out, dropped] = map_list(*list, person_lookup);
            // Bookmarks are counted from the mapped list, so duplicates in the old list are
            // counted each time.
            stats_.bookmarks_kept = static_cast<std::int64_t>(out.size());
            stats_.bookmarks_dropped = dropped;
            set_general(new_, KEY_BOOKMARKED_PEOPLE, core::compact_json(out));
        }
        if (auto list = json_id_list(get_general(old_, KEY_EXCLUDED_TARGETS))) {
            auto [out, dropped] = map_list(*list, person_lookup);
            stats_.excluded_targets_dropped = dropped;
            set_general(new_, KEY_EXCLUDED_TARGETS, core::compact_json(out));
        }
        if (auto list = json_id_list(get_general(old_, KEY_EXCLUDED_RECORD_MEDIA))) {
            auto [out, dropped] = map_list(*list, media_lookup);
            stats_.hidden_media_kept = static_cast<std::int64_t>(out.size());
            stats_.hidden_media_dropped = dropped;
            set_general(new_, KEY_EXCLUDED_RECORD_MEDIA, core::compact_json(out));
        }
        // Copied verbatim: it names no person or media.
        if (auto lds = get_general(old_, KEY_SHOW_LDS_ORDINANCES)) {
            set_general(new_, KEY_SHOW_LDS_ORDINANCES, *lds);
            stats_.lds_setting_kept = true;
        }
    }

    sqlite::Connection& old_;
    sqlite::Connection& new_;
    RefreshStats& stats_;
    // Old id to new id, holding only confirmed matches.
    std::unordered_map<std::int64_t, std::int64_t> people_, media_;
    bool unlinked_helper_ = false;
};

std::string session_name(sqlite::Connection& c) {
    // The first session's name, or "" when the table has no rows.
    return c.query_text("SELECT name FROM session ORDER BY id LIMIT 1").value_or("");
}

}  // namespace

RefreshStats refresh_tree_file(const std::string& db_path, const std::filesystem::path& tree_path,
                               const ImportOptions& options) {
    // Writers of this process wait until the new file is in place, so nothing written meanwhile
    // is lost with the old file.
    sqlite::WriteLock guard(db_path);
    std::error_code ec;
    // Errors are held in ec, and is_regular_file reports false on error, so an unreadable path
    // takes the same message.
    if (!std::filesystem::is_regular_file(db_path, ec))
        throw TreeDbError("There is no tree database at " + db_path + ".");
    const std::string stage = staging_path(db_path);
    RefreshStats stats;
    try {
        // Leftovers of an earlier failed refresh are cleared before the new tree is built there.
        detail::remove_database_files(stage);
        ImportOptions opts = options;
        if (opts.name.empty()) {
            // The tree keeps its own name unless the caller gives another.
            sqlite::Connection old(db_path, sqlite::READ_ONLY);
            opts.name = session_name(old);
            // Example: with no stored name, "Smith Family.ged" gives "Smith Family".
            if (opts.name.empty()) opts.name = tree_path.stem().string();
        }
        // Fills only the ImportStats part of stats; the carry and the tree counts fill the rest
        // below.
        static_cast<ImportStats&>(stats) = detail::convert_any(tree_path, stage, opts);
        {
            // The old file is only read: a refresh that fails leaves it exactly as it was.
            sqlite::Connection old(db_path, sqlite::READ_ONLY);
            sqlite::Connection fresh(stage);
            // The carried work and the counts are taken in one transaction on the staged file, and
            // get_stats runs after the carry so copied analyses are counted.
            sqlite::run_transaction(fresh, true, [&](sqlite::Connection& c) {
                Carrier(old, c, stats).run();
                static_cast<TreeStats&>(stats) = get_stats(c);
            });
            // Folds the write-ahead log into the main file and leaves WAL mode, so the staged tree
            // is a single file before it is moved.
            fresh.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
        }
        // Both connections closed at the end of the block above, so neither is open on a file that
        // is being replaced.
        detail::replace_database(stage, db_path);
    } catch (...) {
        // Whatever failed, the staged files go and the old tree stays as it was.
        detail::remove_database_files(stage);
        throw;
    }
    // Runs only after the new file is in place, so a failed refresh never records the new source.
    record_source_file(db_path, tree_path);
    return stats;
}

}  // namespace genealogy_db
