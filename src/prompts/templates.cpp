// prompts/templates.cpp — the prompts folder: where it is, what each template must hold, reading
// templates and filling their placeholders.
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "prompts/prompts.h"
#include "research/models.h"

namespace prompts {

namespace fs = std::filesystem;

fs::path prompts_dir() {
    return core::data_dir() / "prompts";
}

TemplateNotFound::TemplateNotFound(const fs::path& path)
    : std::runtime_error("Prompt template not found: " + path.string()), path_(path) {}

std::string load_template(const fs::path& folder, std::string_view relative) {
    const fs::path path = folder / fs::path(std::string(relative));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw TemplateNotFound(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TemplateNotFound(path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw TemplateNotFound(path);
    return buffer.str();
}

std::string load_template(std::string_view relative) {
    return load_template(prompts_dir(), relative);
}

bool template_exists(std::string_view relative) {
    std::error_code ec;
    return fs::is_regular_file(prompts_dir() / fs::path(std::string(relative)), ec);
}

std::string replace_placeholder(std::string_view text, std::string_view name, std::string_view value) {
    std::string token;
    token.reserve(name.size() + 2);
    token.append("{").append(name).append("}");
    std::string out;
    out.reserve(text.size() + value.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(token, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(value);
        pos = hit + token.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string fill_template(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& replacements) {
    for (const auto& [name, value] : replacements) text = replace_placeholder(text, name, value);
    return text;
}

const std::vector<TemplateContract>& template_contracts() {
    static const std::vector<TemplateContract> contracts = {
        {"router.txt", {"user_input"}},
        {"auditor.txt", {"user_input", "family_data", "place_code_reference"}},
        {"contextualist.txt", {"user_input", "auditor_timeline", "place_code_reference"}},
        {"interrogator.txt", {"user_input", "auditor_timeline", "contextualist_report"}},
        {std::string(SLEUTH_FALLBACK_TEMPLATE),
         {"task_formatting_rules", "user_input", "auditor_timeline", "contextualist_report"}},
        {"skeptic.txt",
         {"skeptic_specific_formatting_hook", "task_formatting_rules", "user_input", "sleuth_hypotheses",
          "place_code_reference"}},
        {"synthesis.txt", {"user_input", "skeptic_review", "auditor_timeline"}},
        {"document/transcriber.txt", {"filename", "user_notes", "document_overview"}},
        {"link_fixer.txt", {"broken_url", "context", "known_repositories"}},
    };
    return contracts;
}

const TemplateContract& sleuth_contract() {
    for (const auto& c : template_contracts()) {
        if (c.file == SLEUTH_FALLBACK_TEMPLATE) return c;
    }
    throw std::logic_error("sleuth contract missing");
}

std::string sleuth_template_file(std::string_view category) {
    return "sleuth/" + std::string(category) + ".txt";
}

const std::vector<std::string_view>& goal_category_values() {
    static const std::vector<std::string_view> values = [] {
        std::vector<std::string_view> out;
        for (auto category : research::ALL_RESEARCH_GOAL_CATEGORIES)
            out.push_back(research::to_string(category));
        return out;
    }();
    return values;
}

}  // namespace prompts
