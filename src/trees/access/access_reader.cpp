// trees/access/access_reader.cpp — header, pages, table definitions, the catalogue and rows.
//
// Layout reminders (little-endian throughout):
//   data page      01 01, free space 16, owner 32, [Jet 4: 4 unknown], record count 16, offsets 16 each
//   definition     02 01, version 16, continuation page 32, then the fields read in parse_definition
//   record offset  0x8000 deleted, 0x4000 overflow (a 4-byte record pointer), low 12 bits the offset
//   record pointer page number in the upper 24 bits, record index in the low 8
#include "trees/access/access_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "trees/access/jet_bytes.h"

namespace access_reader {

using detail::Damaged;
using detail::span;
using detail::u16;
using detail::u32;
using detail::u64;
using detail::u8;

namespace {

// The low 12 bits of a record-offset slot give the record's byte offset within its page; the two
// flag bits above them are masked off. For example, slot 0x4F20 has the overflow bit set and
// offset 0x4F20 & 0x0FFF = 0xF20 (3872).
constexpr std::uint16_t OFFSET_MASK = 0x0FFF;
// A deleted slot still carries a valid offset, and walk_rows uses it to bound the next record, so
// the flag is tested without discarding the offset.
constexpr std::uint16_t DELETED_FLAG = 0x8000;
constexpr std::uint16_t OVERFLOW_FLAG = 0x4000;
// Access allows 255 columns; a definition claiming far more is damaged.
constexpr std::size_t MAX_COLUMNS = 4096;
// Long values are at most 1 GiB by the format (30 bits of length).
constexpr std::uint32_t LONG_VALUE_LENGTH_MASK = 0x3FFFFFFF;

// The logger is created once, on the first call, as a function-local static, and every later call
// returns the same shared instance.
std::shared_ptr<spdlog::logger> log() {
    static auto logger = core::logger("access_reader");
    return logger;
}

// Requiring at least 8 bytes means the 8-byte page header is present, so the u32 at offset 4
// (owner or continuation page) and parse_definition's substr(8) stay in range for any page that
// passes.
bool is_page_of_type(std::string_view page, std::uint8_t type) {
    return page.size() >= 8 && static_cast<std::uint8_t>(page[0]) == type &&
           static_cast<std::uint8_t>(page[1]) == 0x01;
}

// Size in bytes of a fixed-length value of this type (0 when the column's own length is used).
std::size_t fixed_size(ColumnType t) {
    // Types not listed (text, binary, boolean, memo, OLE and unknown codes) return 0; read_row
    // then uses the column's declared length, and var_value's default branch yields an empty
    // string.
    switch (t) {
        case ColumnType::BYTE:
            return 1;
        case ColumnType::INT:
            return 2;
        case ColumnType::LONG:
        case ColumnType::FLOAT:
        case ColumnType::COMPLEX:
            return 4;
        case ColumnType::MONEY:
        case ColumnType::DOUBLE:
        case ColumnType::DATETIME:
            return 8;
        case ColumnType::GUID:
            return 16;
        case ColumnType::NUMERIC:
            return 17;
        default:
            return 0;
    }
}

// Formats 16 bytes as uppercase hex in braces, grouped 8-4-4-4-12. Bytes 00 01 02 ... 0F become
// "{03020100-0504-0706-0809-0A0B0C0D0E0F}", because the first three groups are byte-reversed by
// `order`.
std::string guid_text(std::string_view b) {
    static const char* hex = "0123456789ABCDEF";
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
    // The first three groups are stored little-endian (the Windows GUID layout).
    const std::size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out = "{";
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes go before output bytes 4, 6, 8 and 10, which produces the 8-4-4-4-12 digit
        // grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[byte(order[i]) >> 4];
        out += hex[byte(order[i]) & 0xF];
    }
    out += '}';
    return out;
}

// The parsed form of one table definition. It is rebuilt on every call and never cached. `page` is
// the definition's page number, which is the key walk_rows uses to find the table's data pages in
// data_pages.
struct TableDef {
    std::uint32_t page = 0;
    std::vector<Column> columns;  // column order
    std::size_t var_count = 0;    // variable-length columns as the definition counts them
    // The definition's own row count. read_table uses it only as a capped reserve hint, and
    // count_rows ignores it and counts records.
    std::uint32_t row_count = 0;
};

// The result of reading a row's variable-length metadata. When ok is false, the offsets are
// unusable. The offsets are byte positions from the start of the row, so field k spans offsets[k]
// up to offsets[k + 1].
struct RowLayout {
    bool ok = false;
    std::vector<std::size_t> offsets;  // n + 1 values: start of each field, then the end
};

}  // namespace

// A linear search by exact, case-sensitive name that returns the first match. The pointer refers
// into `values` and stays valid only while this TableData is alive and unmodified.
const std::vector<Value>* TableData::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return &values[i];
    return nullptr;
}

// Holds the whole file in `bytes`. Every page and record is a string_view into it, so the buffer
// must not change after from_bytes. That function runs parse_header, index_pages and
// read_catalogue in that order, and each step relies on the fields the previous one set.
struct AccessDatabase::Impl {
    std::string name;
    std::string bytes;
    JetVersion version = JetVersion::JET4;
    // The raw 32-bit version word from the header, including codes the switch does not recognise.
    std::uint32_t version_code = 0;
    std::size_t page_size = 4096;
    // Rounded up, so a partial last page counts as a page.
    std::size_t page_count = 0;
    // For each definition page, its data pages in ascending page order, because index_pages scans
    // upward.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> data_pages;  // by owning definition
    std::vector<std::pair<std::string, std::uint32_t>> user_tables;            // catalogue order
    // Maps a name to its definition page. It holds the non-system tables plus the catalogue
    // itself, which user_tables leaves out.
    std::unordered_map<std::string, std::uint32_t> table_pages;                // user tables + catalogue
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>>
        formats;  // table → column → Format

    bool jet4() const { return version == JetVersion::JET4; }

