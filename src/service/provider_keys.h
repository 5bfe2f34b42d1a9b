// service/provider_keys.h — which AI options this server can run with the provider keys it holds.
// A run is refused when it is submitted, naming every key its option lacks, rather than failing
// later in the background; the research form reads the same answer to mark the options it cannot
// run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace service {

// The key settings (e.g. "ANTHROPIC_API_KEY") the models of this AI option need and this server
// lacks, in the order anthropic, openai, google; empty when the option can run.
std::vector<std::string> missing_provider_keys(std::string_view model_name);

// Throws core::HttpError 503 naming the option and every missing key when the option cannot run.
void require_provider_keys(std::string_view model_name);

// The AI options a client may offer (the option label table's entries that are model tiers), in
// the table's order: {`id`, `label`, `available`, `missing_keys`}.
core::Json ai_options();

}  // namespace service
