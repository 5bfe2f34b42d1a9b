// trees/tree_import_gedcom.cpp — converting a GEDCOM file into a tree database, through the
// GEDCOM module's line parser and repairs.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/fs.h"
#include "core/utf8.h"
#include "gedcom/loader.h"
#include "gedcom/tree.h"
#include "trees/gedcom_text.h"
#include "trees/tree_db_internal.h"

namespace genealogy_db::detail {

namespace {

using gedcom_helper::Element;
using gedcom_helper::GedcomTree;

// Progress is reported every 5,000 records of a stage and once more on its last record. For 12,000
// people, "People" fires at 5,000, 10,000 and 12,000.
constexpr std::size_t PROGRESS_STEP = 5000;

// A linear search for the tag in any range with begin and end, such as a plain array of tag names.
// The event tag lists are short, so a scan per child line costs little.
bool in(std::string_view tag, const auto& list) {
    return std::find(std::begin(list), std::end(list), tag) != std::end(list);
}

// A value counts as a pointer only if it has at least three characters and starts and ends with
// '@'. "@I1@" qualifies, while "@@" and "@" do not. Callers trim the value before asking.
bool is_pointer(std::string_view v) {
    return v.size() > 2 && v.front() == '@' && v.back() == '@';
}

// A line's value with its CONT (new line) and CONC (joined) continuations, trimmed. Values
// without continuations (nearly all) are returned without copying into a new buffer first.
std::string text_of(Element e) {
    // The first scan only looks for continuations, so the common single-line value takes the early
    // return with no copy.
    bool continued = false;
    for (Element c : e.children()) {
        std::string_view t = c.tag();
        if (t == "CONT" || t == "CONC") {
            continued = true;
            break;
        }
    }
    if (!continued) return std::string(core::utf8::trim(e.value()));
    // CONT adds a newline before its text and CONC adds its text directly; other child tags are
    // ignored. For "Born in" with CONT "the" and CONC "n", the result is "Born in\nthen". Only the
    // joined result is trimmed, so blanks at the start of a continuation are kept.
    std::string out(e.value());
    for (Element c : e.children()) {
        std::string_view t = c.tag();
        if (t == "CONT") {
            out += '\n';
            out += c.value();
        } else if (t == "CONC") {
            out += c.value();
        }
    }
    return std::string(core::utf8::trim(out));
}

// The trimmed value of the first child with this tag (with its continuations), or "".
std::string child_text(Element e, std::string_view tag) {
    // Only the first child with the tag is read; later ones with the same tag are ignored.
    Element c = e.first_child(tag);
    return c ? text_of(c) : std::string();
}

using PointerMap = std::unordered_map<std::string_view, std::int64_t>;

// Maps each record pointer to the database id its row received, one map per record kind, so the
// same pointer may appear in two kinds. The map keys are string_views of the records' pointers,
// not copies. The object holds references to the tree, writer, stats and progress callback, so it
// must not outlive them.
class GedcomConversion {
  public:
    GedcomConversion(const GedcomTree& tree, TreeWriter& w, ImportStats& stats, const ProgressFn& progress)
        : tree_(tree), w_(w), stats_(stats), progress_(progress) {}

