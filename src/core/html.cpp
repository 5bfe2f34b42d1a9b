#include "core/html.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/utf8.h"

namespace core::html {

namespace {

// ---- allocator --------------------------------------------------------------------------------

// Size-class free lists carved from large blocks. Gumbo allocates and frees many small pieces
// per token; this keeps that cheap, and lets the whole tree go at once when the pool dies, so
// gumbo's recursive gumbo_destroy_output is never called.
class Pool {
  public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (char* b : blocks_) std::free(b);
    }

    void* allocate(std::size_t n) {
        unsigned cls = size_class(n + HEADER);
        if (free_[cls] != nullptr) {
            char* p = free_[cls];
            free_[cls] = *reinterpret_cast<char**>(p);
            return p + HEADER;
        }
        std::size_t size = std::size_t{1} << cls;
        char* p;
        if (size > BLOCK / 4) {
            p = new_block(size);
        } else {
            if (size > left_) {
                cursor_ = new_block(BLOCK);
                left_ = BLOCK;
            }
            p = cursor_;
            cursor_ += size;
            left_ -= size;
        }
        std::memcpy(p + sizeof(char*), &cls, sizeof cls);
        return p + HEADER;
    }

    void deallocate(void* q) {
        if (q == nullptr) return;
        char* p = static_cast<char*>(q) - HEADER;
        unsigned cls;
        std::memcpy(&cls, p + sizeof(char*), sizeof cls);
        *reinterpret_cast<char**>(p) = free_[cls];
        free_[cls] = p;
    }

    static void* gumbo_allocate(void* self, std::size_t n) { return static_cast<Pool*>(self)->allocate(n); }
    static void gumbo_deallocate(void* self, void* p) { static_cast<Pool*>(self)->deallocate(p); }

  private:
    static constexpr std::size_t HEADER = 16;  // free-list link + size class; keeps 16-byte alignment
    static constexpr std::size_t BLOCK = 256 * 1024;

    static unsigned size_class(std::size_t n) {
        unsigned c = 5;
        while ((std::size_t{1} << c) < n) ++c;
        return c;
    }
    char* new_block(std::size_t n) {
        auto* b = static_cast<char*>(std::malloc(n));
        if (b == nullptr) throw std::bad_alloc();
        blocks_.push_back(b);
        return b;
    }

