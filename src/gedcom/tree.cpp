/*
 * Turns one UTF-8 GEDCOM buffer into a flat array of fixed-size nodes that hold offsets into that
 * buffer plus first-child and next-sibling links, then indexes every top-level pointer in an
 * open-addressing table. `parse` and `parse_file` first set `text_` to memory the tree owns,
 * `build` runs the strict or lenient line pass, and `parse_lines` ends by calling
 * `index_pointers`, so `find` works as soon as a tree is returned. `Element` handles read tags,
 * values and pointers back out of `text_` through the tree, and the family helpers chain `find`
 * over FAMC, FAMS, HUSB, WIFE and CHIL values. The note index is the only state built after
 * parsing, once, under a `once_flag`.
 */
#include "gedcom/tree.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>
#include <system_error>

#include "core/codecs.h"
#include "core/utf8.h"

namespace gedcom_helper {

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// True exactly when at least one of the eight bytes of `v` is zero, which lets `find_line_end`
// test eight bytes per step.
inline bool has_zero_byte(std::uint64_t v) {
    return ((v - ONES) & ~v & HIGHS) != 0;
}

// Offset of the first CR or LF at or after pos (n when none).
inline std::size_t find_line_end(const char* p, std::size_t pos, std::size_t n) {
    while (pos + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + pos, 8);
        // XOR with a word of repeated '\n' (or '\r') turns every matching byte into zero. On a hit
        // the word loop stops and the byte loop below finds the exact offset. `memcpy` reads the
        // word without an alignment requirement.
        if (has_zero_byte(w ^ (ONES * '\n')) || has_zero_byte(w ^ (ONES * '\r'))) break;
        pos += 8;
    }
    while (pos < n && p[pos] != '\n' && p[pos] != '\r') ++pos;
    return pos;
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

inline bool is_tag_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// 1-based line number of byte offset `off` (LF, CRLF and lone CR each end one line).
std::size_t line_of_offset(std::string_view text, std::size_t off) {
    // Used only to name a line in decoding errors, so a linear scan from the start is enough.
    std::size_t line = 1;
    for (std::size_t i = 0; i < off && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
        } else if (text[i] == '\r') {
            // A CRLF pair counts as one line break, just as `parse_lines` counts it.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++line;
        }
    }
    return line;
}

bool is_note_tag(std::string_view tag) {
    return tag == "NOTE" || tag == "COMM" || tag == "_NOTE" || tag == "_COMM" || tag == "_COMMENT";
}

}  // namespace

// ---- Element ----

std::uint32_t Element::level() const {
    // The level sits in the low 12 bits; the kind flags above it are masked off.
    return tree_->nodes_[index_].level_kind & GedcomTree::LEVEL_MASK;
}
std::string_view Element::tag() const {
    return tree_->node_tag(index_);
}
std::string_view Element::value() const {
    return tree_->node_value(index_);
}
std::string_view Element::pointer() const {
    return tree_->node_pointer(index_);
}

std::string_view GedcomTree::node_pointer(std::uint32_t i) const {
    const Node& n = nodes_[i];
    if (n.ptr_len == 0) return {};
    // The pointer's offset is not stored. Starting at the tag, this walks back over the blanks to
    // just past the closing '@', and `ptr_len` (which includes both '@') reaches the opening one.
    // For "0 @I1@  INDI" the scan stops right after "@I1@" and takes its 4 bytes.
    std::size_t close = n.tag_off;
    while (close > 0 && text_[close - 1] != '@') --close;  // skip the blanks before the tag
    return text_.substr(close - n.ptr_len, n.ptr_len);
}

bool Element::is_individual() const {
    return valid() && (tree_->nodes_[index_].level_kind & GedcomTree::KIND_INDI);
}
bool Element::is_family() const {
    return valid() && (tree_->nodes_[index_].level_kind & GedcomTree::KIND_FAM);
}

Element::ChildIterator& Element::ChildIterator::operator++() {
    // The last child's `next_sibling` is NO_NODE, which equals the end iterator built in
    // `children`.
    index_ = tree_->nodes_[index_].next_sibling;
    return *this;
}

Element::ChildRange Element::children() const {
    // An invalid element yields an empty range, so callers can loop over it without checking
    // first.
    if (!valid()) return {ChildIterator(tree_, NO_NODE), ChildIterator(tree_, NO_NODE)};
    return {ChildIterator(tree_, tree_->nodes_[index_].first_child), ChildIterator(tree_, NO_NODE)};
}

Element Element::first_child(std::string_view tag) const {
    for (Element c : children()) {
        if (c.tag() == tag) return c;
    }
    return {};
}

