// findings/verification_passes.cpp — the text passes: place-code decodings, unknown repositories,
// a card whose goal and steps name different websites, and archives of the wrong region.
#include <algorithm>
#include <cstdio>
#include <set>

#include "core/regex.h"
#include "core/utf8.h"
#include "findings/verification.h"
#include "findings/verification_text.h"

namespace verification {

namespace {

// ---------------------------------------------------------------------------------------------
// Place codes.

// The country of a family-data line: its earliest country word.
std::string country_of_line(std::string_view line) {
    // search returns the earliest country word, so "Pubnico, Nova Scotia, Canada, from Sverige" is
    // read as Canada.
    static const core::Regex hint(
        R"(\b(sweden|sverige|canada|usa|united states|germany|deutschland|france|frankreich|england|scotland|wales|great britain|united kingdom)\b)",
        core::Regex::ICASE);
    const auto m = hint.search(line);
    if (!m) return {};
    const std::string word = core::utf8::ascii_lower(m->groups[1].value());
    if (word == "sweden" || word == "sverige") return "sweden";
    if (word == "canada") return "canada";
    if (word == "usa" || word == "united states") return "usa";
    if (word == "germany" || word == "deutschland") return "germany";
    if (word == "france" || word == "frankreich") return "france";
    // England, Scotland, Wales, Great Britain and United Kingdom all fall through to "united
    // kingdom", the key the place-code table uses.
    return "united kingdom";
}

// Puts the separator only between items, so an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Websites named in a card.

struct RivalSite {
    // Display name shown in warnings.
    const char* name;
    // Lowercase spellings, looked for as plain substrings of the lowered, tag-stripped text.
    std::vector<const char*> aliases;
};

const std::vector<RivalSite>& rival_sites() {
    static const std::vector<RivalSite> sites = {
        {"FamilySearch", {"familysearch"}},
        {"Ancestry", {"ancestry"}},
        {"MyHeritage", {"myheritage"}},
        {"Findmypast", {"findmypast", "find my past"}},
        {"Fold3", {"fold3"}},
        {"Geneanet", {"geneanet"}},
        {"ArkivDigital", {"arkivdigital", "arkiv digital"}},
        {"Forebears", {"forebears"}},
        {"Genealogie Online", {"genealogieonline", "genealogie online"}},
    };
    return sites;
}

// Sorted names of the sites one of whose aliases occurs in the fragment's text.
std::set<std::string> sites_named(std::string_view fragment) {
    // Breaking after the first matching alias inserts each site once. The set sorts names
    // alphabetically, so warnings list sites in a stable order.
    const std::string text = lower(strip_tags(fragment));
    std::set<std::string> out;
    for (const auto& site : rival_sites()) {
        for (const char* alias : site.aliases) {
            if (text.find(alias) != std::string::npos) {
                out.insert(site.name);
                break;
            }
        }
    }
    return out;
}

std::string join_set(const std::set<std::string>& items, std::string_view sep) {
    return join(std::vector<std::string>(items.begin(), items.end()), sep);
}

// ---------------------------------------------------------------------------------------------
// Regions and their archives.

struct RegionRoute {
    // Region words whose presence says the output is about this region.
    std::vector<std::string> keywords;
    // The archive that holds this region's records. Its full string must appear, case aside, to
    // silence the warning.
    std::string correct;
    // Archive names or abbreviations that send the search to another region.
    std::vector<std::string> wrong;
};

const std::vector<RegionRoute>& region_routes() {
    static const std::vector<RegionRoute> routes = {
        {{"Bohuslän", "Göteborgs och Bohus", "Tjörn", "Klövedal", "Valla parish", "Pubnico"},
         "Landsarkivet i Göteborg (GLA)",
         {"Landsarkivet i Vadstena", "VaLA", "Landsarkivet i Lund", "Landsarkivet i Stockholm"}},
        {{"Östergötland", "Östergötlands län", "Linköping", "Norrköping", "Vadstena"},
         "Landsarkivet i Vadstena (VaLA)",
         {"Landsarkivet i Göteborg", "GLA"}},
        {{"Skåne", "Malmöhus", "Kristianstad", "Malmö", "Lund"},
         "Landsarkivet i Lund",
         {"Landsarkivet i Vadstena", "Landsarkivet i Göteborg"}},
        {{"Stockholm", "Stockholms län"},
         "Stockholm City Archives (SSA) / Riksarkivet",
         {"Landsarkivet i Göteborg", "Landsarkivet i Vadstena"}},
    };
    return routes;
}

// Archive abbreviations are matched as whole words: as plain substrings "GLA" would be found in
// "England" or "glad", and send a correct plan a high-severity false alarm.
bool mentions_archive(std::string_view lowered_html, const std::string& archive) {
    // Four code points or fewer counts as an abbreviation. "VaLA" and "GLA" must appear as whole
    // words, while "Landsarkivet i Lund" may appear anywhere.
    const bool abbreviation = core::utf8::length(archive) <= 4;
    const std::string name = lower(archive);
    return abbreviation ? contains_whole_name(lowered_html, name)
                        : lowered_html.find(name) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<Warning> validate_place_codes(std::string_view family_data, std::string_view auditor_output,
                                          const References& refs) {
    std::vector<Warning> warnings;
    // Both texts are needed: codes come from the family data, decodings from the research output.
    if (family_data.empty() || auditor_output.empty()) return warnings;
    // A parenthesised code: "2A" or "2B", two or three digits, or one to three capitals, such as
    // "(O)", "(AB)" or "(44)".
    static const core::Regex code_pattern(R"(\((2A|2B|\d{2,3}|[A-Z]{1,3})\))");
    const std::string audit = lower(auditor_output);
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t pos = 0;
    while (pos <= family_data.size()) {
        std::size_t eol = family_data.find('\n', pos);
        if (eol == std::string_view::npos) eol = family_data.size();
        const std::string_view line = family_data.substr(pos, eol - pos);
        pos = eol + 1;
        const std::string country = country_of_line(line);
        // Lines without a country word are skipped, because one code names different regions in
        // different countries: "AB" is Stockholm in Sweden but Alberta in Canada.
        if (country.empty()) continue;
        for (const auto& m : code_pattern.find_all(line)) {
            const std::string code(m[1]);
            // Each (code, country) pair is weighed once per call, so a code repeated on many lines
            // gives at most one warning.
            if (!seen.insert({code, country}).second) continue;
            const auto it = refs.place_codes.find({country, code});
            // No entry, or no known wrong decodings, means nothing to weigh. Alternate-spelling
            // entries always stop here.
            if (it == refs.place_codes.end() || it->second.wrong.empty()) continue;
            const PlaceCodeEntry& entry = it->second;
            std::size_t wrong_count = 0;
            std::size_t correct_count = 0;
            for (const auto& name : entry.wrong) wrong_count += count_whole_names(audit, lower(name));
            for (const auto& name : entry.correct) correct_count += count_whole_names(audit, lower(name));
            // Warns when wrong names appear at least as often as correct ones. 2 against 2 warns,
            // 1 against 3 does not, and 0 wrong never does.
            if (wrong_count == 0 || wrong_count < correct_count) continue;
            const std::string primary = entry.correct.empty() ? "(unknown)" : entry.correct.front();
            const std::string wc = std::to_string(wrong_count);
            const std::string cc = std::to_string(correct_count);
            warnings.push_back({"place-code",
                                "Source data contains place code '(" + code + ")' (which is " + primary +
                                    "), but the AI's interpretation references " + join(entry.wrong, ", ") +
                                    " " + wc + " time(s) vs. " + primary + " " + cc +
                                    " time(s). This is a known confabulation pattern — the dominant region "
                                    "in the analysis may be "
                                    "wrong. Verify the place decoding and which regional archives the tasks "
                                    "actually point to before "
                                    "acting on any recommendations.",
                                "(" + code + ") → " + primary + " (wrong:" + wc + " / correct:" + cc + ")",
                                "high"});
        }
        // Ends after the last line, whether or not the data ends in a newline. With a trailing
        // newline, the empty line after it is read first.
        if (eol == family_data.size()) break;
    }
    return warnings;
}

std::vector<Warning> check_repository_whitelist(std::string_view html, const References& refs) {
    std::vector<Warning> warnings;
    // An empty whitelist turns the check off rather than flagging every repository.
    if (html.empty() || refs.repository_whitelist.empty()) return warnings;
    // Captures 3–100 characters after the repository field's tag, skipping any nested opening
    // tags, up to the next "<".
    static const core::Regex field(R"(data-task-field="repository"[^>]*>(?:\s*<[^>]*>)*\s*([^<]{3,100}))",
                                   core::Regex::ICASE);
    // Drops a leading "Repository:" or "Repository -" label before comparing.
    static const core::Regex label(R"(^repository\s*[:\-]\s*)", core::Regex::ICASE);
    std::vector<std::string> whitelist;
    whitelist.reserve(refs.repository_whitelist.size());
    for (const auto& name : refs.repository_whitelist) whitelist.push_back(lower(name));
    std::set<std::string> handled;
    for (const auto& m : field.find_all(html)) {
        std::string name(core::utf8::trim(m[1]));
        name = std::string(core::utf8::trim(label.replace(name, "")));
        if (core::utf8::length(name) < 3) continue;
        const std::string low = lower(name);
        // Case-insensitive de-duplication, so a repository named on several cards warns once.
        if (!handled.insert(low).second) continue;
        // Known when either name contains the other. For example, "Landsarkivet i Göteborg (GLA)"
        // contains the whitelist's "landsarkivet i göteborg".
        const bool known = std::any_of(whitelist.begin(), whitelist.end(), [&](const std::string& w) {
            return low.find(w) != std::string::npos || w.find(low) != std::string::npos;
        });
        if (known) continue;
        warnings.push_back(
            {"unknown-repository",
             "Repository " + core::utf8::quoted(name) +
                 " is not on the known-real repository list. It may be a real archive we haven't "
                 "catalogued, or it may be an AI-invented name. Verify it exists before planning a "
                 "visit or paying for record requests.",
             core::utf8::cut(name, 100), "warning"});
    }
    return warnings;
}

std::vector<Warning> check_task_repository_mismatch(std::string_view html) {
    std::vector<Warning> warnings;
    // Each section is one card, and an unclosed final section runs to the end of the HTML.
    static const core::Regex card(R"(<section\b[^>]*>(.*?)(?:</section\s*>|$))",
                                  core::Regex::ICASE | core::Regex::DOTALL);
    static const core::Regex goal_field(R"(data-task-field\s*=\s*["']goal["'][^>]*>)", core::Regex::ICASE);
    static const core::Regex goal_heading(R"(<h([1-6])\b[^>]*>\s*goal\s*:?\s*</h\1\s*>)", core::Regex::ICASE);
    static const core::Regex ordered_list(R"(<ol\b[^>]*>(.*?)(?:</ol\s*>|$))",
                                          core::Regex::ICASE | core::Regex::DOTALL);
    for (const auto& c : card.find_all(html)) {
        const std::string_view content = c[1];
        auto g = goal_field.search(content);
        // The goal is found by its data-task-field attribute, or else by a heading reading "Goal"
        // or "Goal:".
        if (!g) g = goal_heading.search(content);
        if (!g) continue;
        // The goal text runs from the end of that tag to the next closing tag, or to the end of
        // the card when there is none.
        const std::size_t end = content.find("</", g->end);
        const std::string_view goal =
            content.substr(g->end, end == std::string_view::npos ? std::string_view::npos : end - g->end);
        const auto goal_sites = sites_named(goal);
        if (goal_sites.empty()) continue;
        std::set<std::string> step_sites;
        // Sites named in all of the card's ordered lists are pooled as the steps' sites.
        for (const auto& ol : ordered_list.find_all(content)) {
            for (const auto& s : sites_named(ol[1])) step_sites.insert(s);
        }
        if (step_sites.empty()) continue;
        // One site in common is enough. A goal of FamilySearch with steps naming FamilySearch and
        // Ancestry passes, but steps naming only Ancestry warn.
        const bool shared = std::any_of(step_sites.begin(), step_sites.end(),
                                        [&](const std::string& s) { return goal_sites.count(s) > 0; });
        if (shared) continue;
        warnings.push_back({"repository-mismatch",
                            "This step's title says to search " + join_set(goal_sites, " / ") +
                                ", but the instructions below it tell you to use " +
                                join_set(step_sites, " / ") +
                                ". Those are different websites with different records — check which one you "
                                "actually mean before spending time on it.",
                            core::utf8::cut(core::utf8::trim(strip_tags(goal)), 160), "warning"});
    }
    return warnings;
}

std::vector<Warning> check_archive_region_match(std::string_view html) {
    std::vector<Warning> warnings;
    if (html.empty()) return warnings;
    const std::string text = lower(html);
    // Region words inside the archives' own names ("Vadstena" in "Landsarkivet i Vadstena") do not
    // say which region's records the output is about: naming the right archive next to a wrong one
    // would otherwise count as a reference to the wrong one's region.
    std::string regions = text;
    // Archive names longer than four code points are overwritten with as many spaces. The search
    // resumes at the blanked spot, so it cannot find the same text again. Abbreviations are left
    // alone.
    for (const auto& route : region_routes()) {
        std::vector<std::string> archives = route.wrong;
        archives.push_back(route.correct);
        for (const auto& archive : archives) {
            if (core::utf8::length(archive) <= 4) continue;
            const std::string name = lower(archive);
            for (std::size_t at = regions.find(name); at != std::string::npos; at = regions.find(name, at)) {
                regions.replace(at, name.size(), name.size(), ' ');
            }
        }
    }
    // Routes are checked independently. Each can give one warning, naming its first keyword found
    // and its first wrong archive found.
    for (const auto& route : region_routes()) {
        const auto keyword =
            std::find_if(route.keywords.begin(), route.keywords.end(),
                         [&](const std::string& k) { return regions.find(lower(k)) != std::string::npos; });
        if (keyword == route.keywords.end()) continue;
        const auto wrong = std::find_if(route.wrong.begin(), route.wrong.end(),
                                        [&](const std::string& a) { return mentions_archive(text, a); });
        if (wrong == route.wrong.end()) continue;
        // The whole correct string must appear, including any parenthesised abbreviation such as
        // "(GLA)".
        if (text.find(lower(route.correct)) != std::string::npos) continue;
        warnings.push_back({"archive-region-mismatch",
                            "The output references " + *keyword + " records but routes the search to " +
                                *wrong +
                                ", which holds records for a different region. The correct archive for " +
                                *keyword + " is " + route.correct + ".",
                            *keyword + " → " + *wrong + " (should be " + route.correct + ")", "high"});
    }
    return warnings;
}

}  // namespace verification
