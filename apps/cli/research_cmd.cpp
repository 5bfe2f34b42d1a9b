// `quillon research tasks FILE [--json] [--stamped OUT]` — reads a research report (HTML, or text
// with JSON task arrays), prints its task cards with kind, confidence and position, and optionally
// writes the HTML with every card wrapper stamped with its position.
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/report_input.h"
#include "cli/research_input.h"
#include "core/fs.h"
#include "findings/research_tasks.h"

namespace {

// Filled by the option parser before the callback runs. An empty stamped path means no stamped
// copy is written.
struct TasksOptions {
    std::string file;
    bool json = false;
    std::string stamped;
};

// One card as a header line: position, hypothesis id (or "-" when it has none), priority, kind,
// and confidence to two decimals. The non-empty fields follow, indented.
void print_task(const research_tasks::TaskRecord& t) {
    std::cout << fmt::format("#{}  {}  {}  {} ({:.2f})\n", t.position,
                             t.hypothesis_id.empty() ? "-" : t.hypothesis_id, t.priority, t.task_kind,
                             t.classification_confidence);
    auto line = [](const char* label, const std::string& value) {
        if (!value.empty()) std::cout << "    " << label << value << "\n";
    };
    line("Task:     ", t.task_text);
    line("Location: ", t.location);
    line("URL:      ", t.url);
    line("Outcome:  ", t.expected_outcome);
    // The first step carries the label, and later steps are indented under it, numbered from 1.
    for (std::size_t i = 0; i < t.steps.size(); ++i) {
        std::cout << (i == 0 ? "    Steps:    " : "              ") << (i + 1) << ". " << t.steps[i] << "\n";
    }
}

int run_tasks(const TasksOptions& o) {
    const auto read = cli::read_text_input(o.file, cli::TextInput::REPORT);
    // read_text_input has already printed the reason, so only the exit status is left to set.
    if (!read) return 1;
    const std::string& text = *read;
    const research_tasks::Annotated result = research_tasks::extract_and_annotate(text);
    // An extraction error is printed with the file name and ends the command before any listing or
    // stamped file.
    if (!result.error.empty()) {
        std::cerr << "error: " << o.file << ": " << result.error << "\n";
        return 1;
    }

    if (o.json) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& t : result.tasks) out.push_back(research_tasks::to_json(t));
        // Strings that are not valid UTF-8 are replaced instead of making dump throw.
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (result.tasks.empty()) {
        std::cout << "No task cards found in " << o.file << "\n";
    } else {
        for (const auto& t : result.tasks) print_task(t);
        std::cout << result.tasks.size() << (result.tasks.size() == 1 ? " task" : " tasks") << "\n";
    }

    // The stamped file is written even when nothing could be stamped. Comparing the result with
    // the input text is how that case is noticed and reported.
    if (!o.stamped.empty()) {
        core::write_file_atomic(o.stamped, result.text);
        if (result.text == text) {
            std::cerr << "note: no card wrapper could be stamped; " << o.stamped
                      << " is a copy of the input\n";
        }
    }
    return 0;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);
    // The options live in a shared pointer because the callback runs after this registration
    // lambda has returned.
    auto opts = std::make_shared<TasksOptions>();
    auto* tasks = group->add_subcommand(
        "tasks",
        "Print the task cards of a report (HTML, or text with JSON task arrays) with kind and position.");
    tasks->add_option("FILE", opts->file, "The report file")->required();
    tasks->add_flag("--json", opts->json, "Print the task records as a JSON array");
    tasks->add_option("--stamped", opts->stamped,
                      "Write the report with card positions stamped to this file");
    tasks->callback([opts] { cli::exit_code() = run_tasks(*opts); });
});

}  // namespace
