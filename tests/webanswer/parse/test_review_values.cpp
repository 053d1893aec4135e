/*
 * Checks the lenient readers that pull source numbers, yes/no values and labels out of loosely
 * shaped review JSON, and the helpers that relabel, inspect or print a review. The tables pair an
 * input with the value expected and dump the input when a row fails. Unusable input gives an empty
 * list, no value or a fallback rather than an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"

namespace kestrane {
namespace {

using Numbers = std::vector<long long>;

// Numbers come out positive, without repeats and at most eight. Text is read by its runs of
// digits: "2-4" gives 2 and 4, not a range, and "-3" gives 3, while the number -3 gives nothing.
// Fractions are read the same way, so 2.5 gives 2 and 5. In an object, number is read before id,
// so id 2 with number 1 gives 1, 2. The cap counts distinct numbers: ten entries with two repeats
// still reach 8.
TEST(SourceNumbers, ReadsEveryShape) {
  struct Case {
    Json value;
    Numbers expected;
  } cases[] = {
      {3, {3}},
      {"3", {3}},
      {"[2]", {2}},
      {"1, 3", {1, 3}},
      {"2-4", {2, 4}},
      {"S2", {2}},
      {-3, {}},
      {"-3", {3}},
      {0, {}},
      {"0", {}},
      {"01", {1}},
      {Json::array({2, 2, 3}), {2, 3}},
      {Json::array({true, nullptr, 4}), {4}},
      {true, {}},
      {Json(), {}},
      {Json::array({Json::array({1}), Json::array({"2"}), Json{{"id", 3}}}), {1, 2, 3}},
      {Json{{"id", 2}, {"number", 1}}, {1, 2}},
      {Json{{"other", "5"}}, {}},
      {Json{{"source", Json::array({Json{{"number", 6}}, Json{{"number", 5}}})}}, {6, 5}},
      {Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}), {1, 2, 3, 4, 5, 6, 7, 8}},
      {Json::array({1, 1, 2, 3, 2, 4, 5, 6, 7, 8}), {1, 2, 3, 4, 5, 6, 7, 8}},
      {2.0, {2}},
      {2.5, {2, 5}},
      {1e20, {1, 20}},
      {"\xD9\xA3 and \xE0\xA5\xAA", {3, 4}},  // Arabic-Indic 3, Devanagari 4
      {"12345678901234567890123", {}},        // beyond 64 bits: not a source number
      {"9223372036854775807", {9223372036854775807LL}},
      {Json(18446744073709551615ULL), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_source_numbers(c.value), c.expected) << c.value.dump();
  }
  Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(parse_source_numbers(nan), Numbers{});
  EXPECT_EQ(parse_source_numbers(std::numeric_limits<double>::infinity()), Numbers{});
}

TEST(OptionalBool, YesNoOrNothing) {
  struct Case {
    Json value;
    // Empty means undecided and must stay apart from false. Text is trimmed and its case ignored,
    // but the numbers 1 and 0 decide nothing although the texts "1" and "0" do.
    std::optional<bool> expected;
  } cases[] = {
      {true, true}, {false, false}, {" TRUE ", true}, {"No", false}, {"yes", true},
      {"0", false}, {"1", true},    {"y", {}},        {"on", {}},    {"maybe", {}},
      {"", {}},     {1, {}},        {0, {}},          {Json(), {}},  {Json::array({true}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_optional_bool(c.value), c.expected) << c.value.dump();
  }
  EXPECT_TRUE(optional_bool_json("maybe").is_null());
  EXPECT_EQ(optional_bool_json("no"), Json(false));
}

// Case is ignored, a run of spaces or punctuation counts as one underscore, and outer ones are
// dropped: "SINGLE  FACT!!" becomes single_fact. With no separator, "singlefact" matches nothing.
TEST(ReviewLabels, NormalisesAgainstTheSet) {
  struct Case {
    Json value;
    const LabelSet* allowed;
    // Returned unchanged when nothing matches, even if it is not in the set, as not-a-label shows.
    const char* fallback;
    const char* expected;
  } cases[] = {
      {" SINGLE-FACT ", &ANSWER_SHAPES, "single_fact", "single_fact"},
      {"SINGLE  FACT!!", &ANSWER_SHAPES, "single_fact", "single_fact"},
      {"singlefact", &ANSWER_SHAPES, "none", "none"},
      {"", &ANSWER_SHAPES, "single_fact", "single_fact"},
      {Json::array({"synthesis"}), &ANSWER_SHAPES, "single_fact", "synthesis"},
      {"synth\xC3\xA9sis", &ANSWER_SHAPES, "single_fact", "single_fact"},
      {"Established Reporting", &SOURCE_ROLES, "unknown", "established_reporting"},
      {true, &CLAIM_SUPPORT_STATUSES, "", ""},
      {"__official__", &SOURCE_AUTHORITIES, "unknown", "official"},
      {"Official or Primary", &SOURCE_REQUIREMENTS, "unclear", "official_or_primary"},
      {Json(), &SYNTHESIS_INTENTS, "not-a-label", "not-a-label"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_review_label(c.value, *c.allowed, c.fallback), c.expected)
        << c.value.dump();
  }
}

TEST(ReviewLabels, ShapeAndIntent) {
  EXPECT_EQ(review_answer_shape(Json()), "single_fact");
  EXPECT_EQ(review_answer_shape(Json::object()), "single_fact");
  // The shape is matched exactly, so a capital S falls back to single_fact, whereas the intent
  // below is normalised first.
  EXPECT_EQ(review_answer_shape(Json{{"answer_shape", "Synthesis"}}), "single_fact");
  EXPECT_EQ(review_answer_shape(Json{{"answer_shape", "synthesis"}}), "synthesis");
  EXPECT_TRUE(review_is_synthesis(Json{{"answer_shape", "synthesis"}}));
  EXPECT_EQ(review_synthesis_intent(Json{{"synthesis_intent", "GENERAL OVERVIEW"}}),
            "general_overview");
  EXPECT_EQ(review_synthesis_intent(Json{{"synthesis_intent", 4}}), "other");
  EXPECT_EQ(review_synthesis_intent(Json()), "other");
}

TEST(ReviewLabels, ReconcilesExpectedSynthesis) {
  const Json review = {{"answer_shape", "single_fact"}, {"parse_status", "json"}, {"x", 1}};
  const Json relabelled = reconcile_expected_synthesis_shape(review, true);
  // Comparing the dump also fixes key order: the changed shape keeps its place and the added note
  // goes last.
  EXPECT_EQ(
      relabelled.dump(),
      R"({"answer_shape":"synthesis","parse_status":"json","x":1,)"
      R"("answer_shape_reconciliation":"controller_selected_request_wide_synthesis_review"})");
  // The caller's review keeps its old shape; the change is made in a copy.
  EXPECT_EQ(review["answer_shape"], "single_fact");
  EXPECT_EQ(reconcile_expected_synthesis_shape(review, false), review);

  // A lenient_json review is returned unchanged even when a synthesis was expected.
  Json lenient = review;
  lenient["parse_status"] = "lenient_json";
  EXPECT_EQ(reconcile_expected_synthesis_shape(lenient, true), lenient);
  Json already = review;
  already["answer_shape"] = "synthesis";
  EXPECT_EQ(reconcile_expected_synthesis_shape(already, true), already);
}

// Blank text, 0 and false do not count as a selection; either field with real content is enough.
TEST(ReviewLabels, StructuredEvidenceSelection) {
  struct Case {
    Json review;
    bool expected;
  } cases[] = {
      {Json(), false},
      {Json{{"candidate_comparison", "  \n"}}, false},
      {Json{{"candidate_comparison", 0}, {"selected_evidence", false}}, false},
      {Json{{"selected_evidence", "row 2"}}, true},
      {Json{{"candidate_comparison", Json::array({1})}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review_has_structured_evidence_selection(c.review), c.expected) << c.review.dump();
  }
}

TEST(ReviewLabels, DebugField) {
  const Json review = {{"map", {{"z", 1}, {"a", "\xC3\xA9"}}},
                       {"list", Json::array()},
                       {"empty", Json::object()},
                       {"flag", true},
                       {"zero", 0},
                       {"long", std::string(1700, 'x')},
                       {"num", 2.5}};
  EXPECT_EQ(review_debug_field(review, "absent"), "");
  EXPECT_EQ(review_debug_field(review, "list"), "");
  EXPECT_EQ(review_debug_field(review, "empty"), "");
  // Keys are sorted, so a comes before z, and é is printed as an escape.
  EXPECT_EQ(review_debug_field(review, "map"), R"({"a": "\u00e9", "z": 1})");
  EXPECT_EQ(review_debug_field(review, "flag"), "True");
  EXPECT_EQ(review_debug_field(review, "zero"), "");
  EXPECT_EQ(review_debug_field(review, "num"), "2.5");
  // 1700 characters against a default limit of 1600 leave 100, the count named in the suffix.
  EXPECT_EQ(review_debug_field(review, "long"),
            std::string(1600, 'x') + " ... [truncated 100 chars]");
  // The printed map is 23 characters long; a limit of 5 keeps the first five and reports the other
  // 18.
  EXPECT_EQ(review_debug_field(review, "map", 5), "{\"a\": ... [truncated 18 chars]");
}

}  // namespace
}  // namespace kestrane
