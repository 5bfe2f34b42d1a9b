// prompts/reference.cpp — the reference tables: cached loading, the place-code and burned-record
// parsers, the places of a case, the task-rules assembly and the output-language directive.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/config.h"
#include "core/utf8.h"
#include "prompts/prompts.h"

namespace prompts {

namespace fs = std::filesystem;
using core::utf8::split_lines;
using core::utf8::trim;

namespace {

// ----- small text helpers ---------------------------------------------------------------------

bool is_space(char c) {
    // A fixed ASCII whitespace set that does not depend on the locale, unlike std::isspace.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Drops trailing whitespace of the base rules before sections are appended, so exactly one blank
// line comes before the database heading.
std::string_view rtrim(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Changes only ASCII letters. Bytes of multi-byte UTF-8 characters are kept, so lengths and
// offsets stay the same.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Trims, removes one trailing '.', then trims again. "burned 1865. " gives "burned 1865", and
// "etc.." gives "etc.".
std::string_view strip_final_full_stop(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return trim(s);
}

constexpr std::string_view EM_DASH = "\u2014";

// ----- loading ---------------------------------------------------------------------------------

std::string read_reference(const std::vector<fs::path>& folders, std::string_view name) {
    // Folders are tried in order, and the first that holds a regular file decides the result. If
    // that file then fails to open or is not UTF-8, later folders are not tried.
    for (const auto& folder : folders) {
        const fs::path path = folder / std::string(name);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) return "";
        std::ostringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        // A file that is not UTF-8 is treated as missing rather than fed to a model half-decoded.
        if (!core::utf8::is_valid(text)) return "";
        return text;
    }
    return "";
}

// A lazily filled value: computed once by the first caller, shared by every thread after.
template <class T>
struct Lazy {
    // call_once runs the function once even when several threads ask at the same time. If the
    // function throws, the flag stays unset and the next caller tries again.
    std::once_flag once;
    // Callers keep a reference to this value, so it must not change after it is filled. It lives
    // as long as the Lazy.
    T value{};
    template <class Fn>
    const T& get(Fn&& fn) {
        std::call_once(once, [&] { value = fn(); });
        return value;
    }
};

// ----- place codes -----------------------------------------------------------------------------

std::optional<std::string> heading_country(std::string_view line) {
    // Cuts the line at the first em dash and then at the first hyphen, then compares the whole
    // rest, upper-cased. "United States — County codes" and "SWEDEN - län" both map to a key, but
    // "Sweden codes" does not.
    std::string_view head = line;
    if (const auto dash = head.find(EM_DASH); dash != std::string_view::npos) head = head.substr(0, dash);
    if (const auto hyphen = head.find('-'); hyphen != std::string_view::npos) head = head.substr(0, hyphen);
    const std::string upper = ascii_upper(trim(head));
    static const std::pair<std::string_view, std::string_view> countries[] = {
        {"SWEDEN", "sweden"},   {"CANADA", "canada"}, {"UNITED STATES", "united states"},
        {"GERMANY", "germany"}, {"FRANCE", "france"}, {"UNITED KINGDOM", "united kingdom"},
    };
    for (const auto& [heading, key] : countries) {
        if (upper == heading) return std::string(key);
    }
    return std::nullopt;
}

// Counts spaces and tabs only; other whitespace ends the indent.
std::size_t leading_blanks(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
}

// Splits on runs of two or more white-space characters.
std::vector<std::string_view> split_columns(std::string_view line) {
    // A single space stays inside a column. "AB  Västra Götaland" gives ["AB", "Västra Götaland"].
    // A run of two or more blanks at either end would yield an empty part, so callers trim first.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_space(line[i])) {
            std::size_t j = i;
            while (j < line.size() && is_space(line[j])) ++j;
            if (j - i >= 2) {
                parts.push_back(line.substr(start, i - start));
                start = j;
            }
            i = j;
        } else {
            ++i;
        }
    }
    parts.push_back(line.substr(start));
    return parts;
}

// A code has one to four characters and is never the header word "CODE" or a rule of hyphens.
// After upper-casing it may hold only ASCII letters and digits, so "Ab1" passes and "A.B" does
// not.
bool valid_code(std::string_view code) {
    if (code.empty() || code.size() > 4) return false;
    if (code == "CODE") return false;
    if (std::all_of(code.begin(), code.end(), [](char c) { return c == '-'; })) return false;
    for (char c : ascii_upper(code)) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Counts ASCII letters and code points U+00C0 to U+00FF, which covers accented names such as
// "Örebro". A name of only digits or punctuation is rejected.
bool has_letter(std::string_view name) {
    bool found = false;
    core::utf8::for_each(name, [&](char32_t cp) {
        if ((cp >= U'A' && cp <= U'Z') || (cp >= U'a' && cp <= U'z') || (cp >= 0xC0 && cp <= 0xFF))
            found = true;
    });
    return found;
}

// ----- burned records --------------------------------------------------------------------------

bool starts_with_burned_capital(std::string_view head) {
    // The place must begin with an ASCII capital or one of Å, Ä, Ö, É, so lines of lower-case
    // prose are not taken for entries.
    if (head.empty()) return false;
    std::size_t pos = 0;
    const char32_t cp = core::utf8::next(head, pos);
    return (cp >= U'A' && cp <= U'Z') || cp == U'Å' || cp == U'Ä' || cp == U'Ö' || cp == U'É';
}

// Any byte of 0x80 or above counts as part of a word. A year joined directly to a non-ASCII letter
// is therefore not at a word boundary.
bool is_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           u >= 0x80;
}

// Scans runs of digits and accepts only a run of exactly four digits with non-word neighbours, the
// first one in range winning. "rebuilt 18650, burned 1865" gives 1865, and "1780s" is not counted.
std::optional<int> first_year(std::string_view body) {
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] < '0' || body[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
        const bool boundary_before = i == 0 || !is_word_byte(body[i - 1]);
        const bool boundary_after = j == body.size() || !is_word_byte(body[j]);
        if (j - i == 4 && boundary_before && boundary_after) {
            // Four decimal digits cannot overflow stoi.
            const int year = std::stoi(std::string(body.substr(i, 4)));
            if (year >= 1500 && year <= 2099) return year;
        }
        // Jumping past the whole run keeps "12345" from matching at "2345".
        i = j;
    }
    return std::nullopt;
}

