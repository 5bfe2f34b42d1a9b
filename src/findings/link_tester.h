// findings/link_tester.h — cleaning the links of a review: guessed deep links replaced by general
// search pages, known repositories named in task cards linked, every link checked on the web
// (through the guarded fetcher) and each broken one repaired by the link fixer or left as it is.
//
// Checks share one process-wide cache of definite answers (a page that exists, a 404): a time-out,
// a connection error or a 5xx is asked again next time. The cache is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded_fetch.h"

namespace link_tester {

inline constexpr std::size_t MAX_LINK_CHECK_WORKERS = 6;
inline constexpr std::size_t MAX_LINK_FIX_WORKERS = 4;
inline constexpr const char* LINK_CHECK_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 "
    "Safari/537.36";
inline constexpr std::size_t SOFT_404_SAMPLE_BYTES = 32768;
inline constexpr std::size_t LINK_CACHE_CAPACITY = 20000;

// LINK_CHECK_TIMEOUT_SECONDS (fractional allowed; default 10).
std::chrono::milliseconds link_check_timeout();

enum class LinkState {
    LIVE,     // answered (or exists behind a login)
    BROKEN,   // dead, missing or failing
    REFUSED,  // not fetched: not http(s), or an address this server must not reach
};

struct LinkCheckResult {
    std::string url;
    LinkState state = LinkState::LIVE;
    std::string error;      // "HTTP 404", "Timeout", "Soft 404 (page-not-found marker in body)", ...
    bool definite = false;  // a lasting answer the cache may keep

    bool broken() const { return state == LinkState::BROKEN; }
};

// A bounded map from address to definite check result; the oldest entry goes first when full.
class LinkCache {
  public:
    explicit LinkCache(std::size_t capacity = LINK_CACHE_CAPACITY) : capacity_(capacity) {}
    std::optional<LinkCheckResult> get(const std::string& url) const;
    // Keeps the result only when it is definite.
    void put(const LinkCheckResult& result);
    std::size_t size() const;
    void clear();

  private:
    mutable std::mutex mu_;
    std::size_t capacity_;
    std::list<std::string> order_;  // insertion order, oldest first
    std::unordered_map<std::string, std::pair<LinkCheckResult, std::list<std::string>::iterator>> map_;
};

// The process-wide cache every run shares.
LinkCache& process_link_cache();

// A repair: (broken address, whole current text) -> replacement address or "".
using LinkFixer = std::function<std::string(const std::string& broken_url, const std::string& context)>;

struct LinkCheckOptions {
    core::FetchPolicy policy = core::FetchPolicy::from_environment();
    std::chrono::milliseconds timeout = link_check_timeout();
    LinkCache* cache = &process_link_cache();
    // When empty, run_link_fixer with the model given to check_and_fix_links.
    LinkFixer fixer;
};

// Checks one address: HEAD (GET when HEAD fails or is refused by the server), retries and the
// soft-404 test of the page body. Never throws.
LinkCheckResult check_url(const std::string& url, const LinkCheckOptions& options = {});

// Every "http://" or "https://" address of the text in order of first appearance, each once; an
// address ends before white space, a quote, "<", ">", ",", ")" or "]".
std::vector<std::string> extract_urls(std::string_view text);

// Replaces each whole occurrence of the address `from` by `to` (an occurrence followed by more
// address characters, like ".../search/catalog" for ".../search", is left alone).
std::string replace_url(std::string_view text, std::string_view from, std::string_view to);

// Puts the repaired address `fixed` in place of each whole occurrence of `broken`, written for where
// the occurrence stands: as JSON string text inside a JSON task array, HTML-escaped anywhere else.
std::string put_repaired_link(std::string_view text, std::string_view broken, std::string_view fixed);

// Guessed collection deep links of FamilySearch and Ancestry replaced by their general search pages.
std::string replace_unverified_deep_links(std::string_view text);

// What happened to one link of a cleaned text.
struct LinkFate {
    std::string url;
    LinkState state = LinkState::LIVE;
    std::string error;
    std::string replacement;  // the repaired address, when one was put in
    bool from_cache = false;
};

struct CleanedText {
    std::string text;
    std::vector<LinkFate> links;
};

// The whole cleaning, with the fate of every link.
CleanedText clean_links(std::string_view text, const std::string& model_name,
                        const LinkCheckOptions& options);

// The cleaning as the pipeline calls it.
std::string check_and_fix_links(std::string_view text, const std::string& model_name);

}  // namespace link_tester
