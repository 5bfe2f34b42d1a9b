// 10,000 mutated copies of Access files through the reader, built with AddressSanitizer and
// UndefinedBehaviorSanitizer: no case may crash, hang or allocate without end. Each case either
// reads or fails with an AccessError. The slowest case is printed (a figure, not an assertion).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "core/log.h"
#include "support/jet_writer.h"
#include "support/testdata.h"
#include "trees/access/access_reader.h"

namespace {

using namespace access_reader;
namespace jet = testsupport::jet;

constexpr int CASES = 10000;

std::vector<std::pair<std::string, std::string>> fixtures() {
    std::vector<std::pair<std::string, std::string>> out;
    {
        jet::TableSpec t;
        t.name = "tblIR";
        t.columns = {{"IDIR", jet::LONG},      {"Surname", jet::TEXT},  {"GivenName", jet::TEXT},
                     {"Living", jet::BOOLEAN}, {"Born", jet::DATETIME}, {"Cash", jet::MONEY},
                     {"Notes", jet::MEMO}};
        for (std::int64_t i = 1; i <= 60; ++i)
            t.rows.push_back({i, std::string("Surname") + std::to_string(i), std::string("Given"), i % 2 == 0,
                              jet::DateCell{static_cast<double>(i * 300)}, jet::MoneyCell{i * 10000},
                              i % 20 == 0 ? std::string(5000, 'n')
                                          : (i % 7 == 0 ? std::string(1200, 'm') : std::string("note"))});
        t.stray_byte = true;
        t.format_property = "$#,##0.00";
        jet::Jet4Writer w;
        w.add_table(t);
        jet::TableSpec wide;
        wide.name = "Wide";
        std::vector<jet::Cell> row;
        for (int i = 0; i < 120; ++i) {
            wide.columns.push_back({"column_with_a_long_name_" + std::to_string(i), jet::TEXT, 20});
            row.push_back(std::to_string(i));
        }
        wide.rows = {row, row};
        wide.compress_text = true;
        w.add_table(wide);
        out.emplace_back("built.mdb", w.build());
    }
    // Real files, when the shared corpus is here (small ones: each case copies its file).
    auto dir = testsupport::testdata_dir();
    for (const char* name :
         {"access/jet3-v1997-test.mdb", "access/jet4-v2000-numeric.mdb", "access/ace-v2016-longtext.accdb"}) {
        if (dir.empty() || !std::filesystem::exists(dir / name)) continue;
        std::ifstream in(dir / name, std::ios::binary);
        out.emplace_back(name,
                         std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return out;
}

// Damage of the kinds real files and attacks show: flipped bytes anywhere, numbers overwritten in
// page headers and row metadata (page numbers, counts, offsets, lengths), a cut-off file.
std::string mutate(const std::string& base, std::mt19937& rng, std::size_t page_size) {
    std::string b = base;
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
            case 0:  // a random byte
                b[pick(b.size())] = static_cast<char>(rng());
                break;
            case 1: {  // a number in a page header
                std::size_t page = pick(b.size() / page_size);
                std::size_t at = page * page_size + pick(64);
                std::uint32_t v = (rng() % 3 == 0) ? 0xFFFFFFFFu : (rng() % 2 ? rng() % 64 : rng());
                for (int k = 0; k < 4 && at + static_cast<std::size_t>(k) < b.size(); ++k)
                    b[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (8 * k));
                break;
            }
            case 2: {  // the end of a page, where rows keep their metadata and null masks
                std::size_t page = pick(b.size() / page_size);
                std::size_t at = (page + 1) * page_size - 1 - pick(48);
                if (at < b.size()) b[at] = static_cast<char>(rng());  // (a cut file may have no whole page)
                break;
            }
            case 3:  // a cut-off file
                if (rng() % 4 == 0) b.resize(pick(b.size()) + 1);
                break;
            default: {  // a record offset
                std::size_t page = pick(b.size() / page_size);
                std::size_t at = page * page_size + 10 + 2 * pick(12);
                if (at + 1 < b.size()) {
                    b[at] = static_cast<char>(rng());
                    b[at + 1] = static_cast<char>(rng() % 2 ? rng() : (rng() & 0xCF));
                }
            }
        }
    }
    return b;
}

TEST(AccessFuzz, MutatedFilesNeverCrashOrHang) {
    core::logger("access_reader")->set_level(spdlog::level::off);
    auto files = fixtures();
    std::mt19937 rng(20240601);
    double slowest = 0;
    int slowest_case = -1;
    int opened = 0, refused = 0;
    for (int i = 0; i < CASES; ++i) {
        const auto& [name, bytes] = files[static_cast<std::size_t>(i) % files.size()];
        std::size_t page_size = name.find("jet3") != std::string::npos ? 2048 : 4096;
        std::string damaged = mutate(bytes, rng, page_size);
        auto start = std::chrono::steady_clock::now();
        try {
            AccessDatabase db = AccessDatabase::from_bytes(std::move(damaged), name);
            ++opened;
            for (const auto& t : db.table_names()) {
                try {
                    TableData d = db.read_table(t);
                    for (const auto& column : d.values)
                        for (const auto& v : column) (void)to_text(v);
                } catch (const AccessError&) {
                }
            }
        } catch (const AccessError&) {
            ++refused;
        }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (s > slowest) {
            slowest = s;
            slowest_case = i;
        }
    }
    std::printf("%d cases over %zu fixtures: %d opened, %d refused; slowest case #%d took %.1f ms\n", CASES,
                files.size(), opened, refused, slowest_case, slowest * 1000);
    EXPECT_EQ(opened + refused, CASES);
}

}  // namespace
