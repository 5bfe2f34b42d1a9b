// Research targets: relationship words, the scoring examples on plain records, and on a small
// family tree the ring order from the main person, the relationship texts, hiding (kept across a
// refresh), the main person and bookmarks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "core/fs.h"
#include "trees/tree_analyses.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"
#include "trees/tree_targets.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;

// The cases pin the suffix rule: 11, 12, 13, 111 and 112 take "th" although they end in 1, 2 or 3,
// while 21, 22 and 101 take "st" and "nd", so the teens exception follows the last two digits, not
// only numbers below 20.
TEST(TargetWords, OrdinalsAncestorsAndKinship) {
    for (const auto& [n, text] : std::vector<std::pair<int, std::string>>{{1, "1st"},
                                                                          {2, "2nd"},
                                                                          {3, "3rd"},
                                                                          {4, "4th"},
                                                                          {11, "11th"},
                                                                          {12, "12th"},
                                                                          {13, "13th"},
                                                                          {20, "20th"},
                                                                          {21, "21st"},
                                                                          {22, "22nd"},
                                                                          {101, "101st"},
                                                                          {111, "111th"},
                                                                          {112, "112th"}}) {
        // Streaming n tags a failure with the number that produced it.
        EXPECT_EQ(ordinal(n), text) << n;
    }
    struct Anc {
        int g;
        std::string sex, text;
    };
    // From generation 1 up the words go parent, grand, great-grand, then an ordinal prefix where
    // generation 4 is "2nd"; sex "f" in lower case still gives the female word, while "U" and ""
    // give the neutral one.
    for (const auto& c : std::vector<Anc>{{1, "M", "father"},
                                          {1, "", "parent"},
                                          {2, "f", "grandmother"},
                                          {3, "U", "great-grandparent"},
                                          {4, "F", "2nd great-grandmother"},
                                          {5, "M", "3rd great-grandfather"}}) {
        EXPECT_EQ(ancestor_term(c.g, c.sex), c.text) << c.g << c.sex;
    }
    struct Kin {
        int h, o;
        std::string sex, text;
    };
    // With a first number of 0 the words are descendants and the second number sets their depth;
    // equal numbers from 2 give cousins, 2,2 being "1st" and 4,4 "3rd"; unequal numbers from 2 add
    // a removal count equal to their difference, so 2,3 and 3,2 are both "once removed" and 2,5 is
    // "3 times removed"; 1,0 gives an empty text.
    for (const auto& c : std::vector<Kin>{{0, 1, "M", "son"},
                                          {0, 2, "F", "granddaughter"},
                                          {0, 3, "", "great-grandchild"},
                                          {0, 4, "M", "2nd great-grandson"},
                                          {1, 1, "F", "sister"},
                                          {1, 1, "X", "sibling"},
                                          {2, 1, "F", "aunt"},
                                          {3, 1, "M", "great-uncle"},
                                          {4, 1, "", "2nd great-uncle or aunt"},
                                          {1, 2, "F", "niece"},
                                          {1, 3, "M", "great-nephew"},
                                          {2, 2, "F", "1st cousin"},
                                          {2, 3, "M", "1st cousin once removed"},
                                          {3, 2, "M", "1st cousin once removed"},
                                          {2, 4, "M", "1st cousin twice removed"},
                                          {2, 5, "M", "1st cousin 3 times removed"},
                                          {4, 4, "F", "3rd cousin"},
                                          {1, 0, "M", ""}}) {
        // Both numbers are printed on failure because the same sex value recurs across many rows.
        EXPECT_EQ(kinship_term(c.h, c.o, c.sex), c.text) << c.h << "," << c.o;
    }
}

// Builds a HealthEvent from a tag and a date, leaving its middle field empty in every event these
// cases use.
HealthEvent ev(std::string tag, std::string date) {
    return {std::move(tag), "", std::move(date)};
}

