// trees/legacy_reader.cpp — Legacy Family Tree files (.fdb, Access databases) into the normalised
// tree, through our Access reader.
//
// Tables: tblIR individuals, tblMR marriages, tblCR child links, tblER other events, tblET event
// types, tblLR locations, tblBR picture links, tblBP picture folder prefixes. Only the columns used
// are read. A table other than tblIR that cannot be read counts as empty (and is named among the
// problems); a file that is not an Access database, is encrypted, or has no tblIR fails with a
// message naming the file and the reason, never as an empty tree.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "trees/access/access_reader.h"
#include "trees/tree_readers.h"
#include "trees/tree_text.h"

namespace tree_readers {

namespace {

using access_reader::AccessDatabase;
using access_reader::TableData;
using access_reader::Value;

// One Legacy table: missing columns read as none.
struct Table {
    // The table as read, holding only the columns that were asked for and that the file has.
    TableData data;
    std::size_t rows() const { return data.row_count; }
    bool has(std::string_view column) const { return data.column(column) != nullptr; }
    // A column the file lacks answers the shared static none for every row, so callers handle an
    // absent column like an empty cell. The row must be below rows().
    const Value& at(std::string_view column, std::size_t row) const {
        static const Value none;
        const auto* values = data.column(column);
        return values ? (*values)[row] : none;
    }
};

// Integer conversion. A bool gives 1 or 0. A double counts only when it is finite, whole and under
// 9e15 in size, so 3.0 gives 3 and 3.5 gives none. A string counts only when all of its trimmed
// text parses, so " 42 " gives 42 while "42a" and "" give none.
std::optional<std::int64_t> as_int(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (const auto* d = std::get_if<double>(&v))
        if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9e15)
            return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        std::string_view t = core::utf8::trim(*s);
        std::int64_t n = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty()) return n;
    }
    return std::nullopt;
}

// Binary values are cleaned from their raw bytes. Every other non-empty value is first turned into
// text by the Access reader and then cleaned.
OptText as_text(const Value& v) {
    if (access_reader::is_none(v)) return std::nullopt;
    if (const auto* b = std::get_if<access_reader::Binary>(&v)) return detail::clean(b->bytes);
    return detail::clean(access_reader::to_text(v));
}

// A flag that is 1 or true.
bool is_true(const Value& v) {
    // Goes through as_int, so true, 1, 1.0 and "1" all count; 2 counts as neither true nor false.
    auto i = as_int(v);
    return i && *i == 1;
}
// A flag that is 0 or false (none is neither).
bool is_false(const Value& v) {
    // A missing value is not false, which lets the Living check below skip people whose flag is
    // absent.
    auto i = as_int(v);
    return i && *i == 0;
}

}  // namespace

