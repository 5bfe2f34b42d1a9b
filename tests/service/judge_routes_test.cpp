// The tier judge panel and the comparison of two runs through the service: three seeded runs judged
// by the three provider fakes (blind, charged to no account), the refusals, an option whose judges
// all failed, and the comparison's ownership rule.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "findings/tier_judge.h"
#include "store/reports.h"
#include "store/usage.h"
#include "support/provider_fakes.h"
#include "test_env.h"

namespace {

using core::Json;
using servicetest::bearer;
using servicetest::body_json;
using servicetest::detail;

// Reports that name models, providers and options, as real reports do.
const char* REVIEW =
    "<section data-research-task-position=\"1\"><h4>HYP-001</h4><p><span data-task-field=\"repository\">"
    "FamilySearch</span> — written by claude-sonnet-4-5, checked by Gemini and GPT-5.4; the openai-cheap "
    "tier and the Deep Dive option (multi-agents) agree, Premium and Quick Look too.</p>"
    "<p><a href=\"https://www.familysearch.org/search/catalog/1\">Drouin</a>. If the index returns no match, "
    "write to the parish.</p></section>";
// Every fake answers a report that contains this text with a reply that holds no scores, so all
// judges of that report fail; the unranked-option test appends it to one report.
const char* GARBLED_MARKER = "Marker for judges who cannot answer";

// Builds the JSON a judge is expected to return: the same score on every rubric dimension, no
// fabrications, one jurisdiction error and a note. With 4 the first test expects 4.0 on the
// 5-point total, 75.0 on the 100-point total and 1.0 average jurisdiction errors.
std::string score_line(int score) {
    Json j = Json::object();
    // Keys come from the rubric itself, so the reply covers each dimension the judge code reads.
    for (const auto& d : tier_judge::RUBRIC) j[std::string(d.key)] = score;
    j["fabrication_count"] = 0;
    j["jurisdiction_error_count"] = 1;
    j["notes"] = "Clear repositories.";
    return j.dump();
}

// The prompt as each provider received it.
std::vector<std::string> prompts_sent(testsupport::ProviderFakes& f) {
    std::vector<std::string> out;
    for (const auto& b : f.claude.message_bodies())
        out.push_back(b["messages"][0]["content"].get<std::string>());
    // Here the prompt is taken from the last message of the completion body, not the first.
    for (const auto& b : f.openai.completion_bodies())
        out.push_back(b["messages"].back()["content"].get<std::string>());
    for (const auto& b : f.gemini.generation_bodies())
        out.push_back(b["contents"][0]["parts"][0]["text"].get<std::string>());
    return out;
}

// Builds the service with the three provider fakes answering, plus two ordinary accounts and an
// admin token; Ada owns every seeded run.
class JudgeRoutes : public servicetest::ServiceFixture {
  protected:
    // The fakes are pointed at through env_ and given their answers before the base SetUp runs, so
    // they are in place when the service is set up.
    void SetUp() override {
        fakes_.point_gateway_here(env_);
        // One answering rule shared by all three fakes: a report carrying the marker gets a
        // refusal-like reply, anything else the all-4 score line.
        const auto answer = [](const testsupport::RecordedRequest& req) {
            return req.body.find(GARBLED_MARKER) != std::string::npos ? std::string("Sorry, no grade.")
                                                                      : score_line(4);
        };
        fakes_.claude.respond(
            [answer](const auto& req) { return testsupport::AnthropicReply::answer(answer(req)); });
        fakes_.openai.respond(
            [answer](const auto& req) { return testsupport::OpenAiReply::answer(answer(req)); });
        fakes_.gemini.respond(
            [answer](const auto& req) { return testsupport::GeminiReply::answer(answer(req)); });
        ServiceFixture::SetUp();
        // Bob exists only to show that another account cannot compare Ada's runs.
        std::tie(ada_, ada_token_) = new_user("Ada");
        std::tie(bob_, bob_token_) = new_user("Bob");
        admin_ = admin_token();
    }

