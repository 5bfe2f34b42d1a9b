// core/random.h — secure random identifiers, with an injectable source for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace core {

// Fills buf with n cryptographically secure random bytes (OpenSSL RAND_bytes unless a test
// installed another source).
void random_bytes(unsigned char* buf, std::size_t n);

// Installs a byte source for tests (empty function restores the secure source).
void set_random_source(std::function<void(unsigned char*, std::size_t)> source);

// A random UUID (version 4) as 32 lower-case hexadecimal characters.
std::string uuid_hex();

// n random bytes as 2n lower-case hexadecimal characters.
std::string random_hex(std::size_t n_bytes);

// 32 random bytes in URL-safe Base64 without "=" padding (43 characters).
std::string session_token();

// Uniform integer in [0, bound) without modulo bias.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace core
