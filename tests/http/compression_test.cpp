// Which answers are gzipped, and that what we send inflates back to the original.
#include "http/compression.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Inflates a whole gzip stream in one call into a 1 MiB buffer. Window bits 15 + 16 make zlib
// expect a gzip header and trailer rather than a bare zlib stream. Output larger than the buffer
// would not reach Z_STREAM_END, so that EXPECT would fail.
std::string gunzip(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes inflate produced, so an empty stream gives back "".
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST(Compression, AcceptEncodingAllowsGzip) {
    const struct {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip, deflate, br, zstd", true},  // what browsers send
        {"br", false},
        {"", false},
        {"identity", false},
        {"GZIP", true},
        {"x-gzip", true},
        {"br;q=1.0, gzip;q=0.8", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000, *", false},
        {"*", true},
        {"*;q=0", false},
        {"deflate, gzipped", false},
    };
    // The cases cover several rules. Matching ignores case, and "x-gzip" counts as gzip. A q of
    // zero, written as 0 or 0.000, refuses gzip. "*" allows gzip unless it carries q=0, and an
    // explicit gzip refusal wins over a later "*". "gzipped" is not taken as gzip.
    for (const auto& c : cases) EXPECT_EQ(http::accepts_gzip(c.header), c.gzip) << c.header;
}

TEST(Compression, CompressibleTypes) {
    for (const char* yes : {"application/json", "text/html; charset=utf-8", "text/plain",
                            "application/javascript", "image/svg+xml", "Application/JSON"}) {
        EXPECT_TRUE(http::compressible_type(yes)) << yes;
    }
    for (const char* no :
         {"text/event-stream", "image/png", "application/zip", "application/octet-stream", ""}) {
        EXPECT_FALSE(http::compressible_type(no)) << no;
    }
}

TEST(Compression, GzipRoundTripsAndShrinksJson) {
    std::string json = "[";
    for (int i = 0; i < 5000; ++i)
        json += R"({"pointer":"@I)" + std::to_string(i) + R"(@","name":"Anna Berg"},)";
    json.back() = ']';
    const std::string packed = http::gzip_fast(json);
    // The output must start with the two gzip magic bytes, be under a quarter of the input size
    // and inflate back unchanged. Even empty input must give a valid gzip stream.
    EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
    EXPECT_LT(packed.size() * 4, json.size());
    EXPECT_EQ(gunzip(packed), json);
    EXPECT_EQ(gunzip(http::gzip_fast("")), "");
}

}  // namespace
