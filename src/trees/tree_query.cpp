// trees/tree_query.cpp — search, filters, the person record, relatives, people with work done,
// media and the ordinance setting.
#include "trees/tree_query.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "trees/tree_db_internal.h"
#include "trees/tree_views.h"

namespace genealogy_db {

using detail::PersonViews;

namespace {

// The number a query names when the whole query is a record number: an optional "@", up to two
// letters, digits, an optional "@".
std::optional<std::int64_t> record_number_query(std::string_view q) {
    // For example, "@I42@", "I42" and "42" all give 42, and "@42@" gives 42 too. "ABC42" gives
    // none, because only two letters are skipped and the third is not a digit; "I42x" gives none
    // because text is left over.
    std::size_t i = 0;
    if (i < q.size() && q[i] == '@') ++i;
    std::size_t letters = 0;
    while (i < q.size() && letters < 2 && std::isalpha(static_cast<unsigned char>(q[i]))) {
        ++i;
        ++letters;
    }
    std::size_t start = i;
    while (i < q.size() && q[i] >= '0' && q[i] <= '9') ++i;
    // At most 18 digits are allowed, which always fits in an int64 (10^18 − 1 < 2^63 − 1), so the
    // loop below cannot overflow.
    if (i == start || i - start > 18) return std::nullopt;
    std::string_view digits = q.substr(start, i - start);
    if (i < q.size() && q[i] == '@') ++i;
    if (i != q.size()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// The digits of a text as a number; none without digits (or beyond 18 of them).
std::optional<std::int64_t> digits_number(std::string_view s) {
    // Collects every digit and skips other characters, e.g. "@I0042@" gives 42 and "I1-2" gives
    // 12. With the 18-digit cap the value always fits.
    std::int64_t n = 0;
    int count = 0;
    for (char c : s) {
        if (c < '0' || c > '9') continue;
        if (++count > 18) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (count == 0) return std::nullopt;
    return n;
}

// The SQL condition of an event kind on the `event` table (constant text per kind).
const char* kind_condition(std::string_view kind) {
    // Any kind other than "birth" or "death" gives "1", which places no condition. SQLite's LIKE
    // ignores case for ASCII letters, so "birt" tags match as well.
    if (kind == "birth") return "(tag LIKE 'BIRT%' OR lower(descriptor) = 'birth')";
    if (kind == "death") return "(tag LIKE 'DEAT%' OR lower(descriptor) = 'death')";
    return "1";
}

std::string casefolded(std::string_view s) {
    // Plain ASCII (nearly every name) needs no Unicode tables.
    bool ascii =
        std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    // ASCII lower-casing and full case folding give the same result on pure ASCII text, so the
    // cheaper one is used there.
    return ascii ? core::utf8::ascii_lower(s) : core::utf8::casefold(s);
}

core::Json object_or_empty(const std::string& text) {
    // Empty, unparsable or non-object text all give an empty object, so callers can call find on
    // the result without checking.
    if (text.empty()) return core::Json::object();
    core::Json j = core::parse_json_or_discarded(text);
    return j.is_object() ? j : core::Json::object();
}

std::string param_text(const core::Json& params, const char* key) {
    // A missing key or a non-string value gives an empty string.
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The filters as conditions on `person_search ps`: the decade binds ?1 and ?2, the place ?3
// (numbered apart, so either goes alone). Only constant texts reach the SQL. `walking` is for a
// walk along the table in sort order, where each filter is a check on the row at hand rather than an
// index of its own to start from.
std::string filter_sql(const SearchQuery& q, bool walking) {
    std::string sql;
    if (q.decade)
        sql += std::string(walking ? " AND +ps." : " AND ps.") +
               (q.decade_kind == "death" ? "death_year" : "birth_year") + " BETWEEN ?1 AND ?2";
    if (!q.place.empty()) {
        // Walking checks the place per row with EXISTS, while the indexed form selects the ranks
        // for the place. Both end with the same optional kind check and the closing parenthesis.
        sql += walking ? " AND EXISTS (SELECT 1 FROM person_place pp WHERE pp.place = ?3 AND pp.sort_rank = "
                         "ps.sort_rank"
                       : " AND ps.sort_rank IN (SELECT sort_rank FROM person_place pp WHERE pp.place = ?3";
        if (q.place_kind == "birth") sql += " AND pp.is_birth = 1";
        if (q.place_kind == "death") sql += " AND pp.is_death = 1";
        sql += ")";
    }
    return sql;
}

// The least of a person's display names (ASCII lower-cased, new-line separated) that hold the text
// (lower-cased alike), case-folded; none when none does. Lower-casing ASCII letters alone is how
// a name search has always compared (SQL's LIKE), and folding the lowered name gives the same key.
std::optional<std::string> least_matching_name(std::string_view names, std::string_view text) {
    // Splits the names on line feeds and keeps the least case-folded name among those containing
    // text. For example, with "ann lee\nanne smith" and "ann" the result is "ann lee", and with
    // "smith" it is "anne smith". An empty text matches every name.
    std::optional<std::string> best;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = names.find('\n', start);
        std::string_view name = names.substr(start, end == std::string_view::npos ? names.npos : end - start);
        if (name.find(text) != std::string_view::npos) {
            std::string key = casefolded(name);
            if (!best || key < *best) best = std::move(key);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return best;
}

// The decade covers ten years inclusive, e.g. 1850 binds ?1 = 1850 and ?2 = 1859. Only the
// parameters that filter_sql placed in the SQL are bound.
void bind_filters(sqlite::Statement& st, const SearchQuery& q) {
    if (q.decade) {
        st.bind_int64(1, *q.decade);
        st.bind_int64(2, *q.decade + 9);
    }
    if (!q.place.empty()) st.bind_text(3, q.place);
}

}  // namespace

namespace detail {

// Registers a person at the next index. The record number is the xref's digits, or the row id when
// it has none, and the RIN is kept only when it holds digits.
void SearchCollector::person(std::int64_t id, std::string_view xref, std::string_view rin) {
    Person p;
    p.id = id;
    p.record_number = shown_record_number(xref, id);
    p.rin_number = digits_number(rin);
    at_.emplace(id, people_.size());
    people_.push_back(std::move(p));
}

void SearchCollector::name(std::int64_t id, std::string_view display) {
    // Names of ids never registered by person are ignored, so fill_search_tables reads individuals
    // first.
    auto it = at_.find(id);
    if (it == at_.end()) return;
    Person& p = people_[it->second];
    std::string key = casefolded(display);
    // sort_name keeps the least case-folded display, while names collects every display
    // ASCII-lowered and separated by line feeds, the form least_matching_name splits.
    if (p.name_count == 0 || key < p.sort_name) p.sort_name = std::move(key);
    if (p.name_count++ > 0) p.names += '\n';
    p.names += core::utf8::ascii_lower(display);
}

void SearchCollector::event(std::int64_t id, std::string_view tag, std::string_view descriptor,
                            std::string_view date, std::string_view raw_place) {
    auto it = at_.find(id);
    if (it == at_.end()) return;
    Person& p = people_[it->second];
    const bool birth = event_is_kind("birth", tag, descriptor);
    const bool death = event_is_kind("death", tag, descriptor);
    if (birth || death) {
        if (auto y = read_year(date)) {
            // Several years are merged by taking the earliest birth and the latest death, e.g.
            // births 1850 and 1852 give 1850, and deaths 1900 and 1901 give 1901.
            if (birth) p.birth = p.birth ? std::min(*p.birth, *y) : *y;
            if (death) p.death = p.death ? std::max(*p.death, *y) : *y;
        }
    }
    // Blank places are skipped. Each occurrence is recorded with the person's index and a bit
    // mask: 1 for birth and 2 for death.
    std::string_view place = core::utf8::trim(raw_place);
    if (place.empty()) return;
    auto pl = places_.find(place);
    if (pl == places_.end())
        pl = places_.emplace(std::string(place), std::vector<std::pair<std::size_t, int>>{}).first;
    pl->second.emplace_back(it->second, (birth ? 1 : 0) | (death ? 2 : 0));
}

void SearchCollector::write(sqlite::Connection& c) {
    // Both tables are rebuilt from scratch on every call.
    c.exec("DELETE FROM person_search; DELETE FROM person_place;");
    std::vector<std::size_t> order(people_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // People with names come first, ordered by sort name and then by id; unnamed people follow,
    // ordered by id.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Person &x = people_[a], &y = people_[b];
        if ((x.name_count > 0) != (y.name_count > 0)) return x.name_count > 0;
        if (x.sort_name != y.sort_name) return x.sort_name < y.sort_name;
        return x.id < y.id;
    });
    // Ranks start at 1 in this order, so walking sort_rank visits people in name order.
    for (std::size_t r = 0; r < order.size(); ++r) people_[order[r]].rank = static_cast<std::int64_t>(r + 1);
    sqlite::Statement row = c.prepare(
        "INSERT INTO person_search (sort_rank, ind_id, sort_name, names, name_count, birth_year, death_year, "
        "record_number, rin_number) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (std::size_t i : order) {
        const Person& p = people_[i];
        const bool named = p.name_count > 0;
        // Unnamed people are stored with NULL sort_name and names, and every search here requires
        // sort_name IS NOT NULL, so they are never listed.
        row.bind_all(p.rank, p.id, named ? std::optional<std::string_view>(p.sort_name) : std::nullopt,
                     named ? std::optional<std::string_view>(p.names) : std::nullopt, p.name_count, p.birth,
                     p.death, p.record_number, p.rin_number);
        row.run();
        row.reset();
    }
    sqlite::Statement place_row =
        c.prepare("INSERT INTO person_place (place, sort_rank, is_birth, is_death) VALUES (?, ?, ?, ?)");
    std::vector<std::pair<std::int64_t, int>> ranks;
    for (const auto& [place, seen] : places_) {
        // In key order, one row per person with the kinds merged.
        ranks.clear();
        for (const auto& [index, kinds] : seen) ranks.emplace_back(people_[index].rank, kinds);
        // Sorting by rank brings one person's occurrences at a place together. For example, rank 4
        // seen there as birth (1) and as death (2) becomes one row with both flags set.
        std::sort(ranks.begin(), ranks.end());
        for (std::size_t i = 0; i < ranks.size();) {
            int kinds = 0;
            std::size_t j = i;
            for (; j < ranks.size() && ranks[j].first == ranks[i].first; ++j) kinds |= ranks[j].second;
            place_row.bind_all(place, ranks[i].first, (kinds & 1) != 0, (kinds & 2) != 0);
            place_row.run();
            place_row.reset();
            i = j;
        }
    }
}

// Feeds the collector individuals first, then names, then individual events, because name and
// event drop ids they have not seen. It then rewrites both search tables.
void fill_search_tables(sqlite::Connection& c) {
    SearchCollector collect;
    {
        sqlite::Statement st = c.prepare("SELECT id, xref_id, rin FROM individual");
        while (st.step()) collect.person(st.int64(0), st.text(1), st.text(2));
    }
    {
        sqlite::Statement st = c.prepare("SELECT ind_id, name_display FROM individual_name");
        while (st.step()) collect.name(st.int64(0), st.text(1));
    }
    {
        sqlite::Statement st = c.prepare(
            "SELECT owner_id, tag, descriptor, date_original, place_name FROM event WHERE owner_type = "
            "'INDI'");
        while (st.step()) collect.event(st.int64(0), st.text(1), st.text(2), st.text(3), st.text(4));
    }
    collect.write(c);
}

}  // namespace detail

// For example, "@I17@" gives 17, and a pointer without digits gives the row id.
std::int64_t shown_record_number(std::string_view xref, std::int64_t id) {
    return digits_number(xref).value_or(id);
}

// ---------------------------------------------------------------- search

// How many people, in sort-name order, a search walks before it gives up on filling a page that
// way and reads every match instead (then there are few).
constexpr int WALK_PREFIX = 1000;

// Picks a page of up to query.limit people in (matching-name key, id) order. A decade-only search
// reads each year's index; otherwise the function walks up to WALK_PREFIX rows in sort order, and
// failing that scans all matches. A record-number query also adds its person. The page is then
// shown sorted by display name.
std::vector<SearchRow> search_individuals(const std::string& db_path, const SearchQuery& query) {
    return read_tree(db_path, [&](sqlite::Connection& c) {
        const std::string text = core::utf8::trimmed(query.text);
        // Matching lowers ASCII letters only, the same way SearchCollector stored the names
        // column.
        const std::string lowered = core::utf8::ascii_lower(text);
        // (the least of the person's matching display names case-folded, id), the page's order.
        using Key = std::pair<std::string, std::int64_t>;
        std::vector<Key> order;
        std::unordered_set<std::int64_t> placed;
        // A row of the search table: its sort name is the least of its names, so a person with one
        // name has it as the key and others need their matching names looked at.
        auto take = [&](sqlite::Statement& st) -> std::optional<Key> {
            const std::int64_t id = st.int64(1);
            // A single-name row's key is its sort name taken unchecked; each caller has already
            // checked the text against it.
            if (st.int64(3) <= 1) return Key{st.text(0), id};
            auto key = least_matching_name(st.text(2), lowered);
            if (!key) return std::nullopt;
            return Key{std::move(*key), id};
        };
        const std::string columns = "SELECT ps.sort_name, ps.ind_id, ps.names, ps.name_count FROM ";
        // First along the table in sort order: a row's key is never less than its sort name, so once a
        // page is full and the walk has passed its last key, nobody further on can enter it.
        bool complete = false;
        // Each year's query returns up to limit people in sort order, and the decade's page can
        // only come from those, so ten small reads replace a full scan. The up to 10 × limit rows
        // are cut to the page below.
        if (text.empty() && query.decade && query.place.empty()) {
            // Everyone of a decade: each year's people are in sort order in the year's index, so
            // a page of each year holds the decade's page.
            const std::string year = query.decade_kind == "death" ? "death_year" : "birth_year";
            sqlite::Statement st = c.prepare("SELECT sort_name, ind_id FROM person_search WHERE " + year +
                                             " = ? AND sort_name IS NOT NULL ORDER BY sort_rank LIMIT ?");
            for (int y = *query.decade; y <= *query.decade + 9; ++y) {
                st.bind_all(y, static_cast<std::int64_t>(query.limit));
                while (st.step()) order.emplace_back(st.text(0), st.int64(1));
                st.reset();
            }
            complete = true;
        }
        if (!complete) {
            // The filters as a column (true where they pass), so the walk stays in sort order.
            const std::string filters = filter_sql(query, true);
            // Column 4 is "1" followed by the filter conditions, which SQLite evaluates to 1 or 0
            // per row, so rows are only checked and the ORDER BY sort_rank walk is kept.
            sqlite::Statement st = c.prepare(
                "SELECT ps.sort_name, ps.ind_id, ps.names, ps.name_count, 1" + filters +
                " FROM person_search ps WHERE ps.sort_name IS NOT NULL ORDER BY ps.sort_rank LIMIT ?5");
            bind_filters(st, query);
            st.bind_int64(5, WALK_PREFIX);
            std::vector<Key> heap;  // the page so far, largest key on top
            int walked = 0;
            while (st.step()) {
                ++walked;
                // Every later row's key is at least its sort name, so once the page is full and
                // this row's (sort name, id) is past the page's largest key, no later row can
                // enter the page.
                if (!heap.empty() && heap.size() == query.limit &&
                    Key{st.text(0), st.int64(1)} > heap.front()) {
                    complete = true;
                    break;
                }
                if (st.int64(4) == 0) continue;
                std::optional<Key> key;
                if (st.int64(3) <= 1) {
                    // A single-name row matches when its lowered name contains the lowered text.
                    if (st.text(2).find(lowered) != std::string::npos) key = Key{st.text(0), st.int64(1)};
                } else {
                    key = take(st);
                }
                if (!key) continue;
                // The heap is a max-heap that holds at most limit keys, dropping the largest
                // whenever it grows past the limit.
                heap.push_back(std::move(*key));
                std::push_heap(heap.begin(), heap.end());
                if (heap.size() > query.limit) {
                    std::pop_heap(heap.begin(), heap.end());
                    heap.pop_back();
                }
            }
            // A walk that saw every named person is complete as well.
            if (complete || walked < WALK_PREFIX || query.limit == 0) {
                order = std::move(heap);
                complete = true;
            }
        }
        if (!complete) {
            // Matches are rarer than the walk could fill a page with: a pass over all of them,
            // starting from a filter's index where there is one, keeping only a page of the
            // people with one name (in SQLite's bounded sort) and every one with more.
            // With a text to look for, the names are read first and the filters checked on the
            // matches; without, a filter's index picks the people.
            const std::string filters = filter_sql(query, !text.empty());
            sqlite::Statement single =
                c.prepare(columns + "person_search ps WHERE ps.name_count = 1 AND instr(ps.names, ?4) > 0" +
                          filters + " ORDER BY ps.sort_rank LIMIT ?5");
            bind_filters(single, query);
            single.bind_text(4, lowered);
            // Single-name rows come already in key order, so SQLite can stop at limit. Multi-name
            // rows are all read, because their key depends on which of their names matches.
            single.bind_int64(5, static_cast<std::int64_t>(query.limit));
            while (single.step()) order.emplace_back(single.text(0), single.int64(1));
            sqlite::Statement multi = c.prepare(
                columns + "person_search ps WHERE ps.name_count > 1 AND instr(ps.names, ?4) > 0" + filters);
            bind_filters(multi, query);
            multi.bind_text(4, lowered);
            while (multi.step())
                if (auto key = take(multi)) order.push_back(std::move(*key));
        }
        for (const auto& [key, id] : order) placed.insert(id);
        // For example, text "I42" also finds the person whose pointer or RIN number is 42, even
        // when no name contains "i42", provided the filters pass. People already on the page are
        // not added twice.
        if (auto number = record_number_query(text)) {
            // The person whose pointer or RIN carries the number (never as a part of a longer one),
            // under the names that hold the text or else the shown name.
            sqlite::Statement st = c.prepare(
                "SELECT ps.sort_name, ps.ind_id, ps.names, ps.name_count FROM "
                "person_search ps WHERE (ps.record_number = ?6 OR ps.rin_number = ?6)" +
                filter_sql(query, false));
            bind_filters(st, query);
            st.bind_int64(6, *number);
            PersonViews views(c);
            while (st.step()) {
                const std::int64_t id = st.int64(1);
                if (placed.count(id)) continue;
                auto key = least_matching_name(st.text(2), lowered);
                // When no name holds the text, the key is the case-folded display name, so the
                // person sorts under the name shown.
                if (!key) key = casefolded(views.display_name(id));
                order.emplace_back(std::move(*key), id);
                placed.insert(id);
            }
        }
        const std::size_t n = std::min(query.limit, order.size());
        // Only the limit smallest (key, id) pairs are kept. The order can hold more than limit
        // entries from the decade reads, the full match scan or the record-number addition.
        std::partial_sort(order.begin(), order.begin() + static_cast<long>(n), order.end());
        order.resize(n);

        PersonViews views(c);
        sqlite::Statement person = c.prepare("SELECT xref_id FROM individual WHERE id = ?");
        sqlite::Statement primary = c.prepare(
            "SELECT given, surname FROM individual_name WHERE ind_id = ? AND is_primary = 1 ORDER BY id "
            "LIMIT 1");
        std::vector<SearchRow> out;
        out.reserve(n);
        for (const auto& [key, id] : order) {
            SearchRow r;
            r.id = id;
            person.bind_all(id);
            if (person.step()) r.xref = person.text(0);
            person.reset();
            r.name = views.display_name(id);
            primary.bind_all(id);
            if (primary.step()) {
                r.given = core::utf8::trimmed(primary.text(0));
                r.surname = core::utf8::trimmed(primary.text(1));
            }
            primary.reset();
            r.lifespan = views.lifespan(id);
            // rin is filled with the xref's number, or the id when there is none.
            r.rin = shown_record_number(r.xref, id);
            if (auto b = views.detail(id, "BIRT")) {
                r.birth_date = b->date;
                r.birth_place = b->place;
                if (auto y = first_four_digit_number(b->date)) r.birth_year = *y;
            }
            if (auto d = views.detail(id, "DEAT")) r.death_date = d->date;
            out.push_back(std::move(r));
        }
        // The page is chosen by matching-name key but shown by case-folded display name. The sort
        // is stable, so equal names keep their key order.
        std::stable_sort(out.begin(), out.end(), [](const SearchRow& a, const SearchRow& b) {
            return casefolded(a.name) < casefolded(b.name);
        });
        return out;
    });
}

std::vector<PlaceCount> distinct_places(const std::string& db_path, std::string_view kind,
                                        std::size_t limit) {
    // Counts distinct individuals per place after trimming spaces, tabs and line breaks, most
    // counted first and then by place text. Blank places are excluded, and the limit is bound as a
    // parameter.
    return read_tree(db_path, [&](sqlite::Connection& c) {
        // The condition is one of three constant texts, never input.
        const std::string sql = std::string(
                                    "SELECT trim(place_name, ' ' || char(9) || char(10) || char(13)) AS p, "
                                    "COUNT(DISTINCT owner_id) "
                                    "FROM event WHERE owner_type = 'INDI' AND ") +
                                kind_condition(kind) + " AND p <> '' GROUP BY p ORDER BY 2 DESC, p LIMIT ?";
        sqlite::Statement st = c.prepare(sql);
        st.bind_all(static_cast<std::int64_t>(limit));
        std::vector<PlaceCount> out;
        while (st.step()) out.push_back({st.text(0), st.int64(1)});
        return out;
    });
}

std::vector<DecadeCount> decades(const std::string& db_path, std::string_view kind) {
    // Groups person_search years into decades, e.g. 1857 goes to 1850 with the label "1850s". Only
    // people with a year in that column are counted, so the result reflects the last
    // fill_search_tables.
    return read_tree(db_path, [&](sqlite::Connection& c) {
        // The column is one of two constant names, never input.
        const std::string year = kind == "death" ? "death_year" : "birth_year";
        sqlite::Statement st =
            c.prepare("SELECT " + year + " - " + year + " % 10 AS d, COUNT(*) FROM person_search WHERE " +
                      year + " IS NOT NULL GROUP BY d ORDER BY d");
        std::vector<DecadeCount> out;
        while (st.step()) {
            const int d = static_cast<int>(st.int64(0));
            out.push_back({d, std::to_string(d) + "s", st.int64(1)});
        }
        return out;
    });
}

// ---------------------------------------------------------------- one person

std::optional<PersonRecord> get_person(const std::string& db_path, std::int64_t person_id) {
    // Returns nullopt only when the individual row is missing. Otherwise each section is read by
    // its own query: primary names first, events without ordinance tags unless the tree shows
    // them, parents deduplicated across families, families with their first MARR event and
    // children, non-blank notes, the citation count, and analyses and helper runs newest first.
    return read_tree(db_path, [&](sqlite::Connection& c) -> std::optional<PersonRecord> {
        PersonViews views(c);
        sqlite::Statement ind = c.prepare("SELECT xref_id, sex FROM individual WHERE id = ?");
        ind.bind_all(person_id);
        if (!ind.step()) return std::nullopt;
        PersonRecord p;
        p.id = person_id;
        p.xref_id = ind.text(0);
        p.sex = ind.opt_text(1);
        p.name = views.display_name(person_id);
        p.lifespan = views.lifespan(person_id);
        {
            sqlite::Statement st = c.prepare(
                "SELECT name_display, given, surname, nickname, is_primary FROM individual_name WHERE ind_id "
                "= ? "
                "ORDER BY is_primary DESC, id");
            st.bind_all(person_id);
            while (st.step())
                p.names.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4) != 0});
        }
        {
            sqlite::Statement st = c.prepare(
                "SELECT tag, descriptor, value, date_original, place_name FROM event WHERE owner_type = "
                "'INDI' AND "
                "owner_id = ? ORDER BY id");
            st.bind_all(person_id);
            const bool show = views.show_ordinances();
            while (st.step()) {
                std::string tag = st.text(0);
                if (!show && is_ordinance_tag(tag)) continue;
                p.events.push_back({tag, st.opt_text(1), st.opt_text(2), st.opt_text(3), st.opt_text(4)});
            }
        }
        {
            std::vector<std::int64_t> seen;
            sqlite::Statement st = c.prepare(
                "SELECT f.husb_id, f.wife_id FROM family_child fc JOIN family f ON f.id = fc.fam_id WHERE "
                "fc.ind_id = ? "
                "ORDER BY fc.rowid");
            st.bind_all(person_id);
            while (st.step()) {
                for (int col : {0, 1}) {
                    if (st.is_null(col)) continue;
                    std::int64_t parent = st.int64(col);
                    // A parent who appears in several of the person's parent families is listed
                    // only once, in the order first seen.
                    if (std::find(seen.begin(), seen.end(), parent) != seen.end()) continue;
                    seen.push_back(parent);
                    p.parents.push_back(views.ref(parent));
                }
            }
        }
        {
            sqlite::Statement st = c.prepare(
                "SELECT id, CASE WHEN husb_id = ?1 THEN wife_id ELSE husb_id END FROM family WHERE husb_id = "
                "?1 OR "
                "wife_id = ?1 ORDER BY id");
            st.bind_all(person_id);
            sqlite::Statement marr = c.prepare(
                "SELECT date_original, place_name FROM event WHERE owner_type = 'FAM' AND owner_id = ? AND "
                "tag = 'MARR' "
                "ORDER BY id LIMIT 1");
            sqlite::Statement kids =
                c.prepare("SELECT ind_id FROM family_child WHERE fam_id = ? ORDER BY child_order, rowid");
            while (st.step()) {
                PersonFamily f;
                f.family_id = st.int64(0);
                if (!st.is_null(1)) f.spouse = views.ref(st.int64(1));
                marr.bind_all(f.family_id);
                if (marr.step()) {
                    f.marriage_date = marr.opt_text(0);
                    f.marriage_place = marr.opt_text(1);
                }
                marr.reset();
                kids.bind_all(f.family_id);
                while (kids.step()) f.children.push_back(views.ref(kids.int64(0)));
                kids.reset();
                p.families.push_back(std::move(f));
            }
        }
        {
            // A link's own text is used when it is not empty; otherwise the note record's text is
            // used, and a missing record gives an empty string, which is then dropped as blank.
            sqlite::Statement st = c.prepare(
                "SELECT COALESCE(NULLIF(nl.note_text, ''), nr.note_text, '') FROM note_link nl LEFT JOIN "
                "note_record nr "
                "ON nr.id = nl.note_id WHERE nl.owner_type = 'INDI' AND nl.owner_id = ? ORDER BY nl.id");
            st.bind_all(person_id);
            while (st.step()) {
                std::string note = st.text(0);
                if (!core::utf8::trim(note).empty()) p.notes.push_back(std::move(note));
            }
        }
        p.citation_count =
            c.query_int64("SELECT COUNT(*) FROM citation WHERE owner_type = 'INDI' AND owner_id = ?",
                          person_id)
                .value_or(0);
        {
            sqlite::Statement st = c.prepare(
                "SELECT id, analysis_type, status, run_id, summary, created_at, completed_at, work_status, "
                "params_json, "
                "plan_progress_json FROM analysis WHERE ind_id = ? ORDER BY created_at DESC, id DESC");
            st.bind_all(person_id);
            while (st.step()) {
                AnalysisBrief a;
                a.id = st.int64(0);
                a.analysis_type = st.text(1);
                a.status = st.text(2);
                a.run_id = st.text(3);
                a.summary = st.text(4);
                a.created_at = st.text(5);
                a.completed_at = st.opt_text(6);
                // An empty stored status reads as "not_started", the same default
                // list_analyzed_individuals uses.
                a.work_status = st.text(7).empty() ? "not_started" : st.text(7);
                core::Json params = object_or_empty(st.text(8));
                a.ai_option = param_text(params, "ai_option");
                a.user_input = param_text(params, "user_input");
                a.plan_progress = object_or_empty(st.text(9));
                p.analyses.push_back(std::move(a));
            }
        }
        {
            sqlite::Statement st = c.prepare(
                "SELECT id, tool_id, title, created_at, media_id, library_id FROM helper_runs WHERE ind_id = "
                "? ORDER BY "
                "created_at DESC, id DESC");
            st.bind_all(person_id);
            while (st.step())
                p.helper_runs.push_back(
                    {st.int64(0), st.text(1), st.text(2), st.text(3), st.opt_int64(4), st.opt_int64(5)});
        }
        return p;
    });
}

// ---------------------------------------------------------------- ancestor chart

namespace {

// The activity badges of people: analyses, and helper answers (record readings by media kind).
class Badges {
  public:
    // Prepares three statements once and reuses them for every node. library_ is held by
    // reference, so the library_kinds map must outlive this object.
    Badges(sqlite::Connection& c, const FileLibraryKinds& library_kinds)
        : library_(library_kinds),
          analyzed_(c.prepare("SELECT 1 FROM analysis WHERE ind_id = ? LIMIT 1")),
          helpers_(c.prepare("SELECT tool_id, media_id, library_id FROM helper_runs WHERE ind_id = ?")),
          media_files_(
              c.prepare("SELECT file_reference, format FROM multimedia_file WHERE media_record_id = ?")) {}

