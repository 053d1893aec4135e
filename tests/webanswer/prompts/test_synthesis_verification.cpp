/*
 * Covers the follow-up check that asks whether the claims of a partial synthesis match the
 * request's target. The prompt is built from the usable claims and the source text they cite, and
 * ends with the one protocol line that the parser then has to find in the reply. The remaining
 * tests decide what happens to a claim record around that check: whether an earlier one outlives a
 * later review, and whether a partial map is good enough to skip repair.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/synthesis_verification.h"
#include "tests/webanswer/prompts/synthesis_fixtures.h"

namespace kestrane {
namespace {

using testing::claim;
using testing::trace_with_sources;

TEST(PartialTargetVerification, PromptWithoutUsableClaimsKeepsBothSectionsEmpty) {
  const Json review = {{"answer_shape", "synthesis"},
                       {"claim_support", {claim("Only a guess.", {1}, "speculative")}}};
  const std::string prompt =
      build_partial_synthesis_target_verification_prompt("q", "[1] T\nSnippet: s", review);
  // The 59 characters end at the first word of the instructions, which fixes the empty sections
  // and their spacing but not the wording after them. The speculative claim is filtered out, so
  // the text of source 1 is not cited either.
  EXPECT_EQ(prompt.substr(0, 59),
            "User request:\nq\n\nMapped claims:\n\n\nCited source text:\n\n\nThis");
  EXPECT_TRUE(prompt.ends_with("nothing else:\nPARTIAL_TARGET_MATCH: true|false"));
}

TEST(PartialTargetVerification, TraceLimitsTheCitedSources) {
  const Json review = {{"answer_shape", "synthesis"},
                       {"claim_support", {claim("A", {3, 1}), claim("B", {4})}}};
  const std::string prompt = build_partial_synthesis_target_verification_prompt(
      "q", "[1] One\n[3] Three\n[4] Four", review, trace_with_sources({3}));
  // With only source 3 in the trace, A keeps [3] and loses [1], and B, which cites only 4,
  // disappears. The source text shrinks in step to the [3] block.
  EXPECT_NE(prompt.find("Mapped claims:\n- A ([3])\n\nCited source text:\n[3] Three\n\n"),
            std::string::npos);
}

TEST(PartialTargetVerification, OnlyTheWholeProtocolLineReadsTrue) {
  // Letter case, blank lines around the line, a space before the colon and one final full stop are
  // tolerated, and a leading thought block is skipped. Other text before or after the line, even a
  // code fence, reads as false, as does a reply that is not a string.
  const struct {
    Json reply;
    bool verdict;
  } cases[] = {
      {"PARTIAL_TARGET_MATCH: true", true},
      {"\n\npartial_target_match : TRUE.\n\n", true},
      {"Partial_Target_Match:True", true},
      {"<|channel>thought\nweighing it<channel|>PARTIAL_TARGET_MATCH: true", true},
      {"PARTIAL_TARGET_MATCH: false", false},
      {"PARTIAL_TARGET_MATCH: FALSE.", false},
      {"Answer: PARTIAL_TARGET_MATCH: true", false},
      {"PARTIAL_TARGET_MATCH: true\nThe claims match.", false},
      {"PARTIAL_TARGET_MATCH: true..", false},
      {"PARTIAL_TARGET_MATCH: yes", false},
      {"```\nPARTIAL_TARGET_MATCH: true\n```", false},
      {"", false},
      {Json(), false},
      {Json(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_partial_synthesis_target_verification(c.reply), c.verdict) << c.reply.dump();
  }
}

TEST(PartialTargetVerification, RetainsTheEarlierRecordItselfUnlessInvalidated) {
  const Json earlier = {{"answer_shape", "synthesis"}, {"claim_support", {claim("A", {1})}}};
  const Json empty = Json::object();
  // Only a boolean false or a non-empty flag list invalidates the earlier record; the text "false"
  // does not.
  const struct {
    const char* name;
    Json later;
    bool retained;
  } cases[] = {
      {"target match unset", Json::object(), true},
      {"target match true", {{"target_match", true}}, true},
      {"target match as text", {{"target_match", "false"}}, true},
      {"empty flag list", {{"unsupported_or_speculative_claims", Json::array()}}, true},
      {"target match false", {{"target_match", false}}, false},
      {"a flagged claim", {{"unsupported_or_speculative_claims", {"Fees may rise."}}}, false},
  };
  for (const auto& c : cases) {
    // The comparison is between addresses: the function hands back the earlier pointer, not a
    // copy, so the earlier record must outlive the result.
    EXPECT_EQ(retain_uninvalidated_synthesis_claims(&earlier, &c.later),
              c.retained ? &earlier : nullptr)
        << c.name;
  }
  EXPECT_EQ(retain_uninvalidated_synthesis_claims(&earlier, nullptr), &earlier);
  EXPECT_EQ(retain_uninvalidated_synthesis_claims(nullptr, &empty), nullptr);
  // An earlier record without usable claims is not retained, even though nothing invalidates it.
  EXPECT_EQ(retain_uninvalidated_synthesis_claims(&empty, &empty), nullptr);
}

TEST(PartialTargetVerification, SkipsRepairOnlyForAValidTargetMatchedPartialMap) {
  const Json base = {
      {"parse_status", "json"},      {"answer_shape", "synthesis"},
      {"target_match", true},        {"coverage_complete", false},
      {"missing", "the 2025 dates"}, {"claim_support", {claim("Runs in July.", {2})}}};
  const Json trace = trace_with_sources({2});
  EXPECT_TRUE(usable_partial_synthesis_can_skip_repair(base, trace));
  EXPECT_TRUE(usable_partial_synthesis_can_skip_repair(base));
  // Two rules differ from the structurally safe sources: a single claim is enough, as in base, but
  // the gap must be named in "missing", since a sufficiency reason does not stand in for it.
  const struct {
    const char* name;
    Json patch;
  } failing[] = {
      {"lenient parse", {{"parse_status", "lenient_json"}}},
      {"single fact", {{"answer_shape", "single_fact"}}},
      {"target match unset", {{"target_match", nullptr}}},
      {"coverage unset", {{"coverage_complete", nullptr}}},
      {"coverage complete", {{"coverage_complete", true}}},
      {"gap only in the sufficiency reason", {{"missing", " "}, {"sufficiency_reason", "dates"}}},
      {"flagged claim", {{"unsupported_or_speculative_claims", {{{"claim", "X"}}}}}},
      {"claim outside the trace", {{"claim_support", {claim("Runs in July.", {7})}}}},
  };
  for (const auto& c : failing) {
    Json review = base;
    // The two unset cases therefore test an absent field, where update() would have left a null.
    review.merge_patch(c.patch);  // a null removes the field
    EXPECT_FALSE(usable_partial_synthesis_can_skip_repair(review, trace)) << c.name;
  }
  EXPECT_FALSE(usable_partial_synthesis_can_skip_repair(Json()));
}

}  // namespace
}  // namespace kestrane
