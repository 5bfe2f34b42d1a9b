// findings/known_repositories.cpp — the built-in repository rows, their labels, and the mining of
// (name, address) pairs from the database reference text.
#include "findings/known_repositories.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/log.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "findings/plain_text.h"
#include "prompts/prompts.h"

namespace link_tester {

namespace utf8 = core::utf8;

// Builds the rows once, on first call, and returns the same vector by reference for the rest of
// the process. Row order matters downstream: build_auto_link_table keeps it among keywords of
// equal length, and mined names that a built-in keyword already claims are dropped.
const std::vector<KnownRepository>& KNOWN_REPOSITORIES() {
    static const std::vector<KnownRepository> rows = {
        {{"1921 census of canada", "1921 canadian census"},
         "https://library-archives.canada.ca/eng/collection/research-help/genealogy-family-history/census/"
         "Pages/"
         "census-1921.aspx"},
        {{"1931 census of canada", "1931 canadian census"},
         "https://library-archives.canada.ca/eng/collection/research-help/genealogy-family-history/census/"
         "Pages/"
         "census-1931.aspx"},
        {{"census of canada", "canadian census"},
         "https://library-archives.canada.ca/eng/collection/research-help/genealogy-family-history/census/"
         "Pages/"
         "census.aspx"},
        {{"généalogie québec", "genealogie quebec", "genealogiequebec", "drouin", "institut drouin"},
         "https://www.genealogiequebec.com/"},
        {{"banq", "bibliothèque et archives nationales du québec", "bibliothèque nationale du québec"},
         "https://www.banq.qc.ca/"},
        {{"pistard"}, "https://advitam.banq.qc.ca/"},
        {{"archives nationales du canada", "library and archives canada", "bibliothèque et archives canada",
          "bac-lac", "lac-bac"},
         "https://library-archives.canada.ca/eng/"},
        {{"lac genealogy", "canadian genealogy"},
         "https://library-archives.canada.ca/eng/collection/research-help/genealogy-family-history/Pages/"
         "introduction.aspx"},
        {{"lac military", "canadian expeditionary force", "cef personnel"},
         "https://library-archives.canada.ca/eng/collection/research-help/military-heritage/first-world-war/"
         "personnel-records/Pages/personnel-records.aspx"},
        {{"lac passenger", "canadian passenger list"},
         "https://library-archives.canada.ca/eng/collection/research-help/genealogy-family-history/"
         "immigration/"
         "Pages/passenger-lists.aspx"},
        {{"lac homestead", "dominion lands"},
         "https://library-archives.canada.ca/eng/collection/research-help/genealogy-family-history/land/"
         "Pages/"
         "homestead-records.aspx"},
        {{"archives ontario", "archives of ontario"}, "https://www.archives.gov.on.ca/"},
        {{"nova scotia archives", "nsarm", "pans"}, "https://archives.novascotia.ca/"},
        {{"new brunswick archives", "provincial archives of new brunswick", "panb"},
         "https://archives.gnb.ca/"},
        {{"prince edward island archives", "pei archives", "papro"},
         "https://www.princeedwardisland.ca/en/topic/public-archives-and-records-office"},
        {{"newfoundland archives", "panl"}, "https://www.therooms.ca/archives"},
        {{"memorial university", "mun genealogy"}, "https://www.mun.ca/"},
        {{"acadian archives", "acadian genealogy", "acadian-cajun"}, "https://www.acadian-cajun.com/"},
        {{"centre d'études acadiennes", "cea moncton"}, "https://www.umoncton.ca/umcm-ceaac/"},
        {{"familysearch", "family search"}, "https://www.familysearch.org/"},
        {{"ancestry.com", "ancestry canada", "ancestry"}, "https://www.ancestry.com/"},
        {{"myheritage"}, "https://www.myheritage.com/"},
        {{"findmypast"}, "https://www.findmypast.com/"},
        {{"fold3"}, "https://www.fold3.com/"},
        {{"newspapers.com"}, "https://www.newspapers.com/"},
        {{"genealogybank"}, "https://www.genealogybank.com/"},
        {{"geneanet"}, "https://www.geneanet.org/"},
        {{"geni.com", " geni "}, "https://www.geni.com/"},
        {{"wikitree"}, "https://www.wikitree.com/"},
        {{"findagrave", "find a grave"}, "https://www.findagrave.com/"},
        {{"billiongraves"}, "https://billiongraves.com/"},
        {{"gedmatch"}, "https://www.gedmatch.com/"},
        {{"shared cm tool", "wato", "dnapainter", "dna painter"}, "https://dnapainter.com/"},
        {{"23andme"}, "https://www.23andme.com/"},
        {{"familytreedna", "ftdna"}, "https://www.familytreedna.com/"},
        {{"scotlandspeople", "scotland's people", "national records of scotland"},
         "https://www.scotlandspeople.gov.uk/"},
        {{"general register office", " gro "}, "https://www.gro.gov.uk/gro/content/certificates/"},
        {{"the national archives uk", "nationalarchives.gov.uk"}, "https://www.nationalarchives.gov.uk/"},
        {{"irishgenealogy", "irish genealogy .ie"}, "https://civilrecords.irishgenealogy.ie/"},
        {{"griffith's valuation", "griffiths valuation"},
         "https://www.askaboutireland.ie/griffith-valuation/"},
        {{"francearchives", "archives de france", "archives nationales de france"},
         "https://francearchives.gouv.fr/"},
        {{"filae"}, "https://en.filae.com/"},
        {{"notre-dame-de-montréal", "notre dame de montreal", "paroisse notre-dame"},
         "https://www.basiliquenotredame.ca/"},
        {{"cyndi's list", "cyndis list"}, "https://www.cyndislist.com/"},
        {{"rootsweb"}, "https://www.rootsweb.com/"},
        {{"worldcat"}, "https://www.worldcat.org/"},
        {{"hathitrust"}, "https://www.hathitrust.org/"},
        {{"internet archive", "archive.org"}, "https://archive.org/"},
        {{"chroniclingamerica", "chronicling america"}, "https://chroniclingamerica.loc.gov/"},
        {{"library of congress", "loc.gov"}, "https://www.loc.gov/"},
        {{"ukbmd", "uk bmd"}, "https://www.ukbmd.org.uk/"},
    };
    return rows;
}

namespace {

// Keys are lower-case keywords exactly as written in the rows. repository_label looks them up
// after lower-casing its argument; a keyword with no entry falls back to title_case, so "cea
// moncton" becomes "Cea Moncton".
const std::map<std::string, std::string, std::less<>>& label_overrides() {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"familysearch", "FamilySearch"},
        {"ancestry.com", "Ancestry"},
        {"ancestry canada", "Ancestry Canada"},
        {"myheritage", "MyHeritage"},
        {"findmypast", "Findmypast"},
        {"fold3", "Fold3"},
        {"newspapers.com", "Newspapers.com"},
        {"genealogybank", "GenealogyBank"},
        {"geneanet", "Geneanet"},
        {"geni.com", "Geni"},
        {"wikitree", "WikiTree"},
        {"findagrave", "Find A Grave"},
        {"find a grave", "Find A Grave"},
        {"billiongraves", "BillionGraves"},
        {"gedmatch", "GEDmatch"},
        {"dnapainter", "DNA Painter"},
        {"dna painter", "DNA Painter"},
        {"23andme", "23andMe"},
        {"familytreedna", "FamilyTreeDNA"},
        {"ftdna", "FamilyTreeDNA"},
        {"généalogie québec", "Généalogie Québec"},
        {"genealogie quebec", "Généalogie Québec"},
        {"genealogiequebec", "Généalogie Québec"},
        {"banq", "BAnQ"},
        {"bac-lac", "Library and Archives Canada"},
        {"lac-bac", "Library and Archives Canada"},
        {"library and archives canada", "Library and Archives Canada"},
        {"archives ontario", "Archives of Ontario"},
        {"archives of ontario", "Archives of Ontario"},
        {"nova scotia archives", "Nova Scotia Archives"},
        {"new brunswick archives", "New Brunswick Archives"},
        {"acadian archives", "Acadian Genealogy"},
        {"cyndi's list", "Cyndi's List"},
        {"rootsweb", "RootsWeb"},
        {"worldcat", "WorldCat"},
        {"hathitrust", "HathiTrust"},
        {"internet archive", "Internet Archive"},
        {"archive.org", "Internet Archive"},
        {"chronicling america", "Chronicling America"},
        {"library of congress", "Library of Congress"},
        {"scotlandspeople", "Scotland's People"},
        {"the national archives uk", "The National Archives (UK)"},
        {"nationalarchives.gov.uk", "The National Archives (UK)"},
        {"general register office", "General Register Office"},
        {"francearchives", "FranceArchives"},
        {"filae", "Filae"},
        {"irishgenealogy", "Irish Genealogy"},
    };
    return labels;
}

