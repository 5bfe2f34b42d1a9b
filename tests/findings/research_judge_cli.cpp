// `quillon research compare` and `quillon research judge`, run as real processes against the
// provider fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/utf8.h"
#include "e2e/process_runner.h"
#include "findings/tier_judge.h"
#include "support/provider_fakes.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds a judge's JSON answer. Every rubric key gets the same value, both error counts are zero
// and the notes are fixed, so the weighted total for a report equals that value.
std::string scores(int value) {
    json j = json::object();
    for (const auto& d : tier_judge::RUBRIC) j[std::string(d.key)] = value;
    j["fabrication_count"] = 0;
    j["jurisdiction_error_count"] = 0;
    j["notes"] = "Good routing.";
    return j.dump();
}

class JudgeCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sets the environment so the quillon process sends its provider calls to the three fakes.
        fakes_.point_gateway_here(env_);
        // Reports of the "strong" run get 5 everywhere, the others 3.
        const auto answer = [](const testsupport::RecordedRequest& req) {
            return scores(req.body.find("strong run") != std::string::npos ? 5 : 3);
        };
        fakes_.claude.respond(
            [answer](const auto& r) { return testsupport::AnthropicReply::answer(answer(r)); });
        fakes_.openai.respond(
            [answer](const auto& r) { return testsupport::OpenAiReply::answer(answer(r)); });
        fakes_.gemini.respond(
            [answer](const auto& r) { return testsupport::GeminiReply::answer(answer(r)); });
    }
    int run(const std::vector<std::string>& args) {
        out_.clear();
        err_.clear();
        // Runs the built binary as a separate process and captures its stdout and stderr into the
        // fixture's buffers.
        return e2e::run_program(e2e::built_program("quillon"), args, out_, err_);
    }
    // A run folder as `quillon research run --out DIR` leaves it.
    std::string run_folder(const std::string& option, const std::string& review, double cost = -1) {
        const fs::path dir = dir_.path() / option;
        fs::create_directories(dir);
        core::write_file_atomic(
            dir / "report.json",
            json{{"skeptic_review", review}, {"sleuth_hypotheses", "<p>HYP-001</p>"}}.dump());
        if (cost >= 0) core::write_file_atomic(dir / "costs.json", json{{"estimated_cost_usd", cost}}.dump());
        return (dir / "report.json").string();
    }
    std::string file(const std::string& name, const std::string& text) {
        const fs::path p = dir_.path() / name;
        core::write_file_atomic(p, text);
        return p.string();
    }

    testsupport::ProviderFakes fakes_;
    testsupport::ScopedEnv env_;
    core::TempDir dir_{"quillon-judge-cli"};
    std::string out_, err_;
};

TEST_F(JudgeCli, CompareShowsWhatTwoReviewsShare) {
    // The two reviews share two of the items and one appears only in a.html, which gives the
    // expected agreement of 0.8. A plain HTML file is labelled by its file name, a report.json by
    // its folder.
    const std::string a = file("a.html", "<p>FamilySearch and Riksarkivet; MG 1 Vol. 165.</p>");
    const std::string b = run_folder("multi-agents", "<p>FamilySearch in England; MG 1 Vol. 165.</p>");
    ASSERT_EQ(run({"research", "compare", "--review", a, "--review", b, "--json"}), 0) << err_;
    const json r = json::parse(out_);
    EXPECT_EQ(r["tier_a_label"], "a.html");
    EXPECT_EQ(r["tier_b_label"], "multi-agents");
    EXPECT_DOUBLE_EQ(r["agreement_score"].get<double>(), 0.8);
    ASSERT_EQ(run({"research", "compare", "--review", a, "--review", b}), 0) << err_;
    EXPECT_NE(out_.find("Agreement between a.html and multi-agents: 0.800"), std::string::npos) << out_;
    EXPECT_NE(out_.find("only in a.html (1):\n    - Riksarkivet"), std::string::npos) << out_;

    // Exit code 2 marks a usage error. A review that cannot be read gives exit code 1 instead.
    EXPECT_EQ(run({"research", "compare", "--review", a}), 2);
    EXPECT_NE(err_.find("exactly two reviews"), std::string::npos);
    EXPECT_EQ(run({"research", "compare", "--review", a, "--review", (dir_.path() / "none.html").string()}),
              1);
    EXPECT_NE(err_.find("cannot read"), std::string::npos) << err_;
}

