/*
 * Turns a parsed GEDCOM tree into plain text: names, event lines and notes per record, a sorted
 * and capped listing of individuals, record totals, and a person report.
 * get_all_individuals_sorted loads the file and passes the tree to list_individuals, which sorts
 * compact keys and then fills entries, on two threads for large trees. format_person_comprehensive
 * builds ancestor and descendant generations with generations() and renders each relative through
 * Renderer::summary, which reuses event_lines and person_notes. extract_person_details renders
 * that report twice, at two depths.
 */
#include "gedcom/gedcom_helper.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_set>

#include "core/log.h"
#include "core/utf8.h"
#include "gedcom/big_memory.h"

namespace gedcom_helper {

namespace {

using core::utf8::trim;

bool is_note_tag(std::string_view tag) {
    return std::find(std::begin(NOTE_TAGS), std::end(NOTE_TAGS), tag) != std::end(NOTE_TAGS);
}

std::string_view event_label(std::string_view tag) {
    for (const auto& e : EVENT_TAG_LABELS) {
        if (e.tag == tag) return e.label;
    }
    return {};
}

bool is_pointer_value(std::string_view v) {
    // A value wrapped in '@' is a cross-reference to another record rather than text; a lone "@"
    // also qualifies because its front and back are the same character.
    return !v.empty() && v.front() == '@' && v.back() == '@';
}

// Note values that carry no text: empty, "y" (a bare flag) and "submitted".
bool is_skipped_note(std::string_view text) {
    // The check runs on the trimmed, lower-cased value, so " Y " and "SUBMITTED" are skipped as
    // well.
    std::string lower = core::utf8::ascii_lower(trim(text));
    return lower.empty() || lower == "y" || lower == "submitted";
}

void rstrip(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\v' || s.back() == '\f')) {
        s.pop_back();
    }
}

std::string truncate_note(std::string text, std::size_t limit) {
    // limit counts code points, not bytes. The marker's own length is reserved so that the cut
    // text plus the marker fits in limit, and trailing whitespace at the cut is dropped before the
    // marker is appended.
    if (core::utf8::length(text) <= limit) return text;
    std::string cut = core::utf8::cut(text, limit - core::utf8::length(TRUNCATION_MARKER));
    rstrip(cut);
    cut.append(TRUNCATION_MARKER);
    return cut;
}

// Every run of whitespace (line breaks included) becomes one blank.
std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            in_space = true;
            continue;
        }
        // A blank is emitted only before the next visible character and only once output exists,
        // so leading and trailing whitespace vanish. For example, "  a \n b " gives "a b".
        if (in_space && !out.empty()) out.push_back(' ');
        in_space = false;
        out.push_back(c);
    }
    return out;
}

std::string inline_event_notes(Element event) {
    std::vector<std::string> pieces;
    for (Element c : event.children()) {
        // Pointer notes are skipped here, so only inline note text reaches event lines. The pieces
        // are joined with " | ", flattened to one line and cut to EVENT_NOTE_LIMIT.
        if (!is_note_tag(c.tag()) || is_pointer_value(trim(c.value()))) continue;
        std::string text = assemble_text(c);
        if (is_skipped_note(text)) continue;
        pieces.push_back(std::move(text));
    }
    if (pieces.empty()) return {};
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += " | ";
        joined += pieces[i];
    }
    return truncate_note(collapse_whitespace(joined), EVENT_NOTE_LIMIT);
}

std::vector<Element> unique_by_index(const std::vector<Element>& people,
                                     std::unordered_set<std::uint32_t>& seen) {
    std::vector<Element> out;
    for (Element p : people) {
        // insert(...).second is true only on the first sighting, so order of first appearance is
        // kept. Because seen belongs to the caller, one set can filter several lists.
        if (seen.insert(p.index()).second) out.push_back(p);
    }
    return out;
}

std::vector<Element> children_of(const GedcomTree& tree, Element person) {
    std::vector<Element> all;
    // Children of every family in which the person is a spouse are gathered. A child listed in two
    // such families appears once.
    for (Element fam : tree.families(person, "FAMS")) {
        for (Element c : tree.family_members(fam, {"CHIL"})) all.push_back(c);
    }
    std::unordered_set<std::uint32_t> seen;
    return unique_by_index(all, seen);
}

