// The tier judge panel without any provider: blind content, objective counts, reading the judges'
// answers, the panel's means and the ranking of the options, with scripted judges.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "findings/tier_judge.h"

namespace {

using core::Json;
using tier_judge::RunToJudge;

// An answer scoring every dimension `score`.
std::string all_scores(double score, const std::string& notes = "Strong parish routing; weak fallbacks.") {
    // Every rubric key gets the same score. fabrication_count 1 is what later makes a summary's
    // avg_fabrication_count 1.0.
    Json j = Json::object();
    for (const auto& d : tier_judge::RUBRIC) j[std::string(d.key)] = score;
    j["fabrication_count"] = 1;
    j["jurisdiction_error_count"] = 0;
    j["notes"] = notes;
    return j.dump();
}

// Judges answering by a marker in the report content; a judge named "broken" always fails.
tier_judge::Options scripted(std::vector<std::pair<std::string, std::string>> by_marker,
                             std::vector<std::string>* prompts = nullptr, std::mutex* mu = nullptr) {
    tier_judge::Options o;
    o.log_prompts = false;
    // The marker table is captured by value. prompts and mu are shared pointers, and mu must be
    // non-null whenever prompts is, because the lambda locks *mu before each push.
    o.caller = [by_marker, prompts, mu](const std::string& prompt, const std::string& model,
                                        double temperature, int max_tokens) -> std::string {
        // Every judge call must use temperature 0 and 4000 max tokens.
        EXPECT_EQ(temperature, 0.0);
        EXPECT_EQ(max_tokens, 4000);
        if (prompts) {
            std::lock_guard<std::mutex> lock(*mu);
            prompts->push_back(prompt);
        }
        if (model == "broken") throw std::runtime_error("provider down");
        // The first marker found anywhere in the prompt decides the answer, so table order matters
        // when several match. An unmatched prompt gets prose that parse_verdict rejects.
        for (const auto& [marker, answer] : by_marker) {
            if (prompt.find(marker) != std::string::npos) return answer;
        }
        return "I cannot grade this.";
    };
    return o;
}

RunToJudge run(const std::string& id, const std::string& label, const std::string& content,
               std::optional<double> cost = std::nullopt) {
    RunToJudge r;
    r.run_id = id;
    r.label = label;
    // tier_label is derived from label, so assertions can tell which of the two a summary field
    // carries.
    r.tier_label = label + " (display)";
    r.content = content;
    r.cost_usd = cost;
    return r;
}

TEST(TierJudgeVerdict, JudgeAnswersAreReadLeniently) {
    struct Case {
        std::string answer;
        bool ok;
        std::string error;  // start of the error when not ok
    };
    // A JSON object inside prose or a code fence is still found. A top-level array or no JSON at
    // all gives "unparseable judge output" with the answer quoted. An object without a usable
    // dimension score gives "no valid dimension scores parsed".
    const Case cases[] = {
        {"Here is my grade: " + all_scores(4) + " Hope that helps.", true, ""},
        {"```json\n" + all_scores(3) + "\n```", true, ""},
        {"[4, 4, 5, 3, 4, 4, 2, 5]", false, "unparseable judge output: '[4, 4, 5, 3, 4, 4, 2, 5]'"},
        {"no JSON at all", false, "unparseable judge output: 'no JSON at all'"},
        {R"({"non_fabrication": "n/a", "notes": "x"})", false, "no valid dimension scores parsed"},
    };
    for (const auto& c : cases) {
        const auto v = tier_judge::parse_verdict("judge-x", c.answer);
        EXPECT_EQ(v.ok, c.ok) << c.answer;
        if (!c.ok) {
            ASSERT_TRUE(v.error.has_value());
            // Only the start of the error is compared.
            EXPECT_EQ(v.error->substr(0, c.error.size()), c.error);
        }
    }
}

TEST(TierJudgeVerdict, ScoresAreClampedAndCountsAndNotesCleaned) {
    const auto v = tier_judge::parse_verdict(
        "judge-x",
        R"({"non_fabrication": 7, "source_quality": 0, "jurisdiction_era": "n/a", "task_quality": "4",
                      "link_quality": true, "fabrication_count": -3, "jurisdiction_error_count": "2",
                      "notes": ")" +
            std::string(450, 'n') + R"("})");
    ASSERT_TRUE(v.ok);
    // 7 is clamped to 5 and 0 to 1. The string "4" is accepted, while "n/a" and true are dropped.
    // Counts are clamped at 0 or read from strings (−3 becomes 0, "2" becomes 2), and the
    // 450-character notes are cut to 400.
    EXPECT_EQ(v.scores, (std::map<std::string, double>{
                            {"non_fabrication", 5.0}, {"source_quality", 1.0}, {"task_quality", 4.0}}));
    EXPECT_EQ(v.fabrication_count, 0);
    EXPECT_EQ(v.jurisdiction_error_count, 2);
    EXPECT_EQ(v.notes.size(), 400u);
}

