/*
 * Pins how a short answer is checked against the title and text of one source row. The table test
 * first compares the term sets that compact_answer_terms derives from answer, row and request,
 * then the verdict for the same three inputs, so a wrong verdict can be traced to the set behind
 * it. The other two tests pin how figures become comparable tokens and how row fields that are not
 * strings are turned into text.
 */
#include "backend/webanswer/compact_faithfulness.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/common/text.h"

namespace kestrane {
namespace {

// Joins in the set's own iteration order, and the expected strings rely on that order being
// sorted: "for the town council" must come out as "council town", and digits go before letters, as
// in "1923 council town".
std::string terms(const TermSet& set) { return join({set.begin(), set.end()}, " "); }

// The table fills this by position, and the three term lists share one type, so a swapped pair
// would still compile and show up as failed expectations.
struct Case {
  const char* name;
  std::string user;
  std::string answer;
  std::string title;
  std::string text;
  const char* user_terms;
  const char* capitalized_terms;  // answer-specific capitalised terms
  // Answer terms the row does not back. Figures count as written: "3rd" is listed when the row
  // says "May 3" and is gone when the row says "May 3rd".
  const char* unsupported_terms;
  bool faithful;
};

const char* const BRIDGE = "Which company built the Corvale footbridge?";
const char* const BRIDGE_TERMS = "built company corvale footbridge";
const char* const BRIDGE_TITLE = "Corvale footbridge history";
const char* const BRIDGE_TEXT = "The Corvale footbridge was built by Tessaly Works in 1921.";
// The expected request terms are just "corvale festival", so "played" in an answer gets no cover
// from the request and is listed as "play" when the row says "sang".
const char* const FESTIVAL = "Which band played the Corvale festival?";
// Holds "sailing" and "races" but no form of "organizing", which leaves "organiz" as the one
// unsupported term until a case adds "concerts".
const char* const REGATTA_ROW = "Corvale regatta sailing races are set.";

TEST(CompactAnswerFaithfulness, StrictTestThenNameAndActionWordPaths) {
  // An empty unsupported list passes, even for an empty answer. The bridge cases trace the limit
  // beyond that: "council town" is two leftover terms and passes, "council harbor town" is three
  // and fails. Two leftovers still fail when the request asks for the current state or when the
  // row lacks the name, as with "Brask".
  const Case cases[] = {
      {"strict test, no intent", BRIDGE, "Tessaly Works built the footbridge in 1921.",
       BRIDGE_TITLE, BRIDGE_TEXT, BRIDGE_TERMS, "tessaly work", "", true},
      {"strict test whatever the intent", "Who currently builds the Corvale footbridge?",
       "Tessaly Works built the footbridge in 1921.", BRIDGE_TITLE, BRIDGE_TEXT,
       "build corvale currently footbridge", "tessaly work", "", true},
      {"empty answer passes the strict test", BRIDGE, "", BRIDGE_TITLE, BRIDGE_TEXT, BRIDGE_TERMS,
       "", "", true},
      {"name path: two new lower-case terms", BRIDGE,
       "Tessaly Works built the footbridge in 1921 for the town council.", BRIDGE_TITLE,
       BRIDGE_TEXT, BRIDGE_TERMS, "tessaly work", "council town", true},
      {"name path: three new lower-case terms", BRIDGE,
       "Tessaly Works built the footbridge in 1921 for the town council and harbor.", BRIDGE_TITLE,
       BRIDGE_TEXT, BRIDGE_TERMS, "tessaly work", "council harbor town", false},
      {"name path closed to a current-status request",
       "Who currently builds the Corvale footbridge?",
       "Tessaly Works built the footbridge in 1921 for the town council.", BRIDGE_TITLE,
       BRIDGE_TEXT, "build corvale currently footbridge", "tessaly work", "council town", false},
      {"value in neither title nor text", BRIDGE,
       "Tessaly Works built the footbridge in 1923 for the town council.", BRIDGE_TITLE,
       BRIDGE_TEXT, BRIDGE_TERMS, "tessaly work", "1923 council town", false},
      {"name only in the title", BRIDGE,
       "Tessaly Works built the footbridge in 1921 for the town council.", "Tessaly Works archive",
       "The Corvale footbridge was built in 1921.", BRIDGE_TERMS, "tessaly work", "council town",
       true},
      {"name the row never writes", BRIDGE,
       "Brask Works built the footbridge in 1921 for the town council.", BRIDGE_TITLE, BRIDGE_TEXT,
       BRIDGE_TERMS, "brask work", "council town", false},
      {"May 3rd against May 3", FESTIVAL,
       "Larkspur Quartet played the Corvale festival on May 3rd with the choir.",
       "Corvale festival", "On May 3 the choir sang with Larkspur Quartet at the Corvale festival.",
       "corvale festival", "larkspur may quartet", "3rd play", false},
      {"May 3rd in both", FESTIVAL,
       "Larkspur Quartet played the Corvale festival on May 3rd with the choir.",
       "Corvale festival",
       "On May 3rd the choir sang with Larkspur Quartet at the Corvale festival.",
       "corvale festival", "larkspur may quartet", "play", true},
      {"a hyphenated date in both", FESTIVAL,
       "Larkspur Quartet played the Corvale festival on 2026-05-03 with the town choir.",
       "Corvale festival", "Larkspur Quartet played the Corvale festival on 2026-05-03.",
       "corvale festival", "larkspur quartet", "choir with", true},
      {"-ing path for a request phrased with -ing", "Which club is hosting the Corvale regatta?",
       "The regatta is organizing its sailing races.", "Corvale regatta", REGATTA_ROW,
       "corvale host regatta", "", "organiz", true},
      {"-ing path needs the request's verb form", "Which club runs the Corvale regatta?",
       "The regatta is organizing its sailing races.", "Corvale regatta", REGATTA_ROW,
       "corvale regatta", "", "organiz", false},
      {"-ing path needs the other terms in the row", "Which club is hosting the Corvale regatta?",
       "The regatta is organizing its sailing races and concerts.", "Corvale regatta", REGATTA_ROW,
       "corvale host regatta", "", "concert organiz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json row = {{"source_number", 1}, {"title", c.title}, {"text", c.text}};
    // The order is answer, row, request. The first and last are both strings, so swapping them
    // compiles and judges the request instead of the answer.
    const CompactAnswerTerms derived = compact_answer_terms(c.answer, row, c.user);
    EXPECT_EQ(terms(derived.user_terms), c.user_terms);
    EXPECT_EQ(terms(derived.answer_specific_capitalized_terms), c.capitalized_terms);
    EXPECT_EQ(terms(derived.unsupported_terms), c.unsupported_terms);
    EXPECT_EQ(compact_direct_answer_is_source_faithful(c.answer, row, c.user), c.faithful);
  }
}

TEST(CompactAnswerFaithfulness, NumbersCompareWithoutSeparators) {
  // Separators inside a figure vanish: "10:30" gives 1030 and "5/3" gives 53. "3RD" is
  // lower-cased, and "v2" yields no token because its digit hangs on a letter. The order is that
  // of text, so 20260503 comes before 3rd.
  EXPECT_EQ(terms(compact_numeric_tokens("Opens 10:30, 2026-05-03 or 5/3, May 3RD, v2")),
            "1030 20260503 3rd 53");
  EXPECT_EQ(terms(compact_numeric_tokens("\u0663 of 9")), "9");  // digits beyond ASCII drop out
}

TEST(CompactAnswerFaithfulness, RowFieldsOfAnyTypeReadAsText) {
  // A list keeps its brackets and gets single quotes, and a number becomes its digits. Title and
  // text are joined by a line feed, which stays even when both fields are missing.
  const Json odd = {{"title", Json::array({"Tessaly Works"})}, {"text", 1921}};
  EXPECT_EQ(compact_row_text(odd), "['Tessaly Works']\n1921");
  EXPECT_EQ(compact_row_text(Json()), "\n");
  // A row that is a bare JSON string must give a plain refusal rather than an exception.
  EXPECT_FALSE(compact_direct_answer_is_source_faithful(
      "Brask Works built the footbridge for the town council.", Json("text"), BRIDGE));
}

}  // namespace
}  // namespace kestrane
