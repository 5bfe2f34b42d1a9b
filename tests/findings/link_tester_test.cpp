/*
 * Tests the link tester through its public functions. These cover pulling addresses out of review
 * text, replacing whole addresses, rewriting guessed deep links into search pages, a bounded cache
 * that keeps only definite results, checking links against a fake web server under an allow-list
 * and resolver policy, and repairing broken links from known repositories or a model. clean_links
 * joins these steps: it extracts addresses, checks each through the cache, repairs the broken ones
 * and writes each repair in the syntax of the surrounding text. Tests that involve waiting install
 * a manual clock with ScopedClock, so retries and slow answers are counted rather than slept.
 * LinkFixerModel points the model client at a fake Anthropic server through environment variables.
 */
#include "findings/link_tester.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/errors.h"
#include "findings/link_fixer.h"
#include "findings/research_tasks.h"
#include "llm/hooks.h"
#include "llm/usage.h"
#include "support/fake_anthropic.h"
#include "support/fake_web.h"
#include "support/scoped_env.h"
#include "support/testdata.h"

namespace {

using namespace std::chrono_literals;
using link_tester::LinkState;
using testsupport::FakeWeb;

// Only the fake is reachable; "dead.test" and every other name do not resolve.
link_tester::LinkCheckOptions options_for(const FakeWeb& web, link_tester::LinkCache& cache) {
    // The options keep the caller's cache by address, so that cache must outlive every check made
    // with them.
    link_tester::LinkCheckOptions o;
    o.policy.allow_hosts = {web.host_port()};
    // The resolver maps only metadata.test, to a link-local address. Every other name resolves to
    // nothing, so it fails at name lookup.
    o.policy.resolver = [](const std::string& host) {
        return host == "metadata.test" ? std::vector<std::string>{"169.254.169.254"}
                                       : std::vector<std::string>{};
    };
    o.timeout = 2000ms;
    o.cache = &cache;
    // This fixer returns an empty string, which means "no repair". Tests that do not set their own
    // fixer therefore leave broken links in place.
    o.fixer = [](const std::string&, const std::string&) { return std::string(); };
    return o;
}

TEST(LinkText, ExtractionAndWholeAddressReplacement) {
    const std::string text =
        "<li>See https://example.org/a</li> and (https://example.org/b), 'http://x.example/c?d=1' "
        "[https://example.org/a] https://example.org/search/catalog https://example.org/search "
        "https:// nothing";
    EXPECT_EQ(
        link_tester::extract_urls(text),
        (std::vector<std::string>{"https://example.org/a", "https://example.org/b", "http://x.example/c?d=1",
                                  "https://example.org/search/catalog", "https://example.org/search"}));
    const std::string replaced =
        link_tester::replace_url(text, "https://example.org/search", "https://new.example/");
    EXPECT_NE(replaced.find("https://example.org/search/catalog"), std::string::npos);
    EXPECT_NE(replaced.find("https://new.example/ https://"), std::string::npos);
    // Both occurrences of a repeated address change, the closing tag stays.
    EXPECT_EQ(link_tester::replace_url("<li>https://example.org/a</li> https://example.org/a",
                                       "https://example.org/a", "https://b.example/"),
              "<li>https://b.example/</li> https://b.example/");
}

TEST(LinkText, GuessedDeepLinksBecomeSearchPages) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"<a href=\"https://www.familysearch.org/en/search/collection/1234567?x=1\">c</a>",
         "<a href=\"https://www.familysearch.org/search/catalog\">c</a>"},
        {"https://familysearch.org/search/collection/99 next",
         "https://www.familysearch.org/search/catalog next"},
        {"https://search.ancestry.com/cgi-bin/sse.dll?gl=ROOT&dbid=1234&h=5)",
         "https://search.ancestry.com/search/)"},
        {"https://www.ancestry.ca/search/collections/8826/", "https://search.ancestry.com/search/"},
        {"https://www.ancestry.co.uk/search/collections/8826", "https://search.ancestry.com/search/"},
        // Not deep links of those shapes: unchanged.
        {"https://www.familysearch.org/search/catalog", "https://www.familysearch.org/search/catalog"},
        {"https://www.ancestry.com/search/", "https://www.ancestry.com/search/"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_tester::replace_unverified_deep_links(c.in), c.out) << c.in;
}

