/*
 * Checks the search for future dates in text and the decision built on it: whether an answer
 * describes something not yet in effect although the request asks for the present state. The first
 * tests cover date forms, the meaning of today and the context cut out around a date. The later
 * ones add transition phrases near the date and the review's own judgement. Tests that pass no
 * explicit today override the clock, because the result would otherwise depend on the day of the
 * run.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/webanswer/future_dates.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

// `n` code points of non-word filler, three bytes each.
std::string dashes(size_t n) { return repeat("\u2014", static_cast<long long>(n)); }

TEST(FutureDatesParse, WrittenFormsFoundAndOthersNot) {
  // The first day of the year puts every valid date in the table in the future, so an empty result
  // is due to the form or to an impossible day.
  const CalendarDate today{2099, 1, 1};
  // Accepted forms start with an English month name or its abbreviation, then a day and a
  // four-digit year; the ordinal ending, the period and the comma are optional. Day-first, numeric
  // and partial dates are not found, nor is a month name inside a longer word.
  struct Case {
    const char* text;
    CalendarDate date;  // year 0: nothing found
  } cases[] = {
      {"March 5th, 2099", {2099, 3, 5}},
      {"Mar. 5 2099", {2099, 3, 5}},
      {"march 05,2099", {2099, 3, 5}},
      {"Sept 30, 2099", {2099, 9, 30}},
      {"SEPTEMBER 1 2099", {2099, 9, 1}},
      {"dec \u0663\u0661, 2099", {2099, 12, 31}},  // Arabic-Indic digits
      {"March 5, 20990", {}},
      {"5 March 2099", {}},
      {"2099-03-05", {}},
      {"03/05/2099", {}},
      {"March 2099", {}},
      {"March 5", {}},
      {"Feb 29, 2099", {}},
      {"April 31, 2099", {}},
      {"Jan 0, 2099", {}},
      {"Marching 5, 2099", {}},
  };
  for (const auto& c : cases) {
    const auto dates = future_dates_in_text(c.text, today);
    if (c.date.year == 0) {
      EXPECT_TRUE(dates.empty()) << c.text;
    } else {
      ASSERT_EQ(dates.size(), 1u) << c.text;
      EXPECT_EQ(dates[0].date, c.date) << c.text;
      // These texts are shorter than the context limit, so the context is the whole text.
      EXPECT_EQ(dates[0].context, c.text);
    }
  }
  // 2096 is a leap year and 2099 is not, so the day is checked against the actual calendar.
  EXPECT_EQ(future_dates_in_text("Feb 29, 2096", CalendarDate{2096, 1, 1}).size(), 1u);
  EXPECT_TRUE(future_dates_in_text("", today).empty());
}

TEST(FutureDatesParse, TodayIsNotFuture) {
  // The comparison is strict: a date equal to today is not future, the following day is.
  const CalendarDate today{2099, 3, 5};
  EXPECT_TRUE(future_dates_in_text("March 5, 2099", today).empty());
  EXPECT_EQ(future_dates_in_text("March 6, 2099", today).size(), 1u);
  // Without an explicit today the clock decides, read at the call.
  ScopedClockOverride clock(testing::local_time_point(2099, 3, 5, 23, 59));
  EXPECT_TRUE(future_dates_in_text("March 5, 2099").empty());
  EXPECT_EQ(future_dates_in_text("March 6, 2099").size(), 1u);
  // One minute later March 6 has itself become today, which shows that the local calendar day
  // counts and that no earlier reading is kept.
  clock.set_now(testing::local_time_point(2099, 3, 6));
  EXPECT_TRUE(future_dates_in_text("March 6, 2099").empty());
}

TEST(FutureDatesParse, ContextCountsCodePointsBothSides) {
  const CalendarDate today{2099, 1, 1};
  const std::string date = "June 1, 2099";
  // Each side has 96 code points, of which 90 are kept, so the accented letter and five dashes
  // fall away. A limit counted in bytes would keep only 30 of the three-byte dashes.
  const std::string text = "é" + dashes(95) + date + dashes(95) + "é";
  const auto dates = future_dates_in_text(text + " and July 4, 2099", today);
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates[0].context, dashes(90) + date + dashes(90));
  EXPECT_EQ(dates[1].date, (CalendarDate{2099, 7, 4}));
  // Clamped at the start of the text.
  EXPECT_EQ(future_dates_in_text("ab " + date + "!", today)[0].context, "ab " + date + "!");
}

TEST(FutureDatesParse, TransitionPhraseWithinNinetyCodePoints) {
  // With the clock in 2030, the dates in 2099 are future and the one in 2020 is past.
  const ScopedClockOverride clock(testing::local_time_point(2030, 1, 1, 12));
  const char* request = "Who runs the museum right now?";
  const std::string date = "January 1, 2099";
  // "effective " has 10 characters, so 80 dashes fill the 90 exactly and 81 push its first letter
  // out. After the date, 78 dashes and the 12 characters of "takes effect" also make 90. A future
  // date alone is no mismatch, nor is a transition with a past date, and "Successful" does not
  // count as "successor" does.
  struct Case {
    std::string text;
    bool mismatch;
  } cases[] = {
      // "effective" and its gap fill exactly 90 code points before the date.
      {"effective " + dashes(80) + date, true},
      {"effective " + dashes(81) + date, false},
      {date + dashes(78) + "takes effect", true},
      {date + dashes(79) + "takes effect", false},
      {"She is set to succeed him on " + date + ".", true},
      {"He became director on March 1, 2020.", false},
      {"The director, " + date + ", was named.", false},
      {"Successful bid on " + date, false},
      {"The successor starts work on " + date, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(future_effective_current_mismatch(request, c.text), c.mismatch) << c.text;
  }
}

TEST(FutureDatesParse, ReviewJudgementAndRequestKind) {
  const ScopedClockOverride clock(testing::local_time_point(2030, 1, 1, 12));
  const std::string successor = "She is set to succeed him on January 1, 2099.";
  // The phrase may be broken across lines, as in "right\nnow".
  for (const char* request : {"What does it cost currently?", "price as of today",
                              "Who leads it at the moment?", "open right\nnow?"}) {
    EXPECT_TRUE(is_current_status_request(request)) << request;
    EXPECT_TRUE(future_effective_current_mismatch(request, successor)) << request;
  }
  // When the request does not ask for the present state, even an explicit false from the review
  // causes no mismatch.
  for (const char* request : {"ocean currents", "Who was the director in 2020?", ""}) {
    EXPECT_FALSE(is_current_status_request(request)) << request;
    EXPECT_FALSE(future_effective_current_mismatch(request, successor,
                                                   Json{{"answer_in_effect_today", false}}));
  }
  const char* now = "Who is the director now?";
  ASSERT_FALSE(is_current_status_request(now));  // a bare "now" is not enough
  const char* today = "Who is the director today?";
  // A readable judgement decides alone: true overrides the successor sentence, and false, also as
  // "no" or " FALSE ", needs no date in the text. Anything else, such as 0, "maybe", a missing key
  // or a review that is no map, leaves the decision to the text.
  struct Case {
    Json review;
    std::string text;
    bool mismatch;
  } cases[] = {
      {Json{{"answer_in_effect_today", true}}, successor, false},
      {Json{{"answer_in_effect_today", "no"}}, "No date here.", true},
      {Json{{"answer_in_effect_today", " FALSE "}}, "", true},
      {Json{{"answer_in_effect_today", 0}}, successor, true},  // numbers are not read
      {Json{{"answer_in_effect_today", "maybe"}}, "No date here.", false},
      {Json::object(), successor, true},
      {Json("not a review"), successor, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(future_effective_current_mismatch(today, c.text, c.review), c.mismatch)
        << c.review.dump() << " " << c.text;
  }
}

}  // namespace
}  // namespace kestrane
