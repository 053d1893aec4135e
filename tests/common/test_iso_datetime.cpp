/*
 * Checks parse_iso_datetime and wall_seconds_between. Text without a zone keeps its fields as
 * written, while text with an offset is converted to the machine's local time. Refused text gives
 * an empty optional, so tests check the result before they read it. The zone and duration tests
 * compare parsed values through wall_seconds_between.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "backend/common/clock.h"
#include "backend/common/iso_datetime.h"

namespace kestrane {
namespace {

// Holds just the fields under test, so that one comparison covers them together; weekday and yday
// are checked apart.
struct Fields {
  int year, month, day, hour, minute, second, microsecond;
};

TEST(ParseIsoDatetime, NaiveForms) {
  struct Case {
    std::string text;
    Fields want;
  } cases[] = {
      {"2026-03-05T14:07:09", {2026, 3, 5, 14, 7, 9, 0}},
      {"2026-03-05 14:07:09", {2026, 3, 5, 14, 7, 9, 0}},
      // The separator is one code point, however many bytes it takes.
      {"2026-03-05\u00e914:07:09", {2026, 3, 5, 14, 7, 9, 0}},
      {"2026-03-05\u300014:07:09", {2026, 3, 5, 14, 7, 9, 0}},
      {"2026-03-05\U0001F60014:07", {2026, 3, 5, 14, 7, 0, 0}},
      {"2026-03-05", {2026, 3, 5, 0, 0, 0, 0}},
      {"2026-03-05T14", {2026, 3, 5, 14, 0, 0, 0}},
      {"2026-03-05T14:07", {2026, 3, 5, 14, 7, 0, 0}},
      {"2026-03-05T14:07:09.5", {2026, 3, 5, 14, 7, 9, 500000}},
      {"2026-03-05T14:07:09.123456", {2026, 3, 5, 14, 7, 9, 123456}},
      {"2024-02-29T23:59:59", {2024, 2, 29, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    const auto t = parse_iso_datetime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ((Fields{t->year, t->month, t->day, t->hour, t->minute, t->second, t->microsecond}),
              c.want)
        << c.text;
  }
  EXPECT_EQ(parse_iso_datetime("2026-03-05")->weekday, 3);  // a Thursday
  // 31 + 28 + 5 = 64, counted from 1.
  EXPECT_EQ(parse_iso_datetime("2026-03-05")->yday, 64);
}

// EXPECT_EQ finds this through argument-dependent lookup, which is why it may follow the test that
// uses it. It has to stay in the namespace of Fields.
bool operator==(const Fields& a, const Fields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.microsecond == b.microsecond;
}

// Besides malformed text this covers dates missing from the calendar (29 February 2025), hour 24,
// second 60, year 0, a separator with nothing after it or of two code points, and a seventh
// fraction digit.
TEST(ParseIsoDatetime, Refusals) {
  for (const char* text :
       {"", "yesterday", "2026-3-5", "2026-02-30", "2025-02-29", "2026-13-01", "2026-03-05T24:00",
        "2026-03-05T12:60", "2026-03-05T12:00:60", "2026-03-05T", "2026-03-05T1",
        "2026-03-05\u00e9\u00e914:00", "2026-03-05T12:00:00.", "2026-03-05T12:00:00 ",
        "2026-03-05T12:00:00+5", "0000-01-01", "2026-03-05T12:00:00.1234567"}) {
    EXPECT_FALSE(parse_iso_datetime(text)) << text;
  }
}

TEST(ParseIsoDatetime, ZonedTextBecomesLocalTime) {
  using namespace std::chrono;
  const system_clock::time_point moment = sys_days(year(2026) / 1 / 15) + hours(12) + minutes(30);
  // The expected value is computed in the local zone too, so the test passes wherever it runs. The
  // four texts name one moment: 14:30 at +02:00 and 07:00 at -05:30 are both 12:30 UTC.
  const LocalTime want = local_time(moment);
  for (const char* text : {"2026-01-15T12:30:00Z", "2026-01-15T12:30:00+00:00",
                           "2026-01-15T14:30:00+02:00", "2026-01-15T07:00:00-05:30"}) {
    const auto got = parse_iso_datetime(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(wall_seconds_between(*got, want), 0.0) << text;
    EXPECT_EQ(got->hour, want.hour) << text;
  }
}

TEST(WallSecondsBetween, CountsAcrossDaysWithFractions) {
  const auto a = *parse_iso_datetime("2025-12-31T23:00:00");
  const auto b = *parse_iso_datetime("2026-01-01T00:00:00.25");
  EXPECT_DOUBLE_EQ(wall_seconds_between(a, b), 3600.25);
  EXPECT_DOUBLE_EQ(wall_seconds_between(b, a), -3600.25);
  // 2024 is a leap year, so 29 February lies between the two dates and makes it two days.
  EXPECT_DOUBLE_EQ(
      wall_seconds_between(*parse_iso_datetime("2024-02-28"), *parse_iso_datetime("2024-03-01")),
      2 * 86400.0);
}

}  // namespace
}  // namespace kestrane
