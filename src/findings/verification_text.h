// findings/verification_text.h — small text helpers the verification passes share (private to
// the findings module).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "findings/research_tasks.h"
#include "findings/verification.h"

namespace core::html {
class Document;
}

namespace verification {

// Unicode lower case (simple mapping), as the passes compare names.
std::string lower(std::string_view text);

// Every tag replaced by one blank.
std::string strip_tags(std::string_view html);

// Number of occurrences of `needle` in `haystack` that stand as a whole name: not directly
// preceded or followed by a letter, a digit or a hyphen.
std::size_t count_whole_names(std::string_view haystack, std::string_view needle);
bool contains_whole_name(std::string_view haystack, std::string_view needle);

// Where markup must not be inserted in an HTML text: script, style, textarea (and the other raw
// text elements) content, and comments. Built once from the parser's source offsets; shift()
// keeps the ranges in step while text is inserted outside them.
class RawTextRanges {
  public:
    explicit RawTextRanges(std::string_view html);
    // From the text already parsed; nullptr when it could not be parsed.
    explicit RawTextRanges(const core::html::Document* doc);
    bool contains(std::size_t offset) const;
    // Moves the ranges after insertions at the given (sorted) offsets of the old text, each of the
    // given length; no insertion lies inside a range.
    void shift(const std::vector<std::pair<std::size_t, std::size_t>>& insertions);
    // False when the text could not be parsed (then no offset is known to be safe).
    bool parsed() const { return parsed_; }

  private:
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // [begin, end), sorted
    bool parsed_ = true;
};

// The passes that read the review's HTML structure, over one parse of it shared between them
// (doc is the parse of html; nullptr when it could not be parsed).
AnnotatedHtml detect_shelfmark_citations(std::string_view html, const core::html::Document* doc);
std::vector<Warning> check_one_task_per_hypothesis(const std::vector<research_tasks::TaskRecord>& tasks);

// The texts of every match of the first `pattern_count` manuscript citation patterns, pattern by
// pattern in their order (manuscript group, record group, Riksarkivet shelfmark, archive volume
// reference, microfilm reference), each pattern's matches in text order.
std::vector<std::string> citation_matches(std::string_view text, std::size_t pattern_count);

// The badge written around a citation (the text goes between the two parts).
std::string_view citation_badge_open();
std::string_view citation_badge_close();

}  // namespace verification
