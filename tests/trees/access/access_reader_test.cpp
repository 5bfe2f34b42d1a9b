// The Access reader on Jet 4 files made by the test writer, and on hand-damaged copies of them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/jet_writer.h"
#include "trees/access/access_reader.h"
#include "trees/access/jet_bytes.h"

namespace {

using namespace access_reader;
namespace jet = testsupport::jet;

// Throws when the column is absent (not read, or misspelled), so a wrong name fails the test
// rather than dereferencing null. at() likewise throws on a row out of range.
std::string text_of(const TableData& t, const std::string& column, std::size_t row) {
    const auto* values = t.column(column);
    if (!values) throw std::runtime_error("no column " + column);
    return to_text(values->at(row));
}

// Two rows of five columns, with non-ASCII names in row two and a none memo. The stray_byte flag
// lets one table serve both row layouts.
jet::TableSpec people_table(bool stray_byte) {
    jet::TableSpec t;
    t.name = "tblIR";
    t.columns = {{"IDIR", jet::LONG},
                 {"Surname", jet::TEXT},
                 {"GivenName", jet::TEXT},
                 {"Living", jet::BOOLEAN},
                 {"Notes", jet::MEMO}};
    t.rows = {
        {std::int64_t{1}, std::string("Doyle"), std::string("Margaret"), false, std::string("Born at sea")},
        {std::int64_t{2}, std::string("Núñez"), std::string("José"), true, jet::Cell{}}};
    t.stray_byte = stray_byte;
    return t;
}

AccessDatabase open_built(const jet::Jet4Writer& w) {
    return AccessDatabase::from_bytes(w.build(), "built.mdb");
}

TEST(AccessReader, ReadsEveryColumnTypeAsWritten) {
    jet::TableSpec t;
    t.name = "Types";
    t.columns = {{"Flag", jet::BOOLEAN}, {"Small", jet::BYTE},  {"Int", jet::INT},       {"Long", jet::LONG},
                 {"Cash", jet::MONEY},   {"Real", jet::DOUBLE}, {"When", jet::DATETIME}, {"Name", jet::TEXT},
                 {"Memo", jet::MEMO},    {"Blob", jet::OLE}};
    // Row 0 fills every type. Row 1 holds nones, except for the boolean, a zero date and an empty
    // text, to show how each of those reads back.
    t.rows = {
        {true, std::int64_t{200}, std::int64_t{-5}, std::int64_t{-70000}, jet::MoneyCell{35000}, 444.555,
         jet::DateCell{25569.5}, std::string("Jöns €"), std::string("short memo"),
         std::string("\x01\x02", 2)},
        {false, jet::Cell{}, jet::Cell{}, jet::Cell{}, jet::Cell{}, jet::Cell{}, jet::DateCell{0},
         std::string(), jet::Cell{}, jet::Cell{}},
    };
    jet::Jet4Writer w;
    w.add_table(t);
    AccessDatabase db = open_built(w);
    EXPECT_EQ(db.table_names(), std::vector<std::string>{"Types"});
    TableData d = db.read_table("Types");
    ASSERT_EQ(d.row_count, 2u);
    struct Case {
        const char* column;
        std::size_t row;
        const char* text;
    };
    // Worked values: MoneyCell 35000 ten-thousandths reads 3.50. Date 25569.5 is 25569 days after
    // 30 December 1899, which is 1 January 1970, plus half a day.
    const Case cases[] = {
        {"Flag", 0, "1"},
        {"Small", 0, "200"},  // bytes are unsigned
        {"Int", 0, "-5"},
        {"Long", 0, "-70000"},
        {"Cash", 0, "3.50"},
        {"Real", 0, "444.555"},
        {"When", 0, "1970-01-01 12:00:00"},
        {"Name", 0, "Jöns €"},
        {"Memo", 0, "short memo"},
        {"Flag", 1, "0"},
        {"Small", 1, ""},
        {"When", 1, "(Empty Date)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(d, c.column, c.row), c.text) << c.column << " row " << c.row;
    // OLE values come back as Binary rather than text, so their bytes are compared directly.
    EXPECT_EQ(std::get<Binary>(d.column("Blob")->at(0)).bytes, std::string("\x01\x02", 2));
    // An empty text is a value, a missing one is none.
    EXPECT_TRUE(std::holds_alternative<std::string>(d.column("Name")->at(1)));
    EXPECT_TRUE(is_none(d.column("Int")->at(1)));
    EXPECT_TRUE(is_none(d.column("Memo")->at(1)));
}

TEST(AccessReader, StrayByteBeforeTheMetadataIsRepaired) {
    // The same expectations must hold with and without the stray byte, so the repair must leave
    // ordinary rows untouched.
    for (bool stray : {false, true}) {
        jet::Jet4Writer w;
        w.add_table(people_table(stray));
        TableData d = open_built(w).read_table("tblIR");
        ASSERT_EQ(d.row_count, 2u) << stray;
        EXPECT_EQ(text_of(d, "GivenName", 0), "Margaret") << stray;
        EXPECT_EQ(text_of(d, "Surname", 1), "Núñez") << stray;
        EXPECT_EQ(text_of(d, "Notes", 0), "Born at sea") << stray;
        EXPECT_EQ(text_of(d, "Living", 1), "1") << stray;
    }
}

TEST(AccessReader, LongValuesInlineOnOnePageAndChained) {
    std::string long_memo;
    // Numbered lines keep the 5000-character memo from being uniform, so pages joined in the wrong
    // order would change the text.
    for (int i = 0; long_memo.size() < 5000; ++i) long_memo += "line " + std::to_string(i) + " of the memo; ";
    long_memo.resize(5000);
    const std::string page_memo(1500, 'x');
    jet::TableSpec t;
    t.name = "Notes";
    t.columns = {{"ID", jet::LONG}, {"Text", jet::MEMO}, {"After", jet::TEXT}};
    // 5000 characters exceed one 4096-byte page even at one byte each, while 1500 fit in one page.
    // After shows that the field behind the memo still reads.
    t.rows = {{std::int64_t{1}, long_memo, std::string("kept")},
              {std::int64_t{2}, page_memo, std::string("kept")},
              {std::int64_t{3}, std::string("inline"), std::string("kept")}};
    for (bool compress : {false, true}) {
        t.compress_text = compress;
        jet::Jet4Writer w;
        w.add_table(t);
        TableData d = open_built(w).read_table("Notes");
        ASSERT_EQ(d.row_count, 3u);
        EXPECT_EQ(text_of(d, "Text", 0), long_memo) << compress;
        EXPECT_EQ(text_of(d, "Text", 1), page_memo) << compress;
        EXPECT_EQ(text_of(d, "Text", 2), "inline") << compress;
        EXPECT_EQ(text_of(d, "After", 0), "kept");
    }
}

TEST(AccessReader, BrokenLongValuesReadAsNoneAndKeepTheRow) {
    // Builds a 12-byte long-value field: word little-endian in bytes 0 to 3, pointer in bytes 4 to
    // 7, the rest zero. The row labels put the page number above the pointer's low byte.
    auto header = [](std::uint32_t word, std::uint32_t pointer) {
        std::string f(12, '\0');
        for (int i = 0; i < 4; ++i) {
            f[static_cast<std::size_t>(i)] = static_cast<char>((word >> (8 * i)) & 0xFF);
            f[static_cast<std::size_t>(4 + i)] = static_cast<char>((pointer >> (8 * i)) & 0xFF);
        }
        return f;
    };
    jet::TableSpec t;
    t.name = "Notes";
    t.columns = {{"ID", jet::LONG}, {"Text", jet::MEMO}, {"After", jet::TEXT}};
    t.rows = {
        {std::int64_t{1}, jet::RawField{header(0x40000000u | 100, 9999u << 8)}, std::string("missing page")},
        {std::int64_t{2}, jet::RawField{header(100, 2u << 8)}, std::string("page 2 is a definition")},
        {std::int64_t{3}, jet::RawField{std::string("\x01\x02", 2)}, std::string("field too short")},
    };
    jet::Jet4Writer w;
    w.add_table(t);
    TableData d = open_built(w).read_table("Notes");
    ASSERT_EQ(d.row_count, 3u);
    // Each broken memo must read as none while the text after it survives, so one bad field never
    // drops its row.
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_TRUE(is_none(d.column("Text")->at(r))) << r;
        EXPECT_FALSE(text_of(d, "After", r).empty()) << r;
    }
}

TEST(AccessReader, DefinitionOverSeveralPagesListsAllColumns) {
    jet::TableSpec t;
    t.name = "Wide";
    std::vector<jet::Cell> row;
    for (int i = 0; i < 200; ++i) {
        t.columns.push_back({"a_rather_long_column_name_number_" + std::to_string(i), jet::TEXT, 20});
        row.push_back(std::to_string(i));
    }
    t.rows = {row};
    jet::Jet4Writer w;
    w.add_table(t);
    std::string bytes = w.build();
    // The definition (200 columns of 25 bytes, names of ~70 bytes) needs several pages.
    ASSERT_EQ(bytes.substr(3 * 4096, 2), std::string("\x02\x01", 2));
    ASSERT_EQ(bytes.substr(4 * 4096, 2), std::string("\x02\x01", 2));
    AccessDatabase db = AccessDatabase::from_bytes(bytes, "wide.mdb");
    auto cols = db.columns("Wide");
    // All 200 columns, and the last one's value, must come through, not only those on the first
    // definition page.
    ASSERT_EQ(cols.size(), 200u);
    EXPECT_EQ(cols.back().name, "a_rather_long_column_name_number_199");
    TableData d = db.read_table("Wide");
    EXPECT_EQ(text_of(d, "a_rather_long_column_name_number_199", 0), "199");
}

TEST(AccessReader, ReadsOnlyTheColumnsAsked) {
    jet::Jet4Writer w;
    w.add_table(people_table(false));
    std::vector<std::string> only = {"Surname"};
    // Passing a list of names limits both the columns read and TableData's columns; unlisted ones
    // give nullptr.
    TableData d = open_built(w).read_table("tblIR", &only);
    ASSERT_EQ(d.columns.size(), 1u);
    EXPECT_EQ(text_of(d, "Surname", 0), "Doyle");
    EXPECT_EQ(d.column("GivenName"), nullptr);
}

TEST(AccessReader, MoneyShownByItsFormatProperty) {
    struct Case {
        const char* format;
        std::int64_t amount;
        const char* shown;
    };
    // Amounts are in ten-thousandths. 12345678 is 1234.5678, shown as $1,234.57 after rounding and
    // grouping. Percent multiplies by 100, so 5000 (0.5) shows 50.00%. Scientific turns 12345.6789
    // into 1.23E+04.
    const Case cases[] = {
        {"", 420000, "42.00"},
        {"Currency", 420000, "42.00"},  // no rule matches: a plain decimal, not "420000"
        {"#,##0.00 €;-#,##0.00 €", 420000, "42.00"},
        {"", 12345, "1.2345"},
        {"$#,##0.00", 12345678, "$1,234.57"},
        {"$#,##0.00", -12345678, "-$1,234.57"},
        {"$#,##0.00", 0, "$0.00"},
        {"€#,##0.00", 0, "€0.00"},
        {"Standard", 123456789, "12,345.68"},
        {"Fixed", 0, "0.00"},
        {"Percent", 5000, "50.00%"},
        {"Percent", 0, "0.00%"},
        {"General Number", 123456789, "12,345.7"},
        {"General Number", 0, "0"},
        {"Scientific", 123456789, "1.23E+04"},
        {"Scientific", 0, "0.00E+00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_money(c.amount, c.format), c.shown) << c.format << " " << c.amount;

    // The property travels from the catalogue to the column.
    jet::TableSpec t;
    t.name = "Prices";
    t.columns = {{"Price", jet::MONEY}};
    // Here the format reaches the money value through the catalogue property rather than through a
    // direct format_money call.
    t.rows = {{jet::MoneyCell{12345678}}};
    t.format_property = "$#,##0.00";
    jet::Jet4Writer w;
    w.add_table(t);
    AccessDatabase db = open_built(w);
    EXPECT_EQ(db.columns("Prices").at(0).format, "$#,##0.00");
    EXPECT_EQ(text_of(db.read_table("Prices"), "Price", 0), "$1,234.57");
}

TEST(AccessReader, DatesAsText) {
    struct Case {
        double days;
        const char* text;
    };
    // -1.25 splits into day -1, which is 29 December 1899, and a quarter day, 06:00. 0.5/86400 of
    // a day is half a second, shown with six fractional digits. NaN and values a trillion days
    // away give the invalid marker.
    const Case cases[] = {
        {0.0, "(Empty Date)"},
        {1.5, "1899-12-31 12:00:00"},
        {25569.0, "1970-01-01 00:00:00"},
        {29932.0, "1981-12-12 00:00:00"},
        {25569.0 + 0.5 / 86400, "1970-01-01 00:00:00.500000"},
        {-1.25, "1899-12-29 06:00:00"},  // before the epoch: negative days, positive time of day
        {-18262.0, "1849-12-30 00:00:00"},
        {std::numeric_limits<double>::quiet_NaN(), "(Invalid Date)"},
        {1e12, "(Invalid Date)"},
        {-1e12, "(Invalid Date)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_date(c.days), c.text) << c.days;
}

TEST(AccessReader, TextDecoding) {
    using access_reader::detail::decode_jet3_text;
    using access_reader::detail::decode_jet4_text;
    struct Case {
        std::string bytes;
        std::string text;
        bool jet4;
    };
    // jet::utf16le supplies plain UTF-16LE input for the first case; the other cases are spelled
    // out byte by byte.
    const Case cases[] = {
        {jet::utf16le("Jöns"), "Jöns", true},
        {std::string("\xFF\xFE"
                     "Abc",
                     5),
         "Abc", true},
        // A zero byte switches to two-byte units (€ is AC 20) and back.
        {std::string("\xFF\xFE"
                     "AB\x00\xAC\x20\x00"
                     "C",
                     9),
         "AB€C", true},
        {std::string("\xFF\xFE"
                     "\xE9t\xE9",
                     5),
         "été", true},                                          // compressed bytes are code points
        {std::string("A\0B\0\0\0", 6), "AB", true},             // NUL characters removed
        {std::string("\x80\x8A\x93x\x94", 5), "€Š“x”", false},  // Windows-1252
        {"Jöns", "Jöns", false},                                // valid UTF-8 stays
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.jet4 ? decode_jet4_text(c.bytes) : decode_jet3_text(c.bytes), c.text);
}

TEST(AccessReader, NumericValues) {
    // Lays out a 17-byte numeric, all little-endian. Byte 0 carries the sign bit 0x80, bytes 13 to
    // 16 the low 32 bits of the magnitude, and bytes 9 to 12 the next 32.
    auto numeric = [](bool negative, std::uint64_t low, std::uint32_t high = 0) {
        std::string b(17, '\0');
        b[0] = static_cast<char>(negative ? 0x80 : 0);
        auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
        };
        put(9, high);
        put(13, static_cast<std::uint32_t>(low));
        put(9, static_cast<std::uint32_t>(low >> 32) | high);
        return b;
    };
    struct Case {
        std::string bytes;
        int scale;
        const char* text;
    };
    // For 1<<32 the low word is zero and bytes 9 to 12 hold 1, giving 4294967296. Scale 2 on 12345
    // places the point two digits from the right.
    const Case cases[] = {
        {numeric(false, 4), 0, "4"},
        {numeric(true, 1), 0, "-1"},
        {numeric(false, 12345), 2, "123.45"},
        {numeric(false, 5), 2, "0.05"},  // fewer digits than the scale keep a leading zero
        {numeric(true, 5), 3, "-0.005"},
        {numeric(true, 0), 2, "0.00"},  // no minus sign on zero
        {numeric(false, 1ULL << 32), 0, "4294967296"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(access_reader::detail::numeric_text(c.bytes, c.scale), c.text) << c.text;
}

TEST(AccessReader, VersionCodesChoosePageSize) {
    jet::Jet4Writer w;
    w.add_table(people_table(false));
    const std::string base = w.build();
    // Overwrites the 32-bit little-endian version code at offset 0x14 of the header page and
    // leaves the rest of the file as built.
    auto with_version = [&](std::uint32_t v) {
        std::string b = base;
        for (int i = 0; i < 4; ++i)
            b[0x14 + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return b;
    };
    // Each of these codes must select 4096-byte pages, so the built file still reads both rows.
    for (std::uint32_t code : {1u, 2u, 3u, 5u, 0x0103u}) {
        AccessDatabase db = AccessDatabase::from_bytes(with_version(code), "v.accdb");
        EXPECT_EQ(db.page_size(), 4096u) << code;
        EXPECT_EQ(db.read_table("tblIR").row_count, 2u) << code;
    }
    // Jet 3 and unknown codes use 2048-byte pages; this Jet 4 file then has no readable catalogue.
    for (std::uint32_t code : {0u, 9u})
        EXPECT_THROW(AccessDatabase::from_bytes(with_version(code), "v.mdb"), AccessError) << code;
}

TEST(AccessReader, FilesThatAreNotReadableSayWhy) {
    jet::Jet4Writer w;
    w.add_table(people_table(false));
    const std::string good = w.build();
    std::string encrypted = good;
    std::mt19937 rng(7);
    // Page 0 stays intact while every later byte is random. The header therefore parses, and the
    // error must come from the pages after it.
    for (std::size_t i = 4096; i < encrypted.size(); ++i) encrypted[i] = static_cast<char>(rng() & 0xFF);
    std::string office(4096, '\0');
    office.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    office.replace(600, 32, std::string("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32));
    std::string loop = good;
    // Page 2 holds the catalogue. Setting the page number at byte 4 to 2 makes it name itself, and
    // the reader must report the loop instead of following it forever.
    loop[2 * 4096 + 4] = 2;  // the catalogue continues on itself
    struct Case {
        std::string bytes;
        const char* says;
    };
    const Case cases[] = {
        {"", "Failed to parse DB file header"},
        {"GEDCOM 0 HEAD and other text that is no database at all", "Failed to parse DB file header"},
        {encrypted, "encrypted"},
        {office, "encrypted"},
        {good.substr(0, 2 * 4096), "too short"},
        {loop, "loop"},
    };
    for (const auto& c : cases) {
        try {
            AccessDatabase::from_bytes(c.bytes, "tree.fdb");
            ADD_FAILURE() << "no error for a case that should say " << c.says;
        } catch (const AccessError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    try {
        AccessDatabase::open("/nonexistent/tree.fdb");
        ADD_FAILURE();
    } catch (const AccessError& e) {
        // The message quotes the path exactly as given.
        EXPECT_EQ(std::string(e.what()), "File /nonexistent/tree.fdb not found");
    }
    AccessDatabase db = AccessDatabase::from_bytes(good, "tree.fdb");
    // Opening succeeds; only the lookup of the unknown table throws.
    EXPECT_THROW(db.read_table("tblXX"), TableNotFound);
}

TEST(AccessReader, DataPagesNamingAnotherPageAsOwnerAreNotRead) {
    jet::Jet4Writer w;
    w.add_table(people_table(false));
    std::string bytes = w.build();
    // Page 3 is tblIR's definition, page 4 its data page: make the data page name page 1 (not a
    // definition) as its owner.
    ASSERT_EQ(bytes.substr(4 * 4096, 2), std::string("\x01\x01", 2));
    // Byte 4 of a data page names its owning definition page. Changing it from 3 to 1 must hide
    // the rows, giving a count of zero rather than an error.
    bytes[4 * 4096 + 4] = 1;
    AccessDatabase db = AccessDatabase::from_bytes(bytes, "tree.fdb");
    EXPECT_EQ(db.read_table("tblIR").row_count, 0u);
}

}  // namespace
