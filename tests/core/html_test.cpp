/*
 * Tests core::html::Document, which parses HTML into a flat array of nodes where each subtree is a
 * contiguous index range and each node keeps byte ranges into the unchanged source. The helpers
 * find elements by tag and slice ranges back out of the source. expect_same_document compares a
 * parse with long-text shortening against one with it turned off, node by node and at sampled
 * offsets. Further tests pin offsets for written and implied tags, the lexical context of an
 * offset, plain-text flattening and entity decoding. They also cover the depth, size and
 * binary-input limits that Document::parse enforces.
 */
#include "core/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/fs.h"
#include "support/bytes.h"
#include "support/testdata.h"

namespace {

using namespace core::html;

// The first element with this tag, or NO_NODE.
NodeId find(const Document& doc, std::string_view tag, std::size_t skip = 0) {
    // skip counts down only on matching elements, because && short-circuits. The post-decrement
    // tests the old value, so skip = 1 returns the second match: the first match sees 1 and the
    // second sees 0.
    for (NodeId i = 0; i < doc.size(); ++i) {
        if (doc.node(i).is_element(tag) && skip-- == 0) return i;
    }
    return NO_NODE;
}

std::string_view slice(const Document& doc, Range r) {
    // Range offsets are byte positions in the original source; an empty range gives an empty view.
    return doc.source().substr(r.begin, r.size());
}

// Long runs of plain text are shortened before gumbo reads them and put back afterwards; the
// document must be exactly the one the full text gives, wherever the run stands.
void expect_same_document(const std::string& src) {
    SCOPED_TRACE(src.size() > 300 ? src.substr(0, 300) + "..." : src);
    Document fast = Document::parse(src);
    // ParseOptions{false} turns the shortening off and gives the reference parse. Limits{} keeps
    // the default limits, so only the option differs between the two documents.
    Document full = Document::parse(src, Limits{}, ParseOptions{false});
    // ASSERT stops here because, with different counts, the index-by-index loop would compare
    // unrelated nodes.
    ASSERT_EQ(fast.size(), full.size());
    for (NodeId i = 0; i < fast.size(); ++i) {
        const Node& a = fast.node(i);
        const Node& b = full.node(i);
        SCOPED_TRACE("node " + std::to_string(i) + " <" + b.tag + ">");
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.tag, b.tag);
        EXPECT_EQ(a.parent, b.parent);
        EXPECT_EQ(a.subtree_end, b.subtree_end);
        EXPECT_EQ(a.depth, b.depth);
        for (auto [ra, rb] : {std::pair{a.start_tag, b.start_tag}, std::pair{a.end_tag, b.end_tag},
                              std::pair{a.content, b.content}}) {
            EXPECT_EQ(ra.begin, rb.begin);
            EXPECT_EQ(ra.end, rb.end);
        }
        EXPECT_EQ(a.text, b.text);
        ASSERT_EQ(a.attributes.size(), b.attributes.size());
        for (std::size_t k = 0; k < a.attributes.size(); ++k) {
            EXPECT_EQ(a.attributes[k].name, b.attributes[k].name);
            EXPECT_EQ(a.attributes[k].value, b.attributes[k].value);
            EXPECT_EQ(a.attributes[k].source.begin, b.attributes[k].source.begin);
            EXPECT_EQ(a.attributes[k].value_source.end, b.attributes[k].value_source.end);
        }
    }
    EXPECT_EQ(fast.plain_text(Document::root()), full.plain_text(Document::root()));
    // context_at is compared at every seventh byte, which lands many times inside each long run
    // and its surroundings without checking every offset.
    for (std::size_t off = 0; off < src.size(); off += 7) {
        EXPECT_EQ(fast.context_at(off), full.context_at(off)) << "offset " << off;
    }
}

