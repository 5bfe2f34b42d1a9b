// The incremental multipart parser: the same parts whatever way the bytes are split.
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace {

// Holds one entry per part in parallel vectors. on_part_data appends to the last contents entry,
// so data is only valid after a part has begun. ended counts on_part_end calls, ok holds the last
// feed result, and finished holds whether the closing delimiter was seen.
struct Parsed {
    std::vector<std::string> names, filenames, contents;
    std::vector<bool> is_file;
    int ended = 0;
    bool ok = true;
    bool finished = false;
};

// Feeds `body` in pieces of `step` bytes (0: all at once).
Parsed parse(const std::string& boundary, const std::string& body, std::size_t step) {
    Parsed out;
    http::MultipartParser::Callbacks cb;
    cb.on_part_begin = [&](const http::UploadPart& p) {
        out.names.push_back(p.name);
        out.filenames.push_back(p.filename);
        out.is_file.push_back(p.is_file);
        out.contents.emplace_back();
    };
    cb.on_part_data = [&](const char* d, std::size_t n) { out.contents.back().append(d, n); };
    cb.on_part_end = [&] { ++out.ended; };
    http::MultipartParser parser(boundary, cb);
    if (step == 0) step = body.size();
    // Feeding stops at the first false, so a failed parser gets no more bytes. An empty body never
    // calls feed, so ok stays true, which the "nothing at all" case relies on.
    for (std::size_t off = 0; off < body.size() && out.ok; off += step) {
        out.ok = parser.feed(body.data() + off, std::min(step, body.size() - off));
    }
    out.finished = parser.finished();
    return out;
}

const std::string B = "xYzZY";

std::string sample_body() {
    // Text before the first delimiter and after the closing one is ignored. "--xYz" inside the
    // first part and "--xYzZ" followed by "\r\r\n" in the second are delimiter prefixes and stay
    // as data. Spaces after the second delimiter are accepted. The CRLF in front of each delimiter
    // belongs to the delimiter, not to the content.
    return "preamble to ignore\r\n"
           "--" +
           B +
           "\r\n"
           "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
           "value with \r\n--xYz inside\r\n"
           "--" +
           B +
           "   \r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".ged\"\r\n"
           "Content-Type: text/plain\r\n\r\n"
           "\r\n--" +
           B.substr(0, 4) +
           "\r\r\n0 TRLR"
           "\r\n--" +
           B +
           "\r\n"
           "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
           "\r\n--" +
           B + "--\r\nepilogue";
}

TEST(MultipartParser, SameResultForEverySplit) {
    const std::string body = sample_body();
    // With step 1, every delimiter and header line is split at every offset, so each state that
    // spans feeds is exercised.
    for (std::size_t step :
         {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(64)}) {
        SCOPED_TRACE("step " + std::to_string(step));
        Parsed p = parse(B, body, step);
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.finished);
        EXPECT_EQ(p.names, (std::vector<std::string>{"field", "file", "empty"}));
        EXPECT_EQ(p.filenames, (std::vector<std::string>{"", "a \"b\".ged", ""}));
        // A part counts as a file whenever it has a filename parameter, even an empty one.
        EXPECT_EQ(p.is_file, (std::vector<bool>{false, true, true}));
        EXPECT_EQ(p.contents,
                  (std::vector<std::string>{"value with \r\n--xYz inside", "\r\n--xYzZ\r\r\n0 TRLR", ""}));
        EXPECT_EQ(p.ended, 3);
    }
}

// Browsers send a Windows path with its backslashes as they are (only a quotation mark is escaped).
TEST(MultipartParser, FileNamesKeepTheirBackslashes) {
    // Only a backslash before a quotation mark is removed. Other backslashes, doubled ones
    // included, stay as written, and an unquoted value is taken as it stands.
    const struct {
        std::string disposition;
        std::string filename;
    } cases[] = {
        {R"(form-data; name="file"; filename="C:\Users\Ann\tree.ged")", R"(C:\Users\Ann\tree.ged)"},
        {R"(form-data; name="file"; filename="a\"b\".ged")", R"(a"b".ged)"},
        {R"(form-data; name="file"; filename="dir\\x.ged")", R"(dir\\x.ged)"},
        {R"(form-data; name="file"; filename=plain\x.ged)", R"(plain\x.ged)"},
    };
    for (const auto& c : cases) {
        const std::string body =
            "--" + B + "\r\nContent-Disposition: " + c.disposition + "\r\n\r\nx\r\n--" + B + "--\r\n";
        Parsed p = parse(B, body, 0);
        ASSERT_TRUE(p.ok) << c.disposition;
        ASSERT_EQ(p.filenames.size(), 1u);
        EXPECT_EQ(p.filenames[0], c.filename) << c.disposition;
    }
}

TEST(MultipartParser, RefusesMalformedAndReportsUnfinishedInput) {
    struct Case {
        std::string name, body;
        bool ok, finished;
        int ended;
    };
    // Input that just stops is not an error (ok stays true) but is not finished either. A missing
    // Content-Disposition, junk after a delimiter or a header without a colon makes feed return
    // false. ended counts only parts whose following delimiter arrived, so "one part then cut"
    // gives 1.
    const std::vector<Case> cases = {
        {"no closing delimiter", "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\ndata",
         true, false, 0},
        {"cut inside headers", "--" + B + "\r\nContent-Disposition: form-da", true, false, 0},
        {"no disposition", "--" + B + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + B + "--", false, false,
         0},
        {"junk after delimiter", "--" + B + "XX\r\n", false, false, 0},
        {"header without colon", "--" + B + "\r\nbroken\r\n\r\nx\r\n--" + B + "--", false, false, 0},
        {"one part then cut",
         "--" + B + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + B +
             "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2",
         true, false, 1},
        {"nothing at all", "", true, false, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Parsed p = parse(B, tc.body, 0);
        EXPECT_EQ(p.ok, tc.ok);
        EXPECT_EQ(p.finished, tc.finished);
        EXPECT_EQ(p.ended, tc.ended);
    }

    std::string endless_headers =
        "--" + B + "\r\n" + std::string(http::MultipartParser::MAX_HEADER_BYTES + 10, 'h');
    // This fails even when fed 1000 bytes at a time, so the header limit holds across feeds.
    EXPECT_FALSE(parse(B, endless_headers, 1000).ok);
}

// Checks that part data is passed on as soon as it cannot begin a delimiter. The delimiter
// "\r\n--" plus the 5-byte boundary is 9 bytes, so at most 9 bytes may be held back.
TEST(MultipartParser, HoldsBackOnlyADelimiterLengthOfALargePart) {
    std::size_t delivered = 0;
    std::size_t max_lag = 0;
    std::size_t fed = 0;
    http::MultipartParser::Callbacks cb;
    cb.on_part_data = [&](const char*, std::size_t n) { delivered += n; };
    http::MultipartParser parser(B, cb);
    std::string head = "--" + B + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
    ASSERT_TRUE(parser.feed(head.data(), head.size()));
    // Since every byte is '\r', each one could start the CRLF of a delimiter, which forces the
    // largest possible tail to be held.
    std::string chunk(4096, '\r');  // worst case: every byte could start a delimiter
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(parser.feed(chunk.data(), chunk.size()));
        fed += chunk.size();
        max_lag = std::max(max_lag, fed - delivered);
    }
    // The bound is B.size() + 4 + 1 = 10, so max_lag must be at most the 9-byte delimiter length.
    EXPECT_LT(max_lag, B.size() + 4 + 1);
}

}  // namespace
