// The health check and the statistics: date reading and event classes, the rules on small trees
// made here, the planted-fault GEDCOM fixture end to end (import, check, dismiss), the order and
// the limit, and the statistics of an empty and of a small tree.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>

#include "core/fs.h"
#include "sqlite/db.h"
#include "support/testdata.h"
#include "trees/tree_db.h"
#include "trees/tree_health.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;

TEST(HealthDates, ApproximateWordsExactDaysAndClasses) {
    struct Approx {
        std::string_view date;
        bool approx;
    };
    // Qualifier words match in any letter case, with or without a trailing dot. They must stand as
    // whole words, so "Cardiff" and "ABTX" are not approximate. An empty date is not approximate.
    for (const auto& c : std::vector<Approx>{{"ABT 1850", true},
                                             {"abt. 1850", true},
                                             {"Bet 1850 and 1852", true},
                                             {"circa 1700", true},
                                             {"ca. 1700", true},
                                             {"CAL 1801", true},
                                             {"12 Aug 1850", false},
                                             {"Cardiff 1850", false},
                                             {"ABTX 1850", false},
                                             {"", false}}) {
        EXPECT_EQ(date_is_approximate(c.date), c.approx) << c.date;
    }

    struct Day {
        std::string_view date;
        std::optional<CalendarDay> day;
    };
    // Only a plain day, month and year gives a day. Extra whitespace and full month names are
    // accepted. 2000 is a leap year and 1900 is not. Any qualifier, a year with no day, a
    // two-letter month, a five-digit year or a three-digit day all yield nothing.
    for (const auto& c : std::vector<Day>{{"24 Aug 1965", CalendarDay{1965, 8, 24}},
                                          {" 3  march\t852 ", CalendarDay{852, 3, 3}},
                                          {"29 FEB 2000", CalendarDay{2000, 2, 29}},
                                          {"29 FEB 1900", std::nullopt},
                                          {"31 Apr 1900", std::nullopt},
                                          {"1912", std::nullopt},
                                          {"AUG 1912", std::nullopt},
                                          {"ABT 1850", std::nullopt},
                                          {"ABT 3 Aug 1850", std::nullopt},
                                          {"3 Au 1850", std::nullopt},
                                          {"3 Aug 18500", std::nullopt},
                                          {"103 Aug 1850", std::nullopt}}) {
        EXPECT_EQ(exact_day(c.date), c.day) << c.date;
    }
    // Dates before the common era count backwards: they have no year for the reports.
    for (const auto& [date, year] :
         std::vector<std::pair<std::string_view, std::optional<int>>>{{"1982 BC", std::nullopt},
                                                                      {"ABT 500 B.C.", std::nullopt},
                                                                      {"44 BCE", std::nullopt},
                                                                      {"(1776 b.c.)", std::nullopt},
                                                                      {"1850", 1850},
                                                                      {"12 Abc 1850", 1850},
                                                                      {"BCX 1850", 1850}}) {
        // Each of the BC, B.C. and BCE forms, including one in parentheses, gives no year. An
        // unknown month word still yields the year, and "BCX" does not count as BC.
        EXPECT_EQ(report_year(date), year) << date;
    }
    // With Tuesday as 1 and Saturday as 5, the numbering starts at 0 for Monday.
    EXPECT_EQ(day_of_week({1965, 8, 24}), 1);  // a Tuesday
    EXPECT_EQ(day_of_week({2000, 1, 1}), 5);   // a Saturday

    struct Cls {
        std::string_view tag, descriptor;
        EventClass cls;
    };
    // EVEN takes its class from the descriptor, matched in any case and with spaces trimmed. An
    // "alternate", "alt." or "Alt" marker turns a birth or death into its alternate class. "birth"
    // is accepted as a tag. Christening counts as baptism and cremation as burial. Residence,
    // occupation and adoption are life events. "alternative" alone, or an unknown descriptor,
    // gives None.
    for (const auto& c : std::vector<Cls>{{"EVEN", "Alternate birth", EventClass::AltBirth},
                                          {"BIRT", "born (alt.)", EventClass::AltBirth},
                                          {"EVEN", "Alt Death", EventClass::AltDeath},
                                          {"BIRT", "", EventClass::Birth},
                                          {"birth", "", EventClass::Birth},
                                          {"EVEN", " Birth ", EventClass::Birth},
                                          {"DEAT", "", EventClass::Death},
                                          {"CHR", "", EventClass::Baptism},
                                          {"EVEN", "Christening", EventClass::Baptism},
                                          {"CREM", "", EventClass::Burial},
                                          {"MARR", "", EventClass::Marriage},
                                          {"RESI", "", EventClass::Life},
                                          {"OCCU", "", EventClass::Life},
                                          {"ADOP", "", EventClass::Life},
                                          {"EVEN", "Graduation", EventClass::None},
                                          {"EVEN", "alternative", EventClass::None}}) {
        EXPECT_EQ(classify_event(c.tag, c.descriptor), c.cls) << c.tag << " / " << c.descriptor;
    }
    // The statistics do not set alternate dates apart: a BIRT tagged as an alternate is a birth.
    EXPECT_EQ(classify_event("BIRT", "Alternate birth", false), EventClass::Birth);
}

