// core/random.cpp — secure random bytes and the identifiers built from them.
#include "core/random.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/crypto.h"

namespace core {

namespace {

using Source = std::function<void(unsigned char*, std::size_t)>;

std::mutex& source_mutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<Source>& source_slot() {
    static std::shared_ptr<Source> slot;
    return slot;
}

// RAND_bytes takes an int length, so large requests are filled in chunks of 2^30 bytes; a failure
// throws instead of leaving the buffer partly filled.
void secure_bytes(unsigned char* buf, std::size_t n) {
    while (n > 0) {
        const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        if (RAND_bytes(buf, chunk) != 1) throw std::runtime_error("secure random source failed");
        buf += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace

void random_bytes(unsigned char* buf, std::size_t n) {
    // The source is copied under the lock and called after it is released, so a concurrent
    // set_random_source cannot destroy the function while it runs.
    std::shared_ptr<Source> src;
    {
        std::lock_guard lock(source_mutex());
        src = source_slot();
    }
    if (src) {
        (*src)(buf, n);
    } else {
        secure_bytes(buf, n);
    }
}

void set_random_source(std::function<void(unsigned char*, std::size_t)> source) {
    std::lock_guard lock(source_mutex());
    // An empty function stores null, which sends random_bytes back to RAND_bytes.
    source_slot() = source ? std::make_shared<Source>(std::move(source)) : nullptr;
}

// 16 bytes with the version and variant bits forced give 122 random bits and 32 hex characters.
std::string uuid_hex() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string random_hex(std::size_t n_bytes) {
    std::string raw(n_bytes, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(raw.data()), n_bytes);
    return hex_encode(raw);
}

std::string session_token() {
    std::string raw(32, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    return base64url_encode(raw);
}

// Bound 0 or 1 gives 0. For bound 3, limit is UINT64_MAX - 1, so 2^64 - 1 values are kept, a
// multiple of 3. For a power of two such as 4, limit is UINT64_MAX and no value is rejected.
std::uint64_t random_below(std::uint64_t bound) {
    if (bound <= 1) return 0;
    // Reject the top partial block of 2^64 so every residue is equally likely.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
    for (;;) {
        std::uint64_t v = 0;
        random_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
        if (v <= limit) return v % bound;
    }
}

}  // namespace core
