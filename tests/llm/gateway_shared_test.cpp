// What the three providers share: keys, cancellation, the batch hook, the default model, and
// accounting that follows calls across threads.
#include <atomic>
#include <fstream>

#include "core/fs.h"
#include "core/thread_pool.h"
#include "gateway_fixture.h"
#include "llm/errors.h"
#include "llm/model_listing.h"

namespace {

using llmtest::GatewayTest;
using testsupport::AnthropicReply;
using testsupport::GeminiReply;
using testsupport::OpenAiReply;

// One provider: a model id that selects it, its key variable, and the exact message when the key
// is found in neither the environment nor keys.txt.
struct ProviderCase {
    const char* model;
    const char* key_variable;
    const char* missing_message;
};

const ProviderCase PROVIDERS[] = {
    {"claude-sonnet-5", "ANTHROPIC_API_KEY",
     "ANTHROPIC_API_KEY environment variable not set, and anthropic_api_key not found in keys.txt. Add your "
     "Anthropic "
     "API key to enable Claude tiers."},
    {"gpt-4o", "OPENAI_API_KEY",
     "OPENAI_API_KEY environment variable not set, and openai_api_key not found in keys.txt. Add your OpenAI "
     "API key "
     "to enable GPT tiers."},
    {"gemini-2.5-flash", "GEMINI_API_KEY",
     "GEMINI_API_KEY environment variable not set, and gemini_api_key not found in keys.txt"},
};

// Keys stay unset across iterations, so the later file call and model listing also run without
// keys, and none of the three fakes may record a request.
TEST_F(GatewayTest, MissingKeyFailsBeforeAnyRequest) {
    for (const auto& p : PROVIDERS) {
        SCOPED_TRACE(p.model);
        env_.unset(p.key_variable);
        try {
            call(p.model);
            ADD_FAILURE() << "no failure";
        } catch (const core::UserFacingError& e) {
            EXPECT_STREQ(e.what(), p.missing_message);
        }
    }
    EXPECT_THROW(llm::call_llm_with_file("p", "f", "image/png", "gemini-2.5-flash"), core::UserFacingError);
    EXPECT_THROW(llm::list_openai_models_data(), core::UserFacingError);
    EXPECT_EQ(claude_.server().request_count(), 0u);
    EXPECT_EQ(openai_.server().request_count(), 0u);
    EXPECT_EQ(gemini_.server().request_count(), 0u);
}

// A JSON keys file named by QUILLON_KEYS_FILE supplies each key once its environment variable is
// unset. The Claude request then carries the file's key in x-api-key.
TEST_F(GatewayTest, KeysFileServesWhenTheEnvironmentHasNone) {
    core::TempDir dir("llm-keys");
    const auto keys = dir.path() / "keys.txt";
    // The temporary ofstream is destroyed at the end of the statement, so the file is written and
    // closed before its path is set.
    std::ofstream(keys) << R"({"anthropic_api_key": ")" << claude_.api_key() << R"(", "openai_api_key": ")"
                        << openai_.api_key() << R"(", "gemini_api_key": ")" << gemini_.api_key() << "\"}";
    env_.set("QUILLON_KEYS_FILE", keys.string());
    for (const auto& p : PROVIDERS) {
        SCOPED_TRACE(p.model);
        env_.unset(p.key_variable);
        EXPECT_NO_THROW(call(p.model));
    }
    EXPECT_EQ(claude_.server().requests().back().header("x-api-key"), claude_.api_key());
}

// The callback answers false at the first check and true at the second. Each provider therefore
// makes one request and then raises the cancellation error instead of retrying.
TEST_F(GatewayTest, CancellationBetweenAttemptsStopsTheCall) {
    claude_.reply(AnthropicReply::failure(529, "overloaded_error", "Overloaded"));
    openai_.reply(OpenAiReply::failure(503, "server_error", "overloaded"));
    gemini_.reply(GeminiReply::failure(503, "UNAVAILABLE", "overloaded"));
    for (const auto& p : PROVIDERS) {
        SCOPED_TRACE(p.model);
        int checks = 0;
        llm::set_cancellation_callback([&] { return ++checks > 1; });  // cancelled after the first attempt
        // Only one fake is hit per case, so the sum of all three counts measures that call's
        // requests.
        const std::size_t before = claude_.server().request_count() + openai_.server().request_count() +
                                   gemini_.server().request_count();
        try {
            call(p.model);
            ADD_FAILURE() << "no cancellation";
        } catch (const core::CancellationError& e) {
            EXPECT_STREQ(e.what(), "Analysis cancelled by user.");
        }
        const std::size_t after = claude_.server().request_count() + openai_.server().request_count() +
                                  gemini_.server().request_count();
        EXPECT_EQ(after - before, 1u);
        EXPECT_EQ(checks, 2);
    }
    // The callback captures the loop's local counter by reference, so it is cleared before the
    // test ends.
    llm::clear_cancellation_callback();
}

