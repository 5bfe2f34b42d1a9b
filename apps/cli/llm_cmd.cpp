// `quillon llm ask` and `quillon llm models` — let operators check their provider keys and base
// addresses: one model call with its tokens and cost, or a provider's model listing with our prices.
// Both go through the same gateway, keys and QUILLON_*_BASE_URL settings as the web service.
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "llm/gateway.h"
#include "llm/model_listing.h"
#include "llm/usage.h"

namespace {

// temperature and max_tokens stay unset when their flags are absent and are handed to the call
// unset.
struct AskOptions {
    std::string model;
    std::optional<double> temperature;
    std::optional<int> max_tokens;
    std::string prompt;
};

int run_ask(const AskOptions& o) {
    std::string prompt = o.prompt;
    // "-" reads all of standard input up to end of file, bytes unchanged, as the prompt.
    if (prompt == "-")
        prompt.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // A prompt of only whitespace counts as empty and gives status 2, the same as an unknown
    // provider, apart from the 1 of a failed call.
    if (core::utf8::trim(prompt).empty()) {
        std::cerr << "error: the prompt is empty\n";
        return 2;
    }
    // Clearing the usage record first makes the summary below cover only this one call.
    llm::reset_current_usage();
    llm::CallOptions call;
    call.model_name = o.model;
    call.temperature = o.temperature;
    call.max_tokens = o.max_tokens;
    try {
        // The answer goes to standard output and the token and cost lines to standard error, so
        // the answer can be piped on its own.
        const std::string answer = llm::call_llm(prompt, call);
        std::cout << answer << "\n";
    } catch (const std::exception& e) {
        // On failure no usage lines are printed; report_failure prints the error with its causes
        // and the status is 1.
        return cli::report_failure(e);
    }
    const auto summary = llm::get_usage_summary();
    for (const auto& m : summary.models) {
        std::cerr << fmt::format(
            "model: {}  prompt tokens: {}  completion tokens: {}  estimated cost: ${:.6f}\n", m.model,
            m.prompt_tokens, m.completion_tokens, m.estimated_cost_usd);
    }
    // When the provider reported no usage, a line naming the requested model still appears.
    if (summary.models.empty()) std::cerr << "model: " << o.model << "  (the provider reported no usage)\n";
    return 0;
}

int run_models(const std::string& provider, bool as_json) {
    // Providers are matched case-insensitively under two names each: "Claude" and "ANTHROPIC" both
    // list Anthropic's models.
    const std::string p = core::utf8::ascii_lower(provider);
    nlohmann::json list;
    try {
        if (p == "anthropic" || p == "claude") {
            list = llm::list_anthropic_models_data();
        } else if (p == "openai" || p == "gpt") {
            list = llm::list_openai_models_data();
        } else if (p == "gemini" || p == "google") {
            list = llm::list_gemini_models_data();
        } else {
            std::cerr << "error: unknown provider '" << provider << "' (use anthropic, openai or gemini)\n";
            return 2;
        }
    } catch (const std::exception& e) {
        return cli::report_failure(e);
    }
    // The JSON form is the whole listing as fetched, indented by two spaces; the table below reads
    // only some of its fields.
    if (as_json) {
        std::cout << list.dump(2) << "\n";
        return 0;
    }
    for (const auto& m : list) {
        std::string price = "no price in our table";
        // A missing pricing_known counts as false; the above-threshold rates are added only when
        // threshold_tokens is present.
        if (m.value("pricing_known", false)) {
            price = fmt::format("${} / ${} per million tokens", m["prompt_rate"].get<double>(),
                                m["completion_rate"].get<double>());
            if (m.contains("threshold_tokens")) {
                price += fmt::format(" (${} / ${} above {} prompt tokens)",
                                     m["prompt_rate_above_threshold"].get<double>(),
                                     m["completion_rate_above_threshold"].get<double>(),
                                     m["threshold_tokens"].get<long long>());
            }
        }
        // Id is padded to 40 characters and display name to 36; longer values push the next column
        // right rather than being cut.
        std::cout << fmt::format("{:<40} {:<36} {}\n", m["id"].get<std::string>(),
                                 m["display_name"].get<std::string>(), price);
    }
    std::cout << list.size() << (list.size() == 1 ? " model" : " models") << "\n";
    return 0;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group =
        app.add_subcommand("llm", "Talk to the language-model providers (check keys and base addresses).");
    group->require_subcommand(1);

    auto ask = std::make_shared<AskOptions>();
    auto* ask_cmd = group->add_subcommand(
        "ask", "Send one prompt and print the answer; tokens and estimated cost go to standard error.");
    ask_cmd
        ->add_option("--model", ask->model,
                     "Model id, e.g. claude-sonnet-5:thinking:medium or gpt-5.4-mini:none")
        ->required();
    // CLI11 rejects values outside these ranges during parsing, before run_ask is called.
    ask_cmd->add_option("--temperature", ask->temperature, "Sampling temperature")
        ->check(CLI::Range(0.0, 2.0));
    ask_cmd->add_option("--max-tokens", ask->max_tokens, "Output ceiling (Anthropic and OpenAI only)")
        ->check(CLI::Range(1, 1'000'000));
    ask_cmd->add_option("PROMPT", ask->prompt, "The prompt text, or - to read it from standard input")
        ->required();
    ask_cmd->callback([ask] { cli::exit_code() = run_ask(*ask); });

    // Provider and flag live in shared_ptrs so the callback's captures outlive this setup lambda
    // and read what CLI11 stored.
    auto provider = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    auto* models_cmd = group->add_subcommand("models", "List the models a provider offers, with our prices.");
    models_cmd->add_option("PROVIDER", *provider, "anthropic, openai or gemini")->required();
    models_cmd->add_flag("--json", *as_json, "Print the listing as JSON");
    models_cmd->callback([provider, as_json] { cli::exit_code() = run_models(*provider, *as_json); });
});

}  // namespace
