// service/general_ai_aliases.h — the stable model aliases of the general AI relay: the names
// clients use, the provider endpoint each belongs to, and the model id it resolves to.
#pragma once

#include <string_view>

namespace service {

struct GeneralAiAlias {
    std::string_view alias;
    std::string_view provider;  // "claude", "openai" or "gemini"
    std::string_view model;
};

// Sorted by alias.
inline constexpr GeneralAiAlias GENERAL_AI_ALIASES[] = {
    {"claude-fast", "claude", "claude-haiku-4-5-20251001"},
    {"claude-smart", "claude", "claude-sonnet-5:thinking:low"},
    {"gemini-fast", "gemini", "gemini-3.5-flash"},
    {"gemini-smart", "gemini", "gemini-3.5-flash"},
    {"openai-fast", "openai", "gpt-5.4-mini:none"},
    {"openai-smart", "openai", "gpt-5.4:medium"},
};

}  // namespace service
