/*
 * Unit tests for the research-task extractor. Fixture HTML files paired with expected TaskRecords
 * drive extraction, classification and position stamping together, and table-driven cases pin down
 * the card-detection, priority, classification, JSON-fallback and annotation rules one at a time.
 * Records are compared through to_json dumps, so kind, confidence and every text field must match.
 * Stamped output may differ from its input only by data-research-task-position attributes, which
 * strip_markers removes again. Binary, 100000-deep, 50 MiB or unclosed-JSON input must yield no
 * tasks and leave the text unchanged; depth and size also produce an error message.
 */
#include "findings/research_tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/html.h"
#include "core/regex.h"
#include "support/bytes.h"
#include "support/testdata.h"

namespace {

using namespace research_tasks;
using Steps = std::vector<std::string>;

std::string read_fixture(const std::string& name) {
    return core::read_file(testsupport::fixture("tasks/" + name));
}

// The kind comes in as a string_view and is copied into an owned string, so the kind constants can
// be passed directly. Every other field is moved in unchanged.
TaskRecord task(int position, std::string hyp, std::string priority, std::string text, std::string location,
                std::string url, std::string outcome, Steps steps, std::string_view kind, double confidence) {
    TaskRecord t;
    t.position = position;
    t.hypothesis_id = std::move(hyp);
    t.priority = std::move(priority);
    t.task_text = std::move(text);
    t.location = std::move(location);
    t.url = std::move(url);
    t.expected_outcome = std::move(outcome);
    t.steps = std::move(steps);
    t.task_kind = std::string(kind);
    t.classification_confidence = confidence;
    return t;
}

// Removes the stamped attributes again.
std::string strip_markers(const std::string& html) {
    // The pattern includes the leading space and requires a digit value. Replacing its matches
    // with "" therefore undoes exactly what stamping inserts, and a marker without a value is left
    // in place.
    static const core::Regex marker(R"( data-research-task-position="\d+")");
    return marker.replace(html, "");
}

struct FixtureCase {
    std::string file;
    std::vector<TaskRecord> tasks;
};

// A function-local static is built once and shared by the fixture tests. Each entry lists the
// tasks expected from one file in document order, and positions count cards, so a skipped card
// leaves a gap.
const std::vector<FixtureCase>& fixture_cases() {
    static const std::vector<FixtureCase> cases = {
        {"canonical.html",
         {task(0, "HYP-001", "High", "Find Johan's moving-out record (utflyttningslängd) for 1852.",
               "Riksarkivet (Swedish National Archives), church archives",
               "https://sok.riksarkivet.se/kyrkoarkiv", "A destination parish and his birth date.",
               {"Open the Fryksände parish records.", "Read the moving-out register for 1852."}, WEB_FETCH,
               0.35),
          task(1, "HYP-001", "Medium", "Search the tree for siblings born in Fryksände.", "The user's GEDCOM",
               "", "", {}, GEDCOM_INTERNAL_SEARCH, 0.85),
          task(2, "HYP-002", "Low", "Check the Göteborg emigrant register.", "Emigrant register, Ancestry",
               "https://www.ancestry.com:443/search/collections/1234", "The ship and date.",
               {"Search 1852–1854."}, MANUAL_USER_ACTION, 0.9)}},
        {"bordered_div.html",
         {task(0, "HYP-003", "High", "Find Maria's baptism in the Cork registers.",
               "Irish Genealogy church records — irishgenealogy.ie",
               "https://civilrecords.irishgenealogy.ie/churchrecords/", "Her parents' names.",
               {"Search baptisms 1830–1840.", "Compare the sponsors' names."}, WEB_FETCH, 0.75),
          task(1, "HYP-003", "Medium", "Ask the parish office in Cork for the marriage entry.",
               "St. Finbarr's parish office", "", "", {}, MANUAL_USER_ACTION, 0.85)}},
        {"task_field.html",
         {task(0, "HYP-004", "Medium", "Taufeintrag von Jakob Müller im Kirchenbuch Öhringen finden.",
               "Landeskirchliches Archiv Stuttgart, Archion", "https://www.archion.de/de/browse",
               "Geburtsdatum und Eltern.", {"Taufbuch 1780–1790 durchsehen.", "Paten notieren."}, WEB_FETCH,
               0.35),
          task(1, "HYP-004", "High", "Auswandererkartei in Ludwigsburg prüfen (high priority).",
               "Staatsarchiv Ludwigsburg, Online-Findmittel", "https://www2.landesarchiv-bw.de/", "", {},
               WEB_FETCH, 0.35)}},
        {"bold_labels.html",
         {task(0, "HYP-005", "Low", "Look for Anna's second marriage banns in the 1871 register.",
               "FamilySearch catalogue, film 1234567", "HTTPS://WWW.FamilySearch.org/search/catalog/12345",
               "The groom\u2019s name and parish.", {"Open film 1234567.", "Read 1871\u20131872."},
               MANUAL_USER_ACTION, 0.9)}},
        {"compact.html",
         {task(0, "HYP-006", "High", "Find Thomas Reilly's pension file index card.",
               "U.S. National Archives, pension index", "https://catalog.archives.gov/id/300020",
               "Service dates and regiment.",
               {"Search the index for Reilly, Thomas.", "Order the full file."}, WEB_FETCH, 0.75),
          task(1, "HYP-006", "Low", "Interview cousin Mary about Thomas's discharge papers.", "", "", "", {},
               MANUAL_USER_ACTION, 0.85)}},
        {"careless.html",
         {task(0, "HYP-007", "High", "Find Brita Persdotter\u2019s birth in the Kila & Stavnäs records",
               "Arkiv Digital \u2013 AD Online", "https://www.arkivdigital.se/",
               "Her father's name — Per Olsson?", {"Open Kila C:4", "Search 1790\u20131795"}, WEB_FETCH,
               0.35),
          task(1, "HYP-007", "Medium",
               "Scan the tree for other people in the tree named Persdotter born 1790–1795.", "", "", "", {},
               GEDCOM_INTERNAL_SEARCH, 0.85),
          // position 2 is an empty card: skipped, its number not reused
          task(3, "HYP-007", "High",
               "Write to the Värmland archive by mail for the estate inventory (bouppteckning).",
               "Värmlandsarkiv, Karlstad", "", "", {}, MANUAL_USER_ACTION, 0.85)}},
    };
    return cases;
}

// The size is asserted first so the loop never reads past got. Comparing dump(2) strings shows the
// whole record on a mismatch and covers the confidence doubles as well.
void expect_tasks(const std::vector<TaskRecord>& got, const std::vector<TaskRecord>& want,
                  const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(to_json(got[i]).dump(2), to_json(want[i]).dump(2)) << what << " task " << i;
    }
}

