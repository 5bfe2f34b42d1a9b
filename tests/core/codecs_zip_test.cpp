// Text codecs and the ZIP reader and writer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codecs.h"
#include "core/fs.h"
#include "core/zip.h"
#include "support/param_name.h"

namespace {

using core::codecs::Codec;
using namespace std::string_literals;

// One table row holds raw input bytes, the codec to decode them with, and the expected text, or
// nullopt when decode must refuse.
struct DecodeCase {
    const char* what;
    std::string bytes;
    Codec codec;
    std::optional<std::string> expected;  // nullopt: must fail
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOrRefuses) {
    const auto& c = GetParam();
    auto got = core::codecs::decode(c.bytes, c.codec);
    if (!c.expected) {
        // The message stream is only evaluated when the check fails, that is when got holds a
        // value, so *got is never applied to an empty optional here.
        EXPECT_FALSE(got.has_value()) << c.what << " decoded to " << *got;
    } else {
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, *c.expected) << c.what;
    }
}

// Rows show that cp1252 fails on its unassigned byte while ISO-8859-1 maps every byte. UTF-8
// refuses truncated, overlong, surrogate and out-of-range sequences, and UTF8_SIG and UTF-16 drop
// a leading byte-order mark. UTF-16 joins surrogate pairs and refuses a lone surrogate or an odd
// length. ANSEL moves a preceding diacritic onto the next letter and composes two marks. It leaves
// a mark before a newline on its own line and turns an unassigned byte into U+FFFD instead of
// failing. Test names come from each row's what text.
INSTANTIATE_TEST_SUITE_P(
    Codecs, DecodeTable,
    ::testing::Values(
        DecodeCase{"cp1252 curly quotes and dash", "\x93Hi\x94 \x96 \x80", Codec::WINDOWS_1252,
                   "\u201CHi\u201D \u2013 \u20AC"},
        DecodeCase{"cp1252 unassigned byte", "a\x81z", Codec::WINDOWS_1252, std::nullopt},
        DecodeCase{"latin-1 any byte", "caf\xE9 \x81", Codec::ISO_8859_1, "caf\u00E9 \u0081"},
        DecodeCase{"ascii refuses high bytes", "caf\xE9", Codec::ASCII, std::nullopt},
        DecodeCase{"ascii plain", "0 HEAD", Codec::ASCII, "0 HEAD"},
        DecodeCase{"cp437 letters", "\x82\xE1\x9C", Codec::CP437, "\u00E9\u00DF\u00A3"},
        DecodeCase{"mac roman letters", "\x8E\xA7\xD2", Codec::MAC_ROMAN, "\u00E9\u00DF\u201C"},
        DecodeCase{"utf-8 truncated sequence", "\xC3(", Codec::UTF8, std::nullopt},
        DecodeCase{"utf-8 overlong", "\xC0\xAF", Codec::UTF8, std::nullopt},
        DecodeCase{"utf-8 surrogate", "\xED\xA0\x80", Codec::UTF8, std::nullopt},
        DecodeCase{"utf-8 beyond U+10FFFF", "\xF4\x90\x80\x80", Codec::UTF8, std::nullopt},
        DecodeCase{"utf-8 four-byte", "\xF0\x9F\x98\x80", Codec::UTF8, "\U0001F600"},
        DecodeCase{"utf-8-sig drops the mark", "\xEF\xBB\xBFx", Codec::UTF8_SIG, "x"},
        DecodeCase{"utf-16le with mark and pair",
                   "\xFF\xFE"
                   "A\0=\xD8\x00\xDE"s,
                   Codec::UTF16LE, "A\U0001F600"},
        DecodeCase{"utf-16be with mark", "\xFE\xFF\0A\0\xE9"s, Codec::UTF16BE, "A\u00E9"},
        DecodeCase{"utf-16le lone surrogate", "\x00\xD8"s, Codec::UTF16LE, std::nullopt},
        DecodeCase{"utf-16le odd length", "A\0B"s, Codec::UTF16LE, std::nullopt},
        DecodeCase{"ansel diacritic before its letter", "M\xE8uller", Codec::ANSEL, "M\u00FCller"},
        DecodeCase{"ansel spacing letters", "\xA4orn \xB9 \xC3", Codec::ANSEL, "\u00DEorn \u00A3 \u00A9"},
        DecodeCase{"ansel two diacritics compose",
                   "\xE2\xF0"
                   "c",
                   Codec::ANSEL, "\u1E09"},
        DecodeCase{"ansel mark before a line break stays on its line", "\xE8\nb", Codec::ANSEL, "\u0308\nb"},
        DecodeCase{"ansel unassigned byte", "a\xC8z", Codec::ANSEL, "a\uFFFDz"}),
    [](const auto& info) { return testsupport::param_name(info.param.what); });

