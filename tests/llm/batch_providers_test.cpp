// The batch layer against the provider fakes: what the gateway submits (the live request body,
// unchanged), what a poll costs and reads back per item, the half-price costs, and cancellation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway_fixture.h"
#include "llm/errors.h"
#include "llm/provider_batch.h"
#include "llm/requests.h"
#include "llm/usage.h"

namespace {

using nlohmann::json;
using provider_batch::BatchItem;
using provider_batch::BatchStatus;
using testsupport::AnthropicBatchItem;
using testsupport::AnthropicReply;
using testsupport::OpenAiBatchItem;
using testsupport::OpenAiReply;

// Runs the batch layer against the fixture's claude_ and openai_ fakes, and collects whatever the
// gateway's recording callback receives into records_.
class BatchProvidersTest : public llmtest::GatewayTest {
  protected:
    // Runs the job's gateway for one call; returns the suspension it raised.
    llm::BatchPending submit_through_gateway(const std::string& stage, const std::string& model,
                                             const std::optional<std::string>& prefix = std::nullopt) {
        // The first argument is the job id, which becomes the prefix of every custom_id. Records
        // go to records_, and the last callback answers false for every stage and model.
        auto gateway = provider_batch::make_batch_gateway(
            "0123456789abcdef0123456789abcdef",
            [this](const provider_batch::SubmissionRecord& r) { records_.push_back(r); }, std::nullopt,
            [](const std::string&, const std::string&) { return false; });
        // The call carries stage, prompt, model, 0.8, the shared prefix, 64000 and true. The same
        // values are passed to the live request builders in the tests below, so the bodies can be
        // compared.
        llm::BatchCall call{stage, "Write the hypotheses.", model, 0.8, prefix, 64000, true};
        try {
            gateway(call);
        } catch (const llm::BatchPending& e) {
            return e;
        }
        ADD_FAILURE() << "no suspension";
        // ADD_FAILURE does not stop the test, so a placeholder suspension is returned to keep the
        // method's return path.
        return llm::BatchPending("", "");
    }

    static BatchItem item(const std::string& id, const std::string& agent, const std::string& model) {
        BatchItem i;
        i.custom_id = id;
        i.agent = agent;
        i.prompt = "Prompt of " + agent;
        i.model_name = model;
        return i;
    }

    // Polls until the batch has ended (each poll of a running batch is one request).
    BatchStatus poll_to_end(const std::string& handle, const std::vector<BatchItem>& items) {
        // Ten polls is more than any script here keeps a batch running, so reaching the limit
        // means the batch never ended.
        for (int i = 0; i < 10; ++i) {
            BatchStatus s = provider_batch::poll_batch(handle, items);
            if (s.ended) return s;
        }
        ADD_FAILURE() << "never ended";
        return {};
    }

    // The pointer refers into s.results and is valid only while s lives. It is null when the id is
    // absent.
    static const provider_batch::BatchItemResult* result_of(const BatchStatus& s, const std::string& id) {
        for (const auto& r : s.results) {
            if (r.custom_id == id) return &r;
        }
        return nullptr;
    }

