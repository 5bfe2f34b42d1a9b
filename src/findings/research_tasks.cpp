/*
 * Pulls research tasks out of a review document, either from task cards in its HTML or from JSON
 * arrays of task objects, and gives each task a kind of work and a confidence. For HTML, the text
 * is parsed into a pre-order node list. detect_cards then picks the card wrappers, CardReader
 * reads each card's goal, repository, link, steps, outcome and priority, and tasks_from_document
 * ties each card to the hypothesis heading before it. The same wrapper list lets stamp write a
 * position attribute into each wrapper's opening tag, numbered by wrapper index, so a task's
 * position points back at its card. JSON text is scanned for bracketed arrays of objects under a
 * work budget, and classify_task then sorts every task by cue phrases and by its link's host. A
 * thread-local message set by ScopedMarkingFailure makes marking throw, and extract_and_annotate
 * absorbs that by keeping the text unmarked.
 */
#include "findings/research_tasks.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/html.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/url.h"
#include "core/utf8.h"

namespace research_tasks {

// Hosts whose records sit behind a paywall; classify_task checks this list first, so a link to any
// of them becomes a manual task at 0.9 even when the host also appears in another list.
const std::array<std::string_view, 12> PAYWALLED_HOSTS = {
    "ancestry.com",   "ancestry.ca",       "ancestry.co.uk",        "ancestrylibrary.com",
    "myheritage.com", "findmypast.com",    "findmypast.co.uk",      "newspapers.com",
    "fold3.com",      "genealogybank.com", "americanancestors.org", "scotlandspeople.gov.uk"};

// Hosts that turn away automated requests. ancestry.com, myheritage.com and newspapers.com are
// also paywalled, and wikitree.com and geni.com are also open; since classify_task tests this list
// before OPEN_HOSTS, those two end as manual tasks too.
const std::array<std::string_view, 6> BOT_BLOCKED_HOSTS = {
    "familysearch.org", "ancestry.com", "myheritage.com", "newspapers.com", "geni.com", "wikitree.com"};

// Hosts whose pages may be fetched automatically; a link whose host matches one of these and no
// earlier list gives a web fetch task at 0.75.
const std::array<std::string_view, 24> OPEN_HOSTS = {"archive.org",       "web.archive.org",
                                                     "loc.gov",           "chroniclingamerica.loc.gov",
                                                     "bac-lac.gc.ca",     "collectionscanada.gc.ca",
                                                     "banq.qc.ca",        "numerique.banq.qc.ca",
                                                     "wikitree.com",      "findagrave.com",
                                                     "billiongraves.com", "geni.com",
                                                     "rootsweb.com",      "hathitrust.org",
                                                     "worldcat.org",      "francearchives.gouv.fr",
                                                     "filae.com",         "civilrecords.irishgenealogy.ie",
                                                     "novascotia.ca",     "novascotiagenealogy.com",
                                                     "archives.gov",      "nationalarchives.gov.uk",
                                                     "freecen.org.uk",    "freebmd.org.uk"};

// Holds no hosts, so host_in with this list is false for every host.
const std::span<const std::string_view> FAMILYSEARCH_HOSTS{};

// Phrases that mark a search of the user's own family data; they are matched as plain substrings
// of the lower-cased task text, so each cue must itself be lower case.
const std::array<std::string_view, 11> GEDCOM_INTERNAL_CUES = {
    "in the gedcom",        "in the user's gedcom",         "in the uploaded gedcom",  "in the family tree",
    "in the user's tree",   "cross-reference within",       "scan the tree",           "search the tree",
    "look across the tree", "siblings already in the tree", "other people in the tree"};

// Phrases that mark work only the user can do (a visit, a letter, a call). They are tested after
// the family-data cues, so a text holding both kinds counts as a family-data search. Substring
// matching means "interview" also fires on "interviews".
const std::array<std::string_view, 17> PHYSICAL_CUES = {
    "visit in person", "visit the archive", "in person", "courthouse",     "diocese archive",
    "parish office",   "town clerk",        "town hall", "request a copy", "request the file",
    "order the file",  "by mail",           "by phone",  "phone call",     "contact the",
    "interview",       "no direct web link"};

namespace {

// Finds any of a fixed list of cues in a text; the cues' skip tables are built once. A card's text
// runs to a few kilobytes and every card is searched for every cue.
class CueSearch {
  public:
    // Each searcher keeps iterators into its cue's characters, so the cues must outlive this
    // object; the cue arrays passed here are string literals with static storage.
    explicit CueSearch(std::span<const std::string_view> cues) {
        searchers_.reserve(cues.size());
        for (std::string_view cue : cues) searchers_.emplace_back(cue.begin(), cue.end());
    }
    // True when at least one cue occurs anywhere in the text. Matching is byte-exact and
    // case-sensitive, which is why classify_task lower-cases the text first.
    bool any_in(std::string_view text) const {
        return std::any_of(searchers_.begin(), searchers_.end(), [&](const auto& s) {
            return std::search(text.begin(), text.end(), s) != text.end();
        });
    }