TEST(TierJudgeTotals, WeightedTotalIsNormalisedOverThePresentDimensions) {
    // Five of eight dimensions: 0.2 x 5 + 0.18 x 3 + 0.15 x 4 + 0.15 x 2 + 0.12 x 1 over 0.8.
    const std::map<std::string, double> five{{"non_fabrication", 5},
                                             {"source_quality", 3},
                                             {"jurisdiction_era", 4},
                                             {"task_quality", 2},
                                             {"link_quality", 1}};
    // The sum is 1.0 + 0.54 + 0.6 + 0.3 + 0.12 = 2.56, and 2.56 / 0.8 = 3.2. Dividing by the
    // weights actually present keeps the three missing dimensions from lowering the total. An
    // empty map gives 0.
    EXPECT_NEAR(tier_judge::weighted_total(five), (1.0 + 0.54 + 0.6 + 0.3 + 0.12) / 0.8, 1e-12);
    EXPECT_DOUBLE_EQ(tier_judge::weighted_total({}), 0.0);
    // The 1–5 scale maps linearly to 0–100: (4 − 1) / 4 × 100 = 75. Values at or below 1 give 0.
    EXPECT_DOUBLE_EQ(tier_judge::to_100(4.0), 75.0);
    EXPECT_DOUBLE_EQ(tier_judge::to_100(1.0), 0.0);
    EXPECT_DOUBLE_EQ(tier_judge::to_100(0.0), 0.0);
}

TEST(TierJudgeContent, ReportsReachTheJudgesBlind) {
    const Json report{
        {"sleuth_hypotheses",
         "<h3>HYP-001</h3><p>Written by claude-sonnet-4-5 &amp; checked by Gemini 2.5.</p>"
         "<p>See <a href=\"https://www.familysearch.org/search/catalog/123\">the <b>Drouin</b> film</a> "
         "and <a href='https://example.org/'></a>.</p>\n\n\n\n<p>Next</p>"},
        {"skeptic_review",
         "<p>The openai-cheap run and GPT-5.4-mini:medium, Deep Dive, multi-agents-standard.</p>"},
        {"synthesis_summary", ""},
        {"auditor_timeline", "<p>Timeline by Opus</p>"},
    };
    // Each non-empty field is flattened under its own heading: tags are removed, entities decoded,
    // links kept as "text (url)", and blank-line runs shrunk to one blank line. Model names and
    // the given option names become [model]. The timeline field never reaches the content.
    const std::string content = tier_judge::extract_judgeable_content(report, {"Deep Dive"});
    EXPECT_EQ(content,
              "=== RESEARCH HYPOTHESES & TASK CARDS ===\n"
              "HYP-001 Written by [model] & checked by [model] 2.5. See the Drouin film "
              "(https://www.familysearch.org/search/catalog/123) and (https://example.org/).\n\nNext\n\n"
              "=== PEER REVIEW OF HYPOTHESES ===\n"
              "The [model] run and [model], [model], [model].");
    // Each field is cut on its own, after flattening.
    const std::string cut =
        tier_judge::extract_judgeable_content(Json{{"skeptic_review", std::string(20000, 'x')}});
    // The 20000 characters are cut to MAX_FIELD_CHARS, and the heading comes on top of that limit.
    EXPECT_EQ(cut.size(),
              std::string("=== PEER REVIEW OF HYPOTHESES ===\n").size() + tier_judge::MAX_FIELD_CHARS);
}

