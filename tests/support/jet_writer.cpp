// A small Jet 4 writer for tests; see jet_writer.h.
#include "support/jet_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/testdata.h"

namespace testsupport::jet {

namespace {

// Every page in the image is this size, and the output file is pages × PAGE bytes.
constexpr std::size_t PAGE = 4096;
// Data pages keep their row offset table right after these header bytes, two bytes per row, and
// fill row bytes downward from the page end.
constexpr std::size_t DATA_HEADER = 14;

// Overwrites two bytes in place, low byte first; `at + 1` must already lie inside `b`.
void put16(std::string& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The add* helpers append little-endian values instead of overwriting, so callers build records
// front to back.
void add16(std::string& b, std::uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void add32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void add64(std::string& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// BOOLEAN counts as fixed but fixed_len gives it 0 bytes: its value lives only in the row's null
// mask bit.
bool is_fixed(Type t) {
    return t == BOOLEAN || t == BYTE || t == INT || t == LONG || t == MONEY || t == DOUBLE || t == DATETIME;
}
std::size_t fixed_len(Type t) {
    switch (t) {
        case BYTE:
            return 1;
        case INT:
            return 2;
        case LONG:
            return 4;
        case MONEY:
        case DOUBLE:
        case DATETIME:
            return 8;
        default:
            return 0;
    }
}

// Decodes UTF-8 by lead byte without validating; e.g. C3 A9 gives lead payload 0x03, then (0x03 <<
// 6) | 0x29 = 0xE9.
std::u32string code_points(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        std::size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        // A sequence truncated by the string end still advances `i` by `n`, which ends the loop.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// With compression, text whose code points all lie in 1..255 becomes FF FE followed by one byte
// each ("Ab" gives FF FE 41 62); anything else, including an embedded NUL, falls back to UTF-16LE.
std::string text_bytes(const std::string& utf8, bool compress) {
    if (compress) {
        std::u32string cps = code_points(utf8);
        bool fits = true;
        for (char32_t c : cps) fits = fits && c > 0 && c < 256;
        if (fits) {
            std::string out = "\xFF\xFE";
            for (char32_t c : cps) out.push_back(static_cast<char>(c));
            return out;
        }
    }
    return utf16le(utf8);
}

struct Layout {
    std::vector<std::uint16_t> fixed_offset, var_index;
    std::size_t fixed_size = 0, var_count = 0;
};

// For LONG, TEXT, INT, MEMO this gives fixed_offset 0,4,4,6, var_index 0,0,0,1, fixed_size 6 and
// var_count 2; the entries for the other kind of column are placeholders.
Layout layout_of(const TableSpec& t) {
    Layout l;
    for (const auto& c : t.columns) {
        l.fixed_offset.push_back(static_cast<std::uint16_t>(l.fixed_size));
        l.var_index.push_back(static_cast<std::uint16_t>(is_fixed(c.type) ? 0 : l.var_count));
        if (is_fixed(c.type)) {
            l.fixed_size += fixed_len(c.type);
        } else {
            ++l.var_count;
        }
    }
    return l;
}

class Builder {
  public:
    std::vector<std::string> pages;

    // Pages are numbered by their position in `pages`, so the returned index is also the page
    // number written into pointers.
    std::uint32_t alloc() {
        pages.emplace_back(PAGE, '\0');
        return static_cast<std::uint32_t>(pages.size() - 1);
    }

    // A page holding one long-value record; returns its record pointer.
    std::uint32_t lval_record(const std::string& rec) {
        // 4080 bytes is the space left after the data header and one two-byte offset slot.
        if (rec.size() > PAGE - DATA_HEADER - 2) throw std::logic_error("long-value record too large");
        std::uint32_t p = alloc();
        std::string& pg = pages[p];
        pg[0] = 1;
        pg[1] = 1;
        // Free space is whatever the single record and its offset slot leave, e.g. 4080 − 100 =
        // 3980 for a 100-byte record.
        put16(pg, 2, static_cast<std::uint32_t>(PAGE - DATA_HEADER - 2 - rec.size()));
        std::memcpy(&pg[4], "LVAL", 4);
        put16(pg, 12, 1);
        put16(pg, 14, static_cast<std::uint32_t>(PAGE - rec.size()));
        std::memcpy(&pg[PAGE - rec.size()], rec.data(), rec.size());
        // A record pointer carries the page number above the low byte and the row index (here 0)
        // in the low byte.
        return p << 8;
    }

    // The 12-byte long-value field (and inline data) for these bytes.
    std::string long_value(const std::string& data) {
        std::string f;
        // Three size classes: up to 256 bytes go inline after the 12-byte field, up to 4080 bytes
        // into one record, and larger values into a chain of records.
        if (data.size() <= 256) {
            add32(f, 0x80000000u | static_cast<std::uint32_t>(data.size()));
            add32(f, 0);
            add32(f, 0);
            return f + data;
        }
        // Chain records lose four bytes to the next-record pointer, so each holds 4076 data bytes.
        const std::size_t chunk = PAGE - DATA_HEADER - 2 - 4;
        if (data.size() <= PAGE - DATA_HEADER - 2) {
            std::uint32_t ptr = lval_record(data);
            add32(f, 0x40000000u | static_cast<std::uint32_t>(data.size()));
            add32(f, ptr);
            add32(f, 0);
            return f;
        }
        // A chain, written back to front so each record knows its successor.
        std::vector<std::string> parts;
        // E.g. 10000 bytes split into 4076, 4076 and 1848; the last part is stored first with next
        // = 0, and the field points at the first part's record.
        for (std::size_t at = 0; at < data.size(); at += chunk) parts.push_back(data.substr(at, chunk));
        std::uint32_t next = 0;
        for (std::size_t i = parts.size(); i-- > 0;) {
            std::string rec;
            add32(rec, next);
            next = lval_record(rec + parts[i]);
        }
        add32(f, static_cast<std::uint32_t>(data.size()));
        add32(f, next);
        add32(f, 0);
        return f;
    }

    // Row layout: column count, fixed area, variable data, offset list, variable count, optional
    // stray byte, null mask; long values allocate their own pages while the row is encoded.
    std::string encode_row(const TableSpec& t, const Layout& l, const std::vector<Cell>& row) {
        const std::size_t ncols = t.columns.size();
        std::string r;
        add16(r, static_cast<std::uint32_t>(ncols));
        std::string fixed(l.fixed_size, '\0');
        std::string mask((ncols + 7) / 8, '\0');
        // Bit i set means column i holds a value; a missing or monostate cell leaves it clear and
        // writes no bytes.
        auto set_bit = [&](std::size_t i) { mask[i / 8] = static_cast<char>(mask[i / 8] | (1 << (i % 8))); };
        std::vector<std::string> vars(l.var_count);
        std::vector<bool> var_present(l.var_count, false);
        for (std::size_t i = 0; i < ncols; ++i) {
            const ColumnSpec& c = t.columns[i];
            // Rows shorter than the column list treat the remaining columns as null.
            const Cell& v = i < row.size() ? row[i] : Cell{};
            if (std::holds_alternative<std::monostate>(v)) continue;
            // A boolean's value is its mask bit, so false and null encode the same way.
            if (c.type == BOOLEAN) {
                if (std::get<bool>(v)) set_bit(i);
                continue;
            }
            set_bit(i);
            std::string bytes;
            switch (c.type) {
                case BYTE:
                    bytes.push_back(static_cast<char>(std::get<std::int64_t>(v)));
                    break;
                case INT:
                    add16(bytes, static_cast<std::uint32_t>(std::get<std::int64_t>(v)));
                    break;
                case LONG:
                    add32(bytes, static_cast<std::uint32_t>(std::get<std::int64_t>(v)));
                    break;
                case MONEY:
                    add64(bytes, static_cast<std::uint64_t>(std::get<MoneyCell>(v).ten_thousandths));
                    break;
                case DOUBLE:
                case DATETIME: {
                    double d = c.type == DOUBLE ? std::get<double>(v) : std::get<DateCell>(v).days;
                    std::uint64_t raw;
                    std::memcpy(&raw, &d, 8);
                    add64(bytes, raw);
                    break;
                }
                case TEXT:
                    // A RawField supplies the stored bytes verbatim, bypassing text and long-value
                    // encoding; otherwise the cell must hold the alternative matching the column
                    // type or std::get throws.
                    bytes = std::holds_alternative<RawField>(v)
                                ? std::get<RawField>(v).bytes
                                : text_bytes(std::get<std::string>(v), t.compress_text);
                    break;
                case MEMO:
                case OLE:
                    if (std::holds_alternative<RawField>(v)) {
                        bytes = std::get<RawField>(v).bytes;
                    } else {
                        const std::string& s = std::get<std::string>(v);
                        bytes = long_value(c.type == MEMO ? text_bytes(s, t.compress_text) : s);
                    }
                    break;
                default:
                    bytes = std::holds_alternative<RawField>(v) ? std::get<RawField>(v).bytes
                                                                : std::get<std::string>(v);
            }
            // Only bytes.size() bytes are copied, so a RawField on a fixed column must not be
            // longer than the column's slot.
            if (is_fixed(c.type)) {
                std::memcpy(&fixed[l.fixed_offset[i]], bytes.data(), bytes.size());
            } else {
                vars[l.var_index[i]] = bytes;
                var_present[l.var_index[i]] = true;
            }
        }
        // Variable offsets count from the row start, including the two-byte column count.
        r += fixed;
        std::vector<std::size_t> offsets;
        for (const auto& v : vars) {
            offsets.push_back(r.size());
            r += v;
        }
        // An absent variable value leaves an empty slot whose offset equals the next one. E.g.
        // fixed size 6 and values of 3 and 5 bytes give offsets 8, 11 and end 16, written as 16,
        // 11, 8, then the count 2.
        offsets.push_back(r.size());  // the end of the data
        if (l.var_count > 0) {
            // Written forward: end, offsets last to first, the field count; read back to front.
            for (std::size_t i = offsets.size(); i-- > 0;) add16(r, static_cast<std::uint32_t>(offsets[i]));
            add16(r, static_cast<std::uint32_t>(l.var_count));
            // The stray byte is written only on request and only for rows that have variable
            // columns, between the count and the mask.
            if (t.stray_byte) r.push_back('\xFF');
        }
        r += mask;
        return r;
    }

    // Packs rows into data pages owned by `owner`; returns the pages used.
    std::vector<std::uint32_t> pack(std::uint32_t owner, const std::vector<std::string>& rows) {
        // Even with no rows one page is allocated, so every table owns at least one data page.
        std::vector<std::uint32_t> used;
        std::size_t i = 0;
        while (i < rows.size() || used.empty()) {
            std::uint32_t p = alloc();
            used.push_back(p);
            std::string& pg = pages[p];
            pg[0] = 1;
            pg[1] = 1;
            put32(pg, 4, owner);
            std::size_t end = PAGE, count = 0, header = DATA_HEADER;
            // A row fits when its bytes plus its new offset slot do not cross into the growing
            // offset table; a page never takes more than 255 rows.
            while (i < rows.size() && count < 255 && rows[i].size() + 2 + header <= end) {
                const std::string& row = rows[i];
                std::size_t start = end - row.size();
                std::memcpy(&pg[start], row.data(), row.size());
                put16(pg, DATA_HEADER + 2 * count, static_cast<std::uint32_t>(start));
                header += 2;
                end = start;
                ++count;
                ++i;
            }
            // Only a row too big for an empty page (more than 4080 bytes) reaches this, so the
            // loop cannot spin forever.
            if (count == 0 && i < rows.size()) throw std::logic_error("a row does not fit one page");
            put16(pg, 12, static_cast<std::uint32_t>(count));
            // Free space is the gap between the end of the offset table and the lowest row.
            put16(pg, 2, static_cast<std::uint32_t>(end - header));
            if (i >= rows.size()) break;
        }
        return used;
    }
};

// Builds the table definition stream: a 63-byte header, 25 bytes per column, then each name as a
// byte length and UTF-16LE text.
std::string definition(const TableSpec& t, const Layout& l, std::size_t rows, std::uint32_t usage_ptr,
                       bool system) {
    std::string s(63, '\0');
    s[0] = 2;
    s[1] = 1;
    s[2] = 'V';
    s[3] = 'C';
    // The row count and usage pointer do not change the stream's length, which lets build size
    // definitions before it knows them.
    put32(s, 16, static_cast<std::uint32_t>(rows));
    s[40] = system ? 0x53 : 0x4E;
    put16(s, 41, static_cast<std::uint32_t>(t.columns.size()));
    put16(s, 43, static_cast<std::uint32_t>(l.var_count));
    put16(s, 45, static_cast<std::uint32_t>(t.columns.size()));
    put32(s, 55, usage_ptr);
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const ColumnSpec& c = t.columns[i];
        std::string cd(25, '\0');
        cd[0] = static_cast<char>(c.type);
        put16(cd, 5, static_cast<std::uint32_t>(i));
        put16(cd, 7, l.var_index[i]);
        put16(cd, 9, static_cast<std::uint32_t>(i));
        if (c.type == TEXT || c.type == MEMO) {
            put16(cd, 11, 0x0409);
            cd[14] = 1;
        }
        cd[15] = static_cast<char>((is_fixed(c.type) ? 0x01 : 0x00) | 0x02);
        put16(cd, 21, l.fixed_offset[i]);
        std::uint16_t len =
            c.type == TEXT ? (c.length ? c.length : 510) : static_cast<std::uint16_t>(fixed_len(c.type));
        if (c.type == BOOLEAN) len = 1;
        put16(cd, 23, len);
        s += cd;
    }
    for (const auto& c : t.columns) {
        std::string n = utf16le(c.name);
        add16(s, static_cast<std::uint32_t>(n.size()));
        s += n;
    }
    // The length field, filled last, counts the bytes after its first eight.
    put32(s, 8, static_cast<std::uint32_t>(s.size() - 8));
    return s;
}

// The first page holds PAGE bytes of the stream, each following page PAGE − 8 after its 8-byte
// header; e.g. 5000 bytes gives 1 + (904 + 4087) / 4088 = 2 pages.
std::size_t definition_pages(std::size_t stream) {
    if (stream <= PAGE) return 1;
    return 1 + (stream - PAGE + (PAGE - 8) - 1) / (PAGE - 8);
}

// Returns an empty string when no format is set, which build turns into a null property cell.
std::string format_properties(const TableSpec& t) {
    if (t.format_property.empty()) return {};
    auto chunk = [](std::uint16_t type, const std::string& data) {
        std::string c;
        add32(c, static_cast<std::uint32_t>(data.size() + 6));
        add16(c, type);
        return c + data;
    };
    // The blob is the "MR2" tag, a NUL, one name chunk listing "Format", then one property chunk
    // per MONEY column; each chunk length includes its six-byte chunk header.
    std::string blob = "MR2";
    blob.push_back('\0');
    std::string names;
    std::string fmt = utf16le("Format");
    add16(names, static_cast<std::uint32_t>(fmt.size()));
    names += fmt;
    blob += chunk(0x80, names);
    std::string value = utf16le(t.format_property);
    for (const auto& c : t.columns) {
        if (c.type != MONEY) continue;
        std::string n = utf16le(c.name);
        std::string data;
        add32(data, static_cast<std::uint32_t>(6 + n.size()));
        add16(data, static_cast<std::uint32_t>(n.size()));
        data += n;
        add16(data, static_cast<std::uint32_t>(8 + value.size()));
        data.push_back('\0');
        data.push_back(10);
        add16(data, 0);
        add16(data, static_cast<std::uint32_t>(value.size()));
        data += value;
        blob += chunk(0x01, data);
    }
    return blob;
}

}  // namespace

// Code points past U+FFFF become surrogate pairs; e.g. U+1F600 leaves 0xF600, giving 0xD83D and
// 0xDE00.
std::string utf16le(const std::string& utf8) {
    std::string out;
    for (char32_t cp : code_points(utf8)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            add16(out, 0xD800 + (cp >> 10));
            add16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            add16(out, cp);
        }
    }
    return out;
}

// Page order: the fixture header page, a blank page 1, the catalogue definition on page 2, each
// table's definition pages, then data and long-value pages, and map pages last.
std::string Jet4Writer::build() const {
    Builder b;
    {
        std::ifstream in(fixture("access/jet4_header_page.bin"), std::ios::binary);
        std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An unreadable or short fixture yields fewer than PAGE bytes and stops the build.
        if (header.size() != PAGE)
            throw std::runtime_error("tests/fixtures/access/jet4_header_page.bin is missing");
        b.pages.push_back(header);
    }
    b.alloc();  // page 1: usage maps go on later pages
    b.alloc();  // page 2: the catalogue's definition

    TableSpec catalogue{"MSysObjects",
                        {{"Id", LONG}, {"Name", TEXT, 510}, {"Type", INT}, {"Flags", LONG}, {"LvProp", OLE}},
                        {},
                        false,
                        false,
                        {}};
    const Layout cat_layout = layout_of(catalogue);

    struct Placed {
        Layout layout;
        std::uint32_t first_page = 0;
        std::size_t stream_pages = 0;
        std::vector<std::uint32_t> data_pages;
    };
    // Definition pages are reserved before any rows are packed because each data page records its
    // owner's first definition page.
    std::vector<Placed> placed(tables_.size());
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        placed[i].layout = layout_of(tables_[i]);
        // Sizing runs on a throwaway definition with zero rows and a zero usage pointer; the final
        // one differs only in those fixed-width values.
        placed[i].stream_pages =
            definition_pages(definition(tables_[i], placed[i].layout, 0, 0, false).size());
        placed[i].first_page = b.alloc();
        for (std::size_t k = 1; k < placed[i].stream_pages; ++k) b.alloc();
    }
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        std::vector<std::string> rows;
        rows.reserve(tables_[i].rows.size());
        for (const auto& row : tables_[i].rows)
            rows.push_back(b.encode_row(tables_[i], placed[i].layout, row));
        placed[i].data_pages = b.pack(placed[i].first_page, rows);
    }
    // The catalogue lists itself first with Id 2, the page its definition occupies.
    catalogue.rows.push_back(
        {std::int64_t{2}, std::string("MSysObjects"), std::int64_t{1}, std::int64_t{-2147483648LL}, Cell{}});
    for (std::size_t i = 0; i < tables_.size(); ++i) {
        std::string props = format_properties(tables_[i]);
        // A table's catalogue Id is its first definition page, and its format properties, if any,
        // go in the OLE column as a long value.
        catalogue.rows.push_back({std::int64_t{placed[i].first_page}, tables_[i].name, std::int64_t{1},
                                  std::int64_t{0}, props.empty() ? Cell{} : Cell{props}});
    }
    std::vector<std::string> cat_rows;
    for (const auto& row : catalogue.rows) cat_rows.push_back(b.encode_row(catalogue, cat_layout, row));
    // The catalogue's data pages are owned by page 2, its fixed definition page.
    std::vector<std::uint32_t> cat_pages = b.pack(2, cat_rows);

