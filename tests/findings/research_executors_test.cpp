// The tree search and the page fetch of research tasks (the page fetch against the fake web, with
// open-repository host names resolved to it).
#include "findings/research_executors.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "support/fake_web.h"

namespace {

using namespace std::chrono_literals;
using core::Json;
using namespace research_executors;

// Each case gives the task text and what extraction must find. An explicit range such as 1840–1850
// is kept as written. A lone year is widened by five each way: 1862 gives 1857–1867, and 1801 or
// 1820 gives 1796–1825. In "1850 - 1855 then 1900" the later year is ignored. The lower-case
// repeat "o'brien" is dropped. "Census" and "March" are not taken as surnames. Two-letter words
// and the years 1599, 2031 and 12345 yield no terms.
TEST(ResearchExecutors, SearchTermsFromTaskText) {
    struct Case {
        std::string text;
        std::vector<std::string> surnames;
        std::optional<int> year_min, year_max;
        std::vector<std::string> places;
    };
    const Case cases[] = {
        {"Cross-reference the Doyle siblings already in the tree born 1840–1850 in Cork",
         {"Doyle"},
         1840,
         1850,
         {"Cork"}},
        {"Look for anyone baptised in 1862", {}, 1857, 1867, {}},
        {"Compare O'Brien and Smith-Jones and o'brien, born 1801 or 1820 near Saint-Jean-sur-Richelieu.",
         {"O'Brien", "Smith-Jones"},
         1796,
         1825,
         {"Saint-Jean-sur-Richelieu"}},
        {"Check Reilly 1850 - 1855 then 1900, from County Cork, at Dublin; in Old Kilpatrick Parish Church "
         "Hall",
         {"Reilly", "Hall"},
         1850,
         1855,
         {"County Cork", "Dublin", "Old Kilpatrick Parish Church"}},
        {"Review the Census of March", {}, std::nullopt, std::nullopt, {}},
        {"Find Ab and Ng 1599 2031 12345", {}, std::nullopt, std::nullopt, {}},
    };
    // Each field is compared on its own, with the task text streamed into the failure message so a
    // failing case can be told apart from the others.
    for (const auto& c : cases) {
        const SearchTerms t = extract_search_terms(c.text);
        EXPECT_EQ(t.surnames, c.surnames) << c.text;
        EXPECT_EQ(t.year_min, c.year_min) << c.text;
        EXPECT_EQ(t.year_max, c.year_max) << c.text;
        EXPECT_EQ(t.places, c.places) << c.text;
    }
}

// The corpus is split into blocks at blank lines. Each block is scored against the task's terms,
// and only blocks that score are returned, highest first.
TEST(ResearchExecutors, TreeSearchScoresBlocks) {
    // Three blocks. The second separator holds only spaces and a CR, and it still splits. The
    // Walsh block from 1790 matches no term.
    const std::string family =
        "0 @I1@ INDI\n1 NAME Mary /Doyle/\n1 BIRT\n2 DATE 1845\n2 PLAC Cork, Ireland\n"
        "\n  \r\n"
        "0 @I2@ INDI\n1 NAME John /Walsh/\n1 BIRT\n2 DATE 1790\n"
        "\n"
        "0 @I3@ INDI\n1 NAME Peter /DOYLE/\n2 PLAC Boston\n";
    const Json task = {
        {"task_text", "Cross-reference the Doyle siblings already in the tree born 1840–1850 in Cork"},
        {"task_kind", "gedcom_internal_search"}};
    // The corpus comes in the second argument under "family_data", not in the task itself.
    const Json ev = execute_gedcom_internal_search(task, {{"family_data", family}});
    EXPECT_EQ(ev["outcome"], "done");
    EXPECT_EQ(ev["executor"], "gedcom_internal_search");
    ASSERT_EQ(ev["matches"].size(), 2u);
    // I1 matches the surname, a year inside 1840–1850 and the place Cork, for 7. I3 matches only
    // the upper-case "DOYLE", for 3, so surname matching ignores case.
    EXPECT_EQ(ev["matches"][0]["score"], 7);
    // The excerpt is the block with its trailing newline and separator whitespace removed.
    EXPECT_EQ(ev["matches"][0]["excerpt"],
              "0 @I1@ INDI\n1 NAME Mary /Doyle/\n1 BIRT\n2 DATE 1845\n2 PLAC Cork, Ireland");
    EXPECT_EQ(ev["matches"][1]["score"], 3);
    // The summary's term list names only the surnames, although Cork also counted toward the
    // score.
    EXPECT_EQ(ev["summary"], "Found 2 candidate block(s) in the user's GEDCOM (top score 7, terms: Doyle).");
    EXPECT_EQ(ev["search_terms"]["year_min"], 1840);

    // The window is widened by one year when scoring: 1856 counts for a window 1857-1867.
    const Json year_only = execute_gedcom_internal_search({{"task_text", "Anyone baptised in 1862?"}},
                                                          {{"family_data", "x\n2 DATE 1856\n\ny 1850"}});
    // The window 1857–1867 becomes 1856–1868 when scoring, so "1856" matches and the block with
    // 1850 does not.
    ASSERT_EQ(year_only["matches"].size(), 1u);
    EXPECT_EQ(year_only["matches"][0]["excerpt"], "x\n2 DATE 1856");

    // A search that ran and found nothing is a finding; one that could not run carries an error,
    // so the follow-up pass never reads its text as evidence.
    struct DeadEnd {
        std::string task_text, family, summary;
        bool searched;
    };
    // Rows with searched false never ran: the corpus was whitespace-only, or the task had no
    // terms. Those rows must carry "error". Searches that ran list their surnames or places in a
    // bracketed, quoted list, or print "n/a" when only years were found.
    const DeadEnd dead[] = {
        {"Find Doyle", " \n\t", "No family_data corpus available for this run.", false},
        {"Find Doyle and Reilly", "0 @I1@ INDI\n1 NAME Ann /Walsh/",
         "No matching individuals found in the user's GEDCOM for terms: ['Doyle', 'Reilly'].", true},
        {"born in Quebec", "nothing here",
         "No matching individuals found in the user's GEDCOM for terms: ['Quebec'].", true},
        {"born 1850", "nothing here", "No matching individuals found in the user's GEDCOM for terms: n/a.",
         true},
        {"check it", "a", "No surnames, places or years in this task to search the user's GEDCOM for.",
         false},
    };
    for (const auto& d : dead) {
        const Json e =
            execute_gedcom_internal_search({{"task_text", d.task_text}}, {{"family_data", d.family}});
        EXPECT_EQ(e["outcome"], "dead_end") << d.task_text;
        EXPECT_EQ(e["summary"], d.summary) << d.task_text;
        EXPECT_TRUE(e["matches"].empty());
        // Having an error key has to match exactly the cases that could not search.
        EXPECT_EQ(e.contains("error"), !d.searched) << d.task_text;
    }
}

TEST(ResearchExecutors, ExcerptsAndSnippetsCutAtCodePoints) {
    // The limit counts code points, ellipsis included: "abcdef" is exactly 6 and stays whole.
    EXPECT_EQ(cut_with_ellipsis("abcdef", 6), "abcdef");
    // Seven code points cut to three leaves "ab " plus a space. The trailing spaces are dropped
    // before "..." is added, giving "ab...".
    EXPECT_EQ(cut_with_ellipsis("ab  ééé", 6), "ab...");
    // Eight two-byte code points become three é plus "...", six code points, and no é is split
    // between its bytes.
    EXPECT_EQ(cut_with_ellipsis("éééééééé", 6), "ééé...");
    // The block has 1306 code points, so the excerpt is cut to 1200, counting the ellipsis.
    std::string long_block = "Doyle ";
    for (int i = 0; i < 1300; ++i) long_block += "é";
    const Json ev =
        execute_gedcom_internal_search({{"task_text", "Find Doyle"}}, {{"family_data", long_block}});
    const std::string excerpt = ev["matches"][0]["excerpt"];
    EXPECT_EQ(core::utf8::length(excerpt), 1200u);
    EXPECT_TRUE(excerpt.ends_with("é..."));
}

// The executors read global settings. SetUp installs a fetch policy for every WebFetch test, and
// TearDown puts back the defaults so later tests start clean.
class WebFetch : public ::testing::Test {
  protected:
    testsupport::FakeWeb web_;
    void SetUp() override {
        ExecutorSettings s;
        s.fetch_policy.allow_hosts = {"archive.org", "loc.gov"};
        // The two allowed hosts resolve to loopback, where the fake web listens. A third host
        // resolves to a private 10.x address, and every other name resolves to nothing.
        s.fetch_policy.resolver = [](const std::string& host) {
            if (host == "archive.org" || host == "loc.gov") return std::vector<std::string>{"127.0.0.1"};
            if (host == "findagrave.com") return std::vector<std::string>{"10.0.0.7"};
            return std::vector<std::string>{};
        };
        // The short deadline lets the /slow page, delayed 1500 ms, fail as a network error.
        s.fetch_timeout = 400ms;
        configure_executors(s);
    }
    void TearDown() override { configure_executors({}); }
    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(web_.server().port()) + path;
    }
    Json fetch(const std::string& u) {
        return execute_web_fetch({{"url", u}, {"task_kind", "web_fetch"}}, {});
    }
};

