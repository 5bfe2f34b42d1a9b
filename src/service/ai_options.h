// service/ai_options.h — the AI option (`model_name`) a client asks a research run to use.
#pragma once

#include <string>
#include <string_view>

namespace service {

// The option to run: the trimmed name when it is one of the tiers the pipeline knows, the default
// option when the name is empty. An unknown name is refused with 400 naming it: run as it stands,
// it would silently run (and be labelled and averaged) as the default option.
std::string checked_ai_option(std::string_view model_name);

}  // namespace service