  private:
    std::vector<std::boyer_moore_horspool_searcher<std::string_view::const_iterator>> searchers_;
};

}  // namespace

// True when the host matches any listed domain as core::host_matches judges it; an empty list
// gives false.
bool host_in(std::string_view host, std::span<const std::string_view> domains) {
    return std::any_of(domains.begin(), domains.end(),
                       [&](std::string_view d) { return core::host_matches(host, d); });
}

namespace {

using core::html::Document;
using core::html::NO_NODE;
using core::html::Node;
using core::html::NodeId;
using core::html::NodeType;

// stamp writes this into each card wrapper's opening tag, with the wrapper's index as its value;
// tasks_from_document gives each task that same index as its position, so the two agree.
constexpr std::string_view POSITION_ATTRIBUTE = "data-research-task-position";

// FIELD_COUNT sizes the per-field arrays, and in CardReader::walk it also marks an h4 that names
// no field.
enum Field { GOAL, PRIORITY, REPOSITORY, STEPS, OUTCOME, FIELD_COUNT };

// Trimmed, trailing colons removed, lower-cased.
std::string normalise_label(std::string_view text) {
    // Colons are stripped one at a time with a trim after each, so "Goal : :" ends as "goal".
    std::string_view t = core::utf8::trim(text);
    while (!t.empty() && t.back() == ':') t = core::utf8::trim(t.substr(0, t.size() - 1));
    return core::utf8::lower(t);
}

// Bold labels and compact section headers.
std::optional<Field> label_field(std::string_view text) {
    const std::string l = normalise_label(text);
    // Only exact matches after normalising count, so "Expected Outcome:" gives OUTCOME but
    // "Expected outcomes" gives nothing.
    if (l == "goal") return GOAL;
    if (l == "priority") return PRIORITY;
    if (l == "repository" || l == "repository/location" || l == "location") return REPOSITORY;
    if (l == "steps") return STEPS;
    if (l == "expected outcome" || l == "expected_outcome" || l == "outcome") return OUTCOME;
    return std::nullopt;
}

// h4 headings are matched more loosely.
std::optional<Field> heading_field(std::string_view text) {
    // Substring tests run in a fixed order, priority before goal, so a heading "Goal priority"
    // counts as PRIORITY; "Next steps" counts as STEPS through "step".
    const std::string l = normalise_label(text);
    if (l.find("priority") != std::string::npos) return PRIORITY;
    if (l.find("goal") != std::string::npos) return GOAL;
    if (l.find("repository") != std::string::npos || l.find("location") != std::string::npos)
        return REPOSITORY;
    if (l.find("step") != std::string::npos) return STEPS;
    if (l.find("outcome") != std::string::npos || l.find("expected") != std::string::npos) return OUTCOME;
    return std::nullopt;
}

std::optional<Field> attribute_field(std::string_view value) {
    // Attribute values are matched exactly after trimming and ASCII lower-casing; here the outcome
    // field is spelled only "expected_outcome", unlike the labels.
    const std::string v = core::utf8::ascii_lower(core::utf8::trim(value));
    if (v == "goal") return GOAL;
    if (v == "priority") return PRIORITY;
    if (v == "repository") return REPOSITORY;
    if (v == "steps") return STEPS;
    if (v == "expected_outcome") return OUTCOME;
    return std::nullopt;
}

// ASCII letters, digits and underscore only. A hyphen is not a word character, so in
// "rounded-border" the "border" after the hyphen counts as a word start.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `word` occurs in s at or after `from`, starting at a word boundary (a longer class
// such as "border-slate-700/70" counts).
bool has_word_start(std::string_view s, std::string_view word, std::size_t from = 0) {
    // Each occurrence is checked in turn, so in "xborder border-2" the second occurrence is found
    // after the first fails the boundary test.
    for (std::size_t i = s.find(word, from); i != std::string_view::npos; i = s.find(word, i + 1)) {
        if (i == 0 || !is_word_char(s[i - 1])) return true;
    }
    return false;
}

std::string class_of(const Node& n) {
    const auto* a = n.attribute("class");
    // Lower-cased so the class tests below ignore case; an element without a class attribute gives
    // an empty class.
    return a == nullptr ? std::string() : core::utf8::ascii_lower(a->value);
}

bool own_start_tag(const Node& n) {
    // stamp writes into the source bytes of a wrapper's opening tag, so only elements whose start
    // tag has a source range can be card wrappers.
    return n.type == NodeType::ELEMENT && !n.start_tag.empty();
}

// A section whose class holds "rounded-xl" and, later, a word starting "border".
bool canonical_wrapper(const Node& n) {
    // The search for "border" starts just past "rounded-xl" (10 bytes). So "rounded-xl border"
    // qualifies but "border rounded-xl" does not, though the latter can still pass
    // lenient_wrapper.
    if (!n.is_element("section") || !own_start_tag(n)) return false;
    const std::string cls = class_of(n);
    std::size_t at = cls.find("rounded-xl");
    return at != std::string::npos && has_word_start(cls, "border", at + 10);
}

// A div or section with a word starting "border" and a "rounded-" token in its class, in any
// order; or with the compact "task-card" class.
bool lenient_wrapper(const Node& n) {
    if (!(n.is_element("div") || n.is_element("section")) || !own_start_tag(n)) return false;
    if (n.has_class("task-card")) return true;
    const std::string cls = class_of(n);
    if (!has_word_start(cls, "border")) return false;
    // A "rounded-" token counts only when a letter or digit follows it: "rounded-lg" and
    // "rounded-2xl" qualify, a bare trailing "rounded-" does not.
    for (std::size_t i = cls.find("rounded-"); i != std::string::npos; i = cls.find("rounded-", i + 1)) {
        char next = i + 8 < cls.size() ? cls[i + 8] : '\0';
        if ((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9')) return true;
    }
    return false;
}

// Elements whose content is never card text.
bool skipped_element(const Node& n) {
    return n.type == NodeType::COMMENT ||
           (n.type == NodeType::ELEMENT &&
            (n.tag == "script" || n.tag == "style" || n.tag == "noscript" || n.tag == "template"));
}

// The first child of an element that is not white-space text, or NO_NODE.
NodeId first_content_child(const Document& doc, NodeId el) {
    // Nodes are in pre-order and subtree_end is one past a node's last descendant. So el + 1 is
    // the first child and each child's subtree_end is its next sibling; comments and blank text
    // are passed over.
    NodeId end = doc.node(el).subtree_end;
    for (NodeId c = el + 1; c < end; c = doc.node(c).subtree_end) {
        const Node& n = doc.node(c);
        if (n.type == NodeType::COMMENT) continue;
        if (n.type == NodeType::TEXT && core::utf8::trim(n.text).empty()) continue;
        return c;
    }
    return NO_NODE;
}

// A compact section ("task-card-section") whose first child is a labelled header div.
std::optional<Field> compact_section_field(const Document& doc, NodeId id, NodeId& header) {
    const Node& n = doc.node(id);
    if (!(n.is_element("div") || n.is_element("section")) || !n.has_class("task-card-section"))
        return std::nullopt;
    // The header must be the section's first content child; a labelled div further down does not
    // make the section a field.
    NodeId h = first_content_child(doc, id);
    if (h == NO_NODE || !doc.node(h).is_element("div") ||
        !doc.node(h).has_class("task-card-section-header")) {
        return std::nullopt;
    }
    auto f = label_field(doc.plain_text(h));
    // The header is reported only when its text names a field, so callers can leave it out of the
    // body.
    if (f) header = h;
    return f;
}

// A p or div whose content starts with a strong label.
std::optional<Field> bold_label_field(const Document& doc, NodeId id, NodeId& label) {
    const Node& n = doc.node(id);
    if (!n.is_element("p") && !n.is_element("div")) return std::nullopt;
    // The strong must come first: in "<p>See <strong>Goal</strong></p>" the paragraph is not
    // labelled.
    NodeId s = first_content_child(doc, id);
    if (s == NO_NODE || !doc.node(s).is_element("strong")) return std::nullopt;
    auto f = label_field(doc.plain_text(s));
    if (f) label = s;
    return f;
}

// Whether a text node starts (after white space) with a field label followed by ":" or by the
// end of the text, as "<strong>Goal:</strong>" or "<h4>Steps</h4>" do.
bool text_starts_with_label(std::string_view text) {
    // Labels are compared ignoring ASCII case; "location" and "outcome" on their own are missing
    // here, unlike in label_field. " Goal: find" and "Steps" pass, and "Goals" fails because the
    // rest "s" is neither empty nor starts with ":".
    static constexpr std::string_view LABELS[] = {
        "repository/location", "expected outcome", "repository", "priority", "steps", "goal"};
    std::string_view t = text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r' ||
                          t.front() == '\f')) {
        t.remove_prefix(1);
    }
    for (std::string_view label : LABELS) {
        if (t.size() < label.size() || !core::utf8::ascii_iequals(t.substr(0, label.size()), label)) continue;
        std::string_view rest = core::utf8::trim(t.substr(label.size()));
        // White space between the label and its colon is allowed, so "Goal :" passes because the
        // rest is trimmed first.
        if (rest.empty() || rest.front() == ':') return true;
    }
    return false;
}

// The chosen card wrappers and how they were found; tasks_from_document and stamp both rely on the
// wrappers being in document order.
struct Cards {
    std::vector<NodeId> wrappers;  // document order
    bool canonical = false;
    // One byte per node, 1 for a wrapper, so CardReader can spot a nested card in constant time.
    std::vector<char> is_wrapper;  // by node id
};

// Canonical cards when there are any; otherwise lenient candidates that hold field labels and
// enclose no other such candidate (an outer panel around several cards is not a card).
Cards detect_cards(const Document& doc) {
    Cards cards;
    const auto n = static_cast<NodeId>(doc.size());
    cards.is_wrapper.assign(n, 0);
    for (NodeId i = 0; i < n; ++i) {
        // Canonical wrappers are taken as found, with no enclosure check; any canonical wrapper in
        // the document turns off the lenient search entirely.
        if (canonical_wrapper(doc.node(i))) cards.wrappers.push_back(i);
    }
    if (!cards.wrappers.empty()) {
        cards.canonical = true;
    } else {
        // marked_before[i]: field markers among the nodes before i (outside script and the like).
        std::vector<NodeId> marked_before(n + 1, 0);
        std::vector<NodeId> candidates;
        // Nodes below skip_until lie inside a script, style, noscript, template or comment, and
        // they neither count as markers nor become candidates.
        NodeId skip_until = 0;
        for (NodeId i = 0; i < n; ++i) {
            const Node& node = doc.node(i);
            bool marker = false;
            if (i >= skip_until) {
                if (skipped_element(node)) {
                    skip_until = node.subtree_end;
                } else if (node.type == NodeType::TEXT) {
                    marker = text_starts_with_label(node.text);
                } else if (node.type == NodeType::ELEMENT) {
                    NodeId unused = NO_NODE;
                    // An element marks a field through a data-task-field attribute, a compact text
                    // or priority span, or a compact section with a labelled header; bold labels
                    // are caught through their text node instead.
                    marker = node.attribute("data-task-field") != nullptr ||
                             (node.is_element("span") &&
                              (node.has_class("task-card-text") || node.has_class("task-card-priority"))) ||
                             compact_section_field(doc, i, unused).has_value();
                    if (lenient_wrapper(node)) candidates.push_back(i);
                }
            }
            // Prefix sum: marked_before[i + 1] - marked_before[j] counts the markers among nodes j
            // to i.
            marked_before[i + 1] = marked_before[i] + (marker ? 1 : 0);
        }
        std::vector<NodeId> marked;
        for (NodeId c : candidates) {
            // A candidate's subtree spans ids c up to subtree_end, so the difference counts the
            // markers inside it, the candidate included. A candidate at 10 with subtree_end 20 and
            // markers at 12 and 15 has 2 and is kept.
            if (marked_before[doc.node(c).subtree_end] > marked_before[c]) marked.push_back(c);
        }
        for (std::size_t k = 0; k < marked.size(); ++k) {
            // In pre-order a candidate's descendants follow it directly, so if any later marked
            // candidate lies inside marked[k], the very next one does. A marked candidate that
            // encloses another is dropped as an outer panel, and the inner one is kept.
            bool encloses = k + 1 < marked.size() && marked[k + 1] < doc.node(marked[k]).subtree_end;
            if (!encloses) cards.wrappers.push_back(marked[k]);
        }
    }
    for (NodeId w : cards.wrappers) cards.is_wrapper[w] = 1;
    return cards;
}

// ---- priority -----------------------------------------------------------------------------------

std::string priority_of_word(std::string_view word) {
    // Only "low" gives Low; essential and critical count as High, and any other word falls to
    // Medium.
    const std::string w = core::utf8::ascii_lower(word);
    if (w == "high" || w == "essential" || w == "critical") return "High";
    if (w == "low") return "Low";
    return "Medium";
}

std::optional<std::string> find_priority(std::string_view text) {
    // An override such as "[Priority: Medium -> High]" beats every other form and takes its final
    // word, so "[Priority: low -> essential]" gives High.
    static const core::Regex override_re(
        R"(\[\s*PRIORITY\s*:[^\]]*?->\s*(high|medium|low|essential|critical)\s*\])", core::Regex::ICASE);
    // A pill such as "Priority: low" or "priority - high" is tried next.
    static const core::Regex pill_re(R"(PRIORITY\s*[:\-]\s*(high|medium|low|essential|critical)\b)",
                                     core::Regex::ICASE);
    static const core::Regex high_re(R"(\bhigh\b)", core::Regex::ICASE);
    static const core::Regex medium_re(R"(\bmedium\b)", core::Regex::ICASE);
    static const core::Regex low_re(R"(\blow\b)", core::Regex::ICASE);
    // Empty text gives no priority, so read() falls back to the whole card and then to "Medium".
    if (text.empty()) return std::nullopt;
    if (auto m = override_re.search(text)) return priority_of_word((*m)[1]);
    if (auto m = pill_re.search(text)) return priority_of_word((*m)[1]);
    // Otherwise the bare words are tried in the order high, medium, low, and the first test that
    // succeeds decides.
    if (high_re.matches(text)) return "High";
    if (medium_re.matches(text)) return "Medium";
    if (low_re.matches(text)) return "Low";
    return std::nullopt;
}

// ---- fields of one card -------------------------------------------------------------------------

struct Body {
    // A half-open range of node ids [first, last) holding a field's content.
    NodeId first = NO_NODE;
    NodeId last = NO_NODE;
    NodeId skip = NO_NODE;     // a label element left out of the body
    bool strip_colon = false;  // a ":" after the label is not content
    bool set() const { return first != NO_NODE; }
};

class CardReader {
  public:
    // doc and cards are held by reference and must outlive the reader.
    CardReader(const Document& doc, const Cards& cards, NodeId card)
        : doc_(doc), cards_(cards), card_(card) {}

