// Saved reports, task rows, run context, triage and the "My Analyses" list.
#include "store/reports.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "store/jobs.h"
#include "store/usage.h"
#include "store/users.h"
#include "store_fixture.h"

namespace {

using namespace user_store;
using core::Json;
using std::chrono::minutes;
using std::chrono::seconds;

// Two users so that per-user filtering can be checked; Ada owns everything unless a test passes
// another user.
class ReportsTest : public storetest::StoreTest {
  protected:
    User ada_;
    User bob_;
    void SetUp() override {
        StoreTest::SetUp();
        ada_ = create_user(db_, "Ada", "ada@example.org", "", 3, 2, 1);
        bob_ = create_user(db_, "Bob", "bob@example.org", "", 3, 2, 1);
    }
    // A user of 0 means Ada. Each save moves the clock on a minute, so later saves get later
    // times, which the newest-first analyses list depends on.
    void save(const std::string& run, const std::string& model, const std::string& pair = "",
              std::int64_t user = 0) {
        Json report{{"skeptic_review", "<section>review</section>"}};
        save_final_report(db_, run, user ? user : ada_.id, "job-" + run, report, "Who were Anna's parents?",
                          model, "full_research", "", pair);
        clock_->advance(minutes(1));
    }
};

TEST_F(ReportsTest, SavingTwiceKeepsOneRowWithTheSecondSave) {
    save("r1", "claude-standard");
    // Same run_id again: the row is replaced, not duplicated, so the second save's model wins and
    // Ada still has one analysis.
    save("r1", "claude-advanced");
    auto r = get_final_report(db_, "r1");
    ASSERT_FALSE(r.is_null());
    EXPECT_EQ(r["selected_model"], "claude-advanced");
    EXPECT_EQ(r["user_name"], "Ada");
    EXPECT_EQ(r["report"]["skeptic_review"], "<section>review</section>");
    EXPECT_EQ(list_user_analyses(db_, ada_.id).size(), 1u);
    // Empty and unknown run ids both give null rather than throwing.
    EXPECT_TRUE(get_final_report(db_, "").is_null());
    EXPECT_TRUE(get_final_report(db_, "nope").is_null());
}

TEST_F(ReportsTest, CodeFencesAreStrippedFromHtmlFieldsOnly) {
    // A fence is removed only when it wraps the whole trimmed text, with or without a newline
    // before the closing fence; fences inside mixed HTML stay, and empty text stays empty.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"```html\n<section>x</section>\n```", "<section>x</section>"},
        {"  ```\n<p>a</p>```  ", "<p>a</p>"},
        {"<p>a</p>\n```js\ncode\n```\n<p>b</p>", "<p>a</p>\n```js\ncode\n```\n<p>b</p>"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_markdown_code_fences(c.in), c.out) << c.in;
        // Stripping twice must equal stripping once, so already stripped HTML passes through
        // unchanged.
        EXPECT_EQ(strip_markdown_code_fences(strip_markdown_code_fences(c.in)), c.out) << c.in;
    }
    Json report{{"skeptic_review", "```html\n<section>…</section>\n```"}, {"user_answers", "```keep```"}};
    // save_final_report edits the caller's report in place: skeptic_review loses its fence, while
    // user_answers keeps its backticks in storage.
    save_final_report(db_, "r2", ada_.id, "j", report);
    EXPECT_EQ(report["skeptic_review"], "<section>…</section>");
    EXPECT_EQ(get_final_report(db_, "r2")["report"]["user_answers"], "```keep```");
}