TEST_F(JudgeCli, JudgeRanksTheRunFoldersBlind) {
    // The strong report scores 5 at $1.00, the weak one 3 at $0.10, and the third has no costs
    // file.
    const std::string strong =
        run_folder("multi-agents", "<p>The strong run, by claude-sonnet-4-5.</p>", 1.0);
    const std::string weak = run_folder("openai-cheap", "<p>A weaker openai-cheap report.</p>", 0.1);
    const std::string unpriced = run_folder("trial", "<p>No costs.json beside this one.</p>");
    ASSERT_EQ(
        run({"research", "judge", "--report", weak, "--report", strong, "--report", unpriced, "--json"}), 0)
        << err_;
    const json r = json::parse(out_);
    ASSERT_EQ(r["tier_summaries"].size(), 3u);
    // Summaries are sorted by score, so the strong report comes first whatever order the --report
    // flags gave.
    EXPECT_EQ(r["tier_summaries"][0]["label"], "multi-agents");
    EXPECT_DOUBLE_EQ(r["tier_summaries"][0]["weighted_total_5"].get<double>(), 5.0);
    EXPECT_EQ(r["verdict"]["highest_quality"], "multi-agents");
    EXPECT_EQ(r["verdict"]["quality_is_close"], false);
    EXPECT_EQ(r["verdict"]["best_value"], "openai-cheap");  // 50 points for $0.10
    // With no price, value per dollar is null, and the unpriced report sorts after the scored and
    // priced ones here.
    EXPECT_TRUE(r["tier_summaries"][2]["value_per_dollar"].is_null());
    EXPECT_NE(err_.find("-> Judging report 3 of 3"), std::string::npos) << err_;
    // One call per judge and report, and no model or option name reached a judge.
    EXPECT_EQ(fakes_.claude.message_count(), 3u);
    // Each prompt is lower-cased and searched for model, provider and folder names, so the judging
    // stays blind to which run wrote the report.
    for (const auto& body : fakes_.claude.message_bodies()) {
        const std::string prompt = core::utf8::lower(body["messages"][0]["content"].get<std::string>());
        EXPECT_EQ(prompt.find("claude"), std::string::npos);
        EXPECT_EQ(prompt.find("openai"), std::string::npos);
        EXPECT_EQ(prompt.find("multi-agents"), std::string::npos);
    }

    // With a single judge named, the text output shows the lead as 5 − 3 = 2.000.
    ASSERT_EQ(run({"research", "judge", "--report", weak, "--report", strong, "--judge", "gemini-3.5-flash"}),
              0)
        << err_;
    EXPECT_NE(out_.find("Highest quality: multi-agents (ahead by 2.000)"), std::string::npos) << out_;
    EXPECT_NE(out_.find("Best value: openai-cheap"), std::string::npos) << out_;
}

TEST_F(JudgeCli, JudgeRefusesWhatItCannotJudge) {
    const std::string html = file("review.html", "<p>Only HTML</p>");
    // A bare HTML file has no folder to name it or costs to read, so judge refuses it with exit
    // code 1.
    EXPECT_EQ(run({"research", "judge", "--report", html}), 1);
    EXPECT_NE(err_.find("is not a report.json"), std::string::npos) << err_;
    EXPECT_NE(run({"research", "judge"}), 0);

    // With one provider's key removed, judge fails and names the missing key. No call is made to
    // the other judge's fake, so the keys are checked before any report is judged.
    env_.unset("OPENAI_API_KEY");
    const std::string report = run_folder("multi-agents", "<p>A report.</p>");
    EXPECT_EQ(run({"research", "judge", "--report", report}), 1);
    EXPECT_NE(err_.find("OPENAI_API_KEY"), std::string::npos) << err_;
    EXPECT_EQ(fakes_.claude.message_count(), 0u);
}

}  // namespace