TEST(TierJudgeMetrics, ObjectiveCountsComeFromTheRawReport) {
    const std::string review =
        "<div data-research-task-position=\"1\"><span data-task-field=\"repository\">GRO</span>"
        "<a href=\"https://www.gro.gov.uk/gro/content/certificates/\">GRO</a> If the index returns no match, "
        "try FreeBMD.</div>"
        "<div data-research-task-position=\"2\"><span data-task-field=\"repository\">PANS</span> "
        "https://archives.novascotia.ca/ and https://archives.novascotia.ca/vital-statistics?ID=4). Plan B: "
        "write.</div>"
        "<div data-research-task-position=\"3\"></div><div data-research-task-position=\"4\"></div>"
        "<div data-research-task-position=\"5\"></div>";
    const auto m = tier_judge::extract_objective_metrics(
        Json{{"skeptic_review", review}, {"sleuth_hypotheses", "HYP-1 HYP-2"}});
    // Five task markers. There are three distinct URLs, because the trailing ")" is not taken into
    // a URL. Two of them are deep links, so the ratio is 2/3, rounded to 0.67. The repositories
    // come from two repository fields, and "If … no match" and "Plan B" are the two fallback
    // paths.
    EXPECT_EQ(m.task_count, 5);
    EXPECT_EQ(m.url_count, 3);
    EXPECT_EQ(m.deep_link_count, 2);
    EXPECT_DOUBLE_EQ(m.deep_link_ratio, 0.67);
    EXPECT_EQ(m.repository_named_count, 2);
    EXPECT_EQ(m.fallback_path_count, 2);

    // A task list wins over the markers; without either, the HYP ids of the text count.
    EXPECT_EQ(tier_judge::extract_objective_metrics(
                  Json{{"skeptic_review", review},
                       {"research_tasks", Json::array({Json::object(), Json::object()})}})
                  .task_count,
              2);
    // With no task list and no markers, the two HYP ids give the count, and "Repository:" counts
    // once. "If that fails" and "fall back" are two fallbacks, and with no URLs the ratio is 0.
    const auto plain = tier_judge::extract_objective_metrics(Json{
        {"sleuth_hypotheses", "HYP-001 and HYP-002. Repository: FamilySearch. If that fails, fall back."}});
    EXPECT_EQ(plain.task_count, 2);
    EXPECT_EQ(plain.repository_named_count, 1);
    EXPECT_EQ(plain.fallback_path_count, 2);
    EXPECT_DOUBLE_EQ(plain.deep_link_ratio, 0.0);
}

TEST(TierJudgePrompt, ThePromptCarriesTheRubricTheSignalsAndTheReport) {
    tier_judge::Metrics m;
    m.task_count = 7;
    m.url_count = 4;
    m.deep_link_count = 3;
    m.repository_named_count = 6;
    m.fallback_path_count = 2;
    // The prompt lists each rubric key with its name and weight percent, then a line summarising
    // the metrics, and ends with the report. Null metrics leave the signals section out.
    const std::string p = tier_judge::build_judge_prompt("THE REPORT", &m);
    EXPECT_NE(p.find("- \"non_fabrication\" (Non-fabrication, weight 20%): Are the named"),
              std::string::npos);
    EXPECT_NE(p.find("- \"coverage\" (Coverage (no missed angle, no padding), weight 3%)"),
              std::string::npos);
    EXPECT_NE(p.find("Distinct source URLs: 4 (of which 3 are specific deep links, the rest bare homepages)"),
              std::string::npos);
    EXPECT_EQ(p.substr(p.size() - std::string("REPORT TO GRADE:\nTHE REPORT").size()),
              "REPORT TO GRADE:\nTHE REPORT");
    EXPECT_EQ(tier_judge::build_judge_prompt("x", nullptr).find("OBSERVED OBJECTIVE SIGNALS"),
              std::string::npos);
}

