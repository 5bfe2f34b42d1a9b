// trees/tree_query.h — browsing a tree database: finding people by name or record number with
// decade and place filters, the lists behind those filters, one person's record, the ancestor
// chart with its activity badges, spouses and children, the people the user has worked on, the
// tree's photos and documents, and the family data text a research run reads.
//
// Everything is shown as the source wrote it: nothing is merged, translated or re-spelled
// ("N.S." and "Nova Scotia" stay two places). Every function opens its own connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "trees/tree_db.h"

namespace genealogy_db {

// An unknown person where one is required; the message names the person and the file.
class PersonNotFound : public TreeDbError {
  public:
    using TreeDbError::TreeDbError;
};

// ---------------------------------------------------------------- reading dates and kinds

// The year of a free-text date: the first whole number of three or four digits standing as a
// word of its own, between 100 and 9999; none without one.
std::optional<int> read_year(std::string_view date);

// The first number of exactly four digits in a date (the lifespan's reading), or none.
std::optional<int> first_four_digit_number(std::string_view date);

// Event kinds of the filters: "birth" (tag beginning BIRT in any case, or descriptor "birth"),
// "death" (DEAT, "death"); anything else means every event.
bool event_is_kind(std::string_view kind, std::string_view tag, std::string_view descriptor);

// "image" when a file's reference plus "." plus format (lower-cased) ends in an image extension
// or the format is one; otherwise "document".
std::string media_kind_of(std::string_view file_reference, std::string_view format);

// ---------------------------------------------------------------- small views

// "{birth}–{death}" from the first BIRT and DEAT events (empty when both are).
struct LifeDetail {
    std::string date;
    std::string place;
};
struct PersonRef {
    std::int64_t id = 0;
    std::string name;  // display name, "(unnamed)" when none
    std::string lifespan;
    std::string birth_place;
};
struct Card {
    std::int64_t id = 0;
    std::string name;
    std::string lifespan;
    std::string sex;  // trimmed, first letter upper-cased, or ""
};

// ---------------------------------------------------------------- search and filters

struct SearchQuery {
    std::string text;
    std::size_t limit = 50;
    std::optional<int> decade;
    std::string decade_kind = "birth";
    std::string place;
    std::string place_kind = "any";
};
struct SearchRow {
    std::int64_t id = 0;
    std::string xref;
    std::string name;
    std::string given;    // of the primary name row
    std::string surname;  // of the primary name row
    std::string lifespan;
    std::int64_t rin = 0;  // the shown record number
    std::optional<int> birth_year;
    std::string birth_place;
    std::string birth_date;
    std::string death_date;
};
// People whose display names contain the text (ASCII case ignored; "%" and "_" match themselves),
// or whose record number or RIN is the text when it is a record number ("45", "@I45@"), narrowed
// by decade and place; sorted by name.
std::vector<SearchRow> search_individuals(const std::string& db_path, const SearchQuery& query);

// The shown record number of a person: the digits of the pointer as a number, or the internal id
// when the pointer has none.
std::int64_t shown_record_number(std::string_view xref, std::int64_t id);

struct PlaceCount {
    std::string place;
    std::int64_t count = 0;  // distinct people
};
std::vector<PlaceCount> distinct_places(const std::string& db_path, std::string_view kind = "any",
                                        std::size_t limit = 400);

struct DecadeCount {
    int decade = 0;
    std::string label;  // "1850s"
    std::int64_t count = 0;
};
// People by the decade of their representative year (the earliest birth year, or for "death" the
// latest death year), oldest first.
std::vector<DecadeCount> decades(const std::string& db_path, std::string_view kind = "birth");

// ---------------------------------------------------------------- one person

struct NameRow {
    std::string name_display, given, surname, nickname;
    bool is_primary = false;
};
struct EventRow {
    std::string tag;
    std::optional<std::string> descriptor, value, date_original, place_name;
};
struct PersonFamily {
    std::int64_t family_id = 0;
    std::optional<PersonRef> spouse;
    std::optional<std::string> marriage_date, marriage_place;
    std::vector<PersonRef> children;
};
struct AnalysisBrief {
    std::int64_t id = 0;
    std::string analysis_type, status, run_id, summary, created_at;
    std::optional<std::string> completed_at;
    std::string work_status;  // "not_started" when stored empty
    std::string ai_option, user_input;
    core::Json plan_progress;  // an object, {} when empty or unreadable
};
struct HelperRunBrief {
    std::int64_t id = 0;
    std::string tool_id, title, created_at;
    std::optional<std::int64_t> media_id, library_id;
};
struct PersonRecord {
    std::int64_t id = 0;
    std::string xref_id;
    std::optional<std::string> sex;  // as stored
    std::string name, lifespan;
    std::vector<NameRow> names;
    std::vector<EventRow> events;  // ordinance events only when the tree shows them
    std::vector<PersonRef> parents;
    std::vector<PersonFamily> families;
    std::vector<std::string> notes;
    std::int64_t citation_count = 0;
    std::vector<AnalysisBrief> analyses;
    std::vector<HelperRunBrief> helper_runs;
};
std::optional<PersonRecord> get_person(const std::string& db_path, std::int64_t person_id);

// File-library item id → "image" or "document" (from the desktop's file library).
using FileLibraryKinds = std::map<std::int64_t, std::string>;

struct PedigreeNode {
    std::int64_t id = 0;
    std::string name, lifespan, sex;
    bool analyzed = false, has_image = false, has_document = false, has_helper = false;
    std::optional<LifeDetail> birth, death;
    std::unique_ptr<PedigreeNode> father, mother;
};
// The ancestor chart: the person is level 1; generations are clamped to 1..6.
std::unique_ptr<PedigreeNode> get_pedigree(const std::string& db_path, std::int64_t person_id,
                                           int generations = 4, const FileLibraryKinds& library_kinds = {});

struct RelativesFamily {
    std::int64_t family_id = 0;
    std::optional<Card> spouse;
    std::vector<Card> children;
};
struct Relatives {
    std::vector<Card> spouses, children;
    std::vector<RelativesFamily> families;
};
Relatives get_relatives(const std::string& db_path, std::int64_t person_id);

struct AnalyzedPerson {
    std::int64_t id = 0;
    std::string name, given, surname, lifespan, sex;
    std::int64_t analysis_count = 0, helper_count = 0, action_count = 0;
    std::string last_analysis_at, last_analysis_type;
    std::vector<std::string> work_statuses;
    std::string work_status;
};
// People with work done, latest activity first. kind: "" or "analysis" (analyses, plus helper
// answers unless a type is given or kind is "analysis"), "image" or "document" (record-reading
// answers on items of that kind).
std::vector<AnalyzedPerson> list_analyzed_individuals(const std::string& db_path,
                                                      std::string_view analysis_type = "",
                                                      std::string_view kind = "",
                                                      const FileLibraryKinds& library_kinds = {});

struct MediaOwner {
    std::string type;  // "INDI" or "FAM"
    std::int64_t id = 0;
    std::string name;
};
struct MediaItem {
    std::int64_t id = 0;
    std::string file, format, title, original_path;
    bool exists = false;
    std::string kind;  // "image" or "document"
    std::vector<MediaOwner> owners;
};
// Media records with files: existing files first, then by id; only the person's with a person.
std::vector<MediaItem> list_media(const std::string& db_path,
                                  std::optional<std::int64_t> person_id = std::nullopt);
std::optional<MediaItem> get_media_file(const std::string& db_path, std::int64_t media_id);

struct FamilyData {
    std::string name;
    std::string comprehensive_data;
};
inline constexpr int MAX_ANCESTOR_GENERATIONS = 6;
inline constexpr int MAX_DESCENDANT_GENERATIONS = 4;
// The family data text of one person from the tree (depths clamped to 0..6 and 0..4). Throws
// PersonNotFound "No individual {id} in {database file name}".
FamilyData build_family_data(const std::string& db_path, std::int64_t person_id, int ancestor_depth = 3,
                             int descendant_depth = 2);

// ---------------------------------------------------------------- the ordinance setting

struct LdsSetting {
    bool enabled = false;
    bool is_set = false;
};
// An unreadable database answers both false.
LdsSetting lds_setting(const std::string& db_path);
bool set_lds_enabled(const std::string& db_path, bool enabled);

}  // namespace genealogy_db