    // A saved run of Ada's with its usage cost (no usage row at all when cost < 0).
    std::string seed(const std::string& option, double cost, const std::string& review = REVIEW) {
        // The usage run comes first because the report saved below is attached to its run id.
        const std::string run =
            user_store::create_usage_run(db(), ada_.id, "research", "full_research", "Full research", option,
                                         "HTML", "Who were her parents?");
        // Only a completed usage run carries a cost, and the judge summaries derive avg_cost_usd
        // and value_per_dollar from it.
        if (cost >= 0) {
            user_store::update_usage_run(
                db(), run, "phase2", "completed", "completed",
                Json{{"prompt_tokens", 1000}, {"completion_tokens", 200}, {"estimated_cost_usd", cost}});
        }
        // The sleuth section names a model on purpose, so the blind test can check that names are
        // stripped from more than the reviewed section.
        Json report{{"skeptic_review", review},
                    {"sleuth_hypotheses", "<p>HYP-001: Marie's baptism, suggested by Claude Opus.</p>"},
                    {"synthesis_summary", "<p>Start with the Drouin Collection.</p>"}};
        // The job id is made from the option, for example "job-openai-cheap", so each seeded
        // option gets a distinct job id.
        user_store::save_final_report(db(), run, ada_.id, "job-" + option, report, "Who were her parents?",
                                      option, "full_research", "Marie Doucet");
        // Deleting the usage run after the report is saved leaves a judgeable report with no cost
        // history, which the summaries must report as a null cost.
        if (cost < 0) user_store::delete_usage_run(db(), run);  // a report without cost history
        return run;
    }

    // Every judge request goes to the admin route; the token chosen decides whether it is allowed.
    http::Response judge(const Json& body, const std::string& token) {
        return call("POST", "/api/admin/judge_tiers", body.dump(), bearer(token));
    }

