// findings/link_fixer.h — the repair of one broken link: a known repository's stable address when
// the broken address names it, else a short language-model call (prompts/link_fixer.txt).
#pragma once

#include <string>
#include <string_view>

namespace link_tester {

inline constexpr std::size_t FIXER_CONTEXT_CHARS = 3000;
inline constexpr double FIXER_TEMPERATURE = 0.0;
inline constexpr int FIXER_MAX_TOKENS = 512;

// The canonical address of the first known repository whose keyword occurs in the broken address,
// unless the broken address is already on that repository's own host; "" when none.
std::string canonical_repair(std::string_view broken_url);

// "    - {Name} — {url}" lines, one per distinct canonical address, in table order.
std::string known_repositories_block();

// A model reply usable as an address: one http(s) address with no white space, quotes, "<" or ">"
// (after trimming). Anything else is "".
std::string usable_fixer_reply(std::string_view reply);

// The replacement address, or "" when there is none. Model failures give "" (logged); a
// cancellation or a queued-batch signal passes through.
std::string run_link_fixer(const std::string& broken_url, std::string_view context,
                           const std::string& model_name);

}  // namespace link_tester
