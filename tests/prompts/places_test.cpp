// The places of a case, read from the auditor's data-timeline block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prompts/prompts.h"

namespace {

struct PlacesCase {
    const char* name;
    std::string timeline;
    std::vector<std::string> expected;
};

// Wraps the JSON in a script tag preceded by a prose paragraph, the way it appears in the
// auditor's output. The default attributes mark the block as data-timeline version v1.
std::string script(const std::string& json,
                   const std::string& attrs = "type=\"application/json\" data-timeline=\"v1\"") {
    return "<p>prose</p>\n<script " + attrs + ">" + json + "</script>\n";
}

class PlacesTest : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(PlacesTest, ExtractsPlaces) {
    const auto& c = GetParam();
    // The expected lists are not in event order: "Albany" comes last in kEvents but first in the
    // expected result.
    EXPECT_EQ(prompts::extract_places_from_timeline(c.timeline), c.expected) << c.name;
}

// The second place differs from the first only in case and surrounding spaces. It counts as a
// duplicate, so only the first spelling, "Boston, MA", is expected.
const std::string kEvents =
    R"({"people": [{"name": "Ann", "role": "focus"}], "events": [{"place": "Boston, MA"}, {"place": " boston, ma "}, {"place": "Albany"}]})";

// A block is skipped whenever its JSON fails to parse, is blank, is not an object, or has no
// "events" list. Inside events, blank places, missing places, non-text places and non-object
// entries are all dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacesTest,
    ::testing::Values(
        PlacesCase{
            "case_insensitive_duplicates_keep_first_spelling", script(kEvents), {"Albany", "Boston, MA"}},
        PlacesCase{"no_block", "<p>Boston, MA</p>", {}},
        PlacesCase{"invalid_json", script("{\"events\": [{\"place\": \"Boston\"}"), {}},
        PlacesCase{"empty_block", script("   "), {}},
        PlacesCase{"not_an_object", script("[{\"place\": \"Boston\"}]"), {}},
        PlacesCase{"events_not_a_list", script("{\"events\": {\"place\": \"Boston\"}}"), {}},
        PlacesCase{"single_quotes_upper_case_and_line_breaks",
                   "<SCRIPT type='application/json'\n  DATA-TIMELINE = 'v1'>\n" + kEvents + "\n</SCRIPT>",
                   {"Albany", "Boston, MA"}},
        PlacesCase{"other_version_ignored", script(kEvents, "data-timeline=\"v2\""), {}},
        PlacesCase{"first_marked_block_wins",
                   script(R"({"events": [{"place": "Oslo"}]})", "data-associates=\"v1\"") + script(kEvents) +
                       script(R"({"events": [{"place": "Bergen"}]})"),
                   {"Albany", "Boston, MA"}},
        PlacesCase{
            "skips_blank_missing_and_non_text_places",
            script(
                R"({"events": [{"place": "  "}, {"year": 1850}, {"place": 12}, "Lund", {"place": "Ystad"}]})"),
            {"Ystad"}},
        PlacesCase{
            "unicode_case_folding",
            script(
                R"({"events": [{"place": "Östergötland"}, {"place": "ÖSTERGÖTLAND"}, {"place": "älvsborg"}]})"),
            {"älvsborg", "Östergötland"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