TEST(Html, LongPlainTextGivesTheSameDocumentInEveryContext) {
    const std::string run = "the register is indexed by year and page, then by parish name again";
    // Two runs joined by a space give each insertion a long stretch of plain text.
    const std::string r = run + " " + run;
    // Each case puts the long text where the parser treats it differently. The cases cover text
    // before html, head and after body; raw text in script and style; escaped text in title and
    // textarea; the leading newline of pre and listing; and foster parenting in tables. They also
    // cover misnested formatting, select, template, foreign content and CDATA, comments, attribute
    // values, entities and CRLF, invalid UTF-8, frameset, plaintext, and implied end tags of
    // lists.
    const std::vector<std::string> cases = {
        "<p>" + r + "</p>",
        "  \n\t" + r + "<p>" + r,  // text before html, unclosed p at the end
        "<!DOCTYPE html><html><head> " + r + "<title>" + r + "</title></head><body>" + r,
        "<head><noscript>" + r + "</noscript><style>p { color: red } " + r + "</style></head>",
        "<pre>\n" + r + "\n" + r + "</pre><textarea>\n" + r + "</textarea><listing>\n" + r,
        "<script>var s = '" + r + "'; if (a > b) { " + r + " }</script><p>" + r,
        "<script><!-- " + r + " <script> " + r + " </script> " + r + " --></script>" + r,
        "<table>" + r + "<tr><td>" + r + "</td>" + r + "</tr></table>" + r,
        "<table><colgroup> " + r + "<col></colgroup><caption>" + r + "</table>",
        "<b>" + r + "<p>" + r + "</b>" + r + "</p>",  // misnested formatting: adoption agency
        "<select><option>" + r + "<optgroup>" + r + "</select>" + r,
        "<template>" + r + "<td>" + r + "</td></template>" + r,
        "<svg><title>" + r + "</title><![CDATA[" + r + "]]>" + r + "</svg><math>" + r + "</math>",
        "<p>x</p></body></html>" + r + "</html>" + r,
        "<!-- " + r + " > " + r + " -->" + r + "<!--" + r + "-->",
        "<a title=\"a > " + r + "\" href='" + r + "'>" + r + "</a>",
        "<div>" + r + " &amp; " + r + "</div><div>" + r + "\r\n" + r + "</div>",
        "<p>Caf\xC3\xA9 " + r + " \xE2\x82\xAC " + r + "\xFF" + r + "</p>",
        "<frameset> " + r + "<frame></frameset>" + r,
        "<p>" + r + "<plaintext>" + r + "<p>" + r,
        "<body><xmp>" + r + "</xmp><iframe>" + r + "</iframe><noembed>" + r + "</noembed>",
        "<ul><li>" + r + "<li>" + r + "<dl><dt>" + r + "<dd>" + r + "</ul>" + r,
        "<div>" + std::string(5000, 'a') + "</div>" + std::string(200, ' ') + r,
    };
    for (const std::string& c : cases) expect_same_document(c);

    // Our own fixtures, and every one of them with its text stretched into long runs.
    for (const char* name :
         {"tasks/canonical.html", "tasks/bordered_div.html", "tasks/bold_labels.html", "tasks/careless.html",
          "tasks/compact.html", "tasks/task_field.html", "verification/clean_review.html",
          "verification/faulty_review.html", "verification/timeline.html"}) {
        // Each fixture is checked as written and again with a copy of run after every space. This
        // turns its text into long runs wherever a space occurs, inside tags and attribute values
        // included.
        std::string html = core::read_file(testsupport::fixture(name));
        expect_same_document(html);
        std::string stretched;
        for (char c : html) {
            stretched += c;
            if (c == ' ') stretched += run + " ";
        }
        expect_same_document(stretched);
    }
}

TEST(Html, LongPlainTextAmongRandomMarkupGivesTheSameDocument) {
    // Pieces of markup in pseudo-random order, long runs of text between them.
    const std::vector<std::string> pieces = {"<p>",         "</p>",         "<div class=\"card\">",
                                             "</div>",      "<table>",      "<tr>",
                                             "<td>",        "</table>",     "<b>",
                                             "</b>",        "<i>",          "</i>",
                                             "<script>",    "</script>",    "<style>",
                                             "</style>",    "<!-- ",        " -->",
                                             "<li>",        "<ul>",         "</ul>",
                                             "<svg>",       "</svg>",       "<textarea>",
                                             "</textarea>", "<a href=\"x>", "\">",
                                             "&amp;",       "\n",           "<![CDATA[",
                                             "]]>",         "<select>",     "<option>",
                                             "</select>",   "<br>",         "</body>",
                                             "<head>",      "<title>",      "</title>",
                                             "<h4>",        "</h4>",        "<pre>",
                                             "</pre>",      "<--"};
    const std::string run = "plain words of a long paragraph that runs on past the cut length ";
    // Document doc reads 50 bytes starting at doc * 100, so the 40 documents take disjoint slices
    // of the 4000 bytes; the last slice ends at 3949.
    const std::string rnd = testsupport::pseudo_random_bytes(4000, 77);
    for (int doc = 0; doc < 40; ++doc) {
        std::string html;
        for (int k = 0; k < 50; ++k) {
            auto x = static_cast<unsigned char>(rnd[static_cast<std::size_t>(doc * 100 + k)]);
            html += pieces[x % pieces.size()];
            // Odd bytes also add text: run from offset x % 7, then a whole run, so the starting
            // word varies and the text is always longer than one run. For example, x = 13 picks
            // pieces[13], which is "</script>", then adds run.substr(6) + run.
            if (x & 1) html += run.substr(x % 7) + run;
        }
        expect_same_document(html);
    }
}