// ---------------------------------------------------------------- the rules on plain records

HealthEvent ev(std::string tag, std::string date, std::string descriptor = "") {
    // The arguments come in as tag, date, descriptor but are stored as tag, descriptor, date. This
    // keeps the descriptor last so it can default to empty.
    return {std::move(tag), std::move(descriptor), std::move(date)};
}

using Key =
    std::tuple<std::int64_t, std::string, std::string, std::string>;  // person, check, severity, issue

// The keys leave out detail and are sorted as tuples: person, then check, severity and issue. The
// expected lists below are written in that sorted order, so the comparison ignores the order
// findings come in.
std::vector<Key> keys_of(const std::vector<HealthFinding>& fs) {
    std::vector<Key> out;
    for (const auto& f : fs) out.emplace_back(f.person_id, f.check, f.severity, f.issue);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HealthRules, EachRuleOnASmallTree) {
    // A fixed current year keeps the "future" checks from depending on the clock.
    constexpr int THIS_YEAR = 2026;
    struct Case {
        std::string name;
        HealthTree tree;
        std::vector<Key> expected;
        std::string detail;  // the first finding's detail, when given
    };
    // Unnamed people become "P" plus their id.
    auto person = [](std::int64_t id, std::string sex, std::vector<HealthEvent> events,
                     std::string name = "") {
        return HealthPerson{id, name.empty() ? "P" + std::to_string(id) : name, std::move(sex),
                            std::move(events)};
    };
    // A family reads as id, husband, wife, children, events; person 4 being female as family 10's
    // husband shows the order. A lifespan of 115 is medium and 123 is high. A burial one year
    // after death is not flagged, but two years is. An approximate date changes only the wording
    // of the detail, not the severity. A person with only life events gets no findings.
    std::vector<Case> cases = {
        {"lifespan 115 is unusual",
         {{person(1, "M", {ev("BIRT", "1800"), ev("DEAT", "1915")})}, {}},
         {{1, "lifespan", "medium", "Unusually long life"}},
         "115 years (1800\u20131915) \u2014 possible, but worth double-checking both dates."},
        {"lifespan 123 is impossible",
         {{person(1, "M", {ev("BIRT", "1800"), ev("DEAT", "1923")})}, {}},
         {{1, "lifespan", "high", "Longer life than anyone on record"}},
         "123 years (1800\u20131923). No human lifespan longer than 122 has ever been proven, so one of "
         "these dates "
         "is almost certainly wrong \u2014 often two people merged into one."},
        {"future birth and death",
         {{person(1, "F", {ev("BIRT", "2990"), ev("DEAT", "2995")})}, {}},
         {{1, "future", "high", "Birth date is in the future"},
          {1, "future", "high", "Death date is in the future"}},
         "Recorded as born in 2990."},
        {"baptism before birth, softened",
         {{person(1, "M", {ev("BIRT", "ABT 1850"), ev("BAPM", "1840")})}, {}},
         {{1, "rite_order", "high", "Baptised before being born"}},
         "Baptised 1840 but born 1850. Often the baptism belongs to an older child of the same name. One of "
         "these "
         "dates is only approximate, so this may be fine."},
        {"buried before dying and long after",
         {{person(1, "M", {ev("DEAT", "1850"), ev("BURI", "1849")}),
           person(2, "M", {ev("DEAT", "1850"), ev("BURI", "1852")}),
           person(3, "M", {ev("DEAT", "1850"), ev("BURI", "1851")})},
          {}},
         {{1, "rite_order", "high", "Buried before dying"},
          {2, "rite_order", "medium", "Buried long after dying"}},
         ""},
        {"conflicting birth and death years",
         {{person(1, "F",
                  {ev("BIRT", "1850"), ev("EVEN", "1851", "Alternate birth"), ev("DEAT", "1900"),
                   ev("EVEN", "1900", "alt death")})},
          {}},
         {{1, "conflicting", "medium", "Two different birth years are recorded"}},
         "The birth is recorded as 1850, and a second birth date in the tree says 1851. Both were kept, so "
         "it is "
         "worth deciding which record you trust."},
        {"life events outside the lifetime and in the future",
         {{person(1, "M",
                  {ev("BIRT", "1850"), ev("DEAT", "1900"), ev("RESI", "1840"), ev("CENS", "1911"),
                   ev("OCCU", "3000"), ev("RESI", "1870")})},
          {}},
         {{1, "future", "high", "This date is in the future"},
          {1, "outside_life", "medium", "Something happened after they died"},
          {1, "outside_life", "medium", "Something happened after they died"},
          {1, "outside_life", "medium", "Something happened before they were born"}},
         ""},
        {"dates before the common era are not misread",
         {{person(1, "M", {ev("BIRT", "1982 BC"), ev("DEAT", "1776 B.C.")})}, {}},
         {},
         ""},
        {"a person with only a life event is not checked",
         {{person(1, "M", {ev("RESI", "2890"), ev("EVEN", "1700", "Graduation")})}, {}},
         {},
         ""},
        {"married before born, after died",
         {{person(1, "M", {ev("BIRT", "1860")}), person(2, "F", {ev("BIRT", "1830"), ev("DEAT", "1840")})},
          {{10, 1, 2, {}, {ev("MARR", "1850")}}}},
         {{1, "marriage_impossible", "high", "Married before being born"},
          {2, "marriage_impossible", "high", "Married after they died"}},
         "Marriage recorded in 1850 but he was born in 1860."},
        {"children against their parents",
         // Mother 1 born 1830, died 1850; father 2 born 1800, died 1850. Child 3 born 1851 (after the
         // mother died; father within grace), child 4 born 1820 (before the mother), child 5 born 1840
         // (mother aged 10: very young), child 6 born 1876 (father 76, but mother died).
         {{person(1, "F", {ev("BIRT", "1830"), ev("DEAT", "1850")}),
           person(2, "M", {ev("BIRT", "1800"), ev("DEAT", "1850")}), person(3, "F", {ev("BIRT", "1851")}),
           person(4, "F", {ev("BIRT", "1820")}), person(5, "M", {ev("BIRT", "1840")}),
           person(6, "M", {ev("BIRT", "1876")})},
          {{10, 2, 1, {3, 4, 5, 6}, {}}}},
         {{1, "parent_age", "high", "Mother was very young"},
          {2, "parent_age", "medium", "Father was unusually old"},
          {3, "child_impossible", "high", "Born after the mother died"},
          {4, "child_impossible", "high", "Born before the mother"},
          {6, "child_impossible", "high", "Born after the father died"},
          {6, "child_impossible", "high", "Born after the mother died"}},
         ""},
        {"a child born 1812 to a mother born ABT 1814 is fine",
         {{person(1, "F", {ev("BIRT", "ABT 1814")}), person(2, "M", {ev("BIRT", "1812")})},
          {{10, {}, 1, {2}, {}}}},
         {},
         ""},
        {"duplicates, several parents, spouse sexes",
         {{person(1, "M", {ev("BIRT", "1850")}, "John Smith"),
           person(2, "M", {ev("BIRT", "1850")}, " john smith "),
           person(3, "M", {ev("BIRT", "1851")}, "John Smith"), person(4, "F", {}), person(5, "M", {})},
          {{10, 4, 5, {3}, {}}, {11, {}, {}, {3}, {}}}},
         {{1, "duplicate", "medium", "Possibly the same person twice"},
          {3, "multi_parents", "medium", "Attached to more than one set of parents"},
          {4, "spouse_sex", "medium", "Recorded as a husband but marked female"},
          {5, "spouse_sex", "medium", "Recorded as a wife but marked male"}},
         ""},
    };
    for (const auto& c : cases) {
        auto found = find_health_issues(c.tree, THIS_YEAR);
        EXPECT_EQ(keys_of(found), c.expected) << c.name;
        // The detail is compared against the first finding in the order find_health_issues
        // returns, not the sorted keys.
        if (!c.detail.empty() && !found.empty()) {
            EXPECT_EQ(found.front().detail, c.detail) << c.name;
        }
    }
}

