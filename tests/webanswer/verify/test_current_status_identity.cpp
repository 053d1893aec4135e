/*
 * Pins when a source row confirms the person an answer names as the present holder of an office.
 * The request has to be a who-question about the current state, and one sentence of the row has to
 * carry both the subject and the holder's name without a rival name or a date that rules the
 * present out. Dates are compared with the clock, so the tests fix it before they ask. The table
 * also checks the target and name terms, which shows whether a wrong verdict began with the words
 * or with the sentence.
 */
#include "backend/webanswer/current_status_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/common/text.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/target_vocabulary.h"
#include "backend/webanswer/term_sets.h"
#include "backend/webanswer/token_scores.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

const char* const WHO = "Who is the current harbor master of Port Vellin?";

std::string terms(const TermSet& set) { return join({set.begin(), set.end()}, " "); }

// The holder's name words the user did not write, as the test reads them.
TermSet answer_entity_terms(const std::string& user, const std::string& answer) {
  // The intersection keeps name terms that the answer literally writes; the two differences then
  // remove the user's words and the generic target words. For "Mara Quillon is the harbor master."
  // this leaves "mara quillon". For "The harbor master of Port Vellin is current." nothing is
  // left, and with no name there is nothing to confirm.
  return term_difference(term_difference(term_intersection(named_entity_terms(answer),
                                                           normalized_literal_word_terms(answer)),
                                         normalized_literal_word_terms(user)),
                         GENERIC_TARGET_FACT_TERMS);
}

// Filled by position; the two term lists share a type, so their order in a case has to match the
// order here.
struct Case {
  const char* name;
  std::string user;
  std::string answer;
  Json row;
  const char* target_terms;
  // The number of words here matters: with "quillon" alone a row naming just Quillon is enough,
  // while "mara quillon" needs both words in the row.
  const char* entity_terms;
  bool corroborated;
};

Json row(const std::string& title, const std::string& text) {
  return {{"source_number", 2}, {"title", title}, {"text", text}};
}

TEST(CurrentStatusIdentity, RowMustStateThePresentHolderInOneSentence) {
  // Noon on 15 June 2030 puts "effective March 1, 2031" in the future. Without a fixed clock that
  // case would change its result once the real date passed.
  ScopedClockOverride clock(testing::local_time_point(2030, 6, 15, 12));
  const std::string answer = "Mara Quillon is the harbor master.";
  // The request's "who" and "current" are not among the expected target terms; what remains is the
  // office and the place.
  const char* target = "harbor master port vellin";
  const char* mara = "mara quillon";
  // Sentences are judged one at a time. "Oren Dask is the harbor master" followed by the same
  // sentence about Mara Quillon passes, because the second one qualifies alone. With both names
  // inside one sentence, Oren Dask competes and the row is refused. A line feed between title and
  // text, or a pipe, separates the pieces, so "Oren" ending the title and "Dask" opening the text
  // do not form a rival name.
  const Case cases[] = {
      {"present holder", WHO, answer,
       row("Port Vellin harbor office", "Mara Quillon is the harbor master of Port Vellin."),
       target, mara, true},
      {"one-word name needs that word", WHO, "The harbor master is Quillon.",
       row("Notices.", "Quillon is the harbor master of Port Vellin."), target, "quillon", true},
      {"two-word name needs two of its words", WHO, answer,
       row("Notices.", "Quillon is the harbor master of Port Vellin."), target, mara, false},
      {"current status but not a who-question", "What is the current harbor fee at Port Vellin?",
       "Mara Quillon sets the harbor fee.",
       row("Port Vellin harbor office", "Mara Quillon is the harbor master of Port Vellin."),
       "harbor port vellin", mara, false},
      {"who-question without a current status", "Who was harbor master of Port Vellin?", answer,
       row("Port Vellin harbor office", "Mara Quillon is the harbor master of Port Vellin."),
       "port vellin", mara, false},
      {"holder only from a future date", WHO, answer,
       row("Port Vellin harbor office",
           "Mara Quillon is named harbor master of Port Vellin, effective March 1, 2031."),
       target, mara, false},
      {"span of years", WHO, answer,
       row("Port Vellin harbor office",
           "Mara Quillon is the harbor master of Port Vellin; deputy from 2015 to 2019."),
       target, mara, false},
      {"answer names only the user's words", WHO, "The harbor master of Port Vellin is current.",
       row("Port Vellin harbor office", "Mara Quillon is the harbor master of Port Vellin."),
       target, "", false},
      {"row misses the subject", WHO, answer,
       row("Gazette", "Mara Quillon is the pilot of Lake Orrin."), target, mara, false},
      {"competing two-word name in the only present sentence", WHO, answer,
       row("Gazette notices.",
           "Mara Quillon is listed. Oren Dask is the harbor master of Port Vellin."),
       target, mara, false},
      {"another sentence of the row qualifies", WHO, answer,
       row("Gazette notices.",
           "Oren Dask is the harbor master of Port Vellin. Mara Quillon is the harbor master of "
           "Port Vellin."),
       target, mara, true},
      {"names joined by a blank compete", WHO, answer,
       row("", "Notice by Oren Dask: Mara Quillon is the harbor master of Port Vellin."), target,
       mara, false},
      {"a line feed breaks the name", WHO, answer,
       row("Notice by Oren", "Dask: Mara Quillon is the harbor master of Port Vellin."), target,
       mara, true},
      {"pipe-separated cells are segments", WHO, answer,
       row("Oren Dask | Mara Quillon is the harbor master of Port Vellin", ""), target, mara, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terms(meaningful_target_tokens(c.user)), c.target_terms);
    // Goes through the local helper, so this line checks the test's own reading of the name and
    // not a result handed back by the function under test.
    EXPECT_EQ(terms(answer_entity_terms(c.user, c.answer)), c.entity_terms);
    // Takes the request first and the answer second; both are strings, so the compiler would not
    // notice a swap.
    EXPECT_EQ(compact_current_status_identity_is_corroborated(c.user, c.answer, c.row),
              c.corroborated);
  }
}

TEST(CurrentStatusIdentity, FutureDateIsReadAgainstTheClock) {
  // The date lies between the two clocks used below, 15 June 2030 and 15 June 2031, so the same
  // row must turn from refused to confirmed.
  const Json announcement =
      row("Port Vellin harbor office",
          "Mara Quillon is named harbor master of Port Vellin, effective March 1, 2031.");
  const std::string answer = "Mara Quillon is the harbor master.";
  {
    // The inner block ends this override before the next one is created, so the two do not
    // overlap.
    ScopedClockOverride clock(testing::local_time_point(2030, 6, 15, 12));
    EXPECT_FALSE(compact_current_status_identity_is_corroborated(WHO, answer, announcement));
  }
  ScopedClockOverride clock(testing::local_time_point(2031, 6, 15, 12));
  EXPECT_TRUE(compact_current_status_identity_is_corroborated(WHO, answer, announcement));
}

TEST(CurrentStatusIdentity, MissingOrEmptyRowIsNeverCorroboration) {
  ScopedClockOverride clock(testing::local_time_point(2030, 6, 15, 12));
  const std::string answer = "Mara Quillon is the harbor master.";
  // The last candidate holds the holder's name but is a bare string, not a record, so the name by
  // itself must not count. The other three have no text to search.
  for (const Json& candidate : {Json(), Json::object(), Json::array(), Json("Mara Quillon is")})
    EXPECT_FALSE(compact_current_status_identity_is_corroborated(WHO, answer, candidate))
        << candidate.dump();
}

}  // namespace
}  // namespace kestrane