// Walks every child and keeps the last match, so the cost is the full child count even when a
// match comes early.
Element Element::last_child(std::string_view tag) const {
    Element found;
    for (Element c : children()) {
        if (c.tag() == tag) found = c;
    }
    return found;
}

std::pair<std::string, std::string> Element::name() const {
    Element name_line = first_child("NAME");
    if (!name_line) return {};
    std::string_view v = core::utf8::trim(name_line.value());
    if (v.empty()) {
        Element givn = name_line.first_child("GIVN");
        Element surn = name_line.first_child("SURN");
        return {givn ? std::string(core::utf8::trim(givn.value())) : std::string(),
                surn ? std::string(core::utf8::trim(surn.value())) : std::string()};
    }
    // "John /Smith/ Jr." splits at index 5. `rest` is "Smith/ Jr.", its slash at 5 gives "Smith",
    // and the text after the second slash is dropped. With no slash at all, the whole value counts
    // as the given part.
    std::size_t slash = v.find('/');
    if (slash == std::string_view::npos) return {std::string(v), std::string()};
    std::string_view given = core::utf8::trim(v.substr(0, slash));
    std::string_view rest = v.substr(slash + 1);
    std::size_t close = rest.find('/');
    std::string_view surname =
        core::utf8::trim(close == std::string_view::npos ? rest : rest.substr(0, close));
    return {std::string(given), std::string(surname)};
}

std::string_view Element::sex() const {
    Element s = first_child("SEX");
    return s ? core::utf8::trim(s.value()) : std::string_view{};
}

// ---- parsing ----

GedcomTree::~GedcomTree() = default;

std::shared_ptr<const GedcomTree> GedcomTree::parse(std::string text, ParseMode mode) {
    // The constructor is private, so `make_shared` cannot reach it.
    std::shared_ptr<GedcomTree> tree(new GedcomTree());
    tree->owned_ = std::move(text);
    // The view is taken after the move, so it points into the tree's own string. Copying is
    // deleted, so the view cannot end up pointing into another object.
    tree->text_ = tree->owned_;
    tree->build(mode);
    return tree;
}

std::shared_ptr<const GedcomTree> GedcomTree::parse_file(const std::filesystem::path& path, ParseMode mode) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::shared_ptr<GedcomTree> tree(new GedcomTree());
    std::error_code ec;
    auto declared = std::filesystem::file_size(path, ec);
    // One byte beyond the reported size lets the final zero-byte read happen without a grow. For a
    // 100-byte file, cap is 101, the reads fill 100, and the next read returns 0. If the size is
    // unknown, the buffer starts at 1 MiB.
    std::size_t cap = ec ? (std::size_t{1} << 20) : static_cast<std::size_t>(declared) + 1;
    detail::BigMemory buffer(cap);
    std::size_t size = 0;
    while (true) {
        // When the buffer is full, its capacity doubles and the bytes read so far are copied over
        // before the next read.
        if (size == cap) {  // the file grew while we read it
            detail::BigMemory bigger(cap * 2);
            std::memcpy(bigger.get(), buffer.get(), size);
            buffer = std::move(bigger);
            cap *= 2;
        }
        ssize_t n = ::read(fd, static_cast<char*>(buffer.get()) + size, cap - size);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    tree->file_memory_ = std::move(buffer);
    tree->text_ = std::string_view(static_cast<const char*>(tree->file_memory_.get()), size);
    tree->build(mode);
    return tree;
}

void GedcomTree::build(ParseMode mode) {
    const bool strict = mode == ParseMode::STRICT;
    // Node offsets and lengths are 32-bit, so the text must stay below UINT32_MAX bytes.
    if (text_.size() >= UINT32_MAX) {
        throw GedcomFormatViolation("GEDCOM text is too large to parse (" + std::to_string(text_.size()) +
                                    " bytes) on line 1");
    }
    // Lenient mode does no UTF-8 check; invalid bytes end up in tags and values as they are.
    if (!strict) {
        parse_lines(false);
        return;
    }
    auto decoding_error = [this](std::size_t bad) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text_[bad]));
        return GedcomDecodingError("GEDCOM text is not valid UTF-8: byte " + std::string(hex) + " on line " +
                                   std::to_string(line_of_offset(text_, bad)));
    };
    // Large texts are checked for UTF-8 on a second thread while this one parses; a decoding
    // failure still takes precedence over any format violation.
    if (text_.size() < (std::size_t{8} << 20)) {
        if (auto bad = core::codecs::first_invalid_utf8(text_)) throw decoding_error(*bad);
        parse_lines(true);
        return;
    }
    // The lambda only reads `text_`, which does not change while parsing. A future from
    // `std::async` waits for its task when destroyed, so the checker thread never outlives this
    // call on any exit path.
    auto check = std::async(std::launch::async, [this] { return core::codecs::first_invalid_utf8(text_); });
    try {
        parse_lines(true);
    } catch (const GedcomFormatViolation&) {
        // A grammar fault caused by bad bytes is reported as the decoding error, matching the
        // order used for small texts.
        if (auto bad = check.get()) throw decoding_error(*bad);
        throw;
    }
    if (auto bad = check.get()) throw decoding_error(*bad);
}

