// Research records and the workflow catalogue.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "research/models.h"
#include "research/workflow_definitions.h"

namespace {

using namespace research;
using core::Json;

// Checks the research module's enum tables, workflow catalogue and JSON records through its public
// functions. The enum test pins declaration order and string round-trips. The catalogue tests
// compare list_research_workflows and workflow_meta_to_json against RESEARCH_WORKFLOW_METADATA and
// get_research_workflow_meta. The brick-type test covers whitespace trimming and exact matching.
// The record tests round-trip requests and responses and list which malformed inputs raise
// core::InvalidArgument; no state is shared between tests.
TEST(Enumerations, KeepDeclarationOrderAndRoundTrip) {
    std::vector<std::string> workflows;
    // Each workflow's string must parse back to the same enumerator, so to_string and
    // parse_workflow_type stay inverse for every listed workflow.
    for (auto w : ALL_RESEARCH_WORKFLOWS) {
        workflows.emplace_back(to_string(w));
        EXPECT_EQ(parse_workflow_type(to_string(w)), w);
    }
    // The vector is built in ALL_RESEARCH_WORKFLOWS order, so this pins both each id's spelling
    // and the order; adding a workflow means extending this list and the count of 11 in the
    // catalogue test.
    EXPECT_EQ(workflows, (std::vector<std::string>{
                             "full_research", "quick_analysis", "data_check_only", "source_citation_cleanup",
                             "duplicate_merge_review", "proof_argument_builder", "locality_research_planner",
                             "fan_club_cluster_research", "chronology_conflict_resolver",
                             "research_log_next_actions", "dna_evidence_analysis"}));

    std::set<std::string> seen;
    for (std::size_t i = 0; i < ALL_RESEARCH_GOAL_CATEGORIES.size(); ++i) {
        auto c = ALL_RESEARCH_GOAL_CATEGORIES[i];
        // Comparing the enumerator's integer value with its index proves the array lists
        // categories in declaration order from zero with no gaps.
        EXPECT_EQ(static_cast<std::size_t>(c), i);
        EXPECT_EQ(parse_goal_category(to_string(c)), c);
        // set::insert reports false on a repeat, so two categories sharing a string fail here and
        // the message names the repeated string.
        EXPECT_TRUE(seen.insert(std::string(to_string(c))).second) << to_string(c);
    }
    // Adding or removing a category means updating this count of 38 distinct strings together with
    // the first and last names checked below.
    EXPECT_EQ(seen.size(), 38u);
    EXPECT_EQ(to_string(ALL_RESEARCH_GOAL_CATEGORIES.front()), "dead_end");
    EXPECT_EQ(to_string(ResearchGoalCategory::CONFLICTING_EVENT_DATA), "conflicting_event_data");
    EXPECT_EQ(to_string(ResearchGoalCategory::MISSING_BIRTH_AND_DEATH_EVENTS),
              "missing_birth_and_death_events");
    EXPECT_EQ(to_string(ALL_RESEARCH_GOAL_CATEGORIES.back()), "track_migration");
    // Values are matched exactly.
    for (const char* bad : {"", "Dead_End", "dead_end ", "full research"}) {
        // The rejects cover empty, wrong case, trailing space and a space instead of an
        // underscore; each parser answers nullopt rather than throwing.
        EXPECT_EQ(parse_goal_category(bad), std::nullopt) << bad;
        EXPECT_EQ(parse_workflow_type(bad), std::nullopt) << bad;
    }
}

TEST(WorkflowCatalogue, ListCarriesExactlyThePublicKeys) {
    Json list = list_research_workflows();
    // ASSERT stops the test if the count is off, so the loop below cannot index
    // ALL_RESEARCH_WORKFLOWS past its end.
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list.front()["id"], "full_research");
    EXPECT_EQ(list.back()["id"], "dna_evidence_analysis");
    const std::set<std::string> keys = {"id",
                                        "label",
                                        "description",
                                        "why_to_use",
                                        "best_for",
                                        "includes_summary",
                                        "tradeoff",
                                        "supports_interrogation",
                                        "use_contextualist",
                                        "task_section_title"};
    // The key set is compared exactly, so a field that belongs only to the full form fails here
    // just as a missing field does.
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::set<std::string> got;
        for (auto it = list[i].begin(); it != list[i].end(); ++it) got.insert(it.key());
        EXPECT_EQ(got, keys) << list[i]["id"];
        // List entries follow ALL_RESEARCH_WORKFLOWS order, so entry i must describe the i-th
        // workflow.
        auto w = ALL_RESEARCH_WORKFLOWS[i];
        EXPECT_EQ(list[i]["id"], to_string(w));
        EXPECT_EQ(list[i]["label"], get_research_workflow_meta(w).label);
        // Only these five descriptive texts must be non-empty; the label is compared with the
        // metadata instead, and the flags are not checked here.
        for (const char* text : {"description", "why_to_use", "best_for", "includes_summary", "tradeoff"}) {
            EXPECT_FALSE(list[i][text].get<std::string>().empty()) << list[i]["id"] << " " << text;
        }
    }
    EXPECT_EQ(get_research_workflow_meta(ResearchWorkflowType::FAN_CLUB_CLUSTER_RESEARCH).label,
              "Family, Associates, and Neighbors / Cluster Research");
    Json full = workflow_meta_to_json(ResearchWorkflowType::FULL_RESEARCH);
    // The full form has 13 keys against the list's 10, so it carries three extra fields,
    // context_note being one of them.
    EXPECT_EQ(full.size(), 13u);
    EXPECT_EQ(full["context_note"], "Historical context integrated.");
}