// Names mined from the reference text that are too generic to link.
const std::set<std::string, std::less<>>& blocklist() {
    // Matching is exact on the lower-cased mined name. "national archives" is dropped, but
    // "archives of ontario" passes, and so does "the national archives".
    static const std::set<std::string, std::less<>> names = {
        "mexico",
        "argentina",
        "colombia",
        "chile",
        "peru",
        "brazil",
        "uruguay",
        "venezuela",
        "ecuador",
        "paraguay",
        "bolivia",
        "cuba",
        "canada",
        "australia",
        "ireland",
        "scotland",
        "england",
        "wales",
        "france",
        "germany",
        "austria",
        "sweden",
        "norway",
        "denmark",
        "finland",
        "iceland",
        "italy",
        "spain",
        "portugal",
        "poland",
        "hungary",
        "romania",
        "greece",
        "turkey",
        "japan",
        "korea",
        "china",
        "india",
        "israel",
        "egypt",
        "nigeria",
        "kenya",
        "south africa",
        "new zealand",
        "netherlands",
        "belgium",
        "switzerland",
        "luxembourg",
        "ukraine",
        "russia",
        "belarus",
        "croatia",
        "serbia",
        "wiki",
        "search",
        "index",
        "records",
        "archives",
        "national archives",
        "state archives",
        "civil registration",
        "vital records",
        "the archives",
        "provincial archives",
        "county archives",
        "parish registers",
    };
    return names;
}

