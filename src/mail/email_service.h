// mail/email_service.h — transactional e-mail notices (account codes, beta programme) sent through
// the Postmark HTTP API.
//
// Nothing here throws: every send returns (ok, error text) and the caller decides what to show.
// The configuration (server token, sender, support address) is read afresh on every call from the
// environment and then from `keys.txt`, so a changed key file takes effect without a restart.
// The mail service's base address is QUILLON_POSTMARK_BASE_URL (default the public API).
#pragma once

#include <string>
#include <utility>

namespace email_service {

// (ok, error text); the error text is empty on success.
using SendResult = std::pair<bool, std::string>;

inline constexpr const char* PRODUCT_NAME = "Quillon";
inline constexpr const char* COMPANY_NAME = "Larkmoor Software";
inline constexpr const char* BETA_LOG_FOLDER = "%APPDATA%\\Varrowmere Beta";
inline constexpr const char* DEFAULT_POSTMARK_BASE_URL = "https://api.postmarkapp.com";

struct MailConfig {
    std::string server_token;   // POSTMARK_SERVER_TOKEN / postmark_server_token
    std::string from_address;   // EMAIL_FROM_ADDRESS / email_from_address
    std::string support_email;  // SUPPORT_EMAIL / support_email (may be empty)
    std::string base_url;       // QUILLON_POSTMARK_BASE_URL
};

// Reads the configuration now (environment first, then the key file).
MailConfig read_mail_config();

// True when both the server token and the sender address are set.
bool email_configured();

// SUPPORT_EMAIL, else the sender address, else the words "our support address".
std::string support_address();

SendResult send_email(const std::string& to_address, const std::string& subject,
                      const std::string& text_body);

SendResult send_account_code_email(const std::string& to_address, const std::string& name,
                                   const std::string& account_code, bool is_recovery = false);

SendResult send_beta_welcome_email(const std::string& to_address, const std::string& name,
                                   const std::string& account_code, const std::string& download_url,
                                   const std::string& note = "");

SendResult send_beta_declined_email(const std::string& to_address, const std::string& name,
                                    const std::string& reason);

// The subjects and bodies, exposed so tests and previews can read them without sending.
std::string account_code_subject(bool is_recovery);
std::string account_code_body(const std::string& name, const std::string& account_code, bool is_recovery);
std::string beta_welcome_body(const std::string& name, const std::string& account_code,
                              const std::string& download_url, const std::string& note);
std::string beta_declined_body(const std::string& name, const std::string& reason);

// Indents every non-blank line of an operator's text by four spaces; blank lines stay empty.
std::string indent_block(const std::string& text);

}  // namespace email_service
