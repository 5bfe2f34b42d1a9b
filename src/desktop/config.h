// desktop/config.h — what the desktop program keeps about itself: its build record and variant,
// the per-user app-data folder, config.json, the droplet address, the administrator code, the
// droplet session tokens and the saved window geometry. Every other desktop piece goes through
// DesktopConfig and never builds these paths or reads these files itself.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace desktop {

inline constexpr std::string_view DISPLAY_NAME = "Quillon";
inline constexpr std::string_view APP_NAME = "Varrowmere";
inline constexpr std::string_view KEYRING_USERNAME = "droplet_session_token";
inline constexpr std::string_view APP_VERSION = "1.1.0";
// The fallback address of the droplet and of a developer's own web service.
inline constexpr std::string_view LOCAL_SERVER_URL = "http://127.0.0.1:8000";

// Values baked into a build. Every field is optional (empty / false when absent).
struct BuildRecord {
    std::string droplet_url;
    std::string beta_droplet_url;
    bool admin_build = false;
    bool beta_build = false;
    std::string admin_code;
};

// The record this program was built with (CMake definitions QUILLON_DESKTOP_*).
BuildRecord baked_build_record();

// The earlier production address that counts as never customised in configurations written
// before droplet_url_baked_at existed (a build-time value; empty when this build has none).
std::string legacy_droplet_url();

// True for an address the stored bearer token may be sent to: https anywhere, plain http only to
// the loopback interface (127.0.0.1, ::1, localhost). Anything else would put the token on the
// wire in the clear.
bool is_allowed_server_url(std::string_view url);

// Window geometry of one mode ("user", "beta", "admin").
struct WindowGeometry {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
};

class DesktopConfig {
  public:
    explicit DesktopConfig(BuildRecord record = baked_build_record());
    DesktopConfig(const DesktopConfig&) = delete;
    DesktopConfig& operator=(const DesktopConfig&) = delete;

    const BuildRecord& build_record() const { return record_; }

    // Tested at every call: the program sets the environment variables during start-up.
    bool is_admin() const;
    bool is_beta() const;
    // "admin", "beta" or "user".
    std::string variant() const;

    // Creates the folder (owner-only, 0700) on every call and returns it; the first call in this
    // object's life that resolves to the beta folder carries the user build's sign-in over.
    // Throws std::runtime_error when the folder cannot be created or restricted.
    std::filesystem::path app_data_dir();
    std::filesystem::path config_path();
    std::filesystem::path local_db_path();

    nlohmann::json default_config() const;
    // Never throws on a damaged or unreadable file (defaults instead); throws only when a file it
    // has to write cannot be written.
    nlohmann::json load_config();
    void save_config(const nlohmann::json& settings);
    // Reads, changes and writes config.json under one lock (this process and others sharing the
    // folder), so two writers never lose each other's keys.
    void update_config(const std::function<void(nlohmann::json&)>& change);

    std::string server_target();
    std::string active_server_url();
    std::string admin_account_code();
    bool use_system_keychain();

    // The token slot of the current variant and server target, e.g. "droplet_session_token_admin_local".
    std::string token_slot();
    std::filesystem::path token_file();
    // "" means signed out. A token is bound to the address it was issued for: after the active
    // address changes the stored token is not offered (or sent) to the new one.
    std::string get_session_token();
    // Throws std::runtime_error when the token file cannot be written or restricted to 0600.
    void set_session_token(std::string_view token);
    void clear_session_token();
    // Forgets what was read for the active slot and caches "" (the self-check runs signed out).
    void cache_signed_out();

    std::optional<WindowGeometry> load_window_geometry(std::string_view mode);
    void save_window_geometry(std::string_view mode, const nlohmann::json& width,
                              const nlohmann::json& height, const nlohmann::json& x = nullptr,
                              const nlohmann::json& y = nullptr);

  private:
    nlohmann::json load_config_locked();
    void beta_carry_over(const std::filesystem::path& root, const std::filesystem::path& beta_dir);

    BuildRecord record_;
    std::mutex config_mutex_;
    std::mutex token_mutex_;
    // slot + "\n" + address -> token ("" cached as signed out).
    std::map<std::string, std::string> token_cache_;
    std::once_flag carry_over_once_;
};

// Writes content to path with mode 0600 from the start: a temporary file created 0600 in the same
// folder, fsynced, then renamed over the target. Throws std::runtime_error on any failure,
// including a failed chmod.
void write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace desktop
