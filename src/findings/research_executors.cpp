// findings/research_executors.cpp — the tree search, the page fetch, the on-request runner and the
// dispatcher's pool.
#include "findings/research_executors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/thread_pool.h"
#include "core/url.h"
#include "core/utf8.h"
#include "findings/research_tasks.h"
#include "store/reports.h"

namespace research_executors {

namespace {

namespace utf8 = core::utf8;
using core::Json;

// Task kinds with an executor; has_executor compares against exactly these two strings.
constexpr std::string_view GEDCOM_SEARCH = "gedcom_internal_search";
constexpr std::string_view WEB_FETCH = "web_fetch";

// Guards the single settings value; readers receive a copy, so a later configure_executors call
// never changes a fetch that is already running.
std::mutex settings_mutex;
ExecutorSettings& settings_slot() {
    static ExecutorSettings settings;
    return settings;
}

// Capitalised words never taken as surnames: verbs that open task sentences, repository and place
// names, months, weekdays, record types, roles and report labels. Matching is by exact spelling,
// so "SEARCH" is not filtered.
const std::set<std::string_view> SURNAME_STOPWORDS = {
    "Search",     "Cross",      "Reference",  "Verify",     "Confirm",      "Look",       "Find",
    "Locate",     "Identify",   "Check",      "Review",     "Examine",      "Compare",    "Investigate",
    "Trace",      "Track",      "Match",      "Open",       "Browse",       "Order",      "Request",
    "Visit",      "Contact",    "Call",       "Email",      "FamilySearch", "Ancestry",   "MyHeritage",
    "Findmypast", "BAnQ",       "Library",    "Archives",   "Canada",       "America",    "Quebec",
    "Ontario",    "Nova",       "Scotia",     "England",    "Ireland",      "Scotland",   "France",
    "January",    "February",   "March",      "April",      "May",          "June",       "July",
    "August",     "September",  "October",    "November",   "December",     "Monday",     "Tuesday",
    "Wednesday",  "Thursday",   "Friday",     "Saturday",   "Sunday",       "FAN",        "GEDCOM",
    "Census",     "Marriage",   "Birth",      "Death",      "Baptism",      "Burial",     "Probate",
    "Will",       "Deed",       "The",        "This",       "That",         "These",      "Those",
    "Their",      "There",      "Then",       "When",       "Where",        "Which",      "Who",
    "What",       "Why",        "How",        "Hypothesis", "Cluster",      "Generation", "Parent",
    "Child",      "Spouse",     "Sibling",    "Witness",    "Sponsor",      "Godparent",  "Catholic",
    "Protestant", "Anglican",   "Methodist",  "Baptist",    "First",        "Second",     "Third",
    "Year",       "Years",      "Date",       "Place",      "Name",         "Names",      "Surname",
    "Tree",       "User",       "Confidence", "High",       "Medium",       "Low",        "Priority",
    "Goal",       "Repository", "Steps",      "Outcome",    "Expected",     "Action",     "Task"};

// Phrases of a gating page, matched in lower case against the start of the fetched text; the first
// hit turns the fetch into a dead end.
constexpr std::array<std::string_view, 20> INTERSTITIAL_PHRASES = {
    "your web browser is not fully supported",
    "please update to the latest version",
    "your browser is not supported",
    "please enable javascript",
    "javascript is required",
    "javascript must be enabled",
    "this site requires javascript",
    "checking your browser before accessing",
    "verify you are human",
    "please verify you are a human",
    "complete the security check",
    "ddos protection by cloudflare",
    "access denied",
    "you don't have permission to access",
    "request unsuccessful. incapsula incident",
    "captcha",
    "please sign in to continue",
    "you must be logged in",
    "subscription required",
    "this content is for subscribers",
};

bool is_ascii_upper(char32_t cp) {
    return cp >= 'A' && cp <= 'Z';
}
bool is_digit(char32_t cp) {
    return cp >= '0' && cp <= '9';
}
bool is_space(char32_t cp) {
    return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v';
}
bool is_dash(char32_t cp) {
    return cp == '-' || cp == U'\u2013' || cp == U'\u2014';
}
// Code points of a text with their byte offsets (the searches below look back and ahead).
struct Decoded {
    std::vector<char32_t> cps;
    // The extra offset equal to the text size lets a slice end at the last code point without a
    // special case.
    std::vector<std::size_t> offsets;  // offsets[i] = byte offset of cps[i]; one extra at the end
};
Decoded decode(std::string_view text) {
    Decoded d;
    std::size_t pos = 0;
    while (pos < text.size()) {
        d.offsets.push_back(pos);
        d.cps.push_back(utf8::next(text, pos));
    }
    d.offsets.push_back(text.size());
    return d;
}

// Years 1600..2029 written as four digits not touching other letters or digits.
struct YearHit {
    int year;
    std::size_t begin, end;  // code point indexes
};
// A year must not touch a letter or digit on either side. For example, "b.1851," gives 1851, while
// "18510" and "A1851" give nothing; values outside 1600..2029 are skipped.
std::vector<YearHit> find_years(const Decoded& d) {
    std::vector<YearHit> out;
    const auto& c = d.cps;
    for (std::size_t i = 0; i + 4 <= c.size(); ++i) {
        if (i > 0 && utf8::is_letter_or_digit(c[i - 1])) continue;
        if (!(is_digit(c[i]) && is_digit(c[i + 1]) && is_digit(c[i + 2]) && is_digit(c[i + 3]))) continue;
        if (i + 4 < c.size() && utf8::is_letter_or_digit(c[i + 4])) continue;
        const int year = static_cast<int>((c[i] - '0') * 1000 + (c[i + 1] - '0') * 100 +
                                          (c[i + 2] - '0') * 10 + (c[i + 3] - '0'));
        if (year >= 1600 && year <= 2029) out.push_back({year, i, i + 4});
    }
    return out;
}

// Takes code point indexes and converts them to byte offsets, so a slice never splits a multi-byte
// character.
std::string slice(std::string_view text, const Decoded& d, std::size_t begin, std::size_t end) {
    return std::string(text.substr(d.offsets[begin], d.offsets[end] - d.offsets[begin]));
}

// Letters from i on; the index after them.
std::size_t skip_letters(const Decoded& d, std::size_t i) {
    while (i < d.cps.size() && utf8::is_letter(d.cps[i])) ++i;
    return i;
}

// True when `word` stands in `phrase` as a whole word (letters on neither side), ignoring case.
bool in_phrase(std::string_view phrase, std::string_view word) {
    for (std::size_t from = 0;;) {
        const auto hit = utf8::ifind(phrase, word, from);
        if (!hit) return false;
        // A hit inside a longer word is skipped and the search resumes after it. For example,
        // "Cork" stands in "Cork City" but "Cor" does not stand in "Cork".
        const bool before = hit->first > 0 && utf8::is_letter(utf8::previous(phrase, hit->first));
        std::size_t end = hit->second;
        const bool after = end < phrase.size() && utf8::is_letter(utf8::next(phrase, end));
        if (!before && !after) return true;
        from = hit->second;
    }
}

// Capitalised words that are not stopwords and not part of one of the task's places (the place in
// "born in Cork" is searched as a place, not also as a surname).
std::vector<std::string> find_surnames(std::string_view text, const Decoded& d,
                                       const std::vector<std::string>& places) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto& c = d.cps;
    std::size_t i = 0;
    // At most five surnames are kept, and a word counts only when it starts with an ASCII capital
    // that has no letter or digit before it.
    while (i < c.size() && out.size() < 5) {
        const bool starts = is_ascii_upper(c[i]) && (i == 0 || !utf8::is_letter_or_digit(c[i - 1]));
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t end = skip_letters(d, i + 1);
        std::size_t letters = end - i;
        // A hyphen or apostrophe followed by a capital joins two parts into one name. For example,
        // in "O'Brien", "O" counts 1 letter and "Brien" adds 5, so the word has 6 letters.
        if (end + 1 < c.size() && (c[end] == '-' || c[end] == '\'') && is_ascii_upper(c[end + 1])) {
            const std::size_t second = skip_letters(d, end + 2);
            letters += second - (end + 1);
            end = second;
        }
        // A word of fewer than three letters, or one running straight into a digit, is skipped.
        const bool word_ends = end >= c.size() || !is_digit(c[end]);
        if (letters >= 3 && word_ends) {
            std::string word = slice(text, d, i, end);
            const bool place_word = std::any_of(places.begin(), places.end(),
                                                [&](const std::string& p) { return in_phrase(p, word); });
            // Duplicates are detected in lower case, so "Smith" and "SMITH" yield only the first
            // spelling.
            if (!SURNAME_STOPWORDS.contains(word) && !place_word && seen.insert(utf8::lower(word)).second) {
                out.push_back(std::move(word));
            }
        }
        i = end;
    }
    return out;
}

bool is_lower_word(const Decoded& d, std::size_t i, std::string_view word) {
    if (i + word.size() > d.cps.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (d.cps[i + k] != static_cast<char32_t>(word[k])) return false;
    }
    return true;
}

// A letter counts as capital when lower-casing it changes it, which also covers accented capitals
// outside ASCII.
bool capital_start(char32_t cp) {
    if (!utf8::is_letter(cp)) return false;
    std::string s;
    utf8::append(s, cp);
    return utf8::lower(s) != s;
}

bool place_char(char32_t cp) {
    return utf8::is_letter(cp) || cp == '-' || cp == '\'';
}

std::vector<std::string> find_places(std::string_view text, const Decoded& d) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto& c = d.cps;
    // Looks for a lower-case "in", "at", "near" or "from" standing as a word and followed by white
    // space, then takes up to four capitalised words separated by white space as the place. At
    // most three places are kept.
    for (std::size_t i = 0; i < c.size() && out.size() < 3; ++i) {
        if (i > 0 && utf8::is_letter_or_digit(c[i - 1])) continue;
        std::size_t after = 0;
        for (std::string_view w : {"in", "at", "near", "from"}) {
            if (is_lower_word(d, i, w)) {
                after = i + w.size();
                break;
            }
        }
        if (after == 0 || after >= c.size() || !is_space(c[after])) continue;
        std::size_t j = after;
        std::size_t phrase_begin = 0, phrase_end = 0;
        for (int words = 0; words < 4; ++words) {
            std::size_t k = j;
            while (k < c.size() && is_space(c[k])) ++k;
            // The phrase ends at the first word not preceded by white space or not capitalised.
            // For example, "born in Cork, Ireland" gives "Cork", because the comma stops it, while
            // "at St Mary's Church" gives "St Mary's Church".
            if (k == j || k >= c.size() || !capital_start(c[k])) break;
            std::size_t end = k;
            while (end < c.size() && place_char(c[end])) ++end;
            // A word running into a digit ends the phrase without being included.
            if (end < c.size() && is_digit(c[end])) break;
            if (words == 0) phrase_begin = k;
            phrase_end = end;
            j = end;
        }
        if (phrase_end == 0) continue;
        std::string phrase = slice(text, d, phrase_begin, phrase_end);
        while (!phrase.empty() && std::string_view(".,;:").find(phrase.back()) != std::string_view::npos) {
            phrase.pop_back();
        }
        if (!phrase.empty() && seen.insert(phrase).second) out.push_back(std::move(phrase));
        // The scan resumes after the phrase, so its words are not read again as the start of
        // another place.
        i = phrase_end;
    }
    return out;
}

