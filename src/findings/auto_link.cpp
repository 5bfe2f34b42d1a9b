// findings/auto_link.cpp — task-card bodies found with the HTML parser, edited in place by offset.
#include "findings/auto_link.h"

#include <algorithm>
#include <cctype>

#include "core/html.h"
#include "core/html_escape.h"
#include "core/log.h"
#include "core/utf8.h"

namespace link_tester {

namespace utf8 = core::utf8;
namespace html = core::html;

namespace {

struct Edit {
    html::Range range;
    std::string text;
};

bool starts_with_word_char(std::string_view s) {
    std::size_t p = 0;
    return !s.empty() && utf8::is_letter_or_digit(utf8::next(s, p));
}

bool ends_with_word_char(std::string_view s) {
    return !s.empty() && utf8::is_letter_or_digit(utf8::previous(s, s.size()));
}

bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' || c == 0xa0 ||
           (c >= 0x2000 && c <= 0x200b) || c == 0x3000;
}

// Where a run of text that reads as one token ends: white space, a tag or a character reference.
bool ends_token(char32_t c) {
    return c == 0 || is_blank(c) || c == U'<' || c == U'>' || c == U'&';
}

bool opening_punctuation(char32_t c) {
    return c == U'(' || c == U'[' || c == U'{' || c == U'"' || c == U'\'' || c == 0x201c || c == 0x2018 ||
           c == 0xab || c == 0xbf || c == 0xa1 || c == 0x2013 || c == 0x2014;
}

bool closing_punctuation(char32_t c) {
    return c == U')' || c == U']' || c == U'}' || c == U'"' || c == U'\'' || c == 0x201d || c == 0x2019 ||
           c == 0xbb || c == U',' || c == U'.' || c == U';' || c == U':' || c == U'!' || c == U'?' ||
           c == 0x2013 || c == 0x2014 || c == 0x2026;
}

// True when the ";" at `semicolon` closes a character reference ("&nbsp;", "&#160;"), which the
// page shows as one character: a blank or a mark, never part of a name.
bool ends_reference(std::string_view src, std::size_t semicolon) {
    std::size_t p = semicolon;
    for (int n = 0; p > 0 && n < 10; ++n) {
        const char ch = src[--p];
        if (ch == '&') return semicolon - p > 1;
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '#') return false;
    }
    return false;
}

// The code points touching [b, e) on one side, up to the end of the token (at most `limit`; one
// more means "longer than that").
std::u32string left_of(std::string_view src, std::size_t b, std::size_t limit) {
    std::u32string out;
    std::size_t p = b;
    while (p > 0 && out.size() <= limit) {
        std::size_t start = p - 1;
        while (start > 0 && (static_cast<unsigned char>(src[start]) & 0xC0) == 0x80) --start;
        const char32_t c = utf8::previous(src, p);
        if (ends_token(c) || (c == U';' && ends_reference(src, start))) break;
        out.insert(out.begin(), c);
        p = start;
    }
    return out;
}

std::u32string right_of(std::string_view src, std::size_t e, std::size_t limit) {
    std::u32string out;
    std::size_t p = e;
    while (p < src.size() && out.size() <= limit) {
        const char32_t c = utf8::next(src, p);
        if (ends_token(c)) break;
        out.push_back(c);
    }
    return out;
}

// True when the occurrence [b, e) is a token of its own: what touches it up to the next white space
// is only punctuation (and an English possessive). A name inside a longer token is part of an
// address ("www.familysearch.org/search", "archives@familysearch.org") or of another word
// ("FamilySearch-indexed"), and a link there would cut that address or word in two.
bool stands_alone(std::string_view src, std::size_t b, std::size_t e) {
    constexpr std::size_t LIMIT = 16;
    const std::u32string before = left_of(src, b, LIMIT);
    for (char32_t c : before) {
        if (!opening_punctuation(c)) return false;
    }
    std::u32string after = right_of(src, e, LIMIT);
    const bool possessive = after.size() >= 2 && (after[0] == U'\'' || after[0] == 0x2019) &&
                            (after[1] == U's' || after[1] == U'S');
    if (possessive) after.erase(0, 2);
    for (char32_t c : after) {
        if (!closing_punctuation(c)) return false;
    }
    return true;
}