TEST(Html, ElementOffsetsPointAtTheTagsAsWritten) {
    const std::string src =
        "<!DOCTYPE html>\r\n<P Class='card x'>Caf\xC3\xA9 &amp; <b>bold</b></p>\n"
        "<section data-a=1 hidden>\xE2\x82\xAC<div>inner</DIV></section>";
    Document doc = Document::parse(src);

    NodeId p = find(doc, "p");
    ASSERT_NE(p, NO_NODE);
    // The ranges slice the tags exactly as written, keeping the upper-case P and the single
    // quotes, even though the node matches the lower-case tag p.
    EXPECT_EQ(slice(doc, doc.node(p).start_tag), "<P Class='card x'>");
    EXPECT_EQ(slice(doc, doc.node(p).end_tag), "</p>");
    // inner_html returns the raw source between the tags, so the entity stays encoded.
    EXPECT_EQ(doc.inner_html(p), "Caf\xC3\xA9 &amp; <b>bold</b>");
    EXPECT_TRUE(doc.node(p).has_class("card"));
    // has_class matches whole class tokens, so a prefix such as "car" does not match.
    EXPECT_FALSE(doc.node(p).has_class("car"));
    const Attribute* cls = doc.node(p).attribute("class");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->value, "card x");
    EXPECT_EQ(slice(doc, cls->source), "Class='card x'");
    EXPECT_EQ(slice(doc, cls->value_source), "card x");

    NodeId section = find(doc, "section");
    const Node& s = doc.node(section);
    EXPECT_EQ(slice(doc, s.start_tag), "<section data-a=1 hidden>");
    EXPECT_EQ(slice(doc, s.attribute("data-a")->value_source), "1");
    EXPECT_EQ(slice(doc, s.attribute("hidden")->source), "hidden");
    // A valueless attribute has a source range but an empty value range.
    EXPECT_TRUE(s.attribute("hidden")->value_source.empty());
    EXPECT_EQ(slice(doc, doc.node(find(doc, "div")).end_tag), "</DIV>");

    // Text nodes: decoded text, source as written; a subtree is a contiguous index range.
    NodeId text = p + 1;
    EXPECT_EQ(doc.node(text).type, NodeType::TEXT);
    EXPECT_EQ(doc.node(text).text, "Caf\xC3\xA9 & ");
    EXPECT_EQ(slice(doc, doc.node(text).content), "Caf\xC3\xA9 &amp; ");
    // subtree_end is one past the last node of the subtree. Here that is b's index plus 2: b
    // itself, then its text child.
    EXPECT_EQ(doc.node(p).subtree_end, find(doc, "b") + 2);
}

TEST(Html, ImpliedAndUnclosedElements) {
    const std::string src = "<ul><li>one<li>two</ul><div><span>x</div>";
    Document doc = Document::parse(src);
    NodeId first = find(doc, "li");
    const Node& li = doc.node(first);
    EXPECT_EQ(slice(doc, li.start_tag), "<li>");
    EXPECT_TRUE(li.end_tag.empty());  // closed by the next <li>
    EXPECT_EQ(doc.inner_html(first), "one");
    // A span closed by </div> has no end tag of its own; its content stops at </div>.
    NodeId span = find(doc, "span");
    EXPECT_TRUE(doc.node(span).end_tag.empty());
    EXPECT_EQ(doc.inner_html(span), "x");
    // html, head and body were implied: no start tags of their own.
    EXPECT_TRUE(doc.node(find(doc, "body")).start_tag.empty());
    // A formatting element re-opened by the parser is not a second tag in the source.
    Document misnested = Document::parse("<b>1<p>2</b>3</p>");
    // In <b>1<p>2</b>3</p> the parser opens a second b inside p. The first b keeps its start tag
    // and the second has none, so code that maps nodes back to the source must not expect a tag
    // for every element.
    EXPECT_FALSE(misnested.node(find(misnested, "b")).start_tag.empty());
    ASSERT_NE(find(misnested, "b", 1), NO_NODE);
    EXPECT_TRUE(misnested.node(find(misnested, "b", 1)).start_tag.empty());
}