    // Rows are created kind by kind so that each lookup finds its target: repositories before
    // sources, people before families. Every record row exists before the second pass writes
    // names, events, children, notes, media and citations.
    void run() {
        // Records by kind, in file order; later records whose pointer is taken are skipped.
        std::vector<Element> indis, fams, sours, notes, repos, objes;
        // Records without a pointer are skipped, as are records whose tag is none of the six
        // kinds.
        for (std::size_t i = 0; i < tree_.record_count(); ++i) {
            Element r = tree_.record(i);
            std::string_view ptr = core::utf8::trim(r.pointer());
            if (ptr.empty()) continue;
            std::string_view tag = r.tag();
            if (tag == "INDI") {
                indis.push_back(r);
            } else if (tag == "FAM") {
                fams.push_back(r);
            } else if (tag == "SOUR") {
                sours.push_back(r);
            } else if (tag == "NOTE") {
                notes.push_back(r);
            } else if (tag == "REPO") {
                repos.push_back(r);
            } else if (tag == "OBJE") {
                objes.push_back(r);
            }
        }
        // Sources, notes or media without any person or family are rejected, because there would
        // be nothing to attach them to.
        if (indis.empty() && fams.empty())
            throw TreeDbError(
                "No people or families were found in this file, so there is nothing to import.");

        // First pass: the records themselves.
        for (Element r : repos) {
            // If the pointer was already taken in this kind, claim counts and reports the repeat
            // and the loop moves on. Otherwise the placeholder 0 that claim stored is overwritten
            // here with the real id.
            if (!claim(r, repos_)) continue;
            repos_[key(r)] = w_.repository(key(r), non_empty(child_text(r, "NAME")));
        }
        for (Element r : notes) {
            if (!claim(r, notes_)) continue;
            std::string text = text_of(r);
            notes_[key(r)] = w_.note_record(key(r), non_empty(text));
        }
        for (Element r : objes) {
            if (!claim(r, media_)) continue;
            // Each FILE line of the record becomes its own file row. A file without its own FORM
            // or TITL takes the record-level one: a record with FORM jpg and a FILE without FORM
            // gives that file "jpg".
            std::int64_t id = w_.media_record(key(r));
            media_[key(r)] = id;
            std::string record_form = child_text(r, "FORM"), record_title = child_text(r, "TITL");
            for (Element f : r.children()) {
                if (f.tag() != "FILE") continue;
                std::string file = text_of(f), form = child_text(f, "FORM"), title = child_text(f, "TITL");
                w_.media_file(id, non_empty(file), non_empty(form.empty() ? record_form : form),
                              non_empty(title.empty() ? record_title : title));
            }
        }
        std::size_t done = 0;
        for (Element r : indis) {
            // The tick comes before the duplicate check, so skipped records still advance the
            // count and the last tick reaches the total.
            tick("People", ++done, indis.size());
            if (!claim(r, people_)) continue;
            std::string sex(core::utf8::trim(r.sex()));
            people_[key(r)] = w_.individual(key(r), non_empty(sex), non_empty(child_text(r, "RESN")),
                                            non_empty(child_text(r, "AFN")), non_empty(child_text(r, "RFN")),
                                            non_empty(child_text(r, "RIN")));
        }
        for (Element r : sours) {
            if (!claim(r, sources_)) continue;
            TreeWriter::Source s;
            std::string auth = child_text(r, "AUTH"), title = child_text(r, "TITL"),
                        abbr = child_text(r, "ABBR"), publ = child_text(r, "PUBL"),
                        refn = child_text(r, "REFN");
            std::string call_number, media_type;
            s.auth = non_empty(auth);
            s.title = non_empty(title);
            s.abbr = non_empty(abbr);
            s.publ = non_empty(publ);
            s.user_ref_number = non_empty(refn);
            // Only the first REPO line is read, and only the first CALN under it. A REPO pointer
            // that is not in the file leaves repo_id empty and is counted as dangling.
            if (Element repo = r.first_child("REPO")) {
                s.repo_id = lookup(repos_, repo.value());
                if (Element caln = repo.first_child("CALN")) {
                    call_number = text_of(caln);
                    media_type = child_text(caln, "MEDI");
                }
            }
            s.call_number = non_empty(call_number);
            s.media_type = non_empty(media_type);
            sources_[key(r)] = w_.source(key(r), s);
        }
        // The counter restarts for each stage, because tick compares it with that stage's own
        // total.
        done = 0;
        for (Element r : fams) {
            tick("Families", ++done, fams.size());
            if (!claim(r, families_)) continue;
            std::optional<std::int64_t> husb, wife;
            // A HUSB or WIFE pointer that is not in the file leaves that spouse empty and adds to
            // the dangling count. An empty value leaves it empty without counting.
            if (Element h = r.first_child("HUSB")) husb = lookup(people_, h.value());
            if (Element wf = r.first_child("WIFE")) wife = lookup(people_, wf.value());
            families_[key(r)] = w_.family(key(r), husb, wife, non_empty(child_text(r, "RESN")));
        }

        // Second pass: what hangs off people and families.
        done = 0;
        for (Element r : indis) {
            tick("Details of people", ++done, indis.size());
            // owns goes by record index, not pointer, so a skipped duplicate is passed over here
            // even though its pointer is in the map.
            if (!owns(r, people_)) continue;
            std::int64_t id = people_[key(r)];
            // Only the first NAME line of a person is written as the primary name.
            bool first_name = true;
            for (Element c : r.children()) {
                std::string_view tag = c.tag();
                if (tag == "NAME") {
                    write_name(id, c, first_name);
                    first_name = false;
                } else if (in(tag, PERSON_EVENT_TAGS)) {
                    write_event("INDI", id, c);
                }
            }
            write_links("INDI", id, r);
        }
        done = 0;
        for (Element r : fams) {
            tick("Details of families", ++done, fams.size());
            if (!owns(r, families_)) continue;
            std::int64_t id = families_[key(r)];
            // Order numbers follow CHIL lines, not written rows. With CHIL lines @I1@, @I9@ (not
            // in the file) and @I2@, I1 gets 1 and I2 gets 3.
            std::int64_t order = 0;
            std::unordered_set<std::int64_t> children;
            for (Element c : r.children()) {
                std::string_view tag = c.tag();
                if (tag == "CHIL") {
                    ++order;  // every line uses up its number, known or not
                    auto child = lookup(people_, c.value());
                    // A child listed twice in the same family is written once, with the order of
                    // its first line.
                    if (child && children.insert(*child).second) w_.child(id, *child, order);
                } else if (in(tag, FAMILY_EVENT_TAGS)) {
                    write_event("FAM", id, c);
                }
            }
            write_links("FAM", id, r);
        }
        // The message gives the total number of failed lookups with thousands separators, so one
        // missing pointer referred to twice counts as two.
        if (dangling_ > 0)
            problem(core::utf8::with_thousands(static_cast<long long>(dangling_)) +
                    " links pointed to records that are not in the file; they were left out.");
        stats_.dangling_links = static_cast<std::int64_t>(dangling_);
    }

