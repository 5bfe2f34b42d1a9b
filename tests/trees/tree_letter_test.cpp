// The records-request letter: its layout from request objects, and the letter for a person of the
// planted-fault fixture, byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "support/testdata.h"
#include "trees/tree_db.h"
#include "trees/tree_letter.h"
#include "trees/tree_query.h"

namespace {

using namespace genealogy_db;

// The closing paragraphs that every expected letter has between its body and the sender lines. The
// letters end on the last sender line or on "[Your name]", with no trailing newline.
constexpr std::string_view CLOSING =
    "\n\nIf these records are held by another office, I would be very grateful for any suggestion of where I "
    "might "
    "look next.\n\nI would be very grateful for any records or information you can provide, and I am happy "
    "to pay "
    "any copying or search fees. Thank you very much for your time and help.\n\nSincerely,\n";

// Builds the greeting and first sentence around a request phrase. The full stop follows the phrase
// directly, so a trailing space or full stop in the request would show up in the expected text.
std::string opening(std::string_view request) {
    return "Dear Sir or Madam,\n\nI am researching my family history, and I am writing to request " +
           std::string(request) + ".";
}

TEST(RecordsLetter, Layouts) {
    struct Case {
        std::string name;
        core::Json request;
        std::string expected;
    };
    // The cases pin down these rules. A missing request, or one that is not a string, becomes "a
    // copy of a record". A request is trimmed, and only its first letter is lower-cased unless the
    // word is in capitals. Sender entries are trimmed, blank ones dropped and the rest joined by
    // newlines, with "[Your name]" when none remain. A label with a value gives a "Label: value"
    // line. A label with items gives a bulleted group, blank items dropped, and items win over a
    // value. Entries that are not objects or are blank are skipped.
    std::vector<Case> cases = {
        {"empty", core::Json::object(), opening("a copy of a record") + std::string(CLOSING) + "[Your name]"},
        {"wrong types count as absent",
         {{"request", 5}, {"facts", 7}, {"sender", "me"}},
         opening("a copy of a record") + std::string(CLOSING) + "[Your name]"},
        {"request lower-cased at its first letter only",
         {{"request", "  A copy of a Marriage record "}, {"sender", {" Ann Ash ", "", "1 Lane, York"}}},
         opening("a copy of a Marriage record") + std::string(CLOSING) + "Ann Ash\n1 Lane, York"},
        {"a word in capitals keeps its case",
         {{"request", "DNA test results"}},
         opening("DNA test results") + std::string(CLOSING) + "[Your name]"},
        {"facts with groups",
         {{"facts",
           {{{"label", "Name"}, {"value", "Eli Old"}},
            {{"label", "Born"}, {"value", "1851"}},
            {{"label", "Family members"}, {"items", {"Dan Old", " ", "Cora Old", "Fay Old"}}},
            {{"label", "Places"}, {"items", {"York"}}}}}},
         opening("a copy of a record") +
             "\n\nThis request concerns:\n\nName: Eli Old\nBorn: 1851\n\nFamily members:\n  \u2022 Dan Old\n "
             " \u2022 "
             "Cora Old\n  \u2022 Fay Old\n\nPlaces:\n  \u2022 York" +
             std::string(CLOSING) + "[Your name]"},
        {"a group first, value with items, empty and odd entries",
         {{"facts",
           {{{"items", {"one"}}},
            "not an object",
            {{"label", "Empty"}, {"value", " "}},
            {{"value", "Just a value"}},
            {{"label", "Both"}, {"value", "ignored"}, {"items", {"kept"}}}}}},
         opening("a copy of a record") +
             "\n\nThis request concerns:\n\n  \u2022 one\n\nJust a value\n\nBoth:\n  \u2022 kept" +
             std::string(CLOSING) + "[Your name]"},
        {"only empty facts give no block",
         {{"facts", {{{"label", "Name"}}}}},
         opening("a copy of a record") + std::string(CLOSING) + "[Your name]"},
        {"plain text facts, caveats and note",
         {{"facts", " Eli Old, born 1851 "},
          {"assumptions", {"The birth year is approximate.", "  "}},
          {"note", " I can visit in person. "}},
         opening("a copy of a record") +
             "\n\nThis request concerns Eli Old, born 1851\n\nA few details I am still working out, in case "
             "they help "
             "your search:\n\n- The birth year is approximate.\n\nI can visit in person." +
             std::string(CLOSING) + "[Your name]"},
    };
    // Each letter must match exactly; the case name is streamed into the failure message so a
    // mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(records_request_letter(c.request), c.expected) << c.name;
}

TEST(RecordsLetter, ForAPersonOfATree) {
    core::TempDir dir("tree-letter-test");
    std::string db = dir.file("faults.sqlite3");
    // Each run imports the fixture into a fresh database inside the temporary directory.
    import_gedcom(testsupport::fixture("gedcom/health_faults.ged"), db);
    auto eli = search_individuals(db, {.text = "Eli Old"});
    // The search must find exactly one person so that eli[0] is Eli Old.
    ASSERT_EQ(eli.size(), 1u);
    // The request object is built from the tree and fed straight to the same formatter tested
    // above. Its request phrase starts with a capital that the letter lower-cases.
    std::string letter =
        records_request_letter(person_letter_request(db, eli[0].id, "A copy of the baptism record"));
    // The parents appear as a bulleted group with a life span in brackets, using an en dash and an
    // open end after the birth year.
    const std::string expected =
        "Dear Sir or Madam,\n"
        "\n"
        "I am researching my family history, and I am writing to request a copy of the baptism record.\n"
        "\n"
        "This request concerns:\n"
        "\n"
        "Name: Eli Old\n"
        "Born: 1851\n"
        "\n"
        "Parents:\n"
        "  \u2022 Dan Old (1790\u2013)\n"
        "  \u2022 Cora Old (1800\u2013)\n"
        "\n"
        "If these records are held by another office, I would be very grateful for any suggestion of where I "
        "might "
        "look next.\n"
        "\n"
        "I would be very grateful for any records or information you can provide, and I am happy to pay any "
        "copying "
        "or search fees. Thank you very much for your time and help.\n"
        "\n"
        "Sincerely,\n"
        "[Your name]";
    EXPECT_EQ(letter, expected);

    auto ben = search_individuals(db, {.text = "Ben Soft"});
    ASSERT_EQ(ben.size(), 1u);
    // An empty request string leaves the request key out of the object, so a letter built from it
    // would fall back to the default phrase.
    core::Json req = person_letter_request(db, ben[0].id, "");
    // An approximate birth date in the tree becomes a caveat that quotes the date as written in
    // the file.
    EXPECT_EQ(req["assumptions"], (core::Json::array({"The birth date is approximate (ABT 1850)."})));
    EXPECT_FALSE(req.contains("request"));
    // An id with no matching person throws rather than returning an empty request.
    EXPECT_THROW(person_letter_request(db, 999999, ""), PersonNotFound);
}

}  // namespace
