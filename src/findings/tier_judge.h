// findings/tier_judge.h — the tier judge panel (`tier_judge`): which AI option serves users best,
// by quality and by quality per dollar.
//
// Finished reports are scored blind by a panel of language-model judges, one from each provider
// family so that no family's own writing style is favoured. The judges see only the research
// content (hypotheses with task cards, the peer review, the synthesis) with every model, provider
// and option name scrubbed, and score it against a fixed rubric weighted towards correctness.
// Plain arithmetic then averages the scores per option, relates quality to cost, and names the best
// option and the best value. Objective counts taken from the raw report anchor the judges.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tier_judge {

struct RubricDimension {
    std::string_view key;
    std::string_view label;
    double weight;
    std::string_view definition;
};

// The eight dimensions in order; the weights sum to 1.0.
extern const std::array<RubricDimension, 8> RUBRIC;

// One Anthropic, one Google and one OpenAI model.
extern const std::vector<std::string> DEFAULT_JUDGE_PANEL;

// Each judged field is cut to this many characters after flattening.
inline constexpr std::size_t MAX_FIELD_CHARS = 14000;
inline constexpr double JUDGE_TEMPERATURE = 0.0;
inline constexpr int JUDGE_MAX_TOKENS = 4000;
inline constexpr std::size_t MAX_NOTES_CHARS = 400;

struct Metrics {
    long long task_count = 0;
    long long url_count = 0;
    long long deep_link_count = 0;
    double deep_link_ratio = 0.0;
    long long repository_named_count = 0;
    long long fallback_path_count = 0;
};
core::Json to_json(const Metrics& m);
Metrics metrics_from_json(const core::Json& j);

struct Verdict {
    bool ok = false;
    std::string model;
    std::map<std::string, double> scores;  // rubric key -> 1..5
    long long fabrication_count = 0;
    long long jurisdiction_error_count = 0;
    std::string notes;
    std::optional<std::string> error;
};
core::Json to_json(const Verdict& v);

// One run to judge, as the caller (the judging endpoint, the command line, the desktop) builds it.
struct RunToJudge {
    std::string run_id;
    std::string label;       // the AI option id
    std::string tier_label;  // its display name
    std::string content;     // extract_judgeable_content of the report
    Metrics metrics;
    std::optional<double> cost_usd;
    std::string focus_person;
};

// Makes one judge call: (prompt, model id, temperature, output token limit) -> the model's text.
// The default goes through the language-model gateway; the desktop sends it through the relay.
using JudgeCaller = std::function<std::string(const std::string& prompt, const std::string& model,
                                              double temperature, int max_tokens)>;
JudgeCaller gateway_caller();

struct Options {
    JudgeCaller caller;       // empty: gateway_caller()
    bool log_prompts = true;  // each prompt into the thread's prompt log as "tier_judge[{model}]"
    // Told about each run before it is judged (index from 0, count, the run); optional.
    std::function<void(std::size_t index, std::size_t count, const RunToJudge& run)> on_run;
};

// Replaces every mention of a model, provider or AI option by "[model]": the names in `hidden`
// (option ids and display names of the runs being compared; whole words, any case, longest
// first), then the model and provider words ("claude-...", "gemini-...", "gpt-5...", "openai-...",
// "multi-agents-...", "sonnet", "haiku", "opus", "anthropic"), whole words in any case, each with
// whatever hyphenated suffix it carries.
std::string blind(std::string_view text, const std::vector<std::string>& hidden = {});

// A report field as the judges read it: links as "{text} ({url})", other tags as blanks, blanks and
// tabs collapsed, at most two line breaks in a row, trimmed, cut to MAX_FIELD_CHARS.
std::string flatten_field(std::string_view html);

// The blind research content of a report (sleuth hypotheses, peer review, synthesis, each under its
// heading); the timeline and the context are left out, as they do not differ between options.
std::string extract_judgeable_content(const core::Json& report, const std::vector<std::string>& hidden = {});

Metrics extract_objective_metrics(const core::Json& report);

// The prompt for one report and one judge; metrics may be null.
std::string build_judge_prompt(std::string_view content, const Metrics* metrics);

// A judge's answer read as a verdict (ok false with the reason when nothing usable came back).
Verdict parse_verdict(const std::string& model, const std::string& text);

// Never throws: a failed call gives ok false with "call failed: ...".
Verdict judge_one(const std::string& content, const std::string& judge_model, const Metrics* metrics,
                  const Options& options = {});

// Every judge at once, one thread each; the means over the judges that answered usably:
// {dimension_means, weighted_total_5, weighted_total_100, avg_fabrication_count,
// avg_jurisdiction_error_count, judges_ok, judges_total, judge_verdicts}.
core::Json judge_panel(const std::string& content, const std::vector<std::string>& judge_models,
                       const Metrics* metrics, const Options& options = {});

// Sum of weight x mean over the dimensions present, divided by the sum of their weights (1..5);
// 0 when none is present.
double weighted_total(const std::map<std::string, double>& means);
// (total - 1) / 4 x 100, one decimal; 0.0 for a total of 0.
double to_100(double total_5);

// Judges every run (one after another) and ranks the options:
// {judge_panel, rubric, tier_summaries, ranked_by_value, verdict, per_case, unranked_tiers}.
// An option whose every run lost all its judges has no score at all: it is listed under
// unranked_tiers with the reason and left out of both rankings and the verdict.
core::Json compare_tiers(const std::vector<RunToJudge>& runs,
                         const std::vector<std::string>& judge_models = {}, const Options& options = {});

}  // namespace tier_judge