// Person ids 1 to 11 sit at positions 0 to 10 of t.people, and signals() is called with the
// position, so case 0 is person 1, case 5 is person 6 and case 10 is person 11.
TEST(TargetSignals, ScoringExamples) {
    // 1: a married man born 1820 with three children and no parents (wife 2, children 3-5).
    // 6: born 1850, last fact 1880, no death. 7: BIRT 1850 and 1852. 8: BIRT 1850 and 1851.
    // 9: a father alone with a child (10). 11: married, born 1800, no children.
    HealthTree t;
    // Person 6's OCCU has an empty date, so the last dated fact is RESI 1880, the year the
    // "disappears" reason reports.
    t.people = {{1, "", "M", {ev("BIRT", "1820")}},
                {2, "", "F", {ev("BIRT", "1825"), ev("DEAT", "1890")}},
                {3, "", "M", {}},
                {4, "", "M", {}},
                {5, "", "M", {}},
                {6, "", "M", {ev("BIRT", "3 MAR 1850"), ev("RESI", "1880"), ev("OCCU", "")}},
                {7, "", "F", {ev("BIRT", "1850"), ev("BIRT", "ABT 1852"), ev("DEAT", "1900")}},
                {8, "", "F", {ev("BIRT", "1850"), ev("BIRT", "1851"), ev("DEAT", "1900")}},
                {9, "", "M", {ev("BIRT", "1990"), ev("DEAT", "2050")}},
                {10, "", "M", {}},
                {11, "", "F", {ev("BIRT", "1800"), ev("DEAT", "1980")}}};
    // Family 2 has a father, no mother, one child and an undated MARR; family 3 has only a wife,
    // no event and no children, yet person 11 is scored as married, so being a spouse in a family
    // is enough for that signal.
    t.families = {{1, 1, 2, {3, 4, 5}, {}}, {2, 9, {}, {10}, {ev("MARR", "")}}, {3, {}, 11, {}, {}}};
    TargetScorer scorer(t);
    struct Case {
        std::size_t person;
        std::vector<std::string> criteria;
        int score;
        std::vector<std::string> reasons;
    };
    // Worked totals: an empty criteria list scores person 1 on four signals, 65 + 20 + 30 + 15 =
    // 130; person 7's births 1850 and ABT 1852 conflict for 40, while person 8's 1850 and 1851
    // score 0, so a one-year gap is no conflict; "bogus" adds nothing for person 9; person 11
    // totals 100, her 1800 to 1980 lifespan counting under conflicting_facts.
    std::vector<Case> cases = {
        {0, {"missing_parents"}, 65, {"Both parents are missing \u2014 a classic brick wall"}},
        {0,
         {},
         65 + 20 + 30 + 15,
         {"Both parents are missing \u2014 a classic brick wall",
          "Missing a marriage and death record \u2014 that certificate or register entry may be findable",
          "Disappears from the records after 1820", "Only 1 fact recorded \u2014 easy wins likely"}},
        {5, {"disappears"}, 30, {"Disappears from the records after 1880"}},
        {6, {"conflicting_facts"}, 40, {"Two different birth years recorded: 1850 and 1852"}},
        {7, {"conflicting_facts"}, 0, {}},
        {8,
         {"missing_spouse", "bogus"},
         35,
         {"No spouse recorded \u2014 the other parent of their children is missing"}},
        {10,
         {"missing_children", "conflicting_facts", "missing_lds_ordinances"},
         25 + 45 + 30,
         {"Married but no children recorded \u2014 the couple's baptism/birth records may be findable",
          "No baptism, endowment, sealing to parents recorded in your file",
          "Recorded lifespan is 180 years \u2014 something is off"}},
    };
    for (const auto& c : cases) {
        // Each case's criteria pass through normalise_criteria first, and only the text half of
        // each reason pair is compared.
        auto s = scorer.signals(c.person, normalise_criteria(c.criteria));
        EXPECT_EQ(s.score, c.score) << c.person;
        std::vector<std::string> reasons;
        for (const auto& r : s.reasons) reasons.push_back(r.first);
        EXPECT_EQ(reasons, c.reasons) << c.person;
    }
    // Asking for the two criteria in reverse order still yields missing_children before
    // missing_lds_ordinances, so signals() follows the scorer's own order, as person 11's reasons
    // do, not the order requested.
    EXPECT_EQ(
        scorer.signals(10, normalise_criteria({"missing_lds_ordinances", "missing_children"})).signals(),
        (std::vector<std::string>{"missing_children", "missing_lds_ordinances"}));
    // "3 MAR 1852" yields its year and "ABT 1450 or 1851" yields 1851 rather than 1450, while the
    // four-digit "2890" is rejected entirely.
    EXPECT_EQ(signal_year("3 MAR 1852"), 1852);
    EXPECT_EQ(signal_year("ABT 1450 or 1851"), 1851);
    EXPECT_EQ(signal_year("2890"), std::nullopt);
    // Integers and numeric strings, even a padded " 6 ", are kept; "x" and the fraction 5.5 are
    // dropped, and text that is not JSON gives an empty list instead of throwing.
    EXPECT_EQ(read_id_list(std::string(R"([3, "4", "x", 5.5, " 6 "])")),
              (std::vector<std::int64_t>{3, 4, 6}));
    EXPECT_TRUE(read_id_list(std::string("{not json")).empty());
}

