// trees/rootsmagic_reader.cpp — RootsMagic files (.rmtree, .rmgc) into the normalised tree.
//
// The file is another program's SQLite database: it is opened read-only and never changed. Its
// tables declare a collation named RMNOCASE that only RootsMagic provides; a stand-in that compares
// lower-cased text lets SQLite prepare statements over them.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/utf8.h"
#include "sqlite/db.h"
#include "trees/tree_readers.h"
#include "trees/tree_text.h"

namespace tree_readers {

namespace {

// Reads a RootsMagic SQLite file into a NormalisedTree one table at a time, in a fixed order:
// places and fact types become lookup maps, then people, names, families, children, events, media
// and media links are read. Each pass that creates records also maps the file's id to the record's
// index in the output vector. Later passes attach their rows through those maps and drop rows
// whose owner was never loaded. Database errors are rethrown as a TreeReadError that names the
// file and keeps the original error nested.
int rmnocase_compare(void*, int a_len, const void* a, int b_len, const void* b) {
    std::string x =
        core::utf8::lower(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(a_len)));
    std::string y =
        core::utf8::lower(std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(b_len)));
    int c = x.compare(y);
    // std::string::compare may return any negative or positive value; a collation only needs the
    // sign, so it is folded to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

OptText text_at(const sqlite::Statement& st, int col) {
    // Only a NULL column gives none; any other text goes through detail::clean.
    if (st.is_null(col)) return std::nullopt;
    return detail::clean(st.text(col));
}

}  // namespace

