// core/crypto.cpp — digests and HMAC on OpenSSL; Base64 in both alphabets.
#include "core/crypto.h"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/errors.h"

namespace core {

namespace {

// One-shot EVP digest returning the raw bytes; their length comes from the algorithm (32 for
// SHA-256, 16 for MD5). A failure reported by OpenSSL becomes std::runtime_error.
std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw std::runtime_error("digest computation failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs every 3 input bytes into a 24-bit value and emits four 6-bit indexes into alphabet; a tail
// of 1 or 2 bytes gives 2 or 3 symbols. Example: "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16,
// so "TQ", plus "==" when pad is set.
std::string encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    // ceil(n/3)*4 is the padded length, so it also covers the shorter unpadded output.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>(data[k]));
    };
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const unsigned v = byte(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) out.append("==");
    } else if (rest == 2) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.push_back('=');
    }
    return out;
}

// Accepts both alphabets at once: "+" and "-" both map to 62, "/" and "_" to 63, so one decoder
// serves standard and URL-safe text; -1 marks any other character.
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

}  // namespace

std::string sha256_raw(std::string_view data) {
    return digest(EVP_sha256(), data);
}
std::string sha256_hex(std::string_view data) {
    return hex_encode(sha256_raw(data));
}
std::string md5_hex(std::string_view data) {
    return hex_encode(digest(EVP_md5(), data));
}

std::string hmac_sha256_raw(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
        throw std::runtime_error("HMAC computation failed");
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    return hex_encode(hmac_sha256_raw(key, data));
}

std::string base64_encode(std::string_view data) {
    return encode(data, STD_ALPHABET, true);
}
std::string base64url_encode(std::string_view data) {
    return encode(data, URL_ALPHABET, false);
}

// Accumulates 6 bits per symbol and emits a byte whenever at least 8 are held; fewer than 8 bits
// left at the end are dropped.
std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned acc = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (char c : text) {
        // Line breaks from wrapped (MIME) Base64 are skipped.
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = decode_char(c);
        // A symbol after any "=" is refused, so padding can only trail the text.
        if (v < 0 || padding > 0) throw InvalidArgument("invalid Base64 text");
        ++symbols;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // One leftover symbol in a group cannot make a byte (5 symbols fail), and when padding is
    // present symbols plus "=" must fill whole groups of four: "TQ" and "TQ==" decode, "TQ=" is
    // refused.
    if (symbols % 4 == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) {
        throw InvalidArgument("invalid Base64 text");
    }
    return out;
}

// Two lower-case hex digits per byte, high nibble first, so the output is twice the input length.
std::string hex_encode(std::string_view data) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (char c : data) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

// Lengths are compared directly; only equal-length contents reach CRYPTO_memcmp, whose timing does
// not depend on where the bytes differ. An empty pair returns before the call.
bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace core
