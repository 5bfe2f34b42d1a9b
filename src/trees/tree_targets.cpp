// trees/tree_targets.cpp — brick-wall signals, relationship words, the ring order of the
// suggestions, and the main person, bookmarks and hidden people of a tree.
#include "trees/tree_targets.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "sqlite/db.h"
#include "trees/tree_query.h"
#include "trees/tree_views.h"

namespace genealogy_db {

// ---------------------------------------------------------------- relationship words

std::string ordinal(int n) {
    // Picks an English ordinal suffix: last digit 1, 2 or 3 gives st, nd or rd, except when the
    // last two digits are 10 to 20; so 21st, 101st, but 12th and 112th.
    int last_two = n % 100;
    std::string suffix = "th";
    if (last_two < 10 || last_two > 20) {
        switch (n % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return std::to_string(n) + suffix;
}

namespace {

// First letter of the trimmed sex text, upper-cased; a space when the text is blank.
char sex_letter(std::string_view sex) {
    std::string_view t = core::utf8::trim(sex);
    if (t.empty()) return ' ';
    return static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
}

// M chooses m, F chooses f, and anything else, including blank, chooses other.
std::string by_sex(std::string_view sex, const char* m, const char* f, const char* other) {
    char c = sex_letter(sex);
    return c == 'M' ? m : c == 'F' ? f : other;
}

// "", "great-", "2nd great-", ... for a count of generations beyond the first two.
std::string greats(int beyond) {
    // For example 1 gives "great-" and 3 gives "3rd great-".
    if (beyond <= 0) return {};
    if (beyond == 1) return "great-";
    return ordinal(beyond) + " great-";
}

}  // namespace

// g counts steps up from the viewer: 1 is father, 2 grandfather, 3 great-grandfather, 4 2nd
// great-grandfather; 0 or less also returns the plain parent word.
std::string ancestor_term(int g, std::string_view sex) {
    std::string base = by_sex(sex, "father", "mother", "parent");
    if (g <= 1) return base;
    return greats(g - 2) + "grand" + base;
}

// h is the viewer's steps up to the common ancestor and o the relative's; o of 0 or less means the
// relative is that ancestor, and gives an empty string.
std::string kinship_term(int h, int o, std::string_view sex) {
    if (o <= 0) return {};
    if (h == 0) {
        // Descendants: o 1 is son, 2 grandson, 3 great-grandson.
        if (o == 1) return by_sex(sex, "son", "daughter", "child");
        return greats(o - 2) + by_sex(sex, "grandson", "granddaughter", "grandchild");
    }
    if (h == 1 && o == 1) return by_sex(sex, "brother", "sister", "sibling");
    // h 2 with o 1 is uncle, h 3 great-uncle.
    if (o == 1) return greats(h - 2) + by_sex(sex, "uncle", "aunt", "uncle or aunt");
    // o 2 with h 1 is nephew, o 3 great-nephew.
    if (h == 1) return greats(o - 2) + by_sex(sex, "nephew", "niece", "nephew or niece");
    // Cousin degree is the smaller side minus one and the removal is the difference: h 2 o 2 is
    // 1st cousin, h 3 o 3 2nd cousin, h 4 o 2 1st cousin twice removed.
    std::string out = ordinal(std::min(h, o) - 1) + " cousin";
    int diff = std::abs(h - o);
    if (diff == 1) out += " once removed";
    if (diff == 2) out += " twice removed";
    if (diff > 2) out += " " + std::to_string(diff) + " times removed";
    return out;
}

// ---------------------------------------------------------------- signals

std::vector<std::string> BrickWallSignals::signals() const {
    // Lists the criteria named by the reasons, in BRICK_WALL_CRITERIA order with the ordinance
    // criterion last; a criterion with several reasons is listed once.
    std::vector<std::string> out;
    auto fired = [&](std::string_view c) {
        return std::any_of(reasons.begin(), reasons.end(), [&](const auto& r) { return r.second == c; });
    };
    for (auto c : BRICK_WALL_CRITERIA) {
        if (fired(c)) out.emplace_back(c);
    }
    if (fired(ORDINANCE_CRITERION)) out.emplace_back(ORDINANCE_CRITERION);
    return out;
}

// Finds the first standalone run of up to four digits between 1500 and 2099; dates judged before
// the common era give no year.
std::optional<int> signal_year(std::string_view date) {
    if (date_is_before_common_era(date)) return std::nullopt;
    std::size_t i = 0;
    while (i < date.size()) {
        if (!std::isdigit(static_cast<unsigned char>(date[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < date.size() && std::isdigit(static_cast<unsigned char>(date[i]))) ++i;
        bool word_before = start > 0 && std::isalpha(static_cast<unsigned char>(date[start - 1]));
        bool word_after = i < date.size() && std::isalpha(static_cast<unsigned char>(date[i]));
        // A digit run touching a letter, or longer than four digits, is passed over; the length
        // limit also keeps stoi in range.
        if (word_before || word_after || i - start > 4) continue;
        int v = std::stoi(std::string(date.substr(start, i - start)));
        // "3 MAR 1843" yields 1843 because 3 is out of range; "ABT1843" yields nothing, since a
        // letter touches the run.
        if (v >= 1500 && v <= 2099) return v;
    }
    return std::nullopt;
}

namespace {
// Trimmed tag with ASCII letters upper-cased.
std::string upper_tag(std::string_view tag) {
    std::string t = core::utf8::trimmed(tag);
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}
}  // namespace

// Builds one Aggregate per person, indexed like tree.people, from their own events and then from
// every family they belong to.
TargetScorer::TargetScorer(const HealthTree& tree) : agg_(tree.people.size()) {
    std::unordered_map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < tree.people.size(); ++i) index[tree.people[i].id] = i;
    for (std::size_t i = 0; i < tree.people.size(); ++i) {
        Aggregate& a = agg_[i];
        for (const auto& e : tree.people[i].events) {
            std::string tag = upper_tag(e.tag);
            auto y = signal_year(e.date);
            // Every event is kept with its tag, even without a year, so tag-presence tests and
            // fact counts still see it.
            a.events.emplace_back(tag, y);
            if (!y) continue;
            // Birth takes the earliest year among birth, baptism and christening; recorded_births
            // keeps only BIRT years, for the conflict check.
            if (tag == "BIRT" || tag == "BAPM" || tag == "CHR")
                a.birth = a.birth ? std::min(*a.birth, *y) : *y;
            if (tag == "BIRT") a.recorded_births.push_back(*y);
            // Death takes the latest year among death and burial; last is the latest year of any
            // dated event.
            if (tag == "DEAT" || tag == "BURI") a.death = a.death ? std::max(*a.death, *y) : *y;
            a.last = a.last ? std::max(*a.last, *y) : *y;
        }
    }
    for (const auto& f : tree.families) {
        bool marr = std::any_of(f.events.begin(), f.events.end(),
                                [](const HealthEvent& e) { return upper_tag(e.tag) == "MARR"; });
        std::vector<std::size_t> parents;
        // Each spouse found in the tree is marked as a spouse and credited with this family's
        // children, so children sums over all their families.
        for (auto pid : {f.husband, f.wife}) {
            if (!pid) continue;
            auto it = index.find(*pid);
            if (it == index.end()) continue;
            parents.push_back(it->second);
            Aggregate& a = agg_[it->second];
            a.spouse = true;
            a.children += static_cast<int>(f.children.size());
            if (marr) a.has_marriage = true;
        }
        // Exactly one spouse known in the tree, and children present, marks that parent as lone.
        if (parents.size() == 1 && !f.children.empty()) agg_[parents[0]].lone_parent = true;
        // A family naming the same person on both sides adds no partner.
        if (parents.size() == 2 && parents[0] != parents[1]) {
            agg_[parents[0]].partners.push_back(tree.people[parents[1]].id);
            agg_[parents[1]].partners.push_back(tree.people[parents[0]].id);
        }
        for (auto c : f.children) {
            auto it = index.find(c);
            if (it != index.end()) agg_[it->second].has_parents = true;
        }
    }
    // Partners deduplicated, keeping the order they were first met.
    for (auto& a : agg_) {
        std::vector<std::int64_t> seen;
        for (auto p : a.partners) {
            if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
        }
        a.partners = std::move(seen);
    }
}

// A person is scored only if they have any event or connected() holds for them.
bool TargetScorer::considered(std::size_t person) const {
    return !agg_[person].events.empty() || agg_[person].connected();
}

// Adds the points of every criterion in criteria that applies to this person; reasons are filled
// only when with_reasons is set.
BrickWallSignals TargetScorer::signals(std::size_t person, const std::vector<std::string>& criteria,
                                       bool with_reasons) const {
    const Aggregate& a = agg_[person];
    auto on = [&](std::string_view c) {
        return std::find(criteria.begin(), criteria.end(), c) != criteria.end();
    };
    BrickWallSignals s;
    // The reason comes as a callable so its text is built only when reasons are wanted.
    auto add = [&](int score, auto&& reason, std::string_view criterion) {
        s.score += score;
        if (with_reasons) s.reasons.emplace_back(std::string(reason()), std::string(criterion));
    };
    bool births_in_range = a.birth && *a.birth >= 1750 && *a.birth <= 1930;
    // 50 plus 3 per child, plus 6 with a spouse, capped at 20 extra: a spouse and 3 children give
    // 65; a spouse and 5 children give 70.
    if (on("missing_parents") && !a.has_parents && (a.spouse || a.children > 0)) {
        add(
            50 + std::min(20, 3 * a.children + (a.spouse ? 6 : 0)),
            [] { return "Both parents are missing \u2014 a classic brick wall"; }, "missing_parents");
    }
    if (on("missing_spouse") && a.lone_parent) {
        add(
            35, [] { return "No spouse recorded \u2014 the other parent of their children is missing"; },
            "missing_spouse");
    }
    if (on("missing_children") && a.spouse && a.children == 0 && births_in_range) {
        add(
            25,
            [] {
                return "Married but no children recorded \u2014 the couple's baptism/birth records may be "
                       "findable";
            },
            "missing_children");
    }
    // Gaps are joined with "and", so a married person with no birth and no marriage event reads
    // "Missing a birth and marriage record".
    if (on("missing_events") && a.connected()) {
        std::vector<std::string> gaps;
        if (!a.birth) gaps.emplace_back("birth");
        if (a.spouse && !a.has_marriage) gaps.emplace_back("marriage");
        // A death counts as missing only for people born 1930 or earlier.
        if (a.birth && *a.birth <= 1930 && !a.death) gaps.emplace_back("death");
        if (!gaps.empty()) {
            add(
                20,
                [&] {
                    return "Missing a " + core::utf8::join(gaps, " and ") +
                           " record \u2014 that certificate or register entry may be findable";
                },
                "missing_events");
        }
    }
    // Applies to anyone with a death year, or born 1910 or earlier; each ordinance tag not among
    // their events is named.
    if (on(ORDINANCE_CRITERION) && (a.death || (a.birth && *a.birth <= 1910))) {
        std::vector<std::string> missing;
        auto has = [&](std::string_view tag) {
            return std::any_of(a.events.begin(), a.events.end(),
                               [&](const auto& e) { return e.first == tag; });
        };
        if (!has("BAPL")) missing.emplace_back("baptism");
        if (!has("ENDL")) missing.emplace_back("endowment");
        if (!has("SLGC")) missing.emplace_back("sealing to parents");
        if (!missing.empty()) {
            add(
                30, [&] { return "No " + core::utf8::join(missing, ", ") + " recorded in your file"; },
                ORDINANCE_CRITERION);
        }
    }
    // Both checks can fire, adding up to 85 for this criterion.
    if (on("conflicting_facts")) {
        if (!a.recorded_births.empty()) {
            auto [lo, hi] = std::minmax_element(a.recorded_births.begin(), a.recorded_births.end());
            // Birth years 1840 and 1841 pass; 1840 and 1842 fire.
            if (*hi - *lo > 1) {
                add(
                    40,
                    [&] {
                        return "Two different birth years recorded: " + std::to_string(*lo) + " and " +
                               std::to_string(*hi);
                    },
                    "conflicting_facts");
            }
        }
        if (a.birth && a.death) {
            int span = *a.death - *a.birth;
            if (span > 110 || span < 0) {
                add(
                    45,
                    [&] {
                        return "Recorded lifespan is " + std::to_string(span) +
                               " years \u2014 something is off";
                    },
                    "conflicting_facts");
            }
        }
    }
    // Born 1915 or earlier, no death year, and no dated event more than 45 years after birth: born
    // 1850 with the last record in 1880 fires.
    if (on("disappears") && a.birth && *a.birth <= 1915 && !a.death && a.last && *a.last - *a.birth <= 45) {
        add(
            30, [&] { return "Disappears from the records after " + std::to_string(*a.last); }, "disappears");
    }
    // The count includes undated events, since every event is kept in events.
    if (on("few_facts") && a.connected() && births_in_range && a.events.size() <= 2) {
        std::size_t n = a.events.size();
        add(
            15,
            [&] {
                return "Only " + std::to_string(n) + " fact" + (n == 1 ? "" : "s") +
                       " recorded \u2014 easy wins likely";
            },
            "few_facts");
    }
    return s;
}

// Keeps only known criteria, once each, in the order asked; when none survive, every entry of
// BRICK_WALL_CRITERIA is used.
std::vector<std::string> normalise_criteria(const std::vector<std::string>& asked) {
    std::vector<std::string> out;
    for (const auto& c : asked) {
        bool known = c == ORDINANCE_CRITERION ||
                     std::find(std::begin(BRICK_WALL_CRITERIA), std::end(BRICK_WALL_CRITERIA), c) !=
                         std::end(BRICK_WALL_CRITERIA);
        if (known && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    if (out.empty()) out.assign(std::begin(BRICK_WALL_CRITERIA), std::end(BRICK_WALL_CRITERIA));
    return out;
}

// ---------------------------------------------------------------- settings

std::vector<std::int64_t> read_id_list(const std::optional<std::string>& text) {
    // Missing text, unparsable text or a non-array all give an empty list; duplicates are kept as
    // stored.
    std::vector<std::int64_t> out;
    if (!text) return out;
    core::Json j = core::parse_json_or_discarded(*text);
    if (!j.is_array()) return out;
    for (const auto& v : j) {
        // Integers are taken as they are; strings only when made of 1 to 18 ASCII digits after
        // trimming, which keeps stoll in range; anything else is skipped.
        if (v.is_number_integer()) {
            out.push_back(v.get<std::int64_t>());
        } else if (v.is_string()) {
            std::string s = core::utf8::trimmed(v.get<std::string>());
            if (!s.empty() && s.size() < 19 &&
                std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                out.push_back(std::stoll(s));
            }
        }
    }
    return out;
}

namespace {

// Id list stored under a general setting key.
std::vector<std::int64_t> id_list(sqlite::Connection& conn, std::string_view key) {
    return read_id_list(get_general(conn, key));
}

void set_id_list(sqlite::Connection& conn, std::string_view key, const std::vector<std::int64_t>& ids) {
    // Written back as JSON array text, the form read_id_list accepts.
    set_general(conn, key, core::Json(ids).dump());
}

// The stored main person, only when it is 1 to 18 digits after trimming and names an existing
// person; otherwise none.
std::optional<std::int64_t> home_of(sqlite::Connection& conn, detail::PersonViews& views) {
    auto v = get_general(conn, KEY_HOME_PERSON);
    if (!v) return std::nullopt;
    std::string t = core::utf8::trimmed(*v);
    if (t.empty() || t.size() > 18 ||
        !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t id = std::stoll(t);
    if (!views.exists(id)) return std::nullopt;
    return id;
}

core::Json person_brief(detail::PersonViews& views, std::int64_t id) {
    std::string span = views.lifespan(id);
    return {{"id", id}, {"name", views.display_name(id)}, {"lifespan", span}};
}

// Throws PersonNotFound for an id the views don't know.
void require_person(detail::PersonViews& views, std::int64_t id) {
    if (!views.exists(id)) throw PersonNotFound(std::string(UNKNOWN_PERSON_MESSAGE));
}

// ---------------------------------------------------------------- the family graph

struct Graph {
    // parents maps a child to its recorded parent ids; neighbours links parent and child, and
    // husband and wife, both ways.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> parents, neighbours;
    std::unordered_map<std::int64_t, std::string> sex;

    explicit Graph(const HealthTree& tree) {
        for (const auto& p : tree.people) sex[p.id] = p.sex;
        auto link = [&](std::int64_t a, std::int64_t b) {
            neighbours[a].push_back(b);
            neighbours[b].push_back(a);
        };
        for (const auto& f : tree.families) {
            for (auto c : f.children) {
                // Only people present in the tree take part; links to unknown ids are skipped.
                if (!sex.count(c)) continue;
                for (auto pid : {f.husband, f.wife}) {
                    if (!pid || !sex.count(*pid)) continue;
                    parents[c].push_back(*pid);
                    link(c, *pid);
                }
            }
            if (f.husband && f.wife && sex.count(*f.husband) && sex.count(*f.wife)) link(*f.husband, *f.wife);
        }
        // Neighbour lists are sorted ascending and deduplicated; the rings in
        // suggest_research_targets rely on that order.
        for (auto& [id, list] : neighbours) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }

    // Every ancestor with its least number of steps (the person itself at 0), at most 60 up.
    std::unordered_map<std::int64_t, int> ancestors(std::int64_t id) const {
        // Breadth-first search, so each ancestor's first recorded step count is its fewest.
        std::unordered_map<std::int64_t, int> out{{id, 0}};
        std::deque<std::int64_t> queue{id};
        while (!queue.empty()) {
            auto cur = queue.front();
            queue.pop_front();
            int steps = out[cur];
            // Persons 60 steps up are kept but not expanded further.
            if (steps >= 60) continue;
            auto it = parents.find(cur);
            if (it == parents.end()) continue;
            for (auto p : it->second) {
                // emplace succeeds only the first time an id is reached, which also stops loops in
                // the parent links.
                if (out.emplace(p, steps + 1).second) queue.push_back(p);
            }
        }
        return out;
    }

    // The kinship term of a relative seen from a person whose ancestors are given.
    std::string kinship(const std::unordered_map<std::int64_t, int>& from, std::int64_t relative) const {
        // Over every common ancestor, picks the one with the fewest total steps, then the fewest
        // steps on the viewer's side, then on the relative's.
        auto rel = ancestors(relative);
        std::optional<std::tuple<int, int, int>> best;  // total, h, o
        for (const auto& [a, o] : rel) {
            auto it = from.find(a);
            if (it == from.end()) continue;
            std::tuple<int, int, int> t{it->second + o, it->second, o};
            if (!best || t < *best) best = t;
        }
        // No common ancestor, or the relative being one of the viewer's ancestors (o 0), gives an
        // empty string.
        if (!best || std::get<2>(*best) == 0) return {};
        auto s = sex.find(relative);
        return kinship_term(std::get<1>(*best), std::get<2>(*best), s == sex.end() ? "" : s->second);
    }

    std::string sex_of(std::int64_t id) const {
        auto it = sex.find(id);
        return it == sex.end() ? std::string() : it->second;
    }
};

// Trimmed name up to its first space or tab.
std::string first_word(std::string_view name) {
    std::string_view t = core::utf8::trim(name);
    auto sp = t.find_first_of(" \t");
    return std::string(sp == std::string_view::npos ? t : t.substr(0, sp));
}

}  // namespace

// ---------------------------------------------------------------- suggestions

core::Json suggest_research_targets(const std::string& db_path, const TargetQuery& q) {
    // Loads the tree and scores it first, then reads the settings, the main person and past
    // analyses inside one read transaction.
    HealthTree tree = load_health_tree(db_path, true);
    TargetScorer scorer(tree);
    std::vector<std::string> criteria = normalise_criteria(q.criteria);
    return read_tree(db_path, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        // A main person given in the query must exist or PersonNotFound is thrown; a stored one is
        // already checked by home_of and silently dropped if invalid.
        std::optional<std::int64_t> home = q.home ? q.home : home_of(conn, views);
        if (home && !views.exists(*home)) throw PersonNotFound(std::string(UNKNOWN_PERSON_MESSAGE));
        auto hidden_list = id_list(conn, KEY_EXCLUDED_TARGETS);
        std::unordered_set<std::int64_t> hidden(hidden_list.begin(), hidden_list.end());

        std::optional<Graph> graph;
        std::unordered_map<std::int64_t, int> links, home_anc;
        std::vector<std::vector<std::int64_t>> rings;
        if (home) {
            // Rings outward from the main person: ring k holds everyone first reached after k
            // family links.
            graph.emplace(tree);
            home_anc = graph->ancestors(*home);
            // Rings outward from the main person: each ring from the persons of the last in turn,
            // their not yet visited neighbours in ascending id order.
            links[*home] = 0;
            rings.push_back({*home});
            while (!rings.back().empty()) {
                std::vector<std::int64_t> next;
                for (auto p : rings.back()) {
                    auto it = graph->neighbours.find(p);
                    if (it == graph->neighbours.end()) continue;
                    for (auto n : it->second) {
                        // links records the ring number at first visit, so links[id] is its
                        // distance from the main person.
                        if (links.emplace(n, static_cast<int>(rings.size())).second) next.push_back(n);
                    }
                }
                rings.push_back(std::move(next));
            }
            // The loop stops after pushing an empty ring, which is removed here.
            rings.pop_back();
        }

        struct Suggestion {
            std::size_t index;
            BrickWallSignals signals;
        };
        std::unordered_map<std::int64_t, Suggestion> scored;
        std::vector<std::int64_t> tree_order;
        for (std::size_t i = 0; i < tree.people.size(); ++i) {
            std::int64_t id = tree.people[i].id;
            // Hidden people and people not considered are never scored.
            if (hidden.count(id) || !scorer.considered(i)) continue;
            // Scored without reasons here; reasons are built later only for the people kept.
            BrickWallSignals s = scorer.signals(i, criteria, false);
            if (s.score <= 0) continue;
            if (home) {
                auto a = home_anc.find(id);
                // Ancestors of the main person, not the person itself, gain 30 points.
                if (a != home_anc.end() && a->second > 0) s.score += 30;
            }
            scored.emplace(id, Suggestion{i, std::move(s)});
            tree_order.push_back(id);
        }
        // Stable, so equal scores keep tree order, or ascending id order within a ring.
        auto by_score = [&](std::vector<std::int64_t>& ids) {
            std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) {
                return scored.at(a).signals.score > scored.at(b).signals.score;
            });
        };
        std::vector<std::int64_t> order;
        if (!home) {
            order = tree_order;
            // Without a main person, the whole tree is sorted by score.
            by_score(order);
        } else {
            for (const auto& ring : rings) {
                // Ring number equals distance, so with within_links the walk stops at the first
                // ring farther away than that.
                if (q.within_links && !ring.empty() && links[ring.front()] > *q.within_links) break;
                std::vector<std::int64_t> here;
                for (auto id : ring) {
                    if (scored.count(id)) here.push_back(id);
                }
                by_score(here);
                order.insert(order.end(), here.begin(), here.end());
            }
            // People the rings never reached are appended, sorted by score, only when no distance
            // limit was asked.
            if (!q.within_links) {
                std::vector<std::int64_t> outside;
                for (auto id : tree_order) {
                    if (!links.count(id)) outside.push_back(id);
                }
                by_score(outside);
                order.insert(order.end(), outside.begin(), outside.end());
            }
        }
        // At most limit entries, with at least one kept whenever any are available.
        order.resize(std::min(order.size(), std::max<std::size_t>(q.limit, 1)));

        std::string home_first;
        // Each partner of the main person with their own ancestor map, for the in-law wording
        // below.
        std::vector<std::pair<std::int64_t, std::unordered_map<std::int64_t, int>>> home_partners;
        if (home) {
            home_first = first_word(views.display_name(*home));
            auto hit = std::find_if(tree.people.begin(), tree.people.end(),
                                    [&](const auto& p) { return p.id == *home; });
            for (auto partner :
                 scorer.aggregate(static_cast<std::size_t>(hit - tree.people.begin())).partners) {
                home_partners.emplace_back(partner, graph->ancestors(partner));
            }
        }
        // Words are tried in turn: main person, ancestor, blood relative, spouse, married to an
        // ancestor or relative, the spouse's ancestor or relative, and finally the link count;
        // people outside the rings get null.
        auto relationship = [&](std::int64_t id) -> core::Json {
            if (!home || !links.count(id)) return nullptr;
            if (id == *home) return "The main person of this tree";
            std::string sex = graph->sex_of(id);
            auto a = home_anc.find(id);
            if (a != home_anc.end()) return "The " + ancestor_term(a->second, sex);
            std::string kin = graph->kinship(home_anc, id);
            if (!kin.empty()) return "The " + kin;
            for (const auto& [partner, anc] : home_partners) {
                if (partner == id) return "The " + by_sex(sex, "husband", "wife", "spouse");
            }
            for (auto partner : scorer.aggregate(scored.at(id).index).partners) {
                auto pa = home_anc.find(partner);
                if (pa != home_anc.end() && pa->second > 0) {
                    return "Married to the " + ancestor_term(pa->second, graph->sex_of(partner));
                }
                std::string pk = graph->kinship(home_anc, partner);
                if (!pk.empty()) return "Married to the " + pk;
            }
            for (const auto& [partner, anc] : home_partners) {
                std::string word = by_sex(graph->sex_of(partner), "husband", "wife", "spouse");
                auto pa = anc.find(id);
                if (pa != anc.end() && pa->second > 0)
                    return "The " + word + "'s " + ancestor_term(pa->second, sex);
                std::string pk = graph->kinship(anc, id);
                if (!pk.empty()) return "The " + word + "'s " + pk;
            }
            // Last resort, for example "2 family links from Mary", using the first word of the
            // main person's name.
            int n = links.at(id);
            return std::to_string(n) + (n == 1 ? " family link" : " family links") + " from " + home_first;
        };

        core::Json out = core::Json::array();
        // Prepared once and rebound for each suggestion.
        auto analyses = conn.prepare(
            "SELECT id, status, created_at, summary FROM analysis WHERE ind_id = ? AND analysis_type = "
            "'brick_wall' "
            "AND status = 'completed' ORDER BY id");
        for (auto id : order) {
            Suggestion& s = scored.at(id);
            // Signals are recomputed with reasons, then the earlier score is put back so the
            // 30-point ancestor bonus survives.
            int score = s.signals.score;
            s.signals = scorer.signals(s.index, criteria);
            s.signals.score = score;
            core::Json reasons = core::Json::array();
            for (const auto& r : s.signals.reasons) reasons.push_back(r.first);
            core::Json done = core::Json::array();
            core::Json latest = nullptr;
            analyses.bind_all(id);
            while (analyses.step()) {
                done.push_back({{"id", analyses.int64(0)},
                                {"status", analyses.text(1)},
                                {"created_at", analyses.text(2)},
                                {"summary", analyses.text(3)}});
                // Rows come in ascending id order, so latest ends as the highest completed
                // analysis id.
                latest = analyses.int64(0);
            }
            // Reset so the statement can be bound again for the next person.
            analyses.reset();
            out.push_back({{"type", "brick_wall"},
                           {"id", id},
                           {"name", views.display_name(id)},
                           {"lifespan", views.lifespan(id)},
                           {"sex", views.card_sex(id)},
                           {"score", s.signals.score},
                           {"reasons", reasons},
                           {"signals", s.signals.signals()},
                           {"relationship", relationship(id)},
                           {"analyses", done},
                           {"latest_analysis_id", latest}});
        }
        return out;
    });
}

// An unknown person gives an empty list; the ordinance criterion is added only when asked for.
std::vector<std::string> person_brick_wall_signals(const std::string& db_path, std::int64_t person,
                                                   bool include_ordinances) {
    HealthTree tree = load_health_tree(db_path, true);
    auto it =
        std::find_if(tree.people.begin(), tree.people.end(), [&](const auto& p) { return p.id == person; });
    if (it == tree.people.end()) return {};
    std::vector<std::string> criteria(std::begin(BRICK_WALL_CRITERIA), std::end(BRICK_WALL_CRITERIA));
    if (include_ordinances) criteria.emplace_back(ORDINANCE_CRITERION);
    return TargetScorer(tree).signals(static_cast<std::size_t>(it - tree.people.begin()), criteria).signals();
}

core::Json person_research_issues(const std::string& db_path, std::int64_t person,
                                  const std::vector<std::string>& criteria) {
    // This default shape is also what an unknown person gets.
    core::Json out = {{"brick_walls", core::Json::array()}, {"issues", core::Json::array()}, {"score", 0}};
    HealthTree tree = load_health_tree(db_path, true);
    auto it =
        std::find_if(tree.people.begin(), tree.people.end(), [&](const auto& p) { return p.id == person; });
    if (it == tree.people.end()) return out;
    auto s = TargetScorer(tree).signals(static_cast<std::size_t>(it - tree.people.begin()),
                                        normalise_criteria(criteria));
    for (const auto& [reason, signal] : s.reasons)
        out["brick_walls"].push_back({{"reason", reason}, {"signal", signal}});
    out["score"] = s.score;
    // Runs the whole-tree health check and keeps only findings for this person.
    for (const auto& f : health_check(db_path).findings) {
        if (f.person_id != person) continue;
        out["issues"].push_back(
            {{"issue", f.issue}, {"detail", f.detail}, {"severity", f.severity}, {"check", f.check}});
    }
    return out;
}

// ---------------------------------------------------------------- main person, bookmarks, hiding

core::Json get_home_person(const std::string& db_path) {
    // Null when no valid main person is stored.
    return read_tree(db_path, [](sqlite::Connection& conn) -> core::Json {
        detail::PersonViews views(conn);
        auto home = home_of(conn, views);
        if (!home) return nullptr;
        return person_brief(views, *home);
    });
}

// Checks the person exists before storing and returns their brief.
core::Json set_home_person(const std::string& db_path, std::int64_t person) {
    return write_tree(db_path, [&](sqlite::Connection& conn) -> core::Json {
        detail::PersonViews views(conn);
        require_person(views, person);
        set_general(conn, KEY_HOME_PERSON, std::to_string(person));
        return person_brief(views, person);
    });
}

namespace {
// The main person comes first, then stored bookmarks once each; ids that no longer exist are
// skipped, and active marks the main person.
core::Json bookmarks_of(sqlite::Connection& conn) {
    detail::PersonViews views(conn);
    auto home = home_of(conn, views);
    std::vector<std::int64_t> ids;
    if (home) ids.push_back(*home);
    for (auto id : id_list(conn, KEY_BOOKMARKED_PEOPLE)) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    core::Json out = core::Json::array();
    for (auto id : ids) {
        if (!views.exists(id)) continue;
        core::Json b = person_brief(views, id);
        b["sex"] = views.card_sex(id);
        b["active"] = home && *home == id;
        out.push_back(b);
    }
    return out;
}
}  // namespace

core::Json get_bookmarks(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& conn) { return bookmarks_of(conn); });
}

core::Json add_bookmark(const std::string& db_path, std::int64_t person, bool make_active) {
    return write_tree(db_path, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        require_person(views, person);
        auto list = id_list(conn, KEY_BOOKMARKED_PEOPLE);
        auto home = home_of(conn, views);
        // The current main person is inserted at the front when missing, so switching the main
        // person below keeps the old one bookmarked.
        if (home && std::find(list.begin(), list.end(), *home) == list.end())
            list.insert(list.begin(), *home);
        if (std::find(list.begin(), list.end(), person) == list.end()) list.push_back(person);
        set_id_list(conn, KEY_BOOKMARKED_PEOPLE, list);
        // The new main person is already in the saved list, so bookmarks_of shows it once.
        if (make_active) set_general(conn, KEY_HOME_PERSON, std::to_string(person));
        return bookmarks_of(conn);
    });
}

// No existence check, so ids of deleted people can still be removed.
core::Json remove_bookmark(const std::string& db_path, std::int64_t person) {
    return write_tree(db_path, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        auto list = id_list(conn, KEY_BOOKMARKED_PEOPLE);
        list.erase(std::remove(list.begin(), list.end(), person), list.end());
        set_id_list(conn, KEY_BOOKMARKED_PEOPLE, list);
        auto home = home_of(conn, views);
        // Removing the main person hands that role to the first remaining bookmark that still
        // exists, or clears the setting when none does.
        if (home && *home == person) {
            std::optional<std::int64_t> next;
            for (auto id : list) {
                if (views.exists(id)) {
                    next = id;
                    break;
                }
            }
            if (next) {
                set_general(conn, KEY_HOME_PERSON, std::to_string(*next));
            } else {
                conn.run("DELETE FROM general WHERE key = ?", KEY_HOME_PERSON);
            }
        }
        return bookmarks_of(conn);
    });
}

namespace {
core::Json excluded_of(sqlite::Connection& conn) {
    detail::PersonViews views(conn);
    core::Json out = core::Json::array();
    for (auto id : id_list(conn, KEY_EXCLUDED_TARGETS)) {
        if (views.exists(id)) out.push_back(person_brief(views, id));
    }
    return out;
}
}  // namespace

core::Json list_excluded_targets(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& conn) { return excluded_of(conn); });
}

