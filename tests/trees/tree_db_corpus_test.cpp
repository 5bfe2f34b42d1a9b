// The tree database on the real GEDCOM files of the corpus: every sample converts with the
// people, families, children and names the GEDCOM module's parser sees in the same file, and the
// family data text built from the database says what the parsed file says, person by person.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "core/fs.h"
#include "core/utf8.h"
#include "gedcom/gedcom_helper.h"
#include "gedcom/loader.h"
#include "sqlite/db.h"
#include "support/testdata.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace {

using namespace genealogy_db;
using gedcom_helper::Element;
using gedcom_helper::GedcomTree;
namespace fs = std::filesystem;

// Paths are relative to the test data root. The two 16-bit torture files are UTF-16 versions of
// 555SAMPLE in each byte order.
const char* const SAMPLES[] = {
    "gedcom/samples/basic.ged",         "gedcom/samples/bronte.ged",        "gedcom/samples/shakespeare.ged",
    "gedcom/samples/kennedy.ged",       "gedcom/samples/bourbon.ged",       "gedcom/samples/royal92.ged",
    "gedcom/samples/pres2020.ged",      "gedcom/samples/Queen.ged",         "gedcom/torture/555SAMPLE.GED",
    "gedcom/torture/555SAMPLE16BE.GED", "gedcom/torture/555SAMPLE16LE.GED", "gedcom/torture/REMARR.GED",
    "gedcom/torture/SSMARR.GED",        "gedcom/torture/TGC551.ged",        "gedcom/torture/TGC55C.ged",
    "gedcom/torture/allged.ged",        "gedcom/torture/assess.ged",
};

// Wraps the UTF-8 trim so both the parsed side and the database side are compared after the same
// trimming.
std::string trimmed(std::string_view s) {
    return core::utf8::trimmed(s);
}

// What the GEDCOM module's parser sees: pointer → (given, surname) of the first name, and per
// family pointer the distinct children that resolve to individuals.
struct ParsedView {
    // Keyed by trimmed pointer, so a pointer that appears twice keeps only the later record's name
    // and is counted once.
    std::map<std::string, std::pair<std::string, std::string>> names;
    // Missing keys default to zero when read with operator[], which covers families the parser
    // never recorded.
    std::map<std::string, std::size_t> children;
    std::size_t families = 0;
};

// The individual cap and the 2^40-byte streaming threshold are set high enough that every sample
// is loaded whole, with no record dropped.
ParsedView parsed_view(const fs::path& file) {
    auto tree = gedcom_helper::load_gedcom(
        file, {.max_individuals = 1000000, .streaming_threshold_bytes = 1ull << 40});
    ParsedView v;
    for (std::size_t i = 0; i < tree->record_count(); ++i) {
        Element r = tree->record(i);
        if (r.is_individual()) {
            auto [given, surname] = r.name();
            v.names[trimmed(r.pointer())] = {trimmed(given), trimmed(surname)};
        } else if (r.is_family()) {
            ++v.families;
            // Children are sorted by record index and then deduplicated, so a child listed twice
            // under one family counts once.
            std::vector<Element> kids = tree->family_members(r, {"CHIL"});
            std::sort(kids.begin(), kids.end(), [](Element a, Element b) { return a.index() < b.index(); });
            kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
            v.children[trimmed(r.pointer())] = kids.size();
        }
    }
    return v;
}

