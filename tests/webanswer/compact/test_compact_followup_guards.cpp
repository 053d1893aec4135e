#include "backend/webanswer/compact_followup_guards.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrane {
namespace {

TEST(ValidCompactFollowupQuery, ShapeChecks) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"   ", false},
      {"A B", false},                            // 3 characters
      {"  Acme Corp 10-K  ", true},              // trimmed before measuring
      {"Acme " + std::string(295, 'x'), true},   // 300 characters
      {"Acme " + std::string(296, 'x'), false},  // 301
      {"  Acme " + std::string(295, 'x') + "  ", true},
      {"Acme Corp\nfiling deadline", false},
      {"Acme Corp\rfiling deadline", true},  // only a line feed ends a line
      {"Acme Corp filing [ 2 ]", false},
      {"Acme Corp filing [2]", false},
      {"Acme Corp filing [two]", true},
      {"web_search Acme Corp filing", false},
      {"Acme Corp decision: filing", false},
      {"Acme Corp DECISION filing", true},
      {"acme", false},  // fewer than two meaningful tokens
      {"Acme Corp", true},
      {"<|channel>thought\nx<channel|>Acme Corp filing deadline", true},
  };
  for (const auto& [query, valid] : cases) {
    EXPECT_EQ(valid_compact_followup_query(query), valid) << query;
  }
}

TEST(NormalizeCompactFollowupQuery, OnePairOfWrappingQuotes) {
  const struct {
    std::string query;
    std::string text;
    bool removed;
  } cases[] = {
      {"\"Acme Corp filing\"", "Acme Corp filing", true},
      {" \" Acme Corp filing \" ", "Acme Corp filing", true},
      {"\u201CAcme Corp filing\u201D", "Acme Corp filing", true},
      {"\"Acme Corp filing\u201D", "\"Acme Corp filing\u201D", false},  // mixed pair
      {"\u201CAcme Corp filing\"", "\u201CAcme Corp filing\"", false},
      {"\"Acme\" and \"Corp\"", "\"Acme\" and \"Corp\"", false},  // quotes inside
      {"\u201CAcme \u201CCorp\u201D\u201D", "\u201CAcme \u201CCorp\u201D\u201D", false},  // nested
      {"\"", "\"", false},  // lone quote
      {"\u201C", "\u201C", false},
      {"\"  \"", "\"  \"", false},  // blank inside
      {"Acme \"Corp\"", "Acme \"Corp\"", false},
      {"'Acme Corp'", "'Acme Corp'", false},  // single quotes are text
      {"", "", false},
  };
  for (const auto& c : cases) {
    const auto [text, removed] = normalize_compact_followup_query(c.query);
    EXPECT_EQ(text, c.text) << c.query;
    EXPECT_EQ(removed, c.removed) << c.query;
  }
}

TEST(TextHasExplicitBalancedQuoteExpression, PairsAndBlanks) {
  const std::pair<std::string, bool> cases[] = {
      {"the \"Acme\" filing", true},
      {"\u201CAcme\u201D filing", true},
      {"\"\" filing", false},
      {"\"  \" filing", false},
      {"\"  \" and \"Acme\"", true},  // a quoted blank is skipped, the search goes on
      {"\" Acme", false},
      {"\u201D Acme \u201C", false},  // a closing curly quote opens nothing
      {"\u201C Acme \"", false},      // quotes of two pairs never match
      {"Acme\u2019s filing", false},
      {"plain text", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(text_has_explicit_balanced_quote_expression(text), expected) << text;
  }
}

TEST(CompactFollowupQueryIsTargetPreserving, Branches) {
  const std::string user = "When is the Acme Corp annual filing deadline?";
  const std::string current = "Acme Corp annual filing deadline";
  const std::pair<std::string, bool> cases[] = {
      // Adds one new word and nothing else: not specific enough.
      {"Acme Corp annual filing deadline Delaware", false},
      // The same word with a year the current query lacks.
      {"Acme Corp annual filing deadline Delaware 2099", true},
      {"Acme Corp annual filing deadline 2099", true},
      // Two new specific words.
      {"Acme Corp annual filing deadline Delaware SEC", true},
      // Loses a target term however specific it gets.
      {"Acme Corp filing deadline Delaware SEC 2099", false},
      // Only letter case and punctuation differ.
      {"acme corp annual filing deadline", false},
      {"Acme Corp: annual filing deadline?", false},
      {"ACME CORP ANNUAL FILING DEADLINE", false},
      // Not a valid query at all.
      {"Acme Corp annual filing [2] 2099", false},
  };
  for (const auto& [followup, expected] : cases) {
    EXPECT_EQ(compact_followup_query_is_target_preserving(user, current, followup), expected)
        << followup;
  }
}

TEST(CompactFollowupQueryIsTargetPreserving, BroaderQueryMustDropTwoWords) {
  const std::string user = "When is the Acme Corp annual filing deadline?";
  const std::string current = "Acme Corp annual filing deadline form details";
  EXPECT_FALSE(compact_followup_query_is_target_preserving(
      user, current, "Acme Corp annual filing deadline form"));
  EXPECT_TRUE(compact_followup_query_is_target_preserving(user, current,
                                                          "Acme Corp annual filing deadline"));
  // Dropping two words but losing a target term with them.
  EXPECT_FALSE(
      compact_followup_query_is_target_preserving(user, current, "Acme Corp filing deadline form"));
}

TEST(CompactFollowupQueryIsTargetPreserving, RequestWithoutTargetTerms) {
  EXPECT_FALSE(compact_followup_query_is_target_preserving("hi", "hello there",
                                                           "hello there Acme Corp 2099"));
}

}  // namespace
}  // namespace kestrane