TEST(HealthRules, OrderAndLimit) {
    // 500 people, each with one finding: every fifth a high one (a death before the birth).
    HealthTree tree;
    // Names run from "Person 1499" down to "Person 1000", so sorting by name reverses the id
    // order.
    for (int i = 1; i <= 500; ++i) {
        // Every fifth person dies in 1790, before the 1800 birth, which gives 100 high findings.
        // The other 400 live 115 years, a medium lifespan finding.
        bool high = i % 5 == 0;
        tree.people.push_back({i,
                               "Person " + std::to_string(1000 + (500 - i)),
                               "M",
                               {ev("BIRT", "1800"), ev("DEAT", high ? "1790" : "1915")}});
    }
    auto all = find_health_issues(tree, 2026);
    ASSERT_EQ(all.size(), 500u);
    // With no dismissals, the default limit cuts the 500 findings to 400.
    auto r = finish_health_findings(all, {}, DEFAULT_HEALTH_LIMIT);
    ASSERT_EQ(r.findings.size(), 400u);
    // All high findings come before any medium one, so the cut drops only medium findings.
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(r.findings[i].severity, "high") << i;
    for (std::size_t i = 100; i < 400; ++i) EXPECT_EQ(r.findings[i].severity, "medium") << i;
    // Within a severity, findings are ordered by name, not by person id.
    EXPECT_TRUE(std::is_sorted(r.findings.begin(), r.findings.begin() + 100,
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    // A limit of 0 still returns one finding.
    EXPECT_EQ(finish_health_findings(all, {}, 0).findings.size(), 1u);
    // Person 5's died_before_born and person 6's lifespan findings are removed. (6, "future")
    // matches no finding, so only 2 are counted. The limit of 1000 is above 500, so nothing is
    // cut.
    auto dismissed =
        finish_health_findings(all, {{5, "died_before_born"}, {6, "lifespan"}, {6, "future"}}, 1000);
    EXPECT_EQ(dismissed.dismissed, 2);
    EXPECT_EQ(dismissed.findings.size(), 498u);
}

// ---------------------------------------------------------------- the planted-fault fixture

struct Expected {
    // Each entry holds every field one planted fault must produce, in the order the check returns
    // them.
    std::string name, check, severity, issue, detail;
};

TEST(HealthFixture, FindsExactlyThePlantedFaultsAndDismisses) {
    core::TempDir dir("tree-health-test");
    std::string db = dir.file("faults.sqlite3");
    import_gedcom(testsupport::fixture("gedcom/health_faults.ged"), db);

    // High findings come first in name order, then medium ones. Cora appears twice because her two
    // children fall on different sides of the severity thresholds.
    const std::vector<Expected> expected = {
        {"Ada Late", "died_before_born", "high", "Died before being born",
         "Born 1850 but died 1848 \u2014 one of the two dates is wrong."},
        {"Cora Old", "parent_age", "high", "Mother was very old",
         "About 61 at the birth of Fay Old in 1861 \u2014 often a sign the child belongs to a different "
         "couple, or "
         "to a same-named son or daughter."},
        {"Kim Young", "married_young", "high", "Married very young",
         "About 12 years old at the 1850 marriage \u2014 check both dates."},
        {"Max Loop", "cycle", "high", "Listed as their own ancestor",
         "Following this person's parents upwards leads back to them. Two different people have almost "
         "certainly "
         "been merged, or a child is attached to the wrong family."},
        {"Ned Loop", "cycle", "high", "Listed as their own ancestor",
         "Following this person's parents upwards leads back to them. Two different people have almost "
         "certainly "
         "been merged, or a child is attached to the wrong family."},
        {"Ola Self", "self_marriage", "high", "Married to themselves",
         "This person is recorded as both the husband and the wife of one marriage \u2014 almost always two "
         "records "
         "merged, or a family linked to the wrong person."},
        {"Cora Old", "parent_age", "medium", "Mother was unusually old",
         "About 51 at the birth of Eli Old in 1851. It happens, but it is worth a look."},
        {"Jon Young", "marriage_overlap", "medium", "Married again while an earlier spouse was still living",
         "Jon Young married in 1850 and again in 1855, but that earlier spouse did not die until 1870. A "
         "divorce may "
         "simply be unrecorded, or a child is linked to the wrong marriage."},
    };
    // Compares the result with the expected list minus the entry at skip. Passing expected.size()
    // as skip keeps all entries. ASSERT_EQ inside the lambda returns only from the lambda.
    auto check = [&](const HealthResult& r, std::size_t skip) {
        std::vector<Expected> want;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i != skip) want.push_back(expected[i]);
        }
        ASSERT_EQ(r.findings.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto& f = r.findings[i];
            EXPECT_EQ(f.name, want[i].name) << i;
            EXPECT_EQ(f.check, want[i].check) << i;
            EXPECT_EQ(f.severity, want[i].severity) << i;
            EXPECT_EQ(f.issue, want[i].issue) << i;
            EXPECT_EQ(f.detail, want[i].detail) << i;
        }
    };
    HealthResult first = health_check(db);
    check(first, expected.size());
    EXPECT_EQ(first.dismissed, 0);
    // Index 0 is Ada's finding, the first high one by name.
    EXPECT_EQ(first.findings[0].sex, "F");
    // Index 5 is Ola's self-marriage, reported with an empty sex.
    EXPECT_EQ(first.findings[5].sex, "");  // Ola has no recorded sex

    // Dismissing Ada's finding removes it and counts it; twice is no error; undoing brings it back.
    std::int64_t ada = first.findings[0].person_id;
    dismiss_health_issue(db, ada, "died_before_born");
    // Dismissing the same finding twice adds no second effect.
    dismiss_health_issue(db, ada, "died_before_born");
    // Ada has no lifespan finding, but the dismissal is still stored.
    dismiss_health_issue(db, ada, "lifespan");  // nothing to dismiss: counts nothing
    HealthResult after = health_check(db);
    check(after, 0);
    // Only findings actually removed are counted, so the stored lifespan dismissal adds nothing.
    EXPECT_EQ(after.dismissed, 1);
    auto listed = list_health_dismissals(db);
    // Both stored dismissals are listed, including the one that matches no finding.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].check_id, "lifespan");  // newest first
    EXPECT_EQ(listed[0].name, "Ada Late");
    EXPECT_EQ(listed[0].sex, "F");
    undismiss_health_issue(db, ada, "died_before_born");
    // Undoing twice is no error, and the full list of findings returns.
    undismiss_health_issue(db, ada, "died_before_born");
    check(health_check(db), expected.size());
}

