/*
 * Checks how ranked evidence rows are chosen under a limit without one source crowding out the
 * rest, and how chosen rows are printed as text. Selection keeps input order and sets aside rows
 * beyond a source's cap; a second pass uses them only if places remain. The tests compare the
 * texts of the result, so both the choice and the order are pinned.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/evidence_selection.h"

namespace kestrane {
namespace {

Json row(int source, std::string text, int authority = 0) {
  return Json{{"source_number", source}, {"text", std::move(text)}, {"authority_score", authority}};
}

std::vector<std::string> texts(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(r["text"].get<std::string>());
  return out;
}

TEST(SourceDiverseSelection, CapHoldsBackNonPrimarySources) {
  // With limit 5 the cap is 3, so "d", "e" and "f" are held back. No other source exists, so the
  // second pass refills the two open places and "f" falls to the limit.
  Json six_of_one = Json::array();
  for (const char* t : {"a", "b", "c", "d", "e", "f"}) six_of_one.push_back(row(1, t));
  EXPECT_EQ(texts(select_evidence_candidates_with_source_diversity(six_of_one, 5)),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  const Json mixed = Json::array({row(1, "a"), row(1, "b"), row(1, "c"), row(1, "d"), row(2, "e")});
  EXPECT_EQ(texts(select_evidence_candidates_with_source_diversity(mixed, 4)),
            (std::vector<std::string>{"a", "b", "c", "e"}));
  // Held-back rows come after the others.
  EXPECT_EQ(texts(select_evidence_candidates_with_source_diversity(mixed, 5)),
            (std::vector<std::string>{"a", "b", "c", "e", "d"}));

  Json primary = Json::array();
  // An authority score of 6 lifts the cap: all five rows of source 1 go in first and "f" finds no
  // place.
  for (const char* t : {"a", "b", "c", "d", "e"}) primary.push_back(row(1, t, 6));
  primary.push_back(row(2, "f"));
  EXPECT_EQ(texts(select_evidence_candidates_with_source_diversity(primary, 5)),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // Same source and canonical text: only the first, in either pass.
  const Json duplicates = Json::array({row(1, "Fee: $5"), row(1, "- fee $5"), row(2, "Fee: $5")});
  EXPECT_EQ(texts(select_evidence_candidates_with_source_diversity(duplicates, 5)),
            (std::vector<std::string>{"Fee: $5", "Fee: $5"}));

  // The extreme limits guard the cap arithmetic against overflow; LLONG_MAX simply returns all
  // five rows.
  for (long long limit : {0LL, -1LL, LLONG_MIN}) {
    EXPECT_EQ(select_evidence_candidates_with_source_diversity(mixed, limit), Json::array());
  }
  EXPECT_EQ(select_evidence_candidates_with_source_diversity(mixed, LLONG_MAX).size(), 5u);
}

TEST(SourceDiverseSelection, CapTable) {
  // Twelve rows of source 1 ahead of one of source 2: the cap decides where it lands.
  Json rows = Json::array();
  for (int i = 0; i < 12; ++i) rows.push_back(row(1, "row " + std::to_string(i)));
  rows.push_back(row(2, "other"));
  // These caps equal three fifths of the limit, rounded up: limit 7 gives 4.2, hence 5.
  const std::pair<long long, size_t> caps[] = {{3, 2}, {4, 3}, {5, 3}, {6, 4},
                                               {7, 5}, {8, 5}, {10, 6}};
  for (const auto& [limit, cap] : caps) {
    const Json chosen = select_evidence_candidates_with_source_diversity(rows, limit);
    ASSERT_EQ(chosen.size(), static_cast<size_t>(limit));
    // Indexes start at 0, so exactly cap rows of source 1 stand before "other". For limit 4 those
    // are rows 0 to 2, and "other" is at index 3.
    EXPECT_EQ(chosen[cap]["text"], "other") << limit;
  }
  // With limits 1 and 2 the cap of 2 never holds a row back.
  EXPECT_EQ(texts(select_evidence_candidates_with_source_diversity(rows, 2)),
            (std::vector<std::string>{"row 0", "row 1"}));
}

TEST(FormatTargetEvidence, NumberedRowsWithTheirTerms) {
  // Candidates are numbered from 1 by position, apart from their source number, which prints as 0
  // when absent. A term line appears only for a row that has that list.
  const Json rows = Json::array({
      Json{{"source_number", 3}, {"text", "First text"}, {"line_matched_terms", {"alpha", "beta"}}},
      Json{{"source_number", 7}, {"text", "Second"}, {"context_only_request_terms", {"gamma"}}},
      Json{{"text", "Bare"}},
  });
  EXPECT_EQ(format_target_evidence_candidates(rows),
            "Target-matching evidence candidates ranked against the original user question:\n"
            "Candidate 1 (source [3]): First text\n"
            "Row-matched target terms: alpha, beta\n"
            "Candidate 2 (source [7]): Second\n"
            "Context-only target terms: gamma\n"
            "Candidate 3 (source [0]): Bare");
  // Without rows even the heading is left out.
  EXPECT_EQ(format_target_evidence_candidates(Json::array()), "");
}

}  // namespace
}  // namespace kestrane
