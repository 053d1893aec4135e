#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/lenient_review.h"

namespace kestrane {
namespace {

TEST(LenientReview, ReadsABrokenReview) {
  const std::string text =
      "```json\n{\"ANSWER_READY\": FALSE, \"answer_shape\": \"SYNTHESIS\", "
      "\"synthesis_intent\": \"general-overview\", \"direct_answer\": \"It \\\"may\\\" open\", "
      "\"supporting_sources\": [1, 2, 3], \"Target_Match\": true, \"coverage_complete\": null, "
      "\"missing\": \"the \"official\" date\", \"followup_query\": \"opening date\"\n```";
  const Json object = extract_lenient_result_review_object(text);
  ASSERT_TRUE(object.is_object());
  const Json expected = {
      {"answer_ready", false},
      {"answer_shape", "synthesis"},
      {"synthesis_intent", "other"},  // the hyphen does not match the label search
      {"target_slots", ""},
      {"candidate_comparison", ""},
      {"selected_evidence", ""},
      {"direct_answer", "It \"may\" open"},
      {"supporting_sources", {1, 2, 3}},
      {"supporting_quote", ""},
      {"target_match", true},
      {"coverage_complete", nullptr},
      {"clarification_required", nullptr},
      {"clarification_question", ""},
      {"mismatch_reason", ""},
      {"source_requirement", ""},
      {"source_authority", ""},
      {"source_roles", Json::array()},
      {"claim_support", Json::array()},
      {"unsupported_or_speculative_claims", Json::array()},
      {"sufficiency_reason", ""},
      {"missing", "the \"official\" date"},
      {"followup_query", "opening date"},
  };
  EXPECT_EQ(object, expected);
  EXPECT_EQ(object.dump(), expected.dump());  // key order too
}

TEST(LenientReview, NeedsALiteralAnswerReadyFlag) {
  for (const char* text : {"", "{\"answer_ready\": \"false\"}", "{\"missing\": \"x\"}",
                           "{\"answer_ready\": falsey}"}) {
    EXPECT_TRUE(extract_lenient_result_review_object(text).is_null()) << text;
  }
  EXPECT_TRUE(extract_lenient_result_review_object(Json()).is_null());
  EXPECT_EQ(extract_lenient_result_review_object("{\"answer_ready\":true")["answer_ready"], true);
}

TEST(LenientReview, SourceListIsBounded) {
  const std::string long_list = "[" + std::string(301, ' ') + "1]";
  EXPECT_EQ(
      extract_lenient_result_review_object("{\"answer_ready\": false, \"supporting_sources\": " +
                                           long_list)["supporting_sources"],
      Json::array());
  EXPECT_EQ(extract_lenient_result_review_object(
                "{\"answer_ready\": false, \"SUPPORTING_SOURCES\": [4]")["supporting_sources"],
            Json::array());
}

TEST(LenientReview, StringFieldEnds) {
  struct Case {
    std::string text;
    const char* field;
    std::string expected;
  } cases[] = {
      // Ends at the next known key, inner quotes kept, closing quote dropped.
      {R"({"missing": "a "b" c", "followup_query": "q"})", "missing", "a \"b\" c"},
      // Cut off: the rest of the text, trimmed.
      {"{\"missing\": \"cut off here  \n", "missing", "cut off here"},
      // No later key: ends at a closing brace.
      {R"({"missing": "x} y"})", "missing", "x"},
      // An unknown key does not end the value.
      {R"({"missing": "a", "other": "b", "followup_query": "c"})", "missing",
       "a\", \"other\": \"b"},
      // Escapes: \" \\ \n \t; other escapes stay; \\n ends as a line feed.
      {R"({"missing": "q\"x\\y\nz\tw\u00e9\\nend"})", "missing", "q\"x\\y\nz\tw\\u00e9\nend"},
      // Key names are case-sensitive here.
      {R"({"MISSING": "x"})", "missing", ""},
      // A key whose value is not a string is skipped for a later occurrence.
      {R"({"missing": null, "note": "see "missing": "later"})", "missing", "later"},
      {R"({"a": 1})", "missing", ""},
      // Regex characters in the field name match themselves.
      {R"({"a.b": "v"})", "a.b", "v"},
      {R"({"axb": "v"})", "a.b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lenient_review_string_field(c.text, c.field), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kestrane