// The order of the steps matters. People are read first so known_person can check spouses and
// children, and families are read before child links and other events so those rows can find them.
NormalisedTree read_legacy(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    std::optional<AccessDatabase> db;
    try {
        // Access errors are rethrown as a TreeReadError with the original nested, so callers catch
        // one error type.
        db.emplace(AccessDatabase::open(path));
    } catch (const access_reader::AccessError& e) {
        std::throw_with_nested(TreeReadError(e.what()));
    }
    if (!db->has_table("tblIR"))
        throw TreeReadError(
            "Cannot read " + file +
            ": not a Legacy Family Tree file (the Access database has no tblIR table of individuals)");
    NormalisedTree out;
    out.source_file = file;

    // An absent table quietly gives an empty Table. A table that exists but fails to read adds a
    // problem line and also gives an empty one. Only the listed columns are requested.
    auto read = [&](const char* name, std::vector<std::string> columns) {
        Table t;
        if (!db->has_table(name)) return t;
        try {
            t.data = db->read_table(name, &columns);
        } catch (const std::exception& e) {
            out.problems.push_back(std::string("The table ") + name + " could not be read (" + e.what() +
                                   "); it counts as empty.");
        }
        return t;
    };
    // Unlike the other tables, a failure here is fatal: without individuals there is no tree to
    // return.
    Table ir;
    try {
        std::vector<std::string> cols = {"ID",      "IDIR",       "Gender", "Notes",     "GivenName",
                                         "Surname", "Prefix",     "Title",  "BirthD",    "IDLRBirth",
                                         "ChrisD",  "IDLRChris",  "DeathD", "IDLRDeath", "DeathCause",
                                         "BuriedD", "IDLRBuried", "Living"};
        ir.data = db->read_table("tblIR", &cols);
    } catch (const std::exception& e) {
        std::throw_with_nested(TreeReadError("Cannot read " + file +
                                             ": its table of individuals cannot be read (" + e.what() + ")"));
    }
    Table mr =
        read("tblMR", {"ID", "IDMR", "IDIRHusb", "IDIRWife", "Notes", "MarD", "IDLRMar", "NotMarried"});
    Table cr = read("tblCR", {"IDMR", "IDIR", "Order"});
    Table er = read("tblER", {"IDIDOwner", "IDType", "IDET", "EventD", "IDLREvent", "Desc"});
    Table et = read("tblET", {"IDET", "EventType"});
    Table lr = read("tblLR", {"IDLR", "Location"});
    Table br = read("tblBR", {"IDIR", "IDType", "IDBPPic", "PicName", "PicNameURL", "PicCaption", "PicDesc"});
    Table bp = read("tblBP", {"IDBP", "PicPath"});

    // Lookups from id to text. Rows without an integer id or without text are skipped, and when an
    // id repeats the later row wins.
    std::unordered_map<std::int64_t, std::string> places, event_types, prefixes;
    for (std::size_t r = 0; r < lr.rows(); ++r)
        if (auto id = as_int(lr.at("IDLR", r)))
            if (auto t = as_text(lr.at("Location", r))) places[*id] = *t;
    for (std::size_t r = 0; r < et.rows(); ++r)
        if (auto id = as_int(et.at("IDET", r)))
            if (auto t = as_text(et.at("EventType", r))) event_types[*id] = *t;
    for (std::size_t r = 0; r < bp.rows(); ++r)
        if (auto id = as_int(bp.at("IDBP", r)))
            if (auto t = as_text(bp.at("PicPath", r))) prefixes[*id] = *t;
    // A location id that is not in tblLR gives no place rather than an error.
    auto place = [&](const Value& v) -> OptText {
        auto id = as_int(v);
        if (!id) return std::nullopt;
        auto it = places.find(*id);
        if (it == places.end()) return std::nullopt;
        return it->second;
    };
    // A missing date gives an empty string, which the event checks below treat as "no date".
    auto date = [](const Value& v) {
        auto t = as_text(v);
        return t ? legacy_date(*t) : std::string();
    };

    // Individuals.
    std::unordered_map<std::int64_t, std::size_t> person_at;
    // Maps tblIR's row ID to IDIR, for tblER owners when tblIR has an ID column.
    std::unordered_map<std::int64_t, std::int64_t> person_by_row_id;
    out.people.reserve(ir.rows());
    person_at.reserve(ir.rows());
    person_by_row_id.reserve(ir.rows());
    for (std::size_t r = 0; r < ir.rows(); ++r) {
        auto idir = as_int(ir.at("IDIR", r));
        // Rows with no IDIR, or an IDIR of 0, are not people.
        if (!idir || *idir == 0) continue;
        TreePerson p;
        p.pid = *idir;
        auto g = as_int(ir.at("Gender", r));
        // Gender 0 gives "M" and 1 gives "F"; anything else, including a missing value, gives "U".
        p.sex = g && *g == 0 ? "M" : g && *g == 1 ? "F" : "U";
        p.note = as_text(ir.at("Notes", r));
        TreeName n;
        n.given = as_text(ir.at("GivenName", r));
        n.surname = as_text(ir.at("Surname", r));
        n.prefix = as_text(ir.at("Prefix", r));
        // Legacy's Title column is kept as the name suffix.
        n.suffix = as_text(ir.at("Title", r));
        n.primary = true;
        p.names.push_back(std::move(n));
        struct Core {
            const char *tag, *descriptor, *date, *place, *cause;
        };
        static const Core core_events[] = {{"BIRT", "Birth", "BirthD", "IDLRBirth", nullptr},
                                           {"CHR", "Christening", "ChrisD", "IDLRChris", nullptr},
                                           {"DEAT", "Death", "DeathD", "IDLRDeath", "DeathCause"},
                                           {"BURI", "Burial", "BuriedD", "IDLRBuried", nullptr}};
        bool has_death = false;
        // Each core event is filled from its own columns. It is kept only when it has a date, a
        // place or a cause, so a Death with only DeathCause survives.
        for (const auto& c : core_events) {
            TreeEvent ev;
            ev.tag = c.tag;
            ev.descriptor = c.descriptor;
            ev.date = date(ir.at(c.date, r));
            ev.place = place(ir.at(c.place, r));
            if (c.cause) ev.cause = as_text(ir.at(c.cause, r));
            if (ev.date.empty() && !ev.place && !ev.cause) continue;
            has_death = has_death || ev.tag == "DEAT";
            p.events.push_back(std::move(ev));
        }
        // Someone not marked living is deceased even when no death is recorded, so later checks
        // do not count them among the living.
        if (!has_death && is_false(ir.at("Living", r))) {
            TreeEvent ev;
            ev.tag = "DEAT";
            ev.descriptor = "Death";
            p.events.push_back(std::move(ev));
        }
        if (auto row_id = as_int(ir.at("ID", r))) person_by_row_id[*row_id] = p.pid;
        // If an IDIR repeats, both people are kept but lookups point to the later one.
        person_at[p.pid] = out.people.size();
        out.people.push_back(std::move(p));
    }
    // Gives an id only for people actually read, so links to absent or skipped people are dropped
    // instead of dangling.
    auto known_person = [&](const Value& v) -> std::optional<std::int64_t> {
        auto id = as_int(v);
        if (!id || !person_at.count(*id)) return std::nullopt;
        return id;
    };

    // Marriages.
    std::unordered_map<std::int64_t, std::size_t> family_at;
    std::unordered_map<std::int64_t, std::int64_t> family_by_row_id;
    out.families.reserve(mr.rows());
    family_at.reserve(mr.rows());
    family_by_row_id.reserve(mr.rows());
    for (std::size_t r = 0; r < mr.rows(); ++r) {
        auto idmr = as_int(mr.at("IDMR", r));
        // Unlike IDIR, an IDMR of 0 is accepted.
        if (!idmr) continue;
        TreeFamily f;
        f.fid = *idmr;
        f.husb = known_person(mr.at("IDIRHusb", r));
        f.wife = known_person(mr.at("IDIRWife", r));
        f.note = as_text(mr.at("Notes", r));
        TreeEvent ev;
        ev.tag = "MARR";
        ev.descriptor = "Marriage";
        ev.date = date(mr.at("MarD", r));
        ev.place = place(mr.at("IDLRMar", r));
        // A Marriage event is added when a date or place exists or when NotMarried is not 1. A
        // missing flag therefore counts as married, and a couple flagged not married with nothing
        // recorded gets no MARR.
        if (!ev.date.empty() || ev.place || !is_true(mr.at("NotMarried", r)))
            f.events.push_back(std::move(ev));
        if (auto row_id = as_int(mr.at("ID", r))) family_by_row_id[*row_id] = f.fid;
        family_at[f.fid] = out.families.size();
        out.families.push_back(std::move(f));
    }

    // Child links, each family's children by their order.
    for (std::size_t r = 0; r < cr.rows(); ++r) {
        auto idmr = as_int(cr.at("IDMR", r));
        auto idir = known_person(cr.at("IDIR", r));
        if (!idmr || !idir) continue;
        auto fam = family_at.find(*idmr);
        if (fam == family_at.end()) continue;
        // A missing Order sorts as 0.
        out.families[fam->second].children.push_back({*idir, as_int(cr.at("Order", r)).value_or(0)});
    }
    // The stable sort keeps table order among children with equal Order values.
    for (auto& f : out.families)
        std::stable_sort(f.children.begin(), f.children.end(),
                         [](const ChildLink& a, const ChildLink& b) { return a.order < b.order; });

    // Other events.
    const bool ir_row_ids = ir.has("ID");
    const bool mr_row_ids = mr.has("ID");
    std::size_t dropped_events = 0;
    for (std::size_t r = 0; r < er.rows(); ++r) {
        auto owner = as_int(er.at("IDIDOwner", r));
        auto kind = as_int(er.at("IDType", r));
        if (!owner || !kind) {
            ++dropped_events;
            continue;
        }
        std::vector<TreeEvent>* events = nullptr;
        // IDType 0 is an individual's event, and 1 or 20 is a family's. Any other type, or an
        // owner not found, is counted as dropped.
        if (*kind == 0) {
            std::optional<std::int64_t> pid = owner;
            if (ir_row_ids) {
                auto it = person_by_row_id.find(*owner);
                pid = it == person_by_row_id.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
            }
            if (pid) {
                auto it = person_at.find(*pid);
                if (it != person_at.end()) events = &out.people[it->second].events;
            }
        } else if (*kind == 1 || *kind == 20) {
            std::optional<std::int64_t> fid = owner;
            if (mr_row_ids) {
                auto it = family_by_row_id.find(*owner);
                fid = it == family_by_row_id.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
            }
            if (fid) {
                auto it = family_at.find(*fid);
                if (it != family_at.end()) events = &out.families[it->second].events;
            }
        }
        if (!events) {
            ++dropped_events;
            continue;
        }
        TreeEvent ev;
        ev.tag = "EVEN";
        auto type = as_int(er.at("IDET", r));
        // An unknown or missing event type falls back to the descriptor "Event".
        auto tn = type ? event_types.find(*type) : event_types.end();
        ev.descriptor = tn != event_types.end() ? tn->second : std::string("Event");
        ev.date = date(er.at("EventD", r));
        ev.place = place(er.at("IDLREvent", r));
        ev.value = as_text(er.at("Desc", r));
        events->push_back(std::move(ev));
    }
    // One summary problem line is written for all dropped events, not one line per event.
    if (dropped_events > 0)
        out.problems.push_back(std::to_string(dropped_events) +
                               " event(s) belong to nobody in the tree and were left out.");

    // Pictures: one item per (folder hint, file name), numbered in the order first met.
    std::map<std::pair<std::string, std::string>, std::size_t> media_at;
    for (std::size_t r = 0; r < br.rows(); ++r) {
        OptText name = as_text(br.at("PicName", r));
        // PicNameURL is used only when PicName is missing; rows with neither are skipped.
        if (!name) name = as_text(br.at("PicNameURL", r));
        if (!name) continue;
        std::string hint;
        if (auto pic = as_int(br.at("IDBPPic", r))) {
            auto it = prefixes.find(*pic);
            if (it != prefixes.end()) hint = it->second;
        }
        auto key = std::make_pair(hint, *name);
        auto found = media_at.find(key);
        std::size_t index;
        if (found == media_at.end()) {
            TreeMedia m;
            // Media ids start at 1 and follow the order in which files are first met.
            m.mid = static_cast<std::int64_t>(out.media.size()) + 1;
            m.file_original = hint + *name;
            m.file_resolved = resolve_media_path(path, hint, *name);
            std::string ext = extension_of(std::filesystem::path(*name));
            // The extension includes its dot, so "photo.JPG" gives "JPG" and a bare "." gives no
            // format.
            if (ext.size() > 1) m.format = ext.substr(1);
            m.title = as_text(br.at("PicCaption", r));
            m.description = as_text(br.at("PicDesc", r));
            index = out.media.size();
            media_at.emplace(key, index);
            out.media.push_back(std::move(m));
        } else {
            index = found->second;
            // Later rows for the same file only fill in a missing title; the description comes
            // from the first row alone.
            if (!out.media[index].title) out.media[index].title = as_text(br.at("PicCaption", r));
        }
        auto owner = as_int(br.at("IDIR", r));
        auto kind = as_int(br.at("IDType", r));
        if (!owner || !kind) continue;
        std::optional<MediaLink> link;
        // IDType 0–9 links to a person and 30–39 to a family, and in both cases the owner must
        // have been read. The IDIR column holds the owner id in both cases.
        if (*kind >= 0 && *kind <= 9 && person_at.count(*owner)) link = MediaLink{"INDI", *owner};
        if (*kind >= 30 && *kind <= 39 && family_at.count(*owner)) link = MediaLink{"FAM", *owner};
        if (!link) continue;
        auto& links = out.media[index].links;
        // The same person or family is linked only once per item.
        if (std::find(links.begin(), links.end(), *link) == links.end()) links.push_back(*link);
    }
    return out;
}

}  // namespace tree_readers