    // The last page may be shorter than page_size. For example, a 10,000-byte Jet 4 file has 3
    // pages, and page 2 is bytes 8192 to 9999 (1808 bytes). Pages past the end throw Damaged
    // rather than returning an empty view.
    std::string_view page(std::uint32_t n) const {
        if (n >= page_count) throw Damaged("page " + std::to_string(n) + " is beyond the end of the file");
        std::size_t start = static_cast<std::size_t>(n) * page_size;
        return std::string_view(bytes).substr(start, std::min(page_size, bytes.size() - start));
    }

    std::string text(std::string_view b) const {
        return jet4() ? detail::decode_jet4_text(b) : detail::decode_jet3_text(b);
    }

    void parse_header();
    void index_pages();
    void read_catalogue();
    TableDef parse_definition(std::uint32_t page_no) const;
    std::uint32_t table_page(std::string_view table) const;
    std::string_view fetch_record(std::uint32_t pointer) const;
    std::string long_value(std::string_view field) const;
    RowLayout var_layout(std::string_view row, std::size_t bitmask_size, std::size_t table_var_count) const;
    RowLayout parse_var_layout(std::string_view row, std::size_t meta_end,
                               std::size_t row_len_for_jumps) const;
    Value fixed_value(const Column& c, std::string_view data) const;
    Value var_value(const Column& c, std::string_view data) const;
    bool read_row(const TableDef& def, std::string_view row, const std::vector<char>& wanted,
                  std::vector<Value>& out) const;
    void walk_rows(const TableDef& def, const std::vector<char>& wanted,
                   const std::function<bool(std::vector<Value>&)>& fn) const;
    // Public failures are reported as AccessError prefixed with the file name. Damaged is the
    // internal exception that the reading code catches and either downgrades or converts through
    // this function.
    [[noreturn]] void fail(const std::string& why) const {
        throw AccessError("Cannot read " + name + ": " + why);
    }
};

// ---------------------------------------------------------------- header and pages