// Per sample, the importer's counts must match the parser's, and every imported person's primary
// name and every family's child count must match too.
TEST(TreeDbCorpus, SamplesConvertWithThePeopleFamiliesAndNamesTheParserSees) {
    core::TempDir dir("tree-db-corpus");
    for (const char* rel : SAMPLES) {
        SCOPED_TRACE(rel);
        fs::path file = testsupport::testdata_file(rel);
        // When a sample's test data is absent, the test ends here without failing and skips the
        // remaining samples.
        if (file.empty()) return;
        // Each sample gets its own database, named after the file stem.
        const std::string db = dir.file(fs::path(rel).stem().string() + ".sqlite3");
        ImportStats stats = import_gedcom(file, db);
        ParsedView want = parsed_view(file);
        EXPECT_EQ(static_cast<std::size_t>(stats.individuals), want.names.size());
        EXPECT_EQ(static_cast<std::size_t>(stats.families), want.families);
        EXPECT_EQ(stats.duplicates_skipped, 0);

        sqlite::Connection c(db);
        // The LEFT JOIN keeps people with no primary name, and COALESCE turns their missing parts
        // into "", matching the parser's empty given name and surname.
        sqlite::Statement names = c.prepare(
            "SELECT i.xref_id, COALESCE(n.given, ''), COALESCE(n.surname, '') FROM individual i LEFT JOIN "
            "individual_name n ON n.ind_id = i.id AND n.is_primary = 1");
        std::size_t compared = 0;
        while (names.step()) {
            auto it = want.names.find(names.text(0));
            ASSERT_NE(it, want.names.end()) << names.text(0);
            EXPECT_EQ(names.text(1), it->second.first) << names.text(0);
            EXPECT_EQ(names.text(2), it->second.second) << names.text(0);
            ++compared;
        }
        // Every parsed pointer was matched once, so the import has neither dropped nor duplicated
        // anyone.
        EXPECT_EQ(compared, want.names.size());
        // COUNT over the LEFT JOIN gives 0 for a childless family, which matches the 0 that
        // operator[] returns for a family with no entry.
        sqlite::Statement kids = c.prepare(
            "SELECT f.xref_id, COUNT(fc.ind_id) FROM family f LEFT JOIN family_child fc ON fc.fam_id = f.id "
            "GROUP BY f.id");
        while (kids.step())
            EXPECT_EQ(static_cast<std::size_t>(kids.int64(1)), want.children[kids.text(0)]) << kids.text(0);
    }
}

