// Browsing a tree database: search with record numbers and filters, places and decades, the
// person record, the ancestor chart with its badges, relatives, people with work done, media,
// the family data text and the ordinance setting — on one small family made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/fs.h"
#include "sqlite/db.h"
#include "trees/tree_db.h"
#include "trees/tree_query.h"

namespace {

using namespace genealogy_db;
namespace fs = std::filesystem;

// Anna (@I45@) has two families as a child (her parents, then an adoptive father), three of her
// own (a spouse without children, children without a spouse, neither) and a temple ordinance.
// Record numbers 45, 450 and 145 sit beside a person named "Agent 45" and one whose RIN is 45.
constexpr std::string_view FAMILY = R"(0 HEAD
1 CHAR UTF-8
0 @N1@ NOTE Shared text
0 @I45@ INDI
1 NAME Anna /Berg/
1 SEX f
1 BIRT
2 DATE 3 MAR 1852
2 PLAC Yarmouth, Nova Scotia
1 BAPL
2 DATE 1900
1 DEAT
2 DATE 1901
1 NOTE First note
1 NOTE @N1@
0 @I450@ INDI
1 NAME Bo /Berg/
1 BIRT
2 DATE ABT 1849
2 PLAC Yarmouth, N.S.
1 EVEN
2 TYPE Birth
2 DATE 1851
0 @I145@ INDI
1 NAME Carl /Dahl/
1 SEX M
1 BIRT
2 DATE 1855
2 PLAC Yarmouth, N.S.
0 @I7@ INDI
1 NAME Agent 45
1 DEAT
2 DATE 1901
0 @P9@ INDI
1 NAME Dora /Ek/
1 RIN R-45
0 @I1@ INDI
1 NAME Erik /Berg/
1 SEX M
0 @I2@ INDI
1 NAME Frida /Lind/
0 @I3@ INDI
1 NAME Gustav /Holm/
0 @I20@ INDI
1 NAME 100% Dutch
0 @I21@ INDI
1 NAME 1000 Dutch
0 @I22@ INDI
1 NAME a_b
0 @I23@ INDI
1 NAME axb
0 @F1@ FAM
1 HUSB @I1@
1 WIFE @I2@
1 CHIL @I45@
1 CHIL @I450@
1 MARR
2 DATE 1850
2 PLAC Halifax
0 @F2@ FAM
1 HUSB @I3@
1 CHIL @I45@
0 @F3@ FAM
1 HUSB @I145@
1 WIFE @I45@
1 MARR
2 PLAC Truro
0 @F4@ FAM
1 WIFE @I45@
1 CHIL @I7@
0 @F5@ FAM
1 WIFE @I45@
0 TRLR
)";

// Each test gets a fresh temporary folder, imports FAMILY into tree.sqlite3 and records each
// xref's database id, so tests can name people by xref instead of by row id.
class Browsing : public ::testing::Test {
  protected:
    // The GEDCOM text is written to a file first because import_gedcom reads from a path.
    void SetUp() override {
        const fs::path ged = dir.path() / "family.ged";
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before the import reads it.
        std::ofstream(ged) << FAMILY;
        import_gedcom(ged, db);
        // The connection is opened only after the import, so every individual the import created
        // is in the map.
        sqlite::Connection c(db);
        sqlite::Statement st = c.prepare("SELECT xref_id, id FROM individual");
        while (st.step()) ids[st.text(0)] = st.int64(1);
    }
    // at() throws std::out_of_range for an unknown xref, so a mistyped xref fails the test instead
    // of quietly yielding id 0.
    std::int64_t id(const std::string& xref) const { return ids.at(xref); }
    // Keeps the row order, so comparing against a Names list checks the search order as well as
    // which people were found.
    std::vector<std::string> names(const std::vector<SearchRow>& rows) const {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.name);
        return out;
    }
    // Runs raw SQL on a new connection, for rows the GEDCOM cannot express or for dropping tables;
    // callers pass several semicolon-separated statements in one string.
    void sql(const std::string& statement) {
        sqlite::Connection c(db);
        c.exec(statement.c_str());
    }

    // dir is declared before db on purpose: members initialise in declaration order, and db is
    // built from dir.file(...).
    core::TempDir dir{"tree-query-test"};
    std::string db = dir.file("tree.sqlite3");
    // Filled by SetUp from every row of the individual table.
    std::map<std::string, std::int64_t> ids;
};

