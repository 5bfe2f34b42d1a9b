// agents/router.cpp — the router: which goal category the research question is about.
#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/answer_text.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/utf8.h"
#include "llm/gateway.h"
#include "llm/usage.h"
#include "prompts/prompts.h"

namespace agents {

namespace {

using research::ResearchGoalCategory;

// Step 1 of reading: trimmed, outer double quotes removed, one json fence removed at each end.
std::string unwrap_answer(std::string_view answer) {
    // Quotes are stripped before the fences, and the stripping repeats, so a quoted fenced answer
    // unwraps fully. Example: "\"\"x\"\"" becomes "x". The leading fence's json tag is optional
    // and case-insensitive.
    std::string_view t = core::utf8::trim(answer);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    static const core::Regex leading_fence(R"(\A```(?:json)?\s*)", core::Regex::ICASE);
    static const core::Regex trailing_fence(R"(\s*```\z)");
    std::string out = leading_fence.replace(t, "");
    return trailing_fence.replace(out, "");
}

// Non-string values are serialized, so a numeric or nested category can still be searched for
// category names.
std::string value_text(const core::Json& v) {
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// Exact value first, else the first value in declaration order that occurs inside the text.
std::optional<ResearchGoalCategory> find_category(const std::string& text) {
    // The substring fallback returns the first category in ALL_RESEARCH_GOAL_CATEGORIES order
    // whose name occurs. When one name contains another, declaration order decides.
    if (auto exact = research::parse_goal_category(text)) return exact;
    for (auto category : research::ALL_RESEARCH_GOAL_CATEGORIES) {
        if (text.find(research::to_string(category)) != std::string::npos) return category;
    }
    return std::nullopt;
}

std::string lower_trimmed(std::string_view s) {
    return core::utf8::lower(core::utf8::trim(s));
}

}  // namespace

// Built once. The enum restricts category to the known category strings, and both fields are
// required.
const core::Json& router_response_schema() {
    static const core::Json schema = [] {
        core::Json values = core::Json::array();
        for (auto category : research::ALL_RESEARCH_GOAL_CATEGORIES)
            values.push_back(std::string(research::to_string(category)));
        return core::Json{
            {"type", "OBJECT"},
            {"properties",
             {{"category", {{"type", "STRING"}, {"enum", values}}}, {"reasoning", {{"type", "STRING"}}}}},
            {"required", {"category", "reasoning"}}};
    }();
    return schema;
}

RouterResult parse_router_answer(std::string_view answer) {
    // Order of attempts: strict JSON on the unwrapped text, then read_json_object, then a search
    // of the whole unwrapped text, and finally DEAD_END.
    const std::string text = unwrap_answer(answer);

    std::optional<core::Json> object;
    core::Json strict = core::parse_json_or_discarded(text);
    if (!strict.is_discarded() && strict.is_object()) {
        object = std::move(strict);
    } else {
        // Gets the original answer rather than the unwrapped text.
        object = read_json_object(answer);
    }
    if (object && object->contains("category")) {
        const std::string category_text = lower_trimmed(value_text((*object)["category"]));
        std::string reasoning;
        if (auto it = object->find("reasoning"); it != object->end() && !it->is_null())
            reasoning = std::string(core::utf8::trim(value_text(*it)));
        // An object whose category names nothing known falls through to the whole-text search, and
        // its reasoning is dropped.
        if (auto category = find_category(category_text)) return {*category, reasoning};
    }

    std::string whole = lower_trimmed(text);
    while (!whole.empty() && whole.front() == '"') whole.erase(whole.begin());
    while (!whole.empty() && whole.back() == '"') whole.pop_back();
    if (auto category = find_category(whole)) return {*category, ""};
    // The default when no stage finds a category.
    return {ResearchGoalCategory::DEAD_END, ""};
}

std::string build_router_prompt(const std::string& user_input) {
    return prompts::fill_template(prompts::load_template("router.txt"), {{"user_input", user_input}});
}

RouterResult run_router(const std::string& user_input, const std::string& model_name) {
    const std::string prompt = build_router_prompt(user_input);
    llm::log_prompt("router", prompt, model_name);
    llm::CallOptions options;
    options.model_name = model_name;
    options.temperature = ROUTER_TEMPERATURE;
    options.max_tokens = ROUTER_MAX_TOKENS;
    options.response_schema = &router_response_schema();
    // Unlike the other agents, an empty answer does not throw here. It is parsed like any other
    // answer and only logged, together with the category it produced.
    const std::string answer(core::utf8::trim(llm::call_llm(prompt, options)));
    RouterResult result = parse_router_answer(answer);
    if (answer.empty()) {
        core::logger("agents")->warn("[router] the model gave an empty answer; routing to {}",
                                     research::to_string(result.category));
    }
    return result;
}

}  // namespace agents
