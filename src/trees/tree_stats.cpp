// trees/tree_stats.cpp — the statistics page of a tree: counts, averages (each with the number of
// people it rests on), top names and places, and the birthday charts. Ages come from years only.
#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "sqlite/db.h"
#include "trees/tree_db.h"
#include "trees/tree_health.h"
#include "trees/tree_query.h"

namespace genealogy_db {

namespace {

constexpr std::size_t TOP = 10;

// Counts values grouped without regard to case; the first spelling met is shown.
class TopCounter {
  public:
    // Values that are empty after trimming are ignored. Pure-ASCII values are keyed by their plain
    // lower-case form and any other value by its case-folded form, so "SMITH" then "smith" both
    // count toward one entry displayed as "SMITH".
    void add(std::string_view raw) {
        std::string v = core::utf8::trimmed(raw);
        if (v.empty()) return;
        bool ascii =
            std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        std::string key = ascii ? core::utf8::ascii_lower(v) : core::utf8::casefold(v);
        // emplace leaves an existing key's position untouched, so entries_ grows only for a new
        // key and index_ always points at that key's slot; the two containers must change
        // together.
        auto [it, inserted] = index_.emplace(key, entries_.size());
        if (inserted) entries_.push_back({v, 0});
        ++entries_[it->second].second;
    }
    // Number of distinct keys seen, not capped by TOP.
    std::size_t distinct() const { return entries_.size(); }
    // Count descending, then name ascending (descending with names_descending).
    core::Json top(bool names_descending = false) const {
        // The copy is sorted, so entries_ keeps its first-seen order and top can be called more
        // than once.
        auto sorted = entries_;
        std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            return names_descending ? a.first > b.first : a.first < b.first;
        });
        core::Json out = core::Json::array();
        // At most TOP entries; a counter that never got a value gives an empty array.
        for (std::size_t i = 0; i < sorted.size() && i < TOP; ++i) {
            out.push_back({{"name", sorted[i].first}, {"count", sorted[i].second}});
        }
        return out;
    }

  private:
    // Folded key to its position in entries_.
    std::unordered_map<std::string, std::size_t> index_;
    // Shown spelling and count, in order of first appearance.
    std::vector<std::pair<std::string, std::int64_t>> entries_;
};

// One person as gathered by tree_statistics: id and sex from individual, name fields from the
// chosen name row, years from events.
struct StatPerson {
    std::int64_t id = 0;
    std::string sex;
    std::string name;  // primary display name (trimmed)
    // True only when the chosen name row is marked primary; given and surname are filled only in
    // that case and stay empty otherwise.
    bool has_primary = false;
    std::string given, surname;
    // Years only: birth keeps the earliest birth-class year found, death the latest death-class
    // year.
    std::optional<int> birth, death;
    // Date text of the event that set birth, read later for the day-of-month and weekday charts.
    std::string birth_date;
    // Set when the person appears as a child of any known family, even one with no husband or wife
    // recorded.
    bool has_parent = false;
};

// Mean of sum over n, or null when n is zero; with decimals 0 the rounded mean is returned as an
// integer, so sum 150 over n 2 gives 75.
core::Json avg_or_null(double sum, std::int64_t n, int decimals = 0) {
    if (n == 0) return nullptr;
    double v = round_half_even(sum / static_cast<double>(n), decimals);
    if (decimals == 0) return static_cast<std::int64_t>(v);
    return v;
}

// Whole percent of people, 0 when there are no people; for example 1 of 3 gives 33.
std::int64_t percent(std::int64_t n, std::int64_t people) {
    if (people == 0) return 0;
    return static_cast<std::int64_t>(
        round_half_even(100.0 * static_cast<double>(n) / static_cast<double>(people)));
}

// Disjoint sets over positions in the people vector, used to count connected groups; size is
// meaningful only at a root.
struct UnionFind {
    std::vector<std::size_t> parent, size;
    explicit UnionFind(std::size_t n) : parent(n), size(n, 1) { std::iota(parent.begin(), parent.end(), 0); }
    // Path halving: each step points x at its grandparent, so later lookups on the same chain get
    // shorter.
    std::size_t find(std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    void unite(std::size_t a, std::size_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        // Union by size: the smaller group's root is hung under the larger one and the larger
        // root's size absorbs it.
        if (size[a] < size[b]) std::swap(a, b);
        parent[b] = a;
        size[a] += size[b];
    }
};

}  // namespace

