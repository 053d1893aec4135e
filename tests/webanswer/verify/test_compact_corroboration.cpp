/*
 * Checks the step that repairs a judge's answer when the corroborating row it named is missing or
 * does not hold. The table runs each decision against a small list of rows and expects either a
 * new corroborating row, a shortened answer bound to one, or the decision back unchanged with an
 * empty reason. Row numbers are 1-based positions in the list, while independence is decided by
 * source_number. Each changed decision is then passed to the full review, which must accept it.
 */
#include "backend/webanswer/compact_corroboration.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/webanswer/compact_decision_review.h"
#include "tests/webanswer/verify/compact_fixtures.h"

namespace kestrane {
namespace {

using testing::answer_decision;
using testing::with;

const char* const BRIDGE = "Which company built the Corvale footbridge?";
const char* const BUILT = "The company Tessaly Works built the Corvale footbridge.";
// Up to the comma this is the same text as BUILT, so cutting the second clause gives exactly
// BUILT. The shared-prefix case relies on that.
const char* const BUILT_AND_PAINTED =
    "The company Tessaly Works built the Corvale footbridge, and Brenmoor volunteers painted it.";

Json row(const Json& source, int authority, const std::string& text) {
  return {{"source_number", source},
          {"title", "Notes"},
          {"text", text},
          {"authority_score", authority}};
}

// A score of 6 makes a row primary, and a primary row can stand without a second source.
Json with_primary(const Json& record) { return with(record, "authority_score", 6); }

// This row backs both the building and the painting and is not primary, so it needs support from a
// source other than 5.
const Json SELECTED = row(5, 2,
                          "Records say the company Tessaly Works built the Corvale footbridge; "
                          "Brenmoor volunteers painted it.");
const Json SAME_SOURCE = row(5, 2, "The company Tessaly Works built the Corvale footbridge.");
const Json BACKS_ALL = row(
    6, 2,
    "The company Tessaly Works built the Corvale footbridge, and Brenmoor volunteers painted it.");
// Another source that backs only the builder, so it can support the shortened answer but not the
// full one. Its higher score of 4 is still not primary.
const Json BACKS_BUILDER =
    row(7, 4, "Notes say the company Tessaly Works built the Corvale footbridge.");
const Json UNRELATED = row(8, 2, "The Corvale ferry runs hourly.");

TEST(CorroboratingRowReconciliation, FindsAnIndependentRowOrASharedPrefix) {
  // An empty reason means that the decision must come back untouched; the last two fields then
  // repeat its own values.
  struct Case {
    const char* name;
    Json rows;
    Json decision;
    const char* reason;
    Json corroborating_row;  // of the returned decision
    std::string answer;      // of the returned decision
  };
  // In the first case the judge named row 3, which has source 5 like the selected row and so
  // cannot count. Row 2 comes from source 7 and backs the whole answer, so it is chosen; row 4
  // would do as well, but the earlier one wins. In the third case no independent row mentions the
  // painting, so the answer is cut to BUILT and bound to row 3.
  const Case cases[] = {
      {"first row of another source that backs the whole answer",
       Json::array({SELECTED, BACKS_BUILDER, SAME_SOURCE, row(9, 2, BUILT)}),
       answer_decision(1, 3, BUILT), "selected_corroborating_row_failed_exact_answer_checks", 2,
       BUILT},
      {"a whole-answer row beats an earlier shared-prefix row",
       Json::array({SELECTED, BACKS_BUILDER, BACKS_ALL}),
       answer_decision(1, nullptr, BUILT_AND_PAINTED),
       "selected_corroborating_row_failed_exact_answer_checks", 3, BUILT_AND_PAINTED},
      {"shared prefix bound to the only independent row",
       Json::array({SELECTED, SAME_SOURCE, BACKS_BUILDER}),
       answer_decision(1, nullptr, BUILT_AND_PAINTED),
       "shared_answer_prefix_bound_to_independent_row", 3, BUILT},
      {"a same-source row never corroborates", Json::array({SELECTED, SAME_SOURCE, UNRELATED}),
       answer_decision(1, nullptr, BUILT), "", nullptr, BUILT},
      {"primary selected row", Json::array({with_primary(SELECTED), BACKS_ALL}),
       answer_decision(1, 7, BUILT), "", 7, BUILT},
      {"selected row does not back the answer", Json::array({UNRELATED, BACKS_ALL}),
       answer_decision(1, nullptr, BUILT), "", nullptr, BUILT},
      {"selected row lacks the answer's value",
       Json::array({SELECTED, row(9, 2, std::string(BUILT) + " 1921")}),
       answer_decision(1, nullptr,
                       "The company Tessaly Works built the Corvale footbridge in 1921."),
       "", nullptr, "The company Tessaly Works built the Corvale footbridge in 1921."},
      {"not an answer", Json::array({SELECTED, BACKS_ALL}),
       with(answer_decision(1, nullptr, BUILT), "action", "search"), "", nullptr, BUILT},
      {"invalid protocol", Json::array({SELECTED, BACKS_ALL}),
       with(answer_decision(1, nullptr, BUILT), "parse_status", "invalid_protocol"), "", nullptr,
       BUILT},
      {"row out of range", Json::array({SELECTED, BACKS_ALL}), answer_decision(3, nullptr, BUILT),
       "", nullptr, BUILT},
      {"row as text", Json::array({SELECTED, BACKS_ALL}), answer_decision("1", nullptr, BUILT), "",
       nullptr, BUILT},
      {"selected row without an integer source",
       Json::array({with(SELECTED, "source_number", "5"), BACKS_ALL}),
       answer_decision(1, nullptr, BUILT), "", nullptr, BUILT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text of the decision is kept to show that the call works on a copy and leaves its input
    // alone.
    const std::string before = c.decision.dump();
    const auto [reconciled, reason] =
        reconcile_compact_corroborating_row(BRIDGE, c.rows, c.decision);
    EXPECT_EQ(c.decision.dump(), before);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(reconciled["corroborating_row"], c.corroborating_row);
    EXPECT_EQ(reconciled["answer"], c.answer);
    if (reason.empty()) {
      // Comparing the serialized text also catches a changed key order, which a comparison of
      // single values would miss.
      EXPECT_EQ(reconciled.dump(), before);
      continue;
    }
    // Only those two keys may differ, and they keep their places.
    Json expected = c.decision;
    // Assigning to a key that already exists keeps its position, so this builds the exact text
    // expected from the repaired copy.
    expected["corroborating_row"] = c.corroborating_row;
    expected["answer"] = c.answer;
    EXPECT_EQ(reconciled.dump(), expected.dump());
    // The handler's second call gives the review that let the copy pass.
    const auto review = review_from_compact_evidence_decision(BRIDGE, c.rows, reconciled);
    // A repaired decision that the review then refused would be useless, so the review has to
    // exist and cite the same row.
    ASSERT_TRUE(review.has_value());
    EXPECT_EQ((*review)["compact_decision"]["corroborating_row"], c.corroborating_row);
  }
}

}  // namespace
}  // namespace kestrane
