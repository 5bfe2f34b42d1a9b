// findings/verification_citations.cpp — manuscript citations and the inline "verify" badge.
//
// The patterns run over the raw HTML, tags and attribute values included, so a citation inside a
// link address is reported too. Only citations in text content get a badge: one inside a tag would
// break the markup, and one inside script, style, textarea or comment content would break what that
// content is (the report's JSON evidence block is a script element).
#include <algorithm>

#include "core/regex.h"
#include "core/utf8.h"
#include "findings/verification.h"
#include "findings/verification_text.h"

namespace verification {

namespace {

struct CitationPattern {
    const char* label;
    core::Regex regex;
};

const std::vector<CitationPattern>& citation_patterns() {
    // The volume word may be written in any case; the group letters are capitals.
    static const std::string volume = R"((?:\s*(?i:vol(?:ume|\.)?)\s*\d+)?)";
    static const std::string suffix = R"((?:[- ]?[A-Z]\d*(?![A-Za-z]))?)";
    static const std::vector<CitationPattern> patterns = [] {
        std::vector<CitationPattern> p;
        p.push_back({"LAC manuscript group reference", core::Regex(R"(\bMG\s*\d+)" + suffix + volume)});
        p.push_back({"LAC record group reference", core::Regex(R"(\bRG\s*\d+)" + suffix + volume)});
        p.push_back({"Riksarkivet shelfmark",
                     core::Regex(R"(SE/[A-Z]+/\d+(?:/[A-Z](?:[A-Z ]*[A-Z])?)?(?:/\d+[a-z])?)")});
        p.push_back({"archive volume reference", core::Regex(R"(\b[A-Z]{1,4}\d*[A-Za-z]?:\d+\b)")});
        p.push_back(
            {"microfilm reference", core::Regex(R"(\b(?i:GID|FHL film|FHL microfilm)\s*\d+(?:\.\d+)?)")});
        return p;
    }();
    return patterns;
}

constexpr std::string_view BADGE_OPEN =
    R"(<span data-verify-warning="shelfmark" title="AI-generated citation — verify at source before relying on it" class="border-b border-dotted border-amber-400 bg-amber-500/10">)";
constexpr std::string_view BADGE_CLOSE =
    R"(<span class="ml-1 inline-flex items-center rounded border border-amber-400/60 bg-amber-500/15 px-1 py-0.5 text-[9px] font-bold uppercase tracking-wider text-amber-200 align-middle">verify</span></span>)";

// True when the 260 code points before `pos` open a badge that is not closed yet.
bool inside_badge(std::string_view html, std::size_t pos) {
    std::size_t start = pos;
    for (int n = 0; n < 260 && start > 0; ++n) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(html[start]) & 0xC0) == 0x80) --start;
    }
    const std::string_view window = html.substr(start, pos - start);
    const std::size_t mark = window.rfind("data-verify-warning");
    if (mark == std::string_view::npos) return false;
    return window.find("</span>", mark) == std::string_view::npos;
}

// True when `pos` lies after a "<" that no ">" has closed yet.
bool inside_tag(std::string_view html, std::size_t pos) {
    const std::size_t open = html.rfind('<', pos == 0 ? 0 : pos - 1);
    if (open == std::string_view::npos || pos == 0) return false;
    const std::size_t close = html.find('>', open);
    return close == std::string_view::npos || close >= pos;
}

}  // namespace

std::vector<std::string> citation_matches(std::string_view text, std::size_t pattern_count) {
    std::vector<std::string> out;
    const auto& patterns = citation_patterns();
    for (std::size_t i = 0; i < std::min(pattern_count, patterns.size()); ++i) {
        for (const auto& m : patterns[i].regex.find_all(text)) out.emplace_back(m[0]);
    }
    return out;
}

std::string_view citation_badge_open() {
    return BADGE_OPEN;
}
std::string_view citation_badge_close() {
    return BADGE_CLOSE;
}

namespace {

// The warnings, and the badges outside the raw ranges of html.
AnnotatedHtml annotate_citations(std::string_view html, RawTextRanges raw) {
    AnnotatedHtml out;
    out.html = std::string(html);
    for (const auto& pattern : citation_patterns()) {
        const auto matches = pattern.regex.find_all(out.html);
        if (matches.empty()) continue;
        std::vector<const core::RegexMatch*> to_wrap;
        for (const auto& m : matches) {
            if (m.end == m.start || inside_badge(out.html, m.start)) continue;
            const std::string text(m[0]);
            out.warnings.push_back({"shelfmark",
                                    std::string(pattern.label) + " " + core::utf8::quoted(text) +
                                        " is AI-generated; verify at the archive before citing or visiting.",
                                    text, "warning"});
            if (!inside_tag(out.html, m.start) && !raw.contains(m.start)) to_wrap.push_back(&m);
        }
        if (to_wrap.empty()) continue;
        std::string next;
        next.reserve(out.html.size() + to_wrap.size() * (BADGE_OPEN.size() + BADGE_CLOSE.size()));
        std::vector<std::pair<std::size_t, std::size_t>> insertions;
        std::size_t at = 0;
        for (const auto* m : to_wrap) {
            next.append(out.html, at, m->start - at);
            next.append(BADGE_OPEN);
            next.append(out.html, m->start, m->end - m->start);
            next.append(BADGE_CLOSE);
            insertions.emplace_back(m->start, BADGE_OPEN.size());
            insertions.emplace_back(m->end, BADGE_CLOSE.size());
            at = m->end;
        }
        next.append(out.html, at, std::string::npos);
        out.html = std::move(next);
        raw.shift(insertions);
    }
    return out;
}

}  // namespace

AnnotatedHtml detect_shelfmark_citations(std::string_view html) {
    return annotate_citations(html, RawTextRanges(html));
}

AnnotatedHtml detect_shelfmark_citations(std::string_view html, const core::html::Document* doc) {
    return annotate_citations(html, RawTextRanges(doc));
}

}  // namespace verification
