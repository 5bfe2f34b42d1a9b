/*
 * Keeps the desktop program's per-user state: the owner-only app-data folder, config.json, the
 * per-slot session token files and the window geometry. Every path starts from app_data_dir, which
 * creates and restricts the folder on each call and, for a beta run, copies the user build's
 * sign-in once. Config reads and writes take config_mutex_ plus an flock on .config.lock.
 * load_config_locked merges the file over the defaults and moves never-customised addresses to the
 * build's values. Tokens are written through write_private_file and cached in token_cache_ per
 * slot and address under token_mutex_.
 */
#include "desktop/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/fs.h"
#include "core/json.h"
#include "core/random.h"
#include "core/url.h"
#include "core/utf8.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace desktop {

namespace {

#ifndef QUILLON_DESKTOP_DROPLET_URL
// Build-time values; a build without these definitions gets empty addresses, neither admin nor
// beta mode, and no baked admin code.
#define QUILLON_DESKTOP_DROPLET_URL ""
#endif
#ifndef QUILLON_DESKTOP_BETA_DROPLET_URL
#define QUILLON_DESKTOP_BETA_DROPLET_URL ""
#endif
#ifndef QUILLON_DESKTOP_ADMIN_BUILD
#define QUILLON_DESKTOP_ADMIN_BUILD 0
#endif
#ifndef QUILLON_DESKTOP_BETA_BUILD
#define QUILLON_DESKTOP_BETA_BUILD 0
#endif
#ifndef QUILLON_DESKTOP_ADMIN_CODE
#define QUILLON_DESKTOP_ADMIN_CODE ""
#endif
#ifndef QUILLON_DESKTOP_LEGACY_DROPLET_URL
#define QUILLON_DESKTOP_LEGACY_DROPLET_URL ""
#endif

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Always throws, with a message such as "cannot create /some/dir: Permission denied" (what, path,
// then strerror of err).
[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Owns one descriptor and closes it on scope exit, so early throws in write_private_file still
// release it; copying is deleted so no descriptor is closed twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads a file, or nullopt when it is missing or unreadable.
std::optional<std::string> try_read(const fs::path& path) {
    // Read exceptions are swallowed as well, so callers cannot tell a missing file from an
    // unreadable one.
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        return core::read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Missing keys and non-string values both read as "", so a numeric or null droplet_url looks
// unset.
std::string text_of(const json& settings, const char* key) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::string without_trailing_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_mode(std::string_view mode) {
    return mode == "user" || mode == "beta" || mode == "admin";
}

// Holds an exclusive flock on the folder's config lock file (other processes sharing the folder
// — the user build and the admin console do — read-modify-write the same config.json).
class FolderLock {
  public:
    explicit FolderLock(const fs::path& dir)
        : fd_(::open((dir / ".config.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_.fd >= 0) {
            // LOCK_EX blocks until other holders release the lock; the loop retries only after an
            // EINTR interruption.
            while (::flock(fd_.fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

  private:
    Fd fd_;  // closing releases the lock
};

}  // namespace

// Designated initialisers must follow BuildRecord's field order.
BuildRecord baked_build_record() {
    return BuildRecord{.droplet_url = QUILLON_DESKTOP_DROPLET_URL,
                       .beta_droplet_url = QUILLON_DESKTOP_BETA_DROPLET_URL,
                       .admin_build = QUILLON_DESKTOP_ADMIN_BUILD != 0,
                       .beta_build = QUILLON_DESKTOP_BETA_BUILD != 0,
                       .admin_code = QUILLON_DESKTOP_ADMIN_CODE};
}

std::string legacy_droplet_url() {
    return QUILLON_DESKTOP_LEGACY_DROPLET_URL;
}

bool is_allowed_server_url(std::string_view url) {
    const auto parsed = core::parse_url(core::utf8::trim(url));
    if (!parsed || parsed->host.empty() || !parsed->user.empty()) return false;
    if (parsed->scheme == "https") return true;
    if (parsed->scheme != "http") return false;
    const std::string& h = parsed->host;
    return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

void write_private_file(const fs::path& path, std::string_view content) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string tmp_name = ".";
    // A hidden, randomly suffixed name in the same folder, so that the rename replaces the target
    // in one step: token.txt becomes .token.txt.<hex>.tmp.
    tmp_name.append(path.filename().string()).append(".").append(core::random_hex(6)).append(".tmp");
    const fs::path tmp = dir / tmp_name;
    std::error_code ec;
    {
        // O_EXCL refuses an existing file and O_NOFOLLOW a symlink at the temporary name, so the
        // content only ever goes into a file created here.
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.fd < 0) fail("cannot create", tmp, errno);
        // The umask can only narrow 0600, but say so explicitly and treat a refusal as an error.
        if (::fchmod(fd.fd, 0600) != 0) {
            const int err = errno;
            fs::remove(tmp, ec);
            fail("cannot restrict", tmp, err);
        }
        const char* p = content.data();
        std::size_t left = content.size();
        // write may be partial; the loop advances by what was written, retries after EINTR and
        // removes the temporary file on any other error.
        while (left > 0) {
            const ssize_t n = ::write(fd.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                fs::remove(tmp, ec);
                fail("cannot write", tmp, err);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        // fsync before rename, so a crash cannot leave the target replaced by a file whose bytes
        // never reached the disk.
        if (::fsync(fd.fd) != 0) {
            const int err = errno;
            fs::remove(tmp, ec);
            fail("cannot write", tmp, err);
        }
    }
    // The descriptor was closed at the end of the block above, before the rename.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        fs::remove(tmp, ec);
        fail("cannot replace", path, err);
    }
}

DesktopConfig::DesktopConfig(BuildRecord record) : record_(std::move(record)) {}

bool DesktopConfig::is_admin() const {
    // Either the build flag or the environment variable turns admin mode on; the variable cannot
    // turn off a build's admin flag.
    return record_.admin_build || env("GENEALOGY_ADMIN_MODE") == "1";
}
bool DesktopConfig::is_beta() const {
    return record_.beta_build || env("GENEALOGY_BETA_MODE") == "1";
}

std::string DesktopConfig::variant() const {
    // Admin wins over beta when both are set.
    if (is_admin()) return "admin";
    if (is_beta()) return "beta";
    return "user";
}

// The root is XDG_DATA_HOME, else HOME/.local/share, else an exception. The folder is APP_NAME, or
// APP_NAME plus " Beta" for a beta run that is not admin, so an admin beta run uses the main
// folder.
fs::path DesktopConfig::app_data_dir() {
    fs::path root;
    const std::string xdg = env("XDG_DATA_HOME");
    if (!xdg.empty()) {
        root = xdg;
    } else {
        const std::string home = env("HOME");
        if (home.empty())
            throw std::runtime_error(
                "cannot find the app-data folder: neither XDG_DATA_HOME nor HOME is set");
        root = fs::path(home) / ".local" / "share";
    }
    const bool beta = is_beta() && !is_admin();
    const fs::path dir = root / (beta ? std::string(APP_NAME) + " Beta" : std::string(APP_NAME));
    std::error_code ec;
    // Errors creating the root are ignored here; the mkdir below reports them.
    fs::create_directories(root, ec);
    // mkdir with 0700, so a new folder never exists with wider permissions; EEXIST lets an
    // existing folder go on to the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", dir, errno);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) fail("cannot open", dir, errno);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir.string() + " is not a folder");
    // Sign-in tokens and the local store live here: owner only, and a refusal is an error.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) fail("cannot restrict", dir, errno);
    // call_once per object: later calls skip the carry-over even if the first attempt copied
    // nothing.
    if (beta) std::call_once(carry_over_once_, [&] { beta_carry_over(root, dir); });
    return dir;
}

void DesktopConfig::beta_carry_over(const fs::path& root, const fs::path& beta_dir) {
    try {
        // A token or config already in the beta folder means it has been used, so nothing is
        // copied over it.
        if (fs::exists(beta_dir / "session_token.txt") || fs::exists(beta_dir / "config.json")) return;
        const fs::path user_dir = root / APP_NAME;
        if (const auto token = try_read(user_dir / "session_token.txt")) {
            // The whole file is trimmed and copied, so an address on its second line comes along
            // with the token.
            write_private_file(beta_dir / "session_token.txt", core::utf8::trimmed(*token));
            std::puts("[config] carried the saved sign-in over to the beta data folder");
        }
        // Failures while copying the window position are ignored and do not undo the token copy
        // above.
        try {
            if (fs::exists(user_dir / "window_geometry.json") &&
                !fs::exists(beta_dir / "window_geometry.json")) {
                const json old =
                    core::parse_json_or_discarded(core::read_file(user_dir / "window_geometry.json"));
                // Only the "beta" entry is taken, and it becomes the sole key of the new file.
                if (old.is_object() && old.contains("beta") && old["beta"].is_object()) {
                    core::write_file_atomic(beta_dir / "window_geometry.json",
                                            json{{"beta", old["beta"]}}.dump(2));
                    std::puts("[config] carried the beta window position over");
                }
            }
        } catch (const std::exception&) {
        }
    } catch (const std::exception& e) {
        std::printf("[config] beta sign-in carry-over skipped: %s\n", e.what());
    }
    std::fflush(stdout);
}

fs::path DesktopConfig::config_path() {
    return app_data_dir() / "config.json";
}
fs::path DesktopConfig::local_db_path() {
    return app_data_dir() / "local_data.sqlite3";
}

json DesktopConfig::default_config() const {
    const std::string droplet =
        record_.droplet_url.empty() ? std::string(LOCAL_SERVER_URL) : record_.droplet_url;
    return json{{"droplet_url", droplet},
                {"droplet_url_baked_at", droplet},
                {"local_url", std::string(LOCAL_SERVER_URL)},
                {"use_local_server", false},
                {"beta_droplet_url", record_.beta_droplet_url},
                {"beta_droplet_url_baked_at", record_.beta_droplet_url},
                {"server_target", ""}};
}

json DesktopConfig::load_config() {
    // The folder is resolved, and created if needed, before locking, because the lock file lives
    // inside it.
    const fs::path dir = app_data_dir();
    std::lock_guard guard(config_mutex_);
    // The mutex serialises threads of this process; the flock serialises the other processes
    // sharing the folder.
    FolderLock folder_lock(dir);
    return load_config_locked();
}

json DesktopConfig::load_config_locked() {
    const fs::path path = app_data_dir() / "config.json";
    json merged = default_config();
    std::error_code ec;
    // Only a file known to be missing is created with the defaults; an error from exists falls
    // through to reading, which then yields the defaults.
    if (!fs::exists(path, ec) && !ec) {
        core::write_file_atomic(path, merged.dump(2));
        return merged;
    }
    const auto text = try_read(path);
    if (!text) return merged;
    const json file = core::parse_json_or_discarded(*text);
    if (!file.is_object()) return merged;
    // File keys override the defaults unless null, and unknown keys are kept, so a null value
    // restores its default.
    for (const auto& [key, value] : file.items()) {
        if (!value.is_null()) merged[key] = value;
    }
    bool changed = false;
    // A production address never customised follows the build's address; one set by hand stays.
    const std::string url = text_of(merged, "droplet_url");
    const bool has_baked = file.contains("droplet_url_baked_at");
    // Example: droplet_url and droplet_url_baked_at both A, and the build now has B, so both
    // become B and the file is rewritten; a hand-set C stays. Files without the baked key count as
    // untouched only when they hold the legacy address.
    const bool untouched = has_baked ? url == text_of(merged, "droplet_url_baked_at")
                                     : (!legacy_droplet_url().empty() && url == legacy_droplet_url());
    if (untouched && !record_.droplet_url.empty() && url != record_.droplet_url) {
        merged["droplet_url"] = record_.droplet_url;
        merged["droplet_url_baked_at"] = record_.droplet_url;
        changed = true;
    }
    const std::string beta = text_of(merged, "beta_droplet_url");
    // A file without beta_droplet_url_baked_at has its beta address treated as untouched.
    const bool beta_untouched =
        !file.contains("beta_droplet_url_baked_at") || beta == text_of(merged, "beta_droplet_url_baked_at");
    if (beta_untouched && !record_.beta_droplet_url.empty() && beta != record_.beta_droplet_url) {
        merged["beta_droplet_url"] = record_.beta_droplet_url;
        merged["beta_droplet_url_baked_at"] = record_.beta_droplet_url;
        changed = true;
    }
    // The file is rewritten only when an address was moved.
    if (changed) core::write_file_atomic(path, merged.dump(2));
    return merged;
}

// Replaces the whole file with settings, so keys missing from settings are lost, unlike
// update_config.
void DesktopConfig::save_config(const json& settings) {
    const fs::path dir = app_data_dir();
    std::lock_guard guard(config_mutex_);
    FolderLock folder_lock(dir);
    core::write_file_atomic(dir / "config.json", settings.dump(2));
}

void DesktopConfig::update_config(const std::function<void(json&)>& change) {
    const fs::path dir = app_data_dir();
    std::lock_guard guard(config_mutex_);
    FolderLock folder_lock(dir);
    // Uses the locked variant because both locks are already held and std::mutex is not recursive;
    // load_config would lock config_mutex_ again.
    json settings = load_config_locked();
    change(settings);
    core::write_file_atomic(dir / "config.json", settings.dump(2));
}

std::string DesktopConfig::server_target() {
    const json settings = load_config();
    const std::string target = core::utf8::trimmed(text_of(settings, "server_target"));
    if (target == "droplet" || target == "beta" || target == "local") return target;
    const auto it = settings.find("use_local_server");
    // A missing or unknown server_target falls back to use_local_server: "" with use_local_server
    // true gives "local", and anything else gives "droplet".
    return (it != settings.end() && it->is_boolean() && it->get<bool>()) ? "local" : "droplet";
}

std::string DesktopConfig::active_server_url() {
    const json settings = load_config();
    // Repeats server_target's rules on this one settings object, so the target and the address
    // come from the same load.
    const std::string target = [&] {
        const std::string t = core::utf8::trimmed(text_of(settings, "server_target"));
        if (t == "droplet" || t == "beta" || t == "local") return t;
        const auto it = settings.find("use_local_server");
        return std::string((it != settings.end() && it->is_boolean() && it->get<bool>()) ? "local"
                                                                                         : "droplet");
    }();
    std::string url;
    if (target == "local") {
        url = core::utf8::trimmed(text_of(settings, "local_url"));
        if (url.empty()) url = LOCAL_SERVER_URL;
    } else if (target == "beta") {
        // An empty beta address stays "", which callers treat as not configured.
        url = core::utf8::trimmed(text_of(settings, "beta_droplet_url"));
    } else {
        url = core::utf8::trimmed(text_of(settings, "droplet_url"));
    }
    // A hand-edited plain-http address to another machine would carry the bearer token in the
    // clear; such an address is treated as not configured.
    if (!url.empty() && !is_allowed_server_url(url)) return "";
    return url;
}

std::string DesktopConfig::admin_account_code() {
    // Order: the environment, then config.json, then the baked code; each is trimmed and used only
    // when non-empty.
    std::string code = core::utf8::trimmed(env("GENEALOGY_ADMIN_CODE"));
    if (!code.empty()) return code;
    code = core::utf8::trimmed(text_of(load_config(), "admin_account_code"));
    if (!code.empty()) return code;
    return core::utf8::trimmed(record_.admin_code);
}

bool DesktopConfig::use_system_keychain() {
    std::string v = core::utf8::trimmed(env("GENEALOGY_USE_KEYCHAIN"));
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A recognised yes or no word in the environment decides; anything else, e.g. "maybe", defers
    // to the config flag, which is false when absent.
    if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    const json settings = load_config();
    const auto it = settings.find("use_system_keychain");
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

namespace {
std::string target_suffix(const std::string& target) {
    if (target == "beta") return "_beta";
    if (target == "local") return "_local";
    return "";
}
}  // namespace

std::string DesktopConfig::token_slot() {
    // A user run on the droplet gives just droplet_session_token; a beta target adds _beta.
    return std::string(KEYRING_USERNAME) + (is_admin() ? "_admin" : "") + target_suffix(server_target());
}

fs::path DesktopConfig::token_file() {
    // Same suffixes as token_slot, e.g. an admin run targeting beta gives
    // session_token_admin_beta.txt.
    return app_data_dir() / (std::string("session_token") + (is_admin() ? "_admin" : "") +
                             target_suffix(server_target()) + ".txt");
}

// The token file holds the bare token on its first line and the address it was issued for on the
// second. A file with the token alone (written by hand or carried over) is not bound.
std::string DesktopConfig::get_session_token() {
    // Slot, address and file are computed before token_mutex_ is taken, since computing them reads
    // config.json under the config locks.
    const std::string slot = token_slot();
    const std::string address = without_trailing_slash(active_server_url());
    const fs::path file = token_file();
    std::lock_guard guard(token_mutex_);
    const std::string key = slot + "\n" + address;
    // A cached result, including "" for signed out, is reused without reading the file; the key
    // includes the address, so switching address rereads it.
    if (auto it = token_cache_.find(key); it != token_cache_.end()) return it->second;
    std::string token;
    if (const auto text = try_read(file)) {
        const auto lines = core::utf8::split_lines(*text);
        const std::string stored = lines.empty() ? "" : core::utf8::trimmed(lines[0]);
        const std::string bound =
            lines.size() > 1 ? without_trailing_slash(core::utf8::trimmed(lines[1])) : "";
        // A token with no second line is offered to any address; a token bound to another address
        // yields "" and is cached as signed out.
        if (bound.empty() || bound == address) token = stored;
    }
    token_cache_[key] = token;
    return token;
}

void DesktopConfig::set_session_token(std::string_view token_in) {
    const std::string token = core::utf8::trimmed(token_in);
    // An empty or whitespace-only token signs out instead of being written.
    if (token.empty()) {
        clear_session_token();
        return;
    }
    const std::string slot = token_slot();
    const std::string address = without_trailing_slash(active_server_url());
    const fs::path file = token_file();
    std::lock_guard guard(token_mutex_);
    // Drop what other addresses of this slot had cached: the file now belongs to this address.
    for (auto it = token_cache_.begin(); it != token_cache_.end();) {
        // All entries of this slot go, because the slot has one file holding one token; entries
        // for other addresses would be stale.
        it = it->first.starts_with(slot + "\n") ? token_cache_.erase(it) : std::next(it);
    }
    // write_private_file throws before the cache is updated, so a failed write leaves the slot
    // uncached and the next read goes to the file.
    write_private_file(file, token + "\n" + address + "\n");
    token_cache_[slot + "\n" + address] = token;
}

void DesktopConfig::clear_session_token() {
    const std::string slot = token_slot();
    const fs::path file = token_file();
    std::lock_guard guard(token_mutex_);
    for (auto it = token_cache_.begin(); it != token_cache_.end();) {
        it = it->first.starts_with(slot + "\n") ? token_cache_.erase(it) : std::next(it);
    }
    std::error_code ec;
    fs::remove(file, ec);
    // Caches "" for the current address, so the next get_session_token does not look for the
    // removed file.
    token_cache_[slot + "\n" + without_trailing_slash(active_server_url())] = "";
}

void DesktopConfig::cache_signed_out() {
    const std::string key = token_slot() + "\n" + without_trailing_slash(active_server_url());
    std::lock_guard guard(token_mutex_);
    token_cache_[key] = "";
}

std::optional<WindowGeometry> DesktopConfig::load_window_geometry(std::string_view mode) {
    // An unknown mode, missing file, bad JSON or missing width or height all give nullopt; x and y
    // may each be absent.
    if (!is_mode(mode)) return std::nullopt;
    try {
        const auto text = try_read(app_data_dir() / "window_geometry.json");
        if (!text) return std::nullopt;
        const json all = core::parse_json_or_discarded(*text);
        if (!all.is_object()) return std::nullopt;
        const auto it = all.find(std::string(mode));
        if (it == all.end() || !it->is_object()) return std::nullopt;
        auto number = [&](const char* key) -> std::optional<int> {
            const auto v = it->find(key);
            if (v == it->end() || !v->is_number()) return std::nullopt;
            const double d = v->get<double>();
            // Non-finite values and values beyond ±1e9 are rejected before the int cast; 1234.9
            // becomes 1234.
            if (!std::isfinite(d) || d > 1e9 || d < -1e9) return std::nullopt;
            return static_cast<int>(d);  // fractions truncated
        };
        const auto w = number("width"), h = number("height");
        if (!w || !h) return std::nullopt;
        return WindowGeometry{.width = *w, .height = *h, .x = number("x"), .y = number("y")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void DesktopConfig::save_window_geometry(std::string_view mode, const json& width, const json& height,
                                         const json& x, const json& y) {
    if (!is_mode(mode) || !width.is_number() || !height.is_number()) return;
    // A size under 100 or over 1e9 is ignored, e.g. width 80 leaves the saved geometry untouched.
    if (width.get<double>() < 100 || height.get<double>() < 100) return;
    if (width.get<double>() > 1e9 || height.get<double>() > 1e9) return;
    try {
        const fs::path path = app_data_dir() / "window_geometry.json";
        json all = json::object();
        if (const auto text = try_read(path)) {
            const json old = core::parse_json_or_discarded(*text);
            // Other modes' entries are kept; an unreadable or damaged file is replaced by one
            // holding this mode only.
            if (old.is_object()) all = old;
        }
        json entry{{"width", static_cast<int>(width.get<double>())},
                   {"height", static_cast<int>(height.get<double>())}};
        // x and y are stored only when numeric and inside ±1e9, otherwise omitted, and
        // load_window_geometry then returns them empty.
        if (x.is_number() && std::abs(x.get<double>()) < 1e9) entry["x"] = static_cast<int>(x.get<double>());
        if (y.is_number() && std::abs(y.get<double>()) < 1e9) entry["y"] = static_cast<int>(y.get<double>());
        all[std::string(mode)] = entry;
        core::write_file_atomic(path, all.dump(2));
    } catch (const std::exception&) {
    }
}

}  // namespace desktop
