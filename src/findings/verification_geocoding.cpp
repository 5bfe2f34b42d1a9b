// findings/verification_geocoding.cpp — places suggested by the research that no map knows, that
// lie far from the family's own places, or that are in a country the family file never mentions.
#include <algorithm>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "findings/non_place_words.h"
#include "findings/verification.h"
#include "findings/verification_text.h"

namespace verification {

namespace {

// A research place farther than this from the family centroid is an outlier. When the family's own
// places already spread farther, the bar is raised to the distance of the farthest family place.
constexpr double OUTLIER_KM = 500.0;
// Outliers past this distance get severity "high" instead of "warning". For example, 1200 km is
// "high", while 800 km against a 500 km bar is a "warning".
constexpr double HIGH_SEVERITY_KM = 1000.0;
// The most candidates looked up in one run, counting family and research places together.
constexpr std::size_t MAX_CANDIDATES = 30;
// Look-ups kept for the research's places however many places the family file names.
constexpr std::size_t RESEARCH_RESERVE = 10;
constexpr int CACHE_BUSY_TIMEOUT_MS = 10000;

const core::Regex& candidate_pattern() {
    // A capitalised word with up to three more tokens, then one to four more comma-separated
    // components of the same shape, then optionally a country.
    static const std::string word = R"([A-ZÅÄÖÉÈÊÏÑ][\w'\-]*)";
    // The look-behind stops a match from starting inside a word, such as at the "L" of "McLeod".
    static const std::string start = R"((?<![\w'\-]))";
    // At least one comma is required (one to four more components), so a lone capitalised word
    // never becomes a candidate.
    static const std::string component = word + R"((?:[ \t]+[\w'\-()]+){0,3})";
    static const core::Regex pattern(
        start + component + "(?:,[ \\t]*" + component + "){1,4}" +
        R"((?:,[ \t]*(?:Sweden|Sverige|Canada|USA|United States|France|Germany|Deutschland|England|Ireland|Scotland|Wales|Australia|Italy|Spain|Portugal|Norway|Denmark|Finland|Netherlands|Belgium|Russia|Poland|Mexico|Brazil|Argentina))?)");
    return pattern;
}

std::vector<std::string> find_candidates(std::string_view text) {
    std::vector<std::string> out;
    // m[0] is the whole match, so an optional trailing country stays part of the candidate.
    for (const auto& m : candidate_pattern().find_all(text)) out.emplace_back(m[0]);
    return out;
}

// Headings, table headers, captions and legends name sections, not places.
std::string without_headings(std::string_view html) {
    // The back-reference makes the closing tag match the opening one, and DOTALL lets a heading
    // span lines. The replacement is a space, so the words on either side do not run together.
    static const core::Regex headings(R"(<(h[1-6]|th|caption|legend)\b[^>]*>.*?</\1\s*>)",
                                      core::Regex::ICASE | core::Regex::DOTALL);
    return headings.replace(html, " ");
}

std::size_t count_char(std::string_view s, char c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

std::string trim_candidate(std::string_view raw) {
    static const core::Regex aside(R"(\(([^()]*)\)\s*$)");
    static const core::Regex year(R"(\d{4})");
    std::string s(core::utf8::trim(raw));
    // Each pass removes at most one thing, and the loop ends when a pass changes nothing. That
    // thing is a trailing aside holding a space or a year, everything from an unmatched "(", or
    // one trailing punctuation mark or unmatched ")". Example: "Lund (Skåne, 1850)." loses the "."
    // first, then the aside, and returns "Lund". "Klövedal (O)" keeps its "(O)".
    for (;;) {
        const std::string before = s;
        if (const auto m = aside.search(s);
            m && ((*m)[1].find(' ') != std::string_view::npos || year.matches((*m)[1]))) {
            s.erase(m->start);
        } else if (count_char(s, '(') > count_char(s, ')')) {
            // Cuts an aside the candidate pattern left unclosed, so "Tjörn (Bohus" becomes
            // "Tjörn".
            s.erase(s.rfind('('));
        } else if (!s.empty() && (s.back() == '.' || s.back() == ',' || s.back() == ';' || s.back() == ':' ||
                                  (s.back() == ')' && count_char(s, ')') > count_char(s, '(')))) {
            s.pop_back();
        }
        s = std::string(core::utf8::trim(s));
        if (s == before) return s;
    }
}

// True only when there is at least one token and every token is a non-place word. An empty or
// all-separator string gives false.
bool only_non_place_words(const std::string& lowered) {
    static const core::Regex separators(R"([\s/]+)");
    bool any = false;
    for (std::string token : separators.split(lowered)) {
        // Trailing ",.;:" is stripped so "unknown," is looked up as "unknown".
        while (!token.empty() && std::string_view(",.;:").find(token.back()) != std::string_view::npos)
            token.pop_back();
        if (token.empty()) continue;
        if (!is_non_place_word(token)) return false;
        any = true;
    }
    return any;
}

bool dropped_as_non_place(const std::string& lowered) {
    // Expects the lowered, normalised key that consider() builds. A single non-place word or a
    // phrase made only of them is dropped.
    return lowered == "unknown" || lowered == "no birth" || lowered == "no death" || lowered == "see notes" ||
           is_non_place_word(lowered) || only_non_place_words(lowered);
}

bool starts_upper_or_paren(std::string_view word) {
    // A word counts as capitalised when lowering its first code point changes it, so digits stop
    // the scan just as lowercase letters do. A leading "(" counts, so "(O)" stays with its place
    // name.
    if (word.empty()) return false;
    if (word.front() == '(') return true;
    std::size_t pos = 0;
    const char32_t cp = core::utf8::next(word, pos);
    std::string one;
    core::utf8::append(one, cp);
    return core::utf8::lower(one) != one;
}

// Narrower readings of a place that was not found: the trailing capitalised words of its first
// component with the rest ("Born at Klövedal (O), Sverige" → "Klövedal (O), Sverige"), then the
// rest alone after a date ("August 1921, West Pubnico, Nova Scotia" → "West Pubnico, Nova Scotia").
std::vector<std::string> fallback_readings(const std::string& place) {
    std::vector<std::string> out;
    const std::size_t comma = place.find(',');
    const std::string head(core::utf8::trim(std::string_view(place).substr(0, comma)));
    const std::string rest = comma == std::string::npos
                                 ? std::string()
                                 : std::string(core::utf8::trim(std::string_view(place).substr(comma + 1)));
    static const core::Regex blanks(R"(\s+)");
    std::vector<std::string> words;
    for (auto& w : blanks.split(head)) {
        if (!w.empty()) words.push_back(std::move(w));
    }
    std::size_t keep = words.size();
    while (keep > 0 && starts_upper_or_paren(words[keep - 1])) --keep;
    // No reading when every word is capitalised (keep reaches 0, and the reading would be the head
    // itself) or when the last word is not (keep equals the word count).
    if (keep > 0 && keep < words.size()) {
        std::string reading;
        for (std::size_t i = keep; i < words.size(); ++i) reading += (i > keep ? " " : "") + words[i];
        if (!rest.empty()) reading += ", " + rest;
        out.push_back(std::move(reading));
    }
    // Needs a head with a digit and a rest that still holds a comma. "August 1921, West Pubnico,
    // Nova Scotia" yields its rest, but "1921, Sverige" yields nothing.
    if (rest.find(',') != std::string::npos &&
        std::any_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out.push_back(rest);
    }
    return out;
}

std::string last_component(const std::string& place) {
    const std::size_t comma = place.rfind(',');
    // For example, "Valla parish, Tjörn, Sverige" gives "Sverige", and a place without a comma is
    // returned whole.
    return std::string(core::utf8::trim(comma == std::string::npos ? place : place.substr(comma + 1)));
}

std::string km_text(double km) {
    char buf[32];
    // "%.0f" rounds to whole kilometres, so 1234.6 becomes "1235".
    std::snprintf(buf, sizeof buf, "%.0f", km);
    return buf;
}

// Looks a candidate up as the pass does; nullopt when it is to be dropped.
std::optional<geocoding::GeocodeResult> resolve(user_store::Connection& conn, const std::string& candidate,
                                                geocoding::Geocoder& geocoder) {
    using geocoding::LookupSource;
    const auto first = geocoding::lookup_place(conn, candidate, geocoder);
    // A failed look-up, as opposed to "not found", drops the candidate instead of reporting it as
    // missing.
    if (first.source == LookupSource::FAILED) return std::nullopt;
    if (first.result.found) return first.result;
    // When even the last component is unknown, the candidate is dropped. Only places whose outer
    // part is found can be reported as missing.
    const auto tail = geocoding::lookup_place(conn, last_component(candidate), geocoder);
    if (tail.source == LookupSource::FAILED || !tail.result.found) return std::nullopt;
    // Readings are tried in order and the first one found wins. A failure at any step drops the
    // candidate.
    for (const auto& reading : fallback_readings(candidate)) {
        const auto r = geocoding::lookup_place(conn, reading, geocoder);
        if (r.source == LookupSource::FAILED) return std::nullopt;
        if (r.result.found) return r.result;
    }
    // The original not-found result is kept, so the warning names the full place.
    return first.result;
}

// One looked-up place, with a flag for whether it came from the family data or from the research.
struct PlaceResult {
    geocoding::GeocodeResult result;
    bool from_family = false;
};

std::vector<Warning> geocoding_warnings(const std::vector<PlaceResult>& place_results,
                                        const std::set<std::string>& user_places) {
    // A place is the user's when the family file names it, also when only a narrower reading of
    // it was found ("August 1921, West Pubnico, Nova Scotia" is found as "West Pubnico, Nova
    // Scotia"): the family's own places are never research suggestions to warn about.
    std::vector<geocoding::GeocodeResult> results;
    std::vector<geocoding::GeocodeResult> user;
    std::vector<geocoding::GeocodeResult> research;
    for (const auto& pr : place_results) {
        const auto& r = pr.result;
        results.push_back(r);
        const bool mine =
            pr.from_family || user_places.count(lower(geocoding::normalize_place_string(r.place)));
        (mine ? user : research).push_back(r);
    }
    std::vector<geocoding::GeocodeResult> found_user;
    for (const auto& r : user) {
        if (r.found) found_user.push_back(r);
    }
    std::vector<geocoding::GeocodeResult> found_all;
    for (const auto& r : results) {
        if (r.found) found_all.push_back(r);
    }
    // With no found family place, the centroid and dominant country come from all found places.
    // The outlier and country checks below still need found family places, so in that case they
    // stay silent.
    const auto& basis = found_user.empty() ? found_all : found_user;
    const auto [clat, clon] = geocoding::compute_centroid(basis);

    // The dominant country: the most frequent one, the first seen on a tie.
    std::vector<std::pair<std::string, int>> tally;
    for (const auto& r : basis) {
        if (r.country.empty()) continue;
        auto it =
            std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == r.country; });
        if (it == tally.end()) {
            tally.emplace_back(r.country, 1);
        } else {
            ++it->second;
        }
    }
    std::string dominant;
    int best = 0;
    for (const auto& [country, n] : tally) {
        // The strict ">" keeps the first country seen on a tie. With Sweden 2 and Canada 2 tallied
        // in that order, Sweden wins.
        if (n > best) {
            dominant = country;
            best = n;
        }
    }
    // Every country among the found family places counts as the family's, not only the dominant
    // one.
    std::set<std::string> user_countries;
    std::size_t user_with_coords = 0;
    double reach = 0;
    for (const auto& r : found_user) {
        if (!r.country.empty()) user_countries.insert(r.country);
        if (r.lat && r.lon) ++user_with_coords;
    }
    // reach is how far the farthest located family place lies from the centroid. With fewer than
    // two located family places it stays 0.
    if (user_with_coords >= 2 && clat && clon) {
        for (const auto& r : found_user) {
            if (r.lat && r.lon)
                reach = std::max(reach, geocoding::haversine_km(*clat, *clon, *r.lat, *r.lon));
        }
    }

