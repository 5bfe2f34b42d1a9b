#include "core/regex.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace {

using core::Regex;

TEST(Regex, UnicodeClassesAndCaseless) {
    struct Case {
        const char* pattern;
        unsigned flags;
        const char* subject;
        bool expected;
    };
    const Case cases[] = {
        {R"(^\w+$)", Regex::NONE, "Ödmark", true},  // \w covers letters beyond ASCII
        {R"(^.{4}$)", Regex::NONE, "Jöns", true},   // "." is one code point, not one byte
        {"ödmark", Regex::ICASE, "ÖDMARK", true},
        {"ödmark", Regex::NONE, "ÖDMARK", false},
        {"^b$", Regex::NONE, "a\nb", false},
        {"^b$", Regex::MULTILINE, "a\nb", true},
        {"a.b", Regex::NONE, "a\nb", false},
        {"a.b", Regex::DOTALL, "a\nb", true},
        {"a b # comment", Regex::EXTENDED, "ab", true},
        {"b", Regex::NONE,
         "a\xFF"
         "b",
         true},  // broken bytes in the subject are not an error
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex(c.pattern, c.flags).matches(c.subject), c.expected)
            << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, SearchGroupsAndOffsets) {
    const Regex re(R"((\d{4})(?:-(\d{2}))?)");
    const auto m = re.search("born abt 1850 in Lund");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], "1850");
    EXPECT_EQ((*m)[1], "1850");
    EXPECT_FALSE(m->has(2));
    EXPECT_EQ(m->start, 9u);
    EXPECT_EQ(m->end, 13u);
    EXPECT_FALSE(re.search("no year here"));
    // A start offset keeps look-behind context.
    const Regex after_dash(R"((?<=-)\d+)");
    const auto m2 = after_dash.search("12-34", 3);
    ASSERT_TRUE(m2);
    EXPECT_EQ((*m2)[0], "34");
    EXPECT_FALSE(after_dash.search("12-34", 99));
}

TEST(Regex, FullMatchIsAnchoredBothEnds) {
    const Regex re(R"(\d+)");
    EXPECT_TRUE(re.full_match("1850"));
    EXPECT_FALSE(re.full_match("1850s"));
    EXPECT_FALSE(re.full_match("c1850"));
    EXPECT_TRUE(re.matches("c1850s"));
}

TEST(Regex, FindAllReplaceSplit) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* replacement;
        const char* replaced;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {R"((\w+)@(\w+))", "a@b, c@d", "$2 at $1", "b at a, d at c", {"", ", ", ""}},
        {R"(\s*,\s*)", "Lund , Malmö,Ystad", ";", "Lund;Malmö;Ystad", {"Lund", "Malmö", "Ystad"}},
        {"x*", "abxd", "-", "-a-b--d-", {"", "a", "b", "", "d", ""}},
        {"", "åb", "|", "|å|b|", {"", "å", "b", ""}},  // empty matches step whole code points
        {"(a)|b", "ab", "[$1]$$", "[a]$[]$", {"", "", ""}},
        {"z", "abc", "-", "abc", {"abc"}},
    };
    for (const auto& c : cases) {
        const Regex re(c.pattern);
        EXPECT_EQ(re.replace(c.subject, c.replacement), c.replaced) << c.pattern;
        EXPECT_EQ(re.split(c.subject), c.pieces) << c.pattern;
    }
    const Regex word(R"(\p{Lu}\p{Ll}+)");
    const auto all = word.find_all("Jöns Ödmark och Åsa");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1][0], "Ödmark");
    EXPECT_EQ(all[2][0], "Åsa");
    EXPECT_EQ(
        word.replace("Jöns Ödmark", [](const core::RegexMatch& m) { return "<" + std::string(m[0]) + ">"; }),
        "<Jöns> <Ödmark>");
}

TEST(Regex, BadPatternThrowsAndMovesWork) {
    EXPECT_THROW(Regex("(unclosed"), core::InvalidArgument);
    EXPECT_THROW(Regex("a{2,1}"), core::InvalidArgument);
    Regex a("ab+");
    Regex b(std::move(a));
    EXPECT_TRUE(b.matches("xabbb"));
    EXPECT_EQ(b.pattern(), "ab+");
}

TEST(Regex, SharedAcrossThreads) {
    const Regex re(R"((\d+)-(\d+))");
    std::vector<std::future<int>> results;
    for (int t = 0; t < 4; ++t) {
        results.push_back(std::async(std::launch::async, [&re, t] {
            int good = 0;
            for (int i = 0; i < 500; ++i) {
                const std::string s = "x" + std::to_string(t) + "-" + std::to_string(i) + "y";
                const auto m = re.search(s);
                if (m && (*m)[1] == std::to_string(t) && (*m)[2] == std::to_string(i)) ++good;
            }
            return good;
        }));
    }
    for (auto& f : results) EXPECT_EQ(f.get(), 500);
}

}  // namespace
