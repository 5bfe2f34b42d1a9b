/*
 * Tests the web research step: turning a model's reply into a list of source specs, cutting and
 * anchoring OCR and page text, spotting error, robot-check and parked-domain pages, and querying
 * the newspaper, wiki and generic web sources through local fake servers. The pure text helpers
 * are called directly. The WebResearchFakes fixture starts one fake per source and builds options
 * whose allow-list holds only those fakes. Search tests then read back the requests each fake
 * recorded, in call order, so an index into searches() matches the order of the calls. The
 * end-to-end test adds a fake model endpoint, reached through environment variables, whose plan is
 * capped, run and filtered into findings.
 */
#include "findings/web_research.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "support/fake_anthropic.h"
#include "support/fake_chronam.h"
#include "support/fake_fswiki.h"
#include "support/fake_web.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using core::Json;
using testsupport::FakeChronam;
using testsupport::FakeFsWiki;
using testsupport::FakeWeb;

std::string host_port(const std::string& base) {
    return base.substr(std::string("http://").size());
}

// Points both search sources at their fakes and allows exactly the three fake hosts. The resolver
// returns no addresses for any name; PageFetch swaps in one that returns the loopback address.
// Each request is bounded at 2 s.
web_research::WebResearchOptions options_for(const FakeChronam& chronam, const FakeFsWiki& wiki,
                                             const FakeWeb& web) {
    web_research::WebResearchOptions o;
    o.chronam_base_url = chronam.base_url();
    o.fswiki_base_url = wiki.base_url();
    o.policy.allow_hosts = {host_port(chronam.base_url()), host_port(wiki.base_url()), web.host_port()};
    o.policy.resolver = [](const std::string&) { return std::vector<std::string>{}; };
    o.request_timeout = 2000ms;
    return o;
}

