// core/html_sanitize.cpp — re-serialises the parsed tree, keeping only what the allow-list lets
// through. One loop over the flat node array (no recursion), so deep input cannot exhaust the stack.
#include "core/html_sanitize.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "core/html.h"
#include "core/html_escape.h"
#include "core/regex.h"
#include "core/utf8.h"

namespace core::html {

namespace {

using Names = std::set<std::string_view>;

// The blank-separated words of a list (views into the literal, which lives for the program).
Names words(std::string_view list) {
    Names out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const std::size_t end = std::min(list.find(' ', pos), list.size());
        if (end > pos) out.insert(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// DOMPurify's default HTML elements.
const Names& allowed_tags() {
    static const Names names = words(
        "a abbr acronym address area article aside audio b bdi bdo big blink blockquote body br "
        "button canvas caption center cite code col colgroup content data datalist dd decorator "
        "del details dfn dialog dir div dl dt element em fieldset figcaption figure font footer "
        "form h1 h2 h3 h4 h5 h6 head header hgroup hr html i img input ins kbd label legend li "
        "main map mark marquee menu menuitem meter nav nobr ol optgroup option output p picture "
        "pre progress q rp rt ruby s samp search section select shadow slot small source spacer "
        "span strike strong style sub summary sup table tbody td template textarea tfoot th thead "
        "time tr track tt u ul var video wbr");
    return names;
}

// What the browser interface forbids on top of the defaults.
const Names& forbidden_tags() {
    static const Names names = words(
        "script style iframe frame frameset object embed form input button textarea select option "
        "base link meta svg math");
    return names;
}

// Elements removed together with their content (code, metadata, foreign markup, media fallbacks);
// every other element that does not pass is unwrapped and its content kept.
const Names& dropped_with_content() {
    static const Names names = words(
        "annotation-xml audio colgroup desc foreignobject head iframe math mi mn mo ms mtext "
        "noembed noframes noscript plaintext script selectedcontent style svg template title "
        "video xmp");
    return names;
}

// DOMPurify's default HTML attributes.
const Names& allowed_attributes() {
    static const Names names = words(
        "accept action align alt autocapitalize autocomplete autopictureinpicture autoplay "
        "background bgcolor border capture cellpadding cellspacing checked cite class clear color "
        "cols colspan command commandfor controls controlslist coords crossorigin datetime "
        "decoding default dir disabled disablepictureinpicture disableremoteplayback download "
        "draggable enctype enterkeyhint exportparts face for headers height hidden high href "
        "hreflang id inert inputmode integrity ismap kind label lang list loading loop low max "
        "maxlength media method min minlength multiple muted name nonce noshade novalidate nowrap "
        "open optimum part pattern placeholder playsinline popover popovertarget "
        "popovertargetaction poster preload pubdate radiogroup readonly rel required rev reversed "
        "role rows rowspan spellcheck scope selected shape size sizes slot span srclang start src "
        "srcset style summary tabindex title translate type usemap valign value width wrap xmlns");
    return names;
}

const Names& forbidden_attributes() {
    static const Names names = words("style srcset action formaction background");
    return names;
}

// Attributes whose value is never an address, so any value passes.
const Names& uri_safe_attributes() {
    static const Names names =
        words("alt class for id label name pattern placeholder role summary title value style xmlns");
    return names;
}

const Names& data_uri_tags() {
    static const Names names = words("audio video img source image track");
    return names;
}

const Names& void_tags() {
    static const Names names = words("area base br col embed hr img input link meta source track wbr");
    return names;
}

bool is_data_or_aria(std::string_view name) {
    static const Regex pattern(R"(^(?:data-[\-\w.\x{00B7}-\x{FFFF}]+|aria-[\-\w]+)$)");
    return pattern.matches(name);
}

// An address value passes as DOMPurify's default rule lets it: a known scheme, a relative
// address, or a word without a colon; white space and control characters do not count.
bool allowed_uri(std::string_view value) {
    static const Regex blanks(
        R"([\x{0000}-\x{0020}\x{00A0}\x{1680}\x{180E}\x{2000}-\x{2029}\x{205F}\x{3000}])");
    static const Regex allowed(
        R"(^(?:(?:(?:f|ht)tps?|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$)))",
        Regex::ICASE);
    return allowed.matches(blanks.replace(utf8::sanitize(value), ""));
}

bool keep_attribute(std::string_view tag, const Attribute& a) {
    if (forbidden_attributes().count(a.name)) return false;
    if (a.name.starts_with("on")) return false;  // event handlers are in no list; said for the reader
    if (is_data_or_aria(a.name)) return true;
    if (!allowed_attributes().count(a.name)) return false;
    if (uri_safe_attributes().count(a.name)) return true;
    if (allowed_uri(a.value)) return true;
    if ((a.name == "src" || a.name == "href") && a.value.starts_with("data:") && data_uri_tags().count(tag))
        return true;
    return a.value.empty();
}

void start_tag(std::string& out, const Node& n) {
    out += '<';
    out += n.tag;
    for (const Attribute& a : n.attributes) {
        if (!keep_attribute(n.tag, a)) continue;
        if (n.tag == "a" && (a.name == "target" || a.name == "rel")) continue;  // set below
        out += ' ';
        out += a.name;
        out += "=\"";
        out += escape_html(utf8::sanitize(a.value));
        out += '"';
    }
    if (n.tag == "a" && n.attribute("href") && keep_attribute("a", *n.attribute("href")))
        out += " target=\"_blank\" rel=\"noopener noreferrer nofollow\"";
    if (n.attribute("data-verify-warning") && !n.attribute("tabindex")) out += " tabindex=\"0\"";
    out += '>';
}

}  // namespace

std::string sanitize(std::string_view html) {
    std::optional<Document> parsed;
    try {
        parsed.emplace(Document::parse(html));
    } catch (const std::exception&) {
        return "<pre>" + escape_html(utf8::sanitize(html)) + "</pre>";
    }
    const Document& doc = *parsed;
    NodeId body = NO_NODE;
    for (NodeId i = 0; i < doc.size() && body == NO_NODE; ++i) {
        if (doc.node(i).is_element("body")) body = i;
    }
    if (body == NO_NODE) return "";

    std::string out;
    out.reserve(html.size());
    std::vector<NodeId> open;  // elements written whose end tags are due, innermost last
    const NodeId last = doc.node(body).subtree_end;
    NodeId i = body + 1;
    while (i < last) {
        while (!open.empty() && doc.node(open.back()).subtree_end <= i) {
            out += "</" + doc.node(open.back()).tag + ">";
            open.pop_back();
        }
        const Node& n = doc.node(i);
        if (n.type == NodeType::TEXT) {
            out += escape_html(utf8::sanitize(n.text));
        } else if (n.type == NodeType::ELEMENT) {
            if (dropped_with_content().count(n.tag)) {
                i = n.subtree_end;
                continue;
            }
            const bool passes = allowed_tags().count(n.tag) && !forbidden_tags().count(n.tag) &&
                                n.tag != "html" && n.tag != "body";
            if (passes) {
                start_tag(out, n);
                if (!void_tags().count(n.tag)) open.push_back(i);
            }
        }
        ++i;  // comments are left out; an unwrapped element's children follow
    }
    while (!open.empty()) {
        out += "</" + doc.node(open.back()).tag + ">";
        open.pop_back();
    }
    return out;
}

}  // namespace core::html
