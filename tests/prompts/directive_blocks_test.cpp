// The output-language directive, placeholder filling and the contracts the fixed blocks hold for
// the code that reads model output back.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "prompts/prompts.h"

namespace {

// Tests the prompts module through its free functions and fixed text blocks. Each test stands
// alone; the only resource is a temporary directory in the template test. The language tests check
// that English or blank input gives no directive and that other languages get a framed block. The
// placeholder tests pin the replacement order and the size check that fill_template and
// replace_placeholder share. The last tests check that the markers the output parsers rely on are
// present and in order.
TEST(LanguageDirective, EnglishAndBlankGiveNothing) {
    // Every entry must give the empty string, whether it is empty, all spaces, a short code, a
    // mixed-case name or a tab-padded name. The value is printed in quotes so a failing entry
    // shows its whitespace.
    for (const char* language : {"", "   ", "en", "EN", "eng", "English", " english\t"}) {
        EXPECT_EQ(prompts::output_language_directive(language), "") << '"' << language << '"';
    }
}

TEST(LanguageDirective, OtherLanguagesGetTheFramedBlockWithEnglishMarkers) {
    // The spaces around " French " must not reach the header, which reads "French" with no
    // padding.
    const std::string block = prompts::output_language_directive(" French ");
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.substr(0, 2), "\n\n");
    // The header runs from index 2 to the next newline, and the search starts at 2 so the two
    // leading newlines are skipped.
    EXPECT_EQ(block.substr(2, block.find('\n', 2) - 2), "=== OUTPUT LANGUAGE: French ===");
    const std::string tail = "=== END OUTPUT LANGUAGE ===\n";
    EXPECT_EQ(block.substr(block.size() - tail.size()), tail);
    // These are the English strings that later code looks for, so the block must name each of them
    // for a translated reply to keep them.
    for (const char* marker :
         {"data-task-field", "\"expected_outcome\"", "data-priority", "data-section",
          "\"top 3 priority actions\"", "\"what would crack this case\"", "\"source quality audit\"",
          "NEVER TRANSLATE", "KEEP EXACTLY AS SPECIFIED, IN ENGLISH", "REQUIRED MACHINE-READABLE MARKERS"}) {
        EXPECT_NE(block.find(marker), std::string::npos) << marker;
    }
    // A native language name is used exactly as given.
    EXPECT_NE(prompts::output_language_directive("Svenska").find("=== OUTPUT LANGUAGE: Svenska ==="),
              std::string::npos);
}

TEST(Placeholders, ReplacesEveryOccurrenceOnceInTheGivenOrder) {
    // Only the exact "{a}" matches, so "{b}", the spaced "{ a }" and the unclosed "{a" stay as
    // they are.
    EXPECT_EQ(prompts::replace_placeholder("{a} and {a} but not {b} or { a } or {a", "a", "X"),
              "X and X but not {b} or { a } or {a");
    // Inserted text is not scanned again for the same placeholder...
    EXPECT_EQ(prompts::replace_placeholder("{a}", "a", "{a}{a}"), "{a}{a}");
    // ...but later replacements see it, so a placeholder typed by the user is filled too.
    EXPECT_EQ(prompts::fill_template("Q: {user_input}\nD: {family_data}",
                                     {{"user_input", "see {family_data}"}, {"family_data", "FD"}}),
              "Q: see FD\nD: FD");
    // The first fill inserts "{user_input}", and the second fill then replaces that copy along
    // with the original, giving "U U".
    EXPECT_EQ(prompts::fill_template("{family_data} {user_input}",
                                     {{"family_data", "{user_input}"}, {"user_input", "U"}}),
              "U U");
}

