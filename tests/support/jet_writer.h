// A small writer of Jet 4 (Access 2000) database files for tests and benchmarks: tables with
// fixed- and variable-length columns, memo values inline, on one page or chained over several,
// definitions that continue on further pages, and the stray byte some real Legacy rows carry in
// front of their variable-length metadata. Page 0 is a real Access 2000 header page
// (tests/fixtures/access/jet4_header_page.bin); every table gets a usage map record. Indexes are not
// written, and peer tools do not read these files (mdbtools stops at the catalogue).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace testsupport::jet {

enum Type : std::uint8_t {
    BOOLEAN = 1,
    BYTE = 2,
    INT = 3,
    LONG = 4,
    MONEY = 5,
    DOUBLE = 7,
    DATETIME = 8,
    BINARY = 9,
    TEXT = 10,
    OLE = 11,
    MEMO = 12,
};

struct ColumnSpec {
    std::string name;
    Type type = TEXT;
    std::uint16_t length = 0;  // text: maximum bytes (default 510)
};

// The exact bytes of a variable-length field (a hand-made long-value header, say).
struct RawField {
    std::string bytes;
};
// Money in ten-thousandths.
struct MoneyCell {
    std::int64_t ten_thousandths = 0;
};
// A date as days since 30 December 1899.
struct DateCell {
    double days = 0;
};

// none, bool, integer (byte/int/long), double, money, date, text (UTF-8; memo too), raw field bytes.
using Cell =
    std::variant<std::monostate, bool, std::int64_t, double, MoneyCell, DateCell, std::string, RawField>;

struct TableSpec {
    std::string name;
    std::vector<ColumnSpec> columns;
    std::vector<std::vector<Cell>> rows;
    bool stray_byte = false;      // every row carries one 0xFF byte before its metadata
    bool compress_text = false;   // text that fits one byte per character is stored compressed
    std::string format_property;  // a "Format" property for every money column (empty: none)
};

class Jet4Writer {
  public:
    void add_table(TableSpec table) { tables_.push_back(std::move(table)); }
    // The whole file.
    std::string build() const;
    void write(const std::filesystem::path& path) const;

  private:
    std::vector<TableSpec> tables_;
};

// UTF-16LE bytes of UTF-8 text.
std::string utf16le(const std::string& utf8);

}  // namespace testsupport::jet
