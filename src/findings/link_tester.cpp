// findings/link_tester.cpp — checking, caching and repairing the links of a text.
#include "findings/link_tester.h"

#include <array>
#include <atomic>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "agents/worker.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/html.h"
#include "core/html_escape.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "findings/auto_link.h"
#include "findings/link_fixer.h"
#include "findings/research_tasks.h"
#include "llm/hooks.h"

namespace link_tester {

namespace utf8 = core::utf8;
using namespace std::chrono_literals;

namespace {

// Compared against a lower-cased sample of the body, so every marker is written in lower case; one
// hit anywhere in the sample makes the page a soft 404.
constexpr std::array<const char*, 11> SOFT_404_MARKERS = {
    "404 not found",
    "page not found",
    "page does not exist",
    "page no longer exists",
    "page you requested cannot be found",
    "we couldn't find the page",
    "the requested page could not be found",
    "this page is not available",
    "this page isn't available",
    "no longer available",
    "content has been removed",
};

// The single rule for where an address ends, shared by extraction, replacement and repair so that
// all three agree. A full stop is not among these characters and stays part of the address.
bool ends_address(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' ||
           c == '\'' || c == '<' || c == '>' || c == ',' || c == ')' || c == ']';
}

std::shared_ptr<spdlog::logger> log() {
    return core::logger("link_tester");
}

LinkCheckResult result(const std::string& url, LinkState state, std::string error, bool definite) {
    return LinkCheckResult{url, state, std::move(error), definite};
}

// The body is capped at the soft-404 sample size, because no more than that is ever scanned.
core::FetchResponse fetch(const std::string& url, const char* method, const LinkCheckOptions& options) {
    core::FetchRequest r;
    r.method = method;
    r.url = url;
    r.user_agent = LINK_CHECK_USER_AGENT;
    r.headers = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
                 {"Accept-Language", "en-US,en;q=0.9"}};
    r.timeout = options.timeout;
    r.max_body_bytes = SOFT_404_SAMPLE_BYTES;
    return core::guarded_fetch(r, options.policy);
}

bool soft_404(const std::string& body) {
    // Only the first sample bytes are scanned; they are sanitized before lower-casing because the
    // cut can fall inside a multi-byte character.
    const std::string sample = utf8::lower(utf8::sanitize(body.substr(0, SOFT_404_SAMPLE_BYTES)));
    for (const char* marker : SOFT_404_MARKERS) {
        if (sample.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Gives the label used in "Request error: <label>: <detail>" messages; any kind not listed falls
// back to "RequestError".
std::string kind_name(core::FetchErrorKind kind) {
    switch (kind) {
        case core::FetchErrorKind::REFUSED:
            return "Refused";
        case core::FetchErrorKind::DNS:
            return "NameResolutionError";
        case core::FetchErrorKind::CONNECT:
            return "ConnectionError";
        case core::FetchErrorKind::TIMEOUT:
            return "Timeout";
        case core::FetchErrorKind::MALFORMED:
            return "InvalidURL";
        default:
            return "RequestError";
    }
}

// Makes at most two attempts and retries only what may pass: a time-out, a DNS or connection
// failure after 500 ms, and a 5xx after 1 s. Answers that last (404, 410, a live page, a login
// wall, a malformed address) are definite and may be cached. Retried failures and refusals are not
// definite, so they are asked again on a later run.
LinkCheckResult check_uncached(const std::string& url, const LinkCheckOptions& options) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool from_head = true;
        core::FetchResponse res = fetch(url, "HEAD", options);
        // A refused HEAD ends the check at once; no GET is tried, since the address itself is what
        // the policy refuses.
        if (res.error_kind == core::FetchErrorKind::REFUSED) {
            return result(url, LinkState::REFUSED, res.error, false);
        }
        // An address that does not parse names no page at all: broken, and it stays broken, unlike
        // an address refused for where it points, which may be a page that exists.
        if (res.error_kind == core::FetchErrorKind::MALFORMED) {
            return result(url, LinkState::BROKEN, "Request error: InvalidURL: " + utf8::cut(res.error, 80),
                          true);
        }
        // HEAD is replaced by GET when it fails outright or the server rejects the method (405,
        // 501). For example, a HEAD that times out gets one GET, and only a failed GET counts as
        // this attempt's time-out.
        if (res.failed() || res.status == 405 || res.status == 501) {
            res = fetch(url, "GET", options);
            from_head = false;
        }
        if (res.failed()) {
            const std::string why = utf8::cut(res.error, 80);
            switch (res.error_kind) {
                case core::FetchErrorKind::REFUSED:
                    return result(url, LinkState::REFUSED, res.error, false);
                case core::FetchErrorKind::TIMEOUT:
                    if (attempt == 0) continue;
                    return result(url, LinkState::BROKEN, "Timeout", false);
                case core::FetchErrorKind::DNS:
                case core::FetchErrorKind::CONNECT:
                    if (attempt == 0) {
                        core::clock().sleep_for(500ms);
                        continue;
                    }
                    return result(url, LinkState::BROKEN, "Connection error: " + why, false);
                default:
                    return result(url, LinkState::BROKEN,
                                  "Request error: " + kind_name(res.error_kind) + ": " + why, false);
            }
        }
        const int status = res.status;
        // These statuses mean the page exists behind a login or a block, so the link counts as
        // live.
        if (status == 401 || status == 403 || status == 451) return result(url, LinkState::LIVE, "", true);
        if (status == 404 || status == 410) {
            return result(url, LinkState::BROKEN, "HTTP " + std::to_string(status), true);
        }
        if (status >= 500 && status <= 599) {
            if (attempt == 0) {
                core::clock().sleep_for(1000ms);
                continue;
            }
            return result(url, LinkState::BROKEN, "HTTP " + std::to_string(status), false);
        }
        // A 2xx answer to HEAD carries no body, so the page is fetched again with GET for the
        // soft-404 test. If that GET fails, the link stays live, but the answer is not definite.
        if (status >= 200 && status <= 299) {
            if (from_head) {
                res = fetch(url, "GET", options);
                if (res.failed()) return result(url, LinkState::LIVE, "", false);
            }
            if (soft_404(res.body)) {
                return result(url, LinkState::BROKEN, "Soft 404 (page-not-found marker in body)", true);
            }
            return result(url, LinkState::LIVE, "", true);
        }
        // A 3xx counts as live. Any other status, such as 400 or 429, is broken and definite.
        if (status >= 300 && status <= 399) return result(url, LinkState::LIVE, "", true);
        return result(url, LinkState::BROKEN, "HTTP " + std::to_string(status), true);
    }
    return result(url, LinkState::BROKEN, "Unexpected: check ended without an answer", false);
}

}  // namespace

std::chrono::milliseconds link_check_timeout() {
    double seconds = core::env_double("LINK_CHECK_TIMEOUT_SECONDS", 10.0);
    // The negated test also sends NaN to the default; 2.5 gives 2500 ms and 0 or -1 give 10000 ms.
    if (!(seconds > 0)) seconds = 10.0;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Returns a copy taken under the lock, so the caller never holds a reference into the map while
// other threads insert or evict.
std::optional<LinkCheckResult> LinkCache::get(const std::string& url) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = map_.find(url);
    if (it == map_.end()) return std::nullopt;
    return it->second.first;
}

void LinkCache::put(const LinkCheckResult& r) {
    // Results that are not definite are dropped before locking, so a time-out or a 5xx is never
    // served from the cache; a capacity of 0 turns caching off.
    if (!r.definite || capacity_ == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // A known address is overwritten in place and keeps its position in the order list, so
    // eviction follows first insertion, not last use.
    if (auto it = map_.find(r.url); it != map_.end()) {
        it->second.first = r;
        return;
    }
    // Evicts the oldest addresses until one slot is free. For example, with capacity 2 holding a
    // and b, putting c removes a.
    while (map_.size() >= capacity_) {
        map_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(r.url);
    map_.emplace(r.url, std::make_pair(r, std::prev(order_.end())));
}

std::size_t LinkCache::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return map_.size();
}

void LinkCache::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    map_.clear();
    order_.clear();
}

LinkCache& process_link_cache() {
    // A function-local static is built once, on first use, even under concurrent calls, and lives
    // until exit; every default LinkCheckOptions points here.
    static LinkCache cache;
    return cache;
}

LinkCheckResult check_url(const std::string& url, const LinkCheckOptions& options) {
    // A cached hit skips the network entirely and is returned exactly as stored.
    if (options.cache != nullptr) {
        if (auto hit = options.cache->get(url)) return *hit;
    }
    LinkCheckResult r;
    try {
        r = check_uncached(url, options);
    } catch (const std::exception& e) {
        r = result(url, LinkState::BROKEN, std::string("Unexpected: exception: ") + utf8::cut(e.what(), 80),
                   false);
    }
    if (options.cache != nullptr) options.cache->put(r);
    return r;
}

std::vector<std::string> extract_urls(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = text.find("http", pos)) != std::string_view::npos) {
        std::size_t start = pos;
        std::size_t after = std::string_view::npos;
        if (text.compare(pos, 7, "http://") == 0) after = pos + 7;
        if (text.compare(pos, 8, "https://") == 0) after = pos + 8;
        pos += 4;
        if (after == std::string_view::npos) continue;
        std::size_t end = after;
        while (end < text.size() && !ends_address(text[end])) ++end;
        if (end == after) continue;
        std::string url(text.substr(start, end - start));
        bool seen = false;
        for (const auto& u : out) seen = seen || u == url;
        if (!seen) out.push_back(std::move(url));
        pos = end;
    }
    return out;
}