// ---------------------------------------------------------------- statistics

TEST(TreeStatistics, EmptyTreeIsZeros) {
    core::TempDir dir("tree-stats-test");
    std::string db = dir.file("empty.sqlite3");
    // create_schema gives a tree with tables but no rows.
    create_schema(db);
    core::Json s = tree_statistics(db);
    // Every count and percentage is 0 on an empty tree, not null.
    for (const char* key :
         {"people",      "families",     "sources",       "photos",        "male",           "female",
          "unknown_sex", "generations",  "lifespan_n",    "marriage_n",    "families_n",     "childless",
          "with_birth",  "with_birth_n", "with_photo",    "no_parents",    "no_parents_pct", "sourced",
          "sourced_pct", "groups",       "biggest_group", "surnames_total"}) {
        EXPECT_EQ(s.at(key), 0) << key;
    }
    // Averages, the earliest year and the deepest name have no data to come from, so they are
    // null.
    for (const char* key :
         {"avg_lifespan", "avg_marriage_age", "avg_children", "earliest_year", "deepest_name"}) {
        EXPECT_TRUE(s.at(key).is_null()) << key;
    }
    // Day-of-month always has 31 entries for days 1 to 31, so index 30 is day 31 even when empty.
    ASSERT_EQ(s.at("day_of_month").size(), 31u);
    EXPECT_EQ(s["day_of_month"][30], (core::Json{{"day", 31}, {"count", 0}}));
    EXPECT_EQ(s.at("day_of_week").size(), 7u);
    EXPECT_TRUE(s.at("surnames").empty());
}

