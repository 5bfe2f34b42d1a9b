// quillon — command-line tools for power users, operators and benchmarks.
#include <iostream>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/progress_output.h"
#include "core/utf8.h"

namespace cli {

std::vector<CommandSetup>& command_setups() {
    static std::vector<CommandSetup> setups;
    return setups;
}

CLI::App* command_group(CLI::App& app, const std::string& name, const std::string& description) {
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == name) return sub;
    }
    CLI::App* group = app.add_subcommand(name, description);
    group->require_subcommand(1);
    return group;
}

int& exit_code() {
    static int code = 0;
    return code;
}

int report_failure(const std::exception& e) {
    const auto chain = core::exception_chain(e);
    std::cerr << "error: " << (chain.empty() ? std::string(e.what()) : chain.front()) << "\n";
    for (std::size_t i = 1; i < chain.size(); ++i)
        std::cerr << "  cause: " << core::utf8::cut(chain[i], 600) << "\n";
    return 1;
}

}  // namespace cli

namespace {

// CLI11 answers a word that names no command with "A subcommand is required", which hides the
// typo. Walks the command words of argv and names the first unknown one with the commands there
// are; nullopt when every word is known (or an option comes first).
std::optional<std::string> unknown_command(CLI::App& app, int argc, char** argv) {
    CLI::App* current = &app;
    std::string path = "quillon";
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word.front() == '-') return std::nullopt;
        const auto subs = current->get_subcommands([](CLI::App*) { return true; });
        if (subs.empty()) return std::nullopt;  // a command's own arguments follow
        CLI::App* next = nullptr;
        std::string names;
        for (CLI::App* sub : subs) {
            if (!next && sub->check_name(word)) next = sub;
            names += (names.empty() ? "" : ", ") + sub->get_name();
        }
        if (!next) {
            return "unknown command '" + core::utf8::cut(core::utf8::sanitize(word), 80) + "' for '" + path +
                   "' (one of: " + names + ")";
        }
        current = next;
        path += " " + next->get_name();
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Quillon command-line tools: read family trees, check prompt folders, talk to models."};
    app.set_version_flag("--version", "quillon 0.1.0");
    app.require_subcommand(1);
    for (auto& setup : cli::command_setups()) setup(app);
    // Standard output carries the commands' results (listings, JSON); progress goes beside them.
    core::set_progress_output(stderr);
    if (const auto unknown = unknown_command(app, argc, argv)) {
        std::cerr << "error: " << *unknown << "\nRun with --help for more information.\n";
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return cli::exit_code();
}
