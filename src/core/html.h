// core/html.h — HTML5 parsing with source byte offsets (over gumbo), and plain-text flattening.
//
// A parsed Document keeps a copy of the source and a flat array of nodes in document order
// (pre-order): the subtree of node i is the index range [i, subtree_end). Every walk over it is a
// loop, never a recursion, so deep documents cannot overflow the stack. Offsets are byte offsets
// into the source as given, so callers can edit the original text in place: every other byte
// stays as it was.
//
// Limits: inputs above Limits::max_bytes and markup nested deeper than Limits::max_depth are
// refused with core::UserFacingError before gumbo sees them (gumbo's tree builder scans the stack
// of open elements for many tags, which makes very deep input quadratic in time). Depth is estimated
// by a light pre-scan that applies the common implied end tags (p, li, td, tr, option...), so
// ordinary sloppy HTML is not refused. The gumbo tree itself is freed all at once from a private
// allocator, never by gumbo's recursive destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::html {

// A parse takes up to about 90 bytes of memory per input byte (tiny elements, worst case).
inline constexpr std::size_t MAX_HTML_BYTES = 4u * 1024u * 1024u;
inline constexpr std::size_t MAX_HTML_DEPTH = 512;

struct Limits {
    std::size_t max_bytes = MAX_HTML_BYTES;
    std::size_t max_depth = MAX_HTML_DEPTH;
};

struct ParseOptions {
    // gumbo spends several hundred instructions on every character of text. With this set, long
    // runs of plain text are shortened before gumbo sees them and put back into the result, which
    // is checked to be the one the full text gives (else the full text is parsed). The result is
    // the same either way; off only to compare the two.
    bool condense_plain_text = true;
};

// A half-open byte range [begin, end) of the source.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
    bool contains(std::size_t offset) const { return offset >= begin && offset < end; }
};

struct Attribute {
    std::string name;    // lower-case
    std::string value;   // character references decoded
    Range source;        // from the name to the end of the value as written (quotes included)
    Range value_source;  // the value as written, without its quotes; empty when there is no value
};

enum class NodeType { DOCUMENT, ELEMENT, TEXT, COMMENT };

using NodeId = std::uint32_t;
inline constexpr NodeId NO_NODE = 0xffffffffu;

struct Node {
    NodeType type = NodeType::DOCUMENT;
    std::string tag;  // lower-case tag name of an element (also for unknown tags); empty otherwise
    NodeId parent = NO_NODE;
    NodeId subtree_end = 0;  // one past the last node of this node's subtree
    std::uint32_t depth = 0;
    // "<div ...>" as written; empty when the parser implied the element or cloned it while
    // repairing misnested formatting tags (it then has no start tag of its own).
    Range start_tag;
    // "</div>" as written; empty when the element was closed implicitly, is void, or never closed.
    Range end_tag;
    // Elements: from the end of the start tag to where the element was closed (its end tag, the
    // tag that closed it implicitly, or the end of the input). Text: the text as written
    // (references undecoded). Comment: "<!--...-->" as written.
    Range content;
    std::vector<Attribute> attributes;
    std::string text;  // decoded text of a text or comment node

    bool is_element(std::string_view name) const { return type == NodeType::ELEMENT && tag == name; }
    // The attribute by lower-case name, or nullptr.
    const Attribute* attribute(std::string_view name) const;
    // True when the whitespace-separated class attribute holds the token (case-sensitive).
    bool has_class(std::string_view token) const;
};

// What a source offset lies in.
enum class SourceContext {
    TEXT,      // ordinary text content
    MARKUP,    // a tag, a doctype, or anything else that is not content
    RAW_TEXT,  // content of script, style, textarea, title, xmp, iframe, noembed, noframes, plaintext
    COMMENT,   // a comment
};

class Document {
  public:
    // Parses html. Throws core::UserFacingError when the input exceeds the limits.
    static Document parse(std::string_view html, const Limits& limits = {}, const ParseOptions& options = {});

    std::string_view source() const { return source_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    const Node& node(NodeId id) const { return nodes_[id]; }
    std::size_t size() const { return nodes_.size(); }
    static constexpr NodeId root() { return 0; }

    // The content of an element as written in the source (see Node::content).
    std::string_view inner_html(NodeId id) const;

    SourceContext context_at(std::size_t offset) const;
    // True inside script/style/textarea (and the other raw text elements) or a comment.
    bool in_raw_text_or_comment(std::size_t offset) const {
        auto c = context_at(offset);
        return c == SourceContext::RAW_TEXT || c == SourceContext::COMMENT;
    }

    // Plain text of a node's subtree (see to_plain_text), excluding the node's own start and end.
    std::string plain_text(NodeId id) const;
    // Plain text of the nodes with index in [first, last), in document order. Subtrees for which
    // skip(id) returns true are left out. Elements opened before `first` contribute only the part
    // of their content inside the range.
    template <class Skip>
    std::string plain_text(NodeId first, NodeId last, Skip&& skip) const;
    std::string plain_text(NodeId first, NodeId last) const {
        return plain_text(first, last, [](NodeId) { return false; });
    }

  private:
    struct Span {
        Range range;
        SourceContext context;
    };
    class TextBuilder;
    void text_open(TextBuilder& out, NodeId id) const;
    void text_close(TextBuilder& out, NodeId id) const;
    bool dropped_from_text(NodeId id) const;

    std::string source_;
    std::vector<Node> nodes_;
    std::vector<std::uint16_t> roles_;  // per node: what the element means for plain text
    std::vector<Span> spans_;           // sorted by begin, non-overlapping
};

// Plain text of an HTML fragment: character references decoded; script, style, noscript and
// template content dropped; block elements (p, div, li, br, headings, table rows, sections...)
// start new lines; inside a line every run of white space becomes one blank; lines are trimmed,
// empty lines dropped, and joined with "\n". Throws core::UserFacingError beyond the limits.
std::string to_plain_text(std::string_view html, const Limits& limits = {});

// Decodes the character references of a text (as HTML text content: "&amp;", "&eacute;",
// "&#233;", "&#xE9;", and the legacy forms without ";"). Tags are not interpreted; CR LF and
// lone CR become LF, as the HTML input stream does.
std::string decode_entities(std::string_view text);

// ----------------------------------------------------------------------------------------------

class Document::TextBuilder {
  public:
    void text(std::string_view t);
    void blank() { pending_blank_ = !line_.empty(); }
    void line_break();
    std::string finish();

  private:
    std::string out_;
    std::string line_;
    bool pending_blank_ = false;
};

template <class Skip>
std::string Document::plain_text(NodeId first, NodeId last, Skip&& skip) const {
    TextBuilder out;
    // Open elements of the range whose close events are still due, innermost last.
    std::vector<NodeId> open;
    if (last > nodes_.size()) last = static_cast<NodeId>(nodes_.size());
    NodeId i = first;
    while (i < last) {
        while (!open.empty() && nodes_[open.back()].subtree_end <= i) {
            text_close(out, open.back());
            open.pop_back();
        }
        const Node& n = nodes_[i];
        if (dropped_from_text(i) || skip(i)) {
            i = n.subtree_end;
            continue;
        }
        if (n.type == NodeType::TEXT) {
            out.text(n.text);
        } else if (n.type == NodeType::ELEMENT) {
            text_open(out, i);
            open.push_back(i);
        }
        ++i;
    }
    while (!open.empty()) {
        if (nodes_[open.back()].subtree_end <= last) text_close(out, open.back());
        open.pop_back();
    }
    return out.finish();
}

}  // namespace core::html
