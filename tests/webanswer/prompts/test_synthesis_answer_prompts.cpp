/*
 * Checks the text of three prompts that ask for a synthesis answer: one for an accepted overview
 * and two fallbacks, qualified and source-grounded, for reviews that fell short. Each test builds
 * a prompt from a small review, a two-source grounding text and sometimes a trace, then looks for
 * exact pieces of it. Many pieces run from one section into the next, so they pin the order and
 * blank lines between sections as well as the wording. The tests also show where the three differ
 * on the same review.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/webanswer/prompts/synthesis_fixtures.h"

namespace kestrane {
namespace {

using testing::claim;
using testing::trace_with_sources;

// Two blocks parted by a blank line. Tests cite source 7 or 9 when they need a number with no
// block here.
const std::string CONTEXT = "[1] One\nSnippet: first\n\n[2] Two\nSnippet: second";

bool has(const std::string& prompt, const std::string& piece) {
  return prompt.find(piece) != std::string::npos;
}

// The default null trace means no trace was supplied, so claims are not filtered by it.
std::string qualified(const Json& review, std::string_view reason = "r",
                      const Json& trace = Json()) {
  return build_qualified_synthesis_answer_prompt("q", CONTEXT, review, reason, trace);
}

std::string source_grounded(const Json& review, const Json& trace = Json()) {
  return build_source_grounded_synthesis_answer_prompt("q", CONTEXT, review, "r", trace);
}

// A review with only its shape adds no optional section, and the whole grounding text is used
// because nothing is cited.
TEST(SynthesisAnswerPrompts, MinimalSynthesisHasOnlyTheFixedBlocks) {
  const std::string prompt =
      build_synthesis_answer_prompt("q", CONTEXT, {{"answer_shape", "synthesis"}});
  // The check stops before the date itself, which changes from day to day.
  EXPECT_TRUE(prompt.starts_with("User question:\nq\n\nCurrent local date: "));
  EXPECT_TRUE(has(prompt,
                  "so synthesize across the grounding sources below.\n\n"
                  "Grounding sources to synthesize from:\n" +
                      CONTEXT + "\n\nWrite a concise, well-organized overview"));
  EXPECT_FALSE(has(prompt, "Reviewed"));
  EXPECT_FALSE(has(prompt, "flagged"));
  EXPECT_TRUE(prompt.ends_with(DATE_RECONCILIATION_GUIDANCE));
  EXPECT_TRUE(has(prompt, "setup phrase. " + std::string(DATE_RECONCILIATION_GUIDANCE)));
}

// Source 7 is cited but has no block, which is a different case from citing nothing.
TEST(SynthesisAnswerPrompts, CitedBlocksMissingFromTheGroundingText) {
  const Json review = {{"answer_shape", "synthesis"},
                       {"supporting_sources", {7}},
                       {"claim_support", {claim("Seven says so.", {7}, "reported")}}};
  // The accepted overview falls back to the whole grounding text; the fallbacks do not.
  EXPECT_TRUE(has(build_synthesis_answer_prompt("q", CONTEXT, review),
                  "Grounding sources to synthesize from:\n" + CONTEXT + "\n\n"));
  // The selected source text is empty, so the heading's line break is followed directly by the two
  // that part it from the next section.
  EXPECT_TRUE(has(qualified(review), "Grounding sources:\n\n\nLead with"));
  EXPECT_TRUE(has(source_grounded(review), "Grounding sources:\n\n\nUse only"));
  // Citing nothing at all gives every prompt the whole grounding text.
  EXPECT_TRUE(has(qualified(Json::object()), "Grounding sources:\n" + CONTEXT + "\n\nLead with"));
  // A null review is treated like an empty one.
  EXPECT_TRUE(has(source_grounded(Json()), "Grounding sources:\n" + CONTEXT + "\n\nUse only"));
}

// A claim keeps only source numbers the trace returned, and is dropped when none are left.
TEST(SynthesisAnswerPrompts, SynthesisClaimMapFollowsTheTrace) {
  const Json review = {{"answer_shape", "synthesis"},
                       {"claim_support",
                        {claim("Both.", {9, 1}, "reported"), claim("Untraced.", {9}, "reported"),
                         claim("No number.", Json::array(), "reported")}}};
  // Source 9 is not in the trace, so "Both." keeps just [1] and "Untraced." goes.
  EXPECT_TRUE(has(build_synthesis_answer_prompt("q", CONTEXT, review, trace_with_sources({1})),
                  "Reviewed claim support map:\n- Both. (reported; [1])\n\nWrite"));
  // Without a trace the numbers stay in the claim's order, [9] before [1]. The claim with no
  // number is left out even here.
  EXPECT_TRUE(has(build_synthesis_answer_prompt("q", CONTEXT, review),
                  "Reviewed claim support map:\n- Both. (reported; [9], [1])\n"
                  "- Untraced. (reported; [9])\n\nWrite"));
  // A trace that returned nothing drops every claim.
  EXPECT_FALSE(has(build_synthesis_answer_prompt("q", CONTEXT, review, Json::object()),
                   "Reviewed claim support map:"));
}

// The qualified prompt prints its claim and role headings even with nothing beneath them, while
// the source-grounded one leaves such sections out.
TEST(SynthesisAnswerPrompts, QualifiedKeepsItsHeadingsWithEmptyLists) {
  const std::string prompt = qualified(Json::object());
  EXPECT_TRUE(has(prompt,
                  "not met: r\n\nUsable claim support:\n\n\nSource roles:\n\n\n"
                  "Grounding sources:\n"));
  EXPECT_FALSE(has(prompt, "Known coverage limitation"));
  EXPECT_FALSE(has(prompt, "Requested coverage slots"));
  EXPECT_FALSE(has(prompt, "Review coverage assessment"));
  const std::string grounded = source_grounded(Json::object());
  EXPECT_TRUE(has(grounded, "not met: r\n\nGrounding sources:\n"));
  EXPECT_FALSE(has(grounded, "Pre-mapped usable claims:"));
  EXPECT_FALSE(has(grounded, "Source roles:"));
}

// Claim A cites 2 before 1, so 2 is listed first; it has no reviewed role and shows as unknown.
// Source 1 is cited again by B but listed once.
TEST(SynthesisAnswerPrompts, FallbacksListCitedRolesInCitationOrder) {
  const Json review = {{"answer_shape", "synthesis"},
                       {"source_roles", {{{"source", 1}, {"role", "opinion_analysis"}}}},
                       {"claim_support", {claim("A.", {2, 1}, "reported"), claim("B.", {1})}}};
  const std::string roles = "Source roles:\n- [2]: unknown\n- [1]: opinion_analysis\n\n";
  EXPECT_TRUE(has(qualified(review), roles));
  EXPECT_TRUE(has(source_grounded(review), roles));
  // The qualified prompt shows the presentation status, the source-grounded one the claim's own.
  EXPECT_TRUE(has(qualified(review), "- B. (reported; [1])"));
  EXPECT_TRUE(has(source_grounded(review), "- B. (confirmed; [1])"));
}

// The reason is cut at 180 characters and review notes at 700, each with a marker giving the
// number removed: 200 - 180 = 20 and 701 - 700 = 1.
TEST(SynthesisAnswerPrompts, ReasonAndReviewNotesAreClipped) {
  const std::string reason(200, 'r');
  EXPECT_TRUE(has(qualified(Json::object(), reason),
                  "not met: " + std::string(180, 'r') + " ... [truncated 20 chars]\n\n"));
  EXPECT_TRUE(has(qualified(Json::object(), ""), "not met: \n\nUsable claim support:"));

  // The limitation is the first non-empty text among "missing", "insufficient_answer_note" and
  // "mismatch_reason". The second row shows that an empty "missing" is passed over, not printed as
  // a blank.
  const struct {
    Json review;
    std::string limitation;
  } cases[] = {
      {{{"missing", "m"}, {"insufficient_answer_note", "n"}, {"mismatch_reason", "x"}}, "m"},
      {{{"missing", ""}, {"insufficient_answer_note", "n"}, {"mismatch_reason", "x"}}, "n"},
      {{{"mismatch_reason", "x"}}, "x"},
      {{{"missing", std::string(701, 'm')}}, std::string(700, 'm') + " ... [truncated 1 chars]"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(has(qualified(c.review), "Known coverage limitation: " + c.limitation + "\n\n"))
        << c.review.dump();
    EXPECT_TRUE(
        has(source_grounded(c.review), "Known coverage limitation: " + c.limitation + "\n\n"))
        << c.review.dump();
  }
  // 800 characters of slots leave 700 and a marker for 100. The short comparison passes unchanged,
  // and only the qualified prompt shows it.
  const Json noted = {{"target_slots", std::string(800, 's')}, {"candidate_comparison", "cmp"}};
  EXPECT_TRUE(has(qualified(noted),
                  "Requested coverage slots: " + std::string(700, 's') +
                      " ... [truncated 100 chars]\n\nReview coverage assessment: cmp\n\n"));
  EXPECT_FALSE(has(source_grounded(noted), "Review coverage assessment"));
}

}  // namespace
}  // namespace kestrane
