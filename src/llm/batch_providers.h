// llm/batch_providers.h — internal to the batch layer: the Anthropic and OpenAI halves of submit,
// poll and cancel, and the parsing shared by both.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "llm/provider_batch.h"

namespace provider_batch::detail {

std::string anthropic_submit(const std::vector<BatchItem>& items);
BatchStatus anthropic_poll(const std::string& batch_id, const SubmittedRequests& requests);
std::string anthropic_cancel(const std::string& batch_id);

std::string openai_submit(const std::vector<BatchItem>& items);
BatchStatus openai_poll(const std::string& batch_id, const SubmittedRequests& requests);
std::string openai_cancel(const std::string& batch_id);

// Request timeouts: polls and cancels are small; submissions and result files may be large.
inline constexpr int SMALL_REQUEST_SECONDS = 60;
inline constexpr int LARGE_REQUEST_SECONDS = 300;

// A string member, or "".
std::string text_of(const core::Json& object, const char* key);
// An integer member, or 0.
long long int_of(const core::Json& object, const char* key);
// A JSON value as compact text, cut to `max_chars` characters.
std::string json_cut(const core::Json& value, std::size_t max_chars);

// The text of an answer turned into a result: empty -> `empty_error`, an error envelope -> error,
// otherwise the fence-stripped text. Returns false when the result became an error.
bool take_answer_text(BatchItemResult& result, const std::string& raw_text, const std::string& empty_error);

// The model that prices a result: the id submitted under the request id when known, else the
// model the provider reports.
std::string pricing_model(const SubmittedRequests& requests, const std::string& custom_id,
                          const std::string& reported);

// Fills in the stage and submitted model of each result from the request map, drops results whose
// request id is not in a non-empty map (logged), and adds an error result for every request id the
// provider did not answer: an ended batch with no word on a request has failed that request.
void match_results(BatchStatus& status, const SubmittedRequests& requests);

}  // namespace provider_batch::detail