// The fetch follows /old to /register. The snippet is the title, then the body text with the
// script dropped and &amp; decoded.
TEST_F(WebFetch, PageTextBecomesEvidence) {
    web_.page("/register",
              "<html><head><title>St Finbarr baptisms</title></head><body><p>Mary Doyle, "
              "baptised 3 May 1845 &amp; sponsors</p><script>var x = '<p>no</p>';</script></body></html>");
    web_.redirect("/old", "/register");
    const std::string u = url("archive.org", "/old");
    const Json ev = fetch(u);
    EXPECT_EQ(ev["outcome"], "done");
    EXPECT_EQ(ev["http_status"], 200);
    EXPECT_EQ(ev["final_url"], url("archive.org", "/register"));
    EXPECT_EQ(ev["page_title"], "St Finbarr baptisms");
    EXPECT_EQ(ev["snippet"], "St Finbarr baptisms\nMary Doyle, baptised 3 May 1845 & sponsors");
    // snippet_chars counts code points of the snippet, not bytes.
    EXPECT_EQ(ev["snippet_chars"], core::utf8::length(ev["snippet"].get<std::string>()));
    EXPECT_EQ(ev["interstitial_detected"], false);
    EXPECT_EQ(ev["summary"],
              "Fetched " + url("archive.org", "/register") + " · HTTP 200 · Page title: St Finbarr baptisms");
    // One request to /register shows the redirect was followed once and the client sent the
    // expected headers.
    const auto req = web_.server().requests_to("/register");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].header("User-Agent"), std::string(WEB_FETCH_USER_AGENT));
    EXPECT_EQ(req[0].header("Accept-Language"), "en, fr;q=0.7");
}

