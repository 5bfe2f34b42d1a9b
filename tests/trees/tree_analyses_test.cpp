// Analyses and saved helper answers in a tree database: parameter normalisation, updates and
// their stamps, work status, plan progress, recent analyses, and helper answers with their links.
#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "core/errors.h"
#include "core/fs.h"
#include "trees/tree_analyses.h"
#include "trees/tree_db.h"

namespace {

using namespace genealogy_db;
using core::Json;

// Each test gets a new database imported from two people: Ann Lee (@I1@, born 1850) and Bob, who
// has no surname. The tests rely on Ann having id 1 and Bob id 2, as the first and second records.
class Analyses : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto ged = dir.path() / "t.ged";
        std::ofstream(ged) << "0 HEAD\n0 @I1@ INDI\n1 NAME Ann /Lee/\n1 BIRT\n2 DATE 1850\n0 @I2@ INDI\n1 "
                              "NAME Bob\n0 TRLR\n";
        import_gedcom(ged, db);
    }
    // dir is declared before db because db's initialiser calls dir.file(); members are initialised
    // in declaration order.
    core::TempDir dir{"tree-analyses-test"};
    std::string db = dir.file("t.sqlite3");
};

TEST(AnalysisParams, NormalisationClampsAndDefaults) {
    struct Case {
        const char* raw;
        int up, down;
        bool notes;
        const char* option;
    };
    // Generations are clamped, so ancestors 9 becomes 6 and descendants -3 becomes 0. Numeric
    // strings are read as numbers and 2.9 truncates to 2, while "x" and true fall back to the
    // default of 3. "no" turns notes off. ai_option is trimmed, and an unknown option becomes
    // "openai-cheap". null and arrays give all defaults.
    const Case cases[] = {
        {R"({"ancestor_generations": "9", "descendant_generations": -3})", 6, 0, true, "openai-cheap"},
        {R"({"ancestor_generations": "x", "descendant_generations": 2.9})", 3, 2, true, "openai-cheap"},
        {R"({"ancestor_generations": true, "include_notes": false})", 3, 2, false, "openai-cheap"},
        {R"({"ai_option": " claude-auto "})", 3, 2, true, "claude-auto"},
        {R"({"ai_option": "gpt-17"})", 3, 2, true, "openai-cheap"},
        {R"({"ai_option": "multi-agents-pro", "include_notes": "no"})", 3, 2, false, "multi-agents-pro"},
        {"null", 3, 2, true, "openai-cheap"},
        {"[1, 2]", 3, 2, true, "openai-cheap"},
    };
    for (const auto& c : cases) {
        AnalysisParams p = normalize_analysis_params(Json::parse(c.raw));
        EXPECT_EQ(p.ancestor_generations, c.up) << c.raw;
        EXPECT_EQ(p.descendant_generations, c.down) << c.raw;
        EXPECT_EQ(p.include_notes, c.notes) << c.raw;
        // include_sources is true in every case, since no input here sets it.
        EXPECT_TRUE(p.include_sources) << c.raw;
        EXPECT_EQ(p.ai_option, c.option) << c.raw;
    }
    const std::string question(5000, 'q');
    // The question is trimmed and then cut to 4000 characters.
    EXPECT_EQ(normalize_analysis_params({{"user_input", "  " + question + "  "}}).user_input.size(), 4000u);
    // A null input yields every default, and to_json writes exactly these six keys.
    EXPECT_EQ(to_json(normalize_analysis_params(nullptr)),
              Json::parse(R"({"ancestor_generations": 3, "descendant_generations": 2, "include_notes": true,
                              "include_sources": true, "ai_option": "openai-cheap", "user_input": ""})"));
}

