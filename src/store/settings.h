// store/settings.h — application settings (`app_settings`): trimmed text values with defaults,
// changed by administrators at run time.
#pragma once

#include <string>

namespace user_store {

inline constexpr const char* DEFAULT_STEP1_BANNER_MESSAGE =
    "This webapp is for testing purposes. Review the AI output carefully and treat it as research guidance, "
    "not "
    "final proof.";
inline constexpr const char* DEFAULT_MAINTENANCE_BANNER_MESSAGE =
    "Maintenance is planned soon. Please avoid starting a long research run until this notice is removed.";
inline constexpr const char* DEFAULT_ANNOUNCEMENT_BANNER_MESSAGE =
    "Welcome! Check the Premium AI option for the deepest research depth \u2014 it now takes a bit longer "
    "but "
    "produces stronger hypotheses.";

// "This account has been disabled." and a sentence naming the operator's contact address
// (SUPPORT_EMAIL, else EMAIL_FROM_ADDRESS, else "our support address").
std::string default_disabled_user_message();

// The stored value, or default_value when the row is missing or its value is empty.
std::string get_app_setting(const std::string& db_path, const std::string& key,
                            const std::string& default_value = "");

// Trims value, inserts or replaces the row (refreshing updated_at) and returns the trimmed value.
std::string set_app_setting(const std::string& db_path, const std::string& key, const std::string& value);

// Writes back, for each of the seven message and banner keys, the value get_app_setting returns
// with the key's default, so missing or empty values become the defaults.
void ensure_default_settings(const std::string& db_path);

std::string get_disabled_user_message(const std::string& db_path);
std::string get_step1_banner_message(const std::string& db_path);
std::string get_maintenance_banner_message(const std::string& db_path);
std::string get_announcement_banner_message(const std::string& db_path);

// Flags that are on for "1", "on", "yes" or "true" (trimmed, any case).
bool get_maintenance_banner_enabled(const std::string& db_path);
bool get_lockout_non_admins_enabled(const std::string& db_path);
bool get_announcement_banner_enabled(const std::string& db_path);

// Flags that are on only for exactly "1" (trimmed).
bool get_webapp_retired(const std::string& db_path);
bool get_general_ai_endpoints_enabled(const std::string& db_path);  // default "1"
bool get_general_ai_log_prompts(const std::string& db_path);

// The two interpretations of a stored flag value.
bool setting_enabled(const std::string& value);
bool setting_is_one(const std::string& value);

}  // namespace user_store