TEST_F(WebFetch, FailuresEndAsDeadEnds) {
    web_.page("/missing", "<p>gone</p>", 404);
    web_.page("/slow", "<p>late</p>", 200, 1500ms);
    web_.page("/gate", "<p>Please enable JavaScript to view this page.</p>");
    web_.server().on("GET", "/scan.pdf",
                     testsupport::FakeResponse::text(200, "%PDF-1.4 binary", "application/pdf"));
    web_.redirect("/away", "http://127.0.0.1:" + std::to_string(web_.server().port()) + "/missing");
    struct Case {
        std::string url, summary_start, error_part;
    };
    const Case cases[] = {
        {url("archive.org", "/missing"), "HTTP 404 from " + url("archive.org", "/missing"),
         "HTTPError 404: Not Found"},
        {url("archive.org", "/slow"), "Network error fetching " + url("archive.org", "/slow") + ": ", ""},
        {url("archive.org", "/gate"),
         "Site returned an interstitial / gating page rather than the requested content (matched phrase: "
         "'please "
         "enable javascript'). Open",
         ""},
        {url("archive.org", "/scan.pdf"),
         "The answer from " + url("archive.org", "/scan.pdf") + " is not a web page", "application/pdf"},
        // A redirect to a host off the open list is refused at that hop.
        {url("loc.gov", "/away"), "Refused to fetch " + url("loc.gov", "/away"), "auto-fetch allowlist"},
        // An open host whose address is private.
        {"http://findagrave.com/memorial/1", "Refused to fetch http://findagrave.com/memorial/1",
         "address not allowed"},
        {"https://www.ancestry.com/search",
         "Host on URL 'https://www.ancestry.com/search' is not on the auto-fetch allowlist.", ""},
        {"http://user@archive.org.evil.example/x", "Host on URL", ""},
        // The host is the one the HTTP client would connect to, never the user-info before "@".
        {"http://archive.org@evil.example/x",
         "Host on URL 'http://archive.org@evil.example/x' is not on the auto-fetch allowlist.", ""},
        {"ftp://archive.org/x", "Host on URL 'ftp://archive.org/x' is not on the auto-fetch allowlist.", ""},
        {"  ", "No URL on this task — cannot fetch.", ""},
    };
    // An empty error_part is found in any string, so rows without one check only the summary and
    // that some error exists.
    for (const auto& c : cases) {
        const Json ev = fetch(c.url);
        EXPECT_EQ(ev["outcome"], "dead_end") << c.url;
        EXPECT_TRUE(ev["summary"].get<std::string>().starts_with(c.summary_start))
            << c.url << ": " << ev["summary"];
        EXPECT_NE(ev.value("error", std::string()).find(c.error_part), std::string::npos)
            << c.url << ": " << ev;
        // Nothing was read about the ancestor: the follow-up pass must not take this as evidence.
        EXPECT_FALSE(ev.value("error", std::string()).empty()) << c.url << ": " << ev;
    }
    // The gate page is fetched again just to read the flag, which the loop does not check.
    EXPECT_EQ(fetch(url("archive.org", "/gate"))["interstitial_detected"], true);
    // Neither the refused hop nor the refused hosts reached the server.
    EXPECT_EQ(web_.server().requests_to("/missing").size(), 1u);
    // None of the refused URLs with path /x reached the server, whatever their user-info or
    // scheme.
    EXPECT_EQ(web_.server().requests_to("/x").size(), 0u);
}

TEST_F(WebFetch, LongPagesAreCutAtTheByteCapThenTheSnippet) {
    // Over 2 MB of text inside one paragraph. The page is cut at a byte cap before text
    // extraction, then the snippet is cut to 6000 code points with "..." at the end.
    std::string body = "<p>Census of 1851</p><p>";
    body += std::string(2000000, 'a');
    body += "</p>";
    web_.page("/big", body);
    // A 2 MB answer needs more than the short deadline of the failure cases on a busy machine.
    ExecutorSettings s = executor_settings();
    s.fetch_timeout = 10000ms;
    configure_executors(s);
    const Json ev = fetch(url("archive.org", "/big"));
    EXPECT_EQ(ev["outcome"], "done");
    EXPECT_EQ(ev["snippet_chars"], 6000);
    EXPECT_TRUE(ev["snippet"].get<std::string>().ends_with("aaa..."));
}

}  // namespace
