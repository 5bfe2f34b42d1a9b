// trees/tree_views.cpp — small views of a person, and the readers of dates and kinds.
#include "trees/tree_views.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"

namespace genealogy_db {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Used by read_year to make a number stand alone: "c.1850" or "1850," pass because "." and "," are
// not word characters, while "1850s" or "AB1850" fail because a letter touches the digits.
bool is_word_char(char c) {
    // Letters of any script (bytes of a UTF-8 sequence), digits and "_" belong to words.
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::array<std::string_view, 9> IMAGE_EXTENSIONS = {"jpg", "jpeg", "png",  "gif", "webp",
                                                              "bmp", "tif",  "tiff", "heic"};

}  // namespace

// Walks runs of digits and returns the first run that is 3 or 4 digits long, stands alone as a
// word and has a value from 100 to 9999. For "12/03/1850", "12" and "03" are too short, so the
// result is 1850; for "abt 850" it is 850; when no run qualifies the result is none.
std::optional<int> read_year(std::string_view date) {
    std::size_t i = 0;
    while (i < date.size()) {
        if (!is_digit(date[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < date.size() && is_digit(date[j])) ++j;
        const bool word =
            (i == 0 || !is_word_char(date[i - 1])) && (j == date.size() || !is_word_char(date[j]));
        if (word && (j - i == 3 || j - i == 4)) {
            int v = 0;
            for (std::size_t k = i; k < j; ++k) v = v * 10 + (date[k] - '0');
            // The range check drops runs with leading zeros such as "0099" or "007", and the scan
            // goes on to the next run.
            if (v >= 100 && v <= 9999) return v;
        }
        // Skipping the whole run keeps its inner digits from being read again: "18660" is five
        // digits and is passed over, never read as 8660.
        i = j;
    }
    return std::nullopt;
}

// Unlike read_year, there is no word-boundary check and no range: the first run of exactly four
// digits wins. "1850s" gives 1850, "0042" gives 42, and "12345 1866" gives 1866.
std::optional<int> first_four_digit_number(std::string_view date) {
    std::size_t i = 0;
    while (i < date.size()) {
        if (!is_digit(date[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < date.size() && is_digit(date[j])) ++j;
        if (j - i == 4) {
            int v = 0;
            for (std::size_t k = i; k < j; ++k) v = v * 10 + (date[k] - '0');
            return v;
        }
        i = j;
    }
    return std::nullopt;
}

// The tag test is a case-insensitive prefix, so "BIRTH" or "birt" also match. The descriptor must
// equal "birth" or "death" in lower case. Any kind other than these two matches every event.
bool event_is_kind(std::string_view kind, std::string_view tag, std::string_view descriptor) {
    if (kind == "birth")
        return core::utf8::starts_with_ascii_ci(tag, "BIRT") || core::utf8::lower(descriptor) == "birth";
    if (kind == "death")
        return core::utf8::starts_with_ascii_ci(tag, "DEAT") || core::utf8::lower(descriptor) == "death";
    return true;
}

std::string media_kind_of(std::string_view file_reference, std::string_view format) {
    // Joining the reference to the format lets a file stored as "scan" with format "JPG" test as
    // "scan.JPG".
    const std::string joined = std::string(file_reference) + "." + std::string(format);
    const std::string fmt = core::utf8::ascii_lower(core::utf8::trim(format));
    for (auto ext : IMAGE_EXTENSIONS) {
        const std::string dotted = "." + std::string(ext);
        // A file written without its format (most GEDCOM exports) still shows its kind by name.
        if (fmt == ext || core::utf8::ends_with_ascii_ci(joined, dotted) ||
            core::utf8::ends_with_ascii_ci(core::utf8::trim(file_reference), dotted))
            return "image";
    }
    // Every other file, PDFs included, is reported as a document.
    return "document";
}

namespace detail {

// Decodes the first code point so a multi-byte letter is upper-cased whole, and keeps the rest
// unchanged: " f " gives "F", "male" gives "Male", and blank text gives "".
std::string card_sex_of(std::string_view stored) {
    std::string s(core::utf8::trim(stored));
    if (s.empty()) return s;
    std::size_t pos = 0;
    char32_t first = core::utf8::next(s, pos);
    std::string head;
    core::utf8::append(head, first);
    return core::utf8::upper(head) + s.substr(pos);
}

// Each statement is prepared once here. Every reader binds it, steps it and resets it, so the next
// call can bind it again. Names are chosen primary first, then by lowest row id.
PersonViews::PersonViews(sqlite::Connection& conn)
    : conn_(conn),
      name_(conn.prepare(
          "SELECT name_display FROM individual_name WHERE ind_id = ? ORDER BY is_primary DESC, id LIMIT 1")),
      event_(conn.prepare(
          "SELECT date_original, place_name FROM event WHERE owner_type = 'INDI' AND owner_id = ? "
          "AND tag = ? ORDER BY id LIMIT 1")),
      sex_(conn.prepare("SELECT sex FROM individual WHERE id = ?")) {}

// Any individual row counts as existing, even one whose sex column is empty.
bool PersonViews::exists(std::int64_t id) {
    sex_.bind_all(id);
    bool found = sex_.step();
    sex_.reset();
    return found;
}

std::string PersonViews::display_name(std::int64_t id) {
    name_.bind_all(id);
    std::string name = name_.step() ? core::utf8::trimmed(name_.text(0)) : std::string();
    name_.reset();
    return name.empty() ? "(unnamed)" : name;
}

std::optional<std::pair<std::string, std::string>> PersonViews::first_event(std::int64_t id,
                                                                            std::string_view tag) {
    event_.bind_all(id, tag);
    std::optional<std::pair<std::string, std::string>> out;
    if (event_.step()) out.emplace(event_.text(0), event_.text(1));
    event_.reset();
    return out;
}

// Takes only the year of the first birth and death events, joined by an en dash: "1866–" when
// there is no death year, "–1920" when there is only a death year, and "" when there is neither.
std::string PersonViews::lifespan(std::int64_t id) {
    auto year = [&](std::string_view tag) -> std::string {
        auto e = first_event(id, tag);
        if (!e) return {};
        auto y = first_four_digit_number(e->first);
        return y ? std::to_string(*y) : std::string();
    };
    std::string birth = year("BIRT"), death = year("DEAT");
    if (birth.empty() && death.empty()) return {};
    return birth + "\u2013" + death;
}

std::optional<LifeDetail> PersonViews::detail(std::int64_t id, std::string_view tag) {
    auto e = first_event(id, tag);
    if (!e) return std::nullopt;
    LifeDetail d{core::utf8::trimmed(e->first), core::utf8::trimmed(e->second)};
    if (d.date.empty() && d.place.empty()) return std::nullopt;
    return d;
}

std::string PersonViews::birth_place(std::int64_t id) {
    auto e = first_event(id, "BIRT");
    return e ? core::utf8::trimmed(e->second) : std::string();
}

// None when no individual row has this id.
std::optional<std::string> PersonViews::stored_sex(std::int64_t id) {
    sex_.bind_all(id);
    std::optional<std::string> out;
    if (sex_.step()) out = sex_.opt_text(0);
    sex_.reset();
    return out;
}

std::string PersonViews::card_sex(std::int64_t id) {
    return card_sex_of(stored_sex(id).value_or(""));
}

PersonRef PersonViews::ref(std::int64_t id) {
    return {id, display_name(id), lifespan(id), birth_place(id)};
}

Card PersonViews::card(std::int64_t id) {
    return {id, display_name(id), lifespan(id), card_sex(id)};
}

// The setting is read on the first call and kept for the life of this object, so a later change is
// not seen here. Only the exact value "1" turns it on; a missing key or any other value means off.
bool PersonViews::show_ordinances() {
    if (!show_ordinances_) show_ordinances_ = get_general(conn_, KEY_SHOW_LDS_ORDINANCES).value_or("") == "1";
    return *show_ordinances_;
}

}  // namespace detail

}  // namespace genealogy_db
