// `quillon access tables FILE [--json]` and `quillon access export FILE TABLE [--json]` — read an
// Access database (.mdb, .accdb, Legacy's .fdb) with our own reader: every user table with its row
// count and columns, or one table's rows as CSV (a header line, then one line per row) or as JSON
// Lines. Dates are written "YYYY-MM-DD HH:MM:SS", money as a plain decimal, binary values as hex.
// A file that is missing, not an Access database, encrypted or damaged gives the reason and exit
// status 1.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "core/log.h"
#include "trees/access/access_reader.h"

namespace {

using namespace access_reader;

// Filled by CLI11 while parsing; table is only set for the export subcommand and run_tables never
// reads it.
struct Options {
    std::string file;
    std::string table;
    bool json = false;
};

// Everything goes to standard output through stdio's buffer.
void out(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

// Maps the reader's numeric column type to the word shown in both the text and JSON table
// listings; a code the switch does not list, such as 13 or 17, prints "unknown" instead of
// failing.
const char* type_name(const Column& c) {
    switch (c.type_code) {
        case 1:
            return "boolean";
        case 2:
            return "byte";
        case 3:
            return "integer";
        case 4:
            return "long";
        case 5:
            return "money";
        case 6:
            return "float";
        case 7:
            return "double";
        case 8:
            return "datetime";
        case 9:
            return "binary";
        case 10:
            return "text";
        case 11:
            return "ole";
        case 12:
            return "memo";
        case 15:
            return "guid";
        case 16:
            return "numeric";
        case 18:
            return "complex";
        default:
            return "unknown";
    }
}

std::string json_string(std::string_view s) {
    std::string o = "\"";
    for (char ch : s) {
        // The unsigned copy makes bytes of 0x80 and above compare as large, so UTF-8 lead and
        // continuation bytes are not mistaken for control characters below 0x20.
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else {
                    o += ch;
                }
        }
    }
    return o + "\"";
}

// Two lowercase digits per byte, high nibble first: the bytes 0x0A 0xFF give "0aff", and an empty
// value gives an empty string.
std::string hex(std::string_view b) {
    static const char* digits = "0123456789abcdef";
    std::string o;
    o.reserve(b.size() * 2);
    for (char ch : b) {
        auto c = static_cast<unsigned char>(ch);
        o += digits[c >> 4];
        o += digits[c & 0xF];
    }
    return o;
}

// Export forms: money always as a plain decimal with its four stored decimals (exact; the column's
// display format is for people), binary as hex.
std::string cell_text(const Value& v) {
    if (const auto* m = std::get_if<Money>(&v)) return money_exact(m->ten_thousandths);
    if (const auto* b = std::get_if<Binary>(&v)) return hex(b->bytes);
    return to_text(v);
}

// Numerics are held as their decimal text; written unquoted like the other numbers.
bool is_number_column(const Column& c) {
    return c.type == ColumnType::NUMERIC;
}

std::string json_cell(const Value& v, const Column& c) {
    if (is_none(v)) return "null";
    // A NUMERIC column's decimal text is written bare so it stays a JSON number; any other
    // alternative in such a column falls through to the general cases below.
    if (is_number_column(c) && std::holds_alternative<std::string>(v)) return cell_text(v);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<Money>(v)) return cell_text(v);
    // JSON has no NaN or infinity, so non-finite floats and doubles become null instead of invalid
    // output.
    if (const auto* f = std::get_if<float>(&v)) return std::isfinite(*f) ? cell_text(v) : "null";
    if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? cell_text(v) : "null";
    // Everything left, such as text, dates and binary in hex, goes out as a JSON string.
    return json_string(cell_text(v));
}

std::string csv_cell(const Value& v, const Column& c) {
    if (is_none(v)) return "";
    if (is_number_column(c) && std::holds_alternative<std::string>(v)) return cell_text(v);
    // Text, dates and hex are always quoted with inner quotes doubled, so a comma or line break
    // inside a value stays in one field: a"b is written "a""b". Numbers, booleans and money go
    // bare, and a null cell is an empty field, unlike the quoted empty text "".
    if (std::holds_alternative<std::string>(v) || std::holds_alternative<DateTime>(v) ||
        std::holds_alternative<Binary>(v)) {
        std::string s = cell_text(v);
        std::string o = "\"";
        for (char ch : s) {
            if (ch == '"') o += '"';
            o += ch;
        }
        return o + "\"";
    }
    return cell_text(v);
}

// A progress line on standard error for long exports, only when someone watches a terminal.
struct Progress {
    // Progress is shown only when file descriptor 2 is a terminal, so redirected standard error
    // gets nothing.
    bool on = isatty(2) != 0;
    std::size_t rows = 0;
    void tick() {
        // Every 50000th row rewrites the same line with a carriage return; the destructor ends
        // that line only if at least one update was printed, so short exports leave standard error
        // untouched.
        if (on && ++rows % 50000 == 0) std::fprintf(stderr, "\r      -> %zu rows", rows);
    }
    ~Progress() {
        if (on && rows >= 50000) std::fprintf(stderr, "\r      -> %zu rows\n", rows);
    }
};