// parse_plan takes the array out of a ``` or ```json fence, keeps only JSON objects, and looks at
// no more than the first four array items. Six objects give 4, and four strings followed by an
// object give 0 because non-objects use up the slots. A bare object outside an array gives
// nothing. A web spec with no url still counts, so fields are not checked at this stage.
TEST(WebResearchPlan, RepliesToSpecs) {
    struct Case {
        std::string reply;
        std::size_t specs;
    };
    const std::vector<Case> cases = {
        {"```json\n[{\"source\": \"web\", \"url\": \"https://a.example/\"}]\n```", 1},
        {"```\n[{\"source\": \"familysearch_wiki\", \"query\": \"Ohio\"}, 3, \"x\"]```", 1},
        {"{\"source\": \"web\", \"url\": \"https://a.example/\"}", 0},
        {"[{\"source\":\"web\"},{\"source\":\"web\"},{\"source\":\"web\"},{\"source\":\"web\"},{\"source\":"
         "\"web\"},"
         "{\"source\":\"web\"}]",
         4},
        {"[\"a\", \"b\", \"c\", \"d\", {\"source\": \"web\"}]", 0},  // only the first four items count
        {"Here is my plan: []", 0},
        {"[]", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(web_research::parse_plan(c.reply).size(), c.specs) << c.reply;
}

// The anchor list is split at commas and "of" is too short, so the window is placed around
// "Hezekiah Pratt", about 1000 characters in. Text is cut away on both sides, giving a window of
// at most 600 code points with a U+2026 at each end, 602 in all.
TEST(WebResearchText, OcrSnippetsAndCuts) {
    const std::string before(1000, 'a');
    const std::string ocr =
        "The  sale\n\tof " + before + " where Hezekiah Pratt was married " + std::string(900, 'z');
    const std::string s = web_research::ocr_snippet(ocr, "of, Hezekiah Pratt");  // "of" is too short
    // rfind at position 0 is a starts-with check; substr(size - 3) reads the three UTF-8 bytes of
    // the trailing ellipsis.
    EXPECT_EQ(s.rfind("\u2026", 0), 0u);
    EXPECT_EQ(s.substr(s.size() - 3), "\u2026");
    EXPECT_NE(s.find("Hezekiah Pratt"), std::string::npos);
    EXPECT_LE(core::utf8::length(s), 602u);

    // No anchor in the text: its beginning, white space collapsed.
    EXPECT_EQ(web_research::ocr_snippet("Local  news\nof the week", "Hezekiah"), "Local news of the week");
    // With no anchor in it, the snippet is the start of the text: 700 characters become the first
    // 600 plus one ellipsis.
    const std::string long_text(700, 'b');
    EXPECT_EQ(web_research::ocr_snippet(long_text, "Hezekiah"), std::string(600, 'b') + "\u2026");
    // Code points, not bytes: 700 "ö" are cut after 600 of them.
    std::string umlauts;
    for (int i = 0; i < 700; ++i) umlauts += "ö";
    const std::string cut = web_research::cut_text(umlauts, 600);
    // 601 is the 600 kept letters plus the ellipsis, and is_valid shows that no two-byte "ö" was
    // split.
    EXPECT_EQ(core::utf8::length(cut), 601u);
    EXPECT_TRUE(core::utf8::is_valid(cut));
    // Case-insensitive anchor near the start: no leading mark.
    EXPECT_EQ(web_research::ocr_snippet("ÖSTERGÖTLAND news", "östergötland"), "ÖSTERGÖTLAND news");
}

// Each row is run through all three detectors, so it also checks that a page trips only its own
// kind: a robot check is not an error page, and a parked domain is not a robot check. "Terrors of
// the frontier" is not flagged although it holds "error". Parked wording is recognised in English,
// French and German, and a bare "Index of /" listing counts as parked.
TEST(WebResearchText, JunkPages) {
    struct Case {
        const char* title;
        const char* snippet;
        bool error;
        bool robot;
        bool parked;
    };
    const Case cases[] = {
        {"Ohio Vital Records", "Births and deaths from 1867.", false, false, false},
        {"Parish registers of Québec", "Baptêmes, mariages et sépultures.", false, false, false},
        {"404 - Page Not Found", "", true, false, false},
        {"Service Unavailable", "", true, false, false},
        {"Census of 1500 households", "", true, false, false},  // digits anywhere count
        {"", "Error: the server said no", true, false, false},
        {"Terrors of the frontier", "", false, false, false},
        {"Just a moment...", "Checking your browser before accessing example.org.", false, true, false},
        {"Attention Required | Cloudflare", "", false, true, false},
        {"Site", "Your web browser is not fully supported. Please update your browser.", false, true, false},
        {"Domain for sale", "", false, false, true},
        {"welcome", "This domain name may be for sale. Ask HugeDomains.", false, false, true},
        {"x", "Ce nom de domaine est à vendre", false, false, true},
        {"x", "Diese Domain steht zum Verkauf", false, false, true},
        {"x", "Index of /", false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web_research::looks_like_error_page(c.title, c.snippet), c.error) << c.title << c.snippet;
        EXPECT_EQ(web_research::looks_like_robot_check(c.title, c.snippet), c.robot) << c.title << c.snippet;
        EXPECT_EQ(web_research::looks_like_parked_domain(c.title, c.snippet), c.parked)
            << c.title << c.snippet;
    }
}

// Members are built in declaration order, so the three fakes exist and know their base URLs before
// options_ is initialised from them; placing options_ above them would read members not yet
// constructed.
class WebResearchFakes : public ::testing::Test {
  protected:
    FakeChronam chronam_;
    FakeFsWiki wiki_;
    FakeWeb web_;
    web_research::WebResearchOptions options_ = options_for(chronam_, wiki_, web_);
};

// page is set twice and all three come back, so results are not deduplicated. bare has an empty
// title, a date not in yyyy-mm-dd form, and states but no city.
TEST_F(WebResearchFakes, NewspaperSearch) {
    testsupport::NewspaperPage page;
    page.id = "/lccn/sn83009569/1862-03-15/ed-1/seq-2/";
    page.ocr_eng = "MARRIED. On the 12th inst., by the Rev. Mr. Wood, Hezekiah Pratt to Miss Ann Lee.";
    testsupport::NewspaperPage bare;
    bare.title = "";
    bare.date = "1862-3-1";
    bare.city = {};
    bare.state = {"Virginia", "Maryland"};
    chronam_.set_pages({page, bare, page});

    const auto found = web_research::search_chronicling_america("Hezekiah Pratt married", "Maryland", 1860,
                                                                std::nullopt, 50, options_);
    ASSERT_EQ(found.size(), 3u);
    // A result URL is the fake's base URL followed by the page id.
    EXPECT_EQ(found[0].url, chronam_.base_url() + "/lccn/sn83009569/1862-03-15/ed-1/seq-2/");
    EXPECT_EQ(found[0].date, "1862-03-15");
    EXPECT_EQ(found[0].place, "Baltimore, Maryland");
    EXPECT_EQ(found[0].extra, Json({{"lccn", "sn83009569"}}));
    EXPECT_EQ(found[0].snippet, page.ocr_eng);
    // An empty title is replaced, the date is passed through as written, and with no city the
    // place is just the states joined by ", ".
    EXPECT_EQ(found[1].title, "Untitled newspaper page");
    EXPECT_EQ(found[1].url, chronam_.base_url() + "/");
    EXPECT_EQ(found[1].date, "1862-3-1");
    EXPECT_EQ(found[1].place, "Virginia, Maryland");

    const auto q = chronam_.searches().at(0);
    EXPECT_EQ(q.query_param("andtext"), "Hezekiah Pratt married");
    EXPECT_EQ(q.query_param("format"), "json");
    // The 50 rows asked for are clamped to 20.
    EXPECT_EQ(q.query_param("rows"), "20");
    EXPECT_EQ(q.query_param("state"), "Maryland");
    EXPECT_EQ(q.query_param("dateFilterType"), "yearRange");
    EXPECT_EQ(q.query_param("date1"), "1860");
    // With only a start year given, the range still gets an end of 1963.
    EXPECT_EQ(q.query_param("date2"), "1963");
    EXPECT_NE(q.header("user-agent").find("Mozilla/5.0 (research agent)"), std::string::npos);

    // Zero rows become 1, and an empty state with no years leaves both the state and the date
    // filter out of the query.
    web_research::search_chronicling_america("Pratt", "", std::nullopt, std::nullopt, 0, options_);
    const auto plain = chronam_.searches().at(1);
    EXPECT_EQ(plain.query_param("rows"), "1");
    EXPECT_FALSE(plain.query.find("dateFilterType") != std::string::npos ||
                 plain.query.find("state=") != std::string::npos);
}

// Numbers in a plan come from a model: any size, any sign, fractions. Each is clamped into its
// range before it is used (converting 1e30 to an int as it stands is undefined).
TEST_F(WebResearchFakes, PlannedNumbersAreClamped) {
    struct Case {
        Json spec;
        std::string rows, date1, date2;
    };
    // The rows show rows kept in 1 to 20 and years in 1777 to 1963. Fractions are truncated
    // (1850.9 gives 1850), and numeric strings are read ("3", "1900") and clamped ("1700" gives
    // 1777). The string "1e30" gives 5 rows, and a missing year_from gives 1777.
    const std::vector<Case> cases = {
        {{{"rows", 1e30}, {"year_from", -1e30}, {"year_to", 1e300}}, "20", "1777", "1963"},
        {{{"rows", -7}, {"year_from", 1850.9}, {"year_to", 18446744073709551615ULL}}, "1", "1850", "1963"},
        {{{"rows", "3"}, {"year_from", "1700"}, {"year_to", "1900"}}, "3", "1777", "1900"},
        {{{"rows", "1e30"}, {"year_to", 1899}}, "5", "1777", "1899"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json spec = cases[i].spec;
        spec["source"] = "chronicling_america";
        spec["keywords"] = "Pratt";
        // Each call issues one search, so the i-th recorded search belongs to case i.
        web_research::run_web_searches({spec}, options_);
        const auto q = chronam_.searches().at(i);
        EXPECT_EQ(q.query_param("rows"), cases[i].rows) << spec.dump();
        EXPECT_EQ(q.query_param("date1"), cases[i].date1) << spec.dump();
        EXPECT_EQ(q.query_param("date2"), cases[i].date2) << spec.dump();
    }
    wiki_.set_results({{"/en/wiki/Ohio", "Ohio", "first"},
                       {"/en/wiki/Ohio_Vital_Records", "Ohio Vital Records", "second"},
                       {"/en/wiki/Ohio_Census", "Ohio Census", "third"}});
    const auto found = web_research::run_web_searches(
        {{{"source", "familysearch_wiki"}, {"query", "Ohio"}, {"rows", 1e30}}}, options_);
    EXPECT_EQ(found.size(), 3u);  // at most 20, not the one a wrapped-around number would leave
}

TEST_F(WebResearchFakes, WikiSearch) {
    wiki_.set_results({
        {"/en/wiki/Qu%C3%A9bec_Church_Records", "Qu&eacute;bec Church Records",
         "Catholic <span class=\"searchmatch\">parish</span> registers &amp; notarial records " +
             std::string(700, 'x')},
        {"javascript:alert(1)", "Click me", "bad link"},
        {"https://other.example/page", "Outside page", "absolute links stay"},
        {"/en/wiki/Ohio", "Ohio", "third"},
    });
    // rows 2 keeps two results once the javascript: link is dropped, so it is the fourth result
    // that the limit cuts, not the bad one.
    const auto found = web_research::search_familysearch_wiki("Quebec parish registers", 2, options_);
    ASSERT_EQ(found.size(), 2u);
    // Site-relative links are joined to the wiki base URL, while absolute ones are kept as given.
    EXPECT_EQ(found[0].url, wiki_.base_url() + "/en/wiki/Qu%C3%A9bec_Church_Records");
    // HTML entities are decoded in the title and snippet, and the searchmatch span tags are
    // stripped from the snippet.
    EXPECT_EQ(found[0].title, "Québec Church Records");
    EXPECT_EQ(found[0].snippet.rfind("Catholic parish registers & notarial records x", 0), 0u);
    // The long snippet is cut to 600 code points plus the ellipsis.
    EXPECT_EQ(core::utf8::length(found[0].snippet), 601u);
    EXPECT_EQ(found[1].url, "https://other.example/page");
    EXPECT_EQ(found[0].source, "familysearch_wiki");
    const auto q = wiki_.searches().at(0);
    // The request carries only the search words, with spaces as "+", and fulltext=1; the row limit
    // is applied to the results locally.
    EXPECT_EQ(q.query, "search=Quebec+parish+registers&fulltext=1");
}

TEST_F(WebResearchFakes, PageFetch) {
    web_.page("/history",
              "<html><head><title>History of Wood County</title><script>var x = 1;</script></head>"
              "<body><h1>Early settlers</h1><p>The Pratt family came in 1812.</p></body></html>");
    web_.page("/robot", FakeWeb::robot_check_html());
    web_.page("/parked", FakeWeb::parked_domain_html());
    web_.page("/missing", "<title>Not here</title>", 404);
    web_.page("/error-title", "<title>Error 500</title><p>Something broke</p>");
    web_.page("/untitled", "<p>Just text</p>");

    // The snippet is the title followed by each block of text on its own line; the script body is
    // left out, and web pages carry no date.
    const auto f = web_research::fetch_page_snippet(web_.url("/history"), options_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->source, "web");
    EXPECT_EQ(f->title, "History of Wood County");
    EXPECT_EQ(f->snippet, "History of Wood County\nEarly settlers\nThe Pratt family came in 1812.");
    EXPECT_EQ(f->date, "");
    // A page with no title is titled with its own URL.
    EXPECT_EQ(web_research::fetch_page_snippet(web_.url("/untitled"), options_)->title,
              web_.url("/untitled"));
    // A robot check, a parked domain, a 404 status and a 200 page titled "Error 500" each give no
    // finding.
    for (const char* junk : {"/robot", "/parked", "/missing", "/error-title"}) {
        EXPECT_FALSE(web_research::fetch_page_snippet(web_.url(junk), options_)) << junk;
    }

    // A site that always answers robots with a check is never asked.
    auto o = options_;
    // This host is on the allow-list and resolves to the loopback address where the fake listens,
    // yet the request count stays unchanged: the fetch is refused before any connection is made.
    o.policy.allow_hosts.push_back("www.familysearch.org");
    o.policy.resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    const std::size_t before = web_.server().request_count();
    EXPECT_FALSE(web_research::fetch_page_snippet(
        "http://www.familysearch.org:" + std::to_string(web_.server().port()) + "/history", o));
    EXPECT_EQ(web_.server().request_count(), before);
}

TEST_F(WebResearchFakes, BudgetStopsSlowSources) {
    testsupport::NewspaperPage page;
    page.id = "/lccn/sn1/1900-01-01/ed-1/seq-1/";
    page.ocr_eng = "Pratt";
    chronam_.set_pages({page});
    // The page answers after 900 ms, three times the 300 ms budget.
    web_.page("/slow", "<title>Good but late</title><p>Worth quoting</p>", 200, 900ms);
    options_.budget = 300ms;
    // The source name is matched after trimming and ignoring case, and specs with an unknown or
    // missing source give nothing.
    const std::vector<Json> specs = {
        {{"source", "web"}, {"url", web_.url("/slow")}},
        {{"source", " Chronicling_America "}, {"keywords", "Pratt"}},
        {{"source", "somewhere_else"}, {"query", "x"}},
        {{"query", "no source"}},
    };
    // Only the newspaper result comes back within the budget; the slow page was requested, but its
    // answer is dropped.
    const auto found = web_research::run_web_searches(specs, options_);
    ASSERT_EQ(found.size(), 1u);
    // The reported source is the canonical lowercase name, not the spelling used in the plan.
    EXPECT_EQ(found[0].source, "chronicling_america");
    EXPECT_EQ(web_.server().requests_to("/slow").size(), 1u);  // it was asked, its answer came too late
}

TEST_F(WebResearchFakes, PlannedResearchEndToEnd) {
    // The environment points the model client at the fake and gives it the fake's key, and the
    // keys file names a path that does not exist.
    testsupport::ScopedEnv env;
    testsupport::FakeAnthropic claude;
    env.set("QUILLON_ANTHROPIC_BASE_URL", claude.base_url());
    env.set("ANTHROPIC_API_KEY", claude.api_key());
    env.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-web-test-keys.txt");

    testsupport::NewspaperPage page;
    page.id = "/lccn/sn83009569/1862-03-15/ed-1/seq-2/";
    page.ocr_eng = "Hezekiah Pratt to Miss Ann Lee.";
    chronam_.set_pages({page});
    wiki_.set_results({{"/en/wiki/Ohio_Vital_Records", "Ohio Vital Records", "Births from 1867"},
                       {"/en/wiki/Gone", "Page not found", "whatever"}});
    web_.page("/county", "<title>Wood County history</title><p>Settlers</p>");
    // Six specs, of which only the first four run under MAX_SPECS. The two identical /county specs
    // both run, so repeated URLs are not merged before fetching.
    const nlohmann::json plan = {
        {{"source", "chronicling_america"}, {"keywords", "Hezekiah Pratt"}, {"state", "Maryland"}},
        {{"source", "familysearch_wiki"}, {"query", "Ohio vital records"}},
        {{"source", "web"}, {"url", web_.url("/county")}},
        {{"source", "web"}, {"url", web_.url("/county")}},
        {{"source", "web"}, {"url", web_.url("/fifth")}},
        {{"source", "web"}, {"url", web_.url("/sixth")}},
    };
    claude.reply(testsupport::AnthropicReply::answer("```json\n" + plan.dump() + "\n```"));

    const std::string review = std::string(13000, 'r') + "TAIL";
    const auto findings = web_research::run_web_research(
        "Who were Hezekiah's parents?", review, "claude-sonnet-4-5", web_research::MAX_SPECS, options_);
    ASSERT_EQ(claude.message_count(), 1u);
    const auto body = claude.message_bodies()[0];
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 3500);
    const std::string prompt = body.dump();
    // body.dump() escapes the newline, so the search is for a literal backslash-n after "User
    // Goal:".
    EXPECT_NE(prompt.find("User Goal:\\nWho were Hezekiah's parents?"), std::string::npos);
    EXPECT_EQ(prompt.find("rTAIL"), std::string::npos);  // the review is cut at 12000 characters

    // Four specs ran: the fifth and sixth were never fetched; the wiki's error page was dropped.
    EXPECT_EQ(web_.server().requests_to("/county").size(), 2u);
    EXPECT_EQ(web_.server().requests_to("/fifth").size(), 0u);
    // The 4 findings are one newspaper page, one wiki page (the "Page not found" result is
    // dropped) and /county twice.
    ASSERT_EQ(findings.size(), 4u);
    std::size_t newspapers = 0;
    for (const auto& f : findings) {
        // Each finding is an object with seven fields.
        EXPECT_EQ(f.size(), 7u);
        EXPECT_NE(f["title"], "Page not found");
        if (f["source"] == "chronicling_america") {
            ++newspapers;
            EXPECT_EQ(f["date"], "1862-03-15");
            EXPECT_EQ(f["place"], "Baltimore, Maryland");
            EXPECT_EQ(f["extra"]["lccn"], "sn83009569");
        }
    }
    EXPECT_EQ(newspapers, 1u);

    // A 400 error from the model yields an empty list of findings rather than an exception.
    claude.reply(testsupport::AnthropicReply::failure(400, "invalid_request_error", "bad"));
    EXPECT_TRUE(web_research::run_web_research("q", "r", "claude-sonnet-4-5", 4, options_).empty());
}

}  // namespace
