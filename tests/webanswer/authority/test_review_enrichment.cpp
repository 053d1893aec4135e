/*
 * Checks how a model's review of search results is corrected against the trace of the searches.
 * Most tests pass a review and the shared TRACE to enrich_result_review_from_trace and compare the
 * cited sources, the authority and the source roles that come back. Others call the authority
 * lookup directly, join the text of the cited results into evidence, or look for wording that
 * marks an answer as uncertain. Sources are tied to results by source_number, so the numbers in
 * each review must be read against the trace it is paired with.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/review_enrichment.h"

namespace kestrane {
namespace {

const char* REQUEST = "When does Larkfield open?";

// Puts the results into a single search, the nesting in which the functions under test look up a
// source_number.
Json trace_of(Json results) {
  return Json{{"searches", Json::array({Json{{"query", "q"}, {"results", std::move(results)}}})}};
}

// Source 3 is the organisation's own site (primary), 5 a news page, 7 has no text.
const Json TRACE = trace_of(Json::array({
    Json{{"source_number", 3},
         {"url", "https://larkfield.gov/hours"},
         {"title", "Hours"},
         {"snippet", "Open 9-5"},
         {"page_excerpt", ""}},
    Json{{"source_number", 5},
         {"url", "https://news.example/x"},
         {"title", "News"},
         {"snippet", "Larkfield reopens"},
         {"page_excerpt", "Full text"}},
    Json::object({{"source_number", 7}}),
}));

TEST(ReviewEnrichment, KeepsTheInputAndLimitsSourcesToTheTrace) {
  const Json review = {{"direct_answer", "9-5"},
                       {"supporting_sources", {3, 9}},
                       {"source_authority", "third_party"}};
  const Json before = review;
  const Json enriched = enrich_result_review_from_trace(review, REQUEST, TRACE);
  // Enrichment works on a copy: the caller's review stays as it was, and a second call gives the
  // same result.
  EXPECT_EQ(review, before);
  EXPECT_EQ(enrich_result_review_from_trace(review, REQUEST, TRACE), enriched);
  // Source 9 is dropped because the trace has no such number. Source 3 remains, and its .gov host
  // raises the authority from third_party to primary and fills the host list.
  const Json expected = {{"direct_answer", "9-5"},
                         {"supporting_sources", {3}},
                         {"source_authority", "primary"},
                         {"supporting_source_hosts", {"larkfield.gov"}}};
  EXPECT_EQ(json_dumps(enriched), json_dumps(expected));
}

TEST(ReviewEnrichment, AuthorityFromTheModelsOwnSources) {
  // "primary" from the model stays even when no cited source scores so.
  const Json own_primary = {{"supporting_sources", {5}}, {"source_authority", "primary"}};
  // Source 5 is only a news page, so judging by the trace alone would lower this claim to
  // third_party.
  EXPECT_EQ(enrich_result_review_from_trace(own_primary, REQUEST, TRACE)["source_authority"],
            "primary");
  // A synthesis claim adds source 3 to the supporting sources, but authority is judged on
  // the model's own list [5].
  const Json synthesis = {
      {"answer_shape", "synthesis"},
      {"supporting_sources", {5}},
      {"claim_support",
       Json::array({Json{{"claim", "Opens at 9"}, {"sources", {3}}, {"status", "confirmed"}}})},
      {"source_authority", "third_party"}};
  const Json enriched = enrich_result_review_from_trace(synthesis, REQUEST, TRACE);
  // The claim's source is appended after the model's own, giving [5, 3] and not a sorted list.
  // Judged on that merged list the authority would be primary because of source 3.
  EXPECT_EQ(enriched["supporting_sources"], Json({5, 3}));
  EXPECT_EQ(enriched["source_authority"], "third_party");

  // No cited number is found in the trace, so there is nothing to judge and the result is empty,
  // not third_party.
  EXPECT_EQ(source_authority_from_trace(REQUEST, Json{{"supporting_sources", {9}}}, TRACE), "");
  // Source 7 is in the trace but has no address; it neither raises the result nor blocks the
  // verdict from source 5.
  EXPECT_EQ(source_authority_from_trace(REQUEST, Json{{"supporting_sources", {5, 7}}}, TRACE),
            "third_party");
  // A list written as a string is still read, and one primary source among the cited ones is
  // enough.
  EXPECT_EQ(source_authority_from_trace(REQUEST, Json{{"supporting_sources", "[5, 3]"}}, TRACE),
            "primary");
  EXPECT_EQ(source_authority_from_trace(REQUEST, Json::object(), TRACE), "");
}

TEST(ReviewEnrichment, CurrentNewsRolesSortedByNumber) {
  const Json news = trace_of(Json::array({
      Json{{"source_number", 2}, {"url", "https://a.example/"}, {"title", "A"}},
      Json{{"source_number", 1}, {"url", "https://b.example/"}, {"title", "B"}},
  }));
  const Json review = {
      {"answer_shape", "synthesis"},
      {"synthesis_intent", "current_news_overview"},
      {"supporting_sources", {2, 1}},
      {"source_roles", Json::array({Json{{"source", 2}, {"role", "established_reporting"}},
                                    Json{{"source", 1}, {"role", "direct_statement"}}})}};
  const Json enriched = enrich_result_review_from_trace(review, "news today", news);
  // The model listed source 2 first; the roles come back in ascending order of source number.
  EXPECT_EQ(enriched["source_roles"],
            Json::array({Json{{"source", 1}, {"role", "direct_statement"}},
                         Json{{"source", 2}, {"role", "established_reporting"}}}));
  // Roles of sources the trace lacks leave an empty map: the model's list stays.
  Json missing = review;
  missing["source_roles"] = Json::array({Json{{"source", 8}, {"role", "direct_statement"}}});
  EXPECT_EQ(enrich_result_review_from_trace(missing, "news today", news)["source_roles"],
            missing["source_roles"]);
}

TEST(ReviewEnrichment, MalformedReviewsAndTraces) {
  // A review that is not an object is handed back unchanged, whether null, text or a list.
  for (const Json& review : {Json(), Json("text"), Json::array({1})}) {
    EXPECT_EQ(enrich_result_review_from_trace(review, REQUEST, TRACE), review);
  }
  const Json enriched =
      enrich_result_review_from_trace(Json{{"supporting_sources", "x"}}, REQUEST, Json("bad"));
  // A source list that cannot be read becomes an empty list, so callers still find an array under
  // the key.
  EXPECT_EQ(enriched["supporting_sources"], Json::array());
}

// In the second case only the integers 5 and 3 add text: "3", 3.0 and true are not integers, 9 is
// not in the trace and 7 has no text. The empty page_excerpt of source 3 adds no blank line at the
// end.
TEST(SupportingEvidenceText, CitedResultsInOrderRepeatsKept) {
  struct Case {
    Json sources;
    const char* text;
  } cases[] = {
      {Json::array({3}), "Hours\nhttps://larkfield.gov/hours\nOpen 9-5"},
      {Json::array({5, "3", 3.0, true, 9, 7, 3}),
       "News\nhttps://news.example/x\nLarkfield reopens\nFull text\n"
       "Hours\nhttps://larkfield.gov/hours\nOpen 9-5"},
      {Json::array({5, 5}),
       "News\nhttps://news.example/x\nLarkfield reopens\nFull text\n"
       "News\nhttps://news.example/x\nLarkfield reopens\nFull text"},
      {Json("3"), ""},
      {Json(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supporting_evidence_text(Json{{"supporting_sources", c.sources}}, TRACE), c.text)
        << c.sources.dump();
  }
}

// Case is ignored and a marker may sit inside a longer word, as in "Unclearly". Meaning is not
// weighed: "We cannot yet determine it." reads as doubtful but is expected to give false.
TEST(DirectAnswerIsUncertain, MarkersAsPlainSubstrings) {
  struct Case {
    const char* text;
    bool uncertain;
  } cases[] = {
      {"It DEPENDS ON the branch.", true},
      {"The date is Unclearly given.", true},
      {"The sources don't explicitly say.", true},
      {"We cannot yet determine it.", false},
      {"Opens at 9 am.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_answer_is_uncertain(c.text), c.uncertain) << c.text;
}

}  // namespace
}  // namespace kestrane