TEST_F(Analyses, LifecycleOfAnAnalysis) {
    // An unknown analysis type is refused with InvalidArgument.
    EXPECT_THROW(create_analysis(db, "horoscope", 1, {}), core::InvalidArgument);
    AnalysisParams params = normalize_analysis_params(
        {{"user_input", "Where was Ann born? \u00e5"}, {"ai_option", "multi-agents"}});
    const std::int64_t id = create_analysis(db, "brick_wall", 1, params);
    // std::nullopt makes an analysis with no focus person, and {} gives default params.
    const std::int64_t wide = create_analysis(db, "spell_check", std::nullopt, {});

    auto a = get_analysis(db, id);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, "pending");
    EXPECT_EQ(a->work_status, "not_started");
    EXPECT_TRUE(a->result.is_null());
    EXPECT_EQ(a->params["user_input"], "Where was Ann born? \u00e5");
    EXPECT_EQ(a->plan_progress, Json::object());

    // An update with no fields set changes nothing and returns false.
    EXPECT_FALSE(update_analysis(db, id, {}));
    // Moving to "running" does not set completed_at.
    EXPECT_TRUE(update_analysis(db, id, {.status = "running", .run_id = "run-1"}));
    EXPECT_FALSE(get_analysis(db, id)->completed_at.has_value());
    // Changing only run_id still counts as an update.
    EXPECT_TRUE(update_analysis(db, id, {.run_id = "run-2"}));
    EXPECT_FALSE(get_analysis(db, id)->completed_at.has_value());
    // An unknown status throws instead of returning false.
    EXPECT_THROW(update_analysis(db, id, {.status = "exploded"}), core::InvalidArgument);
    // "completed" stamps completed_at as parseable UTC text. The summary is cut to 2000
    // characters, and result_json is stored as parsed JSON.
    EXPECT_TRUE(update_analysis(
        db, id,
        {.status = "completed", .summary = std::string(2500, 's'), .result_json = R"({"report": "done"})"}));
    a = get_analysis(db, id);
    EXPECT_EQ(a->status, "completed");
    // run_id stays "run-2" because the completing update did not set it.
    EXPECT_EQ(a->run_id, "run-2");
    ASSERT_TRUE(a->completed_at.has_value());
    core::SystemTime t;
    EXPECT_TRUE(core::parse_utc_text(*a->completed_at, t)) << *a->completed_at;
    EXPECT_EQ(a->summary.size(), 2000u);
    EXPECT_EQ(a->result["report"], "done");
    EXPECT_FALSE(update_analysis(db, 9999, {.status = "failed"}));

    // The work status is trimmed and lower-cased before it is checked against the allowed set.
    EXPECT_TRUE(set_analysis_work_status(db, id, " Started "));
    EXPECT_EQ(get_analysis(db, id)->work_status, "started");
    try {
        set_analysis_work_status(db, id, "done");
        FAIL() << "done is not a work status";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(),
                     "unknown work_status 'done'; expected one of not_started, started, on_hold, completed");
    }
    EXPECT_FALSE(set_analysis_work_status(db, 9999, "on_hold"));

    // Plan progress is replaced as a whole JSON object.
    EXPECT_TRUE(set_analysis_plan_progress(db, id, {{"step-1", true}}));
    Json huge = {{"notes", std::string(100001, 'x')}};
    // An oversized object is refused with false, and the stored progress stays as it was.
    EXPECT_FALSE(set_analysis_plan_progress(db, id, huge));
    EXPECT_EQ(get_analysis(db, id)->plan_progress, (Json{{"step-1", true}}));
    EXPECT_FALSE(set_analysis_plan_progress(db, 9999, {}));

    // Returns the stamp it wrote, or nothing for an unknown id.
    auto stamp = touch_analysis_viewed(db, id);
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(get_analysis(db, id)->last_viewed_at, stamp);
    EXPECT_FALSE(touch_analysis_viewed(db, 9999).has_value());

    // A limit of 0 still returns one row. Rows come newest first, and ties within the same second
    // go to the higher id.
    auto recent = list_recent_analyses(db, 0);  // at least one
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, wide);  // the newer of two made in the same second
    EXPECT_EQ(recent[0].person, "");
    recent = list_recent_analyses(db);
    ASSERT_EQ(recent.size(), 2u);
    // Ann's lifespan is her birth year and an en dash, with nothing after it because no death year
    // is known. A never-viewed analysis lists last_viewed_at as an empty string.
    EXPECT_EQ(recent[1].person, "Ann Lee");
    EXPECT_EQ(recent[1].lifespan, "1850\u2013");
    EXPECT_EQ(recent[1].ai_option, "multi-agents");
    EXPECT_EQ(recent[1].last_viewed_at, *stamp);
    EXPECT_EQ(recent[0].last_viewed_at, "");

    // Delete returns true only when a row was removed.
    EXPECT_TRUE(delete_analysis(db, id));
    EXPECT_FALSE(delete_analysis(db, id));
    EXPECT_FALSE(get_analysis(db, id).has_value());
}