TEST(TreeDbCorpus, EncodingsDecodeToTheSameNames) {
    core::TempDir dir("tree-db-corpus");
    fs::path utf8 = testsupport::testdata_file("gedcom/torture/555SAMPLE.GED");
    fs::path le = testsupport::testdata_file("gedcom/torture/555SAMPLE16LE.GED");
    fs::path ansel = testsupport::testdata_file("gedcom/torture/TGC55C.ged");
    fs::path nobom_sample = testsupport::testdata_file("gedcom/encoding/utf16le_nobom.ged");
    // Missing test data skips the test without failing.
    if (utf8.empty() || le.empty() || ansel.empty() || nobom_sample.empty()) return;

    auto names = [](const std::string& db) {
        std::vector<std::string> out;
        sqlite::Connection c(db);
        // Ordering by id compares names in import order, not just as a set.
        sqlite::Statement st = c.prepare("SELECT name_display FROM individual_name ORDER BY id");
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    import_gedcom(utf8, dir.file("utf8.sqlite3"));
    // The little-endian twin without its byte-order mark reads like the UTF-8 original.
    std::string bytes = core::read_file(le);
    // The little-endian sample begins with the two-byte mark FF FE. Writing everything after it
    // makes the importer recognise UTF-16LE from the content alone.
    ASSERT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    const fs::path nobom = dir.path() / "nobom.ged";
    {
        // Binary mode keeps the bytes exactly as read.
        std::ofstream out(nobom, std::ios::binary);
        out << bytes.substr(2);
    }
    import_gedcom(nobom, dir.file("nobom.sqlite3"));
    EXPECT_EQ(names(dir.file("nobom.sqlite3")), names(dir.file("utf8.sqlite3")));
    EXPECT_FALSE(names(dir.file("utf8.sqlite3")).empty());
    // The sample without a mark holds no records: reported, not an empty tree.
    EXPECT_THROW(import_gedcom(nobom_sample, dir.file("empty.sqlite3")), TreeDbError);

    // ANSEL with lone carriage returns: accents written before their letters come out composed.
    const std::string db = dir.file("ansel.sqlite3");
    import_gedcom(ansel, db);
    sqlite::Connection c(db);
    const std::string all_notes =
        c.query_text("SELECT group_concat(note_text, '|') FROM note_record").value_or("");
    // In ANSEL the combining mark comes before its letter. The check expects precomposed forms
    // where Unicode has them (Á, Ć, À) and a combining mark after B where it does not.
    EXPECT_NE(all_notes.find("\u00C1B\u0301\u0106"), std::string::npos);  // acute over A, B, C
    EXPECT_NE(all_notes.find("\u00C0B\u0300"), std::string::npos);        // grave over A, B
    EXPECT_TRUE(core::utf8::is_valid(all_notes));
}

// ---------------------------------------------------------------- family data

// The family data text as the parsed file gives it, written here independently of the database:
// names, lifespans, events, parents (through the families that list the person as a child, in
// file order), spouses, marriages, children and notes straight from the GEDCOM lines.
class ParsedFamilyData {
  public:
    // Indexes each family, in file order, under each distinct child that resolves to an individual
    // (families the person was born into) and under its first HUSB and first WIFE when each
    // resolves to an individual (families the person married into).
    explicit ParsedFamilyData(const GedcomTree& tree) : tree_(tree) {
        for (std::size_t i = 0; i < tree.record_count(); ++i) {
            Element r = tree.record(i);
            if (!r.is_family()) continue;
            std::vector<std::string> seen;
            for (Element c : r.children()) {
                if (c.tag() != "CHIL") continue;
                Element kid = tree.find(c.value());
                if (!kid.is_individual()) continue;
                std::string p = trimmed(kid.pointer());
                // A child listed twice in one family would otherwise repeat that family's parents
                // in the ancestor section.
                if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
                seen.push_back(p);
                parent_families_[p].push_back(r);
            }
            for (const char* role : {"HUSB", "WIFE"}) {
                Element m = r.first_child(role);
                if (m && tree.find(m.value()).is_individual())
                    own_families_[trimmed(tree.find(m.value()).pointer())].push_back(r);
            }
        }
    }

    // Builds the focus person's block, events, ancestors to up generations, and each own family
    // with its spouse, marriage and children, then up to ten notes. Children get their events only
    // when down is at least 1; grandchildren are never listed.
    std::string text(Element person, int up, int down) {
        // The object is reused for each person, so the previous person's lines are dropped first.
        lines_.clear();
        add("=== FOCUS PERSON: " + name(person) + " ===");
        std::string sex = trimmed(person.sex());
        if (!sex.empty()) add("Sex: " + sex);
        events(person, "");
        add("");
        add("=== ANCESTORS ===");
        ancestors(person, 1, up, "");
        add("");
        add("=== SPOUSES & CHILDREN ===");
        std::string me = trimmed(person.pointer());
        for (Element fam : own_families_[me]) {
            Element h = member(fam, "HUSB"), w = member(fam, "WIFE");
            // When the focus person is the husband the spouse is the wife, and otherwise the
            // husband. If the chosen side is missing, no spouse line is written.
            Element spouse = h.valid() && trimmed(h.pointer()) == me ? w : h;
            if (spouse.valid()) describe(spouse, "Spouse", "", true);
            if (Element marr = fam.first_child("MARR")) {
                std::string date = child(marr, "DATE"), place = child(marr, "PLAC");
                if (!date.empty() || !place.empty()) {
                    std::string line = "  Marriage: " + date + (place.empty() ? "" : " at " + place);
                    while (line.back() == ' ') line.pop_back();
                    add(line);
                }
            }
            std::vector<std::string> seen;
            for (Element c : fam.children()) {
                if (c.tag() != "CHIL") continue;
                Element kid = tree_.find(c.value());
                if (!kid.is_individual()) continue;
                std::string p = trimmed(kid.pointer());
                if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
                seen.push_back(p);
                // Children are listed in CHIL order, deduplicated as in the constructor.
                describe(kid, "  Child", "", down >= 1);
            }
        }
        std::vector<std::string> notes;
        for (Element c : person.children()) {
            if (c.tag() != "NOTE") continue;
            std::string v = trimmed(c.value());
            std::string note;
            // A value of the form @X@ is a pointer to a note record, whose text is joined; any
            // other value is an inline note with its continuations.
            if (v.size() > 2 && v.front() == '@' && v.back() == '@') {
                Element rec = tree_.find(v);
                if (rec) note = joined(rec);
            } else {
                note = joined(c);
            }
            if (!trimmed(note).empty()) notes.push_back(note);
        }
        if (!notes.empty()) {
            add("");
            add("=== NOTES ON FOCUS PERSON ===");
            // At most ten notes are written, each cut to 1500 by the UTF-8 helper.
            for (std::size_t i = 0; i < notes.size() && i < 10; ++i)
                add("- " + core::utf8::cut(notes[i], 1500));
        }
        return core::utf8::join(lines_, "\n");
    }

  private:
    void add(std::string s) { lines_.push_back(std::move(s)); }

    // Returns an invalid Element when the role tag is missing or its pointer does not resolve to
    // an individual.
    Element member(Element fam, const char* tag) {
        Element m = fam.first_child(tag);
        if (!m) return {};
        Element p = tree_.find(m.value());
        return p.is_individual() ? p : Element();
    }

    // CONT starts a new line and CONC continues the same line; only direct children are read, and
    // the result is trimmed.
    static std::string joined(Element e) {
        std::string out(e.value());
        for (Element c : e.children()) {
            if (c.tag() == "CONT") out += "\n" + std::string(c.value());
            if (c.tag() == "CONC") out += std::string(c.value());
        }
        return trimmed(out);
    }
    static std::string child(Element e, const char* tag) {
        Element c = e.first_child(tag);
        return c ? joined(c) : std::string();
    }

    // Uses the first NAME. Text before, between and after the slashes is joined with single
    // spaces, skipping empty parts, so "Ada /Ash/" gives "Ada Ash". Parts that are all empty fall
    // back to the raw value. An empty value uses GIVN and SURN, and with nothing at all the result
    // is "(unnamed)".
    static std::string name(Element person) {
        Element n = person.first_child("NAME");
        if (!n) return "(unnamed)";
        std::string raw = trimmed(n.value());
        std::string display;
        std::size_t a = raw.find('/');
        if (a == std::string::npos) {
            display = raw;
        } else {
            std::size_t b = raw.find('/', a + 1);
            std::vector<std::string> parts = {
                trimmed(raw.substr(0, a)),
                trimmed(raw.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1)),
                b == std::string::npos ? "" : trimmed(raw.substr(b + 1))};
            for (const auto& p : parts) {
                if (p.empty()) continue;
                display += (display.empty() ? "" : " ") + p;
            }
            if (display.empty()) display = raw;
        }
        if (raw.empty()) display = trimmed(child(n, "GIVN") + " " + child(n, "SURN"));
        return display.empty() ? "(unnamed)" : display;
    }

    // Returns the first run of exactly four digits in the first such event's DATE: "ABT 12 MAR
    // 1850" skips "12" and gives "1850", and a run of five digits is skipped whole.
    static std::string year(Element person, const char* tag) {
        Element e = person.first_child(tag);
        if (!e) return "";
        std::string date = child(e, "DATE");
        for (std::size_t i = 0; i < date.size();) {
            std::size_t j = i;
            while (j < date.size() && std::isdigit(static_cast<unsigned char>(date[j]))) ++j;
            if (j - i == 4) return date.substr(i, 4);
            // Jumps past a digit run, or moves one character when none started here, so the loop
            // always advances.
            i = j == i ? i + 1 : j;
        }
        return "";
    }

    // Writes "role: name (birth–death)" with an en dash, leaving the parentheses out only when
    // both years are empty, for example "Father: Ben Ash (1820–)".
    void describe(Element p, const std::string& role, const std::string& indent, bool with_events) {
        std::string b = year(p, "BIRT"), d = year(p, "DEAT");
        std::string line = indent + role + ": " + name(p);
        if (!b.empty() || !d.empty()) line += " (" + b + "\u2013" + d + ")";
        add(line);
        if (with_events) events(p, indent + "  ");
    }

    // Lists the person's event tags in record order, skipping ordinance tags, as "- TAG (type)
    // value on date at place", where each part appears only when it is not empty.
    void events(Element p, const std::string& indent) {
        for (Element e : p.children()) {
            std::string_view tag = e.tag();
            if (std::find(std::begin(PERSON_EVENT_TAGS), std::end(PERSON_EVENT_TAGS), tag) ==
                std::end(PERSON_EVENT_TAGS))
                continue;
            if (is_ordinance_tag(tag)) continue;
            std::string line = indent + "- " + std::string(tag);
            std::string type = child(e, "TYPE"), value = joined(e), date = child(e, "DATE"),
                        place = child(e, "PLAC");
            if (!type.empty()) line += " (" + type + ")";
            if (!value.empty()) line += " " + value;
            if (!date.empty()) line += " on " + date;
            if (!place.empty()) line += " at " + place;
            add(line);
        }
    }

    // Walks depth-first, finishing the father's whole line before the mother. Each generation is
    // indented two more spaces, and roles build up as "Father's Mother". With up 3 this lists
    // parents, grandparents and great-grandparents, then stops.
    void ancestors(Element p, int depth, int up, const std::string& path) {
        if (depth > up) return;
        for (Element fam : parent_families_[trimmed(p.pointer())]) {
            for (auto [tag, role] : {std::pair{"HUSB", "Father"}, std::pair{"WIFE", "Mother"}}) {
                Element parent = member(fam, tag);
                if (!parent.valid()) continue;
                std::string full = path.empty() ? std::string(role) : path + "'s " + role;
                describe(parent, full, std::string(static_cast<std::size_t>(2 * depth), ' '), true);
                ancestors(parent, depth + 1, up, full);
            }
        }
    }

    const GedcomTree& tree_;
    // Both maps are keyed by trimmed pointer. Reads through operator[] add empty entries for
    // people with no families.
    std::map<std::string, std::vector<Element>> parent_families_, own_families_;
    std::vector<std::string> lines_;
};

