#include "core/utf8.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using namespace core;

TEST(Utf8, LengthAndCutCountCodePoints) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string cut;
        std::size_t length;
    };
    const Case cases[] = {
        {"Jöns Ödmark", 4, "Jöns", 11},
        {"Jöns Ödmark", 2, "Jö", 11},
        {"abc", 10, "abc", 3},
        {"", 3, "", 0},
        {"😀x", 1, "😀", 2},
        {"日本語", 2, "日本", 3},
        {"e\xCC\x81t", 1, "e", 3},  // combining accent is its own code point
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::cut(c.text, c.n), c.cut) << c.text << " @" << c.n;
        EXPECT_EQ(utf8::length(c.text), c.length) << c.text;
    }
}

TEST(Utf8, CutNeverSplitsASequence) {
    const std::string text = "aé€😀b";
    for (std::size_t n = 0; n <= 6; ++n) {
        const std::string piece = utf8::cut(text, n);
        EXPECT_TRUE(utf8::is_valid(piece)) << n;
        EXPECT_EQ(utf8::length(piece), std::min<std::size_t>(n, 5)) << n;
        EXPECT_EQ(text.compare(0, piece.size(), piece), 0);
    }
}

TEST(Utf8, DecodesAndRejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
        std::size_t length;
    };
    const Case cases[] = {
        {"plain", true, 5},
        {"\xC3\xA9", true, 1},
        {"\xF0\x9F\x98\x80", true, 1},
        {"\xC3", false, 1},              // truncated
        {"\xC0\xAF", false, 2},          // overlong "/"
        {"\xED\xA0\x80", false, 3},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
        {"\x80x", false, 2},             // stray continuation byte
        {"a\xE2\x82", false, 3},         // truncated at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8::length(c.bytes), c.length) << testing::PrintToString(c.bytes);
        const std::string clean = utf8::sanitize(c.bytes);
        EXPECT_TRUE(utf8::is_valid(clean));
        if (c.valid) {
            EXPECT_EQ(clean, c.bytes);
        }
    }
    EXPECT_EQ(utf8::sanitize("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Utf8, IterationAndAppendRoundTrip) {
    const std::string text = "Zoë 😀 ß";
    std::string rebuilt;
    std::vector<char32_t> cps;
    utf8::for_each(text, [&](char32_t cp) {
        cps.push_back(cp);
        utf8::append(rebuilt, cp);
    });
    EXPECT_EQ(rebuilt, text);
    ASSERT_EQ(cps.size(), 7u);
    EXPECT_EQ(cps[2], U'ë');
    EXPECT_EQ(cps[4], U'\U0001F600');
    EXPECT_EQ(utf8::byte_offset(text, 3), 4u);
    EXPECT_EQ(utf8::byte_offset(text, 99), text.size());
}

TEST(Utf8, CaseMappings) {
    EXPECT_EQ(utf8::casefold("Straße"), utf8::casefold("STRASSE"));
    EXPECT_TRUE(utf8::iequals("Straße", "STRASSE"));
    EXPECT_TRUE(utf8::iequals("ÖDMARK", "ödmark"));
    EXPECT_FALSE(utf8::iequals("Ödmark", "Odmark"));
    EXPECT_EQ(utf8::lower("ÅSA ÖDMARK"), "åsa ödmark");
    EXPECT_EQ(utf8::upper("jöns"), "JÖNS");
    // Invalid bytes must not make the text vanish.
    EXPECT_EQ(utf8::casefold("A\xFF"), "a\xEF\xBF\xBD");
    EXPECT_TRUE(utf8::ascii_iequals("Content-Type", "content-type"));
    EXPECT_FALSE(utf8::ascii_iequals("É", "é"));
    EXPECT_EQ(utf8::ascii_lower("ÄBC"), "Äbc");
    // Invalid bytes among ASCII and non-ASCII text.
    EXPECT_EQ(utf8::lower("Ab\xC3Ä\xFFZ"), "ab\xEF\xBF\xBDä\xEF\xBF\xBDz");
    EXPECT_EQ(utf8::upper("aB\xE2\x82é"), "AB\xEF\xBF\xBD\xEF\xBF\xBDÉ");
}

TEST(Utf8, AsciiCaseMappingsMatchTheUnicodeOnes) {
    // lower/upper take a shortcut for ASCII; it must agree with utf8proc's own mappings (casefold
    // goes through utf8proc, and folds ASCII to lower case).
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(utf8::lower(all), utf8::casefold(all));
    const std::string up = utf8::upper(all);
    EXPECT_EQ(utf8::casefold(up), utf8::casefold(all));
    EXPECT_EQ(up.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_EQ(utf8::lower(up), utf8::lower(all));
}

TEST(Utf8, TitleCaseStartsAWordAfterEveryNonLetter) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c :
         {Case{"sankt olof, skåne", "Sankt Olof, Skåne"}, Case{"ÖSTRA KÅRUP", "Östra Kårup"},
          Case{"o'brien's farm", "O'Brien'S Farm"}, Case{"st.-jean-de-luz (64)", "St.-Jean-De-Luz (64)"},
          Case{"łódź 1843", "Łódź 1843"}, Case{"\u01C6emal", "\u01C5emal"}, Case{"", ""}}) {
        EXPECT_EQ(utf8::title(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(utf8::is_letter(U'ß'));
    EXPECT_TRUE(utf8::is_letter(U'\u4E2D'));
    EXPECT_FALSE(utf8::is_letter(U'-'));
    EXPECT_FALSE(utf8::is_letter(U'7'));
}

TEST(Utf8, NfcComposes) {
    EXPECT_EQ(utf8::nfc("e\xCC\x81"), "é");
    EXPECT_EQ(utf8::nfc("O\xCC\x88"
                        "dmark"),
              "Ödmark");
    EXPECT_EQ(utf8::nfc("Ödmark"), "Ödmark");
    EXPECT_EQ(utf8::nfc(""), "");
}

TEST(Utf8, Trim) {
    EXPECT_EQ(utf8::trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(utf8::trim(" \n "), "");
}

TEST(Utf8, SplitLinesEndsLinesAtLfCrlfAndLoneCrWithoutATrailingEmptyLine) {
    using Lines = std::vector<std::string_view>;
    struct Case {
        std::string_view text;
        Lines lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
        {"caf\u00e9\nna\u00efve", {"caf\u00e9", "na\u00efve"}},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8::split_lines(c.text), c.lines) << c.text;
}

TEST(Utf8, AsciiCaseInsensitivePrefixAndSuffix) {
    EXPECT_TRUE(utf8::ends_with_ascii_ci("Family.GED", ".ged"));
    EXPECT_TRUE(utf8::ends_with_ascii_ci(".ged", ".GED"));
    EXPECT_FALSE(utf8::ends_with_ascii_ci("ged", ".ged"));
    EXPECT_FALSE(utf8::ends_with_ascii_ci("family.ged.zip", ".ged"));
    EXPECT_TRUE(utf8::starts_with_ascii_ci("bearer abc", "Bearer "));
    EXPECT_FALSE(utf8::starts_with_ascii_ci("Bear", "Bearer "));
    EXPECT_EQ(utf8::trimmed(" \t x y \r\n"), "x y");
}

}  // namespace

TEST(Utf8, FoldedSearchWordTestsAndQuoting) {
    using core::utf8::ifind;
    struct Case {
        std::string haystack;
        std::string needle;
        std::size_t from;
        std::optional<std::pair<std::size_t, std::size_t>> expected;
    };
    const std::vector<Case> cases = {
        {"Archives of ÖSTERGÖTLAND", "östergötland", 0, std::make_pair(std::size_t{12}, std::size_t{26})},
        {"QUÉBEC city", "québec", 0, std::make_pair(std::size_t{0}, std::size_t{7})},
        {"Straße 5", "STRASSE", 0, std::make_pair(std::size_t{0}, std::size_t{7})},  // ß folds to ss
        {"ab ab", "AB", 1, std::make_pair(std::size_t{3}, std::size_t{5})},
        {"Québec", "quebec", 0, std::nullopt},
        {"abc", "", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ifind(c.haystack, c.needle, c.from), c.expected) << c.haystack;

    EXPECT_TRUE(core::utf8::is_letter(U'Ö'));
    EXPECT_FALSE(core::utf8::is_letter(U'5'));
    EXPECT_TRUE(core::utf8::is_letter_or_digit(U'5'));
    EXPECT_FALSE(core::utf8::is_letter_or_digit(U'-'));
    EXPECT_EQ(core::utf8::previous("aé", 3), U'é');
    EXPECT_EQ(core::utf8::previous("aé", 0), U'\0');

    EXPECT_EQ(core::utf8::quoted("plain"), "'plain'");
    EXPECT_EQ(core::utf8::quoted("it's a\\b\nc\x01"), "'it's a\\b\\nc\\x01'");
    EXPECT_EQ(core::utf8::quoted("Québec"), "'Québec'");
}

TEST(Utf8, ThousandsSeparators) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {5242880, "5,242,880"},
        {-1234, "-1,234"},
        {-999, "-999"},
        {std::numeric_limits<long long>::min(), "-9,223,372,036,854,775,808"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(core::utf8::with_thousands(n), text) << n;
}