std::vector<Element> siblings_of(const GedcomTree& tree, Element person) {
    std::vector<Element> all;
    for (Element fam : tree.families(person, "FAMC")) {
        for (Element c : tree.family_members(fam, {"CHIL"})) {
            // The person is excluded by index. Children of several FAMC families, such as
            // half-siblings, are merged and deduplicated.
            if (c.index() != person.index()) all.push_back(c);
        }
    }
    std::unordered_set<std::uint32_t> seen;
    return unique_by_index(all, seen);
}

// Generation 1 is `first` without repeats; each next one is every relative of the previous
// generation not seen in an earlier generation.
template <class Next>
std::vector<std::vector<Element>> generations(const std::vector<Element>& first, int depth, Next&& next) {
    // depth 0 or less gives no generations, and depth 1 gives only `first`. A generation can come
    // out empty and is still kept, which people_section renders as "Unknown".
    std::vector<std::vector<Element>> out;
    if (depth <= 0) return out;
    std::unordered_set<std::uint32_t> earlier;
    std::unordered_set<std::uint32_t> gen_seen;
    out.push_back(unique_by_index(first, gen_seen));
    for (int g = 2; g <= depth; ++g) {
        // earlier accumulates every generation built so far. A person reachable by two paths, such
        // as through pedigree collapse, is therefore listed only in the first generation that
        // reaches them.
        for (Element p : out.back()) earlier.insert(p.index());
        std::vector<Element> gen;
        gen_seen.clear();
        for (Element p : out.back()) {
            for (Element r : next(p)) {
                // gen_seen stops the same relative being added twice within one generation, for
                // example a grandparent shared by both parents.
                if (earlier.count(r.index()) || !gen_seen.insert(r.index()).second) continue;
                gen.push_back(r);
            }
        }
        out.push_back(std::move(gen));
    }
    return out;
}

// Generations beyond 4 get an empty label, which generation_label turns into "Generation n".
std::string_view ancestor_label(int n) {
    switch (n) {
        case 1:
            return "Parents";
        case 2:
            return "Grandparents";
        case 3:
            return "Great-Grandparents";
        case 4:
            return "2x Great-Grandparents";
        default:
            return {};
    }
}

std::string_view descendant_label(int n) {
    switch (n) {
        case 1:
            return "Children";
        case 2:
            return "Grandchildren";
        case 3:
            return "Great-Grandchildren";
        case 4:
            return "2x Great-Grandchildren";
        default:
            return {};
    }
}

std::string generation_label(std::string_view fixed, int n) {
    return fixed.empty() ? "Generation " + std::to_string(n) : std::string(fixed);
}

// generation 0 is the focus person, and g + 1 matches the ancestor generation index. For example,
// 5 gives "Siblings of Generation-5 ancestor (name)".
std::string sibling_title(int generation, const std::string& name) {
    switch (generation) {
        case 0:
            return "Siblings of " + name;
        case 1:
            return "Siblings of parent (" + name + ") \u2014 aunts/uncles";
        case 2:
            return "Siblings of grandparent (" + name + ") \u2014 great-aunts/uncles";
        case 3:
            return "Siblings of great-grandparent (" + name + ") \u2014 2x great-aunts/uncles";
        default:
            return "Siblings of Generation-" + std::to_string(generation) + " ancestor (" + name + ")";
    }
}

// Holds a reference to the tree, so a Renderer must not outlive the tree it was built from.
class Renderer {
  public:
    explicit Renderer(const GedcomTree& tree) : tree_(tree) {}