// Loads persons, names, families, child links and events into memory in a fixed order, then works
// every figure out of that data; only the plain record counts, photo links and citations are asked
// of the database directly.
core::Json tree_statistics(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& conn) {
        // A query that yields no value counts as 0.
        auto count = [&](const char* sql) { return conn.query_int64(sql).value_or(0); };
        std::vector<StatPerson> people;
        std::unordered_map<std::int64_t, std::size_t> index;
        {
            // People end up in ascending id order; index maps each database id to its position in
            // people.
            auto st = conn.prepare("SELECT id, sex FROM individual ORDER BY id");
            while (st.step()) {
                index[st.int64(0)] = people.size();
                people.push_back({});
                people.back().id = st.int64(0);
                people.back().sex = core::utf8::trimmed(st.text(1));
            }
        }
        {
            // Rows for one person arrive primary first, then by lowest id, so keeping only the
            // first row per ind_id picks the primary name if there is one, otherwise the earliest
            // name.
            auto st = conn.prepare(
                "SELECT ind_id, name_display, given, surname, is_primary FROM individual_name "
                "ORDER BY ind_id, is_primary DESC, id");
            std::int64_t last = -1;
            while (st.step()) {
                std::int64_t id = st.int64(0);
                if (id == last) continue;
                last = id;
                auto it = index.find(id);
                // Names of ids with no individual row are skipped.
                if (it == index.end()) continue;
                StatPerson& p = people[it->second];
                p.name = core::utf8::trimmed(st.text(1));
                p.has_primary = st.int64(4) != 0;
                if (p.has_primary) {
                    p.given = core::utf8::trimmed(st.text(2));
                    p.surname = core::utf8::trimmed(st.text(3));
                }
            }
        }
        // marriage holds the year of the family's first marriage event by id; marriage_read stops
        // later marriage events replacing it, even when that first event had no readable year.
        struct Fam {
            std::optional<std::int64_t> husb, wife;
            std::vector<std::int64_t> children;
            std::optional<int> marriage;
            bool marriage_read = false;
        };
        std::vector<Fam> fams;
        std::unordered_map<std::int64_t, std::size_t> fam_index;
        {
            auto st = conn.prepare("SELECT id, husb_id, wife_id FROM family ORDER BY id");
            while (st.step()) {
                fam_index[st.int64(0)] = fams.size();
                fams.push_back({st.opt_int64(1), st.opt_int64(2), {}, {}, false});
            }
        }
        {
            // Child rows for an unknown family are dropped; an unknown child id is still stored
            // and every later lookup of it is skipped.
            auto st = conn.prepare("SELECT fam_id, ind_id FROM family_child");
            while (st.step()) {
                auto it = fam_index.find(st.int64(0));
                if (it == fam_index.end()) continue;
                fams[it->second].children.push_back(st.int64(1));
                auto pi = index.find(st.int64(1));
                if (pi != index.end()) people[pi->second].has_parent = true;
            }
        }
        // Earliest and latest years over every event with a readable year, whatever kind of record
        // owns it.
        std::optional<int> earliest, latest;
        TopCounter occupations, places, birth_places, death_places, marriage_places;
        {
            auto st = conn.prepare(
                "SELECT owner_type, owner_id, tag, descriptor, date_original, place_name, value FROM event "
                "ORDER BY id");
            while (st.step()) {
                std::string type = st.text(0), tag = st.text(2), date = st.text(4), place = st.text(5);
                // Upper-cased tag for the prefix tests, so any tag beginning with BIRT, DEAT or
                // MARR feeds the matching place list.
                std::string utag = core::utf8::ascii_lower(tag);
                for (auto& c : utag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // Every event's place counts toward the overall place list; blank places are
                // ignored by add.
                places.add(place);
                if (utag.rfind("BIRT", 0) == 0) birth_places.add(place);
                if (utag.rfind("DEAT", 0) == 0) death_places.add(place);
                if (utag.rfind("MARR", 0) == 0) marriage_places.add(place);
                // Occupations come from the event's value column, not its place.
                if (utag == "OCCU") occupations.add(st.text(6));
                auto y = report_year(date);
                if (y) {
                    earliest = earliest ? std::min(*earliest, *y) : *y;
                    latest = latest ? std::max(*latest, *y) : *y;
                }
                // The person and family years rely on classify_event, which is separate from the
                // tag-prefix tests used for places.
                EventClass cls = classify_event(tag, st.text(3), false);
                if (type == "INDI") {
                    auto it = index.find(st.int64(1));
                    // Events of unknown people, or without a year, leave the person unchanged.
                    if (it == index.end() || !y) continue;
                    StatPerson& p = people[it->second];
                    // The earliest birth year wins and its date text is kept with it, so the
                    // birthday charts read the same event; for death the latest year wins.
                    if (cls == EventClass::Birth && (!p.birth || *y < *p.birth)) {
                        p.birth = y;
                        p.birth_date = date;
                    } else if (cls == EventClass::Death && (!p.death || *y > *p.death)) {
                        p.death = y;
                    }
                } else if (type == "FAM" && cls == EventClass::Marriage) {
                    auto it = fam_index.find(st.int64(1));
                    if (it == fam_index.end() || it->second >= fams.size()) continue;
                    Fam& f = fams[it->second];
                    if (!f.marriage_read) {
                        f.marriage_read = true;
                        f.marriage = y;
                    }
                }
            }
        }

        // Figures below use only the in-memory data unless a count query is shown.
        const auto n_people = static_cast<std::int64_t>(people.size());
        core::Json s;
        s["people"] = n_people;
        s["families"] = static_cast<std::int64_t>(fams.size());
        s["sources"] = count("SELECT COUNT(*) FROM source");
        s["photos"] = count("SELECT COUNT(*) FROM multimedia_record");
        s["notes"] = count("SELECT COUNT(*) FROM note_record");
        s["repositories"] = count("SELECT COUNT(*) FROM repository");
        std::int64_t male = 0, female = 0;
        for (const auto& p : people) {
            // Sex is judged by its first letter only, so "Male" and "m" both count; whoever is
            // neither male nor female falls into unknown_sex.
            if (!p.sex.empty() && (p.sex[0] == 'M' || p.sex[0] == 'm')) ++male;
            if (!p.sex.empty() && (p.sex[0] == 'F' || p.sex[0] == 'f')) ++female;
        }
        s["male"] = male;
        s["female"] = female;
        s["unknown_sex"] = n_people - male - female;
        s["earliest_year"] = earliest ? core::Json(*earliest) : core::Json(nullptr);
        s["latest_year"] = latest ? core::Json(*latest) : core::Json(nullptr);

        // Generations: the longest chain of recorded parents above anyone, plus one. Worked out
        // without recursion; a parent still being worked out (a loop) counts as nothing.
        std::vector<std::vector<std::size_t>> parents(people.size());
        // For each child, the positions of every recorded husband and wife of each family listing
        // it; a child in two families gets the parents of both.
        for (const auto& f : fams) {
            for (auto c : f.children) {
                auto ci = index.find(c);
                if (ci == index.end()) continue;
                for (auto pid : {f.husb, f.wife}) {
                    if (!pid) continue;
                    auto pi = index.find(*pid);
                    if (pi != index.end()) parents[ci->second].push_back(pi->second);
                }
            }
        }
        std::vector<int> depth(people.size(), 0);  // 0 = not yet known
        // Marks persons currently on the explicit stack below.
        std::vector<char> busy(people.size(), 0);
        for (std::size_t s0 = 0; s0 < people.size(); ++s0) {
            if (depth[s0]) continue;
            // Each frame holds a person and the index of the next parent to visit.
            std::vector<std::pair<std::size_t, std::size_t>> call{{s0, 0}};
            busy[s0] = 1;
            while (!call.empty()) {
                // The binding is taken afresh on each pass because emplace_back can move the
                // stack's storage; after a push the loop continues without touching it.
                auto& [v, e] = call.back();
                if (e < parents[v].size()) {
                    std::size_t w = parents[v][e++];
                    // Finished parents and parents already on the stack are not pushed; a parent
                    // on the stack still has depth 0 when its child finishes, which is what cuts a
                    // loop.
                    if (!depth[w] && !busy[w]) {
                        busy[w] = 1;
                        call.emplace_back(w, 0);
                    }
                    continue;
                }
                // A person's depth is one more than its deepest parent: with grandparent G,
                // parents P1 (child of G) and P2, G is 1, P1 is 2, P2 is 1 and the child is 3.
                int best = 0;
                for (auto w : parents[v]) best = std::max(best, depth[w]);
                depth[v] = best + 1;
                busy[v] = 0;
                call.pop_back();
            }
        }
        bool any_parent =
            std::any_of(people.begin(), people.end(), [](const auto& p) { return p.has_parent; });
        int generations = 0;
        // With no child links at all, every depth is 1, yet generations is reported as 0.
        if (any_parent) {
            for (int d : depth) generations = std::max(generations, d);
        }
        s["generations"] = generations;
        s["deepest_name"] = nullptr;
        s["deepest_id"] = nullptr;
        if (generations > 0) {
            std::optional<std::size_t> best;
            for (std::size_t i = 0; i < people.size(); ++i) {
                if (depth[i] != generations) continue;
                // Among the people at the deepest level, the smallest name in plain byte order
                // wins; an empty name sorts first and is shown as "(unnamed)".
                if (!best || people[i].name < people[*best].name) best = i;
            }
            s["deepest_name"] = people[*best].name.empty() ? "(unnamed)" : people[*best].name;
            s["deepest_id"] = people[*best].id;
        }

        // Lifespans.
        double sum = 0, sum_m = 0, sum_f = 0;
        std::int64_t n = 0, n_m = 0, n_f = 0;
        std::vector<std::pair<int, std::size_t>> spans;
        for (std::size_t i = 0; i < people.size(); ++i) {
            const auto& p = people[i];
            // Only people with both years count, and only spans from 0 to MAX_PROVEN_LIFESPAN;
            // born 1820 and died 1895 gives 75.
            if (!p.birth || !p.death) continue;
            int span = *p.death - *p.birth;
            if (span < 0 || span > MAX_PROVEN_LIFESPAN) continue;
            sum += span;
            ++n;
            // Same first-letter sex test as above; people of unknown sex count only toward the
            // overall average.
            if (!p.sex.empty() && (p.sex[0] == 'M' || p.sex[0] == 'm')) {
                sum_m += span;
                ++n_m;
            } else if (!p.sex.empty() && (p.sex[0] == 'F' || p.sex[0] == 'f')) {
                sum_f += span;
                ++n_f;
            }
            spans.emplace_back(span, i);
        }
        s["avg_lifespan"] = avg_or_null(sum, n);
        s["lifespan_n"] = n;
        s["avg_lifespan_m"] = avg_or_null(sum_m, n_m);
        s["life_m_n"] = n_m;
        s["avg_lifespan_f"] = avg_or_null(sum_f, n_f);
        s["life_f_n"] = n_f;
        // Longest span first; equal spans put the higher id first.
        std::sort(spans.begin(), spans.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return people[a.second].id > people[b.second].id;
        });
        auto name_of = [&](std::size_t i) {
            return people[i].name.empty() ? std::string("(unnamed)") : people[i].name;
        };
        core::Json oldest10 = core::Json::array();
        for (std::size_t i = 0; i < spans.size() && i < 10; ++i) {
            oldest10.push_back({{"name", name_of(spans[i].second)},
                                {"age", spans[i].first},
                                {"id", people[spans[i].second].id}});
        }
        s["oldest10"] = oldest10;
        // spans[0] is the first entry of oldest10, so these three fields always match it.
        s["oldest_age"] = spans.empty() ? core::Json(nullptr) : core::Json(spans[0].first);
        s["oldest_name"] = spans.empty() ? core::Json(nullptr) : core::Json(name_of(spans[0].second));
        s["oldest_id"] = spans.empty() ? core::Json(nullptr) : core::Json(people[spans[0].second].id);

        // Marriage ages and children.
        double msum = 0;
        std::int64_t mn = 0, families_n = 0, biggest = 0, child_total = 0;
        for (const auto& f : fams) {
            if (f.marriage) {
                // Each spouse with a known birth year counts separately, so marriage_n counts
                // spouse ages, not families; married 1850 with a husband born 1825 adds 25, and
                // ages below 12 or above 90 are dropped.
                for (auto pid : {f.husb, f.wife}) {
                    if (!pid) continue;
                    auto it = index.find(*pid);
                    if (it == index.end() || !people[it->second].birth) continue;
                    int age = *f.marriage - *people[it->second].birth;
                    if (age < 12 || age > 90) continue;
                    msum += age;
                    ++mn;
                }
            }
            // Only families with at least one child record feed the children average, shown to one
            // decimal: 7 children over 2 families gives 3.5.
            if (!f.children.empty()) {
                ++families_n;
                auto c = static_cast<std::int64_t>(f.children.size());
                child_total += c;
                biggest = std::max(biggest, c);
            }
        }
        s["avg_marriage_age"] = avg_or_null(msum, mn);
        s["marriage_n"] = mn;
        s["avg_children"] = avg_or_null(static_cast<double>(child_total), families_n, 1);
        s["biggest_family"] = biggest;
        s["families_n"] = families_n;
        // Families with no child records at all.
        s["childless"] = std::max<std::int64_t>(0, static_cast<std::int64_t>(fams.size()) - families_n);

        // Coverage.
        std::int64_t with_birth = 0, with_death = 0, no_parents = 0;
        for (const auto& p : people) {
            if (p.birth) ++with_birth;
            if (p.death) ++with_death;
            // no_parents counts only people with a primary name and no parent link, while its
            // percent is still taken over all people.
            if (p.has_primary && !p.has_parent) ++no_parents;
        }
        // Distinct individuals with any media link; the join drops links to ids with no individual
        // row.
        std::int64_t with_photo = count(
            "SELECT COUNT(DISTINCT l.owner_id) FROM multimedia_link l JOIN individual i ON i.id = l.owner_id "
            "WHERE l.owner_type = 'INDI'");
        // A person counts as sourced through a citation on their own record or on one of their events.
        // (Imports file the citations under an event on the person's record; the event form is
        // looked for only when a tree holds such citations.)
        bool event_citations =
            count("SELECT EXISTS (SELECT 1 FROM citation WHERE owner_type IN ('EVEN', 'EVENT'))") != 0;
        // With event citations present, a person counts once if cited directly or through any of
        // their own events; otherwise only direct citations on existing individuals count.
        std::int64_t sourced =
            event_citations
                ? count(
                      "SELECT COUNT(*) FROM individual i WHERE EXISTS (SELECT 1 FROM citation c WHERE "
                      "c.owner_type "
                      "= 'INDI' AND c.owner_id = i.id) OR EXISTS (SELECT 1 FROM event e JOIN citation c ON "
                      "c.owner_id = e.id AND c.owner_type IN ('EVEN', 'EVENT') WHERE e.owner_type = 'INDI' "
                      "AND "
                      "e.owner_id = i.id)")
                : count(
                      "SELECT COUNT(DISTINCT c.owner_id) FROM citation c JOIN individual i ON i.id = "
                      "c.owner_id "
                      "WHERE c.owner_type = 'INDI'");
        s["with_birth"] = percent(with_birth, n_people);
        s["with_birth_n"] = with_birth;
        s["with_death"] = percent(with_death, n_people);
        s["with_death_n"] = with_death;
        s["with_photo"] = percent(with_photo, n_people);
        s["with_photo_n"] = with_photo;
        s["no_parents"] = no_parents;
        s["no_parents_pct"] = percent(no_parents, n_people);
        s["sourced"] = sourced;
        s["sourced_pct"] = percent(sourced, n_people);

        // Names.
        TopCounter surnames, givens, givens_m, givens_f;
        for (const auto& p : people) {
            // Name lists draw only on people with a primary name; empty given names and surnames
            // are skipped by add.
            if (!p.has_primary) continue;
            surnames.add(p.surname);
            givens.add(p.given);
            // Here the whole lower-cased sex text must be exactly "m" or "f", unlike the
            // first-letter test used for the counts.
            std::string sex = core::utf8::ascii_lower(p.sex);
            if (sex == "m") givens_m.add(p.given);
            if (sex == "f") givens_f.add(p.given);
        }
        s["surnames_total"] = static_cast<std::int64_t>(surnames.distinct());
        s["surnames"] = surnames.top();
        // Given names with equal counts are listed in descending name order.
        s["givens"] = givens.top(true);
        s["givens_m"] = givens_m.top();
        s["givens_f"] = givens_f.top();
        s["occupations"] = occupations.top();
        s["places"] = places.top();
        s["birth_places"] = birth_places.top();
        s["death_places"] = death_places.top();
        s["marriage_places"] = marriage_places.top();

        // Connected groups, started from every person with a primary name.
        UnionFind uf(people.size());
        // Husband and wife are joined when both are known, and each known child is joined to each
        // known spouse; a family with no known spouse joins nothing.
        for (const auto& f : fams) {
            std::vector<std::size_t> members;
            for (auto pid : {f.husb, f.wife}) {
                if (!pid) continue;
                auto it = index.find(*pid);
                if (it != index.end()) members.push_back(it->second);
            }
            if (members.size() == 2) uf.unite(members[0], members[1]);
            for (auto c : f.children) {
                auto ci = index.find(c);
                if (ci == index.end()) continue;
                for (auto m : members) uf.unite(m, ci->second);
            }
        }
        // Groups are counted only from roots reached by people with a primary name, but each
        // group's size includes all its members.
        std::unordered_set<std::size_t> roots;
        for (std::size_t i = 0; i < people.size(); ++i) {
            if (people[i].has_primary) roots.insert(uf.find(i));
        }
        std::vector<std::int64_t> sizes;
        for (auto r : roots) sizes.push_back(static_cast<std::int64_t>(uf.size[r]));
        std::sort(sizes.rbegin(), sizes.rend());
        s["groups"] = static_cast<std::int64_t>(sizes.size());
        s["biggest_group"] = sizes.empty() ? 0 : sizes[0];
        core::Json others = core::Json::array();
        // Up to five further group sizes, the second to the sixth largest.
        for (std::size_t i = 1; i < sizes.size() && i <= 5; ++i) others.push_back(sizes[i]);
        s["other_groups"] = others;

        // Birthdays.
        std::map<int, std::int64_t> decades;
        std::array<std::int64_t, 31> dom{};
        std::array<std::int64_t, 7> dow{};
        std::int64_t with_day = 0;
        for (const auto& p : people) {
            if (!p.birth) continue;
            // Decade by dropping the last digit: 1847 goes to 1840.
            int dec = *p.birth - (*p.birth % 10);
            ++decades[dec];
            // A birth counts in the day charts only when exact_day finds a full day in the chosen
            // birth date text.
            if (auto d = exact_day(p.birth_date)) {
                ++with_day;
                ++dom[static_cast<std::size_t>(d->day - 1)];
                ++dow[static_cast<std::size_t>(day_of_week(*d))];
            }
        }
        core::Json dj = core::Json::array();
        for (const auto& [d, c] : decades) dj.push_back({{"decade", d}, {"count", c}});
        s["decades"] = dj;
        core::Json domj = core::Json::array();
        for (int d = 1; d <= 31; ++d)
            domj.push_back({{"day", d}, {"count", dom[static_cast<std::size_t>(d - 1)]}});
        s["day_of_month"] = domj;
        // The labels put Monday at index 0 of the weekday counts.
        static constexpr const char* LABELS[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};
        core::Json dowj = core::Json::array();
        for (int d = 0; d < 7; ++d) {
            dowj.push_back({{"dow", d}, {"label", LABELS[d]}, {"count", dow[static_cast<std::size_t>(d)]}});
        }
        s["day_of_week"] = dowj;
        // total is everyone with a birth year, so with_day is always a subset of it.
        s["day_coverage"] = {{"with_day", with_day}, {"total", with_birth}};
        return s;
    });
}

}  // namespace genealogy_db
