// prompts/templates.cpp — the prompts folder: where it is, what each template must hold, reading
// templates and filling their placeholders.
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "prompts/prompts.h"
#include "research/models.h"

namespace prompts {

namespace fs = std::filesystem;

// Each one-argument load_template call and each template_exists call resolves relative names such
// as "sleuth/dead_end.txt" against this folder under the data directory.
fs::path prompts_dir() {
    return core::data_dir() / "prompts";
}

// Keeps the full resolved path, which the message also carries, so a caller can report which file
// was sought.
TemplateNotFound::TemplateNotFound(const fs::path& path)
    : std::runtime_error("Prompt template not found: " + path.string()), path_(path) {}

// An absent path, a directory, a file that cannot be opened and a read that breaks midway all
// surface as the same TemplateNotFound. Binary mode returns the bytes without newline translation.
std::string load_template(const fs::path& folder, std::string_view relative) {
    const fs::path path = folder / fs::path(std::string(relative));
    std::error_code ec;
    // The error_code overload keeps filesystem errors such as denied access from throwing; they
    // are reported as a missing file.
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

// The two figures round differently. The prompt size rounds up in units of 1,000,000, so 1,500,001
// bytes reads "2 MB". The limit rounds down in units of 1,048,576, so a 10,000,000-byte limit
// reads "9 MB".
PromptTooLarge::PromptTooLarge(std::size_t would_be_bytes, std::size_t limit_bytes)
    : core::UserFacingError(
          "This request is too large to send to the AI service: the prompt would grow to about " +
          std::to_string((would_be_bytes + 999'999) / 1'000'000) + " MB, and the limit is " +
          std::to_string(limit_bytes / (1024 * 1024)) +
          " MB. Please shorten the question, the answers or the prior research. Text in curly braces "
          "such as {family_data} is replaced by the whole family data each time it appears, so remove it "
          "from your text.") {}

// Counts first, then builds. With text "A {x} B {x}" (11 bytes), name x and value "hello", the
// token "{x}" hits twice. The result size is 11 - 6 + 10 = 15, checked against the limit before
// any copy is made.
std::string replace_placeholder(std::string_view text, std::string_view name, std::string_view value,
                                std::size_t limit_bytes) {
    std::string token;
    token.reserve(name.size() + 2);
    token.append("{").append(name).append("}");
    // Size first: count the occurrences and refuse before building anything too large.
    std::size_t hits = 0;
    for (std::size_t at = text.find(token); at != std::string_view::npos;
         at = text.find(token, at + token.size()))
        ++hits;
    // With no occurrence the text comes back unchanged and unchecked, even if it already exceeds
    // the limit.
    if (hits == 0) return std::string(text);
    const std::size_t result_size = text.size() - hits * token.size() + hits * value.size();
    if (result_size > limit_bytes) throw PromptTooLarge(result_size, limit_bytes);

    std::string out;
    out.reserve(result_size);
    std::size_t pos = 0;
    // Each search restarts past the token in the original text, so a value that itself contains
    // "{name}" stays literal.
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

// Replacements apply in list order, each to the previous output. A value holding a later
// placeholder such as {family_data} is therefore expanded by that later pass, and the limit is
// checked at every step.
std::string fill_template(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& replacements,
                          std::size_t limit_bytes) {
    for (const auto& [name, value] : replacements) text = replace_placeholder(text, name, value, limit_bytes);
    return text;
}

// Holds the placeholder names each template must contain, built once on first use. The sleuth row
// is keyed by SLEUTH_FALLBACK_TEMPLATE, which is what sleuth_contract searches for.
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

// The file name comes from the category string, so the category whose string is "dead_end" maps to
// "sleuth/dead_end.txt".
std::string sleuth_template_file(research::ResearchGoalCategory category) {
    return "sleuth/" + std::string(research::to_string(category)) + ".txt";
}

// Category strings in enum order, computed once. The views point into the static table in
// research/models.cpp, so they stay valid for the whole program.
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
