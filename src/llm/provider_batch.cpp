// The provider-neutral half of the batch layer: stages and tiers, request ids and handles, the
// checks every submission passes, the gateway hook and the shared result parsing.
#include "llm/provider_batch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "llm/batch_providers.h"
#include "llm/errors.h"
#include "llm/requests.h"
#include "llm/text.h"
#include "llm/usage.h"

namespace provider_batch {

// std::less<> lets count take a trimmed string_view directly. Membership is exact and
// case-sensitive.
const std::set<std::string, std::less<>> BATCHED_AGENTS{"sleuth", "skeptic", "synthesis", "contextualist"};
const std::set<std::string, std::less<>> BATCH_TIERS{"multi-agents-pro"};

namespace {

// Shared by batch_custom_id and is_legal_custom_id, so every generated id also passes the legality
// check.
constexpr std::size_t MAX_CUSTOM_ID = 64;

std::shared_ptr<spdlog::logger> log() {
    return core::logger("batch");
}

// Takes a code point rather than a byte, so any non-ASCII character is illegal. Every legal
// character is ASCII, so casting it back to char loses nothing.
bool legal_id_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every code point other than a legal id character becomes "_".
std::string sanitize_id_part(std::string_view part) {
    // Trims first and then maps per code point, so a multi-byte character yields one "_": "ab é"
    // becomes "ab__".
    std::string out;
    core::utf8::for_each(core::utf8::trim(part),
                         [&](char32_t c) { out += legal_id_char(c) ? static_cast<char>(c) : '_'; });
    return out;
}

// Sorting and removing repeats makes an error message list each id once, in a fixed order. An id
// given three times lands in the duplicates twice but is printed once.
std::string join_sorted(std::vector<std::string> values, std::string_view sep) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return core::utf8::join(values, sep);
}

// "['anthropic', 'openai']", the way the refusal lists the providers.
std::string quoted_list(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += core::utf8::quoted(values[i]);
    }
    return out + "]";
}

// The checks run in a fixed order and the first failure throws: no items, models without a batch
// provider, more than one provider, repeated custom ids, then ids that are not provider-legal.
// Passing all of them guarantees a non-empty list on a single provider, which submit_batch relies
// on.
void check_items(const std::vector<BatchItem>& items) {
    if (items.empty()) throw BatchSubmitError("submit_batch called with no items");
    std::vector<std::string> unsupported;
    std::set<std::string> providers;
    for (const auto& item : items) {
        const std::string provider = provider_for_model(item.model_name);
        if (provider == UNSUPPORTED) {
            unsupported.push_back(item.model_name);
        } else {
            providers.insert(provider);
        }
    }
    if (!unsupported.empty()) {
        throw BatchSubmitError("these models have no batch endpoint in this app: " +
                               join_sorted(unsupported, ", "));
    }
    if (providers.size() > 1) {
        throw BatchSubmitError("one batch cannot span providers; got " +
                               quoted_list({providers.begin(), providers.end()}));
    }
    std::set<std::string> seen;
    std::vector<std::string> duplicated;
    std::vector<std::string> illegal;
    for (const auto& item : items) {
        if (!seen.insert(item.custom_id).second) duplicated.push_back(item.custom_id);
    }
    if (!duplicated.empty()) {
        throw BatchSubmitError(
            "custom_id must be unique within a batch (results are matched by it, not by position); "
            "duplicated: " +
            join_sorted(duplicated, ", "));
    }
    // Illegal ids need no dedupe here, because the duplicate check above has already thrown if any
    // id repeats.
    for (const auto& item : items) {
        if (!is_legal_custom_id(item.custom_id)) illegal.push_back(item.custom_id);
    }
    if (!illegal.empty()) {
        throw BatchSubmitError(
            "these custom_ids are not provider-legal (must match ^[a-zA-Z0-9_-]{1,64}$): " +
            core::utf8::join(illegal, ", "));
    }
}

