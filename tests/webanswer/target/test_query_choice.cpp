/*
 * Checks how the search query is picked and when the router's own query can go ahead without a
 * model review. Both guard the target of the user's message: the choice falls back towards that
 * message, and the review is skipped only if the target terms survive in the candidate.
 */
#include "backend/webanswer/query_choice.h"

#include <gtest/gtest.h>

namespace kestrane {
namespace {

TEST(PreservableTargetTerms, LongTargetTokensAndEntityTerms) {
  // Entity terms are kept however short, such as "us", while other words must be long enough and
  // not generic: "growth" stays and "rate" goes.
  const std::pair<std::string, TermSet> cases[] = {
      {"US GDP growth rate", {"us", "gdp", "growth"}},
      {"Is the FAA open today?", {"faa", "open"}},
      {"When does the New York Times publish?", {"new", "york", "time", "publish"}},
      {"", {}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(preservable_target_terms(text), terms) << text;
}

TEST(ChooseIntentPreservingQuery, PrefersReviewedThenProposedThenMessage) {
  using R = QueryChoice;
  EXPECT_EQ(choose_intent_preserving_query("user", "prop", "  cand  "),
            (R{"cand", "model_reviewed_query"}));
  EXPECT_EQ(choose_intent_preserving_query("user", " prop ", " \n"),
            (R{"prop", "model_proposed_query"}));
  EXPECT_EQ(choose_intent_preserving_query("  user q  ", " ", ""),
            (R{"user q", "user_text_fallback"}));
  // With all three inputs blank the reason is still the fallback and the query is empty, so a
  // caller cannot take a non-empty query for granted.
  EXPECT_EQ(choose_intent_preserving_query(" ", "", ""), (R{"", "user_text_fallback"}));
  // The cut counts code points and is not stripped again.
  const std::string long_candidate = std::string(299, 'a') + " " + std::string(100, 'b');
  EXPECT_EQ(choose_intent_preserving_query("u", "p", long_candidate, "target"),
            (R{std::string(299, 'a') + " ", "model_reviewed_query"}));
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "\xC3\xA9";
  const QueryChoice cut = choose_intent_preserving_query("u", accented, "");
  // 300 code points of two bytes each make 600 bytes; a cut by bytes would have kept only half the
  // letters.
  EXPECT_EQ(cut.query.size(), 600u);
  EXPECT_EQ(cut.selection_reason, "model_proposed_query");
}

TEST(RouterQueryIsReviewComplete, KeepsEveryTargetTermAndAddsDetail) {
  const std::string message = "What is the current price of Bitcoin?";
  // The message's target terms include "bitcoin" and "price", but "current" may be left out.
  // "Bitcoin USD" fails because the price is lost, and "bitcoin price" because it adds nothing to
  // the message.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"Bitcoin price USD", true},
      {"bitcoin price today", true},
      {"current bitcoin price 2025", true},
      {"  Bitcoin price USD  ", true},
      {"bitcoin price", false},
      {"Bitcoin USD", false},
      {"", false},
      {"   ", false},
      {std::nullopt, false},
  };
  for (const auto& [candidate, complete] : cases) {
    EXPECT_EQ(router_query_is_review_complete(message, candidate), complete)
        << candidate.value_or("<none>");
  }
  // A message without target terms never skips the review.
  EXPECT_FALSE(router_query_is_review_complete("ok", "ok then 2025"));
  EXPECT_FALSE(router_query_is_review_complete("latest news", "latest news 2025"));
}

}  // namespace
}  // namespace kestrane
