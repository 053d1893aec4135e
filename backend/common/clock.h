#pragma once

// Wall and monotonic time behind one seam, plus the fixed text forms of times
// (local ISO timestamps, file stamps, English names that never follow the locale).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrane {

class Clock {
 public:
  virtual ~Clock();
  virtual std::chrono::system_clock::time_point now() const;
  // Milliseconds on a clock that never jumps; only differences mean anything.
  virtual double monotonic_ms() const;
  // Blocks the calling thread for `ms` (nothing for ms <= 0). Every deliberate pause of the
  // backend goes through here, so a fake clock can let the time pass without waiting.
  virtual void sleep_ms(double ms) const;
};

// The real clocks.
const Clock& system_clock_source();
// The clock every caller should read: the installed one, else the real clocks.
// Thread-safe.
const Clock& current_clock();
// Makes `clock` the current clock (nullptr: the real clocks again) and returns the one it
// replaces, so installs can nest. `clock` must outlive its time as the current clock.
const Clock* install_clock(const Clock* clock);

struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int weekday = 3;  // 0 = Monday
  int yday = 1;     // 1-based day of the year
};

// In the machine's local time zone.
LocalTime local_time(std::chrono::system_clock::time_point tp);
// The same for microseconds since the epoch, also beyond the years a system_clock time
// point can hold (1677-2262); nullopt when the C library cannot place the moment.
std::optional<LocalTime> local_time_of_unix_us(std::int64_t unix_us);
LocalTime local_now();  // local_time(current_clock().now())

// "2026-12-17T18:18:53.123": local, milliseconds truncated, no zone.
std::string iso_timestamp_ms(std::chrono::system_clock::time_point tp);
std::string now_iso_ms();
// "2026-12-17T18:18:53": local, to the second.
std::string iso_timestamp_s(std::chrono::system_clock::time_point tp);
// "2026-12-17T18:18:53Z": UTC, to the second (an internet date-time).
std::string utc_iso_timestamp_s(std::chrono::system_clock::time_point tp);
// "2026-12-17T18:18:53.123Z": UTC, milliseconds truncated.
std::string utc_iso_timestamp_ms(std::chrono::system_clock::time_point tp);
// "20261217-181853-123456": local, for file names.
std::string file_stamp(std::chrono::system_clock::time_point tp);
// "Thursday, December 17, 2026" (strftime "%A, %B %-d, %Y" in English).
std::string english_long_date(const LocalTime& t);

// Fixed English names; an out-of-range argument gives "".
const char* english_weekday(int monday0);
const char* english_month(int month1);

// Milliseconds rounded to one decimal place, ties to even.
double round_ms(double ms);
// round_ms(current_clock().monotonic_ms() - start_monotonic_ms).
double elapsed_ms(double start_monotonic_ms);

}  // namespace kestrane
