// The batch layer's rules that need no provider: which stages and tiers are queued, request ids,
// handles, the refusals every submission passes before anything is sent, and the gateway's
// decisions that end before a submission.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "llm/errors.h"
#include "llm/hooks.h"
#include "llm/provider_batch.h"

namespace {

using provider_batch::BatchItem;

// Each pair is a stage name and whether it is queued. " skeptic " shows that the name is trimmed
// before the check. The jury entry shows that any "auditor_jury_" stage is queued, while
// refinement stages and the empty name are not.
TEST(BatchRules, StagesTiersAndProvidersThatAreQueued) {
    const std::pair<const char*, bool> stages[] = {{"sleuth", true},
                                                   {" skeptic ", true},
                                                   {"synthesis", true},
                                                   {"contextualist", true},
                                                   {"auditor_jury_gpt-5.4-mini", true},
                                                   {"router", false},
                                                   {"auditor", false},
                                                   {"interrogator", false},
                                                   {"link_tester", false},
                                                   {"web_research", false},
                                                   {"sleuth_refinement", false},
                                                   {"skeptic_refinement", false},
                                                   {"auto_difficulty_classifier", false},
                                                   {"", false}};
    for (const auto& [stage, batched] : stages)
        EXPECT_EQ(provider_batch::agent_is_batched(stage), batched) << stage;
    // A replacement set still leaves every jury member batched.
    const std::set<std::string, std::less<>> only_router{"router"};
    // The second argument replaces the default stage set. "router" becomes queued and "sleuth"
    // stops being queued, while the jury prefix keeps its own rule.
    EXPECT_TRUE(provider_batch::agent_is_batched("router", only_router));
    EXPECT_FALSE(provider_batch::agent_is_batched("sleuth", only_router));
    EXPECT_TRUE(provider_batch::agent_is_batched("auditor_jury_claude-haiku-4-5", only_router));

    // The tier name is trimmed too. The plain "multi-agents" tier runs everything inline.
    EXPECT_TRUE(provider_batch::tier_uses_batch(" multi-agents-pro "));
    EXPECT_FALSE(provider_batch::tier_uses_batch("multi-agents"));

    // The provider is chosen from the model id after trimming. "o1-mini" maps to openai but
    // "o3-mini" does not, so the rule is not just a leading letter. Empty and unknown ids give
    // "unsupported" rather than throwing.
    const std::pair<const char*, const char*> models[] = {{"claude-opus-5:thinking:medium", "anthropic"},
                                                          {" claude-haiku-4-5-20251001", "anthropic"},
                                                          {"gpt-5.6-terra:medium", "openai"},
                                                          {"o1-mini", "openai"},
                                                          {"o3-mini", "unsupported"},
                                                          {"gemini-3.6-flash", "unsupported"},
                                                          {"", "unsupported"}};
    for (const auto& [model, provider] : models)
        EXPECT_EQ(provider_batch::provider_for_model(model), provider) << model;

    // Everything from the first colon on is dropped, so thinking and effort suffixes never reach
    // the provider.
    EXPECT_EQ(provider_batch::submitted_model_id("claude-opus-5:thinking:medium"), "claude-opus-5");
    EXPECT_EQ(provider_batch::submitted_model_id("gpt-5.6-terra:medium"), "gpt-5.6-terra");
    // Only skeptic has a checkpoint constant of its own. Other stages use their own name as the
    // checkpoint id.
    EXPECT_EQ(provider_batch::checkpoint_id_for("skeptic"), provider_batch::SKEPTIC_BATCH_CHECKPOINT);
    EXPECT_EQ(provider_batch::checkpoint_id_for("sleuth"), "sleuth");
}

// Ids are built as job, "_", stage, with characters outside the legal set replaced by "_". The
// result is cut to at most 64 characters, so a 70-character job keeps only its first 64.
TEST(BatchRules, RequestIdsAreLegalAndAtMostSixtyFourCharacters) {
    const std::string seventy(70, 'a');
    const std::string sixty_three(63, 'b');
    struct Case {
        std::string job;
        std::string stage;
        std::string id;
    };
    const Case cases[] = {
        {"job 1", "auditor_jury_claude-haiku-4-5", "job_1_auditor_jury_claude-haiku-4-5"},
        {seventy, "sleuth", std::string(64, 'a')},
        {sixty_three, "sleuth", sixty_three},
        {" j\xC3\xBC", "s.k", "j__s_k"},  // one "_" per character, not per byte
        {std::string(50, 'c'), "auditor_jury_claude-haiku-4-5", std::string(50, 'c') + "_auditor_jury_"},
    };
    for (const auto& c : cases) {
        const std::string id = provider_batch::batch_custom_id(c.job, c.stage);
        EXPECT_EQ(id, c.id) << c.job;
        // Every id the builder makes must also pass the legality check used at submission.
        EXPECT_TRUE(provider_batch::is_legal_custom_id(id)) << id;
    }
    // Legal ids are non-empty and use only ASCII letters, digits, "_" and "-". The space, the dot
    // and the non-ASCII bytes each fail.
    for (const char* bad : {"", "a b", "x.y", "\xC3\xBC"})
        EXPECT_FALSE(provider_batch::is_legal_custom_id(bad)) << bad;
    // 65 characters is one past the 64-character limit.
    EXPECT_FALSE(provider_batch::is_legal_custom_id(std::string(65, 'a')));
}

// A handle is "provider:batch id" and both halves must be non-empty.
TEST(BatchRules, HandlesSplitIntoProviderAndBatchId) {
    EXPECT_EQ(provider_batch::split_handle("anthropic:msgbatch_01"),
              (std::pair<std::string, std::string>{"anthropic", "msgbatch_01"}));
    for (const char* bad : {"anthropic", "anthropic:", ":b1", ""}) {
        try {
            provider_batch::split_handle(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            // The message quotes the input exactly, including the empty string.
            EXPECT_EQ(std::string(e.what()), "not a batch handle: '" + std::string(bad) + "'");
        }
    }
    try {
        // A handle that splits cleanly but names no known provider is refused with
        // invalid_argument, not sent anywhere.
        provider_batch::poll_batch("google:b1");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "unknown batch provider in handle: 'google:b1'");
    }
    // A batch id becomes part of a request path: anything but an id is refused before any request.
    EXPECT_THROW(provider_batch::cancel_batch("openai:../files/x"), std::invalid_argument);
}

// Each case breaks exactly one rule, so its message shows which check fires. Messages are compared
// in full.
TEST(BatchRules, SubmissionsAreRefusedBeforeAnythingIsSent) {
    // Builds a minimal sleuth item with the given custom id and model.
    auto item = [](std::string id, std::string model) {
        BatchItem i;
        i.custom_id = std::move(id);
        i.agent = "sleuth";
        i.prompt = "p";
        i.model_name = std::move(model);
        return i;
    };
    struct Case {
        std::vector<BatchItem> items;
        std::string message;
    };
    const Case cases[] = {
        {{}, "submit_batch called with no items"},
        {{item("a", "gemini-3.6-flash"), item("b", "gemini-2.5-flash"), item("c", "gemini-3.6-flash")},
         "these models have no batch endpoint in this app: gemini-2.5-flash, gemini-3.6-flash"},
        {{item("a", "claude-opus-5"), item("b", "gpt-5.4-mini:none")},
         "one batch cannot span providers; got ['anthropic', 'openai']"},
        {{item("b", "claude-opus-5"), item("a", "claude-opus-5"), item("b", "claude-opus-5"),
          item("a", "claude-opus-5")},
         "custom_id must be unique within a batch (results are matched by it, not by position); duplicated: "
         "a, b"},
        {{item("ok", "gpt-5.4-mini"), item("no good", "gpt-5.4-mini"), item("", "gpt-5.4-mini")},
         "these custom_ids are not provider-legal (must match ^[a-zA-Z0-9_-]{1,64}$): no good, "},
    };
    for (const auto& c : cases) {
        try {
            provider_batch::submit_batch(c.items);
            ADD_FAILURE() << c.message;
        } catch (const provider_batch::BatchSubmitError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

class BatchGatewayRules : public ::testing::Test {
  protected:
    // ACancelledJobSubmitsNothing installs a cancellation callback. Clearing it here keeps later
    // tests from seeing a cancelled job.
    void TearDown() override { llm::clear_cancellation_callback(); }

    // The gateway is for "job1". The first callback counts submission records, and the last one
    // logs each job/stage it is asked about and answers with the fixed `pending` value.
    llm::BatchGateway gateway(bool pending) {
        return provider_batch::make_batch_gateway(
            "job1", [this](const provider_batch::SubmissionRecord&) { ++recorded_; }, std::nullopt,
            [this, pending](const std::string& job, const std::string& stage) {
                asked_.push_back(job + "/" + stage);
                return pending;
            });
    }
    static llm::BatchCall call(std::string agent, std::string model) {
        llm::BatchCall c;
        c.agent = std::move(agent);
        c.prompt = "prompt";
        c.model_name = std::move(model);
        return c;
    }

    // Number of submission records written; every test here expects zero.
    int recorded_ = 0;
    // Each pending-stage query, as "job/stage", in call order.
    std::vector<std::string> asked_;
};

// Inline stages return before the pending query is made. A queued jury stage is queried, but its
// unsupported model then returns without a submission record.
TEST_F(BatchGatewayRules, InlineStagesAndGoogleModelsReturnWithoutSubmitting) {
    auto g = gateway(false);
    for (const char* stage : {"router", "link_tester", "sleuth_refinement", ""})
        EXPECT_NO_THROW(g(call(stage, "claude-opus-5"))) << stage;
    EXPECT_TRUE(asked_.empty());
    EXPECT_NO_THROW(g(call("auditor_jury_gemini-3.6-flash", "gemini-3.6-flash")));
    EXPECT_EQ(asked_, std::vector<std::string>{"job1/auditor_jury_gemini-3.6-flash"});
    EXPECT_EQ(recorded_, 0);
}

// Pending stages suspend by throwing BatchPending with an empty handle, since nothing new was
// submitted. The agent name arrives trimmed.
TEST_F(BatchGatewayRules, AStageAlreadyPendingSuspendsAgainWithoutASecondSubmission) {
    auto g = gateway(true);
    try {
        g(call(" sleuth ", "claude-opus-5:thinking:medium"));
        ADD_FAILURE();
    } catch (const llm::BatchPending& e) {
        EXPECT_EQ(e.handle(), "");
        EXPECT_EQ(e.agent(), "sleuth");
    }
    EXPECT_EQ(asked_, std::vector<std::string>{"job1/sleuth"});
    EXPECT_EQ(recorded_, 0);
}

// The cancellation check throws before any submission record is written.
TEST_F(BatchGatewayRules, ACancelledJobSubmitsNothing) {
    llm::set_cancellation_callback([] { return true; });
    auto g = gateway(false);
    EXPECT_THROW(g(call("skeptic", "gpt-5.6-terra:medium")), core::CancellationError);
    EXPECT_EQ(recorded_, 0);
}

}  // namespace