// Me (1950) with parents Dad and Mum; Dad's parents Grandpa and Grandma; Grandpa's parents GGpa
// and GGma, whose other son is Greatuncle; Dad's brother Walt married Aunt; their daughter
// Cousin married Husband; their son Cousinchild. A stranger, Lone, stands apart.
constexpr std::string_view FAMILY = R"(0 HEAD
1 CHAR UTF-8
0 @I1@ INDI
1 NAME Me /Root/
1 SEX M
1 BIRT
2 DATE 1950
0 @I2@ INDI
1 NAME Dad /Root/
1 SEX M
1 BIRT
2 DATE 1920
1 DEAT
2 DATE 1990
0 @I3@ INDI
1 NAME Mum /Root/
1 SEX F
1 BIRT
2 DATE 1922
1 DEAT
2 DATE 1999
0 @I4@ INDI
1 NAME Grandpa /Root/
1 SEX M
1 BIRT
2 DATE 1890
0 @I5@ INDI
1 NAME Grandma /Root/
1 SEX F
0 @I6@ INDI
1 NAME Ggpa /Root/
1 SEX M
1 BIRT
2 DATE 1860
0 @I7@ INDI
1 NAME Ggma /Root/
1 SEX F
0 @I8@ INDI
1 NAME Greatuncle /Root/
1 SEX M
1 BIRT
2 DATE 1895
0 @I9@ INDI
1 NAME Walt /Root/
1 SEX M
1 BIRT
2 DATE 1925
0 @I10@ INDI
1 NAME Aunt /Inlaw/
1 SEX F
1 BIRT
2 DATE 1926
0 @I11@ INDI
1 NAME Cousin /Root/
1 SEX F
1 BIRT
2 DATE 1950
0 @I12@ INDI
1 NAME Husband /Other/
1 SEX M
0 @I13@ INDI
1 NAME Cousinchild /Other/
1 SEX M
0 @I14@ INDI
1 NAME Lone /Stranger/
1 SEX M
1 BIRT
2 DATE 1800
1 BIRT
2 DATE 1810
1 DEAT
2 DATE 1950
0 @F1@ FAM
1 HUSB @I2@
1 WIFE @I3@
1 CHIL @I1@
1 MARR
2 DATE 1948
0 @F2@ FAM
1 HUSB @I4@
1 WIFE @I5@
1 CHIL @I2@
1 CHIL @I9@
0 @F3@ FAM
1 HUSB @I6@
1 WIFE @I7@
1 CHIL @I4@
1 CHIL @I8@
0 @F4@ FAM
1 HUSB @I9@
1 WIFE @I10@
1 CHIL @I11@
0 @F5@ FAM
1 HUSB @I12@
1 WIFE @I11@
1 CHIL @I13@
0 TRLR
)";

// Each test gets its own temporary directory, writes FAMILY there and imports it into a fresh
// database, so hiding or bookmarks set in one test never reach another.
class TargetsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        ged = dir.path() / "family.ged";
        core::write_file_atomic(ged, FAMILY);
        db = dir.file("family.sqlite3");
        import_gedcom(ged, db);
    }
    // Looks a person up by name text and records a failure unless exactly one row matches; with no
    // match it returns 0 so the test can go on and report more.
    std::int64_t id(const std::string& name) {
        auto rows = search_individuals(db, {.text = name});
        EXPECT_EQ(rows.size(), 1u) << name;
        return rows.empty() ? 0 : rows[0].id;
    }
    // Linear scan of a target list by id; the pointer points into list, so it is valid only while
    // that Json lives unchanged, and nullptr means absent.
    static const core::Json* find(const core::Json& list, std::int64_t id) {
        for (const auto& s : list) {
            if (s["id"] == id) return &s;
        }
        return nullptr;
    }
    core::TempDir dir{"tree-targets-test"};
    fs::path ged;
    std::string db;
};

