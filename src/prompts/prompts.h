// prompts/prompts.h — the prompt library: the prompts-folder contract and placeholder filling,
// the cached reference tables and their parsers, the places of a case, the shared task rules,
// the output-language directive and every fixed instruction block the agents share.
//
// Templates are read from disk on every call (prompt authors edit them while the service runs);
// reference tables are read once per process and kept, including an empty result for a missing
// file. Nothing here calls a language model.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "research/models.h"

namespace prompts {

// ---------------------------------------------------------------------------------------------
// The prompts folder.

// The installation's prompts folder: core::data_dir() / "prompts".
std::filesystem::path prompts_dir();

// A template file that the agent needs is missing or unreadable. The job fails with it.
class TemplateNotFound : public std::runtime_error {
  public:
    explicit TemplateNotFound(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Reads a template ("auditor.txt", "sleuth/dead_end.txt") from prompts_dir(), or from `folder`.
// Read again on every call. Throws TemplateNotFound when the file is missing or unreadable.
std::string load_template(std::string_view relative);
std::string load_template(const std::filesystem::path& folder, std::string_view relative);
bool template_exists(std::string_view relative);

// The largest prompt a replacement may build, in bytes. Later replacements also run over text
// that earlier ones inserted (a question may spell "{family_data}"), so without a ceiling a long
// question full of placeholders would multiply the family data into hundreds of megabytes. No
// provider accepts a prompt anywhere near this size.
inline constexpr std::size_t MAX_FILLED_PROMPT_BYTES = 4 * 1024 * 1024;

// A prompt would grow beyond MAX_FILLED_PROMPT_BYTES; the message is worded for the user.
class PromptTooLarge : public core::UserFacingError {
  public:
    PromptTooLarge(std::size_t would_be_bytes, std::size_t limit_bytes);
};

// Plain substring replacement of every occurrence of "{name}" by value (inserted text is not
// scanned again). Any other braces stay as they are. The size of the result is computed before
// anything is built: above `limit_bytes` it throws PromptTooLarge.
std::string replace_placeholder(std::string_view text, std::string_view name, std::string_view value,
                                std::size_t limit_bytes = MAX_FILLED_PROMPT_BYTES);

// Applies the replacements one after another, in the order given, each over the whole text so
// far; throws PromptTooLarge before a replacement would pass `limit_bytes`.
std::string fill_template(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& replacements,
                          std::size_t limit_bytes = MAX_FILLED_PROMPT_BYTES);

// One template of the folder and the placeholders it must hold, exactly.
struct TemplateContract {
    std::string file;                       // relative to the prompts folder
    std::vector<std::string> placeholders;  // names without braces
};

// Every template the system reads, with its placeholders (the sleuth's per-category files share
// the contract of sleuth/general_brick_wall.txt).
const std::vector<TemplateContract>& template_contracts();
const TemplateContract& sleuth_contract();

// The five reference tables.
inline constexpr std::string_view DATABASE_REFERENCE_FILE = "database_reference.txt";
inline constexpr std::string_view BURNED_COUNTIES_FILE = "burned_counties.txt";
inline constexpr std::string_view PLACE_CODE_REFERENCE_FILE = "place_code_reference.txt";
inline constexpr std::string_view RECORD_AVAILABILITY_FILE = "record_availability.txt";
inline constexpr std::string_view ERA_METHODOLOGY_FILE = "era_methodology.txt";

// The sleuth template file of a goal category: "sleuth/<category>.txt". Only a value of the
// enumeration names a file, so no outside text ever becomes part of a path.
std::string sleuth_template_file(research::ResearchGoalCategory category);
inline constexpr std::string_view SLEUTH_FALLBACK_TEMPLATE = "sleuth/general_brick_wall.txt";

// The goal-category values a per-category sleuth template may be named after, in declaration order.
const std::vector<std::string_view>& goal_category_values();

// ---------------------------------------------------------------------------------------------
// Reference tables.

// (country, code) → region name; countries are "sweden", "canada", "united states", "germany",
// "france", "united kingdom"; codes upper-case.
using PlaceCodeMap = std::map<std::pair<std::string, std::string>, std::string>;

// One jurisdiction whose records were destroyed.
struct BurnedJurisdiction {
    std::string place;
    std::string region;  // the qualifier as written; empty when none
    std::vector<std::string>
        region_names;  // lower-case pieces, each followed by the state name for a US abbreviation
    std::optional<int> year;
    std::string detail;       // the body without the substitutes and without a final full stop
    std::string substitutes;  // empty when none
};

// {place, region, region_names, year (or null), detail, substitutes}.
core::Json to_json(const BurnedJurisdiction& entry);

// Pure parsers over a reference text; they never throw and give empty results on any failure.
PlaceCodeMap parse_place_codes(std::string_view text);
std::vector<BurnedJurisdiction> parse_burned_jurisdictions(std::string_view text);

// The reference tables of one set of folders, each read at most once (thread safe). A file is
// looked up in the folders in order and taken from the first that has it; a missing file or one
// that is not valid UTF-8 reads as empty text, which is kept as well.
class ReferenceLibrary {
  public:
    explicit ReferenceLibrary(std::vector<std::filesystem::path> folders);
    ~ReferenceLibrary();
    ReferenceLibrary(const ReferenceLibrary&) = delete;
    ReferenceLibrary& operator=(const ReferenceLibrary&) = delete;

    const std::string& database_reference() const;
    const std::string& burned_counties() const;
    const std::string& place_code_reference() const;
    const std::string& record_availability() const;
    const std::string& era_methodology() const;
    const PlaceCodeMap& place_codes() const;
    const std::vector<BurnedJurisdiction>& burned_jurisdictions() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide library: data_dir()/prompts first, then the executable folder's prompts.
const ReferenceLibrary& default_library();

const std::string& load_database_reference();
const std::string& load_burned_counties_reference();
const std::string& load_place_code_reference();
const std::string& load_record_availability_reference();
const std::string& load_era_methodology_reference();
const PlaceCodeMap& parse_place_codes();
const std::vector<BurnedJurisdiction>& parse_burned_jurisdictions();

// ---------------------------------------------------------------------------------------------
// Assembly.

// The places of the case from the auditor's data-timeline="v1" block: trimmed, de-duplicated
// ignoring case (first spelling kept), sorted ignoring case. Empty on any failure.
std::vector<std::string> extract_places_from_timeline(std::string_view auditor_timeline);

// The task rules followed by the place scope and the reference tables. With an empty database
// reference the base rules come back unchanged.
std::string build_task_rules_with_db_reference(std::string_view base_rules, std::string_view places_text);
std::string build_task_rules_with_db_reference(const ReferenceLibrary& library, std::string_view base_rules,
                                               std::string_view places_text);

// The task-rule block for an output format: "JSON" → JSON_TASK_RULES, "HTML" → HTML_TASK_RULES
// (compared after upper-casing), anything else TEXT_TASK_RULES.
std::string_view task_rules_for_format(std::string_view output_format);

// Empty for a blank language or English ("en", "eng", "english", any case); otherwise the block
// that asks for the report in that language while keeping every machine-read marker in English.
std::string output_language_directive(std::string_view language);

// ---------------------------------------------------------------------------------------------
// Fixed instruction blocks.

extern const std::string_view PROFESSIONAL_GENEALOGIST_WORKFLOW;
extern const std::string_view AUDITOR_WORKFLOW_GUIDANCE;
extern const std::string_view CONTEXTUALIST_WORKFLOW_GUIDANCE;
extern const std::string_view INTERROGATOR_WORKFLOW_GUIDANCE;
extern const std::string_view SLEUTH_WORKFLOW_GUIDANCE;
extern const std::string_view SKEPTIC_WORKFLOW_GUIDANCE;
extern const std::string_view JSON_TASK_RULES;
extern const std::string_view TEXT_TASK_RULES;
extern const std::string_view HTML_TASK_RULES;

// ---------------------------------------------------------------------------------------------
// Checking a prompts folder (the `quillon prompts check` command).

struct FolderProblem {
    std::string file;     // relative to the folder; empty for the folder itself
    std::string message;  // what is wrong, for the prompt author
};

// Every required file present and valid UTF-8, every template holding exactly its placeholders,
// every per-category sleuth template named after a goal category, and the reference tables
// parsing with non-trivial results. Empty when the folder is sound.
std::vector<FolderProblem> check_prompts_folder(const std::filesystem::path& folder);

}  // namespace prompts