// The focus person is the entry with role "focus" in the data-timeline JSON, with its name
// trimmed.
TEST_F(ReportsTest, FocusPersonNameFromTheTimeline) {
    const std::string script =
        R"(<div><script type="application/json" data-timeline>{"people": [{"name": "Anna", "role": "parent"},)"
        R"( {"name": " Dovez Ovu ", "role": "focus"}]}</script></div>)";
    EXPECT_EQ(extract_focus_person_name_from_report(Json{{"auditor_timeline", script}}), "Dovez Ovu");
    // With that JSON unparseable, the name comes from a data-person-group attribute followed by
    // data-role="focus" on the same tag.
    const std::string broken =
        R"(<script data-timeline>{"people": [</script><div data-person-group='Jöns Lind' class="x" )"
        R"(data-role="focus">J</div>)";
    EXPECT_EQ(extract_focus_person_name_from_report(Json{{"auditor_timeline", broken}}), "Jöns Lind");
    // The fallback needs data-person-group before data-role; in the other order nothing is found
    // and the result is empty.
    const std::string wrong_order = R"(<div data-role="focus" data-person-group="X">J</div>)";
    EXPECT_EQ(extract_focus_person_name_from_report(Json{{"auditor_timeline", wrong_order}}), "");

    Json report{{"auditor_timeline", script}};
    save_final_report(db_, "r3", ada_.id, "j", report);
    EXPECT_EQ(get_final_report(db_, "r3")["focus_person_name"], "Dovez Ovu");
}

TEST_F(ReportsTest, TaskRowsAreNormalised) {
    Json tasks = Json::array({
        {{"task_text", "Search the 1851 census"}, {"priority", "low"}, {"task_kind", "web_fetch"}},
        {{"task_text", "Write to the archive"},
         {"priority", "urgent"},
         {"task_kind", "ocr"},
         {"steps", "Open the register"}},
        {{"task_text", "Check the tree"},
         {"steps", R"(["a", "b"])"},
         {"hypothesis_id", std::string(80, 'H')},
         {"payload", "not json"}},
        {{"task_text", "Year only"}, {"steps", "1851"}, {"position", 7}, {"status", "finished"}},
    });
    EXPECT_EQ(create_research_tasks(db_, "run", ada_.id, tasks), 4);
    auto rows = list_research_tasks_for_run(db_, "run");
    ASSERT_EQ(rows.size(), 4u);
    // Position defaults to the row's index in the input (0, 1, 2) unless one is given, as with 7.
    EXPECT_EQ(rows[0]["position"], 0);
    EXPECT_EQ(rows[1]["position"], 1);
    EXPECT_EQ(rows[2]["position"], 2);
    EXPECT_EQ(rows[3]["position"], 7);
    // Priority is matched regardless of case ("low" gives "Low"); an unknown priority ("urgent")
    // falls back to Medium, and an unknown kind ("ocr") to unclassified.
    EXPECT_EQ(rows[0]["priority"], "Low");
    EXPECT_EQ(rows[1]["priority"], "Medium");
    EXPECT_EQ(rows[1]["task_kind"], "unclassified");
    // Steps given as plain text become a one-item list; text holding a JSON array is parsed into
    // that list.
    EXPECT_EQ(rows[1]["steps"], Json::array({"Open the register"}));
    EXPECT_EQ(rows[2]["steps"], Json::array({"a", "b"}));
    // The 80-character hypothesis_id is cut to 64, and an unparseable payload becomes an empty
    // object.
    EXPECT_EQ(rows[2]["hypothesis_id"].get<std::string>().size(), 64u);
    EXPECT_EQ(rows[2]["payload"], Json::object());
    // A step that happens to parse as a number stays a step.
    EXPECT_EQ(rows[3]["steps"], Json::array({"1851"}));
    // An unknown status ("finished") is replaced by pending rather than rejected, unlike in
    // update_research_task_status below.
    EXPECT_EQ(rows[3]["status"], "pending");

    // A report saved again does not double its tasks.
    EXPECT_EQ(create_research_tasks(db_, "run", ada_.id, tasks), 0);
    EXPECT_EQ(list_research_tasks_for_run(db_, "run").size(), 4u);
    EXPECT_EQ(create_research_tasks(db_, "other", ada_.id, Json::array()), 0);
}