TEST(ResearchTasks, EveryCardShapeYieldsFieldsKindAndPosition) {
    for (const auto& c : fixture_cases()) {
        const std::string html = read_fixture(c.file);
        expect_tasks(extract_and_classify(html), c.tasks, c.file);
        // The unclassified extraction gives the same records without kinds.
        auto raw = extract_tasks_from_html(html);
        ASSERT_EQ(raw.size(), c.tasks.size()) << c.file;
        for (const auto& t : raw) EXPECT_TRUE(t.task_kind.empty()) << c.file;
    }
}

TEST(ResearchTasks, StampingMarksTheRightWrapperAndChangesNothingElse) {
    for (const auto& c : fixture_cases()) {
        const std::string html = read_fixture(c.file);
        Annotated a = extract_and_annotate(html);
        EXPECT_TRUE(a.error.empty()) << c.file;
        expect_tasks(a.tasks, c.tasks, c.file);
        // Each fixture has at least one card, so stamping must change its text.
        ASSERT_NE(a.text, html) << c.file;
        EXPECT_EQ(strip_markers(a.text), html) << c.file;

        // Every marker sits on a card wrapper whose own text holds that position's task.
        const auto doc = core::html::Document::parse(a.text);
        int markers = 0;
        // Nodes are visited in document order. Markers must therefore read 0, 1, 2 … in sequence,
        // and the running counter is the expected value.
        for (core::html::NodeId i = 0; i < doc.size(); ++i) {
            const auto* attr = doc.node(i).attribute("data-research-task-position");
            if (attr == nullptr) continue;
            EXPECT_EQ(attr->value, std::to_string(markers)) << c.file;
            ++markers;
            for (const auto& t : c.tasks) {
                // Only positions that have a task are checked against a card's text. A skipped
                // card is marked, but no text is expected for it.
                if (t.position == std::stoi(attr->value)) {
                    EXPECT_NE(doc.plain_text(i).find(t.task_text), std::string::npos)
                        << c.file << " #" << t.position;
                }
            }
        }
        EXPECT_EQ(markers, c.tasks.back().position + 1) << c.file;  // skipped cards are numbered too

        // Stamping a stamped text renumbers in place; extraction reads it the same way.
        EXPECT_EQ(annotate_skeptic_html_with_task_positions(a.text, a.tasks), a.text) << c.file;
        expect_tasks(extract_and_classify(a.text), c.tasks, c.file + " (stamped)");
    }
}