std::string replace_url(std::string_view text, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position; the text is returned unchanged.
    if (from.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        const std::size_t end = at + from.size();
        const bool whole = end == text.size() || ends_address(text[end]);
        out.append(text.substr(pos, at - pos));
        out.append(whole ? to : from);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string put_repaired_link(std::string_view text, std::string_view broken, std::string_view fixed) {
    if (broken.empty()) return std::string(text);
    // The spans are treated as half-open [first, second) byte ranges in ascending order. A single
    // index walks forward through them as the occurrences are found left to right.
    const auto json_spans = research_tasks::json_task_array_spans(text);
    const std::string as_html = core::escape_html(fixed);
    const std::string quoted_json = core::Json(std::string(fixed)).dump();
    // Dumping the string and dropping its outer quotes gives the escaped body of a JSON string;
    // for example, the address a"b becomes a\"b, so it can stand inside an existing JSON string
    // literal.
    const std::string_view as_json = std::string_view(quoted_json).substr(1, quoted_json.size() - 2);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    std::size_t span = 0;
    while (true) {
        const std::size_t at = text.find(broken, pos);
        if (at == std::string_view::npos) break;
        const std::size_t end = at + broken.size();
        out.append(text.substr(pos, at - pos));
        if (end == text.size() || ends_address(text[end])) {
            while (span < json_spans.size() && json_spans[span].second <= at) ++span;
            const bool in_json = span < json_spans.size() && json_spans[span].first <= at;
            out.append(in_json ? as_json : std::string_view(as_html));
        } else {
            // A partial occurrence, followed by more address characters, is copied back unchanged.
            out.append(broken);
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string replace_unverified_deep_links(std::string_view text) {
    // No collection or database id is verified yet: every deep link of these shapes is a guess.
    static const core::Regex familysearch(
        R"(https?://(?:www\.)?familysearch\.org/(?:[a-z]{2}/)?search/collection/(\d+)[^\s"'<>)\],]*)",
        core::Regex::ICASE);
    static const core::Regex ancestry_dbid(
        R"(https?://(?:[a-z]+\.)?ancestry\.(?:com|ca|co\.uk)/[^\s"'<>)\],]*[?&](?:amp;)?dbid=(\d+)[^\s"'<>)\],]*)",
        core::Regex::ICASE);
    static const core::Regex ancestry_collections(
        R"(https?://(?:www\.)?ancestry\.(?:com|ca|co\.uk)/search/collections/(\d+)[^\s"'<>)\],]*)",
        core::Regex::ICASE);
    // Each pattern replaces the whole matched address, including any trailing path or query, by
    // the general search page. The replacements run in sequence, each on the output of the one
    // before.
    std::string out = familysearch.replace(text, "https://www.familysearch.org/search/catalog");
    out = ancestry_dbid.replace(out, "https://search.ancestry.com/search/");
    out = ancestry_collections.replace(out, "https://search.ancestry.com/search/");
    return out;
}

CleanedText clean_links(std::string_view input, const std::string& model_name,
                        const LinkCheckOptions& options) {
    CleanedText out;
    // The deep links are rewritten before extraction, so a guessed deep link is never checked or
    // repaired; only the general search page that replaces it is.
    std::string text = replace_unverified_deep_links(input);
    text = auto_link_known_repositories(text);

    const std::vector<std::string> urls = extract_urls(text);
    if (urls.empty()) {
        out.text = std::move(text);
        return out;
    }
    for (const auto& url : urls) core::progress("Verifying link: " + core::log_value(url));

    // Cache hits are filled in up front and marked from_cache; only the misses go to the pool.
    std::vector<LinkCheckResult> results(urls.size());
    std::vector<bool> cached(urls.size(), false);
    std::vector<std::size_t> to_check;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (options.cache != nullptr) {
            if (auto hit = options.cache->get(urls[i])) {
                results[i] = *hit;
                cached[i] = true;
                continue;
            }
        }
        to_check.push_back(i);
    }
    // Checks and repairs run on pool threads as workers of the job that asked: they carry its
    // heartbeat (a review with many slow links must not look dead to the orphan sweep), its
    // cancellation and its batch gateway.
    const llm::WorkerContext job = llm::capture_worker_context();
    if (!to_check.empty()) {
        // Each worker takes the next link until none is left, beating the heartbeat (throttled)
        // after every check.
        const std::size_t workers = std::min(MAX_LINK_CHECK_WORKERS, to_check.size());
        // A shared counter hands out indexes into to_check, so each link is checked by exactly one
        // worker whatever the number of workers.
        std::atomic<std::size_t> next{0};
        core::ThreadPool pool(workers, "link-check");
        std::vector<std::future<void>> done;
        for (std::size_t w = 0; w < workers; ++w) {
            done.push_back(pool.submit([&] {
                llm::ScopedWorkerContext scope(job);
                llm::emit_heartbeat();
                for (std::size_t k; (k = next++) < to_check.size();) {
                    // A cancelled job leaves the remaining results default-constructed (live, no
                    // error); the cancellation is checked again after all workers are joined.
                    if (llm::cancellation_requested()) return;  // the job stops: no more checks
                    const std::size_t i = to_check[k];
                    // An address in HTML is written with character references ("&amp;" in a
                    // query): the page it names is the decoded one. The text keeps it as written.
                    const std::string target = urls[i].find('&') == std::string::npos
                                                   ? urls[i]
                                                   : core::html::decode_entities(urls[i]);
                    results[i] = check_url(target, options);
                    // The check may run on the entity-decoded address, but the result is keyed
                    // back to the address as written, so its fate and any repair match the text.
                    results[i].url = urls[i];
                    llm::emit_heartbeat();
                }
            }));
        }
        // get() rethrows anything a worker threw. Every future is awaited before this block ends,
        // because the worker lambdas hold references to its locals.
        for (auto& f : done) f.get();
        llm::check_cancelled();
    }

    std::vector<std::size_t> broken;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        out.links.push_back({urls[i], results[i].state, results[i].error, "", cached[i]});
        if (results[i].broken()) {
            core::progress("\u274c " + results[i].error + " for " + core::log_value(urls[i]) +
                           ". Attempting repair...");
            broken.push_back(i);
        } else if (results[i].state == LinkState::REFUSED) {
            log()->info("[link_tester] not fetched: {} ({})", core::log_value(urls[i]), results[i].error);
        }
    }
    if (!broken.empty()) {
        // The repairs read this snapshot from pool threads while this thread rewrites `text`
        // below, so each fixer sees the text as it was before any repair.
        const std::string context = text;
        const LinkFixer fixer =
            options.fixer ? options.fixer
                          : LinkFixer([&model_name](const std::string& url, const std::string& ctx) {
                                return run_link_fixer(url, ctx, model_name);
                            });
        core::ThreadPool pool(std::min(MAX_LINK_FIX_WORKERS, broken.size()), "link-fix");
        std::vector<std::future<agents::WorkerOutcome<std::string>>> repairs;
        for (std::size_t i : broken) {
            // i is captured by value because the loop variable changes before the task runs;
            // everything else is captured by reference and stays alive until every repair future
            // is collected below.
            repairs.push_back(pool.submit([&, i] {
                return agents::run_as_worker(job,
                                             [&] { return usable_fixer_reply(fixer(urls[i], context)); });
            }));
        }
        // Every repair is collected, and what its model call spent merged into this thread (so the
        // job's cost and daily limits count it), before a cancellation or a queued call ends the step.
        std::exception_ptr stop;
        // Repairs are collected in the order the broken links appear. The first batch or
        // cancellation signal is kept and rethrown only after every repair is collected. Later
        // such signals and any other failure only leave their link as it is.
        for (std::size_t k = 0; k < broken.size(); ++k) {
            const std::string& url = urls[broken[k]];
            agents::WorkerOutcome<std::string> repair = repairs[k].get();
            repair.spend.merge_into_current_thread();
            if (repair.error) {
                try {
                    std::rethrow_exception(repair.error);
                } catch (const core::BatchPending&) {
                    if (!stop) stop = repair.error;
                } catch (const core::CancellationError&) {
                    if (!stop) stop = repair.error;
                } catch (const std::exception& e) {
                    log()->warn("[link_tester] repair of {} failed: {}", core::log_value(url), e.what());
                } catch (...) {
                    log()->warn("[link_tester] repair of {} failed", core::log_value(url));
                }
                continue;
            }
            const std::string& fixed = *repair.value;
            // An empty answer or one equal to the broken address changes nothing and records no
            // replacement.
            if (fixed.empty() || fixed == url) continue;
            // Each repair rewrites the text produced by the previous one.
            text = put_repaired_link(text, url, fixed);
            out.links[broken[k]].replacement = fixed;
            core::progress("\u2705 Repaired Link Extracted: " + core::log_value(fixed));
        }
        // Rethrowing here discards the repaired text: `out` is never returned, so a stopped step
        // puts no repair into the caller's text.
        if (stop) std::rethrow_exception(stop);
        // A repair may itself be a guessed deep link; running the rewrite again turns it into the
        // general search page.
        text = replace_unverified_deep_links(text);
    }
    out.text = std::move(text);
    return out;
}

// Uses the default options: the process cache, the fetch policy and time-out from the environment,
// and the model-backed fixer. Any other failure returns the input text unchanged, while batch and
// cancellation signals still pass through.
std::string check_and_fix_links(std::string_view text, const std::string& model_name) {
    try {
        return clean_links(text, model_name, LinkCheckOptions{}).text;
    } catch (const core::BatchPending&) {
        throw;
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("[link_tester] link cleaning failed: {}", e.what());
        return std::string(text);
    }
}

}  // namespace link_tester