TEST(Html, SourceContextOfOffsets) {
    const std::string src =
        "<p>text</p><script>var a = '<b>';</script><!-- note --><style>p{}</style>"
        "<textarea>raw</textarea>tail";
    Document doc = Document::parse(src);
    struct Case {
        std::string_view at;
        SourceContext want;
    };
    // The quoted <b> inside the script is RAW_TEXT, not MARKUP. A comment's own delimiters count
    // as COMMENT, while an element's tags count as MARKUP.
    const Case cases[] = {
        {"text", SourceContext::TEXT},     {"<p>", SourceContext::MARKUP},
        {"</p>", SourceContext::MARKUP},   {"var a", SourceContext::RAW_TEXT},
        {"<b>'", SourceContext::RAW_TEXT}, {"note", SourceContext::COMMENT},
        {"<!--", SourceContext::COMMENT},  {"p{}", SourceContext::RAW_TEXT},
        {"raw", SourceContext::RAW_TEXT},  {"</textarea>", SourceContext::MARKUP},
        {"tail", SourceContext::TEXT},
    };
    for (const auto& c : cases) {
        std::size_t off = src.find(c.at);
        ASSERT_NE(off, std::string::npos) << c.at;
        EXPECT_EQ(doc.context_at(off), c.want) << c.at;
    }
    // in_raw_text_or_comment must agree with context_at: true inside the script body, false for
    // the trailing text.
    EXPECT_TRUE(doc.in_raw_text_or_comment(src.find("var")));
    EXPECT_FALSE(doc.in_raw_text_or_comment(src.find("tail")));
}

