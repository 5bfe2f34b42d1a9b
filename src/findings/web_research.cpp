// findings/web_research.cpp — planning, the three kinds of search, and the page tests.
#include "findings/web_research.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/errors.h"
#include "core/html.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/thread_pool.h"
#include "core/url.h"
#include "core/utf8.h"
#include "findings/plain_text.h"
#include "findings/research_tasks.h"
#include "llm/gateway.h"
#include "llm/usage.h"

namespace web_research {

namespace utf8 = core::utf8;
namespace html = core::html;

namespace {

// Plans and runs live web searches for a genealogy research report. A model prompt yields a JSON
// array of search specs, and parse_plan strips code fences and keeps objects from the first
// max_specs entries. run_web_searches then runs each spec on a thread pool against a newspaper
// archive's JSON search, a research wiki's search result page, or one fetched page, collecting
// results until a time budget runs out. Every fetch goes through guarded_fetch with the options'
// policy, time-out and a byte cap, and each hit becomes a WebFinding with source, title, url,
// snippet, date, place and extra. run_web_research chains planning and searching, dropping results
// that look like error or parked pages; it rethrows batch-pending and cancellation errors and
// returns an empty list on other std::exception failures.
std::shared_ptr<spdlog::logger> log() {
    return core::logger("web_research");
}

std::string base_setting(const char* name, const char* fallback) {
    std::string v = core::env_or(name, "");
    if (utf8::trim(v).empty()) v = fallback;
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

core::FetchResponse fetch(const std::string& url, std::size_t cap, const WebResearchOptions& options) {
    core::FetchRequest r;
    r.url = url;
    r.user_agent = user_agent();
    r.headers = {{"Accept", "application/json, text/html;q=0.9, */*;q=0.5"}};
    r.timeout = options.request_timeout;
    // The cap bounds the body size; search_chronicling_america refuses a body the response marks
    // as truncated.
    r.max_body_bytes = cap;
    return core::guarded_fetch(r, options.policy);
}

bool fetch_failed(const core::FetchResponse& r) {
    // A zero status counts as failure alongside transport errors and any 4xx or 5xx response.
    return r.failed() || r.status >= 400 || r.status == 0;
}

// A string is trimmed; an array yields its non-blank, trimmed strings joined by ", " (for example,
// [" Baltimore ", "", 3, "Towson"] gives "Baltimore, Towson"); anything else yields empty.
std::string joined(const core::Json& v) {
    if (v.is_string()) return std::string(utf8::trim(v.get<std::string>()));
    if (!v.is_array()) return {};
    std::string out;
    for (const auto& item : v) {
        if (!item.is_string()) continue;
        const std::string_view s = utf8::trim(item.get_ref<const std::string&>());
        if (s.empty()) continue;
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

std::string string_field(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Integers are returned in their JSON text form, so an id given as 42 reads "42"; floats,
    // booleans, objects and null read as empty.
    if (it->is_number_integer()) return it->dump();
    return {};
}

// A whole number the model wrote (a JSON number, or digits in a string) clamped into [lo, hi], a
// fraction cut off; nullopt for anything else. Models write any number at all ("rows": 1e30), and
// converting one that does not fit an int is undefined, so the value is clamped before it is
// converted.
std::optional<int> clamped_int_field(const core::Json& obj, const char* key, int lo, int hi) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<unsigned long long>();
        // Values above hi become hi before any cast, because an unsigned value past INT_MAX cannot
        // be cast to int and keep its magnitude.
        return v > static_cast<unsigned long long>(hi) ? hi : std::clamp(static_cast<int>(v), lo, hi);
    }
    if (it->is_number_integer()) {
        return static_cast<int>(std::clamp<long long>(it->get<long long>(), lo, hi));
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // NaN has no order to clamp by, so it is refused; infinities clamp to lo or hi.
        if (std::isnan(d)) return std::nullopt;
        return static_cast<int>(std::clamp(d, static_cast<double>(lo), static_cast<double>(hi)));
    }
    if (it->is_string()) {
        const std::string s(utf8::trim(it->get_ref<const std::string&>()));
        // The string is taken only when it is all digits after trimming and shorter than nine
        // characters, which keeps stoi within int range; " 07 " gives 7, while "-3" or "2.5" give
        // nullopt.
        if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 9)
            return std::clamp(std::stoi(s), lo, hi);
    }
    return std::nullopt;
}

bool is_http_url(std::string_view url) {
    const std::string lower = utf8::ascii_lower(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// Query text with blanks written as "+" and everything else percent-encoded.
std::string plus_encoded(std::string_view text) {
    std::string out;
    // The query is split on runs of blanks, tabs and line breaks, dropping empty words, so "
    // Cecil County\tMD " becomes "Cecil+County+MD" after each word is encoded.
    for (const std::string& word : [&] {
             std::vector<std::string> words;
             std::string cur;
             for (char c : text) {
                 if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                     if (!cur.empty()) words.push_back(std::move(cur));
                     cur.clear();
                 } else {
                     cur += c;
                 }
             }
             if (!cur.empty()) words.push_back(std::move(cur));
             return words;
         }()) {
        if (!out.empty()) out += '+';
        out += core::url_encode(word);
    }
    return out;
}

std::vector<WebFinding> run_spec(const core::Json& spec, const WebResearchOptions& options) {
    // The source name is matched after trimming and lower-casing, and an unknown source yields no
    // findings; rows falls back to DEFAULT_ROWS when it is missing or unreadable.
    const std::string source = utf8::ascii_lower(utf8::trim(string_field(spec, "source")));
    const int rows = clamped_int_field(spec, "rows", 1, MAX_ROWS).value_or(DEFAULT_ROWS);
    if (source == "chronicling_america") {
        // The archive holds nothing outside its years, so a year beyond them asks for the same pages.
        const auto year = [&](const char* key) {
            // An absent or unreadable year gives nullopt, which search_chronicling_america
            // replaces with the archive's limit.
            return clamped_int_field(spec, key, NEWSPAPER_YEAR_FROM, NEWSPAPER_YEAR_TO);
        };
        return search_chronicling_america(string_field(spec, "keywords"), string_field(spec, "state"),
                                          year("year_from"), year("year_to"), rows, options);
    }
    if (source == "familysearch_wiki")
        return search_familysearch_wiki(string_field(spec, "query"), rows, options);
    if (source == "web") {
        const std::string url(utf8::trim(string_field(spec, "url")));
        // A blank url or a page refused by fetch_page_snippet falls through to the empty result.
        if (url.empty()) return {};
        if (auto f = fetch_page_snippet(url, options)) return {*f};
    }
    return {};
}

bool any_match(const std::vector<core::Regex>& patterns, std::string_view text) {
    for (const auto& p : patterns) {
        if (p.matches(text)) return true;
    }
    return false;
}

std::vector<core::Regex> compile(std::initializer_list<const char*> patterns) {
    std::vector<core::Regex> out;
    // Every pattern is compiled case-insensitive, so the page tests match "Not Found" and "not
    // found" alike.
    for (const char* p : patterns) out.emplace_back(p, core::Regex::ICASE);
    return out;
}

}  // namespace

core::Json WebFinding::to_json() const {
    core::Json j = core::Json::object();
    j["source"] = source;
    j["title"] = title;
    j["url"] = url;
    j["snippet"] = snippet;
    j["date"] = date;
    j["place"] = place;
    // A missing or non-object extra is written as an empty object, so the JSON carries an object
    // there in every case.
    j["extra"] = extra.is_object() ? extra : core::Json::object();
    return j;
}

std::string chronam_base_url() {
    return base_setting("QUILLON_CHRONAM_BASE_URL", "https://chroniclingamerica.loc.gov");
}

std::string fswiki_base_url() {
    return base_setting("QUILLON_FSWIKI_BASE_URL", "https://www.familysearch.org");
}

std::string user_agent() {
    const std::string contact = base_setting("QUILLON_CONTACT_URL", "https://quillon.example/contact");
    // The contact URL comes from the environment with a default, and is embedded in the user agent
    // sent with every fetch.
    return "Quillon/1.0 (+" + contact + ") Mozilla/5.0 (research agent)";
}

WebResearchOptions WebResearchOptions::from_environment() {
    WebResearchOptions o;
    // Only the two base URLs are read from the environment; every other option keeps its default
    // value.
    o.chronam_base_url = web_research::chronam_base_url();
    o.fswiki_base_url = web_research::fswiki_base_url();
    return o;
}

std::string planner_prompt(std::string_view user_input, std::string_view skeptic_review) {
    std::string p =
        "You plan live web searches for a genealogy research report. The searches must return public-domain "
        "snippets worth quoting to the researcher: historic newspaper pages, research-wiki overviews of "
        "jurisdictions and record groups, or one public page.\n\n"
        "User Goal:\n";
    p += user_input;
    p += "\n\nResearch Review (HTML or text):\n";
    // The review is cut to PLANNER_REVIEW_CHARS characters to bound the prompt's length.
    p += utf8::cut(skeptic_review, PLANNER_REVIEW_CHARS);
    p += "\n\nSTRICT OUTPUT RULES:\n"
         "- Output only a raw JSON array: no code fences, no prose before or after it.\n"
         "- At most 4 search specs; fewer is better.\n"
         "- Each spec is an object whose \"source\" is one of:\n"
         "  * \"chronicling_america\": US historic newspapers, 1777-1963. Fields: \"keywords\" (at most 6 "
         "words), "
         "optional \"state\" (the full state name, e.g. \"Maryland\"), optional integer \"year_from\" and "
         "\"year_to\".\n"
         "  * \"familysearch_wiki\": overviews of a jurisdiction and its record groups. Field: \"query\" (at "
         "most 8 "
         "words).\n"
         "  * \"web\": one real, public, non-paywalled page. Field: \"url\".\n"
         "- Avoid paywalled sources.\n"
         "- Never use \"web\" for FamilySearch, WikiTree, Geni, Ancestry, MyHeritage or Newspapers.com: they "
         "answer "
         "automatic readers with a browser-not-supported page. Use \"familysearch_wiki\" for FamilySearch "
         "coverage instead.\n"
         "- Aim at the specific people, places and dates of the review.\n"
         "- When no useful public search exists, answer [].\n"
         "Respond with only the JSON array.";
    return p;
}

std::vector<core::Json> parse_plan(std::string_view reply, std::size_t max_specs) {
    // The leading fence may carry a "json" label, so a reply of "```json\n[...]\n```" reduces to
    // "[...]" before parsing.
    static const core::Regex leading_fence(R"(^\s*```(?:json)?\s*)", core::Regex::ICASE);
    static const core::Regex trailing_fence(R"(\s*```\s*$)");
    std::string text = leading_fence.replace(reply, "");
    text = trailing_fence.replace(text, "");
    const core::Json parsed = core::parse_json_or_discarded(text);
    std::vector<core::Json> specs;
    if (parsed.is_discarded() || !parsed.is_array()) return specs;
    // max_specs counts positions, not objects: with a limit of 4 and a string in the first
    // position, at most three specs are kept.
    for (std::size_t i = 0; i < parsed.size() && i < max_specs; ++i) {
        if (parsed[i].is_object()) specs.push_back(parsed[i]);
    }
    return specs;
}

std::vector<core::Json> plan_web_searches_llm(std::string_view user_input, std::string_view skeptic_review,
                                              const std::string& model_name, std::size_t max_specs) {
    const std::string prompt = planner_prompt(user_input, skeptic_review);
    llm::log_prompt("web_search_planner", prompt, model_name);
    std::string reply;
    try {
        llm::CallOptions o;
        o.model_name = model_name;
        o.temperature = PLANNER_TEMPERATURE;
        o.max_tokens = PLANNER_MAX_TOKENS;
        reply = llm::call_llm(prompt, o);
    } catch (const core::BatchPending&) {
        throw;
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        core::progress(std::string("Web search planner call_llm failed: ") + e.what());
        return {};
    }
    return parse_plan(reply, max_specs);
}

std::vector<WebFinding> run_web_searches(const std::vector<core::Json>& specs,
                                         const WebResearchOptions& options) {
    std::vector<core::Json> usable;
    for (const auto& s : specs) {
        // Specs without a non-blank source are dropped here, before the pool is sized by their
        // number.
        if (s.is_object() && !utf8::trim(string_field(s, "source")).empty()) usable.push_back(s);
    }
    if (usable.empty()) return {};

    // Results arrive through a queue; what comes after the budget is dropped. The pool's
    // destructor still waits for queries in flight, each bounded by its own time-out.
    struct Inbox {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::vector<WebFinding>> results;
        std::size_t finished = 0;
    };
    // Each posted task holds its own reference to the inbox and copies of spec and options, so a
    // task still running after this function returns writes into live memory.
    auto inbox = std::make_shared<Inbox>();
    const auto deadline = std::chrono::steady_clock::now() + options.budget;
    std::vector<WebFinding> findings;
    {
        // The pool runs at most MAX_CONCURRENT_QUERIES threads, and no more threads than there are
        // usable specs.
        core::ThreadPool pool(std::min(MAX_CONCURRENT_QUERIES, usable.size()), "web-research");
        for (const auto& spec : usable) {
            pool.post([inbox, spec, options] {
                std::vector<WebFinding> r;
                try {
                    // A throwing search still pushes an empty batch, so the collecting loop counts
                    // it as taken instead of waiting on it until the deadline.
                    r = run_spec(spec, options);
                } catch (const std::exception& e) {
                    log()->info("[web_research] search failed: {}", e.what());
                }
                std::lock_guard<std::mutex> lock(inbox->mu);
                inbox->results.push_back(std::move(r));
                ++inbox->finished;
                inbox->cv.notify_all();
            });
        }
        std::size_t taken = 0;
        std::unique_lock<std::mutex> lock(inbox->mu);
        while (taken < usable.size()) {
            // Batches are taken in completion order, not spec order; wait_until returns false only
            // when the deadline passes with the queue still empty.
            if (!inbox->cv.wait_until(lock, deadline, [&] { return !inbox->results.empty(); })) {
                log()->info("[web_research] budget of {} ms spent; {} of {} searches dropped",
                            options.budget.count(), usable.size() - taken, usable.size());
                break;
            }
            auto batch = std::move(inbox->results.front());
            inbox->results.pop_front();
            ++taken;
            for (auto& f : batch) findings.push_back(std::move(f));
        }
    }
    return findings;
}

std::vector<WebFinding> search_chronicling_america(const std::string& keywords, const std::string& state,
                                                   std::optional<int> year_from, std::optional<int> year_to,
                                                   int rows, const WebResearchOptions& options) {
    // rows is clamped again because this function is also called directly, not only through
    // run_spec.
    rows = std::clamp(rows, 1, MAX_ROWS);
    const std::string base = options.chronam_base_url.empty() ? chronam_base_url() : options.chronam_base_url;
    std::string url = base + "/search/pages/results/?andtext=" + core::url_encode(keywords) +
                      "&format=json&rows=" + std::to_string(rows);
    if (!utf8::trim(state).empty()) url += "&state=" + core::url_encode(utf8::trim(state));
    if (year_from || year_to) {
        // A single given year is paired with the archive's limit for the other, so year_from 1850
        // alone asks for date1=1850 and date2=NEWSPAPER_YEAR_TO.
        url += "&dateFilterType=yearRange&date1=" + std::to_string(year_from.value_or(NEWSPAPER_YEAR_FROM)) +
               "&date2=" + std::to_string(year_to.value_or(NEWSPAPER_YEAR_TO));
    }
    const auto res = fetch(url, JSON_MAX_BYTES, options);
    // A body cut at JSON_MAX_BYTES is refused rather than parsed.
    if (fetch_failed(res) || res.truncated) return {};
    const core::Json body = core::parse_json_or_discarded(res.body);
    if (body.is_discarded() || !body.is_object()) return {};
    const auto items = body.find("items");
    if (items == body.end() || !items->is_array()) return {};

    static const core::Regex eight_digits(R"(^\d{8}$)");
    std::vector<WebFinding> out;
    for (const auto& item : *items) {
        // The loop stops after rows findings, even when the archive returns more items.
        if (static_cast<int>(out.size()) >= rows) break;
        if (!item.is_object()) continue;
        WebFinding f;
        f.source = "chronicling_america";
        std::string id = string_field(item, "id");
        while (!id.empty() && id.front() == '/') id.erase(0, 1);
        while (!id.empty() && id.back() == '/') id.pop_back();
        f.url = id.empty() ? base + "/" : base + "/" + id + "/";
        f.title = utf8::sanitize(string_field(item, "title"));
        if (utf8::trim(f.title).empty()) f.title = "Untitled newspaper page";
        f.date = string_field(item, "date");
        // An eight-digit date such as 18500704 becomes 1850-07-04; any other form is kept as
        // given.
        if (eight_digits.matches(f.date))
            f.date = f.date.substr(0, 4) + "-" + f.date.substr(4, 2) + "-" + f.date.substr(6, 2);
        const std::string city = item.contains("city") ? joined(item["city"]) : "";
        const std::string st = item.contains("state") ? joined(item["state"]) : "";
        // The place joins city and state as "Baltimore, Maryland", or uses whichever one is
        // present.
        f.place = city.empty() ? st : (st.empty() ? city : city + ", " + st);
        // The snippet is a window of the page's OCR text around the first keyword, as ocr_snippet
        // chooses it.
        f.snippet = ocr_snippet(utf8::sanitize(string_field(item, "ocr_eng")), keywords);
        f.extra = core::Json{{"lccn", string_field(item, "lccn")}};
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<WebFinding> search_familysearch_wiki(const std::string& query, int rows,
                                                 const WebResearchOptions& options) {
    // A rows value below one becomes one.
    rows = std::max(rows, 1);
    const std::string base = options.fswiki_base_url.empty() ? fswiki_base_url() : options.fswiki_base_url;
    const auto res = fetch(base + "/en/wiki/Special:Search?search=" + plus_encoded(query) + "&fulltext=1",
                           PAGE_MAX_BYTES, options);
    if (fetch_failed(res)) return {};
    std::vector<WebFinding> out;
    try {
        const auto doc = html::Document::parse(utf8::sanitize(res.body));
        // A searchresult div completes the most recent heading still waiting; a heading whose
        // first link has no href, or has a non-web address, pushes nothing.
        std::vector<WebFinding> pending;  // headings waiting for their snippet
        for (html::NodeId i = 0; i < doc.size(); ++i) {
            const html::Node& n = doc.node(i);
            if (!n.is_element("div")) continue;
            if (n.has_class("mw-search-result-heading")) {
                // Only the first anchor inside the heading's subtree is considered; every path
                // through the loop body breaks after it.
                for (html::NodeId j = i + 1; j < n.subtree_end; ++j) {
                    const html::Node& a = doc.node(j);
                    if (!a.is_element("a")) continue;
                    const html::Attribute* href = a.attribute("href");
                    if (href == nullptr) break;
                    WebFinding f;
                    f.source = "familysearch_wiki";
                    f.url = std::string(utf8::trim(href->value));
                    // A root-relative href such as "/wiki/X" gets the wiki base prepended; other
                    // forms are kept as written, and must pass is_http_url.
                    if (!f.url.empty() && f.url.front() == '/') f.url = base + f.url;
                    f.title = doc.plain_text(j);
                    f.extra = core::Json::object();
                    // Only web addresses: a "javascript:" or "data:" link is no finding.
                    if (is_http_url(f.url)) pending.push_back(std::move(f));
                    break;
                }
            } else if (n.has_class("searchresult") && !pending.empty()) {
                pending.back().snippet = cut_text(doc.plain_text(i), SNIPPET_CHARS);
                out.push_back(std::move(pending.back()));
                pending.pop_back();
                // The scan ends once rows findings have been completed with their snippets.
                if (static_cast<int>(out.size()) >= rows) break;
            }
        }
    } catch (const std::exception& e) {
        log()->info("[web_research] wiki result page unreadable: {}", e.what());
        return {};
    }
    return out;
}

std::optional<WebFinding> fetch_page_snippet(const std::string& url, const WebResearchOptions& options,
                                             std::size_t max_chars) {
    std::string host = core::http_host(url);
    if (host.empty()) return std::nullopt;
    if (host.rfind("www.", 0) == 0) host.erase(0, 4);
    if (research_tasks::host_in(host, research_tasks::BOT_BLOCKED_HOSTS)) return std::nullopt;
    const auto res = fetch(url, PAGE_MAX_BYTES, options);
    if (fetch_failed(res)) return std::nullopt;
    const std::string page = utf8::sanitize(res.body);
    WebFinding f;
    f.source = "web";
    f.url = url;
    f.extra = core::Json::object();
    try {
        const auto doc = html::Document::parse(page);
        for (html::NodeId i = 0; i < doc.size(); ++i) {
            // The first title element in document order supplies the title.
            if (doc.node(i).is_element("title")) {
                f.title = std::string(utf8::trim(doc.plain_text(i)));
                break;
            }
        }
        // The snippet is the whole document's plain text, cut to max_chars characters.
        f.snippet = cut_text(doc.plain_text(html::Document::root()), max_chars);
    } catch (const std::exception& e) {
        log()->info("[web_research] page unreadable: {}: {}", core::log_value(url), e.what());
        return std::nullopt;
    }
    // From here on, the title is never empty, so looks_like_error_page tests the title (or the url
    // standing in for it) rather than the snippet.
    if (f.title.empty()) f.title = url;
    if (looks_like_error_page(f.title, f.snippet) || looks_like_robot_check(f.title, f.snippet) ||
        looks_like_parked_domain(f.title, f.snippet)) {
        return std::nullopt;
    }
    return f;
}

std::vector<core::Json> run_web_research(std::string_view user_input, std::string_view skeptic_review,
                                         const std::string& model_name, std::size_t max_specs,
                                         const WebResearchOptions& options) {
    std::vector<core::Json> out;
    try {
        const auto specs = plan_web_searches_llm(user_input, skeptic_review, model_name, max_specs);
        for (const auto& f : run_web_searches(specs, options)) {
            // Newspaper and wiki findings meet the error and parked-page tests only here; web
            // findings already passed them, and the robot check, in fetch_page_snippet.
            if (looks_like_error_page(f.title, f.snippet) || looks_like_parked_domain(f.title, f.snippet))
                continue;
            out.push_back(f.to_json());
        }
    } catch (const core::BatchPending&) {
        throw;
    } catch (const core::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("[web_research] research failed: {}", e.what());
        return {};
    }
    return out;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
    // Lengths are counted in code points; for example, "Hello world" with a limit of 6 cuts to
    // "Hello ", loses the trailing blank and becomes "Hello…".
    if (utf8::length(text) <= max_chars) return std::string(text);
    std::string cut = utf8::cut(text, max_chars);
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\n' || cut.back() == '\t')) cut.pop_back();
    return cut + "\u2026";
}

std::string page_text(std::string_view page, std::size_t max_chars) {
    return cut_text(html::to_plain_text(page), max_chars);
}

std::string ocr_snippet(std::string_view ocr_text, std::string_view keywords) {
    const std::string text = findings_text::collapse_whitespace(ocr_text);
    // The anchor: the first keyword token of at least three characters.
    std::string anchor;
    std::string token;
    // The loop runs one step past the end with a synthetic blank, so the last token is also
    // tested. Tokens split on blanks, commas and semicolons, so "of, Smith Baltimore" skips "of"
    // and anchors on "Smith".
    for (std::size_t i = 0; i <= keywords.size() && anchor.empty(); ++i) {
        const char c = i < keywords.size() ? keywords[i] : ' ';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
            if (utf8::length(token) >= 3) anchor = token;
            token.clear();
        } else {
            token += c;
        }
    }
    const std::size_t total = utf8::length(text);
    if (!anchor.empty()) {
        // The case-insensitive hit's byte offset is converted to a code-point index, and a window
        // of up to 300 code points on each side is taken. For example, a hit at index 120 of 1000
        // takes 0 to 420, with only a trailing ellipsis.
        if (auto hit = utf8::ifind(text, anchor)) {
            const std::size_t at = utf8::length(std::string_view(text).substr(0, hit->first));
            const std::size_t from = at > 300 ? at - 300 : 0;
            const std::size_t to = std::min(total, at + 300);
            const std::size_t b = utf8::byte_offset(text, from);
            const std::size_t e = utf8::byte_offset(text, to);
            std::string out(utf8::trim(std::string_view(text).substr(b, e - b)));
            if (from > 0) out = "\u2026" + out;
            if (to < total) out += "\u2026";
            return out;
        }
    }
    // Without a usable anchor, or when the anchor does not occur, the leading SNIPPET_CHARS
    // characters are used instead.
    return cut_text(text, SNIPPET_CHARS);
}

bool looks_like_error_page(std::string_view title, std::string_view snippet) {
    static const auto patterns = compile({R"(\berror\b)", R"(not\s+found)", R"(access\s+denied)",
                                          R"(forbidden)", R"(unavailable)", R"(404|403|500|503)"});
    // The snippet is tested only when the title is blank, so a body mentioning "not found" does
    // not reject a page that has a title.
    const std::string_view tested = utf8::trim(title).empty() ? snippet : title;
    return any_match(patterns, tested);
}

bool looks_like_robot_check(std::string_view title, std::string_view snippet) {
    static const auto patterns = compile({
        R"(your\s+(?:web\s+)?browser\s+is\s+not\s+(?:fully\s+)?supported)",
        R"(please\s+update\s+(?:your\s+)?browser)",
        R"(update\s+to\s+the\s+latest\s+version)",
        R"(please\s+enable\s+(?:javascript|cookies))",
        R"(checking\s+your\s+browser\s+before\s+accessing)",
        R"(access\s+denied)",
        R"(attention\s+required\s*\|\s*cloudflare)",
        R"(are\s+you\s+a\s+(?:human|robot))",
        R"(verify\s+you\s+are\s+human)",
    });
    // Title and snippet are tested together, so a robot-check phrase found in either one rejects
    // the page.
    return any_match(patterns, std::string(title) + "\n" + std::string(snippet));
}

bool looks_like_parked_domain(std::string_view title, std::string_view snippet) {
    static const auto patterns = compile({
        R"(buy\s+this\s+domain)",
        R"(this\s+domain(?:\s+name)?\s+(?:is|may\s+be|might\s+be)\s+(?:for\s+sale|available|parked))",
        R"(the\s+domain\s+\S+\s+(?:is\s+)?(?:for\s+sale|available|parked|has\s+expired))",
        R"(domain\s+for\s+sale|domain\s+parking|domain\s+is\s+for\s+sale|domain\s+name\s+for\s+sale)",
        R"(domain\s+has\s+expired|domain\s+is\s+available\s+for)",
        R"(parked\s+domain|parked\s+free|parked\s+courtesy\s+of)",
        R"(hugedomains|\bsedo\.com|\bdan\.com|afternic|godaddy\s+auctions|godaddy\s+parking|namecheap\s+parking)",
        R"(parkingcrew|\bbodis\b)",
        R"((?:website|site)\s+coming\s+soon|under\s+construction|account\s+suspended|welcome\s+to\s+nginx)",
        R"(it\s+works!|index\s+of\s+/)",
        R"(informativa\s+per\s+l['’]utenza|il\s+sito\s+\S+\s+divent|questo\s+dominio|dominio\s+in\s+vendita)",
        R"(este\s+dominio\s+est\S*\s+(?:en\s+venta|a\s+la\s+venta)|dominio\s+en\s+venta|comprar\s+este\s+dominio)",
        R"(este\s+dom[ií]nio|dom[ií]nio\s+(?:à|a)\s+venda)",
        R"(ce\s+(?:nom\s+de\s+)?domaine\s+est\s+[àa]\s+vendre|domaine\s+[àa]\s+vendre)",
        R"(diese\s+domain\s+steht\s+zum\s+verkauf|diese\s+domain\s+kaufen|domain\s+zu\s+verkaufen|domain\s+kaufen)",
    });
    // The patterns cover sale, parking, expiry and placeholder pages, including sale notices in
    // Italian, Spanish, Portuguese, French and German; a match in either the title or the snippet
    // marks the page.
    return any_match(patterns, std::string(title) + "\n" + std::string(snippet));
}

}  // namespace web_research