// Maps an upper-case abbreviation to the lower-case state name. It adds the full name after an
// abbreviation in region_names.
const std::map<std::string, std::string>& state_names() {
    static const std::map<std::string, std::string> names = {
        {"VA", "virginia"},       {"WV", "west virginia"},
        {"GA", "georgia"},        {"SC", "south carolina"},
        {"NC", "north carolina"}, {"TN", "tennessee"},
        {"AL", "alabama"},        {"MS", "mississippi"},
        {"KY", "kentucky"},       {"TX", "texas"},
        {"MO", "missouri"},       {"AR", "arkansas"},
        {"FL", "florida"},        {"LA", "louisiana"},
        {"MD", "maryland"},       {"DE", "delaware"},
        {"OH", "ohio"},           {"IN", "indiana"},
        {"IL", "illinois"},       {"PA", "pennsylvania"},
        {"NY", "new york"},       {"DC", "district of columbia"},
        {"OK", "oklahoma"},       {"KS", "kansas"},
    };
    return names;
}

std::optional<BurnedJurisdiction> parse_burned_line(std::string_view raw) {
    const std::string_view line = trim(raw);
    // Lines starting with '-' or '=' (rules and bullets) are never entries.
    if (line.empty() || line.front() == '-' || line.front() == '=') return std::nullopt;
    const std::size_t dash = line.find(EM_DASH);
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view head = trim(line.substr(0, dash));
    // The body begins just after the em dash's three bytes.
    const std::string_view body = trim(line.substr(dash + EM_DASH.size()));
    // The length is in code points. Head bounds are checked before it is split, and the place is
    // checked again below.
    const std::size_t head_len = core::utf8::length(head);
    if (head_len < 3 || head_len > 71 || body.empty() || !starts_with_burned_capital(head))
        return std::nullopt;

    BurnedJurisdiction entry;
    // The place is what comes before the first comma, and the region lies between the first and
    // second commas. "Buckingham, VA, USA" gives place "Buckingham" and region "VA", and "USA" is
    // dropped.
    const std::size_t comma = head.find(',');
    entry.place = std::string(trim(head.substr(0, comma)));
    if (comma != std::string_view::npos) {
        std::string_view rest = head.substr(comma + 1);
        entry.region = std::string(trim(rest.substr(0, rest.find(','))));
    }
    // A place shorter than four code points is rejected, even though the whole head passed its
    // length check.
    if (core::utf8::length(entry.place) < 4) return std::nullopt;

    entry.year = first_year(body);

    std::string_view detail = body;
    // Lowering ASCII keeps byte offsets, so a position found in `lowered` also indexes `body`.
    const std::string lowered = core::utf8::ascii_lower(body);
    std::size_t marker = std::string::npos;
    std::size_t marker_len = 0;
    // The earlier of the two markers wins. "substitute:" does not match inside "substitutes:",
    // because the colon differs.
    for (std::string_view word : {std::string_view("substitutes:"), std::string_view("substitute:")}) {
        const std::size_t at = lowered.find(word);
        if (at != std::string::npos && (marker == std::string::npos || at < marker)) {
            marker = at;
            marker_len = word.size();
        }
    }
    // "Burned 1865. Substitutes: deed books." gives substitutes "deed books" and detail "Burned
    // 1865".
    if (marker != std::string::npos) {
        entry.substitutes = std::string(strip_final_full_stop(body.substr(marker + marker_len)));
        detail = body.substr(0, marker);
    }
    entry.detail = std::string(strip_final_full_stop(detail));

    // The region is split on '/', and empty pieces are skipped. "VA/WV" gives ["va", "virginia",
    // "wv", "west virginia"].
    std::string_view region = entry.region;
    while (!region.empty()) {
        const std::size_t slash = region.find('/');
        const std::string_view piece = trim(region.substr(0, slash));
        if (!piece.empty()) {
            entry.region_names.push_back(core::utf8::lower(piece));
            const auto it = state_names().find(ascii_upper(piece));
            if (it != state_names().end()) entry.region_names.push_back(it->second);
        }
        if (slash == std::string_view::npos) break;
        region = region.substr(slash + 1);
    }
    return entry;
}

