// store/error_log.h — the administrators' unified error log (`error_log`).
//
// Writers call record_error while already handling a failure, so it never fails itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace user_store {

inline constexpr std::size_t ERROR_MESSAGE_MAX_CHARS = 8192;

// One row of the error log. Empty texts take their defaults; details null stores an empty object.
struct ErrorRecord {
    std::string source;  // "job", "backend", "frontend", ... ("" = "backend")
    std::string message;
    std::string severity = "error";  // "" = "error"
    std::string component;
    std::string model;
    std::optional<std::int64_t> user_id;
    std::string job_id;
    std::string run_id;
    core::Json details;  // stored as canonical JSON
};

// Records one error. The message is trimmed (nothing is written when it is empty) and cut to
// 8192 characters ("..." marks a cut); the other fields are cut to their column limits. Never
// fails: a failure is printed as "[record_error] FAILED to write error_log row: ..." and swallowed.
void record_error(const std::string& db_path, const ErrorRecord& record) noexcept;

// The same, then keeps at most max_rows rows of the record's source, dropping the oldest, in the
// same transaction (no cap when max_rows is 0 or less). For sources anybody can write to (the interface's
// error reports), so they cannot fill the disk; rows of other sources are never touched.
void record_error_capped(const std::string& db_path, const ErrorRecord& record,
                         std::int64_t max_rows) noexcept;

// The newest rows (by created_at), at most limit, only those of the last since_seconds when
// given; each with the account's name, e-mail and code (empty when none or gone) and the decoded
// details.
core::Json list_recent_errors(const std::string& db_path, int limit = 100,
                              std::optional<double> since_seconds = std::nullopt);

}  // namespace user_store