TEST(ResearchTasks, JsonTaskArrays) {
    const std::string text = read_fixture("json_tasks.txt");
    // JSON records carry no hypothesis id, and their priority word ("Essential") is kept as
    // written. The third task's expected steps show that entries which are not plain strings, such
    // as a number or an object, come out as their JSON text.
    const std::vector<TaskRecord> want = {
        task(0, "", "Essential", "Search the 1860 census for the Reilly household", "FamilySearch",
             "https://www.familysearch.org/search/record/results", "Household members",
             {"Filter by Ohio", "Compare ages"}, MANUAL_USER_ACTION, 0.9),
        task(1, "", "High", "Check in the family tree for a second Thomas", "", "", "",
             {"Look for duplicates"}, GEDCOM_INTERNAL_SEARCH, 0.85),
        task(2, "", "Medium", "Read the Chronicling America pages", "",
             "https://chroniclingamerica.loc.gov/search/pages/results/?andtext=Reilly", "",
             {"1", R"({"a":"b"})"}, WEB_FETCH, 0.75),
    };
    // Format names match in any letter case; "json", "JSON", "Json" and "HTML" all appear here.
    expect_tasks(extract_and_classify(text, "json"), want, "JSON format");
    // HTML first finds no cards and falls back to the arrays; the text keeps no markers.
    Annotated a = extract_and_annotate(text, "HTML");
    expect_tasks(a.tasks, want, "HTML format");
    // Neither format finds a card in this text, so it comes back with no markers.
    EXPECT_EQ(a.text, text);
    EXPECT_EQ(extract_and_annotate(text, "JSON").text, text);
    // JSON format reads the arrays first, even when the text also has cards.
    const std::string both = read_fixture("compact.html") + text;
    // compact.html holds two cards and the text holds three array tasks. In JSON mode the arrays
    // win, and in HTML mode the cards win without falling back.
    EXPECT_EQ(extract_and_classify(both, "Json").size(), 3u);
    EXPECT_EQ(extract_and_classify(both, "HTML").size(), 2u);
}

TEST(ResearchTasks, ClassificationRulesInOrder) {
    struct Case {
        const char* what;
        const char* text;
        const char* url;
        std::string_view kind;
        double confidence;
    };
    // The cases are in rule order. A tree cue gives the GEDCOM search at 0.85, and a
    // physical-visit cue gives manual at 0.85, even on an open host. A blank or whitespace URL
    // gives manual at 0.55. A paywalled or bot-blocked host gives manual at 0.9, even when the
    // host is also listed as open. An open host or its subdomain gives web fetch at 0.75. Anything
    // else gives web fetch at 0.35. Hosts are compared after removing the port and user-info, and
    // only as whole domains, so non-http schemes and scheme-less URLs fall to 0.35.
    const Case cases[] = {
        {"tree cue beats a paywalled host", "Search the tree for siblings", "https://www.ancestry.com/search",
         GEDCOM_INTERNAL_SEARCH, 0.85},
        {"tree cue in odd case", "Cross-Reference WITHIN the household", "", GEDCOM_INTERNAL_SEARCH, 0.85},
        {"physical cue beats an open host", "Visit the archive in Karlstad", "https://archive.org/details/x",
         MANUAL_USER_ACTION, 0.85},
        {"no URL", "Find the will", "   ", MANUAL_USER_ACTION, 0.55},
        {"paywalled host with port", "Find the will", "https://www.ancestry.com:443/", MANUAL_USER_ACTION,
         0.9},
        {"paywalled host with user-info", "Find the will", "https://user:pw@search.findmypast.co.uk/x",
         MANUAL_USER_ACTION, 0.9},
        {"bot-blocked host", "Find the will", "https://www.familysearch.org/ark:/61903/1:1:X",
         MANUAL_USER_ACTION, 0.9},
        {"in both bot-blocked and open lists", "Find the will", "https://www.geni.com/people/x",
         MANUAL_USER_ACTION, 0.9},
        {"open host", "Find the will", "http://archive.org/details/x", WEB_FETCH, 0.75},
        {"subdomain of an open host", "Find the will", "https://chroniclingamerica.loc.gov/lccn/x", WEB_FETCH,
         0.75},
        {"unknown host", "Find the will", "https://www.example-genealogy.org/x", WEB_FETCH, 0.35},
        {"an open domain inside a foreign host", "Find the will", "https://archive.org.example.net/x",
         WEB_FETCH, 0.35},
        {"user-info naming an open host", "Find the will", "https://archive.org@example.net/x", WEB_FETCH,
         0.35},
        {"another scheme", "Find the will", "ftp://archive.org/pub/x", WEB_FETCH, 0.35},
        {"no scheme", "Find the will", "www.ancestry.com/search", WEB_FETCH, 0.35},
    };
    for (const auto& c : cases) {
        TaskRecord t;
        t.task_text = c.text;
        t.url = c.url;
        Classification got = classify_task(t);
        EXPECT_EQ(got.kind, c.kind) << c.what;
        EXPECT_DOUBLE_EQ(got.confidence, c.confidence) << c.what;
        // None of these rules produces the OCR, API or unclassified kind.
        EXPECT_TRUE(got.kind != OCR_IMAGE && got.kind != API_SEARCH && got.kind != UNCLASSIFIED) << c.what;
    }
    // Cues are read from the goal, the location and the expected outcome.
    TaskRecord t;
    t.task_text = "Find the will";
    t.location = "Town hall of Cork";
    t.url = "https://archive.org/x";
    // A physical cue in the location beats an open host in the URL.
    EXPECT_EQ(classify_task(t).kind, MANUAL_USER_ACTION);
    t.location = "";
    t.expected_outcome = "Names of other people in the tree";
    // A tree cue in the expected outcome gives the GEDCOM search.
    EXPECT_EQ(classify_task(t).kind, GEDCOM_INTERNAL_SEARCH);
}

