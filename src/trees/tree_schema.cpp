// trees/tree_schema.cpp — the tree database's tables and indexes, the upgrade of older files, the
// analysis type catalogue and the `general` key-value store.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "trees/tree_db.h"
#include "trees/tree_db_internal.h"

namespace genealogy_db {

const AnalysisType ANALYSIS_TYPES[8] = {
    {"spell_check", "Spell-check notes & sources", "tree", false, false,
     "Review every note and source text for spelling/typo fixes (suggestions only \u2014 never auto-edits)."},
    {"data_gaps", "Existing-data analysis", "person", false, true,
     "Gaps in events, missing details, and timeline consistency for one person."},
    {"brick_wall", "Brick wall analysis", "person", true, true,
     "The full multi-agent research pipeline: hypotheses, peer review, and a step-by-step research plan."},
    {"image_enhance", "Image enhancement", "person", false, false,
     "Clean up and enhance an attached record image or photograph."},
    {"transcription", "Document transcription", "person", false, false,
     "Transcribe a record image (parish register, civil certificate, census page) into text."},
    {"ngen_missing", "N-generation completeness", "person", false, true,
     "Across N generations, list missing events, people, and places."},
    {"employment", "Employment analysis", "person", false, true,
     "Walk a pedigree and summarize occupations/employment across the generations."},
    {"research_plan", "N-generation research plan", "person", false, true,
     "Given N generations, outline a prioritized plan for researching those people next."},
};

const AnalysisType* find_analysis_type(std::string_view id) {
    for (const auto& t : ANALYSIS_TYPES)
        if (t.id == id) return &t;
    return nullptr;
}

bool is_ordinance_tag(std::string_view tag) {
    return std::find(std::begin(ORDINANCE_TAGS), std::end(ORDINANCE_TAGS), tag) != std::end(ORDINANCE_TAGS);
}

namespace {

// Tables as a new file gets them. Columns added to older files later are listed in
// ADDED_COLUMNS as well, with the same definitions, so both kinds of file end up alike.
constexpr const char* TABLES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS session (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    gedcom_file TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    notes TEXT,
    source_path TEXT NOT NULL DEFAULT '',
    source_mtime REAL NOT NULL DEFAULT 0,
    source_size INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS individual (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES session(id) ON DELETE CASCADE,
    xref_id TEXT NOT NULL,
    sex TEXT,
    resn TEXT,
    afn TEXT,
    rfn TEXT,
    rin TEXT,
    UNIQUE (session_id, xref_id)
);
CREATE TABLE IF NOT EXISTS individual_name (
    id INTEGER PRIMARY KEY,
    ind_id INTEGER REFERENCES individual(id) ON DELETE CASCADE,
    name_type TEXT,
    name_display TEXT,
    given TEXT,
    surname TEXT,
    prefix TEXT,
    suffix TEXT,
    nickname TEXT,
    surname_prefix TEXT,
    is_primary INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS family (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES session(id) ON DELETE CASCADE,
    xref_id TEXT NOT NULL,
    husb_id INTEGER REFERENCES individual(id),
    wife_id INTEGER REFERENCES individual(id),
    resn TEXT,
    UNIQUE (session_id, xref_id)
);
CREATE TABLE IF NOT EXISTS family_child (
    fam_id INTEGER NOT NULL REFERENCES family(id) ON DELETE CASCADE,
    ind_id INTEGER NOT NULL REFERENCES individual(id) ON DELETE CASCADE,
    child_order INTEGER,
    is_preferred TEXT,
    PRIMARY KEY (fam_id, ind_id)
);
CREATE TABLE IF NOT EXISTS event (
    id INTEGER PRIMARY KEY,
    owner_type TEXT NOT NULL,
    owner_id INTEGER NOT NULL,
    tag TEXT NOT NULL,
    descriptor TEXT,
    value TEXT,
    date_original TEXT,
    place_name TEXT,
    temple_code TEXT,
    age_at_event TEXT,
    cause TEXT,
    agency TEXT,
    restriction TEXT,
    adoption_fam_id INTEGER REFERENCES family(id),
    adoption_which_parent TEXT
);
CREATE TABLE IF NOT EXISTS repository (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES session(id) ON DELETE CASCADE,
    xref_id TEXT NOT NULL,
    name TEXT,
    UNIQUE (session_id, xref_id)
);
CREATE TABLE IF NOT EXISTS source (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES session(id) ON DELETE CASCADE,
    xref_id TEXT NOT NULL,
    auth TEXT,
    title TEXT,
    abbr TEXT,
    publ TEXT,
    text_from_source TEXT,
    repo_id INTEGER REFERENCES repository(id),
    repo_call_number TEXT,
    repo_media_type TEXT,
    agency TEXT,
    uid TEXT,
    user_ref_number TEXT,
    UNIQUE (session_id, xref_id)
);
CREATE TABLE IF NOT EXISTS citation (
    id INTEGER PRIMARY KEY,
    owner_type TEXT NOT NULL,
    owner_id INTEGER NOT NULL,
    source_id INTEGER NOT NULL REFERENCES source(id),
    page TEXT,
    quality TEXT,
    date_original TEXT
);
CREATE TABLE IF NOT EXISTS note_record (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES session(id) ON DELETE CASCADE,
    xref_id TEXT NOT NULL,
    note_text TEXT,
    UNIQUE (session_id, xref_id)
);
CREATE TABLE IF NOT EXISTS note_link (
    id INTEGER PRIMARY KEY,
    owner_type TEXT NOT NULL,
    owner_id INTEGER NOT NULL,
    note_id INTEGER REFERENCES note_record(id),
    note_text TEXT
);
CREATE TABLE IF NOT EXISTS multimedia_record (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES session(id) ON DELETE CASCADE,
    xref_id TEXT NOT NULL,
    UNIQUE (session_id, xref_id)
);
CREATE TABLE IF NOT EXISTS multimedia_file (
    id INTEGER PRIMARY KEY,
    media_record_id INTEGER NOT NULL REFERENCES multimedia_record(id) ON DELETE CASCADE,
    file_reference TEXT,
    format TEXT,
    title TEXT
);
CREATE TABLE IF NOT EXISTS multimedia_link (
    id INTEGER PRIMARY KEY,
    owner_type TEXT NOT NULL,
    owner_id INTEGER NOT NULL,
    media_id INTEGER REFERENCES multimedia_record(id),
    file_reference TEXT,
    format TEXT,
    title TEXT
);
CREATE TABLE IF NOT EXISTS general (
    id INTEGER PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    value TEXT
);
CREATE TABLE IF NOT EXISTS analysis (
    id INTEGER PRIMARY KEY,
    ind_id INTEGER REFERENCES individual(id) ON DELETE CASCADE,
    analysis_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
    run_id TEXT DEFAULT '',
    params_json TEXT DEFAULT '{}',
    result_json TEXT DEFAULT '',
    summary TEXT DEFAULT '',
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    completed_at TEXT,
    last_viewed_at TEXT,
    plan_progress_json TEXT NOT NULL DEFAULT '',
    work_status TEXT NOT NULL DEFAULT 'not_started'
);
)SQL";

// Tables older files may lack altogether (created by the upgrade as well).
constexpr const char* LATER_TABLES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS helper_runs (
    id INTEGER PRIMARY KEY,
    tool_id TEXT NOT NULL,
    title TEXT DEFAULT '',
    inputs_json TEXT DEFAULT '{}',
    result_text TEXT DEFAULT '',
    render_html INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    ind_id INTEGER,
    media_id INTEGER,
    library_id INTEGER
);
CREATE TABLE IF NOT EXISTS health_dismissal (
    id INTEGER PRIMARY KEY,
    individual_id INTEGER NOT NULL,
    check_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT '',
    UNIQUE (individual_id, check_id)
);
)SQL";

// What a search reads instead of every name and event: per person, the display names (ASCII letters
// lower-cased, joined by new lines, with their count), the sort name (the least of them, case-folded), the
// representative birth and death years, the record numbers of the pointer and the RIN; and the places of
// people's events with the kinds each was seen under. Derived from the rows above whenever a tree is built
// (or an older file is upgraded); the conversions are the only writers of those rows.
// The rows are numbered in sort order (`sort_rank`, the least name case-folded, then the person's
// id, the unnamed last), so a page of names is a walk along the table itself, an index on a year
// lists its people in sort order, and both tables are written in key order rather than sorted again.
constexpr const char* SEARCH_TABLES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS person_search (
    sort_rank INTEGER PRIMARY KEY,
    ind_id INTEGER NOT NULL,
    sort_name TEXT,
    names TEXT,
    name_count INTEGER NOT NULL DEFAULT 0,
    birth_year INTEGER,
    death_year INTEGER,
    record_number INTEGER,
    rin_number INTEGER
);
CREATE TABLE IF NOT EXISTS person_place (
    place TEXT NOT NULL,
    sort_rank INTEGER NOT NULL,
    is_birth INTEGER NOT NULL,
    is_death INTEGER NOT NULL,
    PRIMARY KEY (place, sort_rank)
) WITHOUT ROWID;
)SQL";

constexpr const char* SEARCH_INDEXES_SQL = R"SQL(
CREATE INDEX IF NOT EXISTS idx_person_search_birth ON person_search (birth_year);
CREATE INDEX IF NOT EXISTS idx_person_search_death ON person_search (death_year);
CREATE INDEX IF NOT EXISTS idx_person_search_number ON person_search (record_number);
CREATE INDEX IF NOT EXISTS idx_person_search_rin ON person_search (rin_number);
CREATE INDEX IF NOT EXISTS idx_person_search_many_names ON person_search (name_count) WHERE name_count > 1;
)SQL";