    std::vector<Warning> warnings;
    // Not-found warnings come first, then outliers, then country mismatches, each group in
    // candidate order.
    for (const auto& r : research) {
        if (r.found) continue;
        warnings.push_back(
            {"place-not-found",
             core::utf8::quoted(r.place) +
                 " was suggested by the research but could not be found on a modern map, and it is not "
                 "in your own family file. Historical places often are not on today's maps, so this is "
                 "not proof of a mistake — but check it exists before spending a day on it.",
             r.place, "warning"});
    }
    if (user_with_coords >= 3 && clat && clon) {
        // Example: if reach is 800 km, a research place 900 km out is a "warning", one 1100 km out
        // is "high", and one 700 km out is not reported.
        const double bar = std::max(OUTLIER_KM, reach);
        for (const auto& r : research) {
            if (!r.found || !r.lat || !r.lon) continue;
            const double km = geocoding::haversine_km(*clat, *clon, *r.lat, *r.lon);
            if (km <= bar) continue;
            warnings.push_back(
                {"place-outlier",
                 "The research suggests " + core::utf8::quoted(r.place) + ", which is " + km_text(km) +
                     " km from where your family's own records sit — further than any place you have "
                     "recorded for them. Families do move that far, but check this one belongs to your "
                     "family before spending time on it.",
                 r.place + " (" + km_text(km) + " km away)", km > HIGH_SEVERITY_KM ? "high" : "warning"});
        }
    }
    if (!dominant.empty() && !user_countries.empty()) {
        for (const auto& r : research) {
            // A research place with no country is never a mismatch, and neither is one in any
            // country the family's places have.
            if (!r.found || r.country.empty() || user_countries.count(r.country)) continue;
            warnings.push_back(
                {"country-mismatch",
                 "The research suggests " + core::utf8::quoted(r.place) + ", which is in " + r.country +
                     " — a country your family file has no record in (yours is mainly " + dominant +
                     "). That can be a real emigration you had not found yet, or a place picked in "
                     "error. Look for a source connecting your family to " +
                     r.country + " before following it.",
                 r.place + " → " + r.country + " (your records: " + dominant + ")", "warning"});
        }
    }
    return warnings;
}

}  // namespace