    std::vector<char*> blocks_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
    char* free_[64] = {};
};

// ---- depth pre-scan ---------------------------------------------------------------------------

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_tag_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view VOID_TAGS[] = {"area",  "base",  "basefont", "bgsound", "br",    "col",    "embed",
                                          "frame", "hr",    "image",    "img",     "input", "keygen", "link",
                                          "meta",  "param", "source",   "track",   "wbr"};
constexpr std::string_view RAW_TAGS[] = {"script", "style",   "textarea", "title",    "xmp",
                                         "iframe", "noembed", "noframes", "plaintext"};
constexpr std::string_view CLOSES_P[] = {
    "address",  "article",    "aside",   "blockquote", "center", "details", "dialog",    "dir",  "div", "dl",
    "fieldset", "figcaption", "figure",  "footer",     "header", "hgroup",  "main",      "menu", "nav", "ol",
    "p",        "section",    "summary", "ul",         "h1",     "h2",      "h3",        "h4",   "h5",  "h6",
    "pre",      "listing",    "form",    "table",      "hr",     "xmp",     "plaintext", "li",   "dd",  "dt"};
constexpr std::string_view TABLE_PARTS[] = {"caption", "col", "colgroup", "tbody", "td",
                                            "tfoot",   "th",  "thead",    "tr"};
constexpr std::string_view HEADINGS[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
constexpr std::string_view SCOPE_BOUNDARY[] = {"html",     "table",  "td",      "th",     "caption",
                                               "template", "applet", "marquee", "object", "button"};
// Tags that leave svg/math content and go back to HTML rules.
constexpr std::string_view BREAKOUT[] = {
    "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
    "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
    "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
    "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};
// Foreign elements whose children are HTML again.
constexpr std::string_view INTEGRATION_POINTS[] = {
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
// Elements that start and end a line of plain text.
constexpr std::string_view BLOCK_TAGS[] = {
    "address", "article", "aside", "blockquote", "caption",    "center", "dd",      "details", "dialog",
    "div",     "dl",      "dt",    "fieldset",   "figcaption", "figure", "footer",  "form",    "h1",
    "h2",      "h3",      "h4",    "h5",         "h6",         "header", "hgroup",  "hr",      "legend",
    "li",      "main",    "nav",   "ol",         "p",          "pre",    "section", "summary", "table",
    "tbody",   "tfoot",   "thead", "tr",         "ul",         "br"};
constexpr std::string_view DROPPED_FROM_TEXT[] = {"script", "style", "noscript", "template"};
// Formatting elements the parser re-opens after a block closed them, and the elements that
// fence them off.
constexpr std::string_view FORMATTING[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                           "nobr", "s", "small", "strike", "strong", "tt",   "u"};
constexpr std::string_view FORMATTING_MARKERS[] = {"applet", "object",  "marquee", "td",
                                                   "th",     "caption", "template"};

enum TagFlag : std::uint16_t {
    F_VOID = 1u << 0,
    F_RAW = 1u << 1,
    F_CLOSES_P = 1u << 2,
    F_HEADING = 1u << 3,
    F_SCOPE = 1u << 4,
    F_BREAKOUT = 1u << 5,
    F_INTEGRATION = 1u << 6,
    F_TABLE_PART = 1u << 7,
    F_BLOCK = 1u << 8,
    F_DROPPED = 1u << 9,
    F_CELL = 1u << 10,
    F_FORMATTING = 1u << 11,
    F_MARKER = 1u << 12,
};

// Flags by gumbo's tag number (GUMBO_TAG_UNKNOWN has none).
std::uint16_t tag_flags(GumboTag tag) {
    static const auto table = [] {
        std::array<std::uint16_t, GUMBO_TAG_LAST + 1> t{};
        auto mark = [&t](const auto& names, std::uint16_t flag) {
            for (std::string_view n : names) {
                GumboTag g = gumbo_tagn_enum(n.data(), static_cast<unsigned>(n.size()));
                if (g != GUMBO_TAG_UNKNOWN) t[g] |= flag;
            }
        };
        mark(VOID_TAGS, F_VOID);
        mark(RAW_TAGS, F_RAW);
        mark(CLOSES_P, F_CLOSES_P);
        mark(HEADINGS, F_HEADING);
        mark(SCOPE_BOUNDARY, F_SCOPE);
        mark(BREAKOUT, F_BREAKOUT);
        mark(INTEGRATION_POINTS, F_INTEGRATION);
        mark(TABLE_PARTS, F_TABLE_PART);
        mark(BLOCK_TAGS, F_BLOCK);
        mark(DROPPED_FROM_TEXT, F_DROPPED);
        mark(FORMATTING, F_FORMATTING);
        mark(FORMATTING_MARKERS, F_MARKER);
        t[GUMBO_TAG_TD] |= F_CELL;
        t[GUMBO_TAG_TH] |= F_CELL;
        t[GUMBO_TAG_UNKNOWN] = 0;
        return t;
    }();
    return tag < table.size() ? table[tag] : 0;
}

GumboTag tag_of(std::string_view lower_name) {
    return gumbo_tagn_enum(lower_name.data(), static_cast<unsigned>(lower_name.size()));
}

// Estimates the depth of the tree gumbo will build, applying the implied end tags that ordinary
// sloppy HTML relies on. Throws once the estimate passes the limit.
class DepthScan {
  public:
    DepthScan(std::string_view s, std::size_t limit) : s_(s), limit_(limit) {}

    void run() {
        std::size_t i = 0;
        while (i < s_.size()) {
            std::size_t lt = s_.find('<', i);
            if (lt == std::string_view::npos || lt + 1 >= s_.size()) return;
            i = markup(lt);
        }
    }

  private:
    struct Open {
        GumboTag tag;
        std::string name;  // only for tags gumbo does not know
        bool foreign;
    };
    struct Tag {
        GumboTag tag;
        std::string_view name;
        bool is(GumboTag t) const { return tag == t; }
    };

    std::size_t skip_past(std::size_t from, std::string_view end) const {
        std::size_t e = s_.find(end, from);
        return e == std::string_view::npos ? s_.size() : e + end.size();
    }

    // Scans a tag's attributes from i; returns the offset after its ">" (or the end of input)
    // and whether it ended with "/>".
    std::size_t attributes(std::size_t i, bool& self_closing) const {
        enum { BEFORE, NAME, AFTER_NAME, BEFORE_VALUE, DQ, SQ, UNQUOTED } st = BEFORE;
        self_closing = false;
        for (; i < s_.size(); ++i) {
            char c = s_[i];
            switch (st) {
                case DQ:
                    if (c == '"') st = BEFORE;
                    continue;
                case SQ:
                    if (c == '\'') st = BEFORE;
                    continue;
                case UNQUOTED:
                    if (is_tag_space(c)) st = BEFORE;
                    if (c == '>') return i + 1;
                    continue;
                case BEFORE_VALUE:
                    if (c == '"') {
                        st = DQ;
                    } else if (c == '\'') {
                        st = SQ;
                    } else if (c == '>') {
                        return i + 1;
                    } else if (!is_tag_space(c)) {
                        st = UNQUOTED;
                    }
                    continue;
                default:
                    break;
            }
            if (c == '>') return i + 1;
            if (c == '/') {
                if (i + 1 < s_.size() && s_[i + 1] == '>') {
                    self_closing = true;
                    return i + 2;
                }
                st = BEFORE;
            } else if (c == '=' && st != BEFORE) {
                st = BEFORE_VALUE;
            } else if (is_tag_space(c)) {
                if (st == NAME) st = AFTER_NAME;
            } else {
                st = NAME;
            }
        }
        return s_.size();
    }

    std::size_t markup(std::size_t lt) {
        char c = s_[lt + 1];
        if (c == '!') {
            if (s_.compare(lt, 4, "<!--") == 0) {
                if (s_.compare(lt + 4, 1, ">") == 0) return lt + 5;
                if (s_.compare(lt + 4, 2, "->") == 0) return lt + 6;
                return skip_past(lt + 4, "-->");
            }
            if (foreign_now() && s_.compare(lt, 9, "<![CDATA[") == 0) return skip_past(lt + 9, "]]>");
            return skip_past(lt + 2, ">");
        }
        if (c == '?') return skip_past(lt + 2, ">");
        bool end_tag = c == '/';
        std::size_t n = lt + (end_tag ? 2 : 1);
        if (n >= s_.size()) return s_.size();
        if (!is_ascii_alpha(s_[n])) {
            if (end_tag) return s_[n] == '>' ? n + 1 : skip_past(n, ">");  // "</>" or a bogus comment
            return lt + 1;                                                 // a literal "<"
        }
        name_.clear();
        while (n < s_.size() && !is_tag_space(s_[n]) && s_[n] != '/' && s_[n] != '>') {
            name_.push_back(ascii_lower(s_[n]));
            ++n;
        }
        bool self_closing = false;
        std::size_t after = attributes(n, self_closing);
        attributes_ = s_.substr(n, after - n);
        if (after >= s_.size() && (s_.empty() || s_.back() != '>')) return s_.size();  // tag cut off by EOF
        Tag tag{tag_of(name_), name_};
        if (end_tag) {
            end(tag);
            return after;
        }
        return start(tag, self_closing, after);
    }

    bool foreign_now() const { return !stack_.empty() && stack_.back().foreign; }
    bool top_is(GumboTag t) const { return !stack_.empty() && stack_.back().tag == t; }

    std::size_t start(const Tag& tag, bool self_closing, std::size_t after) {
        if (tag.is(GUMBO_TAG_HTML) || tag.is(GUMBO_TAG_HEAD) || tag.is(GUMBO_TAG_BODY)) return after;
        const std::uint16_t flags = tag_flags(tag.tag);
        if (foreign_now() && (flags & F_BREAKOUT)) {
            while (foreign_now()) pop();
        }
        bool foreign = tag.is(GUMBO_TAG_SVG) || tag.is(GUMBO_TAG_MATH) || foreign_now();
        if (foreign) {
            if (!self_closing) push(tag, (flags & F_INTEGRATION) == 0);
            return after;
        }
        if (flags & F_VOID) return after;
        // Table parts outside a table are ignored by the parser.
        if ((flags & F_TABLE_PART) && counts_[GUMBO_TAG_TABLE] == 0) return after;
        implied_ends(tag, flags);
        if (flags & F_FORMATTING) remember_formatting(tag.tag);
        if (flags & F_MARKER) formatting_.push_back({GUMBO_TAG_UNKNOWN, 0, true});
        if (tag.is(GUMBO_TAG_PLAINTEXT)) {
            push(tag, false);
            return s_.size();
        }
        if (flags & F_RAW) {
            push(tag, false);  // counted while open; its content is text
            pop();
            return skip_raw(tag.name, after);
        }
        push(tag, false);
        return after;
    }

    // The content of a raw text element runs to "</name" followed by a space, "/" or ">".
    std::size_t skip_raw(std::string_view name, std::size_t from) const {
        std::size_t i = from;
        while (true) {
            std::size_t lt = s_.find("</", i);
            if (lt == std::string_view::npos) return s_.size();
            std::size_t k = lt + 2;
            std::size_t j = 0;
            while (j < name.size() && k + j < s_.size() && ascii_lower(s_[k + j]) == name[j]) ++j;
            if (j == name.size() && k + j < s_.size()) {
                char c = s_[k + j];
                if (is_tag_space(c) || c == '/' || c == '>') return lt;
            }
            i = lt + 2;
        }
    }

    void implied_ends(const Tag& tag, std::uint16_t flags) {
        if ((flags & F_CLOSES_P) && counts_[GUMBO_TAG_P] > 0) close_in_scope({GUMBO_TAG_P}, {});
        switch (tag.tag) {
            case GUMBO_TAG_LI:
                close_in_scope({GUMBO_TAG_LI}, {GUMBO_TAG_UL, GUMBO_TAG_OL, GUMBO_TAG_MENU});
                break;
            case GUMBO_TAG_DD:
            case GUMBO_TAG_DT:
                close_in_scope({GUMBO_TAG_DD, GUMBO_TAG_DT}, {GUMBO_TAG_DL});
                break;
            case GUMBO_TAG_A:
            case GUMBO_TAG_BUTTON:
            case GUMBO_TAG_NOBR:
            case GUMBO_TAG_FORM:
            case GUMBO_TAG_SELECT:
                close_in_scope({tag.tag}, {});
                break;
            case GUMBO_TAG_OPTION:
            case GUMBO_TAG_OPTGROUP:
                if (top_is(GUMBO_TAG_OPTION)) pop();
                if (tag.is(GUMBO_TAG_OPTGROUP) && top_is(GUMBO_TAG_OPTGROUP)) pop();
                break;
            case GUMBO_TAG_TR:
                close_in_scope({GUMBO_TAG_TR},
                               {GUMBO_TAG_TABLE, GUMBO_TAG_THEAD, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT}, true);
                break;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                close_in_scope({GUMBO_TAG_TD, GUMBO_TAG_TH}, {GUMBO_TAG_TABLE, GUMBO_TAG_TR}, true);
                break;
            case GUMBO_TAG_THEAD:
            case GUMBO_TAG_TBODY:
            case GUMBO_TAG_TFOOT:
                close_in_scope({GUMBO_TAG_THEAD, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT}, {GUMBO_TAG_TABLE}, true);
                break;
            default:
                if ((flags & F_HEADING) && !stack_.empty() && (tag_flags(stack_.back().tag) & F_HEADING))
                    pop();
                break;
        }
    }

    // Pops through the nearest open element of `tags`, unless an element of `stop` or (outside
    // table rules) a scope boundary comes first.
    void close_in_scope(std::initializer_list<GumboTag> tags, std::initializer_list<GumboTag> stop,
                        bool table_rules = false) {
        bool any = false;
        for (GumboTag t : tags) any = any || counts_[t] > 0;
        if (!any) return;
        for (std::size_t k = stack_.size(); k-- > 0;) {
            GumboTag at = stack_[k].tag;
            if (std::find(tags.begin(), tags.end(), at) != tags.end()) {
                while (stack_.size() > k) pop();
                return;
            }
            if (std::find(stop.begin(), stop.end(), at) != stop.end()) return;
            if (!table_rules && (tag_flags(at) & F_SCOPE)) return;
        }
    }

    bool same(const Open& o, const Tag& t) const {
        return o.tag == t.tag && (t.tag != GUMBO_TAG_UNKNOWN || o.name == t.name);
    }

    // The list of active formatting elements: once a block closes them, the parser re-opens every
    // entry inside the next block, so the entries count towards the depth the tree can reach.
    struct Formatting {
        GumboTag tag;
        std::size_t attributes;  // hash of the attributes as written
        bool marker;
    };

    std::size_t last_marker() const {
        for (std::size_t k = formatting_.size(); k-- > 0;) {
            if (formatting_[k].marker) return k + 1;
        }
        return 0;
    }

    void forget_formatting(GumboTag tag) {
        for (std::size_t k = formatting_.size(); k-- > last_marker();) {
            if (formatting_[k].tag == tag) {
                formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
        }
    }

    void remember_formatting(GumboTag tag) {
        if (tag == GUMBO_TAG_A) forget_formatting(GUMBO_TAG_A);
        const std::size_t attrs = std::hash<std::string_view>{}(attributes_);
        // At most three identical entries are kept after the last marker.
        std::size_t same = 0, first = formatting_.size();
        for (std::size_t k = last_marker(); k < formatting_.size(); ++k) {
            if (formatting_[k].tag == tag && formatting_[k].attributes == attrs) {
                if (same++ == 0) first = k;
            }
        }
        if (same >= 3) formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(first));
        formatting_.push_back({tag, attrs, false});
        check_depth();
    }

    void end(const Tag& tag) {
        if (tag_flags(tag.tag) & F_FORMATTING) forget_formatting(tag.tag);
        if (tag.tag == GUMBO_TAG_UNKNOWN) {
            auto it = unknown_counts_.find(std::string(tag.name));
            if (it == unknown_counts_.end() || it->second <= 0) return;
        } else if (counts_[tag.tag] <= 0) {
            return;
        }
        while (!stack_.empty()) {
            bool last = same(stack_.back(), tag);
            pop();
            if (last) return;
        }
    }

    void push(const Tag& tag, bool foreign) {
        Open o{tag.tag, {}, foreign};
        if (tag.tag == GUMBO_TAG_UNKNOWN) {
            o.name = std::string(tag.name);
            ++unknown_counts_[o.name];
        } else {
            ++counts_[tag.tag];
        }
        stack_.push_back(std::move(o));
        check_depth();
    }

    // html and body are always there, above everything the document holds; every formatting entry
    // may be re-opened on top of the open elements.
    void check_depth() const {
        if (stack_.size() + formatting_.size() + 2 > limit_) {
            throw UserFacingError(fmt::format(
                "The HTML is nested too deeply (more than {} elements inside each other).", limit_));
        }
    }
    void pop() {
        const Open& o = stack_.back();
        if (tag_flags(o.tag) & F_MARKER) {
            while (!formatting_.empty() && !formatting_.back().marker) formatting_.pop_back();
            if (!formatting_.empty()) formatting_.pop_back();
        }
        if (o.tag == GUMBO_TAG_UNKNOWN) {
            --unknown_counts_[o.name];
        } else {
            --counts_[o.tag];
        }
        stack_.pop_back();
    }

    std::string_view s_;
    std::size_t limit_;
    std::string name_;
    std::vector<Open> stack_;
    std::array<int, GUMBO_TAG_LAST + 1> counts_{};
    std::unordered_map<std::string, int> unknown_counts_;
    std::string_view attributes_;
    std::vector<Formatting> formatting_;
};

// ---- tree conversion --------------------------------------------------------------------------

struct Frame {
    const GumboNode* node;
    unsigned next_child;
    NodeId id;
};

const GumboVector* children_of(const GumboNode* n) {
    switch (n->type) {
        case GUMBO_NODE_DOCUMENT:
            return &n->v.document.children;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            return &n->v.element.children;
        default:
            return nullptr;
    }
}

class Converter {
  public:
    Converter(std::string_view src, std::vector<Node>& out, std::vector<std::uint16_t>& roles)
        : src_(src), out_(out), roles_(roles) {}

    void run(const GumboNode* document) {
        out_.reserve(src_.size() / 16 + 8);
        roles_.reserve(src_.size() / 16 + 8);
        Node root;
        root.type = NodeType::DOCUMENT;
        root.content = {0, src_.size()};
        out_.push_back(std::move(root));
        roles_.push_back(0);
        std::vector<Frame> stack{{document, 0, 0}};
        while (!stack.empty()) {
            Frame& f = stack.back();
            const GumboVector* kids = children_of(f.node);
            if (kids == nullptr || f.next_child >= kids->length) {
                out_[f.id].subtree_end = static_cast<NodeId>(out_.size());
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(kids->data[f.next_child++]);
            NodeId parent = f.id;
            NodeId id = static_cast<NodeId>(out_.size());
            out_.push_back(convert(child, parent));
            out_[id].subtree_end = id + 1;
            bool element = child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE;
            roles_.push_back(element ? tag_flags(child->v.element.tag) : 0);
            if (children_of(child) != nullptr) stack.push_back({child, 0, id});
        }
    }

  private:
    // Offset of a string piece that points into the source, or npos.
    std::size_t offset_of(const GumboStringPiece& p) const {
        if (p.data == nullptr || p.data < src_.data() || p.data > src_.data() + src_.size())
            return std::string::npos;
        std::size_t off = static_cast<std::size_t>(p.data - src_.data());
        return off + p.length <= src_.size() ? off : std::string::npos;
    }
    Range range_of(const GumboStringPiece& p) const {
        std::size_t off = offset_of(p);
        if (off == std::string::npos || p.length == 0) return {};
        return {off, off + p.length};
    }
    std::size_t clamp(std::size_t off) const { return std::min(off, src_.size()); }

    Node convert(const GumboNode* g, NodeId parent) const {
        Node n;
        n.parent = parent;
        n.depth = out_[parent].depth + 1;
        switch (g->type) {
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                element(g, n);
                break;
            case GUMBO_NODE_COMMENT:
                n.type = NodeType::COMMENT;
                n.text = g->v.text.text;
                n.content = range_of(g->v.text.original_text);
                break;
            default:  // text, CDATA, white space
                n.type = NodeType::TEXT;
                n.text = g->v.text.text;
                n.content = range_of(g->v.text.original_text);
                break;
        }
        return n;
    }

    void element(const GumboNode* g, Node& n) const {
        const GumboElement& e = g->v.element;
        n.type = NodeType::ELEMENT;
        if (e.tag == GUMBO_TAG_UNKNOWN) {
            GumboStringPiece name = e.original_tag;
            gumbo_tag_from_original_text(&name);
            n.tag.assign(name.data, name.length);
        } else {
            n.tag = gumbo_normalized_tagname(e.tag);
        }
        n.tag = utf8::ascii_lower(n.tag);

        constexpr unsigned NOT_OWN_START =
            GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_IMPLIED | GUMBO_INSERTION_FROM_ISINDEX |
            GUMBO_INSERTION_CONVERTED_FROM_END_TAG | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
            GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
        if ((g->parse_flags & NOT_OWN_START) == 0) n.start_tag = range_of(e.original_tag);
        // The end tag gumbo records is the tag that closed the element; it is the element's own
        // only when the names agree.
        Range end = range_of(e.original_end_tag);
        if (!end.empty()) {
            GumboStringPiece name = e.original_end_tag;
            gumbo_tag_from_original_text(&name);
            if (utf8::ascii_iequals(std::string_view(name.data, name.length), n.tag)) n.end_tag = end;
        }
        std::size_t begin = n.start_tag.empty() ? clamp(e.start_pos.offset) : n.start_tag.end;
        std::size_t stop = clamp(e.end_pos.offset);
        if (!n.end_tag.empty()) stop = n.end_tag.begin;
        if (stop < begin) stop = src_.size();  // html and body: closed by the end of input
        n.content = {begin, stop};

        n.attributes.reserve(e.attributes.length);
        for (unsigned k = 0; k < e.attributes.length; ++k) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
            Attribute attr;
            attr.name = utf8::ascii_lower(a->name);
            attr.value = a->value;
            Range name = range_of(a->original_name);
            Range value = range_of(a->original_value);
            if (value.begin == name.begin) value = {};  // gumbo points a missing value at the name
            if (!name.empty()) attr.source = {name.begin, value.empty() ? name.end : value.end};
            if (!value.empty()) {
                char q = src_[value.begin];
                bool quoted = (q == '"' || q == '\'') && value.size() >= 2 && src_[value.end - 1] == q;
                attr.value_source = quoted ? Range{value.begin + 1, value.end - 1} : value;
            }
            n.attributes.push_back(std::move(attr));
        }
    }

    std::string_view src_;
    std::vector<Node>& out_;
    std::vector<std::uint16_t>& roles_;
};

bool is_space_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ---- plain text condensing --------------------------------------------------------------------

// gumbo turns every character of text into a token of its own. Long runs of plain text are cut
// short before it reads them: in every tokenizer state that reads text (data, RCDATA, RAWTEXT,
// script data and its escaped forms, PLAINTEXT, CDATA) the bytes of such a run are characters with
// no effect of their own, and once the non-blank byte before the cut has been read, the tree
// builder treats every further character of the run the same way (it appends it to the same text
// node). The result is checked afterwards: every cut must lie inside one text node whose text is
// exactly its bytes as written; otherwise the full text is parsed.

// Where bytes were cut: `at` is the offset in the condensed text, `removed` the number of bytes
// removed up to and including this cut.
struct Cut {
    std::size_t at;
    std::size_t removed;
};

// What a byte means for condensing: PLAIN is printable ASCII, tab and LF, without the bytes a
// text-reading tokenizer state looks at; NOT_VERBATIM bytes make a text node's text differ from
// its bytes (character references, CR, NUL).
enum ByteKind : unsigned char { OTHER, PLAIN, NOT_VERBATIM };

constexpr std::array<ByteKind, 256> BYTE_KINDS = [] {
    std::array<ByteKind, 256> kinds{};
    for (int c = 0x20; c <= 0x7E; ++c) kinds[static_cast<std::size_t>(c)] = PLAIN;
    kinds['\t'] = kinds['\n'] = PLAIN;
    for (char c : {'<', '>', '-', ']'}) kinds[static_cast<unsigned char>(c)] = OTHER;
    for (char c : {'&', '\r', '\0'}) kinds[static_cast<unsigned char>(c)] = NOT_VERBATIM;
    return kinds;
}();

ByteKind kind_of(char c) {
    return BYTE_KINDS[static_cast<unsigned char>(c)];
}

constexpr std::size_t MIN_CUT = 32;  // shorter runs are not worth a cut

bool has_frameset(std::string_view s) {
    for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
        if (utf8::ascii_iequals(s.substr(i + 1, 8), "frameset")) return true;
    }
    return false;
}

// Cuts the runs of plain bytes inside the text between a ">" and the next "<" (when that text
// holds no byte that would make the node's text differ from its bytes): the first non-blank byte
// of a run and its last byte stay. Frameset documents drop text in places, so they are left
// whole. Returns false when there is nothing to cut.
bool condense(std::string_view s, std::string& out, std::vector<Cut>& cuts) {
    if (has_frameset(s)) return false;
    std::size_t removed = 0;
    std::size_t copied = 0;
    for (std::size_t gt = s.find('>'); gt != std::string_view::npos;) {
        const std::size_t begin = gt + 1;
        std::size_t end = s.find('<', begin);
        if (end == std::string_view::npos) end = s.size();
        bool verbatim = end - begin >= MIN_CUT + 2;
        for (std::size_t k = begin; verbatim && k < end; ++k) verbatim = kind_of(s[k]) != NOT_VERBATIM;
        if (verbatim) {
            std::size_t k = begin;
            while (k < end) {
                while (k < end && kind_of(s[k]) != PLAIN) ++k;
                while (k < end && is_tag_space(s[k])) ++k;
                const std::size_t first = k;  // the first non-blank byte of the run
                while (k < end && kind_of(s[k]) == PLAIN) ++k;
                if (first < k && k - 1 >= first + 1 + MIN_CUT) {
                    out.append(s.substr(copied, first + 1 - copied));
                    removed += k - 1 - (first + 1);
                    copied = k - 1;
                    cuts.push_back({out.size(), removed});
                }
            }
        }
        gt = end < s.size() ? s.find('>', end) : std::string_view::npos;
    }
    if (cuts.empty()) return false;
    out.append(s.substr(copied));
    return true;
}

class Uncut {
  public:
    Uncut(std::string_view source, std::string_view condensed, const std::vector<Cut>& cuts)
        : source_(source), condensed_(condensed), cuts_(cuts) {}

    // Moves the nodes' offsets from the condensed text to the source and gives the cut text nodes
    // their full text. False when a cut did not fall inside one text node read as written.
    bool restore(std::vector<Node>& nodes) const {
        std::vector<char> covered(cuts_.size(), 0);
        std::vector<NodeId> cut_texts;
        for (NodeId i = 0; i < nodes.size(); ++i) {
            const Node& n = nodes[i];
            if (n.type != NodeType::TEXT || n.content.empty()) continue;
            std::size_t k = first_cut_after(n.content.begin);
            if (k == cuts_.size() || cuts_[k].at >= n.content.end) continue;
            if (n.text != condensed_.substr(n.content.begin, n.content.size())) return false;
            for (; k < cuts_.size() && cuts_[k].at < n.content.end; ++k) covered[k] = 1;
            cut_texts.push_back(i);
        }
        if (std::find(covered.begin(), covered.end(), 0) != covered.end()) return false;
        for (Node& n : nodes) {
            map(n.start_tag);
            map(n.end_tag);
            map(n.content);
            for (Attribute& a : n.attributes) {
                map(a.source);
                map(a.value_source);
            }
        }
        for (NodeId i : cut_texts) {
            nodes[i].text.assign(source_.substr(nodes[i].content.begin, nodes[i].content.size()));
        }
        return true;
    }

  private:
    // Index of the first cut with at > offset.
    std::size_t first_cut_after(std::size_t offset) const {
        auto it = std::upper_bound(cuts_.begin(), cuts_.end(), offset,
                                   [](std::size_t off, const Cut& c) { return off < c.at; });
        return static_cast<std::size_t>(it - cuts_.begin());
    }
    std::size_t map(std::size_t offset) const {
        // Offsets come mostly in document order, many between the same two cuts.
        if (!in_interval(offset, last_)) last_ = first_cut_after(offset);
        return last_ == 0 ? offset : offset + cuts_[last_ - 1].removed;
    }
    // True when k is the index of the first cut with at > offset.
    bool in_interval(std::size_t offset, std::size_t k) const {
        return (k == 0 || cuts_[k - 1].at <= offset) && (k == cuts_.size() || offset < cuts_[k].at);
    }
    void map(Range& r) const {
        if (r.empty() && r.begin == 0) return;
        r = {map(r.begin), map(r.end)};
    }

    std::string_view source_;
    std::string_view condensed_;
    const std::vector<Cut>& cuts_;
    mutable std::size_t last_ = 0;
};

}  // namespace

// ---- Node ---------------------------------------------------------------------------------------

const Attribute* Node::attribute(std::string_view name) const {
    for (const auto& a : attributes) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

bool Node::has_class(std::string_view token) const {
    const Attribute* cls = attribute("class");
    if (cls == nullptr) return false;
    std::string_view v = cls->value;
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && is_space_byte(v[i])) ++i;
        std::size_t j = i;
        while (j < v.size() && !is_space_byte(v[j])) ++j;
        if (j > i && v.substr(i, j - i) == token) return true;
        i = j;
    }
    return false;
}

// ---- Document -----------------------------------------------------------------------------------

Document Document::parse(std::string_view html, const Limits& limits, const ParseOptions& options) {
    if (html.size() > limits.max_bytes) {
        throw UserFacingError(fmt::format("The HTML is too large ({} bytes; at most {} bytes can be read).",
                                          html.size(), limits.max_bytes));
    }
    DepthScan(html, limits.max_depth).run();

    Document doc;
    doc.source_.assign(html);
    // Parses text into the node array (offsets into text).
    auto build = [&doc](std::string_view text) {
        Pool pool;
        GumboOptions gumbo = kGumboDefaultOptions;
        gumbo.allocator = &Pool::gumbo_allocate;
        gumbo.deallocator = &Pool::gumbo_deallocate;
        gumbo.userdata = &pool;
        gumbo.max_errors = 0;  // parse errors are not recorded
        // The output lives in the pool and goes with it: gumbo_destroy_output would recurse over
        // the tree.
        GumboOutput* output = gumbo_parse_with_options(&gumbo, text.data(), text.size());
        Converter(text, doc.nodes_, doc.roles_).run(output->document);
    };
    std::string condensed;
    std::vector<Cut> cuts;
    bool built = false;
    if (options.condense_plain_text && condense(doc.source_, condensed, cuts)) {
        build(condensed);
        built = Uncut(doc.source_, condensed, cuts).restore(doc.nodes_);
        if (!built) {
            doc.nodes_.clear();
            doc.roles_.clear();
        }
    }
    if (!built) build(doc.source_);

    // Spans in document order: an end tag comes once its element's subtree is done.
    std::vector<NodeId> open;
    auto close_until = [&](NodeId i) {
        while (!open.empty() && doc.nodes_[open.back()].subtree_end <= i) {
            doc.spans_.push_back({doc.nodes_[open.back()].end_tag, SourceContext::MARKUP});
            open.pop_back();
        }
    };
    for (NodeId i = 0; i < doc.nodes_.size(); ++i) {
        close_until(i);
        const Node& n = doc.nodes_[i];
        if (n.type == NodeType::COMMENT && !n.content.empty()) {
            doc.spans_.push_back({n.content, SourceContext::COMMENT});
        } else if (n.type == NodeType::TEXT && !n.content.empty()) {
            bool raw = n.parent != NO_NODE && (doc.roles_[n.parent] & F_RAW) != 0;
            doc.spans_.push_back({n.content, raw ? SourceContext::RAW_TEXT : SourceContext::TEXT});
        } else if (n.type == NodeType::ELEMENT) {
            if (!n.start_tag.empty()) doc.spans_.push_back({n.start_tag, SourceContext::MARKUP});
            if (!n.end_tag.empty()) open.push_back(i);
        }
    }
    close_until(static_cast<NodeId>(doc.nodes_.size()));
    auto by_begin = [](const Span& a, const Span& b) { return a.range.begin < b.range.begin; };
    // Foster-parented and moved nodes can leave document order.
    if (!std::is_sorted(doc.spans_.begin(), doc.spans_.end(), by_begin)) {
        std::sort(doc.spans_.begin(), doc.spans_.end(), by_begin);
    }
    // Tags win where a text piece ran over a tag the parser ignored.
    std::vector<Span> merged;
    merged.reserve(doc.spans_.size());
    for (const Span& s : doc.spans_) {
        if (!merged.empty() && s.range.begin < merged.back().range.end) {
            Span& prev = merged.back();
            if (s.context == SourceContext::MARKUP && prev.context != SourceContext::MARKUP) {
                Span tail{{s.range.end, prev.range.end}, prev.context};
                prev.range.end = s.range.begin;
                if (prev.range.empty()) merged.pop_back();
                merged.push_back(s);
                if (!tail.range.empty() && tail.range.begin < tail.range.end) merged.push_back(tail);
            }
            continue;
        }
        merged.push_back(s);
    }
    doc.spans_ = std::move(merged);
    return doc;
}

std::string_view Document::inner_html(NodeId id) const {
    const Range& r = nodes_[id].content;
    return std::string_view(source_).substr(r.begin, r.size());
}

SourceContext Document::context_at(std::size_t offset) const {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), offset,
                               [](std::size_t off, const Span& s) { return off < s.range.begin; });
    if (it == spans_.begin()) return SourceContext::MARKUP;
    --it;
    return it->range.contains(offset) ? it->context : SourceContext::MARKUP;
}