    // The body of one entry; `shared_family` is set for spouse entries.
    std::string summary(Element person, Element shared_family = {}) const {
        std::string out = display_name(person);
        out += "\n  Events:";
        auto events = event_lines(person);
        if (events.empty()) {
            out += "\n    - No events recorded";
        } else {
            for (const auto& e : events) out += "\n    - " + e;
        }

        bool family_events_shown = false;
        // Family events are joined with " | " and split again, dropping blank pieces. Inline notes
        // were also joined with " | ", so "Marriage: Date: 1900 Note: a | b" yields two bullets.
        if (shared_family) {
            auto fam_events = event_lines(shared_family);
            if (!fam_events.empty()) {
                std::vector<std::string_view> pieces;
                std::string joined = core::utf8::join(fam_events, " | ");
                std::size_t pos = 0;
                while (true) {
                    std::size_t sep = joined.find(" | ", pos);
                    std::string_view piece = std::string_view(joined).substr(
                        pos, sep == std::string::npos ? std::string::npos : sep - pos);
                    if (!trim(piece).empty()) pieces.push_back(piece);
                    if (sep == std::string::npos) break;
                    // Skips the three characters of the " | " separator.
                    pos = sep + 3;
                }
                if (!pieces.empty()) {
                    family_events_shown = true;
                    out += "\n  Family Events:";
                    for (auto piece : pieces) {
                        out += "\n    - ";
                        out += piece;
                    }
                }
            }
        }
        // The Marriages block appears when no shared family was given or the shared family had no
        // events. It lists each other spouse of every FAMS family, and a family without one gets a
        // placeholder.
        if (!family_events_shown) {
            auto fams = tree_.families(person, "FAMS");
            if (!fams.empty()) {
                out += "\n  Marriages:";
                for (Element fam : fams) {
                    std::string fam_events = core::utf8::join(event_lines(fam), " | ");
                    std::vector<std::string> spouses;
                    for (Element s : tree_.family_members(fam, {"HUSB", "WIFE"})) {
                        if (s.index() != person.index()) spouses.push_back(display_name(s));
                    }
                    if (spouses.empty()) spouses.emplace_back("(unrecorded spouse)");
                    for (const auto& s : spouses) {
                        out += "\n    - Married " + s;
                        if (!fam_events.empty()) out += " \u2014 " + fam_events;
                    }
                }
            }
        }

        // Relatives' notes use RELATIVE_NOTE_LIMIT; each note line is indented under "Notes:".
        std::string notes = person_notes(tree_, person, RELATIVE_NOTE_LIMIT);
        if (!notes.empty()) {
            out += "\n  Notes:";
            for (auto line : core::utf8::split_lines(notes)) {
                out += "\n    ";
                out += line;
            }
        }
        return out;
    }

    // "- " + summary, every line indented by two blanks.
    static std::string entry(const std::string& summary) {
        // Two blanks follow each line break, so "A\n  Events:" becomes "  - A\n    Events:",
        // nesting the summary under its bullet.
        std::string out = "  - ";
        for (char c : summary) {
            out.push_back(c);
            if (c == '\n') out += "  ";
        }
        return out;
    }

    std::string people_section(const std::string& title, const std::vector<Element>& people) const {
        std::string out = title + ":";
        // An empty list prints "Unknown"; entries are separated by a blank line.
        if (people.empty()) return out + "\n  Unknown";
        for (std::size_t i = 0; i < people.size(); ++i) {
            out += i == 0 ? "\n" : "\n\n";
            out += entry(summary(people[i]));
        }
        return out;
    }

  private:
    const GedcomTree& tree_;
};

}  // namespace

std::string display_name(Element individual) {
    auto [given, surname] = individual.name();
    // Given name and surname are joined with a blank and trimmed, so a missing half leaves no
    // stray blank. If both are empty the result is "Unknown Person".
    std::string joined = given + " " + surname;
    std::string name(trim(joined));
    return name.empty() ? "Unknown Person" : name;
}

// Reads only the first run of digits, skipping any prefix: "@I12@" gives 12 and "@I12A3@" gives
// 12. A pointer without digits gives NO_ID_NUMBER, and a run too long for int64 saturates at
// INT64_MAX.
std::int64_t id_number_of(std::string_view pointer) {
    std::size_t i = 0;
    while (i < pointer.size() && (pointer[i] < '0' || pointer[i] > '9')) ++i;
    if (i == pointer.size()) return NO_ID_NUMBER;
    std::int64_t n = 0;
    for (; i < pointer.size() && pointer[i] >= '0' && pointer[i] <= '9'; ++i) {
        if (n > (INT64_MAX - 9) / 10) return INT64_MAX;
        n = n * 10 + (pointer[i] - '0');
    }
    return n;
}

std::string birth_date_of(Element individual) {
    // Only the first BIRT counts. The last DATE under it wins, with a fallback to the BIRT line's
    // own value.
    Element birth = individual.first_child("BIRT");
    if (!birth) return "Unknown Date";
    Element date = birth.last_child("DATE");
    std::string_view d = date ? trim(date.value()) : std::string_view{};
    if (d.empty()) d = trim(birth.value());
    return d.empty() ? "Unknown Date" : std::string(d);
}