    std::vector<provider_batch::SubmissionRecord> records_;
};

TEST_F(BatchProvidersTest, AnthropicGatewaySubmitsTheLiveBodyAsABatchOfOneAndRecordsIt) {
    const std::string prefix(20000, 'x');
    const llm::BatchPending pending =
        submit_through_gateway("sleuth", "claude-opus-5:thinking:medium", prefix);
    // Submitting one call creates exactly one batch in the fake and runs nothing live. The gateway
    // signals this by throwing BatchPending, which carries the handle.
    ASSERT_EQ(claude_.batches().size(), 1u);
    const auto batch = claude_.batches()[0];
    EXPECT_EQ(pending.handle(), "anthropic:" + batch.id);
    EXPECT_EQ(pending.agent(), "sleuth");
    ASSERT_EQ(batch.requests.size(), 1u);
    // The custom_id is the job id, an underscore and the stage.
    const std::string id = "0123456789abcdef0123456789abcdef_sleuth";
    EXPECT_EQ(batch.requests[0]["custom_id"], id);
    const auto live = llm::build_claude_request("Write the hypotheses.", "claude-opus-5:thinking:medium", 0.8,
                                                prefix, 64000, true);
    // The batch request's params equal the body a live call would send. That body has no "stream"
    // field, which the next line checks.
    EXPECT_EQ(batch.requests[0]["params"], live.body);
    EXPECT_FALSE(batch.requests[0]["params"].contains("stream"));
    EXPECT_EQ(claude_.message_count(), 0u);  // nothing ran live

    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].handle, pending.handle());
    EXPECT_EQ(records_[0].provider, "anthropic");
    EXPECT_EQ(records_[0].agents, std::vector<std::string>{"sleuth"});
    EXPECT_EQ(records_[0].custom_ids, (std::map<std::string, std::string>{{id, "sleuth"}}));
    // The recorded model drops the ":thinking:medium" suffix, while the request itself was built
    // from the full name.
    EXPECT_EQ(records_[0].models, (std::map<std::string, std::string>{{id, "claude-opus-5"}}));
}

TEST_F(BatchProvidersTest, OpenAiGatewayUploadsABatchFileThenCreatesTheBatch) {
    const llm::BatchPending pending =
        submit_through_gateway("skeptic", "gpt-5.6-terra:medium", "Shared \xC3\xA9tude");
    ASSERT_EQ(openai_.files().size(), 1u);
    ASSERT_EQ(openai_.batches().size(), 1u);
    const auto file = openai_.files()[0];
    // The OpenAI path first uploads a JSONL file, then names that file when creating the batch.
    EXPECT_EQ(file.filename, "genealogy_batch_input.jsonl");
    EXPECT_EQ(file.purpose, "batch");
    EXPECT_EQ(openai_.batches()[0].input_file_id, file.id);
    EXPECT_EQ(pending.handle(), "openai:" + openai_.batches()[0].id);
    // One line, ending with a line break, UTF-8 written as is.
    ASSERT_FALSE(file.content.empty());
    EXPECT_EQ(file.content.back(), '\n');
    EXPECT_NE(file.content.find("\xC3\xA9tude"), std::string::npos);
    // Parsing the whole file content as one JSON value works only because the file holds a single
    // line; the trailing newline is whitespace to the parser.
    const json line = json::parse(file.content);
    EXPECT_EQ(line["method"], "POST");
    EXPECT_EQ(line["url"], "/v1/chat/completions");
    EXPECT_EQ(line["body"], llm::build_openai_request("Write the hypotheses.", "gpt-5.6-terra:medium", 0.8,
                                                      "Shared \xC3\xA9tude", 64000)
                                .body);
    // The upload, then the batch: nothing else.
    const auto requests = openai_.batch_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1/files");
    EXPECT_EQ(requests[1].path, "/v1/batches");
    // The create request names the uploaded file, the completions endpoint and a 24h window.
    EXPECT_EQ(json::parse(requests[1].body), (json{{"input_file_id", file.id},
                                                   {"endpoint", "/v1/chat/completions"},
                                                   {"completion_window", "24h"}}));
    EXPECT_EQ(openai_.completion_count(), 0u);
}

