// findings/verification.cpp — warning records and the run of every pass.
#include "findings/verification.h"

#include <exception>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/html.h"
#include "core/log.h"
#include "core/utf8.h"
#include "findings/research_tasks.h"
#include "findings/verification_text.h"

namespace verification {

namespace {

// Runs one pass; a failure is logged and costs only that pass's warnings.
void guarded(const char* pass, std::vector<Warning>& out, const std::function<std::vector<Warning>()>& fn) {
    // The pass's warnings are appended only after fn returns, so a pass that throws partway adds
    // none of its warnings, and the passes after it still run.
    try {
        auto warnings = fn();
        out.insert(out.end(), std::make_move_iterator(warnings.begin()),
                   std::make_move_iterator(warnings.end()));
    } catch (const std::exception& e) {
        core::logger("verification")->warn("[verification] {} pass failed: {}", pass, e.what());
    } catch (...) {
        core::logger("verification")->warn("[verification] {} pass failed: unknown error", pass);
    }
}

}  // namespace

core::Json to_json(const Warning& w) {
    core::Json j = core::Json::object();
    j["kind"] = w.kind;
    j["message"] = w.message;
    // The cut counts code points, not bytes, so a multibyte character is never split; the Warning
    // itself keeps its full snippet.
    j["snippet"] = core::utf8::cut(w.snippet, SNIPPET_MAX_CHARS);
    j["severity"] = w.severity;
    return j;
}

core::Json to_json(const std::vector<Warning>& warnings) {
    core::Json list = core::Json::array();
    for (const auto& w : warnings) list.push_back(to_json(w));
    return list;
}

core::Json to_json(const VerificationResult& result) {
    core::Json j = core::Json::object();
    j["skeptic_review_annotated"] = result.skeptic_review_annotated;
    j["warnings"] = to_json(result.warnings);
    return j;
}

VerificationResult run_all_verification_passes(std::string_view family_data, std::string_view auditor_output,
                                               std::string_view skeptic_review,
                                               const std::optional<std::string>& db_path,
                                               const References& refs, geocoding::Geocoder& geocoder) {
    VerificationResult result;
    // Starts as the unannotated review, so if the shelfmark pass throws, the result still carries
    // the review text unchanged.
    result.skeptic_review_annotated = std::string(skeptic_review);
    // The citation and task passes read the same parse of the review.
    std::optional<core::html::Document> review_doc;
    // Parsed once and shared; when parsing throws, review_doc stays empty and each pass falls back
    // to its string overload, which parses the review itself.
    try {
        review_doc.emplace(core::html::Document::parse(skeptic_review));
    } catch (const std::exception&) {
        // Each pass reports the unreadable review as it does on its own.
    }
    // The annotated HTML is stored only after detection returns. A throw leaves the plain review
    // in place and adds no shelfmark warnings.
    guarded("shelfmark", result.warnings, [&] {
        auto annotated = review_doc ? detect_shelfmark_citations(skeptic_review, &*review_doc)
                                    : detect_shelfmark_citations(skeptic_review);
        result.skeptic_review_annotated = std::move(annotated.html);
        return std::move(annotated.warnings);
    });
    // Reads the family data and auditor output, not the review.
    guarded("place-code", result.warnings,
            [&] { return validate_place_codes(family_data, auditor_output, refs); });
    // This and the following passes read the original skeptic_review, not the badged copy, so the
    // inserted badge markup never reaches their matching.
    guarded("repository whitelist", result.warnings,
            [&] { return check_repository_whitelist(skeptic_review, refs); });
    guarded("repository mismatch", result.warnings,
            [&] { return check_task_repository_mismatch(skeptic_review); });
    guarded("archive-region", result.warnings, [&] { return check_archive_region_match(skeptic_review); });
    // With a parsed document the tasks come from the shared parse; otherwise the string overload
    // extracts them from the raw review.
    guarded("one-task-per-hypothesis", result.warnings, [&] {
        return review_doc
                   ? check_one_task_per_hypothesis(research_tasks::extract_tasks_from_html(*review_doc))
                   : check_one_task_per_hypothesis(skeptic_review);
    });
    // Geocoding needs the database path, so without one the pass is skipped entirely and adds no
    // warnings.
    if (db_path) {
        guarded("geocoding", result.warnings,
                [&] { return validate_geocoding(*db_path, family_data, auditor_output, geocoder); });
    }
    return result;
}

VerificationResult run_all_verification_passes(std::string_view family_data, std::string_view auditor_output,
                                               std::string_view skeptic_review,
                                               const std::optional<std::string>& db_path) {
    // Uses the process-wide reference tables, built on first use, and the default geocoder.
    return run_all_verification_passes(family_data, auditor_output, skeptic_review, db_path,
                                       default_references(), geocoding::default_geocoder());
}

}  // namespace verification