    // A person is marked analyzed when any analysis row exists. A "read-record" run is classed by
    // its tree media item first, then by its library file, where an unknown library id counts as a
    // document. Every other run, or a read-record run with no kind found, sets has_helper.
    void fill(PedigreeNode& n) {
        analyzed_.bind_all(n.id);
        n.analyzed = analyzed_.step();
        analyzed_.reset();
        helpers_.bind_all(n.id);
        while (helpers_.step()) {
            std::string kind;
            if (helpers_.text(0) == "read-record") {
                if (!helpers_.is_null(1)) kind = media_kind(helpers_.int64(1));
                if (kind.empty() && !helpers_.is_null(2)) {
                    auto it = library_.find(helpers_.int64(2));
                    kind = it == library_.end() ? "document" : it->second;
                }
            }
            if (kind == "image")
                n.has_image = true;
            else if (kind == "document")
                n.has_document = true;
            else
                n.has_helper = true;
        }
        helpers_.reset();
    }

    // The kind of a tree media item ("" when the item is unknown).
    std::string media_kind(std::int64_t media_id) {
        // A media record counts as an image when any of its files is an image. A record with no
        // file rows gives "", which callers treat as not found.
        media_files_.bind_all(media_id);
        bool any = false, image = false;
        while (media_files_.step()) {
            any = true;
            image = image || media_kind_of(media_files_.text(0), media_files_.text(1)) == "image";
        }
        media_files_.reset();
        if (!any) return "";
        return image ? "image" : "document";
    }

