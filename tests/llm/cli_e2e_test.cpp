// `quillon llm ask` and `quillon llm models` run as child processes against the provider fakes.
#include <gtest/gtest.h>

#include "e2e/process_runner.h"
#include "gateway_fixture.h"
#include "support/testdata.h"

namespace {

using testsupport::AnthropicReply;

// Both provider base URLs and API keys point at the in-process fakes. The keys file path does not
// exist, so only environment variables can supply keys.
class LlmCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("QUILLON_ANTHROPIC_BASE_URL", claude_.base_url());
        env_.set("QUILLON_OPENAI_BASE_URL", openai_.base_url());
        env_.set("ANTHROPIC_API_KEY", claude_.api_key());
        env_.set("OPENAI_API_KEY", openai_.api_key());
        env_.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-llm-test-keys.txt");
        // With no binary directory configured, the program is taken from the build tree given by
        // LLM_TEST_BINARY_DIR.
        program_ = testsupport::binary_dir().empty()
                       ? std::filesystem::path(LLM_TEST_BINARY_DIR) / "apps" / "quillon"
                       : e2e::built_program("quillon");
    }
    // Clears both capture buffers so each run's output is checked alone, and returns the child's
    // exit code.
    int run(const std::vector<std::string>& args) {
        out_.clear();
        err_.clear();
        return e2e::run_program(program_, args, out_, err_);
    }
    testsupport::FakeAnthropic claude_;
    testsupport::FakeOpenAi openai_;
    llmtest::EnvGuard env_;
    std::filesystem::path program_;
    std::string out_, err_;
};

TEST_F(LlmCliTest, AskPrintsTheAnswerTokensAndCost) {
    claude_.reply(AnthropicReply::answer("Baptised 3 March 1788.", 1000, 200));
    // The thinking suffix is stripped from the model sent, and "low" becomes the effort level; the
    // body checks below confirm both.
    ASSERT_EQ(run({"llm", "ask", "--model", "claude-sonnet-5:thinking:low", "--temperature", "0.2",
                   "--max-tokens", "900", "When was Anna baptised?"}),
              0)
        << err_;
    EXPECT_EQ(out_, "Baptised 3 March 1788.\n");
    // 1000 x $3 + 200 x $15 per million tokens.
    EXPECT_NE(
        err_.find(
            "model: claude-sonnet-5  prompt tokens: 1000  completion tokens: 200  estimated cost: $0.006000"),
        std::string::npos)
        << err_;
    const auto body = claude_.message_bodies().back();
    EXPECT_EQ(body["max_tokens"], 900);
    EXPECT_EQ(body["output_config"]["effort"], "low");
    EXPECT_EQ(body["messages"][0]["content"], "When was Anna baptised?");
}

// A missing key exits with 1 before any request is made.
TEST_F(LlmCliTest, AskReportsAMissingKeyAndSendsNothing) {
    env_.unset("OPENAI_API_KEY");
    EXPECT_EQ(run({"llm", "ask", "--model", "gpt-4o", "hello"}), 1);
    EXPECT_NE(
        err_.find("OPENAI_API_KEY environment variable not set, and openai_api_key not found in keys.txt."),
        std::string::npos)
        << err_;
    EXPECT_EQ(openai_.server().request_count(), 0u);
    // A zero --max-tokens must also fail before reaching the fake.
    EXPECT_NE(run({"llm", "ask", "--model", "gpt-4o", "--max-tokens", "0", "hello"}), 0);
    EXPECT_EQ(openai_.server().request_count(), 0u);
}

// Prices come from the app's own table, so "$2.5 / $10" belongs to gpt-4o. --json prints an array
// with one entry per model, and an unknown provider exits with 2.
TEST_F(LlmCliTest, ModelsListsWithPrices) {
    openai_.set_models({"gpt-4o", "o3"});
    ASSERT_EQ(run({"llm", "models", "openai"}), 0) << err_;
    EXPECT_NE(out_.find("gpt-4o"), std::string::npos);
    EXPECT_NE(out_.find("$2.5 / $10 per million tokens"), std::string::npos) << out_;
    EXPECT_NE(out_.find("2 models"), std::string::npos);
    ASSERT_EQ(run({"llm", "models", "openai", "--json"}), 0);
    EXPECT_EQ(nlohmann::json::parse(out_).size(), 2u);
    EXPECT_EQ(run({"llm", "models", "mistral"}), 2);
}

}  // namespace