TEST_F(ReportsTest, StatusChangesAndEvidenceSummary) {
    create_research_tasks(
        db_, "run", ada_.id,
        Json::array({{{"task_text", " Census "}}, {{"task_text", "Parish"}}, {{"task_text", "Open"}}}));
    auto rows = list_research_tasks_for_run(db_, "run");
    const auto id0 = rows[0]["id"].get<std::int64_t>();
    const auto id1 = rows[1]["id"].get<std::int64_t>();
    // All three tasks are still pending, and the summary holds only finished tasks, so it is
    // empty.
    EXPECT_EQ(aggregate_evidence_for_run(db_, "run"), "");

    EXPECT_TRUE(update_research_task_status(db_, id0, "running"));
    const auto first_start = get_research_task(db_, id0)["started_at"];
    clock_->advance(minutes(5));
    // A repeated "running" keeps the first started_at from five minutes earlier, and completed_at
    // stays null until a finishing status.
    update_research_task_status(db_, id0, "running");
    EXPECT_EQ(get_research_task(db_, id0)["started_at"], first_start);
    EXPECT_TRUE(get_research_task(db_, id0)["completed_at"].is_null());

    // Evidence is stored as given, spaces included; trimming happens only when the summary is
    // built.
    update_research_task_status(db_, id0, "done", Json{{"summary", " Found in 1851 "}},
                                std::string(" my note "));
    // The sixth argument is the executor error, stored on the task as executor_error.
    update_research_task_status(db_, id1, "dead_end", std::nullopt, std::nullopt, std::string("404"));
    auto t0 = get_research_task(db_, id0);
    EXPECT_FALSE(t0["completed_at"].is_null());
    EXPECT_EQ(t0["evidence"]["summary"], " Found in 1851 ");
    EXPECT_EQ(get_research_task(db_, id1)["executor_error"], "404");
    // One bullet per finished task: done reads RESOLVED and dead_end reads DEAD-END; task text,
    // evidence and notes are trimmed, lines without data are left out, and the still-pending
    // "Open" task is absent.
    EXPECT_EQ(aggregate_evidence_for_run(db_, "run"),
              "- [RESOLVED] Census\n    Evidence: Found in 1851\n    Notes: my note\n- [DEAD-END] Parish");

    // Unlike create_research_tasks, an unknown status here throws InvalidArgument naming the
    // value.
    try {
        update_research_task_status(db_, id0, "finished");
        FAIL() << "expected an error";
    } catch (const core::InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "unknown task status: 'finished'");
    }
    // An unknown id is not an error: the update returns false and the lookup returns null.
    EXPECT_FALSE(update_research_task_status(db_, 99999, "done"));
    EXPECT_TRUE(get_research_task(db_, 99999).is_null());
}

// The summary feeds the next pass's sleuth as evidence: an executor that could not search or
// fetch (no family data, a refused or unreachable page) found nothing about the ancestor, so its
// failure text must not read as a finding. The user's own notes still count.
TEST_F(ReportsTest, EvidenceSummaryLeavesOutWhatExecutorsCouldNotDo) {
    // Each case pairs a task with the status, evidence and notes its executor would report.
    struct Case {
        const char* task;
        const char* status;
        Json evidence;
        const char* notes;
    };
    // Doyle and Reilly are searches that ran, so their summaries stay as evidence even when
    // nothing matched; Walsh has an error and no notes and vanishes entirely; the parish page
    // keeps only its user note; the crashed census task keeps its RESOLVED line but no evidence.
    const Case cases[] = {
        {"Search the tree for Doyle",
         "done",
         {{"summary", "Found 2 candidate block(s) in the user's GEDCOM (top score 7, terms: Doyle)."}},
         ""},
        {"Search the tree for Reilly",
         "dead_end",
         {{"summary", "No matching individuals found in the user's GEDCOM for terms: ['Reilly']."}},
         ""},
        {"Search the tree for Walsh",
         "dead_end",
         {{"summary", "No family_data corpus available for this run."},
          {"error", "The run has no saved family data to search."}},
         ""},
        {"Open the parish page",
         "dead_end",
         {{"summary", "HTTP 404 from https://archive.org/x"}, {"error", "HTTPError 404: Not Found"}},
         "The archive moved the register."},
        {"Open the census index",
         "done",
         {{"summary", "Executor crashed; see error."}, {"error", "boom"}},
         ""},
    };
    Json tasks = Json::array();
    for (const Case& c : cases) tasks.push_back({{"task_text", c.task}});
    create_research_tasks(db_, "run", ada_.id, tasks);
    const auto rows = list_research_tasks_for_run(db_, "run");
    // Rows come back in insertion order, so rows[i] is the task for cases[i].
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        update_research_task_status(db_, rows[i]["id"].get<std::int64_t>(), cases[i].status,
                                    cases[i].evidence, std::string(cases[i].notes));
    }
    EXPECT_EQ(aggregate_evidence_for_run(db_, "run"),
              "- [RESOLVED] Search the tree for Doyle\n"
              "    Evidence: Found 2 candidate block(s) in the user's GEDCOM (top score 7, terms: Doyle).\n"
              "- [DEAD-END] Search the tree for Reilly\n"
              "    Evidence: No matching individuals found in the user's GEDCOM for terms: ['Reilly'].\n"
              "- [DEAD-END] Open the parish page\n"
              "    Notes: The archive moved the register.\n"
              "- [RESOLVED] Open the census index");
}

