// The three model listings against the fakes' listing endpoints.
#include "llm/model_listing.h"
#include "gateway_fixture.h"
#include "llm/errors.h"

namespace {

using llmtest::GatewayTest;
using nlohmann::json;

std::vector<std::string> ids_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
}

TEST_F(GatewayTest, GeminiListingKeepsGeneratingModelsOnly) {
    gemini_.set_models({{"gemini-2.5-pro", "Gemini 2.5 Pro", {"generateContent", "countTokens"}},
                        {"text-embedding-004", "Text Embedding 004", {"embedContent"}},
                        {"gemini-2.0-flash", "Gemini 2.0 Flash", {"generateContent"}},
                        {"gemini-new-preview", "", {"countTokens", "generateContent"}}});
    const json list = llm::list_gemini_models_data();
    EXPECT_EQ(ids_of(list),
              (std::vector<std::string>{"gemini-2.0-flash", "gemini-2.5-pro", "gemini-new-preview"}));
    EXPECT_EQ(list[0], (json{{"id", "gemini-2.0-flash"},
                             {"display_name", "Gemini 2.0 Flash"},
                             {"family", "gemini"},
                             {"supports_generation", true},
                             {"pricing_known", true},
                             {"prompt_rate", 0.1},
                             {"completion_rate", 0.4}}));
    EXPECT_EQ(list[1]["threshold_tokens"], 200000);
    EXPECT_EQ(list[1]["prompt_rate_above_threshold"], 2.5);
    EXPECT_EQ(list[2]["pricing_known"], false);
    EXPECT_EQ(list[2]["display_name"], "gemini-new-preview");
    EXPECT_EQ(gemini_.server().requests().back().header("x-goog-api-key"), gemini_.api_key());
}

TEST_F(GatewayTest, AnthropicAndOpenAiListings) {
    claude_.set_models(
        {{"claude-sonnet-5", "Claude Sonnet 5"}, {"claude-haiku-4-5-20251001", "Claude Haiku 4.5"}});
    const json claude = llm::list_anthropic_models_data();
    EXPECT_EQ(ids_of(claude), (std::vector<std::string>{"claude-haiku-4-5-20251001", "claude-sonnet-5"}));
    EXPECT_EQ(claude[1]["display_name"], "Claude Sonnet 5");
    EXPECT_EQ(claude[1]["family"], "claude");
    EXPECT_EQ(claude[1]["prompt_rate"], 3.0);

    openai_.set_models({"gpt-4o", "dall-e-3", "gpt-5.4-mini"});
    const json openai = llm::list_openai_models_data();
    EXPECT_EQ(ids_of(openai), (std::vector<std::string>{"dall-e-3", "gpt-4o", "gpt-5.4-mini"}));
    EXPECT_EQ(openai[0]["display_name"], "dall-e-3");
    EXPECT_EQ(openai[0]["pricing_known"], false);
    EXPECT_EQ(openai[2]["completion_rate"], 4.5);
}

TEST_F(GatewayTest, ListingFailsWhenTheProviderRefuses) {
    env_.set("ANTHROPIC_API_KEY", "sk-ant-not-the-right-key-000000");
    EXPECT_THROW(llm::list_anthropic_models_data(), llm::ProviderError);
    env_.set("QUILLON_OPENAI_BASE_URL", "http://127.0.0.1:1");  // nothing listens there
    EXPECT_THROW(llm::list_openai_models_data(), llm::ProviderError);
}

}  // namespace
