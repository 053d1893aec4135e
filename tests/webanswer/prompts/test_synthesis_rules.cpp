/*
 * Pins down when a partial synthesis review may be answered from, when it ends the search and when
 * it must be completed first. The tests start from safe_review(), a record that passes, and change
 * a few fields, so a failure points at the field that was changed. Claims cite sources by number,
 * and a trace built by trace_of() says which numbers exist and which host each belongs to. Several
 * rules are checked both with and without a trace, because leaving it out lifts the checks that
 * depend on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/synthesis_rules.h"
#include "tests/webanswer/prompts/synthesis_fixtures.h"

namespace kestrane {
namespace {

using testing::claim;

using Sources = std::vector<long long>;

// A structurally safe partial synthesis over sources 1 and 2.
Json safe_review() {
  return {{"parse_status", "json"},
          {"answer_ready", false},
          {"answer_shape", "synthesis"},
          {"target_match", true},
          {"coverage_complete", false},
          {"missing", "the 2026 figures"},
          {"supporting_sources", {1, 2}},
          {"claim_support", {claim("Fees rose.", {1}), claim("Forms changed.", {2}, "reported")}}};
}

// Numbers the results from 1 in list order, so a URL's position is the number that claims cite:
// the third URL becomes source 3. All results go into a single search.
Json trace_of(const std::vector<std::string>& urls) {
  Json results = Json::array();
  for (size_t i = 0; i < urls.size(); ++i) {
    results.push_back({{"source_number", static_cast<long long>(i + 1)},
                       {"title", "Passport renewal fees"},
                       {"url", urls[i]}});
  }
  return {{"searches", {{{"results", results}}}}};
}

// Sources 1 and 2 are on different hosts here, so the two claims of safe_review(), which cite one
// source each, do not rest on the same site.
const Json TWO_SITES =
    trace_of({"https://www.alpha-news.example/a", "https://beta-news.example/b"});

TEST(SynthesisRules, UsableClaims) {
  Json review = safe_review();
  // A loses source 9, which the three-result trace lacks, and keeps 3; B cites only 9 and is
  // dropped whole. Statuses are trimmed and lowered before the test, so " Confirmed. " and
  // "REPORTED" pass while "speculative" and "unknown" do not.
  review["claim_support"] = {claim("A", {3, 9}, " Confirmed. "), claim("B", {9}),
                             claim("C", {3}, "REPORTED"), claim("D", {3}, "speculative"),
                             claim("E", {3}, "unknown")};
  const Json trace =
      trace_of({"https://a.example/1", "https://a.example/2", "https://a.example/3"});
  EXPECT_EQ(usable_synthesis_claim_support(review, trace),
            Json::parse(R"([{"claim": "A", "sources": [3], "status": "confirmed"},
                            {"claim": "C", "sources": [3], "status": "reported"}])"));
  // Without a trace, or with one that holds no results, nothing is filtered.
  EXPECT_EQ(usable_synthesis_claim_support(review).size(), 3u);
  EXPECT_EQ(usable_synthesis_claim_support(review, Json{{"searches", Json::array()}}).size(), 3u);
  // The claims stay as they were, so the shape alone makes the review unusable. A null review
  // gives the same answer.
  review["answer_shape"] = "single_fact";
  EXPECT_FALSE(review_has_usable_synthesis_claims(review));
  EXPECT_FALSE(review_has_usable_synthesis_claims(Json()));
}

TEST(SynthesisRules, StructurallySafeSources) {
  EXPECT_EQ(structurally_safe_partial_synthesis_sources(safe_review(), TWO_SITES), (Sources{1, 2}));
  EXPECT_EQ(structurally_safe_partial_synthesis_sources(safe_review()), (Sources{1, 2}));
  // An empty list means the review is rejected. Otherwise the result is the sorted union of the
  // claims' sources: {3, 1} and {1, 2} give {1, 2, 3}. At least two claims and between two and six
  // distinct sources are needed. A speculative claim, which the usable list merely drops, rejects
  // the whole review here.
  struct Case {
    const char* name;
    Json patch;
    Sources sources;
  } cases[] = {
      {"answer_ready unset", {{"answer_ready", nullptr}}, {}},
      {"lenient parse", {{"parse_status", "lenient_json"}}, {}},
      {"flagged claim", {{"unsupported_or_speculative_claims", {"Fees may rise."}}}, {}},
      {"no gap named", {{"missing", "  "}}, {}},
      {"gap in the sufficiency reason",
       {{"missing", "  "}, {"sufficiency_reason", "older data"}},
       {1, 2}},
      {"one claim", {{"claim_support", {claim("A", {1, 2})}}}, {}},
      {"a speculative third claim",
       {{"claim_support", {claim("A", {1}), claim("B", {2}), claim("C", {1}, "speculative")}}},
       {}},
      {"union of the claim sources",
       {{"supporting_sources", {1, 2, 3}},
        {"claim_support", {claim("A", {3, 1}), claim("B", {1, 2})}}},
       {1, 2, 3}},
      {"one source", {{"claim_support", {claim("A", {1}), claim("B", {1})}}}, {}},
      {"six sources",
       {{"supporting_sources", {1, 2, 3, 4, 5, 6}},
        {"claim_support", {claim("A", {1, 2, 3}), claim("B", {4, 5, 6})}}},
       {1, 2, 3, 4, 5, 6}},
      {"seven sources",
       {{"supporting_sources", {1, 2, 3, 4, 5, 6, 7}},
        {"claim_support", {claim("A", {1, 2, 3}), claim("B", {4, 5, 6, 7})}}},
       {}},
      {"claim sources count as supporting", {{"supporting_sources", {1}}}, {1, 2}},
      {"third party for an official ask",
       {{"source_requirement", "official_or_primary"}, {"source_authority", "third_party"}},
       {}},
      {"official for an official ask",
       {{"source_requirement", "official_or_primary"}, {"source_authority", "official"}},
       {1, 2}},
  };
  for (const Case& c : cases) {
    Json review = safe_review();
    // update() replaces whole top-level fields and stores a null as a null, so "answer_ready
    // unset" tests a field that is present but null.
    review.update(c.patch);
    EXPECT_EQ(structurally_safe_partial_synthesis_sources(review), c.sources) << c.name;
  }
  // Claim sources must be traced results whenever a trace is passed, even an empty one.
  EXPECT_EQ(structurally_safe_partial_synthesis_sources(safe_review(), Json::object()), Sources{});
  EXPECT_EQ(
      structurally_safe_partial_synthesis_sources(safe_review(), Json{{"searches", Json::array()}}),
      Sources{});
}

TEST(SynthesisRules, StopRule) {
  const std::string request = "how much is the adult passport renewal application fee";
  EXPECT_TRUE(qualified_synthesis_review_can_stop(safe_review(), request, TWO_SITES));
  EXPECT_TRUE(qualified_synthesis_review_can_stop(safe_review(), request));
  Json incomplete = safe_review();
  // Null is not read as false: the stop rule wants coverage to have been judged.
  incomplete["coverage_complete"] = nullptr;
  EXPECT_FALSE(qualified_synthesis_review_can_stop(incomplete, request));
  // One site behind both claims: only provider records may stop.
  const Json one_site = trace_of({"https://www.gamma.example/a", "https://gamma.example/b"});
  EXPECT_FALSE(qualified_synthesis_review_can_stop(safe_review(), request, one_site));
  // Again one host behind both sources, but a .gov agency, which is accepted as the provider of
  // the record.
  const Json one_agency =
      trace_of({"https://www.passports.agency.gov/a", "https://passports.agency.gov/b"});
  EXPECT_TRUE(qualified_synthesis_review_can_stop(safe_review(), request, one_agency));
  // A current-news overview must also pass its own check.
  Json overview = safe_review();
  overview["synthesis_intent"] = "current_news_overview";
  // The same review without the intent stops with no trace at all, so it is the overview check
  // that fails here.
  EXPECT_FALSE(qualified_synthesis_review_can_stop(overview, request));
  EXPECT_TRUE(qualified_synthesis_review_can_stop(overview, request, one_agency));
}

TEST(SynthesisRules, CompletionRule) {
  Json review = safe_review();
  EXPECT_FALSE(qualified_synthesis_review_needs_completion(review));
  // Null means the question was left open, and completion can settle it. False is already a
  // verdict, so the next case asks for nothing.
  review["target_match"] = nullptr;
  EXPECT_TRUE(qualified_synthesis_review_needs_completion(review));
  review["target_match"] = false;
  EXPECT_FALSE(qualified_synthesis_review_needs_completion(review));
  review["target_match"] = true;
  review["coverage_complete"] = true;
  EXPECT_FALSE(qualified_synthesis_review_needs_completion(review));
  // Both set: only an overview with a source that has no role yet.
  Json overview = safe_review();
  overview["synthesis_intent"] = "current_news_overview";
  // Source 1 has its role and source 2 has none, so only 2 is left to complete.
  overview["source_roles"] = {{{"source", 1}, {"role", "primary_record"}}};
  EXPECT_EQ(qualified_synthesis_completion_role_sources(overview), (Sources{2}));
  EXPECT_TRUE(qualified_synthesis_review_needs_completion(overview));
  EXPECT_EQ(qualified_synthesis_completion_role_sources(safe_review()), Sources{});
  // Both verdicts are missing here too, yet an empty record holds no claims worth completing.
  EXPECT_FALSE(qualified_synthesis_review_needs_completion(Json::object()));
}

}  // namespace
}  // namespace kestrane
