// The public rate buckets: limit, sliding window, peek, and separate keys.
#include "service/rate_limit.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/clock.h"

namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BlocksAtTheLimitAndFreesAsTheWindowSlides) {
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped(clock);
    service::RateLimiter rl;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(rl.rate_exceeded("signup:1.2.3.4")) << i;
        clock->advance(60s);
    }
    EXPECT_TRUE(rl.rate_exceeded("signup:1.2.3.4"));
    // A refused attempt is not recorded, so the oldest one still decides when room returns.
    EXPECT_FALSE(rl.rate_exceeded("signup:5.6.7.8"));
    clock->advance(3600s - 5 * 60s + 1s);
    EXPECT_FALSE(rl.rate_exceeded("signup:1.2.3.4"));
    EXPECT_TRUE(rl.rate_exceeded("signup:1.2.3.4"));
}

TEST(RateLimiter, PeekNeverRecords) {
    auto clock = std::make_shared<core::ManualClock>();
    core::ScopedClock scoped(clock);
    service::RateLimiter rl;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(rl.rate_exceeded("login:x", 20, 3600, true));
    for (int i = 0; i < 20; ++i) rl.record("login:x");
    EXPECT_TRUE(rl.rate_exceeded("login:x", 20, 3600, true));
    clock->advance(3601s);
    EXPECT_FALSE(rl.rate_exceeded("login:x", 20, 3600, true));
}

TEST(RateLimiter, ReleaseGivesBackOneReservedAttempt) {
    service::RateLimiter rl;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(rl.rate_exceeded("login:a", 3));
    EXPECT_TRUE(rl.rate_exceeded("login:a", 3));
    rl.release("login:a");
    EXPECT_FALSE(rl.rate_exceeded("login:a", 3));  // the freed slot is taken again
    EXPECT_TRUE(rl.rate_exceeded("login:a", 3));
    rl.release("login:unknown");  // nothing to give back: no effect
    EXPECT_FALSE(rl.rate_exceeded("login:unknown", 1, 3600, /*peek=*/true));
}

}  // namespace
