// The real Access files of the shared corpus (written by Access itself): our reader against
// mdbtools (mdb-tables, mdb-count, mdb-export) table by table and cell by cell, and `quillon access`
// on them. mdbtools is a test-only peer; without it the comparisons skip with one line (under
// CI=true, where it is installed, its absence fails).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/fs.h"
#include "support/testdata.h"
#include "trees/access/access_reader.h"

namespace {

using namespace access_reader;

// Each name is looked up under access/ in the shared corpus. Both mdbtools tests walk the whole
// list, so every file must be present once the first one is.
const char* const FILES[] = {"ace-v2010-test.accdb", "ace-v2016-currency.accdb", "ace-v2016-longtext.accdb",
                             "jet3-v1997-test.mdb",  "jet4-v2000-empty.mdb",     "jet4-v2000-numeric.mdb",
                             "jet4-v2000-test.mdb",  "jet4-v2003-test.mdb"};

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a shell command with stderr discarded and gathers stdout in 64 KiB reads. status keeps
// pclose's raw wait status (hence WEXITSTATUS later) and stays -1 when popen fails.
Ran run(const std::string& command) {
    Ran r;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

// Wraps the text in single quotes for the shell. An embedded quote closes, escapes and reopens the
// quoting, so O'Neil becomes 'O'\''Neil'.
std::string quoted(const std::string& s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

bool have_mdbtools() {
    // The probe runs once per process, but the CI failure below is still added on every call while
    // mdbtools is absent.
    static const bool have = run("command -v mdb-export").status == 0;
    if (!have) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            ADD_FAILURE() << "mdbtools is missing (scripts/install-deps.sh installs it)";
    }
    return have;
}

// CSV as mdb-export and `quillon access export` write it: quoted fields double their quotes and
// may hold line breaks.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted_cell = false, in_quotes = false;
    // A quote outside quotes opens a quoted stretch. Inside it, a doubled quote yields one quote
    // and a single quote closes it, so commas and newlines inside quotes stay in the cell.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                in_quotes = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            in_quotes = quoted_cell = true;
        } else if (c == ',') {
            row.push_back(cell);
            cell.clear();
        } else if (c == '\n') {
            row.push_back(cell);
            rows.push_back(row);
            row.clear();
            cell.clear();
        } else {
            cell += c;
        }
    }
    (void)quoted_cell;
    // Keeps a last row that has no trailing newline; an empty input yields no rows at all.
    if (!cell.empty() || !row.empty()) {
        row.push_back(cell);
        rows.push_back(row);
    }
    return rows;
}

std::string quillon() {
    return (testsupport::binary_dir() / "apps" / "quillon").string();
}