// The person must exist; adding an id already hidden changes nothing.
core::Json exclude_research_target(const std::string& db_path, std::int64_t person) {
    return write_tree(db_path, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        require_person(views, person);
        auto list = id_list(conn, KEY_EXCLUDED_TARGETS);
        if (std::find(list.begin(), list.end(), person) == list.end()) list.push_back(person);
        set_id_list(conn, KEY_EXCLUDED_TARGETS, list);
        return excluded_of(conn);
    });
}

// Removing an id that is not hidden leaves the list as it was.
core::Json include_research_target(const std::string& db_path, std::int64_t person) {
    return write_tree(db_path, [&](sqlite::Connection& conn) {
        auto list = id_list(conn, KEY_EXCLUDED_TARGETS);
        list.erase(std::remove(list.begin(), list.end(), person), list.end());
        set_id_list(conn, KEY_EXCLUDED_TARGETS, list);
        return excluded_of(conn);
    });
}

// ---------------------------------------------------------------- records worth reading

std::vector<std::int64_t> read_media_ids(const std::string& db_path) {
    // Ids of media that have a read-record helper run, ascending and once each.
    return read_tree(db_path, [](sqlite::Connection& conn) {
        std::vector<std::int64_t> out;
        auto st = conn.prepare(
            "SELECT DISTINCT media_id FROM helper_runs WHERE tool_id = 'read-record' AND media_id IS NOT "
            "NULL "
            "ORDER BY media_id");
        while (st.step()) out.push_back(st.int64(0));
        return out;
    });
}

// Groups unread, unhidden, readable, existing media by the people they belong to, then orders
// people by family links from the main person and by how many such media they have.
core::Json suggest_record_reads(const std::string& db_path, std::size_t limit, std::string_view scope) {
    auto media = list_media(db_path);
    auto read = read_media_ids(db_path);
    std::unordered_set<std::int64_t> done(read.begin(), read.end());
    return read_tree(db_path, [&](sqlite::Connection& conn) {
        detail::PersonViews views(conn);
        auto hidden_list = id_list(conn, KEY_EXCLUDED_RECORD_MEDIA);
        std::unordered_set<std::int64_t> hidden(hidden_list.begin(), hidden_list.end());
        struct Record {
            std::int64_t id;
            std::vector<std::int64_t> media;
            const MediaItem* first = nullptr;
            std::size_t first_owners = 0;
        };
        std::vector<Record> records;
        std::unordered_map<std::int64_t, std::size_t> by_person;
        for (const auto& m : media) {
            std::string format = core::utf8::ascii_lower(core::utf8::trim(m.format));
            // A blank format counts as readable.
            bool readable = format.empty() ||
                            std::find(std::begin(READABLE_RECORD_FORMATS), std::end(READABLE_RECORD_FORMATS),
                                      format) != std::end(READABLE_RECORD_FORMATS);
            if (done.count(m.id) || hidden.count(m.id) || !m.exists || !readable) continue;
            std::size_t person_owners = 0;
            // Counts person owner entries, including an id repeated on the same media.
            for (const auto& o : m.owners) person_owners += o.type == "INDI" ? 1 : 0;
            std::unordered_set<std::int64_t> seen;
            for (const auto& o : m.owners) {
                // seen keeps a person listed twice on one media from getting it twice.
                if (o.type != "INDI" || !seen.insert(o.id).second) continue;
                auto [it, added] = by_person.emplace(o.id, records.size());
                if (added) records.push_back({o.id, {}, nullptr, 0});
                Record& r = records[it->second];
                r.media.push_back(m.id);
                // first is the media shared with the fewest people; ties keep the earlier one.
                if (!r.first || person_owners < r.first_owners) {
                    // Points into media, which is not changed after this loop.
                    r.first = &m;
                    r.first_owners = person_owners;
                }
            }
        }
        std::optional<std::int64_t> home = home_of(conn, views);
        std::unordered_map<std::int64_t, int> links;
        if (home) {
            // Breadth-first distances over the same family links used for the suggestion rings.
            Graph graph(load_health_tree(db_path));
            links[*home] = 0;
            std::deque<std::int64_t> queue{*home};
            while (!queue.empty()) {
                auto cur = queue.front();
                queue.pop_front();
                auto it = graph.neighbours.find(cur);
                if (it == graph.neighbours.end()) continue;
                for (auto n : it->second) {
                    if (links.emplace(n, links[cur] + 1).second) queue.push_back(n);
                }
            }
        }
        // Only with a main person and a scope other than "all" are distant or unreachable people
        // left out and counted.
        const bool circle = home && scope != "all";
        std::int64_t outside = 0;
        std::vector<const Record*> kept;
        for (const auto& r : records) {
            auto l = links.find(r.id);
            if (circle && (l == links.end() || l->second > RECORD_CIRCLE_LINKS)) {
                ++outside;
                continue;
            }
            kept.push_back(&r);
        }
        // Distance for people the search never reached, sorting them last.
        constexpr int FAR = 1 << 30;
        auto distance = [&](const Record* r) {
            auto l = links.find(r->id);
            return l == links.end() ? FAR : l->second;
        };
        // Nearer people first, then more unread media first; stable, so equal cases keep
        // first-seen order.
        std::stable_sort(kept.begin(), kept.end(), [&](const Record* a, const Record* b) {
            if (distance(a) != distance(b)) return distance(a) < distance(b);
            return a->media.size() > b->media.size();
        });
        // At most limit records, with at least one kept whenever any are left.
        kept.resize(std::min(kept.size(), std::max<std::size_t>(limit, 1)));
        core::Json out = core::Json::array();
        for (const Record* r : kept) {
            // pdf is shown as a document; every other format, blank included, as an image.
            std::string format = core::utf8::ascii_lower(r->first->format);
            core::Json j = {{"type", "read_record"},
                            {"id", r->id},
                            {"name", views.display_name(r->id)},
                            {"unread_count", r->media.size()},
                            {"media_ids", r->media},
                            {"media_id", r->first->id},
                            {"media_title", r->first->title},
                            {"media_kind", format == "pdf" ? "document" : "image"},
                            {"lifespan", views.lifespan(r->id)},
                            {"sex", views.card_sex(r->id)}};
            // Only people reached from the main person get a link count.
            if (distance(r) != FAR) j["links_from_focus"] = distance(r);
            out.push_back(j);
        }
        return core::Json{{"records", out}, {"outside_count", outside}, {"scope", circle ? "circle" : "all"}};
    });
}