// The batch id of a handle, checked: it becomes part of a request path.
std::pair<std::string, std::string> checked_handle(const std::string& handle) {
    // split_handle already rejects a missing or empty part. This adds a character check on the id
    // alone, so an id holding a second colon or a "/" fails here.
    auto parts = split_handle(handle);
    const bool legal = std::all_of(parts.second.begin(), parts.second.end(),
                                   [](char c) { return legal_id_char(static_cast<unsigned char>(c)); });
    if (!legal) throw std::invalid_argument("not a batch handle: " + core::utf8::quoted(handle));
    return parts;
}

}  // namespace

std::string checkpoint_id_for(std::string_view stage) {
    const std::string name = core::utf8::trimmed(stage);
    // The name is trimmed before the comparison, so " skeptic " also maps to the batch checkpoint
    // and " sleuth " becomes "sleuth".
    return name == "skeptic" ? std::string(SKEPTIC_BATCH_CHECKPOINT) : name;
}

bool tier_uses_batch(std::string_view tier) {
    return BATCH_TIERS.count(core::utf8::trim(tier)) > 0;
}

bool agent_is_batched(std::string_view stage,
                      const std::optional<std::set<std::string, std::less<>>>& batched) {
    const std::string_view name = core::utf8::trim(stage);
    if (name.empty()) return false;
    // A caller-given set replaces the default list entirely. Jury stages, named by their prefix,
    // are batched whichever set is used.
    const auto& set = batched ? *batched : BATCHED_AGENTS;
    return set.count(name) > 0 || name.starts_with(JURY_AGENT_PREFIX);
}

std::string provider_for_model(std::string_view model_id) {
    // The id is cut at the first colon before trimming. "claude-x:thinking" gives anthropic, and
    // any id starting with neither "gpt-" nor "o1", such as "o3-mini", counts as unsupported.
    std::string_view id = model_id.substr(0, model_id.find(':'));
    id = core::utf8::trim(id);
    if (id.starts_with("claude-")) return ANTHROPIC;
    if (id.starts_with("gpt-") || id.starts_with("o1")) return OPENAI;
    return UNSUPPORTED;
}

std::string submitted_model_id(const std::string& model_name) {
    const std::string provider = provider_for_model(model_name);
    // Builds a live request with an empty prompt only to read the model id it would send, so a
    // queued call names the same model as an inline one. Unsupported ids pass through unchanged.
    if (provider == ANTHROPIC) return llm::build_claude_request("", model_name).model;
    if (provider == OPENAI) return llm::build_openai_request("", model_name).model;
    return model_name;
}

std::string batch_custom_id(std::string_view job_id, std::string_view stage) {
    const std::string job = sanitize_id_part(job_id);
    // Traced: job "job 42" with stage "skeptic" gives "job_42_skeptic". A sanitized job of 63 or
    // more characters leaves no room for "_" and a stage, so only the job, cut to 64, is returned.
    // Every result has 1 to 64 legal characters.
    if (job.size() + 1 >= MAX_CUSTOM_ID) return job.substr(0, MAX_CUSTOM_ID);
    std::string out = job + "_" + sanitize_id_part(stage);
    if (out.size() > MAX_CUSTOM_ID) out.resize(MAX_CUSTOM_ID);
    return out;
}

bool is_legal_custom_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_CUSTOM_ID && std::all_of(id.begin(), id.end(), [](char c) {
        return legal_id_char(static_cast<unsigned char>(c));
    });
}

std::pair<std::string, std::string> split_handle(const std::string& handle) {
    // Splits at the first colon, so any further colons stay in the id; both parts are trimmed, so
    // "anthropic: msgbatch_1 " gives ("anthropic", "msgbatch_1").
    const auto colon = handle.find(':');
    if (colon != std::string::npos) {
        std::string provider = core::utf8::trimmed(std::string_view(handle).substr(0, colon));
        std::string id = core::utf8::trimmed(std::string_view(handle).substr(colon + 1));
        if (!provider.empty() && !id.empty()) return {std::move(provider), std::move(id)};
    }
    throw std::invalid_argument("not a batch handle: " + core::utf8::quoted(handle));
}

