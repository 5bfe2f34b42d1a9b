// core/config.h — where settings come from: the environment, a `.env` file beside the program
// (never overriding the environment) and `keys.txt` for provider and mail keys.
//
// Modules read their settings once into their own typed struct through these functions.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace core {

// Loads KEY=VALUE lines from path into the process environment; variables already set are kept.
// Blank lines and lines starting with "#" are ignored, an optional "export " prefix is allowed and
// single or double quotes around the value are removed. Returns the number of variables set; a
// missing file sets nothing.
int load_dotenv(const std::filesystem::path& path);

// Parses `.env` text into a map (same rules as load_dotenv, nothing is set).
std::map<std::string, std::string> parse_dotenv(const std::string& text);

// Environment lookups. An empty value counts as set for env(), but as missing for the typed readers.
std::optional<std::string> env(const std::string& name);
std::string env_or(const std::string& name, const std::string& fallback);
long long env_int(const std::string& name, long long fallback);
double env_double(const std::string& name, double fallback);
// "1", "true", "yes", "on" (any case) are true; "0", "false", "no", "off" false; else fallback.
bool env_bool(const std::string& name, bool fallback);

// Reads `keys.txt`, a JSON object of key names to text values ({"gemini_api_key": "..."}). Values
// are trimmed; non-text values are skipped; a file that is not a JSON object counts as empty.
std::map<std::string, std::string> parse_keys_file(const std::string& text);

// A key by name: the environment variable `name` first, then the entry `name` of keys.txt, then
// its lower-case spelling (so lookup_key("GEMINI_API_KEY") finds "gemini_api_key"). keys.txt is
// the file named by QUILLON_KEYS_FILE, else the one in config_dir(). Empty values count as
// missing. Re-read at every call.
std::optional<std::string> lookup_key(const std::string& name);

// The folder of the running executable.
std::filesystem::path executable_dir();

// The folder holding the data folders (prompts/, static/, ui/): QUILLON_DATA_DIR when set, else
// the executable's folder when it holds `prompts` or `static`, else the nearest parent that does
// (so programs run from a build tree find the source checkout's data folders).
std::filesystem::path data_dir();

// Where `.env` and `keys.txt` live: QUILLON_CONFIG_DIR when set, else the current directory when
// it holds either file, else the executable's folder.
std::filesystem::path config_dir();

}  // namespace core