TEST(Html, PlainTextFlattening) {
    struct Case {
        std::string html;
        std::string text;
    };
    // Whitespace runs collapse to one space, and block boundaries and br become newlines. Cells of
    // a row join with a space and rows with a newline. Script, style, noscript and template text
    // is dropped, and leading and trailing space, nbsp included, is trimmed. The final &copy lacks
    // its semicolon yet is still decoded.
    const Case cases[] = {
        {"<p>One   two\n  three</p><p>Four</p>", "One two three\nFour"},
        {"<div>a<br>b</div><ul><li> x </li><li>y</li></ul>", "a\nb\nx\ny"},
        {"Caf&eacute; &amp; &#233;&#xE9; &lt;tag&gt; &copy", "Caf\xC3\xA9 & \xC3\xA9\xC3\xA9 <tag> \xC2\xA9"},
        {"<p>keep<script>drop()</script><style>.x{}</style><noscript>n</noscript><template>t</template></p>",
         "keep"},
        {"<h4>Goal</h4>Find <b>the</b> will", "Goal\nFind the will"},
        {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"&nbsp;<p>&nbsp; padded &nbsp;</p>", "padded"},
        {"<!-- hidden -->visible", "visible"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_plain_text(c.html), c.text) << c.html;
}

TEST(Html, DecodeEntitiesLeavesTagsAlone) {
    // Only character references are replaced; tags pass through as literal text, a closing
    // textarea included, and a leading newline is kept.
    EXPECT_EQ(decode_entities("a &amp; b <i>c</i> &eacute;&#x41;"),
              "a & b <i>c</i> \xC3\xA9"
              "A");
    EXPECT_EQ(decode_entities("x </textarea> &lt;"), "x </textarea> <");
    EXPECT_EQ(decode_entities("\nlead"), "\nlead");
    EXPECT_EQ(decode_entities("plain"), "plain");
}

TEST(Html, DeepNestingIsRefusedWithAClearError) {
    struct Case {
        std::string unit;
        bool refused;
    };
    // Ordinary sloppy HTML with implied end tags stays well inside the limit.
    const Case cases[] = {
        {"<div>", true},
        {"<div/>", true},
        {"<svg><foreignObject><div/>", true},
        {"<b id=x>", true},
        {"<p>x", false},
        {"<li>x", false},
        {"<tr><td>x", false},
        {"<table><tr><td>x", true},
        {"<table><tr><td><table><tr><td>x<tr><td>y", true},
        {"<svg><path/></svg>", false},
        {"<br>", false},
        {"<option>x", false},
    };
    for (const auto& c : cases) {
        std::string html;
        // Refusal comes before parsing; what parses is kept shorter (the machine is shared).
        for (int i = 0; i < (c.refused ? 100000 : 5000); ++i) html += c.unit;
        if (c.refused) {
            try {
                (void)Document::parse(html);
                ADD_FAILURE() << c.unit << " was not refused";
            } catch (const core::UserFacingError& e) {
                // The message text itself is matched, so rewording the error breaks this test.
                EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_NO_THROW((void)Document::parse(html)) << c.unit;
        }
    }
    // Unclosed formatting tags with distinct attributes are re-opened inside every following
    // paragraph, so they nest ever deeper (and gumbo's work grows with the square of their number).
    std::string reopened, repeated;
    // reopened gives each b a different id, so every new paragraph opens all earlier b elements
    // again. repeated closes each b it opens and reuses identical attributes, so it stays shallow.
    for (int i = 0; i < 5000; ++i) {
        reopened += "<b id=" + std::to_string(i) + "><p>x";
        repeated += "<b class=same><p>x</b>";
    }
    EXPECT_THROW((void)Document::parse(reopened), core::UserFacingError);
    EXPECT_NO_THROW((void)Document::parse(repeated));
    // Rows and cells of one table close each other.
    std::string rows = "<table>";
    // Each tr, td and th closes the open row or cell, so 5000 rows stay only a few levels deep.
    for (int i = 0; i < 5000; ++i) rows += "<tr><td>a<td>b<th>c";
    EXPECT_NO_THROW((void)Document::parse(rows));
    // Just inside the limit still parses, and the tree is that deep.
    std::string deep;
    // The loop writes MAX_HTML_DEPTH - 2 divs, for example 8 for a limit of 10. The check below
    // requires the tree to reach at least that depth.
    for (std::size_t i = 0; i + 2 < MAX_HTML_DEPTH; ++i) deep += "<div>";
    Document doc = Document::parse(deep + "x");
    std::uint32_t max_depth = 0;
    for (const Node& n : doc.nodes()) max_depth = std::max(max_depth, n.depth);
    EXPECT_GE(max_depth, MAX_HTML_DEPTH - 2);
    EXPECT_EQ(doc.plain_text(Document::root()), "x");
}

TEST(Html, SizeCapIsAClearError) {
    std::string big(2000, 'a');
    try {
        (void)Document::parse(big, Limits{1000, MAX_HTML_DEPTH});
        ADD_FAILURE() << "not refused";
    } catch (const core::UserFacingError& e) {
        EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos);
    }
    EXPECT_NO_THROW((void)Document::parse(big, Limits{2000, MAX_HTML_DEPTH}));
}

TEST(Html, BinaryBytesParseWithoutHarm) {
    std::string bin =
        std::string("<p>\xFF\xFE\0ok</p>", 12) + testsupport::pseudo_random_bytes(200000, 12345);
    Document doc = Document::parse(bin);
    EXPECT_EQ(doc.source().size(), bin.size());
    // Offsets of every node stay inside the source.
    for (const Node& n : doc.nodes()) {
        EXPECT_LE(n.content.end, bin.size());
        EXPECT_LE(n.content.begin, n.content.end);
        EXPECT_LE(n.start_tag.end, bin.size());
    }
    NodeId p = find(doc, "p");
    ASSERT_NE(p, NO_NODE);
    EXPECT_EQ(slice(doc, doc.node(p).start_tag), "<p>");
    EXPECT_EQ(slice(doc, doc.node(p).end_tag), "</p>");
    // inner_html returns the raw bytes, NUL included, which is why the expected string is built
    // with length 5.
    EXPECT_EQ(doc.inner_html(p), std::string("\xFF\xFE\0ok", 5));
    // Invalid bytes become U+FFFD in the decoded text; the NUL is dropped.
    EXPECT_EQ(doc.plain_text(p), "\xEF\xBF\xBD\xEF\xBF\xBDok");
}

}  // namespace
