// findings/auto_link.cpp — task-card bodies found with the HTML parser, edited in place by offset.
#include "findings/auto_link.h"

#include <algorithm>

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
