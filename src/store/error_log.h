// store/error_log.h — the administrators' unified error log (`error_log`).
//
// Writers call record_error while already handling a failure, so it never fails itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace user_store {

inline constexpr std::size_t ERROR_MESSAGE_MAX_CHARS = 8192;

// Records one error. The message is trimmed (nothing is written when it is empty) and cut to
// 8192 characters ("..." marks a cut); the other fields are cut to their column limits, an empty
// source becomes 'backend' and an empty severity 'error'. Never fails: a failure is printed as
// "[record_error] FAILED to write error_log row: ..." and swallowed.
void record_error(const std::string& db_path, const std::string& source, const std::string& message,
                  const std::string& severity = "error", const std::string& component = "",
                  const std::string& model = "", std::optional<std::int64_t> user_id = std::nullopt,
                  const std::string& job_id = "", const std::string& run_id = "");
// The same with a details object, stored as canonical JSON (an empty object for null).
void record_error(const std::string& db_path, const std::string& source, const std::string& message,
                  const std::string& severity, const std::string& component, const std::string& model,
                  std::optional<std::int64_t> user_id, const std::string& job_id, const std::string& run_id,
                  const core::Json& details);

// The newest rows (by created_at), at most limit, only those of the last since_seconds when
// given; each with the account's name, e-mail and code (empty when none or gone) and the decoded
// details.
core::Json list_recent_errors(const std::string& db_path, int limit = 100,
                              std::optional<double> since_seconds = std::nullopt);

}  // namespace user_store
