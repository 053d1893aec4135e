/*
 * Tests how lines of search results become ranked evidence rows for a request. The function splits
 * titles, snippets and page text into candidate lines, scores them against the request's terms,
 * and returns the best up to a limit. The tests feed it small hand-made traces and check exact
 * order and scores, or recompute a score from the terms a row reports. Further tests cover period
 * headings, former office holders, repeated lines and damaged input, which must give no rows or
 * fewer rows but no exception.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/evidence_candidates.h"

namespace kestrane {
namespace {

// The list is taken by value so that callers can pass a temporary, which is then moved into the
// single search.
Json trace_of(Json results) {
  return Json{{"searches", Json::array({Json{{"query", "q"}, {"results", std::move(results)}}})}};
}

using Ranked = std::tuple<long long, std::string, bool, long long, long long, long long>;

// Reduces a row to what decides its place, in the order of the tuple, so a whole ranking can be
// compared at once and a mismatch shows the full list. A field of the wrong type throws and fails
// the test.
std::vector<Ranked> ranked(const Json& rows) {
  std::vector<Ranked> out;
  for (const Json& r : rows) {
    out.emplace_back(r["source_number"].get<long long>(), r["text"].get<std::string>(),
                     r["has_answer_signal"].get<bool>(), r["score"].get<long long>(),
                     r["row_specificity_score"].get<long long>(),
                     r["temporal_qualifier_penalty"].get<long long>());
  }
  return out;
}

// Names a season, so headings for another season on the page count against the dates below them.
const char* SPRING_REQUEST = "When is the Larkfield College tuition payment deadline for spring?";

// A college page with term headings and a fee table, and a news snippet.
Json deadline_trace() {
  // Builds a new value on each call, so a test may change its copy and still compare with an
  // untouched one. The blank line in the page text keeps the fee table out of the spring term.
  return trace_of(Json::array({
      Json{{"source_number", 1},
           {"title", "Tuition payment deadlines"},
           {"url", "https://www.larkfield.edu/tuition"},
           {"snippet", "Larkfield College tuition payment dates"},
           {"page_excerpt",
            "Fall term\nTuition payment due August 15, 2026\nSpring term\n"
            "Tuition payment due January 10, 2027\n\nFee | Amount\nTuition | $5,000"}},
      Json{{"source_number", 2},
           {"title", "Larkfield College news"},
           {"url", "https://news.example/larkfield"},
           {"snippet", "Tuition payment deadline moved to March 1, 2027 for spring students."}},
  }));
}

TEST(TargetEvidenceCandidates, DeadlinePageWithTermHeadingsAndFeeTable) {
  // The limit of 50 is well above the nine rows expected, so none is cut off and the full order is
  // visible.
  const Json rows = target_evidence_candidates(SPRING_REQUEST, deadline_trace(), 50);
  // Answer rows first; the fall row, penalised, after the other answer rows although the
  // request names a period; then by score, specificity, source, text length.
  const std::vector<Ranked> expected = {
      {2, "Tuition payment deadline moved to March 1, 2027 for spring students.", true, 92, 32, 0},
      {1, "Tuition payment due January 10, 2027", true, 89, 28, 0},
      {1, "Tuition payment due August 15, 2026", true, 73, 28, 16},
      {1, "Larkfield College tuition payment dates", false, 77, 28, 0},
      {1, "Tuition payment deadlines", false, 69, 28, 0},
      {1, "Tuition", false, 52, 27, 0},
      {1, "Tuition | $5,000", false, 52, 27, 0},
      {1, "Spring term", false, 41, 4, 0},
      {2, "Larkfield College news", false, 24, 0, 0},
  };
  // An answer signal outranks the score: the snippet about payment dates has 77, more than the
  // fall row's 73, yet stands below it. Its 77 is 4*4 + 2*4 + 9 for terms and authority, 2 + 2 +
  // 12 in bonuses and 28 for specificity. "Tuition" and "Tuition | $5,000" tie on score,
  // specificity and source, so the shorter text comes first.
  EXPECT_EQ(ranked(rows), expected);
  // 4*2 + 2*4 + 9 authority, +2 line match, +2 primary, +8 answer, +12 action ("payment"),
  // +12 primary answer = 61; specificity 8/5 + 24/7 + 24 = 28.
  EXPECT_EQ(json_dumps(rows[1]),
            R"({"source_number": 1, "title": "Tuition payment deadlines", )"
            R"("url": "https://www.larkfield.edu/tuition", )"
            R"("text": "Tuition payment due January 10, 2027", )"
            R"("matched_terms": ["college", "larkfield", "payment", "tuition"], )"
            R"("line_matched_terms": ["payment", "tuition"], )"
            R"("context_matched_terms": ["college", "larkfield", "payment", "tuition"], )"
            R"("line_request_terms": ["payment", "tuition"], "context_only_request_terms": [], )"
            R"("temporal_context_qualifiers": [], "temporal_qualifier_penalty": 0, )"
            R"("stale_deadline_penalty": 0, "authority_score": 9, "has_answer_signal": true, )"
            R"("evidence_value_count": 1, "score": 89, "row_specificity_score": 28})");
  // The fall date is otherwise equal to the spring date; this one qualifier accounts for the
  // difference between 89 and 73.
  EXPECT_EQ(rows[2]["temporal_context_qualifiers"], Json::array({"season:fall"}));

  // Limits: the default 5, 0 and below nothing.
  EXPECT_EQ(target_evidence_candidates(SPRING_REQUEST, deadline_trace()).size(), 5u);
  for (long long limit : {0LL, -1LL}) {
    EXPECT_EQ(target_evidence_candidates(SPRING_REQUEST, deadline_trace(), limit), Json::array());
  }
  // The largest possible limit must not overflow in the selection; it simply returns the nine rows
  // there are.
  EXPECT_EQ(target_evidence_candidates(SPRING_REQUEST, deadline_trace(), LLONG_MAX).size(), 9u);
  // The trace is only read.
  const Json trace = deadline_trace();
  // The result is ignored on purpose. Only the trace matters here, compared afterwards with a
  // newly built one.
  target_evidence_candidates(SPRING_REQUEST, trace);
  EXPECT_EQ(trace, deadline_trace());

  // A line a result offers again, in its snippet or as a table cell, adds no row.
  Json repeated = deadline_trace();
  // A reference, so the edits below change the trace itself and not a copy of the result.
  Json& page = repeated["searches"][0]["results"][0];
  page["snippet"] =
      "Larkfield College tuition payment dates\nLarkfield College tuition payment dates";
  page["page_excerpt"] = page["page_excerpt"].get<std::string>() + "\nTuition | $5,000";
  // Comparing complete rows also shows that the repeats leave the scores alone. Counted twice, a
  // line would change how common its terms are and with that the specificity.
  EXPECT_EQ(target_evidence_candidates(SPRING_REQUEST, repeated, 50), rows);
}

// The same page as before, but the request no longer mentions spring. The January row, which had
// no penalty when its season was asked for, now carries the qualifier and loses 16.
TEST(TargetEvidenceCandidates, RequestWithoutAPeriodKeepsPenalisedRowsByScore) {
  const char* request = "When is the Larkfield College tuition payment deadline?";
  const Json rows = target_evidence_candidates(request, deadline_trace(), 50);
  // An empty result would let the loop below pass without checking a single row.
  ASSERT_FALSE(rows.empty());
  // Without a requested period both term windows penalise their date rows.
  for (const Json& row : rows) {
    const std::string text = row["text"];
    if (text == "Tuition payment due January 10, 2027") {
      EXPECT_EQ(row["temporal_context_qualifiers"], Json::array({"season:spring"}));
      EXPECT_EQ(row["temporal_qualifier_penalty"], 16);
    }
  }
}

TEST(TargetEvidenceCandidates, ClosedTenureGivesNoCurrentStatusSignal) {
  const char* request = "Who is the current chair of the Larkfield Water Board?";
  // The blank line puts the two sentences in separate blocks, so the closed period 2010 to 2015 in
  // the first does not affect the second.
  const Json trace = trace_of(Json::array({
      Json{{"source_number", 3},
           {"title", "Larkfield Water Board leadership"},
           {"url", "https://larkfieldwater.gov/board"},
           {"page_excerpt",
            "Jane Doe served as Larkfield Water Board chair from 2010 to 2015.\n\n"
            "Maria Lopez is the Larkfield Water Board chair."}},
  }));
  const Json rows = target_evidence_candidates(request, trace, 50);
  // Stops before the index below if rows are missing.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0]["text"], "Maria Lopez is the Larkfield Water Board chair.");
  EXPECT_TRUE(rows[0]["has_answer_signal"].get<bool>());
  // The row about the former chair may stay in the list, since its terms match. What it must not
  // have is the answer signal, which would lift it into the group that ranks first.
  for (const Json& row : rows) {
    if (row["text"].get<std::string>().starts_with("Jane Doe")) {
      EXPECT_FALSE(row["has_answer_signal"].get<bool>());
    }
  }
}

TEST(TargetEvidenceCandidates, ScoreTermsAndPenalties) {
  // Primary source, answer signal, one action term and two request terms: 2 line match,
  // 2 primary, 8 answer, 12 action and 12 primary answer on top of the term weights and
  // the authority (+42 with an authority of 6).
  const char* renew = "When is the Larkfield parking permit renewal deadline?";
  const Json permit =
      trace_of(Json::array({Json{{"source_number", 1},
                                 {"title", "Permits"},
                                 {"url", "https://larkfield.gov/permits"},
                                 {"snippet", "Parking permit renewal is due March 5, 2027."}}}));
  const Json rows = target_evidence_candidates(renew, permit, 50);
  ASSERT_FALSE(rows.empty());
  const Json& best = rows[0];
  EXPECT_EQ(best["text"], "Parking permit renewal is due March 5, 2027.");
  EXPECT_TRUE(best["has_answer_signal"].get<bool>());
  // The base is taken from the term lists and authority the row itself reports, so the check does
  // not depend on which words count as terms. A term on the line weighs 4 and one in its context
  // 2.
  const long long base = 4 * best["line_matched_terms"].size() +
                         2 * best["context_matched_terms"].size() +
                         best["authority_score"].get<long long>();
  // Specificity depends on the other rows and is already part of the score, so it is subtracted
  // first. What remains above the base are the five bonuses, 36 in total.
  EXPECT_EQ(best["score"].get<long long>() - best["row_specificity_score"].get<long long>(),
            base + 2 + 2 + 8 + 12 + 12);

  // Three distinct values cost 64; a value line without a calendar date another 6.
  const Json values =
      trace_of(Json::array({Json{{"source_number", 1},
                                 {"title", "Permits"},
                                 {"url", "https://larkfield.gov/permits"},
                                 {"snippet",
                                  "Parking permit renewal is due March 5, 2027, April 1 or 9/9.\n\n"
                                  "Parking permit renewal is due in 2 weeks for $20."}}}));
  // Counts the rows that reached a check, because a row that never appears would otherwise go
  // unnoticed in the loop.
  int checked = 0;
  for (const Json& row : target_evidence_candidates(renew, values, 50)) {
    const std::string text = row["text"];
    const long long before =
        row["score"].get<long long>() - row["row_specificity_score"].get<long long>();
    // The 9 is the authority expected for this address, written out so that a changed authority
    // shows up as a failure too.
    const long long terms =
        4 * row["line_matched_terms"].size() + 2 * row["context_matched_terms"].size() + 9;
    if (text.starts_with("Parking permit renewal is due March")) {
      EXPECT_EQ(row["evidence_value_count"], 3);
      // The bonuses of 36 less 64 leave the row 28 below its terms. The penalty outweighs them, so
      // a line full of dates does not win over one with a single clear date.
      EXPECT_EQ(before, terms + 2 + 2 + 8 + 12 + 12 - 64) << text;
      ++checked;
    }
    if (text.starts_with("Parking permit renewal is due in 2 weeks")) {
      // A span of weeks and a price are values but not a calendar date. The row keeps the bonuses
      // and loses 6, ending 30 above its terms.
      EXPECT_EQ(before, terms + 2 + 2 + 8 + 12 + 12 - 6) << text;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);
}

TEST(TargetEvidenceCandidates, SpecificityFavoursTermsFewRowsCarry) {
  const char* request = "How much is the Larkfield museum family ticket price?";
  const Json trace = trace_of(Json::array({Json{
      {"source_number", 1},
      {"title", "Larkfield museum"},
      {"url", "https://example.org/larkfield-museum"},
      {"page_excerpt",
       "Museum ticket price list\n\nMuseum family ticket price\n\nMuseum ticket price rules"}}}));
  const Json rows = target_evidence_candidates(request, trace, 50);
  // -1 stands for a row that was not found, so the comparison below also fails if neither text
  // turns up.
  long long family = -1;
  long long shared = -1;
  for (const Json& row : rows) {
    if (row["text"] == "Museum family ticket price") family = row["row_specificity_score"];
    if (row["text"] == "Museum ticket price list") shared = row["row_specificity_score"];
  }
  // "family" is carried by one row only: 24 + 24 beyond the shared terms' weights.
  EXPECT_GT(family, shared);
  // The exact difference pins the weight of a rare term; the comparison before it would accept any
  // lead.
  EXPECT_EQ(family - shared, 48);
}

TEST(TargetEvidenceCandidates, SpansThatDifferOnlyPastTheCutAreOneRow) {
  // Two blocks join the same long label line to value lines that differ only at their end:
  // clipped to 320 characters the two joined spans read alike, so the model sees one.
  std::string label = "Larkfield museum family ticket information for visitors";
  while (label.size() < 240) label += " with planning notes";
  const std::string value =
      "The family ticket price is $25 for two adults and two children, valid all day, ask at desk ";
  // The final "A." and "B." lie beyond character 320 of the joined spans, but the value lines
  // alone have 93 characters and keep their difference.
  const Json trace = trace_of(Json::array(
      {Json{{"source_number", 1},
            {"title", "Larkfield museum"},
            {"url", "https://example.org/larkfield-museum"},
            {"page_excerpt", label + "\n" + value + "A.\n\n" + label + "\n" + value + "B."}}}));
  const Json rows = target_evidence_candidates(
      "How much is the Larkfield museum family ticket price?", trace, 50);
  std::set<std::string> texts;
  size_t clipped = 0;
  for (const Json& row : rows) {
    const std::string text = row["text"];
    // The insert reports false for a text already seen, so this fails on the first duplicate row.
    EXPECT_TRUE(texts.insert(text).second) << text;
    if (text.find(" ... [truncated ") != std::string::npos) ++clipped;
  }
  // One clipped row and not two: duplicates have to be judged on the text after clipping, as the
  // full spans differ.
  EXPECT_EQ(clipped, 1u);
}

TEST(TargetEvidenceCandidates, VagueTargetsAndDamagedTraces) {
  // Two target terms are enough only for a current-status request.
  const Json trace = trace_of(Json::array({Json{{"source_number", 1},
                                                {"title", "Larkfield pool fees"},
                                                {"url", "https://larkfield.gov/fees"},
                                                {"snippet", "Larkfield pool fees are $5."}}}));
  // The fees are on the page, but without words that ask for the present state the target is too
  // vague and nothing is returned.
  EXPECT_EQ(target_evidence_candidates("Larkfield pool fees?", trace), Json::array());
  EXPECT_FALSE(
      target_evidence_candidates("What are the Larkfield pool fees right now?", trace).empty());

  // Puts a wrong type at successive levels: a search that is a string, results that are a string,
  // a result that is a number, and fields holding text, a number, an array or null where another
  // type belongs.
  const Json damaged = {
      {"searches",
       Json::array({"not a search", Json{{"results", "none"}},
                    Json{{"results", Json::array({5, Json{{"source_number", "1"}},
                                                  Json{{"source_number", 2},
                                                       {"title", 7},
                                                       {"snippet", Json::array({1})},
                                                       {"page_excerpt", nullptr}}})}}})},
      {"target_contract", "broken"}};
  // Just the absence of an exception is required here; what the damaged entries yield is left
  // open.
  EXPECT_NO_THROW(target_evidence_candidates(SPRING_REQUEST, damaged, 50));
  // A trace that is null or a bare string has no searches and gives an empty array, not null, so
  // callers can loop over it.
  EXPECT_EQ(target_evidence_candidates(SPRING_REQUEST, Json(), 5), Json::array());
  EXPECT_EQ(target_evidence_candidates(SPRING_REQUEST, Json("x"), 5), Json::array());
}

}  // namespace
}  // namespace kestrane
