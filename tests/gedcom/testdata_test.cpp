// Every real-world GEDCOM file in the shared test data loads; known files list the right count.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "gedcom/gedcom_helper.h"
#include "support/testdata.h"

namespace {

using namespace gedcom_helper;

// Pairs a path under the shared gedcom folder with the number of people that file must list; a
// negative count skips both count checks but the file is still loaded and its people rendered.
struct SharedFile {
    const char* path;
    long individuals;  // -1: only has to load
};

class CorpusFiles : public ::testing::TestWithParam<SharedFile> {};

// Each run loads one file, checks that the tree has records, compares the counts when one is
// given, then renders up to 25 people.
TEST_P(CorpusFiles, LoadAndList) {
    auto path = testsupport::testdata_file(std::string("gedcom/") + GetParam().path);
    // When testdata_file yields an empty path, the case returns here and passes without any check.
    if (path.empty()) return;
    Listing listing = get_all_individuals_sorted(path);
    // ASSERT rather than EXPECT, because every check below dereferences the tree, so a null tree
    // must end the test.
    ASSERT_NE(listing.tree, nullptr);
    EXPECT_GT(listing.tree->record_count(), 0u);
    // Two independent counts must match the table, e.g. 14 for bronte.ged: the length of the
    // sorted listing and the person_count that get_gedcom_totals computes from the tree.
    if (GetParam().individuals >= 0) {
        EXPECT_EQ(static_cast<long>(listing.individuals.size()), GetParam().individuals);
        EXPECT_EQ(static_cast<long>(get_gedcom_totals(*listing.tree).person_count), GetParam().individuals);
    }
    // Every listed person renders without failing, and the text starts with the person's name.
    for (std::size_t i = 0; i < listing.individuals.size() && i < 25; ++i) {
        // The loop stops after 25 people, so a large file such as royal92.ged (3010 people)
        // renders only its first 25.
        const auto& e = listing.individuals[i];
        auto d = extract_person_details(*listing.tree, e.element);
        // rfind with start 0 returns 0 only when the text begins with the prefix, so this is a
        // starts-with test; the streamed pointer identifies the failing person.
        EXPECT_EQ(d.comprehensive_data.rfind("Name: " + e.name + "\nEvents:\n", 0), 0u) << e.pointer;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gedcom, CorpusFiles,
    ::testing::Values(SharedFile{"samples/royal92.ged", 3010}, SharedFile{"samples/Queen.ged", 4683},
                      SharedFile{"samples/basic.ged", 5}, SharedFile{"samples/bronte.ged", 14},
                      SharedFile{"samples/shakespeare.ged", 31}, SharedFile{"samples/kennedy.ged", 208},
                      SharedFile{"samples/bourbon.ged", 303}, SharedFile{"samples/pres2020.ged", 2322},
                      SharedFile{"torture/assess.ged", 262}, SharedFile{"torture/TGC551.ged", -1},
                      SharedFile{"torture/TGC55C.ged", -1}, SharedFile{"torture/allged.ged", -1},
                      SharedFile{"torture/555SAMPLE.GED", -1}, SharedFile{"torture/555SAMPLE16BE.GED", -1},
                      SharedFile{"torture/555SAMPLE16LE.GED", -1}, SharedFile{"torture/MINIMAL555.GED", -1},
                      SharedFile{"torture/REMARR.GED", -1}, SharedFile{"torture/SSMARR.GED", -1},
                      SharedFile{"encoding/ansel_specified.ged", -1},
                      SharedFile{"encoding/ascii_specified.ged", -1}, SharedFile{"encoding/not_ged.ged", -1},
                      SharedFile{"encoding/unknown.ged", -1}, SharedFile{"encoding/utf16be_bom.ged", -1},
                      SharedFile{"encoding/utf16le_bom.ged", -1},
                      SharedFile{"encoding/utf16le_nobom.ged", -1}, SharedFile{"encoding/utf8_bom.ged", -1},
                      SharedFile{"encoding/utf8_specified.ged", -1}),
    [](const auto& info) {
        // Parameter names may hold only letters, digits and underscores, so every other byte
        // becomes '_': "samples/royal92.ged" gives "samples_royal92_ged".
        std::string name = info.param.path;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The UTF-16 twins of the 5.5.5 sample list exactly what the UTF-8 original lists.
TEST(CorpusUtf16, TwinsMatchTheUtf8Original) {
    auto utf8 = testsupport::testdata_file("gedcom/torture/555SAMPLE.GED");
    if (utf8.empty()) return;
    // Builds one line per listed person from pointer, name, birth date and father pointer ("-"
    // when absent), so two files match only if they list the same people in the same order with
    // the same fields.
    auto summary = [](const std::filesystem::path& p) {
        std::string out;
        for (const auto& e : get_all_individuals_sorted(p).individuals) {
            out +=
                e.pointer + "|" + e.name + "|" + e.birth_date + "|" + e.father_pointer.value_or("-") + "\n";
        }
        return out;
    };
    const std::string expected = summary(utf8);
    EXPECT_FALSE(expected.empty());
    for (const char* twin : {"gedcom/torture/555SAMPLE16LE.GED", "gedcom/torture/555SAMPLE16BE.GED"}) {
        auto p = testsupport::testdata_file(twin);
        // A missing twin ends the whole test here, skipping any remaining twin and the encoding
        // samples below.
        if (p.empty()) return;
        EXPECT_EQ(summary(p), expected) << twin;
    }
    // The small encoding samples: UTF-16 with either mark, and without one, give HEAD ... TRLR.
    for (const char* f : {"gedcom/encoding/utf16le_bom.ged", "gedcom/encoding/utf16be_bom.ged",
                          "gedcom/encoding/utf16le_nobom.ged"}) {
        auto p = testsupport::testdata_file(f);
        if (p.empty()) return;
        auto tree = load_gedcom(p);
        // Stopping on a wrong count keeps record(1) below from being read when fewer records
        // exist.
        ASSERT_EQ(tree->record_count(), 2u) << f;
        EXPECT_EQ(tree->record(0).tag(), "HEAD") << f;
        // The header's CHAR value must read UNICODE for all three samples, with or without a
        // byte-order mark.
        EXPECT_EQ(tree->record(0).first_child("CHAR").value(), "UNICODE") << f;
        EXPECT_EQ(tree->record(1).tag(), "TRLR") << f;
    }
}

}  // namespace
