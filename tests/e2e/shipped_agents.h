// Telling the agents of a research run apart in requests to the provider fakes, by the wording of
// the shipped prompt templates.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace e2e {

// Every string of a request body, joined with line breaks.
inline void gather_strings(const nlohmann::json& v, std::string& out) {
    if (v.is_string()) {
        out += "\n" + v.get<std::string>();
    } else if (v.is_array() || v.is_object()) {
        for (const auto& item : v) gather_strings(item, out);
    }
}

// The agent a request body is for; "router" when no other template matches.
inline std::string shipped_agent_of(const std::string& body) {
    std::string prompt;
    gather_strings(nlohmann::json::parse(body, nullptr, false), prompt);
    const auto has = [&](const char* needle) { return prompt.find(needle) != std::string::npos; };
    if (has("You plan live web searches")) return "web_planner";
    if (has("You repair broken links")) return "link_fixer";
    if (has("peer-reviewing a colleague's research plan")) return "skeptic";
    if (has("writing the opening summary of a research report")) return "synthesis";
    if (has("writing the research plan for a client")) return "sleuth";
    if (has("INTERROGATOR-SPECIFIC METHOD:")) return "interrogator";
    if (has("CONTEXTUALIST-SPECIFIC METHOD:")) return "contextualist";
    if (has("AUDITOR-SPECIFIC METHOD:")) return "auditor";
    return "router";
}

}  // namespace e2e