// ----- the data-timeline block -----------------------------------------------------------------

// The trimmed content of the first <script> whose opening tag carries data-timeline="v1" (or
// 'v1'), letter case ignored; nullopt when there is none.
std::optional<std::string_view> timeline_block(std::string_view html) {
    const std::string lower = core::utf8::ascii_lower(html);  // same byte offsets as html
    std::size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        // The tag ends at the first '>', even if one appears inside an attribute value.
        const std::size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) return std::nullopt;
        const std::string_view tag = std::string_view(lower).substr(pos, tag_end - pos);
        bool marked = false;
        // Every data-timeline attribute in the tag is tried, and blanks around '=' are allowed.
        // The value must be exactly v1 between matching quotes, so data-timeline="v10" fails the
        // closing-quote test.
        for (std::size_t at = tag.find("data-timeline"); at != std::string_view::npos;
             at = tag.find("data-timeline", at + 1)) {
            std::size_t k = at + std::string_view("data-timeline").size();
            while (k < tag.size() && is_space(tag[k])) ++k;
            if (k >= tag.size() || tag[k] != '=') continue;
            ++k;
            while (k < tag.size() && is_space(tag[k])) ++k;
            if (k + 4 <= tag.size() && (tag[k] == '"' || tag[k] == '\'') && tag.substr(k + 1, 2) == "v1" &&
                tag[k + 3] == tag[k]) {
                marked = true;
                break;
            }
        }
        if (marked) {
            // The closing tag is searched in the lowered copy, whose offsets also index `html`.
            const std::size_t close = lower.find("</script", tag_end + 1);
            if (close == std::string::npos) return std::nullopt;
            // The result is a view into `html`, so the caller's text must outlive it.
            return trim(html.substr(tag_end + 1, close - tag_end - 1));
        }
        // An unmarked script is skipped, and the search resumes after its opening tag.
        pos = tag_end + 1;
    }
    return std::nullopt;
}

constexpr std::string_view URL_INSTRUCTION =
    "The following table lists confirmed, stable URLs. "
    "When a task involves a record repository or database, select a URL ONLY from this table. "
    "If the specific collection page is not listed, use the site's search or catalog URL from this table "
    "and name the collection explicitly in the task description. "
    "CRITICAL: NEVER invent FamilySearch collection IDs like /search/collection/1584561, "
    "Ancestry dbid numbers like ?dbid=8826, or any other numeric deep-link ID. "
    "Guessed IDs are almost always wrong. When in doubt, use the homepage or search URL.";

