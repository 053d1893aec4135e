/*
 * Checks how words of a request are scored and which of them are kept as meaningful. Each token
 * carries its raw form, a normalised form and its position; the score depends on shape and, for a
 * capitalised word, on position. Selection then works on the scores, and the target variant leaves
 * out further words such as "current", "today" and "latest".
 */
#include "backend/webanswer/token_scores.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

std::vector<int> scores_of(std::string_view text) {
  std::vector<int> scores;
  for (const auto& token : query_token_records(text)) scores.push_back(query_token_score(token));
  return scores;
}

// A capital letter counts for less at index 0, where any word may have one: "Paris" scores 2 there
// but 4 at index 1 or 7. "GDP" and "2025" reach 5 even at index 0.
TEST(QueryTokenScore, ScoresByShape) {
  const std::tuple<std::string, size_t, int> cases[] = {
      {"2025", 0, 5},   {"$5", 0, 5},    {"3.5%", 0, 5},  {"10:30", 0, 5},  {"GDP", 0, 5},
      {"Paris", 1, 4},  {"Paris", 7, 4}, {"Paris", 0, 2}, {"e-mail", 0, 3}, {"population", 0, 3},
      {"filing", 0, 2}, {"tax", 0, 1},   {"is", 0, 0},    {"mRNA", 0, 4},   {"U.S", 0, 5},
  };
  for (const auto& [raw, index, score] : cases) {
    const QueryToken token{raw, normalize_query_token(raw), index};
    EXPECT_EQ(query_token_score(token), score) << raw << " @" << index;
  }
  // One score per word, including the zero for "is", so nothing is filtered out before selection.
  EXPECT_EQ(scores_of("When is the tax filing deadline for 2025?"),
            (std::vector<int>{1, 0, 1, 1, 2, 3, 1, 5}));
}

// Expected tokens are in normalised form, hence "pari", "clos" and "statu". The ordered list keeps
// repeats, as with "visa", while both sets collapse them.
TEST(MeaningfulTokens, SelectsStrongTokensAndBoundWords) {
  struct Case {
    std::string text;
    std::vector<std::string> ordered;
    TermSet target;
  } cases[] = {
      {"", {}, {}},
      {"?!", {}, {}},
      {"ok", {}, {}},
      {"how tall is it", {"tall"}, {"tall"}},
      // A medium token before the first strong one is dropped in a long request.
      {"When is the tax filing deadline for 2025?", {"deadline", "2025"}, {"2025"}},
      {"what is the current population of Paris",
       {"current", "population", "pari"},
       {"population", "pari"}},
      {"GDP of Japan", {"gdp", "japan"}, {"gdp", "japan"}},
      // ...but kept in a short one when it stands right before a strong token.
      {"filing Paris now", {"filing", "pari"}, {"filing", "pari"}},
      {"Is the bridge closed today?", {"clos", "today"}, {"clos"}},
      {"who won the game last night", {"last", "night"}, {"last", "night"}},
      {"what time does the museum open", {"museum", "open"}, {"museum", "open"}},
      {"latest news", {"latest"}, {}},
      {"application status", {"application", "statu"}, {"application", "statu"}},
      {"visa visa visa", {"visa", "visa", "visa"}, {"visa"}},
      // Weak case: only the last run of medium tokens survives.
      {"bridge and tunnel closed", {"tunnel", "clos"}, {"tunnel", "clos"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ordered_meaningful_tokens(c.text), c.ordered) << c.text;
    EXPECT_EQ(meaningful_query_tokens(c.text), TermSet(c.ordered.begin(), c.ordered.end()))
        << c.text;
    EXPECT_EQ(meaningful_target_tokens(c.text), c.target) << c.text;
  }
}

TEST(MeaningfulTokens, RecordsKeepRawFormAndOrdinal) {
  // The ordinals count every token from zero, not just the kept ones: "deadline" is the sixth word
  // and "2025" the eighth.
  const std::vector<QueryToken> expected{{"deadline", "deadline", 5}, {"2025", "2025", 7}};
  EXPECT_EQ(meaningful_query_token_records("When is the tax filing deadline for 2025?"), expected);
}

}  // namespace
}  // namespace kestrane
