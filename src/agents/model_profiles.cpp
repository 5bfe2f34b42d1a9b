// agents/model_profiles.cpp — the tier table.
#include "agents/model_profiles.h"

#include <algorithm>

namespace agents {

namespace {

// Each id is stored whole, colon suffix included, and nothing in this file splits it, so
// tier_model_ids treats SONNET_MED and SONNET_LOW as two distinct ids.
constexpr const char* G25 = "gemini-2.5-flash";
constexpr const char* G36 = "gemini-3.6-flash";
constexpr const char* G31PRO = "gemini-3.1-pro-preview";
constexpr const char* HAIKU = "claude-haiku-4-5-20251001";
constexpr const char* SONNET_MED = "claude-sonnet-5:thinking:medium";
constexpr const char* SONNET_LOW = "claude-sonnet-5:thinking:low";
constexpr const char* OPUS_MED = "claude-opus-5:thinking:medium";
constexpr const char* MINI_NONE = "gpt-5.4-mini:none";
constexpr const char* MINI_MED = "gpt-5.4-mini:medium";
constexpr const char* NANO_NONE = "gpt-5.4-nano:none";
constexpr const char* TERRA_MED = "gpt-5.6-terra:medium";
constexpr const char* TERRA_LOW = "gpt-5.6-terra:low";
constexpr const char* LUNA_NONE = "gpt-5.6-luna:none";
constexpr const char* LUNA_MED = "gpt-5.6-luna:medium";

// Columns: router, auditor, contextualist, interrogator, sleuth, skeptic, link_tester, synthesis.
TierModels row(const char* router, const char* auditor, const char* contextualist, const char* interrogator,
               const char* sleuth, const char* skeptic, const char* link_tester, const char* synthesis) {
    // The positional initializer follows TierModels' member order. The single auditor is wrapped
    // in a one-element vector and auditor_jury is false, so auditor_model(), which reads front(),
    // always has an element for rows built here.
    return TierModels{router,  {auditor},   contextualist, interrogator, sleuth,
                      skeptic, link_tester, synthesis,     false};
}

// The jury is taken by value and moved in. auditor_jury is true even for a one-member list.
// Callers must pass at least one model, because auditor_model() reads front().
TierModels jury_row(const char* router, std::vector<std::string> jury, const char* contextualist,
                    const char* interrogator, const char* sleuth, const char* skeptic,
                    const char* link_tester, const char* synthesis) {
    return TierModels{router,  std::move(jury), contextualist, interrogator, sleuth,
                      skeptic, link_tester,     synthesis,     true};
}

// Puts every stage, the auditor included, on one model, for tiers that use a single model
// throughout.
TierModels same(const char* model) {
    return row(model, model, model, model, model, model, model, model);
}

}  // namespace

// Built once by an immediately invoked lambda. Table order matters: models_for_tier returns the
// first matching key, and its last resort is front(), and tier_model_ids callers see rows in this
// order.
const std::vector<std::pair<std::string, TierModels>> MODEL_PROFILES = [] {
    // jury_row takes its vector by value, so each row that uses jury3 gets its own copy.
    const std::vector<std::string> jury3{HAIKU, G36, MINI_NONE};
    std::vector<std::pair<std::string, TierModels>> t;
    t.emplace_back("gemini-2.5-flash", same(G25));
    // Its key equals DEFAULT_MODEL_TIER, so models_for_tier falls back to this row, and the key
    // must stay in the table.
    t.emplace_back("gemini-3-flash-preview", row(G25, G36, G36, G25, G36, G36, G25, G25));
    t.emplace_back("gemini-3.1-pro-preview-mid", row(G25, G36, G36, G25, G31PRO, G36, G25, G25));
    // Differs from the row above only in the sleuth column, which is G36 here instead of G31PRO.
    t.emplace_back("gemini-3.1-pro-preview", row(G25, G36, G36, G25, G36, G36, G25, G25));
    t.emplace_back("claude-standard", same(HAIKU));
    t.emplace_back("claude-enhanced", row(HAIKU, HAIKU, HAIKU, HAIKU, SONNET_MED, SONNET_MED, HAIKU, HAIKU));
    t.emplace_back("claude-advanced", row(HAIKU, HAIKU, SONNET_MED, HAIKU, OPUS_MED, OPUS_MED, HAIKU, HAIKU));
    // Same cells as the HAIKU-only row three entries up; only the key differs.
    t.emplace_back("claude-auto", same(HAIKU));
    t.emplace_back("openai-standard", row(MINI_NONE, MINI_NONE, MINI_NONE, MINI_NONE, TERRA_MED, TERRA_MED,
                                          MINI_NONE, MINI_NONE));
    t.emplace_back("openai-cheap", row(LUNA_NONE, LUNA_NONE, LUNA_NONE, LUNA_NONE, LUNA_MED, LUNA_NONE,
                                       LUNA_NONE, LUNA_NONE));
    t.emplace_back("openai-cheap-test", row(NANO_NONE, NANO_NONE, NANO_NONE, NANO_NONE, MINI_MED, MINI_NONE,
                                            NANO_NONE, NANO_NONE));
    t.emplace_back("multi-agents-cheap", jury_row(HAIKU, jury3, HAIKU, HAIKU, MINI_MED, G25, HAIKU, HAIKU));
    // The braced two-model list converts to the vector parameter. auditor_jury is still true.
    t.emplace_back("multi-agents-standard", jury_row(NANO_NONE, {HAIKU, MINI_NONE}, HAIKU, NANO_NONE,
                                                     TERRA_LOW, HAIKU, NANO_NONE, HAIKU));
    // Built with row, not jury_row, so HAIKU is a lone auditor with auditor_jury false. Every
    // other cell matches the jury row above.
    t.emplace_back("multi-agents-standard-test",
                   row(NANO_NONE, HAIKU, HAIKU, NANO_NONE, TERRA_LOW, HAIKU, NANO_NONE, HAIKU));
    // Same as the single-auditor row above except the sleuth, which is MINI_MED instead of
    // TERRA_LOW.
    t.emplace_back("multi-agents-standard-aggr",
                   row(NANO_NONE, HAIKU, HAIKU, NANO_NONE, MINI_MED, HAIKU, NANO_NONE, HAIKU));
    t.emplace_back("multi-agents",
                   jury_row(HAIKU, jury3, SONNET_MED, HAIKU, OPUS_MED, TERRA_MED, HAIKU, SONNET_LOW));
    // The tier whose expensive stages go to provider queues; otherwise a copy of multi-agents.
    t.emplace_back("multi-agents-pro",
                   jury_row(HAIKU, jury3, SONNET_MED, HAIKU, OPUS_MED, TERRA_MED, HAIKU, SONNET_LOW));
    return t;
}();

// Linear scan over the keys. An empty or unknown tier gives false.
bool is_model_tier(std::string_view tier) {
    const auto& t = MODEL_PROFILES;
    return std::any_of(t.begin(), t.end(), [&](const auto& entry) { return entry.first == tier; });
}

// Runs two linear passes: the exact key first, then the DEFAULT_MODEL_TIER key. The returned
// reference points into the static table and stays valid for the program's lifetime. Example: ""
// matches no key, so the second pass returns the default row.
const TierModels& models_for_tier(std::string_view tier) {
    for (const auto& [key, models] : MODEL_PROFILES) {
        if (key == tier) return models;
    }
    for (const auto& [key, models] : MODEL_PROFILES) {
        if (key == DEFAULT_MODEL_TIER) return models;
    }
    return MODEL_PROFILES.front().second;  // unreachable: the default tier is in the table
}

// Collects ids in column order, skipping repeats with a linear find. Example: for the
// multi-agents-cheap row the order HAIKU, HAIKU, G36, MINI_NONE, HAIKU, HAIKU, MINI_MED, G25,
// HAIKU, HAIKU yields HAIKU, G36, MINI_NONE, MINI_MED, G25.
std::vector<std::string> tier_model_ids(const TierModels& m) {
    std::vector<std::string> ids;
    auto add = [&](const std::string& id) {
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    add(m.router);
    for (const auto& id : m.auditor) add(id);
    // Pointers let one braced-list loop cover six separate members without copying the strings.
    for (const auto* id :
         {&m.contextualist, &m.interrogator, &m.sleuth, &m.skeptic, &m.link_tester, &m.synthesis})
        add(*id);
    return ids;
}

}  // namespace agents