// Each non-blank line becomes "- place". With no places, the empty string comes back and the whole
// scope section is left out.
std::string place_block(std::string_view places_text) {
    std::string places;
    for (std::string_view line : split_lines(places_text)) {
        line = trim(line);
        if (line.empty()) continue;
        places.append("- ").append(line).append("\n");
    }
    if (places.empty()) return "";
    std::string out;
    out += "\n## RELEVANT PLACES \u2014 derived from THIS person's events\n";
    out +=
        "The places below were taken from the dated events of the focus person and their relatives in the "
        "audited timeline (including facts from any attached documents). Together they are the complete "
        "geographic scope of this case.\n";
    out += places;
    out += "\nSTRICT GEOGRAPHIC SCOPE RULE \u2014 APPLIES TO EVERY RESEARCH TASK YOU EMIT:\n";
    out +=
        "1. Every task must target one of the places listed above, or a place reached from one of them by a "
        "migration or origin chain that the timeline itself supports.\n"
        "2. Every Repository/Location link must point to an archive whose jurisdiction includes a listed "
        "place. "
        "Never use an entry of the table below that belongs to a different region or country.\n"
        "3. Where the table has no repository for a listed place, link one of the GLOBAL SEARCH PORTALS at "
        "the "
        "top of the table and name the collection or jurisdiction explicitly in the task.\n"
        "4. Do not introduce any country or region that is not listed, except in hypothesis prose that says "
        "so "
        "openly, links a global search portal, and tells the user to verify the country connection first.\n";
    return out;
}

}  // namespace

// ----- public parsers --------------------------------------------------------------------------

PlaceCodeMap parse_place_codes(std::string_view text) {
    PlaceCodeMap codes;
    try {
        // The current country carries over from line to line. Rows before the first recognised
        // heading are ignored.
        std::string country;
        for (std::string_view line : split_lines(text)) {
            // Blank lines are skipped without resetting the current country.
            if (trim(line).empty()) continue;
            const std::size_t indent = leading_blanks(line);
            // An unindented line that is not a known heading falls through and may be filed as a
            // row under the current country. check_place_codes flags such lines when they hold an
            // em dash.
            if (indent == 0) {
                if (auto heading = heading_country(line)) {
                    country = *heading;
                    continue;
                }
            }
            // Lines indented by six or more blanks are never rows.
            if (indent >= 6 || country.empty()) continue;
            const auto parts = split_columns(trim(line));
            if (parts.size() < 2) continue;
            const std::string_view code = parts[0];
            const std::string_view name = trim(parts[1]);
            // split_columns keeps single spaces inside a column, so a first column like "A B" is
            // rejected here.
            if (code.find(' ') != std::string_view::npos || !valid_code(code) || !has_letter(name)) continue;
            // A repeated country and code replaces the name of the earlier row.
            codes[{country, ascii_upper(code)}] = std::string(name);
        }
    } catch (const std::exception&) {
        return {};
    }
    return codes;
}

std::vector<BurnedJurisdiction> parse_burned_jurisdictions(std::string_view text) {
    std::vector<BurnedJurisdiction> entries;
    try {
        for (std::string_view line : split_lines(text)) {
            // Entries keep file order, and repeated places are all kept.
            if (auto entry = parse_burned_line(line)) entries.push_back(std::move(*entry));
        }
    } catch (const std::exception&) {
        return {};
    }
    return entries;
}

core::Json to_json(const BurnedJurisdiction& entry) {
    core::Json j = core::Json::object();
    j["place"] = entry.place;
    j["region"] = entry.region;
    j["region_names"] = entry.region_names;
    // A missing year becomes JSON null rather than 0.
    j["year"] = entry.year ? core::Json(*entry.year) : core::Json(nullptr);
    j["detail"] = entry.detail;
    j["substitutes"] = entry.substitutes;
    return j;
}

// ----- the library -----------------------------------------------------------------------------

struct ReferenceLibrary::State {
    std::vector<fs::path> folders;
    // Each table has its own Lazy, so reading one file never waits on another. They are mutable
    // because the getters are const.
    mutable Lazy<std::string> database, burned, place_code, availability, era;
    mutable Lazy<PlaceCodeMap> codes;
    mutable Lazy<std::vector<BurnedJurisdiction>> burned_entries;
};

