/*
 * Supplies wall time, monotonic time and sleeping through a replaceable Clock, and turns time
 * points into fixed text. One atomic pointer holds the installed clock, and null there stands for
 * the real one. The local formatters go through local_time and local_time_of_unix_us, the UTC ones
 * through utc_fields; both ways split microseconds into whole seconds and a non-negative remainder
 * before asking the C library for calendar fields.
 */
#include "backend/common/clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "backend/common/value.h"

namespace kestrane {
namespace {

// A borrowed pointer: nothing here deletes a clock that is replaced.
std::atomic<const Clock*> g_installed{nullptr};

constexpr const char* WEEKDAYS[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                    "Friday", "Saturday", "Sunday"};
constexpr const char* MONTHS[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};

}  // namespace

Clock::~Clock() = default;

std::chrono::system_clock::time_point Clock::now() const {
  return std::chrono::system_clock::now();
}

double Clock::monotonic_ms() const {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

void Clock::sleep_ms(double ms) const {
  // The comparison is false for NaN too, so neither a negative nor a NaN pause reaches sleep_for.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

const Clock& system_clock_source() {
  // Built on first use, which the language makes thread-safe, so code that runs during static
  // initialisation also gets a finished object.
  static const Clock real;
  return real;
}

const Clock& current_clock() {
  // Acquire pairs with the release half of the exchange in install_clock, so a thread that sees
  // the new pointer also sees the clock behind it fully built.
  const Clock* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : system_clock_source();
}

const Clock* install_clock(const Clock* clock) {
  return g_installed.exchange(clock, std::memory_order_acq_rel);
}

LocalTime local_time(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // When the C library cannot place the moment, the result is LocalTime's defaults: Thursday, 1
  // January 1970, midnight.
  return local_time_of_unix_us(duration_cast<microseconds>(tp.time_since_epoch()).count())
      .value_or(LocalTime{});
}

std::optional<LocalTime> local_time_of_unix_us(std::int64_t unix_us) {
  // Integer division truncates toward zero: -1 microsecond gives second 0 and remainder -1, which
  // the correction below turns into second -1 and 999999.
  long long secs = unix_us / 1'000'000;
  long long frac = unix_us % 1'000'000;
  if (frac < 0) {  // floor for times before 1970
    frac += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.microsecond = static_cast<int>(frac);
  // tm_wday counts from Sunday = 0; adding 6 modulo 7 makes Monday 0 and Sunday 6.
  out.weekday = (tm.tm_wday + 6) % 7;
  out.yday = tm.tm_yday + 1;
  return out;
}

LocalTime local_now() { return local_time(current_clock().now()); }

std::string iso_timestamp_s(std::chrono::system_clock::time_point tp) {
  LocalTime t = local_time(tp);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string iso_timestamp_ms(std::chrono::system_clock::time_point tp) {
  LocalTime t = local_time(tp);
  char buf[64];
  // Milliseconds are truncated, never rounded up into the next second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.microsecond / 1000);
  return buf;
}

std::string now_iso_ms() { return iso_timestamp_ms(current_clock().now()); }

namespace {

// Civil UTC fields of `tp`, flooring for times before 1970; false when gmtime_r refuses.
bool utc_fields(std::chrono::system_clock::time_point tp, std::tm& tm, long long& micros) {
  using namespace std::chrono;
  long long us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  long long secs = us / 1'000'000;
  micros = us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  return gmtime_r(&t, &tm) != nullptr;
}

}  // namespace

std::string utc_iso_timestamp_s(std::chrono::system_clock::time_point tp) {
  std::tm tm{};
  long long micros = 0;
  // A refused moment comes out as the epoch rather than as an empty text or an exception.
  if (!utc_fields(tp, tm, micros)) return "1970-01-01T00:00:00Z";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string utc_iso_timestamp_ms(std::chrono::system_clock::time_point tp) {
  std::tm tm{};
  long long micros = 0;
  if (!utc_fields(tp, tm, micros)) return "1970-01-01T00:00:00.000Z";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros / 1000));
  return buf;
}

std::string file_stamp(std::chrono::system_clock::time_point tp) {
  LocalTime t = local_time(tp);
  char buf[64];
  // Zero-padded fields from the year down to the microsecond make names with four-digit years sort
  // by local time as plain text.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d-%06d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.microsecond);
  return buf;
}

std::string english_long_date(const LocalTime& t) {
  std::string out = english_weekday(t.weekday);
  out += ", ";
  out += english_month(t.month);
  out += ' ';
  out += std::to_string(t.day);
  out += ", ";
  char year[16];
  // Padded to four digits, so year 33 reads 0033, where std::to_string would give 33.
  std::snprintf(year, sizeof year, "%04d", t.year);
  out += year;
  return out;
}

const char* english_weekday(int monday0) {
  return monday0 >= 0 && monday0 < 7 ? WEEKDAYS[monday0] : "";
}

const char* english_month(int month1) {
  return month1 >= 1 && month1 <= 12 ? MONTHS[month1 - 1] : "";
}

double round_ms(double ms) { return py_round(ms, 1); }

// The start must come from monotonic_ms() of the clock that is still current; readings of two
// different clocks need not share a zero point.
double elapsed_ms(double start_monotonic_ms) {
  return round_ms(current_clock().monotonic_ms() - start_monotonic_ms);
}

}  // namespace kestrane