// With a bound of 2, the non-definite timeout result is never stored. Only "a", "b" and "c" enter,
// and "a" is evicted when "c" arrives.
TEST(LinkCache, KeepsDefiniteAnswersWithinItsBound) {
    link_tester::LinkCache cache(2);
    cache.put({"a", LinkState::LIVE, "", true});
    cache.put({"t", LinkState::BROKEN, "Timeout", false});
    cache.put({"b", LinkState::BROKEN, "HTTP 404", true});
    cache.put({"c", LinkState::LIVE, "", true});
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.get("a"));  // the oldest went first
    EXPECT_FALSE(cache.get("t"));
    ASSERT_TRUE(cache.get("b"));
    EXPECT_EQ(cache.get("b")->error, "HTTP 404");
}

TEST(LinkCheck, StatusesBodiesAndFailures) {
    FakeWeb web;
    web.page("/ok", "<p>Parish registers</p>");
    web.page("/login", "", 403);
    web.page("/gone", "", 404);
    web.page("/removed", "", 410);
    web.page("/teapot", "", 418);
    web.page("/soft", FakeWeb::soft_404_html());
    web.page_without_head("/nohead", "<p>fine</p>");
    web.page("/nohead-soft", FakeWeb::soft_404_html());
    web.redirect("/old", "/ok");
    web.redirect("/loop", "/loop");
    web.redirect("/to-nowhere", "http://[records/");
    web.statuses("/flaky", {503, 200});
    web.statuses("/down", {503});
    web.page("/slow", "<p>late</p>", 200, 1500ms);
    // The manual clock turns the retry waits into counted sleeps, so the test does not take real
    // seconds.
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped(clock);

    struct Case {
        std::string url;
        LinkState state;
        std::string error;
        bool definite;
    };
    // A 403 counts as live, since it is a login page. A 418 is broken for good. A soft 404 is
    // caught from its body. A page without HEAD is checked by GET. A redirect loop is live once
    // the redirects run out. A single 503 followed by 200 is live. Repeated 503s and unresolvable
    // names are broken but not definite. A link-local target, whether named through metadata.test
    // or given directly, is refused.
    const std::vector<Case> cases = {
        {web.url("/ok"), LinkState::LIVE, "", true},
        {web.url("/login"), LinkState::LIVE, "", true},
        {web.url("/gone"), LinkState::BROKEN, "HTTP 404", true},
        {web.url("/removed"), LinkState::BROKEN, "HTTP 410", true},
        {web.url("/teapot"), LinkState::BROKEN, "HTTP 418", true},
        {web.url("/soft"), LinkState::BROKEN, "Soft 404 (page-not-found marker in body)", true},
        {web.url("/nohead"), LinkState::LIVE, "", true},
        {web.url("/old"), LinkState::LIVE, "", true},
        {web.url("/loop"), LinkState::LIVE, "", true},  // redirects exhausted
        {web.url("/flaky"), LinkState::LIVE, "", true},
        {web.url("/down"), LinkState::BROKEN, "HTTP 503", false},
        {"http://dead.test/page", LinkState::BROKEN, "Connection error: Could not resolve host: dead.test",
         false},
        {"http://metadata.test/latest", LinkState::REFUSED, "", false},
        // An address that does not parse (here a port beyond 65535), or that redirects to one,
        // is broken for good: nothing is refused for safety there.
        {"http://archive.example:99999/register", LinkState::BROKEN,
         "Request error: InvalidURL: malformed address", true},
        {web.url("/to-nowhere"), LinkState::BROKEN, "Request error: InvalidURL: malformed address", true},
        {"http://169.254.169.254/latest/meta-data/", LinkState::REFUSED, "", false},
    };
    for (const auto& c : cases) {
        // A fresh cache for each case lets its size show whether that one result was definite: a
        // definite result is stored, and nothing else is.
        link_tester::LinkCache cache;
        const auto r = link_tester::check_url(c.url, options_for(web, cache));
        EXPECT_EQ(r.state, c.state) << c.url << " " << r.error;
        // For refused links, the error text is not part of the expectation.
        if (c.state != LinkState::REFUSED) {
            EXPECT_EQ(r.error, c.error) << c.url;
        }
        EXPECT_EQ(r.definite, c.definite) << c.url;
        EXPECT_EQ(cache.size(), c.definite ? 1u : 0u) << c.url;
    }
    // Two 503 answers: one second's wait between the attempts, on the clock (flaky and down).
    EXPECT_EQ(clock->total_slept(), 2000ms + 500ms);  // and half a second before the DNS retry
    EXPECT_EQ(web.server().requests_to("/down").size(), 2u);
    // The first request to a live page is a HEAD that carries the checker's user agent and
    // browser-like Accept headers.
    const auto head = web.server().requests_to("/ok").at(0);
    EXPECT_EQ(head.method, "HEAD");
    EXPECT_EQ(head.header("user-agent"), link_tester::LINK_CHECK_USER_AGENT);
    EXPECT_EQ(head.header("accept"), "text/html,application/xhtml+xml,*/*;q=0.8");
    EXPECT_EQ(head.header("accept-language"), "en-US,en;q=0.9");

    link_tester::LinkCache cache;
    auto o = options_for(web, cache);
    // A 200 ms limit against a page that answers after 1500 ms makes both HEAD and GET time out.
    // The timeout is not definite, so nothing is cached.
    o.timeout = 200ms;
    const auto slow = link_tester::check_url(web.url("/slow"), o);
    EXPECT_EQ(slow.error, "Timeout");
    EXPECT_EQ(cache.size(), 0u);
    // HEAD timed out, GET timed out; then once more: four requests.
    EXPECT_EQ(web.server().requests_to("/slow").size(), 4u);
}