void GedcomTree::parse_lines(bool strict) {
    const char* p = text_.data();
    const std::size_t n = text_.size();
    // A leading byte-order mark is skipped, so it cannot reach the first tag.
    std::size_t pos = core::codecs::has_utf8_bom(text_) ? 3 : 0;

    // Every element line takes at least four bytes ("0 X" and a line break), so this many nodes
    // always suffice; pages that are never touched cost nothing.
    const std::size_t max_nodes = n / 4 + 2;
    // For a 12-byte text, this reserves 12/4 + 2 = 5 nodes.
    node_memory_ = detail::BigMemory(max_nodes * sizeof(Node));
    records_.reserve(max_nodes);
    nodes_ = static_cast<Node*>(node_memory_.get());
    node_count_ = 0;
    // Both vectors are indexed by level. `open` holds each level's current parent candidate, and
    // `last_child` holds where the next child at that depth gets linked.
    std::vector<std::uint32_t> open;        // open[l] = last node at level l
    std::vector<std::uint32_t> last_child;  // last_child[l] = last child of open[l]
    // Starting at -1 means only level 0 passes the jump check on the first element line. In
    // lenient mode a deeper first line is clamped to 0.
    std::int64_t prev_level = -1;
    std::size_t line_no = 0;

    auto violation = [&](const std::string& what) {
        throw GedcomFormatViolation("GEDCOM format violation on line " + std::to_string(line_no) + ": " +
                                    what);
    };

    while (pos < n) {
        const std::size_t start = pos;
        const std::size_t end = find_line_end(p, pos, n);
        pos = end;
        if (pos < n) {
            // CRLF is consumed as one break; a lone CR or LF as one byte.
            if (p[pos] == '\r' && pos + 1 < n && p[pos + 1] == '\n') ++pos;
            ++pos;
        }
        ++line_no;

        std::size_t i = start;
        while (i < end && (is_blank(p[i]) || p[i] == '\v' || p[i] == '\f')) ++i;
        if (i == end) continue;  // blank line

        // Level.
        if (p[i] < '0' || p[i] > '9') {
            if (!strict) {
                ++skipped_lines_;
                continue;
            }
            violation("expected a level number at the start of the line");
        }
        std::uint64_t level = 0;
        while (i < end && p[i] >= '0' && p[i] <= '9') {
            // The value saturates once it reaches 10^9, so the digits cannot overflow. Such a
            // level is then rejected or clamped by the jump and depth checks.
            if (level < 1000000000) level = level * 10 + static_cast<unsigned>(p[i] - '0');
            ++i;
        }
        if (i == end || !is_blank(p[i])) {
            if (!strict) {
                ++skipped_lines_;
                continue;
            }
            violation("expected a blank after the level number");
        }
        while (i < end && is_blank(p[i])) ++i;

        // Optional pointer.
        std::size_t ptr_len = 0;
        // A pointer needs some character other than '@' after the opening '@'. A line starting
        // with "@@" is therefore parsed as a tag and fails there.
        if (i < end && p[i] == '@' && i + 1 < end && p[i + 1] != '@') {
            std::size_t close = i + 1;
            while (close < end && p[close] != '@') ++close;
            // The closing '@' must exist and be followed by a blank, and the pointer must fit the
            // 8-bit `ptr_len`.
            if (close >= end || close + 1 >= end || !is_blank(p[close + 1]) || close + 1 - i > UINT8_MAX) {
                if (!strict) {
                    ++skipped_lines_;
                    continue;
                }
                violation("malformed cross-reference pointer or missing tag");
            }
            ptr_len = close + 1 - i;
            i = close + 1;
            while (i < end && is_blank(p[i])) ++i;
        }

        // Tag.
        const std::size_t tag_off = i;
        while (i < end && is_tag_char(p[i])) ++i;
        const std::size_t tag_len = i - tag_off;
        // The tag must end at the line end or at a blank. Any other character, such as '"' in 3
        // CONT"x, fails this check.
        if (tag_len == 0 || tag_len > UINT8_MAX || (i < end && !is_blank(p[i]))) {
            if (!strict) {
                ++skipped_lines_;
                continue;
            }
            violation(tag_len == 0 ? "expected a tag"
                                   : "the tag must be followed by a blank or the end of the line");
        }
        // Value: everything after the single delimiter.
        const std::size_t value_len = i < end ? end - (i + 1) : 0;

        // If the line before was level 1 and this one says 3, strict mode throws and lenient mode
        // stores it as level 2.
        if (static_cast<std::int64_t>(level) > prev_level + 1) {
            if (strict) {
                violation("level " + std::to_string(level) +
                          " is more than one deeper than the line before (level " +
                          std::to_string(prev_level) + ")");
            }
            level = static_cast<std::uint64_t>(prev_level + 1);
        }
        // Levels above 4095 would overflow the 12 bits of `level_kind`.
        if (level > MAX_LEVEL) {
            if (strict) violation("lines are nested too deeply");
            ++skipped_lines_;
            continue;
        }
        // Skipped lines do not update `prev_level`, so the next line is compared with the last
        // stored element.
        prev_level = static_cast<std::int64_t>(level);

        const auto idx = static_cast<std::uint32_t>(node_count_++);
        auto level_kind = static_cast<std::uint16_t>(level);
        // Kind flags are set only on top-level lines, which is what `is_individual` and
        // `is_family` test.
        if (level == 0) {
            std::string_view tag(p + tag_off, tag_len);
            if (tag == "INDI") level_kind |= KIND_INDI;
            if (tag == "FAM") level_kind |= KIND_FAM;
        }
        nodes_[idx] = Node{static_cast<std::uint32_t>(tag_off),
                           static_cast<std::uint32_t>(value_len),
                           NO_NODE,
                           NO_NODE,
                           level_kind,
                           static_cast<std::uint8_t>(tag_len),
                           static_cast<std::uint8_t>(ptr_len)};
        const auto lv = static_cast<std::size_t>(level);
        if (lv == 0) {
            records_.push_back(idx);
        } else {
            // `open[lv - 1]` always exists, because `lv` is at most `prev_level` + 1 and `open`
            // has been sized for `prev_level`.
            const std::uint32_t parent = open[lv - 1];
            if (last_child[lv - 1] == NO_NODE) {
                nodes_[parent].first_child = idx;
            } else {
                nodes_[last_child[lv - 1]].next_sibling = idx;
            }
            last_child[lv - 1] = idx;
        }
        if (open.size() <= lv) {
            open.resize(lv + 1);
            last_child.resize(lv + 1);
        }
        open[lv] = idx;
        // Resetting this slot makes the next deeper line become this node's `first_child` rather
        // than a sibling of an older child.
        last_child[lv] = NO_NODE;
    }
    // Pointer indexing needs every record, so it runs only once all lines are parsed.
    index_pointers();
}