    testsupport::ProviderFakes fakes_;
    testsupport::ScopedEnv env_;
    user_store::User ada_, bob_;
    std::string ada_token_, bob_token_, admin_;
};

TEST_F(JudgeRoutes, ThreeRunsAreJudgedBlindByTheDefaultPanel) {
    // Costs of 0.2 and 1.6 dollars, and -1 for a report whose usage run is removed.
    const std::string a = seed("openai-cheap", 0.2);
    const std::string b = seed("multi-agents", 1.6);
    const std::string c = seed("claude-advanced", -1);
    // Snapshot of the usage rows, compared at the end to show that judging adds or changes none.
    const Json spend_before = user_store::list_usage_runs(db());

    // An unknown id among known ones is reported in missing_run_ids and does not fail the request.
    auto res = judge(Json{{"run_ids", {a, b, "no-such-run", c}}}, admin_);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json r = body_json(res);
    // The request names no judge_models, so the default panel is used.
    EXPECT_EQ(r["judge_panel"], Json(tier_judge::DEFAULT_JUDGE_PANEL));
    EXPECT_EQ(r["missing_run_ids"], Json::array({"no-such-run"}));
    EXPECT_EQ(r["judged_run_count"], 3);
    ASSERT_EQ(r["tier_summaries"].size(), 3u);
    // Every judge gives 4 everywhere, so each of the three tiers has the same totals.
    for (const auto& tier : r["tier_summaries"]) {
        EXPECT_DOUBLE_EQ(tier["weighted_total_5"].get<double>(), 4.0) << tier.dump();
        EXPECT_DOUBLE_EQ(tier["weighted_total_100"].get<double>(), 75.0);
        EXPECT_DOUBLE_EQ(tier["avg_jurisdiction_error_count"].get<double>(), 1.0);
        EXPECT_DOUBLE_EQ(tier["dimension_means"]["non_fabrication"].get<double>(), 4.0);
    }
    // Equal quality keeps the order of the request; the cheapest option is the best value.
    EXPECT_EQ(r["tier_summaries"][0]["label"], "openai-cheap");
    EXPECT_EQ(r["tier_summaries"][1]["tier_label"], "Deep Dive");
    // 75 points on the 100 scale divided by a cost of 0.2 dollars gives 375 points per dollar.
    EXPECT_DOUBLE_EQ(r["tier_summaries"][0]["value_per_dollar"].get<double>(), 375.0);
    EXPECT_TRUE(r["tier_summaries"][2]["avg_cost_usd"].is_null());
    // Only the two runs with a cost can be ranked by value; the run without cost history is left
    // out.
    EXPECT_EQ(r["ranked_by_value"].size(), 2u);
    EXPECT_EQ(r["verdict"]["best_value"], "openai-cheap");
    EXPECT_EQ(r["verdict"]["quality_is_close"], true);
    // per_case entries follow the request order, so entry 0 is the openai-cheap run, which all
    // three judges scored.
    EXPECT_EQ(r["per_case"][0]["focus_person"], "Marie Doucet");
    EXPECT_EQ(r["per_case"][0]["judges_ok"], 3);
    // REVIEW holds exactly one section marked data-research-task-position, hence one task.
    EXPECT_EQ(r["per_case"][0]["metrics"]["task_count"], 1);
    EXPECT_EQ(r["per_case"][0]["metrics"]["fallback_path_count"], 1);

    // Each judge saw each report once, and no prompt names a provider, model or option of the runs.
    const auto prompts = prompts_sent(fakes_);
    // Three reports, each sent once to each of the three judges, make nine prompts.
    ASSERT_EQ(prompts.size(), 9u);
    for (const auto& p : prompts) {
        // Lowercasing first lets the lowercase list below catch names written with capitals in the
        // reports, such as the option labels and model names.
        const std::string low = core::utf8::lower(p);
        for (const char* name : {"claude", "gemini", "openai", "gpt-5", "sonnet", "opus", "multi-agents",
                                 "deep dive", "premium", "quick look", "-cheap", "-advanced"}) {
            EXPECT_EQ(low.find(name), std::string::npos) << name << " reached a judge:\n" << p;
        }
        // The content being judged must still arrive, so the check is that names are removed, not
        // that the report is emptied.
        EXPECT_NE(p.find("FamilySearch"), std::string::npos);
    }
    // The judging is charged to no account.
    EXPECT_TRUE(user_store::list_general_ai_calls(db()).empty());
    EXPECT_EQ(user_store::list_usage_runs(db()), spend_before);
}

TEST_F(JudgeRoutes, RefusalsOfTheJudging) {
    const std::string a = seed("openai-cheap", 0.2);
    // Ada is not an admin, so she is refused before any judging.
    EXPECT_EQ(judge(Json{{"run_ids", {a}}}, ada_token_).status, 403);
    // An empty list is refused with 400, while a list of only unknown ids is refused with 404 and
    // their names.
    auto empty = judge(Json{{"run_ids", Json::array()}}, admin_);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(detail(empty), "Provide at least one run_id to judge.");
    auto unknown = judge(Json{{"run_ids", {"nope", "gone"}}}, admin_);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail(unknown), "No judgeable reports found for the given run_ids. Missing: ['nope', 'gone']");
    // Numbers where run ids are expected fail body validation with 422.
    EXPECT_EQ(judge(Json{{"run_ids", {1, 2}}}, admin_).status, 422);
    // None of the refused requests reached a judge.
    EXPECT_EQ(fakes_.claude.message_count(), 0u);
}