// usable_fixer_reply trims the reply and accepts only one bare http or https address with
// something after the scheme. It returns empty for prose, two addresses, quotes, markup
// characters, other schemes or an empty reply.
TEST(LinkFixer, RepliesAndCanonicalRepairs) {
    struct ReplyCase {
        const char* reply;
        const char* used;
    };
    const ReplyCase replies[] = {
        {"  https://www.archives.gov.on.ca/en/\n", "https://www.archives.gov.on.ca/en/"},
        {"http://example.org/a?b=1&c=2", "http://example.org/a?b=1&c=2"},
        {"", ""},
        {"I am not sure.", ""},
        {"https://a.example/ https://b.example/", ""},
        {"https://a.example/\"onmouseover=\"x", ""},
        {"https://a.example/<script>", ""},
        {"javascript:alert(1)", ""},
        {"'https://a.example/'", ""},
        {"ftp://a.example/", ""},
        {"https://", ""},
    };
    for (const auto& c : replies) EXPECT_EQ(link_tester::usable_fixer_reply(c.reply), c.used) << c.reply;

    struct RepairCase {
        const char* broken;
        const char* canonical;
    };
    // canonical_repair gives a repository's home page when a broken address on another host names
    // that repository. On the repository's own host it returns empty and leaves the choice to the
    // model. An address naming no known repository also gets empty.
    const RepairCase repairs[] = {
        {"https://familysearch-mirror.example/ark:/61903/1:1:XYZ", "https://www.familysearch.org/"},
        {"https://www.familysearch.org/ark:/61903/1:1:XYZ", ""},  // its own site: the model decides
        {"http://old.example/wikitree/profile", "https://www.wikitree.com/"},
        {"https://unknown.example/page", ""},
    };
    for (const auto& c : repairs) EXPECT_EQ(link_tester::canonical_repair(c.broken), c.canonical) << c.broken;

    const std::string block = link_tester::known_repositories_block();
    // The block must begin with this entry. Each entry is a four-space indent, a dash, the name,
    // an em dash and the address.
    EXPECT_EQ(block.rfind("    - 1921 Census Of Canada \u2014 https://", 0), 0u);
    EXPECT_NE(block.find("    - Familysearch \u2014 https://www.familysearch.org/"), std::string::npos);
}

