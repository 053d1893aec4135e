/*
 * Checks the clock helpers: the text forms of a moment, its local calendar fields, rounding of
 * durations, and the override that replaces the current clock. Formatting tests build their
 * moments from local fields, so they hold in whatever zone the machine uses; the UTC test starts
 * from raw microseconds instead. ScopedClockOverride installs itself for its scope, and helpers
 * such as now_iso_ms and elapsed_ms then read it through current_clock. Overrides nest, and
 * leaving a scope brings back the clock that was current before.
 */
#include "backend/common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using std::chrono::system_clock;

using testing::local_time_point;

TEST(Clock, TimestampForms) {
  auto t = local_time_point(2026, 12, 17, 9, 5, 3, 999999);
  EXPECT_EQ(iso_timestamp_ms(t), "2026-12-17T09:05:03.999");  // truncated, never rounded up
  EXPECT_EQ(iso_timestamp_s(t), "2026-12-17T09:05:03");
  EXPECT_EQ(file_stamp(t), "20261217-090503-999999");
  EXPECT_EQ(file_stamp(local_time_point(2026, 1, 2, 23, 4, 5, 42)), "20260102-230405-000042");
  EXPECT_EQ(iso_timestamp_ms(local_time_point(2026, 1, 2, 0, 0, 0, 1000)),
            "2026-01-02T00:00:00.001");
}

TEST(Clock, UtcStampsDoNotFollowTheLocalZone) {
  // 2026-03-01T09:30:00.250Z, and one microsecond before 1970.
  const system_clock::time_point t{std::chrono::microseconds(1772357400250999LL)};
  EXPECT_EQ(utc_iso_timestamp_s(t), "2026-03-01T09:30:00Z");
  EXPECT_EQ(utc_iso_timestamp_ms(t), "2026-03-01T09:30:00.250Z");
  // A moment before the epoch has to round down, not towards zero: -1 microsecond belongs to the
  // last millisecond of 1969, where plain integer division would give 1970-01-01T00:00:00.000.
  const system_clock::time_point before{std::chrono::microseconds(-1)};
  EXPECT_EQ(utc_iso_timestamp_ms(before), "1969-12-31T23:59:59.999Z");
}

TEST(Clock, LocalTimeFields) {
  LocalTime t = local_time(local_time_point(2024, 12, 31, 13, 7, 0, 5));
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 7);
  EXPECT_EQ(t.microsecond, 5);
  EXPECT_EQ(t.weekday, 1);  // Tuesday
  // yday counts from 1, and 2024 is a leap year, so its last day is 366.
  EXPECT_EQ(t.yday, 366);
  EXPECT_EQ(local_time(local_time_point(2025, 1, 1, 0, 0, 0)).yday, 1);
  EXPECT_EQ(english_long_date(t), "Tuesday, December 31, 2024");
  EXPECT_EQ(english_long_date(local_time(local_time_point(2026, 3, 1, 12, 0, 0))),
            "Sunday, March 1, 2026");
}

TEST(Clock, EnglishNamesNeverFollowTheLocale) {
  EXPECT_STREQ(english_weekday(0), "Monday");
  EXPECT_STREQ(english_weekday(6), "Sunday");
  // An index outside the range gives an empty string, so the result can be printed without a null
  // check. Weekdays run from 0 for Monday, months from 1.
  EXPECT_STREQ(english_weekday(7), "");
  EXPECT_STREQ(english_weekday(-1), "");
  EXPECT_STREQ(english_month(1), "January");
  EXPECT_STREQ(english_month(9), "September");
  EXPECT_STREQ(english_month(12), "December");
  EXPECT_STREQ(english_month(0), "");
  EXPECT_STREQ(english_month(13), "");
}

// 0.25 and 0.75 are exact ties and go to the even digit, 0.2 and 0.8. The double written 0.35 lies
// just below 0.35, so it gives 0.3; scaling by 10 first would make it a tie at 3.5 and yield 0.4.
TEST(Clock, RoundMsKeepsOneDecimalTiesToEven) {
  struct Case {
    double in, out;
  } cases[] = {{0.25, 0.2}, {0.35, 0.3},    {0.75, 0.8},       {12.3456, 12.3},
               {0.04, 0.0}, {99.95, 100.0}, {1234.05, 1234.0}, {2.5, 2.5}};
  for (const auto& c : cases) EXPECT_EQ(round_ms(c.in), c.out) << c.in;
}

TEST(Clock, OverridePinsWallAndMonotonicTime) {
  auto wall = local_time_point(2026, 5, 4, 8, 30, 0, 123456);
  {
    ScopedClockOverride pinned(wall, 1000.0);
    EXPECT_EQ(&current_clock(), &pinned);
    EXPECT_EQ(now_iso_ms(), "2026-05-04T08:30:00.123");
    EXPECT_EQ(local_now().day, 4);
    EXPECT_EQ(elapsed_ms(1000.0), 0.0);
    pinned.advance_ms(12.25);
    // 12.25 is an exact tie and rounds to 12.2.
    EXPECT_EQ(elapsed_ms(1000.0), 12.2);
    // 123456 + 12250 microseconds make 135706, cut to .135.
    EXPECT_EQ(now_iso_ms(), "2026-05-04T08:30:00.135");
    // A wall-clock jump does not move durations.
    pinned.set_now(wall + std::chrono::hours(5));
    EXPECT_EQ(elapsed_ms(1000.0), 12.2);
    pinned.set_monotonic_ms(2000.0);
    EXPECT_EQ(elapsed_ms(1000.0), 1000.0);
    {
      ScopedClockOverride inner(wall - std::chrono::hours(24));
      EXPECT_EQ(local_now().day, 3);
    }
    // The inner override must hand back to the outer one, not to the system clock.
    EXPECT_EQ(&current_clock(), &pinned);
  }
  EXPECT_EQ(&current_clock(), &system_clock_source());
}

TEST(Clock, PausesOnTheOverrideMoveItsTimeWithoutWaiting) {
  const auto wall = local_time_point(2026, 5, 4, 8, 30, 0);
  ScopedClockOverride pinned(wall, 1000.0);
  current_clock().sleep_ms(1500.0);
  current_clock().sleep_ms(0.0);  // recorded, moves nothing
  current_clock().sleep_ms(150.0);
  EXPECT_EQ(pinned.pauses_ms(), (std::vector<double>{1500.0, 0.0, 150.0}));
  EXPECT_EQ(pinned.monotonic_ms(), 2650.0);
  EXPECT_EQ(pinned.now(), wall + std::chrono::milliseconds(1650));
}

TEST(Clock, OverrideIsSafeToReadFromManyThreads) {
  ScopedClockOverride pinned(local_time_point(2026, 5, 4, 8, 30, 0));
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int k = 0; k < 2000; ++k) {
        (void)current_clock().now();
        (void)current_clock().monotonic_ms();
      }
    });
  }
  // This thread moves the time while four others read it. The readers drop what they get; the
  // final sum shows that no step was lost.
  for (int k = 0; k < 2000; ++k) pinned.advance_ms(1.0);
  for (auto& t : readers) t.join();
  EXPECT_EQ(pinned.monotonic_ms(), 2000.0);
}

TEST(Clock, RealMonotonicClockMovesForward) {
  const Clock& real = system_clock_source();
  double a = real.monotonic_ms();
  double b = real.monotonic_ms();
  // Two quick reads may return the same value, so equality is allowed.
  EXPECT_LE(a, b);
  EXPECT_GE(elapsed_ms(a), 0.0);
}

}  // namespace
}  // namespace kestrane