  private:
    static std::string_view key(Element r) { return core::utf8::trim(r.pointer()); }

    // True when the record's pointer is free in its kind; a repeat is counted and reported.
    bool claim(Element r, PointerMap& map) {
        // The 0 is a placeholder that the caller replaces with the real id. The record index goes
        // into claimed_ so the second pass handles only the record that was kept.
        auto [it, fresh] = map.emplace(key(r), 0);
        if (fresh) {
            claimed_.insert(r.index());
            return true;
        }
        ++stats_.duplicates_skipped;
        problem("A second " + std::string(r.tag()) + " record uses the pointer " + std::string(key(r)) +
                "; it was skipped and the first one kept.");
        return false;
    }
    bool owns(Element r, const PointerMap&) const { return claimed_.count(r.index()) > 0; }

    // An empty value is treated as no link and is not counted. A non-empty value with no entry in
    // the map counts as dangling each time it is looked up.
    std::optional<std::int64_t> lookup(const PointerMap& map, std::string_view value) {
        std::string_view v = core::utf8::trim(value);
        if (v.empty()) return std::nullopt;
        auto it = map.find(v);
        if (it != map.end()) return it->second;
        ++dangling_;
        return std::nullopt;
    }

    // At most MAX_PROBLEMS messages are kept; later ones are dropped, while the counters in stats
    // still grow.
    void problem(std::string text) {
        if (stats_.problems.size() < MAX_PROBLEMS) stats_.problems.push_back(std::move(text));
    }

    void tick(std::string_view stage, std::size_t done, std::size_t total) {
        if (progress_ && (done % PROGRESS_STEP == 0 || done == total)) progress_({stage, done, total});
    }

