// findings/verification_text.cpp — shared text helpers of the verification passes.
#include "findings/verification_text.h"

#include <algorithm>
#include <exception>

#include "core/html.h"
#include "core/regex.h"
#include "core/utf8.h"

namespace verification {

namespace {

// Shared text helpers for the verification passes: lower-casing, tag stripping and whole-name
// counting, where a neighbouring letter, digit or hyphen disqualifies a match. RawTextRanges
// builds a sorted, non-overlapping list of byte ranges covering comments and raw-text element
// content from one HTML parse. Callers ask contains() before inserting markup at an offset, and
// call shift() after inserting, so the ranges keep matching the grown text.
bool joins_a_name(char32_t cp) {
    return cp == U'-' || core::utf8::is_letter_or_digit(cp);
}

}  // namespace

std::string lower(std::string_view text) {
    return core::utf8::lower(text);
}

std::string strip_tags(std::string_view html) {
    static const core::Regex tag(R"(<[^>]*>)");
    // A tag becomes a blank rather than nothing, so the words on either side of it stay apart.
    return tag.replace(html, " ");
}

std::size_t count_whole_names(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + 1)) {
        const std::size_t end = pos + needle.size();
        // A match is rejected when the code point just before it joins a name; for example, needle
        // "Ann" is rejected in "Ann-Marie" and "Joann", but "Ann." counts.
        if (joins_a_name(core::utf8::previous(haystack, pos))) continue;
        if (end < haystack.size()) {
            // The code point after the match is only examined when text follows it, and next() is
            // handed a copy of end.
            std::size_t at = end;
            if (joins_a_name(core::utf8::next(haystack, at))) continue;
        }
        ++n;
    }
    return n;
}

bool contains_whole_name(std::string_view haystack, std::string_view needle) {
    return count_whole_names(haystack, needle) > 0;
}

RawTextRanges::RawTextRanges(std::string_view html) {
    try {
        const auto doc = core::html::Document::parse(html);
        *this = RawTextRanges(&doc);
    } catch (const std::exception&) {
        parsed_ = false;
    }
}

RawTextRanges::RawTextRanges(const core::html::Document* doc) {
    if (doc == nullptr) {
        parsed_ = false;
        return;
    }
    for (const auto& node : doc->nodes()) {
        // A comment, or an element whose content the parser reads as raw text.
        const bool raw = node.type == core::html::NodeType::COMMENT ||
                         (node.type == core::html::NodeType::ELEMENT && !node.content.empty() &&
                          doc->context_at(node.content.begin) == core::html::SourceContext::RAW_TEXT);
        if (!raw) continue;
        const auto range = node.content;
        if (range.empty()) continue;
        // Nodes arrive in document order, so a range starting before the previous range's end lies
        // within it; dropping that range keeps ranges_ sorted and disjoint for the binary search
        // in contains().
        if (!ranges_.empty() && range.begin < ranges_.back().second) continue;  // nested in the last one
        ranges_.emplace_back(range.begin, range.end);
    }
}

bool RawTextRanges::contains(std::size_t offset) const {
    // Without a parse, every offset is reported as inside, so no position is treated as open for
    // markup.
    if (!parsed_) return true;
    // upper_bound finds the first range starting after offset, and only the range before it can
    // hold offset; with [10,20) and [30,40), offset 35 falls in [30,40), while offset 25 reaches
    // [10,20) and is rejected.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                               [](std::size_t off, const auto& r) { return off < r.first; });
    if (it == ranges_.begin()) return false;
    --it;
    return offset >= it->first && offset < it->second;
}

void RawTextRanges::shift(const std::vector<std::pair<std::size_t, std::size_t>>& insertions) {
    std::size_t i = 0;
    std::size_t added = 0;
    for (auto& r : ranges_) {
        while (i < insertions.size() && insertions[i].first <= r.first) added += insertions[i++].second;
        r.first += added;
        r.second += added;
    }
}

}  // namespace verification