// Events are found by owner through (owner_type, owner_id, tag) alone: every reader names both.
// Files from before keep the narrower index they were given; nothing needs it any more.
constexpr const char* INDEXES_SQL = R"SQL(
CREATE INDEX IF NOT EXISTS idx_name_search ON individual_name (surname, given);
CREATE INDEX IF NOT EXISTS idx_name_ind ON individual_name (ind_id);
CREATE INDEX IF NOT EXISTS idx_fam_husb ON family (husb_id);
CREATE INDEX IF NOT EXISTS idx_fam_wife ON family (wife_id);
CREATE INDEX IF NOT EXISTS idx_child_fam ON family_child (fam_id);
CREATE INDEX IF NOT EXISTS idx_child_ind ON family_child (ind_id);
CREATE INDEX IF NOT EXISTS idx_event_owner_tag ON event (owner_type, owner_id, tag);
CREATE INDEX IF NOT EXISTS idx_citation_owner ON citation (owner_id, owner_type);
CREATE INDEX IF NOT EXISTS idx_note_owner ON note_link (owner_id, owner_type);
CREATE INDEX IF NOT EXISTS idx_analysis_ind ON analysis (ind_id);
CREATE INDEX IF NOT EXISTS idx_analysis_type_status ON analysis (analysis_type, status);
CREATE INDEX IF NOT EXISTS idx_helper_runs_ind ON helper_runs (ind_id);
CREATE INDEX IF NOT EXISTS idx_health_dismissal_ind ON health_dismissal (individual_id);
)SQL";

