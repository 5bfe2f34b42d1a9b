// agents/phase1_agents.cpp — the auditor, the contextualist and the interrogator.
#include <string>

#include "agents/agents.h"
#include "core/utf8.h"
#include "llm/gateway.h"
#include "llm/usage.h"
#include "prompts/prompts.h"

namespace agents {

namespace {

// The template, a blank line, the professional workflow, a line break, the agent's own method.
std::string assemble(const char* template_file, std::string_view guidance) {
    // The whole assembled text, guidance included, is handed to fill_template afterwards.
    // Placeholders in any of the three parts therefore reach the same substitution.
    std::string text = prompts::load_template(template_file);
    text.append("\n\n").append(prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW).append("\n").append(guidance);
    return text;
}

// Appended after fill_template has run, so the directive itself is never searched for
// placeholders. The prompt is taken by value so callers can move into it.
std::string with_directive(std::string prompt, const std::string& output_language) {
    return prompt + prompts::output_language_directive(output_language);
}

// Logs the exact prompt before sending it. An answer that is empty after trimming throws
// AgentAnswerError. A non-blank answer is returned untrimmed.
std::string call(const char* agent, const std::string& prompt, const std::string& model_name,
                 double temperature, int max_tokens) {
    llm::log_prompt(agent, prompt, model_name);
    llm::CallOptions options;
    options.model_name = model_name;
    options.temperature = temperature;
    options.max_tokens = max_tokens;
    std::string answer = llm::call_llm(prompt, options);
    if (core::utf8::trim(answer).empty()) throw AgentAnswerError(agent);
    return answer;
}

// Whitespace-only text counts as blank, so a family_data of only newlines still gets the fallback
// text.
bool blank(const std::string& s) {
    return core::utf8::trim(s).empty();
}

}  // namespace

// The base class is constructed before agent_, so the message reads agent before it is moved into
// agent_.
AgentAnswerError::AgentAnswerError(std::string agent)
    : core::UserFacingError(
          "The AI service sent back an empty answer for the " + agent +
          " step, so the research could not go on. Please try again; if it keeps happening, "
          "choose another AI option."),
      agent_(std::move(agent)) {}

std::string build_auditor_prompt(const std::string& user_input, const std::string& family_data,
                                 const std::string& output_language) {
    // Blank family data becomes NO_FAMILY_DATA_TEXT, so the template never gets an empty family
    // slot. user_input goes in unchanged even when it is blank.
    std::string prompt = prompts::fill_template(
        assemble("auditor.txt", prompts::AUDITOR_WORKFLOW_GUIDANCE),
        {{"user_input", user_input},
         {"family_data", blank(family_data) ? std::string(NO_FAMILY_DATA_TEXT) : family_data},
         {"place_code_reference", prompts::load_place_code_reference()}});
    return with_directive(std::move(prompt), output_language);
}

std::string run_auditor(const std::string& user_input, const std::string& family_data,
                        const std::string& model_name, const std::string& output_language) {
    return call("auditor", build_auditor_prompt(user_input, family_data, output_language), model_name,
                AUDITOR_TEMPERATURE, AUDITOR_MAX_TOKENS);
}

std::string build_contextualist_prompt(const std::string& auditor_timeline, const std::string& user_input,
                                       const std::string& output_language) {
    // Here the user's goal is the field with a fallback (NO_GOAL_TEXT). The auditor timeline goes
    // in as given.
    std::string prompt =
        prompts::fill_template(assemble("contextualist.txt", prompts::CONTEXTUALIST_WORKFLOW_GUIDANCE),
                               {{"user_input", blank(user_input) ? std::string(NO_GOAL_TEXT) : user_input},
                                {"auditor_timeline", auditor_timeline},
                                {"place_code_reference", prompts::load_place_code_reference()}});
    return with_directive(std::move(prompt), output_language);
}

std::string run_contextualist(const std::string& auditor_timeline, const std::string& user_input,
                              const std::string& model_name, const std::string& output_language) {
    return call("contextualist", build_contextualist_prompt(auditor_timeline, user_input, output_language),
                model_name, CONTEXTUALIST_TEMPERATURE, CONTEXTUALIST_MAX_TOKENS);
}

std::string build_interrogator_prompt(const std::string& user_input, const std::string& auditor_timeline,
                                      const std::string& contextualist_report,
                                      const std::string& output_language) {
    // Unlike the other two phase-one prompts, this one has no place_code_reference slot and no
    // blank fallbacks.
    std::string prompt =
        prompts::fill_template(assemble("interrogator.txt", prompts::INTERROGATOR_WORKFLOW_GUIDANCE),
                               {{"user_input", user_input},
                                {"auditor_timeline", auditor_timeline},
                                {"contextualist_report", contextualist_report}});
    return with_directive(std::move(prompt), output_language);
}

std::string run_interrogator(const std::string& user_input, const std::string& auditor_timeline,
                             const std::string& contextualist_report, const std::string& model_name,
                             const std::string& output_language) {
    const std::string answer =
        call("interrogator",
             build_interrogator_prompt(user_input, auditor_timeline, contextualist_report, output_language),
             model_name, INTERROGATOR_TEMPERATURE, INTERROGATOR_MAX_TOKENS);
    // Only the interrogator's answer is returned trimmed. call has already rejected an
    // all-whitespace answer, so the result is never empty.
    return std::string(core::utf8::trim(answer));
}

}  // namespace agents