std::vector<Warning> validate_geocoding(const std::string& db_path, std::string_view family_data,
                                        std::string_view auditor_output, geocoding::Geocoder& geocoder) {
    // With neither text there is nothing to check, and the cache is not opened.
    if (family_data.empty() && auditor_output.empty()) return {};
    std::unique_ptr<user_store::Connection> conn;
    try {
        conn = std::make_unique<user_store::Connection>(db_path, CACHE_BUSY_TIMEOUT_MS);
    } catch (const std::exception& e) {
        core::logger("verification")
            ->warn("[verification] could not open DB for geocode cache: {}", e.what());
        return {};
    }

    const auto family_candidates = find_candidates(family_data);
    std::set<std::string> user_places;
    // Both the raw and the trimmed forms are recorded, so a research place is recognised as the
    // family's whichever form it normalises to.
    for (const auto& c : family_candidates) {
        user_places.insert(lower(geocoding::normalize_place_string(c)));
        user_places.insert(lower(geocoding::normalize_place_string(trim_candidate(c))));
    }

    std::vector<std::string> family;
    std::vector<std::string> auditor;
    std::set<std::string> taken;
    // taken is shared by both lists, and family places are considered first, so a place named in
    // both counts as the family's. Keys shorter than four code points, and non-place words, are
    // dropped.
    const auto consider = [&](const std::string& raw, std::vector<std::string>& into) {
        const std::string place = trim_candidate(raw);
        const std::string key = lower(geocoding::normalize_place_string(place));
        if (key.empty() || taken.count(key) || core::utf8::length(key) < 4 || dropped_as_non_place(key))
            return;
        taken.insert(key);
        into.push_back(place);
    };
    for (const auto& c : family_candidates) consider(c, family);
    for (const auto& c : find_candidates(without_headings(auditor_output))) consider(c, auditor);
    // The family's places come first, but a family file with more places than the look-up budget
    // must not use all of it: the research's own places are what this pass exists to check.
    const std::size_t family_take =
        std::min(family.size(), MAX_CANDIDATES - std::min(auditor.size(), RESEARCH_RESERVE));
    const std::size_t auditor_take = std::min(auditor.size(), MAX_CANDIDATES - family_take);
    std::vector<std::pair<std::string, bool>> candidates;  // place, from the family data
    for (std::size_t i = 0; i < family_take; ++i) candidates.emplace_back(family[i], true);
    for (std::size_t i = 0; i < auditor_take; ++i) candidates.emplace_back(auditor[i], false);

    // Places not in the cache are asked of the service at one a second: a first run over 30 new
    // places takes half a minute, so it says what it is doing.
    std::vector<bool> cached;
    // Cache state is read before any look-up, so the announced count describes the start of the
    // run. Fallback look-ups inside resolve are not counted.
    for (const auto& [candidate, from_family] : candidates)
        cached.push_back(
            geocoding::read_cached(*conn, geocoding::normalize_place_string(candidate)).has_value());
    const auto uncached = static_cast<std::size_t>(std::count(cached.begin(), cached.end(), false));
    if (uncached > 0) {
        core::progress(
            fmt::format("Checking {} place(s) on the map; the {} not in the place cache yet are "
                        "looked up at about one a second.",
                        candidates.size(), uncached));
    }
    std::vector<PlaceResult> results;
    std::size_t asked = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& [candidate, from_family] = candidates[i];
        // Only uncached candidates get a numbered progress line, running from 1 to uncached.
        if (!cached[i])
            core::progress(fmt::format("Looking up place {} of {}: {}", ++asked, uncached, candidate));
        // Candidates that resolve drops leave no result and so never warn.
        if (auto r = resolve(*conn, candidate, geocoder)) results.push_back({std::move(*r), from_family});
    }
    return geocoding_warnings(results, user_places);
}

std::vector<Warning> validate_geocoding(const std::string& db_path, std::string_view family_data,
                                        std::string_view auditor_output) {
    // The same pass, using the default geocoder.
    return validate_geocoding(db_path, family_data, auditor_output, geocoding::default_geocoder());
}

}  // namespace verification