std::vector<std::string> event_lines(Element record) {
    std::vector<std::string> out;
    for (Element ev : record.children()) {
        // Only tags listed in EVENT_TAG_LABELS produce lines, in the order the record's children
        // appear.
        std::string_view label = event_label(ev.tag());
        if (label.empty()) continue;
        std::string line(label);
        line += ":";
        // When DATE or PLAC repeats, the last one is used.
        Element date = ev.last_child("DATE");
        Element place = ev.last_child("PLAC");
        std::string_view d = date ? trim(date.value()) : std::string_view{};
        std::string_view p = place ? trim(place.value()) : std::string_view{};
        if (!d.empty()) {
            line += " Date: ";
            line += d;
        }
        if (!p.empty()) {
            line += " Place: ";
            line += p;
        }
        // The event's own value is shown only when there is neither a date nor a place.
        if (d.empty() && p.empty()) {
            std::string_view own = trim(ev.value());
            if (!own.empty()) {
                line += " ";
                line += own;
            }
        }
        std::string notes = inline_event_notes(ev);
        if (!notes.empty()) line += " Note: " + notes;
        // Trimming removes nothing visible unless the line ends in whitespace; a label with no
        // details stays as "Birth:" style text.
        out.emplace_back(trim(line));
    }
    return out;
}

std::string events_string(Element record) {
    auto lines = event_lines(record);
    return lines.empty() ? "No events recorded" : core::utf8::join(lines, " | ");
}

std::string person_notes(const GedcomTree& tree, Element individual, std::size_t limit) {
    std::vector<std::string> texts;
    for (Element c : individual.children()) {
        if (!is_note_tag(c.tag())) continue;
        std::string_view v = trim(c.value());
        std::string text;
        // Pointer notes are looked up in the tree's note index. An unknown pointer leaves empty
        // text, which the skip check below then drops.
        if (is_pointer_value(v)) {
            const auto& index = tree.note_index();
            auto it = index.find(std::string(v));
            if (it != index.end()) text = it->second;
        } else {
            text = assemble_text(c);
        }
        text = std::string(trim(text));
        if (is_skipped_note(text)) continue;
        texts.push_back(std::move(text));
    }
    if (texts.empty()) return {};
    // Separate notes are divided by a "---" line.
    std::string joined = core::utf8::join(texts, "\n---\n");
    // Runs of blanks and tabs become one blank; three or more line breaks become two.
    std::string squeezed;
    squeezed.reserve(joined.size());
    // For example, "a  \t b\n\n\n\nc" becomes "a b\n\nc". Blanks next to line breaks are kept.
    for (std::size_t i = 0; i < joined.size();) {
        char c = joined[i];
        if (c == ' ' || c == '\t') {
            while (i < joined.size() && (joined[i] == ' ' || joined[i] == '\t')) ++i;
            squeezed.push_back(' ');
        } else if (c == '\n') {
            std::size_t run = 0;
            while (i < joined.size() && joined[i] == '\n') ++i, ++run;
            squeezed.append(std::min<std::size_t>(run, 2), '\n');
        } else {
            squeezed.push_back(c);
            ++i;
        }
    }
    // The text is trimmed before truncation so that edge whitespace does not count toward limit.
    return truncate_note(std::string(trim(squeezed)), limit);
}