    TaskRecord read() {
        walk();
        Body fields[FIELD_COUNT];
        // An h4 section beats a labelled element of the same field.
        for (int f = 0; f < FIELD_COUNT; ++f)
            fields[f] = heading_fields_[f].set() ? heading_fields_[f] : attr_fields_[f];
        // The whole card: every node after the wrapper itself up to the end of its subtree.
        const Body whole{card_ + 1, doc_.node(card_).subtree_end, NO_NODE, false};

        std::optional<std::string> whole_text;  // the card's text, taken at most once
        auto card_text = [&]() -> const std::string& {
            if (!whole_text) whole_text = text(whole);
            return *whole_text;
        };

        TaskRecord t;
        // Without a goal field, the card's whole text becomes the task text.
        t.task_text = fields[GOAL].set() ? text(fields[GOAL]) : card_text();
        t.location = fields[REPOSITORY].set() ? text(fields[REPOSITORY]) : std::string();
        if (fields[REPOSITORY].set()) t.url = first_link(fields[REPOSITORY]);
        // The link comes from the repository field first, then from anywhere in the card.
        if (t.url.empty()) t.url = first_link(whole);
        t.expected_outcome = fields[OUTCOME].set() ? text(fields[OUTCOME]) : std::string();
        if (fields[STEPS].set()) t.steps = list_items(fields[STEPS]);
        // Without a steps field, or when that field holds no list items, every li in the card
        // becomes a step.
        if (t.steps.empty()) t.steps = list_items(whole);
        std::optional<std::string> priority;
        if (fields[PRIORITY].set()) priority = find_priority(text(fields[PRIORITY]));
        // Priority is sought in the priority field, then in the whole card text, and otherwise
        // defaults to "Medium".
        if (!priority) priority = find_priority(card_text());
        t.priority = priority.value_or("Medium");
        return t;
    }

