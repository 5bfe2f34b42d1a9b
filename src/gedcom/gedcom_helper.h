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

// Shown to the user when a file ends without its trailer record (a download or copy that stopped
// part-way): whatever followed the cut is missing, so parents and families may look unknown.
inline constexpr std::string_view CUT_OFF_WARNING =
    "This file seems to be cut off: it ends without the closing line (0 TRLR) that every GEDCOM file "
    "has, so the people and families after the cut are missing and some parents may show as unknown. "
    "Export the tree again from your genealogy program and load the new file.";

struct Listing {
    std::vector<IndividualEntry> individuals;
    std::shared_ptr<const GedcomTree> tree;
    // Individual records the file holds, counted before either cut (the streaming cut of large
    // files and the cap on the listing).
    std::size_t file_individuals = 0;
    // Families of the individuals kept: every family record when nothing was cut, else those
    // with at least one kept member (HUSB, WIFE or CHIL), so that a cut file's count of families
    // matches its count of people.
    std::size_t processed_families = 0;
    // Texts the user must see (CUT_OFF_WARNING).
    std::vector<std::string> warnings;
    // The cap on the listing that was in force.
    std::size_t max_individuals = MAX_INDIVIDUALS_PER_GEDCOM;

    // True when the file holds more individuals than were kept.
    bool truncated() const { return file_individuals > individuals.size(); }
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
// keeping at most `limits.max_individuals`; counts what the file holds and warns when it is cut
// off. Throws GedcomNotFound ("GEDCOM file not found at: {path}") for a missing file; other load
// failures propagate.
Listing get_all_individuals_sorted(const std::filesystem::path& gedcom_path, const LoadLimits& limits = {});

// Builds the entries of an already loaded tree (the listing step of the function above).
std::vector<IndividualEntry> list_individuals(const std::shared_ptr<const GedcomTree>& tree,
                                              std::size_t max_individuals = MAX_INDIVIDUALS_PER_GEDCOM);

// True when the last top-level record is not the trailer (TRLR): the file stops part-way.
bool ends_without_trailer(const GedcomTree& tree);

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