TEST_F(ReportsTest, OpenAndExecutableTaskOrder) {
    create_research_tasks(
        db_, "run", ada_.id,
        Json::array(
            {{{"task_text", "a"}, {"priority", "Low"}, {"task_kind", "web_fetch"}, {"position", 1}},
             {{"task_text", "b"}, {"priority", "High"}, {"task_kind", "manual_user_action"}, {"position", 2}},
             {{"task_text", "c"},
              {"priority", "Medium"},
              {"task_kind", "gedcom_internal_search"},
              {"position", 3}},
             {{"task_text", "d"},
              {"priority", "High"},
              {"task_kind", "web_fetch"},
              {"position", 4},
              {"status", "done"}}}));
    // run2's task is created a minute later; in the open list it comes before b, the other High
    // task.
    clock_->advance(minutes(1));
    create_research_tasks(
        db_, "run2", ada_.id,
        Json::array({{{"task_text", "e"}, {"priority", "High"}, {"task_kind", "web_fetch"}}}));
    std::vector<std::string> open;
    // Open tasks span all of Ada's runs: d is done and left out, and the rest run High, Medium,
    // Low, with the newer High task e first.
    for (const auto& t : list_open_research_tasks_for_user(db_, ada_.id)) open.push_back(t["task_text"]);
    EXPECT_EQ(open, (std::vector<std::string>{"e", "b", "c", "a"}));
    EXPECT_EQ(list_open_research_tasks_for_user(db_, ada_.id, 2).size(), 2u);
    EXPECT_TRUE(list_open_research_tasks_for_user(db_, bob_.id).empty());

    std::vector<std::string> exec;
    // Executable tasks leave out the done d and the manual_user_action b, leaving c (Medium) ahead
    // of a (Low).
    for (const auto& t : list_executable_tasks_for_run(db_, "run")) exec.push_back(t["task_text"]);
    EXPECT_EQ(exec, (std::vector<std::string>{"c", "a"}));
}

TEST_F(ReportsTest, RunContextKeepsItsFirstTime) {
    save_research_run_context(db_, "run", ada_.id, "q", "Name: Anna", "timeline", "context", "full_research",
                              "claude-standard", "html");
    const auto created = get_research_run_context(db_, "run")["created_at"];
    clock_->advance(minutes(3));
    // Saving the same run again replaces its fields, as user_input shows, but created_at stays
    // from three minutes earlier.
    save_research_run_context(db_, "run", ada_.id, "q2", "Name: Anna", "t2", "c2", "full_research", "x",
                              "html");
    auto ctx = get_research_run_context(db_, "run");
    EXPECT_EQ(ctx["user_input"], "q2");
    EXPECT_EQ(ctx["created_at"], created);
    // An empty run_id stores nothing that can be read back.
    save_research_run_context(db_, "", ada_.id, "q", "", "", "", "", "", "");
    EXPECT_TRUE(get_research_run_context(db_, "").is_null());
}