void AccessDatabase::Impl::parse_header() {
    // Sets version, version_code, page_size and page_count. Every later step depends on page_size
    // and page_count.
    const std::string_view b(bytes);
    auto not_access = [&]() {
        throw AccessError("Failed to parse DB file header. Check it is a valid access database (" + name +
                          ")");
    };
    // The container signature is checked before the Jet prefix, so a wrapped, password-protected
    // file gets a specific message instead of the generic header failure.
    static const char cfb_magic[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (b.substr(0, 8) == std::string_view(cfb_magic, 8)) {
        // An Office container. Password-protected databases of newer versions are wrapped this way,
        // with the real file inside an "EncryptedPackage" stream.
        static const char enc[] = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0";
        // The stream name is UTF-16LE and is looked for anywhere in the file.
        if (b.find(std::string_view(enc, sizeof enc - 1)) != std::string_view::npos)
            throw AccessError("Cannot read " + name + ": it is encrypted (a password-protected database)");
        throw AccessError("Cannot read " + name + ": not an Access database");
    }
    // The file needs at least 0x20 bytes and must begin with the four-byte prefix.
    if (b.size() < 0x20 || b.substr(0, 4) != std::string_view("\x00\x01\x00\x00", 4)) not_access();
    // A NUL-terminated identifier starts at byte 4 and must be 1 to 60 bytes long (the NUL falls
    // between offsets 5 and 64). The version word is the four bytes right after that NUL.
    std::size_t nul = b.find('\0', 4);
    if (nul == std::string_view::npos || nul == 4 || nul > 64) not_access();
    try {
        // A read past the buffer surfaces as Damaged and is reported as a header failure rather
        // than as damage.
        version_code = u32(b, nul + 1);
    } catch (const Damaged&) {
        not_access();
    }
    switch (version_code) {
        case 0:
            version = JetVersion::JET3;
            page_size = 2048;
            break;
        case 1:       // Jet 4 (Access 2000-2003)
        case 2:       // ACE 12 (Access 2007)
        case 3:       // ACE 14 (Access 2010)
        case 5:       // ACE 16 (Access 2016)
        case 0x0103:  // ACE 14 as Access 2010 writes it
            version = JetVersion::JET4;
            page_size = 4096;
            break;
        // An unrecognised code is logged and read with Jet 3 layout and 2048-byte pages instead of
        // failing outright.
        default:
            log()->error("[access_reader] {}: unknown version code {:#x}; reading it as Jet 3", name,
                         version_code);
            version = JetVersion::JET3;
            page_size = 2048;
    }
    // Ceiling division. For example, 10,000 bytes at 4096 per page gives (10000 + 4095) / 4096 = 3
    // pages, and the warning below reports the 1808 trailing bytes.
    page_count = (bytes.size() + page_size - 1) / page_size;
    if (bytes.size() % page_size != 0)
        log()->error("[access_reader] {}: the file ends with a partial page ({} bytes)", name,
                     bytes.size() % page_size);
    // The catalogue definition is always read from page 2, so a file needs at least pages 0 to 2.
    if (page_count < 3) fail("the file is too short to hold a catalogue");
}

// Page 0 is the header, so the scan starts at page 1. walk_rows reaches data pages only through
// this map, so a data page whose owner field is out of range or points at a non-definition page is
// never read as rows.
void AccessDatabase::Impl::index_pages() {
    // This is the owner field's offset in a data page header, after the type bytes and the 16-bit
    // free-space count.
    const std::size_t owner_at = 4;
    for (std::uint32_t p = 1; p < page_count; ++p) {
        std::string_view pg = page(p);
        if (!is_page_of_type(pg, 0x01)) continue;
        std::uint32_t owner = u32(pg, owner_at);
        // A page names a definition as its owner only if that page really is one.
        if (owner >= page_count || !is_page_of_type(page(owner), 0x02)) continue;
        data_pages[owner].push_back(p);
    }
}

// ---------------------------------------------------------------- table definitions

TableDef AccessDatabase::Impl::parse_definition(std::uint32_t page_no) const {
    // Builds one contiguous byte stream from the definition and its continuation pages, then reads
    // the header counts, skips the index entries, and reads the column descriptors and then the
    // column names.
    std::string_view first = page(page_no);
    if (!is_page_of_type(first, 0x02))
        throw Damaged("page " + std::to_string(page_no) + " is not a table definition");
    // The definition and its continuation pages (each after its 8-byte header) form one stream.
    std::string stream(first);
    // The visited set catches a continuation loop. The size check caps the chain at page_count
    // pages even without a loop.
    std::unordered_set<std::uint32_t> visited{page_no};
    std::uint32_t next = u32(first, 4);
    while (next != 0) {
        if (!visited.insert(next).second) throw Damaged("the definition's continuation pages form a loop");
        if (visited.size() > page_count) throw Damaged("too many continuation pages");
        std::string_view pg = page(next);
        if (!is_page_of_type(pg, 0x02)) throw Damaged("a continuation page is not a table definition");
        // The first page is kept whole, so every offset below counts from the start of the first
        // page. Continuation pages contribute only the bytes after their 8-byte header.
        stream.append(pg.substr(8));
        next = u32(pg, 4);
    }
    const std::string_view s(stream);
    const bool j4 = jet4();
    TableDef def;
    def.page = page_no;
    // Header field offsets depend on the version; j4 picks the Jet 4 position and otherwise the
    // Jet 3 one.
    def.row_count = u32(s, j4 ? 16 : 12);
    def.var_count = u16(s, j4 ? 43 : 23);
    std::size_t num_cols = u16(s, j4 ? 45 : 25);
    // Each of these index entries occupies 12 bytes (Jet 4) or 8 bytes (Jet 3) and is skipped
    // before the column descriptors.
    std::size_t num_real_idx = u32(s, j4 ? 51 : 31);
    std::size_t pos = j4 ? 63 : 43;
    const std::size_t real_idx_size = j4 ? 12 : 8;
    const std::size_t col_size = j4 ? 25 : 18;
    if (num_cols > MAX_COLUMNS) throw Damaged("the definition claims too many columns");
    // Bounding the count by the division first keeps num_real_idx * real_idx_size from overflowing
    // in the addition below.
    if (num_real_idx > s.size() / real_idx_size) throw Damaged("the definition claims too many indexes");
    pos += num_real_idx * real_idx_size;
    // The check is written as a division so that num_cols * col_size cannot overflow. The
    // descriptors must fit entirely within the stream.
    if (pos > s.size() || (s.size() - pos) / col_size < num_cols)
        throw Damaged("the column definitions are cut off");
    def.columns.resize(num_cols);
    for (std::size_t i = 0; i < num_cols; ++i) {
        // Each descriptor is col_size bytes (25 for Jet 4, 18 for Jet 3), and its fields sit at
        // version-specific offsets.
        std::string_view cd = span(s, pos + i * col_size, col_size);
        Column& c = def.columns[i];
        c.type_code = u8(cd, 0);
        c.type = static_cast<ColumnType>(c.type_code);
        if (j4) {
            c.id = u16(cd, 5);
            c.var_index = u16(cd, 7);
            c.column_index = u16(cd, 9);
            // Precision and scale are read only for NUMERIC. For other types they keep Column's
            // defaults.
            if (c.type == ColumnType::NUMERIC) {
                c.precision = u8(cd, 11);
                c.scale = u8(cd, 12);
            }
            c.flags = u16(cd, 15);
            c.fixed_offset = u16(cd, 21);
            c.length = u16(cd, 23);
        } else {
            c.id = u16(cd, 1);
            c.var_index = u16(cd, 3);
            c.column_index = u16(cd, 5);
            if (c.type == ColumnType::NUMERIC) {
                c.precision = u8(cd, 7);
                c.scale = u8(cd, 8);
            }
            c.flags = u8(cd, 13);
            c.fixed_offset = u16(cd, 14);
            c.length = u16(cd, 16);
        }
        // Bit 0 of the flags marks a fixed-length column. All other columns are found through the
        // row's variable-length offsets via var_index.
        c.fixed = (c.flags & 0x01) != 0;
    }
    pos += num_cols * col_size;
    for (std::size_t i = 0; i < num_cols; ++i) {
        // Names follow the descriptors in the same order. Each is prefixed by its byte length, 2
        // bytes for Jet 4 and 1 byte for Jet 3, and is decoded with the version's text decoding.
        std::size_t len = j4 ? u16(s, pos) : u8(s, pos);
        pos += j4 ? 2 : 1;
        def.columns[i].name = text(span(s, pos, len));
        pos += len;
    }
    // Column order: by column index relative to the smallest; by column id when indexes repeat.
    std::stable_sort(def.columns.begin(), def.columns.end(),
                     [](const Column& a, const Column& b) { return a.column_index < b.column_index; });
    for (std::size_t i = 1; i < def.columns.size(); ++i) {
        if (def.columns[i].column_index == def.columns[i - 1].column_index) {
            std::stable_sort(def.columns.begin(), def.columns.end(),
                             [](const Column& a, const Column& b) { return a.id < b.id; });
            break;
        }
    }
    return def;
}

// This is an exact, case-sensitive lookup. A miss is logged and thrown as TableNotFound, which is
// distinct from AccessError for damage.
std::uint32_t AccessDatabase::Impl::table_page(std::string_view table) const {
    auto it = table_pages.find(std::string(table));
    if (it != table_pages.end()) return it->second;
    log()->error("[access_reader] {}: no table named {}", name, table);
    throw TableNotFound("No table named " + std::string(table) + " in " + name);
}

// ---------------------------------------------------------------- records and long values

std::string_view AccessDatabase::Impl::fetch_record(std::uint32_t pointer) const {
    // The pointer holds the page in its upper 24 bits and the record index in its low 8. For
    // example, 0x00001203 names page 0x12 (18), record 3.
    std::uint32_t page_no = pointer >> 8;
    std::size_t index = pointer & 0xFF;
    std::string_view pg = page(page_no);
    if (!is_page_of_type(pg, 0x01)) throw Damaged("a record pointer names a page that is not a data page");
    const std::size_t count_at = jet4() ? 12 : 8;
    std::size_t count = u16(pg, count_at);
    if (index >= count) throw Damaged("a record pointer names a record the page does not have");
    // Records are packed downward from the page end. A record starts at its own slot and ends
    // where the previous slot's record starts, and record 0 ends at the page end. For example,
    // slots 0x0F00 then 0x0E80 on a 4096-byte page give 0xF00 to 0x1000 and 0xE80 to 0xF00.
    std::size_t start = u16(pg, count_at + 2 + 2 * index) & OFFSET_MASK;
    std::size_t end = index == 0 ? pg.size() : (u16(pg, count_at + 2 * index) & OFFSET_MASK);
    if (start >= end || end > pg.size()) throw Damaged("a record's bounds are outside its page");
    return pg.substr(start, end - start);
}

// The field begins with a 32-bit word holding the length in its low 30 bits and the storage kind
// in its top two bits, followed by a 32-bit record pointer. Inline data begins at byte 12.
std::string AccessDatabase::Impl::long_value(std::string_view field) const {
    std::uint32_t word = u32(field, 0);
    std::uint32_t pointer = u32(field, 4);
    std::size_t length = word & LONG_VALUE_LENGTH_MASK;
    // For bit 31 (inline), the length is clamped to the bytes the field actually carries after its
    // 12-byte header.
    if (word & 0x80000000u) {
        std::size_t avail = field.size() >= 12 ? field.size() - 12 : 0;
        return std::string(field.substr(std::min<std::size_t>(12, field.size()), std::min(length, avail)));
    }
    // For bit 30, the whole value is one record, cut to the stated length.
    if (word & 0x40000000u) {
        std::string_view rec = fetch_record(pointer);
        return std::string(rec.substr(0, std::min(length, rec.size())));
    }
    // A chain: each record starts with the pointer of the next (0 ends it), its data follows.
    std::string out;
    // The reservation is capped at the file size, so a damaged length near 1 GiB does not trigger
    // a large allocation.
    out.reserve(std::min(length, bytes.size()));
    std::unordered_set<std::uint32_t> visited;
    while (pointer != 0) {
        if (!visited.insert(pointer).second) throw Damaged("a long value's chain loops");
        // There are at most 256 record indexes per page, so more distinct pointers than page_count
        // * 256 cannot belong to a real chain.
        if (visited.size() > page_count * 256) throw Damaged("a long value's chain is too long");
        std::string_view rec = fetch_record(pointer);
        std::uint32_t next = u32(rec, 0);
        out.append(rec.substr(4));
        // The walk stops once enough bytes are collected even if the next pointer is non-zero, and
        // the resize below trims the surplus from the last record.
        if (out.size() >= length) break;
        pointer = next;
    }
    if (out.size() > length) out.resize(length);
    return out;
}

// ---------------------------------------------------------------- rows

// Reads the variable-length metadata whose last byte is just before `meta_end` (the null mask).
RowLayout AccessDatabase::Impl::parse_var_layout(std::string_view row, std::size_t meta_end,
                                                 std::size_t row_len) const {
    // For Jet 4, the low byte of the 16-bit word just before meta_end is the field count. The
    // count + 1 offsets follow downward, 2 bytes each, starting 4 bytes before meta_end. For
    // example, meta_end 50 with count 2 reads offsets at 46, 44 and 42 and needs 8 bytes.
    RowLayout out;
    if (jet4()) {
        if (meta_end < 2) return out;
        std::size_t count = u16(row, meta_end - 2) & 0xFF;
        std::size_t need = 2 + 2 * (count + 1);
        if (meta_end < need) return out;
        out.offsets.resize(count + 1);
        for (std::size_t i = 0; i <= count; ++i) out.offsets[i] = u16(row, meta_end - 4 - 2 * i);
    } else {
        if (meta_end < 1) return out;
        std::size_t count = u8(row, meta_end - 1);
        // Jet 3 offsets are single bytes, so there is one jump byte for each 256-byte boundary the
        // row crosses. For example, a 600-byte row has (600 - 1) / 256 = 2 jump bytes.
        std::size_t jumps = row_len > 0 ? (row_len - 1) / 256 : 0;
        std::size_t need = 1 + jumps + count + 1;
        if (meta_end < need) return out;
        std::vector<std::size_t> jump(jumps);
        for (std::size_t j = 0; j < jumps; ++j) jump[j] = u8(row, meta_end - 2 - j);
        out.offsets.resize(count + 1);
        for (std::size_t i = 0; i <= count; ++i) {
            // Each jump byte names a field index, and every jump at or below field i adds 256. For
            // example, with jumps {2}, field 3's stored byte 0x10 becomes 0x110 (272).
            std::size_t off = u8(row, meta_end - 2 - jumps - i);
            for (std::size_t j : jump)
                if (j <= i) off += 256;
            out.offsets[i] = off;
        }
    }
    out.ok = true;
    return out;
}

RowLayout AccessDatabase::Impl::var_layout(std::string_view row, std::size_t bitmask_size,
                                           std::size_t table_var_count) const {
    // The metadata ends where the trailing null mask begins.
    const std::size_t meta_end = row.size() - bitmask_size;
    RowLayout first = parse_var_layout(row, meta_end, row.size());
    // The sentinel ensures a failed parse can never equal a real count, so the repair search runs.
    std::size_t parsed = first.ok ? first.offsets.size() - 1 : std::numeric_limits<std::size_t>::max();
    if (parsed == table_var_count) return first;
    // Some rows carry a stray byte (or a few) between the metadata and the null mask. Look in the
    // ten bytes before the mask for the table's field count and re-read from there; keep the repair
    // only when the count then matches.
    for (std::size_t k = 1; k < 10 && k < meta_end; ++k) {
        std::size_t end = meta_end - k;
        // A candidate end is tried only if the byte or word before it equals the table's
        // variable-column count, exactly as the count would appear in valid metadata.
        bool match = jet4() ? (end >= 2 && u16(row, end - 2) == table_var_count)
                            : (end >= 1 && u8(row, end - 1) == table_var_count);
        if (!match) continue;
        RowLayout again = parse_var_layout(row, end, row.size());
        if (again.ok && again.offsets.size() - 1 == table_var_count) return again;
    }
    // No repair found: rows written before a column was added legitimately carry fewer fields.
    return first;
}

// Values are read little-endian. Integer types are sign-extended except BYTE, so FF FF as INT
// gives -1 while FF as BYTE gives 255.
Value AccessDatabase::Impl::fixed_value(const Column& c, std::string_view d) const {
    switch (c.type) {
        case ColumnType::BYTE:
            return static_cast<std::int64_t>(u8(d, 0));  // Access bytes are unsigned (0-255)
        case ColumnType::INT:
            return static_cast<std::int64_t>(static_cast<std::int16_t>(u16(d, 0)));
        case ColumnType::LONG:
        case ColumnType::COMPLEX:
            return static_cast<std::int64_t>(static_cast<std::int32_t>(u32(d, 0)));
        case ColumnType::MONEY:
            // MONEY keeps the raw 64-bit integer unscaled, together with the column's Format text
            // (filled in only when the columns came from columns()).
            return Money{static_cast<std::int64_t>(u64(d, 0)), c.format};
        case ColumnType::FLOAT: {
            std::uint32_t raw = u32(d, 0);
            float f;
            // memcpy reinterprets the assembled bits as a float without a type-punning cast.
            std::memcpy(&f, &raw, 4);
            return f;
        }
        case ColumnType::DOUBLE:
        case ColumnType::DATETIME: {
            std::uint64_t raw = u64(d, 0);
            double v;
            std::memcpy(&v, &raw, 8);
            // A date keeps the stored double unchanged and is only tagged as DateTime.
            if (c.type == ColumnType::DATETIME) return DateTime{v};
            return v;
        }
        case ColumnType::GUID:
            return guid_text(span(d, 0, 16));
        case ColumnType::NUMERIC:
            // Only exactly 17 bytes are decoded as a number. Any other size is returned as raw
            // bytes.
            if (d.size() != 17) return Binary{std::string(d)};
            return detail::numeric_text(d, c.scale);
        case ColumnType::TEXT:
            return text(d);
        case ColumnType::BINARY:
            return Binary{std::string(d)};
        default:
            // An unrecognised type yields an empty string, not none, so it is distinguishable from
            // a null field.
            return std::string();
    }
}

// Decodes a field found through the variable-length offsets. TEXT and the fixed-size types are
// read from the field bytes, while MEMO and OLE hold a long-value header that is resolved through
// long_value.
Value AccessDatabase::Impl::var_value(const Column& c, std::string_view d) const {
    switch (c.type) {
        case ColumnType::TEXT:
            return text(d);
        case ColumnType::MEMO:
        case ColumnType::OLE:
            try {
                std::string raw = long_value(d);
                // An empty long value becomes none rather than empty text.
                if (raw.empty()) return std::monostate{};
                if (c.type == ColumnType::OLE) return Binary{std::move(raw)};
                return text(raw);
            } catch (const Damaged& e) {
                log()->error(
                    "[access_reader] {}: a long value of column {} cannot be read ({}); reading it as none",
                    name, c.name, e.what());
                return std::monostate{};
            }
        case ColumnType::BINARY:
            return Binary{std::string(d)};
        case ColumnType::NUMERIC:
            if (d.size() != 17) return Binary{std::string(d)};
            return detail::numeric_text(d, c.scale);
        default: {
            // Fixed-size types stored in the variable area are read from the field's first bytes
            // when enough are present. Otherwise they yield an empty string.
            std::size_t need = fixed_size(c.type);
            if (need != 0 && d.size() >= need) return fixed_value(c, d.substr(0, need));
            return std::string();
        }
    }
}

// Fills `out` with one value per definition column, and unwanted or absent fields stay none. It
// returns false only when the row cannot hold its null mask. Every other defect leaves individual
// fields none and still returns true.
bool AccessDatabase::Impl::read_row(const TableDef& def, std::string_view row,
                                    const std::vector<char>& wanted, std::vector<Value>& out) const {
    const bool j4 = jet4();
    const std::size_t head = j4 ? 2 : 1;
    if (row.size() < head) return false;
    // The column count stored at the row start can be smaller than the table's count for rows
    // written before columns were added. present() treats every id at or beyond it as absent.
    const std::size_t row_cols = j4 ? u16(row, 0) : u8(row, 0);
    // One mask bit per stored column, rounded up to whole bytes. For example, 10 columns need 2
    // bytes. A count of 0 gives 0 bytes and the row is rejected.
    const std::size_t bm = (row_cols + 7) / 8;
    if (bm == 0 || bm >= row.size()) {
        log()->error("[access_reader] {}: a row of {} bytes cannot hold its null mask of {} bytes; skipped",
                     name, row.size(), bm);
        return false;
    }
    const std::string_view mask = row.substr(row.size() - bm);
    auto present = [&](std::size_t id) {
        if (id >= row_cols) return false;
        // Column id 10, for example, is bit 2 of mask byte 1.
        return ((static_cast<std::uint8_t>(mask[id / 8]) >> (id % 8)) & 1) != 0;
    };
    const std::size_t data_end = row.size() - bm;
    out.assign(def.columns.size(), std::monostate{});
    bool any_var_wanted = false;
    for (std::size_t i = 0; i < def.columns.size(); ++i) {
        const Column& c = def.columns[i];
        if (!wanted[i]) continue;
        if (!c.fixed) {
            any_var_wanted = true;
            continue;
        }
        // A boolean has no stored bytes: its value is its mask bit.
        if (c.type == ColumnType::BOOLEAN) {
            out[i] = present(c.id);
            continue;
        }
        if (!present(c.id)) continue;
        std::size_t size = fixed_size(c.type);
        if (size == 0) size = c.length;
        // Fixed offsets count from just after the column-count header (2 bytes for Jet 4, 1 for
        // Jet 3).
        std::size_t start = head + c.fixed_offset;
        // A fixed field that would run into the null mask or past the row is left as none.
        if (start > data_end || data_end - start < size) continue;
        try {
            out[i] = fixed_value(c, row.substr(start, size));
        } catch (const Damaged&) {
        }
    }
    // This skips the metadata parse entirely when no variable column is wanted. count_rows relies
    // on this, since it wants nothing.
    if (def.var_count == 0 || !any_var_wanted) return true;
    RowLayout layout;
    try {
        layout = var_layout(row, bm, def.var_count);
    } catch (const Damaged&) {
        layout.ok = false;
    }
    if (!layout.ok) {
        log()->error(
            "[access_reader] {}: a row's variable-length metadata cannot be read; its text columns are empty",
            name);
        return true;
    }
    // The row may carry fewer fields than the definition's var_count. Columns whose var_index
    // falls past n stay none.
    const std::size_t n = layout.offsets.size() - 1;
    for (std::size_t i = 0; i < def.columns.size(); ++i) {
        const Column& c = def.columns[i];
        if (!wanted[i] || c.fixed) continue;
        if (c.type == ColumnType::BOOLEAN) {
            out[i] = present(c.id);
            continue;
        }
        if (c.var_index >= n || !present(c.id)) continue;
        std::size_t start = layout.offsets[c.var_index];
        std::size_t end = layout.offsets[c.var_index + 1];
        if (start > end || end > data_end) continue;
        // A present field of zero length is empty text, which is kept distinct from a null (none)
        // field.
        if (start == end) {
            out[i] = std::string();
            continue;
        }
        try {
            out[i] = var_value(c, row.substr(start, end - start));
        } catch (const Damaged&) {
        }
    }
    return true;
}

// Visits the table's data pages in ascending order and each page's slots in order, calling fn once
// for each row read_row accepts. fn returning false stops the whole walk. row_values is reused
// across rows, so fn must move or copy what it keeps before returning.
void AccessDatabase::Impl::walk_rows(const TableDef& def, const std::vector<char>& wanted,
                                     const std::function<bool(std::vector<Value>&)>& fn) const {
    auto it = data_pages.find(def.page);
    if (it == data_pages.end()) return;
    const std::size_t count_at = jet4() ? 12 : 8;
    std::vector<Value> row_values;
    for (std::uint32_t p : it->second) {
        std::string_view pg = page(p);
        std::size_t count;
        try {
            count = u16(pg, count_at);
        } catch (const Damaged&) {
            continue;
        }
        // The count is clamped to the number of 2-byte slots that fit after the count word, so a
        // damaged count cannot drive reads past the page.
        std::size_t fits = pg.size() > count_at + 2 ? (pg.size() - count_at - 2) / 2 : 0;
        if (count > fits) {
            log()->error("[access_reader] {}: page {} claims {} records; reading {}", name, p, count, fits);
            count = fits;
        }
        // A record ends where the previous slot's record begins, and the first one ends at the
        // page end. Every slot, deleted and overflow ones included, moves `last` to its own start.
        std::size_t last = pg.size();
        for (std::size_t r = 0; r < count; ++r) {
            std::uint16_t raw = u16(pg, count_at + 2 + 2 * r);
            std::size_t start = raw & OFFSET_MASK;
            std::string_view row;
            try {
                if (raw & DELETED_FLAG) {
                    last = start;
                    continue;
                }
                if (raw & OVERFLOW_FLAG) {
                    last = start;
                    // An overflow slot holds only a 4-byte record pointer at its offset. The row
                    // itself lives in the record that pointer names, possibly on another page.
                    row = fetch_record(u32(pg, start));
                } else {
                    std::size_t end = last;
                    last = start;
                    if (start >= end || end > pg.size()) {
                        log()->error("[access_reader] {}: a record on page {} has impossible bounds; skipped",
                                     name, p);
                        continue;
                    }
                    row = pg.substr(start, end - start);
                }
            } catch (const Damaged& e) {
                log()->error("[access_reader] {}: a record on page {} cannot be found ({}); skipped", name, p,
                             e.what());
                continue;
            }
            bool ok = false;
            try {
                ok = read_row(def, row, wanted, row_values);
            } catch (const Damaged& e) {
                log()->error("[access_reader] {}: a row on page {} is damaged ({}); skipped", name, p,
                             e.what());
            }
            // Rows that read_row rejects or that throw are skipped without reaching fn.
            if (ok && !fn(row_values)) return;
        }
    }
}

// ---------------------------------------------------------------- catalogue and properties

namespace {

// The "LvProp" blob: 4 magic bytes, then chunks of length 32, type 16 and data. Chunk 0x80 lists
// property names; chunks 0 and 1 give one object's (the table's or a column's) properties.
void parse_properties(std::string_view blob, bool j4, std::unordered_map<std::string, std::string>& formats) {
    auto name_text = [&](std::string_view b) {
        return j4 ? detail::decode_jet4_text(b) : detail::decode_jet3_text(b);
    };
    std::vector<std::string> names;
    std::size_t pos = 4;
    // Each chunk's length includes its 6-byte header. The first chunk whose length is too small or
    // runs past the blob ends the parse, keeping any formats already stored.
    while (pos + 6 <= blob.size()) {
        std::size_t chunk_len = u32(blob, pos);
        std::uint16_t type = u16(blob, pos + 4);
        if (chunk_len < 6 || chunk_len > blob.size() - pos) break;
        std::string_view data = blob.substr(pos + 6, chunk_len - 6);
        pos += chunk_len;
        // The 0x80 chunk lists property names, each with a 2-byte length prefix. Entries in later
        // chunks refer to these names by their position in this list.
        if (type == 0x80) {
            std::size_t p = 0;
            while (p + 2 <= data.size()) {
                std::size_t len = u16(data, p);
                names.push_back(name_text(span(data, p + 2, len)));
                p += 2 + len;
            }
        } else if (type == 0x00 || type == 0x01) {
            std::size_t header_len = u32(data, 0);
            std::size_t name_len = u16(data, 4);
            std::string object = name_text(span(data, 6, name_len));
            std::size_t p = 6 + name_len;
            // Entries start at the object block's declared header length when that is plausible,
            // meaning at least the name's end and within the chunk. Otherwise they start right
            // after the object name.
            if (header_len >= p && header_len <= data.size()) p = header_len;
            while (p + 8 <= data.size()) {
                std::size_t entry_len = u16(data, p);
                std::uint8_t value_type = u8(data, p + 3);
                std::size_t name_index = u16(data, p + 4);
                std::size_t value_len = u16(data, p + 6);
                if (entry_len < 8 || entry_len > data.size() - p) break;
                // Only a property named "Format" with value type 10, inside a type 0x01 chunk, is
                // kept, under the object's name. The value is clamped to its entry.
                if (name_index < names.size() && names[name_index] == "Format" && value_type == 10 &&
                    type == 0x01)
                    formats[object] = name_text(span(data, p + 8, std::min(value_len, entry_len - 8)));
                p += entry_len;
            }
        }
    }
}

}  // namespace

// Reads the catalogue definition from page 2, walks its rows to collect table names, definition
// pages and property blobs, and then parses each blob's Format properties into `formats`.
void AccessDatabase::Impl::read_catalogue() {
    TableDef cat;
    try {
        // When page 2 is not a definition, up to 64 pages are sampled to decide between an
        // encrypted file and a damaged one. Either way this fails.
        if (!is_page_of_type(page(2), 0x02)) {
            // Encrypted pages look like noise: count the pages that start like a Jet page.
            std::size_t looked = 0, plausible = 0;
            for (std::uint32_t p = 1; p < page_count && looked < 64; ++p, ++looked) {
                std::string_view pg = page(p);
                auto t = static_cast<std::uint8_t>(pg[0]);
                bool zero = pg.find_first_not_of('\0') == std::string_view::npos;
                // A page counts as plausible if it is all zeros, or if it has a type byte of 5 or
                // less followed by 0x01.
                if (zero || (t <= 0x05 && pg.size() > 1 && static_cast<std::uint8_t>(pg[1]) == 0x01))
                    ++plausible;
            }
            // Fewer than half plausible means encrypted. For example, 20 plausible out of 64
            // sampled gives 40 < 64.
            if (plausible * 2 < looked)
                fail("it is encrypted (its pages cannot be read without the password)");
            fail("its catalogue (page 2) is not a table definition: the file is damaged");
        }
        cat = parse_definition(2);
    } catch (const Damaged& e) {
        fail(std::string("its catalogue cannot be read: ") + e.what());
    }
    // `at` maps each wanted name to its catalogue column, or -1 if missing. Id, Name and Type are
    // required, while Flags and LvProp are optional, and only these columns are decoded.
    std::vector<std::string> want_names = {"Id", "Name", "Type", "Flags", "LvProp"};
    std::vector<int> at(want_names.size(), -1);
    std::vector<char> wanted(cat.columns.size(), 0);
    for (std::size_t i = 0; i < cat.columns.size(); ++i)
        for (std::size_t k = 0; k < want_names.size(); ++k)
            if (cat.columns[i].name == want_names[k]) {
                at[k] = static_cast<int>(i);
                wanted[i] = 1;
            }
    if (at[0] < 0 || at[1] < 0 || at[2] < 0) fail("its catalogue lacks the Id, Name or Type column");
    std::string catalogue_name = "MSysObjects";
    auto as_int = [](const Value& v) -> std::optional<std::int64_t> {
        if (auto p = std::get_if<std::int64_t>(&v)) return *p;
        return std::nullopt;
    };
    std::vector<std::pair<std::string, std::string>> props;  // table name → blob
    walk_rows(cat, wanted, [&](std::vector<Value>& row) {
        auto id = as_int(row[static_cast<std::size_t>(at[0])]);
        auto type = as_int(row[static_cast<std::size_t>(at[2])]);
        const auto* nm = std::get_if<std::string>(&row[static_cast<std::size_t>(at[1])]);
        // Only rows of type 1 are considered. Rows missing an id, type or text name are skipped.
        if (!id || !type || !nm || *type != 1) return true;
        // The low 24 bits of the Id give the table's definition page.
        std::uint32_t tpage = static_cast<std::uint32_t>(*id) & 0x00FFFFFF;
        // The row pointing at page 2 describes the catalogue itself, and its name replaces the
        // default.
        if (tpage == 2) catalogue_name = *nm;
        std::optional<std::int64_t> flags;
        if (at[3] >= 0) flags = as_int(row[static_cast<std::size_t>(at[3])]);
        // System objects carry the 0x80000000 or the 0x2 flag bit (newer versions add other bits
        // beside them, e.g. 0x0A for the navigation-pane tables, 0x80030000 for complex types).
        bool system = flags && (static_cast<std::uint32_t>(*flags) & 0x80000002u) != 0;
        if (tpage == 2 || !system) {
            // emplace keeps the first page when a name repeats.
            table_pages.emplace(*nm, tpage);
            if (tpage != 2) user_tables.emplace_back(*nm, tpage);
        }
        if (at[4] >= 0) {
            if (const auto* b = std::get_if<Binary>(&row[static_cast<std::size_t>(at[4])]))
                props.emplace_back(*nm, b->bytes);
        }
        return true;
    });
    // The catalogue is registered after the walk. emplace leaves it alone if the walk already
    // added it under that name.
    table_pages.emplace(catalogue_name, 2);
    for (const auto& [table, blob] : props) {
        try {
            // formats[table] creates the table's entry before parsing, so a blob that throws
            // partway keeps whatever formats it stored.
            parse_properties(blob, jet4(), formats[table]);
        } catch (const Damaged& e) {
            log()->error("[access_reader] {}: the column properties of {} cannot be read ({})", name, table,
                         e.what());
        }
    }
}

// ---------------------------------------------------------------- public interface

AccessDatabase::AccessDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here, where Impl is a complete type, which the
// unique_ptr member requires.
AccessDatabase::AccessDatabase(AccessDatabase&&) noexcept = default;
AccessDatabase& AccessDatabase::operator=(AccessDatabase&&) noexcept = default;
AccessDatabase::~AccessDatabase() = default;

// Throws AccessError if the path is not a regular file or cannot be opened. Otherwise the whole
// file is handed to from_bytes under its file name.
AccessDatabase AccessDatabase::open(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw AccessError("File " + path.string() + " not found");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AccessError("Cannot read " + path.string() + ": the file cannot be opened");
    // One read of the whole file (the size as the file system reports it, then whatever follows).
    std::string bytes;
    // If the size query fails, the buffer stays empty and the iterator append below reads the
    // entire file.
    auto size = std::filesystem::file_size(path, ec);
    if (!ec) {
        bytes.resize(static_cast<std::size_t>(size));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A short read trims the buffer to the bytes actually read.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    // The stream is still good only if the sized read was filled or skipped, so this picks up
    // bytes beyond the reported size.
    if (in) bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return from_bytes(std::move(bytes), path.filename().string());
}

// Each step fills the fields the next one needs: page_size and page_count from the header, then
// data_pages, which read_catalogue's row walk depends on.
AccessDatabase AccessDatabase::from_bytes(std::string bytes, const std::string& name) {
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->bytes = std::move(bytes);
    impl->parse_header();
    try {
        impl->index_pages();
    } catch (const Damaged& e) {
        impl->fail(e.what());
    }
    impl->read_catalogue();
    return AccessDatabase(std::move(impl));
}

JetVersion AccessDatabase::version() const {
    return impl_->version;
}
std::uint32_t AccessDatabase::version_code() const {
    return impl_->version_code;
}
std::size_t AccessDatabase::page_size() const {
    return impl_->page_size;
}
const std::string& AccessDatabase::name() const {
    return impl_->name;
}

// The order is catalogue order. The result excludes the catalogue itself and any table flagged as
// system.
std::vector<std::string> AccessDatabase::table_names() const {
    std::vector<std::string> out;
    for (const auto& t : impl_->user_tables) out.push_back(t.first);
    return out;
}

// Unlike table_names, this also answers true for the catalogue's name.
bool AccessDatabase::has_table(std::string_view table) const {
    return impl_->table_pages.count(std::string(table)) != 0;
}

// Parses the definition anew on each call and attaches each column's Format text by exact column
// name.
std::vector<Column> AccessDatabase::columns(std::string_view table) const {
    std::uint32_t page = impl_->table_page(table);
    TableDef def;
    try {
        def = impl_->parse_definition(page);
    } catch (const Damaged& e) {
        impl_->fail("the definition of table " + std::string(table) + " cannot be read: " + e.what());
    }
    auto f = impl_->formats.find(std::string(table));
    if (f != impl_->formats.end())
        for (auto& c : def.columns) {
            auto g = f->second.find(c.name);
            if (g != f->second.end()) c.format = g->second;
        }
    return def.columns;
}

void AccessDatabase::for_each_row(std::string_view table,
                                  const std::function<bool(const std::vector<Value>&)>& fn) const {
    TableDef def;
    // The definition is parsed here, and then its columns are replaced by columns(table), which
    // re-parses but adds the Format texts that MONEY values carry.
    def.page = impl_->table_page(table);
    try {
        def = impl_->parse_definition(def.page);
    } catch (const Damaged& e) {
        impl_->fail("the definition of table " + std::string(table) + " cannot be read: " + e.what());
    }
    def.columns = columns(table);
    impl_->walk_rows(def, std::vector<char>(def.columns.size(), 1),
                     [&](std::vector<Value>& row) { return fn(row); });
}

// `only` selects columns by exact name. Names the table lacks are ignored, and the result keeps
// the table's column order, not the order of `only`. A null `only` reads every column.
TableData AccessDatabase::read_table(std::string_view table, const std::vector<std::string>* only) const {
    TableDef def;
    try {
        def = impl_->parse_definition(impl_->table_page(table));
    } catch (const Damaged& e) {
        impl_->fail("the definition of table " + std::string(table) + " cannot be read: " + e.what());
    }
    def.columns = columns(table);
    std::vector<char> wanted(def.columns.size(), 1);
    if (only) {
        for (std::size_t i = 0; i < def.columns.size(); ++i)
            wanted[i] = std::find(only->begin(), only->end(), def.columns[i].name) != only->end();
    }
    TableData out;
    std::vector<std::size_t> keep;
    for (std::size_t i = 0; i < def.columns.size(); ++i)
        if (wanted[i]) {
            keep.push_back(i);
            out.columns.push_back(def.columns[i]);
        }
    out.values.resize(keep.size());
    // The definition's row count is only a hint (a damaged file may claim billions).
    const std::size_t hint = std::min<std::size_t>(def.row_count, impl_->bytes.size() / 16);
    for (auto& v : out.values) v.reserve(hint);
    impl_->walk_rows(def, wanted, [&](std::vector<Value>& row) {
        // Values are moved out of walk_rows' reused row buffer, which is overwritten for the next
        // row.
        for (std::size_t k = 0; k < keep.size(); ++k) out.values[k].push_back(std::move(row[keep[k]]));
        ++out.row_count;
        return true;
    });
    return out;
}

// Counts the records the walk actually accepts rather than trusting the definition's row count. No
// column is wanted, so no field is decoded, and only rows that cannot hold their null mask are
// left out.
std::size_t AccessDatabase::count_rows(std::string_view table) const {
    TableDef def;
    try {
        def = impl_->parse_definition(impl_->table_page(table));
    } catch (const Damaged& e) {
        impl_->fail("the definition of table " + std::string(table) + " cannot be read: " + e.what());
    }
    std::size_t n = 0;
    impl_->walk_rows(def, std::vector<char>(def.columns.size(), 0), [&](std::vector<Value>&) {
        ++n;
        return true;
    });
    return n;
}

}  // namespace access_reader
