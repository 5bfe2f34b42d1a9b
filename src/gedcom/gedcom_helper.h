// gedcom/gedcom_helper.h — GEDCOM intake for the research pipeline: the sorted list of
// individuals for the person picker, tree totals, and the family data text of one person.
//
// Loading (ZIP, the streaming cut of large files, encodings, repairs) lives in gedcom/loader.h,
// the line parser and family navigation in gedcom/tree.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gedcom/loader.h"
#include "gedcom/tree.h"

namespace gedcom_helper {

// id_number of a pointer without any digits.
inline constexpr std::int64_t NO_ID_NUMBER = 1000000000000LL;

inline constexpr std::size_t EVENT_NOTE_LIMIT = 240;
inline constexpr std::size_t RELATIVE_NOTE_LIMIT = 600;
inline constexpr std::size_t FOCUS_NOTE_LIMIT = 1500;
// Appended to every cut note text (14 code points).
inline constexpr std::string_view TRUNCATION_MARKER = " \u2026 [truncated]";

struct EventTagLabel {
    std::string_view tag;
    std::string_view label;
};
// The only tags rendered as events, with their labels.
inline constexpr EventTagLabel EVENT_TAG_LABELS[] = {
    {"BIRT", "Birth"},       {"CHR", "Christening"}, {"DEAT", "Death"},      {"BURI", "Burial"},
    {"CENS", "Census"},      {"RESI", "Residence"},  {"OCCU", "Occupation"}, {"EMIG", "Emigration"},
    {"IMMI", "Immigration"}, {"BAPM", "Baptism"},    {"WILL", "Will"},       {"PROB", "Probate"},
    {"MARR", "Marriage"},    {"DIV", "Divorce"},
};

// Tags whose lines hold notes.
inline constexpr std::string_view NOTE_TAGS[] = {"COMM", "NOTE", "_COMM", "_NOTE", "_COMMENT"};

struct IndividualEntry {
    std::string pointer;  // "@I1@"
    std::int64_t id_number = NO_ID_NUMBER;
    std::string name;        // display name
    std::string birth_date;  // or "Unknown Date"
    std::optional<std::string> father_pointer;
    std::optional<std::string> mother_pointer;
    Element element;  // the parsed record; valid as long as the tree lives
};

struct Listing {
    std::vector<IndividualEntry> individuals;
    std::shared_ptr<const GedcomTree> tree;
};

struct Totals {
    std::size_t person_count = 0;
    std::size_t family_count = 0;
};

struct PersonDetails {
    std::string name;
    std::string comprehensive_data;  // the standard text
    std::string standard;            // context_variants.standard (same text)
    std::string extended;            // context_variants.extended
};

struct FormattedPerson {
    std::string text;
    std::string name;
};

// Loads the file and lists its individuals sorted by (id number, pointer, lower-cased name),
// keeping at most MAX_INDIVIDUALS_PER_GEDCOM. Throws GedcomNotFound
// ("GEDCOM file not found at: {path}") for a missing file; other load failures propagate.
Listing get_all_individuals_sorted(const std::filesystem::path& gedcom_path);

// Builds the entries of an already loaded tree (the listing step of the function above).
std::vector<IndividualEntry> list_individuals(const std::shared_ptr<const GedcomTree>& tree);

Totals get_gedcom_totals(const GedcomTree& tree);

// The standard (ancestors 3, descendants 2) and extended (4, 3) family data texts.
// Throws GedcomValueError("No such person in this family tree.") for an invalid record.
PersonDetails extract_person_details(const GedcomTree& tree, Element record);

// The family data text. Without relatives, the one-line form "{name} - Events: [{events}]".
FormattedPerson format_person_comprehensive(const GedcomTree& tree, Element record, bool include_relatives,
                                            int ancestor_depth = 2, int descendant_depth = 2,
                                            bool include_collaterals = false);

// ---- building blocks, exposed for callers that render their own views ----

// "Given Surname", trimmed; "Unknown Person" when both parts are empty.
std::string display_name(Element individual);
// First run of decimal digits in the pointer, or NO_ID_NUMBER.
std::int64_t id_number_of(std::string_view pointer);
// Birth date text of the listing ("Unknown Date" when none).
std::string birth_date_of(Element individual);
// One line per event child of an individual or family record.
std::vector<std::string> event_lines(Element record);
// Event lines joined by " | ", or "No events recorded".
std::string events_string(Element record);
// The person's combined note text, cut at `limit` code points with the truncation marker.
std::string person_notes(const GedcomTree& tree, Element individual, std::size_t limit);

}  // namespace gedcom_helper
