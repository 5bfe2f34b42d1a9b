// findings/verification_text.h — small text helpers the verification passes share (private to
// the findings module).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The badge written around a citation (the text goes between the two parts).
std::string_view citation_badge_open();
std::string_view citation_badge_close();

}  // namespace verification