TEST_F(BatchProvidersTest, RefusedCreatesRaiseSubmitErrorsAndRecordNothing) {
    claude_.set_batch_script(
        {.create_failure = AnthropicReply::failure(500, "api_error", "Internal server error")});
    openai_.set_batch_script(
        {.upload_failure = OpenAiReply::failure(400, "invalid_request_error", "bad file")});
    auto gateway = provider_batch::make_batch_gateway(
        "j", [this](const provider_batch::SubmissionRecord& r) { records_.push_back(r); }, std::nullopt, {});
    // Each refusal must raise BatchSubmitError whose message begins with the provider and the HTTP
    // status; rfind(start, 0) == 0 checks that prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"claude-opus-5", "Anthropic batch submit failed: Error code: 500"},
        {"gpt-5.6-terra", "OpenAI batch submit failed: Error code: 400"}};
    for (const auto& [model, start] : cases) {
        try {
            gateway(llm::BatchCall{"sleuth", "p", model, {}, {}, {}, true});
            ADD_FAILURE() << model;
        } catch (const provider_batch::BatchSubmitError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
            // The provider's own failure stays attached for the error log.
            EXPECT_GE(llmtest::chain_of(e).size(), 2u);
        }
    }
    // A refused create after a successful upload also raises BatchSubmitError.
    openai_.set_batch_script({.create_failure = OpenAiReply::failure(503, "server_error", "busy")});
    EXPECT_THROW(gateway(llm::BatchCall{"sleuth", "p", "gpt-5.6-terra", {}, {}, {}, true}),
                 provider_batch::BatchSubmitError);
    // No failed submission reaches the recording callback.
    EXPECT_TRUE(records_.empty());
}

TEST_F(BatchProvidersTest, FailedRecordingCancelsTheUnrememberedBatch) {
    // The recorder throws after the batch was created. The gateway cancels that batch, so nothing
    // keeps running unrecorded, and lets the recorder's exception pass through.
    auto gateway = provider_batch::make_batch_gateway(
        "j", [](const provider_batch::SubmissionRecord&) { throw std::runtime_error("disk full"); },
        std::nullopt, {});
    EXPECT_THROW(gateway(llm::BatchCall{"synthesis", "p", "claude-sonnet-5", {}, {}, {}, true}),
                 std::runtime_error);
    ASSERT_EQ(claude_.batches().size(), 1u);
    EXPECT_EQ(claude_.cancelled_batches(), std::vector<std::string>{claude_.batches()[0].id});
}

