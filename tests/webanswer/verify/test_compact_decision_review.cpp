/*
 * Checks how a judge's compact decision, which names a row, an optional second row and an answer,
 * becomes a full review or is refused. A primary row may stand alone, while any other row needs a
 * second one from a different source, and the cited rows must back the answer and its values.
 * Where it can, the review repairs the decision by dropping an unneeded row or cutting a trailing
 * detail, and it records the repair in "compact_decision". The last tests cover two helpers: one
 * adds a shared year to an answer, the other accepts a single primary answer row without a
 * decision.
 */
#include "backend/webanswer/compact_decision_review.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/webanswer/verify/compact_fixtures.h"

namespace kestrane {
namespace {

using testing::answer_decision;
using testing::with;

const char* const BRIDGE = "Which company built the Corvale footbridge?";
// The year is a value that each cited row has to contain. The variant below without a year lets
// rows that lack it still back the answer.
const char* const BUILT = "The company Tessaly Works built the Corvale footbridge in 1921.";
const char* const BUILT_NO_YEAR = "The company Tessaly Works built the Corvale footbridge.";

// The source is passed as Json, so a test can also give it as text, which must not count as a
// source number.
Json row(const Json& source, int authority, const std::string& title, const std::string& text,
         bool signal = true) {
  return {{"source_number", source},        {"title", title},
          {"url", "https://example.test/"}, {"text", text},
          {"authority_score", authority},   {"has_answer_signal", signal}};
}

// Rows 1 and 3 share a source; only row 1 is primary; row 4 has no year.
Json rows() {
  // Decisions refer to rows by 1-based position, not by source number: row 4 is source 3, so
  // citing rows 2 and 4 gives the sources 2 and 3. Row 3 has no year either.
  return Json::array({
      row(1, 8, "Corvale town records", BUILT),
      row(2, 2, "Brenmoor history blog",
          "Records say the company Tessaly Works built the Corvale footbridge in 1921."),
      row(1, 2, "Corvale town records", "The company Tessaly Works built the Corvale footbridge."),
      row(3, 4, "Bridge notes",
          "Notes say the company Tessaly Works built the Corvale footbridge."),
  });
}

TEST(CompactDecisionReview, Refusals) {
  // This decision is accepted as it stands, so each case that changes one key of it is refused for
  // that change alone.
  const Json base = answer_decision(1, nullptr, BUILT);
  struct Case {
    const char* name;
    Json decision;
  };
  // Row numbers must be real integers from 1 to 4; text, 1.0 and true do not count. The largest
  // unsigned 64-bit value would turn into -1 if narrowed to a signed type, so it has to be refused
  // as well. In the last case, cutting the second clause would leave a sentence both rows back,
  // but 1921 from the original answer is missing in row 4, so the result is still a refusal.
  const Case cases[] = {
      {"search decision", with(base, "action", "search")},
      {"clarify decision", with(base, "action", "clarify")},
      {"slow decision", with(base, "action", "slow")},
      {"invalid protocol", with(base, "parse_status", "invalid_protocol")},
      {"row null", with(base, "row", nullptr)},
      {"row 0", with(base, "row", 0)},
      {"row beyond the list", with(base, "row", 5)},
      {"row as text", with(base, "row", "1")},
      {"row as float", with(base, "row", 1.0)},
      {"row as bool", with(base, "row", true)},
      {"row beyond 64 bits", with(base, "row", Json(18446744073709551615ULL))},
      {"corroborating row equal to row", answer_decision(2, 2, BUILT)},
      {"corroborating row beyond the list", answer_decision(2, 5, BUILT)},
      {"corroborating row of the same source", answer_decision(3, 1, BUILT_NO_YEAR)},
      {"same source beside a primary row", answer_decision(1, 3, BUILT_NO_YEAR)},
      {"non-primary row alone", answer_decision(2, nullptr, BUILT)},
      {"non-primary row alone, corroborating row as text", answer_decision(2, "4", BUILT)},
      {"non-primary row said to be primary, alone",
       answer_decision(2, nullptr, BUILT, "primary", "primary")},
      {"primary row alone that does not back the answer",
       answer_decision(1, nullptr,
                       "The company Brask Works repainted the Corvale footbridge in 1921.")},
      {"answer value missing from the corroborating row", answer_decision(2, 4, BUILT)},
      {"repaired answer still held to the answer's values",
       answer_decision(
           2, 4,
           "The company Tessaly Works built the Corvale footbridge, and it was repainted "
           "in 1921.")},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(review_from_compact_evidence_decision(BRIDGE, rows(), c.decision).has_value())
        << c.name;
  // Rows that are not an array give no review, even for a decision that is otherwise good.
  EXPECT_FALSE(review_from_compact_evidence_decision(BRIDGE, Json::object(), base).has_value());
}

TEST(CompactDecisionReview, PrimaryRowAloneCitesOneSource) {
  const auto review = review_from_compact_evidence_decision(
      BRIDGE, rows(), answer_decision(1, nullptr, BUILT, "primary"));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)["direct_answer"], BUILT);
  EXPECT_EQ((*review)["supporting_sources"], Json::array({1}));
  EXPECT_EQ((*review)["source_authority"], "primary");
  // The judge's short word "primary" is translated for the review, while the nested record below
  // keeps it as it was given.
  EXPECT_EQ((*review)["source_requirement"], "official_or_primary");
  EXPECT_EQ((*review)["parse_status"], "compact_evidence_decision");
  // Comparing the text fixes the order of the keys too, and shows that the answer, the action and
  // the parse fields are not copied into the nested record.
  EXPECT_EQ((*review)["compact_decision"].dump(),
            R"({"row":1,"corroborating_row":null,"target_status":"match",)"
            R"("temporal_status":"not_applicable","event_status":"not_applicable",)"
            R"("source_requirement":"primary","source_status":"reliable"})");
  EXPECT_EQ(review->size(), 17u);
  // The nested record must be the last key, which works because the object keeps insertion order.
  EXPECT_EQ(std::prev(review->end()).key(), "compact_decision");
}

TEST(CompactDecisionReview, NonPrimaryRowWithIndependentRowAndAuthorityReconciled) {
  // The decision claims a primary source, but row 2 scores only 2. The stored score wins over the
  // claim: the review says third_party and asks for any reliable source, and row 4 supplies the
  // independent support.
  const auto review = review_from_compact_evidence_decision(
      BRIDGE, rows(), answer_decision(2, 4, BUILT_NO_YEAR, "primary", "primary", "verified"));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)["supporting_sources"], Json::array({2, 3}));
  EXPECT_EQ((*review)["source_authority"], "third_party");
  EXPECT_EQ((*review)["source_requirement"], "any_reliable_source");
  EXPECT_EQ((*review)["answer_in_effect_today"], true);
  // The judge's own claim stays readable here, with the reason for overriding it in the next key.
  EXPECT_EQ((*review)["compact_decision"]["source_requirement"], "primary");
  EXPECT_EQ((*review)["compact_decision"]["authority_reconciled"],
            "non_primary_row_required_explicit_corroboration");
  EXPECT_FALSE((*review)["compact_decision"].contains("answer_reconciliation"));
}