// By default the class starts with "rounded-xl border", the order the detection cases treat as
// canonical. The goal sits under its own Goal heading.
std::string card(const std::string& goal, const std::string& cls = "rounded-xl border p-4") {
    return "<section class=\"" + cls + "\"><h4>Goal</h4><p>" + goal + "</p></section>\n";
}

TEST(ResearchTasks, CardDetectionRules) {
    struct Case {
        const char* what;
        std::string html;
        std::vector<std::string> texts;  // task_text of each task
        std::vector<int> positions;
    };
    // A canonical card, where one exists, hides the lenient ones (border written first, or
    // rounded-md), and positions count only the kind of card chosen. A card needs a label that
    // stands on its own: label text inside script or style does not count, and neither does "Goals
    // are hard". With no Goal label, the task text is the card's whole text with lines joined by
    // "\n".
    const Case cases[] = {
        {"border first is not canonical, but lenient when nothing is",
         card("a", "border rounded-xl p-4") + card("b", "rounded-xl border"),
         {"b"},
         {0}},
        {"border first alone is found leniently", card("a", "border rounded-xl p-4"), {"a"}, {0}},
        {"canonical cards hide lenient ones",
         card("a") + card("b", "rounded-md border") + card("c"),
         {"a", "c"},
         {0, 1}},
        {"a lenient panel around three cards",
         "<div class=\"rounded-2xl border\">" + card("a", "rounded-md border") +
             card("b", "rounded-md border") + card("c", "rounded-md border") + "</div>",
         {"a", "b", "c"},
         {0, 1, 2}},
        {"a bordered, rounded panel without labels",
         "<div class=\"rounded-lg border\"><p>Just a note.</p></div>",
         {},
         {}},
        {"rounded- needs a letter or digit",
         card("a", "border rounded-") + card("b", "border rounded-sm"),
         {"b"},
         {0}},
        {"border must start a word", card("a", "rounded-xl noborder"), {}, {}},
        {"border may start a longer class", card("a", "rounded-xl border-slate-700/70"), {"a"}, {0}},
        {"labels in script or style do not make a card",
         "<div class=\"rounded-lg border\"><script>'>Goal:'</script><style>/*>Steps:*/</style><p>x</p></div>",
         {},
         {}},
        {"label followed by text is no label",
         "<div class=\"rounded-lg border\"><p>Goals are hard</p></div>",
         {},
         {}},
        {"two Repository headings: the second wins",
         "<section class=\"rounded-xl "
         "border\"><h4>Repository</h4><p>first</p><h4>Repository</h4><p>second</p>"
         "</section>",
         {"Repository\nfirst\nRepository\nsecond"},
         {0}},
    };
    for (const auto& c : cases) {
        auto tasks = extract_tasks_from_html(c.html);
        std::vector<std::string> texts;
        std::vector<int> positions;
        for (const auto& t : tasks) {
            texts.push_back(t.task_text);
            positions.push_back(t.position);
        }
        EXPECT_EQ(texts, c.texts) << c.what;
        EXPECT_EQ(positions, c.positions) << c.what;
    }
    // When both kinds of card are present, only the canonical section counts, and its repeated
    // heading takes the last value. In a card made only of data-task-field elements, the first
    // value is kept.
    auto two = extract_tasks_from_html(
        "<section class=\"rounded-xl border\"><h4>Repository</h4><p>first</p><h4>Repository</h4><p>second</p>"
        "</section><div class=\"rounded-md border\"><div data-task-field=\"repository\">one</div>"
        "<div data-task-field=\"repository\">two</div></div>");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].location, "second");
    auto attr = extract_tasks_from_html(
        "<div class=\"rounded-md border\"><div data-task-field=\"repository\">one</div>"
        "<div data-task-field=\"repository\">two</div></div>");
    ASSERT_EQ(attr.size(), 1u);
    EXPECT_EQ(attr[0].location, "one");
}