// utf16_bom reports a codec only when a byte-order mark starts the text. sniff_utf16_without_bom
// infers byte order from whether zero bytes follow or precede ASCII characters, and returns
// nullopt for plain 8-bit text.
TEST(Utf16Detection, RecognisesMarksAndUnmarkedGedcomText) {
    EXPECT_EQ(core::codecs::utf16_bom("\xFF\xFE"
                                      "0\0"s),
              Codec::UTF16LE);
    EXPECT_EQ(core::codecs::utf16_bom("\xFE\xFF\0"
                                      "0"s),
              Codec::UTF16BE);
    EXPECT_EQ(core::codecs::utf16_bom("0 HEAD"), std::nullopt);
    EXPECT_EQ(core::codecs::sniff_utf16_without_bom("0\0 \0H\0E\0A\0D\0"s), Codec::UTF16LE);
    EXPECT_EQ(core::codecs::sniff_utf16_without_bom("\0"
                                                    "0\0 \0H\0E\0A\0D"s),
              Codec::UTF16BE);
    EXPECT_EQ(core::codecs::sniff_utf16_without_bom("0 HEAD\r\n1 CHAR UTF-8"), std::nullopt);
    // Two ASCII units followed by text that is mostly not UTF-16.
    EXPECT_EQ(core::codecs::sniff_utf16_without_bom("0\0 \0abcdefghijklmnopqrstuvwxyz"s), std::nullopt);
}

TEST(Zip, WritesReadsAndRefusesEscapingNames) {
    core::TempDir scratch("zip");
    auto archive_path = scratch.path() / "a.zip";
    // Entries are given as name and content pairs, and a name may carry a directory part.
    core::zip::write_archive(archive_path, {{"tree/Family.GED", "0 HEAD\n0 TRLR\n"}, {"readme.txt", "hi"}});

    auto archive = core::zip::Archive::from_bytes(core::read_file(archive_path));
    // Entries come back in the order they were written.
    ASSERT_EQ(archive.entries().size(), 2u);
    EXPECT_EQ(archive.entries()[0].name, "tree/Family.GED");
    EXPECT_EQ(archive.read(0), "0 HEAD\n0 TRLR\n");
    EXPECT_EQ(archive.read(1), "hi");
    // With 4 as its second argument, read throws ZipError for this 14-byte entry.
    EXPECT_THROW(archive.read(0, 4), core::zip::ZipError);

    core::TempDir out("zip-out");
    // Extraction creates the tree subdirectory named in the entry.
    archive.extract_to(out.path());
    EXPECT_EQ(core::read_file(out.path() / "tree" / "Family.GED"), "0 HEAD\n0 TRLR\n");

    auto evil_path = scratch.path() / "evil.zip";
    core::zip::write_archive(evil_path, {{"ok.txt", "fine"}, {"../escaped.txt", "bad"}});
    core::TempDir out2("zip-out");
    // The ../ entry makes extraction throw. The checks that follow show nothing was written: not
    // ok.txt, which precedes it, and nothing outside the output folder.
    EXPECT_THROW(core::zip::Archive::from_file(evil_path).extract_to(out2.path()), core::zip::ZipError);
    EXPECT_FALSE(std::filesystem::exists(out2.path() / "ok.txt"));
    EXPECT_FALSE(std::filesystem::exists(out2.path().parent_path() / "escaped.txt"));

    // Bytes that begin with the PK signature but hold no archive structure are refused when
    // loading.
    EXPECT_THROW(core::zip::Archive::from_bytes("PK this is no archive"), core::zip::ZipError);
}

}  // namespace
