// Model-written HTML made safe for a page opened without the browser interface around it.
#include <gtest/gtest.h>

#include <string>

#include "core/html_sanitize.h"

namespace {

using core::html::sanitize;

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

TEST(HtmlSanitize, RemovesWhatCouldRunNavigateRebaseOrPost) {
    struct Case {
        const char* html;
        const char* gone;  // must not survive
        const char* kept;  // must survive ("" for nothing)
    };
    const Case cases[] = {
        {R"(<meta http-equiv="refresh" content="0; url=https://evil.example/"><p>Plan</p>)", "refresh", "<p>Plan</p>"},
        {R"(<base href="https://evil.example/"><a href="/kew">Kew</a>)", "<base", R"(<a href="/kew")"},
        {R"(<form action="https://evil.example/"><input name="q"><button>Send</button></form>)", "<form", "Send"},
        {R"(<form><p formaction="https://evil.example/">x</p></form>)", "formaction", "<p>x</p>"},
        {"<p>a<script>alert(1)</script>b</p>", "alert", "<p>ab</p>"},
        {"<style>body{display:none}</style><p>x</p>", "display", "<p>x</p>"},
        {R"(<p onclick="alert(1)" onmouseover="x()">x</p>)", "on", "<p>x</p>"},
        {R"(<a href="javascript:alert(1)">x</a>)", "javascript", "<a>x</a>"},
        {R"(<a href=" java&#x09;script:alert(1)">x</a>)", "script", "<a>x</a>"},
        {R"(<a href="data:text/html,<script>alert(1)</script>">x</a>)", "data:", "<a>x</a>"},
        {R"(<iframe src="https://evil.example/"></iframe><p>x</p>)", "iframe", "<p>x</p>"},
        {R"(<object data="x.swf"><embed src="x.swf">fallback</object>)", "swf", "fallback"},
        {R"(<svg><a href="javascript:x()"><text>t</text></a></svg><p>x</p>)", "svg", "<p>x</p>"},
        {R"(<p style="position:fixed" class="note">x</p>)", "position", R"(<p class="note">x</p>)"},
        {R"(<img src="https://tracker.example/p.gif" srcset="a.png 2x">)", "srcset", R"(<img src="https://tracker.example/p.gif">)"},
        {"<!-- <script>alert(1)</script> --><p>x</p>", "alert", "<p>x</p>"},
        {"<noscript><p>hidden</p></noscript><template><p>t</p></template>ok", "hidden", "ok"},
        {"<title>T</title><p>x &lt;b&gt; &amp; y</p>", "<title", "<p>x &lt;b&gt; &amp; y</p>"},
        {"<custom-tag>kept text</custom-tag>", "custom-tag", "kept text"},
    };
    for (const auto& c : cases) {
        const std::string out = sanitize(c.html);
        EXPECT_FALSE(has(out, c.gone)) << c.html << "\n→ " << out;
        EXPECT_TRUE(has(out, c.kept)) << c.html << "\n→ " << out;
    }
}

// Task cards, their position markers, verification badges and ordinary links pass unchanged in
// meaning, so the sanitized report still reads as the same cards.
TEST(HtmlSanitize, KeepsCardsMarkersBadgesAndSafeLinks) {
    const std::string html =
        R"(<h3>HYP-001: The baptism</h3><section class="rounded-xl border p-5" data-research-task-position="0">)"
        R"(<h4>Goal</h4><p>Find the entry.</p><h4>Repository</h4><p><a href="https://archive.example/reg?a=1&amp;b=2" )"
        R"(target="_self" rel="opener">Registers</a> <a href="mailto:x@example.org">mail</a> <a href="/relative">rel</a></p>)"
        R"(<span data-verify-warning="shelfmark" title="verify">MG 1 Vol. 165</span>)"
        R"(<table><tr><td colspan="2" aria-label="cell">c</td></tr></table></section>)";
    const std::string out = sanitize(html);
    for (const char* kept : {R"(<section class="rounded-xl border p-5" data-research-task-position="0">)",
                             R"(<a href="https://archive.example/reg?a=1&amp;b=2" target="_blank" rel="noopener noreferrer nofollow">)",
                             R"(<a href="mailto:x@example.org" target="_blank")",
                             R"(<a href="/relative" target="_blank")",
                             R"(<span data-verify-warning="shelfmark" title="verify" tabindex="0">)",
                             R"(<td colspan="2" aria-label="cell">c</td>)", "<h3>HYP-001: The baptism</h3>"}) {
        EXPECT_TRUE(has(out, kept)) << kept << "\n→ " << out;
    }
    EXPECT_FALSE(has(out, "opener\"")) << out;
    EXPECT_FALSE(has(out, "_self")) << out;
    EXPECT_EQ(sanitize(out), out) << "sanitizing twice changes nothing";
}

TEST(HtmlSanitize, InputBeyondTheParserLimitsComesBackAsText) {
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "<div>";
    deep += "<script>x</script>";
    const std::string out = sanitize(deep);
    EXPECT_TRUE(out.starts_with("<pre>&lt;div&gt;")) << out.substr(0, 40);
    EXPECT_FALSE(has(out, "<script")) << "no markup survives";
}

}  // namespace