class LinkFixerModel : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake's base URL and key replace the real service, and the keys file points at a path
        // that does not exist.
        env_.set("QUILLON_ANTHROPIC_BASE_URL", claude_.base_url());
        env_.set("ANTHROPIC_API_KEY", claude_.api_key());
        env_.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-links-test-keys.txt");
        // The source tree's prompts folder (tests/fixtures/.. /..).
        env_.set("QUILLON_DATA_DIR",
                 testsupport::fixture("x").parent_path().parent_path().parent_path().string());
    }
    testsupport::ScopedEnv env_;
    testsupport::FakeAnthropic claude_;
    const std::string model_ = "claude-sonnet-4-5";
};

// The fixer asks at temperature 0 with 512 tokens. The prompt carries the broken address, the
// first 3000 characters of context and the known-repositories block. A reply that wraps the
// address in prose is rejected, and an API failure yields an empty repair rather than an
// exception.
TEST_F(LinkFixerModel, PromptSettingsAndReplyChecks) {
    claude_.reply(testsupport::AnthropicReply::answer("https://www.archives.example/found"));
    const std::string context = std::string(4000, 'x') + "TAIL";
    EXPECT_EQ(link_tester::run_link_fixer("https://records.example/deep/123", context, model_),
              "https://www.archives.example/found");
    ASSERT_EQ(claude_.message_count(), 1u);
    const auto body = claude_.message_bodies()[0];
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["max_tokens"], 512);
    const std::string prompt = body.dump();
    EXPECT_NE(prompt.find("https://records.example/deep/123"), std::string::npos);
    EXPECT_NE(prompt.find(std::string(3000, 'x')), std::string::npos);
    EXPECT_EQ(prompt.find("xTAIL"), std::string::npos);  // the context is cut at 3000 characters
    EXPECT_NE(prompt.find("    - Archives Ontario \u2014 https://www.archives.gov.on.ca/"),
              std::string::npos);

    claude_.reply(testsupport::AnthropicReply::answer("The archive's site is https://a.example/"));
    EXPECT_EQ(link_tester::run_link_fixer("https://records.example/deep/123", "ctx", model_), "");
    claude_.reply(testsupport::AnthropicReply::failure(400, "invalid_request_error", "bad"));
    EXPECT_EQ(link_tester::run_link_fixer("https://records.example/deep/123", "ctx", model_), "");
}