// A column an older file may lack. Every one has a default, because existing rows get no value.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
constexpr AddedColumn ADDED_COLUMNS[] = {
    {"analysis", "last_viewed_at", "TEXT"},
    {"analysis", "plan_progress_json", "TEXT NOT NULL DEFAULT ''"},
    {"analysis", "work_status", "TEXT NOT NULL DEFAULT 'not_started'"},
    {"session", "source_path", "TEXT NOT NULL DEFAULT ''"},
    {"session", "source_mtime", "REAL NOT NULL DEFAULT 0"},
    {"session", "source_size", "INTEGER NOT NULL DEFAULT 0"},
    {"helper_runs", "ind_id", "INTEGER"},
    {"helper_runs", "media_id", "INTEGER"},
    {"helper_runs", "library_id", "INTEGER"},
    {"health_dismissal", "created_at", "TEXT NOT NULL DEFAULT ''"},
};

std::set<std::string> column_names(sqlite::Connection& conn, std::string_view table) {
    std::set<std::string> names;
    sqlite::Statement st = conn.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind_all(table);
    while (st.step()) names.insert(st.text(0));
    return names;
}

bool has_table(sqlite::Connection& conn, std::string_view table) {
    return conn.query_int64("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table)
        .has_value();
}

// What an older file lacks: whole later tables, or columns of tables it has.
bool needs_upgrade(sqlite::Connection& conn) {
    if (!has_table(conn, "helper_runs") || !has_table(conn, "health_dismissal")) return true;
    if (has_table(conn, "individual") && !has_table(conn, "person_search")) return true;
    std::string current;
    std::set<std::string> cols;
    for (const AddedColumn& c : ADDED_COLUMNS) {
        if (current != c.table) {
            current = c.table;
            cols = column_names(conn, current);
        }
        // A table the file does not have at all is not upgraded (only the later tables are
        // created); a foreign database is not turned into a tree.
        if (!cols.empty() && !cols.count(c.column)) return true;
    }
    return false;
}

void upgrade(sqlite::Connection& conn) {
    conn.exec(LATER_TABLES_SQL);
    for (const AddedColumn& c : ADDED_COLUMNS) {
        std::set<std::string> cols = column_names(conn, c.table);
        if (cols.empty() || cols.count(c.column)) continue;
        // Table, column and definition are constants of this file.
        const std::string alter =
            std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition;
        conn.exec(alter.c_str());
    }
    conn.exec(
        "CREATE INDEX IF NOT EXISTS idx_helper_runs_ind ON helper_runs (ind_id);"
        "CREATE INDEX IF NOT EXISTS idx_health_dismissal_ind ON health_dismissal (individual_id);");
    // A tree from before the search tables: derived once from its rows. A foreign database (no
    // people at all) is not given them.
    if (has_table(conn, "individual") && has_table(conn, "individual_name") && has_table(conn, "event") &&
        !has_table(conn, "person_search")) {
        conn.exec(SEARCH_TABLES_SQL);
        detail::fill_search_tables(conn);
        conn.exec(SEARCH_INDEXES_SQL);
    }
}

}  // namespace