// The OpenAI fake answers the wrong key with an error that the cause must name. Afterwards, the
// log text and that call's exception chain are searched for each of the three keys.
TEST_F(GatewayTest, NoKeyEverReachesALogLineOrMessage) {
    // A provider that echoes the key it received (as some error bodies do) must not carry it further.
    const std::string wrong_key = "sk-proj-WRONG-abcdefghijklmnopqrstuvwxyz0123";
    env_.set("OPENAI_API_KEY", wrong_key);
    std::vector<std::string> chain;
    try {
        call("gpt-4o");
    } catch (const core::UserFacingError& e) {
        chain = llmtest::chain_of(e);
    }
    ASSERT_GE(chain.size(), 2u);
    EXPECT_NE(chain[1].find("Incorrect API key provided"), std::string::npos);

    // A Claude failure and a Gemini success add their own log lines to the text that is searched.
    claude_.reply(AnthropicReply::failure(429, "rate_limit_error", "slow down", "1"));
    EXPECT_THROW(call("claude-sonnet-5"), core::UserFacingError);
    gemini_.reply(GeminiReply::answer("fine"));
    call("gemini-2.5-flash");

    const std::string text = logs();
    EXPECT_NE(text.find("openai call failed"), std::string::npos);
    EXPECT_NE(text.find("claude call failed"), std::string::npos);
    for (const std::string& key : {wrong_key, claude_.api_key(), gemini_.api_key()}) {
        EXPECT_EQ(text.find(key), std::string::npos) << "key in the log";
        for (const auto& m : chain) EXPECT_EQ(m.find(key), std::string::npos) << "key in a message";
    }
}

// The batch hook receives every call with its agent and options. Throwing BatchPending suspends
// that call before it reaches the provider, while returning normally lets the call run inline.
TEST_F(GatewayTest, BatchGatewaySeesEveryCallAndMaySuspendIt) {
    std::vector<llm::BatchCall> seen;
    llm::set_batch_gateway([&](const llm::BatchCall& c) {
        seen.push_back(c);
        if (c.agent == "sleuth") throw llm::BatchPending("anthropic:msgbatch_9", c.agent);
    });
    claude_.reply(AnthropicReply::answer("inline answer"));

    llm::CallOptions o;
    o.model_name = "claude-opus-5:thinking:medium";
    o.temperature = 0.8;
    o.cacheable_prefix = "shared";
    o.max_tokens = 64000;
    o.prefix_cache_reusable = false;
    // Both runs pass an empty model to track_agent_run, yet both are recorded.
    EXPECT_THROW(llm::track_agent_run("sleuth", "", [&] { llm::call_llm("hypotheses", o); }),
                 core::BatchPending);
    EXPECT_EQ(llm::track_agent_run("synthesis", "", [&] { return llm::call_llm("summary", o); }),
              "inline answer");
    llm::clear_batch_gateway();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].agent, "sleuth");
    EXPECT_EQ(seen[0].prompt, "hypotheses");
    EXPECT_EQ(seen[0].model_name, "claude-opus-5:thinking:medium");
    EXPECT_EQ(seen[0].temperature, 0.8);
    EXPECT_EQ(seen[0].cacheable_prefix, "shared");
    EXPECT_EQ(seen[0].max_tokens, 64000);
    EXPECT_FALSE(seen[0].prefix_cache_reusable);
    EXPECT_EQ(seen[1].agent, "synthesis");
    EXPECT_EQ(claude_.message_count(), 1u);  // the suspended call never reached the provider

    // The suspended run is recorded with zero prompt tokens, and the inline one with the tokens it
    // used.
    const auto runs = llm::get_current_agent_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, "suspended");
    EXPECT_EQ(runs[0].prompt_tokens, 0);
    EXPECT_EQ(runs[1].status, "completed");
    EXPECT_GT(runs[1].prompt_tokens, 0);
}

