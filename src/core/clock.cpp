// core/clock.cpp — the installable clock and the time encodings used by the store and the logs.
#include "core/clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include <date/date.h>

namespace core {

using namespace std::chrono;

// Reads the real wall clock directly and takes no lock.
SystemTime SystemClock::now() const {
    return system_clock::now();
}
SteadyTime SystemClock::monotonic() const {
    return steady_clock::now();
}
// Zero or negative durations return at once, the same as in ManualClock.
void SystemClock::sleep_for(milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

// The wall time starts at the given instant and the monotonic time at the real steady clock's
// reading at construction. After that both move only through sleep_for and advance, always by the
// same amount.
ManualClock::ManualClock(SystemTime start) : wall_(start), mono_(steady_clock::now()) {}

SystemTime ManualClock::now() const {
    std::lock_guard lock(mu_);
    return wall_;
}

SteadyTime ManualClock::monotonic() const {
    std::lock_guard lock(mu_);
    return mono_;
}

// A non-positive duration changes nothing, so total_slept counts only real waits. A positive one
// moves both times and the total under one lock, so a reader on another thread never sees wall and
// monotonic time out of step.
void ManualClock::sleep_for(milliseconds d) {
    if (d.count() <= 0) return;
    std::lock_guard lock(mu_);
    wall_ += d;
    mono_ += d;
    slept_ += d;
}

// Unlike sleep_for, this leaves total_slept unchanged, so a test can tell time it pushed forward
// from time the code under test chose to wait.
void ManualClock::advance(milliseconds d) {
    std::lock_guard lock(mu_);
    wall_ += d;
    mono_ += d;
}

milliseconds ManualClock::total_slept() const {
    std::lock_guard lock(mu_);
    return slept_;
}

namespace {

// mu serialises set_clock, and readers use current alone. system is the fallback clock, installed
// is the clock set through set_clock (null when none), and current points at whichever of the two
// is in force.
struct ClockSlot {
    std::mutex mu;
    std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
    std::shared_ptr<Clock> installed;
    // Every clock ever installed stays alive until exit, so a reference another thread obtained
    // from clock() just before a swap never dangles. Only tests install clocks; the list is short.
    std::vector<std::shared_ptr<Clock>> retired;
    // An atomic raw pointer lets clock() read without the mutex; every pointer it can hold stays
    // owned by system or retired.
    std::atomic<Clock*> current{nullptr};
};

ClockSlot& slot() {
    // Built once on first use, with current already pointing at the system clock before any caller
    // can read it.
    static ClockSlot* s = [] {
        auto* p = new ClockSlot();  // never destroyed: threads may read the clock during exit
        p->current.store(p->system.get());
        return p;
    }();
    return *s;
}

// Truncates to whole seconds and formats in the host's time zone; strftime returns 0 when the text
// does not fit the buffer, which yields an empty string.
std::string format_tm(SystemTime t, const char* fmt) {
    const std::time_t tt = system_clock::to_time_t(time_point_cast<seconds>(floor<seconds>(t)));
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

// Reads exactly `digits` decimal digits at pos and moves pos past them; "0712" with 4 digits gives
// 712. On a short string or a non-digit it returns false and leaves pos and out untouched.
bool read_int(const std::string& s, std::size_t& pos, std::size_t digits, int& out) {
    if (pos + digits > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += digits;
    out = v;
    return true;
}

bool expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

Clock& clock() {
    // Acquire pairs with the release store in set_clock, so a thread that sees a new pointer also
    // sees the fully built clock.
    return *slot().current.load(std::memory_order_acquire);
}

// Only non-null clocks go into retired. The returned previous clock is null when the system clock
// was in force, and passing that back restores it, which is how ScopedClock undoes itself.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    auto prev = s.installed;
    if (c) s.retired.push_back(c);
    s.installed = std::move(c);
    s.current.store(s.installed ? s.installed.get() : s.system.get(), std::memory_order_release);
    return prev;
}

std::string utc_text(SystemTime t) {
    // Seconds are floored, so an instant 0.9 s past a second prints that second.
    return date::format("%FT%TZ", floor<seconds>(t));
}
std::string utc_text_now() {
    return utc_text(clock().now());
}

bool parse_utc_text(const std::string& text, SystemTime& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    std::size_t pos = 0;
    if (!read_int(text, pos, 4, y) || !expect(text, pos, '-') || !read_int(text, pos, 2, mo) ||
        !expect(text, pos, '-') || !read_int(text, pos, 2, d)) {
        return false;
    }
    // Either 'T' or a space may separate the date from the time.
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return false;
    ++pos;
    if (!read_int(text, pos, 2, h) || !expect(text, pos, ':') || !read_int(text, pos, 2, mi) ||
        !expect(text, pos, ':') || !read_int(text, pos, 2, sec)) {
        return false;
    }
    // The day is checked against its month later, by ymd.ok().
    if (h > 23 || mi > 59 || sec > 59) return false;
    nanoseconds frac{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // The first fraction digit counts tenths of a second (100000000 ns), so ".25" gives
        // 200000000 + 50000000 = 250000000 ns. After nine digits scale reaches 0, and further
        // digits are consumed but add nothing.
        long long scale = 100000000;
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            frac += nanoseconds((text[pos] - '0') * scale);
            scale /= 10;
            ++pos;
        }
        if (pos == start) return false;
    }
    minutes offset{0};
    // No suffix means UTC, the same as 'Z'.
    if (pos < text.size()) {
        if (text[pos] == 'Z' || text[pos] == 'z') {
            ++pos;
        } else if (text[pos] == '+' || text[pos] == '-') {
            const int sign = text[pos] == '-' ? -1 : 1;
            ++pos;
            int oh = 0, om = 0;
            if (!read_int(text, pos, 2, oh)) return false;
            // The colon is optional, so "+0530" and "+05:30" both give 330 minutes.
            if (pos < text.size() && text[pos] == ':') ++pos;
            if (!read_int(text, pos, 2, om) || oh > 23 || om > 59) return false;
            offset = minutes(sign * (oh * 60 + om));
        }
    }
    // Any leftover text rejects the string, and out is written only after every check passes.
    if (pos != text.size()) return false;
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return false;
    // The offset is subtracted to reach UTC, so "10:00:00+02:00" becomes 08:00:00 UTC.
    const auto tp = date::sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + frac - offset;
    out = time_point_cast<system_clock::duration>(tp);
    return true;
}

double epoch_seconds(SystemTime t) {
    return duration<double>(t.time_since_epoch()).count();
}
double epoch_seconds_now() {
    return epoch_seconds(clock().now());
}

SystemTime from_epoch_seconds(double s) {
    // Rounded to the nearest microsecond: reals such as 1.1 are not exact in binary and truncation
    // would land a hair early.
    const auto us = std::chrono::round<microseconds>(duration<double>(s));
    return SystemTime(duration_cast<system_clock::duration>(us));
}

std::string local_day_key(SystemTime t) {
    // Uses the host's local zone through format_tm, unlike utc_text and iso8601_micros, which
    // print UTC.
    return format_tm(t, "%Y-%m-%d");
}
std::string local_day_key_now() {
    return local_day_key(clock().now());
}

std::string local_time_label(SystemTime t) {
    return format_tm(t, "%H:%M:%S");
}
std::string local_time_label_now() {
    return local_time_label(clock().now());
}

std::string iso8601_micros(SystemTime t) {
    // Flooring to microseconds makes date::format print exactly six fraction digits.
    return date::format("%FT%T+00:00", floor<microseconds>(t));
}
std::string iso8601_micros_now() {
    return iso8601_micros(clock().now());
}

}  // namespace core
