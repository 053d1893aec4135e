/*
 * Pins how a chosen row is turned straight into a complete review record, with the row's own text
 * as answer, evidence and quote. The row must be a record with an integer source number and text
 * that is not blank; otherwise there is no review. The authority score does not block a review, it
 * just sets how the source is described. Long text is kept whole as evidence but cut in the quote.
 */
#include "backend/webanswer/selected_row_review.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/common/text.h"

namespace kestrane {
namespace {

Json row(const Json& source, const Json& authority, const Json& text) {
  Json candidate = Json::object();
  // A discarded value leaves the key out, while a null is stored as a null. That keeps "no source"
  // and "null source" apart as two different inputs.
  if (!source.is_discarded()) candidate["source_number"] = source;
  if (!authority.is_discarded()) candidate["authority_score"] = authority;
  if (!text.is_discarded()) candidate["text"] = text;
  return candidate;
}

const Json ABSENT = Json(Json::value_t::discarded);

TEST(ReviewFromSelectedRow, PrimaryRowGivesTheWholeSixteenKeyReview) {
  // The text is padded with blanks on both sides, and the expected record shows it trimmed
  // wherever it is used. The 2 is the row number, the 7 the source number.
  const auto review =
      review_from_selected_row(row(7, 6, "  Harrow Water Board renewal forms are due May 9.  "), 2);
  ASSERT_TRUE(review.has_value());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      review->dump(),
      R"({"answer_ready":true,"answer_shape":"single_fact","target_slots":"",)"
      R"("candidate_comparison":"Row-only selection chose row 2.",)"
      R"("selected_evidence":"Row 2, source 7: Harrow Water Board renewal forms are due May 9.",)"
      R"("direct_answer":"Harrow Water Board renewal forms are due May 9.",)"
      R"("supporting_sources":[7],)"
      R"("supporting_quote":"Harrow Water Board renewal forms are due May 9.",)"
      R"("target_match":true,"mismatch_reason":"",)"
      R"("source_requirement":"official_or_primary","source_authority":"primary",)"
      R"("answer_in_effect_today":null,"missing":"","followup_query":"",)"
      R"("parse_status":"row_selection"})");
  for (const char* absent : {"claim_support", "source_roles", "coverage_complete",
                             "synthesis_intent", "sufficiency_reason"})
    EXPECT_FALSE(review->contains(absent)) << absent;
}

TEST(ReviewFromSelectedRow, AuthorityBelowPrimaryOrUnreadableIsUnknown) {
  // The limit lies between 5 and 6: the test above gets "primary" with 6, this one "unknown" with
  // 5. A score that is missing, text, a bool or a list is treated like a low one, even when the
  // list holds a 9.
  for (const Json& authority : {Json(5), ABSENT, Json("high"), Json(true), Json::array({9})}) {
    const auto review = review_from_selected_row(row(7, authority, "Forms are due May 9."), 1);
    ASSERT_TRUE(review.has_value()) << authority.dump();
    EXPECT_EQ((*review)["source_authority"], "unknown") << authority.dump();
    EXPECT_EQ((*review)["source_requirement"], "any_reliable_source") << authority.dump();
  }
}

TEST(ReviewFromSelectedRow, NoReviewWithoutIntegerSourceOrText) {
  struct Case {
    const char* name;
    Json candidate;
  };
  // The source number is not converted: "7", 7.0 and true are all refused, though each could be
  // read as a number.
  const Case cases[] = {
      {"blank text", row(7, 6, " \n\t ")},
      {"no text", row(7, 6, ABSENT)},
      {"no source", row(ABSENT, 6, "Forms are due May 9.")},
      {"null source", row(nullptr, 6, "Forms are due May 9.")},
      {"source as text", row("7", 6, "Forms are due May 9.")},
      {"source as float", row(7.0, 6, "Forms are due May 9.")},
      {"source as bool", row(true, 6, "Forms are due May 9.")},
      {"not a record", Json::array({7, "Forms are due May 9."})},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(review_from_selected_row(c.candidate, 1).has_value()) << c.name;
}

TEST(ReviewFromSelectedRow, LongTextStandsWholeAndIsClippedInTheQuote) {
  // Trimming drops the final blank, which leaves 1499 characters.
  const std::string text = repeat("abcdefghi ", 150);  // 1500 characters, last one a blank
  const auto review = review_from_selected_row(row(3, 0, text), 4);
  ASSERT_TRUE(review.has_value());
  const std::string trimmed = strip(text);
  EXPECT_EQ((*review)["selected_evidence"], "Row 4, source 3: " + trimmed);
  // The cut falls after 1000 characters, the last of them a blank, so the quote keeps 999. The
  // count is still taken from 1000: 1499 - 1000 gives "[truncated 499 chars]".
  EXPECT_EQ((*review)["supporting_quote"], strip(text.substr(0, 1000)) + " ... [truncated " +
                                               std::to_string(trimmed.size() - 1000) + " chars]");
}

}  // namespace
}  // namespace kestrane