// The fixture unsets LLM_MODEL, so the first call falls back to gemini-1.5-flash on the streaming
// path. Setting LLM_MODEL to an OpenAI model moves the next call to that provider.
TEST_F(GatewayTest, DefaultModelComesFromTheEnvironment) {
    gemini_.reply(GeminiReply::answer("from the default"));
    EXPECT_EQ(llm::call_llm("p"), "from the default");
    EXPECT_EQ(gemini_.generation_requests().back().path,
              "/v1beta/models/gemini-1.5-flash:streamGenerateContent");

    env_.set("LLM_MODEL", "gpt-4o-mini");
    openai_.reply(OpenAiReply::answer("from LLM_MODEL"));
    EXPECT_EQ(llm::call_llm("p"), "from LLM_MODEL");
    EXPECT_EQ(openai_.completion_bodies().back()["model"], "gpt-4o-mini");
}

// The test thread's hooks are captured once and installed in each pool task. Each task runs one
// tracked call and returns its thread's usage, prompts and runs, which reach the test thread's
// totals only through the merge calls.
TEST_F(GatewayTest, PoolWorkersCarryTheJobHooksAndHandTheirSpendBack) {
    // Atomic because the pool threads increment it.
    std::atomic<int> beats{0};
    llm::set_heartbeat_callback([&] { ++beats; });
    openai_.reply(OpenAiReply::answer("audit", 700, 70));
    gemini_.reply(GeminiReply::answer("route", 100, 10));
    const auto ctx = llm::capture_worker_context();

    struct Handback {
        std::string answer;
        llm::UsageMap usage;
        std::vector<llm::PromptLogEntry> prompts;
        std::vector<llm::AgentRun> runs;
    };
    // The returned task copies the context, agent and model, so it holds no reference into this
    // scope.
    auto worker = [ctx](const char* agent, const char* model) {
        return [ctx, agent, model] {
            // Installs the captured hooks, such as the heartbeat callback, for this task's thread.
            llm::ScopedWorkerContext scope(ctx);
            Handback h;
            h.answer = llm::track_agent_run(agent, model, [&] {
                llm::CallOptions o;
                o.model_name = model;
                return llm::call_llm("work", o);
            });
            h.usage = llm::capture_thread_usage();
            h.prompts = llm::capture_thread_prompts();
            h.runs = llm::capture_thread_agent_runs();
            return h;
        };
    };
    std::vector<Handback> results;
    {
        core::ThreadPool pool(2, "phase1");
        auto a = pool.submit(worker("router", "gemini-2.5-flash"));
        auto b = pool.submit(worker("auditor", "gpt-4o"));
        results.push_back(a.get());
        results.push_back(b.get());
    }
    EXPECT_GE(beats.load(), 2);  // heartbeats from both pool threads reached the job's callback
    EXPECT_TRUE(llm::capture_thread_usage().empty());  // nothing lands here until merged
    for (const auto& h : results) {
        llm::merge_thread_usage(h.usage);
        llm::merge_thread_prompts(h.prompts);
        llm::merge_thread_agent_runs(h.runs);
    }
    const auto summary = llm::get_current_usage_summary();
    // The totals add the two calls: 100 + 700 prompt tokens and 10 + 70 completion tokens.
    EXPECT_EQ(summary.prompt_tokens, 800);
    EXPECT_EQ(summary.completion_tokens, 80);
    ASSERT_EQ(summary.models.size(), 2u);
    EXPECT_EQ(summary.models[0].model, "gemini-2.5-flash");
    EXPECT_EQ(summary.models[1].model, "gpt-4o");
    ASSERT_EQ(summary.agent_runs->size(), 2u);
    EXPECT_EQ(summary.agent_runs->at(0).agent, "router");
    EXPECT_EQ(summary.agent_runs->at(0).prompt_tokens, 100);
    EXPECT_EQ(summary.agent_runs->at(1).agent, "auditor");
    EXPECT_EQ(summary.agent_runs->at(1).prompt_tokens, 700);
    // The Gemini call adds no prompt log entry, so only the OpenAI one is present after merging.
    ASSERT_EQ(llm::get_prompt_log().size(), 1u);  // the OpenAI call's own entry
    EXPECT_EQ(llm::get_prompt_log()[0].agent, "openai:gpt-4o");
}

}  // namespace
