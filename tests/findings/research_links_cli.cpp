// `quillon research links` and `quillon research web`, run as real processes against the fakes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "e2e/process_runner.h"
#include "support/fake_anthropic.h"
#include "support/fake_chronam.h"
#include "support/fake_fswiki.h"
#include "support/fake_web.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

class ResearchCli : public ::testing::Test {
  protected:
    // Points the binary at the fakes. The keys file path does not exist, and the data directory is
    // three levels above a fixture path.
    void SetUp() override {
        env_.set("QUILLON_ANTHROPIC_BASE_URL", claude_.base_url());
        env_.set("ANTHROPIC_API_KEY", claude_.api_key());
        env_.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-research-cli-keys.txt");
        env_.set("LLM_MODEL", "claude-sonnet-4-5");
        env_.set("QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string());
        env_.set("QUILLON_CHRONAM_BASE_URL", chronam_.base_url());
        env_.set("QUILLON_FSWIKI_BASE_URL", wiki_.base_url());
        env_.set("QUILLON_FETCH_ALLOW_HOSTS",
                 web_.host_port() + "," + chronam_.base_url().substr(7) + "," + wiki_.base_url().substr(7));
    }
    int run(const std::vector<std::string>& args) {
        out_.clear();
        err_.clear();
        return e2e::run_program(e2e::built_program("quillon"), args, out_, err_);
    }
    testsupport::ScopedEnv env_;
    testsupport::FakeAnthropic claude_;
    testsupport::FakeChronam chronam_;
    testsupport::FakeFsWiki wiki_;
    testsupport::FakeWeb web_;
    core::TempDir dir_{"quillon-research-cli"};
    std::string out_, err_;
};

// The report holds four links: one live page, one 404 that the model's reply repairs, one refused
// address and one localhost address that is never fetched. The last two make up "2 not fetched".
TEST_F(ResearchCli, LinksPrintsFatesAndWritesTheCleanedReport) {
    web_.page("/live", "<p>Registers</p>");
    web_.page("/gone", "", 404);
    web_.page("/admin", "secret");
    claude_.reply(testsupport::AnthropicReply::answer("https://www.archives.example/found"));
    const auto report = dir_.path() / "report.html";
    const auto cleaned = dir_.path() / "cleaned.html";
    core::write_file_atomic(report,
                            "<p>" + web_.url("/live") + "</p><p>" + web_.url("/gone") +
                                "</p><p>http://169.254.169.254/latest/meta-data/</p><p>http://localhost:" +
                                std::to_string(web_.server().port()) + "/admin</p>");

    ASSERT_EQ(run({"research", "links", report.string(), "--out", cleaned.string()}), 0) << err_;
    EXPECT_NE(out_.find("live     " + web_.url("/live")), std::string::npos) << out_;
    EXPECT_NE(
        out_.find("repaired " + web_.url("/gone") + " -> https://www.archives.example/found  (HTTP 404)"),
        std::string::npos)
        << out_;
    EXPECT_NE(out_.find("refused  http://169.254.169.254/latest/meta-data/"), std::string::npos) << out_;
    EXPECT_NE(out_.find("4 links: 1 live, 1 repaired, 0 broken, 2 not fetched"), std::string::npos) << out_;
    // The cleaned copy swaps the broken link for its repair and keeps the refused link as it was.
    const std::string text = core::read_file(cleaned);
    EXPECT_NE(text.find("<p>https://www.archives.example/found</p>"), std::string::npos) << text;
    EXPECT_NE(text.find("http://169.254.169.254/latest/meta-data/"), std::string::npos);
    // The localhost link never reached the server.
    EXPECT_EQ(web_.server().requests_to("/admin").size(), 0u);

    // A missing input file exits with 1 and names the file. --help exits with 0 and lists --out.
    EXPECT_EQ(run({"research", "links", (dir_.path() / "missing.html").string()}), 1);
    EXPECT_NE(err_.find("missing.html: there is no such file"), std::string::npos) << err_;
    EXPECT_EQ(run({"research", "links", "--help"}), 0);
    EXPECT_NE(out_.find("--out"), std::string::npos);
}

TEST_F(ResearchCli, WebPrintsFindings) {
    // The fake newspaper service serves this one page. The model's reply is a search plan that
    // sends the keywords to that source.
    testsupport::NewspaperPage page;
    page.id = "/lccn/sn83009569/1862-03-15/ed-1/seq-2/";
    page.ocr_eng = "Hezekiah Pratt to Miss Ann Lee.";
    chronam_.set_pages({page});
    const nlohmann::json plan = {{{"source", "chronicling_america"}, {"keywords", "Hezekiah Pratt"}}};
    claude_.reply(testsupport::AnthropicReply::answer(plan.dump()));
    const auto review = dir_.path() / "review.html";
    core::write_file_atomic(review, "<p>Hezekiah Pratt married in Baltimore about 1862.</p>");

    ASSERT_EQ(
        run({"research", "web", "--question", "Who were Hezekiah's parents?", "--review", review.string()}),
        0)
        << err_;
    EXPECT_NE(out_.find("[chronicling_america] The Baltimore daily exchange."), std::string::npos) << out_;
    EXPECT_NE(out_.find("    1862-03-15, Baltimore, Maryland\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("1 finding\n"), std::string::npos) << out_;

    ASSERT_EQ(run({"research", "web", "--question", "q", "--review", review.string(), "--json"}), 0) << err_;
    // Parsing starts at the first '[' because the output can print other text before the JSON
    // array.
    const auto json = nlohmann::json::parse(out_.substr(out_.find('[')));
    ASSERT_EQ(json.size(), 1u);
    // The lccn in the finding's extra data matches the one in the page id.
    EXPECT_EQ(json[0]["extra"]["lccn"], "sn83009569");
    // Leaving out --question makes the command fail.
    EXPECT_NE(run({"research", "web", "--review", review.string()}), 0);  // --question is required
}

}  // namespace
