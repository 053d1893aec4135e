/*
 * Covers the signals that tell whether a line of evidence answers a request, and for which period.
 * Periods are passed around as strings such as "season:fall" or "month:3", read from lines,
 * requests and headings. Comparing the two sides yields a penalty for periods nobody asked about,
 * a question back to the user when answers differ only by period, and a map from canonical text to
 * the period it stands under. The remaining tests settle when a text counts as a current-status or
 * current-value answer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/temporal_contexts.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// A season word counts wherever it stands, even in "Prices fall". A month needs a lead word such
// as "for", "during" or "entering" and must not continue into a day or year: "for Sept. 9 intake"
// gives nothing, while in "for March: 10 days" the colon parts the number from the month.
TEST(CalendarQualifiers, LinesAndRequests) {
  struct Case {
    const char* line;
    QualifierSet qualifiers;
  } cases[] = {
      {"Applications for fall 2025 are due March 15, 2025.", {"season:fall"}},
      {"Deadline for March: 10 days after notice", {"month:3"}},
      {"Entering September 2024, the rule changed", {}},
      {"Prices fall during Sept. and winters are cold",
       {"season:fall", "season:winter", "month:9"}},
      {"for Sept. 9 intake", {}},
      {"the May deadline", {}},
      {"During May, apply", {"month:5"}},
      {"Deadline for the spring term is Jan. 5", {"season:spring"}},
      {"in Sep 2025", {}},
      {"", {}},
      // Upper case, plurals and other white space still name their periods.
      {"FALL TERM: DURING MAY", {"season:fall", "month:5"}},
      {"Springs and summers for June", {"season:spring", "season:summer", "month:6"}},
      {"Forms open ENTERING\tjuly", {"month:7"}},
      {"Caf\u00e9 hours for May", {"month:5"}},
      {"Payment of $75 is due August 15, 2026", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calendar_context_qualifiers(c.line), c.qualifiers) << c.line;

  EXPECT_EQ(request_calendar_qualifiers("When is the deadline for fall admission?"),
            QualifierSet{"season:fall"});
  EXPECT_EQ(request_calendar_qualifiers("What is the March deadline?"), QualifierSet{"month:3"});
  EXPECT_EQ(request_calendar_qualifiers("When may I apply?"), QualifierSet{"month:5"});
  EXPECT_TRUE(request_calendar_qualifiers("what is the price").empty());

  const char* fall = "When is the fall application deadline?";
  EXPECT_EQ(target_temporal_qualifiers(fall, "Spring deadline: for March applicants"),
            (QualifierSet{"month:3", "season:spring"}));
  // Each period the request didn't name costs 16. Spring and March make 32; with "Fall" in the
  // line only March is left over, so 16. A request that names no period is never at odds with one,
  // hence the 0 below.
  EXPECT_EQ(target_temporal_qualifier_penalty(fall, "Spring deadline: for March applicants"), 32);
  EXPECT_EQ(target_temporal_qualifier_penalty(fall, "Fall deadline: for March applicants"), 16);
  EXPECT_EQ(target_temporal_qualifier_penalty("How much is tuition?", "Spring term"), 0);
}

// A null argument leaves its field out of the row. For request terms that differs from an empty
// array, which takes the row out of the count.
Json answer_row(const char* text, Json context = nullptr, Json request_terms = nullptr) {
  Json row = {{"text", text}, {"has_answer_signal", true}};
  if (!request_terms.is_null()) row["line_request_terms"] = request_terms;
  if (!context.is_null()) row["temporal_context_qualifiers"] = context;
  return row;
}

// Asking helps only if naming a period would single out one answer. A dated row without a period
// spoils that, and so do two rows that are both season:fall. One row with two qualifiers is still
// just one answer.
TEST(TemporalAmbiguity, AskedOnlyWhenEveryAnswerHasADistinctPeriod) {
  const char* request = "When is the tuition payment deadline?";
  const Json fall = answer_row("Tuition payment is due March 5, 2026", {"season:fall"});
  const Json spring = answer_row("Tuition payment is due October 1, 2026", {"season:spring"});
  struct Case {
    Json rows;
    bool asked;
  } cases[] = {
      {Json::array({fall, spring}), true},
      {Json::array({fall, spring, answer_row("Tuition payment is due June 1, 2026")}), false},
      {Json::array({fall, answer_row("Tuition payment is due May 9, 2026", {"season:fall"})}),
       false},
      {Json::array({answer_row("Tuition payment due March 5, 2026", {"season:fall", "month:3"})}),
       false},
      // Same canonical text: one row.
      {Json::array(
           {fall, answer_row("Deadline: tuition payment is due March 5, 2026", {"season:spring"})}),
       false},
      // An empty request-term list is not counted at all.
      {Json::array({fall, spring,
                    answer_row("Tuition payment is due June 1, 2026", nullptr, Json::array())}),
       true},
      // A row without a date value gives no value signal for a date request.
      {Json::array({fall, spring, answer_row("Tuition payment is due soon")}), true},
      {Json::array(), false},
      {Json::array({Json{{"text", "x"}}, "not a row"}), false},
  };
  for (const auto& c : cases) {
    // The wording of the question is fixed, and an empty string means there is nothing to ask.
    EXPECT_EQ(evidence_temporal_ambiguity_question(request, c.rows),
              c.asked ? "Which timeframe do you mean?" : "")
        << c.rows.dump();
  }
}

TEST(AnswerSignals, AnchorsAndCurrentStatus) {
  // Three terms are enough for any request. Two are enough only if the request asks about the
  // present, and one isn't enough even then.
  EXPECT_TRUE(has_enough_target_terms_for_evidence_anchor("x", {"a", "b", "c"}));
  EXPECT_TRUE(has_enough_target_terms_for_evidence_anchor("who is it now currently", {"a", "b"}));
  EXPECT_FALSE(has_enough_target_terms_for_evidence_anchor("what is it", {"a", "b"}));
  EXPECT_FALSE(has_enough_target_terms_for_evidence_anchor("currently", {"a"}));

  EXPECT_TRUE(allows_text_current_status_anchor("Who is the current chair of the board?"));
  // Asking for the current rate wants a value, not a person in office, so a text-only anchor isn't
  // allowed.
  EXPECT_FALSE(allows_text_current_status_anchor("What is the current interest rate?"));
  EXPECT_FALSE(allows_text_current_status_anchor("Who chaired the board in 1990?"));

  const char* request = "Who is the current chair of the Larkfield board?";
  const TermSet target = meaningful_target_tokens(request);
  const char* text = "Jane Doe is the chair of the Larkfield board.";
  // The last argument has a threshold: the same text passes with 6 and fails with 5. Without
  // "current" in the request, even 8 doesn't help.
  EXPECT_TRUE(current_status_answer_signal(request, text, target, 6));
  EXPECT_FALSE(current_status_answer_signal(request, text, target, 5));
  EXPECT_FALSE(current_status_answer_signal("Who chairs the Larkfield board?", text, target, 8));
  // A closed span of years says the term has ended, so the text no longer shows who holds the post
  // now. The variants cover the words and dashes that can join the two years.
  for (const char* tenure :
       {" She served as chair from 2010 to 2015.", " Chair 2010\u20132015.", " Chair 2010-2015.",
        " Chair 2010-- 2015.", " Chair from 2010 until 2015."}) {
    EXPECT_FALSE(current_status_answer_signal(request, std::string(text) + tenure, target, 8))
        << tenure;
  }
  // These two aren't read as an ended term: "until" lacks the "from" before the first year, and
  // the other span lies in the 1800s.
  for (const char* open : {" Chair 2010 until 2015.", " Chair 1850 to 1860."}) {
    EXPECT_TRUE(current_status_answer_signal(request, std::string(text) + open, target, 8)) << open;
  }
  // No answer entity besides the target.
  EXPECT_FALSE(
      current_status_answer_signal(request, "the Larkfield board chair is current.", target, 8));
}

TEST(AnswerSignals, CurrentValues) {
  // The question decides what kind of value counts. A cost needs an amount, so the year 2019
  // doesn't do, and a deadline needs more than the bare year 2026.
  EXPECT_TRUE(current_value_answer_signal("How much does the pass cost?", "It costs $20.", {}));
  EXPECT_FALSE(current_value_answer_signal("How much does the pass cost?", "Since 2019.", {}));
  EXPECT_TRUE(current_value_answer_signal("When is the deadline?", "Due March 5.", {}));
  EXPECT_FALSE(current_value_answer_signal("When is the deadline?", "Due in 2026.", {}));

  const char* rate = "What is the current Larkfield bank rate?";
  const TermSet target = meaningful_target_tokens(rate);
  // A question about a current rate needs the value, the target terms and a verb such as "remains"
  // or "is" in one segment. The next line has the terms and the value but no verb, so it fails.
  EXPECT_TRUE(current_value_answer_signal(rate, "The Larkfield bank rate remains 4.5%", target));
  EXPECT_FALSE(current_value_answer_signal(rate, "Larkfield bank rate: 4.5%", target));
  EXPECT_FALSE(
      current_value_answer_signal(rate, "The bank rate remains 4.5%", {"larkfield", "rate"}));
  // Only the given terms are required, so dropping "larkfield" lets the same sentence pass; with
  // an empty set no term is checked.
  EXPECT_TRUE(current_value_answer_signal(rate, "The bank rate remains 4.5%", {"rate"}));
  EXPECT_TRUE(current_value_answer_signal(rate, "It remains 4.5%", {}));
  // The point inside "4.5%" does not cut; " | " does.
  EXPECT_TRUE(current_value_answer_signal(
      rate, "Prices rose. The Larkfield bank rate is 4.5% | Source: bank", target));
  // The bar leaves the terms in one segment and the value in the other, so neither is complete.
  EXPECT_FALSE(current_value_answer_signal(rate, "The Larkfield bank rate | is 4.5%", target));

  const Json row = {{"text", "Jane Doe is the chair of the Larkfield board."},
                    {"authority_score", 8}};
  const char* who = "Who is the current chair of the Larkfield board?";
  EXPECT_TRUE(target_candidate_has_answer_signal(who, row, meaningful_target_tokens(who), true));
  // The last argument opens the route for text-only status answers; the same row fails without it.
  // An authority score given as the string "8" isn't read as a number and fails as well, whereas
  // "It is $5." needs neither.
  EXPECT_FALSE(target_candidate_has_answer_signal(who, row, meaningful_target_tokens(who), false));
  EXPECT_FALSE(
      target_candidate_has_answer_signal(who, Json{{"text", row["text"]}, {"authority_score", "8"}},
                                         meaningful_target_tokens(who), true));
  EXPECT_TRUE(target_candidate_has_answer_signal("How much is it?", Json{{"text", "It is $5."}}, {},
                                                 false));
  EXPECT_EQ(stale_deadline_penalty("When is the deadline?", "Due March 5, 1990."), 0);
}

TEST(TemporalContexts, WindowsUnderPeriodHeadings) {
  const char* page = "Fall term\nApply by March 5\nSpring term\nApply by October 1";
  // Keys are canonical texts, so "Apply by March 5" is filed as "march 5". A new period heading
  // replaces the one before it, which is why "october 1" carries spring alone.
  const std::map<std::string, QualifierSet> expected = {
      {"fall term", {"season:fall"}},
      {"march 5", {"season:fall"}},
      {"spring term", {"season:spring"}},
      {"october 1", {"season:spring"}},
  };
  EXPECT_EQ(evidence_candidate_temporal_contexts("When is the application deadline?", page),
            expected);
  const auto fall_asked =
      evidence_candidate_temporal_contexts("When is the fall application deadline?", page);
  // Text under the period the user asked for gets no entry, as there is nothing to hold against
  // it.
  EXPECT_FALSE(fall_asked.contains("fall term"));
  EXPECT_FALSE(fall_asked.contains("march 5"));

  // A heading and the next 8 lines; the ninth has no entry.
  std::string block = "Winter schedule";
  // Ten lines in all: the heading and nine below it.
  for (int i = 1; i <= 9; ++i) block += "\nLine " + std::to_string(i);
  struct Case {
    int max_following_lines;
    size_t entries;
  } cases[] = {{8, 9}, {0, 1}, {-1, 0}, {-5, 0}, {INT_MAX, 10}};
  for (const auto& c : cases) {
    // The heading counts as one entry, so a window of 0 gives 1 and a window of 8 gives 9. A
    // negative window drops the heading too, and INT_MAX takes all ten lines without overflowing.
    EXPECT_EQ(evidence_candidate_temporal_contexts("", block, c.max_following_lines).size(),
              c.entries)
        << c.max_following_lines;
  }
  EXPECT_FALSE(evidence_candidate_temporal_contexts("", block).contains("line 9"));
  // A blank line ends the window with the block; a requested period closes it.
  EXPECT_EQ(evidence_candidate_temporal_contexts("", "Fall term\n\nApply by March 5").size(), 1u);
  // The two entries are "Spring term" and "A"; the requested fall heading and "B" add none.
  EXPECT_EQ(
      evidence_candidate_temporal_contexts("fall deadline?", "Spring term\nA\nFall term\nB").size(),
      2u);
}

}  // namespace
}  // namespace kestrane
