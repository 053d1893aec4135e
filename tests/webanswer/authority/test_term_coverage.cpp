/*
 * Checks whether an answer names enough of the terms its request calls for. trace_with stores the
 * expected terms and one result, review or compact_review supplies the answer and its cited
 * source, and request_term_coverage_reason returns an empty string or the code for missing terms.
 * Words are looked for in the answer and in the cited evidence. An action named in the request is
 * required apart from the count, initials can stand for a name under strict conditions, and a
 * well-formed compact decision can excuse missing terms altogether.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/term_coverage.h"

namespace kestrane {
namespace {

// The one reason these tests expect; an empty string means that the coverage is sufficient.
const std::string CODE(MISSING_REQUEST_TERMS_REASON);

// A trace whose stored contract fixes the expected terms, with one cited result.
Json trace_with(std::initializer_list<const char*> terms, const char* title = "Notice",
                const char* snippet = "") {
  // Starts as an array so that an empty list of terms is still stored as [] and not as null.
  Json list = Json::array();
  for (const char* term : terms) list.push_back(term);
  return Json{
      {"target_contract", Json{{"target_terms", list}}},
      {"searches", Json::array({Json{{"results", Json::array({Json{{"source_number", 1},
                                                                   {"url", "https://example.org/n"},
                                                                   {"title", title},
                                                                   {"snippet", snippet}}})}}})}};
}

// Cites source 1, the number trace_with gives its result. The parse status "json" keeps these
// reviews off the compact path, so only the ordinary count decides.
Json review(const char* answer) {
  return Json{{"direct_answer", answer}, {"supporting_sources", {1}}, {"parse_status", "json"}};
}

// With two expected terms nothing has to be named. From three on the share decides: 2 of 3 and 3
// of 4 (75%) are too few, 4 of 5 and 8 of 10 (80%) are enough, 3 of 5 is not. In the ten-term case
// "card" and "garden" are the two missing.
TEST(TermCoverage, CountsOfExpectedTerms) {
  const char* request = "Larkfield library card fees";
  struct Case {
    const char* name;
    Json trace;
    const char* answer;
    std::string expected;
  } cases[] = {
      {"two terms, neither named", trace_with({"permit", "office"}), "Yes.", ""},
      {"three terms, all named", trace_with({"permit", "office", "card"}),
       "The office issues the permit and the card.", ""},
      {"three terms, one missing", trace_with({"permit", "office", "card"}),
       "The office issues the permit.", CODE},
      {"four terms, one missing", trace_with({"permit", "office", "card", "garden"}),
       "The office issues the permit and the card.", CODE},
      {"five terms, one missing", trace_with({"permit", "office", "card", "garden", "river"}),
       "The office by the river issues the permit and the card.", ""},
      {"five terms, two missing", trace_with({"permit", "office", "card", "garden", "river"}),
       "The office issues the permit and the card.", CODE},
      {"ten terms, two missing",
       trace_with({"permit", "office", "card", "garden", "river", "bridge", "tower", "harbor",
                   "market", "museum"}),
       "The office by the river, bridge, tower, harbor, market and museum issues the permit.", ""},
      // Words of the cited result count when meaningful.
      {"a term only in the cited evidence", trace_with({"permit", "office", "card"}, "Card office"),
       "The office issues the permit.", ""},
      // Every word of the answer counts, also one that is not meaningful on its own.
      {"a plain answer word", trace_with({"the", "office", "permit"}),
       "The office issues the permit.", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_term_coverage_reason(request, review(c.answer), c.trace), c.expected)
        << c.name;
  }
  // The evidence is that of the cited sources only.
  Json uncited = review("The office issues the permit.");
  // Source 2 is not in the trace, so the title "Card office" no longer counts and "card" is
  // missing, leaving 2 of 3 terms.
  uncited["supporting_sources"] = {2};
  EXPECT_EQ(request_term_coverage_reason(request, uncited,
                                         trace_with({"permit", "office", "card"}, "Card office")),
            CODE);
}

TEST(TermCoverage, ActionTermsComeFirst) {
  // Anchor action term "apply".
  const char* request = "When is the deadline to apply for a Larkfield library card?";
  // Two expected terms would pass the count even if neither were named, so the code here comes
  // from the missing action alone.
  EXPECT_EQ(request_term_coverage_reason(request, review("Cards are issued in May."),
                                         trace_with({"card", "library"})),
            CODE);
  // "library" and "card" are both absent, yet naming the action is enough, since two terms need no
  // coverage. The match ignores case.
  EXPECT_EQ(request_term_coverage_reason(request, review("Apply by May 1."),
                                         trace_with({"card", "library"})),
            "");
  // Covered through the cited evidence.
  EXPECT_EQ(request_term_coverage_reason(request, review("By May 1."),
                                         trace_with({"card", "library"}, "How to apply")),
            "");
  // All target terms named, the action left out.
  EXPECT_EQ(request_term_coverage_reason(request, review("The library card is due in May."),
                                         trace_with({"card", "library", "deadline"})),
            CODE);
}

TEST(TermCoverage, InitialismCountsOnlyForAPrimaryMatch) {
  const char* request = "Northern Valley Water Authority board members";
  // The answer and the title name only "board", 1 of 5 terms. The other four are present only as
  // the initials "NVWA", so the result depends on whether those initials are accepted.
  const Json trace =
      trace_with({"northern", "valley", "water", "authority", "board"}, "NVWA board roster");
  // The same review is changed step by step, so each check includes the edits before it and the
  // order of the lines matters.
  Json r = review("The board has seven members.");
  EXPECT_EQ(request_term_coverage_reason(request, r, trace), CODE);
  r["target_match"] = true;
  r["source_authority"] = "third_party";
  EXPECT_EQ(request_term_coverage_reason(request, r, trace), CODE);
  // Both conditions now hold: the target is matched and the source is primary. "NVWA" then stands
  // for northern, valley, water and authority, and all five terms are covered.
  r["source_authority"] = "primary";
  EXPECT_EQ(request_term_coverage_reason(request, r, trace), "");
  // The flag must be the boolean true; the text "true" does not count, and the initials lose their
  // effect again.
  r["target_match"] = "true";
  EXPECT_EQ(request_term_coverage_reason(request, r, trace), CODE);
}

// The decision record may carry extra keys, and a null corroborating row.
Json compact_review(const char* answer) {
  // This is the baseline that qualifies for explicit coverage; the cases below each change the
  // review or the answer from here. The corroborating_row key must be present even when its value
  // is null, as the case that erases it shows.
  return Json{{"parse_status", "compact_evidence_decision"},
              {"direct_answer", answer},
              {"supporting_sources", {1}},
              {"target_match", true},
              {"source_authority", "primary"},
              {"compact_decision", Json{{"row", 1},
                                        {"corroborating_row", nullptr},
                                        {"target_status", "match"},
                                        {"temporal_status", "not_applicable"},
                                        {"event_status", "verified"},
                                        {"source_requirement", "primary"},
                                        {"source_status", "reliable"},
                                        {"authority_reconciled", true},
                                        {"answer_reconciliation", "kept"},
                                        {"current_status_corroboration", Json()},
                                        {"discarded_corroborating_row", 2}}}};
}

// Each case starts from a review that qualifies and changes one aspect. Names missing from the
// answer may be supplied by the evidence, but only when the source is primary. A name in the
// answer that the evidence lacks, such as "Marlowe Council", rules the path out even with a
// primary source.
TEST(TermCoverage, ExplicitCompactCoverage) {
  // Entity terms larkfield, larkfieldlibrary, library; no intent flag.
  const char* request = "Larkfield Library card fees";
  const Json trace =
      trace_with({"card", "larkfield", "library", "renewal"}, "Larkfield Library fees");
  using Edit = std::function<void(Json&)>;
  struct Case {
    const char* name;
    const char* answer;
    // Changes a freshly built review, so no case sees the edits of another.
    Edit edit;
    bool explicit_coverage;
  } cases[] = {
      {"names every entity term", "The Larkfield Library charges $5 a year.", [](Json&) {}, true},
      {"without corroborating_row", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["compact_decision"].erase("corroborating_row"); }, false},
      {"temporal status uncertain", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["compact_decision"]["temporal_status"] = "uncertain"; }, false},
      {"target status ambiguous", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["compact_decision"]["target_status"] = "ambiguous"; }, false},
      {"weak source", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["compact_decision"]["source_status"] = "weak"; }, false},
      {"decision not a map", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["compact_decision"] = "match"; }, false},
      {"not a compact review", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["parse_status"] = "json"; }, false},
      {"target not confirmed", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["target_match"] = nullptr; }, false},
      {"third party with one source", "The Larkfield Library charges $5 a year.",
       [](Json& r) { r["source_authority"] = "third_party"; }, false},
      {"third party with two sources", "The Larkfield Library charges $5 a year.",
       [](Json& r) {
         r["source_authority"] = "third_party";
         // A third-party answer needs two cited sources. Source 2 is not in the trace, yet the
         // case passes, so the number is taken from the review's own list.
         r["supporting_sources"] = {1, 2};
       },
       true},
      {"an answer that breaks the answer form", "The Larkfield Library charges $5 [1].",
       [](Json&) {}, false},
      {"an answer without the names, primary evidence carries them", "It charges $5 a year.",
       [](Json&) {}, true},
      {"an answer without the names, third-party evidence", "It charges $5 a year.",
       [](Json& r) {
         // The same edit as in the passing third-party case; here the answer leaves out the names,
         // and third-party evidence may not fill them in.
         r["source_authority"] = "third_party";
         r["supporting_sources"] = {1, 2};
       },
       false},
      {"an answer entity the evidence lacks", "It charges Marlowe Council residents $5.",
       [](Json&) {}, false},
  };
  for (const auto& c : cases) {
    Json r = compact_review(c.answer);
    c.edit(r);
    // Both functions are asked about the same review, which ties the explicit verdict to the final
    // reason: true must lead to an empty reason and false to the code.
    EXPECT_EQ(compact_semantic_target_coverage_is_explicit(request, r, trace), c.explicit_coverage)
        << c.name;
    // Four expected terms with "card" and "renewal" missing: only the explicit path passes.
    EXPECT_EQ(request_term_coverage_reason(request, r, trace), c.explicit_coverage ? "" : CODE)
        << c.name;
  }
  // A request with an intent flag never takes the path.
  EXPECT_FALSE(compact_semantic_target_coverage_is_explicit(
      "Larkfield Library card fees today", compact_review("The Larkfield Library charges $5."),
      trace));
  // No required entity term among the expected terms.
  EXPECT_FALSE(compact_semantic_target_coverage_is_explicit(
      request, compact_review("The Larkfield Library charges $5."),
      trace_with({"card", "fee", "x"})));
}

// Runs four reviews against three traces, twelve pairs in all, with wrong types at the top level
// and inside the fields.
TEST(TermCoverage, MalformedReviewsAndTraces) {
  for (const Json& r : {Json(), Json::array(), Json("x"),
                        Json{{"direct_answer", Json::array({1})}, {"supporting_sources", "x"}}}) {
    for (const Json& trace : {Json(), Json::object(), Json{{"searches", 1}}}) {
      // Only the absence of an exception is required here; which reason comes back is left open.
      EXPECT_NO_THROW(request_term_coverage_reason("Larkfield library card fees", r, trace));
      EXPECT_FALSE(
          compact_semantic_target_coverage_is_explicit("Larkfield library card fees", r, trace));
    }
  }
}

}  // namespace
}  // namespace kestrane