int run_tables(const Options& o) {
    // Columns and row count of each table are fetched just before that table is written, so a
    // failure part-way leaves the earlier tables written; guarded flushes them before the error
    // message.
    AccessDatabase db = AccessDatabase::open(o.file);
    const auto names = db.table_names();
    if (o.json) {
        out("{\"file\":" + json_string(db.name()) + ",\"version_code\":" + std::to_string(db.version_code()) +
            ",\"page_size\":" + std::to_string(db.page_size()) + ",\"tables\":[");
    }
    // Puts the separator before every table after the first, so the JSON array has no trailing
    // comma and each table starts on its own line.
    bool first = true;
    for (const auto& name : names) {
        auto columns = db.columns(name);
        std::size_t rows = db.count_rows(name);
        if (o.json) {
            out(std::string(first ? "\n" : ",\n") + "{\"name\":" + json_string(name) +
                ",\"rows\":" + std::to_string(rows) + ",\"columns\":[");
            for (std::size_t i = 0; i < columns.size(); ++i) {
                out(std::string(i ? "," : "") + "{\"name\":" + json_string(columns[i].name) +
                    ",\"type\":" + json_string(type_name(columns[i])) + "}");
            }
            out("]}");
        } else {
            // Tab-separated: name, the count with "row" only for exactly 1, then the columns with
            // their types.
            out(name + "\t" + std::to_string(rows) + (rows == 1 ? " row\t" : " rows\t"));
            for (std::size_t i = 0; i < columns.size(); ++i)
                out(std::string(i ? ", " : "") + columns[i].name + " (" + type_name(columns[i]) + ")");
            out("\n");
        }
        first = false;
    }
    if (o.json) out("\n]}\n");
    return 0;
}

int run_export(const Options& o) {
    AccessDatabase db = AccessDatabase::open(o.file);
    // An unknown table name gets an error listing the tables there are, or "none" for a database
    // without user tables.
    if (!db.has_table(o.table)) {
        std::string list;
        for (const auto& n : db.table_names()) list += (list.empty() ? "" : ", ") + n;
        throw std::runtime_error("No table named \"" + o.table + "\" in " + db.name() +
                                 " (its tables: " + (list.empty() ? "none" : list) + ")");
    }
    const auto columns = db.columns(o.table);
    std::vector<std::string> keys;
    // Column names are quoted for JSON once here rather than again for every row.
    for (const auto& c : columns) keys.push_back(json_string(c.name));
    if (!o.json) {
        std::string header;
        // The CSV header joins the raw column names with commas, without the quoting the text
        // cells get.
        for (std::size_t i = 0; i < columns.size(); ++i) header += (i ? "," : "") + columns[i].name;
        out(header + "\n");
    }
    Progress progress;
    // One line buffer is cleared and reused for every row so its capacity carries over.
    std::string line;
    db.for_each_row(o.table, [&](const std::vector<Value>& row) {
        line.clear();
        if (o.json) {
            line += '{';
            // Values are matched to columns and keys by position, so each row must hold no more
            // values than there are columns.
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) line += ',';
                line += keys[i];
                line += ':';
                line += json_cell(row[i], columns[i]);
            }
            line += "}\n";
        } else {
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) line += ',';
                line += csv_cell(row[i], columns[i]);
            }
            line += '\n';
        }
        out(line);
        progress.tick();
        return true;
    });
    return 0;
}

void guarded(const Options& o, int (*fn)(const Options&)) {
    // The reader's own diagnostics (damaged rows skipped) stay quiet unless asked for.
    core::logger("access_reader")->set_level(spdlog::level::critical);
    try {
        // The command's return value becomes the process exit status through cli::exit_code.
        cli::exit_code() = fn(o);
    } catch (const std::exception& e) {
        // Rows already buffered reach standard output before report_failure prints the error on
        // standard error.
        std::fflush(stdout);
        cli::exit_code() = cli::report_failure(e);
    }
    std::fflush(stdout);
}

cli::CommandRegistrar reg([](CLI::App& app) {
    auto* group = app.add_subcommand(
        "access", "Read Microsoft Access databases (.mdb, .accdb, Legacy .fdb) with Quillon's own reader.");
    // Running "access" alone, without tables or export, is a parse error.
    group->require_subcommand(1);

    // Each subcommand has its own Options in a shared_ptr, so the callback's captured copy
    // outlives this setup lambda and sees what CLI11 wrote into it.
    auto o = std::make_shared<Options>();
    auto* tables = group->add_subcommand("tables", "List every user table with its row count and columns.");
    tables->add_option("FILE", o->file, "Access database file")->required();
    tables->add_flag("--json", o->json, "Write one JSON object");
    tables->callback([o] { guarded(*o, run_tables); });

    auto e = std::make_shared<Options>();
    auto* exp = group->add_subcommand("export", "Write one table's rows as CSV (default) or JSON Lines.");
    exp->add_option("FILE", e->file, "Access database file")->required();
    exp->add_option("TABLE", e->table, "Table name")->required();
    exp->add_flag("--json", e->json, "Write JSON Lines (one object per row) instead of CSV");
    exp->callback([e] { guarded(*e, run_export); });
});

}  // namespace