TEST_F(ReportsTest, AnalysesListFailedRunsAndVerifiedPairs) {
    save("solo", "claude-standard");
    // A failed research run with no saved report still shows in the list, with its error text and
    // focus person.
    const std::string failed = create_usage_run(db_, ada_.id, "research", "full_research", "Full research",
                                                "claude-advanced", "html", "Where did Jöns go?");
    update_usage_run(db_, failed, "phase1", "failed", "failed", Json::object(), "The AI service was busy.");
    set_usage_run_focus_person(db_, failed, "  Jöns Persson  ");
    // Two jobs for the failed run, five seconds apart; the list reports the later one.
    create_background_job(db_, "first-try", "phase1", {{"router", "Router"}}, Json::object(), ada_.id,
                          failed);
    clock_->advance(seconds(5));
    create_background_job(db_, "resumed", "phase1", {{"router", "Router"}}, Json::object(), ada_.id, failed);
    // A failed general_ai run does not appear in the analyses: the list holds four entries without
    // it.
    const std::string relay =
        create_usage_run(db_, ada_.id, "general_ai", "full_research", "Full research", "x", "html", "relay");
    update_usage_run(db_, relay, "phase1", "failed", "failed", Json::object(), "boom");
    clock_->advance(minutes(1));
    // pairA and pairB share pair id P1 and fold into one verified-mode entry; lonely is alone
    // under P2 and stays an ordinary entry.
    save("pairA", "claude-standard", "P1");
    save("pairB", "openai-standard", "P1");
    save("lonely", "gemini-2.5-flash", "P2");
    // Task counts are summed across both runs of a pair: 1 + 2 = 3 tasks, of which 1 is done.
    create_research_tasks(db_, "pairA", ada_.id, Json::array({{{"task_text", "x"}, {"status", "done"}}}));
    create_research_tasks(db_, "pairB", ada_.id, Json::array({{{"task_text", "y"}}, {{"task_text", "z"}}}));

    auto list = list_user_analyses(db_, ada_.id);
    // Newest first: lonely, the pair (under its later run pairB), the failed run, then solo.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["run_id"], "lonely");
    EXPECT_EQ(list[0]["selected_model"], "gemini-2.5-flash");
    EXPECT_FALSE(list[0].contains("verified_mode_pair"));
    EXPECT_EQ(list[1]["run_id"], "pairB");
    EXPECT_EQ(list[1]["selected_model"], "verified-mode");
    EXPECT_EQ(list[1]["verified_mode_pair"], true);
    EXPECT_EQ(list[1]["pair_run_ids"], Json::array({"pairA", "pairB"}));
    EXPECT_EQ(list[1]["pair_tier_labels"], Json::array({"claude-standard", "openai-standard"}));
    EXPECT_EQ(list[1]["task_count_total"], 3);
    EXPECT_EQ(list[1]["task_count_done"], 1);
    EXPECT_EQ(list[2]["run_id"], failed);
    EXPECT_EQ(list[2]["status"], "failed");
    EXPECT_EQ(list[2]["error_text"], "The AI service was busy.");
    EXPECT_EQ(list[2]["focus_person_name"], "Jöns Persson");
    EXPECT_EQ(list[2]["job_id"], "resumed");  // the run's latest job
    EXPECT_EQ(list[3]["run_id"], "solo");
    EXPECT_EQ(list[3]["status"], "completed");
    EXPECT_TRUE(list_user_analyses(db_, std::nullopt).empty());
    EXPECT_TRUE(list_user_analyses(db_, bob_.id).empty());

    // The headers name saved analyses only; unknown and repeated ids are skipped.
    const Json headers = get_analysis_headers(db_, {"solo", "pairA", "solo", failed, "", "nothing"});
    // What is left is solo and pairA; pairA is keyed on its own here, not folded into its pair as
    // in the list.
    EXPECT_EQ(headers.size(), 2u) << headers.dump();
    EXPECT_EQ(headers["solo"]["selected_model"], "claude-standard");
    EXPECT_TRUE(headers["pairA"].contains("focus_person_name"));
    EXPECT_TRUE(get_analysis_headers(db_, {}).empty());
}

