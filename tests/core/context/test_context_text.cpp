/*
 * Pins down the text rules that context retrieval rests on, using small tables of input and
 * expected output. Text is first cleaned of model markers and folded white space, then clipped or
 * split into lower case tokens. Those tokens are counted per turn, and the counts decide which
 * words of a message are telling enough to match on. The last tests cover how much overlap counts
 * as a match and when a message says too little by itself. Helpers further down this chain build
 * on the earlier ones, so a change to tokenizing shifts many of the results here.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "backend/common/text.h"
#include "backend/core/context_text.h"

namespace kestrane {
namespace {

using Tokens = std::vector<std::string>;
using TokenSet = std::unordered_set<std::string>;

// The creation time is fixed because the token and overlap rules tested here do not depend on it.
ThreadContextTurn turn(std::int64_t id, std::string user, std::string assistant) {
  return {id, std::move(user), std::move(assistant), "2026-01-01T00:00:00"};
}

TEST(ContextText, CleanRemovesBlocksAndTokensAndCollapsesWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  // A thought block goes with its contents only when it is closed. An unclosed one, or a channel
  // block that does not start with "thought", keeps its markers. The no-break, em and ideographic
  // spaces fold like plain ones, while the zero width space stays.
  const std::vector<Case> cases = {
      {"a<|channel>thought\nsecret<channel|>b", "ab"},
      {"x <|channel>thought\nunclosed", "x <|channel>thought unclosed"},
      {"<|channel>final text<channel|>", "<|channel>final text<channel|>"},
      {"Hello <|image|> world", "Hello world"},
      {"\u00a0 one\u2003\ttwo\n\u3000", "one two"},
      {"zero\u200bwidth", "zero\u200bwidth"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_context_text(c.in), c.out) << c.in;
}

TEST(ContextText, ClipCutsTheCleanedText) {
  // The cut at 6 falls after "Hello ", and the space left at the end is dropped before the dots
  // are added.
  EXPECT_EQ(clip_context_text("Hello   world  again", 6), "Hello...");
  EXPECT_EQ(clip_context_text("Hello world", 11), "Hello world");
  EXPECT_EQ(clip_context_text("Hello world", 0), "");
  EXPECT_EQ(clip_context_text("Hello world", -5), "");
  // The limit counts code points, not bytes: é takes two bytes but counts once.
  EXPECT_EQ(clip_context_text("héllo wörld", 4), "héll...");
  // Cleaning comes first and leaves "a b", which is exactly 3 long, so no dots follow.
  EXPECT_EQ(clip_context_text("  a <|x|>  b ", 3), "a b");
}

TEST(ContextText, Tokenize) {
  struct Case {
    std::string in;
    Tokens tokens;
  };
  // Case is judged before lowering. "THE" and "GO" pass for their capitals where "the" and "go"
  // fail, and "U.S." loses its last dot and passes where "us" fails. Letters outside ASCII split a
  // word, so "café" leaves just the short "caf", which is dropped.
  const std::vector<Case> cases = {
      {"Compare the USA and UK rates for 2024, e.g. Q3 vs Q4 in mp3 and x86_64 node.js files",
       {"compare", "usa", "uk", "rates", "2024", "q3", "q4", "mp3", "x86_64", "node.js", "files"}},
      {"A+ and C# in the U.S. and the us", {"u.s"}},
      {"The the THE them", {"the", "them"}},
      {"Go go GO ok", {"go"}},
      {"café naïve résumé", {}},
      {"__build__ ./run.sh ...end.", {"build", "run.sh"}},
      {"12 123 iOS PhD Ai e.g", {"123", "ios", "phd"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(context_tokenize(c.in), c.tokens) << c.in;
}

TEST(ContextText, RetrievalValueRules) {
  struct Case {
    std::string raw, token;
    bool value;
  };
  // The raw form is passed beside the token because lowering loses what decides: "AI" and "Ai"
  // both become "ai", but one capital is not enough. Short words also pass with a letter and a
  // digit mixed, and a bare number needs three digits.
  const std::vector<Case> cases = {
      {"", "", false},     {"what", "what", true}, {"12", "12", false}, {"123", "123", true},
      {"x1", "x1", true},  {"2nd", "2nd", true},   {"AI", "ai", true},  {"U.S", "u.s", true},
      {"Ai", "ai", false}, {"e.g", "e.g", false},  {"ok", "ok", false}, {"A", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_token_has_retrieval_value(c.raw, c.token), c.value) << c.raw;
  }
}

TEST(ContextText, DocumentFrequenciesAndCommonLimit) {
  const std::vector<ThreadContextTurn> turns = {
      turn(1, "Python python", "About Python tools"),
      turn(2, "More python", "rust"),
      turn(3, "java", "nothing here"),
  };
  auto frequencies = context_token_document_frequencies(turns);
  // Turn 1 holds the word three times across question and answer but counts once, so the number is
  // of turns, not of uses.
  EXPECT_EQ(frequencies["python"], 2);
  EXPECT_EQ(frequencies["java"], 1);
  EXPECT_FALSE(frequencies.contains("golang"));
  EXPECT_EQ(context_turn_text(turns[1]), "More python\nrust");

  struct Case {
    std::int64_t turns, limit;
  };
  // The limits fit 35 percent of the turns, rounded down, with a floor of 3: 11 turns give 3.85,
  // so 3, and 12 give 4.2, so 4. The 180 case gives 62 and not 63 because 0.35 has no exact binary
  // form and the product lands just under 63.
  for (const Case c : std::vector<Case>{
           {-1, 0}, {0, 0}, {1, 3}, {11, 3}, {12, 4}, {20, 7}, {100, 35}, {180, 62}, {181, 63}}) {
    EXPECT_EQ(context_max_common_document_count(c.turns), c.limit) << c.turns;
  }
}

TEST(ContextText, SalientTokens) {
  EXPECT_EQ(context_salient_tokens("python tools", {}), (Tokens{"python", "tools"}));
  // The last argument demands that a token occurs in the reference turns; with no turns nothing
  // can qualify.
  EXPECT_EQ(context_salient_tokens("python tools", {}, true), Tokens{});
  EXPECT_EQ(context_salient_tokens("ok", {turn(1, "a", "b")}), Tokens{});

  // Five turns allow a token in at most three of them.
  std::vector<ThreadContextTurn> five;
  // Builds turn counts of 5 for "everywhere", 4 for "mostly", 3 for "often" and 1 for "rare", so
  // the limit of 3 falls between "mostly" and "often".
  for (int i = 0; i < 5; ++i) {
    std::string user = "everywhere";
    if (i < 4) user += " mostly";
    if (i < 3) user += " often";
    five.push_back(turn(i + 1, user, i == 0 ? "rare" : ""));
  }
  EXPECT_EQ(context_salient_tokens("everywhere mostly often rare unseen", five),
            (Tokens{"often", "rare", "unseen"}));
  EXPECT_EQ(context_salient_tokens("everywhere mostly often rare unseen", five, true),
            (Tokens{"often", "rare"}));

  // With three reference turns nothing is too common.
  std::vector<ThreadContextTurn> three(3, turn(1, "everywhere", ""));
  EXPECT_EQ(context_salient_tokens("everywhere", three, true), Tokens{"everywhere"});
}

TEST(ContextText, OverlapSignal) {
  struct Case {
    std::int64_t count, required;
  };
  // Half the count, rounded up, but at least 1: 5 tokens need 3, and 0 or fewer still need 1.
  for (const Case c : std::vector<Case>{{-1, 1},
                                        {0, 1},
                                        {1, 1},
                                        {2, 1},
                                        {3, 2},
                                        {4, 2},
                                        {5, 3},
                                        {6, 3},
                                        {7, 4},
                                        {9, 5},
                                        {10, 5}}) {
    EXPECT_EQ(context_required_overlap_count(c.count), c.required) << c.count;
  }
  EXPECT_TRUE(context_overlap_has_signal({"alpha", "beta", "gamma"}, {"alpha", "beta", "delta"}));
  // The need is set by the first set: 5 tokens need 3 and 2 are shared. Measured by the second set
  // of 3, two would have been enough.
  EXPECT_FALSE(context_overlap_has_signal({"a1", "b2", "c3", "d4", "e5"}, {"a1", "b2", "zz"}));
  EXPECT_TRUE(context_overlap_has_signal({"alpha"}, {"alpha"}));
  EXPECT_TRUE(context_overlap_has_signal({"alpha", "beta"}, {"beta"}));
  EXPECT_FALSE(context_overlap_has_signal({}, {"beta"}));
  EXPECT_FALSE(context_overlap_has_signal({"beta"}, {}));
}

TEST(ContextText, LowInformationMessages) {
  struct Case {
    std::string text;
    bool low;
  };
  // Up to two tokens count as low: "tell me more" yields "tell" and "more", while "what about that
  // one" yields three. Text that is empty after cleaning is not low. The 80 character bound
  // applies to the cleaned text, so outer spaces do not count.
  const std::vector<Case> cases = {
      {"tell me more", true},
      {"and the 2nd one?", true},
      {"what about that one", false},
      {"", false},
      {"<|channel>thought\nhidden<channel|> <|image|>", false},
      {repeat("a", 80), true},
      {repeat("a", 81), false},
      {"  " + repeat("a", 80) + "  ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(context_low_information_user_text(c.text), c.low) << c.text;
}

}  // namespace
}  // namespace kestrane
