/*
 * Tests three yes-or-no checks on a model's reply: whether a direct answer may be shown, whether a
 * clarification question is well formed, and whether a malformed decision still clearly says
 * search or slow. The checks share a first step, which the tests prove by putting a thinking block
 * in front of text that passes alone. The tables then place cases on both sides of a limit, so a
 * limit that shifts by one fails.
 */
#include "backend/webanswer/compact_reply_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrane {
namespace {

// The block contains a line feed and ends right before the text that follows. If it were left in
// place, the one-line rule for answers and questions would reject the reply.
constexpr std::string_view THOUGHT =
    "<|channel>thought\nLet me think about it at length.<channel|>";

TEST(ValidCompactDirectAnswer, LengthEndingAndForbiddenText) {
  // Lengths from 4 to 360 characters pass: "No!" has 3 and fails, 359 letters plus a full stop
  // make 360 and pass, one letter more fails. A bracketed number counts as a citation even with
  // blanks inside, while "[three]" does not. The word "decision" is refused only when a colon
  // follows.
  const std::pair<std::string, bool> cases[] = {
      {"Yes.", true},
      {"Yes", false},
      {"No!", false},  // 3 characters
      {"Ok!!", true},
      {std::string(359, 'a') + ".", true},
      {std::string(360, 'a') + ".", false},
      {"  The filing is due March 31.  ", true},  // trimmed first
      {"Is it due?", false},
      {"It is due (March 31)", false},
      {"It is due March 31 [ 3 ].", false},
      {"It is due March 31 [3].", false},
      {"It is due March 31 [three].", true},
      {"Use web_search for it.", false},
      {"Decision : slow.", false},
      {"The decision was made.", true},
      {"Line one.\nLine two.", false},
      {"Line one.\rLine two.", true},  // only a line feed breaks the line
      {"\u00c9t\u00e9 ok.", true},     // counted in characters, not bytes
  };
  for (const auto& [answer, valid] : cases) {
    EXPECT_EQ(valid_compact_direct_answer(answer), valid) << answer;
  }
  // A thinking block neither counts toward the length nor blocks the answer.
  EXPECT_TRUE(valid_compact_direct_answer(std::string(THOUGHT) + "Yes."));
  // After the block is removed 357 characters remain, within the limit, although the raw reply is
  // more than twice as long.
  EXPECT_TRUE(valid_compact_direct_answer("<|channel>thought\n" + std::string(400, 'x') +
                                          "<channel|>" + std::string(356, 'a') + "."));
}

TEST(ValidCompactClarificationQuestion, LengthAndOneClosingQuestionMark) {
  // Accepted lengths run from 8 to 240 characters. The single question mark must also be the last
  // character, so a doubled one fails just as text after it does.
  const std::pair<std::string, bool> cases[] = {
      {"Which one?", true},
      {"Which?", false},
      {"Which 1?", true},  // 8 characters
      {std::string(239, 'a') + "?", true},
      {std::string(240, 'a') + "?", false},
      {"Which one?? ", false},
      {"Which one? Or the other?", false},
      {"Which one? please", false},
      {"Which one.", false},
      {"Which row [2] do you mean?", false},
      {"Which DECISION: do you mean?", false},
      {"Which\none?", false},
  };
  for (const auto& [question, valid] : cases) {
    EXPECT_EQ(valid_compact_clarification_question(question), valid) << question;
  }
  EXPECT_TRUE(valid_compact_clarification_question(std::string(THOUGHT) + "Which one?"));
}

TEST(CompactInvalidOutputIsNonaffirmative, OnlyOneSearchOrSlowDecisionLine) {
  // The label must open its line and SEARCH or SLOW must be all that follows it. A second DECISION
  // line spoils the reply even when it repeats the first.
  const std::pair<std::string, bool> cases[] = {
      {"DECISION: SLOW\nROW: 9", true},
      {"decision: search\nwhatever else", true},
      {"  DECISION :  Slow  \nREVIEW_MODE: nope", true},
      {"DECISION:\nSLOW", true},  // white space around the parts may cross lines
      {"DECISION: ANSWER\nROW: 1", false},
      {"DECISION: CLARIFY", false},
      {"DECISION: SLOW\nDECISION: SLOW", false},
      {"DECISION: SEARCH\nDECISION: ANSWER", false},
      {"DECISION: SLOW for now", false},
      {"The DECISION: SLOW", false},
      {"DECISION: SLOW\rROW: 1", false},  // a carriage return does not end the line
      {"", false},
      {"no decision here", false},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(compact_invalid_output_is_nonaffirmative(reply), expected) << reply;
  }
  EXPECT_TRUE(compact_invalid_output_is_nonaffirmative(std::string(THOUGHT) + "DECISION: SLOW"));
}

}  // namespace
}  // namespace kestrane
