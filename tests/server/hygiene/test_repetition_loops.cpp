/*
 * Tests the code that finds text running into a loop near its end and cuts it back. Tables of
 * input, expected text and expected unit go through trim_repetition_loop, which treats looping
 * sentences, single words and phrases differently. The smaller helpers for gaps, density and word
 * offsets are then tried alone at their limits. Last comes the JSON step, which trims the text of
 * an outcome in place, but only when the outcome shows that generation was cut off.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/server/hygiene/repetition_loops.h"

namespace kestrane {
namespace {

const std::string TEN_WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
const std::string SENTENCE = "This is the same line.";

// The separator stands between copies and not after the last one, so copies("X", 3) is "X X X".
// The repeat() inputs below end in the unit's own trailing space instead.
std::string copies(std::string_view unit, int n, std::string_view sep = " ") {
  std::vector<std::string> parts(n, std::string(unit));
  return join(parts, sep);
}

TEST(TrimRepetitionLoop, SentenceLoopsKeepOneCopy) {
  struct Case {
    std::string text, trimmed;
    std::optional<std::string> unit;
  };
  // One copy is 64 characters, which would still fall under the 80-character tail limit; the two
  // used below make 128, enough to put the first loop out of reach.
  const std::string other = "Something else is said here once, then more text follows along. ";
  // Four copies are the fewest that get cut, and three stay. The kept copy is set off from the
  // text before it by a blank line, which replaces the space that stood there; this is why the
  // last case drops the final space of `other`.
  const std::vector<Case> cases = {
      {"Intro text. " + copies(SENTENCE, 4), "Intro text.\n\n" + SENTENCE, SENTENCE},
      {copies(SENTENCE, 6, "\n"), SENTENCE, SENTENCE},
      // Up to 80 characters after the loop are dropped with it.
      {"Intro. " + copies(SENTENCE, 4) + " And a short tail", "Intro.\n\n" + SENTENCE, SENTENCE},
      {"Intro text. " + copies(SENTENCE, 3), "Intro text. " + copies(SENTENCE, 3), std::nullopt},
      // Two-word sentences are no sentence loop.
      {copies("Yes indeed.", 5), copies("Yes indeed.", 5), std::nullopt},
      // A loop far from the end is skipped; the later one is taken.
      {copies("First loop line here.", 4) + " " + other + other + copies(SENTENCE, 4),
       copies("First loop line here.", 4) + " " + other + other.substr(0, other.size() - 1) +
           "\n\n" + SENTENCE,
       SENTENCE},
  };
  for (const auto& c : cases) {
    RepetitionTrim trim = trim_repetition_loop(c.text);
    EXPECT_EQ(trim.text, c.trimmed) << c.text;
    EXPECT_EQ(trim.unit, c.unit) << c.text;
  }
}

TEST(TrimRepetitionLoop, SingleWordRunsGoEntirely) {
  struct Case {
    std::string text, trimmed;
    std::optional<std::string> unit;
  };
  // Eighteen repeats are cut and seventeen are not, and the reported unit is lower-cased. In the
  // Kelvin case the run starts at word 1 of the lower-cased text ("k" is word 0). In the original
  // text word 1 is already the second "very", so one "very" survives the cut.
  const std::vector<Case> cases = {
      {"The answer is " + repeat("very ", 20), "The answer is", "very"},
      {"The answer is " + repeat("VERY\n", 18), "The answer is", "very"},
      {"The answer is " + repeat("very ", 17), "The answer is " + repeat("very ", 17),
       std::nullopt},
      // Commas in the gaps break the run, and an all-same phrase is no phrase loop.
      {"The answer is " + repeat("very, ", 40), "The answer is " + repeat("very, ", 40),
       std::nullopt},
      {repeat("a ", 50), repeat("a ", 50), std::nullopt},
      {"Résumé: " + repeat("very ", 20), "Résumé:", "very"},
      // The cut counts words in the text as passed in: the Kelvin sign is a word ("k")
      // only once lower-cased.
      {"\u212A " + repeat("very ", 20), "\u212A very", "very"},
      {repeat("7 ", 50), repeat("7 ", 50), std::nullopt},
  };
  for (const auto& c : cases) {
    RepetitionTrim trim = trim_repetition_loop(c.text);
    EXPECT_EQ(trim.text, c.trimmed) << c.text;
    EXPECT_EQ(trim.unit, c.unit) << c.text;
  }
  // The result is a word index, not a character offset: "The", "answer" and "is" are words 0 to 2,
  // so the run starts at 3.
  EXPECT_EQ(repeated_single_word_tail_loop_start("The answer is " + repeat("very ", 20)), 3u);
  EXPECT_EQ(repeated_single_word_tail_loop_start(repeat("no ", 10)), std::nullopt);
}

TEST(TrimRepetitionLoop, PhraseLoopsKeepTheEarlierCopies) {
  // Ten lead words and 16 copies of two words make 42, just over the 40-word minimum. Unlike a
  // sentence loop, the result keeps seven copies, the last without its trailing space.
  RepetitionTrim trim = trim_repetition_loop(TEN_WORDS + repeat("foo bar ", 16));
  EXPECT_EQ(trim.text, TEN_WORDS + repeat("foo bar ", 6) + "foo bar");
  EXPECT_EQ(trim.unit, "foo bar");

  trim = trim_repetition_loop(TEN_WORDS + repeat("Go on and ", 12) + "end");
  // Sizes are tried from 2 up, so the two-word window is found first.
  EXPECT_EQ(trim.text, TEN_WORDS + repeat("Go on and ", 4) + "Go on and");
  EXPECT_EQ(trim.unit, "go on");

  // Under 40 words nothing is sought.
  const std::string short_loop = repeat("foo bar ", 19);
  // Nineteen copies of two words are 38 words, so the text comes back whole, trailing space
  // included.
  EXPECT_EQ(trim_repetition_loop(short_loop).text, short_loop);
  EXPECT_EQ(trim_repetition_loop(short_loop).unit, std::nullopt);
}

TEST(TrimRepetitionLoop, NoLoopLeavesTheTextAlone) {
  // Trailing spaces, tabs and line feeds must survive, since trimming white space belongs to a cut
  // and not to the plain pass-through.
  for (const std::string text : {"", "Hello there.  \n", "  ", "café ünïcode — no words loop\t"}) {
    RepetitionTrim trim = trim_repetition_loop(text);
    EXPECT_EQ(trim.text, text);
    EXPECT_EQ(trim.unit, std::nullopt);
  }
}

TEST(RepetitionHelpers, GapsDensityAndOffsets) {
  EXPECT_FALSE(single_word_loop_gap_is_plain(""));
  EXPECT_TRUE(single_word_loop_gap_is_plain(" \n\t\u3000"));
  EXPECT_FALSE(single_word_loop_gap_is_plain(", "));

  // Eight starts, the last at word 28, so a two-word phrase ends at word 30. A total of 38 leaves
  // 8 words after it and passes; 39 leaves 9 and fails. Seven starts fail even with only 4 words
  // left over.
  const std::vector<size_t> every_four = {0, 4, 8, 12, 16, 20, 24, 28};
  EXPECT_TRUE(repeated_phrase_is_dense_loop(every_four, 2, 38));
  EXPECT_FALSE(repeated_phrase_is_dense_loop(every_four, 2, 39));
  EXPECT_FALSE(repeated_phrase_is_dense_loop({0, 4, 8, 12, 16, 20, 24}, 2, 30));
  // Steps of 5 are too wide for a two-word phrase but fit a three-word one: the widest step
  // accepted here is the phrase size plus 2. A total smaller than the last start, as with 5, is
  // not refused.
  const std::vector<size_t> every_five = {0, 5, 10, 15, 20, 25, 30, 35};
  EXPECT_FALSE(repeated_phrase_is_dense_loop(every_five, 2, 40));
  EXPECT_TRUE(repeated_phrase_is_dense_loop(every_five, 3, 40));
  EXPECT_TRUE(repeated_phrase_is_dense_loop(every_five, 3, 5));

  // Punctuation between words is skipped, so word 1 of "one, two" begins at offset 5. An index
  // past the last word gives the length of the text, which is also a usable cut position.
  EXPECT_EQ(word_offset_for_index("one two", 0), 0u);
  EXPECT_EQ(word_offset_for_index("one, two", 1), 5u);
  EXPECT_EQ(word_offset_for_index("one two", 5), 7u);
  EXPECT_EQ(word_offset_for_index("", 0), 0u);
}

TEST(MarkRepetitionLoop, OnlyCutOffRunsAreMarked) {
  const std::string looping = "The answer is " + repeat("very ", 20);

  Json outcome = {{"text", looping}, {"length_limited", true}};
  // The outcome is edited in place and handed back by reference, so callers may use either name.
  Json& same = mark_abnormal_repetition_loop(outcome);
  EXPECT_EQ(&same, &outcome);
  EXPECT_EQ(outcome, (Json{{"text", "The answer is"},
                           {"length_limited", true},
                           {"repeated", true},
                           {"repeated_unit", "very"}}));

  // A metadata error that is not empty counts as a cut-off run too, even without length_limited.
  Json stats_missing = {{"metadata_error", "no stats"}, {"text", looping}};
  mark_abnormal_repetition_loop(stats_missing);
  EXPECT_EQ(stats_missing["repeated_unit"], "very");

  // Each row lacks one condition: a sign of a cut-off (absent, then false with an empty error), a
  // `repeated` key not yet set, a loop in the text, a text that is present and a string, or an
  // object at all.
  const std::vector<Json> untouched = {
      {{"text", looping}},
      {{"text", looping}, {"length_limited", false}, {"metadata_error", ""}},
      {{"text", looping}, {"length_limited", true}, {"repeated", 1}},
      {{"text", "Fine answer."}, {"length_limited", true}},
      {{"length_limited", true}},
      {{"text", nullptr}, {"length_limited", true}},
      Json::array({1}),
      nullptr,
  };
  for (Json before : untouched) {
    Json after = before;
    mark_abnormal_repetition_loop(after);
    EXPECT_EQ(after, before) << before.dump();
  }
}

}  // namespace
}  // namespace kestrane
