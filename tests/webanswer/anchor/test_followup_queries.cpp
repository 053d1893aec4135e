/*
 * Pins the exact text that two builders of follow-up search queries return. The first extends the
 * current query, or the request when that query is blank, with "official" and "source" as the
 * reason code calls for. The second returns such a query once a compact answer decision has passed
 * its checks against the candidate row it points to. In both, an empty string means there is
 * nothing more to search.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/webanswer/followup_queries.h"
#include "tests/webanswer/verify/compact_fixtures.h"

namespace kestrane {
namespace {

// The ends of the current query are trimmed but inner spacing stays, as the double space before
// 2026 shows. A word already present is not added again, whatever its case, and a substring is
// enough: "unofficial" counts as having "official". Reason codes are case-sensitive, so
// "Uncertain_Direct_Answer" brings "official" without "source".
TEST(EvidenceFollowupQuery, OfficialAndSourceAdditions) {
  const std::string request = "When is the filing deadline?";
  struct Case {
    std::string request;
    std::string current;
    std::string reason;
    std::string query;
  } cases[] = {
      {request, "", "uncertain_direct_answer", "When is the filing deadline? official source"},
      {request, "   ", "empty_direct_answer", "When is the filing deadline? official"},
      {request, " filing deadline  2026 ", "missing_supporting_quote",
       "filing deadline  2026 official source"},
      {request, "Official filing deadline", "source_authority_too_weak",
       "Official filing deadline source"},
      {request, "unofficial filing deadline", "", "unofficial filing deadline"},
      {request, "filing resources", "review_target_mismatch", "filing resources official"},
      {request, "filing deadline", "Uncertain_Direct_Answer", "filing deadline official"},
      {" ", "\n", "uncertain_direct_answer", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_evidence_followup_query(c.request, c.current, c.reason), c.query)
        << c.current << " / " << c.reason;
  }
}

TEST(EvidenceFollowupQuery, CutToThreeHundredCharacters) {
  const std::string base(320, 'q');
  // At 320 characters the base alone passes the limit, so nothing of the additions survives the
  // cut.
  EXPECT_EQ(build_evidence_followup_query("", base, "uncertain_direct_answer"),
            base.substr(0, 300));
  // Characters, not bytes.
  const std::string accented = std::string(299, 'q') + "é";
  // In UTF-8 the accented letter takes two bytes, which makes 300 characters but 301 bytes; a cut
  // by bytes would split it.
  EXPECT_EQ(build_evidence_followup_query("", accented, ""), accented);
  const std::string near = std::string(295, 'q');
  // The cut comes after the addition and may fall inside a word: 295 characters plus the 9 of "
  // official" make 304, so the last four go.
  EXPECT_EQ(build_evidence_followup_query("", near, ""), near + " offi");
}

const char* const FEE_REQUEST = "What is the Corvale permit renewal fee?";
const char* const FEE_QUERY = "Corvale permit renewal fee";

// The decisions pick the second row. The first scores 7, above the 6 that blocks the "primary row"
// case, so the passing cases also show that the score comes from the chosen row and not from the
// best in the list. Taking authority as Json lets a case pass text or null.
Json fee_rows(const Json& authority, const std::string& text) {
  return Json::array(
      {{{"title", "Corvale permits"},
        {"text", "Corvale parking permits are issued at the town hall."},
        {"authority_score", 7}},
       {{"title", "Corvale permit renewal fee"}, {"text", text}, {"authority_score", authority}}});
}

// Rows count from 1: with two candidates both 0 and 3 are out of range, and a row number given as
// text or float is refused, not converted. An authority score of 5 still asks for verification, 6
// does not. Amounts must match in full, so "$12.50" fails against a row that says "$12".
TEST(CompactVerificationFollowupQuery, EveryGateInOrder) {
  using testing::answer_decision;
  using testing::with;
  const std::string row_text = "The Corvale permit renewal fee is $12.50 per year.";
  const Json rows = fee_rows(5, row_text);
  const Json decision = answer_decision(2, nullptr, "$12.50");
  const std::string verified = "Corvale permit renewal fee official source";
  struct Case {
    const char* name;
    Json rows;
    Json decision;
    long long searches_used;
    std::string query;
  } cases[] = {
      {"every check passes", rows, decision, 1, verified},
      {"no search yet", rows, decision, 0, verified},
      {"after the last search", rows, decision, 2, ""},
      {"free-text reply", rows, with(decision, "parse_status", "free_text"), 1, ""},
      {"not an answer", rows, with(decision, "action", "search"), 1, ""},
      {"synthesis", rows, with(decision, "review_mode", "synthesis"), 1, ""},
      {"target mismatch", rows, with(decision, "target_status", "mismatch"), 1, ""},
      {"temporal mismatch", rows, with(decision, "temporal_status", "mismatch"), 1, ""},
      {"temporal verified", rows, with(decision, "temporal_status", "verified"), 1, verified},
      {"event uncertain", rows, with(decision, "event_status", "uncertain"), 1, ""},
      {"status missing", rows, with(decision, "event_status", nullptr), 1, ""},
      {"row 0", rows, with(decision, "row", 0), 1, ""},
      {"row beyond the list", rows, with(decision, "row", 3), 1, ""},
      {"row as text", rows, with(decision, "row", "2"), 1, ""},
      {"row as float", rows, with(decision, "row", 2.0), 1, ""},
      {"candidates not a list", Json::object(), decision, 1, ""},
      {"primary row", fee_rows(6, row_text), decision, 1, ""},
      {"authority as text counts as 0", fee_rows("9", row_text), decision, 1, verified},
      {"authority missing", fee_rows(nullptr, row_text), decision, 1, verified},
      {"answer the row does not say", rows, with(decision, "answer", "$14.00"), 1, ""},
      {"value beyond the row", fee_rows(5, "The Corvale permit renewal fee is $12 per year."),
       decision, 1, ""},
      {"answer without values", rows,
       with(decision, "answer", "The Corvale renewal fee is per year."), 1, verified},
      {"answer missing", rows, with(decision, "answer", false), 1, verified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_source_verification_followup_query(FEE_REQUEST, FEE_QUERY, c.rows, c.decision,
                                                         c.searches_used),
              c.query)
        << c.name;
  }
}

TEST(CompactVerificationFollowupQuery, BaseAndTargetGuard) {
  // With one search used, these rows and this decision pass the gates tested above, so the base
  // query alone decides the results here.
  const Json rows = fee_rows(5, "The Corvale permit renewal fee is $12.50 per year.");
  const Json decision = testing::answer_decision(2, nullptr, "$12.50");
  // Without a current query the request is the base.
  EXPECT_EQ(compact_source_verification_followup_query(FEE_REQUEST, "  ", rows, decision, 1),
            "What is the Corvale permit renewal fee? official source");
  // A query that already asks for official sources adds nothing, so it is no follow-up.
  EXPECT_EQ(compact_source_verification_followup_query(
                FEE_REQUEST, "Corvale permit renewal fee official source", rows, decision, 1),
            "");
  // Blank request and query: nothing to search.
  EXPECT_EQ(compact_source_verification_followup_query("", "", rows, decision, 1), "");
}

}  // namespace
}  // namespace kestrane