TEST(TierJudgeCompare, RanksByQualityAndByValueAndNamesTheVerdict) {
    const auto options = scripted({{"alpha report", all_scores(4.1)}, {"beta report", all_scores(3.9)}});
    const std::vector<RunToJudge> runs = {
        run("r1", "tier-a", "alpha report one", 0.5),
        run("r2", "tier-b", "beta report one"),
        run("r3", "tier-a", "alpha report two", 1.5),
        run("r4", "tier-c", "   "),
    };
    // tier-a runs score 4.1 and 4.1, so its mean is 4.1, which is (4.1 − 1) / 4 × 100 = 77.5. Its
    // cost is (0.5 + 1.5) / 2 = 1.0, so value = 77.5 / 1.0. tier-b has no cost, so its value is
    // null and it is not ranked by value. The blank tier-c run gets no summary. The margin of 4.1
    // − 3.9 = 0.2 counts as close.
    const Json result = tier_judge::compare_tiers(runs, {"j1", "j2"}, options);
    ASSERT_EQ(result["tier_summaries"].size(), 2u);
    const Json& a = result["tier_summaries"][0];
    EXPECT_EQ(a["label"], "tier-a");
    EXPECT_EQ(a["tier_label"], "tier-a (display)");
    EXPECT_EQ(a["cases"], 2);
    EXPECT_DOUBLE_EQ(a["weighted_total_5"].get<double>(), 4.1);
    EXPECT_DOUBLE_EQ(a["weighted_total_100"].get<double>(), 77.5);
    EXPECT_DOUBLE_EQ(a["avg_cost_usd"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(a["value_per_dollar"].get<double>(), 77.5);
    EXPECT_DOUBLE_EQ(a["avg_fabrication_count"].get<double>(), 1.0);
    EXPECT_TRUE(result["tier_summaries"][1]["value_per_dollar"].is_null());
    ASSERT_EQ(result["ranked_by_value"].size(), 1u);
    EXPECT_EQ(result["verdict"], Json({{"highest_quality", "tier-a"},
                                       {"highest_quality_label", "tier-a (display)"},
                                       {"quality_margin_over_runner_up", 0.2},
                                       {"best_value", "tier-a"},
                                       {"best_value_label", "tier-a (display)"},
                                       {"quality_is_close", true}}));
    // Every run stays visible in input order, the blank one skipped with its reason.
    ASSERT_EQ(result["per_case"].size(), 4u);
    EXPECT_EQ(result["per_case"][3]["skipped"], true);
    EXPECT_EQ(result["per_case"][3]["skip_reason"], "empty report content");
    EXPECT_TRUE(result["per_case"][3]["weighted_total_5"].is_null());
    EXPECT_EQ(result["per_case"][1]["judges_ok"], 2);
    EXPECT_EQ(result["per_case"][1]["judge_notes"].size(), 2u);
    EXPECT_EQ(result["judge_panel"], Json::array({"j1", "j2"}));
    EXPECT_EQ(result["rubric"].size(), 8u);
}

TEST(TierJudgeCompare, AnOptionWhoseJudgesAllFailedIsNotRanked) {
    // "gamma" reports get an answer no judge can parse; one judge of every run is down.
    const auto options = scripted({{"alpha", all_scores(3.0)}});
    const std::vector<RunToJudge> runs = {run("r1", "tier-a", "alpha", 0.2),
                                          run("r2", "tier-g", "gamma", 0.01)};
    // The broken judge throws on every run, and the other judge's answer to gamma cannot be
    // parsed. That leaves tier-g with zero successful judges, so it is listed as unranked. With a
    // single ranked tier there is no runner-up margin, and the result is not close.
    const Json result = tier_judge::compare_tiers(runs, {"j1", "broken"}, options);
    ASSERT_EQ(result["tier_summaries"].size(), 1u);
    EXPECT_EQ(result["tier_summaries"][0]["label"], "tier-a");
    EXPECT_EQ(result["ranked_by_value"].size(), 1u);
    ASSERT_EQ(result["unranked_tiers"].size(), 1u);
    EXPECT_EQ(result["unranked_tiers"][0]["label"], "tier-g");
    EXPECT_NE(result["unranked_tiers"][0]["reason"].get<std::string>().find("left out of the ranking"),
              std::string::npos);
    EXPECT_EQ(result["verdict"]["highest_quality"], "tier-a");
    EXPECT_TRUE(result["verdict"]["quality_margin_over_runner_up"].is_null());
    EXPECT_EQ(result["verdict"]["quality_is_close"], false);
    // The failures are named on the runs.
    const Json& gamma = result["per_case"][1];
    EXPECT_EQ(gamma["judges_ok"], 0);
    ASSERT_EQ(gamma["judge_errors"].size(), 2u);
    // A thrown exception is reported with its type and its message.
    EXPECT_EQ(gamma["judge_errors"][1]["error"], "call failed: std::runtime_error('provider down')");

    // Nothing judged at all: no verdict.
    const Json none = tier_judge::compare_tiers({run("r2", "tier-g", "gamma")}, {"j1"}, options);
    EXPECT_TRUE(none["verdict"].is_null());
    EXPECT_TRUE(none["tier_summaries"].empty());
}

TEST(TierJudgeCompare, OtherRunsOptionNamesAreHiddenFromEveryJudge) {
    std::vector<std::string> prompts;
    std::mutex mu;
    const auto options = scripted({{"REPORT", all_scores(4)}}, &prompts, &mu);
    // One report names the other option; the display names are ordinary words.
    auto a = run("r1", "claude-advanced", "REPORT better than the Careful Search run");
    a.tier_label = "Premium";
    auto b = run("r2", "multi-agents-standard", "REPORT beats Premium and claude-advanced");
    b.tier_label = "Careful Search";
    // Each prompt is checked against both runs' labels and display names, down to fragments of the
    // labels, so a report that names another option reaches its judge with [model] in place of the
    // name.
    tier_judge::compare_tiers({a, b}, {"j1"}, options);
    ASSERT_EQ(prompts.size(), 2u);
    for (const auto& p : prompts) {
        for (const char* name : {"Careful Search", "Premium", "claude", "multi-agents", "-advanced"}) {
            EXPECT_EQ(p.find(name), std::string::npos) << name << " in\n" << p;
        }
    }
    EXPECT_NE(prompts[0].find("REPORT better than the [model] run"), std::string::npos);
}

}  // namespace
