// agents/case_input.cpp — framing the question and trimming the family data for the auditor.
#include "agents/case_input.h"

#include "core/regex.h"
#include "core/utf8.h"
#include "research/workflow_definitions.h"

namespace agents {

// With label "L" and brief "B" the result is "Selected Workflow: L\nB\n\n" followed by the user's
// text.
std::string frame_user_input(research::ResearchWorkflowType workflow, std::string_view user_text) {
    const auto& meta = research::get_research_workflow_meta(workflow);
    std::string out = "Selected Workflow: ";
    out.append(meta.label).append("\n").append(meta.brief).append("\n\n").append(user_text);
    return out;
}

std::string trim_family_data_for_auditor(std::string_view family_data) {
    if (family_data.empty()) return "";
    // Headers that open a section the auditor reads, and those that open one it does not.
    static const core::Regex kept(
        R"(\A(?:Name:\s|(?:Events|Notes|Spouses):\s*\z|Ancestors - Generation 1 \(Parents\):|)"
        R"(Descendants - Generation 1 \(Children\):))");
    // "Siblings of " is kept unless followed by parent, grandparent, great- or generation-,
    // case-insensitively.
    static const core::Regex kept_siblings(R"(\ASiblings of (?!parent\b|grandparent\b|great-|generation-))",
                                           core::Regex::ICASE);
    // Generation 1 headers do not match here and stay through `kept`; Generations 2 to 9 are
    // dropped.
    static const core::Regex dropped(R"(\A(?:Ancestors|Descendants) - Generation [2-9])");
    static const core::Regex dropped_siblings(
        R"(\ASiblings of (?:parent\b|grandparent\b|great-|generation-))", core::Regex::ICASE);
    static const core::Regex blank_runs(R"(\n{3,})");

    std::string out;
    out.reserve(family_data.size());
    // Starting in the kept state keeps lines before the first header; any other line follows the
    // state set by the last header.
    bool keep = true;
    for (const std::string_view line : core::utf8::split_lines(family_data)) {
        if (kept.matches(line) || kept_siblings.matches(line)) {
            keep = true;
        } else if (dropped.matches(line) || dropped_siblings.matches(line)) {
            keep = false;
        }
        if (keep) out.append(line).append("\n");
    }
    // Three or more line breaks shrink to two, leaving at most one blank line.
    out = blank_runs.replace(out, "\n\n");
    const std::size_t first = out.find_first_not_of('\n');
    // Data made only of line breaks gives an empty string.
    if (first == std::string::npos) return "";
    const std::size_t last = out.find_last_not_of('\n');
    return out.substr(first, last - first + 1);
}

}  // namespace agents
