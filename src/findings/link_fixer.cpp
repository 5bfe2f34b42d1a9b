// findings/link_fixer.cpp
#include "findings/link_fixer.h"

#include <set>

#include "core/errors.h"
#include "core/log.h"
#include "core/url.h"
#include "core/utf8.h"
#include "findings/known_repositories.h"
#include "llm/gateway.h"
#include "prompts/prompts.h"

namespace link_tester {

namespace utf8 = core::utf8;

// Lower-cases the broken address once, then walks the repository table in its order, and the first
// row with a keyword inside the address decides. A row is skipped when the address already holds
// that row's own host. A keyword match off that host returns the row's stable url, and "" is
// returned when no row matches.
std::string canonical_repair(std::string_view broken_url) {
    const std::string lower = utf8::lower(broken_url);
    for (const auto& row : KNOWN_REPOSITORIES()) {
        const std::string host = core::http_host(row.url);
        for (const auto& keyword : row.keywords) {
            if (lower.find(keyword) == std::string::npos) continue;
            // The break leaves only this row's keyword loop, so later rows are still tried and
            // another row's keyword can still supply an address.
            if (!host.empty() && lower.find(host) != std::string::npos) break;  // its own site: ask the model
            return row.url;
        }
    }
    return {};
}

std::string known_repositories_block() {
    std::string out;
    std::set<std::string> seen;
    for (const auto& row : KNOWN_REPOSITORIES()) {
        // Several rows may share one url: the first of them writes the line, named after its first
        // keyword, and the rest are dropped.
        if (!seen.insert(row.url).second) continue;
        const std::string name = title_case(utf8::trim(row.keywords.front()));
        if (!out.empty()) out += '\n';
        out += "    - " + name + " \u2014 " + row.url;
    }
    return out;
}

std::string usable_fixer_reply(std::string_view reply) {
    const std::string_view url = utf8::trim(reply);
    const std::string lower = utf8::ascii_lower(url.substr(0, 8));
    const bool http = lower.rfind("http://", 0) == 0 && url.size() > 7;
    const bool https = lower.rfind("https://", 0) == 0 && url.size() > 8;
    if (!http && !https) return {};
    bool clean = true;
    // Any control character, blank, quote (plain or typographic), angle bracket, backtick,
    // no-break space, the U+2000–U+200B spaces or the ideographic space anywhere in the address
    // makes the whole reply unusable.
    utf8::for_each(url, [&](char32_t c) {
        if (c <= U' ' || c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`' || c == U'\u00a0' ||
            c == U'\u2018' || c == U'\u2019' || c == U'\u201c' || c == U'\u201d' || c == 0x7f ||
            (c >= 0x2000 && c <= 0x200b) || c == 0x3000) {
            clean = false;
        }
    });
    return clean ? std::string(url) : std::string{};
}

std::string run_link_fixer(const std::string& broken_url, std::string_view context,
                           const std::string& model_name) {
    // A table match answers at once, and no prompt is built and no model call is made.
    if (std::string canonical = canonical_repair(broken_url); !canonical.empty()) return canonical;
    try {
        const std::string prompt = prompts::fill_template(
            prompts::load_template("link_fixer.txt"), {{"broken_url", broken_url},
                                                       {"context", utf8::cut(context, FIXER_CONTEXT_CHARS)},
                                                       {"known_repositories", known_repositories_block()}});
        llm::CallOptions options;
        options.model_name = model_name;
        options.temperature = FIXER_TEMPERATURE;
        options.max_tokens = FIXER_MAX_TOKENS;
        const std::string reply = llm::call_llm(prompt, options);
        const std::string url = usable_fixer_reply(reply);
        // Only a reply that had text but was not one clean address is logged; an empty reply gives
        // "" silently.
        if (url.empty() && !utf8::trim(reply).empty()) {
            core::logger("link_tester")
                ->info("[link_tester] link fixer reply is not a single address: {}",
                       utf8::quoted(utf8::cut(utf8::trim(reply), 120)));
        }
        return url;
    } catch (const core::BatchPending&) {
        throw;
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        core::logger("link_tester")
            ->warn("[link_tester] link fixer failed for {}: {}", core::log_value(broken_url), e.what());
        return {};
    }
}

}  // namespace link_tester