  private:
    // The card being read is a wrapper itself, so it must not count as nested.
    bool nested_card(NodeId id) const { return id != card_ && cards_.is_wrapper[id]; }

    void walk() {
        const NodeId end = doc_.node(card_).subtree_end;
        std::vector<std::pair<NodeId, Field>> headings;
        for (NodeId i = card_ + 1; i < end;) {
            const Node& n = doc_.node(i);
            // Nested cards and script-like content are skipped whole by jumping to their subtree
            // end; headings and field elements inside them belong to the inner card.
            if (nested_card(i) || skipped_element(n)) {
                i = n.subtree_end;
                continue;
            }
            if (n.type == NodeType::ELEMENT) {
                if (n.tag == "h4")
                    headings.emplace_back(i, heading_field(doc_.plain_text(i)).value_or(FIELD_COUNT));
                field_element(i);
            }
            ++i;
        }
        // A heading's body runs to the next h4 or the card's end; a later heading of the same
        // field wins.
        for (std::size_t k = 0; k < headings.size(); ++k) {
            auto [h, f] = headings[k];
            if (f == FIELD_COUNT) continue;
            // With h4 "Goal", then h4 "Notes", then h4 "Steps", Goal's body ends at the Notes
            // heading, Notes names no field and is passed over, and Steps runs to the card's end.
            // A body starts after the heading's own subtree, so the heading text is left out.
            NodeId stop = k + 1 < headings.size() ? headings[k + 1].first : end;
            heading_fields_[f] = Body{doc_.node(h).subtree_end, stop, NO_NODE, false};
        }
    }

    // Elements that carry a field: data-task-field, a p/div with a bold label, the compact
    // task-card-* classes. The first element of each field wins.
    void field_element(NodeId i) {
        NodeId label = NO_NODE;
        std::optional<Field> f = field_of_element(i, label);
        // The first element seen for a field keeps it, and later ones are ignored.
        if (!f || attr_fields_[*f].set()) return;
        // strip_colon is set only when a label element was found, since only then can a ":" be
        // left at the start of the body.
        attr_fields_[*f] = Body{i + 1, doc_.node(i).subtree_end, label, label != NO_NODE};
    }