TEST(ResearchTasks, PriorityRules) {
    struct Case {
        const char* body;
        const char* want;
    };
    // An arrow takes the value after it. "critical" and "Essential" both mean High. "hoch" alone
    // sets nothing, so another priority word in the card decides; of two words the later one wins.
    // With no heading, a word anywhere in the card still counts, but it must stand alone, so
    // "Shallow" leaves the default Medium.
    const Case cases[] = {
        {"<h4>Priority</h4><p>[PRIORITY: Low -> High]</p>", "High"},
        {"<h4>Priority</h4><p>[priority: high -> low]</p>", "Low"},
        {"<h4>Priority</h4><p>Priority: critical</p>", "High"},
        {"<h4>Priority</h4><p>PRIORITY - Essential</p>", "High"},
        {"<h4>Priority</h4><p>Priorität: hoch</p><p>medium effort</p>", "Medium"},
        {"<h4>Priority</h4><p>Low, then high</p>", "High"},
        {"<h4>Priority</h4><p>hoch</p><h4>Notes</h4><p>low effort</p>", "Low"},
        {"<p>Check the high school yearbook.</p>", "High"},
        {"<p>Nothing to say.</p>", "Medium"},
        {"<p>Shallow water</p>", "Medium"},
    };
    for (const auto& c : cases) {
        auto tasks = extract_tasks_from_html(
            std::string("<section class=\"rounded-xl border\"><h4>Goal</h4><p>g</p>") + c.body +
            "</section>");
        ASSERT_EQ(tasks.size(), 1u) << c.body;
        EXPECT_EQ(tasks[0].priority, c.want) << c.body;
    }
}