Json terms_json(const SearchTerms& t) {
    // Missing years are written as JSON null so the evidence always has all four keys.
    return {{"surnames", t.surnames},
            {"year_min", t.year_min ? Json(*t.year_min) : Json(nullptr)},
            {"year_max", t.year_max ? Json(*t.year_max) : Json(nullptr)},
            {"places", t.places}};
}

std::string task_field(const Json& task, const char* key) {
    auto it = task.find(key);
    // A missing key or a non-string value reads as "", so a malformed task degrades to empty
    // fields instead of throwing.
    return it != task.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps whatever fields the caller already put in the evidence and marks the run as a dead end
// carrying the error text.
Json crashed(Json evidence, const std::string& error) {
    evidence["outcome"] = "dead_end";
    evidence["summary"] = "Executor crashed; see error.";
    evidence["error"] = error;
    return evidence;
}

// Blocks of the family data: split where a line break is followed, after optional white space, by
// another line break.
std::vector<std::string_view> split_blocks(std::string_view text) {
    std::vector<std::string_view> blocks;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        if (text[i] != '\n') {
            ++i;
            continue;
        }
        std::size_t j = i + 1, last_break = std::string_view::npos;
        // Scans the white space after a line break and remembers the last further line break in
        // it. For example, "a\n  \nb" splits into "a" and "b", while "a\n  b" stays one block.
        while (j < text.size() && is_space(static_cast<unsigned char>(text[j]))) {
            if (text[j] == '\n') last_break = j;
            ++j;
        }
        if (last_break == std::string_view::npos) {
            i = j;
            continue;
        }
        blocks.push_back(text.substr(start, i - start));
        // The next block starts after the last line break, so leading blanks on its first line are
        // kept; excerpts are trimmed later.
        start = last_break + 1;
        i = start;
    }
    blocks.push_back(text.substr(start));
    return blocks;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += utf8::quoted(items[i]);
    }
    return out + "]";
}

