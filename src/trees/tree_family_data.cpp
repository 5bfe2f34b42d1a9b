// trees/tree_family_data.cpp — the family data text of one person, built from the tree database:
// the focus person's facts, the ancestors depth first, spouses and children, and notes.
#include <algorithm>
#include <filesystem>

#include "core/utf8.h"
#include "trees/tree_query.h"
#include "trees/tree_views.h"

namespace genealogy_db {

namespace {

// At most this many of the focus person's non-blank notes are printed, in link order; any further
// notes are left out without a marker.
constexpr std::size_t FOCUS_NOTES = 10;
// Each printed note is cut to this many characters through core::utf8::cut.
constexpr std::size_t FOCUS_NOTE_CHARS = 1500;

// Accumulates the text in lines_ through statements prepared once and rebound for each person, so
// one writer serves one write() call.
class FamilyDataWriter {
  public:
    // The depths arrive already clamped by build_family_data. own_families_ binds ?1 twice so its
    // second column is always the other partner, whichever side the person holds.
    FamilyDataWriter(sqlite::Connection& c, int ancestor_depth, int descendant_depth)
        : views_(c),
          ancestors_(ancestor_depth),
          descendants_(descendant_depth),
          events_(c.prepare(
              "SELECT tag, descriptor, value, date_original, place_name FROM event WHERE owner_type = ? "
              "AND owner_id = ? ORDER BY id")),
          parent_families_(c.prepare("SELECT f.husb_id, f.wife_id FROM family_child fc JOIN family f ON f.id "
                                     "= fc.fam_id WHERE fc.ind_id = ? "
                                     "ORDER BY fc.rowid")),
          own_families_(
              c.prepare("SELECT id, CASE WHEN husb_id = ?1 THEN wife_id ELSE husb_id END FROM family WHERE "
                        "husb_id = ?1 OR wife_id = ?1 ORDER BY id")),
          children_(
              c.prepare("SELECT ind_id FROM family_child WHERE fam_id = ? ORDER BY child_order, rowid")),
          marriage_(c.prepare(
              "SELECT date_original, place_name FROM event WHERE owner_type = 'FAM' AND owner_id = ? "
              "AND tag = 'MARR' ORDER BY id LIMIT 1")),
          notes_(c.prepare(
              "SELECT COALESCE(NULLIF(nl.note_text, ''), nr.note_text, '') FROM note_link nl LEFT JOIN "
              "note_record nr ON nr.id = nl.note_id WHERE nl.owner_type = 'INDI' AND nl.owner_id = ? "
              "ORDER BY nl.id")),
          sex_(c.prepare("SELECT sex FROM individual WHERE id = ?")) {}

    std::string write(std::int64_t id) {
        // Sections come in a fixed order: focus person with sex and events, ancestors, spouses and
        // children, then notes only when some exist.
        add("=== FOCUS PERSON: " + views_.display_name(id) + " ===");
        sex_.bind_all(id);
        if (sex_.step()) {
            std::string sex = sex_.text(0);
            if (!sex.empty()) add("Sex: " + sex);
        }
        sex_.reset();
        event_lines("INDI", id, "");

        add("");
        add("=== ANCESTORS ===");
        ancestors(id, 1, "");

        add("");
        add("=== SPOUSES & CHILDREN ===");
        // The families are gathered and the statement reset before any describing, so no other
        // statement runs while this one is mid-step.
        std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> families;
        own_families_.bind_all(id);
        while (own_families_.step())
            families.emplace_back(own_families_.int64(0),
                                  own_families_.is_null(1)
                                      ? std::nullopt
                                      : std::optional<std::int64_t>(own_families_.int64(1)));
        own_families_.reset();
        for (const auto& [fam, spouse] : families) {
            // A family whose other partner is NULL prints no spouse line but still lists its
            // marriage and children.
            if (spouse) describe(*spouse, "Spouse", "", true);
            marriage_.bind_all(fam);
            if (marriage_.step()) {
                std::string date = core::utf8::trimmed(marriage_.text(0)),
                            place = core::utf8::trimmed(marriage_.text(1));
                // A marriage event with neither date nor place prints nothing. For example, an
                // empty date with place "York" gives "  Marriage:  at York".
                if (!date.empty() || !place.empty()) {
                    std::string line = "  Marriage: " + date;
                    if (!place.empty()) line += " at " + place;
                    while (!line.empty() && line.back() == ' ') line.pop_back();
                    add(line);
                }
            }
            marriage_.reset();
            std::vector<std::int64_t> kids;
            children_.bind_all(fam);
            while (children_.step()) kids.push_back(children_.int64(0));
            children_.reset();
            // descendants_ only decides whether each child's events are listed; grandchildren are
            // never visited here.
            for (std::int64_t child : kids) describe(child, "  Child", "", descendants_ >= 1);
        }

        std::vector<std::string> notes;
        notes_.bind_all(id);
        // The query prefers the link's own text and falls back to the shared note, so a link with
        // neither yields "" and is skipped as blank.
        while (notes_.step()) {
            std::string note = notes_.text(0);
            if (!core::utf8::trim(note).empty()) notes.push_back(std::move(note));
        }
        notes_.reset();
        if (!notes.empty()) {
            add("");
            add("=== NOTES ON FOCUS PERSON ===");
            // With 14 notes, only the first 10 are printed.
            for (std::size_t i = 0; i < notes.size() && i < FOCUS_NOTES; ++i)
                add("- " + core::utf8::cut(notes[i], FOCUS_NOTE_CHARS));
        }
        // Lines are joined with "\n", with no newline after the last one.
        return core::utf8::join(lines_, "\n");
    }

