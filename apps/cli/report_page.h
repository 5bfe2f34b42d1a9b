// The report of `quillon research run` as one page to read and print: the person and question, the
// priority actions, the reviewed hypotheses with their task cards (once: the draft they were
// reviewed from is not repeated), verification warnings, public sources, timeline, context, the
// questions and answers, and the tokens and cost per agent. Every piece of model- or web-written
// HTML passes the same allow-list as the browser interface, and the page's policy lets nothing run,
// load, navigate, re-base or post.
#pragma once

#include <string>

#include "llm/usage.h"
#include "research/models.h"

namespace cli {

struct ReportPageInfo {
    std::string person;    // the focus person's name; empty when unknown
    std::string question;  // the user's question
    research::ResearchWorkflowType workflow = research::ResearchWorkflowType::FULL_RESEARCH;
    std::string tier;        // the AI option id
    std::string created_at;  // when the run finished, as shown
    bool stand_ins = false;  // the answers came from local stand-ins (canned samples, not research)
};

std::string report_page(const ReportPageInfo& info, const research::ResearchResponse& response,
                        const llm::UsageSummary& usage);

// The name on the "Name: " line that opens a family data text, or "".
std::string person_name_of(const std::string& family_data);

// The notice every screen of a run against the stand-ins carries.
inline constexpr const char* STAND_INS_NOTICE =
    "Sample answers, not research: this run used local stand-ins for the AI providers, the public "
    "sources and the map service, which give the same canned answers whatever the tree or question.";

}  // namespace cli