std::string submit_batch(const std::vector<BatchItem>& items) {
    check_items(items);
    // check_items has guaranteed a non-empty list on one provider, so the first item's model
    // decides the endpoint. The returned "provider:id" is the form split_handle parses back.
    const std::string provider = provider_for_model(items.front().model_name);
    const std::string id =
        provider == ANTHROPIC ? detail::anthropic_submit(items) : detail::openai_submit(items);
    return provider + ":" + id;
}

BatchStatus poll_batch(const std::string& handle, const SubmittedRequests& requests) {
    const auto [provider, id] = checked_handle(handle);
    BatchStatus status;
    if (provider == ANTHROPIC) {
        status = detail::anthropic_poll(id, requests);
    } else if (provider == OPENAI) {
        status = detail::openai_poll(id, requests);
    } else {
        throw std::invalid_argument("unknown batch provider in handle: " + core::utf8::quoted(handle));
    }
    status.handle = handle;
    status.provider = provider;
    // Results are matched to requests only once the batch has ended.
    if (status.ended) detail::match_results(status, requests);
    return status;
}

BatchStatus poll_batch(const std::string& handle, const std::vector<BatchItem>& items) {
    SubmittedRequests requests;
    for (const auto& item : items)
        requests[item.custom_id] = {item.agent, submitted_model_id(item.model_name)};
    return poll_batch(handle, requests);
}

BatchStatus poll_batch(const std::string& handle, const std::map<std::string, std::string>& stages) {
    SubmittedRequests requests;
    for (const auto& [id, stage] : stages) requests[id] = {stage, ""};
    return poll_batch(handle, requests);
}

std::string cancel_batch(const std::string& handle) {
    const auto [provider, id] = checked_handle(handle);
    if (provider == ANTHROPIC) return detail::anthropic_cancel(id);
    if (provider == OPENAI) return detail::openai_cancel(id);
    throw std::invalid_argument("unknown batch provider in handle: " + core::utf8::quoted(handle));
}

llm::BatchGateway make_batch_gateway(std::string job_id, RecordSubmission record,
                                     std::optional<std::set<std::string, std::less<>>> agents,
                                     AlreadyPending already_pending, BeforeSubmit before_submit) {
    // Everything is captured by move and the hook keeps no state between calls; any memory of
    // submissions lives behind record and already_pending.
    return [job_id = std::move(job_id), record = std::move(record), agents = std::move(agents),
            already_pending = std::move(already_pending),
            before_submit = std::move(before_submit)](const llm::BatchCall& call) {
        const std::string stage = core::utf8::trimmed(call.agent);
        // The order of steps matters. Unbatched stages leave first. A stage already pending
        // suspends again before its model is looked at, with an empty handle since no new batch
        // exists. An unsupported model then runs inline. Only after that are cancellation and
        // before_submit consulted, so a cancelled or refused job sends nothing paid.
        if (!agent_is_batched(stage, agents)) return;
        if (already_pending && already_pending(job_id, stage)) {
            log()->info("[batch] {} of job {} already has a batch in flight; suspending again.", stage,
                        job_id);
            throw llm::BatchPending("", stage);
        }
        const std::string provider = provider_for_model(call.model_name);
        if (provider == UNSUPPORTED) {
            log()->info("[batch] {} runs inline: {} has no batch endpoint.", stage, call.model_name);
            return;
        }
        // A cancelled job must not start another paid batch.
        llm::check_cancelled();
        if (before_submit) before_submit(job_id, stage);

        BatchItem item{batch_custom_id(job_id, stage),
                       stage,
                       call.prompt,
                       call.model_name,
                       call.temperature,
                       call.cacheable_prefix,
                       call.max_tokens,
                       call.prefix_cache_reusable};
        const std::string handle = submit_batch({item});
        // Maps the one request id both to its stage and to the model id sent, which is what
        // poll_batch needs to rebuild SubmittedRequests later.
        SubmissionRecord submission{job_id,
                                    handle,
                                    provider,
                                    {stage},
                                    {{item.custom_id, stage}},
                                    {{item.custom_id, submitted_model_id(call.model_name)}}};
        try {
            record(submission);
        } catch (...) {
            // Nobody would ever collect this batch: stop it costing money, then fail.
            try {
                // A failed cancel is only logged, so the rethrow below reports the recording
                // failure rather than the cancel's.
                cancel_batch(handle);
            } catch (const std::exception& e) {
                log()->warn("[batch] could not cancel unrecorded batch {}: {}", handle, e.what());
            }
            throw;
        }
        // A recorded submission never returns normally; this exception tells the caller the stage
        // is suspended under this handle.
        throw llm::BatchPending(handle, stage);
    };
}