TEST(CompactDecisionReview, AnswerInEffectTodayIsTrueOrNullNeverFalse) {
  // Only "verified" gives true. Even "mismatch" gives null, so code reading this field must treat
  // null as unknown and not as no.
  for (const char* temporal : {"verified", "mismatch", "uncertain", "not_applicable", ""}) {
    const auto review = review_from_compact_evidence_decision(
        BRIDGE, rows(), answer_decision(1, nullptr, BUILT, "reliable", "reliable", temporal));
    ASSERT_TRUE(review.has_value()) << temporal;
    EXPECT_EQ((*review)["answer_in_effect_today"],
              std::string(temporal) == "verified" ? Json(true) : Json())
        << temporal;
  }
}

// Row 4 lacks 1921, but row 1 is primary and backs the answer alone. The second row is therefore
// dropped instead of failing the whole decision, and its number is kept under
// discarded_corroborating_row.
TEST(CompactDecisionReview, PrimaryRowDropsACorroboratingRowThatMissesItsValues) {
  const auto review = review_from_compact_evidence_decision(
      BRIDGE, rows(), answer_decision(1, 4, BUILT, "primary"));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)["supporting_sources"], Json::array({1}));
  EXPECT_EQ((*review)["direct_answer"], BUILT);
  EXPECT_EQ((*review)["compact_decision"].dump(),
            R"({"row":1,"corroborating_row":null,"target_status":"match",)"
            R"("temporal_status":"not_applicable","event_status":"not_applicable",)"
            R"("source_requirement":"primary","source_status":"reliable",)"
            R"("answer_reconciliation":"nonessential_corroborating_row_removed",)"
            R"("discarded_corroborating_row":4})");
  // The same rows with a non-primary selected row give nothing.
  Json demoted = rows();
  // A score of 5 is just below primary, as 6 already counts. Row 1 now needs its second row, and
  // that one misses the year.
  demoted[0]["authority_score"] = 5;
  EXPECT_FALSE(
      review_from_compact_evidence_decision(BRIDGE, demoted, answer_decision(1, 4, BUILT)));
}

TEST(CompactDecisionReview, TrailingDetailOneRowLacksIsCut) {
  Json list = rows();
  // Row 2 now has the painting detail and no longer a year, while row 4 has only the builder. The
  // part both rows back ends before the comma, so the rest is cut and the sentence gets its full
  // stop back.
  list[1]["text"] =
      "Records say the company Tessaly Works built the Corvale footbridge; Brenmoor volunteers "
      "painted it.";
  const auto review = review_from_compact_evidence_decision(
      BRIDGE, list,
      answer_decision(
          2, 4,
          "The company Tessaly Works built the Corvale footbridge, and Brenmoor volunteers "
          "painted it."));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)["direct_answer"], BUILT_NO_YEAR);
  EXPECT_EQ((*review)["supporting_sources"], Json::array({2, 3}));
  EXPECT_EQ((*review)["compact_decision"]["answer_reconciliation"],
            "unsupported_trailing_detail_removed");
}

