/*
 * Pins how evidence text is read for dates and values, and when a future date undermines an answer
 * about the present. The date checks come first, since a question about a deadline is met only by
 * text that carries such a value. Value phrases, word terms and event listings follow. The last
 * two tests differ in where today comes from: future_dates_in_text takes it as an argument, while
 * future_effective_current_mismatch follows the clock, which the test pins.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/source_sentences.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using Texts = std::vector<std::string>;

// The calendar check is the narrower one: each row that passes it also passes the deadline check,
// while "early March" or "2 weeks" passes only the second. Slash forms go by shape alone, so
// "50/50" counts, and "3rd of May" fails both because the day comes first.
TEST(DeadlineDates, CalendarAndApproximateValues) {
  struct Case {
    const char* text;
    bool calendar;
    bool deadline;
  } cases[] = {
      {"Applications close March 15, 2025.", true, true},
      {"Sept. 9", true, true},
      {"May 3rd", true, true},
      {"in Sep 2025", true, true},
      {"1/2 cup", true, true},
      {"50/50", true, true},
      {"early March", false, true},
      {"by the end of December", false, true},
      {"mid-March", false, false},
      {"fall 2025", false, true},
      {"10 business days", false, true},
      {"2 weeks", false, true},
      {"3rd of May", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_calendar_date_value(c.text), c.calendar) << c.text;
    EXPECT_EQ(has_deadline_date_value(c.text), c.deadline) << c.text;
  }
}

TEST(DeadlineDates, RequestIntentAndMissingDates) {
  // A question that asks for no date switches all three functions off: even "March 15" is no
  // match, and an empty row gives no reason.
  EXPECT_FALSE(target_requires_deadline_date_value("what is the capital of Peru"));
  EXPECT_FALSE(source_context_matches_query_intent("what is the capital of Peru", "March 15"));
  EXPECT_EQ(missing_required_deadline_date_value_reason("what is the capital of Peru", Json()), "");

  EXPECT_TRUE(source_context_matches_query_intent("When is the deadline?",
                                                  "The deadline passed last week"));
  EXPECT_TRUE(source_context_matches_query_intent("When is the deadline?",
                                                  "Applications close on March 15"));
  EXPECT_FALSE(source_context_matches_query_intent("When is the deadline?", "Apply online"));
  // "what time" sets the flag but gives no intent words: only a date value matches.
  EXPECT_FALSE(source_context_matches_query_intent("What time does the office open?",
                                                   "The office opening time"));
  // "2 weeks" is an approximate deadline value, as the table above shows, so it satisfies the
  // question without repeating its words.
  EXPECT_TRUE(
      source_context_matches_query_intent("What time does the office open?", "Opens in 2 weeks"));

  const Json soon = {{"direct_answer", "Applications close soon."}, {"supporting_quote", ""}};
  EXPECT_EQ(missing_required_deadline_date_value_reason("When is the deadline?", soon),
            "direct_answer_missing_date_value");
  // The quote is a second chance: a date there clears the reason although direct_answer still has
  // none.
  Json quoted = soon;
  quoted["supporting_quote"] = "Applications close March 15.";
  EXPECT_EQ(missing_required_deadline_date_value_reason("When is the deadline?", quoted), "");
}

// The count isn't the size of the phrase list. "March 5, 2024" yields two phrases but counts once,
// because the year belongs to the date, while "March 123" yields no phrase and still counts one.
// Phrases are lower-cased with blanks collapsed, so "March 5 and march  5" gives a single entry.
TEST(EvidenceValues, PhrasesAndDistinctCounts) {
  struct Case {
    const char* text;
    Texts phrases;
    size_t count;
  } cases[] = {
      {"", {}, 0},
      {"$1,200", {"$1"}, 1},
      {"2024%", {"2024"}, 1},
      {"Decided 12 times", {"decided 12"}, 1},
      {"Monday 5", {}, 0},
      {"March 2024", {"2024"}, 2},
      {"March 123", {}, 1},
      {"5 % and 5%", {"5 %", "5%"}, 2},
      {"March 5 and march  5", {"march 5"}, 1},
      {"March 5, 2024", {"march 5", "2024"}, 1},
      {"March 5, 2024 and 2025", {"march 5", "2024", "2025"}, 2},
      {"Sept. 5, 2024 and 9/5/24", {"sept. 5", "2024", "9/5/24"}, 2},
      {"The deadline is June 30. Fees rose 3.5% to $12.50", {"june 30", "3.5%", "$12.50"}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evidence_value_phrases(c.text), c.phrases) << c.text;
    EXPECT_EQ(distinct_evidence_value_count(c.text), c.count) << c.text;
  }
  EXPECT_EQ(normalized_evidence_value("Mar  5,\n 2024"), "mar 5 2024");
}

TEST(EvidenceValues, RequiredValuesAndEventListings) {
  // "march 5" is already in the question, so it can't be the answer and drops out.
  EXPECT_EQ(evidence_values_required_by_question("When is the deadline for the March 5 meeting?",
                                                 {"march 5", "april 1"}),
            Texts{"april 1"});
  // A cost question keeps amounts and percentages only, in their given order and with the repeated
  // "$20" intact.
  EXPECT_EQ(evidence_values_required_by_question("How much does the pass cost?",
                                                 {"april 1", "$20", "15%", "$20"}),
            (Texts{"$20", "15%", "$20"}));
  EXPECT_TRUE(source_context_has_event_listing("Team A vs. Team B on May 3"));
  EXPECT_FALSE(source_context_has_event_listing("vs. no date"));
  EXPECT_FALSE(source_context_has_event_listing("Team A versus Team B"));
}

TEST(NormalizedWordTerms, AsciiWordsOfThreeOrMore) {
  // The apostrophe is part of the word and one final "s" is cut, which leaves "company'". Digits
  // and words under three letters give no term.
  EXPECT_EQ(normalized_word_terms("Company's"), TermSet{"company'"});
  EXPECT_EQ(normalized_word_terms("The 2024 fees, winters and an ox"),
            (TermSet{"and", "fee", "the", "winter"}));
  EXPECT_TRUE(normalized_word_terms("").empty());
}

// Noon keeps the time well clear of midnight, and tm_isdst = -1 lets mktime work out daylight
// saving for that day. struct tm counts years from 1900 and months from 0, hence the two
// subtractions.
std::chrono::system_clock::time_point local_day(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(FutureDates, WrittenDatesAfterToday) {
  // Only dates strictly after this day count, so March 5 gives 0 and March 6 gives 1. Feb 29, 2099
  // doesn't exist, and day-first, ISO and day-less forms aren't read at all.
  const CalendarDate today{2099, 3, 5};
  struct Case {
    const char* text;
    size_t found;
  } cases[] = {
      {"March 5th, 2099", 0}, {"March 6, 2099", 1},    {"Mar. 7 2099", 1},    {"march 07,2099", 1},
      {"Sept 30, 2099", 1},   {"SEPTEMBER 1 2099", 1}, {"March 5, 20990", 0}, {"Feb 29, 2099", 0},
      {"Feb 29, 2096", 0},    {"5 March 2100", 0},     {"2100-03-05", 0},     {"March 2100", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(future_dates_in_text(c.text, today).size(), c.found) << c.text;
  }
  // 2096 is a leap year, so the date is real; the table gives 0 only because it lies before 2099.
  EXPECT_EQ(future_dates_in_text("Feb 29, 2096", CalendarDate{2095, 1, 1}).size(), 1u);
  const std::string text = "012345678 March 6, 2099 " + std::string(200, 'x');
  const auto dates = future_dates_in_text(text, today);
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(dates[0].date, (CalendarDate{2099, 3, 6}));
  // The context reaches 90 characters past the date: one blank and 89 of the 200 x's.
  EXPECT_EQ(dates[0].context, "012345678 March 6, 2099 " + std::string(89, 'x'));
}

TEST(FutureDates, CurrentStatusMismatch) {
  const ScopedClockOverride clock(local_day(2026, 6, 1));
  const char* now = "Who is the chief executive right now?";
  const char* successor = "She is set to succeed him as chief executive on January 1, 2099.";
  EXPECT_TRUE(future_effective_current_mismatch(now, successor));
  // An explicit answer_in_effect_today outweighs the text in both directions: true silences a
  // future date, and "no" reports a mismatch with no date present.
  EXPECT_FALSE(
      future_effective_current_mismatch(now, successor, Json{{"answer_in_effect_today", true}}));
  EXPECT_TRUE(future_effective_current_mismatch(now, "No date here.",
                                                Json{{"answer_in_effect_today", "no"}}));
  EXPECT_FALSE(future_effective_current_mismatch("Who was chief executive?", successor));
  EXPECT_FALSE(
      future_effective_current_mismatch(now, "He became chief executive on March 1, 2020."));
  // The hundred dots put "Succeeds" too far from the date to be read together with it.
  EXPECT_FALSE(future_effective_current_mismatch(
      now, "Succeeds" + std::string(100, '.') + " on January 1, 2099."));
  EXPECT_TRUE(
      future_effective_current_mismatch(now, "The new rules are effective January 1, 2099"));
  // A first date with no wording of change beside it doesn't end the search.
  EXPECT_TRUE(future_effective_current_mismatch(
      now, "Jan 1, 2099 is a date." + std::string(200, ' ') + "Service starts Feb 1, 2099."));
  // The pinned clock decides what is future: the same date a day later is past.
  EXPECT_TRUE(future_effective_current_mismatch(now, "He succeeds her on June 2, 2026."));
  // June 1 is the pinned today, and a change taking effect today is no longer in the future.
  EXPECT_FALSE(future_effective_current_mismatch(now, "He succeeds her on June 1, 2026."));

  for (const char* request :
       {"What is the price currently?", "as of today", "Who chairs the board at the moment?",
        "What is open today?", "the price right\nnow"}) {
    EXPECT_TRUE(is_current_status_request(request)) << request;
  }
  // "currents" contains "current", but a mere substring doesn't make a status request.
  EXPECT_FALSE(is_current_status_request("How strong are ocean currents?"));
}

}  // namespace
}  // namespace kestrane
