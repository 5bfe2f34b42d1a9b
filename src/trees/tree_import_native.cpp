// trees/tree_import_native.cpp — converting the normalised tree of the native readers
// (RootsMagic, Legacy Family Tree) into a tree database, and choosing the path by extension.
#include <unordered_map>

#include "core/utf8.h"
#include "trees/tree_db_internal.h"
#include "trees/tree_readers.h"

namespace genealogy_db::detail {

namespace {

// Maps both an absent text and an empty one to nullopt, so the writer gets no value rather than an
// empty string for that column; the view points into the reader's string and lives only as long as
// the tree does.
std::optional<std::string_view> opt(const tree_readers::OptText& t) {
    if (!t || t->empty()) return std::nullopt;
    return std::string_view(*t);
}

// Writes each event under one owner, either an individual ("INDI") or a family ("FAM"). An event
// without a tag is stored under the generic "EVEN". Its date goes through non_empty, like the
// other plain text fields in this file, while the optional texts go through opt.
void write_events(TreeWriter& w, std::string_view owner_type, std::int64_t owner_id,
                  const std::vector<tree_readers::TreeEvent>& events) {
    for (const auto& ev : events) {
        TreeWriter::Event e;
        e.tag = ev.tag.empty() ? std::string_view("EVEN") : std::string_view(ev.tag);
        e.descriptor = opt(ev.descriptor);
        e.value = opt(ev.value);
        e.date = non_empty(ev.date);
        e.place = opt(ev.place);
        e.cause = opt(ev.cause);
        w.event(owner_type, owner_id, e);
    }
}

}  // namespace

// Reads the whole file before touching the target, rejects a file with neither people nor
// families, and copies the reader's problems. It then fills the database inside a single
// build_database callback, and progress reports carry the stage name with done and total counts
// (0, 0 when there are none).
ImportStats convert_native(const std::filesystem::path& tree_path, const std::string& target,
                           const ImportOptions& options) {
    if (options.progress) options.progress({"Reading", 0, 0});
    tree_readers::NormalisedTree tree = tree_readers::read_tree_file(tree_path);
    // This is thrown before build_database is called, so this function writes nothing to target
    // for an empty file.
    if (tree.people.empty() && tree.families.empty())
        throw TreeDbError("No people or families were found in this file, so there is nothing to import.");
    ImportStats stats;
    for (const auto& p : tree.problems) {
        // The problem list is capped at MAX_PROBLEMS entries; later problems are dropped without
        // being counted.
        if (stats.problems.size() >= MAX_PROBLEMS) break;
        stats.problems.push_back(p);
    }
    // Without a given name the session is named after the file's stem, e.g. "smith.rmtree" gives
    // "smith".
    const std::string name = options.name.empty() ? tree_path.stem().string() : options.name;
    const std::string file_name = tree.source_file.empty() ? tree_path.filename().string() : tree.source_file;
    build_database(target, [&](sqlite::Connection& conn) {
        TreeWriter w(conn);
        w.session(name, file_name);
        // These map the reader's person and family numbers to the new database row ids. Families
        // need them to find their partners and children, and media links need them to find their
        // owners.
        std::unordered_map<std::int64_t, std::int64_t> people, families;
        std::size_t done = 0;
        for (const auto& p : tree.people) {
            // Reports at every 5000th person and at the last one, e.g. 12000 people give 5000,
            // 10000 and 12000. The count is taken before the duplicate check, so skipped
            // duplicates advance it too.
            if (options.progress && (++done % 5000 == 0 || done == tree.people.size()))
                options.progress({"People", done, tree.people.size()});
            // The pointer is built from the reader's number, e.g. pid 17 gives "@I17@".
            const std::string xref = "@I" + std::to_string(p.pid) + "@";
            // When the same pid appears twice, only the first record is kept and each later one
            // adds to duplicates_skipped.
            if (people.count(p.pid)) {
                ++stats.duplicates_skipped;
                continue;
            }
            std::int64_t id = w.individual(xref, non_empty(p.sex));
            people[p.pid] = id;
            std::vector<tree_readers::TreeName> names = p.names;
            // A person with no names still gets one default name, so that it is written with the
            // "(unnamed)" display text.
            if (names.empty()) names.emplace_back();
            // The first name flagged primary wins. With no flag at all, index 0 becomes the
            // primary name, so exactly one row per person is marked primary.
            std::size_t primary = 0;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i].primary) {
                    primary = i;
                    break;
                }
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                const auto& n = names[i];
                std::string display;
                // Joins the given name and the surname with one space and skips absent or empty
                // parts, e.g. given "Ann" and surname "Lee" give "Ann Lee", and a surname alone
                // gives "Lee".
                for (const auto* part : {&n.given, &n.surname}) {
                    if (!part->has_value() || (*part)->empty()) continue;
                    if (!display.empty()) display += ' ';
                    display += **part;
                }
                if (display.empty()) display = "(unnamed)";
                TreeWriter::Name row;
                row.display = display;
                row.given = opt(n.given);
                row.surname = opt(n.surname);
                row.prefix = opt(n.prefix);
                row.suffix = opt(n.suffix);
                row.nickname = opt(n.nickname);
                row.primary = i == primary;
                w.name(id, row);
            }
            write_events(w, "INDI", id, p.events);
            // The note text is linked directly to the person, with no note record id.
            if (auto note = opt(p.note)) w.note_link("INDI", id, std::nullopt, note);
        }
        for (const auto& f : tree.families) {
            if (families.count(f.fid)) {
                ++stats.duplicates_skipped;
                continue;
            }
            // Maps an optional reader pid to its database id. An absent pid, or one that was never
            // written as a person, gives nullopt, which leaves that partner or child slot empty.
            auto person = [&](std::optional<std::int64_t> pid) -> std::optional<std::int64_t> {
                if (!pid) return std::nullopt;
                auto it = people.find(*pid);
                if (it == people.end()) return std::nullopt;
                return it->second;
            };
            // Families are written after all people, so every partner known to the reader is
            // already in the people map.
            std::int64_t id = w.family("@F" + std::to_string(f.fid) + "@", person(f.husb), person(f.wife));
            families[f.fid] = id;
            std::int64_t order = 0;
            for (const auto& c : f.children) {
                ++order;  // a child who is not a known person still uses up its number
                // For example, children with pids 5, 99 and 7, where 99 is not a known person, are
                // stored with orders 1 and 3.
                if (auto child = person(c.pid)) w.child(id, *child, order);
            }
            write_events(w, "FAM", id, f.events);
            if (auto note = opt(f.note)) w.note_link("FAM", id, std::nullopt, note);
        }
        for (const auto& m : tree.media) {
            std::int64_t id = w.media_record("@M" + std::to_string(m.mid) + "@");
            // When there is no title, the description is used as the title instead.
            auto title = opt(m.title);
            if (!title) title = opt(m.description);
            // A non-empty resolved path becomes the main file. Otherwise the original path is
            // used, and when it is empty non_empty gives no reference at all.
            const bool resolved = m.file_resolved && !m.file_resolved->empty();
            w.media_file(id, resolved ? opt(m.file_resolved) : non_empty(m.file_original), opt(m.format),
                         title);
            // When both paths exist, the original is kept as a second file titled "original path".
            // read_media in tree_query.cpp picks that title out into MediaItem::original_path.
            if (resolved && !m.file_original.empty())
                w.media_file(id, std::string_view(m.file_original), opt(m.format),
                             std::string_view("original path"));
            for (const auto& link : m.links) {
                // A link whose owner type is "FAM" is looked up among families, and every other
                // owner type among people.
                const auto& map = link.owner_type == "FAM" ? families : people;
                auto it = map.find(link.owner_id);
                if (it == map.end()) {
                    // A link to an owner that was not imported is counted and skipped rather than
                    // stored.
                    ++stats.dangling_links;
                    continue;
                }
                w.media_link(link.owner_type, it->second, id, std::nullopt, std::nullopt, title);
            }
        }
        // The writer is finished before the import keys and statistics are read from the
        // connection.
        w.finish();
        if (options.progress) options.progress({"Indexing", 0, 0});
        write_import_keys(conn, tree_path, true);
        // Only the TreeStats base is overwritten, so duplicates_skipped, dangling_links and
        // problems gathered above survive.
        static_cast<TreeStats&>(stats) = get_stats(conn);
    });
    return stats;
}

// Chooses the reader by extension, case-insensitively: "family.GED" goes to the GEDCOM converter,
// and any other extension, including none, goes to the native readers.
ImportStats convert_any(const std::filesystem::path& tree_path, const std::string& target,
                        const ImportOptions& options) {
    if (core::utf8::ascii_lower(tree_path.extension().string()) == ".ged")
        return convert_gedcom(tree_path, target, options);
    return convert_native(tree_path, target, options);
}

}  // namespace genealogy_db::detail