TEST_F(Analyses, HelperAnswers) {
    // The title is cut to 200 characters. Ids that are not positive, such as media 0 and library
    // -4, are stored as no link. person_name is looked up from ind_id 1, which is Ann.
    HelperRun saved = save_helper_run(db, {.tool_id = "read-record",
                                           .title = std::string(250, 't'),
                                           .inputs = {{"question", "Vad st\u00e5r h\u00e4r?"}},
                                           .result_text = "<p>text</p>",
                                           .render_html = true,
                                           .ind_id = 1,
                                           .media_id = 0,
                                           .library_id = -4});
    EXPECT_EQ(saved.title.size(), 200u);
    EXPECT_EQ(saved.ind_id, 1);
    EXPECT_FALSE(saved.media_id.has_value());  // not a positive number: no link
    EXPECT_FALSE(saved.library_id.has_value());
    EXPECT_TRUE(saved.render_html);
    EXPECT_EQ(saved.inputs["question"], "Vad st\u00e5r h\u00e4r?");
    EXPECT_EQ(saved.person_name, "Ann Lee");
    const auto general = save_helper_run(db, {.tool_id = "translate"});
    const auto bobs = save_helper_run(db, {.tool_id = "translate", .ind_id = 2});

    auto ids = [](const std::vector<HelperRun>& runs) {
        std::vector<std::int64_t> out;
        for (const auto& r : runs) out.push_back(r.id);
        return out;
    };
    // Runs are listed newest first.
    EXPECT_EQ(ids(list_helper_runs(db)), (std::vector<std::int64_t>{bobs.id, general.id, saved.id}));
    // With person 1 and unlinked_only, only Ann's run comes back. unlinked_only alone keeps only
    // the run with no person, leaving out Bob's.
    EXPECT_EQ(ids(list_helper_runs(db, {.person = 1, .unlinked_only = true})),
              (std::vector<std::int64_t>{saved.id}));
    EXPECT_EQ(ids(list_helper_runs(db, {.unlinked_only = true})), (std::vector<std::int64_t>{general.id}));
    EXPECT_EQ(ids(list_helper_runs(db, {.tool_id = "translate"})),
              (std::vector<std::int64_t>{bobs.id, general.id}));
    // As with analyses, a limit of 0 still returns one row, the newest.
    EXPECT_EQ(ids(list_helper_runs(db, {.limit = 0})), (std::vector<std::int64_t>{bobs.id}));
    EXPECT_TRUE(list_helper_runs(db).back().result_text.empty());  // listings leave the body out
    // Bob's name has no surname, so person_name is just "Bob".
    EXPECT_EQ(list_helper_runs(db).front().person_name, "Bob");

    // Fetching a single run returns the full result_text that listings leave out.
    EXPECT_EQ(get_helper_run(db, saved.id)->result_text, "<p>text</p>");
    EXPECT_TRUE(delete_helper_run(db, saved.id));
    EXPECT_FALSE(delete_helper_run(db, saved.id));
    EXPECT_FALSE(get_helper_run(db, saved.id).has_value());
}

}  // namespace