TEST_F(BatchProvidersTest, AnthropicPollCostsOneRequestUntilEndedThenReadsEveryItem) {
    // The fake answers "in_progress" to the first two polls and reports the batch ended on the
    // third.
    claude_.set_batch_script({.in_progress_polls = 2});
    claude_.batch_items([](const std::string& id, const json&) {
        if (id == "err") return AnthropicBatchItem::of("errored");
        if (id == "gone") return AnthropicBatchItem::of("expired");
        if (id == "stop") return AnthropicBatchItem::of("canceled");
        AnthropicBatchItem missing;
        missing.missing = id == "lost";
        missing.unreadable = id == "torn";
        return missing;
    });
    AnthropicReply answer = AnthropicReply::answer("```html\n<p>Found.</p>\n```", 1000, 200);
    answer.cache_read_tokens = 3000;
    answer.cache_write_tokens = 500;
    answer.model = "claude-opus-5-20260101";  // the provider names a dated model
    claude_.reply(answer);
    const std::vector<BatchItem> items = {item("ok", "sleuth", "claude-opus-5:thinking:medium"),
                                          item("err", "skeptic", "claude-opus-5"),
                                          item("gone", "synthesis", "claude-opus-5"),
                                          item("stop", "contextualist", "claude-opus-5"),
                                          item("lost", "auditor_jury_claude-haiku-4-5", "claude-opus-5"),
                                          item("torn", "auditor_jury_x", "claude-opus-5")};
    const std::string handle = provider_batch::submit_batch(items);
    const std::size_t before = claude_.batch_requests().size();

    for (int i = 0; i < 2; ++i) {
        const BatchStatus s = provider_batch::poll_batch(handle, items);
        EXPECT_FALSE(s.ended);
        EXPECT_EQ(s.raw_status, "in_progress");
        // While the batch runs, all six items count as processing and no results are read.
        EXPECT_EQ(s.counts.at("processing"), 6);
        EXPECT_TRUE(s.results.empty());
    }
    EXPECT_EQ(claude_.batch_requests().size(), before + 2);  // one request per still-queued poll

    const BatchStatus s = provider_batch::poll_batch(handle, items);
    ASSERT_TRUE(s.ended);
    EXPECT_EQ(s.raw_status, "ended");
    // Only err, gone and stop come back with a failure type, so the other three count as
    // succeeded. Even so, lost is absent from the results file and torn cannot be read, so both
    // still end as item errors below.
    EXPECT_EQ(s.counts.at("succeeded"), 3);
    ASSERT_EQ(s.results.size(), 6u);
    const auto* ok = result_of(s, "ok");
    ASSERT_TRUE(ok && ok->ok());
    EXPECT_EQ(ok->agent, "sleuth");
    // The code fence around the answer is stripped from the text.
    EXPECT_EQ(*ok->text, "<p>Found.</p>");
    // The result keeps the model name the provider reported, while cost and usage use the
    // submitted model.
    EXPECT_EQ(ok->model, "claude-opus-5-20260101");
    // Prompt tokens add input, cache reads and cache writes: 1000 + 3000 + 500 = 4500.
    EXPECT_EQ(ok->prompt_tokens, 4500);
    EXPECT_EQ(ok->completion_tokens, 200);
    // Priced as the model submitted (5 / 25 per million), cache writes x2 and reads x0.1, then halved.
    const double live = 1000 * 5e-6 + 200 * 25e-6 + 500 * 5e-6 * 2.0 + 3000 * 5e-6 * 0.1;
    // The live price is 0.005 + 0.005 + 0.005 + 0.0015 = 0.0165, so the batch item costs 0.00825.
    EXPECT_DOUBLE_EQ(ok->cost_usd, live * 0.5);

    const std::pair<const char*, const char*> failed[] = {
        {"err", "batch item errored: invalid_request_error"},
        {"gone", "batch item expired: expired"},
        {"stop", "batch item canceled: canceled"},
        {"lost", "batch item missing from the provider's results (the batch ended as 'ended')"},
        {"torn", "batch item missing from the provider's results (the batch ended as 'ended')"}};
    for (const auto& [id, error] : failed) {
        const auto* r = result_of(s, id);
        ASSERT_TRUE(r) << id;
        EXPECT_FALSE(r->ok()) << id;
        EXPECT_EQ(r->error.value_or(""), error) << id;
        // Failed items carry no model name, but they keep their agent, as the next check on lost
        // shows.
        EXPECT_EQ(r->model, "") << id;
    }
    EXPECT_EQ(result_of(s, "lost")->agent, "auditor_jury_claude-haiku-4-5");

    // Recorded on the run's own thread, the result is one call at its half price.
    llm::reset_current_usage();
    provider_batch::record_batch_result_usage(*ok);
    const auto usage = llm::capture_thread_usage();
    // Usage is booked under the submitted model without its suffix, not under the provider's
    // reported name.
    ASSERT_EQ(usage.count("claude-opus-5"), 1u);
    EXPECT_DOUBLE_EQ(usage.at("claude-opus-5").estimated_cost_usd, live * 0.5);
    EXPECT_EQ(usage.at("claude-opus-5").prompt, 4500);
}