// The first whole-word occurrence of keyword in the text of [range), as a source range.
std::optional<html::Range> find_keyword(const html::Document& doc, html::Range range,
                                        std::string_view keyword) {
    const std::string_view src = doc.source();
    const std::string_view body = src.substr(0, range.end);
    const bool word_start = starts_with_word_char(keyword);
    const bool word_end = ends_with_word_char(keyword);
    std::size_t from = range.begin;
    while (auto hit = utf8::ifind(body, keyword, from)) {
        const auto [b, e] = *hit;
        from = b + 1;
        if (doc.context_at(b) != html::SourceContext::TEXT) continue;
        if (src.substr(b, e - b).find('<') != std::string_view::npos) continue;
        if (word_start && b > 0 && utf8::is_letter_or_digit(utf8::previous(src, b))) continue;
        if (word_end && e < src.size()) {
            std::size_t p = e;
            if (utf8::is_letter_or_digit(utf8::next(src, p))) continue;
        }
        if (!stands_alone(src, b, e)) continue;
        return html::Range{b, e};
    }
    return std::nullopt;
}

// Links the first known repository of one body; nothing when it has a link or says it has none.
void link_body(const html::Document& doc, html::Range body, const std::vector<AutoLink>& table,
               std::vector<Edit>& edits) {
    const std::string_view text = doc.source().substr(body.begin, body.size());
    if (utf8::ascii_lower(text).find("<a ") != std::string::npos) return;
    if (utf8::ifind(text, "no direct web link available")) return;
    for (const auto& entry : table) {
        if (auto at = find_keyword(doc, body, entry.match)) {
            edits.push_back({*at, repository_anchor(entry)});
            return;
        }
    }
}

}  // namespace

std::string repository_anchor(const AutoLink& entry) {
    return "<a href=\"" + core::escape_html(entry.url) +
           "\" target=\"_blank\" rel=\"noopener noreferrer\" class=\"" + AUTO_LINK_CLASS + "\">" +
           core::escape_html(entry.label) + "</a>";
}

std::string auto_link_known_repositories(std::string_view input) {
    return auto_link_known_repositories(input, auto_link_table());
}

std::string auto_link_known_repositories(std::string_view input, const std::vector<AutoLink>& table) {
    if (input.find("data-task-field") == std::string_view::npos) return std::string(input);
    std::optional<html::Document> parsed;
    try {
        parsed.emplace(html::Document::parse(input));
    } catch (const std::exception& e) {
        core::logger("link_tester")->warn("[link_tester] auto-linking skipped: {}", e.what());
        return std::string(input);
    }
    const html::Document& doc = *parsed;
    std::vector<Edit> edits;
    for (html::NodeId i = 0; i < doc.size(); ++i) {
        const html::Node& n = doc.node(i);
        if (n.type != html::NodeType::ELEMENT) continue;
        const html::Attribute* field = n.attribute("data-task-field");
        if (field == nullptr) continue;
        if (field->value == "repository") {
            link_body(doc, n.content, table, edits);
        } else if (field->value == "steps") {
            bool items = false;
            for (html::NodeId j = i + 1; j < n.subtree_end; ++j) {
                const html::Node& li = doc.node(j);
                if (!li.is_element("li")) continue;
                items = true;
                link_body(doc, li.content, table, edits);
                j = li.subtree_end - 1;  // a list nested in an item belongs to that item
            }
            if (!items) link_body(doc, n.content, table, edits);
        }
    }
    if (edits.empty()) return std::string(input);
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.range.begin < b.range.begin; });
    std::string out;
    std::size_t pos = 0;
    for (const auto& e : edits) {
        if (e.range.begin < pos) continue;  // overlapping fields: the first one wins
        out.append(input.substr(pos, e.range.begin - pos));
        out += e.text;
        pos = e.range.end;
    }
    out.append(input.substr(pos));
    return out;
}

}  // namespace link_tester
