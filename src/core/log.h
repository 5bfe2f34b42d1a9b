// core/log.h — logging on spdlog with one named logger per component.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace core {

// The logger of a component ("service", "jobs", "llm", "store", ...), created on first use with
// the shared sink (stderr, plus a file when set_log_file was called).
std::shared_ptr<spdlog::logger> logger(const std::string& component);

// Sets the level of every logger ("trace".."off"); QUILLON_LOG_LEVEL sets it at start.
void set_log_level(const std::string& level);

// Adds a rotating file sink for all loggers.
void set_log_file(const std::string& path);

// Prints a console progress line: six blanks, "-> ", then the text.
void progress(const std::string& text);

// Masks a secret for display: first 4 characters then "…" (or "***" when short).
std::string mask_secret(const std::string& secret);

}  // namespace core