TEST(WorkflowCatalogue, FlagsNotesAndBriefsFitTogether) {
    std::vector<std::string> without_context_or_questions;
    std::vector<std::string> without_skeptic;
    // The ids are collected in the metadata's iteration order, which the expected vectors at the
    // end of this test assume.
    for (const auto& [w, m] : RESEARCH_WORKFLOW_METADATA) {
        std::string id(to_string(w));
        if (!m.use_contextualist && !m.supports_interrogation) without_context_or_questions.push_back(id);
        if (!m.use_skeptic) without_skeptic.push_back(id);
        // Workflows that run the contextualist report the default note; the others explain the skip.
        EXPECT_EQ(m.context_note == DEFAULT_CONTEXT_NOTE, m.use_contextualist) << id;
        // The fixed skip text must appear exactly when the workflow supports interrogation;
        // workflows without interrogation need some other note.
        EXPECT_EQ(m.interrogation_skipped_note == "Interrogation session was skipped by user request.",
                  m.supports_interrogation)
            << id;
        // Two lines: the focus line naming the workflow, then the instruction.
        auto nl = m.brief.find('\n');
        // ASSERT because the substr and second find below rely on a real newline position.
        ASSERT_NE(nl, std::string_view::npos) << id;
        EXPECT_EQ(m.brief.find('\n', nl + 1), std::string_view::npos) << id;
        // The cluster workflow's label is the long form checked in the previous test, but its
        // brief names it in a shorter form, so the expected name is special-cased.
        std::string name = w == ResearchWorkflowType::FAN_CLUB_CLUSTER_RESEARCH
                               ? "FAN Club / Cluster Research"
                               : std::string(m.label);
        EXPECT_EQ(m.brief.substr(0, nl), "WORKFLOW FOCUS: " + name + ".") << id;
        // More than 20 characters must follow the newline, so the instruction line cannot be empty
        // or a stub.
        EXPECT_GT(m.brief.size(), nl + 20) << id;
    }
    // Four workflows run neither the contextualist nor the interrogation; only the first two of
    // them also skip the skeptic.
    EXPECT_EQ(without_context_or_questions,
              (std::vector<std::string>{"quick_analysis", "data_check_only", "source_citation_cleanup",
                                        "research_log_next_actions"}));
    EXPECT_EQ(without_skeptic, (std::vector<std::string>{"quick_analysis", "data_check_only"}));
    EXPECT_EQ(get_research_workflow_meta(ResearchWorkflowType::DATA_CHECK_ONLY).task_section_title,
              "Data Integrity Issues");
}

