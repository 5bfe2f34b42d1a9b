// agents/case_input.h — what every agent of a run receives: the question framed by the chosen
// workflow, and the part of the family data the auditor reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "research/models.h"

namespace agents {

// The largest research question and family data a run takes, in characters (code points).
inline constexpr std::size_t MAX_USER_INPUT_CHARS = 10000;
inline constexpr std::size_t MAX_FAMILY_DATA_CHARS = 500000;

// "Selected Workflow: " + label, a line break, the workflow's two-line brief, a blank line, the
// user's own text.
std::string frame_user_input(research::ResearchWorkflowType workflow, std::string_view user_text);

// The family data the auditor sees: the focus person, parents, spouses, children and the focus
// person's own siblings. Sections of the wider family (grandparents and beyond, grandchildren and
// beyond, siblings of parents and grandparents) are left out with their headers; lines before the
// first header stay; runs of blank lines shrink to one; leading and trailing line breaks go.
std::string trim_family_data_for_auditor(std::string_view family_data);

}  // namespace agents