TEST_F(TargetsTree, RingsRelationshipsAndHiding) {
    // Without a main person: by score, no relationship texts.
    core::Json plain = suggest_research_targets(db, {.limit = 100});
    ASSERT_FALSE(plain.empty());
    // With no main person the list runs in non-increasing score order.
    for (std::size_t i = 1; i < plain.size(); ++i) EXPECT_GE(plain[i - 1]["score"], plain[i]["score"]);
    EXPECT_TRUE(plain[0]["relationship"].is_null());
    EXPECT_EQ(plain[0]["type"], "brick_wall");

    // Setting the main person switches the ordering to rings of links and fills in relationship
    // texts.
    set_home_person(db, id("Me Root"));
    core::Json ranked = suggest_research_targets(db, {.limit = 100});
    // Blood relatives get "The" plus their kinship word, while people joined only by marriage are
    // described through their spouse, as in "Married to the uncle".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Dad Root", "The father"},
        {"Mum Root", "The mother"},
        {"Grandpa Root", "The grandfather"},
        {"Ggpa Root", "The great-grandfather"},
        {"Greatuncle Root", "The great-uncle"},
        {"Walt Root", "The uncle"},
        {"Aunt Inlaw", "Married to the uncle"},
        {"Cousin Root", "The 1st cousin"},
        {"Husband Other", "Married to the 1st cousin"},
        {"Cousinchild Other", "The 1st cousin once removed"},
    };
    for (const auto& [name, relationship] : expected) {
        const core::Json* s = find(ranked, id(name));
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ((*s)["relationship"], relationship) << name;
    }
    // The parents form the first ring. The father: two facts (15) and the ancestor bonus (30); he
    // comes before the aunt, four links away, who scores more.
    EXPECT_EQ(
        (std::set<std::int64_t>{ranked[0]["id"].get<std::int64_t>(), ranked[1]["id"].get<std::int64_t>()}),
        (std::set<std::int64_t>{id("Dad Root"), id("Mum Root")}));
    const core::Json& dad = *find(ranked, id("Dad Root"));
    EXPECT_EQ(dad["score"], 45);
    EXPECT_EQ(dad["reasons"], (core::Json::array({"Only 2 facts recorded \u2014 easy wins likely"})));
    EXPECT_EQ(dad["signals"], (core::Json::array({"few_facts"})));
    EXPECT_GT((*find(ranked, id("Aunt Inlaw")))["score"], 45);
    // The stranger, unreachable, comes last and has no relationship.
    EXPECT_EQ(ranked.back()["id"], id("Lone Stranger"));
    EXPECT_TRUE(ranked.back()["relationship"].is_null());
    // Rings: links from the main person never decrease along the list.
    const std::vector<std::string> by_links = {"Dad Root", "Grandpa Root", "Walt Root", "Aunt Inlaw"};
    std::vector<std::size_t> positions;
    for (const auto& n : by_links) {
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            if (ranked[i]["id"] == id(n)) positions.push_back(i);
        }
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

    // Within 2 links: nobody further, no stranger; the limit keeps at least one.
    core::Json near = suggest_research_targets(db, {.limit = 100, .within_links = 2});
    for (const auto& s : near) {
        EXPECT_NE(s["id"], id("Aunt Inlaw"));
        EXPECT_NE(s["id"], id("Lone Stranger"));
    }
    EXPECT_EQ(suggest_research_targets(db, {.limit = 0}).size(), 1u);

    // Hiding twice keeps one entry; the hidden person stays hidden after a refresh from the file.
    exclude_research_target(db, id("Aunt Inlaw"));
    core::Json hidden = exclude_research_target(db, id("Aunt Inlaw"));
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0]["name"], "Aunt Inlaw");
    // The hidden entry survives the refresh; id() looks Aunt up again by name afterwards, so the
    // checks hold whatever row the refresh gave her.
    refresh_tree_file(db, ged);
    EXPECT_EQ(find(suggest_research_targets(db, {.limit = 100}), id("Aunt Inlaw")), nullptr);
    EXPECT_EQ(list_excluded_targets(db).size(), 1u);
    include_research_target(db, id("Aunt Inlaw"));
    EXPECT_NE(find(suggest_research_targets(db, {.limit = 100}), id("Aunt Inlaw")), nullptr);

    // The per-person view: signals and the person's health findings.
    core::Json issues = person_research_issues(db, id("Lone Stranger"));
    EXPECT_EQ(issues["score"], (*find(ranked, id("Lone Stranger")))["score"]);
    EXPECT_EQ(issues["issues"][0]["check"], "lifespan");
    EXPECT_EQ(person_brick_wall_signals(db, id("Lone Stranger")),
              (std::vector<std::string>{"conflicting_facts"}));
    // An unknown id yields a score of 0 instead of the PersonNotFound that the setters below
    // throw.
    EXPECT_EQ(person_research_issues(db, 999999)["score"], 0);
}