TEST_F(LinkFixerModel, ReportLinksCheckedRepairedAndLeft) {
    FakeWeb web;
    web.page("/live", "<p>Parish registers 1820-1850</p>");
    web.page("/gone", "", 404);
    web.page("/slow", "<p>late</p>", 200, 1500ms);
    web.redirect("/old", "/live");
    web.page("/admin", "secret");
    claude_.reply(testsupport::AnthropicReply::answer("https://www.archives.example/found?a=1&b=2"));

    // The cache is filled beforehand so that the general pages the cleaning inserts count as live
    // without any network request.
    link_tester::LinkCache cache;
    // The general pages the cleaning puts in are outside this test's reach: known as live.
    cache.put({"https://www.familysearch.org/search/catalog", LinkState::LIVE, "", true});
    cache.put({"https://www.archives.gov.on.ca/", LinkState::LIVE, "", true});
    auto options = options_for(web, cache);
    options.fixer = nullptr;  // the real fixer: canonical rows, else the model
    // 300 ms is below the slow page's 1500 ms delay, so /slow times out and goes to repair like a
    // broken link.
    options.timeout = 300ms;

    // Each paragraph takes one path: live, 404, redirect, timeout, unresolvable host, an
    // unparsable port, a guessed deep link, two refused targets, and a repository field with a
    // citation after the name.
    const std::string report = "<p>Live: <a href=\"" + web.url("/live") +
                               "\">registers</a></p>\n"
                               "<p>Dead: " +
                               web.url("/gone") +
                               "</p>\n"
                               "<p>Moved: " +
                               web.url("/old") +
                               "</p>\n"
                               "<p>Slow: " +
                               web.url("/slow?copy=ancestry") +
                               "</p>\n"
                               "<p>No such host: http://dead.test/familysearch/records</p>\n"
                               "<p>Malformed: http://ancestry-mirror.example:70000/records</p>\n"
                               "<p>Guessed: https://www.familysearch.org/fr/search/collection/1234567</p>\n"
                               "<p>Metadata: http://169.254.169.254/latest/meta-data/ and " +
                               "http://localhost:" + std::to_string(web.server().port()) +
                               "/admin</p>\n"
                               "<div data-task-field=\"repository\">Archives of Ontario, RG 80</div>\n";
    const auto cleaned = link_tester::clean_links(report, model_, options);
    const std::string& out = cleaned.text;

    // Live and redirected links stay as written; a redirect is not replaced by its target.
    EXPECT_NE(out.find("href=\"" + web.url("/live") + "\""), std::string::npos);
    EXPECT_NE(out.find("Moved: " + web.url("/old")), std::string::npos);
    // Repaired by the model, the address escaped for HTML.
    EXPECT_NE(out.find("Dead: https://www.archives.example/found?a=1&amp;b=2</p>"), std::string::npos);
    EXPECT_EQ(out.find("/gone"), std::string::npos);
    // Repaired from the known repositories (the address names them).
    EXPECT_NE(out.find("Slow: https://www.ancestry.com/</p>"), std::string::npos);
    EXPECT_NE(out.find("No such host: https://www.familysearch.org/</p>"), std::string::npos);
    EXPECT_NE(out.find("Guessed: https://www.familysearch.org/search/catalog</p>"), std::string::npos);
    // A malformed link is broken like any other and goes to repair.
    EXPECT_NE(out.find("Malformed: https://www.ancestry.com/</p>"), std::string::npos);
    // Never fetched, left as they were.
    EXPECT_NE(out.find("http://169.254.169.254/latest/meta-data/ and http://localhost:"), std::string::npos);
    EXPECT_EQ(web.server().requests_to("/admin").size(), 0u);
    // The repository field gets a link to its known page, opening in a new tab with noopener and
    // noreferrer. The citation after the comma stays outside the link.
    EXPECT_NE(
        out.find("<a href=\"https://www.archives.gov.on.ca/\" target=\"_blank\" rel=\"noopener noreferrer\""),
        std::string::npos);
    EXPECT_NE(out.find(">Archives of Ontario</a>, RG 80</div>"), std::string::npos);
    EXPECT_EQ(claude_.message_count(), 1u);  // only the 404 needed the model

    // The two refused links are the link-local address and the localhost address.
    int refused = 0;
    for (const auto& fate : cleaned.links) refused += fate.state == LinkState::REFUSED ? 1 : 0;
    EXPECT_EQ(refused, 2);

    // A second run over the definite links is answered from the cache alone.
    const std::size_t before = web.server().request_count();
    // Only definite results were cached. /live, /gone and /old were all definite, so this run
    // sends no request to the web server, and /gone is still replaced by the repaired address.
    const std::string again =
        "<p>" + web.url("/live") + " " + web.url("/gone") + " " + web.url("/old") + "</p>";
    const auto second = link_tester::clean_links(again, model_, options);
    EXPECT_EQ(web.server().request_count(), before);
    for (const auto& fate : second.links) EXPECT_TRUE(fate.from_cache) << fate.url;
    EXPECT_NE(second.text.find("https://www.archives.example/found"), std::string::npos);
}

