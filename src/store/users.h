// store/users.h — accounts, account codes, the primary administrator, mailbox identity, login
// sessions and the login / session-resume activity events.
//
// An account has no password: its ten-character code is the whole credential. Every operation
// runs under the file's write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace user_store {

inline constexpr int DEFAULT_SESSION_DAYS = 30;
inline constexpr const char* ADMIN_USER_NAME = "Admin User";
inline constexpr int ADMIN_USER_DAILY_PROMPT_LIMIT = 10000;
inline constexpr std::size_t SUBSCRIPTIONS_MAX_CHARS = 500;

// One account (the columns of `users`, decoded).
struct User {
    std::int64_t id = 0;
    std::string account_code;
    std::string name;
    std::string email;
    std::string notes;
    bool is_admin = false;
    bool is_beta = false;
    bool is_active = true;
    std::int64_t daily_prompt_limit = 10;
    std::int64_t middle_daily_prompt_limit = 5;
    std::int64_t advanced_daily_prompt_limit = 2;
    std::string subscriptions;
    double general_ai_daily_budget_usd = 0.5;
    std::string processing_mode = "simple";
    std::string created_at;
    std::string updated_at;
};

// The record as a JSON object with the column names as keys.
core::Json user_to_json(const User& user);

// Accounts.
void ensure_admin_user(const std::string& db_path, const std::string& admin_code);
User create_user(const std::string& db_path, const std::string& name, const std::string& email,
                 const std::string& notes = "", std::int64_t daily_prompt_limit = 10,
                 std::int64_t middle_daily_prompt_limit = 5, std::int64_t advanced_daily_prompt_limit = 2,
                 bool is_beta = false, bool is_admin = false);
User update_user(const std::string& db_path, std::int64_t user_id, const std::string& name,
                 const std::string& email, const std::string& notes, std::int64_t daily_prompt_limit,
                 const std::string& processing_mode, bool is_active,
                 std::int64_t middle_daily_prompt_limit = 5, std::int64_t advanced_daily_prompt_limit = 2,
                 const std::string& subscriptions = "", bool is_beta = false, bool is_admin = false);
void remove_user(const std::string& db_path, std::int64_t user_id);
std::vector<User> list_users(const std::string& db_path);

// The primary administrator: the lowest-id account with is_admin set.
std::optional<std::int64_t> primary_admin_id(const std::string& db_path);

// Look-ups.
std::optional<User> get_user_by_id(const std::string& db_path, std::int64_t user_id);
// The ACTIVE account whose code equals code, ignoring case and surrounding white space.
std::optional<User> authenticate_account_code(const std::string& db_path, const std::string& code);
// The same match, disabled accounts included.
std::optional<User> get_user_by_account_code(const std::string& db_path, const std::string& code);
std::optional<User> get_user_by_email(const std::string& db_path, const std::string& email);
std::optional<User> get_user_by_email_identity(const std::string& db_path, const std::string& email);

// Mailbox identity: lower case, "+tag" dropped for every domain, dots dropped at Gmail.
std::string normalize_email_key(const std::string& email);

// A new free code for the account, or nullopt when there is no such account.
std::optional<std::string> rotate_account_code(const std::string& db_path, std::int64_t user_id);

// Sessions. The table keeps only the SHA-256 digest of each token (session_token_key), so a
// copy of the file (a backup, say) holds no usable sign-in; the token itself exists only with
// the client.
std::string session_token_key(const std::string& token);

// A fresh account code: 10 characters drawn uniformly from "A"-"Z" and "0"-"9" (not checked
// against the codes in use).
std::string generate_account_code();
std::string create_session(const std::string& db_path, std::int64_t user_id,
                           int session_days = DEFAULT_SESSION_DAYS);
std::optional<User> get_user_by_session(const std::string& db_path, const std::string& token);

// What a signed-in client's session poll needs, read in one go: the account of a live session (as
// get_user_by_session resolves it), its daily run counts (get_daily_prompt_usage_breakdown), its
// relay spend today (get_general_ai_spend_today), and whether a session-resume event is due
// (record_session_resume_event_if_due would write one).
struct SessionState {
    User user;
    core::Json prompt_usage;
    double general_ai_spent_today = 0;
    bool resume_event_due = false;
};
std::optional<SessionState> get_session_state(const std::string& db_path, const std::string& token);
void invalidate_session(const std::string& db_path, const std::string& token);
void invalidate_user_sessions(const std::string& db_path, std::int64_t user_id);

// Activity events (rows in usage_runs that never count toward a quota).
void record_login_event(const std::string& db_path, std::int64_t user_id);
// Writes a session-resume row unless the account had a login or resume row within the last
// hour; true when a row was written.
bool record_session_resume_event_if_due(const std::string& db_path, std::optional<std::int64_t> user_id);

}  // namespace user_store