ReferenceLibrary::ReferenceLibrary(std::vector<fs::path> folders) : state_(std::make_unique<State>()) {
    // The folder list is fixed at construction and read by every later getter.
    state_->folders = std::move(folders);
}

ReferenceLibrary::~ReferenceLibrary() = default;

const std::string& ReferenceLibrary::database_reference() const {
    return state_->database.get([&] { return read_reference(state_->folders, DATABASE_REFERENCE_FILE); });
}
const std::string& ReferenceLibrary::burned_counties() const {
    return state_->burned.get([&] { return read_reference(state_->folders, BURNED_COUNTIES_FILE); });
}
const std::string& ReferenceLibrary::place_code_reference() const {
    return state_->place_code.get([&] { return read_reference(state_->folders, PLACE_CODE_REFERENCE_FILE); });
}
const std::string& ReferenceLibrary::record_availability() const {
    return state_->availability.get(
        [&] { return read_reference(state_->folders, RECORD_AVAILABILITY_FILE); });
}
const std::string& ReferenceLibrary::era_methodology() const {
    return state_->era.get([&] { return read_reference(state_->folders, ERA_METHODOLOGY_FILE); });
}
const PlaceCodeMap& ReferenceLibrary::place_codes() const {
    // The parsed map is built from the cached text, which has its own once_flag. The inner call
    // does not re-enter this one.
    return state_->codes.get([&] { return prompts::parse_place_codes(place_code_reference()); });
}
const std::vector<BurnedJurisdiction>& ReferenceLibrary::burned_jurisdictions() const {
    return state_->burned_entries.get([&] { return prompts::parse_burned_jurisdictions(burned_counties()); });
}

const ReferenceLibrary& default_library() {
    // A function-local static is built once and is safe across threads.
    static const ReferenceLibrary library([] {
        std::vector<fs::path> folders{core::data_dir() / "prompts"};
        const fs::path installed = core::executable_dir() / "prompts";
        std::error_code ec;
        // equivalent returns false on error, for example when the data folder does not exist. The
        // installed folder is then added, so it is skipped only when both paths exist and are the
        // same.
        if (!fs::equivalent(folders.front(), installed, ec)) folders.push_back(installed);
        return folders;
    }());
    return library;
}

const std::string& load_database_reference() {
    return default_library().database_reference();
}
const std::string& load_burned_counties_reference() {
    return default_library().burned_counties();
}
const std::string& load_place_code_reference() {
    return default_library().place_code_reference();
}
const std::string& load_record_availability_reference() {
    return default_library().record_availability();
}
const std::string& load_era_methodology_reference() {
    return default_library().era_methodology();
}
const PlaceCodeMap& parse_place_codes() {
    return default_library().place_codes();
}
const std::vector<BurnedJurisdiction>& parse_burned_jurisdictions() {
    return default_library().burned_jurisdictions();
}

// ----- assembly --------------------------------------------------------------------------------

std::vector<std::string> extract_places_from_timeline(std::string_view auditor_timeline) {
    try {
        const auto block = timeline_block(auditor_timeline);
        // A missing or blank block gives no places.
        if (!block || block->empty()) return {};
        const core::Json doc = core::parse_json_or_discarded(std::string(*block));
        if (doc.is_discarded() || !doc.is_object()) return {};
        const auto events = doc.find("events");
        if (events == doc.end() || !events->is_array()) return {};

        // Holds each place's case-folded key beside its first spelling.
        std::vector<std::pair<std::string, std::string>> kept;  // (folded, as first written)
        std::set<std::string> seen;
        for (const auto& event : *events) {
            if (!event.is_object()) continue;
            const auto place = event.find("place");
            if (place == event.end() || !place->is_string()) continue;
            const std::string text(trim(place->get_ref<const std::string&>()));
            if (text.empty()) continue;
            std::string folded = core::utf8::casefold(text);
            // A later spelling that folds to a key already seen is dropped. "Boston" then "BOSTON"
            // keeps only "Boston".
            if (!seen.insert(folded).second) continue;
            kept.emplace_back(std::move(folded), text);
        }
        // Orders by byte comparison of the folded keys, not by locale. The keys are unique, so
        // ties do not occur.
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> places;
        places.reserve(kept.size());
        for (auto& [folded, text] : kept) places.push_back(std::move(text));
        return places;
    } catch (const std::exception&) {
        return {};
    }
}

