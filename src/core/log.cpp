// core/log.cpp — component loggers on spdlog. Every logger writes through one distribution sink,
// so adding a log file later reaches the loggers that already exist.
#include "core/log.h"
#include "core/progress_output.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/config.h"
#include "core/utf8.h"

namespace core {

namespace {

// Trims and lower-cases the name before comparing, so " WARN " gives warn; aliases such as
// "warning" and "fatal" map to the same level, and any other name gives nullopt, so callers can
// keep the level they have.
std::optional<spdlog::level::level_enum> parse_level(const std::string& name) {
    const std::string s = utf8::ascii_lower(std::string(utf8::trim(name)));
    if (s == "trace") return spdlog::level::trace;
    if (s == "debug") return spdlog::level::debug;
    if (s == "info") return spdlog::level::info;
    if (s == "warn" || s == "warning") return spdlog::level::warn;
    if (s == "err" || s == "error") return spdlog::level::err;
    if (s == "critical" || s == "fatal") return spdlog::level::critical;
    if (s == "off") return spdlog::level::off;
    return std::nullopt;
}

// Cuts every message to LOG_LINE_MAX_CHARS before the real sinks format it.
class CappedSink final : public spdlog::sinks::sink {
  public:
    // Sits between every logger and the shared distribution sink, so the cut is made once per
    // message whatever sinks are attached.
    explicit CappedSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        // A UTF-8 code point takes at most four bytes: shorter payloads need no counting.
        if (payload.size() <= LOG_LINE_MAX_CHARS || utf8::length(payload) <= LOG_LINE_MAX_CHARS) {
            inner_->log(msg);
            return;
        }
        // The cut text lives in this local string and the copied message only views it, so
        // inner_->log must run before it goes out of scope; the caller's message is left
        // untouched.
        const std::string cut = log_value(payload, LOG_LINE_MAX_CHARS);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(cut.data(), cut.size());
        inner_->log(copy);
    }
    void flush() override { inner_->flush(); }
    // Pattern and formatter go straight to the distribution sink, which passes them on to the
    // sinks it holds.
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

  private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

// Shared logging state; every field is read or changed only while mu is held.
struct LogState {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
    std::shared_ptr<CappedSink> capped;
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;
    std::string file;

    // Loggers hold the capped wrapper around this one distribution sink rather than the real
    // sinks, which is why a file sink added later reaches loggers created before it. The
    // environment level is read once, when state() first runs.
    LogState() : sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        sink->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
        capped = std::make_shared<CappedSink>(sink);
        if (auto v = env("QUILLON_LOG_LEVEL")) {
            if (auto lvl = parse_level(*v)) level = *lvl;
        }
    }
};

LogState& state() {
    static LogState* s = new LogState();  // kept alive through exit: threads may log while it runs
    return *s;
}

std::mutex& stdout_mutex() {
    static std::mutex mu;
    return mu;
}

std::FILE* progress_out = nullptr;  // null: stdout (guarded by stdout_mutex)

}  // namespace

// One logger per component name: a second call returns the same instance. A new logger takes the
// current level, and flush_on(info) writes out info and anything above it at once rather than
// holding it in a buffer.
std::shared_ptr<spdlog::logger> logger(const std::string& component) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.loggers.find(component);
    if (it != s.loggers.end()) return it->second;
    auto lg = std::make_shared<spdlog::logger>(component, s.capped);
    lg->set_level(s.level);
    lg->flush_on(spdlog::level::info);
    s.loggers.emplace(component, lg);
    return lg;
}

void set_log_level(const std::string& level) {
    const auto lvl = parse_level(level);
    if (!lvl) return;  // an unknown name keeps the current level rather than silencing everything
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.level = *lvl;
    for (auto& [name, lg] : s.loggers) lg->set_level(*lvl);
}

// An empty path, or the path already set, is ignored, so a repeated call adds no second sink for
// the same file. A different path adds another file sink beside the first. Files rotate at 5 MiB
// with 3 kept, in the same pattern as stderr.
void set_log_file(const std::string& path) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (path.empty() || path == s.file) return;
    auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, 5 * 1024 * 1024, 3);
    file_sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
    s.sink->add_sink(file_sink);
    s.file = path;
}

// The byte size is checked first because a string never has more code points than bytes. For 310
// code points and max 300, the result is the first 300 followed by "… [10 more characters]", so it
// can be longer than max_chars.
std::string log_value(std::string_view value, std::size_t max_chars) {
    if (value.size() <= max_chars) return std::string(value);
    const std::size_t length = utf8::length(value);
    if (length <= max_chars) return std::string(value);
    return utf8::cut(value, max_chars) + "\u2026 [" + std::to_string(length - max_chars) +
           " more characters]";
}

// The line is built before the lock is taken, so the lock covers only the write and the flush.
// Flushing after each line shows progress at once.
void progress(const std::string& text) {
    const std::string line = "      -> " + log_value(text, LOG_LINE_MAX_CHARS) + "\n";
    std::lock_guard lock(stdout_mutex());
    std::FILE* out = progress_out ? progress_out : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// Takes the same mutex as progress, so a line is never written while the target changes.
void set_progress_output(std::FILE* out) {
    std::lock_guard lock(stdout_mutex());
    progress_out = out;
}

// Counts code points, not bytes: a 20-character secret shows its first 4 and "…", while one of 11
// shows only "***".
std::string mask_secret(const std::string& secret) {
    // Showing four characters of a short secret would give most of it away.
    if (utf8::length(secret) < 12) return "***";
    return utf8::cut(secret, 4) + "…";
}

}  // namespace core