  private:
    void add(std::string line) { lines_.push_back(std::move(line)); }

    // Depth first: each parent is followed at once by that parent's own ancestors.
    void ancestors(std::int64_t id, int depth, const std::string& path) {
        // depth starts at 1, so a limit of 0 prints no ancestors and a limit of 2 prints parents
        // and grandparents.
        if (depth > ancestors_) return;
        std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> families;
        // Rows are copied out and the statement reset before recursing, because each deeper call
        // rebinds this same statement.
        parent_families_.bind_all(id);
        while (parent_families_.step())
            families.emplace_back(parent_families_.opt_int64(0), parent_families_.opt_int64(1));
        parent_families_.reset();
        // Two spaces per generation: grandparents (depth 2) get four spaces and their events six.
        const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
        // A person in several parent families gets every father and mother pair, each followed by
        // that parent's own line.
        for (const auto& [father, mother] : families) {
            for (const auto& [parent, role] : {std::pair{father, "Father"}, std::pair{mother, "Mother"}}) {
                if (!parent) continue;
                // The role builds a chain, for example "Father" then "Father's Mother" one
                // generation up.
                const std::string full = path.empty() ? std::string(role) : path + "'s " + role;
                describe(*parent, full, indent, true);
                ancestors(*parent, depth + 1, full);
            }
        }
    }

    void describe(std::int64_t id, const std::string& role, const std::string& indent, bool with_events) {
        std::string line = indent + role + ": " + views_.display_name(id);
        std::string lifespan = views_.lifespan(id);
        if (!lifespan.empty()) line += " (" + lifespan + ")";
        add(line);
        // Events are indented two spaces more than the person's line.
        if (with_events) event_lines("INDI", id, indent + "  ");
    }

    void event_lines(std::string_view owner_type, std::int64_t id, const std::string& indent) {
        // The ordinance setting is read once per call; hidden ordinance events print nothing at
        // all.
        const bool show = views_.show_ordinances();
        events_.bind_all(owner_type, id);
        while (events_.step()) {
            std::string tag = events_.text(0);
            if (!show && is_ordinance_tag(tag)) continue;
            std::vector<std::string> parts{tag};
            std::string descriptor = core::utf8::trimmed(events_.text(1)),
                        value = core::utf8::trimmed(events_.text(2)),
                        date = core::utf8::trimmed(events_.text(3)),
                        place = core::utf8::trimmed(events_.text(4));
            if (!descriptor.empty()) parts.push_back("(" + descriptor + ")");
            if (!value.empty()) parts.push_back(value);
            if (!date.empty()) parts.push_back("on " + date);
            if (!place.empty()) parts.push_back("at " + place);
            // For example, tag BIRT with date "1 JAN 1900" and place "York" gives "- BIRT on 1 JAN
            // 1900 at York".
            add(indent + "- " + core::utf8::join(parts, " "));
        }
        events_.reset();
    }

    detail::PersonViews views_;
    int ancestors_, descendants_;
    sqlite::Statement events_, parent_families_, own_families_, children_, marriage_, notes_, sex_;
    std::vector<std::string> lines_;
};

}  // namespace

FamilyData build_family_data(const std::string& db_path, std::int64_t person_id, int ancestor_depth,
                             int descendant_depth) {
    // Out-of-range depths are clamped rather than rejected; for example, -3 becomes 0.
    const int up = std::clamp(ancestor_depth, 0, MAX_ANCESTOR_GENERATIONS);
    const int down = std::clamp(descendant_depth, 0, MAX_DESCENDANT_GENERATIONS);
    // The whole text is built inside one read transaction, so every query sees the same state of
    // the file.
    return read_tree(db_path, [&](sqlite::Connection& c) {
        detail::PersonViews views(c);
        // The check comes before any writing, and the error names only the file's name, not its
        // folder.
        if (!views.exists(person_id))
            throw PersonNotFound("No individual " + std::to_string(person_id) + " in " +
                                 std::filesystem::path(db_path).filename().string());
        FamilyData out;
        out.name = views.display_name(person_id);
        out.comprehensive_data = FamilyDataWriter(c, up, down).write(person_id);
        return out;
    });
}

}  // namespace genealogy_db
