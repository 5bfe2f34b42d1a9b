// findings/research_executors.h — the research tasks the system can carry out itself: a text search
// of the run's family data ("gedcom_internal_search") and a fetch of an open web page ("web_fetch").
//
// What an executor finds is the task's evidence: {executor, summary, outcome ("done" or "dead_end"),
// error, elapsed_ms, ...} plus the executor's own fields (search_terms and matches; url, final_url,
// http_status, page_title, snippet, snippet_chars, interstitial_detected). An executor never throws:
// whatever happens, including a failure of its own, ends as evidence. Evidence with an `error` is
// an executor that could not search or fetch (no family data, no terms, a refused address, a
// failed request, a gating page): it found nothing about the ancestor, and the follow-up pass
// never reads it as a finding.
//
// Page fetches go through core::guarded_fetch only, and every hop (the first address and each
// redirect target) must pass the same open-host gate as the task itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded_fetch.h"
#include "core/json.h"

namespace research_executors {

inline constexpr std::size_t EXECUTOR_POOL_WORKERS = 3;
inline constexpr int WEB_FETCH_TIMEOUT_SECONDS = 12;
inline constexpr std::size_t WEB_FETCH_MAX_BYTES = 1500000;
inline constexpr std::string_view WEB_FETCH_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
inline constexpr std::size_t WEB_FETCH_EVIDENCE_SNIPPET_CHARS = 6000;
inline constexpr std::size_t TREE_SEARCH_EXCERPT_CHARS = 1200;
inline constexpr std::size_t TREE_SEARCH_MAX_MATCHES = 6;
inline constexpr std::size_t INTERSTITIAL_WINDOW_CHARS = 800;

// How page fetches reach the network. Process-wide; by default the policy of the environment
// (QUILLON_FETCH_ALLOW_HOSTS) and the 12-second deadline. Tests point open hosts at their fakes
// through the policy's resolver and shorten the deadline.
struct ExecutorSettings {
    core::FetchPolicy fetch_policy = core::FetchPolicy::from_environment();
    std::chrono::milliseconds fetch_timeout{WEB_FETCH_TIMEOUT_SECONDS * 1000};
};
void configure_executors(ExecutorSettings settings);
ExecutorSettings executor_settings();

// What the tree search looks for in a task's text.
struct SearchTerms {
    std::vector<std::string> surnames;  // at most five, in order of appearance
    std::optional<int> year_min, year_max;
    std::vector<std::string> places;  // at most three
    bool empty() const { return surnames.empty() && places.empty() && !year_min; }
};
SearchTerms extract_search_terms(std::string_view text);

// "" when the URL may be fetched automatically, else the refusal summary: http(s) only, the host
// (as the HTTP client parses it) not paywalled or bot-blocked, and on the open or FamilySearch list.
std::string web_fetch_refusal(std::string_view url);

// The text cut to `limit` code points; a cut text ends with "..." (cut at limit - 3, trailing
// white space removed).
std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

// True for the kinds that have an executor.
bool has_executor(std::string_view task_kind);

// The executors; `task` is an inflated task, `context` the run's saved context ({} when none).
core::Json execute_gedcom_internal_search(const core::Json& task, const core::Json& context);
core::Json execute_web_fetch(const core::Json& task, const core::Json& context);

// Runs one task on this thread: status "running", the executor, then the outcome with the
// evidence. nullopt (and nothing changed) for an unknown task or a kind without an executor.
std::optional<core::Json> execute_task_now(const std::string& db_path, std::int64_t task_id);

// Hands every pending executable task of the run to the shared pool of EXECUTOR_POOL_WORKERS
// threads; returns at once with the number handed over.
int dispatch_pending_executors_for_run(const std::string& db_path, const std::string& run_id);

}  // namespace research_executors
