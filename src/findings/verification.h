// findings/verification.h — cheap, deterministic checks of a finished research run
// (`verification`).
//
// Models state invented facts with confidence: manuscript volume numbers, a wrong decoding of a
// county code, a repository that does not exist, an archive of the wrong region, a place no map
// knows. Each pass here turns one such pattern into warnings that the interface shows as badges.
// The passes never rewrite what the models said; the only change to the review is the inline
// "verify" badge around manuscript citations.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "findings/geocoding.h"
#include "prompts/prompts.h"

namespace verification {

// Longest snippet written out, in code points.
inline constexpr std::size_t SNIPPET_MAX_CHARS = 200;

struct Warning {
    std::string kind;
    std::string message;
    std::string snippet;
    std::string severity = "warning";  // "info", "warning" or "high"
};

// {kind, message, snippet (cut to SNIPPET_MAX_CHARS code points), severity}.
core::Json to_json(const Warning& w);
core::Json to_json(const std::vector<Warning>& warnings);

// ---------------------------------------------------------------------------------------------
// Reference data.

// One (country, code) entry of the place-code table.
struct PlaceCodeEntry {
    std::vector<std::string> correct;  // the first is the primary name
    std::vector<std::string> wrong;    // names models confuse with it; only these entries warn
};
using PlaceCodeTable = std::map<std::pair<std::string, std::string>, PlaceCodeEntry>;

// The reference's pairs (name as the only correct one), then the built-in entries on top.
PlaceCodeTable build_place_code_table(const prompts::PlaceCodeMap& reference);

// Leading names of the database reference's bullet lines plus the built-in repository names;
// empty when the reference text is empty (a missing file).
std::vector<std::string> build_repository_whitelist(std::string_view database_reference);

// Tables the passes read, built once from one set of reference files.
struct References {
    PlaceCodeTable place_codes;
    std::vector<std::string> repository_whitelist;

    explicit References(const prompts::ReferenceLibrary& library);
    References(PlaceCodeTable codes, std::vector<std::string> whitelist)
        : place_codes(std::move(codes)), repository_whitelist(std::move(whitelist)) {}
};

// The process-wide tables, from prompts::default_library(), built on first use.
const References& default_references();

// ---------------------------------------------------------------------------------------------
// The passes.

struct AnnotatedHtml {
    std::string html;
    std::vector<Warning> warnings;
};

// Manuscript citations: a warning per citation and the badge around each one in text content.
AnnotatedHtml detect_shelfmark_citations(std::string_view html);

// Place codes of the family data whose decoding the auditor output gets wrong. The auditor
// output is not changed.
std::vector<Warning> validate_place_codes(std::string_view family_data, std::string_view auditor_output,
                                          const References& refs = default_references());

std::vector<Warning> check_repository_whitelist(std::string_view html,
                                                const References& refs = default_references());
std::vector<Warning> check_task_repository_mismatch(std::string_view html);
std::vector<Warning> check_archive_region_match(std::string_view html);
std::vector<Warning> check_one_task_per_hypothesis(std::string_view review);

// Places of the research that no map knows or that lie far from the family's own places.
std::vector<Warning> validate_geocoding(const std::string& db_path, std::string_view family_data,
                                        std::string_view auditor_output);
std::vector<Warning> validate_geocoding(const std::string& db_path, std::string_view family_data,
                                        std::string_view auditor_output, geocoding::Geocoder& geocoder);

// ---------------------------------------------------------------------------------------------
// All passes.

struct VerificationResult {
    std::string skeptic_review_annotated;
    std::vector<Warning> warnings;
};

// Runs every pass in order, each inside its own guard (a failing pass is logged and adds
// nothing). Geocoding runs only when db_path is given.
VerificationResult run_all_verification_passes(std::string_view family_data, std::string_view auditor_output,
                                               std::string_view skeptic_review,
                                               const std::optional<std::string>& db_path = std::nullopt);
VerificationResult run_all_verification_passes(std::string_view family_data, std::string_view auditor_output,
                                               std::string_view skeptic_review,
                                               const std::optional<std::string>& db_path,
                                               const References& refs, geocoding::Geocoder& geocoder);

// {skeptic_review_annotated, warnings} as the orchestrator stores it.
core::Json to_json(const VerificationResult& result);

}  // namespace verification
