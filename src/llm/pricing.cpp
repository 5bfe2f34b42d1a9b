/*
 * Holds a read-only price table keyed by exact model id and turns it into per-call dollar costs, a
 * flat input rate and a JSON summary. Each entry is either a flat pair of rates or a prompt-size
 * tier. Every reader looks the id up through find_model_price and falls back to the default rates
 * when the id is absent or a rate is unset.
 */
#include "llm/pricing.h"

#include <nlohmann/json.hpp>

namespace llm {

namespace {

// Only the two plain rates are set; the threshold and tier rates stay empty, which is what makes
// the readers below treat the entry as flat.
ModelPrice flat(double prompt_rate, double completion_rate) {
    return ModelPrice{prompt_rate, completion_rate, {}, {}, {}, {}, {}};
}

// Fills the fields in the struct's declaration order: threshold, then prompt below and above, then
// completion below and above. The plain rates stay empty, so flat_input_rate gives these models
// the default rate.
ModelPrice tiered(long long threshold, double prompt_below, double prompt_above, double completion_below,
                  double completion_above) {
    return ModelPrice{{}, {}, threshold, prompt_below, prompt_above, completion_below, completion_above};
}

}  // namespace

// The comparator std::less<> lets find take a string_view without building a std::string. Keys
// match exactly, so an id with a ":" suffix or any other spelling misses and is priced at the
// defaults. Rates are dollars per million tokens.
const std::map<std::string, ModelPrice, std::less<>> MODEL_PRICING{
    {"claude-opus-5", flat(5, 25)},
    {"claude-opus-4-8", flat(5, 25)},
    {"claude-opus-4-7", flat(5, 25)},
    {"claude-opus-4-6", flat(5, 25)},
    {"claude-opus-4-5", flat(5, 25)},
    {"claude-opus-4-1", flat(15, 75)},
    {"claude-opus-4", flat(15, 75)},
    {"claude-sonnet-4-7", flat(3, 15)},
    {"claude-sonnet-5", flat(3, 15)},
    {"claude-sonnet-4-6", flat(3, 15)},
    {"claude-sonnet-4-5", flat(3, 15)},
    {"claude-sonnet-4-5-20250929", flat(3, 15)},
    {"claude-sonnet-4", flat(3, 15)},
    {"claude-3-7-sonnet-20250219", flat(3, 15)},
    {"claude-3-7-sonnet-latest", flat(3, 15)},
    {"claude-3-5-sonnet-20241022", flat(3, 15)},
    {"claude-3-5-sonnet-20240620", flat(3, 15)},
    {"claude-3-5-sonnet-latest", flat(3, 15)},
    {"claude-3-sonnet-20240229", flat(3, 15)},
    {"claude-haiku-4-5", flat(1, 5)},
    {"claude-haiku-4-5-20251001", flat(1, 5)},
    {"claude-haiku-3-5", flat(0.8, 4)},
    {"claude-3-5-haiku-20241022", flat(0.8, 4)},
    {"claude-3-5-haiku-latest", flat(0.8, 4)},
    {"claude-3-haiku-20240307", flat(0.25, 1.25)},
    {"gpt-5", flat(0.625, 5)},
    {"gpt-5.1", flat(0.625, 5)},
    {"gpt-5.1-chat", flat(0.625, 5)},
    {"gpt-5-mini", flat(0.25, 2)},
    {"gpt-5.1-codex-mini", flat(0.25, 2)},
    {"gpt-5-nano", flat(0.05, 0.4)},
    {"gpt-5-chat", flat(1.25, 10)},
    {"gpt-5-codex", flat(1.25, 10)},
    {"gpt-5.1-codex", flat(1.25, 10)},
    {"gpt-5.1-codex-max", flat(1.25, 10)},
    {"gpt-5-pro", flat(15, 120)},
    {"gpt-5.2", flat(1.75, 14)},
    {"gpt-5.2-codex", flat(1.75, 14)},
    {"gpt-5.3-chat", flat(1.75, 14)},
    {"gpt-5.3-codex", flat(1.75, 14)},
    {"gpt-5.2-chat", flat(0.875, 7)},
    {"gpt-5.2-pro", flat(10.5, 84)},
    {"gpt-5.6-sol", flat(5, 30)},
    {"gpt-5.5-pro", flat(5, 30)},
    {"gpt-5.6-terra", flat(2, 12)},
    {"gpt-5.6-luna", flat(0.2, 1.2)},
    {"gpt-5.4", flat(2.5, 15)},
    {"gpt-5.4-mini", flat(0.75, 4.5)},
    {"gpt-5.4-nano", flat(0.2, 1.25)},
    {"gpt-5.4-pro", flat(30, 180)},
    {"gpt-4.1", flat(2, 8)},
    {"o3", flat(2, 8)},
    {"o4-mini-deep-research", flat(2, 8)},
    {"gpt-4.1-mini", flat(0.2, 0.8)},
    {"gpt-4.1-nano", flat(0.05, 0.2)},
    {"gpt-4o", flat(2.5, 10)},
    {"gpt-4o-mini", flat(0.15, 0.6)},
    {"chatgpt-4o-latest", flat(5, 15)},
    {"gpt-4-turbo", flat(10, 30)},
    {"gpt-4", flat(30, 60)},
    {"gpt-4.5-0227", flat(75, 150)},
    {"gpt-3.5-turbo", flat(0.5, 1)},
    {"gpt-3.5-turbo-16k", flat(3, 4)},
    {"gpt-3.5-turbo-instruct", flat(1.5, 2)},
    {"o1", flat(15, 60)},
    {"o1-mini", flat(0.55, 2.2)},
    {"o1-pro", flat(150, 600)},
    {"o3-mini", flat(1.1, 4.4)},
    {"o3-mini-high", flat(1.1, 4.4)},
    {"o4-mini", flat(1.1, 4.4)},
    {"o4-mini-high", flat(1.1, 4.4)},
    {"o3-pro", flat(20, 80)},
    {"o3-deep-research", flat(10, 40)},
    {"codex-mini", flat(1.5, 6)},
    {"gpt-oss-20b", flat(0.03, 0.14)},
    {"gpt-oss-120b", flat(0.039, 0.1)},
    {"gemini-3.6-flash", flat(1.5, 7.5)},
    {"gemini-3.5-flash", flat(1.5, 9)},
    {"gemini-3.1-flash-lite", flat(0.25, 1.5)},
    {"gemini-3.1-flash-lite-preview", flat(0.25, 1.5)},
    {"gemini-3-flash-preview", flat(0.5, 3)},
    {"gemini-2.5-flash", flat(0.3, 2.5)},
    {"gemini-2.5-flash-lite", flat(0.1, 0.4)},
    {"gemini-2.0-flash", flat(0.1, 0.4)},
    {"gemini-2.0-flash-lite", flat(0.075, 0.3)},
    {"gemini-3.1-pro-preview", tiered(200000, 2, 4, 12, 18)},
    {"gemini-2.5-pro", tiered(200000, 1.25, 2.5, 10, 15)},
    {"gemini-1.5-flash", tiered(128000, 0.075, 0.15, 0.3, 0.6)},
    {"gemini-1.5-pro", tiered(200000, 1.25, 2.5, 5, 10)},
};

// Returns nullptr on a miss. The pointer refers into the const static map, so it stays valid for
// the life of the program.
const ModelPrice* find_model_price(std::string_view model) {
    auto it = MODEL_PRICING.find(model);
    return it == MODEL_PRICING.end() ? nullptr : &it->second;
}

// The tier is chosen by prompt size alone, with a strict comparison. For tiered(200000, 1.25, 2.5,
// 10, 15), a 200000-token prompt stays on 1.25 and 10. A 300000-token prompt with 1000 completion
// tokens switches both rates: 0.3 × 2.5 + 0.001 × 15 = 0.765 dollars.
double estimate_call_cost(std::string_view model, long long prompt_tokens, long long completion_tokens) {
    const ModelPrice* found = find_model_price(model);
    const ModelPrice& price = found ? *found : DEFAULT_PRICING;
    const bool above = price.threshold_tokens && prompt_tokens > *price.threshold_tokens;
    const auto& prompt_tiered = above ? price.prompt_rate_above_threshold : price.prompt_rate_below_threshold;
    const auto& completion_tiered =
        above ? price.completion_rate_above_threshold : price.completion_rate_below_threshold;
    // On a flat entry the tier optionals are empty, so the plain rate is used; on a tiered entry
    // the tier rate wins. Unknown models arrive as DEFAULT_PRICING, so 1,000,000 prompt tokens
    // cost 0.075.
    const double prompt_rate = prompt_tiered.value_or(price.prompt_rate.value_or(DEFAULT_PROMPT_RATE));
    const double completion_rate =
        completion_tiered.value_or(price.completion_rate.value_or(DEFAULT_COMPLETION_RATE));
    return static_cast<double>(prompt_tokens) / 1'000'000.0 * prompt_rate +
           static_cast<double>(completion_tokens) / 1'000'000.0 * completion_rate;
}

// Tiered entries have no plain prompt_rate, so they get the default rate rather than either of
// their tier rates.
double flat_input_rate(std::string_view model) {
    const ModelPrice* found = find_model_price(model);
    return found && found->prompt_rate ? *found->prompt_rate : DEFAULT_PROMPT_RATE;
}

// The branch follows the presence of a threshold. A tiered model reports its lower rates under the
// plain keys and adds the upper ones, while an unknown id yields only the flag and no rates.
core::Json pricing_summary(std::string_view model) {
    const ModelPrice* price = find_model_price(model);
    if (!price) return core::Json{{"pricing_known", false}};
    core::Json out{{"pricing_known", true}};
    if (price->threshold_tokens) {
        out["prompt_rate"] = price->prompt_rate_below_threshold.value_or(DEFAULT_PROMPT_RATE);
        out["completion_rate"] = price->completion_rate_below_threshold.value_or(DEFAULT_COMPLETION_RATE);
        out["threshold_tokens"] = *price->threshold_tokens;
        out["prompt_rate_above_threshold"] = price->prompt_rate_above_threshold.value_or(DEFAULT_PROMPT_RATE);
        out["completion_rate_above_threshold"] =
            price->completion_rate_above_threshold.value_or(DEFAULT_COMPLETION_RATE);
    } else {
        out["prompt_rate"] = price->prompt_rate.value_or(DEFAULT_PROMPT_RATE);
        out["completion_rate"] = price->completion_rate.value_or(DEFAULT_COMPLETION_RATE);
    }
    return out;
}

}  // namespace llm