TEST_F(ReportsTest, DeleteRemovesReportTasksAndContextButKeepsTriage) {
    save("run", "claude-standard");
    create_research_tasks(db_, "run", ada_.id, Json::array({{{"task_text", "a"}}, {{"task_text", "b"}}}));
    save_research_run_context(db_, "run", ada_.id, "q", "f", "t", "c", "w", "m", "o");
    set_triage_decision(db_, ada_.id, "run", "hypothesis", "HYP-001", "later");
    // Counts are per table: one report, both tasks and one context row.
    auto counts = delete_final_report_and_tasks(db_, "run");
    EXPECT_EQ(counts, (Json{{"final_reports", 1}, {"research_tasks", 2}, {"research_run_context", 1}}));
    EXPECT_TRUE(get_final_report(db_, "run").is_null());
    // Triage decisions are kept apart from the report and survive its deletion.
    EXPECT_EQ(list_triage_decisions(db_, ada_.id, "run")["hypothesis"]["HYP-001"], "later");
    // An empty run_id deletes nothing and still reports every table, with zeros.
    EXPECT_EQ(delete_final_report_and_tasks(db_, ""),
              (Json{{"final_reports", 0}, {"research_tasks", 0}, {"research_run_context", 0}}));
}

TEST_F(ReportsTest, TriageDecisions) {
    // The item type is trimmed and lowercased and the decision lowercased; the call returns the
    // normalised row.
    EXPECT_EQ(set_triage_decision(db_, ada_.id, "run", " Hypothesis ", "HYP-001", "Promising"),
              (Json{{"item_type", "hypothesis"}, {"item_id", "HYP-001"}, {"decision", "promising"}}));
    set_triage_decision(db_, ada_.id, "run", "task", "12", "rejected");
    set_triage_decision(db_, bob_.id, "run", "task", "12", "later");
    // An empty decision removes the entry; with nothing stored it does nothing.
    set_triage_decision(db_, ada_.id, "run", "task", "13", "");  // nothing to remove
    auto ada = list_triage_decisions(db_, ada_.id, "run");
    EXPECT_EQ(ada, (Json{{"hypothesis", {{"HYP-001", "promising"}}}, {"task", {{"12", "rejected"}}}}));
    set_triage_decision(db_, ada_.id, "run", "task", "12", "");
    EXPECT_EQ(list_triage_decisions(db_, ada_.id, "run")["task"], Json::object());
    EXPECT_EQ(list_triage_decisions(db_, bob_.id, "run")["task"]["12"], "later");
    // Both item types appear even when empty, here for an empty run_id.
    EXPECT_EQ(list_triage_decisions(db_, ada_.id, ""),
              (Json{{"hypothesis", Json::object()}, {"task", Json::object()}}));

    // Each bad input with the exact InvalidArgument message it must raise; an id of only spaces
    // counts as empty.
    struct Bad {
        const char* type;
        const char* id;
        const char* decision;
        const char* run;
        const char* message;
    } bad[] = {
        {"claim", "1", "later", "run", "Unknown triage item_type: 'claim'"},
        {"task", "1", "maybe", "run", "Unknown triage decision: 'maybe'"},
        {"task", " ", "later", "run", "triage item_id must be non-empty"},
        {"task", "1", "later", "", "triage run_id must be non-empty"},
    };
    for (const auto& b : bad) {
        try {
            set_triage_decision(db_, ada_.id, b.run, b.type, b.id, b.decision);
            // ADD_FAILURE rather than FAIL, so a missing throw does not return from the test and
            // skip the remaining cases.
            ADD_FAILURE() << b.message;
        } catch (const core::InvalidArgument& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

}  // namespace