std::string reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // The status number is always shown in the error; this only adds the usual reason
            // phrase, "Redirect" for other 3xx and "Error" for the rest.
            return status >= 300 && status < 400 ? "Redirect" : "Error";
    }
}

// Bodies that are a page or plain text; anything else (PDF, images, archives) is not read as text.
bool readable_content_type(const std::string& content_type) {
    // Parameters after ';' are dropped and case is ignored, so "Text/HTML; charset=utf-8" passes.
    // A missing header gives an empty type, which is also read.
    const std::string type = utf8::ascii_lower(utf8::trim(content_type.substr(0, content_type.find(';'))));
    return type.empty() || type.starts_with("text/") || type == "application/xhtml+xml" ||
           type == "application/xml";
}

Json run_web_fetch(const Json& task) {
    const std::string url(utf8::trim(task_field(task, "url")));
    Json ev = {{"executor", WEB_FETCH}, {"url", url}};
    if (url.empty()) {
        ev["outcome"] = "dead_end";
        ev["summary"] = "No URL on this task — cannot fetch.";
        ev["error"] = "The task names no address to fetch.";
        return ev;
    }
    // The allowlist is checked before any network access; a refused address is never fetched.
    if (std::string refusal = web_fetch_refusal(url); !refusal.empty()) {
        ev["outcome"] = "dead_end";
        ev["summary"] = refusal;
        ev["error"] = "The address is not on the auto-fetch allowlist.";
        return ev;
    }
    const ExecutorSettings settings = executor_settings();
    core::FetchRequest request;
    request.url = url;
    request.user_agent = std::string(WEB_FETCH_USER_AGENT);
    request.headers = {{"Accept", "text/html,application/xhtml+xml,text/plain,*/*;q=0.5"},
                       {"Accept-Language", "en, fr;q=0.7"}};
    request.timeout = settings.fetch_timeout;
    request.max_body_bytes = WEB_FETCH_MAX_BYTES;
    // Each redirect hop is given to the fetcher with the same allowlist test, so the hops are
    // judged by the same rules as the starting address.
    request.hop_check = [](const std::string& hop) { return web_fetch_refusal(hop); };
    const core::FetchResponse res = core::guarded_fetch(request, settings.fetch_policy);
    // The original address stands in for the final one when the fetcher reports none, so the later
    // messages always name an address.
    ev["final_url"] = res.final_url.empty() ? url : res.final_url;
    ev["http_status"] = res.status;
    if (res.failed()) {
        ev["outcome"] = "dead_end";
        ev["error"] = res.error;
        // A refused or malformed address is reported as a refusal; every other failure is reported
        // as a network error.
        const bool refused = res.error_kind == core::FetchErrorKind::REFUSED ||
                             res.error_kind == core::FetchErrorKind::MALFORMED;
        ev["summary"] = refused ? "Refused to fetch " + url + ": " + res.error
                                : "Network error fetching " + url + ": " + res.error;
        return ev;
    }
    if (res.status < 200 || res.status >= 300) {
        ev["outcome"] = "dead_end";
        ev["summary"] = "HTTP " + std::to_string(res.status) + " from " + url;
        ev["error"] = "HTTPError " + std::to_string(res.status) + ": " + reason_phrase(res.status);
        return ev;
    }
    const std::string content_type = res.header("content-type");
    if (!readable_content_type(content_type)) {
        ev["outcome"] = "dead_end";
        ev["summary"] = "The answer from " + url + " is not a web page (" + content_type +
                        "); open it manually in a browser.";
        ev["error"] = "Unreadable content type: " + content_type;
        return ev;
    }
    std::string text = utf8::sanitize(res.body);
    // Any '<' is taken as markup, and the whole body is converted to plain text before the snippet
    // and title are taken.
    if (text.find('<') != std::string::npos) text = research_tasks::html_to_text(text);
    if (res.truncated) text += "\n[... fetch truncated at byte limit ...]";

    const std::string snippet = cut_with_ellipsis(text, WEB_FETCH_EVIDENCE_SNIPPET_CHARS);
    std::string title;
    // The title is the first trimmed line of 3 to 200 code points. With no newline left, the last
    // line is checked and start moves past the end, which ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = utf8::trim(std::string_view(text).substr(start, end - start));
        const std::size_t n = utf8::length(line);
        if (n >= 3 && n <= 200) {
            title = std::string(line);
            break;
        }
        start = end + 1;
    }
    ev["page_title"] = title;
    ev["snippet"] = snippet;
    ev["snippet_chars"] = utf8::length(snippet);
    ev["interstitial_detected"] = false;
    const std::string& final_url = ev["final_url"].get_ref<const std::string&>();

    // Only the first window of the text is searched, where a gating page puts its message.
    const std::string window = utf8::lower(utf8::cut(text, INTERSTITIAL_WINDOW_CHARS));
    for (std::string_view phrase : INTERSTITIAL_PHRASES) {
        if (window.find(phrase) == std::string::npos) continue;
        ev["interstitial_detected"] = true;
        ev["outcome"] = "dead_end";
        ev["error"] = "The site answered with a gating page instead of the content.";
        ev["summary"] =
            "Site returned an interstitial / gating page rather than the requested content "
            "(matched phrase: " +
            utf8::quoted(phrase) + "). Open " + final_url + " manually in a browser to view it.";
        return ev;
    }
    std::vector<std::string> parts = {"Fetched " + final_url, "HTTP " + std::to_string(res.status)};
    if (!title.empty()) parts.push_back("Page title: " + title);
    ev["summary"] = utf8::join(parts, " · ");
    // A page whose snippet is blank is a dead end even though the fetch itself succeeded.
    ev["outcome"] = utf8::trim(snippet).empty() ? "dead_end" : "done";
    return ev;
}