// Characters stripped from both ends of a mined name.
bool is_strip_char(char32_t c) {
    // The closing parenthesis is not in this set, so a trailing "(AO)" survives strip_ends and is
    // removed by the trailing_paren pattern in clean_name.
    switch (c) {
        case U' ':
        case U'\t':
        case U'\n':
        case U'\r':
        case U'-':
        case U'\u2013':
        case U'\u2014':
        case U',':
        case U'.':
        case U'|':
        case U'"':
        case U'\'':
        case U'\u201c':
        case U'\u201d':
        case U'\u2018':
        case U'\u2019':
            return true;
        default:
            return false;
    }
}

// Works on code points, not bytes, so a multi-byte curly quote or dash at either end is removed
// whole. An input made only of strip characters yields an empty string, which keep later rejects.
std::string strip_ends(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    // utf8::next decodes the code point at p and advances p past it. b moves only when that code
    // point is to be stripped.
    while (b < e) {
        std::size_t p = b;
        const char32_t c = utf8::next(s, p);
        if (!is_strip_char(c)) break;
        b = p;
    }
    while (e > b) {
        const char32_t c = utf8::previous(s, e);
        if (!is_strip_char(c)) break;
        std::size_t p = e - 1;
        while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        e = p;
    }
    return std::string(s.substr(b, e - b));
}

std::string clean_name(std::string_view raw, bool table_row) {
    // Stripping first matters because the `$` anchors below must reach the real end. In "Archives
    // of Ontario (AO)." the dot would otherwise stop the parenthetical from matching.
    std::string name = strip_ends(findings_text::collapse_whitespace(raw));
    // A trailing parenthetical: "Archives of Ontario (AO)".
    static const core::Regex trailing_paren(R"(\s*\([^()]*\)\s*$)");
    name = trailing_paren.replace(name, "");
    // A spaced en or em dash and everything after it: "BAnQ – Advitam".
    static const core::Regex spaced_dash("\\s[\u2013\u2014]\\s.*$", core::Regex::DOTALL);
    name = spaced_dash.replace(name, "");
    // Removing a parenthetical or dash tail can expose new edge punctuation: "BAnQ, (x)" becomes
    // "BAnQ," and then "BAnQ".
    name = strip_ends(name);
    // Only table cells lose their double quotes, including those in the middle of the name. Prose
    // names keep theirs.
    if (table_row) {
        static const core::Regex double_quotes("[\"\u201c\u201d]");
        name = double_quotes.replace(name, "");
    }
    return name;
}

