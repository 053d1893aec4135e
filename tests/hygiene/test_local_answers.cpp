/*
 * Checks the answers given from the local clock, without a model, to questions about the time and
 * the day of the year. Each test fixes the clock through a scoped override and compares the full
 * sentence, or no value when the message should not be answered this way.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/hygiene/local_answers.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using testing::local_time_point;

// Hours 0 and 12 both print as 12, with AM and PM telling them apart. Minutes are padded to two
// digits, hours are not.
TEST(LocalFactAnswer, TimeOfDayOnATwelveHourClock) {
  struct Case {
    int hour, minute;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {0, 5, "The current local time is 12:05 AM."},
      {13, 7, "The current local time is 1:07 PM."},
      {12, 0, "The current local time is 12:00 PM."},
      {9, 30, "The current local time is 9:30 AM."},
      {23, 59, "The current local time is 11:59 PM."},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case runs under its own time.
    ScopedClockOverride clock(local_time_point(2026, 3, 4, c.hour, c.minute));
    EXPECT_EQ(local_fact_answer("What time is it?"), c.answer);
  }
}

// Counting starts at 1, and 31 December of the leap year 2024 gives 366.
TEST(LocalFactAnswer, DayOfTheYear) {
  {
    ScopedClockOverride clock(local_time_point(2026, 1, 1, 10, 0));
    EXPECT_EQ(local_fact_answer("What day of the year is it?"), "Today is day 1 of 2026.");
  }
  {
    ScopedClockOverride clock(local_time_point(2024, 12, 31, 10, 0));
    EXPECT_EQ(local_fact_answer("day of year"), "Today is day 366 of 2024.");
    // Asking both gets the day-of-year answer, even with "runtime" in the message.
    EXPECT_EQ(local_fact_answer("what time is it and what DAY OF THE YEAR, runtime?"),
              "Today is day 366 of 2024.");
  }
}

// Case is ignored and any run of white space, U+3000 included, counts as one space. "somewhat
// timely" matches because it contains "what time", while "whattime" lacks the space. "runtime"
// suppresses the time answer even though "current time" is present.
TEST(LocalFactAnswer, PhrasesAreLooseSubstringsOfTheNormalisedMessage) {
  ScopedClockOverride clock(local_time_point(2026, 7, 4, 15, 7));
  const std::string time = "The current local time is 3:07 PM.";
  struct Case {
    std::string message;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"WHAT   TIME is it", time},
      {"what\ttime", time},
      {"  what\n\ntime  ", time},
      {"what\u3000time", time},
      {"Current Time please", time},
      {"time rn?", time},
      {"somewhat timely", time},
      {"What is the current time of the runtime?", std::nullopt},
      {"what is the hour?", std::nullopt},
      {"time now?", std::nullopt},
      {"whattime", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_fact_answer(c.message), c.answer) << c.message;
}

}  // namespace
}  // namespace kestrane
