// gedcom/tree.h — the GEDCOM 5.5 line parser and the parsed tree it builds.
//
// The whole file is one UTF-8 buffer owned by the tree; every line becomes a compact node (offsets
// into the buffer plus child/sibling indices), so parsing allocates a handful of large arrays
// instead of one object per line. Elements are cheap handles (tree pointer + node index).
//
// Line grammar (strict mode): optional leading blanks, a level number, one or more blanks, an
// optional cross-reference pointer "@...@" followed by blanks, a tag of letters, digits and "_",
// then either the end of the line or one blank and the value (the rest of the line, kept as
// written). Lines end in LF, CRLF or a lone CR; blank lines are ignored; a leading UTF-8
// byte-order mark is skipped. A line may be at most one level deeper than the line before it and
// the first line must be level 0. Limits far beyond real files: tags and pointers of at most 255
// characters, levels up to 4095.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "gedcom/big_memory.h"

namespace gedcom_helper {

// The text is not UTF-8; the message names the line ("... on line 12 ...").
class GedcomDecodingError : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

// A line breaks the GEDCOM line grammar; the message names the line ("... on line 12 ...").
class GedcomFormatViolation : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

// Bad input of another kind (a ZIP without a GEDCOM member, an absent person).
class GedcomValueError : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

// The file to load does not exist.
class GedcomNotFound : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

class GedcomTree;

inline constexpr std::uint32_t NO_NODE = UINT32_MAX;

// One line of the file with its continuation structure.
class Element {
  public:
    Element() = default;
    Element(const GedcomTree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

    bool valid() const { return tree_ != nullptr && index_ != NO_NODE; }
    explicit operator bool() const { return valid(); }

    std::uint32_t level() const;
    std::string_view tag() const;
    std::string_view value() const;    // as written after the tag's delimiter (possibly empty)
    std::string_view pointer() const;  // "@I1@" or empty
    std::uint32_t index() const { return index_; }
    const GedcomTree* tree() const { return tree_; }

    bool is_individual() const;  // a top-level INDI record
    bool is_family() const;      // a top-level FAM record

    // The first child with this tag (invalid when none) and the last one.
    Element first_child(std::string_view tag) const;
    Element last_child(std::string_view tag) const;

    // (given part, surname part) of the first NAME line, split at the slashes that enclose the
    // surname ("John /Smith/ Jr." gives "John" and "Smith"). A NAME without any text falls back to
    // its GIVN and SURN lines.
    std::pair<std::string, std::string> name() const;
    // The trimmed value of the first SEX line, or empty.
    std::string_view sex() const;

    class ChildIterator {
      public:
        ChildIterator(const GedcomTree* t, std::uint32_t i) : tree_(t), index_(i) {}
        Element operator*() const { return Element(tree_, index_); }
        ChildIterator& operator++();
        bool operator!=(const ChildIterator& o) const { return index_ != o.index_; }
        bool operator==(const ChildIterator& o) const { return index_ == o.index_; }

      private:
        const GedcomTree* tree_;
        std::uint32_t index_;
    };
    struct ChildRange {
        ChildIterator b, e;
        ChildIterator begin() const { return b; }
        ChildIterator end() const { return e; }
    };
    // The lines directly below this one, in file order.
    ChildRange children() const;

    bool operator==(const Element& o) const { return tree_ == o.tree_ && index_ == o.index_; }

  private:
    const GedcomTree* tree_ = nullptr;
    std::uint32_t index_ = NO_NODE;
};

enum class ParseMode {
    STRICT,   // the first malformed line or level jump throws
    LENIENT,  // malformed lines are skipped and level jumps clamped to one deeper
};

class GedcomTree {
  public:
    // Parses UTF-8 text. Throws GedcomDecodingError for bytes that are not UTF-8 (strict mode;
    // lenient mode accepts them as they are) and GedcomFormatViolation for grammar faults.
    static std::shared_ptr<const GedcomTree> parse(std::string text, ParseMode mode = ParseMode::STRICT);
    // Reads a file in one go and parses it as above.
    static std::shared_ptr<const GedcomTree> parse_file(const std::filesystem::path& path,
                                                        ParseMode mode = ParseMode::STRICT);

    // Top-level records in file order.
    std::vector<Element> records() const;
    std::size_t record_count() const { return records_.size(); }
    Element record(std::size_t i) const { return Element(this, records_[i]); }

    // The top-level record with this cross-reference pointer (surrounding blanks ignored), or an
    // invalid element. Duplicate pointers resolve to the first record.
    Element find(std::string_view pointer) const;