TEST_F(BatchProvidersTest, AnthropicAnswersThatAreNoAnswersBecomeItemErrors) {
    claude_.set_batch_script({.in_progress_polls = 0});
    claude_.respond([](const testsupport::RecordedRequest& r) {
        if (r.body.find("empty") != std::string::npos) {
            // Text that is only whitespace counts as no text, and the error quotes the stop
            // reason.
            AnthropicReply a = AnthropicReply::answer("   ");
            a.stop_reason = "max_tokens";
            return a;
        }
        // An answer whose text is an error message is reported as a busy/error envelope instead of
        // a success.
        if (r.body.find("busy") != std::string::npos)
            return AnthropicReply::answer("Error: Overloaded, try later");
        return AnthropicReply::answer("<p>fine</p>");
    });
    std::vector<BatchItem> items = {item("empty", "sleuth", "claude-sonnet-5"),
                                    item("busy", "skeptic", "claude-sonnet-5"),
                                    item("fine", "synthesis", "claude-sonnet-5")};
    items[0].prompt = "empty";
    items[1].prompt = "busy";
    const BatchStatus s = provider_batch::poll_batch(provider_batch::submit_batch(items), items);
    ASSERT_TRUE(s.ended);
    EXPECT_EQ(result_of(s, "empty")->error.value_or(""),
              "batch item returned no text content (stop_reason='max_tokens')");
    EXPECT_EQ(result_of(s, "busy")->error.value_or(""),
              "batch item returned a busy/error envelope: Error: Overloaded, try later");
    EXPECT_TRUE(result_of(s, "fine")->ok());
}

TEST_F(BatchProvidersTest, UnknownRequestIdsAreSkippedAndAStageMapNamesTheStages) {
    claude_.set_batch_script({.in_progress_polls = 0});
    const std::vector<BatchItem> items = {item("mine", "sleuth", "claude-sonnet-5"),
                                          item("stranger", "skeptic", "claude-sonnet-5")};
    const std::string handle = provider_batch::submit_batch(items);
    // With a stage map, results whose ids are not in the map are skipped, and each kept result
    // takes its stage from the map.
    const BatchStatus s =
        provider_batch::poll_batch(handle, std::map<std::string, std::string>{{"mine", "sleuth"}});
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0].custom_id, "mine");
    EXPECT_EQ(s.results[0].agent, "sleuth");
    // Without a map every result comes back, with no stage.
    const BatchStatus all = provider_batch::poll_batch(handle);
    EXPECT_EQ(all.results.size(), 2u);
    for (const auto& r : all.results) EXPECT_EQ(r.agent, "");
}

TEST_F(BatchProvidersTest, PollAndDownloadFailuresPropagateSoTheCallerAsksAgain) {
    // The first retrieve answers 503 and the first results download answers 500. Each failure
    // throws out of poll_batch, and the next poll simply retries.
    claude_.set_batch_script({.in_progress_polls = 0, .poll_failures = {503}, .results_failures = {500}});
    const std::vector<BatchItem> items = {item("a", "sleuth", "claude-sonnet-5")};
    const std::string handle = provider_batch::submit_batch(items);
    EXPECT_THROW(provider_batch::poll_batch(handle, items), llm::ProviderError);  // retrieve: 503
    // The retrieve succeeds this time but the results download fails, so this poll throws as well.
    EXPECT_THROW(provider_batch::poll_batch(handle, items), llm::ProviderError);  // results: 500
    const BatchStatus s = provider_batch::poll_batch(handle, items);
    ASSERT_TRUE(s.ended);
    // The third poll gets through both steps, and the item's answer is intact.
    EXPECT_TRUE(s.results.at(0).ok());

    openai_.set_batch_script({.in_progress_polls = 0, .poll_failures = {502}});
    const std::vector<BatchItem> gpt = {item("b", "skeptic", "gpt-5.4-mini")};
    const std::string gpt_handle = provider_batch::submit_batch(gpt);
    EXPECT_THROW(provider_batch::poll_batch(gpt_handle, gpt), llm::ProviderError);
    EXPECT_TRUE(provider_batch::poll_batch(gpt_handle, gpt).results.at(0).ok());
}

