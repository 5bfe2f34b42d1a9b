// llm/pricing.h — the per-model price table (US dollars per million tokens) and call costs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace llm {

// Flat-priced models set prompt_rate and completion_rate; models priced by prompt size set the
// threshold and the four rates around it (both rates switch when the prompt exceeds the threshold).
struct ModelPrice {
    std::optional<double> prompt_rate;
    std::optional<double> completion_rate;
    std::optional<long long> threshold_tokens;
    std::optional<double> prompt_rate_below_threshold;
    std::optional<double> prompt_rate_above_threshold;
    std::optional<double> completion_rate_below_threshold;
    std::optional<double> completion_rate_above_threshold;
};

// Exact model ids, without the gateway's ":" suffixes.
extern const std::map<std::string, ModelPrice, std::less<>> MODEL_PRICING;

// Used for any id missing from the table.
inline constexpr double DEFAULT_PROMPT_RATE = 0.075;
inline constexpr double DEFAULT_COMPLETION_RATE = 0.3;
inline const ModelPrice DEFAULT_PRICING{DEFAULT_PROMPT_RATE, DEFAULT_COMPLETION_RATE, {}, {}, {}, {}, {}};

// The table entry of a model, or nullptr.
const ModelPrice* find_model_price(std::string_view model);

// Dollars for one call: prompt_tokens / 1e6 x input rate + completion_tokens / 1e6 x output rate,
// with the upper rates when the prompt exceeds the model's threshold.
double estimate_call_cost(std::string_view model, long long prompt_tokens, long long completion_tokens);

// The model's flat input rate, or the default input rate (threshold-priced and unknown models);
// the base of the providers' cache surcharges and discounts.
double flat_input_rate(std::string_view model);

// {"pricing_known": false} for unknown ids; else {"pricing_known": true, "prompt_rate",
// "completion_rate"} plus, for threshold-priced models, "threshold_tokens",
// "prompt_rate_above_threshold" and "completion_rate_above_threshold" (the plain rates then being
// the lower ones).
core::Json pricing_summary(std::string_view model);

}  // namespace llm
