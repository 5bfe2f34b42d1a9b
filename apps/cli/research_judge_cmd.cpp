// `quillon research compare --review A --review B [--json]` — which archives, repositories and
// manuscript citations two reviews share (no model is called).
// `quillon research judge --report FILE... [--judge MODEL]... [--json]` — the tier judge panel on
// reports written by `quillon research run`: every report scored blind by the judges, the options
// ranked by quality and by quality per dollar.
//
// A review is an HTML file, a report.json written by `quillon research run`, or a saved report
// record as the service keeps it ({"report", "selected_model", ...}). A report's AI option is the
// record's `selected_model`, else the name of the folder holding the file (research run --out
// DIR); its cost comes from costs.json beside it when there is one.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/model_profiles.h"
#include "cli/commands.h"
#include "cli/research_input.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "findings/corroboration.h"
#include "findings/tier_judge.h"
#include "store/reports.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reports beyond this are not research reports (the service keeps far smaller ones).
constexpr std::uintmax_t MAX_REPORT_BYTES = 64ull * 1024 * 1024;

// One loaded input: label is the AI option name (the record's selected_model, else the folder
// name), report is the research JSON, cost_usd is set only when a costs.json beside the file has a
// numeric estimated_cost_usd, and focus_person comes from the record or is extracted from the
// report.
struct LoadedReport {
    std::string label;
    json report;  // a ResearchResponse as JSON
    std::optional<double> cost_usd;
    std::string focus_person;
};

// Returns an empty string both when the key is missing and when its value is not a string, so
// {"selected_model": 3} reads the same as no selected_model at all.
std::string text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The path is made absolute first, so a bare "report.json" run from a folder named "opus" still
// gets "opus"; when the parent has no name (a file directly under "/"), the file name is used
// instead.
std::string folder_label(const fs::path& file) {
    const std::string name = fs::absolute(file).parent_path().filename().string();
    return name.empty() ? file.filename().string() : name;
}

// Throws std::runtime_error with the message users see.
LoadedReport load_report(const std::string& path, bool html_allowed) {
    // The size is checked before reading, so an oversized file is refused without loading it, and
    // a missing file fails here with the filesystem's message.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("cannot read " + path + ": " + ec.message());
    if (size > MAX_REPORT_BYTES) throw std::runtime_error(path + " is too large to be a report");
    const std::string text = core::read_file(path);
    LoadedReport out;
    // Parsing without exceptions yields a discarded value on bad input, so HTML, plain text and
    // also JSON arrays or strings all fall into the non-object branch below.
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) {
        // run_judge passes false and run_compare passes true, so only compare accepts HTML
        // reviews.
        if (!html_allowed)
            throw std::runtime_error(path + " is not a report.json (a JSON object) written by research run");
        out.label = fs::path(path).filename().string();
        // The whole text is wrapped as a skeptic_review so the comparison reads it like a report's
        // review; its label is the file name, not the folder.
        out.report = json{{"skeptic_review", text}};
        return out;
    }
    // A record is recognised only by a "report" key holding an object; any other object is taken
    // as the report itself.
    if (parsed.contains("report") && parsed["report"].is_object()) {
        // A saved report record.
        out.report = parsed["report"];
        out.label = text_of(parsed, "selected_model");
        out.focus_person = text_of(parsed, "focus_person_name");
    } else {
        out.report = parsed;
    }
    // At least one of the three fields must be a non-empty string, so an unrelated JSON object is
    // refused rather than judged.
    if (text_of(out.report, "skeptic_review").empty() && text_of(out.report, "sleuth_hypotheses").empty() &&
        text_of(out.report, "synthesis_summary").empty()) {
        throw std::runtime_error(path + " holds no research report (no review, hypotheses or summary)");
    }
    // Label precedence: selected_model from a record, then the folder name.
    if (out.label.empty()) out.label = folder_label(path);
    if (out.focus_person.empty())
        out.focus_person = user_store::extract_focus_person_name_from_report(out.report);
    // costs.json is looked up in the report's own folder; if it is absent, unreadable as an object
    // or lacks a numeric estimate, cost_usd stays empty and the ranking shows "-".
    const fs::path costs = fs::path(path).parent_path() / "costs.json";
    if (fs::is_regular_file(costs, ec)) {
        const json c = json::parse(core::read_file(costs), nullptr, false);
        if (c.is_object() && c.value("estimated_cost_usd", json()).is_number())
            out.cost_usd = c["estimated_cost_usd"].get<double>();
    }
    return out;
}