    // Usage maps (type 0: first page, then one bit per page from there), as records on map pages.
    auto usage_map = [](const std::vector<std::uint32_t>& used) {
        // E.g. pages {5, 6, 9}: byte 0, then 5 as four bytes, then one bitmap byte 0x13 with bits
        // 0, 1 and 4 set; `used` must be non-empty and ascending.
        std::string m(1, '\0');
        std::uint32_t first = used.front();
        add32(m, first);
        std::string bits((used.back() - first) / 8 + 1, '\0');
        for (std::uint32_t p : used)
            bits[(p - first) / 8] = static_cast<char>(bits[(p - first) / 8] | (1 << ((p - first) % 8)));
        return m + bits;
    };
    std::vector<std::string> maps;
    maps.push_back(usage_map(cat_pages));
    for (const auto& p : placed) maps.push_back(usage_map(p.data_pages));
    std::vector<std::uint32_t> map_ptrs;
    {
        std::uint32_t page = 0;
        std::size_t index = 0, end = 0;
        for (const auto& m : maps) {
            // A new map page starts when none exists, 255 records are on it, or the record plus
            // its offset slot would overlap the offset table.
            if (page == 0 || index == 255 || m.size() + 2 * (index + 1) + DATA_HEADER > end) {
                page = b.alloc();
                std::string& pg = b.pages[page];
                pg[0] = 1;
                pg[1] = 1;
                index = 0;
                end = PAGE;
            }
            std::string& pg = b.pages[page];
            std::size_t start = end - m.size();
            std::memcpy(&pg[start], m.data(), m.size());
            put16(pg, DATA_HEADER + 2 * index, static_cast<std::uint32_t>(start));
            put16(pg, 12, static_cast<std::uint32_t>(index + 1));
            // map_ptrs[0] is the catalogue's map, and map_ptrs[i + 1] belongs to table i, matching
            // the order of `maps`.
            map_ptrs.push_back((page << 8) | static_cast<std::uint32_t>(index));
            end = start;
            ++index;
        }
    }