TEST_F(TargetsTree, MainPersonAndBookmarks) {
    EXPECT_TRUE(get_home_person(db).is_null());
    // The try/catch checks the exact message text, which EXPECT_THROW cannot; FAIL is reached only
    // when no exception comes.
    try {
        set_home_person(db, 999999);
        FAIL() << "an unknown person was accepted";
    } catch (const PersonNotFound& e) {
        EXPECT_STREQ(e.what(), "That person is not in this family tree.");
    }
    EXPECT_THROW(add_bookmark(db, 999999), PersonNotFound);
    EXPECT_THROW(exclude_research_target(db, 999999), PersonNotFound);

    const std::int64_t me = id("Me Root"), dad = id("Dad Root"), uncle = id("Walt Root");
    EXPECT_EQ(set_home_person(db, me)["name"], "Me Root");
    // The main person becomes the first bookmark and stays active, because false adds Dad without
    // making him active.
    core::Json b = add_bookmark(db, dad, false);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]["id"], me);
    EXPECT_TRUE(b[0]["active"].get<bool>());
    EXPECT_FALSE(b[1]["active"].get<bool>());
    // Without the third argument the new bookmark becomes active, so the main person moves to
    // Walt.
    b = add_bookmark(db, uncle);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(get_home_person(db)["id"], uncle);
    // Removing the active bookmark makes the first remaining one active.
    b = remove_bookmark(db, uncle);
    EXPECT_EQ(get_home_person(db)["id"], me);
    ASSERT_EQ(b.size(), 2u);
    // Removing Me, now active, makes Dad, the first remaining bookmark, the main person.
    remove_bookmark(db, me);
    EXPECT_EQ(get_home_person(db)["id"], dad);
    // Once the last bookmark goes, no main person is left.
    b = remove_bookmark(db, dad);
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(get_home_person(db).is_null());
}

