/*
 * Checks the text build_final_answer_prompt gives for different evidence reviews, and the fixed
 * replies of rejected_current_news_answer. The fixture loads one JSON file of inputs and pins the
 * clock, so that a built prompt can be compared in full with a golden text. The tests then vary
 * the review, the context or the trace and compare the result with a second prompt built on the
 * spot, with a golden text, or with a golden text that has one passage swapped. The last test
 * needs no fixture, as its reviews and expected texts are written out in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/webanswer/final_answer_prompt.h"
#include "backend/webanswer/synthesis_prompts.h"
#include "tests/support/local_time.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/test_data.h"
#include "tests/webanswer/prompts/synthesis_fixtures.h"

namespace kestrane {
namespace {

// The golden texts and their inputs are shared with the other prompt tests.
class FinalAnswerPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    JsonParse parsed = json_loads(testing::read_test_data("prompts/inputs.json"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with inputs
    // that did not parse.
    ASSERT_TRUE(parsed.ok) << parsed.error;
    inputs_ = parsed.value;
    user_ = inputs_.at("user_text").get<std::string>();
    context_ = inputs_.at("search_context").get<std::string>();
  }

  // at() throws on a missing key, so a misspelled review name ends the test instead of passing as
  // an absent review.
  Json review(const char* name) const { return inputs_.at("final_reviews").at(name); }
  static std::string golden(const std::string& name) {
    return testing::read_test_data("prompts/final_answer_" + name + ".txt");
  }
  // Leaves the target evidence and the trace at their defaults; tests that need either call the
  // builder directly.
  std::string build(const Json& evidence_review, std::string_view context) const {
    return build_final_answer_prompt(user_, context, evidence_review);
  }

  // As a member, the override is in place before SetUp runs and lasts until the fixture is
  // destroyed, so the whole test sees the same date.
  ScopedClockOverride clock_{testing::local_time_point(2024, 7, 4, 12)};
  Json inputs_;
  std::string user_;
  std::string context_;
};

// The unverified section of a review that is not answer-ready, with its detail lines.
std::string unverified(const std::string& detail_lines) {
  // The detail goes in with no separator of its own, so a non-empty argument must end in a line
  // feed or a blank. An empty one puts "Say plainly" directly after "evidence. ".
  return "No verified answer anchor is available for the user's exact question. Do not provide a "
         "concrete factual answer from nearby or partially related evidence. " +
         detail_lines +
         "Say plainly that you could not verify the exact answer, then briefly state what "
         "specific evidence is missing.\n\n";
}

TEST_F(FinalAnswerPrompt, AbsentNullAndEmptyReviewsAreTheSame) {
  // The forms of "no review" must agree both without and with grounding text, because the prompt
  // differs between the two, as the golden comparisons below show.
  for (const std::string& context : {std::string(), context_}) {
    const std::string none = build_final_answer_prompt(user_, context);
    EXPECT_EQ(build(Json(), context), none);
    EXPECT_EQ(build(Json::object(), context), none);
  }
  EXPECT_EQ(build(Json(), ""), golden("no_grounding"));
  // With grounding items and no review, a broad look-up assumes the top source.
  EXPECT_EQ(build(Json(), context_), golden("assumed"));
}

TEST_F(FinalAnswerPrompt, TargetEvidenceChangesNothing) {
  for (const char* name : {"accepted", "quote_anchor", "unfaithful", "unverified"}) {
    SCOPED_TRACE(name);
    // The evidence string has wording of its own, so if it reached the prompt the two results
    // would differ.
    EXPECT_EQ(build_final_answer_prompt(user_, context_, review(name), "Candidate 9: [9] other"),
              build_final_answer_prompt(user_, context_, review(name)));
  }
}

TEST_F(FinalAnswerPrompt, AcceptedSynthesisHandsOverOnlyWithGroundingItems) {
  // A local copy of the shared review, completed so that it passes the acceptance check. The end
  // of the test turns target_match off again.
  Json synthesis = inputs_.at("synthesis_review");
  synthesis["answer_ready"] = true;
  synthesis["target_match"] = true;
  synthesis["direct_answer"] = "The troupe confirms tonight's show.";
  const Json trace = testing::trace_with_sources({1, 2});
  // The empty string stands for the target evidence and is there only to reach the trace argument.
  // Full equality shows that the other builder's prompt is returned with nothing added around it.
  EXPECT_EQ(build_final_answer_prompt(user_, context_, synthesis, "", trace),
            build_synthesis_answer_prompt(user_, context_, synthesis, trace));
  // Without grounding items the review is treated as any other: its answer becomes the
  // anchor.
  const std::string ungrounded = build(synthesis, "");
  EXPECT_TRUE(ungrounded.starts_with("User question:\n"));
  // The citation goes in before the final full stop: "tonight's show." becomes "tonight's show
  // [2]."
  EXPECT_NE(ungrounded.find("Cited answer anchor for the exact user question:\n"
                            "The troupe confirms tonight's show [2].\n\n"),
            std::string::npos);
  // A synthesis the acceptance check rejects is not handed over: here the trace returned
  // only one of its sources.
  EXPECT_TRUE(
      build_final_answer_prompt(user_, context_, synthesis, "", testing::trace_with_sources({2}))
          .starts_with("User question:\n"));
  synthesis["target_match"] = false;
  EXPECT_TRUE(build(synthesis, context_).starts_with("User question:\n"));
}

TEST_F(FinalAnswerPrompt, WhatTheUnverifiedSectionSays) {
  // Each expected prompt is this golden text with only its detail passage exchanged, so an
  // unwanted change elsewhere in the prompt fails as well.
  const std::string withheld = golden("unfaithful");
  const std::string unfaithful_detail =
      "Missing or rejected evidence detail: The reviewed direct answer introduced details that "
      "were not present in its supporting quote.\n";
  struct Case {
    const char* name;
    Json review;
    std::string detail_lines;
  };
  // A missing detail is trimmed and wins over mismatch_reason: " a date \n" comes out as "a date"
  // and "other" is not used. A missing of one blank trims to nothing, so "wrong city" is taken
  // instead.
  const std::vector<Case> cases = {
      {"nothing to say", {{"answer_ready", false}}, ""},
      {"the missing detail",
       {{"answer_ready", false}, {"missing", " a date \n"}, {"mismatch_reason", "other"}},
       "Missing or rejected evidence detail: a date\n"},
      {"the mismatch when nothing is missing",
       {{"answer_ready", false}, {"missing", " "}, {"mismatch_reason", "wrong city"}},
       "Missing or rejected evidence detail: wrong city\n"},
      {"an unclarifying note is left out",
       {{"answer_ready", false}, {"insufficient_answer_note", "No prices were listed."}},
       ""},
      // An accepted review whose answer only says the name is ambiguous: its cited source
      // has no sentence to assume and its elided quote rules out the top source, so the
      // fixed note speaks instead.
      {"ambiguous accepted answer",
       {{"answer_ready", true},
        {"direct_answer",
         "Café Müller may refer to several different shows; which one do you mean?"},
        {"supporting_sources", {7}},
        {"supporting_quote", "Several [...] shows share the name."},
        {"source_requirement", "any_reliable_source"},
        {"source_authority", "official"}},
       unfaithful_detail +
           "Reviewed uncertainty note: The available evidence points to multiple distinct "
           "subjects with that name or label; ask which one the user means.\n"
           "If the reviewed uncertainty note identifies multiple possible interpretations or asks "
           "for clarification, answer by naming the ambiguity and asking the user to clarify; do "
           "not present any alternative as the verified answer. Do not quote the note verbatim "
           "or mention reviewed evidence, search results, grounding context, or sources. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The swap works only if the passage is in the golden text; the count after the loop confirms
    // that it occurs there exactly once.
    EXPECT_EQ(build(c.review, context_),
              replace_all(withheld, unverified(unfaithful_detail), unverified(c.detail_lines)));
  }
  // The golden text itself holds the unfaithful detail whatever the review's own "missing".
  ASSERT_EQ(count(withheld, unverified(unfaithful_detail)), 1u);
}

// With parse_status "invalid_json: trailing text" the review counts as absent, although its
// answer_ready is there to read. With "json" the same false value is taken at its word.
TEST_F(FinalAnswerPrompt, UnreadableReviewFallsBackToTheTopSource) {
  EXPECT_EQ(
      build({{"parse_status", "invalid_json: trailing text"}, {"answer_ready", false}}, context_),
      golden("assumed"));
  // A readable review that is not answer-ready assumes nothing.
  EXPECT_EQ(build({{"parse_status", "json"}, {"answer_ready", false}}, context_).find("Assumed"),
            std::string::npos);
}

TEST_F(FinalAnswerPrompt, NoReviewSectionWithoutGroundingItems) {
  // An unverified review with nothing gathered adds no review section at all.
  EXPECT_EQ(build(review("unverified"), ""), golden("no_grounding"));
}

// Just two rejections of a current_news_overview have a text here: too few sources and claims
// without support. The other cases, acceptance and an absent review among them, must give an empty
// string.
TEST(RejectedCurrentNewsAnswer, FixedTextsForSourceAndSupportRejections) {
  const std::string sources_text =
      "I could not verify a current update from sufficiently reliable, independent sources. The "
      "evidence I found was too thin or too derivative for a current-news summary, so I do not "
      "want to repeat an unverified claim.";
  const std::string support_text =
      "I could not verify the current-news summary with enough cited support. I do not want to "
      "turn weak or unsupported evidence into a factual update.";
  // Two established-reporting sources on two sites with a confirmed claim pass every check.
  const Json accepted = {{"answer_ready", true},
                         {"answer_shape", "synthesis"},
                         {"synthesis_intent", "current_news_overview"},
                         {"direct_answer", "The council approved the budget."},
                         {"target_match", true},
                         {"supporting_sources", {1, 2}},
                         {"supporting_source_hosts", {"citynews.example", "council.example"}},
                         {"source_roles",
                          {{{"source", 1}, {"role", "established_reporting"}},
                           {{"source", 2}, {"role", "direct_statement"}}}},
                         {"claim_support",
                          {{{"claim", "The council approved the budget."},
                            {"sources", {1, 2}},
                            {"status", "confirmed"}}}}};
  struct Case {
    const char* name;
    Json review;
    std::string expected;
  };
  // The variants below are copies of the accepted review. Source 2 is taken out of the claim as
  // well as the source list, so the two still agree and the rejection comes from the number of
  // sources.
  Json one_source = accepted;
  one_source["supporting_sources"] = {1};
  one_source["claim_support"][0]["sources"] = {1};
  Json no_claims = accepted;
  no_claims.erase("claim_support");
  // Has the same single source as the first variant but another intent, so its empty result shows
  // that the source text is kept for current news.
  Json overview = accepted;
  overview["synthesis_intent"] = "general_overview";
  overview["supporting_sources"] = {1};
  overview["claim_support"][0]["sources"] = {1};
  // An empty quote on a single_fact answer is a rejection that neither fixed text covers.
  Json single_fact = accepted;
  single_fact["answer_shape"] = "single_fact";
  single_fact["supporting_quote"] = "";
  const std::vector<Case> cases = {
      {"too few sources", one_source, sources_text},
      {"no claim support", no_claims, support_text},
      {"accepted", accepted, ""},
      {"another intent", overview, ""},
      {"another rejection", single_fact, ""},
      {"no review", Json(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rejected_current_news_answer("What did the council decide?", c.review), c.expected);
  }
}

}  // namespace
}  // namespace kestrane
