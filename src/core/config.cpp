// core/config.cpp — environment, `.env`, `keys.txt` and the program's folders.
#include "core/config.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace core {

namespace fs = std::filesystem;

namespace {

// A key starts with a letter or underscore, and later characters may also be digits or dots, so
// "A.B_1" is valid and "1A" is not.
bool is_key_char(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
    return !first && ((c >= '0' && c <= '9') || c == '.');
}

// Reads a double-quoted value starting after the opening quote; handles the usual escapes.
// Returns false when the closing quote is missing on the line.
bool read_double_quoted(std::string_view rest, std::string& out) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // Text after the closing quote is ignored.
        if (c == '"') return true;
        // A backslash as the last character has nothing to escape and is kept as written.
        if (c == '\\' && i + 1 < rest.size()) {
            const char e = rest[++i];
            switch (e) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                // An unknown escape keeps both characters, so "\x" stays "\x".
                default:
                    out.push_back('\\');
                    out.push_back(e);
                    break;
            }
            continue;
        }
        out.push_back(c);
    }
    return false;
}

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool has_data_folders(const fs::path& dir) {
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder count as absent instead of
    // throwing.
    return fs::is_directory(dir / "prompts", ec) || fs::is_directory(dir / "static", ec);
}

std::optional<std::string> non_empty_env(const std::string& name) {
    // An unset variable and a whitespace-only one both count as absent, and a value is returned
    // trimmed.
    auto v = env(name);
    if (!v) return std::nullopt;
    const auto t = utf8::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::map<std::string, std::string> parse_dotenv(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The <= reads the last line even without a trailing newline; a text that ends in '\n' gives
    // an empty final line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = utf8::trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        // A shell-style "export " or "export\t" prefix is dropped before the key is read.
        if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
            line = utf8::trim(line.substr(7));
        }
        const auto eq = line.find('=');
        // Lines without '=' and lines whose key is invalid are skipped without an error.
        if (eq == std::string_view::npos) continue;
        const std::string_view key = utf8::trim(line.substr(0, eq));
        if (key.empty()) continue;
        bool valid_key = true;
        for (std::size_t i = 0; i < key.size(); ++i) valid_key = valid_key && is_key_char(key[i], i == 0);
        if (!valid_key) continue;

        std::string_view raw = utf8::trim(line.substr(eq + 1));
        std::string value;
        if (!raw.empty() && raw.front() == '"') {
            if (!read_double_quoted(raw.substr(1), value))
                value = std::string(raw);  // unterminated: keep as written
        } else if (!raw.empty() && raw.front() == '\'') {
            // Single quotes take the text up to the next quote, with no escapes; without a closing
            // quote the value keeps its opening quote.
            const auto close = raw.find('\'', 1);
            value =
                close == std::string_view::npos ? std::string(raw) : std::string(raw.substr(1, close - 1));
        } else {
            // An unquoted value ends at a " #" comment.
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // '#' starts a comment only after a space or tab, so "a#b" stays "a#b" and "a #b"
                // becomes "a".
                if (raw[i] == '#' && i > 0 && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
                    raw = utf8::trim(raw.substr(0, i));
                    break;
                }
            }
            value = std::string(raw);
        }
        // A repeated key keeps its last value.
        out[std::string(key)] = std::move(value);
    }
    return out;
}

int load_dotenv(const fs::path& path) {
    const auto text = read_text_file(path);
    if (!text) return 0;
    int set = 0;
    for (const auto& [key, value] : parse_dotenv(*text)) {
        // A missing file gives 0. A variable already set, even to an empty string, is left alone,
        // and only variables this call set are counted.
        if (std::getenv(key.c_str()) != nullptr) continue;  // the environment always wins
        if (::setenv(key.c_str(), value.c_str(), 0) == 0) ++set;
    }
    return set;
}

std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string env_or(const std::string& name, const std::string& fallback) {
    auto v = env(name);
    return v ? *v : fallback;
}

long long env_int(const std::string& name, long long fallback) {
    const auto v = non_empty_env(name);
    if (!v) return fallback;
    errno = 0;
    char* end = nullptr;
    // Base 10, and the whole trimmed value must be a number: " 42 " gives 42, while "42x" or an
    // out-of-range value (ERANGE) gives the fallback.
    const long long n = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || end == v->c_str() || *end != '\0') return fallback;
    return n;
}

double env_double(const std::string& name, double fallback) {
    const auto v = non_empty_env(name);
    if (!v) return fallback;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(v->c_str(), &end);
    if (errno != 0 || end == v->c_str() || *end != '\0') return fallback;
    return d;
}

bool env_bool(const std::string& name, bool fallback) {
    const auto v = non_empty_env(name);
    if (!v) return fallback;
    // Case-insensitive, so "Yes" and "ON" are true; any other word gives the fallback.
    const std::string s = utf8::ascii_lower(*v);
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off") return false;
    return fallback;
}

std::map<std::string, std::string> parse_keys_file(const std::string& text) {
    std::map<std::string, std::string> out;
    // With exceptions off, malformed JSON yields a discarded value and therefore an empty map.
    // Non-string values are skipped, and string values are trimmed.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) continue;
        out[it.key()] = std::string(utf8::trim(it.value().get_ref<const std::string&>()));
    }
    return out;
}

std::optional<std::string> lookup_key(const std::string& name) {
    if (auto v = non_empty_env(name)) return v;
    fs::path file;
    // The keys file is read again on every call that the environment does not answer.
    if (auto custom = non_empty_env("QUILLON_KEYS_FILE")) {
        file = *custom;
    } else {
        file = config_dir() / "keys.txt";
    }
    const auto text = read_text_file(file);
    if (!text) return std::nullopt;
    const auto keys = parse_keys_file(*text);
    // The name as given is tried first, then its lower-case form; an empty value in the file
    // counts as absent.
    for (const auto& candidate : {name, utf8::ascii_lower(name)}) {
        auto it = keys.find(candidate);
        if (it != keys.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

fs::path executable_dir() {
    std::error_code ec;
    // /proc/self/exe links to the running binary. When it cannot be read the current directory is
    // used, or an empty path if that fails too.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) return exe.parent_path();
    return fs::current_path(ec);
}

fs::path data_dir() {
    if (auto v = non_empty_env("QUILLON_DATA_DIR")) return fs::path(*v);
    const fs::path exe = executable_dir();
    // Walks from the executable's folder toward the root and takes the first folder that has a
    // prompts or static subfolder; the root is its own parent, which ends the walk.
    for (fs::path dir = exe; !dir.empty(); dir = dir.parent_path()) {
        if (has_data_folders(dir)) return dir;
        if (dir == dir.parent_path()) break;
    }
    return exe;
}

fs::path config_dir() {
    if (auto v = non_empty_env("QUILLON_CONFIG_DIR")) return fs::path(*v);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // The current directory is chosen only when it holds a .env or keys.txt file.
    if (!ec && (fs::is_regular_file(cwd / ".env", ec) || fs::is_regular_file(cwd / "keys.txt", ec)))
        return cwd;
    return executable_dir();
}

}  // namespace core
