// llm/provider_batch.h — the providers' batch queues: half price, answered within 24 hours.
//
// The queued tier hands its costliest stages to the Anthropic Message Batches API or to the OpenAI
// Files and Batch APIs instead of calling the model. This layer builds each request with the very
// builders of the live calls (llm/requests.h), so a queued stage asks exactly what an inline one
// would; submits, polls, reads results (errors are per item) and cancels; prices each answer at half
// the live cost; and builds the gateway hook that call_llm consults before every call of a job.
// It keeps no state: the gateway is handed callbacks that remember each submission.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/hooks.h"

namespace provider_batch {

// Applied to the whole cost of a batched call.
inline constexpr double BATCH_DISCOUNT = 0.5;
// Every auditor jury member's stage name begins with this.
inline constexpr std::string_view JURY_AGENT_PREFIX = "auditor_jury_";
// The stages queued at the providers (besides the jury members); all others run inline.
extern const std::set<std::string, std::less<>> BATCHED_AGENTS;
// The AI options that queue their stages.
extern const std::set<std::string, std::less<>> BATCH_TIERS;

inline constexpr const char* ANTHROPIC = "anthropic";
inline constexpr const char* OPENAI = "openai";
inline constexpr const char* UNSUPPORTED = "unsupported";

// A queued peer review is filed under this checkpoint, not under "skeptic": it still has to go
// through the check for an all-weak review (and its refinement pass) that a live review gets, and
// becomes the "skeptic" checkpoint only after that.
inline constexpr const char* SKEPTIC_BATCH_CHECKPOINT = "skeptic_batch";
// The checkpoint a stage's batch answer is saved under.
std::string checkpoint_id_for(std::string_view stage);

// One queued call: exactly the arguments of a gateway call, with its request id.
struct BatchItem {
    std::string custom_id;
    std::string agent;
    std::string prompt;
    std::string model_name;
    std::optional<double> temperature;
    std::optional<std::string> cacheable_prefix;
    std::optional<int> max_tokens;
    bool prefix_cache_reusable = true;
};

// The answer (or failure) of one queued call.
struct BatchItemResult {
    std::string custom_id;
    std::string agent;
    std::string model;            // as the provider reports it; empty for failed items
    std::string submitted_model;  // the model id sent, when the caller knew it; prices the answer
    std::optional<std::string> text;
    std::optional<std::string> error;
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    double cost_usd = 0.0;
    long long latency_ms = 0;
    bool ok() const { return !error && text && !text->empty(); }
    // The submitted model when known, else the reported one.
    const std::string& priced_model() const { return submitted_model.empty() ? model : submitted_model; }
};

struct BatchStatus {
    std::string handle;
    std::string provider;
    bool ended = false;  // false: still queued, ask again later
    std::string raw_status;
    std::map<std::string, long long> counts;
    std::vector<BatchItemResult> results;  // filled when ended
    std::optional<std::string> fatal_error;
};

// The submission failed outright; nothing was queued.
class BatchSubmitError : public std::runtime_error {
  public:
    explicit BatchSubmitError(const std::string& message) : std::runtime_error(message) {}
};

// What a poll knows of each submitted request: its stage and the model id sent ("" unknown).
struct SubmittedRequest {
    std::string agent;
    std::string model;
};
// Request id -> what was submitted under it.
using SubmittedRequests = std::map<std::string, SubmittedRequest>;

bool tier_uses_batch(std::string_view tier);
// True for a trimmed stage name in `batched` (default BATCHED_AGENTS) or beginning "auditor_jury_".
bool agent_is_batched(std::string_view stage,
                      const std::optional<std::set<std::string, std::less<>>>& batched = std::nullopt);
// "anthropic" for "claude-...", "openai" for "gpt-..." and "o1...", otherwise "unsupported" (judged
// on the id up to its first colon, trimmed).
std::string provider_for_model(std::string_view model_id);
// The model id a request for this model is sent with (the gateway's suffixes removed).
std::string submitted_model_id(const std::string& model_name);

// "<job>_<stage>" with every character but ASCII letters, digits, "_" and "-" made "_", at most 64
// characters (the job part alone, cut to 64, when it leaves no room for the stage).
std::string batch_custom_id(std::string_view job_id, std::string_view stage);
// ^[a-zA-Z0-9_-]{1,64}$
bool is_legal_custom_id(std::string_view id);
// ("anthropic", "msgbatch_...") from "anthropic:msgbatch_..."; std::invalid_argument
// "not a batch handle: '...'" without both parts.
std::pair<std::string, std::string> split_handle(const std::string& handle);

// Submits the items as one batch and returns its handle; BatchSubmitError when refused.
std::string submit_batch(const std::vector<BatchItem>& items);

// The batch's status, with its results once it has ended. The second argument only names the
// stages (and the models that price the answers); without it `agent` stays empty. Provider
// failures propagate (the caller asks again later); an unknown provider in the handle fails with
// "unknown batch provider in handle: '...'".
BatchStatus poll_batch(const std::string& handle, const SubmittedRequests& requests = {});
BatchStatus poll_batch(const std::string& handle, const std::vector<BatchItem>& items);
BatchStatus poll_batch(const std::string& handle, const std::map<std::string, std::string>& stages);

// Asks the provider to cancel; returns its status after the request.
std::string cancel_batch(const std::string& handle);

// One submission as the gateway hands it to be remembered.
struct SubmissionRecord {
    std::string job_id;
    std::string handle;
    std::string provider;
    std::vector<std::string> agents;
    std::map<std::string, std::string> custom_ids;  // request id -> stage
    std::map<std::string, std::string> models;      // request id -> model id sent
};
using RecordSubmission = std::function<void(const SubmissionRecord& submission)>;
// Whether the job's stage already has a submission waiting at the provider.
using AlreadyPending = std::function<bool(const std::string& job_id, const std::string& stage)>;
// Called just before a new submission; may throw to refuse it (a cap on resubmissions).
using BeforeSubmit = std::function<void(const std::string& job_id, const std::string& stage)>;

// The gateway for one job. For a batched stage on an Anthropic or OpenAI model it submits the call
// as a batch of one, has it recorded, and raises llm::BatchPending(handle, stage); a stage already
// pending raises the suspension again without submitting. Other stages return and run inline. A
// job whose cancellation was asked submits nothing (core::CancellationError). When recording fails
// the batch is cancelled at the provider and the failure propagates.
llm::BatchGateway make_batch_gateway(std::string job_id, RecordSubmission record,
                                     std::optional<std::set<std::string, std::less<>>> agents,
                                     AlreadyPending already_pending, BeforeSubmit before_submit = {});

// Records a result as one call in the current thread's usage accounting (model, tokens, cost,
// latency). Only right on the thread that owns the run, inside the stage's agent-run tracker.
void record_batch_result_usage(const BatchItemResult& result);

}  // namespace provider_batch