    // The field an element carries, and the label element inside it that is not content.
    std::optional<Field> field_of_element(NodeId i, NodeId& label) const {
        const Node& n = doc_.node(i);
        if (const auto* a = n.attribute("data-task-field")) {
            std::optional<Field> f = attribute_field(a->value);
            // An unknown data-task-field value ends the test here, and the element is not tried as
            // a bold label or compact section.
            if (!f) return std::nullopt;
            // A leading bold label ("<strong>Goal:</strong>", or a label in another language with a
            // colon) is not part of the body.
            NodeId s = first_content_child(doc_, i);
            if (s != NO_NODE && doc_.node(s).is_element("strong")) {
                const std::string t = doc_.plain_text(s);
                std::string_view trimmed = core::utf8::trim(t);
                // A strong counts as a label when it names a field strictly or loosely, or when it
                // ends in a colon, as "<strong>Objectif :</strong>" does.
                if (label_field(t) || heading_field(t) || (!trimmed.empty() && trimmed.back() == ':'))
                    label = s;
            }
            return f;
        }
        // Otherwise the bold-label form, the compact section form and the compact spans are tried,
        // in that order.
        if (auto f = bold_label_field(doc_, i, label)) return f;
        if (auto f = compact_section_field(doc_, i, label)) return f;
        if (n.is_element("span") && n.has_class("task-card-text")) return GOAL;
        if (n.is_element("span") && n.has_class("task-card-priority")) return PRIORITY;
        return std::nullopt;
    }

    template <class Fn>
    void for_each_node(const Body& b, Fn&& fn) const {
        // Visits every node of the body in order, except those inside nested cards, skipped
        // elements and the label; callers see elements and text alike.
        for (NodeId i = b.first; i < b.last;) {
            const Node& n = doc_.node(i);
            if (nested_card(i) || skipped_element(n) || i == b.skip) {
                i = n.subtree_end;
                continue;
            }
            fn(i, n);
            ++i;
        }
    }

    std::string text(const Body& b) const {
        std::string out =
            doc_.plain_text(b.first, b.last, [&](NodeId id) { return nested_card(id) || id == b.skip; });
        // Handles a colon outside the label, as in "<strong>Goal</strong>: Find the will", where
        // the body text would otherwise start with ":".
        if (b.strip_colon && !out.empty() && out.front() == ':')
            out = std::string(core::utf8::trim(out.substr(1)));
        return out;
    }

    std::string first_link(const Body& b) const {
        std::string found;
        for_each_node(b, [&](NodeId, const Node& n) {
            // An a without an href does not stop the search, and neither does an href that trims
            // to nothing; the first usable link in document order wins.
            if (!found.empty() || !n.is_element("a")) return;
            if (const auto* href = n.attribute("href")) found = std::string(core::utf8::trim(href->value));
        });
        return found;
    }

    // Each li's own text (nested lists give their own items); empty items dropped.
    std::vector<std::string> list_items(const Body& b) const {
        std::vector<std::string> items;
        for_each_node(b, [&](NodeId id, const Node& n) {
            if (!n.is_element("li")) return;
            // An item's text leaves out nested li elements. for_each_node still visits those, so
            // "<li>A<ul><li>B</li></ul></li>" gives A and B as separate items.
            std::string item = doc_.plain_text(id + 1, n.subtree_end, [&](NodeId k) {
                return nested_card(k) || doc_.node(k).is_element("li");
            });
            if (!item.empty()) items.push_back(std::move(item));
        });
        return items;
    }