void record_batch_result_usage(const BatchItemResult& result) {
    // Prices through priced_model, so the submitted model id wins over the one the provider
    // reports.
    llm::record_token_usage(result.priced_model(), result.prompt_tokens, result.completion_tokens,
                            result.cost_usd, result.latency_ms);
}

namespace detail {

std::string text_of(const core::Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long int_of(const core::Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    // Floating values are truncated toward zero, so 12.9 reads as 12; missing and non-numeric
    // values read as 0.
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

std::string json_cut(const core::Json& value, std::size_t max_chars) {
    return core::utf8::cut(core::compact_json(value), max_chars);
}

std::string pricing_model(const SubmittedRequests& requests, const std::string& custom_id,
                          const std::string& reported) {
    auto it = requests.find(custom_id);
    // An empty recorded model, as the stage-only poll_batch leaves it, falls back to the model the
    // provider reports.
    return it != requests.end() && !it->second.model.empty() ? it->second.model : reported;
}

// Returns whether text was taken. Blank text sets the caller's error, and an error envelope sets
// an error quoting its first 200 characters. Otherwise the trimmed text, with code fences
// stripped, becomes the answer.
bool take_answer_text(BatchItemResult& result, const std::string& raw_text, const std::string& empty_error) {
    const std::string text = core::utf8::trimmed(raw_text);
    if (text.empty()) {
        result.error = empty_error;
        return false;
    }
    if (llm::is_error_envelope(text)) {
        result.error = "batch item returned a busy/error envelope: " + core::utf8::cut(text, 200);
        return false;
    }
    result.text = llm::strip_code_fences(text);
    return true;
}

// An empty request map leaves the results untouched. Otherwise answers for unknown ids are dropped
// with a warning and a repeated id keeps its first answer. Each request without an answer gets a
// failed result naming the raw status, so every request ends with one result. For example,
// requests {a, b} with answers [a, a, x] give [first a, missing b].
void match_results(BatchStatus& status, const SubmittedRequests& requests) {
    if (requests.empty()) return;
    std::vector<BatchItemResult> kept;
    std::set<std::string> answered;
    for (auto& r : status.results) {
        auto it = requests.find(r.custom_id);
        if (it == requests.end()) {
            log()->warn("[batch] {} returned a result for unknown request id {}; skipped.", status.handle,
                        r.custom_id);
            continue;
        }
        if (!answered.insert(r.custom_id).second) continue;  // a second answer for one request
        r.agent = it->second.agent;
        r.submitted_model = it->second.model;
        kept.push_back(std::move(r));
    }
    for (const auto& [id, request] : requests) {
        if (answered.count(id)) continue;
        BatchItemResult missing;
        missing.custom_id = id;
        missing.agent = request.agent;
        missing.submitted_model = request.model;
        missing.error = "batch item missing from the provider's results (the batch ended as " +
                        core::utf8::quoted(status.raw_status) + ")";
        kept.push_back(std::move(missing));
    }
    status.results = std::move(kept);
}

}  // namespace detail

}  // namespace provider_batch
