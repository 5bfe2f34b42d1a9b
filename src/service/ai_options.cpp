// service/ai_options.cpp — checking the AI option of a research request against the tier table.
#include "service/ai_options.h"

#include "agents/model_profiles.h"
#include "core/errors.h"
#include "core/utf8.h"
#include "research/models.h"

namespace service {

std::string checked_ai_option(std::string_view model_name) {
    const std::string name = core::utf8::trimmed(model_name);
    if (name.empty()) return std::string(research::DEFAULT_MODEL_NAME);
    if (!agents::is_model_tier(name)) {
        throw core::HttpError(
            400, "Unknown AI option (model_name): " + core::utf8::quoted(core::utf8::cut(name, 80)) +
                     ". Choose one of the AI options the research form offers.");
    }
    return name;
}

}  // namespace service
