#include "backend/webanswer/compact_evidence_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"

namespace kestrane {
namespace {

constexpr std::string_view WHO_WON = "Who won the Boston marathon?";

Json result(long long number, const std::string& url, const std::string& title,
            const std::string& snippet, const std::string& excerpt = "") {
  Json r = Json{{"source_number", number}, {"title", title}, {"url", url}, {"snippet", snippet}};
  if (!excerpt.empty()) r["page_excerpt"] = excerpt;
  return r;
}

Json trace_of(Json results, const std::string& query = "Boston marathon winner 2024") {
  return Json{{"searches", Json::array({Json{{"query", query}, {"results", std::move(results)}}})}};
}

// The rows as "source:text" for the compact rows and "source:target" for target rows.
std::vector<std::string> summary(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& row : rows) {
    const std::string number = row["source_number"].dump();
    out.push_back(number + ":" +
                  (row.contains("query_detail_terms") ? row["text"].get<std::string>() : "target"));
  }
  return out;
}

const std::string SNIPPET_A = "Sisay Lemma won the Boston Marathon in 2024.";
const std::string SNIPPET_B =
    "Lemma won the Boston Marathon. Obiri won the women's race. Both ran in April.";

std::string long_prose() {
  std::string text = "The Boston marathon ";
  for (int i = 0; i < 14; ++i) text += "runners ran along the course ";
  return text + "today.";  // 432 characters
}

// The request's target terms are boston and marathon (boston also an entity); the query
// adds the detail terms 2024 and winner. Every URL below scores authority 2.
TEST(CompactResultEvidenceCandidates, ScoresWorkedOutByHand) {
  const Json trace =
      trace_of(Json::array({result(1, "https://news.example.com/boston/1", "", SNIPPET_A),
                            result(2, "https://news.example.com/boston/2", "", SNIPPET_B),
                            result(3, "https://news.example.com/boston/3", "", long_prose())}));
  const Json rows = compact_result_evidence_candidates(WHO_WON, trace);
  ASSERT_EQ(rows.size(), 3u);

  // A: 2 line terms x20 + 2 terms x4 + detail 2024 x12 + authority 2 x2 + 4 answer names
  // (bostonmarathon, lemma, sisay, sisaylemma) x5 + 1 value x2 + 2 extra terms (2024,
  // lemma) + snippet 3 + complete sentence 8; 7 words are too few for prose.
  EXPECT_EQ(rows[0], (Json{{"source_number", 1},
                           {"title", ""},
                           {"url", "https://news.example.com/boston/1"},
                           {"text", SNIPPET_A},
                           {"matched_terms", {"boston", "marathon"}},
                           {"line_matched_terms", {"boston", "marathon"}},
                           {"context_matched_terms", {"boston", "marathon"}},
                           {"query_detail_terms", {"2024"}},
                           {"authority_score", 2},
                           {"evidence_value_count", 1},
                           {"score", 40 + 8 + 12 + 4 + 20 + 2 + 2 + 3 + 8}}));

  // The clipped prose: 40 + 8 + 4 + 2 names (the, theboston) x5 + 6 extra terms (along,
  // course, runner and the marker's 72, char, truncat) + 3 + prose 12. The marker's "..."
  // counts as one sentence mark, and the text no longer ends a sentence: no bonus of 8.
  EXPECT_EQ(rows[1]["source_number"], 3);
  EXPECT_EQ(rows[1]["text"], rstrip(long_prose().substr(0, 360)) + " ... [truncated 72 chars]");
  EXPECT_EQ(rows[1]["score"], 40 + 8 + 4 + 10 + 6 + 3 + 12);

  // B, the whole snippet: 40 + 8 + 4 + 5 names (april, bmo, bostonmarathonobiri, both,
  // obiri) x5 + 5 extra terms + 3 + 8 + prose 12 (8 of 14 words lower case), less 12 for
  // each of its two further sentences. Its first sentence alone scores 68.
  EXPECT_EQ(rows[2]["source_number"], 2);
  EXPECT_EQ(rows[2]["text"], SNIPPET_B);
  EXPECT_EQ(rows[2]["score"], 40 + 8 + 4 + 25 + 5 + 3 + 8 + 12 - 24);
}

TEST(CompactResultEvidenceCandidates, TiesAndTextsSeenBeforeTheFilters) {
  // Equal scores: the shorter text wins even when it comes later; on a full tie the
  // earlier one stays.
  const Json ties = trace_of(Json::array(
      {result(1, "https://www.baa.org/results", "", "",
              "Boston Marathon zebras\nBoston Marathon zebra\nBoston Marathon zebrb")}));
  const Json tie_rows = compact_result_evidence_candidates(WHO_WON, ties);
  ASSERT_EQ(tie_rows.size(), 1u);
  EXPECT_EQ(tie_rows[0]["text"], "Boston Marathon zebra");
  // 40 + 8 + 1 name (bostonmarathon) x5 + 1 extra term + page 4; authority 0.
  EXPECT_EQ(tie_rows[0]["score"], 58);

  // Rows of equal score go by source number, whatever order the trace met them in.
  const Json sources =
      trace_of(Json::array({result(7, "https://a.example/boston", "", SNIPPET_A),
                            result(4, "https://b.example/boston", "", SNIPPET_A)}));
  EXPECT_EQ(summary(compact_result_evidence_candidates(WHO_WON, sources)),
            (std::vector<std::string>{"4:" + SNIPPET_A, "7:" + SNIPPET_A}));

  // With the single target term "marathon", the snippet fails (no target term of its own)
  // but its canonical form "april 15, 2024" still blocks the page line that would pass.
  Json blocked =
      trace_of(Json::array({result(1, "https://www.baa.org/results", "", "Results: April 15, 2024",
                                   "Boston Marathon April 15, 2024")}));
  blocked["target_contract"] = Json{{"target_terms", {"marathon"}}};
  EXPECT_EQ(compact_result_evidence_candidates(WHO_WON, blocked), Json::array());
  blocked["searches"][0]["results"][0]["snippet"] = "";
  EXPECT_EQ(summary(compact_result_evidence_candidates(WHO_WON, blocked)),
            (std::vector<std::string>{"1:Boston Marathon April 15, 2024"}));
}

TEST(CompactResultEvidenceCandidates, TargetTermCounts) {
  auto rows_for = [](Json target_terms, Json results) {
    Json trace = trace_of(std::move(results));
    trace["target_contract"] = Json{{"target_terms", std::move(target_terms)}};
    return summary(compact_result_evidence_candidates(WHO_WON, trace));
  };
  // No target terms: every distinct text competes.
  EXPECT_EQ(
      rows_for(Json::array(), Json::array({result(1, "https://a.example/", "Hello world", "")})),
      (std::vector<std::string>{"1:Hello world"}));
  // One: the text's own words must hold it.
  EXPECT_EQ(rows_for({"marathon"},
                     Json::array({result(1, "https://a.example/", "Marathon results", "Results"),
                                  result(2, "https://b.example/", "Marathon", "Race results")})),
            (std::vector<std::string>{"1:Marathon results", "2:Marathon"}));
  // Two: one of its own, and two together with the title and snippet terms. The title
  // names boston and its snippet marathon; the second result names marathon only.
  EXPECT_EQ(
      rows_for({"boston", "marathon"},
               Json::array({result(1, "https://a.example/", "Boston news", "Marathon results"),
                            result(2, "https://b.example/", "", "Marathon results")})),
      (std::vector<std::string>{"1:Boston news"}));
}

// Target rows as the target builder stores them, with the keys the merge reads.
Json target_row(const Json& number, bool answer_signal, Json line_request_terms,
                const std::string& text = "Boston marathon winner named") {
  return Json{{"source_number", number},
              {"text", text},
              {"line_request_terms", std::move(line_request_terms)},
              {"has_answer_signal", answer_signal}};
}

TEST(CompactResultEvidenceCandidates, MergeOrderAndSkippedRows) {
  Json trace =
      trace_of(Json::array({result(1, "https://news.example.com/boston/1", "", SNIPPET_A),
                            result(2, "https://news.example.com/boston/2", "", SNIPPET_B)}));
  trace["target_evidence_candidates"] = Json::array({
      "not a row",
      Json{{"text", "Boston marathon winner named"}, {"has_answer_signal", true}},
      target_row("4", true, {"won"}),
      target_row(4.0, true, {"won"}),
      target_row(true, true, {"won"}),
      target_row(2, true, {"won"}),
      target_row(5, false, Json::array(), "   "),  // nothing left of its text
      target_row(6, false, Json::array()),
      target_row(6, true, {"won"}),
      target_row(7, false, Json::array()),
  });
  const std::string a = "1:" + SNIPPET_A;
  const std::string b = "2:" + SNIPPET_B;
  // No intent flags: compact rows first.
  EXPECT_EQ(summary(compact_result_evidence_candidates(WHO_WON, trace)),
            (std::vector<std::string>{a, b, "6:target", "7:target"}));
  // A current-status request puts the stored target rows first.
  EXPECT_EQ(summary(compact_result_evidence_candidates(
                "Who is the current Boston marathon champion?", trace)),
            (std::vector<std::string>{"2:target", "6:target", "7:target", a}));
  EXPECT_EQ(summary(compact_result_evidence_candidates(
                "Who is the current Boston marathon champion?", trace, 2)),
            (std::vector<std::string>{"2:target", "6:target"}));
  // A non-list under the key counts as no target rows.
  trace["target_evidence_candidates"] = "rows";
  EXPECT_EQ(summary(compact_result_evidence_candidates(WHO_WON, trace)),
            (std::vector<std::string>{a, b}));
}

TEST(CompactResultEvidenceCandidates, DeadlineRequestDropsUnanchoredAnswerSignals) {
  // Target terms boston, marathon, registration; only boston is an entity.
  const std::string request = "When is the Boston marathon registration deadline?";
  Json trace = trace_of(Json::array());
  trace["target_evidence_candidates"] = Json::array({
      target_row(1, true, Json::array()),
      target_row(2, true, {"registration"}),
      target_row(3, false, Json::array()),
      Json{{"source_number", 4}, {"text", "Boston marathon"}, {"has_answer_signal", true}},
  });
  EXPECT_EQ(summary(compact_result_evidence_candidates(request, trace)),
            (std::vector<std::string>{"2:target", "3:target"}));
  // Without request terms (only entity terms) nothing is dropped.
  trace["target_contract"] = Json{{"target_terms", {"boston"}}};
  EXPECT_EQ(summary(compact_result_evidence_candidates(request, trace)),
            (std::vector<std::string>{"1:target", "2:target", "3:target", "4:target"}));
}

TEST(CompactResultEvidenceCandidates, ReturnsCopiesAndHonoursTheLimit) {
  Json trace =
      trace_of(Json::array({result(1, "https://news.example.com/boston/1", "", SNIPPET_A)}));
  trace["target_evidence_candidates"] = Json::array({target_row(3, true, {"won"})});
  const Json before = trace;
  Json rows = compact_result_evidence_candidates(WHO_WON, trace);
  ASSERT_EQ(rows.size(), 2u);
  for (Json& row : rows) row["text"] = "edited";
  EXPECT_EQ(trace, before);

  EXPECT_EQ(compact_result_evidence_candidates(WHO_WON, trace, 0), Json::array());
  EXPECT_EQ(compact_result_evidence_candidates(WHO_WON, trace, -1), Json::array());
  EXPECT_EQ(compact_result_evidence_candidates(WHO_WON, trace, 1).size(), 1u);
  EXPECT_EQ(compact_result_evidence_candidates(WHO_WON, Json()), Json::array());
}

}  // namespace
}  // namespace kestrane