    const Document& doc_;
    const Cards& cards_;
    NodeId card_;
    Body heading_fields_[FIELD_COUNT];
    Body attr_fields_[FIELD_COUNT];
};

// "HYP-" followed by digits, any case, upper-cased; empty when the text holds none.
std::string hypothesis_id_in(std::string_view text) {
    // The bound i + 4 < size leaves room for at least one character after "hyp-". In "Hyp-x, then
    // HYP-07" the first has no digits and is passed over, so "HYP-07" is returned with its leading
    // zero kept.
    for (std::size_t i = 0; i + 4 < text.size(); ++i) {
        if (!core::utf8::ascii_iequals(text.substr(i, 4), "hyp-")) continue;
        std::size_t j = i + 4;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > i + 4) return "HYP-" + std::string(text.substr(i + 4, j - i - 4));
    }
    return {};
}

std::vector<TaskRecord> tasks_from_document(const Document& doc, const Cards& cards) {
    // Hypothesis headings with their offsets, in document order.
    std::vector<std::pair<std::size_t, std::string>> hypotheses;
    for (NodeId i = 0; i < doc.size();) {
        const Node& n = doc.node(i);
        if (skipped_element(n)) {
            i = n.subtree_end;
            continue;
        }
        if (n.type == NodeType::ELEMENT && n.tag.size() == 2 && n.tag[0] == 'h' && n.tag[1] >= '1' &&
            n.tag[1] <= '6') {
            std::string id = hypothesis_id_in(doc.plain_text(i));
            if (!id.empty())
                hypotheses.emplace_back(n.start_tag.empty() ? n.content.begin : n.start_tag.begin, id);
        }
        ++i;
    }

    std::vector<TaskRecord> tasks;
    std::size_t next_hypothesis = 0;  // cards come in document order
    std::string hypothesis_id;
    for (std::size_t k = 0; k < cards.wrappers.size(); ++k) {
        NodeId card = cards.wrappers[k];
        TaskRecord t = CardReader(doc, cards, card).read();
        // A card with no text, location or link gives no task, but k still advances. Positions may
        // therefore skip numbers, yet each still equals the wrapper index that stamp writes.
        if (t.task_text.empty() && t.location.empty() && t.url.empty()) continue;
        t.position = static_cast<int>(k);
        // Canonical cards start at their opening tag, lenient ones just after it.
        const Node& w = doc.node(card);
        // For a lenient card, a heading that opens right after the wrapper's opening tag, as in
        // "<div class=\"border rounded-lg\"><h3>HYP-2</h3>", sits exactly at start and so applies
        // to this card; for a canonical card, only headings before the section do.
        std::size_t start = cards.canonical ? w.start_tag.begin : w.start_tag.end;
        // The last hypothesis heading at or before the card applies, and it carries over to later
        // cards until another heading appears; cards before any heading get an empty id.
        while (next_hypothesis < hypotheses.size() && hypotheses[next_hypothesis].first <= start) {
            hypothesis_id = hypotheses[next_hypothesis++].second;
        }
        t.hypothesis_id = hypothesis_id;
        tasks.push_back(std::move(t));
    }
    return tasks;
}

// Where the position attribute goes in a wrapper's opening tag: before its ">" (or before a
// "/>"), or over an existing position attribute.
std::string stamp(const Document& doc, const Cards& cards) {
    // Copies the source once, inserting or replacing the attribute in each wrapper's opening tag;
    // since the wrappers are in document order, copied only moves forward.
    std::string_view src = doc.source();
    std::string out;
    // The 16 extra bytes per wrapper cover the space, "=", the quotes and the index digits.
    out.reserve(src.size() + cards.wrappers.size() * (POSITION_ATTRIBUTE.size() + 16));
    std::size_t copied = 0;
    for (std::size_t k = 0; k < cards.wrappers.size(); ++k) {
        const Node& w = doc.node(cards.wrappers[k]);
        const std::string attr = std::string(POSITION_ATTRIBUTE) + "=\"" + std::to_string(k) + "\"";
        // An attribute already present with a source range is overwritten in place, so stamping
        // the stamped output again leaves each card with one attribute holding its new index.
        if (const auto* existing = w.attribute(POSITION_ATTRIBUTE); existing && !existing->source.empty()) {
            out.append(src.substr(copied, existing->source.begin - copied));
            out += attr;
            copied = existing->source.end;
            continue;
        }
        // start_tag.end is one past the ">", so this is the ">" itself.
        std::size_t at = w.start_tag.end - 1;  // the ">"
        bool unquoted_value_to_end =
            std::any_of(w.attributes.begin(), w.attributes.end(),
                        [&](const auto& a) { return !a.value_source.empty() && a.value_source.end == at; });
        // In a self-closing tag the attribute goes before the "/", so "<section class=\"a\"/>"
        // gains it as "<section class=\"a\" data-research-task-position=\"0\"/>". When the "/"
        // ends an unquoted value, as in "<div data-x=foo/>", it belongs to the value and the
        // attribute goes before ">".
        if (at > w.start_tag.begin && src[at - 1] == '/' && !unquoted_value_to_end) --at;
        out.append(src.substr(copied, at - copied));
        out += ' ';
        out += attr;
        copied = at;
    }
    out.append(src.substr(copied));
    return out;
}

int highest_position(const std::vector<TaskRecord>& tasks) {
    // -1 for an empty list, so with no tasks the wrapper check below needs no wrapper at all.
    int highest = -1;
    for (const auto& t : tasks) highest = std::max(highest, t.position);
    return highest;
}

// Set by ScopedMarkingFailure.
thread_local const std::string* g_marking_failure = nullptr;

std::string annotate(const Document& doc, const Cards& cards, const std::vector<TaskRecord>& tasks) {
    // While a ScopedMarkingFailure is alive on this thread, every marking attempt throws its
    // message.
    if (g_marking_failure) throw std::runtime_error(*g_marking_failure);
    if (tasks.empty() || cards.wrappers.empty() ||
        static_cast<long>(cards.wrappers.size()) < static_cast<long>(highest_position(tasks)) + 1) {
        return std::string(doc.source());
    }
    return stamp(doc, cards);
}

bool is_json_format(std::string_view format) {
    // Trimmed and case-insensitive, so " JSON " counts.
    return core::utf8::ascii_iequals(core::utf8::trim(format), "json");
}

void log_unreadable(const std::exception& e) {
    core::logger("research_tasks")->warn("[research_tasks] report not read: {}", e.what());
}

// ---- JSON ---------------------------------------------------------------------------------------

std::string as_text(const core::Json& v) {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get<std::string>();
    // Strings come back as they are and null as empty; any other value becomes compact JSON with
    // invalid UTF-8 replaced, so 3 gives "3" and true gives "true".
    return v.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// Python's str.title(): the first letter of every run of letters upper-cased, the rest lower.
std::string title_case(std::string_view s) {
    std::string out;
    bool in_word = false;
    core::utf8::for_each(s, [&](char32_t cp) {
        std::string one;
        core::utf8::append(one, cp);
        // A code point counts as a letter when its lower and upper case differ, so digits,
        // punctuation and caseless scripts break words: "very-HIGH" gives "Very-High" and "o'neil"
        // gives "O'Neil".
        bool letter = core::utf8::lower(one) != core::utf8::upper(one);
        out += letter ? (in_word ? core::utf8::lower(one) : core::utf8::upper(one)) : one;
        in_word = letter;
    });
    return out;
}

TaskRecord record_from_json(const core::Json& o, int position) {
    TaskRecord t;
    // A missing key gives an empty field.
    auto field = [&](const char* key) { return o.contains(key) ? as_text(o.at(key)) : std::string(); };
    t.task_text = field("task");
    t.location = field("location");
    t.url = std::string(core::utf8::trim(field("url")));
    t.expected_outcome = field("expected_outcome");
    const std::string priority = field("priority");
    // The priority is only re-cased, never checked, so "urgent" becomes "Urgent"; an empty or
    // missing one becomes "Medium".
    t.priority = priority.empty() ? std::string("Medium") : title_case(priority);
    if (o.contains("steps")) {
        const auto& steps = o.at("steps");
        if (steps.is_array()) {
            // Each step goes through as_text, so a non-string step is kept as its JSON text; a
            // lone non-array value becomes one step, and null gives none.
            for (const auto& s : steps) t.steps.push_back(as_text(s));
        } else if (!steps.is_null()) {
            t.steps.push_back(as_text(steps));
        }
    }
    t.position = position;
    return t;
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class Stretch { CLOSED, OPEN, TOO_DEEP };

// From text[start] == '[': the end (one past the matching "]") of a balanced bracket stretch,
// honouring JSON strings. OPEN when it never closes or the brackets do not pair up; TOO_DEEP
// beyond 64 levels (the JSON writer recurses). `work` counts the bytes looked at.
Stretch balanced_end(std::string_view text, std::size_t start, std::size_t& end, std::size_t& work) {
    constexpr std::size_t max_depth = 64;
    // open holds the unclosed brackets in order, so each closer can be checked against its own
    // opener.
    std::string open;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        ++work;
        char c = text[i];
        if (in_string) {
            // Inside a string a backslash skips the escaped character, so an escaped quote or
            // bracket neither ends the string nor closes anything.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            open.push_back(c);
            if (open.size() > max_depth) return Stretch::TOO_DEEP;
        } else if (c == ']' || c == '}') {
            // A closer of the wrong kind, or one with nothing open, makes the stretch OPEN rather
            // than ending it.
            if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return Stretch::OPEN;
            open.pop_back();
            if (open.empty()) {
                // In [{"a":"]"}] the "]" inside the string is ignored, and end is one past the
                // final "]".
                end = i + 1;
                return Stretch::CLOSED;
            }
        }
    }
    return Stretch::OPEN;
}

// The shortest stretch from text[start] to a "}" followed by optional white space and "]";
// npos when there is none.
std::size_t shortest_end(std::string_view text, std::size_t start, std::size_t& work) {
    // Each "}" is tried in turn, and the first one followed by optional white space and "]" ends
    // the stretch, whether or not the brackets in between balance.
    for (std::size_t i = text.find('}', start); i != std::string_view::npos; i = text.find('}', i + 1)) {
        std::size_t j = i + 1;
        while (j < text.size() && is_json_space(text[j])) ++j;
        if (j < text.size() && text[j] == ']') {
            // The work counted is the length scanned up to the result, or the rest of the text
            // when no ending is found.
            work += j + 1 - start;
            return j + 1;
        }
    }
    work += text.size() - start;
    return std::string_view::npos;
}

}  // namespace

core::Json to_json(const TaskRecord& t) {
    return core::Json{{"hypothesis_id", t.hypothesis_id},
                      {"position", t.position},
                      {"priority", t.priority},
                      {"task_text", t.task_text},
                      {"location", t.location},
                      {"url", t.url},
                      {"expected_outcome", t.expected_outcome},
                      {"steps", t.steps},
                      {"task_kind", t.task_kind},
                      {"classification_confidence", t.classification_confidence}};
}

std::vector<TaskRecord> extract_tasks_from_html(std::string_view html) {
    try {
        const Document doc = Document::parse(html);
        return tasks_from_document(doc, detect_cards(doc));
    } catch (const std::exception& e) {
        log_unreadable(e);
        return {};
    }
}

std::vector<TaskRecord> extract_tasks_from_html(const Document& doc) {
    return tasks_from_document(doc, detect_cards(doc));
}

namespace {

// Calls `found` with every JSON task array of the text (its byte range and its parsed value) in
// order; an array that does not parse is passed over.
template <class Fn>
void scan_json_task_arrays(std::string_view text, Fn found) {
    // Bounds the cost of text full of "[{" that never closes.
    const std::size_t budget = 16 * text.size() + 4096;
    // A 1,000-byte text allows 16 × 1,000 + 4,096 = 20,096 bytes of scanning; after that the
    // search stops, and the arrays already reported stand.
    std::size_t work = 0;
    const auto parsed_array = [](std::string_view stretch) -> std::optional<core::Json> {
        core::Json parsed = core::parse_json_or_discarded(std::string(stretch));
        // A stretch that fails to parse, or parses to something other than an array, is not
        // reported.
        if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
        return parsed;
    };
    std::size_t i = text.find('[');
    while (i != std::string_view::npos && work < budget) {
        std::size_t k = i + 1;
        while (k < text.size() && is_json_space(text[k])) ++k;
        std::size_t next = i + 1;
        // Only a "[" whose next non-space character is "{" can start a task array, so "[1, 2]" or
        // "[see note]" are passed over.
        if (k < text.size() && text[k] == '{') {
            // The balanced stretch; failing that, the shortest one that ends in "}]".
            std::size_t end = 0;
            Stretch s = balanced_end(text, i, end, work);
            if (s == Stretch::OPEN) {
                // The fallback catches stretches whose bracket pairing is broken but which still
                // end in "}]"; such a stretch still has to parse.
                end = shortest_end(text, i, work);
                // With neither kind of ending, the "[" is given up just like a stretch too deep to
                // try.
                if (end == std::string_view::npos) s = Stretch::TOO_DEEP;
            }
            if (s != Stretch::TOO_DEEP) {
                if (auto array = parsed_array(text.substr(i, end - i))) {
                    found(i, end, *array);
                    // After a reported array the search resumes past it, so arrays nested inside
                    // are not reported again. After a failure it resumes at the next byte, so a
                    // "[" inside the failed stretch can start an array of its own.
                    next = end;
                }
            }
        }
        i = text.find('[', next);
    }
}

}  // namespace

std::vector<TaskRecord> extract_tasks_from_json(std::string_view text) {
    std::vector<TaskRecord> tasks;
    scan_json_task_arrays(text, [&](std::size_t, std::size_t, const core::Json& array) {
        for (const auto& item : array) {
            // Positions run on across all arrays of the text and count only object items: the
            // arrays [{a}, 1] and [{b}] give positions 0 and 1.
            if (item.is_object()) tasks.push_back(record_from_json(item, static_cast<int>(tasks.size())));
        }
    });
    return tasks;
}

std::vector<std::pair<std::size_t, std::size_t>> json_task_array_spans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    scan_json_task_arrays(
        text, [&](std::size_t begin, std::size_t end, const core::Json&) { spans.emplace_back(begin, end); });
    return spans;
}