    // The text is split at the first two slashes. "John /Smith/ Jr" gives given "John", surname
    // "Smith", suffix "Jr" and display "John Smith Jr". "John /Smith" without a closing slash
    // gives surname "Smith" and no suffix. Text without any slash is both the given name and the
    // display.
    void write_name(std::int64_t ind_id, Element line, bool primary) {
        const std::string raw(core::utf8::trim(line.value()));
        std::string given, surname, suffix, display;
        std::size_t a = raw.find('/');
        if (a == std::string::npos) {
            given = raw;
            display = raw;
        } else {
            std::size_t b = raw.find('/', a + 1);
            given = core::utf8::trim(std::string_view(raw).substr(0, a));
            surname = core::utf8::trim(
                std::string_view(raw).substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
            if (b != std::string::npos) suffix = core::utf8::trim(std::string_view(raw).substr(b + 1));
            for (const std::string* part : {&given, &surname, &suffix}) {
                if (part->empty()) continue;
                if (!display.empty()) display += ' ';
                display += *part;
            }
            // When every part is empty, as in "//", the display falls back to the raw text.
            if (display.empty()) display = raw;
        }
        // A NAME line without text but with its parts below it (some exporters write only those).
        std::string givn, surn;
        // With an empty NAME value, the GIVN and SURN children supply given name and surname. The
        // display is their trimmed join, so GIVN "Mary" alone displays as "Mary".
        if (raw.empty()) {
            givn = child_text(line, "GIVN");
            surn = child_text(line, "SURN");
            given = givn;
            surname = surn;
            display = core::utf8::trimmed(givn + " " + surn);
        }
        std::string type = child_text(line, "TYPE"), nick = child_text(line, "NICK"),
                    npfx = child_text(line, "NPFX"), spfx = child_text(line, "SPFX");
        // NSFX is used only when the slashes gave no suffix, so a suffix after the surname wins.
        if (suffix.empty()) suffix = child_text(line, "NSFX");
        TreeWriter::Name n;
        n.name_type = non_empty(type);
        n.display = non_empty(display);
        n.given = non_empty(given);
        n.surname = non_empty(surname);
        n.prefix = non_empty(npfx);
        n.suffix = non_empty(suffix);
        n.nickname = non_empty(nick);
        n.surname_prefix = non_empty(spfx);
        n.primary = primary;
        w_.name(ind_id, n);
    }

    // The line's own value, with continuations, is stored apart from its TYPE, which becomes the
    // descriptor.
    void write_event(std::string_view owner_type, std::int64_t owner_id, Element line) {
        std::string value = text_of(line), type = child_text(line, "TYPE"), date = child_text(line, "DATE"),
                    place = child_text(line, "PLAC"), temple = child_text(line, "TEMP"),
                    age = child_text(line, "AGE"), cause = child_text(line, "CAUS"),
                    agency = child_text(line, "AGNC"), resn = child_text(line, "RESN");
        TreeWriter::Event e;
        e.tag = line.tag();
        e.value = non_empty(value);
        e.descriptor = non_empty(type);
        e.date = non_empty(date);
        e.place = non_empty(place);
        e.temple = non_empty(temple);
        e.age = non_empty(age);
        e.cause = non_empty(cause);
        e.agency = non_empty(agency);
        e.restriction = non_empty(resn);
        std::string which;
        // For adoptions, the family comes from the first FAMC child and which parent from that
        // FAMC's own ADOP child. Families all exist by the second pass, so only pointers missing
        // from the file fail.
        if (line.tag() == "ADOP") {
            if (Element famc = line.first_child("FAMC")) {
                e.adoption_fam_id = lookup(families_, famc.value());
                which = child_text(famc, "ADOP");
                e.adoption_which_parent = non_empty(which);
            }
        }
        w_.event(owner_type, owner_id, e);
    }

    // Citations anywhere below the record (under its events, names, attributes ...), owned by the
    // record; notes and media on the record's own lines.
    void write_links(std::string_view owner_type, std::int64_t owner_id, Element record) {
        // Citations are gathered from the whole subtree, while NOTE and OBJE are read only from
        // the record's direct lines.
        write_citations(owner_type, owner_id, record);
        for (Element c : record.children()) {
            std::string_view tag = c.tag();
            if (tag == "NOTE") {
                std::string_view v = core::utf8::trim(c.value());
                // A pointer goes through the note map and counts as dangling if it is unknown. Any
                // other value is inline note text, and empty inline notes are skipped.
                if (is_pointer(v)) {
                    w_.note_link(owner_type, owner_id, lookup(notes_, v), std::nullopt);
                } else {
                    std::string text = text_of(c);
                    if (!text.empty()) w_.note_link(owner_type, owner_id, std::nullopt, text);
                }
            } else if (tag == "OBJE") {
                std::string_view v = core::utf8::trim(c.value());
                if (is_pointer(v)) {
                    w_.media_link(owner_type, owner_id, lookup(media_, v), std::nullopt, std::nullopt,
                                  std::nullopt);
                } else {
                    // An inline object takes its path from the first FILE child. FORM and TITL are
                    // taken from the OBJE line first and from that FILE otherwise.
                    Element file = c.first_child("FILE");
                    std::string path = file ? text_of(file) : std::string();
                    std::string form = child_text(c, "FORM"), title = child_text(c, "TITL");
                    if (file && form.empty()) form = child_text(file, "FORM");
                    if (file && title.empty()) title = child_text(file, "TITL");
                    w_.media_link(owner_type, owner_id, std::nullopt, non_empty(path), non_empty(form),
                                  non_empty(title));
                }
            }
        }
    }

    // Recurses into every child except SOUR lines, so citations under events, names or deeper
    // lines all reach the owner. Lines below a SOUR are not searched further.
    void write_citations(std::string_view owner_type, std::int64_t owner_id, Element line) {
        for (Element c : line.children()) {
            if (c.tag() != "SOUR") {
                write_citations(owner_type, owner_id, c);
                continue;
            }
            std::string_view v = core::utf8::trim(c.value());
            if (!is_pointer(v)) continue;  // an inline source text names no source record
            auto source = lookup(sources_, v);
            // A pointer to a source not in the file has already been counted as dangling and
            // writes no citation.
            if (!source) continue;
            std::string page = child_text(c, "PAGE"), quality = child_text(c, "QUAY");
            std::string date;
            // A DATE under DATA is preferred; a DATE directly under the citation is used only when
            // DATA gives none.
            if (Element data = c.first_child("DATA")) date = child_text(data, "DATE");
            if (date.empty()) date = child_text(c, "DATE");
            w_.citation(owner_type, owner_id, *source, non_empty(page), non_empty(quality), non_empty(date));
        }
    }

    const GedcomTree& tree_;
    TreeWriter& w_;
    ImportStats& stats_;
    const ProgressFn& progress_;
    PointerMap people_, families_, sources_, notes_, repos_, media_;
    // Holds the indexes of the records that won their pointer; these are the only records owns
    // accepts in the second pass.
    std::unordered_set<std::uint32_t> claimed_;
    // Counts every lookup miss across both passes; run copies it into the stats at the end.
    std::size_t dangling_ = 0;
};

// Reads and parses the file: strictly first; a file that breaks the line grammar goes through the
// GEDCOM module's repairs (lines without level or tag become continuations, missing blanks after
// tags, illegal level jumps) and is then parsed leniently, so nothing readable is lost. The text is
// decoded again for the repairs rather than kept twice in memory for the rare damaged file.
std::shared_ptr<const GedcomTree> parse_file(const std::filesystem::path& path) {
    // A format or decoding error in the strict parse is swallowed, and the file is read and
    // decoded again for the repair path. Any other exception from the first attempt propagates.
    // Each repair works on the output of the previous one.
    try {
        return GedcomTree::parse(read_gedcom_as_utf8(core::read_file(path)),
                                 gedcom_helper::ParseMode::STRICT);
    } catch (const gedcom_helper::GedcomFormatViolation&) {
    } catch (const gedcom_helper::GedcomDecodingError&) {
    }
    std::string text = gedcom_helper::normalise_lines(read_gedcom_as_utf8(core::read_file(path)));
    text = gedcom_helper::repair_missing_space(text);
    text = gedcom_helper::repair_missing_level(text);
    text = gedcom_helper::repair_level_jumps(text);
    return GedcomTree::parse(std::move(text), gedcom_helper::ParseMode::LENIENT);
}

}  // namespace

ImportStats convert_gedcom(const std::filesystem::path& gedcom_path, const std::string& target,
                           const ImportOptions& options) {
    std::error_code ec;
    // The error_code overload reports an unreadable path as false instead of throwing, so it gets
    // the same not-found message.
    if (!std::filesystem::is_regular_file(gedcom_path, ec))
        throw TreeDbError("The file " + gedcom_path.string() + " could not be found.");
    if (options.progress) options.progress({"Reading", 0, 0});
    std::shared_ptr<const GedcomTree> tree;
    // A TreeDbError passes through unchanged. Any other exception is wrapped in a TreeDbError
    // naming the file, with the original nested inside it.
    try {
        tree = parse_file(gedcom_path);
    } catch (const TreeDbError&) {
        throw;
    } catch (const std::exception& e) {
        std::throw_with_nested(
            TreeDbError("Couldn't read " + gedcom_path.filename().string() + ": " + e.what()));
    }
    ImportStats stats;
    // Without a chosen name, the tree is named after the file stem: "family.ged" gives "family".
    const std::string name = options.name.empty() ? gedcom_path.stem().string() : options.name;
    // Steps run in order on one connection: the session row, the conversion, finish, then the
    // import keys and the final counts.
    build_database(target, [&](sqlite::Connection& conn) {
        TreeWriter writer(conn);
        writer.session(name, gedcom_path.filename().string());
        GedcomConversion(*tree, writer, stats, options.progress).run();
        writer.finish();
        if (options.progress) options.progress({"Indexing", 0, 0});
        write_import_keys(conn, gedcom_path, false);
        // Only the TreeStats part of stats is assigned, so the skip, problem and dangling counts
        // set during conversion stay as they are.
        static_cast<TreeStats&>(stats) = get_stats(conn);
    });
    return stats;
}

}  // namespace genealogy_db::detail