TEST(TreeDbCorpus, FamilyDataFromTheDatabaseSaysWhatTheFileSays) {
    struct Case {
        const char* file;
        int up, down;
    };
    // royal92 uses descendants 0, so children are listed without their events, and 4 generations
    // up to exercise deep pedigrees.
    const Case cases[] = {
        {"gedcom/samples/bronte.ged", 3, 2},
        {"gedcom/samples/kennedy.ged", 3, 2},
        {"gedcom/samples/royal92.ged", 4, 0},
    };
    core::TempDir dir("tree-db-corpus");
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.file);
        fs::path file = testsupport::testdata_file(cs.file);
        if (file.empty()) return;
        const std::string db = dir.file(file.stem().string() + ".sqlite3");
        import_gedcom(file, db);
        auto tree = gedcom_helper::load_gedcom(file);
        ParsedFamilyData expected(*tree);
        // Maps each xref to the database id that build_family_data takes.
        std::map<std::string, std::int64_t> ids;
        {
            sqlite::Connection c(db);
            sqlite::Statement st = c.prepare("SELECT xref_id, id FROM individual");
            while (st.step()) ids[st.text(0)] = st.int64(1);
        }
        std::size_t compared = 0, with_parents = 0;
        // The first few hundred people of each file (royal92's deep pedigrees among them).
        for (std::size_t i = 0; i < tree->record_count() && compared < 400; ++i) {
            Element r = tree->record(i);
            if (!r.is_individual()) continue;
            const std::string want = expected.text(r, cs.up, cs.down);
            // The database-built text must equal the independent rendering exactly; ASSERT stops
            // at the first person who differs.
            FamilyData got = build_family_data(db, ids.at(trimmed(r.pointer())), cs.up, cs.down);
            ASSERT_EQ(got.comprehensive_data, want) << r.pointer();
            if (want.find("  Father: ") != std::string::npos) ++with_parents;
            ++compared;
        }
        EXPECT_GT(compared, 0u);
        // At least one person had a parent line at depth 1, so the ancestor walk was actually
        // compared and not just empty sections.
        EXPECT_GT(with_parents, 0u);
    }
}

}  // namespace
