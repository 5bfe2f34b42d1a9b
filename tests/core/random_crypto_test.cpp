#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/random.h"

namespace {

bool all_of(const std::string& s, const std::string& alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

const std::string HEX = "0123456789abcdef";

TEST(RandomIds, ShapesAndAlphabets) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto uuid = core::uuid_hex();
        ASSERT_EQ(uuid.size(), 32u);
        EXPECT_TRUE(all_of(uuid, HEX)) << uuid;
        EXPECT_EQ(uuid[12], '4') << uuid;  // version nibble
        EXPECT_NE(std::string("89ab").find(uuid[16]), std::string::npos) << uuid;

        const auto token = core::session_token();
        ASSERT_EQ(token.size(), 43u);
        EXPECT_TRUE(all_of(token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))
            << token;

        const auto run = core::random_hex(16);
        ASSERT_EQ(run.size(), 32u);
        EXPECT_TRUE(all_of(run, HEX));
        seen.insert(uuid);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 400u);
}

TEST(RandomIds, InjectedSourceIsUsedAndRemovable) {
    core::set_random_source([](unsigned char* buf, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) buf[i] = 0;
    });
    EXPECT_EQ(core::random_hex(4), "00000000");
    EXPECT_EQ(core::uuid_hex(), "00000000000040008000000000000000");
    core::set_random_source({});
    EXPECT_NE(core::random_hex(16), std::string(32, '0'));
}

TEST(RandomIds, RandomBelowStaysInRangeAndCoversIt) {
    std::set<std::uint64_t> hits;
    for (int i = 0; i < 2000; ++i) {
        const auto v = core::random_below(7);
        ASSERT_LT(v, 7u);
        hits.insert(v);
    }
    EXPECT_EQ(hits.size(), 7u);
    EXPECT_EQ(core::random_below(1), 0u);
}

TEST(Digests, KnownVectors) {
    EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(core::sha256_raw("abc").size(), 32u);
    EXPECT_EQ(core::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(core::md5_hex("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
    // RFC 4231 test case 2.
    EXPECT_EQ(core::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(core::hmac_sha256_raw("Jefe", "what do ya want for nothing?").size(), 32u);
}

TEST(Base64, EncodeDecodeVectors) {
    struct Case {
        std::string raw;
        std::string std_form;
        std::string url_form;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xfe", "+//+", "-__-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::base64_encode(c.raw), c.std_form);
        EXPECT_EQ(core::base64url_encode(c.raw), c.url_form);
        EXPECT_EQ(core::base64_decode(c.std_form), c.raw);
        EXPECT_EQ(core::base64_decode(c.url_form), c.raw);
    }
    EXPECT_EQ(core::base64_decode("Zm9v\r\nYmFy"), "foobar");
    for (const char* bad : {"Z", "Zm9v*", "Zg=x", "Zg===", "Z===", "Zm9=v"}) {
        EXPECT_THROW(core::base64_decode(bad), core::InvalidArgument) << bad;
    }
}

TEST(ConstantTime, Equality) {
    EXPECT_TRUE(core::constant_time_equals("secret-code", "secret-code"));
    EXPECT_TRUE(core::constant_time_equals("", ""));
    EXPECT_FALSE(core::constant_time_equals("secret-code", "secret-codf"));
    EXPECT_FALSE(core::constant_time_equals("secret", "secret-code"));
    EXPECT_EQ(core::hex_encode(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
