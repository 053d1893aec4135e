/*
 * Parses a date-time from left to right with a Cursor whose take and digits advance only on a
 * match, so a step either consumes its text or ends the parse with nullopt. parse_iso_datetime
 * reads the date, then the clock, then a zone, and returns early when the text ends before a zone.
 * A zoned moment goes through microseconds since the epoch and local_time_of_unix_us instead. The
 * same microsecond count serves wall_seconds_between.
 */
#include "backend/common/iso_datetime.h"

#include <chrono>
#include <cstdint>

#include "backend/common/ascii.h"
#include "backend/common/utf8.h"

namespace kestrane {

namespace {

// Holds a view, so the text must outlive it. pos_ must not pass the end: digits() subtracts it
// from the size without a sign, and a larger pos_ would wrap to a huge remainder.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  // The end reads as '\0', which is none of the characters the parser asks for, so take() and
  // fraction() need no end test of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }
  // One whole UTF-8 sequence (an invalid byte counts as one).
  void skip_code_point() {
    char32_t cp = 0;
    pos_ += decode_utf8_at(text_, pos_, cp);
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `width` ASCII digits.
  std::optional<int> digits(int width) {
    if (text_.size() - pos_ < static_cast<size_t>(width)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }
  // 1 to 6 digits after the decimal point, as microseconds.
  std::optional<int> fraction() {
    int value = 0;
    int count = 0;
    // A seventh digit stays unread, and the parser then refuses the text because neither a zone
    // nor the end follows.
    while (count < 6 && is_ascii_digit(peek())) {
      value = value * 10 + (peek() - '0');
      skip();
      ++count;
    }
    if (count == 0) return std::nullopt;
    // Scales to six places: .5 is read as 5 with count 1 and becomes 500000.
    for (int i = count; i < 6; ++i) value *= 10;
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct ClockTime {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// HH[:MM[:SS[.f]]]
std::optional<ClockTime> parse_clock(Cursor& in) {
  ClockTime t;
  auto hour = in.digits(2);
  if (!hour) return std::nullopt;
  t.hour = *hour;
  if (in.take(':')) {
    auto minute = in.digits(2);
    if (!minute) return std::nullopt;
    t.minute = *minute;
    if (in.take(':')) {
      auto second = in.digits(2);
      if (!second) return std::nullopt;
      t.second = *second;
      if (in.take('.')) {
        auto micro = in.fraction();
        if (!micro) return std::nullopt;
        t.microsecond = *micro;
      }
    }
  }
  // 24:00 and a leap second written as 60 are refused here.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

std::chrono::sys_days civil_days(const LocalTime& t) {
  using namespace std::chrono;
  return sys_days(year(t.year) / month(static_cast<unsigned>(t.month)) /
                  day(static_cast<unsigned>(t.day)));
}

std::int64_t micros_since_epoch(const LocalTime& t) {
  const std::int64_t days = civil_days(t).time_since_epoch().count();
  // Counts the fields as if they were UTC: 1970-01-02 01:00 is 25 hours, or 90,000,000,000
  // microseconds. A zone offset is the caller's to subtract.
  return ((days * 24 + t.hour) * 60 + t.minute) * 60'000'000LL + t.second * 1'000'000LL +
         t.microsecond;
}

void fill_calendar_fields(LocalTime& t) {
  using namespace std::chrono;
  const sys_days days = civil_days(t);
  // iso_encoding runs from 1 for Monday to 7 for Sunday, so one less matches LocalTime.
  t.weekday = static_cast<int>(weekday(days).iso_encoding()) - 1;
  t.yday = static_cast<int>((days - sys_days(year(t.year) / January / 1)).count()) + 1;
}

}  // namespace

std::optional<LocalTime> parse_iso_datetime(std::string_view text) {
  Cursor in(text);
  LocalTime t;
  auto y = in.digits(4);
  if (!y || !in.take('-')) return std::nullopt;
  auto m = in.digits(2);
  if (!m || !in.take('-')) return std::nullopt;
  auto d = in.digits(2);
  if (!d) return std::nullopt;
  t.year = *y;
  t.month = *m;
  t.day = *d;
  // digits() lets 0000 through and chrono has a year 0, so it is excluded separately.
  if (t.year < 1) return std::nullopt;
  {
    using namespace std::chrono;
    const year_month_day ymd(year(t.year), month(static_cast<unsigned>(t.month)),
                             day(static_cast<unsigned>(t.day)));
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (!ymd.ok()) return std::nullopt;
  }
  t.hour = t.minute = t.second = t.microsecond = 0;
  if (in.at_end()) {
    fill_calendar_fields(t);
    return t;
  }
  in.skip_code_point();  // the separator: any single character
  auto clock = parse_clock(in);
  if (!clock) return std::nullopt;
  t.hour = clock->hour;
  t.minute = clock->minute;
  t.second = clock->second;
  t.microsecond = clock->microsecond;
  if (in.at_end()) {
    fill_calendar_fields(t);
    return t;
  }
  // A zone: convert the moment to the machine's local wall-clock time.
  std::int64_t offset_us = 0;
  if (!in.take('Z')) {
    int sign = 0;
    if (in.take('+')) {
      sign = 1;
    } else if (in.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    // Unlike the clock, a zone must have its minutes: +02 alone is refused.
    auto hh = in.digits(2);
    if (!hh || !in.take(':')) return std::nullopt;
    auto mm = in.digits(2);
    if (!mm) return std::nullopt;
    int ss = 0, us = 0;
    if (in.take(':')) {
      auto s = in.digits(2);
      if (!s) return std::nullopt;
      ss = *s;
      if (in.take('.')) {
        auto f = in.fraction();
        if (!f) return std::nullopt;
        us = *f;
      }
    }
    if (*hh > 23 || *mm > 59 || ss > 59) return std::nullopt;
    // East of UTC is positive and is subtracted below: 12:00+02:00 has an offset of 7,200,000,000
    // microseconds and means 10:00 UTC.
    offset_us = sign * ((((*hh * 60LL) + *mm) * 60 + ss) * 1'000'000LL + us);
  }
  if (!in.at_end()) return std::nullopt;
  // Not through a system_clock time point: that holds only 1677-2262.
  std::optional<LocalTime> local = local_time_of_unix_us(micros_since_epoch(t) - offset_us);
  // A moment whose local date falls outside years 1-9999 has no date-time form.
  if (!local || local->year < 1 || local->year > 9999) return std::nullopt;
  return local;
}

double wall_seconds_between(const LocalTime& earlier, const LocalTime& later) {
  return static_cast<double>(micros_since_epoch(later) - micros_since_epoch(earlier)) / 1e6;
}

}  // namespace kestrane
