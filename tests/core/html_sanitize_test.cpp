// Model-written HTML made safe for a page opened without the browser interface around it.
#include <gtest/gtest.h>

#include <string>

#include "core/html_sanitize.h"

namespace {

using core::html::sanitize;

// Plain substring search, used both for text that must be gone and for text that must remain.
bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

TEST(HtmlSanitize, RemovesWhatCouldRunNavigateRebaseOrPost) {
    struct Case {
        const char* html;
        const char* gone;  // must not survive
        const char* kept;  // must survive ("" for nothing)
    };
    // gone is matched anywhere in the output, so each needle is text that could only appear if the
    // forbidden construct survived. For onclick the needle is just "on", and the short expected
    // output holds no such letters. The entity row requires &lt;b&gt; to stay escaped, so text is
    // never decoded back into markup.
    const Case cases[] = {
        {R"h(<meta http-equiv="refresh" content="0; url=https://evil.example/"><p>Plan</p>)h", "refresh",
         "<p>Plan</p>"},
        {R"h(<base href="https://evil.example/"><a href="/kew">Kew</a>)h", "<base", R"h(<a href="/kew")h"},
        {R"h(<form action="https://evil.example/"><input name="q"><button>Send</button></form>)h", "<form",
         "Send"},
        {R"h(<form><p formaction="https://evil.example/">x</p></form>)h", "formaction", "<p>x</p>"},
        {"<p>a<script>alert(1)</script>b</p>", "alert", "<p>ab</p>"},
        {"<style>body{display:none}</style><p>x</p>", "display", "<p>x</p>"},
        {R"h(<p onclick="alert(1)" onmouseover="x()">x</p>)h", "on", "<p>x</p>"},
        {R"h(<a href="javascript:alert(1)">x</a>)h", "javascript", "<a>x</a>"},
        {R"h(<a href=" java&#x09;script:alert(1)">x</a>)h", "script", "<a>x</a>"},
        {R"h(<a href="data:text/html,<script>alert(1)</script>">x</a>)h", "data:", "<a>x</a>"},
        {R"h(<iframe src="https://evil.example/"></iframe><p>x</p>)h", "iframe", "<p>x</p>"},
        {R"h(<object data="x.swf"><embed src="x.swf">fallback</object>)h", "swf", "fallback"},
        {R"h(<svg><a href="javascript:x()"><text>t</text></a></svg><p>x</p>)h", "svg", "<p>x</p>"},
        {R"h(<p style="position:fixed" class="note">x</p>)h", "position", R"h(<p class="note">x</p>)h"},
        {R"h(<img src="https://tracker.example/p.gif" srcset="a.png 2x">)h", "srcset",
         R"h(<img src="https://tracker.example/p.gif">)h"},
        {"<!-- <script>alert(1)</script> --><p>x</p>", "alert", "<p>x</p>"},
        {"<div><noscript><p>hidden</p></noscript><template><p>t</p></template>ok</div>", "hidden", "ok"},
        {"<title>T</title><p>x &lt;b&gt; &amp; y</p>", "<title", "<p>x &lt;b&gt; &amp; y</p>"},
        {"<custom-tag>kept text</custom-tag>", "custom-tag", "kept text"},
    };
    for (const auto& c : cases) {
        const std::string out = sanitize(c.html);
        // Input and output are printed together so a failure shows which row broke and what the
        // sanitizer produced.
        EXPECT_FALSE(has(out, c.gone)) << c.html << "\n→ " << out;
        EXPECT_TRUE(has(out, c.kept)) << c.html << "\n→ " << out;
    }
}

// Task cards, their position markers, verification badges and ordinary links pass unchanged in
// meaning, so the sanitized report still reads as the same cards.
TEST(HtmlSanitize, KeepsCardsMarkersBadgesAndSafeLinks) {
    const std::string html =
        R"h(<h3>HYP-001: The baptism</h3><section class="rounded-xl border p-5" data-research-task-position="0">)h"
        R"h(<h4>Goal</h4><p>Find the entry.</p><h4>Repository</h4><p><a href="https://archive.example/reg?a=1&amp;b=2" )h"
        R"h(target="_self" rel="opener">Registers</a> <a href="mailto:x@example.org">mail</a> <a href="/relative">rel</a></p>)h"
        R"h(<span data-verify-warning="shelfmark" title="verify">MG 1 Vol. 165</span>)h"
        R"h(<table><tr><td colspan="2" aria-label="cell">c</td></tr></table></section>)h";
    const std::string out = sanitize(html);
    // Links are rewritten rather than kept verbatim. target becomes _blank and rel becomes
    // noopener noreferrer nofollow even though the input said _self and opener. A span carrying
    // data-verify-warning gains tabindex="0".
    for (
        const char* kept :
        {R"h(<section class="rounded-xl border p-5" data-research-task-position="0">)h",
         R"h(<a href="https://archive.example/reg?a=1&amp;b=2" target="_blank" rel="noopener noreferrer nofollow">)h",
         R"h(<a href="mailto:x@example.org" target="_blank")h", R"h(<a href="/relative" target="_blank")h",
         R"h(<span data-verify-warning="shelfmark" title="verify" tabindex="0">)h",
         R"h(<td colspan="2" aria-label="cell">c</td>)h", "<h3>HYP-001: The baptism</h3>"}) {
        EXPECT_TRUE(has(out, kept)) << kept << "\n→ " << out;
    }
    // opener" could only appear if the caller's own rel value survived, because the rewritten rel
    // ends in nofollow.
    EXPECT_FALSE(has(out, "opener\"")) << out;
    EXPECT_FALSE(has(out, "_self")) << out;
    // Running the sanitizer on its own output must change nothing, so stored reports can be passed
    // through it again.
    EXPECT_EQ(sanitize(out), out) << "sanitizing twice changes nothing";
}

// 2000 nested divs go past what the parser accepts. Instead of failing, sanitize must return the
// whole input escaped inside a pre block, so the script tag survives only as text.
TEST(HtmlSanitize, InputBeyondTheParserLimitsComesBackAsText) {
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "<div>";
    deep += "<script>x</script>";
    const std::string out = sanitize(deep);
    EXPECT_TRUE(out.starts_with("<pre>&lt;div&gt;")) << out.substr(0, 40);
    EXPECT_FALSE(has(out, "<script")) << "no markup survives";
}

}  // namespace