// A repair is written the way the text around it is written: HTML-escaped in HTML, as plain JSON
// string text inside a JSON task array (where "&amp;" would become part of the stored address).
TEST(LinkRepair, WrittenForJsonOrHtml) {
    FakeWeb web;
    web.page("/gone", "", 404);
    link_tester::LinkCache cache;
    auto options = options_for(web, cache);
    const std::string fixed = "https://archive.example/find?a=1&b=2";
    options.fixer = [&](const std::string&, const std::string&) { return fixed; };
    const std::string dead = web.url("/gone");
    const std::string text = "<p>See " + dead +
                             "</p>\n```json\n[{\"task\": \"Search the parish\", \"url\": \"" + dead +
                             "\"}]\n```\n";
    const auto cleaned = link_tester::clean_links(text, "", options);
    EXPECT_NE(cleaned.text.find("<p>See https://archive.example/find?a=1&amp;b=2</p>"), std::string::npos)
        << cleaned.text;
    const auto tasks = research_tasks::extract_tasks_from_json(cleaned.text);
    ASSERT_EQ(tasks.size(), 1u) << cleaned.text;
    EXPECT_EQ(tasks[0].url, fixed);

    // Characters JSON must escape stay valid JSON.
    const std::string odd = "https://a.example/x\\y";
    const std::string json = "[{\"url\": \"http://b.example/old\"}]";
    // put_repaired_link escapes the backslash as JSON requires, and parsing gives back the
    // original address with a single backslash.
    const std::string put = link_tester::put_repaired_link(json, "http://b.example/old", odd);
    EXPECT_EQ(put, "[{\"url\": \"https://a.example/x\\\\y\"}]");
    EXPECT_EQ(research_tasks::extract_tasks_from_json(put).at(0).url, odd);
}

// Repairs are model calls of the job like every other: their tokens and cost land on the job's
// thread (inside the link tester's agent run, so the run's cost and the daily limits see them),
// and the job's cancellation and heartbeat reach them.
TEST_F(LinkFixerModel, RepairsRunAsWorkersOfTheJob) {
    FakeWeb web;
    web.page("/gone1", "", 404);
    web.page("/gone2", "", 404);
    // Each model reply reports 300 prompt and 20 completion tokens, so totals of 600 and 40 show
    // that both repairs were counted inside the one "link_tester" run. The repaired address is
    // cached as live, so it is not fetched.
    claude_.reply(testsupport::AnthropicReply::answer("https://www.archives.example/found", 300, 20));
    link_tester::LinkCache cache;
    cache.put({"https://www.archives.example/found", LinkState::LIVE, "", true});
    auto options = options_for(web, cache);
    options.fixer = nullptr;

    llm::reset_current_usage();
    int beats = 0;
    llm::set_heartbeat_callback([&] { ++beats; });
    const auto cleaned = llm::track_agent_run("link_tester", model_, [&] {
        return link_tester::clean_links("<p>" + web.url("/gone1") + " and " + web.url("/gone2") + "</p>",
                                        model_, options);
    });
    EXPECT_EQ(cleaned.text,
              "<p>https://www.archives.example/found and https://www.archives.example/found</p>");
    const auto summary = llm::get_current_usage_summary();
    EXPECT_EQ(summary.prompt_tokens, 600);
    EXPECT_EQ(summary.completion_tokens, 40);
    EXPECT_GT(summary.estimated_cost_usd, 0.0);
    ASSERT_TRUE(summary.agent_runs.has_value());
    ASSERT_EQ(summary.agent_runs->size(), 1u);
    EXPECT_EQ(summary.agent_runs->at(0).agent, "link_tester");
    EXPECT_EQ(summary.agent_runs->at(0).prompt_tokens, 600);
    EXPECT_GT(beats, 0);

    // A cancelled job stops at its repairs.
    llm::set_cancellation_callback([] { return true; });
    const std::size_t asked = claude_.message_count();
    EXPECT_THROW(link_tester::clean_links(web.url("/gone3"), model_, options), core::CancellationError);
    EXPECT_EQ(claude_.message_count(), asked);
    llm::clear_cancellation_callback();
    llm::clear_heartbeat_callback();
    llm::reset_current_usage();
}

