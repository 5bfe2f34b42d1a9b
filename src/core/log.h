// core/log.h — logging on spdlog with one named logger per component.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace core {

// The logger of a component ("service", "jobs", "llm", "store", ...), created on first use with
// the shared sink (stderr, plus a file when set_log_file was called). Every message it writes is
// cut to LOG_LINE_MAX_CHARS.
std::shared_ptr<spdlog::logger> logger(const std::string& component);

// Sets the level of every logger ("trace".."off"); QUILLON_LOG_LEVEL sets it at start.
void set_log_level(const std::string& level);

// Adds a rotating file sink for all loggers.
void set_log_file(const std::string& path);

// The most characters a logged value keeps (see log_value).
inline constexpr std::size_t LOG_VALUE_MAX_CHARS = 300;
// The most characters of one log message or progress line; the rest is cut with a note of how
// much was left out. Values written by models or web pages (addresses, replies, page text) can be
// any length, and a log line is for reading.
inline constexpr std::size_t LOG_LINE_MAX_CHARS = 2000;

// A value for a log line, cut to `max_chars` code points with "… [N more characters]" after it when
// it is longer. For what outside parties wrote: addresses, model replies, place names, page text.
std::string log_value(std::string_view value, std::size_t max_chars = LOG_VALUE_MAX_CHARS);

// Prints a console progress line: six blanks, "-> ", then the text (cut to LOG_LINE_MAX_CHARS).
void progress(const std::string& text);

// Masks a secret for display: first 4 characters then "…" (or "***" when short).
std::string mask_secret(const std::string& secret);

}  // namespace core