namespace {
// FNV-1a: pointers are short, so a simple byte hash is as fast as anything fancier.
inline std::uint64_t hash_pointer(std::string_view s) {
    // FNV-1a 64-bit offset basis and prime. The final xor-shift folds high bits into the low bits
    // that the table mask keeps.
    std::uint64_t h = 1469598103934665603ULL;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h ^ (h >> 29);
}
}  // namespace

std::string_view GedcomTree::slot_pointer(const Slot& slot) const {
    // Pointers of up to 11 bytes are read from the slot itself; longer ones are read through the
    // text offset stored in its first four bytes.
    if (slot.len <= INLINE_POINTER) return std::string_view(slot.inline_text, slot.len);
    std::uint32_t off;
    std::memcpy(&off, slot.inline_text, sizeof off);
    return text_.substr(off, slot.len);
}

void GedcomTree::index_pointers() {
    // Capacity is a power of two at least twice the record count, so masking replaces modulo. The
    // table is at most half full, which keeps an empty slot available to end every probe. Records
    // without a pointer still count toward the size.
    std::size_t cap = 16;
    while (cap < records_.size() * 2) cap <<= 1;
    slots_.resize(cap);  // fresh memory reads as zero: every slot empty
    const std::size_t mask = cap - 1;
    for (std::uint32_t r : records_) {
        std::string_view ptr = node_pointer(r);
        if (ptr.empty()) continue;
        std::size_t i = hash_pointer(ptr) & mask;
        while (true) {
            Slot& slot = slots_[i];
            // The stored value is the record index plus 1, because 0 marks an empty slot.
            if (slot.node == 0) {
                slot.node = r + 1;
                slot.len = static_cast<std::uint8_t>(ptr.size());
                if (ptr.size() <= INLINE_POINTER) {
                    std::memcpy(slot.inline_text, ptr.data(), ptr.size());
                } else {
                    // The offset is relative to `text_`, which stays valid for the tree's
                    // lifetime.
                    auto off = static_cast<std::uint32_t>(ptr.data() - text_.data());
                    std::memcpy(slot.inline_text, &off, sizeof off);
                }
                break;
            }
            if (slot_pointer(slot) == ptr) break;  // a duplicate pointer: the first record keeps it
            i = (i + 1) & mask;
        }
    }
}