// A review with many slow links keeps its job's heartbeat fresh while the links are checked, so
// the orphan sweep (600 s without a beat) never takes a working job for dead.
TEST(LinkCheck, ChecksKeepTheJobsHeartbeatFresh) {
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scope(clock);
    FakeWeb web;
    // Every check takes "100 seconds" on the manual clock; behind a login, so one HEAD each.
    web.server().on("HEAD", "/slow*", [&](const testsupport::RecordedRequest&) {
        clock->advance(100s);
        return testsupport::FakeResponse::text(403, "");
    });
    std::string text;
    for (int i = 0; i < 12; ++i) text += web.url("/slow" + std::to_string(i)) + "\n";
    link_tester::LinkCache cache;
    int beats = 0;
    llm::set_heartbeat_callback([&] { ++beats; });
    const auto cleaned = link_tester::clean_links(text, "", options_for(web, cache));
    llm::clear_heartbeat_callback();
    EXPECT_EQ(cleaned.links.size(), 12u);
    // Twelve checks of 100 s each: at least one beat per check, whatever thread ran it.
    EXPECT_GE(beats, 12);
}

// The href holds "&amp;". The handler answers 200 only if both "a" and "b" arrive as separate
// parameters, which proves the check fetched the decoded address. The reported URL and the text
// stay exactly as written.
TEST(LinkCheck, AddressesInHtmlAreCheckedDecoded) {
    FakeWeb web;
    web.server().on("GET", "/q", [](const testsupport::RecordedRequest& r) {
        const bool decoded = r.query_param("a") == "1" && r.query_param("b") == "2";
        return testsupport::FakeResponse::text(decoded ? 200 : 404, "<p>ok</p>", "text/html");
    });
    link_tester::LinkCache cache;
    const std::string text = "<a href=\"" + web.url("/q?a=1&amp;b=2") + "\">x</a>";
    const auto cleaned = link_tester::clean_links(text, "", options_for(web, cache));
    ASSERT_EQ(cleaned.links.size(), 1u);
    EXPECT_EQ(cleaned.links[0].url, web.url("/q?a=1&amp;b=2"));
    EXPECT_EQ(cleaned.links[0].state, LinkState::LIVE) << cleaned.links[0].error;
    EXPECT_EQ(cleaned.text, text);
}

TEST(LinkConcurrency, AtMostSixChecksAndFourRepairsAtOnce) {
    FakeWeb web;
    // 60 links behind a login (one HEAD each, no body needed) that take 150 ms each: ten rounds of six.
    web.server().on("HEAD", "/p*", testsupport::FakeResponse::text(403, "").with_delay(150ms));
    web.page("/broken*", "", 404);
    std::string text;
    for (int i = 0; i < 60; ++i) text += web.url("/p" + std::to_string(i)) + "\n";
    for (int i = 0; i < 10; ++i) text += web.url("/broken" + std::to_string(i)) + "\n";

    std::mutex mu;
    std::condition_variable cv;
    int in_fixer = 0;
    int most_in_fixer = 0;
    link_tester::LinkCache cache;
    auto options = options_for(web, cache);
    // Each call holds the lock only between its waits. A peak of exactly 4 shows that four repairs
    // ran together and a fifth never joined. Returning empty leaves every broken link unrepaired.
    options.fixer = [&](const std::string&, const std::string&) {
        std::unique_lock<std::mutex> lock(mu);
        most_in_fixer = std::max(most_in_fixer, ++in_fixer);
        cv.notify_all();
        // Hold until four repairs run together (or give up after a second), so a fifth worker would show.
        cv.wait_for(lock, 1s, [&] { return in_fixer >= 4; });
        --in_fixer;
        return std::string();
    };
    const auto cleaned = link_tester::clean_links(text, "", options);
    EXPECT_EQ(cleaned.links.size(), 70u);
    EXPECT_EQ(web.server().request_count(), 70u);
    EXPECT_EQ(web.server().max_in_flight(), 6u);
    EXPECT_EQ(most_in_fixer, 4);
}

}  // namespace