TEST(CompactDecisionReview, CurrentHolderBackedByItsCorroboratingRow) {
  // The question asks about the current holder, so the date is pinned to keep the result
  // independent of the day the test runs.
  ScopedClockOverride clock(testing::local_time_point(2030, 6, 15, 12));
  const char* const who = "Who is the current harbor master of Port Vellin?";
  // Both rows score 2, so neither can stand alone. They come from sources 5 and 6 and name the
  // same person for the same post.
  const Json list = Json::array({
      row(5, 2, "Port Vellin news", "Mara Quillon is the harbor master of Port Vellin."),
      row(6, 2, "Port Vellin harbor office", "Mara Quillon is the harbor master of Port Vellin."),
  });
  const auto review = review_from_compact_evidence_decision(
      who, list, answer_decision(1, 2, "Mara Quillon is the harbor master of Port Vellin."));
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)["compact_decision"]["current_status_corroboration"],
            "same_current_target_and_answer_entity");
  EXPECT_EQ((*review)["supporting_sources"], Json::array({5, 6}));
}

TEST(CompactAnswerWithSharedYear, AddsTheOneYearBothRowsShare) {
  const char* const when = "When is the Orrin County filing deadline?";
  // This row has two years, 2024 in its title and 2025 in its text, so the second row decides
  // which of them is shared.
  const Json both_years = row(1, 8, "Orrin County filing 2024",
                              "The filing deadline is March 3, 2025; it is open now.");
  const Json one_year = row(2, 2, "Tax desk", "Orrin County's filing deadline is March 3, 2025.");
  // Both years occur here as well, so the shared year is ambiguous and nothing is added.
  const Json two_years =
      row(2, 2, "Tax desk 2024", "Orrin County's filing deadline is March 3, 2025.");
  struct Case {
    std::string answer;
    Json corroborating;
    std::string result;
  };
  // The end punctuation is taken off, the year is put in, and a single mark follows: "Done!!"
  // becomes "Done (2025)!", while a question mark is replaced by a full stop. An answer that
  // already has the year stays as it is. Without a second row no year is added, but outer spaces
  // and the <|end|> marker are still removed. Empty text stays empty.
  const Case cases[] = {
      {"The filing deadline is March 3.", one_year, "The filing deadline is March 3 (2025)."},
      {"The filing deadline is March 3.", two_years, "The filing deadline is March 3."},
      {"The filing deadline is March 3, 2025.", one_year, "The filing deadline is March 3, 2025."},
      {"Is it open?", one_year, "Is it open (2025)."},
      {"Done!!", one_year, "Done (2025)!"},
      {"  The filing deadline is March 3.<|end|>  ", Json(), "The filing deadline is March 3."},
      {"", one_year, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compact_answer_with_shared_year(when, c.answer, both_years, c.corroborating),
              c.result)
        << c.answer;
  // A year that would make the answer unfaithful is left out.
  EXPECT_EQ(compact_answer_with_shared_year(BRIDGE, "Brask Works restored everything.",
                                            row(1, 8, "Log 2025", "Tessaly Works in 2025"),
                                            row(2, 2, "Log", "2025 works")),
            "Brask Works restored everything.");
}

TEST(CompactPrimaryCandidateReview, OnlyOnePrimaryAnswerRowOfOneSource) {
  // None of these rows qualifies: the first is not primary with its score of 4, the second has no
  // answer signal, and the third has the signal as the text "true" instead of a boolean.
  const Json others = Json::array({
      row(2, 4, "Blog", "The company Tessaly Works built it."),
      row(3, 8, "Records", "Corvale footbridge records.", false),
      with(row(4, 8, "Records", "Footbridge."), "has_answer_signal", "true"),
  });
  Json one = others;
  // The only row that meets all conditions, with the lowest score that counts as primary. It is
  // appended last, so it is row 4 in the review although its source number is 1.
  one.push_back(row(1, 6, "Corvale town records", BUILT));
  const auto review = compact_primary_candidate_review(one);
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ((*review)["candidate_comparison"], "Row-only selection chose row 4.");
  EXPECT_EQ((*review)["parse_status"], "compact_primary_reconciliation");
  EXPECT_EQ((*review)["compact_decision"].dump(),
            R"({"primary_reconciliation":"single_specialized_primary_answer_row"})");

  Json two = one;
  // A second qualifying row makes the choice ambiguous, even though it has the same source and the
  // same text.
  two.push_back(row(1, 7, "Corvale town records", BUILT));
  EXPECT_FALSE(compact_primary_candidate_review(two).has_value());
  Json textual = others;
  // The row would qualify but for its source number, which is text and so cannot be cited.
  textual.push_back(row("1", 6, "Corvale town records", BUILT));
  EXPECT_FALSE(compact_primary_candidate_review(textual).has_value());
  EXPECT_FALSE(compact_primary_candidate_review(others).has_value());
  // A null list is handled like one without a candidate.
  EXPECT_FALSE(compact_primary_candidate_review(Json()).has_value());
}

}  // namespace
}  // namespace kestrane
