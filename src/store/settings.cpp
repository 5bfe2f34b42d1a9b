// store/settings.cpp — the app_settings table and its typed readers.
#include "store/settings.h"

#include <utility>

#include "core/clock.h"
#include "core/config.h"
#include "core/utf8.h"
#include "store/db.h"

namespace user_store {

namespace {}  // namespace

// SUPPORT_EMAIL is tried first, and EMAIL_FROM_ADDRESS is used only when the first is unset or
// trims to empty, so a variable holding only spaces counts as unset.
std::string default_disabled_user_message() {
    std::string contact;
    for (const char* name : {"SUPPORT_EMAIL", "EMAIL_FROM_ADDRESS"}) {
        if (auto v = core::env(name)) {
            contact = core::utf8::trimmed(*v);
            if (!contact.empty()) break;
        }
    }
    if (contact.empty()) contact = "our support address";
    return "This account has been disabled. Please contact " + contact + " to have your access restored.";
}

// A stored empty string is treated the same as a missing row, so a setting saved as "" makes every
// reader see its default rather than an empty value.
std::string get_app_setting(const std::string& db_path, const std::string& key,
                            const std::string& default_value) {
    auto value = read(db_path, [&](Connection& conn) {
        return conn.query_text("SELECT value FROM app_settings WHERE key = ?", key);
    });
    if (!value || value->empty()) return default_value;
    return *value;
}

// The trimmed text is both stored and returned, so storing "  1 " is later read back as "1";
// storing only spaces leaves an empty value that get_app_setting then replaces with the caller's
// default.
std::string set_app_setting(const std::string& db_path, const std::string& key, const std::string& value) {
    std::string clean = core::utf8::trimmed(value);
    write(db_path, [&](Connection& conn) {
        conn.run("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?, ?, ?)", key, clean,
                 core::utc_text_now());
    });
    return clean;
}

void ensure_default_settings(const std::string& db_path) {
    const std::pair<const char*, std::string> defaults[] = {
        {"disabled_user_message", default_disabled_user_message()},
        {"step1_banner_message", DEFAULT_STEP1_BANNER_MESSAGE},
        {"maintenance_banner_enabled", "0"},
        {"maintenance_banner_message", DEFAULT_MAINTENANCE_BANNER_MESSAGE},
        {"lockout_non_admins_enabled", "0"},
        {"announcement_banner_enabled", "0"},
        {"announcement_banner_message", DEFAULT_ANNOUNCEMENT_BANNER_MESSAGE},
    };
    WriteLock guard(db_path);
    // Reading with the default and writing the result back keeps an existing non-empty value
    // (re-trimmed, with updated_at refreshed) and turns a missing or empty one into the default,
    // so a second run changes only updated_at.
    for (const auto& [key, def] : defaults) set_app_setting(db_path, key, get_app_setting(db_path, key, def));
}

std::string get_disabled_user_message(const std::string& db_path) {
    // The default is rebuilt from the environment on every call, so a missing or empty row follows
    // the current SUPPORT_EMAIL or EMAIL_FROM_ADDRESS.
    return get_app_setting(db_path, "disabled_user_message", default_disabled_user_message());
}

std::string get_step1_banner_message(const std::string& db_path) {
    return get_app_setting(db_path, "step1_banner_message", DEFAULT_STEP1_BANNER_MESSAGE);
}

std::string get_maintenance_banner_message(const std::string& db_path) {
    return get_app_setting(db_path, "maintenance_banner_message", DEFAULT_MAINTENANCE_BANNER_MESSAGE);
}

std::string get_announcement_banner_message(const std::string& db_path) {
    return get_app_setting(db_path, "announcement_banner_message", DEFAULT_ANNOUNCEMENT_BANNER_MESSAGE);
}

// Trims, lowercases ASCII letters, then accepts four spellings: " TRUE " and "On" are on, while
// "2", "enabled" or "" are off.
bool setting_enabled(const std::string& value) {
    std::string v = core::utf8::ascii_lower(core::utf8::trim(value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Stricter than setting_enabled: after trimming only "1" is on, so "true" or "yes" read as off.
bool setting_is_one(const std::string& value) {
    return core::utf8::trim(value) == "1";
}

bool get_maintenance_banner_enabled(const std::string& db_path) {
    return setting_enabled(get_app_setting(db_path, "maintenance_banner_enabled", "0"));
}

bool get_lockout_non_admins_enabled(const std::string& db_path) {
    return setting_enabled(get_app_setting(db_path, "lockout_non_admins_enabled", "0"));
}

bool get_announcement_banner_enabled(const std::string& db_path) {
    return setting_enabled(get_app_setting(db_path, "announcement_banner_enabled", "0"));
}

bool get_webapp_retired(const std::string& db_path) {
    return setting_is_one(get_app_setting(db_path, "webapp_retired", "0"));
}

bool get_general_ai_endpoints_enabled(const std::string& db_path) {
    // With a default of "1", a missing or empty row leaves the endpoints on; only a stored value
    // other than "1" turns them off.
    return setting_is_one(get_app_setting(db_path, "general_ai_endpoints_enabled", "1"));
}

bool get_general_ai_log_prompts(const std::string& db_path) {
    return setting_is_one(get_app_setting(db_path, "general_ai_log_prompts", "0"));
}

}  // namespace user_store