TEST(Placeholders, SizeIsCheckedBeforeEachReplacement) {
    // A question made of placeholders would multiply the family data: 769 copies of 500,000
    // characters. The fill stops before building it, with a message for the user.
    std::string question;
    while (question.size() + 13 <= 10'000) question += "{family_data}";
    const std::string family(500'000, 'x');
    try {
        // Filling user_input still fits. Filling family_data would produce 770 copies, the 769
        // from the question plus the one after "D: ", which is 385,000,000 characters and far past
        // the 4 MB limit, so the call must throw before building that string.
        prompts::fill_template("Q: {user_input}\nD: {family_data}",
                               {{"user_input", question}, {"family_data", family}});
        FAIL() << "no PromptTooLarge";
    } catch (const prompts::PromptTooLarge& e) {
        // The message is shown to the user, so it must state both the problem and the limit in
        // plain words.
        const std::string message = e.what();
        EXPECT_NE(message.find("too large to send to the AI service"), std::string::npos) << message;
        EXPECT_NE(message.find("the limit is 4 MB"), std::string::npos) << message;
    }
    // One family data copy from the question is allowed (the placeholder is still filled there).
    const std::string once = prompts::fill_template(
        "Q: {user_input}\nD: {family_data}", {{"user_input", "see {family_data}"}, {"family_data", family}});
    // Two copies of the data are expected, one from "see {family_data}" and one after "D: ", plus
    // the 11 characters of fixed text. That makes 1,000,011 in all.
    EXPECT_EQ(once.size(), 2 * family.size() + std::string("Q: see \nD: ").size());

    // The limit is inclusive, counted on the result, and independent of where the text came from.
    struct Case {
        std::string text;
        std::string value;
        // The limit is in bytes of the result. With a UTF-8 execution charset, five "é" take 10
        // bytes and fit, while six take 12 and do not.
        std::size_t limit;
        // This field says whether the call is expected to succeed rather than throw
        // PromptTooLarge.
        bool fits;
    };
    // "{a}{a}" with "12345" makes exactly 10 bytes and fits, so the limit is inclusive, while
    // "123456" makes 12 and throws. "0123456789X" is already 11 bytes but contains no placeholder,
    // so no replacement happens and no check runs.
    for (const Case& c : {Case{"{a}{a}", "12345", 10, true}, Case{"{a}{a}", "123456", 10, false},
                          Case{"0123456789{a}", "", 10, true}, Case{"0123456789X", "long value", 10, true},
                          Case{"{a}", "\u00e9\u00e9\u00e9\u00e9\u00e9", 10, true},
                          Case{"{a}", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 10, false}}) {
        if (c.fits) {
            EXPECT_NO_THROW(prompts::replace_placeholder(c.text, "a", c.value, c.limit)) << c.text << c.value;
        } else {
            EXPECT_THROW(prompts::replace_placeholder(c.text, "a", c.value, c.limit), prompts::PromptTooLarge)
                << c.text << c.value;
        }
    }
}

TEST(Templates, MissingTemplateRaisesAndPresentOneIsReadVerbatim) {
    // The directory starts empty, so the first load must fail with TemplateNotFound.
    core::TempDir dir;
    EXPECT_THROW(prompts::load_template(dir.path(), "sleuth/dead_end.txt"), prompts::TemplateNotFound);
    std::filesystem::create_directories(dir.path() / "sleuth");
    // The CRLF and the trailing newline are written so the next check proves the file comes back
    // byte for byte.
    core::write_file_atomic(dir.path() / "sleuth" / "dead_end.txt", "A {user_input}\r\nB\n");
    EXPECT_EQ(prompts::load_template(dir.path(), "sleuth/dead_end.txt"), "A {user_input}\r\nB\n");
    // The category's file is its lowercase name under the "sleuth/" folder.
    EXPECT_EQ(prompts::sleuth_template_file(research::ResearchGoalCategory::TRACK_MIGRATION),
              "sleuth/track_migration.txt");
    // Only enumeration values name files; a value outside the enumeration is refused.
    EXPECT_THROW(prompts::sleuth_template_file(static_cast<research::ResearchGoalCategory>(38)),
                 std::out_of_range);
}

TEST(TaskRules, FormatChoosesTheBlock) {
    struct Case {
        const char* format;
        std::string_view expected;
    };
    for (const Case& c : {Case{"JSON", prompts::JSON_TASK_RULES}, Case{"json", prompts::JSON_TASK_RULES},
                          Case{"HTML", prompts::HTML_TASK_RULES}, Case{"html", prompts::HTML_TASK_RULES},
                          Case{"markdown", prompts::TEXT_TASK_RULES}, Case{"", prompts::TEXT_TASK_RULES}}) {
        // Comparing data() pointers requires the very same constant, not an equal copy. Upper and
        // lower case select the same block, and any other format, empty included, falls back to
        // the text rules.
        EXPECT_EQ(prompts::task_rules_for_format(c.format).data(), c.expected.data()) << c.format;
    }
}

TEST(FixedBlocks, HygieneForbidsExactlyTheInternalCategoryCodes) {
    const std::string_view block = prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW;
    // The forbidden codes follow this phrase as a comma-separated list that ends at the next
    // period.
    const auto start = block.find("appear in text the user reads: ");
    ASSERT_NE(start, std::string_view::npos);
    const auto from = start + std::string_view("appear in text the user reads: ").size();
    const std::string_view list = block.substr(from, block.find('.', from) - from);
    std::set<std::string> forbidden;
    // The list is split on ", ". For "a, b" this records "a", moves pos to 3 and records "b", then
    // stops at the break once no comma is left.
    for (std::size_t pos = 0; pos <= list.size();) {
        const auto comma = list.find(", ", pos);
        forbidden.emplace(
            list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) break;
        pos = comma + 2;
    }
    const std::set<std::string_view> allowed = {"missing_children", "missing_marriage",
                                                "missing_birth_and_death_events", "dna_evidence",
                                                "track_migration"};
    std::set<std::string> expected;
    for (auto v : prompts::goal_category_values()) {
        // The expected set is every goal category value except the five that may appear in
        // user-facing text.
        if (!allowed.count(v)) expected.emplace(v);
    }
    // The count is pinned at 33, so adding or removing a category makes this test fail until the
    // block's list is updated.
    EXPECT_EQ(expected.size(), 33u);
    // Set equality means the block neither leaves out a code nor names one that is not a category.
    // Repeated entries collapse and go unnoticed.
    EXPECT_EQ(forbidden, expected);
}

// Later code reads what these blocks make the model write, so their headings and markers must
// stay in place and in order.
TEST(FixedBlocks, HeadingsAndMarkersComeInOrder) {
    struct Case {
        const char* name;
        std::string_view block;
        std::vector<std::string_view> in_order;
    };
    // Sleuth markers that begin with "\n" must start a line, not just appear somewhere inside one.
    const std::vector<Case> cases = {
        {"workflow",
         prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW,
         {"PROFESSIONAL GENEALOGIST WORKFLOW:", "10. ",
          "OUTPUT HYGIENE \u2014 STRICTLY USER-FACING LANGUAGE:", "\"mother unknown\""}},
        {"auditor",
         prompts::AUDITOR_WORKFLOW_GUIDANCE,
         {"AUDITOR-SPECIFIC METHOD:", "OUTPUT BREVITY \u2014 PROSE TIMELINE ONLY", "25 words", "30 words",
          "200 words", "150 words", "120 words", "\"[source: GEDCOM]\"", "CORE WORK:"}},
        {"contextualist", prompts::CONTEXTUALIST_WORKFLOW_GUIDANCE, {"CONTEXTUALIST-SPECIFIC METHOD:"}},
        {"interrogator", prompts::INTERROGATOR_WORKFLOW_GUIDANCE, {"INTERROGATOR-SPECIFIC METHOD:"}},
        {"sleuth",
         prompts::SLEUTH_WORKFLOW_GUIDANCE,
         {"RESEARCHER-SPECIFIC METHOD:",
          "\nOUTPUT BREVITY (",
          "\nDEMOGRAPHIC HUMILITY (",
          "\nGEDCOM-EMBEDDED SOURCES \u2014 DO NOT RE-REQUEST WHAT THE USER ALREADY HAS (",
          "\nNOTE FIELDS AS PRIOR-RESEARCH STATEMENTS (",
          "\nRECORD AVAILABILITY \u2014 VERIFY BEFORE PROPOSING (",
          "\nERA-ADAPTED METHODOLOGY \u2014 CONSULT BEFORE HYPOTHESIZING (",
          "\nUSER SUBSCRIPTIONS \u2014 WEIGHT RECOMMENDATIONS (",
          "\nNEGATIVE-SEARCH RESPECT (",
          "\"HYP-001\"",
          "\n## HYP-NNN: <Short Title (3-7 words)> \u2014 <One-sentence description of what this hypothesis "
          "specifically investigates and how it could break the wall, 15-35 words>\n",
          "\nHYPOTHESIS COUNT \u2014 CRITICAL",
          "\nBOUNDARY-DISPUTE & MULTI-JURISDICTION HOTSPOTS \u2014 GLOBAL (",
          "\nBURNED-RECORD JURISDICTIONS (",
          "\nFAN-DRIVEN HYPOTHESIS REQUIREMENT (",
          "\"FAN club analysis is not viable on this dataset because the supplied family_data contains fewer "
          "than 2 "
          "recurring associates.\"",
          "\nUSER-PROVIDED NOTES \u2014 TREAT AS HYPOTHESIS, NOT AS EVIDENCE (",
          "\"This hypothesis depends on the above interpretation of a user-supplied note; the interpretation "
          "has "
          "not been verified against any primary source.\"",
          "\nEVIDENCE TRACEABILITY (",
          "<script type=\"application/json\" data-hyp-evidence=\"HYP-NNN\">",
          "\nPROOF ARGUMENT \u2014 MANDATORY PER HYPOTHESIS (",
          "<strong class=\"text-emerald-300\">Identity-match verdict:</strong>",
          "<strong class=\"text-emerald-300\">Proof argument so far:</strong>",
          "<ul class=\"list-disc ml-5 text-sm text-slate-300 mt-1 space-y-1\">",
          "Conclusive (95-99%), Strong (75-90%), Moderate (50-70%), Weak (25-45%), Insufficient (below "
          "25%)"}},
        {"skeptic",
         prompts::SKEPTIC_WORKFLOW_GUIDANCE,
         {"SKEPTIC-SPECIFIC METHOD:", "OUTPUT BREVITY",
          "\"Confidence: <High|Medium|Low> \u2014 <one-clause reason>\"",
          "CORE WORK:", "reasonably exhaustive search"}},
        {"html rules",
         prompts::HTML_TASK_RULES,
         {"CRITICAL RULES FOR TASKS:", "ONE HYPOTHESIS = EXACTLY ONE TASK CARD", "ONE TASK = ONE SEARCH",
          "DON'T-DEAD-END", "<div class=\"space-y-4\">",
          "<section class=\"rounded-xl border border-slate-700/70 bg-slate-950/60 p-5 space-y-4\">",
          "Priority, Goal, Repository/Location, Steps, Expected Outcome", "data-task-field=\"repository\"",
          "<span class=\"text-rose-400 font-bold\">High</span>",
          "<span class=\"text-amber-400 font-bold\">Medium</span>",
          "<span class=\"text-emerald-400 font-bold\">Low</span>",
          "class=\"text-indigo-400 hover:text-indigo-300 underline font-semibold transition-colors "
          "duration-200\"",
          "\"No direct web link available.\"", "<ol class=\"list-decimal ml-5 space-y-1\">"}},
        {"json rules",
         prompts::JSON_TASK_RULES,
         {"CRITICAL RULES FOR TASKS:", "ONE HYPOTHESIS = EXACTLY ONE TASK.", "ONE TASK = ONE SEARCH",
          "\"task\"", "\"location\"", "\"url\"", "\"steps\"", "\"expected_outcome\"", "\"priority\""}},
        {"text rules",
         prompts::TEXT_TASK_RULES,
         {"CRITICAL RULES FOR TASKS:", "ONE HYPOTHESIS = EXACTLY ONE TASK.", "ONE TASK = ONE SEARCH",
          "\"No direct web link available.\"", "\"Steps:\""}},
    };
    for (const auto& c : cases) {
        // Each search begins just past the previous match, so a marker found only earlier in the
        // block counts as out of order.
        std::size_t last = 0;
        for (const auto& marker : c.in_order) {
            const auto pos = c.block.find(marker, last);
            EXPECT_NE(pos, std::string_view::npos) << c.name << ": missing or out of order: " << marker;
            // On a miss, last stays where it was, so one missing marker does not make every later
            // marker fail.
            if (pos != std::string_view::npos) last = pos + marker.size();
        }
        // The first marker must open the block at offset 0, not merely appear before the others.
        EXPECT_EQ(c.block.substr(0, c.in_order.front().size()), c.in_order.front()) << c.name;
    }
}

}  // namespace