std::uint32_t GedcomTree::find_index(std::string_view pointer) const {
    // A pointer longer than 255 bytes cannot be in the table, since `Slot::len` is 8-bit.
    if (slots_.empty() || pointer.size() > UINT8_MAX) return NO_NODE;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash_pointer(pointer) & mask;
    while (true) {
        const Slot& slot = slots_[i];
        // Every probe sequence reaches an empty slot, because the table is never more than half
        // full.
        if (slot.node == 0) return NO_NODE;
        // Comparing lengths first skips the string compare for most collisions.
        if (slot.len == pointer.size() && slot_pointer(slot) == pointer) return slot.node - 1;
        i = (i + 1) & mask;
    }
}

std::vector<Element> GedcomTree::records() const {
    std::vector<Element> out;
    out.reserve(records_.size());
    for (std::uint32_t r : records_) out.emplace_back(this, r);
    return out;
}

Element GedcomTree::find(std::string_view pointer) const {
    // Trimming lets values like "@F1@ " from link lines resolve.
    pointer = core::utf8::trim(pointer);
    if (pointer.empty()) return {};
    std::uint32_t i = find_index(pointer);
    return i == NO_NODE ? Element{} : Element(this, i);
}

std::vector<Element> GedcomTree::families(Element individual, std::string_view link_tag) const {
    std::vector<Element> out;
    for (Element c : individual.children()) {
        if (c.tag() != link_tag) continue;
        Element fam = find(c.value());
        // Pointers that resolve to a non-FAM record, such as an INDI, are skipped without error.
        if (fam.is_family()) out.push_back(fam);
    }
    return out;
}

std::vector<Element> GedcomTree::family_members(Element family,
                                                std::initializer_list<std::string_view> tags) const {
    std::vector<Element> out;
    for (Element c : family.children()) {
        std::string_view t = c.tag();
        bool wanted = false;
        // A tag is wanted if it equals any entry in `tags`; an empty list selects nothing.
        for (auto w : tags) wanted = wanted || t == w;
        if (!wanted) continue;
        Element person = find(c.value());
        if (person.is_individual()) out.push_back(person);
    }
    return out;
}

std::vector<Element> GedcomTree::parents(Element individual) const {
    std::vector<Element> out;
    for_each_parent(individual, [&](Element p) { out.push_back(p); });
    return out;
}

const std::unordered_map<std::string, std::string>& GedcomTree::note_index() const {
    // The members are `mutable`, so a const tree fills them once; concurrent callers wait on the
    // `once_flag`.
    std::call_once(note_once_, [this] {
        for (std::uint32_t r : records_) {
            Element e(this, r);
            if (e.pointer().empty() || !is_note_tag(e.tag())) continue;
            std::string text = assemble_text(e);
            // Notes whose text assembles to empty are left out. On a duplicate pointer, `emplace`
            // keeps the first note.
            if (!text.empty()) note_index_.emplace(std::string(e.pointer()), std::move(text));
        }
    });
    return note_index_;
}

// With value "Born in", a CONC child " Paris" and a CONT child "Later", the pieces are "Born in
// Paris" and "Later", giving "Born in Paris\nLater". Only the element's own value is trimmed; CONC
// and CONT values are kept as written.
std::string assemble_text(Element element) {
    std::vector<std::string> pieces;
    std::string_view own = core::utf8::trim(element.value());
    if (!own.empty()) pieces.emplace_back(own);
    for (Element c : element.children()) {
        std::string_view t = c.tag();
        if (t == "CONC") {
            if (pieces.empty()) {
                // A CONC with nothing before it starts the first piece instead of joining an
                // earlier one.
                pieces.emplace_back(c.value());
            } else {
                pieces.back().append(c.value());
            }
        } else if (t == "CONT") {
            pieces.emplace_back(c.value());
        }
    }
    std::string joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k) joined.push_back('\n');
        joined += pieces[k];
    }
    // The final trim removes blanks and empty lines left at either end by the continuation values.
    return std::string(core::utf8::trim(joined));
}

}  // namespace gedcom_helper
