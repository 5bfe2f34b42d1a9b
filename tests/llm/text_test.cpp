// Answer text handling (error envelopes, code fences) and the server-sent-event reader.
#include <gtest/gtest.h>

#include <vector>

#include "llm/sse.h"
#include "llm/text.h"

namespace {

TEST(TextTest, ErrorEnvelopeRule) {
    // Builds text of exactly chars bytes by appending " x" until it is long enough, then cutting.
    auto padded = [](std::string core_text, std::size_t chars) {
        while (core_text.size() < chars) core_text += ' ' + std::string("x");
        return core_text.substr(0, chars);
    };
    struct Case {
        std::string text;
        bool envelope;
    };
    // The rule: at most 600 characters and containing a marker such as "Error code", "HTTP 429" or
    // " 429:" with its leading blank; text over 600 characters, or with no marker, is taken as a
    // real answer.
    const Case cases[] = {
        {padded("Overloaded, try later", 400), true},
        {padded("Overloaded, try later", 600), true},
        {padded("Overloaded, try later", 601), false},  // long texts are real answers
        {"The Error code: 503 came back", true},
        {"Upstream said HTTP 429", true},
        {"reason 429: busy", true},
        {"x429: busy", false},  // the marker's leading blank matters
        {"A normal short answer.", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::is_error_envelope(c.text), c.envelope) << c.text.substr(0, 40);
    // Characters, not bytes: 600 two-byte letters with a marker are still an envelope.
    std::string wide = "overloaded ";
    while (wide.size() < 1100) wide += "\xC3\xA9";
    // The text is 11 + 545 * 2 = 1101 bytes but only 556 characters, under 600, so it is an
    // envelope only because characters are counted.
    EXPECT_TRUE(llm::is_error_envelope(wide));
}

TEST(TextTest, CodeFenceStripping) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Fences are removed only when one fence pair wraps the whole text after trimming. The info
    // word may hold hyphens and underscores and may end with CRLF, inner fences survive, and a
    // fence with its content on the same line is left as is.
    const Case cases[] = {
        {"```html\n<p>a</p>\n```", "<p>a</p>"},
        {"  \n```json  \n{\"a\": 1}\n```\n\n", "{\"a\": 1}"},
        {"```\nplain\n```", "plain"},
        {"```my-tag_2\r\nx\n```", "x"},
        {"<p>before</p>\n```js\ncode\n```\n<p>after</p>", "<p>before</p>\n```js\ncode\n```\n<p>after</p>"},
        {"```html\n<p>a</p>\n```\n<p>b</p>\n```", "<p>a</p>\n```\n<p>b</p>"},
        {"```html <p>same line</p>```", "```html <p>same line</p>```"},
        {"no fences at all", "no fences at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::strip_code_fences(c.in), c.out) << c.in;
}

TEST(SseReaderTest, EventsSurviveAnyChunking) {
    // The stream mixes CRLF, LF and lone CR line ends, a comment line, a data field with no space
    // after the colon, two data lines for one event, and a last event with no closing blank line.
    const std::string stream =
        ": comment\r\n"
        "event: message_start\r\n"
        "data: {\"a\":1}\r\n"
        "\r\n"
        "data: line one\n"
        "data:line two\n"
        "\n"
        "event: ping\rdata: {}\r\r"
        "data: tail-without-blank-line";
    const std::vector<std::pair<std::string, std::string>> expected = {{"message_start", "{\"a\":1}"},
                                                                       {"", "line one\nline two"},
                                                                       {"ping", "{}"},
                                                                       {"", "tail-without-blank-line"}};
    // Every split point is tried, including one between the CR and LF of a pair; the reader must
    // buffer partial lines and treat that split pair as one line end, or an early blank line would
    // end an event too soon.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        std::vector<std::pair<std::string, std::string>> got;
        llm::SseReader reader([&](const llm::SseEvent& e) { got.emplace_back(e.event, e.data); });
        reader.feed(std::string_view(stream).substr(0, split));
        reader.feed(std::string_view(stream).substr(split));
        // finish dispatches the pending last event, which no blank line closed.
        reader.finish();
        ASSERT_EQ(got, expected) << "split at " << split;
    }
}

}  // namespace
