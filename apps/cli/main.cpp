// quillon — command-line tools for power users, operators and benchmarks.
#include <iostream>

#include "cli/commands.h"
#include "core/errors.h"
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

int main(int argc, char** argv) {
    CLI::App app{"Quillon command-line tools: read family trees, check prompt folders, talk to models."};
    app.set_version_flag("--version", "quillon 0.1.0");
    app.require_subcommand(1);
    for (auto& setup : cli::command_setups()) setup(app);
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