    // Family navigation; pointers that resolve to no record of the right kind are skipped.
    // The FAM records an individual points to by its FAMS (or FAMC) lines, in line order.
    std::vector<Element> families(Element individual, std::string_view link_tag) const;
    // The INDI records a family points to by lines with any of the given tags (HUSB, WIFE, CHIL),
    // in line order.
    std::vector<Element> family_members(Element family, std::initializer_list<std::string_view> tags) const;
    // HUSB and WIFE individuals of each FAMC family in turn.
    std::vector<Element> parents(Element individual) const;
    // The same walk without building a list: fn(Element parent) for each parent in turn.
    template <class Fn>
    void for_each_parent(Element individual, Fn&& fn) const {
        for (Element link : individual.children()) {
            if (link.tag() != "FAMC") continue;
            Element fam = find(link.value());
            if (!fam.is_family()) continue;
            for (Element member : fam.children()) {
                std::string_view t = member.tag();
                if (t != "HUSB" && t != "WIFE") continue;
                Element parent = find(member.value());
                if (parent.is_individual()) fn(parent);
            }
        }
    }

    // Number of lines that became elements, and lines skipped in lenient mode.
    std::size_t element_count() const { return node_count_; }
    std::size_t skipped_lines() const { return skipped_lines_; }

    // Shared note records (top-level NOTE-like records with a pointer) → assembled text; built on
    // first use and kept with the tree. Thread-safe.
    const std::unordered_map<std::string, std::string>& note_index() const;

    ~GedcomTree();
    GedcomTree(const GedcomTree&) = delete;
    GedcomTree& operator=(const GedcomTree&) = delete;

  private:
    friend class Element;
    friend class Element::ChildIterator;
    // 20 bytes per line. The value starts one byte after the tag; the pointer ends at the last
    // "@" before the blanks that precede the tag.
    struct Node {
        std::uint32_t tag_off;
        std::uint32_t value_len;
        std::uint32_t first_child;
        std::uint32_t next_sibling;
        std::uint16_t level_kind;  // level in the low 12 bits, record kind (below) in the top 4
        std::uint8_t tag_len;
        std::uint8_t ptr_len;
    };
    static constexpr std::uint16_t LEVEL_MASK = 0x0FFF;
    static constexpr std::uint16_t KIND_INDI = 0x1000;
    static constexpr std::uint16_t KIND_FAM = 0x2000;
    static constexpr std::size_t MAX_LEVEL = LEVEL_MASK;

    GedcomTree() = default;
    void build(ParseMode mode);
    void parse_lines(bool strict);
    void index_pointers();
    std::string_view slice(std::uint32_t off, std::uint32_t len) const { return text_.substr(off, len); }
    const Node& node(std::uint32_t i) const { return nodes_[i]; }
    std::string_view node_tag(std::uint32_t i) const { return slice(nodes_[i].tag_off, nodes_[i].tag_len); }
    std::string_view node_value(std::uint32_t i) const {
        const Node& n = nodes_[i];
        return n.value_len == 0 ? std::string_view{} : slice(n.tag_off + n.tag_len + 1, n.value_len);
    }
    std::string_view node_pointer(std::uint32_t i) const;
    std::uint32_t find_index(std::string_view pointer) const;

    detail::BigMemory file_memory_;  // file contents, when read from disk
    std::string owned_;              // text handed in by the caller
    std::string_view text_;
    detail::BigMemory node_memory_;
    Node* nodes_ = nullptr;
    std::size_t node_count_ = 0;
    detail::BigArray<std::uint32_t> records_;
    // One entry of the pointer table. Short pointers (nearly all) are kept inline, so a lookup
    // compares them without touching the text; longer ones keep their offset into the text.
    struct Slot {
        std::uint32_t node;  // record index + 1; 0 = empty
        std::uint8_t len;
        char inline_text[11];
    };
    static constexpr std::size_t INLINE_POINTER = sizeof(Slot::inline_text);
    std::string_view slot_pointer(const Slot& slot) const;
    detail::BigArray<Slot> slots_;  // open-addressing table of record pointers
    std::size_t skipped_lines_ = 0;

    mutable std::once_flag note_once_;
    mutable std::unordered_map<std::string, std::string> note_index_;
};

// Assembled text of a note-like line: its trimmed value, CONC children appended without a
// separator, CONT children starting new lines; the whole trimmed.
std::string assemble_text(Element element);

}  // namespace gedcom_helper