NormalisedTree read_rootsmagic(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    std::error_code ec;
    // The error_code overload doesn't throw, so a missing path or a directory both end in this
    // "not found" error, which is thrown outside the try and so is not wrapped.
    if (!std::filesystem::is_regular_file(path, ec))
        throw TreeReadError("File " + path.string() + " not found");
    NormalisedTree out;
    out.source_file = file;
    try {
        sqlite::Connection db(path.string(), sqlite::READ_ONLY);
        // This must run before the first prepare, because SQLite refuses to prepare statements
        // that use a collation the connection doesn't know.
        sqlite3_create_collation_v2(db.raw(), "RMNOCASE", SQLITE_UTF8, nullptr, rmnocase_compare, nullptr);

        // Places with a NULL name are left out, so events pointing at them get no place; if a
        // PlaceID repeats, the last name read wins.
        std::unordered_map<std::int64_t, std::string> places;
        {
            auto st = db.prepare("SELECT PlaceID, Name FROM PlaceTable");
            while (st.step())
                if (auto n = text_at(st, 1)) places[st.int64(0)] = *n;
        }
        struct FactType {
            std::string tag;
            OptText name;
        };
        std::unordered_map<std::int64_t, FactType> fact_types;
        {
            // A NULL GedcomTag becomes "EVEN", so every loaded fact type has a tag; its Name,
            // possibly none, becomes the event descriptor.
            auto st = db.prepare("SELECT FactTypeID, Name, GedcomTag FROM FactTypeTable");
            while (st.step()) fact_types[st.int64(0)] = {text_at(st, 2).value_or("EVEN"), text_at(st, 1)};
        }
        std::unordered_map<std::int64_t, std::size_t> person_at;
        {
            // Sorting by PersonID fixes the order of out.people, and person_at lets every later
            // table reach a person by id.
            auto st = db.prepare("SELECT PersonID, Sex, Note FROM PersonTable ORDER BY PersonID");
            while (st.step()) {
                TreePerson p;
                p.pid = st.int64(0);
                std::int64_t sex = st.is_null(1) ? -1 : st.int64(1);
                // Only codes 0 and 1 are mapped; NULL (read as -1), 2 or any other code gives "U".
                p.sex = sex == 0 ? "M" : sex == 1 ? "F" : "U";
                p.note = text_at(st, 2);
                person_at[p.pid] = out.people.size();
                out.people.push_back(std::move(p));
            }
        }
        {
            // Each person's names keep the file's NameID order, and names whose owner isn't in
            // PersonTable are skipped.
            auto st = db.prepare(
                "SELECT OwnerID, Surname, Given, Prefix, Suffix, Nickname, IsPrimary FROM NameTable ORDER BY "
                "OwnerID, NameID");
            while (st.step()) {
                auto it = person_at.find(st.int64(0));
                if (it == person_at.end()) continue;
                TreeName n;
                n.surname = text_at(st, 1);
                n.given = text_at(st, 2);
                n.prefix = text_at(st, 3);
                n.suffix = text_at(st, 4);
                n.nickname = text_at(st, 5);
                n.primary = !st.is_null(6) && st.int64(6) != 0;
                out.people[it->second].names.push_back(std::move(n));
            }
        }
        std::unordered_map<std::int64_t, std::size_t> family_at;
        // NULL, 0 or an id absent from PersonTable all give none, so a family whose FatherID is 0
        // has no husband.
        auto known_person = [&](const sqlite::Statement& st, int col) -> std::optional<std::int64_t> {
            if (st.is_null(col)) return std::nullopt;
            std::int64_t id = st.int64(col);
            if (id == 0 || !person_at.count(id)) return std::nullopt;
            return id;
        };
        {
            auto st =
                db.prepare("SELECT FamilyID, FatherID, MotherID, Note FROM FamilyTable ORDER BY FamilyID");
            while (st.step()) {
                TreeFamily f;
                f.fid = st.int64(0);
                f.husb = known_person(st, 1);
                f.wife = known_person(st, 2);
                f.note = text_at(st, 3);
                family_at[f.fid] = out.families.size();
                out.families.push_back(std::move(f));
            }
        }
        {
            // Children are grouped by family and ordered by ChildOrder, with ChildID breaking
            // ties.
            auto st = db.prepare(
                "SELECT ChildID, FamilyID, ChildOrder FROM ChildTable ORDER BY FamilyID, ChildOrder, "
                "ChildID");
            while (st.step()) {
                auto fam = family_at.find(st.int64(1));
                // A child row is dropped unless both its family and its person were loaded; a NULL
                // ChildOrder is stored as 0.
                if (fam == family_at.end() || !person_at.count(st.int64(0))) continue;
                out.families[fam->second].children.push_back({st.int64(0), st.is_null(2) ? 0 : st.int64(2)});
            }
        }
        // Which person or family each event belongs to, for media linked to an event.
        std::unordered_map<std::int64_t, MediaLink> event_owner;
        {
            auto st = db.prepare(
                "SELECT EventID, EventType, OwnerType, OwnerID, PlaceID, Date, Details FROM EventTable ORDER "
                "BY EventID");
            while (st.step()) {
                std::int64_t owner_type = st.is_null(2) ? -1 : st.int64(2);
                std::int64_t owner = st.is_null(3) ? 0 : st.int64(3);
                // People and families are fully loaded before this point, so no later push_back
                // can invalidate a pointer into their vectors.
                std::vector<TreeEvent>* events = nullptr;
                // OwnerType 0 means a person and 1 a family; a NULL type, any other type or an
                // unknown owner leaves events null, and the event is skipped.
                if (owner_type == 0) {
                    auto it = person_at.find(owner);
                    if (it != person_at.end()) events = &out.people[it->second].events;
                } else if (owner_type == 1) {
                    auto it = family_at.find(owner);
                    if (it != family_at.end()) events = &out.families[it->second].events;
                }
                if (!events) continue;
                TreeEvent ev;
                // An event whose type isn't in FactTypeTable keeps TreeEvent's default tag and
                // descriptor.
                auto ft = fact_types.find(st.is_null(1) ? -1 : st.int64(1));
                if (ft != fact_types.end()) {
                    ev.tag = ft->second.tag;
                    ev.descriptor = ft->second.name;
                }
                ev.date = rootsmagic_date(st.text(5));
                if (!st.is_null(4)) {
                    auto pl = places.find(st.int64(4));
                    if (pl != places.end()) ev.place = pl->second;
                }
                ev.value = text_at(st, 6);
                events->push_back(std::move(ev));
                // This line is reached only for kept events, so owner_type is 0 or 1 here; media
                // linked to a skipped event later find no owner.
                event_owner[st.int64(0)] = {owner_type == 0 ? "INDI" : "FAM", owner};
            }
        }
        std::unordered_map<std::int64_t, std::size_t> media_at;
        {
            auto st = db.prepare(
                "SELECT MediaID, MediaPath, MediaFile, Caption, Description FROM MultimediaTable ORDER BY "
                "MediaID");
            while (st.step()) {
                TreeMedia m;
                m.mid = st.int64(0);
                std::string hint = core::utf8::trimmed(st.text(1));
                std::string name = core::utf8::trimmed(st.text(2));
                while (!hint.empty() && (hint.back() == '\\' || hint.back() == '/')) hint.pop_back();
                // Trailing separators were stripped, so exactly one backslash joins folder and
                // name: the hint "C:\Pics\" with "a.jpg" gives "C:\Pics\a.jpg", and an empty hint
                // gives just "a.jpg".
                m.file_original = hint.empty() ? name : hint + "\\" + name;
                m.file_resolved = resolve_media_path(path, hint, name);
                std::string ext = extension_of(std::filesystem::path(name));
                // The extension's first character is dropped, so ".jpg" gives "jpg"; an extension
                // of one character or none leaves format unset.
                if (ext.size() > 1) m.format = ext.substr(1);
                m.title = text_at(st, 3);
                m.description = text_at(st, 4);  // bytes are decoded as UTF-8 with replacement
                media_at[m.mid] = out.media.size();
                out.media.push_back(std::move(m));
            }
        }
        {
            auto st = db.prepare("SELECT MediaID, OwnerType, OwnerID FROM MediaLinkTable ORDER BY LinkID");
            while (st.step()) {
                auto m = media_at.find(st.int64(0));
                if (m == media_at.end()) continue;
                std::int64_t type = st.is_null(1) ? -1 : st.int64(1);
                std::int64_t owner = st.is_null(2) ? 0 : st.int64(2);
                std::optional<MediaLink> link;
                // Type 0 links to a loaded person and 1 to a loaded family; type 2 links to an
                // event and is replaced by that event's owner. Any other type gives no link.
                if (type == 0 && person_at.count(owner)) link = MediaLink{"INDI", owner};
                if (type == 1 && family_at.count(owner)) link = MediaLink{"FAM", owner};
                if (type == 2) {
                    auto ev = event_owner.find(owner);
                    if (ev != event_owner.end()) link = ev->second;
                }
                if (!link) continue;
                auto& links = out.media[m->second].links;
                // Duplicates are skipped, so a photo linked to two events of the same person ends
                // up with a single INDI link.
                if (std::find(links.begin(), links.end(), *link) == links.end()) links.push_back(*link);
            }
        }
    } catch (const sqlite::DbError& e) {
        // Callers catch one TreeReadError naming the file, and the DbError stays reachable through
        // std::rethrow_if_nested.
        std::throw_with_nested(TreeReadError("Couldn't read " + file + ": " + e.what()));
    }
    return out;
}

}  // namespace tree_readers
