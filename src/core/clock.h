// core/clock.h — injectable time and the store's time encodings.
//
// Code that needs "now" or "sleep" asks core::clock(); tests install a ManualClock and advance it
// instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace core {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual SystemTime now() const = 0;        // wall time
    virtual SteadyTime monotonic() const = 0;  // for durations and deadlines
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The real clock.
class SystemClock final : public Clock {
  public:
    SystemTime now() const override;
    SteadyTime monotonic() const override;
    void sleep_for(std::chrono::milliseconds d) override;
};

// A clock for tests: time moves only when advanced; sleep_for advances it by the amount
// (so code that waits returns at once) and records the total slept.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(SystemTime start = std::chrono::system_clock::now());
    SystemTime now() const override;
    SteadyTime monotonic() const override;
    void sleep_for(std::chrono::milliseconds d) override;
    void advance(std::chrono::milliseconds d);
    std::chrono::milliseconds total_slept() const;

  private:
    mutable std::mutex mu_;
    SystemTime wall_;
    SteadyTime mono_;
    std::chrono::milliseconds slept_{0};
};

// The process-wide clock (SystemClock unless a test installed another).
Clock& clock();
// Installs a clock (nullptr restores the system clock). Returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// RAII: installs a clock for a scope.
class ScopedClock {
  public:
    explicit ScopedClock(std::shared_ptr<Clock> c) : prev_(set_clock(std::move(c))) {}
    ~ScopedClock() { set_clock(prev_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    std::shared_ptr<Clock> prev_;
};

// "YYYY-MM-DDTHH:MM:SSZ" (UTC, to the second).
std::string utc_text(SystemTime t);
std::string utc_text_now();
// Parses utc_text (also accepts a trailing "+00:00" or fractional seconds). False on bad input.
bool parse_utc_text(const std::string& text, SystemTime& out);

// Seconds since the epoch as a real number.
double epoch_seconds(SystemTime t);
double epoch_seconds_now();
SystemTime from_epoch_seconds(double s);

// Host-local calendar day "YYYY-MM-DD".
std::string local_day_key(SystemTime t);
std::string local_day_key_now();

// Host-local time of day "HH:MM:SS".
std::string local_time_label(SystemTime t);
std::string local_time_label_now();

// ISO 8601 in UTC with microseconds and offset: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string iso8601_micros(SystemTime t);
std::string iso8601_micros_now();

}  // namespace core