TEST_F(BatchProvidersTest, OpenAiOutputAndErrorFilesAreReadLineByLine) {
    openai_.batch_items([](const std::string& id, const json&) {
        if (id == "http") {
            OpenAiBatchItem i = OpenAiBatchItem::of(OpenAiBatchItem::Kind::HTTP_ERROR);
            i.status_code = 429;
            return i;
        }
        if (id == "errfile") return OpenAiBatchItem::of(OpenAiBatchItem::Kind::ERROR_FILE);
        if (id == "errobj") return OpenAiBatchItem::of(OpenAiBatchItem::Kind::ERROR_OBJECT);
        if (id == "torn") return OpenAiBatchItem::of(OpenAiBatchItem::Kind::UNREADABLE);
        return OpenAiBatchItem{};
    });
    OpenAiReply answer = OpenAiReply::answer("<p>Reviewed.</p>", 40000, 3000);
    // 30000 of the 40000 prompt tokens are cached. They stay in the prompt count and are priced at
    // half the input rate.
    answer.cached_tokens = 30000;
    answer.model = "gpt-5.6-terra-2026-01-01";
    openai_.reply(answer);
    const std::vector<BatchItem> items = {
        item("ok", "skeptic", "gpt-5.6-terra:medium"), item("http", "sleuth", "gpt-5.6-terra"),
        item("errfile", "synthesis", "gpt-5.6-terra"), item("errobj", "contextualist", "gpt-5.6-terra"),
        item("torn", "auditor_jury_gpt-5.4-mini", "gpt-5.6-terra")};
    const BatchStatus s = poll_to_end(provider_batch::submit_batch(items), items);
    EXPECT_EQ(s.raw_status, "completed");
    EXPECT_FALSE(s.fatal_error);
    EXPECT_EQ(s.counts.at("total"), 5);
    ASSERT_EQ(s.results.size(), 5u);
    const auto* ok = result_of(s, "ok");
    ASSERT_TRUE(ok && ok->ok());
    EXPECT_EQ(*ok->text, "<p>Reviewed.</p>");
    EXPECT_EQ(ok->prompt_tokens, 40000);  // cached ones included
    // 2 / 12 per million for the submitted model, cached input at half the input rate, then halved.
    const double live = 40000 * 2e-6 + 3000 * 12e-6 - 30000 * 2e-6 * 0.5;
    // The live price is 0.08 + 0.036 - 0.03 = 0.086, so the batch item costs 0.043.
    EXPECT_DOUBLE_EQ(ok->cost_usd, live * 0.5);

    auto error_of = [&](const char* id) { return result_of(s, id)->error.value_or(""); };
    // An item that failed with an HTTP status reports that status followed by the JSON error body
    // it received.
    EXPECT_EQ(error_of("http").rfind("batch item HTTP 429: {\"error\":", 0), 0u) << error_of("http");
    EXPECT_EQ(
        error_of("errfile"),
        R"(batch item failed: {"code":"invalid_request","message":"The request could not be processed."})");
    EXPECT_EQ(error_of("errobj").rfind("batch item errored: {\"code\":\"invalid_request\"", 0), 0u);
    EXPECT_EQ(error_of("torn"),
              "batch item missing from the provider's results (the batch ended as 'completed')");
}

