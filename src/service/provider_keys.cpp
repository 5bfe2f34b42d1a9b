// service/provider_keys.cpp — AI options against the provider keys at hand.
#include "service/provider_keys.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/model_profiles.h"
#include "core/errors.h"
#include "llm/settings.h"
#include "pipeline/orchestrator.h"
#include "service/routes.h"

namespace service {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> missing_provider_keys(std::string_view model_name) {
    const std::vector<std::string> models = orchestrator::run_model_ids(model_name);
    std::vector<std::string> missing;
    for (llm::Provider provider : {llm::Provider::ANTHROPIC, llm::Provider::OPENAI, llm::Provider::GOOGLE}) {
        const bool used = std::any_of(models.begin(), models.end(), [&](const std::string& id) {
            return llm::provider_for_model(id) == provider;
        });
        if (used && !llm::has_api_key(provider)) missing.emplace_back(llm::api_key_variable(provider));
    }
    return missing;
}

void require_provider_keys(std::string_view model_name) {
    const std::vector<std::string> missing = missing_provider_keys(model_name);
    if (missing.empty()) return;
    std::string label(model_name);
    for (const auto& [id, name] : tier_label_table()) {
        if (id == model_name) label = name;
    }
    // Nothing is queued: a run that cannot reach its models would only fail in the background.
    throw core::HttpError(503, "The AI option \"" + label +
                                   "\" cannot run on this server: " + joined(missing) +
                                   (missing.size() == 1 ? " is not set. Add the missing key"
                                                        : " are not set. Add the missing keys") +
                                   " to the server's environment or keys.txt, or choose another AI option.");
}

core::Json ai_options() {
    core::Json out = core::Json::array();
    for (const auto& [id, label] : tier_label_table()) {
        // An option without its own tier (the two-tier "verified" label) is only a label for the
        // pairs "My Analyses" folds; a run on it would silently use the default tier.
        if (!agents::is_model_tier(id)) continue;
        const std::vector<std::string> missing = missing_provider_keys(id);
        out.push_back(
            {{"id", id}, {"label", label}, {"available", missing.empty()}, {"missing_keys", missing}});
    }
    return out;
}

}  // namespace service