using Names = std::vector<std::string>;

// read_year and first_four_digit_number can disagree. "1850s" has no year but still yields 1850 as
// a four-digit number. "AD 800" yields the year 800 but no four-digit number. "12345" yields
// neither, because five digits do not count as a four-digit number.
TEST(TreeDates, YearsAndLifespanNumbers) {
    struct Case {
        const char* date;
        std::optional<int> year, four;
    };
    const Case cases[] = {
        {"12 MAR 1842", 1842, 1842},           {"ABT 1850", 1850, 1850},
        {"BET 1840 AND 1850", 1840, 1840},     {"1/2/1850", 1850, 1850},
        {"1850s", std::nullopt, 1850},         {"5 JUN 045", std::nullopt, std::nullopt},
        {"AD 800", 800, std::nullopt},         {"2890", 2890, 2890},
        {"12345", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Streaming c.date names the failing case in the message.
        EXPECT_EQ(read_year(c.date), c.year) << c.date;
        EXPECT_EQ(first_four_digit_number(c.date), c.four) << c.date;
    }
    // The kind comes from the format when it is given ("JPG" gives image for a path with no
    // extension) and otherwise from the file extension, in any letter case ("a.TIFF").
    EXPECT_EQ(media_kind_of("scan", "JPG"), "image");
    EXPECT_EQ(media_kind_of("C:\\photos\\a.TIFF", ""), "image");
    EXPECT_EQ(media_kind_of("will.pdf", "pdf"), "document");
}

TEST_F(Browsing, SearchByNameAndRecordNumber) {
    struct Case {
        const char* query;
        Names found;
    };
    // "45" finds @I45@, the name text "Agent 45" and Dora, whose RIN is R-45, but not @I450@ or
    // @I145@. The full form "@I45@" drops the name-text match. Matching ignores letter case
    // ("i450", "berg"), and the query is trimmed ("  Dahl ").
    const Case cases[] = {
        // A record number never matches as part of a longer one; a RIN with the number counts.
        {"45", {"Agent 45", "Anna Berg", "Dora Ek"}},
        {"@I45@", {"Anna Berg", "Dora Ek"}},
        {"i450", {"Bo Berg"}},
        {"John 45", {}},
        {"berg", {"Anna Berg", "Bo Berg", "Erik Berg"}},
        // The pattern's own wildcard characters match themselves.
        {"100%", {"100% Dutch"}},
        {"a_b", {"a_b"}},
        {"  Dahl ", {"Carl Dahl"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(search_individuals(db, {.text = c.query})), c.found) << c.query;
    // An empty query returns every person, so the default limit must be at least the fixture's
    // thirteen people.
    EXPECT_EQ(search_individuals(db, {}).size(), ids.size());
    // The limit is applied after ordering by name, so Erik Berg is the one dropped.
    EXPECT_EQ(names(search_individuals(db, {.text = "berg", .limit = 2})), (Names{"Anna Berg", "Bo Berg"}));

    auto rows = search_individuals(db, {.text = "Anna"});
    ASSERT_EQ(rows.size(), 1u);
    const SearchRow& a = rows.front();
    EXPECT_EQ(a.xref, "@I45@");
    // Anna has no RIN tag, so rin is her xref number, 45.
    EXPECT_EQ(a.rin, 45);
    EXPECT_EQ(a.given, "Anna");
    EXPECT_EQ(a.surname, "Berg");
    // The lifespan joins the birth and death years with an en dash; a missing side stays empty, as
    // the Agent and Carl rows below show.
    EXPECT_EQ(a.lifespan, "1852\u20131901");
    EXPECT_EQ(a.birth_year, 1852);
    EXPECT_EQ(a.birth_place, "Yarmouth, Nova Scotia");
    EXPECT_EQ(a.birth_date, "3 MAR 1852");
    EXPECT_EQ(a.death_date, "1901");
    EXPECT_EQ(search_individuals(db, {.text = "Agent"}).front().lifespan, "\u20131901");
    EXPECT_EQ(search_individuals(db, {.text = "Carl"}).front().lifespan, "1855\u2013");
    // Dora's rin is 9 from @P9@, not 45 from her RIN tag "R-45".
    EXPECT_EQ(search_individuals(db, {.text = "Dora"}).front().rin, 9);
}

TEST_F(Browsing, DecadeAndPlaceFilters) {
    // Bo's earliest birth year is 1849 (the custom birth event says 1851).
    EXPECT_EQ(names(search_individuals(db, {.decade = 1850})), (Names{"Anna Berg", "Carl Dahl"}));
    // Only Bo falls in 1840–1849, because his earliest birth year (ABT 1849) is the one used.
    EXPECT_EQ(names(search_individuals(db, {.decade = 1840})), (Names{"Bo Berg"}));
    // With decade_kind "death" the filter reads death years: both 1901 deaths fall in 1900–1909.
    EXPECT_EQ(names(search_individuals(db, {.decade = 1900, .decade_kind = "death"})),
              (Names{"Agent 45", "Anna Berg"}));
    // Text and decade combine as AND: Bo (1840s) and Erik (no birth) drop out.
    EXPECT_EQ(names(search_individuals(db, {.text = "berg", .decade = 1850})), (Names{"Anna Berg"}));
    EXPECT_TRUE(search_individuals(db, {.decade = 1700}).empty());
    // Places are compared exactly as written.
    EXPECT_EQ(names(search_individuals(db, {.place = "Yarmouth, N.S."})), (Names{"Bo Berg", "Carl Dahl"}));
    EXPECT_EQ(names(search_individuals(db, {.place = "Yarmouth, Nova Scotia"})), (Names{"Anna Berg"}));
    // Nobody's death has a place, so the death-place filter finds no one.
    EXPECT_TRUE(search_individuals(db, {.place = "Yarmouth, N.S.", .place_kind = "death"}).empty());
    EXPECT_EQ(names(search_individuals(db, {.text = "Dahl", .decade = 1850, .place = "Yarmouth, N.S."})),
              (Names{"Carl Dahl"}));

    // Each entry counts the people with that place; "Yarmouth, N.S." has Bo and Carl.
    auto places = distinct_places(db);
    ASSERT_EQ(places.size(), 2u);  // family events (Halifax, Truro) are not people's places
    EXPECT_EQ(places[0].place, "Yarmouth, N.S.");
    EXPECT_EQ(places[0].count, 2);
    EXPECT_EQ(places[1].place, "Yarmouth, Nova Scotia");
    // The third argument caps the number of entries returned.
    EXPECT_EQ(distinct_places(db, "any", 1).size(), 1u);

    // The default kind is birth: one person in the 1840s (Bo) and two in the 1850s (Anna and
    // Carl), with the label built from the decade.
    auto births = decades(db);
    ASSERT_EQ(births.size(), 2u);
    EXPECT_EQ(births[0].label, "1840s");
    EXPECT_EQ(births[0].count, 1);
    EXPECT_EQ(births[1].decade, 1850);
    // The decade filter lists exactly the people the decades list counts.
    EXPECT_EQ(static_cast<std::size_t>(births[1].count), search_individuals(db, {.decade = 1850}).size());
    auto deaths = decades(db, "death");
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0].label, "1900s");
    // Anna and Agent 45 both died in 1901, so the 1900s hold two.
    EXPECT_EQ(deaths[0].count, 2);
}

// A tree larger than one walk along the sort names, with clustered names and years, people with
// two names (a later name that sorts first) and people without any: every search page must be the
// first page of all matches by (least matching name, id), whichever way the search found them.
TEST(TreeSearchPages, LargeTreePagesEqualTheFullOrder) {
    // This test builds its own tree without the fixture, so it needs its own temporary folder.
    core::TempDir dir("tree-query-test");
    const std::string ged = dir.file("large.ged"), db = dir.file("large.sqlite3");
    // The lower-case "bo" checks that name ordering ignores letter case.
    const char* givens[] = {"Anne", "bo", "Carl", "Dora", "Eve", "Finn", "Greta", "Hugo"};
    const char* surnames[] = {"Doyle", "Berg", "Zebedee", "Ek", "Dahl", "Kelly"};
    const char* places[] = {"Cork", "Lund", "Yarmouth"};
    // This is a reference model of each person, built alongside the GEDCOM text so the expected
    // results never come from the database itself.
    struct Ref {
        std::vector<std::string> names;  // display names as written
        std::optional<int> birth;
        std::vector<std::string> birth_places, places;
    };
    // people[i] describes @I(i+1)@, which is the mapping used when building the expected ids.
    std::vector<Ref> people;
    {
        std::ofstream out(ged);
        out << "0 HEAD\n1 CHAR UTF-8\n";
        for (int i = 1; i <= 2600; ++i) {
            Ref r;
            out << "0 @I" << i << "@ INDI\n";
            // Every 97th person has no NAME. With no name there is no sort key, so the model
            // leaves them out of every query, even the empty one.
            if (i % 97 != 0) {
                // Names cluster: the rare surname only among the last people, given names by block.
                const std::string given = givens[(i / 300) % 8];
                // For example, i=14 gives Berg (i%7==0), i=8 gives Dahl (8%6==2), i=9 gives Doyle,
                // and any i above 2500 gives Zebedee.
                const std::string surname =
                    i > 2500 ? surnames[2] : surnames[i % 7 == 0 ? 1 : (i % 6 == 2 ? 4 : 0)];
                out << "1 NAME " << given << " /" << surname << "/\n";
                r.names.push_back(given + " " + surname);
                // Every 11th named person also gets "Aaron <surname>". This later name sorts
                // before the first one, so the least matching name decides the order.
                if (i % 11 == 0) {
                    out << "1 NAME Aaron /" << surname << "/\n";
                    r.names.push_back("Aaron " + surname);
                }
            }
            // This spreads birth years over 1800–1919, e.g. i=1 gives 1837 and i=10 gives
            // 1800+370%120 = 1810.
            const int year = 1800 + (i * 37) % 120;
            // Every 13th person has no birth event, so decade filters and birth-place filters must
            // skip them.
            if (i % 13 != 0) {
                const std::string place = places[i % 3];
                out << "1 BIRT\n2 DATE " << year << "\n2 PLAC " << place << "\n";
                r.birth = year;
                r.birth_places.push_back(place);
                r.places.push_back(place);
            }
            // Every 5th person also gets a residence at the next place, e.g. i=5 is born in
            // Yarmouth and lives in Cork. This makes an any-place search differ from a birth-place
            // search.
            if (i % 5 == 0) {
                out << "1 RESI\n2 PLAC " << places[(i + 1) % 3] << "\n";
                r.places.push_back(places[(i + 1) % 3]);
            }
            people.push_back(std::move(r));
        }
        out << "0 TRLR\n";
    }
    import_gedcom(ged, db);
    std::map<std::string, std::int64_t> id_of;
    {
        sqlite::Connection c(db);
        sqlite::Statement st = c.prepare("SELECT xref_id, id FROM individual");
        while (st.step()) id_of[st.text(0)] = st.int64(1);
    }
    // Each char is cast to unsigned char before std::tolower, since passing a negative char is
    // undefined behaviour.
    auto lower = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    // The queries cover the empty query, letter case, the second name, each filter alone and in
    // combination, no match, and a small limit with every filter set.
    const std::vector<SearchQuery> queries = {
        {},
        {.text = "doyle"},
        {.text = "ZEBEDEE"},
        {.text = "aaron"},
        {.text = "Dahl", .decade = 1850},
        {.decade = 1850},
        {.decade = 1900},
        {.place = "Lund"},
        {.place = "Lund", .place_kind = "birth"},
        {.text = "greta", .place = "Cork"},
        {.text = "nobody"},
        {.text = "doyle", .limit = 5, .decade = 1810, .place = "Yarmouth"},
    };
    for (const auto& q : queries) {
        std::vector<std::pair<std::string, std::int64_t>> expected;
        for (std::size_t i = 0; i < people.size(); ++i) {
            const Ref& r = people[i];
            // The key is the least lowercase name that contains the query. An empty query matches
            // every name, because find("") returns 0.
            std::optional<std::string> key;
            for (const auto& n : r.names)
                if (lower(n).find(lower(q.text)) != std::string::npos && (!key || lower(n) < *key))
                    key = lower(n);
            if (!key) continue;
            // A decade covers its ten years, e.g. 1850 keeps 1850–1859; a person with no birth
            // year fails any decade filter.
            if (q.decade && (!r.birth || *r.birth < *q.decade || *r.birth > *q.decade + 9)) continue;
            // Only place_kind "birth" narrows the check to birth places; any other value,
            // including the default, checks every place.
            const auto& at = q.place_kind == "birth" ? r.birth_places : r.places;
            if (!q.place.empty() && std::find(at.begin(), at.end(), q.place) == at.end()) continue;
            expected.emplace_back(*key, id_of.at("@I" + std::to_string(i + 1) + "@"));
        }
        // Sorting the (key, id) pairs gives the full order the search must follow; the first limit
        // entries are the page it must return.
        std::sort(expected.begin(), expected.end());
        if (expected.size() > q.limit) expected.resize(q.limit);
        std::vector<std::int64_t> want, got;
        for (const auto& [key, id] : expected) want.push_back(id);
        for (const auto& row : search_individuals(db, q)) got.push_back(row.id);
        // Both id lists are sorted before comparing, so this checks which people make the first
        // page, not their order within it.
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "text '" << q.text << "' decade " << q.decade.value_or(0) << " place '"
                             << q.place << "'";
        // Every query except "nobody" must find someone, or an empty page would pass the
        // comparison without testing anything.
        EXPECT_FALSE(want.empty() && q.text != "nobody") << q.text;
    }
}

// A tree written before the search tables existed gains them when it is opened, with the same
// answers as a new one.
TEST_F(Browsing, OlderFileGainsTheSearchTables) {
    const auto before = search_individuals(db, {.decade = 1850, .place = "Yarmouth, N.S."});
    ASSERT_EQ(names(before), (Names{"Carl Dahl"}));
    // Dropping both search tables makes the file look older; the next search must rebuild them
    // before answering.
    sql("DROP TABLE person_search; DROP TABLE person_place;");
    EXPECT_EQ(names(search_individuals(db, {.decade = 1850, .place = "Yarmouth, N.S."})),
              (Names{"Carl Dahl"}));
    EXPECT_EQ(names(search_individuals(db, {.text = "berg", .decade = 1850})), (Names{"Anna Berg"}));
    EXPECT_EQ(decades(db).size(), 2u);
    sqlite::Connection c(db);
    // After the searches the table holds rows again and its birth index exists.
    EXPECT_GT(c.query_int64("SELECT COUNT(*) FROM person_search").value_or(0), 0);
    EXPECT_TRUE(
        c.query_int64("SELECT 1 FROM sqlite_master WHERE name = 'idx_person_search_birth'").has_value());
}

TEST_F(Browsing, PersonRecordAndOrdinances) {
    // An id with no individual gives an empty optional rather than throwing.
    EXPECT_FALSE(get_person(db, 99999).has_value());
    auto p = get_person(db, id("@I45@"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->name, "Anna Berg");
    // Sex is returned as written ("f"); the pedigree chart below gives "F".
    EXPECT_EQ(p->sex, "f");
    ASSERT_EQ(p->names.size(), 1u);
    EXPECT_TRUE(p->names[0].is_primary);
    auto tags = [](const PersonRecord& r) {
        std::vector<std::string> t;
        for (const auto& e : r.events) t.push_back(e.tag);
        return t;
    };
    // BAPL is hidden while the ordinance setting has never been set.
    EXPECT_EQ(tags(*p), (Names{"BIRT", "DEAT"}));
    // Both families that list her as a child give their parents, each once.
    std::vector<std::string> parents;
    for (const auto& r : p->parents) parents.push_back(r.name);
    // Parents come from F1 and then F2, each parent listed once.
    EXPECT_EQ(parents, (Names{"Erik Berg", "Frida Lind", "Gustav Holm"}));
    // All three of her own families appear here, including F5 with neither spouse nor children;
    // get_relatives leaves F5 out.
    ASSERT_EQ(p->families.size(), 3u);
    EXPECT_EQ(p->families[0].spouse->name, "Carl Dahl");
    // F3's MARR has a place but no date, so only the date is empty.
    EXPECT_FALSE(p->families[0].marriage_date.has_value());
    EXPECT_EQ(p->families[0].marriage_place, "Truro");
    EXPECT_FALSE(p->families[1].spouse.has_value());
    ASSERT_EQ(p->families[1].children.size(), 1u);
    EXPECT_EQ(p->families[1].children[0].name, "Agent 45");
    // The inline note and the text of the shared @N1@ note are both listed, in record order.
    EXPECT_EQ(p->notes, (Names{"First note", "Shared text"}));
    EXPECT_EQ(p->citation_count, 0);

    // With nothing stored, is_set is false.
    EXPECT_FALSE(lds_setting(db).is_set);
    // set_lds_enabled reports success; after it, BAPL shows between birth and death.
    EXPECT_TRUE(set_lds_enabled(db, true));
    EXPECT_TRUE(lds_setting(db).enabled);
    EXPECT_EQ(tags(*get_person(db, id("@I45@"))), (Names{"BIRT", "BAPL", "DEAT"}));
    EXPECT_NE(build_family_data(db, id("@I45@")).comprehensive_data.find("- BAPL on 1900"),
              std::string::npos);
    // Turning the setting off still counts as set, so "off" differs from "never set".
    set_lds_enabled(db, false);
    EXPECT_EQ(lds_setting(db).is_set, true);
    EXPECT_EQ(build_family_data(db, id("@I45@")).comprehensive_data.find("BAPL"), std::string::npos);
    // A database path with no file reports "not set" instead of failing.
    EXPECT_FALSE(lds_setting(dir.file("nothing.sqlite3")).is_set);
}

TEST_F(Browsing, FamilyDataText) {
    // The third argument is the ancestor depth and the fourth the depth at which a child's events
    // show; here the children get no events.
    const std::string anna_deep = build_family_data(db, id("@I45@"), 1, 0).comprehensive_data;
    // The marriage line has two spaces because F3's empty date still leaves its slot; each parent
    // family's father and mother are listed in turn.
    EXPECT_EQ(anna_deep,
              "=== FOCUS PERSON: Anna Berg ===\n"
              "Sex: f\n"
              "- BIRT on 3 MAR 1852 at Yarmouth, Nova Scotia\n"
              "- DEAT on 1901\n"
              "\n"
              "=== ANCESTORS ===\n"
              "  Father: Erik Berg\n"
              "  Mother: Frida Lind\n"
              "  Father: Gustav Holm\n"
              "\n"
              "=== SPOUSES & CHILDREN ===\n"
              "Spouse: Carl Dahl (1855\u2013)\n"
              "  - BIRT on 1855 at Yarmouth, N.S.\n"
              "  Marriage:  at Truro\n"
              "  Child: Agent 45 (\u20131901)\n"
              "\n"
              "=== NOTES ON FOCUS PERSON ===\n"
              "- First note\n"
              "- Shared text");
    // Depth 0 leaves the ancestors section empty; a child's events show from depth 1 on.
    const std::string flat = build_family_data(db, id("@I45@"), 0, 1).comprehensive_data;
    // With ancestor depth 0 the ancestors header is followed directly by the blank line and the
    // next section.
    EXPECT_NE(flat.find("=== ANCESTORS ===\n\n=== SPOUSES"), std::string::npos);
    EXPECT_NE(flat.find("  Child: Agent 45 (\u20131901)\n  - DEAT on 1901"), std::string::npos);
    // Roles build from the path: Bo's father's line reads Father, then Father's ... below it.
    sql("INSERT INTO family (session_id, xref_id, husb_id) VALUES (1, '@F9@', " + std::to_string(id("@I3@")) +
        ");"
        "INSERT INTO family_child (fam_id, ind_id, child_order) VALUES (last_insert_rowid(), " +
        std::to_string(id("@I1@")) + ", 1);");
    // The inserted F9 makes Gustav Erik's father, so from Bo the chart has two generations with a
    // derived role.
    const std::string bo = build_family_data(db, id("@I450@"), 6, 2).comprehensive_data;
    EXPECT_NE(bo.find("  Father: Erik Berg\n    Father's Father: Gustav Holm\n  Mother: Frida Lind"),
              std::string::npos);
    // Depth 99 gives the same text as depth 6 because the walk ends when no parents remain.
    EXPECT_EQ(build_family_data(db, id("@I450@"), 99, 2).comprehensive_data, bo);

    // An unknown id throws PersonNotFound; its message names the id and only the file name of the
    // database, not its folder.
    try {
        build_family_data(db, 424242);
        FAIL() << "an unknown person must fail";
    } catch (const PersonNotFound& e) {
        EXPECT_STREQ(e.what(), "No individual 424242 in tree.sqlite3");
    }
}

TEST_F(Browsing, PedigreeRelativesAndBadges) {
    const std::int64_t anna = id("@I45@");
    // In this fresh database the inserted media row gets id 1 with a jpg file. Erik's helper run
    // uses that media item, Frida's run uses library item 5, and Anna's translate run uses no
    // item.
    sql("INSERT INTO multimedia_record (session_id, xref_id) VALUES (1, '@M1@');"
        "INSERT INTO multimedia_file (media_record_id, file_reference, format) VALUES (last_insert_rowid(), "
        "'a.jpg', "
        "'jpg');"
        "INSERT INTO analysis (ind_id, analysis_type) VALUES (" +
        std::to_string(anna) +
        ", 'brick_wall');"
        "INSERT INTO helper_runs (tool_id, ind_id, media_id) VALUES ('read-record', " +
        std::to_string(id("@I1@")) +
        ", 1);"
        "INSERT INTO helper_runs (tool_id, ind_id, library_id) VALUES ('read-record', " +
        std::to_string(id("@I2@")) +
        ", 5);"
        "INSERT INTO helper_runs (tool_id, ind_id) VALUES ('translate', " +
        std::to_string(anna) + ");");

    // Two generations: Anna and her parents. The map gives library item 5 the kind "document".
    auto chart = get_pedigree(db, anna, 2, {{5, "document"}});
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->name, "Anna Berg");
    // analyzed comes from the analysis row, and has_helper from her run without an item. Her run
    // has no media, so there is no image badge.
    EXPECT_TRUE(chart->analyzed);
    EXPECT_TRUE(chart->has_helper);
    EXPECT_FALSE(chart->has_image);
    ASSERT_TRUE(chart->birth.has_value());
    EXPECT_EQ(chart->birth->place, "Yarmouth, Nova Scotia");
    // Sex is upper-cased on the chart, while get_person keeps "f".
    EXPECT_EQ(chart->sex, "F");
    // Only the first family that lists her as a child gives the chart's parents.
    ASSERT_TRUE(chart->father && chart->mother);
    EXPECT_EQ(chart->father->name, "Erik Berg");
    // A run tied to a jpg media item sets Erik's image badge but not his helper badge.
    EXPECT_TRUE(chart->father->has_image);
    EXPECT_FALSE(chart->father->has_helper);
    // Frida's run on library item 5 becomes a document badge through the kind map.
    EXPECT_TRUE(chart->mother->has_document);
    EXPECT_FALSE(chart->father->father);  // below the last level
    // With one generation the chart holds only Anna.
    EXPECT_FALSE(get_pedigree(db, anna, 1)->father);
    // An unknown person gives an empty result.
    EXPECT_FALSE(get_pedigree(db, 99999));
    // An unknown library item counts as a document.
    EXPECT_TRUE(get_pedigree(db, id("@I2@"), 1)->has_document);

    Relatives r = get_relatives(db, anna);
    ASSERT_EQ(r.families.size(), 2u);  // the family with neither spouse nor children is left out
    EXPECT_EQ(r.families[0].spouse->name, "Carl Dahl");
    EXPECT_TRUE(r.families[0].children.empty());
    EXPECT_FALSE(r.families[1].spouse.has_value());
    EXPECT_EQ(r.families[1].children.at(0).name, "Agent 45");
    ASSERT_EQ(r.spouses.size(), 1u);
    // The spouse's sex keeps the "M" of the GEDCOM.
    EXPECT_EQ(r.spouses[0].sex, "M");
    ASSERT_EQ(r.children.size(), 1u);
}

TEST_F(Browsing, PeopleWithWorkDone) {
    const auto a = std::to_string(id("@I45@")), b = std::to_string(id("@I450@"));
    // Anna gets two analyses (on_hold and an empty status) and Bo gets one completed. Anna's
    // helper run points at media 1, whose format is NULL, so its kind comes from ".png".
    sql("INSERT INTO multimedia_record (session_id, xref_id) VALUES (1, '@M1@');"
        "INSERT INTO multimedia_file (media_record_id, file_reference, format) VALUES (1, 'scan.png', NULL);"
        "INSERT INTO analysis (ind_id, analysis_type, created_at, work_status) VALUES (" +
        a + ", 'brick_wall', '2024-01-01 10:00:00', 'on_hold'), (" + a +
        ", 'data_gaps', '2024-01-02 10:00:00', ''), (" + b +
        ", 'brick_wall', '2024-03-01 10:00:00', 'completed');"
        "INSERT INTO helper_runs (tool_id, ind_id, media_id, created_at) VALUES ('read-record', " +
        a + ", 1, '2024-05-01 00:00:00');");
    // People are ordered by newest last activity. Anna's helper run is later than anything of
    // Bo's, so she comes first.
    auto all = list_analyzed_individuals(db);
    ASSERT_EQ(all.size(), 2u);
    // Anna's helper answer is her latest activity.
    EXPECT_EQ(all[0].name, "Anna Berg");
    // action_count is analyses plus helper runs: 2 + 1 = 3.
    EXPECT_EQ(all[0].analysis_count, 2);
    EXPECT_EQ(all[0].helper_count, 1);
    EXPECT_EQ(all[0].action_count, 3);
    EXPECT_EQ(all[0].last_analysis_at, "2024-05-01 00:00:00");
    // The last activity is the helper run, but last_analysis_type comes from the latest analysis
    // only.
    EXPECT_EQ(all[0].last_analysis_type, "data_gaps");
    // The empty status reads as not_started, and the distinct statuses are listed sorted; here
    // Anna's overall status is not_started.
    EXPECT_EQ(all[0].work_statuses, (Names{"not_started", "on_hold"}));
    EXPECT_EQ(all[0].work_status, "not_started");
    EXPECT_EQ(all[1].work_status, "completed");

    // With a type filter, only brick_wall analyses count. Bo's is newer than Anna's, so the order
    // flips.
    auto only_type = list_analyzed_individuals(db, "brick_wall");
    ASSERT_EQ(only_type.size(), 2u);
    EXPECT_EQ(only_type[0].name, "Bo Berg");  // helper answers do not count with a type
    EXPECT_EQ(only_type[1].helper_count, 0);
    // The kind filter keeps people with helper runs on media of that kind; Anna's png run
    // qualifies.
    auto images = list_analyzed_individuals(db, "", "image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].helper_count, 1);
    EXPECT_TRUE(list_analyzed_individuals(db, "", "document").empty());
}

TEST(TreeMedia, ExistingFilesFirstAndOwners) {
    core::TempDir dir("tree-query-test");
    // A real file on disk, so this item must report exists.
    const fs::path photo = dir.path() / "photo.jpg";
    std::ofstream(photo) << "jpeg";
    const fs::path ged = dir.path() / "media.ged";
    // M1 points at a missing Windows path and M2 at the real photo with a title; M3 has no FILE.
    // Ann links M2 twice, and the family also links M2.
    std::ofstream(ged)
        << "0 HEAD\n0 @M1@ OBJE\n1 FILE C:\\gone\\letter.pdf\n2 FORM pdf\n0 @M2@ OBJE\n1 FILE "
        << photo.string()
        << "\n2 FORM jpg\n2 TITL Portrait\n0 @M3@ OBJE\n0 @I1@ INDI\n1 NAME Ann /Lee/\n1 OBJE @M1@\n1 "
           "OBJE @M2@\n1 OBJE @M2@\n0 @I2@ INDI\n1 NAME Bob /Lee/\n0 @F1@ FAM\n1 HUSB @I2@\n1 WIFE "
           "@I1@\n1 OBJE @M2@\n0 TRLR\n";
    const std::string db = dir.file("media.sqlite3");
    import_gedcom(ged, db);
    // Items that exist come first, so M2 comes before M1.
    auto items = list_media(db);
    ASSERT_EQ(items.size(), 2u);  // a record without files is no item
    EXPECT_EQ(items[0].title, "Portrait");
    EXPECT_TRUE(items[0].exists);
    EXPECT_EQ(items[0].kind, "image");
    ASSERT_EQ(items[0].owners.size(), 2u);  // each owner once
    EXPECT_EQ(items[0].owners[0].name, "Ann Lee");
    EXPECT_EQ(items[0].owners[1].type, "FAM");
    // A family owner is named "husband & wife".
    EXPECT_EQ(items[0].owners[1].name, "Bob Lee & Ann Lee");
    EXPECT_FALSE(items[1].exists);
    EXPECT_EQ(items[1].original_path, "C:\\gone\\letter.pdf");
    EXPECT_EQ(items[1].kind, "document");
    // Filtering by person counts only direct links, so Bob, linked only through the family, owns
    // nothing.
    EXPECT_EQ(list_media(db, 2).size(), 0u);  // Bob owns nothing himself
    EXPECT_EQ(list_media(db, 1).size(), 2u);
    ASSERT_TRUE(get_media_file(db, items[1].id).has_value());
    // The original reference is returned even though the file is missing.
    EXPECT_EQ(get_media_file(db, items[1].id)->file, "C:\\gone\\letter.pdf");
    // The record with no file gives no media file.
    EXPECT_FALSE(get_media_file(db, 3).has_value());
}

}  // namespace
