// `quillon prompts check [FOLDER]` — validates a prompts folder for prompt authors: every file the
// system reads is present, every template holds exactly its placeholders, and the reference tables
// parse into something useful. Exit status 1 when anything is wrong.
#include <iostream>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "prompts/prompts.h"

namespace {

int run_check(const std::string& folder_arg) {
    const std::filesystem::path folder =
        folder_arg.empty() ? prompts::prompts_dir() : std::filesystem::path(folder_arg);
    const auto problems = prompts::check_prompts_folder(folder);
    if (problems.empty()) {
        const prompts::ReferenceLibrary library({folder});
        std::cout << "Prompts folder OK: " << folder.string() << "\n"
                  << "  " << library.place_codes().size() << " place codes, "
                  << library.burned_jurisdictions().size() << " burned-record jurisdictions\n";
        return 0;
    }
    for (const auto& p : problems) {
        std::cout << (p.file.empty() ? folder.string() : p.file) << ": " << p.message << "\n";
    }
    std::cout << problems.size() << (problems.size() == 1 ? " problem" : " problems") << " in "
              << folder.string() << "\n";
    return 1;
}

const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group =
        app.add_subcommand("prompts", "Work with the prompts folder (agent templates and reference tables).");
    group->require_subcommand(1);
    auto folder = std::make_shared<std::string>();
    auto* check = group->add_subcommand(
        "check", "Check a prompts folder: required files, template placeholders and reference tables.");
    check->add_option("FOLDER", *folder, "Folder to check (default: the installed prompts folder)");
    check->callback([folder] { cli::exit_code() = run_check(*folder); });
});

}  // namespace