TEST(ResearchTasks, AnnotationAlignsOrLeavesTheTextAlone) {
    std::string five;
    // Five cards, with the middle one's goal empty: that card yields no task but keeps its
    // position, giving 0, 1, 3, 4.
    for (int i = 0; i < 5; ++i) five += card(i == 2 ? "" : "goal " + std::to_string(i));
    auto tasks = extract_tasks_from_html(five);
    ASSERT_EQ(tasks.size(), 4u);
    std::vector<int> positions;
    for (const auto& t : tasks) positions.push_back(t.position);
    EXPECT_EQ(positions, (std::vector<int>{0, 1, 3, 4}));
    std::vector<TaskRecord> some = {tasks[0], tasks[1], tasks[2]};  // positions 0, 1, 3
    // Although records are passed for only three positions, all five wrappers get a marker,
    // including the empty card 2 and card 4, which has no record. Numbers follow card order.
    const std::string stamped = annotate_skeptic_html_with_task_positions(five, some);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(stamped.find("data-research-task-position=\"" + std::to_string(i) + "\""),
                  std::string::npos)
            << i;
    }
    EXPECT_EQ(strip_markers(stamped), five);

    const std::string three = card("a") + card("b") + card("c");
    TaskRecord far;
    far.position = 4;
    // A record whose position lies beyond the three cards leaves the whole text untouched rather
    // than stamping part of it, as do an empty record list and text without cards.
    EXPECT_EQ(annotate_skeptic_html_with_task_positions(three, {far}), three);
    EXPECT_EQ(annotate_skeptic_html_with_task_positions(three, {}), three);
    EXPECT_EQ(annotate_skeptic_html_with_task_positions("<p>no cards</p>", some), "<p>no cards</p>");

    // The marker goes inside the opening tag: before "/>", after an unquoted value, or over an
    // existing marker.
    struct Case {
        std::string html;
        std::string want;
    };
    // In the second case the two classes sit on different elements, so no card exists. The third
    // case overwrites a stale value of 7, and the fourth gives a bare attribute its value, without
    // adding a second marker.
    const Case cases[] = {
        {"<div class=\"rounded-md border\"/><p>Goal: x</p>",
         "<div class=\"rounded-md border\" data-research-task-position=\"0\"/><p>Goal: x</p>"},
        {"<div class=border><div class=rounded-md><p>Goal: x",
         "<div class=border><div class=rounded-md><p>Goal: x"},  // not one element: no card
        {"<section class=\"rounded-xl border\" data-research-task-position=\"7\">x</section>",
         "<section class=\"rounded-xl border\" data-research-task-position=\"0\">x</section>"},
        {"<section data-research-task-position class=\"rounded-xl border\">x</section>",
         "<section data-research-task-position=\"0\" class=\"rounded-xl border\">x</section>"},
    };
    for (const auto& c : cases) {
        TaskRecord t;
        // One default-constructed record is passed per case, and the expected outputs write
        // position 0.
        EXPECT_EQ(annotate_skeptic_html_with_task_positions(c.html, {t}), c.want) << c.html;
    }
}

TEST(ResearchTasks, MalformedInputGivesAClearErrorOrNoTasks) {
    // Binary bytes.
    std::string bin = testsupport::pseudo_random_bytes(300000, 7);
    Annotated a = extract_and_annotate(bin);
    EXPECT_TRUE(a.tasks.empty());
    EXPECT_EQ(a.text, bin);

    // Nested 100,000 deep.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<section>";
    deep += "<div class=\"rounded-md border\"><p>Goal: x</p>";
    a = extract_and_annotate(deep);
    EXPECT_TRUE(a.tasks.empty());
    EXPECT_NE(a.error.find("nested too deeply"), std::string::npos) << a.error;
    EXPECT_EQ(a.text, deep);
    EXPECT_TRUE(extract_and_classify(deep).empty());
    // Stamping too-deep input returns it as it is.
    EXPECT_EQ(annotate_skeptic_html_with_task_positions(deep, {TaskRecord{}}), deep);

    // 50 MB.
    std::string big = card("a");
    // Padding with spaces brings the input to 50 MiB. The card at its start must not be found,
    // because the size check rejects the text first.
    big.resize(50u * 1024u * 1024u, ' ');
    a = extract_and_annotate(big);
    EXPECT_TRUE(a.tasks.empty());
    EXPECT_NE(a.error.find("too large"), std::string::npos) << a.error;

    // JSON that never closes, or nests too deeply, is passed over.
    std::string open_arrays;
    // 200000 objects that are opened but never closed: since no array completes, nothing is
    // extracted.
    for (int i = 0; i < 200000; ++i) open_arrays += "[{\"task\": \"x\", ";
    EXPECT_TRUE(extract_tasks_from_json(open_arrays).empty());
    std::string nested =
        "[{\"task\": \"a\", \"steps\": " + std::string(100000, '[') + std::string(100000, ']') + "}]";
    EXPECT_TRUE(extract_tasks_from_json(nested).empty());
    // A stray token before "]" rejects the entire array.
    EXPECT_TRUE(extract_tasks_from_json("[{\"task\": 1} oops ]").empty());
}

TEST(ResearchTasks, PlainTextFallsBackWithoutAParseTree) {
    // Entities are decoded, script content is dropped, and block elements are separated by "\n".
    EXPECT_EQ(html_to_text("<p>Caf&eacute;</p><script>x()</script><div>b</div>"), "Caf\u00e9\nb");
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<div>";
    deep += "kept<script>dropped</script> text<style>p{}</style><scripts>shown</scripts>";
    // The input is too deep for a tree, so tags are stripped directly. Script and style bodies
    // disappear, while <scripts> is a different tag name and its text stays.
    EXPECT_EQ(html_to_text(deep), "kept  text  shown");
}

}  // namespace