  private:
    const FileLibraryKinds& library_;
    sqlite::Statement analyzed_, helpers_, media_files_;
};

}  // namespace

std::unique_ptr<PedigreeNode> get_pedigree(const std::string& db_path, std::int64_t person_id,
                                           int generations, const FileLibraryKinds& library_kinds) {
    // For example, 10 generations become 6 and 0 becomes 1. Level 1 is the person, so 6 levels
    // means up to 63 nodes.
    const int levels = std::clamp(generations, 1, 6);
    return read_tree(db_path, [&](sqlite::Connection& c) -> std::unique_ptr<PedigreeNode> {
        PersonViews views(c);
        if (!views.exists(person_id)) return nullptr;
        Badges badges(c, library_kinds);
        sqlite::Statement parents = c.prepare(
            "SELECT f.husb_id, f.wife_id FROM family_child fc JOIN family f ON f.id = fc.fam_id WHERE "
            "fc.ind_id = ? "
            "ORDER BY fc.rowid LIMIT 1");
        // The recursive lambda needs std::function so it can call itself. The single shared
        // parents statement is reset before the recursive calls reuse it.
        std::function<std::unique_ptr<PedigreeNode>(std::int64_t, int)> node = [&](std::int64_t id,
                                                                                   int level) {
            auto n = std::make_unique<PedigreeNode>();
            n->id = id;
            n->name = views.display_name(id);
            n->lifespan = views.lifespan(id);
            n->sex = views.card_sex(id);
            n->birth = views.detail(id, "BIRT");
            n->death = views.detail(id, "DEAT");
            badges.fill(*n);
            // Nodes on the last level are not asked for parents, so their father and mother stay
            // null.
            if (level >= levels) return n;
            std::optional<std::int64_t> father, mother;
            parents.bind_all(id);
            // Only the first parent family by rowid is followed, because the query stops after one
            // row.
            if (parents.step()) {
                father = parents.opt_int64(0);
                mother = parents.opt_int64(1);
            }
            parents.reset();
            if (father) n->father = node(*father, level + 1);
            if (mother) n->mother = node(*mother, level + 1);
            return n;
        };
        return node(person_id, 1);
    });
}

// Lists each family the person is a partner in that has another partner or at least one child.
// Spouses and children are also gathered into flat lists without repeats, while each family keeps
// its own complete list.
Relatives get_relatives(const std::string& db_path, std::int64_t person_id) {
    return read_tree(db_path, [&](sqlite::Connection& c) {
        PersonViews views(c);
        Relatives r;
        std::set<std::int64_t> spouses_seen, children_seen;
        sqlite::Statement fams = c.prepare(
            "SELECT id, CASE WHEN husb_id = ?1 THEN wife_id ELSE husb_id END FROM family WHERE husb_id = ?1 "
            "OR "
            "wife_id = ?1 ORDER BY id");
        fams.bind_all(person_id);
        sqlite::Statement kids =
            c.prepare("SELECT ind_id FROM family_child WHERE fam_id = ? ORDER BY child_order, rowid");
        while (fams.step()) {
            RelativesFamily f;
            f.family_id = fams.int64(0);
            // A family where the person fills both partner slots gets no spouse.
            if (!fams.is_null(1) && fams.int64(1) != person_id) f.spouse = views.card(fams.int64(1));
            kids.bind_all(f.family_id);
            while (kids.step()) f.children.push_back(views.card(kids.int64(0)));
            kids.reset();
            if (!f.spouse && f.children.empty()) continue;
            if (f.spouse && spouses_seen.insert(f.spouse->id).second) r.spouses.push_back(*f.spouse);
            for (const auto& child : f.children)
                if (children_seen.insert(child.id).second) r.children.push_back(child);
            r.families.push_back(std::move(f));
        }
        return r;
    });
}

// ---------------------------------------------------------------- people with work done

std::vector<AnalyzedPerson> list_analyzed_individuals(const std::string& db_path,
                                                      std::string_view analysis_type, std::string_view kind,
                                                      const FileLibraryKinds& library_kinds) {
    // With kind "image" or "document", counts read-record helper runs whose item has that kind.
    // Otherwise it counts analyses (every type when analysis_type is empty), plus all helper runs
    // unless a type is given or kind is "analysis". Only rows of existing individuals count, and
    // people are listed most recently active first.
    return read_tree(db_path, [&](sqlite::Connection& c) {
        std::map<std::int64_t, AnalyzedPerson> people;
        // The comparison is on text, so it picks the latest time only while stored timestamps sort
        // as text in time order.
        auto later = [](std::string& have, const std::string& candidate) {
            if (candidate > have) have = candidate;
        };
        if (kind == "image" || kind == "document") {
            Badges badges(c, library_kinds);
            sqlite::Statement st = c.prepare(
                "SELECT h.ind_id, h.media_id, h.library_id, h.created_at FROM helper_runs h JOIN individual "
                "i ON i.id = "
                "h.ind_id WHERE h.tool_id = 'read-record' AND (h.media_id IS NOT NULL OR h.library_id IS NOT "
                "NULL)");
            while (st.step()) {
                std::string item_kind;
                if (!st.is_null(1)) item_kind = badges.media_kind(st.int64(1));
                if (item_kind.empty() && !st.is_null(2)) {
                    auto it = library_kinds.find(st.int64(2));
                    item_kind = it == library_kinds.end() ? "document" : it->second;
                }
                if (item_kind != kind) continue;
                AnalyzedPerson& p = people[st.int64(0)];
                ++p.helper_count;
                later(p.last_analysis_at, st.text(3));
            }
        } else {
            sqlite::Statement st = c.prepare(
                "SELECT a.ind_id, a.created_at, a.analysis_type, a.work_status FROM analysis a JOIN "
                "individual i ON i.id "
                "= a.ind_id WHERE ?1 = '' OR a.analysis_type = ?1");
            st.bind_all(analysis_type);
            std::map<std::int64_t, std::set<std::string>> statuses;
            while (st.step()) {
                AnalyzedPerson& p = people[st.int64(0)];
                ++p.analysis_count;
                later(p.last_analysis_at, st.text(1));
                later(p.last_analysis_type, st.text(2));
                statuses[st.int64(0)].insert(st.text(3).empty() ? "not_started" : st.text(3));
            }
            for (auto& [id, set] : statuses) {
                AnalyzedPerson& p = people[id];
                p.work_statuses.assign(set.begin(), set.end());
                // Picks the first status present in this order, e.g. {"completed", "started"}
                // gives "started". Statuses outside these four appear only in work_statuses.
                for (const char* s : {"not_started", "started", "on_hold", "completed"}) {
                    if (set.count(s)) {
                        p.work_status = s;
                        break;
                    }
                }
            }
            if (analysis_type.empty() && kind != "analysis") {
                sqlite::Statement h = c.prepare(
                    "SELECT h.ind_id, COUNT(*), MAX(h.created_at) FROM helper_runs h JOIN individual i ON "
                    "i.id = h.ind_id "
                    "GROUP BY h.ind_id");
                while (h.step()) {
                    AnalyzedPerson& p = people[h.int64(0)];
                    // The total is assigned rather than added, because the image and document
                    // branch, the only other place that counts helpers, was not taken.
                    p.helper_count = h.int64(1);
                    later(p.last_analysis_at, h.text(2));
                }
            }
        }
        PersonViews views(c);
        sqlite::Statement primary = c.prepare(
            "SELECT given, surname FROM individual_name WHERE ind_id = ? AND is_primary = 1 ORDER BY id "
            "LIMIT 1");
        std::vector<AnalyzedPerson> out;
        for (auto& [id, p] : people) {
            p.id = id;
            p.name = views.display_name(id);
            primary.bind_all(id);
            if (primary.step()) {
                p.given = core::utf8::trimmed(primary.text(0));
                p.surname = core::utf8::trimmed(primary.text(1));
            }
            primary.reset();
            p.lifespan = views.lifespan(id);
            p.sex = views.card_sex(id);
            // action_count is the sum of analyses and helper runs counted above.
            p.action_count = p.analysis_count + p.helper_count;
            out.push_back(std::move(p));
        }
        std::stable_sort(out.begin(), out.end(), [](const AnalyzedPerson& a, const AnalyzedPerson& b) {
            return a.last_analysis_at > b.last_analysis_at;
        });
        return out;
    });
}

// ---------------------------------------------------------------- media

namespace {

// Lists media records, optionally limited to one id or to those linked to one individual; a NULL
// parameter disables its condition. Records without file rows are left out, and records whose file
// exists are listed first.
std::vector<MediaItem> read_media(sqlite::Connection& c, std::optional<std::int64_t> only_media,
                                  std::optional<std::int64_t> owner_person) {
    PersonViews views(c);
    sqlite::Statement records = c.prepare(
        "SELECT id FROM multimedia_record WHERE (?1 IS NULL OR id = ?1) AND (?2 IS NULL OR id IN (SELECT "
        "media_id FROM "
        "multimedia_link WHERE owner_type = 'INDI' AND owner_id = ?2)) ORDER BY id");
    records.bind_all(only_media, owner_person);
    sqlite::Statement files = c.prepare(
        "SELECT file_reference, format, title FROM multimedia_file WHERE media_record_id = ? ORDER BY id");
    sqlite::Statement links =
        c.prepare("SELECT owner_type, owner_id FROM multimedia_link WHERE media_id = ? ORDER BY id");
    sqlite::Statement family = c.prepare("SELECT husb_id, wife_id FROM family WHERE id = ?");
    std::vector<MediaItem> out;
    while (records.step()) {
        MediaItem m;
        m.id = records.int64(0);
        files.bind_all(m.id);
        bool any = false, first = true, image = false;
        while (files.step()) {
            any = true;
            std::string ref = files.text(0), format = files.text(1), title = files.text(2);
            image = image || media_kind_of(ref, format) == "image";
            // The file titled "original path", written by convert_native, fills original_path.
            // Among the remaining files, the first by id becomes the shown file, format and title.
            if (title == "original path") {
                m.original_path = ref;
            } else if (first) {
                m.file = ref;
                m.format = format;
                m.title = title;
                first = false;
            }
        }
        files.reset();
        if (!any) continue;
        m.kind = image ? "image" : "document";
        // When there is no separate original, original_path repeats the shown file.
        if (m.original_path.empty()) m.original_path = m.file;
        std::error_code ec;
        // The error_code overload makes an unreadable or missing path give false instead of
        // throwing.
        m.exists = !m.file.empty() && std::filesystem::is_regular_file(m.file, ec);
        links.bind_all(m.id);
        while (links.step()) {
            MediaOwner o{links.text(0), links.int64(1), {}};
            bool seen = false;
            // An owner linked twice is listed once.
            for (const auto& have : m.owners) seen = seen || (have.type == o.type && have.id == o.id);
            if (seen) continue;
            if (o.type == "FAM") {
                family.bind_all(o.id);
                if (family.step()) {
                    std::vector<std::string> names;
                    for (int col : {0, 1})
                        if (!family.is_null(col)) names.push_back(views.display_name(family.int64(col)));
                    // A family owner is named after its recorded partners, e.g. "Ann Lee & John
                    // Lee", or one name when a partner is missing.
                    o.name = core::utf8::join(names, " & ");
                }
                family.reset();
            } else {
                o.name = views.display_name(o.id);
            }
            m.owners.push_back(std::move(o));
        }
        links.reset();
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MediaItem& a, const MediaItem& b) { return a.exists > b.exists; });
    return out;
}

}  // namespace

std::vector<MediaItem> list_media(const std::string& db_path, std::optional<std::int64_t> person_id) {
    // With person_id empty every media record is listed; otherwise only those linked to that
    // individual.
    return read_tree(db_path, [&](sqlite::Connection& c) { return read_media(c, std::nullopt, person_id); });
}

std::optional<MediaItem> get_media_file(const std::string& db_path, std::int64_t media_id) {
    return read_tree(db_path, [&](sqlite::Connection& c) -> std::optional<MediaItem> {
        // Returns nullopt for an unknown id or for a record with no file rows.
        auto items = read_media(c, media_id, std::nullopt);
        if (items.empty()) return std::nullopt;
        return std::move(items.front());
    });
}

// ---------------------------------------------------------------- the ordinance setting

LdsSetting lds_setting(const std::string& db_path) {
    // Any failure to read the tree gives a default-constructed setting instead of an exception.
    try {
        return read_tree(db_path, [](sqlite::Connection& c) {
            auto v = get_general(c, KEY_SHOW_LDS_ORDINANCES);
            // Only a stored "1" enables ordinances; is_set records whether the key exists at all.
            return LdsSetting{v.value_or("") == "1", v.has_value()};
        });
    } catch (const std::exception&) {
        return {};
    }
}

bool set_lds_enabled(const std::string& db_path, bool enabled) {
    // Stores "1" or "0", so a later lds_setting reports is_set as true; the return value is the
    // argument as passed.
    write_tree(db_path,
               [&](sqlite::Connection& c) { set_general(c, KEY_SHOW_LDS_ORDINANCES, enabled ? "1" : "0"); });
    return enabled;
}

}  // namespace genealogy_db
