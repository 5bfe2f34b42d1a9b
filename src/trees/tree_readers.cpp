// trees/tree_readers.cpp — file types and advice, the date writers, media path search, and the
// GEDCOM path into the normalised tree.
#include "trees/tree_readers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "core/utf8.h"
#include "gedcom/gedcom_helper.h"
#include "gedcom/loader.h"
#include "trees/tree_text.h"

namespace tree_readers {

namespace {

// Maps a lower-cased extension to a message for formats that are recognised but can't be read
// directly. The strings are static, so the returned view stays valid after the call, and the three
// messages built on FTM_EXPORT_ADVICE are assembled once, on first use.
std::optional<std::string_view> advice_for(std::string_view ext) {
    static const std::string ftm = std::string(FTM_EXPORT_ADVICE);
    static const std::string backup = "That's a Family Tree Maker backup file. " + ftm;
    static const std::string older = "That's an older Family Tree Maker file. " + ftm;
    static const std::string rmbackup =
        "That's a RootsMagic BACKUP file. Restore it in RootsMagic first, then choose the .rmtree file it "
        "creates.";
    if (ext == ".ftm") return ftm;
    if (ext == ".ftmb" || ext == ".fbk") return backup;
    if (ext == ".ftw") return older;
    if (ext == ".rmbackup") return rmbackup;
    return std::nullopt;
}

// Three-letter month names indexed by month minus one; partial_date reaches here only after
// checking that the month is 1..12.
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// True only for a non-empty run of ASCII digits, so "" never counts as a number.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain decimal value with no sign or overflow check; the shown callers pass only two or four
// characters already checked as digits.
int number(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Eight digits YYYYMMDD as a partial date; "" for all zeros or anything but digits.
std::string rm_block(std::string_view s) {
    // A zero field means "unknown": "18500312" gives day 12, month 3, year 1850, so "12 Mar 1850",
    // while "18500000" keeps only the year and gives "1850".
    if (s.size() != 8 || !all_digits(s) || s == "00000000") return {};
    auto opt = [](int v) { return v == 0 ? std::optional<int>() : std::optional<int>(v); };
    return partial_date(opt(number(s.substr(6, 2))), opt(number(s.substr(4, 2))),
                        opt(number(s.substr(0, 4))));
}

// DDMMYYYY as a partial date.
std::string legacy_block(std::string_view s) {
    // Same zero-as-unknown rule as rm_block, with the fields in day, month, year order: "12031850"
    // gives "12 Mar 1850". The caller must supply eight digits; all zeros leave no year, so
    // partial_date returns "".
    auto opt = [](int v) { return v == 0 ? std::optional<int>() : std::optional<int>(v); };
    return partial_date(opt(number(s.substr(0, 2))), opt(number(s.substr(2, 2))),
                        opt(number(s.substr(4, 4))));
}

// A Windows or POSIX path split into its components (root separators and empty parts dropped).
std::vector<std::string> components(std::string_view p) {
    // Either kind of slash splits, so "C:\Photos//a.jpg" yields "C:", "Photos" and "a.jpg";
    // doubled separators leave no empty part.
    std::vector<std::string> out;
    std::string cur;
    for (char c : p) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Appends each part with the path operator; with an empty base the result is relative, and
// filesystem checks resolve it against the process's working directory.
std::filesystem::path joined(std::filesystem::path base, const std::vector<std::string>& parts) {
    for (const auto& p : parts) base /= p;
    return base;
}

}  // namespace

// Lower-cased and including the dot, e.g. "Tree.GED" gives ".ged"; "" when the path has no
// extension.
std::string extension_of(const std::filesystem::path& path) {
    return core::utf8::ascii_lower(path.extension().string());
}

// The readable extensions plus every labelled extension that has advice, so a scan also lists
// files whose import would only produce advice.
std::vector<std::string> scannable_extensions() {
    std::vector<std::string> out;
    for (auto e : SUPPORTED_TREE_EXTENSIONS) out.emplace_back(e);
    for (const auto& f : FORMAT_LABELS)
        if (advice_for(f.extension)) out.emplace_back(f.extension);
    return out;
}

// The first matching label wins; unknown extensions get the generic "family tree".
std::string format_label(const std::filesystem::path& path) {
    std::string ext = extension_of(path);
    for (const auto& f : FORMAT_LABELS)
        if (f.extension == ext) return std::string(f.label);
    return "family tree";
}

std::string import_advice(const std::filesystem::path& path) {
    auto a = advice_for(extension_of(path));
    return a ? std::string(*a) : std::string();
}

// Advice, when there is any, comes first and the list of accepted types follows.
std::string unsupported_message(const std::filesystem::path& path) {
    const std::string base =
        "Only family tree files can be imported: GEDCOM (.ged), RootsMagic (.rmtree, .rmgc), or Legacy "
        "Family Tree (.fdb).";
    std::string advice = import_advice(path);
    return advice.empty() ? base : advice + " " + base;
}

// Dispatch is by extension alone, not by file content. Advice-only extensions throw their advice
// text; anything else throws naming the extension, or "(none)".
NormalisedTree read_tree_file(const std::filesystem::path& path) {
    std::string ext = extension_of(path);
    if (ext == ".rmtree" || ext == ".rmgc") return read_rootsmagic(path);
    if (ext == ".fdb") return read_legacy(path);
    if (ext == ".ged") return read_gedcom_tree(path);
    if (auto advice = advice_for(ext)) throw TreeReadError(std::string(*advice));
    throw TreeReadError("Unsupported family-tree file type: " + (ext.empty() ? std::string("(none)") : ext));
}

// ---------------------------------------------------------------- dates

std::string partial_date(std::optional<int> day, std::optional<int> month, std::optional<int> year) {
    // Without a year nothing is written. A month outside 1..12 is dropped, and a day is written
    // only alongside a month, so day 5, month 13, year 1900 gives just "1900".
    if (!year) return {};
    if (month && (*month < 1 || *month > 12)) month.reset();
    std::string out;
    if (month) {
        if (day) out += std::to_string(*day) + " ";
        out += std::string(MONTHS[static_cast<std::size_t>(*month - 1)]) + " ";
    }
    return out + std::to_string(*year);
}

std::string rootsmagic_date(std::string_view stored) {
    // Empty or "." means no date, and a leading "T" marks free text returned trimmed. Anything not
    // starting with "D", or shorter than 11 characters, is returned as stored.
    std::string_view s = core::utf8::trim(stored);
    if (s.empty() || s == ".") return {};
    if (s.front() == 'T') return std::string(core::utf8::trim(s.substr(1)));
    if (s.front() != 'D' || s.size() < 11) return std::string(s);
    // The character after "D" picks a range or a span. The first date's eight digits start at
    // offset 3, and the qualifier flag sits at offset 12, defaulting to "." when the string is
    // that short.
    const char kind = s[1];
    std::string first = rm_block(s.substr(3, 8));
    const char flag = s.size() > 12 ? s[12] : '.';
    std::string second;
    // The second date follows the first "+" (or, failing that, "-") found from offset 11 and needs
    // eight characters after it. Trace: "DR+18500312.A+18600101.." gives kind R, first "12 Mar
    // 1850" and second "1 Jan 1860", so "between 12 Mar 1850 and 1 Jan 1860".
    std::size_t plus = s.find('+', 11);
    if (plus == std::string_view::npos) plus = s.find('-', 11);
    if (plus != std::string_view::npos && plus + 9 <= s.size()) second = rm_block(s.substr(plus + 1, 8));
    if (kind == 'R' && !first.empty() && !second.empty()) return "between " + first + " and " + second;
    if (kind == 'S' && !first.empty() && !second.empty()) return "from " + first + " to " + second;
    // A range or span missing either end falls through to a single date with the flag's qualifier,
    // if any. An unreadable first date yields "" even when the second one read.
    if (first.empty()) return {};
    std::string qualifier;
    switch (flag) {
        case 'A':
            qualifier = "about";
            break;
        case 'B':
            qualifier = "before";
            break;
        case 'F':
            qualifier = "after";
            break;
        case 'C':
            qualifier = "circa";
            break;
        case 'E':
            qualifier = "estimated";
            break;
        default:
            break;
    }
    return qualifier.empty() ? first : qualifier + " " + first;
}

std::string legacy_date(std::string_view stored) {
    // A backslash marks text: what follows the last one is returned trimmed. Otherwise the first
    // character is the qualifier code, the second is not read, and eight DDMMYYYY digits start at
    // offset 2.
    std::size_t slash = stored.rfind('\\');
    if (slash != std::string_view::npos) return std::string(core::utf8::trim(stored.substr(slash + 1)));
    if (stored.size() < 10 || !all_digits(stored.substr(2, 8))) return {};
    std::string first = legacy_block(stored.substr(2, 8));
    // A second eight-digit block at offset 10 makes a "from … to …" span when both ends read;
    // otherwise it is ignored. Example: "2012031850" gives "about 12 Mar 1850".
    if (stored.size() >= 18 && all_digits(stored.substr(10, 8))) {
        std::string second = legacy_block(stored.substr(10, 8));
        if (!first.empty() && !second.empty()) return "from " + first + " to " + second;
    }
    if (first.empty()) return {};
    std::string qualifier;
    switch (stored[0]) {
        case '2':
        case '6':
            qualifier = "about";
            break;
        case '3':
            qualifier = "before";
            break;
        case '4':
            qualifier = "after";
            break;
        case '7':
            qualifier = "estimated";
            break;
        case 'h':
            qualifier = "calculated";
            break;
        default:
            break;
    }
    return qualifier.empty() ? first : qualifier + " " + first;
}

// ---------------------------------------------------------------- media paths

std::optional<std::string> resolve_media_path(const std::filesystem::path& tree_file, std::string_view hint,
                                              std::string_view file_name, const std::filesystem::path& home) {
    // A blank file name can't be found. A hint starting with "*", "?", "~" or "[" is a token: it
    // still contributes folder names but is never tried as a path of its own.
    if (core::utf8::trim(file_name).empty()) return std::nullopt;
    std::string_view h = core::utf8::trim(hint);
    const bool token =
        !h.empty() && (h.front() == '*' || h.front() == '?' || h.front() == '~' || h.front() == '[');
    // Leading token characters are stripped and bracketed components dropped, so only plain folder
    // names remain for the searches below.
    std::string_view stripped = h;
    while (!stripped.empty() &&
           (stripped.front() == '*' || stripped.front() == '?' || stripped.front() == '~'))
        stripped.remove_prefix(1);
    std::vector<std::string> hint_parts;
    for (auto& c : components(stripped))
        if (!(c.size() >= 2 && c.front() == '[' && c.back() == ']')) hint_parts.push_back(c);
    // A Windows drive ("D:") is a root like "/": it names no folder here.
    if (!hint_parts.empty() && hint_parts.front().size() == 2 && hint_parts.front()[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(hint_parts.front()[0])))
        hint_parts.erase(hint_parts.begin());
    const std::vector<std::string> name_parts = components(file_name);
    if (name_parts.empty()) return std::nullopt;
    const std::string base = name_parts.back();
    std::error_code ec;
    // absolute() resolves a relative tree path against the working directory; on failure it
    // returns an empty path, which leaves folder empty.
    std::filesystem::path folder = std::filesystem::absolute(tree_file, ec).parent_path();

    // Candidates are tried in order and the first regular file wins. They are the hint joined with
    // the file name (rooted at "/" only when the hint starts with "/"), the file name's own
    // folders from "/", the bare name beside the tree, the name under the hint's last one to three
    // folders beside the tree, and then the name under the home folder and under its Documents
    // folder.
    std::vector<std::filesystem::path> candidates;
    if (!h.empty() && !token) {
        std::vector<std::string> all = hint_parts;
        all.insert(all.end(), name_parts.begin(), name_parts.end());
        candidates.push_back(
            joined(h.front() == '/' ? std::filesystem::path("/") : std::filesystem::path(), all));
    }
    if (name_parts.size() > 1) candidates.push_back(joined("/", name_parts));
    candidates.push_back(folder / base);
    // For the hint "D:\Old\Photos\Family", with the drive dropped, this tries folder/Family/name,
    // folder/Photos/Family/name and folder/Old/Photos/Family/name.
    for (std::size_t n = 1; n <= 3 && n <= hint_parts.size(); ++n)
        candidates.push_back(joined(folder, std::vector<std::string>(hint_parts.end() - static_cast<long>(n),
                                                                     hint_parts.end())) /
                             base);
    if (!hint_parts.empty() && !home.empty()) {
        candidates.push_back(joined(home, hint_parts) / base);
        candidates.push_back(joined(home / "Documents", hint_parts) / base);
    }
    // ec is reused across checks; an error only makes that check false, and the search goes on.
    for (const auto& c : candidates) {
        if (std::filesystem::is_regular_file(c, ec))
            return std::filesystem::absolute(c, ec).lexically_normal().string();
    }
    // Last, every folder right beside the tree file.
    std::vector<std::filesystem::path> subfolders;
    // The listing stops at its first error. The subfolders are sorted, so which match is found
    // does not depend on directory listing order.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) subfolders.push_back(it->path());
    }
    std::sort(subfolders.begin(), subfolders.end());
    for (const auto& sub : subfolders) {
        if (std::filesystem::is_regular_file(sub / base, ec))
            return std::filesystem::absolute(sub / base, ec).lexically_normal().string();
    }
    return std::nullopt;
}

std::optional<std::string> resolve_media_path(const std::filesystem::path& tree_file, std::string_view hint,
                                              std::string_view file_name) {
    // With HOME unset, the home and Documents candidates are skipped, because they need a
    // non-empty home.
    const char* home = std::getenv("HOME");
    return resolve_media_path(tree_file, hint, file_name,
                              home ? std::filesystem::path(home) : std::filesystem::path());
}

// ---------------------------------------------------------------- GEDCOM

namespace {

// std::less<> lets count() take a string_view without building a string. CENS, EVEN and RESI are
// also in the family set; which set applies depends on the record the line sits under.
const std::set<std::string, std::less<>> PERSON_EVENT_TAGS = {
    "BIRT", "CHR",  "DEAT", "BURI", "CREM", "ADOP", "BAPM", "BARM", "BASM", "BLES", "CHRA",
    "CONF", "FCOM", "ORDN", "NATU", "EMIG", "IMMI", "CENS", "PROB", "WILL", "GRAD", "RETI",
    "EVEN", "RESI", "OCCU", "EDUC", "RELI", "CAST", "DSCR", "IDNO", "NATI", "NCHI", "NMR",
    "PROP", "SSN",  "FACT", "TITL", "WAC",  "BAPL", "CONL", "ENDL", "SLGC"};
const std::set<std::string, std::less<>> FAMILY_EVENT_TAGS = {
    "DIV", "ANUL", "CENS", "DIVF", "ENGA", "EVEN", "MARB", "MARC", "MARL", "MARR", "MARS", "RESI", "SLGS"};

// A line's value with its CONT (new line) and CONC (joined) continuations, trimmed.
std::string multi_line(gedcom_helper::Element e) {
    // Only direct CONT and CONC children are read, in order: "Born" plus CONT "in town" plus CONC
    // "ship" gives "Born\nin township". The trim applies to the whole result, not to each piece.
    std::string out(e.value());
    for (auto c : e.children()) {
        if (c.tag() == "CONT") {
            out += "\n";
            out += c.value();
        } else if (c.tag() == "CONC") {
            out += c.value();
        }
    }
    return std::string(core::utf8::trim(out));
}

// Reads only the first child with the tag, ignoring later duplicates; none when the tag is absent.
OptText child_text(gedcom_helper::Element e, std::string_view tag) {
    auto c = e.first_child(tag);
    if (!c) return std::nullopt;
    return detail::clean(multi_line(c));
}

// A missing DATE is stored as "" rather than none. The value is the event line's own text with its
// continuations.
TreeEvent gedcom_event(gedcom_helper::Element e) {
    TreeEvent ev;
    ev.tag = std::string(e.tag());
    ev.descriptor = child_text(e, "TYPE");
    ev.date = child_text(e, "DATE").value_or("");
    ev.place = child_text(e, "PLAC");
    ev.value = detail::clean(multi_line(e));
    ev.cause = child_text(e, "CAUS");
    return ev;
}

// Number of a record: the digits of its pointer, or the next free number when it has none or they
// repeat another record's.
class Numbering {
  public:
    // Zero means "no number yet": a pointer without digits, or whose digits are already taken,
    // waits for next_free. The earlier record keeps a repeated number.
    std::int64_t number(std::string_view pointer) {
        std::int64_t n = gedcom_helper::id_number_of(pointer);
        if (n == gedcom_helper::NO_ID_NUMBER || !used_.insert(n).second) {
            pending_.emplace_back(std::string(pointer));
            return 0;
        }
        return n;
    }
    std::int64_t next_free() {
        // One above the highest number in use, never filling gaps: with 3 and 7 taken, the next is
        // 8, then 9.
        std::int64_t n = used_.empty() ? 1 : *used_.rbegin() + 1;
        used_.insert(n);
        return n;
    }
    std::vector<std::string> pending_;

