// agents/model_profiles.h — the model tiers: for every AI option a user can pick, the model of
// every agent. An auditor cell with several models runs the auditor as a jury (the first model is
// canonical). The research run, the command line and the administrators' tier page all read this
// one table.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agents {

struct TierModels {
    std::string router;
    // One model, or the jury's models in order (the first one's reading is the timeline).
    std::vector<std::string> auditor;
    std::string contextualist;
    std::string interrogator;
    std::string sleuth;
    std::string skeptic;
    std::string link_tester;
    std::string synthesis;

    // True when the auditor cell is a list of models (a jury), also on a list of one.
    bool auditor_jury = false;
    // The canonical (or only) auditor model.
    const std::string& auditor_model() const { return auditor.front(); }
};

inline constexpr std::string_view DEFAULT_MODEL_TIER = "gemini-3-flash-preview";

// Every tier in table order.
extern const std::vector<std::pair<std::string, TierModels>> MODEL_PROFILES;

// True when the tier key is in the table.
bool is_model_tier(std::string_view tier);

// The models of a tier; a key that is not in the table (or "") gives DEFAULT_MODEL_TIER's row.
const TierModels& models_for_tier(std::string_view tier);

// Every model id a tier uses (jury members included), each once, in table order.
std::vector<std::string> tier_model_ids(const TierModels& models);

}  // namespace agents