bool Document::dropped_from_text(NodeId id) const {
    return nodes_[id].type == NodeType::COMMENT || (roles_[id] & F_DROPPED) != 0;
}

void Document::text_open(TextBuilder& out, NodeId id) const {
    if (roles_[id] & F_BLOCK) {
        out.line_break();
    } else if (roles_[id] & F_CELL) {
        out.blank();
    }
}

void Document::text_close(TextBuilder& out, NodeId id) const {
    if ((roles_[id] & F_BLOCK) && nodes_[id].tag != "br") {
        out.line_break();
    } else if (roles_[id] & F_CELL) {
        out.blank();
    }
}

std::string Document::plain_text(NodeId id) const {
    return plain_text(id + 1, nodes_[id].subtree_end);
}

void Document::TextBuilder::text(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        bool nbsp = c == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0';
        if (is_space_byte(c) || nbsp) {
            if (nbsp) ++i;
            pending_blank_ = !line_.empty();
            continue;
        }
        if (pending_blank_) {
            line_.push_back(' ');
            pending_blank_ = false;
        }
        line_.push_back(c);
    }
}

void Document::TextBuilder::line_break() {
    if (!line_.empty()) {
        if (!out_.empty()) out_.push_back('\n');
        out_ += line_;
        line_.clear();
    }
    pending_blank_ = false;
}

