/*
 * Checks two readings of the same request: which kinds of answer it asks for, and which of its
 * words name a date value. Both work on whole words and phrases, so inflected forms such as
 * "dates" and "Deadlines" set nothing.
 */
#include "backend/webanswer/intent_flags.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

const std::string CURRENT(INTENT_CURRENT_STATUS);
const std::string DATE(INTENT_DATE_OR_TIME_VALUE);

TEST(IntentFlags, FlagsAndDateValueTerms) {
  // Flags and terms are separate results: "by when" sets the date flag but yields no term. Any run
  // of whitespace may part the words of a phrase, so "right\nnow" matches while "rightnow" does
  // not.
  struct Case {
    std::string text;
    TermSet flags;
    TermSet terms;
  } cases[] = {
      {"", {}, {}},
      {"When is the deadline?", {DATE}, {"deadline"}},
      {"due date for taxes", {DATE}, {"due", "date"}},
      // "date" joins "due" only when it ends at a word boundary.
      {"due dates", {DATE}, {"due"}},
      {"What time is it", {DATE}, {}},
      {"by when", {DATE}, {}},
      {"what day", {DATE}, {}},
      {"dates", {}, {}},
      {"Deadlines", {}, {}},
      {"updated", {}, {}},
      {"whenever", {}, {}},
      {"what times", {}, {}},
      {"rightnow", {}, {}},
      {"DEADLINE extension", {DATE}, {"deadline"}},
      {"As Of  Now", {CURRENT}, {}},
      {"at the  moment", {CURRENT}, {}},
      {"right\nnow", {CURRENT}, {}},
      {"today's weather", {CURRENT}, {}},
      {"currently", {CURRENT}, {}},
      {"presently open", {CURRENT}, {}},
      {"current events", {CURRENT}, {}},
      {"is it open today and when does it close", {CURRENT, DATE}, {}},
      // A letter of another script next to the word means no word boundary.
      {"deadline\xC3\xA9", {}, {}},
      {"deadline_x", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_intent_flags(c.text), c.flags) << c.text;
    EXPECT_EQ(date_value_intent_terms(c.text), c.terms) << c.text;
  }
}

}  // namespace
}  // namespace kestrane
