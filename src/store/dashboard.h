// store/dashboard.h — the figures of the administrators' dashboard: accounts, spending by entry
// mode, provider model and agent, live and finished jobs, settings, errors and survey answers.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace user_store {

// Runs and finished jobs are limited to the last window_seconds when given; account counts and live
// job counts are always whole.
core::Json get_admin_dashboard_data(const std::string& db_path,
                                    std::optional<double> window_seconds = std::nullopt);

}  // namespace user_store