Classification classify_task(const TaskRecord& task) {
    // The link is left out of the cue text, and only the task text, location and expected outcome
    // are searched, lower-cased to meet the lower-case cues.
    const std::string text =
        core::utf8::lower(task.task_text + " " + task.location + " " + task.expected_outcome);
    static const CueSearch gedcom_internal(GEDCOM_INTERNAL_CUES);
    static const CueSearch physical(PHYSICAL_CUES);
    // Family-data cues come first, so a text holding "search the tree" and "visit in person" is a
    // family-data search.
    if (gedcom_internal.any_in(text)) return {GEDCOM_INTERNAL_SEARCH, 0.85};
    if (physical.any_in(text)) return {MANUAL_USER_ACTION, 0.85};
    std::string_view url = core::utf8::trim(task.url);
    // With no cue and no link, the task is manual at the lower confidence 0.55.
    if (url.empty()) return {MANUAL_USER_ACTION, 0.55};
    // Only the host decides, without user-info or port; this is a hint for the interface and the
    // executors, never an access decision.
    std::size_t blank = url.find_first_of(" \t\r\n\f");
    const std::string host = core::http_host(url.substr(0, blank));
    if (host_in(host, PAYWALLED_HOSTS)) return {MANUAL_USER_ACTION, 0.9};
    if (host_in(host, BOT_BLOCKED_HOSTS)) return {MANUAL_USER_ACTION, 0.9};
    if (host_in(host, OPEN_HOSTS)) return {WEB_FETCH, 0.75};
    // Any other host, including one on no list, gives a web fetch at 0.35.
    return {WEB_FETCH, 0.35};
}

