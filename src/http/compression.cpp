/*
 * Decides whether and how to gzip an answer. accepts_gzip reads an Accept-Encoding value with the
 * help of quality, compressible_type filters by media type, and gzip_fast compresses a whole body
 * in one deflate call. The functions share no state, and the two checks do not depend on each
 * other or on gzip_fast.
 */
#include "http/compression.h"

#include <zlib.h>

#include <stdexcept>

#include "core/utf8.h"
#include "http/headers.h"

namespace http {

namespace {

// The q value of one coding's parameters ("q=0.5"); 1 when absent or unreadable.
double quality(std::string_view params) {
    // Walks the parameters one semicolon-separated item at a time, and the first q item decides:
    // "level=1; q=0.5" gives 0.5, while "q=x" makes stod throw and gives 1.
    while (!params.empty()) {
        std::size_t semi = params.find(';');
        std::string_view p = core::utf8::trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            try {
                return std::stod(std::string(p.substr(2)));
            } catch (const std::exception&) {
                return 1;
            }
        }
    }
    return 1;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    bool star = false;
    // Each comma-separated coding is split at its first semicolon into a name and parameters. The
    // first gzip or x-gzip entry answers at once, so "gzip;q=0" refuses gzip even when a later "*"
    // would allow it. A "*" counts only when no gzip entry appears, and a later "*" overrides an
    // earlier one. Example: "br, gzip;q=0.5" gives true, and "*;q=0" gives false.
    while (!accept_encoding.empty()) {
        std::size_t comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding =
            comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
        std::size_t semi = item.find(';');
        std::string_view coding = core::utf8::trim(item.substr(0, semi));
        std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return quality(params) > 0;
        if (coding == "*") star = quality(params) > 0;
    }
    return star;
}

bool compressible_type(std::string_view content_type) {
    const std::string type = media_type(content_type);
    if (type == "text/event-stream") return false;
    // rfind from position 0 is a prefix test, so every text/ subtype qualifies except event
    // streams, which are ruled out first.
    return type.rfind("text/", 0) == 0 || type == "application/json" || type == "application/javascript" ||
           type == "application/xml" || type == "image/svg+xml";
}

std::string gzip_fast(std::string_view data) {
    z_stream zs{};
    // 15 window bits plus 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: cannot start the compressor");
    }
    std::string out;
    // deflateBound gives the largest possible output for this input, so one deflate call with
    // Z_FINISH has room to finish the stream; the spare room is cut off afterwards using
    // total_out.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // The compressor is released before the result is checked, so a failed compression throws with
    // its zlib state already freed.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: compression failed");
    return out;
}

}  // namespace http
