/*
 * Checks how the outcome of a review call is turned into one record with a parse_status that says
 * which route was taken. A non-blank tool query wins over the text. Otherwise the text is read as
 * a bare ready line, then as strict JSON, then by the lenient reader, and a fixed "not ready"
 * record is the last resort. The JSON routes that succeed give the full record of 25 fields with
 * values normalised and gaps filled; the others give a short record of 7. Several tests compare
 * dumps, so field order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/result_review.h"

namespace kestrane {
namespace {

Json outcome_text(const std::string& text) { return Json{{"text", text}}; }

const char* status_of(const Json& review) {
  // Static, so the returned pointer stays valid after the call. Each call overwrites it, so use
  // one result before asking for the next. The review must contain parse_status as a string.
  static std::string holder;
  holder = review["parse_status"].get<std::string>();
  return holder.c_str();
}

TEST(ResultReview, LineAnswersAndFallbacks) {
  struct Case {
    Json outcome;
    const char* status;
  } cases[] = {
      {Json{{"tool_query", "   "}, {"text", "NO_SEARCH"}}, "legacy_answer_ready"},
      {outcome_text("answer_ready"), "legacy_answer_ready"},
      {outcome_text("ANSWER_READY ."), "legacy_answer_ready"},
      {outcome_text("Answer_Ready."), "legacy_answer_ready"},
      {outcome_text("<|turn|>ANSWER_READY<|end|>"), "legacy_answer_ready"},
      {outcome_text("ANSWER_READY!"), "invalid_json"},
      {outcome_text(""), "invalid_json"},
      {outcome_text("<|turn|><|end|>"), "invalid_json"},
      {Json::object(), "invalid_json"},
      {Json(), "invalid_json"},
      {Json{{"tool_query", 5}, {"text", "nothing"}}, "invalid_json"},
  };
  for (const auto& c : cases) {
    // A blank or non-string tool_query is ignored and the text decides. The ready line may vary in
    // case, may have white space before one closing full stop and may be wrapped in turn markers,
    // but "ANSWER_READY!" is not accepted.
    EXPECT_STREQ(status_of(parse_result_review(c.outcome)), c.status) << c.outcome.dump();
  }
  // The fallback is never ready and explains itself in "missing", while the ready line below
  // leaves that field empty.
  EXPECT_EQ(parse_result_review(outcome_text("garbage")).dump(),
            R"({"answer_ready":false,"direct_answer":"","insufficient_answer_note":"",)"
            R"("supporting_sources":[],"missing":"Evidence review did not return valid JSON.",)"
            R"("followup_query":"","parse_status":"invalid_json"})");
  EXPECT_EQ(parse_result_review(outcome_text("NO_SEARCH.")).dump(),
            R"({"answer_ready":true,"direct_answer":"","insufficient_answer_note":"",)"
            R"("supporting_sources":[],"missing":"","followup_query":"",)"
            R"("parse_status":"legacy_answer_ready"})");
}

TEST(ResultReview, ToolQueryWins) {
  // The text holds a valid ready review, yet the query decides and the record is not ready. The
  // query is trimmed before it is cut to 300 characters; cutting first would leave 298 q's after
  // the two leading spaces. No truncation marker is added.
  const Json review = parse_result_review(Json{{"tool_query", "  " + std::string(400, 'q') + " "},
                                               {"text", R"({"answer_ready": true})"}});
  EXPECT_EQ(review.dump(),
            R"({"answer_ready":false,"direct_answer":"","insufficient_answer_note":"",)"
            R"("supporting_sources":[],"missing":"","followup_query":")" +
                std::string(300, 'q') + R"(","parse_status":"legacy_tool_query"})");
}

TEST(ResultReview, FullRecordFromStrictJson) {
  const std::string text = R"(Review:
```json
{"answer_ready": true, "answer_shape": "Synthesis", "direct_answer": "  Opens at 9.  ",
 "supporting_sources": "[2], [5]", "target_match": "yes", "coverage_complete": "maybe",
 "source_roles": [{"source": 2, "role": "Primary Record"}],
 "claim_support": [{"claim": "Opens at 9", "sources": [2], "status": "confirmed"}],
 "unsupported_or_speculative_claims": ["Closes late"],
 "selected_evidence": {"z": 1, "a": 2}, "followup_query": "ignored when ready",
 "extra": "dropped"}
```)";
  const Json review = parse_result_review(outcome_text(text));
  // Shows each kind of normalising at once. "[2], [5]" becomes a list of numbers, "yes" becomes
  // true and "maybe" becomes null. The evidence object becomes text with its keys sorted, and a
  // bare string among the unsupported claims becomes an object with an empty problem. Absent
  // fields get defaults, and the unknown "extra" is dropped.
  const Json expected = {
      {"answer_ready", true},
      {"answer_shape", "synthesis"},
      {"synthesis_intent", "other"},
      {"target_slots", ""},
      {"candidate_comparison", ""},
      {"selected_evidence", R"({"a": 2, "z": 1})"},
      {"direct_answer", "Opens at 9."},
      {"insufficient_answer_note", ""},
      {"supporting_sources", {2, 5}},
      {"supporting_quote", ""},
      {"target_match", true},
      {"coverage_complete", nullptr},
      {"clarification_required", nullptr},
      {"clarification_question", ""},
      {"answer_in_effect_today", nullptr},
      {"source_requirement", "unclear"},
      {"source_authority", "unknown"},
      {"source_roles", Json::array({Json{{"source", 2}, {"role", "primary_record"}}})},
      {"claim_support",
       Json::array({Json{{"claim", "Opens at 9"}, {"sources", {2}}, {"status", "confirmed"}}})},
      {"unsupported_or_speculative_claims",
       Json::array({Json{{"claim", "Closes late"}, {"problem", ""}}})},
      {"sufficiency_reason", ""},
      {"mismatch_reason", ""},
      {"missing", ""},
      {"followup_query", ""},
      {"parse_status", "json"},
  };
  // Comparing dumps also checks the order of the keys, which comparing the two objects need not
  // do.
  EXPECT_EQ(review.dump(), expected.dump());
}

TEST(ResultReview, ReadinessDecidesAnswerAndQuery) {
  const std::string long_answer(900, 'a');
  Json review = parse_result_review(outcome_text(R"({"answer_ready": true, "direct_answer": ")" +
                                                 long_answer + R"(", "followup_query": "more"})"));
  // The limit is 800 characters, so 900 leaves a count of 100. Since the review is ready, its
  // follow-up query is discarded.
  EXPECT_EQ(review["direct_answer"], std::string(800, 'a') + " ... [truncated 100 chars]");
  EXPECT_EQ(review["insufficient_answer_note"], "");
  EXPECT_EQ(review["followup_query"], "");

  review = parse_result_review(outcome_text(
      R"({"answer_ready": false, "direct_answer": "Only one source.", "followup_query": " q2 "})"));
  // When the review is not ready, the text given as direct_answer moves to
  // insufficient_answer_note, so it cannot be taken for an answer. The follow-up query is kept and
  // trimmed.
  EXPECT_EQ(review["direct_answer"], "");
  EXPECT_EQ(review["insufficient_answer_note"], "Only one source.");
  EXPECT_EQ(review["followup_query"], "q2");

  // The quoted string "false" is a non-empty string, so it counts as ready.
  review = parse_result_review(outcome_text(R"({"answer_ready": "false"})"));
  EXPECT_EQ(review["answer_ready"], true);
  EXPECT_EQ(review["parse_status"], "json");
  // Readiness follows the truth value of what was sent, so the number 0 counts as not ready.
  review = parse_result_review(outcome_text(R"({"answer_ready": 0})"));
  EXPECT_EQ(review["answer_ready"], false);
}

TEST(ResultReview, CompactReviewTakesDefaults) {
  const Json review = parse_result_review(outcome_text(
      R"({"answer_ready": false, "answer_shape": "overview", "synthesis_intent": "current news overview",
          "direct_answer": "", "supporting_sources": [1], "target_match": false,
          "coverage_complete": false, "source_requirement": "any reliable source",
          "source_authority": "third-party", "answer_in_effect_today": "no",
          "source_roles": {}, "claim_support": [], "unsupported_or_speculative_claims": [],
          "missing": "a date", "followup_query": "date"})"));
  // The input has 15 fields. Eight absent ones are filled with defaults, and the note and
  // parse_status are added, which makes 25.
  EXPECT_EQ(review.size(), 25u);
  // "overview" is not an accepted shape, so the default is used. The labels below are accepted
  // because spaces and hyphens are turned into underscores first.
  EXPECT_EQ(review["answer_shape"], "single_fact");
  EXPECT_EQ(review["synthesis_intent"], "current_news_overview");
  EXPECT_EQ(review["source_requirement"], "any_reliable_source");
  EXPECT_EQ(review["source_authority"], "third_party");
  EXPECT_EQ(review["answer_in_effect_today"], false);
  EXPECT_TRUE(review["clarification_required"].is_null());
  EXPECT_EQ(review["clarification_question"], "");
  EXPECT_EQ(review["mismatch_reason"], "");
  EXPECT_EQ(review["supporting_quote"], "");
  EXPECT_EQ(review["missing"], "a date");
}

TEST(ResultReview, LenientRecovery) {
  // The unescaped quotes around "real" break strict decoding, and they are not orphan quotes that
  // the repair could drop, so the lenient reader has to recover the fields.
  const std::string broken_false =
      R"({"answer_ready": false, "source_requirement": "Official or Primary", "missing": "the "real" date", "followup_query": "date"})";
  Json review = parse_result_review(outcome_text(broken_false));
  EXPECT_EQ(review["parse_status"], "lenient_json");
  EXPECT_EQ(review.size(), 25u);
  EXPECT_EQ(review["missing"], "the \"real\" date");
  EXPECT_EQ(review["followup_query"], "date");
  EXPECT_EQ(review["source_requirement"], "official_or_primary");
  // The lenient reader does not supply this field, so the record holds null and still has its full
  // size.
  EXPECT_TRUE(review["answer_in_effect_today"].is_null());

  std::string broken_true = broken_false;
  // Replaces the first "false", which is the value of answer_ready; the rest of the text stays
  // broken in the same way.
  broken_true.replace(broken_true.find("false"), 5, "true");
  review = parse_result_review(outcome_text(broken_true));
  // A lenient reading is accepted when it says "not ready" but not when it says "ready". The
  // recovered fields are then discarded for the short fallback record, with its own status to tell
  // the two apart.
  EXPECT_EQ(review["parse_status"], "invalid_json_answer_ready");
  EXPECT_EQ(review["answer_ready"], false);
  EXPECT_EQ(review["missing"], "Evidence review did not return valid JSON.");
  EXPECT_EQ(review.size(), 7u);
}

TEST(ResultReview, EachParseReturnsAFreshRecord) {
  Json first = parse_result_review(outcome_text("NO_SEARCH"));
  // Changes the returned record to show that the next parse does not hand out the same shared
  // object.
  first["answer_ready"] = false;
  EXPECT_EQ(parse_result_review(outcome_text("NO_SEARCH"))["answer_ready"], true);
}

}  // namespace
}  // namespace kestrane