void create_schema(sqlite::Connection& conn) {
    conn.exec(TABLES_SQL);
    conn.exec(LATER_TABLES_SQL);
    conn.exec(SEARCH_TABLES_SQL);
    conn.exec(INDEXES_SQL);
    conn.exec(SEARCH_INDEXES_SQL);
}

void create_schema(const std::string& db_path) {
    std::error_code ec;
    auto parent = std::filesystem::path(db_path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    sqlite::WriteLock guard(db_path);
    sqlite::Connection conn(db_path);
    sqlite::run_transaction(conn, true, [](sqlite::Connection& c) { create_schema(c); });
}

// Internal to the module: the table and index statements apart, so a conversion can fill the
// tables first and build the indexes once at the end.
namespace detail {
void create_tables(sqlite::Connection& conn) {
    conn.exec(TABLES_SQL);
    conn.exec(LATER_TABLES_SQL);
    conn.exec(SEARCH_TABLES_SQL);
}
void create_indexes(sqlite::Connection& conn) {
    // The writer of a conversion has filled the search tables already; rows written otherwise
    // are read back for them.
    if (!conn.query_int64("SELECT 1 FROM person_search LIMIT 1")) fill_search_tables(conn);
    conn.exec(INDEXES_SQL);
    conn.exec(SEARCH_INDEXES_SQL);
}
}  // namespace detail

std::unique_ptr<sqlite::Connection> connect(const std::string& db_path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(db_path, ec))
        throw TreeDbError("There is no tree database at " + db_path + ".");
    auto conn = std::make_unique<sqlite::Connection>(db_path);
    if (needs_upgrade(*conn)) {
        sqlite::WriteLock guard(db_path);
        // Checked again under the lock: another writer of this process may have upgraded it.
        sqlite::run_transaction(*conn, true, [](sqlite::Connection& c) {
            if (needs_upgrade(c)) upgrade(c);
        });
    }
    return conn;
}

std::optional<std::string> get_general(sqlite::Connection& conn, std::string_view key) {
    sqlite::Statement st = conn.prepare("SELECT value FROM general WHERE key = ?");
    st.bind_all(key);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
}

void set_general(sqlite::Connection& conn, std::string_view key, std::string_view value) {
    conn.run(
        "INSERT INTO general (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        key, value);
}

TreeStats get_stats(sqlite::Connection& conn) {
    TreeStats s;
    auto count = [&](const char* sql) { return conn.query_int64(sql).value_or(0); };
    s.individuals = count("SELECT COUNT(*) FROM individual");
    s.families = count("SELECT COUNT(*) FROM family");
    s.events = count("SELECT COUNT(*) FROM event");
    s.notes = count("SELECT COUNT(*) FROM note_record") +
              count("SELECT COUNT(*) FROM note_link WHERE note_text IS NOT NULL AND note_text <> ''");
    s.sources = count("SELECT COUNT(*) FROM source");
    s.media = count("SELECT COUNT(*) FROM multimedia_record");
    s.analyses = count("SELECT COUNT(*) FROM analysis");
    return s;
}

TreeStats get_stats(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& c) { return get_stats(c); });
}

}  // namespace genealogy_db
