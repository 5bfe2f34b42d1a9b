// store/beta_signups.h — requests to join the beta programme (`beta_signups`): stored as sent (an
// applicant who sends twice gets two rows; the operator decides), then approved with the account
// created for them, or declined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace user_store {

inline const std::vector<std::string> BETA_SIGNUP_STATUSES{"new", "approved", "declined"};

struct BetaSignupInput {
    std::string name;
    std::string email;
    std::string software;
    std::string computer;
    std::string experience;
    std::string about;
    std::string source_ip;
};

// {id, created_at, name, email, software, computer, experience, about, status 'new'}.
core::Json record_beta_signup(const std::string& db_path, const BetaSignupInput& signup);

// Newest first, optionally of one status; every column plus account_code and account_name of the
// account created for it, and existing_account_code (the lowest-id account with the same address,
// ignoring case).
core::Json list_beta_signups(const std::string& db_path, int limit = 250,
                             const std::string& status_filter = "");
// The row as listed, or null.
core::Json get_beta_signup(const std::string& db_path, std::int64_t signup_id);
int count_new_beta_signups(const std::string& db_path);

// Throws core::InvalidArgument "Unknown beta signup status: '...'"; null when missing. Notes and
// user id change only when given; replied_at is stamped only for 'approved'.
core::Json set_beta_signup_status(const std::string& db_path, std::int64_t signup_id,
                                  const std::string& status,
                                  const std::optional<std::string>& admin_notes = std::nullopt,
                                  std::optional<std::int64_t> user_id = std::nullopt);

}  // namespace user_store