// Trailing sentence punctuation is popped repeatedly, so an address followed by ")." loses both
// characters. The scheme and the body are left as they are.
std::string clean_url(std::string_view raw) {
    std::string url(utf8::trim(raw));
    while (!url.empty() && std::string_view(".,);:").find(url.back()) != std::string_view::npos)
        url.pop_back();
    return url;
}

// Only ASCII letters and U+00C0–U+00FF count. A name made only of digits, such as "1921", or only
// of letters outside that range, has no letter and is not kept.
bool has_letter(std::string_view s) {
    bool found = false;
    utf8::for_each(s, [&](char32_t c) {
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'\u00c0' && c <= U'\u00ff'))
            found = true;
    });
    return found;
}

// False for an empty string and for any character outside ASCII A–Z, so "ÉTAT" or "BAnQ" is not
// all upper.
bool all_upper_letters(std::string_view s) {
    bool ok = !s.empty();
    utf8::for_each(s, [&](char32_t c) { ok = ok && c >= U'A' && c <= U'Z'; });
    return ok;
}

}  // namespace

// The upper-casing follows any non-letter, including an apostrophe or a hyphen, so "centre
// d'études" becomes "Centre D'Études" and "lac-bac" becomes "Lac-Bac".
std::string title_case(std::string_view text) {
    std::string out;
    bool after_letter = false;
    utf8::for_each(text, [&](char32_t c) {
        const bool letter = utf8::is_letter(c);
        std::string one;
        utf8::append(one, c);
        // Each code point is re-encoded alone before its case is changed, so the case mapping
        // never spans two characters.
        out += letter ? (after_letter ? utf8::lower(one) : utf8::upper(one)) : one;
        after_letter = letter;
    });
    return out;
}

// The lookup uses the lower-cased keyword, but the fallback title-cases the keyword as given, so
// any casing of an unlisted keyword gives the same label.
std::string repository_label(std::string_view keyword) {
    const std::string key = utf8::lower(keyword);
    const auto& labels = label_overrides();
    if (auto it = labels.find(key); it != labels.end()) return it->second;
    return title_case(keyword);
}

// Two passes over the text: pipe-table rows first, then prose "Name (…, URL)" or "Name URL" pairs.
// Each uses the same keep filter and one shared seen set, so output order is table pairs in line
// order, then prose pairs.
std::vector<std::pair<std::string, std::string>> mine_reference_links(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::pair<std::string, std::string>> seen;
    // Every call passes 5, so the 4-character exception admits only four ASCII capitals such as
    // "ABCD". Shorter names, names with no letter and empty URLs are dropped.
    const auto keep = [&](const std::string& name, const std::string& url, std::size_t min_len) {
        const std::size_t len = utf8::length(name);
        const bool long_enough = len >= min_len || (min_len == 5 && len == 4 && all_upper_letters(name));
        if (!long_enough || url.empty() || !has_letter(name)) return;
        const std::string lower = utf8::lower(name);
        if (blocklist().count(lower) != 0) return;
        // Duplicates are keyed on the lower-cased name together with the URL. The same name with a
        // different address is kept again, and a prose repeat of a table pair is dropped.
        if (!seen.insert({lower, url}).second) return;
        out.emplace_back(name, url);
    };

    // Only a leading article followed by white space is removed, case-insensitively: "The National
    // Archives" also yields "National Archives", which the blocklist then rejects.
    static const core::Regex article(
        R"(^(?:das|der|die|den|det|le|la|les|el|los|las|il|lo|gli|o|os|a|as|the)\s+)", core::Regex::ICASE);
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        // Only a line with at least two bars and some "http" is treated as a table row. Header and
        // separator rows without an address are skipped here.
        if (std::count(line.begin(), line.end(), '|') < 2 || line.find("http") == std::string_view::npos)
            continue;
        std::string_view body = utf8::trim(line);
        // One outer bar is dropped at each end so the split below does not produce empty first and
        // last cells.
        if (!body.empty() && body.front() == '|') body.remove_prefix(1);
        if (!body.empty() && body.back() == '|') body.remove_suffix(1);
        std::vector<std::string_view> cells;
        std::size_t s = 0;
        while (true) {
            const std::size_t bar = body.find('|', s);
            cells.push_back(
                utf8::trim(body.substr(s, bar == std::string_view::npos ? std::string_view::npos : bar - s)));
            if (bar == std::string_view::npos) break;
            s = bar + 1;
        }
        // Starting at 1 guarantees a cell before the address to serve as the name. The break takes
        // only the first address cell of each row, so a row such as "| Archives of Ontario (AO) |
        // https… |" gives one pair, named "Archives of Ontario".
        for (std::size_t i = 1; i < cells.size(); ++i) {
            if (cells[i].substr(0, 4) != "http") continue;
            const std::string url = clean_url(cells[i]);
            const std::string name = clean_name(cells[i - 1], true);
            keep(name, url, 5);
            // The article-less form is tried only when it differs, and it goes through the same
            // filter, so a bare name shorter than 5 characters is dropped.
            const std::string bare = article.replace(name, "");
            if (bare != name) keep(bare, url, 5);
            break;
        }
    }

    // The name must start with a capital (A–Z or À–Þ) and may run from 3 to 61 characters without
    // brackets, colons, semicolons, asterisks, bars or newlines. The address may sit directly
    // after it, or inside a parenthesis whose optional text of up to 40 characters ends in a
    // comma, as in "Archives of Ontario (Toronto, https…)".
    static const core::Regex prose(
        "([A-Z\u00c0-\u00de][^()\\[\\]\\n:;*|]{2,60}?)\\s*(?:\\((?:[^()]{0,40},)?\\s*|\\s+)"
        "(https?://[^\\s<>()\\[\\],;\"']+)");
    // Group 1 is the name and group 2 the address. Here clean_name keeps double quotes, because
    // table_row is false.
    for (const auto& m : prose.find_all(text)) keep(clean_name(m[1], false), clean_url(m[2]), 5);
    return out;
}

