// core/crypto.h — digests, HMAC and Base64 on OpenSSL, and constant-time comparison.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string md5_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string hmac_sha256_raw(std::string_view key, std::string_view data);

std::string base64_encode(std::string_view data);
// URL-safe alphabet ("-", "_"), without "=" padding.
std::string base64url_encode(std::string_view data);
// Decodes standard or URL-safe Base64, padding optional. Throws core::InvalidArgument on bad input.
std::string base64_decode(std::string_view text);

std::string hex_encode(std::string_view data);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace core