std::vector<IndividualEntry> list_individuals(const std::shared_ptr<const GedcomTree>& tree,
                                              std::size_t max_individuals) {
    // Sort small keys first and build full entries only for the individuals that are kept, so
    // large trees touch as little fresh memory as possible.
    struct Key {
        std::int64_t id_number;
        std::uint32_t record;
    };
    const std::size_t n = tree->record_count();
    // Keys are reserved for every record, though only individuals are pushed; capacity past the
    // last key is never touched.
    detail::BigArray<Key> keys(n);
    for (std::size_t r = 0; r < n; ++r) {
        Element rec = tree->record(r);
        if (rec.is_individual()) keys.push_back({id_number_of(rec.pointer()), static_cast<std::uint32_t>(r)});
    }
    // The order is numeric ID, then the pointer string, then the lower-cased display name. For
    // example, "@I2@" precedes "@I10@" even though it sorts after it as text.
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.id_number != b.id_number) return a.id_number < b.id_number;
        std::string_view pa = tree->record(a.record).pointer();
        std::string_view pb = tree->record(b.record).pointer();
        if (pa != pb) return pa < pb;
        return core::utf8::lower(display_name(tree->record(a.record))) <
               core::utf8::lower(display_name(tree->record(b.record)));
    });
    const std::size_t total = keys.size();
    const std::size_t keep = std::min(total, max_individuals);
    if (total > keep) {
        core::logger("gedcom")->info("      -> GEDCOM contains {} individuals; truncating to first {} by ID.",
                                     total, max_individuals);
    }

    std::vector<IndividualEntry> entries;
    entries.reserve(keep);
    // The huge-page hint goes to the vector's buffer after reserve and before resize, so the
    // element construction in resize already faults in through huge pages where the kernel grants
    // them.
    detail::advise_huge_pages(entries.data(), keep * sizeof(IndividualEntry));
    entries.resize(keep);
    auto build = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            Element rec = tree->record(keys[i].record);
            IndividualEntry& e = entries[i];
            e.pointer = std::string(rec.pointer());
            e.id_number = keys[i].id_number;
            e.name = display_name(rec);
            e.birth_date = birth_date_of(rec);
            // The first male parent becomes the father and the first female the mother. A parent
            // of unknown sex fills father, then mother, whichever is still empty. For example, an
            // unknown parent followed by a male leaves that male unused.
            tree->for_each_parent(rec, [&](Element parent) {
                std::string_view sex = parent.sex();
                bool male = sex.size() == 1 && (sex[0] == 'M' || sex[0] == 'm');
                bool female = sex.size() == 1 && (sex[0] == 'F' || sex[0] == 'f');
                if (male) {
                    if (!e.father_pointer) e.father_pointer = std::string(parent.pointer());
                } else if (female) {
                    if (!e.mother_pointer) e.mother_pointer = std::string(parent.pointer());
                } else if (!e.father_pointer) {
                    e.father_pointer = std::string(parent.pointer());
                } else if (!e.mother_pointer) {
                    e.mother_pointer = std::string(parent.pointer());
                }
            });
            e.element = rec;
        }
    };
    // Large trees: the second core builds the back half.
    if (keep >= 20000) {
        std::exception_ptr failure;
        std::thread helper([&] {
            try {
                build(keep / 2, keep);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        try {
            build(0, keep / 2);
        } catch (...) {
            helper.join();
            throw;
        }
        helper.join();
        if (failure) std::rethrow_exception(failure);
    } else {
        build(0, keep);
    }
    return entries;
}

namespace {

// Family records with at least one member (HUSB, WIFE, CHIL) among the listed individuals.
std::size_t families_of(const GedcomTree& tree, const std::vector<IndividualEntry>& listed) {
    // A family counts once however many of its listed members are kept, because the scan breaks at
    // the first match. Member values that do not resolve to an individual are ignored.
    std::unordered_set<std::uint32_t> kept;
    kept.reserve(listed.size());
    for (const IndividualEntry& e : listed) kept.insert(e.element.index());
    std::size_t count = 0;
    for (std::size_t r = 0; r < tree.record_count(); ++r) {
        const Element fam = tree.record(r);
        if (!fam.is_family()) continue;
        for (const Element member : fam.children()) {
            const std::string_view tag = member.tag();
            if (tag != "HUSB" && tag != "WIFE" && tag != "CHIL") continue;
            const Element person = tree.find(member.value());
            if (person.is_individual() && kept.count(person.index())) {
                ++count;
                break;
            }
        }
    }
    return count;
}

}  // namespace

Listing get_all_individuals_sorted(const std::filesystem::path& gedcom_path, const LoadLimits& limits) {
    std::error_code ec;
    // The error_code overload turns a filesystem error into a not-found result instead of throwing
    // a filesystem exception.
    if (!std::filesystem::exists(gedcom_path, ec)) {
        throw GedcomNotFound("GEDCOM file not found at: " + gedcom_path.string());
    }
    Listing out;
    LoadReport report;
    out.tree = load_gedcom(gedcom_path, limits, &report);
    out.individuals = list_individuals(out.tree, limits.max_individuals);
    out.max_individuals = limits.max_individuals;
    const Totals totals = get_gedcom_totals(*out.tree);
    // The total in the file counts the individuals in the loaded tree plus those the loader
    // reported as dropped.
    out.file_individuals = totals.person_count + report.dropped_individuals;
    // Only a truncated listing recounts families against the kept individuals; otherwise every
    // family record is counted.
    out.processed_families = out.truncated() ? families_of(*out.tree, out.individuals) : totals.family_count;
    if (ends_without_trailer(*out.tree)) out.warnings.emplace_back(CUT_OFF_WARNING);
    return out;
}

bool ends_without_trailer(const GedcomTree& tree) {
    const std::size_t n = tree.record_count();
    // An empty tree also counts as cut off, as does one whose last record is anything other than
    // TRLR.
    return n == 0 || tree.record(n - 1).tag() != "TRLR";
}

Totals get_gedcom_totals(const GedcomTree& tree) {
    Totals t;
    for (std::size_t r = 0; r < tree.record_count(); ++r) {
        Element rec = tree.record(r);
        if (rec.is_individual()) ++t.person_count;
        if (rec.is_family()) ++t.family_count;
    }
    return t;
}

FormattedPerson format_person_comprehensive(const GedcomTree& tree, Element record, bool include_relatives,
                                            int ancestor_depth, int descendant_depth,
                                            bool include_collaterals) {
    FormattedPerson result;
    result.name = display_name(record);
    if (!include_relatives) {
        // The short form is one line, for example "Ann Lee - Events: [Birth: Date: 1900 | Death:
        // Date: 1970]".
        result.text = result.name + " - Events: [" + events_string(record) + "]";
        return result;
    }
    Renderer r(tree);
    std::vector<std::string> sections;

    sections.push_back("Name: " + result.name);
    std::string events = "Events:";
    auto lines = event_lines(record);
    if (lines.empty()) {
        events += "\n  - No events recorded";
    } else {
        for (const auto& l : lines) events += "\n  - " + l;
    }
    sections.push_back(std::move(events));

    std::string notes = person_notes(tree, record, FOCUS_NOTE_LIMIT);
    if (!notes.empty()) {
        std::string block = "Notes:";
        for (auto line : core::utf8::split_lines(notes)) {
            block += "\n  ";
            block += line;
        }
        sections.push_back(std::move(block));
    }

    auto parents_of = [&](Element p) { return tree.parents(p); };
    auto kids_of = [&](Element p) { return children_of(tree, p); };
    // Generation 1 is the record's own parents; each later generation comes from tree.parents of
    // the one before.
    auto ancestors = generations(tree.parents(record), ancestor_depth, parents_of);
    for (std::size_t g = 0; g < ancestors.size(); ++g) {
        int n = static_cast<int>(g) + 1;
        sections.push_back(r.people_section("Ancestors - Generation " + std::to_string(n) + " (" +
                                                generation_label(ancestor_label(n), n) + ")",
                                            ancestors[g]));
    }

    std::string spouses = "Spouses:";
    bool any_spouse = false;
    // Each other HUSB or WIFE of each FAMS family becomes an entry, with that family passed along
    // so that its events appear as Family Events.
    for (Element fam : tree.families(record, "FAMS")) {
        for (Element s : tree.family_members(fam, {"HUSB", "WIFE"})) {
            if (s.index() == record.index()) continue;
            spouses += any_spouse ? "\n\n" : "\n";
            spouses += Renderer::entry(r.summary(s, fam));
            any_spouse = true;
        }
    }
    if (!any_spouse) spouses += "\n  Unknown";
    sections.push_back(std::move(spouses));

    if (include_collaterals) {
        // The focus person's siblings section always appears, showing "Unknown" when empty. An
        // ancestor's sibling section is added only when that ancestor has siblings.
        sections.push_back(r.people_section(sibling_title(0, result.name), siblings_of(tree, record)));
        for (std::size_t g = 0; g < ancestors.size(); ++g) {
            for (Element a : ancestors[g]) {
                auto sibs = siblings_of(tree, a);
                if (sibs.empty()) continue;
                sections.push_back(
                    r.people_section(sibling_title(static_cast<int>(g) + 1, display_name(a)), sibs));
            }
        }
    }

    // Descendants start from the deduplicated children across all FAMS families and proceed one
    // generation per level.
    auto descendants = generations(children_of(tree, record), descendant_depth, kids_of);
    for (std::size_t g = 0; g < descendants.size(); ++g) {
        int n = static_cast<int>(g) + 1;
        sections.push_back(r.people_section("Descendants - Generation " + std::to_string(n) + " (" +
                                                generation_label(descendant_label(n), n) + ")",
                                            descendants[g]));
    }

    result.text = core::utf8::join(sections, "\n");
    return result;
}

PersonDetails extract_person_details(const GedcomTree& tree, Element record) {
    // Rejects invalid elements and elements that belong to a different tree, since the rendering
    // below would read this tree's records.
    if (!record.valid() || record.tree() != &tree)
        throw GedcomValueError("No such person in this family tree.");
    PersonDetails d;
    // The standard report covers 3 ancestor and 2 descendant generations, and the extended report
    // covers 4 and 3. comprehensive_data is copied from standard before standard's text is moved.
    auto standard = format_person_comprehensive(tree, record, true, 3, 2, true);
    auto extended = format_person_comprehensive(tree, record, true, 4, 3, true);
    d.name = standard.name;
    d.comprehensive_data = standard.text;
    d.standard = std::move(standard.text);
    d.extended = std::move(extended.text);
    return d;
}

}  // namespace gedcom_helper