// Keywords from the built-in rows are added without a duplicate check and then claimed. A mined
// name is added only if no keyword or earlier mined name has the same lower-cased form, and it is
// labelled with the name as written.
std::vector<AutoLink> build_auto_link_table(std::string_view reference_text) {
    std::vector<AutoLink> table;
    std::set<std::string> claimed;
    for (const auto& row : KNOWN_REPOSITORIES()) {
        for (const auto& raw : row.keywords) {
            std::string_view k = raw;
            while (!k.empty() && (k.front() == ' ' || k.front() == '.')) k.remove_prefix(1);
            while (!k.empty() && (k.back() == ' ' || k.back() == '.')) k.remove_suffix(1);
            // Length is counted in code points after trimming: " geni " becomes "geni" and is
            // kept, while " gro " becomes "gro" and is dropped.
            if (utf8::length(k) < 4) continue;
            const std::string match = utf8::lower(k);
            table.push_back({match, row.url, repository_label(k)});
            claimed.insert(match);
        }
    }
    for (const auto& [name, url] : mine_reference_links(reference_text)) {
        const std::string match = utf8::lower(name);
        if (!claimed.insert(match).second) continue;
        table.push_back({match, url, name});
    }
    // The sort is stable and descending by code-point length. "1921 census of canada" comes before
    // "census of canada", and entries of equal length keep their order: built-in rows first, then
    // mined pairs.
    std::stable_sort(table.begin(), table.end(), [](const AutoLink& a, const AutoLink& b) {
        return utf8::length(a.match) > utf8::length(b.match);
    });
    return table;
}

const std::vector<AutoLink>& auto_link_table() {
    // The static is initialised once per process. A failed or empty reference load is logged and
    // never retried, and the table then holds only the built-in keywords.
    static const std::vector<AutoLink> table = [] {
        std::string reference;
        try {
            reference = prompts::load_database_reference();
        } catch (const std::exception& e) {
            core::logger("link_tester")
                ->warn("[link_tester] reference table unavailable: {}", utf8::quoted(e.what()));
            // Building from empty text mines nothing, so the process still gets a table of
            // built-in keywords rather than an exception.
            return build_auto_link_table("");
        }
        // Empty or white-space-only text only adds a warning. The build below still runs and
        // yields the same built-in-only table.
        if (utf8::trim(reference).empty()) {
            core::logger("link_tester")
                ->warn(
                    "[link_tester] reference table loaded EMPTY \u2014 links will be the built-in list only");
        }
        return build_auto_link_table(reference);
    }();
    return table;
}

}  // namespace link_tester