// Tom lives 1865 to 1938 and Ann 1870 to 1942. Ann's birth has no day. Kit is their child with an
// exact birth day, and Lone has no events. "ash", "york" and "miner" differ from their other
// spellings only in letter case.
constexpr std::string_view STATS_TREE = R"(0 HEAD
1 CHAR UTF-8
0 @S1@ SOUR
1 TITL Parish register
0 @I1@ INDI
1 NAME Tom /Ash/
1 SEX M
1 BIRT
2 DATE 24 Aug 1865
2 PLAC York
2 SOUR @S1@
1 DEAT
2 DATE 1938
2 PLAC Leeds
1 OCCU Miner
0 @I2@ INDI
1 NAME Ann /ash/
1 SEX F
1 BIRT
2 DATE AUG 1870
2 PLAC york
1 DEAT
2 DATE 1942
1 OCCU miner
0 @I3@ INDI
1 NAME Kit /Ash/
1 SEX F
1 BIRT
2 DATE 1 Jan 1895
0 @I4@ INDI
1 NAME Lone /Birch/
0 @F1@ FAM
1 HUSB @I1@
1 WIFE @I2@
1 CHIL @I3@
1 MARR
2 DATE 1890
2 PLAC York
0 TRLR
)";

TEST(TreeStatistics, SmallTree) {
    core::TempDir dir("tree-stats-test");
    fs::path ged = dir.path() / "stats.ged";
    // The GEDCOM goes through write_file_atomic from core, not this file's write_file helper.
    core::write_file_atomic(ged, STATS_TREE);
    std::string db = dir.file("stats.sqlite3");
    import_gedcom(ged, db);
    core::Json s = tree_statistics(db);
    EXPECT_EQ(s["people"], 4);
    EXPECT_EQ(s["families"], 1);
    EXPECT_EQ(s["male"], 1);
    EXPECT_EQ(s["female"], 2);
    EXPECT_EQ(s["unknown_sex"], 1);
    // The latest year is Ann's death in 1942.
    EXPECT_EQ(s["earliest_year"], 1865);
    EXPECT_EQ(s["latest_year"], 1942);
    // Kit under Tom and Ann makes two generations, and Kit is the deepest person.
    EXPECT_EQ(s["generations"], 2);
    EXPECT_EQ(s["deepest_name"], "Kit Ash");
    // Spans 73 and 72: the mean 72.5 rounds to the even 72.
    EXPECT_EQ(s["avg_lifespan"], 72);
    EXPECT_EQ(s["lifespan_n"], 2);
    // Only Tom is male with both years, so the men's mean is his 73.
    EXPECT_EQ(s["avg_lifespan_m"], 73);
    EXPECT_EQ(s["oldest_name"], "Tom Ash");
    // Only the two people with both birth and death years appear in oldest10.
    EXPECT_EQ(s["oldest10"].size(), 2u);
    // Marriage ages 25 and 20.
    EXPECT_EQ(s["avg_marriage_age"], 22);
    EXPECT_EQ(s["marriage_n"], 2);
    // One family with one child gives 1.0 children per family, and none are childless.
    EXPECT_EQ(s["avg_children"], 1.0);
    EXPECT_EQ(s["childless"], 0);
    EXPECT_EQ(s["with_birth_n"], 3);
    // 3 of the 4 people have a birth, which is 75 percent. 2 of 4 have a death, which is 50.
    EXPECT_EQ(s["with_birth"], 75);
    EXPECT_EQ(s["with_death"], 50);
    // Tom's only citation sits under his birth.
    EXPECT_EQ(s["sourced"], 1);
    // 1 sourced person of 4 is 25 percent.
    EXPECT_EQ(s["sourced_pct"], 25);
    // Tom, Ann and Lone have no parents. Kit has them through F1.
    EXPECT_EQ(s["no_parents"], 3);
    EXPECT_EQ(s["groups"], 2);
    // Tom, Ann and Kit form one connected group of 3. Lone is a group of 1 and is listed in
    // other_groups.
    EXPECT_EQ(s["biggest_group"], 3);
    EXPECT_EQ(s["other_groups"], (core::Json::array({1})));
    // "Ash" and "ash" are counted as one surname with 3 people, so Birch is the only other one.
    EXPECT_EQ(s["surnames_total"], 2);
    EXPECT_EQ(s["surnames"][0]["count"], 3);
    // "Miner" and "miner" merge into one entry named "Miner" with a count of 2.
    EXPECT_EQ(s["occupations"], (core::Json::array({{{"name", "Miner"}, {"count", 2}}})));
    // York counts Tom's birth, Ann's "york" birth and the marriage, which makes 3. Two of these
    // are births.
    EXPECT_EQ(s["places"][0], (core::Json{{"name", "York"}, {"count", 3}}));
    EXPECT_EQ(s["birth_places"][0]["count"], 2);
    EXPECT_EQ(s["marriage_places"][0]["count"], 1);
    // The female given names are Ann and Kit.
    EXPECT_EQ(s["givens_f"].size(), 2u);
    // Decades come from the birth years 1865, 1870 and 1895. Ann's month-and-year date still
    // counts for its decade.
    EXPECT_EQ(s["decades"], (core::Json::array({{{"decade", 1860}, {"count", 1}},
                                                {{"decade", 1870}, {"count", 1}},
                                                {{"decade", 1890}, {"count", 1}}})));
    // 24 Aug 1865 was a Thursday, 1 Jan 1895 a Tuesday; AUG 1870 is not an exact day.
    EXPECT_EQ(s["day_of_month"][23]["count"], 1);
    // Index 0 is day 1, from Kit's birth on 1 Jan.
    EXPECT_EQ(s["day_of_month"][0]["count"], 1);
    // Index 3 is Thursday and index 1 is Tuesday, on the same Monday-zero numbering as
    // day_of_week.
    EXPECT_EQ(s["day_of_week"][3]["count"], 1);
    EXPECT_EQ(s["day_of_week"][1]["count"], 1);
    // Two of the three dated births have an exact day.
    EXPECT_EQ(s["day_coverage"], (core::Json{{"with_day", 2}, {"total", 3}}));
}

}  // namespace