std::string build_task_rules_with_db_reference(const ReferenceLibrary& library, std::string_view base_rules,
                                               std::string_view places_text) {
    const std::string& database = library.database_reference();
    // Without a database reference nothing is added, even when the other tables are present.
    if (database.empty()) return std::string(base_rules);

    // The order is: base rules without trailing space, the URL heading and instruction, the place
    // scope, the database table, then each non-empty table of the remaining three after a blank
    // line.
    std::string out(rtrim(base_rules));
    out += "\n\n## VERIFIED DATABASE URLs \u2014 USE THESE EXACT LINKS\n";
    out += URL_INSTRUCTION;
    out += "\n";
    out += place_block(places_text);
    out += "\n";
    out += database;
    for (const std::string* extra :
         {&library.burned_counties(), &library.record_availability(), &library.era_methodology()}) {
        if (extra->empty()) continue;
        out += "\n\n";
        out += *extra;
    }
    return out;
}

std::string build_task_rules_with_db_reference(std::string_view base_rules, std::string_view places_text) {
    return build_task_rules_with_db_reference(default_library(), base_rules, places_text);
}

std::string_view task_rules_for_format(std::string_view output_format) {
    // Trims and upper-cases the format, so " json" selects the JSON rules.
    const std::string upper = ascii_upper(trim(output_format));
    if (upper == "JSON") return JSON_TASK_RULES;
    if (upper == "HTML") return HTML_TASK_RULES;
    return TEXT_TASK_RULES;
}

std::string output_language_directive(std::string_view language) {
    // The language keeps its spelling as written, after trimming, in the directive; the
    // case-folded copy serves only for the English test.
    const std::string name(trim(language));
    const std::string folded = core::utf8::casefold(name);
    // English or blank gives an empty string, so callers can append the result every time.
    if (name.empty() || folded == "en" || folded == "eng" || folded == "english") return "";

    std::string out;
    out += "\n\n=== OUTPUT LANGUAGE: " + name + " ===\n";
    out += "Write every sentence a person will read in " + name +
           ": headings, explanations, hypothesis statements, goals, steps, expected outcomes and commentary. "
           "Compose the text in " +
           name + " from the start; do not write English and translate it.\n\n";
    out += "NEVER TRANSLATE:\n";
    out +=
        "- names of archives, libraries, repositories, websites, databases, societies and collections (you "
        "may add "
        "a short gloss in " +
        name + " in parentheses the first time a name appears);\n";
    out += "- place names and personal names, which stay exactly as the records write them;\n";
    out +=
        "- quotations from records: give the record's own wording first; a translation may follow in square "
        "brackets;\n";
    out += "- URLs and the text of links.\n\n";
    out += "KEEP EXACTLY AS SPECIFIED, IN ENGLISH:\n";
    out += "- hypothesis ids (HYP-001, HYP-002, ...);\n";
    out += "- every HTML attribute name and value and every CSS class;\n";
    out +=
        "- inside script blocks and JSON: every key and every code-word value (\"high\", \"medium\", "
        "\"low\", "
        "\"consistent\", \"partial\", \"inconsistent\", \"primary\", \"secondary\" and the like); free text "
        "inside "
        "them is written in " +
        name + ".\n\n";
    out += "REQUIRED MACHINE-READABLE MARKERS:\n";
    out +=
        "1. Wrap the value of each task-card field in an element carrying data-task-field set to exactly one "
        "of "
        "\"goal\", \"priority\", \"repository\", \"steps\", \"expected_outcome\", under a heading written "
        "in " +
        name +
        ". Example: <h4 class=\"text-xs font-bold uppercase tracking-[0.16em] text-slate-400\">Objectif</h4>"
        "<div data-task-field=\"goal\">...</div>\n";
    out +=
        "2. The priority span carries data-priority set to \"high\", \"medium\" or \"low\" beside its colour "
        "class, "
        "for example <span class=\"text-rose-400 font-bold\" data-priority=\"high\">...</span>\n";
    out +=
        "3. Every section heading carries data-section set to the section's English name in lower case, for "
        "example \"direct answer\", \"research question\", \"research conclusion\", \"top 3 priority "
        "actions\", "
        "\"research plan\", \"what would crack this case\", \"assumptions to question\", \"conflicts to "
        "resolve\", "
        "\"data integrity issues\", \"source quality audit\".\n";
    out += "=== END OUTPUT LANGUAGE ===\n";
    return out;
}

}  // namespace prompts
