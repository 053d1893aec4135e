#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/synthesis_sources.h"

namespace kestrane {
namespace {

using Sources = std::vector<long long>;

const std::string REQUEST = "How did the Harrowgate marina expansion change mooring fees?";

Json result(long long source, const std::string& title = "Unrelated page",
            const std::string& snippet = "") {
  return {{"source_number", source},
          {"title", title},
          {"url", "https://site" + std::to_string(source) + ".example/page"},
          {"snippet", snippet}};
}

// Sources 1-4 from the first search, 5-7 from the latest; rows rank 6, 2 and 7.
Json trace_with(const std::vector<Json>& latest, const Json& rows = Json::array()) {
  return {{"searches",
           {{{"results", {result(1), result(2), result(3), result(4)}}}, {{"results", latest}}}},
          {"target_evidence_candidates", rows}};
}

Json review(const Json& claims, const Json& supporting = Json::array()) {
  return {
      {"answer_shape", "synthesis"}, {"supporting_sources", supporting}, {"claim_support", claims}};
}

Json claim(const Json& sources, const std::string& status = "confirmed") {
  return {{"claim", "Fees changed."}, {"sources", sources}, {"status", status}};
}

const Json LATEST = Json::array({result(5), result(6), result(7)});
const Json ROWS =
    Json::array({{{"source_number", 6}}, {{"source_number", 2}}, {{"source_number", 7}}});

TEST(SynthesisSources, NothingToBound) {
  const Json trace = trace_with(LATEST, ROWS);
  const Json earlier = review(Json::array({claim({1})}));
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier, 0), Sources{});
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier, -2), Sources{});
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, Json()), Sources{});
  Json single_fact = earlier;
  single_fact["answer_shape"] = "single_fact";
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, single_fact), Sources{});
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(
                REQUEST, trace, review(Json::array({claim({1}, "speculative")}))),
            Sources{});
  EXPECT_EQ(
      bounded_followup_synthesis_source_numbers(REQUEST, trace, review(Json::array({claim({42})}))),
      Sources{});
  // A latest search without numbered results bounds nothing.
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(
                REQUEST, trace_with({{{"source_number", "5"}}, "x"}, ROWS), earlier),
            Sources{});
}

TEST(SynthesisSources, PreviousThenLatest) {
  const Json trace = trace_with(LATEST, ROWS);
  // Claim sources before supporting sources; two kept of four, then the first ranked row
  // the latest search found (6; row 2 comes from the earlier search).
  const Json earlier = review({claim({3}), claim({1, 4})}, {2, 1});
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier), (Sources{3, 1, 6}));
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier, 5),
            (Sources{3, 1, 4, 2, 6}));
  // A limit of 1 holds one source, not one previous plus one more.
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier, 1), (Sources{3}));
  // A previous source the latest search found again keeps its place.
  const Json again = trace_with({result(3), result(6)}, ROWS);
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, again,
                                                      review(Json::array({claim({3})})), 3),
            (Sources{3, 6, 2}));
}

TEST(SynthesisSources, FallbackRankingOfTheLatestSearch) {
  // No ranked row of the latest search: the latest results by target-term overlap, then
  // number (equal authority); results sharing no term still fill the list.
  const Json latest = Json::array({result(7, "Harrowgate marina expansion", "mooring fees"),
                                   result(5), result(6, "Harrowgate marina")});
  const Json trace = trace_with(latest, Json::array({{{"source_number", 2}}}));
  const Json earlier = review(Json::array({claim({1})}));
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier, 4),
            (Sources{1, 7, 6, 5}));
  // An earlier-search row fills a place only after every latest result.
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, trace, earlier, 6),
            (Sources{1, 7, 6, 5, 2}));
  const Json ties = trace_with(Json::array({result(9), result(8)}));
  EXPECT_EQ(bounded_followup_synthesis_source_numbers(REQUEST, ties, earlier), (Sources{1, 8, 9}));
}

}  // namespace
}  // namespace kestrane
