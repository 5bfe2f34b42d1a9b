// agents/phase2_agents.cpp — the sleuth, the skeptic and the synthesis.
//
// The sleuth and the skeptic send the same long reference material ahead of their own prompts,
// built byte for byte the same way, so the second call of a run can read the provider's prompt
// cache that the first one wrote. Everything that differs between them, or between languages,
// stays out of that prefix.
#include <string>

#include "agents/agents.h"
#include "core/utf8.h"
#include "llm/gateway.h"
#include "llm/usage.h"
#include "prompts/prompts.h"

namespace agents {

namespace {

enum class Format { JSON, HTML, TEXT };

// Case-insensitive through upper(). Anything else, including "", is TEXT. Example: "Html" gives
// HTML, and "markdown" gives TEXT.
Format format_of(const std::string& output_format) {
    const std::string upper = core::utf8::upper(output_format);
    if (upper == "JSON") return Format::JSON;
    if (upper == "HTML") return Format::HTML;
    return Format::TEXT;
}

// The sleuth's per-format instruction for actionable steps. It goes into the sleuth's own
// task_formatting_rules slot rather than the shared prefix, because the skeptic gets different
// wording.
constexpr std::string_view SLEUTH_INTRO_JSON =
    "For the \"Actionable Steps\" of each hypothesis, you MUST output a strictly formatted JSON array "
    "containing "
    "the concrete research tasks. DO NOT list them as bullet points.";
constexpr std::string_view SLEUTH_INTRO_HTML =
    "For the \"Actionable Steps\" of each hypothesis, you MUST output a strictly formatted semantic HTML "
    "stack of "
    "task cards. Do not output a table.";
constexpr std::string_view SLEUTH_INTRO_TEXT =
    "For the \"Actionable Steps\" of each hypothesis, provide a strictly formatted markdown bulleted list.";

// The skeptic's counterparts. They ask for revised task steps after each hypothesis review,
// interleaved rather than collected at the end, and are filled into the
// skeptic_specific_formatting_hook slot.
constexpr std::string_view SKEPTIC_HOOK_JSON =
    "Give each hypothesis section its own subheader such as \"Hypothesis 1\", \"Hypothesis 2\". Immediately "
    "after "
    "each hypothesis review and its \"Confidence Assessment\", output a strictly formatted JSON array of the "
    "revised research steps for that hypothesis, interleaved with the reviews rather than collected at the "
    "end.";
constexpr std::string_view SKEPTIC_HOOK_HTML =
    "Begin each hypothesis section with a subheader such as <h3 class=\"text-lg font-bold text-slate-100\">"
    "Hypothesis 1</h3>. Immediately after each hypothesis review and its \"Confidence Assessment\", output a "
    "semantic HTML stack of task cards with the revised tasks for that hypothesis. Between hypothesis "
    "sections "
    "insert a divider such as <hr class=\"my-8 border-slate-700\">.";
constexpr std::string_view SKEPTIC_HOOK_TEXT =
    "Give each hypothesis section a subheader such as \"Hypothesis 1\". After each hypothesis review and its "
    "\"Confidence Assessment\", output a markdown bulleted list of the revised research steps for that "
    "hypothesis. Between hypothesis sections put a blank line and a separator line \"---\".";

// These rules refer to "the block above", so prior_research_block must place them after the
// research text. Rule 2 asks for the paragraph that the skeptic's rule 6 keeps, so the two texts
// must change together.
constexpr std::string_view SLEUTH_PRIOR_RESPECT =
    "PRIOR-RESEARCH RESPECT (CRITICAL \xE2\x80\x94 applies to every hypothesis and every task):\n"
    "1. Read the block above line by line: it is the user's research to date.\n"
    "2. Open your output, before HYP-001, with one short paragraph titled \"Acknowledged prior research:\" "
    "that "
    "lists what the user has already covered, in the user's own words where possible.\n"
    "3. Propose no task whose main action overlaps anything in the block.\n"
    "4. Treat every fact the user has proved there as established evidence.\n"
    "5. Never re-propose a record path the user has ruled out; when you propose a substitute for the same "
    "question, name the ruled-out path.";

// The skeptic's version. Its removal note has a fixed form, which lets the sleuth-side paragraph
// and the skeptic's removals be told apart in the review text.
constexpr std::string_view SKEPTIC_PRIOR_RESPECT =
    "PRIOR-RESEARCH RESPECT (CRITICAL \xE2\x80\x94 applies to every task you keep, revise, or add):\n"
    "1. Read the block above line by line.\n"
    "2. Check each of the researcher's tasks for overlap with it: the same record set, the same repository, "
    "or "
    "the same evidence question about the same person.\n"
    "3. Remove every overlapping task and say so in the review prose with a note of exactly this form: "
    "'[REMOVED: <task description> \xE2\x80\x94 duplicates prior research line: \"<exact quote>\". The user "
    "has "
    "already done this.]'\n"
    "4. Treat every fact the user has established as evidence.\n"
    "5. Never silently restore a ruled-out path; when you propose a substitute, name the ruled-out path.\n"
    "6. Keep the researcher's \"Acknowledged prior research:\" paragraph.";

// Used only when focus_brief is non-blank after trimming. It is appended after the filled template
// and before the language directive.
constexpr std::string_view FOCUS_HEADING = "=== WHAT THE USER IS ACTUALLY STUCK ON ===";
constexpr std::string_view FOCUS_INSTRUCTION =
    "Review the hypotheses and tasks against THIS problem. A hypothesis that is sound genealogy but does not "
    "move "
    "this particular question forward should be downgraded and said so plainly. Do not invent facts to fit "
    "the "
    "problem.";

// Starts the fallback sleuth template and is followed by the category's string name, so the model
// still sees which issue was flagged.
constexpr std::string_view GENERAL_TEMPLATE_LEAD =
    "The specific data quality or research issue flagged for this ancestor is: ";

// "", or a blank line, the heading, the prior research trimmed, a blank line and the rules.
std::string prior_research_block(const std::string& prior_research, std::string_view heading,
                                 std::string_view respect) {
    // Blank research returns "", leaving the user_input slot exactly as the user wrote it.
    // Example: "  census 1900 " gives a blank line, the heading, "census 1900", a blank line, then
    // the rules.
    const std::string_view trimmed = core::utf8::trim(prior_research);
    if (trimmed.empty()) return "";
    std::string block = "\n\n";
    block.append(heading).append("\n").append(trimmed).append("\n\n").append(respect);
    return block;
}

// Uses the category's own template when its file exists. Otherwise it falls back to the general
// template, led by GENERAL_TEMPLATE_LEAD and the category name.
std::string sleuth_template(research::ResearchGoalCategory category) {
    const std::string own = prompts::sleuth_template_file(category);
    if (prompts::template_exists(own)) return prompts::load_template(own);
    std::string text(GENERAL_TEMPLATE_LEAD);
    text.append(research::to_string(category)).append("\n\n");
    text.append(prompts::load_template(prompts::SLEUTH_FALLBACK_TEMPLATE));
    return text;
}

// Throws AgentAnswerError when nothing remains after trimming. Otherwise it returns the trimmed
// text, so phase-two callers never see surrounding whitespace.
std::string trimmed_answer(const char* agent, const std::string& answer) {
    std::string out(core::utf8::trim(answer));
    if (out.empty()) throw AgentAnswerError(agent);
    return out;
}

// The log shows the prefix and prompt joined by a newline. The call itself passes only prompt as
// the text and hands the prefix over separately in cacheable_prefix, along with the reusable flag.
std::string call_with_prefix(const char* agent, const std::string& prefix, const std::string& prompt,
                             const std::string& model_name, double temperature, int max_tokens,
                             bool reusable) {
    llm::log_prompt(agent, prefix + "\n" + prompt, model_name);
    llm::CallOptions options;
    options.model_name = model_name;
    options.temperature = temperature;
    options.max_tokens = max_tokens;
    options.cacheable_prefix = prefix;
    options.prefix_cache_reusable = reusable;
    return trimmed_answer(agent, llm::call_llm(prompt, options));
}

}  // namespace

// TEXT breaks out of the switch to the final return, so the markdown intro is also what any
// unlisted value gets.
std::string_view sleuth_task_intro(const std::string& output_format) {
    switch (format_of(output_format)) {
        case Format::JSON:
            return SLEUTH_INTRO_JSON;
        case Format::HTML:
            return SLEUTH_INTRO_HTML;
        case Format::TEXT:
            break;
    }
    return SLEUTH_INTRO_TEXT;
}

std::string_view skeptic_formatting_hook(const std::string& output_format) {
    switch (format_of(output_format)) {
        case Format::JSON:
            return SKEPTIC_HOOK_JSON;
        case Format::HTML:
            return SKEPTIC_HOOK_HTML;
        case Format::TEXT:
            break;
    }
    return SKEPTIC_HOOK_TEXT;
}

// Must come out byte for byte the same for the sleuth and the skeptic of a run. It depends only on
// auditor_timeline and output_format, never on the agent or the language. Places are joined one
// per line in extraction order, with no trailing newline.
std::string shared_reference_prefix(const std::string& auditor_timeline, const std::string& output_format) {
    std::string places;
    for (const auto& place : prompts::extract_places_from_timeline(auditor_timeline)) {
        if (!places.empty()) places += "\n";
        places += place;
    }
    const std::string rules =
        prompts::build_task_rules_with_db_reference(prompts::task_rules_for_format(output_format), places);
    std::string prefix = "=== SHARED REFERENCE MATERIAL (Genealogy Pipeline) ===\n\n";
    prefix.append(prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW)
        .append("\n\nTASK FORMATTING RULES:\n")
        .append(rules)
        .append("\n\n=== END OF SHARED REFERENCE ===\n");
    return prefix;
}

std::string build_sleuth_prompt(research::ResearchGoalCategory category, const std::string& user_input,
                                const std::string& auditor_timeline, const std::string& contextualist_report,
                                const std::string& output_format, const std::string& prior_research,
                                const std::string& output_language) {
    // The format-specific intro and FOLLOW_TASK_RULES_TEXT fill the sleuth's formatting slot. The
    // detailed rules travel in the shared prefix.
    std::string formatting(sleuth_task_intro(output_format));
    formatting.append("\n\n").append(FOLLOW_TASK_RULES_TEXT);

    // The workflow guidance is appended before filling, so it passes through fill_template
    // together with the template.
    std::string text = sleuth_template(category);
    text.append("\n\n").append(prompts::SLEUTH_WORKFLOW_GUIDANCE);
    // Prior research rides inside the user_input slot, after the user's text. Empty prior research
    // leaves the slot as the user's text alone.
    std::string prompt = prompts::fill_template(
        std::move(text),
        {{"task_formatting_rules", formatting},
         {"user_input",
          user_input +
              prior_research_block(prior_research,
                                   "Research Already Attempted (read in full BEFORE generating hypotheses):",
                                   SLEUTH_PRIOR_RESPECT)},
         {"auditor_timeline", auditor_timeline},
         {"contextualist_report", contextualist_report}});
    // The language directive comes last and outside the prefix, so runs in different languages can
    // still share the cached prefix.
    return prompt + prompts::output_language_directive(output_language);
}

std::string run_sleuth(research::ResearchGoalCategory category, const std::string& user_input,
                       const std::string& auditor_timeline, const std::string& contextualist_report,
                       const std::string& model_name, const std::string& output_format,
                       const std::string& prior_research, bool prefix_cache_reusable,
                       const std::string& output_language) {
    // The prefix and prompt are built separately. prefix_cache_reusable goes straight through to
    // CallOptions.
    const std::string prefix = shared_reference_prefix(auditor_timeline, output_format);
    const std::string prompt =
        build_sleuth_prompt(category, user_input, auditor_timeline, contextualist_report, output_format,
                            prior_research, output_language);
    return call_with_prefix("sleuth", prefix, prompt, model_name, SLEUTH_TEMPERATURE, SLEUTH_MAX_TOKENS,
                            prefix_cache_reusable);
}

std::string build_skeptic_prompt(const std::string& user_input, const std::string& sleuth_hypotheses,
                                 const std::string& output_format, const std::string& prior_research,
                                 const std::string& focus_brief, const std::string& output_language) {
    // Unlike the sleuth, the skeptic's task_formatting_rules slot holds only
    // FOLLOW_TASK_RULES_TEXT. Its per-format wording goes in the hook slot instead.
    std::string text = prompts::load_template("skeptic.txt");
    text.append("\n\n").append(prompts::SKEPTIC_WORKFLOW_GUIDANCE);
    std::string prompt = prompts::fill_template(
        std::move(text),
        {{"skeptic_specific_formatting_hook", std::string(skeptic_formatting_hook(output_format))},
         {"task_formatting_rules", std::string(FOLLOW_TASK_RULES_TEXT)},
         {"user_input",
          user_input +
              prior_research_block(prior_research,
                                   "Research Already Attempted (read in full BEFORE reviewing hypotheses):",
                                   SKEPTIC_PRIOR_RESPECT)},
         {"sleuth_hypotheses", sleuth_hypotheses},
         {"place_code_reference", prompts::load_place_code_reference()}});
    const std::string_view focus = core::utf8::trim(focus_brief);
    if (!focus.empty()) {
        prompt.append("\n\n").append(FOCUS_HEADING).append("\n").append(focus).append("\n");
        prompt.append(FOCUS_INSTRUCTION).append("\n");
    }
    return prompt + prompts::output_language_directive(output_language);
}

std::string run_skeptic(const std::string& user_input, const std::string& sleuth_hypotheses,
                        const std::string& model_name, const std::string& output_format,
                        const std::string& prior_research, const std::string& auditor_timeline,
                        const std::string& focus_brief, bool prefix_cache_reusable,
                        const std::string& output_language) {
    // Passes the same auditor_timeline and output_format the sleuth received. Different values
    // here would produce a different prefix, and the call could not reuse the sleuth's cache.
    const std::string prefix = shared_reference_prefix(auditor_timeline, output_format);
    const std::string prompt = build_skeptic_prompt(user_input, sleuth_hypotheses, output_format,
                                                    prior_research, focus_brief, output_language);
    return call_with_prefix("skeptic", prefix, prompt, model_name, SKEPTIC_TEMPERATURE, SKEPTIC_MAX_TOKENS,
                            prefix_cache_reusable);
}

std::string build_synthesis_prompt(const std::string& user_input, const std::string& skeptic_review,
                                   const std::string& auditor_timeline, const std::string& output_language) {
    // Synthesis uses no shared prefix and no place reference. The workflow text is appended to the
    // template directly, then three slots are filled.
    std::string text = prompts::load_template("synthesis.txt");
    text.append("\n\n").append(prompts::PROFESSIONAL_GENEALOGIST_WORKFLOW);
    std::string prompt = prompts::fill_template(std::move(text), {{"user_input", user_input},
                                                                  {"skeptic_review", skeptic_review},
                                                                  {"auditor_timeline", auditor_timeline}});
    return prompt + prompts::output_language_directive(output_language);
}

std::string run_synthesis(const std::string& user_input, const std::string& skeptic_review,
                          const std::string& model_name, const std::string& auditor_timeline,
                          const std::string& output_language) {
    const std::string prompt =
        build_synthesis_prompt(user_input, skeptic_review, auditor_timeline, output_language);
    // A plain call without cacheable_prefix. trimmed_answer trims the result and throws
    // AgentAnswerError on an empty answer.
    llm::log_prompt("synthesis", prompt, model_name);
    llm::CallOptions options;
    options.model_name = model_name;
    options.temperature = SYNTHESIS_TEMPERATURE;
    options.max_tokens = SYNTHESIS_MAX_TOKENS;
    return trimmed_answer("synthesis", llm::call_llm(prompt, options));
}

}  // namespace agents