  private:
    std::set<std::int64_t> used_;
};

}  // namespace

NormalisedTree read_gedcom_tree(const std::filesystem::path& path) {
    std::shared_ptr<const gedcom_helper::GedcomTree> tree;
    // The loader's exception stays nested inside the TreeReadError, so std::rethrow_if_nested can
    // still reach it.
    try {
        tree = gedcom_helper::load_gedcom(path);
    } catch (const std::exception& e) {
        std::throw_with_nested(TreeReadError("Couldn't read " + path.filename().string() + ": " + e.what()));
    }
    NormalisedTree out;
    out.source_file = path.filename().string();
    std::map<std::string, std::int64_t, std::less<>> person_no, family_no, media_no;
    Numbering persons, families, media;
    // First the numbers, so links can be resolved whatever the record order.
    std::vector<gedcom_helper::Element> indis, fams, objes;
    // Records without a pointer can't be linked to and are skipped entirely.
    for (std::size_t i = 0; i < tree->record_count(); ++i) {
        auto r = tree->record(i);
        if (r.pointer().empty()) continue;
        if (r.tag() == "INDI") indis.push_back(r);
        if (r.tag() == "FAM") fams.push_back(r);
        if (r.tag() == "OBJE") objes.push_back(r);
    }
    // Numbering takes two passes. All pointer digits are claimed first, then repeats and digitless
    // records take next_free, so @I3@, @I7@ and a second @I3@ get 3, 7 and 8. The map keeps the
    // first record for a repeated pointer, because emplace does not overwrite.
    auto assign = [](std::vector<gedcom_helper::Element>& recs, Numbering& num,
                     std::map<std::string, std::int64_t, std::less<>>& map) {
        std::vector<std::int64_t> ids;
        for (auto r : recs) ids.push_back(num.number(r.pointer()));
        for (std::size_t i = 0; i < recs.size(); ++i) {
            if (ids[i] == 0) ids[i] = num.next_free();
            map.emplace(std::string(recs[i].pointer()), ids[i]);
        }
        return ids;
    };
    auto pids = assign(indis, persons, person_no);
    auto fids = assign(fams, families, family_no);
    auto mids = assign(objes, media, media_no);
    // Pointers are trimmed before lookup; an unknown pointer gives none, and callers then drop the
    // link.
    auto lookup = [](const std::map<std::string, std::int64_t, std::less<>>& m,
                     std::string_view p) -> std::optional<std::int64_t> {
        auto it = m.find(core::utf8::trim(p));
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
    std::map<std::int64_t, std::size_t> media_index;
    for (std::size_t i = 0; i < objes.size(); ++i) {
        TreeMedia m;
        m.mid = mids[i];
        auto file = objes[i].first_child("FILE");
        // Only the first FILE line is read. With no FORM, the format is the lower-cased extension
        // without its dot: "Photo.JPG" gives "jpg", while a lone "." gives nothing.
        m.file_original = file ? multi_line(file) : std::string();
        m.format = file ? child_text(file, "FORM") : std::nullopt;
        if (!m.format && !m.file_original.empty()) {
            std::string ext = extension_of(std::filesystem::path(std::string(m.file_original)));
            if (ext.size() > 1) m.format = ext.substr(1);
        }
        m.title = file ? child_text(file, "TITL") : std::nullopt;
        // The FILE line's title takes precedence over one on the record itself.
        if (!m.title) m.title = child_text(objes[i], "TITL");
        // With an empty hint, only the file name's own folders from "/", the tree's folder and its
        // immediate subfolders are searched.
        m.file_resolved = resolve_media_path(path, "", m.file_original);
        media_index[m.mid] = out.media.size();
        out.media.push_back(std::move(m));
    }
    // Links come from OBJE lines whose value is a known media pointer; other OBJE lines are
    // skipped, and a repeated link from the same owner is stored once. media_index has an entry
    // for every number in media_no.
    auto link_media = [&](gedcom_helper::Element rec, const char* type, std::int64_t owner) {
        for (auto c : rec.children()) {
            if (c.tag() != "OBJE") continue;
            auto mid = lookup(media_no, c.value());
            if (!mid) continue;
            auto& links = out.media[media_index[*mid]].links;
            MediaLink l{type, owner};
            if (std::find(links.begin(), links.end(), l) == links.end()) links.push_back(l);
        }
    };
    for (std::size_t i = 0; i < indis.size(); ++i) {
        auto r = indis[i];
        TreePerson p;
        p.pid = pids[i];
        std::string sex = core::utf8::ascii_lower(std::string(r.sex()));
        // Only "M" or "F", in either case, are kept; any other value becomes "U".
        p.sex = sex == "m" ? "M" : sex == "f" ? "F" : "U";
        std::vector<std::string> notes;
        for (auto c : r.children()) {
            std::string_view tag = c.tag();
            if (tag == "NAME") {
                TreeName n;
                std::string v(c.value());
                // The value splits at the slashes into given, surname and suffix text, each passed
                // through detail::clean. Without a closing slash the surname runs to the end;
                // without any slash the whole value is the given name.
                std::size_t a = v.find('/');
                if (a == std::string::npos) {
                    n.given = detail::clean(v);
                } else {
                    std::size_t b = v.find('/', a + 1);
                    n.given = detail::clean(v.substr(0, a));
                    n.surname = detail::clean(
                        v.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
                    if (b != std::string::npos) n.suffix = detail::clean(v.substr(b + 1));
                }
                // GIVN, SURN and NSFX sub-lines fill only the parts the slashed value left empty,
                // while prefix and nickname come only from sub-lines. The first NAME line is the
                // primary one.
                if (!n.given) n.given = child_text(c, "GIVN");
                if (!n.surname) n.surname = child_text(c, "SURN");
                n.prefix = child_text(c, "NPFX");
                if (!n.suffix) n.suffix = child_text(c, "NSFX");
                n.nickname = child_text(c, "NICK");
                n.primary = p.names.empty();
                p.names.push_back(std::move(n));
            } else if (PERSON_EVENT_TAGS.count(tag)) {
                p.events.push_back(gedcom_event(c));
            } else if (tag == "NOTE") {
                std::string v(core::utf8::trim(c.value()));
                // A note of the form "@…@" points to a note record, whose text replaces it, and
                // the note is dropped if no such record exists. Each non-empty note is kept, and
                // all are joined with newlines.
                if (v.size() > 2 && v.front() == '@' && v.back() == '@') {
                    auto rec = tree->find(v);
                    if (rec)
                        v = multi_line(rec);
                    else
                        v.clear();
                } else {
                    v = multi_line(c);
                }
                if (!v.empty()) notes.push_back(v);
            }
        }
        if (!notes.empty()) p.note = core::utf8::join(notes, "\n");
        link_media(r, "INDI", p.pid);
        out.people.push_back(std::move(p));
    }
    for (std::size_t i = 0; i < fams.size(); ++i) {
        auto r = fams[i];
        TreeFamily f;
        f.fid = fids[i];
        // Child order counts every CHIL line, even those with an unknown pointer, so when the
        // middle one of three is unresolved the others get orders 1 and 3.
        std::int64_t order = 0;
        for (auto c : r.children()) {
            std::string_view tag = c.tag();
            // Only the first HUSB and the first WIFE line count, and a family keeps only its first
            // NOTE.
            if (tag == "HUSB" && !f.husb)
                f.husb = lookup(person_no, c.value());
            else if (tag == "WIFE" && !f.wife)
                f.wife = lookup(person_no, c.value());
            else if (tag == "CHIL") {
                ++order;
                if (auto pid = lookup(person_no, c.value())) f.children.push_back({*pid, order});
            } else if (FAMILY_EVENT_TAGS.count(tag)) {
                f.events.push_back(gedcom_event(c));
            } else if (tag == "NOTE" && !f.note) {
                f.note = detail::clean(multi_line(c));
            }
        }
        link_media(r, "FAM", f.fid);
        out.families.push_back(std::move(f));
    }
    return out;
}

}  // namespace tree_readers