Json run_tree_search(const Json& task, const Json& context) {
    Json ev = {{"executor", GEDCOM_SEARCH}};
    const std::string family_data = task_field(context, "family_data");
    if (utf8::trim(family_data).empty()) {
        ev["outcome"] = "dead_end";
        ev["summary"] = "No family_data corpus available for this run.";
        ev["error"] = "The run has no saved family data to search.";
        ev["search_terms"] = terms_json({});
        ev["matches"] = Json::array();
        return ev;
    }
    // The query joins the task text, the expected outcome and the location, so a place named only
    // in the location field is still found.
    const std::string query = task_field(task, "task_text") + " " + task_field(task, "expected_outcome") +
                              " " + task_field(task, "location");
    const SearchTerms terms = extract_search_terms(query);
    ev["search_terms"] = terms_json(terms);
    ev["matches"] = Json::array();
    if (terms.empty()) {
        ev["outcome"] = "dead_end";
        ev["summary"] = "No surnames, places or years in this task to search the user's GEDCOM for.";
        ev["error"] = "The task names no surname, place or year to search for.";
        return ev;
    }

    struct Scored {
        int score;
        std::size_t order;
        std::string_view block;
    };
    std::vector<Scored> scored;
    const auto blocks = split_blocks(family_data);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::string_view block = blocks[b];
        int score = 0;
        // Each surname found in a block adds 3, each place adds 2, and one year inside the window
        // widened by one on each side adds 2 more. For example, with terms Smith, Cork and
        // 1846..1866, a block holding all three plus 1867 scores 7.
        for (const auto& s : terms.surnames) score += utf8::ifind(block, s) ? 3 : 0;
        for (const auto& p : terms.places) score += utf8::ifind(block, p) ? 2 : 0;
        // extract_search_terms always sets both bounds together, so year_max is present whenever
        // year_min is.
        if (terms.year_min) {
            for (const auto& y : find_years(decode(block))) {
                if (y.year >= *terms.year_min - 1 && y.year <= *terms.year_max + 1) {
                    score += 2;
                    break;
                }
            }
        }
        if (score > 0) scored.push_back({score, b, block});
    }
    // A stable sort keeps blocks of equal score in family-data order.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (scored.size() > TREE_SEARCH_MAX_MATCHES) scored.resize(TREE_SEARCH_MAX_MATCHES);
    if (scored.empty()) {
        // The summary names the surnames if there are any, otherwise the places; with only years,
        // it shows "n/a".
        const std::string shown = !terms.surnames.empty() ? quoted_list(terms.surnames)
                                  : !terms.places.empty() ? quoted_list(terms.places)
                                                          : std::string("n/a");
        ev["outcome"] = "dead_end";
        ev["summary"] = "No matching individuals found in the user's GEDCOM for terms: " + shown + ".";
        return ev;
    }
    for (const auto& s : scored) {
        ev["matches"].push_back(
            {{"score", s.score},
             {"excerpt", cut_with_ellipsis(utf8::trim(s.block), TREE_SEARCH_EXCERPT_CHARS)}});
    }
    ev["outcome"] = "done";
    ev["summary"] =
        "Found " + std::to_string(scored.size()) + " candidate block(s) in the user's GEDCOM (top score " +
        std::to_string(scored.front().score) +
        ", terms: " + (terms.surnames.empty() ? std::string("n/a") : utf8::join(terms.surnames, ", ")) + ").";
    return ev;
}

}  // namespace