// Indents by two and replaces invalid UTF-8 instead of throwing, so odd bytes in a report cannot
// abort printing.
std::string dump(const json& j) {
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// ------------------------------------------------------------------ compare

struct CompareOptions {
    // Filled by repeated --review flags; run_compare accepts exactly two.
    std::vector<std::string> reviews;
    bool json = false;
};

// Prints the count and then each item; items must be strings or get<std::string> throws.
void print_list(const char* title, const json& items) {
    std::cout << "  " << title << " (" << items.size() << ")";
    if (items.empty()) {
        std::cout << ": none\n";
        return;
    }
    std::cout << ":\n";
    for (const auto& item : items) std::cout << "    - " << item.get<std::string>() << "\n";
}

// Exit 2 for the wrong number of reviews, 1 when either file cannot be loaded, 0 otherwise.
int run_compare(const CompareOptions& o) {
    if (o.reviews.size() != 2) {
        std::cerr << "error: give exactly two reviews (--review A --review B)\n";
        return 2;
    }
    LoadedReport a, b;
    try {
        a = load_report(o.reviews[0], true);
        b = load_report(o.reviews[1], true);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    // Two folders with the same name (say both "out") would print indistinguishable lines, so they
    // become "out (A)" and "out (B)"; the suffixed labels are also what compare_reports receives.
    if (a.label == b.label) {
        a.label += " (A)";
        b.label += " (B)";
    }
    const json r = corroboration::compare_reports(a.label, a.report, b.label, b.report);
    if (o.json) {
        std::cout << dump(r) << "\n";
        return 0;
    }
    std::cout << fmt::format("Agreement between {} and {}: {:.3f} (1.0 = the same sources)\n\n", a.label,
                             b.label, r["agreement_score"].get<double>());
    // Pairs each JSON key of the comparison with its heading; the "shelfmarks" dimension is shown
    // as Citations.
    const std::pair<const char*, const char*> dims[] = {
        {"archives", "Archives"}, {"repositories", "Repositories"}, {"shelfmarks", "Citations"}};
    for (const auto& [key, title] : dims) {
        std::cout << title << "\n";
        print_list("in both", r["shared"][key]);
        print_list(("only in " + a.label).c_str(), r["unique_to_tier_a"][key]);
        print_list(("only in " + b.label).c_str(), r["unique_to_tier_b"][key]);
    }
    return 0;
}

// ------------------------------------------------------------------ judge

struct JudgeOptions {
    std::vector<std::string> reports;
    std::vector<std::string> judges;
    bool json = false;
};

// Four decimals, e.g. 0.5 → "$0.5000"; null or any non-number prints "-".
std::string money(const json& v) {
    return v.is_number() ? fmt::format("${:.4f}", v.get<double>()) : "-";
}

// Rows follow the order of tier_summaries as compare_tiers returns it; the rank is just the
// position, counted from 1.
void print_ranking(const json& r) {
    std::cout << fmt::format("{:<4} {:<34} {:>5} {:>8} {:>7} {:>10} {:>11} {:>8}\n", "rank", "AI option",
                             "cases", "score/5", "of 100", "avg cost", "$ per point", "points/$");
    int rank = 1;
    for (const auto& t : r["tier_summaries"]) {
        // Shows tier_label, with label in parentheses only when they differ; run_judge sets both
        // to the same value, so its rows show one name.
        const std::string name =
            t["tier_label"].get<std::string>() == t["label"].get<std::string>()
                ? t["label"].get<std::string>()
                : t["tier_label"].get<std::string>() + " (" + t["label"].get<std::string>() + ")";
        // What one point of the 0-100 score costs on this option.
        const double points = t["weighted_total_100"].get<double>();
        // Null when there is no cost or the score is zero, which also avoids dividing by zero;
        // e.g. $0.50 average at 62.5 points gives $0.0080 per point.
        const json per_point = t["avg_cost_usd"].is_number() && points > 0
                                   ? json(t["avg_cost_usd"].get<double>() / points)
                                   : json(nullptr);
        // The name is cut to 34 characters to fit its column.
        std::cout << fmt::format(
            "{:<4} {:<34} {:>5} {:>8.3f} {:>7.1f} {:>10} {:>11} {:>8}\n", rank++, core::utf8::cut(name, 34),
            t["cases"].get<long long>(), t["weighted_total_5"].get<double>(), points,
            money(t["avg_cost_usd"]), money(per_point),
            t["value_per_dollar"].is_number() ? fmt::format("{:.1f}", t["value_per_dollar"].get<double>())
                                              : std::string("-"));
    }
    // Options that compare_tiers could not rank are listed under the table with its reason.
    for (const auto& u : r["unranked_tiers"])
        std::cout << "not ranked: " << u["label"].get<std::string>() << " — "
                  << u["reason"].get<std::string>() << "\n";
    // Per report, a skipped run and every failed judge call are printed so a short ranking can be
    // explained.
    for (const auto& c : r["per_case"]) {
        if (c["skipped"].get<bool>())
            std::cout << "skipped: " << c["run_id"].get<std::string>() << " ("
                      << c["skip_reason"].get<std::string>() << ")\n";
        for (const auto& e : c["judge_errors"])
            std::cout << "judge " << e["model"].get<std::string>() << " failed on "
                      << c["run_id"].get<std::string>() << ": " << e["error"].get<std::string>() << "\n";
    }
    // A null verdict means no option was scored; run_judge then exits 1.
    const json& v = r["verdict"];
    if (v.is_null()) {
        std::cout << "\nNo option could be scored.\n";
        return;
    }
    std::cout << "\nHighest quality: " << v["highest_quality_label"].get<std::string>();
    // The margin is printed only when numeric, i.e. when there is a runner-up to compare with.
    if (v["quality_margin_over_runner_up"].is_number()) {
        std::cout << fmt::format(" (ahead by {:.3f}{})", v["quality_margin_over_runner_up"].get<double>(),
                                 v["quality_is_close"].get<bool>() ? ", too close to call" : "");
    }
    std::cout << "\nBest value: "
              << (v["best_value_label"].is_string() ? v["best_value_label"].get<std::string>() : "-") << "\n";
}

// All reports are loaded before anything else, so one bad path exits 1 before keys are checked or
// any judge is called.
int run_judge(const JudgeOptions& o) {
    std::vector<LoadedReport> loaded;
    try {
        for (const auto& path : o.reports) loaded.push_back(load_report(path, false));
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    // With no --judge flag the default panel is used.
    const std::vector<std::string>& panel = o.judges.empty() ? tier_judge::DEFAULT_JUDGE_PANEL : o.judges;
    try {
        // Keys for every judge are checked up front, so a missing key fails before any report is
        // judged.
        cli::check_provider_keys(panel);
    } catch (const std::exception& e) {
        return cli::report_failure(e);
    }
    // The options' ids are kept from the judges; a folder named otherwise may be an ordinary word.
    std::vector<std::string> hidden;
    // The hidden list gathers the tier ids of all reports and is passed for every report, so each
    // report's content is masked of every option's id, not only its own.
    for (const auto& l : loaded) {
        if (agents::is_model_tier(l.label)) hidden.push_back(l.label);
    }
    std::vector<tier_judge::RunToJudge> runs;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        tier_judge::RunToJudge r;
        // The path as given serves as run id, so two reports with the same label still differ in
        // progress lines and error messages.
        r.run_id = o.reports[i];
        r.label = loaded[i].label;
        // tier_label equals label here; that is why print_ranking shows a single name for these
        // runs.
        r.tier_label = loaded[i].label;
        r.content = tier_judge::extract_judgeable_content(loaded[i].report, hidden);
        r.metrics = tier_judge::extract_objective_metrics(loaded[i].report);
        r.cost_usd = loaded[i].cost_usd;
        r.focus_person = loaded[i].focus_person;
        runs.push_back(std::move(r));
    }
    tier_judge::Options options;
    options.log_prompts = false;
    // Progress goes to stderr with a 1-based index, keeping stdout for the table or JSON.
    options.on_run = [&](std::size_t i, std::size_t n, const tier_judge::RunToJudge& run) {
        std::cerr << fmt::format("      -> Judging report {} of {} ({}) with {} judge(s)\n", i + 1, n,
                                 run.run_id, panel.size());
    };
    const json result = tier_judge::compare_tiers(runs, panel, options);
    if (o.json) {
        std::cout << dump(result) << "\n";
    } else {
        print_ranking(result);
    }
    // Exits 1 when nothing could be scored, even after printing the JSON.
    return result["verdict"].is_null() ? 1 : 0;
}

// Registers compare and judge under the research group; each options struct lives in a shared_ptr
// captured by its callback, so it outlives this lambda.
const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);

    auto c = std::make_shared<CompareOptions>();
    auto* compare = group->add_subcommand(
        "compare",
        "Compare two reviews: the archives, repositories and citations both name, and an agreement score.");
    // expected(1) with TakeAll lets each --review take one value and repeated flags accumulate;
    // required only ensures at least one, and run_compare enforces two.
    compare
        ->add_option("--review", c->reviews, "A review (HTML), report.json or saved report record; give two")
        ->required()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    compare->add_flag("--json", c->json, "Print the comparison as JSON");
    compare->callback([c] { cli::exit_code() = run_compare(*c); });

    auto j = std::make_shared<JudgeOptions>();
    auto* judge = group->add_subcommand(
        "judge",
        "Score reports written by 'quillon research run' with a blind panel of model judges and rank the AI "
        "options by quality and quality per dollar. The option of each report is the name of its folder.");
    // ExistingFile rejects missing paths at parse time; compare has no such check and relies on
    // load_report's size check.
    judge->add_option("--report", j->reports, "report.json of a run (or a saved report record); one or more")
        ->required()
        ->check(CLI::ExistingFile);
    judge->add_option(
        "--judge", j->judges,
        "A judge model id (repeat for a panel; default: one Anthropic, one Google and one OpenAI model)");
    judge->add_flag("--json", j->json, "Print the whole comparison as JSON");
    // Exceptions escaping run_judge, such as from compare_tiers, are turned into an exit code by
    // report_failure; compare's callback has no such catch.
    judge->callback([j] {
        try {
            cli::exit_code() = run_judge(*j);
        } catch (const std::exception& e) {
            cli::exit_code() = cli::report_failure(e);
        }
    });
});

}  // namespace
