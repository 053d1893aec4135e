/*
 * Checks how target_candidate_anchor_review picks one evidence row that can answer a request
 * directly, or returns nothing. Most tests build candidate rows by hand, pass them in and compare
 * the number of the winning source; the last one lets the function derive its rows from a search
 * trace. The rows are filtered by source authority, term coverage, the wording of the line and
 * penalties, and the score and then the row order decide among those left. Where a material term
 * stands only in a row's context, the review also records in the trace which values it could bind,
 * and conflicting values leave the request unanswered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_review.h"

namespace kestrane {
namespace {

// Target terms harrowgate, licence, paddleboard, renewal; action "renewal"; material terms
// licence and paddleboard.
const std::string REQUEST = "When is the Harrowgate paddleboard licence renewal deadline?";
const std::vector<std::string> ALL_TERMS = {"harrowgate", "licence", "paddleboard", "renewal"};
const std::string TEXT = "Harrowgate paddleboard licence renewal closes March 5.";

// Builds a row that passes the term filters by default: all four target terms matched, no
// penalties and a score of 0. A test then changes only the field it is about, so a different
// result can be traced to that field.
Json row(long long source, const std::string& text, int authority,
         const std::vector<std::string>& matched = ALL_TERMS, const Json& extra = Json::object()) {
  Json candidate = {{"source_number", source},
                    {"title", ""},
                    {"url", ""},
                    {"text", text},
                    {"matched_terms", matched},
                    {"context_matched_terms", Json::array()},
                    {"line_request_terms", Json::array()},
                    {"context_only_request_terms", Json::array()},
                    {"temporal_qualifier_penalty", 0},
                    {"stale_deadline_penalty", 0},
                    {"authority_score", authority},
                    {"score", 0}};
  // Comes last, because update overwrites fields that are already there; this is how a case
  // replaces the empty title or the zero score.
  candidate.update(extra);
  return candidate;
}

// Starts from an empty trace each time, so nothing recorded by one review can influence the next.
std::optional<Json> review(const std::string& request, const Json& rows, bool primary = false) {
  Json trace = Json::object();
  return target_candidate_anchor_review(request, trace, primary, rows);
}

// Reduces a review to its first supporting source, which is the number of the winning row. No
// review gives an empty optional, so a test can compare with a plain number or check for a
// refusal.
std::optional<long long> winner(const std::string& request, const Json& rows,
                                bool primary = false) {
  const std::optional<Json> result = review(request, rows, primary);
  if (!result) return std::nullopt;
  return (*result)["supporting_sources"][0].get<long long>();
}

// Compares the whole serialized review, so the order of the keys counts as well as their values.
// The row's text has spaces in front and a line break behind; both must be gone from the answer
// and the quote.
TEST(AnchorReview, ExactReview) {
  const std::optional<Json> plain = review(REQUEST, Json::array({row(2, "  " + TEXT + "\n", 3)}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(
      json_dumps(*plain),
      R"({"answer_ready": true, "direct_answer": ")" + TEXT +
          R"(", "supporting_sources": [2], "supporting_quote": ")" + TEXT +
          R"(", "target_match": true, "mismatch_reason": "", )"
          R"("source_requirement": "any_reliable_source", "source_authority": "unknown", )"
          R"("missing": "", "followup_query": "", "parse_status": "target_evidence_anchor"})");
  // The caller did not ask for primary sources here. An authority of 7 on the winning row is
  // enough to change both fields, where 3 gave "any_reliable_source" and "unknown".
  const std::optional<Json> primary = review(REQUEST, Json::array({row(5, TEXT, 7)}));
  ASSERT_TRUE(primary);
  EXPECT_EQ((*primary)["source_requirement"], "official_or_primary");
  EXPECT_EQ((*primary)["source_authority"], "primary");
  // A long winning text is quoted clipped, answered whole up to its own limit.
  const std::string long_text = TEXT + " " + std::string(1200, 'x');
  const std::optional<Json> clipped = review(REQUEST, Json::array({row(1, long_text, 3)}));
  ASSERT_TRUE(clipped);
  // The text has 54 + 1 + 1,200 = 1,255 characters and the quote keeps 1,000 of them, so it must
  // end with "[truncated 255 chars]".
  EXPECT_TRUE((*clipped)["supporting_quote"].get<std::string>().ends_with(
      " ... [truncated " + std::to_string(long_text.size() - 1000) + " chars]"));
}

// The request names too little to tie a row to it, so the review gives up at once. Even a row with
// authority 7 and a date is not used, and neither record may appear in the trace, since later
// readers would take it for a result.
TEST(AnchorReview, TooFewTargetTermsTouchNothing) {
  Json trace = {{"searches", Json::array()}};
  EXPECT_FALSE(target_candidate_anchor_review("When is the Harrowgate deadline?", trace));
  EXPECT_FALSE(target_candidate_anchor_review("When is the Harrowgate deadline?", trace, false,
                                              Json::array({row(1, TEXT, 7)})));
  EXPECT_FALSE(trace.contains("target_material_value_binding"));
  EXPECT_FALSE(trace.contains("target_contract"));
}

TEST(AnchorReview, PrimarySourcesShutOthersOut) {
  const Json secondary = row(3, TEXT, 3);
  EXPECT_EQ(winner(REQUEST, Json::array({secondary})), 3);
  // With primary sources required, a lone secondary row gives no review at all instead of a weaker
  // one. An authority of 6 already meets the requirement, as the next check shows.
  EXPECT_FALSE(winner(REQUEST, Json::array({secondary}), true));
  EXPECT_EQ(winner(REQUEST, Json::array({secondary, row(4, TEXT, 6)}), true), 4);
  // A primary answer row that fails qualification still shuts the others out.
  const Json weak_primary = row(4, "Renewal closes April 1.", 8, {"renewal"});
  // Source 4 matches one of the four terms and cannot win, but it states a date. Source 3 would
  // win alone, yet the result is empty.
  EXPECT_FALSE(winner(REQUEST, Json::array({weak_primary, secondary})));
  // A primary row without an answer signal does not.
  EXPECT_EQ(winner(REQUEST, Json::array({row(4, "Harrowgate licences", 8), secondary})), 3);
}

// The rows of the licence cases share one text and differ in matched_terms, so it is that list
// which is counted and not the words of the text. An ordinary source may miss one target term: 2
// of 3 and 3 of 4 pass, 2 of 4 does not. A primary source passes with 2 of 4, but a single matched
// term is too few even for it.
TEST(AnchorReview, TermCoverage) {
  const std::string three_terms = "When is the paddleboard licence renewal deadline?";
  // This request has two target terms and asks for a person, so its row is accepted without a
  // date.
  const std::string who = "Who is the current Harrowgate harbourmaster?";
  const std::string holder = "Jane Doerling is the current Harrowgate harbourmaster.";
  struct Case {
    const char* name;
    std::string request;
    Json candidate;
    bool anchored;
  } cases[] = {
      {"2 of 3", three_terms, row(1, TEXT, 3, {"licence", "renewal"}), true},
      {"2 of 4", REQUEST, row(1, TEXT, 3, {"licence", "renewal"}), false},
      {"2 of 4, primary", REQUEST, row(1, TEXT, 6, {"licence", "renewal"}), true},
      {"3 of 4", REQUEST, row(1, TEXT, 3, {"licence", "paddleboard", "renewal"}), true},
      {"1 of 2, primary", who, row(1, holder, 8, {"harbourmaster"}), false},
      {"2 of 2, primary", who, row(1, holder, 8, {"harbourmaster", "harrowgate"}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winner(c.request, Json::array({c.candidate})).has_value(), c.anchored) << c.name;
  }
}

// Every row claims all four terms in matched_terms, so the rejected ones fail on their text alone.
// A full match is therefore not enough: the line itself must carry an answer, enough of the
// request's terms and the action. The name is treated more loosely and may come from the title, as
// in the last case, where the text says only "Harrow".
TEST(AnchorReview, RowTests) {
  struct Case {
    const char* name;
    Json candidate;
    bool anchored;
  } cases[] = {
      {"no answer signal", row(1, "Harrowgate paddleboard licence renewal forms.", 3), false},
      {"one request term on the line", row(1, "Harrowgate renewal closes March 5.", 3), false},
      {"no action term on the line", row(1, "Harrowgate paddleboard licence closes March 5.", 3),
       false},
      {"name in the title only",
       row(1, "Harrow paddleboard licence renewal closes March 5.", 3, ALL_TERMS,
           {{"title", "Harrowgate Marina"}}),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winner(REQUEST, Json::array({c.candidate})).has_value(), c.anchored) << c.name;
  }
}

TEST(AnchorReview, Penalties) {
  const Json dated = row(1, TEXT, 3, ALL_TERMS, {{"temporal_qualifier_penalty", 16}});
  // The temporal penalty disqualifies a row even when no other is available, unlike the stale
  // penalty tested below.
  EXPECT_FALSE(winner(REQUEST, Json::array({dated})));
  // An unpenalised row wins over a better-scored penalised one.
  Json better = row(1, TEXT, 3, ALL_TERMS, {{"temporal_qualifier_penalty", 16}, {"score", 90}});
  EXPECT_EQ(winner(REQUEST, Json::array({better, row(2, TEXT, 3)})), 2);
  // Stale rows are all kept when every row is stale.
  const Json stale = row(3, TEXT, 3, ALL_TERMS, {{"stale_deadline_penalty", 5}});
  EXPECT_EQ(winner(REQUEST, Json::array({stale})), 3);
  // With a fresh row present the stale one is dropped. Source 3 stands first and would win a tie,
  // so the win of source 4 comes from the penalty.
  EXPECT_EQ(winner(REQUEST, Json::array({stale, row(4, TEXT, 3)})), 4);
}

TEST(AnchorReview, TiesGoToTheFirstRow) {
  // Source 4 wins because it is listed first; the lower source number of the other row does not
  // matter. In the second check a score of 1 against 0 outweighs the order.
  EXPECT_EQ(winner(REQUEST, Json::array({row(4, TEXT, 3), row(2, TEXT, 3)})), 4);
  EXPECT_EQ(
      winner(REQUEST, Json::array({row(4, TEXT, 3), row(2, TEXT, 3, ALL_TERMS, {{"score", 1}})})),
      2);
}

// A row whose material term "licence" stands only in its context.
Json context_row(long long source, const std::string& text, const std::vector<std::string>& line,
                 long long score = 0) {
  // The line terms are not worked out from the text, so a caller must list the ones that really
  // stand in it. The binding counts its material coverage from them: paddleboard alone gives 1,
  // paddleboard and licence give 2.
  return row(source, text, 3, ALL_TERMS,
             {{"context_matched_terms", {"licence"}},
              {"line_request_terms", line},
              {"context_only_request_terms", {"licence"}},
              {"score", score}});
}

// Returns the binding record as text and, through the optional pointer, the winning source of the
// same call, so a test can check the record and its effect together.
std::string binding_of(const std::string& request, const Json& rows,
                       std::optional<long long>* anchored = nullptr) {
  // The placeholder tells a record that was replaced from one that was never touched; an empty
  // trace could not show the difference.
  Json trace = {{"target_material_value_binding", "earlier"}};
  const std::optional<Json> result = target_candidate_anchor_review(request, trace, false, rows);
  if (anchored) {
    *anchored = result
                    ? std::optional<long long>((*result)["supporting_sources"][0].get<long long>())
                    : std::nullopt;
  }
  return json_dumps(get(trace, "target_material_value_binding"));
}

TEST(AnchorReview, MaterialValueBinding) {
  std::optional<long long> anchored;
  // {A} and {A, B} nest: both bound, the single-value row wins on score.
  EXPECT_EQ(binding_of(REQUEST,
                       Json::array({context_row(3, "Paddleboard renewal closes April 1 or March 5.",
                                                {"paddleboard", "renewal"}),
                                    context_row(2, "Paddleboard renewal closes March 5.",
                                                {"paddleboard", "renewal"})}),
                       &anchored),
            R"({"status": "bound", "material_terms": ["licence", "paddleboard"], )"
            R"("material_coverage": 1, "bound_values": ["april 1", "march 5"], )"
            R"("candidate_sources": [2, 3]})");
  // Both rows have a score of 0 when they come in and source 3 is listed first, so the order alone
  // would have picked it.
  EXPECT_EQ(anchored, 2);
  // {A} and {B} conflict.
  EXPECT_EQ(
      binding_of(
          REQUEST,
          Json::array(
              {context_row(2, "Paddleboard renewal closes March 5.", {"paddleboard", "renewal"}),
               context_row(3, "Paddleboard renewal closes April 1.", {"paddleboard", "renewal"})}),
          &anchored),
      R"({"status": "conflicting_local_values", "material_terms": ["licence", )"
      R"("paddleboard"], "value_sets": [["march 5"], ["april 1"]]})");
  EXPECT_EQ(anchored, std::nullopt);
  // The best-covering row binds; a lower-covering row within its values stays, one outside
  // them goes.
  EXPECT_EQ(
      binding_of(REQUEST,
                 Json::array({context_row(2, "Paddleboard licence renewal: April 1 or March 5.",
                                          {"licence", "paddleboard", "renewal"}),
                              context_row(3, "Paddleboard renewal closes March 5.",
                                          {"paddleboard", "renewal"}, 50),
                              context_row(4, "Paddleboard renewal closes May 9.",
                                          {"paddleboard", "renewal"}, 90)}),
                 &anchored),
      R"({"status": "bound", "material_terms": ["licence", "paddleboard"], )"
      R"("material_coverage": 2, "bound_values": ["april 1", "march 5"], )"
      R"("candidate_sources": [2, 3]})");
  EXPECT_EQ(anchored, 3);
}

TEST(AnchorReview, BindingWithoutAValueRow) {
  // A current 2025 deadline: the only value is one the question states.
  const std::string request =
      "When is the current Harrowgate paddleboard licence renewal deadline for 2025?";
  std::optional<long long> anchored;
  // The year 2025 already stands in the request, so repeating it answers nothing. That leaves no
  // row with a value of its own, and the review is withheld even though the line reads like a
  // current statement.
  EXPECT_EQ(
      binding_of(request,
                 Json::array({context_row(
                     2, "The 2025 paddleboard licence renewal deadline is currently in effect.",
                     {"paddleboard", "renewal"})}),
                 &anchored),
      R"({"status": "missing_local_value_row", "material_terms": ["licence", "paddleboard"]})");
  EXPECT_EQ(anchored, std::nullopt);
  // Without context-only material the binding is skipped and an earlier record stays.
  EXPECT_EQ(binding_of(REQUEST, Json::array({row(2, TEXT, 3)}), &anchored), R"("earlier")");
  // Skipping the binding does not stop the review: the row is still chosen in the usual way.
  EXPECT_EQ(anchored, 2);
}

TEST(AnchorReview, FromTheTraceRows) {
  // No rows are passed in this test, so the review has to build them from the recorded searches.
  // The extra braces make "searches" and "results" arrays with one object each, which is the shape
  // it reads.
  Json trace = {
      {"searches",
       {{{"query", "Harrowgate paddleboard licence renewal"},
         {"results",
          {{{"source_number", 1},
            {"title", "Harrowgate paddleboard licence renewal"},
            {"url", "https://www.harrowgate.gov.uk/paddleboard-licence"},
            {"snippet", "The Harrowgate paddleboard licence renewal deadline is March 5."}}}}}}}};
  const std::optional<Json> result = target_candidate_anchor_review(REQUEST, trace);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["supporting_sources"], Json::array({1}));
  // Only the date is checked, because the answer's exact wording depends on how the row was cut
  // from the title and snippet.
  EXPECT_NE((*result)["direct_answer"].get<std::string>().find("March 5"), std::string::npos);
}

}  // namespace
}  // namespace kestrane