void configure_executors(ExecutorSettings settings) {
    std::lock_guard lock(settings_mutex);
    // Replaces the whole settings value at once; fetches read it by copy through
    // executor_settings.
    settings_slot() = std::move(settings);
}

ExecutorSettings executor_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_slot();
}

SearchTerms extract_search_terms(std::string_view text) {
    SearchTerms t;
    const Decoded d = decode(text);
    // Places are found before surnames so that words belonging to a place are not also taken as
    // surnames.
    t.places = find_places(text, d);
    t.surnames = find_surnames(text, d, t.places);
    const auto years = find_years(d);
    // The first "YYYY-YYYY" range (hyphen, en or em dash, blanks allowed) gives the window as written.
    for (std::size_t k = 0; k + 1 < years.size() && !t.year_min; ++k) {
        std::size_t i = years[k].end;
        while (i < d.cps.size() && is_space(d.cps[i])) ++i;
        if (i >= d.cps.size() || !is_dash(d.cps[i])) continue;
        ++i;
        while (i < d.cps.size() && is_space(d.cps[i])) ++i;
        if (years[k + 1].begin == i) {
            t.year_min = years[k].year;
            t.year_max = years[k + 1].year;
        }
    }
    // Without a written range, the window covers every year found, widened by five on each side.
    // For example, 1851 and 1861 give 1846..1866; a text with no year leaves both bounds unset.
    if (!t.year_min && !years.empty()) {
        int lo = years.front().year, hi = lo;
        for (const auto& y : years) {
            lo = std::min(lo, y.year);
            hi = std::max(hi, y.year);
        }
        t.year_min = lo - 5;
        t.year_max = hi + 5;
    }
    return t;
}

