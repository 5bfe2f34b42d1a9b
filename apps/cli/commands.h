// The `quillon` command-line tool: each cli/*.cpp file registers its subcommands with a static
// CommandRegistrar, so adding a command group touches no other file.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

using CommandSetup = std::function<void(CLI::App& app)>;

std::vector<CommandSetup>& command_setups();

struct CommandRegistrar {
    explicit CommandRegistrar(CommandSetup setup) { command_setups().push_back(std::move(setup)); }
};

// The command group `name` (e.g. "research"), created on first use: several files add commands
// to one group, in whatever order their registrars run.
CLI::App* command_group(CLI::App& app, const std::string& name, const std::string& description);

// Exit code a subcommand callback wants; set by callbacks, returned by main.
int& exit_code();

// Prints "error: <message>" and each nested cause (cut to 600 characters) to standard error and
// returns 1. Provider errors arrive with their keys already masked.
int report_failure(const std::exception& e);

}  // namespace cli