TEST(RecordReads, UnreadFilesNearTheMainPersonFirst) {
    core::TempDir dir("tree-records-test");
    // missing.jpg is not among these files, so M3 names a file that does not exist.
    for (const char* f : {"photo.jpg", "cert.pdf", "read.pdf", "doc.doc", "far.png"}) {
        core::write_file_atomic(dir.path() / f, "x");
    }
    auto file = [&](const char* f) { return (dir.path() / f).string(); };
    // Me and Dad share a photo; Dad alone has a certificate; Grandpa's photo is missing, his PDF
    // was read already and his .doc cannot be read; the stranger's picture is outside the circle.
    std::string ged =
        "0 HEAD\n1 CHAR UTF-8\n"
        "0 @M1@ OBJE\n1 FILE " +
        file("photo.jpg") +
        "\n2 FORM jpg\n2 TITL Wedding\n"
        "0 @M2@ OBJE\n1 FILE " +
        file("cert.pdf") +
        "\n2 FORM pdf\n"
        "0 @M3@ OBJE\n1 FILE " +
        file("missing.jpg") +
        "\n2 FORM jpg\n"
        "0 @M4@ OBJE\n1 FILE " +
        file("read.pdf") +
        "\n2 FORM pdf\n"
        "0 @M5@ OBJE\n1 FILE " +
        file("doc.doc") +
        "\n2 FORM doc\n"
        "0 @M6@ OBJE\n1 FILE " +
        file("far.png") +
        "\n2 FORM png\n"
        "0 @I1@ INDI\n1 NAME Me /Root/\n1 OBJE @M1@\n"
        "0 @I2@ INDI\n1 NAME Dad /Root/\n1 SEX M\n1 OBJE @M1@\n1 OBJE @M2@\n"
        "0 @I3@ INDI\n1 NAME Grandpa /Root/\n1 OBJE @M3@\n1 OBJE @M4@\n1 OBJE @M5@\n"
        "0 @I4@ INDI\n1 NAME Far /Away/\n1 OBJE @M6@\n"
        "0 @F1@ FAM\n1 HUSB @I2@\n1 CHIL @I1@\n"
        "0 @F2@ FAM\n1 HUSB @I3@\n1 CHIL @I2@\n0 TRLR\n";
    core::write_file_atomic(dir.path() / "t.ged", ged);
    const std::string db = dir.file("t.sqlite3");
    import_gedcom(dir.path() / "t.ged", db);
    // at(0) throws when the name matches nobody.
    auto id = [&](const std::string& name) { return search_individuals(db, {.text = name}).at(0).id; };
    // Returns 0 when no media row has that exact path.
    auto media_id = [&](const char* f) {
        for (const auto& m : list_media(db)) {
            if (m.file == file(f)) return m.id;
        }
        return std::int64_t{0};
    };
    // Saving a read-record helper run for read.pdf is what marks it as read.
    save_helper_run(db, {.tool_id = "read-record", .title = "Read", .media_id = media_id("read.pdf")});
    EXPECT_EQ(read_media_ids(db), (std::vector<std::int64_t>{media_id("read.pdf")}));

    // Without a main person: everyone, scope "all".
    core::Json all = suggest_record_reads(db, 10);
    EXPECT_EQ(all["scope"], "all");
    EXPECT_EQ(all["records"].size(), 3u);

    set_home_person(db, id("Me Root"));
    core::Json circle = suggest_record_reads(db, 10);
    EXPECT_EQ(circle["scope"], "circle");
    // Far lies outside the circle and is counted rather than listed; Grandpa is absent for the
    // reason above.
    EXPECT_EQ(circle["outside_count"], 1);
    ASSERT_EQ(circle["records"].size(), 2u);
    EXPECT_EQ(circle["records"][0]["id"], id("Me Root"));
    // The main person is 0 links from the focus and comes first.
    EXPECT_EQ(circle["records"][0]["links_from_focus"], 0);
    const core::Json& dad = circle["records"][1];
    EXPECT_EQ(dad["id"], id("Dad Root"));
    EXPECT_EQ(dad["unread_count"], 2);
    // The ids come photo first, then certificate.
    EXPECT_EQ(dad["media_ids"], (core::Json::array({media_id("photo.jpg"), media_id("cert.pdf")})));
    EXPECT_EQ(dad["media_id"], media_id("cert.pdf"));  // the file with the fewest owners first
    // The pdf counts as a "document".
    EXPECT_EQ(dad["media_kind"], "document");
    EXPECT_EQ(dad["sex"], "M");
    // Passing "all" overrides the circle even with a main person set; Far comes last and his
    // record carries no links_from_focus key.
    core::Json everyone = suggest_record_reads(db, 10, "all");
    EXPECT_EQ(everyone["scope"], "all");
    EXPECT_EQ(everyone["records"].back()["id"], id("Far Away"));
    EXPECT_FALSE(everyone["records"].back().contains("links_from_focus"));

    // Hiding checks every id before writing; a hidden record is no longer suggested.
    EXPECT_THROW(exclude_record_media(db, {media_id("cert.pdf"), 99999}), MediaNotFound);
    // The failed call wrote nothing.
    EXPECT_TRUE(list_excluded_record_media(db).empty());
    // The duplicated id collapses to one entry; cert.pdf has no TITL, and its title is the bare
    // file name, not the full path stored as FILE.
    core::Json hidden = exclude_record_media(db, {media_id("cert.pdf"), media_id("cert.pdf")});
    EXPECT_EQ(hidden, (core::Json::array({{{"id", media_id("cert.pdf")}, {"title", "cert.pdf"}}})));
    // Dad keeps only the photo as unread, so his count drops from 2 to 1.
    EXPECT_EQ(suggest_record_reads(db, 10)["records"][1]["unread_count"], 1);
    // Including the one hidden file returns the now empty hidden list.
    EXPECT_TRUE(include_record_media(db, media_id("cert.pdf")).empty());
    // The limit caps the records at 1.
    EXPECT_EQ(suggest_record_reads(db, 1)["records"].size(), 1u);
}

}  // namespace
