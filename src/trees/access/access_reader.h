// trees/access/access_reader.h — our own reader of Microsoft Access (Jet 3, Jet 4 and ACE) database
// files, written from the file format.
//
// Legacy Family Tree keeps a tree in an Access database; this reads such a file whole into memory,
// read-only, and returns any user table as columns of values. It knows Jet 3 files (2048-byte
// pages) and Jet 4/ACE files (4096-byte pages): table definitions spread over continuation pages,
// fixed- and variable-length columns, compressed Unicode text, long values (memo and OLE) inline,
// on one page or chained over many, and the "Format" column property used to show money.
//
// Every number read from the file (page numbers, offsets, lengths, chains) is checked against the
// file's size and the page's bounds, and every walk over pages has a visited set and a step cap:
// a damaged or hostile file gives an AccessError (or rows and values read as none), never a crash,
// a hang or an endless allocation. Two repairs that real Legacy files need are built in: a Jet 4
// row whose variable-length metadata sits one stray byte off is found and re-read, and a long value
// that cannot be read becomes none instead of failing its table.
//
// Diagnostics go to the "access_reader" logger at error level only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"

namespace access_reader {

// The file cannot be read as an Access database (missing, not Jet, encrypted, damaged beyond use).
// The message names the file and says why.
class AccessError : public core::UserFacingError {
  public:
    using core::UserFacingError::UserFacingError;
};

// The table is not in the database's catalogue.
class TableNotFound : public AccessError {
  public:
    using AccessError::AccessError;
};

// Column type codes as stored in table definitions.
enum class ColumnType : std::uint8_t {
    BOOLEAN = 1,
    BYTE = 2,
    INT = 3,
    LONG = 4,
    MONEY = 5,
    FLOAT = 6,
    DOUBLE = 7,
    DATETIME = 8,
    BINARY = 9,
    TEXT = 10,
    OLE = 11,
    MEMO = 12,
    GUID = 15,
    NUMERIC = 16,
    COMPLEX = 18,
};

// A money amount in ten-thousandths of a unit, with the column's "Format" property (empty when the
// column has none).
struct Money {
    std::int64_t ten_thousandths = 0;
    std::string format;
    bool operator==(const Money&) const = default;
};

// A date and time: days since 30 December 1899, the fraction being the time of day.
struct DateTime {
    double days = 0;
    bool operator==(const DateTime&) const = default;
};

// Raw bytes (binary and OLE columns).
struct Binary {
    std::string bytes;
    bool operator==(const Binary&) const = default;
};

// One cell. monostate is none (SQL NULL). Booleans, integers (byte, int, long, complex), floats
// (32-bit kept as float so it prints as written), doubles, money, dates, text (UTF-8; also GUIDs and
// numerics in their text form) and raw bytes.
using Value =
    std::variant<std::monostate, bool, std::int64_t, float, double, Money, DateTime, std::string, Binary>;

inline bool is_none(const Value& v) {
    return std::holds_alternative<std::monostate>(v);
}

// A date as "YYYY-MM-DD HH:MM:SS" (with ".ffffff" when the time has a fraction of a second);
// exactly the epoch gives "(Empty Date)", a value no calendar date can show "(Invalid Date)".
std::string format_date(double days);

// A money amount as its column's Format shows it: the "$", "€", "Standard", "Fixed", "Percent",
// "General Number" and "Scientific" formats (matched by prefix), anything else (no format, "Currency",
// a custom pattern) as a plain decimal with at least two decimals ("42.00", "1.2345", "-0.50").
std::string format_money(std::int64_t ten_thousandths, std::string_view format);

// A plain decimal of a money amount: at least two decimals, more only when the amount has them.
std::string money_plain(std::int64_t ten_thousandths);

// A money amount with all four of its stored decimals ("42.0000", "-3.5000").
std::string money_exact(std::int64_t ten_thousandths);

// The value as text: none is empty, booleans "1"/"0", numbers as written (floats in their shortest
// form), money by format_money, dates by format_date, bytes as they are.
std::string to_text(const Value& v);

struct Column {
    std::string name;
    ColumnType type = ColumnType::TEXT;
    std::uint8_t type_code = 0;   // as stored (may be a code this reader shows as empty text)
    std::uint16_t id = 0;         // bit number in a row's null mask
    std::uint16_t var_index = 0;  // slot among the variable-length columns
    std::uint16_t column_index = 0;
    std::uint16_t fixed_offset = 0;
    std::uint16_t length = 0;
    std::uint16_t flags = 0;
    std::uint8_t precision = 0;
    std::uint8_t scale = 0;
    bool fixed = false;
    std::string format;  // the "Format" property, empty when none
};

// A table read whole: its columns in column order and one list of values per column, every list
// as long as the table has rows.
struct TableData {
    std::vector<Column> columns;
    std::vector<std::vector<Value>> values;  // values[c][row]
    std::size_t row_count = 0;

    // The values of the column with this name, or nullptr.
    const std::vector<Value>* column(std::string_view name) const;
};

enum class JetVersion { JET3, JET4 };

class AccessDatabase {
  public:
    // Reads the file whole. Throws AccessError: "File {path} not found", "Failed to parse DB file
    // header. Check it is a valid access database" (with the file name), "... is encrypted", or a
    // catalogue that cannot be read.
    static AccessDatabase open(const std::filesystem::path& path);
    // The same on bytes already in memory (the name is used in messages).
    static AccessDatabase from_bytes(std::string bytes, const std::string& name);

    AccessDatabase(AccessDatabase&&) noexcept;
    AccessDatabase& operator=(AccessDatabase&&) noexcept;
    ~AccessDatabase();

    JetVersion version() const;
    std::uint32_t version_code() const;
    std::size_t page_size() const;
    const std::string& name() const;

    // User tables in catalogue order (system tables left out).
    std::vector<std::string> table_names() const;
    bool has_table(std::string_view table) const;

    // The table's columns in column order. Throws TableNotFound, or AccessError when its definition
    // cannot be read.
    std::vector<Column> columns(std::string_view table) const;

    // Reads every row (or, with `only`, just the named columns; the others are left out of the
    // result). Throws as columns() does; damaged rows and values are skipped or read as none.
    TableData read_table(std::string_view table, const std::vector<std::string>* only = nullptr) const;

    // Calls fn(row) for each row in file order, row[i] the value of columns()[i]; fn returns false to
    // stop. Nothing of the table is kept in memory between rows.
    void for_each_row(std::string_view table, const std::function<bool(const std::vector<Value>&)>& fn) const;

    // Rows of the table, counted by reading them.
    std::size_t count_rows(std::string_view table) const;

  private:
    struct Impl;
    explicit AccessDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace access_reader