std::vector<TaskRecord> classify_all(std::vector<TaskRecord> tasks) {
    // Takes the list by value and fills in the kind and confidence on the copy it returns.
    for (auto& t : tasks) {
        Classification c = classify_task(t);
        t.task_kind = std::string(c.kind);
        t.classification_confidence = c.confidence;
    }
    return tasks;
}

std::vector<TaskRecord> extract_and_classify(std::string_view review_text, std::string_view output_format) {
    std::vector<TaskRecord> tasks;
    // The stated format is tried first and the other one only when it gives no tasks, so a
    // JSON-format reply that holds only HTML cards still gives tasks.
    if (is_json_format(output_format)) {
        tasks = extract_tasks_from_json(review_text);
        // On a string, extract_tasks_from_html catches parse errors and returns no tasks, so this
        // fallback cannot throw from parsing.
        if (tasks.empty()) tasks = extract_tasks_from_html(review_text);
    } else {
        tasks = extract_tasks_from_html(review_text);
        if (tasks.empty()) tasks = extract_tasks_from_json(review_text);
    }
    return classify_all(std::move(tasks));
}

Annotated extract_and_annotate(std::string_view review_text, std::string_view output_format) {
    Annotated result;
    result.text = std::string(review_text);
    // JSON output is never marked, and the text comes back as given.
    if (is_json_format(output_format)) {
        result.tasks = extract_and_classify(review_text, output_format);
        return result;
    }
    try {
        // One parse serves both reading the cards and stamping them, so the positions and the
        // markers come from the same wrapper list.
        const Document doc = Document::parse(review_text);
        const Cards cards = detect_cards(doc);
        result.tasks = tasks_from_document(doc, cards);
        if (!result.tasks.empty()) {
            // The markers only help the page find each task's card: should marking fail, the tasks
            // stand and the text stays as it was.
            try {
                result.text = annotate(doc, cards, result.tasks);
            } catch (const std::exception& e) {
                core::logger("research_tasks")
                    ->warn("[research_tasks] task positions not marked: {}", e.what());
                result.text = std::string(review_text);
            }
        } else {
            result.tasks = extract_tasks_from_json(review_text);  // the text keeps no markers
        }
    } catch (const std::exception& e) {
        // A failure in parsing or reading leaves no tasks and an error message; the text stays as
        // given, and no JSON fallback is tried.
        log_unreadable(e);
        result.error = e.what();
        result.tasks.clear();
    }
    // Runs on every path, including the error path, where the list is empty.
    result.tasks = classify_all(std::move(result.tasks));
    return result;
}

std::string annotate_skeptic_html_with_task_positions(std::string_view html,
                                                      const std::vector<TaskRecord>& tasks) {
    // With nothing to mark, the text comes back unchanged.
    if (html.empty() || tasks.empty()) return std::string(html);
    try {
        const Document doc = Document::parse(html);
        // The tasks may come from elsewhere: cards are numbered afresh from this HTML, and
        // annotate refuses to stamp when the tasks' highest position has no wrapper here.
        return annotate(doc, detect_cards(doc), tasks);
    } catch (const std::exception& e) {
        log_unreadable(e);
        return std::string(html);
    }
}

ScopedMarkingFailure::ScopedMarkingFailure(std::string message)
    : message_(std::move(message)), previous_(g_marking_failure) {
    // The previous pointer is saved so that scopes nest: the innermost message applies, and the
    // outer one returns when it ends. The global points at this object's own message, so the
    // object must stay in place while it is alive.
    g_marking_failure = &message_;
}

ScopedMarkingFailure::~ScopedMarkingFailure() {
    // Restores the enclosing scope's message, or none.
    g_marking_failure = previous_;
}

std::string html_to_text(std::string_view html) {
    try {
        // The parser's text is preferred, and any exception falls through to the byte scan below.
        return core::html::to_plain_text(html);
    } catch (const std::exception&) {
    }
    // Fallback without a parse tree.
    std::string out;
    out.reserve(html.size());
    // Only ASCII letters change case, so the lower-cased copy keeps html's byte offsets and an
    // offset found in one indexes the other.
    const std::string lower = core::utf8::ascii_lower(html);
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t lt = html.find('<', i);
        out.append(html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
        if (lt == std::string_view::npos) break;
        std::size_t gt = html.find('>', lt);
        if (gt == std::string_view::npos) break;
        i = gt + 1;
        // A tag counts as script, style, noscript or template only when the name is followed by
        // ">", "/" or white space, so "<scripts>" and "<styled>" do not.
        for (std::string_view tag : {"script", "style", "noscript", "template"}) {
            const std::size_t after = lt + 1 + tag.size();
            const bool named = lower.compare(lt + 1, tag.size(), tag) == 0 && after < lower.size() &&
                               (lower[after] == '>' || lower[after] == '/' || lower[after] == ' ' ||
                                lower[after] == '\t' || lower[after] == '\n' || lower[after] == '\r');
            if (named) {
                std::size_t close = lower.find("</" + std::string(tag), gt);
                std::size_t close_end =
                    close == std::string::npos ? std::string::npos : lower.find('>', close);
                // Skips to just past the ">" of the matching closing tag, or to the end when there
                // is none, dropping the element's content.
                i = close_end == std::string::npos ? html.size() : close_end + 1;
                break;
            }
        }
        // Each tag or dropped element becomes one space, so words on either side stay apart.
        out.push_back(' ');
    }
    // Trimmed at both ends; runs of spaces inside are kept.
    return std::string(core::utf8::trim(out));
}

}  // namespace research_tasks
