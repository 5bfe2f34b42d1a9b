// A 600 MiB multipart upload streamed over a socket keeps the process's memory far below its size.
// It runs in its own executable so that the peak resident size (VmHWM) belongs to this test alone.
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "http/server.h"

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The payload byte at a position: a pattern that never forms a line break followed by "--".
char payload_byte(std::uint64_t pos) {
    return static_cast<char>('a' + pos % 26);
}

TEST(UploadMemory, SixHundredMebibyteUploadStreamsThrough) {
    constexpr std::uint64_t payload_size = 600ull * 1024 * 1024;
    const std::string boundary = "----QuillonUploadBoundary";
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.ged\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::uint64_t total = head.size() + payload_size + tail.size();

    auto app = std::make_shared<http::App>();
    app->post("/upload", [](http::Request& req) {
        std::uint64_t received = 0;
        std::uint64_t mismatches = 0;
        bool ended = false;
        http::UploadHandler h;
        h.on_file_data = [&](const http::UploadPart&, const char* d, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                if (d[i] != payload_byte(received + i)) ++mismatches;
            }
            received += n;
        };
        h.on_file_end = [&](const http::UploadPart&) { ended = true; };
        req.read_multipart(h);
        return http::Response::json({{"received", received}, {"mismatches", mismatches}, {"ended", ended}});
    });
    http::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    http::Server server(app, o);
    server.start();

    const long before_kib = status_kib("VmHWM");
    ASSERT_GT(before_kib, 0);

    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    // The body is generated piece by piece as the client sends it; it is never built in memory.
    auto res = c.Post(
        "/upload", static_cast<size_t>(total),
        [&](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            size_t n = std::min(length, sizeof buf);
            for (size_t i = 0; i < n; ++i) {
                std::uint64_t pos = offset + i;
                if (pos < head.size()) {
                    buf[i] = head[pos];
                } else if (pos < head.size() + payload_size) {
                    buf[i] = payload_byte(pos - head.size());
                } else {
                    buf[i] = tail[pos - head.size() - payload_size];
                }
            }
            return sink.write(buf, n);
        },
        "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer["received"], payload_size);
    EXPECT_EQ(answer["mismatches"], 0);
    EXPECT_EQ(answer["ended"], true);

    const long peak_kib = status_kib("VmHWM");
    const long payload_kib = static_cast<long>(payload_size / 1024);
    // Client and server share this process: together they may not come near the upload's size.
    EXPECT_LT(peak_kib, payload_kib / 8) << "peak " << peak_kib << " KiB, before " << before_kib << " KiB";
}

}  // namespace