TEST_F(BatchProvidersTest, OpenAiEndingsWithoutOutput) {
    const std::vector<BatchItem> items = {item("a", "skeptic", "gpt-5.4-mini"),
                                          item("b", "sleuth", "gpt-5.4-mini")};
    // One ending of an OpenAI batch. A non-empty fatal text means the whole batch failed with that
    // text; otherwise ok holds the expected outcome for items a and b.
    struct Case {
        testsupport::OpenAiBatchScript script;
        std::function<OpenAiBatchItem(const std::string&, const json&)> decide;
        std::string fatal;     // "" when the batch gives results
        std::vector<bool> ok;  // per item a, b
    };
    auto b_not_answered = [](const std::string& id, const json&) {
        return id == "b" ? OpenAiBatchItem::of(OpenAiBatchItem::Kind::ERROR_FILE) : OpenAiBatchItem{};
    };
    // Each case submits a fresh batch, so handles differ and the failure messages name them.
    const Case cases[] = {
        // Expired with nothing answered: no output file, so nothing will ever arrive.
        {{.in_progress_polls = 0, .final_status = "expired"},
         [](const std::string&, const json&) {
             return OpenAiBatchItem::of(OpenAiBatchItem::Kind::ERROR_FILE);
         },
         "finished as 'expired' with no output",
         {}},
        // Expired with an output file: its answered item comes back, the other failed.
        {{.in_progress_polls = 0, .final_status = "expired"}, b_not_answered, "", {true, false}},
        // Completed without any file: every request counts as failed (no endless resubmission).
        {{.in_progress_polls = 0, .output_file = false, .error_file = false}, {}, "", {false, false}},
        // Only the error file withheld: the answered item still comes back.
        {{.in_progress_polls = 0, .error_file = false}, b_not_answered, "", {true, false}},
        // An output file that cannot be downloaded yields no lines, so its items failed.
        {{.in_progress_polls = 0, .download_failures = {500}}, {}, "", {false, false}},
        {{.in_progress_polls = 0, .final_status = "failed"}, {}, "finished as 'failed' with no output", {}},
    };
    for (const auto& c : cases) {
        openai_.set_batch_script(c.script);
        openai_.batch_items(c.decide);
        const std::string handle = provider_batch::submit_batch(items);
        const BatchStatus s = provider_batch::poll_batch(handle, items);
        ASSERT_TRUE(s.ended) << handle;
        // A fatal ending carries the error on the status, so no per-item results are checked.
        if (!c.fatal.empty()) {
            ASSERT_TRUE(s.fatal_error) << handle;
            // substr(7) removes the "openai:" prefix, leaving the provider's own batch id in the
            // message.
            EXPECT_EQ(*s.fatal_error, "OpenAI batch " + handle.substr(7) + " " + c.fatal);
            continue;
        }
        EXPECT_FALSE(s.fatal_error) << handle;
        ASSERT_EQ(s.results.size(), 2u) << handle;
        EXPECT_EQ(result_of(s, "a")->ok(), c.ok[0]) << handle;
        EXPECT_EQ(result_of(s, "b")->ok(), c.ok[1]) << handle;
    }
}

TEST_F(BatchProvidersTest, CancellationReturnsTheProvidersStatusAndEndsTheBatch) {
    claude_.set_batch_script({.in_progress_polls = 5});
    openai_.set_batch_script({.in_progress_polls = 5});
    const std::vector<BatchItem> claude_items = {item("a", "sleuth", "claude-opus-5")};
    const std::vector<BatchItem> gpt_items = {item("a", "skeptic", "gpt-5.6-terra")};
    const std::string claude_handle = provider_batch::submit_batch(claude_items);
    const std::string gpt_handle = provider_batch::submit_batch(gpt_items);
    // Each provider's own status text is returned as is, which is why the spellings differ.
    EXPECT_EQ(provider_batch::cancel_batch(claude_handle), "canceling");
    EXPECT_EQ(provider_batch::cancel_batch(gpt_handle), "cancelling");
    // substr(10) removes "anthropic:" and substr(7) removes "openai:", leaving the ids the fakes
    // recorded as cancelled.
    EXPECT_EQ(claude_.cancelled_batches(), std::vector<std::string>{claude_handle.substr(10)});
    EXPECT_EQ(openai_.cancelled_batches(), std::vector<std::string>{gpt_handle.substr(7)});

    const BatchStatus c = provider_batch::poll_batch(claude_handle, claude_items);
    ASSERT_TRUE(c.ended);
    // Although five in-progress polls were scripted, the cancelled batch has ended by the next
    // poll, and its item reports the cancellation.
    EXPECT_EQ(c.results.at(0).error.value_or(""), "batch item canceled: canceled");
    const BatchStatus g = provider_batch::poll_batch(gpt_handle, gpt_items);
    ASSERT_TRUE(g.ended);
    EXPECT_EQ(g.raw_status, "cancelled");
    // The cancelled OpenAI batch ends with its raw status "cancelled", and its item is not ok.
    EXPECT_FALSE(g.results.at(0).ok());
}

}  // namespace
