// findings/corroboration.h — agreement between two reports on the same person written by two AI
// options (`corroboration`).
//
// Two independent reports that name the same archive, repository or manuscript citation make it
// more likely to be real; a name only one of them offers is the one to check first. The comparison
// is plain text matching over each report's peer review, without any model call.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace corroboration {

// The known archives looked for, in their own spelling.
const std::vector<std::string>& known_archives();

// Known archives named in the HTML: case-insensitive, and only as whole words, so that a short code
// such as "GLA" or "LAC" is not found inside "England" or "place".
std::set<std::string> extract_archives(std::string_view html);

// The repository fields of the task cards: the first text after each data-task-field="repository"
// tag, whitespace collapsed, surrounding blanks and punctuation removed, lower-cased.
std::set<std::string> extract_repositories(std::string_view html);

// Manuscript citations (manuscript group, record group, Riksarkivet shelfmark, archive volume
// reference), as written with whitespace collapsed.
std::set<std::string> extract_citations(std::string_view html);

// The comparison of two saved reports (only their `skeptic_review` is read):
// {tier_a_label, tier_b_label, agreement_score, shared, unique_to_tier_a, unique_to_tier_b, summary}.
core::Json compare_reports(const std::string& tier_a_label, const core::Json& tier_a_report,
                           const std::string& tier_b_label, const core::Json& tier_b_report);

// The same over two review texts.
core::Json compare_reviews(const std::string& tier_a_label, std::string_view review_a,
                           const std::string& tier_b_label, std::string_view review_b);

}  // namespace corroboration