std::string Document::TextBuilder::finish() {
    line_break();
    return std::move(out_);
}

// ---- free functions -----------------------------------------------------------------------------

std::string to_plain_text(std::string_view html, const Limits& limits) {
    Document doc = Document::parse(html, limits);
    return doc.plain_text(Document::root());
}

std::string decode_entities(std::string_view text) {
    if (text.find('&') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
        return std::string(text);
    }
    // Text inside <textarea> is read with references decoded and tags left alone; only
    // "</textarea" would end it, so the text is decoded piece by piece around that.
    std::string out;
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t cut = i;
        while (true) {
            cut = text.find("</", cut);
            if (cut == std::string_view::npos || utf8::ascii_iequals(text.substr(cut, 10), "</textarea"))
                break;
            cut += 2;
        }
        std::string_view piece =
            text.substr(i, cut == std::string_view::npos ? std::string_view::npos : cut - i);
        // The newline after <textarea> is dropped by the parser, so the piece keeps its own.
        std::string wrapped = "<textarea>\n";
        wrapped.append(piece);
        Document doc = Document::parse(wrapped, Limits{wrapped.size() + 1, MAX_HTML_DEPTH});
        for (NodeId k = 0; k < doc.size(); ++k) {
            if (doc.node(k).is_element("textarea")) {
                for (NodeId c = k + 1; c < doc.node(k).subtree_end; ++c) {
                    if (doc.node(c).type == NodeType::TEXT) out += doc.node(c).text;
                }
                break;
            }
        }
        if (cut == std::string_view::npos) break;
        out.append(text.substr(cut, 10));
        i = cut + 10;
    }
    return out;
}

}  // namespace core::html