    // Definitions are written last because they need the final row counts and usage map pointers.
    auto place_definition = [&](std::uint32_t first, std::size_t count, const std::string& stream) {
        std::vector<std::uint32_t> pages_used;
        for (std::size_t k = 0; k < count; ++k) pages_used.push_back(first + static_cast<std::uint32_t>(k));
        std::string& pg0 = b.pages[first];
        // The first page takes the stream's opening bytes, its own page header included.
        std::memcpy(&pg0[0], stream.data(), std::min(stream.size(), PAGE));
        std::size_t at = PAGE;
        for (std::size_t k = 1; k < count; ++k) {
            // Each page links to its successor through the four bytes at offset 4, overwriting
            // that part of the stream on the first page.
            put32(b.pages[pages_used[k - 1]], 4, pages_used[k]);
            std::string& pg = b.pages[pages_used[k]];
            pg[0] = 2;
            pg[1] = 1;
            pg[2] = 'V';
            pg[3] = 'C';
            std::size_t n = std::min(stream.size() - at, PAGE - 8);
            std::memcpy(&pg[8], stream.data() + at, n);
            at += n;
        }
    };
    // The catalogue definition is given exactly one page.
    place_definition(2, 1, definition(catalogue, cat_layout, catalogue.rows.size(), map_ptrs[0], true));
    for (std::size_t i = 0; i < tables_.size(); ++i)
        place_definition(
            placed[i].first_page, placed[i].stream_pages,
            definition(tables_[i], placed[i].layout, tables_[i].rows.size(), map_ptrs[i + 1], false));

    std::string out;
    out.reserve(b.pages.size() * PAGE);
    for (const auto& p : b.pages) out += p;
    return out;
}

// The whole image is built in memory before writing; failing to open the file or to write it
// throws.
void Jet4Writer::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    std::string bytes = build();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testsupport::jet
