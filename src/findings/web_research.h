// findings/web_research.h — a few live snippets from free public sources for the synthesis: a
// language model plans at most four searches from the user's goal and the review, and they run at
// once against the historic-newspaper archive's JSON search, the research wiki's search page, or a
// direct fetch of one public page. Findings are plain text; error, robot-check and parked pages
// never become findings. Every request goes through the guarded fetcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "core/guarded_fetch.h"

#include "core/json.h"

namespace web_research {

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{8000};
inline constexpr std::size_t SNIPPET_CHARS = 600;
inline constexpr int DEFAULT_ROWS = 5;
inline constexpr int MAX_ROWS = 20;
inline constexpr std::size_t MAX_CONCURRENT_QUERIES = 4;
inline constexpr std::chrono::milliseconds COLLECTION_BUDGET{45000};
inline constexpr std::size_t PLANNER_REVIEW_CHARS = 12000;
inline constexpr double PLANNER_TEMPERATURE = 0.2;
inline constexpr int PLANNER_MAX_TOKENS = 3500;
inline constexpr std::size_t MAX_SPECS = 4;
inline constexpr int NEWSPAPER_YEAR_FROM = 1777;
inline constexpr int NEWSPAPER_YEAR_TO = 1963;
inline constexpr std::size_t PAGE_MAX_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t JSON_MAX_BYTES = 4 * 1024 * 1024;

struct WebFinding {
    std::string source;  // "chronicling_america", "familysearch_wiki" or "web"
    std::string title;
    std::string url;
    std::string snippet;
    std::string date;   // "YYYY-MM-DD" for newspaper pages
    std::string place;  // "city, state" for newspaper pages
    core::Json extra;   // {"lccn": ...} for newspaper pages, else {}

    core::Json to_json() const;
};

// Where the searches go and how long they may take. Defaults: the settings
// QUILLON_CHRONAM_BASE_URL and QUILLON_FSWIKI_BASE_URL (the public services), the guarded
// fetcher's policy from the environment, the 8-second request time-out and the 45-second budget.
struct WebResearchOptions {
    std::string chronam_base_url;
    std::string fswiki_base_url;
    core::FetchPolicy policy = core::FetchPolicy::from_environment();
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    std::chrono::milliseconds budget = COLLECTION_BUDGET;

    static WebResearchOptions from_environment();
};

// "https://chroniclingamerica.loc.gov" unless QUILLON_CHRONAM_BASE_URL says otherwise (no trailing "/").
std::string chronam_base_url();
// "https://www.familysearch.org" unless QUILLON_FSWIKI_BASE_URL says otherwise (no trailing "/").
std::string fswiki_base_url();
// "Quillon/1.0 (+CONTACT) Mozilla/5.0 (research agent)"; CONTACT is QUILLON_CONTACT_URL.
std::string user_agent();

// The planner prompt with the goal and the first 12000 characters of the review.
std::string planner_prompt(std::string_view user_input, std::string_view skeptic_review);
// The specs of a planner reply: code fences removed, a JSON array required, the objects among its
// first max_specs items kept. Anything else gives none.
std::vector<core::Json> parse_plan(std::string_view reply, std::size_t max_specs = MAX_SPECS);
// Asks the model; a failed call gives none.
std::vector<core::Json> plan_web_searches_llm(std::string_view user_input, std::string_view skeptic_review,
                                              const std::string& model_name,
                                              std::size_t max_specs = MAX_SPECS);

// Runs the specs on at most four threads; results arriving after the budget are dropped.
std::vector<WebFinding> run_web_searches(const std::vector<core::Json>& specs,
                                         const WebResearchOptions& options);

std::vector<WebFinding> search_chronicling_america(const std::string& keywords, const std::string& state,
                                                   std::optional<int> year_from, std::optional<int> year_to,
                                                   int rows, const WebResearchOptions& options);
std::vector<WebFinding> search_familysearch_wiki(const std::string& query, int rows,
                                                 const WebResearchOptions& options);
std::optional<WebFinding> fetch_page_snippet(const std::string& url, const WebResearchOptions& options,
                                             std::size_t max_chars = SNIPPET_CHARS);

// Plan, run, drop error and parked pages, serialise. Never throws (a cancellation or a queued
// batch signal passes through).
std::vector<core::Json> run_web_research(
    std::string_view user_input, std::string_view skeptic_review, const std::string& model_name,
    std::size_t max_specs = MAX_SPECS,
    const WebResearchOptions& options = WebResearchOptions::from_environment());

// Text helpers (code points throughout).
// The newspaper OCR around the first keyword of three or more characters (300 either side), or
// its beginning; "…" marks a cut.
std::string ocr_snippet(std::string_view ocr_text, std::string_view keywords);
// An HTML page or fragment as plain text, at most max_chars (cut, right-trimmed, "…" appended).
std::string page_text(std::string_view html, std::size_t max_chars = SNIPPET_CHARS);
// Cuts plain text to max_chars the same way.
std::string cut_text(std::string_view text, std::size_t max_chars);

bool looks_like_error_page(std::string_view title, std::string_view snippet);
bool looks_like_robot_check(std::string_view title, std::string_view snippet);
bool looks_like_parked_domain(std::string_view title, std::string_view snippet);

}  // namespace web_research