TEST(BrickTypes, CategoryAndFocusLookups) {
    struct Case {
        const char* kind;
        std::optional<ResearchGoalCategory> category;
    };
    // Kinds are trimmed of surrounding spaces, tabs and newlines but are otherwise case-sensitive,
    // and category names such as dead_end are not accepted as kinds; several kinds fold into
    // broader categories, e.g. missing_parents gives DEAD_END.
    const Case cases[] = {
        {" missing_parents ", ResearchGoalCategory::DEAD_END},
        {"missing_spouse", ResearchGoalCategory::MISSING_SPOUSE},
        {"missing_events", ResearchGoalCategory::MISSING_BASIC_EVENT},
        {"\tdisappears\n", ResearchGoalCategory::TRACK_MIGRATION},
        {"missing_lds_ordinances", ResearchGoalCategory::GENERAL_BRICK_WALL},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Missing_Parents", std::nullopt},
        {"dead_end", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(category_for_brick_type(c.kind), c.category) << "[" << c.kind << "]";
        // A focus text must exist exactly where a category does, so both lookups cover the same
        // kinds.
        EXPECT_EQ(focus_for_brick_type(c.kind).has_value(), c.category.has_value()) << "[" << c.kind << "]";
    }
    EXPECT_EQ(*focus_for_brick_type("missing_parents"),
              "The user cannot find this person's PARENTS. Everything else is secondary.");
}

TEST(Records, RequestDefaultsAndRoundTrip) {
    ResearchRequest minimal = research_request_from_json(Json{{"user_input", "Who were Mary's parents?"}});
    // Only user_input is supplied, so every value checked here is a default filled in by
    // research_request_from_json.
    EXPECT_EQ(minimal.model_name, "gemini-3-flash-preview");
    EXPECT_EQ(minimal.output_format, "HTML");
    EXPECT_FALSE(minimal.include_interrogation);
    EXPECT_TRUE(minimal.include_contextualist);
    EXPECT_EQ(minimal.workflow_id, ResearchWorkflowType::FULL_RESEARCH);
    EXPECT_EQ(minimal.family_data, std::nullopt);
    // family_data_text yields an empty string when family_data is absent.
    EXPECT_EQ(minimal.family_data_text(), "");
    EXPECT_TRUE(minimal.attached_documents.empty());

    Json full = {{"user_input", "Find her parents"},
                 {"brick_type", "missing_parents"},
                 {"output_language", "German"},
                 {"family_data", "Name: Mary Roe\nEvents:\n  - No events recorded"},
                 {"model_name", nullptr},
                 {"output_format", "json"},
                 {"include_interrogation", true},
                 {"include_contextualist", false},
                 {"prior_research", "Checked the 1851 census."},
                 {"workflow_id", "dna_evidence_analysis"},
                 {"attached_documents", Json::array({{{"filename", "letter.pdf"},
                                                      {"kind", "vision"},
                                                      {"extracted_text", "Dear Mary"},
                                                      {"char_count", 9},
                                                      {"truncated", true},
                                                      {"token_usage", {{"m", {{"prompt", 3}}}}},
                                                      {"agent_run", {{"agent", "attachment_transcription"}}}},
                                                     {{"filename", "notes.txt"}}})}};
    ResearchRequest r = research_request_from_json(full);
    // An explicit null model_name stays absent instead of falling back to the default model seen
    // in the minimal request.
    EXPECT_EQ(r.model_name, std::nullopt);
    EXPECT_EQ(r.workflow_id, ResearchWorkflowType::DNA_EVIDENCE_ANALYSIS);
    ASSERT_EQ(r.attached_documents.size(), 2u);
    // The second document gives only a filename; kind defaults to text, agent_run to null and
    // token_usage to an empty object.
    EXPECT_EQ(r.attached_documents[1].kind, "text");
    EXPECT_EQ(r.attached_documents[1].agent_run, nullptr);
    EXPECT_TRUE(r.attached_documents[1].token_usage.is_object());
    Json back = to_json(r);
    // The second document comes back with its defaults filled in; everything else unchanged.
    Json expected = full;
    // These are the defaults to_json writes for the sparse document; every other field, including
    // the lower-case output_format and the null model_name, must come back exactly as sent.
    expected["attached_documents"][1] = {{"filename", "notes.txt"}, {"kind", "text"},
                                         {"extracted_text", ""},    {"char_count", 0},
                                         {"truncated", false},      {"token_usage", Json::object()},
                                         {"agent_run", nullptr}};
    EXPECT_EQ(back, expected);
    // A second round trip must reproduce its input, showing from_json accepts everything to_json
    // writes.
    EXPECT_EQ(to_json(research_request_from_json(back)), back);
}

TEST(Records, ResponsesRoundTripWithDefaults) {
    Json p1 = {{"goal_category", "dead_end"},
               {"auditor_timeline", "<p>t</p>"},
               {"contextualist_report", "ctx"},
               {"interrogator_questions", "q?"}};
    Phase1Response phase1 = phase1_response_from_json(p1);
    EXPECT_EQ(phase1.goal_category, ResearchGoalCategory::DEAD_END);
    // Omitted agent_prompts becomes an empty array, not null.
    EXPECT_TRUE(phase1.agent_prompts.is_array() && phase1.agent_prompts.empty());
    EXPECT_EQ(phase1_response_from_json(to_json(phase1)).auditor_timeline, "<p>t</p>");
    // Omitted jury_warnings is written back as an empty array.
    EXPECT_EQ(to_json(phase1)["jury_warnings"], Json::array());

    Json p2 = p1;
    // update merges the report fields into a copy, so p2 still carries all four phase-1 fields.
    p2.update({{"user_answers", ""},
               {"sleuth_hypotheses", "h"},
               {"skeptic_review", "r"},
               {"verification_warnings",
                Json::array({{{"kind", "k"}, {"message", "m"}, {"snippet", "s"}, {"severity", "high"}}})}});
    ResearchResponse report = research_response_from_json(p2);
    // Omitted synthesis_summary defaults to an empty string.
    EXPECT_EQ(report.synthesis_summary, "");
    EXPECT_EQ(report.verification_warnings.size(), 1u);
    Json again = to_json(report);
    EXPECT_EQ(to_json(research_response_from_json(again)), again);
    // web_findings was never supplied and is written back as an empty array.
    EXPECT_EQ(again["web_findings"], Json::array());
}

TEST(Records, RefuseMissingOrMistypedFields) {
    // Each case breaks one rule: missing user_input, non-string user_input, unknown workflow,
    // string for a boolean, a document without a filename, documents that are not an array, and a
    // top-level array.
    const Json bad_requests[] = {
        Json::object(),
        Json{{"user_input", 5}},
        Json{{"user_input", "x"}, {"workflow_id", "everything"}},
        Json{{"user_input", "x"}, {"include_interrogation", "yes"}},
        Json{{"user_input", "x"}, {"attached_documents", Json::array({Json{{"kind", "text"}}})}},
        Json{{"user_input", "x"}, {"attached_documents", "none"}},
        Json::array(),
    };
    for (const auto& j : bad_requests)
        EXPECT_THROW(research_request_from_json(j), core::InvalidArgument) << j;
    // A phase-1 response needs all four text fields; the goal category alone is refused.
    EXPECT_THROW(phase1_response_from_json(Json{{"goal_category", "dead_end"}}), core::InvalidArgument);
    EXPECT_THROW(phase1_response_from_json(Json{{"goal_category", "lost"},
                                                {"auditor_timeline", ""},
                                                {"contextualist_report", ""},
                                                {"interrogator_questions", ""}}),
                 core::InvalidArgument);
    // The loop above already checks that this input throws; this block only checks that the
    // message names the offending field.
    try {
        research_request_from_json(Json{{"user_input", "x"}, {"workflow_id", "everything"}});
    } catch (const core::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("workflow_id"), std::string::npos) << e.what();
    }
}

}  // namespace