TEST(AccessCorpus, TablesAndRowCountsAgreeWithMdbtools) {
    // testdata_file has already recorded a skip, or a CI failure, when the corpus is missing;
    // return just ends the test.
    if (testsupport::testdata_file("access/jet4-v2000-test.mdb").empty()) return;
    if (!have_mdbtools()) GTEST_SKIP() << "mdbtools not installed: the comparison with mdb-tables is skipped";
    for (const char* name : FILES) {
        auto path = testsupport::testdata_file(std::string("access/") + name);
        AccessDatabase db = AccessDatabase::open(path);
        std::vector<std::string> theirs;
        // mdb-tables -1 prints one name per line. Blank lines are dropped and a final unterminated
        // line is kept.
        std::string listing = run("mdb-tables -1 " + quoted(path.string())).out;
        std::size_t at = 0;
        while (at < listing.size()) {
            std::size_t nl = listing.find('\n', at);
            std::string line = listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (!line.empty()) theirs.push_back(line);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        EXPECT_EQ(db.table_names(), theirs) << name;
        for (const auto& t : theirs) {
            std::string count = run("mdb-count " + quoted(path.string()) + " " + quoted(t)).out;
            // mdb-count prints the count followed by a newline, so only its first line is compared
            // with our decimal count.
            EXPECT_EQ(std::to_string(db.count_rows(t)), std::string(count.substr(0, count.find('\n'))))
                << name << " " << t;
        }
    }
}

TEST(AccessCorpus, ExportAgreesWithMdbExportCellByCell) {
    if (testsupport::testdata_file("access/jet4-v2000-test.mdb").empty()) return;
    if (!have_mdbtools()) GTEST_SKIP() << "mdbtools not installed: the comparison with mdb-export is skipped";
    std::size_t compared = 0;
    for (const char* name : FILES) {
        auto path = testsupport::testdata_file(std::string("access/") + name);
        AccessDatabase db = AccessDatabase::open(path);
        for (const auto& t : db.table_names()) {
            // The -D and -T formats make mdb-export write dates and times as YYYY-MM-DD HH:MM:SS,
            // the form our export writes, so cells compare as plain strings.
            auto theirs = parse_csv(run("mdb-export -D '%Y-%m-%d %H:%M:%S' -T '%Y-%m-%d %H:%M:%S' " +
                                        quoted(path.string()) + " " + quoted(t))
                                        .out);
            auto ours_run = run(quillon() + " access export " + quoted(path.string()) + " " + quoted(t));
            // ASSERT stops the whole test at the first failed run or row-count mismatch, since the
            // row-by-row comparison below would then index past one side.
            ASSERT_EQ(ours_run.status, 0) << name << " " << t;
            auto ours = parse_csv(ours_run.out);
            ASSERT_EQ(ours.size(), theirs.size()) << name << " " << t;
            for (std::size_t r = 0; r < ours.size(); ++r) {
                // Row lengths are checked before the cells, so the inner loop never reads past
                // theirs[r].
                ASSERT_EQ(ours[r].size(), theirs[r].size()) << name << " " << t << " row " << r;
                for (std::size_t c = 0; c < ours[r].size(); ++c, ++compared)
                    EXPECT_EQ(ours[r][c], theirs[r][c])
                        << name << " " << t << " row " << r << " column " << c;
            }
        }
    }
    // Guards against passing vacuously when every table comes out empty on both sides.
    EXPECT_GT(compared, 100u);
}

TEST(AccessCorpus, KnownValuesOfTheRealFiles) {
    auto longtext = testsupport::testdata_file("access/ace-v2016-longtext.accdb");
    if (longtext.empty()) return;
    // The other files are opened from the same folder as the long-text file, with no presence
    // check of their own.
    auto dir = longtext.parent_path();
    {
        TableData d = AccessDatabase::open(longtext).read_table("Table1");
        ASSERT_EQ(d.row_count, 1u);
        const auto& memo = std::get<std::string>(d.column("LongText")->at(0));
        EXPECT_EQ(memo.size(), 5000u);  // a 5,000-character memo reads whole
        EXPECT_EQ(memo.rfind("Lorem ipsum dolor sit amet", 0), 0u);
    }
    {
        AccessDatabase db = AccessDatabase::open(dir / "ace-v2016-currency.accdb");
        auto cols = db.columns("Table");
        EXPECT_EQ(cols.at(1).format, "#,##0.00 \xE2\x82\xAC;-#,##0.00 \xE2\x82\xAC");
        EXPECT_EQ(to_text(db.read_table("Table").column("Money")->at(0)), "42.00");
    }
    // Table2 in each of these three files has 89 columns and Table1 has two rows. The dates are
    // sorted because row order is not part of the expectation.
    for (const char* name : {"jet3-v1997-test.mdb", "jet4-v2003-test.mdb", "ace-v2010-test.accdb"}) {
        AccessDatabase db = AccessDatabase::open(dir / name);
        EXPECT_EQ(db.columns("Table2").size(), 89u) << name;  // a definition continued on a second page
        TableData d = db.read_table("Table1");
        ASSERT_EQ(d.row_count, 2u);
        std::vector<std::string> dates = {to_text(d.column("G")->at(0)), to_text(d.column("G")->at(1))};
        std::sort(dates.begin(), dates.end());
        EXPECT_EQ(dates, (std::vector<std::string>{"1974-09-21 00:00:00", "1981-12-12 00:00:00"})) << name;
    }
    EXPECT_EQ(AccessDatabase::open(dir / "ace-v2010-test.accdb").version_code(), 0x0103u);
    EXPECT_EQ(AccessDatabase::open(dir / "jet3-v1997-test.mdb").page_size(), 2048u);
}

TEST(AccessCorpus, CommandLine) {
    auto file = testsupport::testdata_file("access/jet4-v2000-test.mdb");
    if (file.empty()) return;
    // The command-line cases also read a GEDCOM sample, so this test needs both corpus files.
    auto royal = testsupport::testdata_file("gedcom/samples/royal92.ged");
    if (royal.empty()) return;
    core::TempDir tmp;
    std::string damaged = tmp.file("damaged.mdb");
    {
        std::ifstream in(file, std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // With 4096-byte Jet 4 pages this zeroes page 2, bytes 8192 to 12287, where the catalogue
        // sits.
        for (std::size_t i = 2 * 4096; i < 3 * 4096; ++i) b[i] = 0;  // the catalogue gone
        std::ofstream(damaged, std::ios::binary) << b;
    }
    struct Case {
        std::string args;
        int status;
        const char* contains;
    };
    // An empty contains string always matches, since find("") returns 0, so those cases check only
    // the exit status.
    const Case cases[] = {
        {"access tables " + quoted(file.string()), 0, "Table1\t2 rows\tA (text), B (text), C (byte)"},
        {"access tables --json " + quoted(file.string()), 0, "{\"name\":\"Table3\",\"rows\":0"},
        {"access export --json " + quoted(file.string()) + " Table1", 0,
         "{\"A\":\"a\",\"B\":\"b\",\"C\":0,\"D\":0,\"E\":0,\"F\":0,\"G\":\"1981-12-12 "
         "00:00:00\",\"H\":0.0000,\"I\":false}"},
        {"access export " + quoted(file.string()) + " NoSuchTable", 1, ""},
        {"access tables " + quoted(std::string(damaged)), 1, ""},
        {"access tables /nonexistent.mdb", 1, ""},
        {"access export --help", 0, "JSON Lines"},
        {"tree read " + quoted(royal.string()), 0, "people:   3010\nfamilies: 1422\n"},
        {"tree read --json " + quoted(royal.string()), 0, "\"people\":3010"},
        {"tree read " + quoted(file.string()), 1, ""},  // an .mdb is no tree file
        {"tree read tree.ftm", 1, ""},
    };
    for (const auto& c : cases) {
        Ran r = run(quillon() + " " + c.args);
        // A run that fails to start keeps status -1 and empty output, which fails the status check
        // for its case.
        EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.args;
        EXPECT_NE(r.out.find(c.contains), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace
