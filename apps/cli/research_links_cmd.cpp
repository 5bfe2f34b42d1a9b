// `quillon research links FILE [--out OUT] [--model M]` — checks and repairs the links of a report
// and prints each link's fate. `quillon research web --question TEXT --review FILE [--model M]
// [--json]` — plans and runs the web searches for a review and prints the findings.
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/report_input.h"
#include "cli/research_input.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "findings/link_tester.h"
#include "findings/web_research.h"

namespace {

// An empty out means the cleaned text is not written; the model string is passed to clean_links as
// given, empty included.
struct LinksOptions {
    std::string file;
    std::string out;
    std::string model;
};

struct WebOptions {
    std::string question;
    std::string review;
    std::string model;
    bool json = false;
};

// Reads a report; prints the error and returns false when it cannot.
bool read_report(const std::string& path, std::string& text) {
    auto read = cli::read_text_input(path, cli::TextInput::REPORT);
    if (!read) return false;
    text = std::move(*read);
    return true;
}

// A replacement wins over the state, so a broken link that was repaired reads "repaired"; "?"
// covers a state outside the three cases.
const char* fate_word(const link_tester::LinkFate& f) {
    if (!f.replacement.empty()) return "repaired";
    switch (f.state) {
        case link_tester::LinkState::LIVE:
            return "live";
        case link_tester::LinkState::BROKEN:
            return "broken";
        case link_tester::LinkState::REFUSED:
            return "refused";
    }
    return "?";
}

int run_links(const LinksOptions& o) {
    std::string text;
    if (!read_report(o.file, text)) return 1;
    // Default check options; the result carries the cleaned text and one fate per link.
    const auto cleaned = link_tester::clean_links(text, o.model, link_tester::LinkCheckOptions{});
    // Slots: 0 live, 1 repaired, 2 broken, 3 everything else, which the summary reports as "not
    // fetched".
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const auto& f : cleaned.links) {
        std::string line = fmt::format("{:<9}{}", fate_word(f), f.url);
        if (!f.replacement.empty()) line += " -> " + f.replacement;
        if (!f.error.empty()) line += "  (" + f.error + ")";
        if (f.from_cache) line += "  [cached]";
        std::cout << line << "\n";
        const std::string word = fate_word(f);
        // E.g. a REFUSED link gives "refused", matches none of the first three words and lands in
        // slot 3.
        counts[word == "live" ? 0 : word == "repaired" ? 1 : word == "broken" ? 2 : 3] += 1;
    }
    std::cout << fmt::format("{} links: {} live, {} repaired, {} broken, {} not fetched\n",
                             cleaned.links.size(), counts[0], counts[1], counts[2], counts[3]);
    // The file is written only with --out and only after the listing; a failed write still exits 1
    // though the listing was printed.
    if (!o.out.empty()) {
        try {
            core::write_file_atomic(o.out, cleaned.text);
        } catch (const std::exception& e) {
            std::cerr << "error: cannot write " << core::utf8::quoted(o.out) << ": " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}

// The review is read before the question is checked, so an unreadable file is reported first.
int run_web(const WebOptions& o) {
    std::string review;
    if (!read_report(o.review, review)) return 1;
    // A question of only whitespace counts as empty.
    if (core::utf8::trim(o.question).empty()) {
        std::cerr << "error: --question must not be empty\n";
        return 1;
    }
    const auto findings = web_research::run_web_research(o.question, review, o.model);
    if (o.json) {
        nlohmann::json out = nlohmann::json::array();
        // Each finding is pushed as it is; below, findings are read as JSON objects.
        for (const auto& f : findings) out.push_back(f);
        std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    if (findings.empty()) {
        std::cout << "No findings.\n";
        return 0;
    }
    for (const auto& f : findings) {
        // Missing fields default to "", so a finding without a title still prints its source and
        // URL.
        std::cout << "[" << f.value("source", "") << "] " << f.value("title", "") << "\n";
        std::cout << "    " << f.value("url", "") << "\n";
        const std::string date = f.value("date", "");
        const std::string place = f.value("place", "");
        // The date/place line appears only when either is set, with a comma only when both are;
        // date "1850" and no place prints "    1850".
        if (!date.empty() || !place.empty()) {
            std::cout << "    " << date << (date.empty() || place.empty() ? "" : ", ") << place << "\n";
        }
        std::cout << "    " << f.value("snippet", "") << "\n\n";
    }
    // Singular only for exactly one finding.
    std::cout << findings.size() << (findings.size() == 1 ? " finding" : " findings") << "\n";
    return 0;
}

// Registers links and web under the research group; each options struct is kept alive by the
// shared_ptr its callback captures.
const cli::CommandRegistrar registrar([](CLI::App& app) {
    auto* group = cli::research_group(app);

    auto links = std::make_shared<LinksOptions>();
    auto* l = group->add_subcommand("links",
                                    "Check every link of a report, repair or keep the broken ones, and "
                                    "print each link's fate.");
    l->add_option("FILE", links->file, "The report (HTML or text)")->required();
    l->add_option("--out", links->out, "Write the cleaned report to this file");
    l->add_option("--model", links->model, "Model for link repairs (default: LLM_MODEL)");
    l->callback([links] { cli::exit_code() = run_links(*links); });

    auto web = std::make_shared<WebOptions>();
    auto* w = group->add_subcommand("web", "Plan and run web searches for a review and print the findings.");
    w->add_option("--question", web->question, "The research goal")->required();
    w->add_option("--review", web->review, "The review (HTML or text) the searches are planned from")
        ->required();
    w->add_option("--model", web->model, "Model that plans the searches (default: LLM_MODEL)");
    w->add_flag("--json", web->json, "Print the findings as a JSON array");
    w->callback([web] { cli::exit_code() = run_web(*web); });
});

}  // namespace