TEST_F(JudgeRoutes, AnOptionWhoseJudgesAllFailedIsLeftOutOfTheRanking) {
    const std::string good = seed("openai-cheap", 0.2);
    // The bad run's review carries the marker, so every judge of it answers without scores.
    const std::string bad =
        seed("gemini-2.5-flash", 0.01, std::string(REVIEW) + "<p>" + GARBLED_MARKER + "</p>");
    // An explicit judge_models list replaces the default panel; the bad run is listed first.
    auto res =
        judge(Json{{"run_ids", {bad, good}}, {"judge_models", {"claude-haiku-4-5", "gpt-5.4-mini"}}}, admin_);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json r = body_json(res);
    EXPECT_EQ(r["judge_panel"], Json::array({"claude-haiku-4-5", "gpt-5.4-mini"}));
    // The option whose judges all failed is not ranked but is still reported, with its tier label,
    // under unranked_tiers.
    ASSERT_EQ(r["tier_summaries"].size(), 1u);
    EXPECT_EQ(r["tier_summaries"][0]["label"], "openai-cheap");
    ASSERT_EQ(r["unranked_tiers"].size(), 1u);
    EXPECT_EQ(r["unranked_tiers"][0]["label"], "gemini-2.5-flash");
    EXPECT_EQ(r["unranked_tiers"][0]["tier_label"], "Gemini Cheap");
    // With one ranked option it is both the highest in quality and the best value.
    EXPECT_EQ(r["verdict"]["highest_quality"], "openai-cheap");
    EXPECT_EQ(r["verdict"]["best_value"], "openai-cheap");
    // Entry 0 is the bad run, first in the request, with no judge that answered.
    EXPECT_EQ(r["per_case"][0]["judges_ok"], 0);
}

// Three reports are seeded, one of them without cost history.
TEST_F(JudgeRoutes, JudgeableRunsAreListedByOptionPrefix) {
    seed("multi-agents", 1.6);
    seed("multi-agents-cheap", 0.4);
    seed("claude-advanced", -1);
    // The listing is an admin route as well.
    EXPECT_EQ(call("GET", "/api/admin/judgeable-runs", "", bearer(ada_token_)).status, 403);
    const Json all = body_json(call("GET", "/api/admin/judgeable-runs", "", bearer(admin_)));
    // The run without cost history is still listed, so listing does not depend on a usage row.
    EXPECT_EQ(all["count"], 3);
    const Json multi =
        body_json(call("GET", "/api/admin/judgeable-runs?prefix=multi-agents", "", bearer(admin_)));
    // The prefix matches the start of the option, so both "multi-agents" and "multi-agents-cheap"
    // are listed.
    ASSERT_EQ(multi["count"], 2);
    EXPECT_EQ(multi["runs"][0]["focus_person_name"], "Marie Doucet");
}

TEST_F(JudgeRoutes, TheOwnerComparesTwoRunsAndNobodyElseSeesThem) {
    // Both runs cite the same repository and shelfmark, and only run A cites a second archive.
    const std::string a = seed("multi-agents", 1.6, "<p>FamilySearch and Riksarkivet; MG 1 Vol. 165.</p>");
    // An empty option gives run B no option label, and the comparison falls back to "tier B".
    const std::string b = seed("", 0.3, "<p>FamilySearch in England; MG 1 Vol. 165.</p>");
    const std::string body = Json{{"run_id_a", a}, {"run_id_b", b}}.dump();
    auto res = call("POST", "/api/admin/compare_runs", body, bearer(ada_token_));
    ASSERT_EQ(res.status, 200) << res.body;
    const Json r = body_json(res);
    // Run A keeps its option as the label.
    EXPECT_EQ(r["tier_a_label"], "multi-agents");
    EXPECT_EQ(r["tier_b_label"], "tier B");
    EXPECT_EQ(r["shared"]["archives"], Json::array({"FamilySearch"}));
    EXPECT_EQ(r["unique_to_tier_a"]["archives"], Json::array({"Riksarkivet"}));
    EXPECT_EQ(r["shared"]["shelfmarks"], Json::array({"MG 1 Vol. 165"}));
    EXPECT_DOUBLE_EQ(r["agreement_score"].get<double>(), 0.8);

    // Another account is answered 404 with the same text as for a missing run, not 403.
    auto other = call("POST", "/api/admin/compare_runs", body, bearer(bob_token_));
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(detail(other), "Analysis not found.");
    // The admin can compare runs that belong to Ada.
    EXPECT_EQ(call("POST", "/api/admin/compare_runs", body, bearer(admin_)).status, 200);
    // One unknown run id is enough to make the whole comparison 404.
    EXPECT_EQ(call("POST", "/api/admin/compare_runs", Json{{"run_id_a", a}, {"run_id_b", "nope"}}.dump(),
                   bearer(ada_token_))
                  .status,
              404);
}

}  // namespace