namespace {
// None when the media record is missing; otherwise the first file's title, else its file name
// without folders, else a numbered fallback.
std::optional<std::string> media_title(sqlite::Connection& conn, std::int64_t id) {
    auto st = conn.prepare(
        "SELECT r.id, f.title, f.file_reference FROM multimedia_record r LEFT JOIN multimedia_file f "
        "ON f.media_record_id = r.id WHERE r.id = ? ORDER BY f.id LIMIT 1");
    st.bind_all(id);
    if (!st.step()) return std::nullopt;
    std::string title = core::utf8::trimmed(st.text(1));
    if (!title.empty()) return title;
    std::string file = core::utf8::trimmed(st.text(2));
    auto slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file = file.substr(slash + 1);
    if (!file.empty()) return file;
    return "Photo/document #" + std::to_string(id);
}

// Hidden ids whose media record is gone are left out of the list.
core::Json hidden_media_of(sqlite::Connection& conn) {
    core::Json out = core::Json::array();
    for (auto id : id_list(conn, KEY_EXCLUDED_RECORD_MEDIA)) {
        if (auto title = media_title(conn, id)) out.push_back({{"id", id}, {"title", *title}});
    }
    return out;
}
}  // namespace

core::Json list_excluded_record_media(const std::string& db_path) {
    return read_tree(db_path, [](sqlite::Connection& conn) { return hidden_media_of(conn); });
}

// Every id is checked before the list changes, so one unknown id throws MediaNotFound and hides
// nothing.
core::Json exclude_record_media(const std::string& db_path, const std::vector<std::int64_t>& ids) {
    return write_tree(db_path, [&](sqlite::Connection& conn) {
        for (auto id : ids) {
            if (!media_title(conn, id)) throw MediaNotFound(std::string(UNKNOWN_MEDIA_MESSAGE));
        }
        auto list = id_list(conn, KEY_EXCLUDED_RECORD_MEDIA);
        for (auto id : ids) {
            if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
        }
        set_id_list(conn, KEY_EXCLUDED_RECORD_MEDIA, list);
        return hidden_media_of(conn);
    });
}

// Removing an id that is not hidden leaves the list as it was.
core::Json include_record_media(const std::string& db_path, std::int64_t id) {
    return write_tree(db_path, [&](sqlite::Connection& conn) {
        auto list = id_list(conn, KEY_EXCLUDED_RECORD_MEDIA);
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
        set_id_list(conn, KEY_EXCLUDED_RECORD_MEDIA, list);
        return hidden_media_of(conn);
    });
}

}  // namespace genealogy_db
