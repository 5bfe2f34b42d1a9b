// findings/verification_references.cpp — the reference tables of the passes: place codes models
// are known to decode wrongly, and the repository whitelist.
#include <algorithm>

#include "core/regex.h"
#include "core/utf8.h"
#include "findings/verification.h"
#include "findings/verification_text.h"

namespace verification {

namespace {

// One built-in entry: a lowercase country key as country_of_line yields it, the code, the names
// that decode it correctly, and the names it is known to be mistaken for.
struct BuiltInCode {
    const char* country;
    const char* code;
    // The first name is the primary one that warnings name as the right decoding.
    std::vector<std::string> correct;
    // Empty for alternate-spelling entries, which therefore never warn.
    std::vector<std::string> wrong;
};

// Codes whose decoding models are known to confuse, and alternate spellings of other codes.
const std::vector<BuiltInCode>& built_in_codes() {
    // Some pairs mirror each other across countries, such as Swedish "AB" against Canadian "AB",
    // so a code decoded in the wrong country's scheme is caught.
    static const std::vector<BuiltInCode> codes = {
        {"sweden", "AB", {"Stockholms län", "Stockholm"}, {"Alberta"}},
        {"sweden", "E", {"Östergötlands län", "Östergötland"}, {"Bohuslän", "Göteborgs och Bohus"}},
        {"sweden",
         "O",
         {"Göteborgs och Bohus län", "Bohuslän", "Göteborgs och Bohus"},
         {"Östergötland", "Östergötlands"}},
        {"canada", "AB", {"Alberta"}, {"Stockholm"}},
        {"germany", "SN", {"Sachsen", "Saxony"}, {"Sachsen-Anhalt", "Saxony-Anhalt"}},
        {"germany", "ST", {"Sachsen-Anhalt", "Saxony-Anhalt"}, {"Sachsen", "Saxony"}},
        {"germany", "NI", {"Niedersachsen", "Lower Saxony"}, {"Sachsen", "Saxony"}},
        {"united kingdom", "HAM", {"Hampshire"}, {"Herefordshire", "Hertfordshire"}},
        {"united kingdom", "HEF", {"Herefordshire"}, {"Hertfordshire", "Hampshire"}},
        {"united kingdom", "HRT", {"Hertfordshire"}, {"Herefordshire", "Hampshire"}},
        {"united kingdom", "LAN", {"Lancashire"}, {"Lanarkshire"}},
        {"france", "42", {"Loire"}, {"Haute-Loire", "Loire-Atlantique", "Loiret"}},
        {"france", "43", {"Haute-Loire"}, {"Loire-Atlantique", "Loiret"}},
        {"france",
         "44",
         {"Loire-Atlantique", "Loire-Inférieure", "Loire-Inferieure"},
         {"Haute-Loire", "Loiret"}},
        {"france", "45", {"Loiret"}, {"Haute-Loire", "Loire-Atlantique"}},
        {"france", "16", {"Charente"}, {"Charente-Maritime", "Charente-Inférieure"}},
        {"france", "73", {"Savoie"}, {"Haute-Savoie"}},
        {"france", "86", {"Vienne"}, {"Haute-Vienne"}},
        {"france", "67", {"Bas-Rhin"}, {"Haut-Rhin"}},
        {"france", "68", {"Haut-Rhin"}, {"Bas-Rhin"}},
        {"france", "04", {"Alpes-de-Haute-Provence", "Basses-Alpes"}, {"Hautes-Alpes", "Alpes-Maritimes"}},
        {"france", "05", {"Hautes-Alpes"}, {"Alpes-Maritimes", "Alpes-de-Haute-Provence"}},
        {"france", "06", {"Alpes-Maritimes"}, {"Hautes-Alpes", "Alpes-de-Haute-Provence"}},
        {"france",
         "64",
         {"Pyrénées-Atlantiques", "Basses-Pyrénées", "Basses-Pyrenees"},
         {"Hautes-Pyrénées", "Pyrénées-Orientales"}},
        {"france", "65", {"Hautes-Pyrénées"}, {"Pyrénées-Atlantiques", "Pyrénées-Orientales"}},
        {"france", "66", {"Pyrénées-Orientales"}, {"Pyrénées-Atlantiques", "Hautes-Pyrénées"}},
        {"france",
         "76",
         {"Seine-Maritime", "Seine-Inférieure", "Seine-Inferieure"},
         {"Seine-et-Marne", "Seine-Saint-Denis"}},
        {"france", "77", {"Seine-et-Marne"}, {"Seine-Maritime", "Seine-Saint-Denis"}},
        {"france", "93", {"Seine-Saint-Denis"}, {"Seine-Maritime", "Seine-et-Marne"}},
        {"france", "2A", {"Corse-du-Sud"}, {"Haute-Corse"}},
        {"france", "2B", {"Haute-Corse"}, {"Corse-du-Sud"}},
        {"france", "75", {"Paris", "Seine"}, {"Seine-Maritime", "Seine-et-Marne"}},
        // Alternate spellings only; they never warn.
        {"sweden", "A", {"Stockholms stad", "Stockholm city"}, {}},
        {"sweden", "B", {"Stockholms län", "Stockholm county"}, {}},
        {"sweden", "C", {"Uppsala län", "Uppland"}, {}},
        {"sweden", "D", {"Södermanlands län", "Södermanland"}, {}},
        {"sweden", "F", {"Jönköpings län", "Småland"}, {}},
        {"sweden", "G", {"Kronobergs län", "Småland"}, {}},
        {"sweden", "H", {"Kalmar län", "Småland", "Öland"}, {}},
        {"sweden", "I", {"Gotlands län", "Gotland"}, {}},
        {"sweden", "K", {"Blekinge län", "Blekinge"}, {}},
        {"sweden", "L", {"Kristianstads län", "Skåne"}, {}},
        {"sweden", "M", {"Malmöhus län", "Skåne"}, {}},
        {"sweden", "N", {"Hallands län", "Halland"}, {}},
        {"sweden", "P", {"Älvsborgs län", "Västergötland", "Dalsland"}, {}},
        {"sweden", "R", {"Skaraborgs län", "Västergötland"}, {}},
        {"sweden", "S", {"Värmlands län", "Värmland"}, {}},
        {"sweden", "T", {"Örebro län", "Närke"}, {}},
        {"sweden", "U", {"Västmanlands län", "Västmanland"}, {}},
        {"sweden", "W", {"Kopparbergs län", "Dalarnas län", "Dalarna"}, {}},
        {"sweden", "X", {"Gävleborgs län", "Gästrikland", "Hälsingland"}, {}},
        {"sweden", "Y", {"Västernorrlands län", "Medelpad", "Ångermanland"}, {}},
        {"sweden", "Z", {"Jämtlands län", "Jämtland", "Härjedalen"}, {}},
        {"sweden", "AC", {"Västerbottens län", "Västerbotten"}, {}},
        {"sweden", "BD", {"Norrbottens län", "Norrbotten"}, {}},
        {"canada", "NS", {"Nova Scotia", "Nouvelle-Écosse"}, {}},
        {"canada", "NB", {"New Brunswick", "Nouveau-Brunswick"}, {}},
        {"canada", "PE", {"Prince Edward Island", "Île-du-Prince-Édouard"}, {}},
        {"canada", "NL", {"Newfoundland and Labrador", "Newfoundland"}, {}},
        {"canada", "QC", {"Quebec", "Québec"}, {}},
        {"canada", "ON", {"Ontario"}, {}},
        {"canada", "MB", {"Manitoba"}, {}},
        {"canada", "SK", {"Saskatchewan"}, {}},
        {"canada", "BC", {"British Columbia", "Colombie-Britannique"}, {}},
        {"germany", "BY", {"Bayern", "Bavaria"}, {}},
        {"germany", "NW", {"Nordrhein-Westfalen", "North Rhine-Westphalia"}, {}},
        {"germany", "HH", {"Hamburg"}, {}},
        {"germany", "HB", {"Bremen"}, {}},
        {"germany", "HE", {"Hessen", "Hesse"}, {}},
        {"united kingdom", "SAL", {"Shropshire", "Salop"}, {}},
        {"united kingdom", "MDX", {"Middlesex"}, {}},
        {"united kingdom", "YKS", {"Yorkshire"}, {}},
        {"france", "17", {"Charente-Maritime", "Charente-Inférieure", "Charente-Inferieure"}, {}},
        {"france", "22", {"Côtes-d'Armor", "Côtes-du-Nord"}, {}},
        {"france", "74", {"Haute-Savoie"}, {}},
        {"france", "87", {"Haute-Vienne"}, {}},
    };
    return codes;
}

const std::vector<std::string>& built_in_repositories() {
    static const std::vector<std::string> names = {
        "FamilySearch",
        "Ancestry",
        "MyHeritage",
        "Findmypast",
        "NEHGS",
        "American Ancestors",
        "Library and Archives Canada",
        "LAC",
        "Riksarkivet",
        "ArkivDigital",
        "Genline",
        "SVAR",
        "Nova Scotia Archives",
        "PANS",
        "BAnQ",
        "Geneanet",
        "Centre d'études acadiennes Anselme-Chiasson",
        "Drouin Collection",
        "Université Sainte-Anne",
        "Université de Moncton",
        "Landsarkivet i Göteborg",
        "Landsarkivet i Vadstena",
        "Landsarkivet i Lund",
        "Landsarkivet i Stockholm",
        "Landsarkivet i Uppsala",
        "Landsarkivet i Härnösand",
        "Landsarkivet i Karlstad",
        "GLA",
        "VaLA",
        "SSA",
        "ULA",
        "HLA",
        "PRDH",
        "BMS2000",
        "WikiTree",
    };
    return names;
}

}  // namespace

PlaceCodeTable build_place_code_table(const prompts::PlaceCodeMap& reference) {
    PlaceCodeTable table;
    // Each reference key starts with its single name. A key without a built-in entry keeps an
    // empty wrong list and so never warns.
    for (const auto& [key, name] : reference) table[key].correct = {name};
    for (const auto& code : built_in_codes()) {
        // operator[] creates the entry when the reference did not have this key.
        PlaceCodeEntry& entry = table[{code.country, code.code}];
        std::vector<std::string> correct = code.correct;
        // The reference's name joins the built-in ones unless it is one of them already (in any
        // case: a name listed twice would be counted twice).
        for (const auto& name : entry.correct) {
            const bool known = std::any_of(correct.begin(), correct.end(), [&](const std::string& c) {
                return core::utf8::iequals(c, name);
            });
            // The reference name goes after the built-in ones, so the built-in first name stays
            // primary. "Göteborgs och Bohus län" from the reference for Swedish "O" is already
            // known and is not added.
            if (!known) correct.push_back(name);
        }
        entry.correct = std::move(correct);
        // The wrong names come only from the built-in entry.
        entry.wrong = code.wrong;
    }
    return table;
}

std::vector<std::string> build_repository_whitelist(std::string_view database_reference) {
    std::vector<std::string> names;
    // A blank reference gives an empty list without the built-in names, and
    // check_repository_whitelist then reports nothing.
    if (core::utf8::trim(database_reference).empty()) return names;
    // A bullet, then the shortest capitalised run before a dash, colon or opening parenthesis.
    static const core::Regex bullet(R"(^[ \t]*[-•*][ \t]*([A-Z][\w&\-\s'.]*?) ?(?:[—–\-:]|\())",
                                    core::Regex::MULTILINE);
    // Example: "- Riksarkivet — national archive" gives "Riksarkivet", and "* Nova Scotia Archives
    // (PANS)" gives "Nova Scotia Archives".
    for (const auto& m : bullet.find_all(database_reference)) {
        std::string name(core::utf8::trim(m[1]));
        while (!name.empty() &&
               (name.back() == '.' || name.back() == ',' || name.back() == ';' || name.back() == ':')) {
            name.pop_back();
        }
        name = std::string(core::utf8::trim(name));
        const std::size_t len = core::utf8::length(name);
        // Names of three code points or fewer are dropped. A bulleted "LAC" is lost here, though
        // the built-in list adds it back.
        if (len <= 3 || len >= 80) continue;
        const std::string low = lower(name);
        if (low == "and" || low == "for" || low == "the") continue;
        // Exact-case de-duplication that keeps the first occurrence's order.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    // Built-in names are appended after the reference's, skipping exact duplicates.
    for (const auto& name : built_in_repositories()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

References::References(const prompts::ReferenceLibrary& library)
    : place_codes(build_place_code_table(library.place_codes())),
      repository_whitelist(build_repository_whitelist(library.database_reference())) {}

const References& default_references() {
    // Built once, on the first call, even when several callers arrive together. Every later call
    // shares the same tables.
    static const References refs(prompts::default_library());
    return refs;
}

}  // namespace verification