std::string web_fetch_refusal(std::string_view url) {
    const std::string refusal = "Host on URL " + utf8::quoted(url) + " is not on the auto-fetch allowlist.";
    const std::string lower = utf8::ascii_lower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return refusal;
    const std::string host = core::http_host(url);
    if (host.empty()) return refusal;
    using research_tasks::host_in;
    // Paywalled and bot-blocked hosts are checked before the open lists, so a host on both kinds
    // of list is refused.
    if (host_in(host, research_tasks::PAYWALLED_HOSTS) || host_in(host, research_tasks::BOT_BLOCKED_HOSTS)) {
        return refusal;
    }
    if (host_in(host, research_tasks::OPEN_HOSTS) || host_in(host, research_tasks::FAMILYSEARCH_HOSTS))
        return "";
    return refusal;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
    if (utf8::length(text) <= limit) return std::string(text);
    // The cut leaves room for the three dots and trims trailing blanks. For example, with a limit
    // of 10, a 15-character text keeps at most 7 characters plus "..."; a limit below 3 gives only
    // the dots.
    std::string out = utf8::cut(text, limit >= 3 ? limit - 3 : 0);
    while (!out.empty() && is_space(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out + "...";
}

bool has_executor(std::string_view task_kind) {
    return task_kind == GEDCOM_SEARCH || task_kind == WEB_FETCH;
}

core::Json execute_gedcom_internal_search(const core::Json& task, const core::Json& context) {
    try {
        return run_tree_search(task, context);
    } catch (const std::exception& e) {
        // An executor exception becomes crashed evidence, so the caller always gets a JSON object
        // back.
        return crashed({{"executor", GEDCOM_SEARCH}}, e.what());
    } catch (...) {
        return crashed({{"executor", GEDCOM_SEARCH}}, "unknown failure");
    }
}

core::Json execute_web_fetch(const core::Json& task, const core::Json& context) {
    (void)context;
    try {
        return run_web_fetch(task);
    } catch (const std::exception& e) {
        return crashed({{"executor", WEB_FETCH}, {"url", task_field(task, "url")}}, e.what());
    } catch (...) {
        return crashed({{"executor", WEB_FETCH}, {"url", task_field(task, "url")}}, "unknown failure");
    }
}

std::optional<core::Json> execute_task_now(const std::string& db_path, std::int64_t task_id) {
    const Json task = user_store::get_research_task(db_path, task_id);
    // A missing task or a kind with no executor returns nothing and leaves the stored status
    // unchanged.
    if (!task.is_object()) return std::nullopt;
    const std::string kind = task_field(task, "task_kind");
    if (!has_executor(kind)) return std::nullopt;
    // The task is marked running before the executor starts; the final status below replaces it.
    user_store::update_research_task_status(db_path, task_id, "running");
    Json context = user_store::get_research_run_context(db_path, task_field(task, "run_id"));
    if (!context.is_object()) context = Json::object();

    const auto started = std::chrono::steady_clock::now();
    Json evidence = kind == GEDCOM_SEARCH ? execute_gedcom_internal_search(task, context)
                                          : execute_web_fetch(task, context);
    // An elapsed time already set by the executor is kept; otherwise the wall time of this call is
    // recorded.
    if (!evidence.contains("elapsed_ms")) {
        evidence["elapsed_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
    }
    const std::string outcome = task_field(evidence, "outcome");
    // The outcome is normalised to "done" or "dead_end": an empty outcome or "ok" becomes done,
    // and any other unknown value becomes a dead end.
    evidence["outcome"] = outcome == "done" || outcome == "dead_end" ? outcome
                          : outcome.empty() || outcome == "ok"       ? std::string("done")
                                                                     : std::string("dead_end");
    user_store::update_research_task_status(db_path, task_id, evidence["outcome"].get<std::string>(),
                                            evidence, std::nullopt, task_field(evidence, "error"));
    return evidence;
}

int dispatch_pending_executors_for_run(const std::string& db_path, const std::string& run_id) {
    // One pool lives for the whole process and is shared by every run. Tasks are posted without
    // waiting, so the returned count is of tasks submitted, not finished.
    static core::ThreadPool pool(EXECUTOR_POOL_WORKERS, "research-exec");
    const Json tasks = user_store::list_executable_tasks_for_run(db_path, run_id);
    int submitted = 0;
    for (const auto& t : tasks) {
        const std::int64_t id = t.value("id", std::int64_t{0});
        // The database path is copied into the task because the task may run after this call has
        // returned.
        pool.post([db_path, id] {
            try {
                execute_task_now(db_path, id);
            } catch (...) {
                core::logger("findings")->error("Executor pool task {} crashed.", id);
            }
        });
        ++submitted;
    }
    return submitted;
}

}  // namespace research_executors
