/*
 * Tests the time encodings and clocks in core/clock.h. It covers text and number formats for a
 * fixed instant, host-local formats under a forced TZ, and parsing of UTC text. It also covers
 * ManualClock, both used directly and installed process-wide through ScopedClock. A ScopedTz must
 * outlive every local-time call it is meant to affect.
 */
#include "core/clock.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

using namespace std::chrono;
using core::SystemTime;

// 2024-02-29T13:05:09.123456Z
SystemTime fixed_instant() {
    // Counts microseconds since the epoch. The .123456 fraction lets the micro encodings be told
    // apart from utc_text, which drops it.
    return SystemTime(microseconds(1709211909123456LL));
}

// Sets TZ for a scope (host-local encodings depend on it).
class ScopedTz {
  public:
    explicit ScopedTz(const char* tz) {
        // tzset makes the C library reread TZ; without it, local conversions could keep using the
        // zone cached before the change.
        env_.set("TZ", tz);
        ::tzset();
    }
    // Restores the previous TZ first and then calls tzset again, so later tests see the host zone.
    ~ScopedTz() {
        env_.restore();
        ::tzset();
    }

  private:
    testsupport::ScopedEnv env_;
};

TEST(TimeEncodings, FixedInstant) {
    const auto t = fixed_instant();
    EXPECT_EQ(core::utc_text(t), "2024-02-29T13:05:09Z");
    EXPECT_EQ(core::iso8601_micros(t), "2024-02-29T13:05:09.123456+00:00");
    // Compares within a few ULPs, since 1709211909.123456 has no exact binary form;
    // from_epoch_seconds must still map that double back to the identical microsecond.
    EXPECT_DOUBLE_EQ(core::epoch_seconds(t), 1709211909.123456);
    EXPECT_EQ(core::from_epoch_seconds(1709211909.123456), t);
    EXPECT_EQ(core::iso8601_micros(SystemTime(seconds(0))), "1970-01-01T00:00:00.000000+00:00");
}

TEST(TimeEncodings, HostLocalDayAndLabel) {
    ScopedTz tz("JST-9");  // UTC+9, no daylight saving
    const auto t = fixed_instant();
    // 13:05:09 UTC plus nine hours gives 22:05:09, printed without date or fraction.
    EXPECT_EQ(core::local_time_label(t), "22:05:09");
    EXPECT_EQ(core::local_day_key(t), "2024-02-29");
    EXPECT_EQ(core::local_day_key(t + hours(11)), "2024-03-01");  // 00:05 local next day, still 2/29 UTC
}

TEST(TimeEncodings, ParseUtcText) {
    struct Case {
        const char* text;
        bool ok;
        long long micros;
    };
    // Whole-second form of fixed_instant. Each expected value is this plus the parsed fraction, so
    // the +02:00 case reads 15:05 there as 13:05 UTC and the .5 case adds 500000.
    const long long base = 1709211909000000LL;
    const Case cases[] = {
        {"2024-02-29T13:05:09Z", true, base},
        {"2024-02-29T13:05:09+00:00", true, base},
        {"2024-02-29T13:05:09.123456+00:00", true, base + 123456},
        {"2024-02-29T13:05:09.5Z", true, base + 500000},
        {"2024-02-29 13:05:09", true, base},
        {"2024-02-29T15:05:09+02:00", true, base},
        {"2023-02-29T13:05:09Z", false, 0},  // no such day
        {"2024-02-29T24:00:00Z", false, 0},
        {"2024-02-29", false, 0},
        {"2024-02-29T13:05:09Zjunk", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // out is only checked when parsing succeeds; for refused inputs its value is not examined.
        SystemTime out{};
        EXPECT_EQ(core::parse_utc_text(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(duration_cast<microseconds>(out.time_since_epoch()).count(), c.micros) << c.text;
        }
    }
    SystemTime back{};
    // Round trip: the parser must accept iso8601_micros output, including its offset and all six
    // fraction digits.
    ASSERT_TRUE(core::parse_utc_text(core::iso8601_micros(fixed_instant()), back));
    EXPECT_EQ(back, fixed_instant());
}

TEST(ManualClockTest, SleepAdvancesAndRecords) {
    core::ManualClock clock(fixed_instant());
    const auto mono0 = clock.monotonic();
    clock.sleep_for(milliseconds(1500));
    clock.advance(minutes(31));
    clock.sleep_for(milliseconds(-5));  // negative sleeps do nothing
    EXPECT_EQ(clock.now(), fixed_instant() + milliseconds(1500) + minutes(31));
    // monotonic moves with both sleep_for and advance, while total_slept counts only sleep_for
    // time.
    EXPECT_EQ(clock.monotonic() - mono0, milliseconds(1500) + minutes(31));
    EXPECT_EQ(clock.total_slept(), milliseconds(1500));
}

TEST(ManualClockTest, InstalledProcessWide) {
    auto manual = std::make_shared<core::ManualClock>(fixed_instant());
    {
        // While scope lives, core::clock() and the *_now helpers read the manual clock, so a
        // 60-second sleep moves time forward at once without waiting.
        core::ScopedClock scope(manual);
        EXPECT_EQ(core::utc_text_now(), "2024-02-29T13:05:09Z");
        core::clock().sleep_for(seconds(60));
        EXPECT_EQ(core::utc_text_now(), "2024-02-29T13:06:09Z");
        EXPECT_EQ(core::iso8601_micros_now(), "2024-02-29T13:06:09.123456+00:00");
    }
    // Back on the system clock.
    EXPECT_NE(dynamic_cast<core::SystemClock*>(&core::clock()), nullptr);
}

}  // namespace
