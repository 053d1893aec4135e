/*
 * Checks how an answer that ends in a loop of a sentence, a word or a short phrase is cut back,
 * and when an outcome record is marked as repeated. Fixed cases pin the thresholds and the exact
 * cut. A slow reference form of the same rules is then run beside the real one on thousands of
 * generated texts, and both must agree on the unit and on the text. The reference shares the
 * density helper with the real code, so that helper has fixed cases of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/repetition_loops.h"

namespace kestrane {
namespace {

// Ten different words that lift a text over the 40-word minimum for phrase loops without looping
// themselves: with 16 copies of "foo bar" the count is 10 + 32 = 42.
const std::string TEN_WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa ";
const std::string SENTENCE = "This is the same line.";

// Puts the separator only between copies, so the result has no trailing separator, unlike repeat()
// with a space in its unit.
std::string copies(std::string_view unit, int n, std::string_view sep = " ") {
  std::vector<std::string> parts(n, std::string(unit));
  return join(parts, sep);
}

// Four copies make a loop, three do not. The text before it is right-trimmed and joined to the one
// kept copy by a blank line.
TEST(TrimRepetitionLoop, SentenceLoopsKeepOneCopy) {
  struct Case {
    std::string text, trimmed;
    std::optional<std::string> unit;
  };
  // This is 64 characters long with its final space, so two copies alone put the first loop more
  // than 80 characters from the end.
  const std::string other = "Something else is said here once, then more text follows along. ";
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

// A run needs 18 copies of a word of at least two characters with a letter in it. No copy is kept,
// since one "very" would leave the sentence just as broken. The unit is reported in lower case
// whatever the text used.
TEST(TrimRepetitionLoop, SingleWordRunsGoEntirely) {
  struct Case {
    std::string text, trimmed;
    std::optional<std::string> unit;
  };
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
  // The result is a word index and not an offset: "The", "answer" and "is" are 0 to 2, so the run
  // starts at 3.
  EXPECT_EQ(repeated_single_word_tail_loop_start("The answer is " + repeat("very ", 20)), 3u);
  EXPECT_EQ(repeated_single_word_tail_loop_start(repeat("no ", 10)), std::nullopt);
}

TEST(TrimRepetitionLoop, PhraseLoopsKeepTheEarlierCopies) {
  // The copies start at words 10, 12, 14 and so on. With 42 words, the first window of eight that
  // ends close enough to the end covers 18 to 32. The cut falls before its fourth start, word 24,
  // which leaves 14 words or seven copies.
  RepetitionTrim trim = trim_repetition_loop(TEN_WORDS + repeat("foo bar ", 16));
  EXPECT_EQ(trim.text, TEN_WORDS + repeat("foo bar ", 6) + "foo bar");
  EXPECT_EQ(trim.unit, "foo bar");

  // Here there are 47 words and "go on" starts at every third one from 10. The first dense window
  // runs from 16 to 37, its fourth start is 25, and five copies of "Go on and" stay.
  trim = trim_repetition_loop(TEN_WORDS + repeat("Go on and ", 12) + "end");
  // Sizes are tried from 2 up, so the two-word window is found first.
  EXPECT_EQ(trim.text, TEN_WORDS + repeat("Go on and ", 4) + "Go on and");
  EXPECT_EQ(trim.unit, "go on");

  // Under 40 words nothing is sought.
  const std::string short_loop = repeat("foo bar ", 19);
  // Nineteen copies make 38 words, two short of the minimum.
  EXPECT_EQ(trim_repetition_loop(short_loop).text, short_loop);
  EXPECT_EQ(trim_repetition_loop(short_loop).unit, std::nullopt);
}

// Without a loop even trailing white space and blank texts come back as they were.
TEST(TrimRepetitionLoop, NoLoopLeavesTheTextAlone) {
  for (const std::string text : {"", "Hello there.  \n", "  ", "café ünïcode — no words loop\t"}) {
    RepetitionTrim trim = trim_repetition_loop(text);
    EXPECT_EQ(trim.text, text);
    EXPECT_EQ(trim.unit, std::nullopt);
  }
}

// An empty gap is not plain, because a run needs separate words.
TEST(RepetitionHelpers, GapsDensityAndOffsets) {
  EXPECT_FALSE(single_word_loop_gap_is_plain(""));
  EXPECT_TRUE(single_word_loop_gap_is_plain(" \n\t\u3000"));
  EXPECT_FALSE(single_word_loop_gap_is_plain(", "));

  const std::vector<size_t> every_four = {0, 4, 8, 12, 16, 20, 24, 28};
  // The last copy ends at word 30, so 38 words leave 8 after it, which still passes, and 39 leave
  // 9, which does not.
  EXPECT_TRUE(repeated_phrase_is_dense_loop(every_four, 2, 38));
  EXPECT_FALSE(repeated_phrase_is_dense_loop(every_four, 2, 39));
  // Seven positions are too few, however close together they are.
  EXPECT_FALSE(repeated_phrase_is_dense_loop({0, 4, 8, 12, 16, 20, 24}, 2, 30));
  const std::vector<size_t> every_five = {0, 5, 10, 15, 20, 25, 30, 35};
  // Starts five words apart are too sparse for a two-word phrase but close enough for a three-word
  // one.
  EXPECT_FALSE(repeated_phrase_is_dense_loop(every_five, 2, 40));
  EXPECT_TRUE(repeated_phrase_is_dense_loop(every_five, 3, 40));
  EXPECT_TRUE(repeated_phrase_is_dense_loop(every_five, 3, 5));

  EXPECT_EQ(word_offset_for_index("one two", 0), 0u);
  EXPECT_EQ(word_offset_for_index("one, two", 1), 5u);
  // An index past the last word gives the length of the text, so a cut there keeps everything.
  EXPECT_EQ(word_offset_for_index("one two", 5), 7u);
  EXPECT_EQ(word_offset_for_index("", 0), 0u);
}

TEST(MarkRepetitionLoop, OnlyCutOffRunsAreMarked) {
  const std::string looping = "The answer is " + repeat("very ", 20);

  Json outcome = {{"text", looping}, {"length_limited", true}};
  Json& same = mark_abnormal_repetition_loop(outcome);
  // The record is changed in place, and the returned reference is that same object.
  EXPECT_EQ(&same, &outcome);
  EXPECT_EQ(outcome, (Json{{"text", "The answer is"},
                           {"length_limited", true},
                           {"repeated", true},
                           {"repeated_unit", "very"}}));

  // A non-empty metadata error counts as a sign of a cut-off run, just as the length flag does.
  Json stats_missing = {{"metadata_error", "no stats"}, {"text", looping}};
  mark_abnormal_repetition_loop(stats_missing);
  EXPECT_EQ(stats_missing["repeated_unit"], "very");

  // In order: no sign of a cut-off, both signs present but false or empty, already marked, no
  // loop, no text, null text, and two values that are not objects.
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

// The rules written out the plain way (every match, every word, a map of phrase
// positions), to check the fast forms against on random texts.
RepetitionTrim plain_trim(std::string_view text) {
  static const Regex word_re("[A-Za-z0-9']+");
  // The unit must start the text or follow white space, and three further exact copies are
  // required, which makes four in all.
  static const Regex sentence_re(R"((?P<unit>(?<!\S)[^\n.!?]{6,160}[.!?])(?:\s+(?P=unit)){3,})");
  size_t content_end = rstrip(text).size();
  for (const RegexMatch& m : sentence_re.finditer(text)) {
    std::string unit = strip(m.group("unit"));
    if (word_re.count_matches(unit) < 3) continue;
    // The tail is counted in code points and without trailing white space. The comparison keeps
    // the unsigned subtraction from wrapping.
    size_t after =
        content_end > m.end() ? cp_length(text.substr(m.end(), content_end - m.end())) : 0;
    if (after > 80) continue;
    std::string prefix = rstrip(text.substr(0, m.start()));
    return {prefix.empty() ? strip(unit) : strip(prefix + "\n\n" + unit), unit};
  }
  std::string lowered = to_lower(text);
  std::vector<RegexMatch> words = word_re.finditer(lowered);
  // Lower-casing can change byte lengths and even the number of words, so offsets found in the
  // lowered text can't be used to cut the original. Only the word index is carried over.
  std::vector<RegexMatch> original_words = word_re.finditer(text);
  auto cut_before = [&](size_t index) {
    size_t offset = index < original_words.size() ? original_words[index].start() : text.size();
    return rstrip(text.substr(0, offset));
  };
  if (words.size() >= 18) {
    std::string tail = words.back().group();
    bool letter = std::any_of(tail.begin(), tail.end(), [](char c) { return isalpha(c); });
    size_t start = words.size() - 1;
    // Walks back from the last word while the same word is separated by white space alone. "very,
    // very" stops it at the comma.
    while (start > 0 && words[start - 1].group() == tail &&
           str_isspace(std::string_view(lowered).substr(
               words[start - 1].end(), words[start].start() - words[start - 1].end()))) {
      --start;
    }
    if (tail.size() >= 2 && letter && words.size() - start >= 18) {
      return {cut_before(start), tail};
    }
  }
  if (words.size() < 40) return {std::string(text), std::nullopt};
  // Shorter sizes come first, so a loop of "go on and" is reported as "go on".
  for (size_t size = 2; size <= 6; ++size) {
    std::map<std::vector<std::string>, std::vector<size_t>> positions;
    for (size_t index = 0; index + size <= words.size(); ++index) {
      std::vector<std::string> phrase;
      for (size_t i = index; i < index + size; ++i) phrase.push_back(words[i].group());
      // One word repeated is left to the run check above, otherwise a run it had refused would be
      // cut here.
      if (std::all_of(phrase.begin(), phrase.end(), [&](auto& w) { return w == phrase[0]; })) {
        continue;
      }
      std::vector<size_t>& seen = positions[phrase];
      seen.push_back(index);
      if (seen.size() < 8) continue;
      // Only the latest eight starts are judged, so early scattered uses of the phrase can't hide
      // a loop at the end.
      std::vector<size_t> recent(seen.end() - 8, seen.end());
      if (repeated_phrase_is_dense_loop(recent, size, words.size())) {
        // Three copies of the window stay, along with any before it.
        return {cut_before(recent[3]), join(phrase, " ")};
      }
    }
  }
  return {std::string(text), std::nullopt};
}

// Random text from a small vocabulary, often ending in a loop of a sentence, a word or a
// phrase, with separators that sometimes break the loop: mixed case, non-ASCII white
// space, characters that lower-case into ASCII letters, broken UTF-8.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> words = {
      "a",   "ab",  "foo",     "bar",    "Foo",       "BAR",  "it's", "42",   "7",    "x1",
      "baz", "qux", "\u0130x", "\u212A", "caf\u00e9", "\xff", "\xc3", "same", "line", "Same"};
  // The plain space is listed three times to make it the likeliest gap, so that loops often
  // survive.
  static const std::vector<std::string> gaps = {" ",  " ",  " ",  "  ", "\n",     "\t",     ", ",
                                                ". ", "! ", "? ", ".",  "\u00a0", "\u3000", "\n\n"};
  static const std::vector<std::string> spaces = {" ", " ", "  ", "\n", "\t", "\u00a0"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  // Gives 0 to n - 1. Passing 0 would wrap to a huge range, so n must be at least 1.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto run = [&](size_t n, bool with_gaps) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += pick(words) + (with_gaps ? pick(gaps) : " ");
    return out;
  };
  std::string text = run(below(4) == 0 ? below(120) : below(30), true);
  std::string unit;
  switch (below(4)) {
    case 0: {  // a sentence
      unit = run(1 + below(5), false);
      // run() ends with a space, which becomes the sentence mark here. At least one word is drawn,
      // so back() has a character to replace.
      unit.back() = ".!?"[below(3)];
      break;
    }
    case 1:
      unit = pick(words);
      break;
    case 2:
      unit = run(2 + below(5), below(3) == 0);
      // Removes one byte, not one gap: ", " leaves its comma, and a no-break space leaves a broken
      // UTF-8 byte.
      unit.pop_back();
      break;
    default:
      break;
  }
  // The unit stays empty for the default case, and then this loop adds separators only. Half the
  // texts get 10 to 39 copies, the others 0 to 11, which falls on both sides of the thresholds.
  size_t copies = below(2) == 0 ? 10 + below(30) : below(12);
  for (size_t i = 0; i < copies; ++i) {
    text += unit;
    text += below(10) == 0 ? pick(gaps) : pick(spaces);
  }
  text += run(below(3) == 0 ? below(20) : 0, true);
  if (below(4) == 0) text += pick(spaces);
  return text;
}

TEST(TrimRepetitionLoop, MatchesThePlainRulesOnRandomTexts) {
  // The fixed seed repeats the same texts on one standard library. Distributions may map the
  // numbers differently on another, so the bounds on the loop count below are wide.
  std::mt19937 rng(20261217);
  size_t looped = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = random_text(rng);
    RepetitionTrim fast = trim_repetition_loop(text);
    RepetitionTrim plain = plain_trim(text);
    ASSERT_EQ(fast.unit, plain.unit) << text;
    ASSERT_EQ(fast.text, plain.text) << text;
    looped += plain.unit ? 1 : 0;
  }
  // Enough of both outcomes for the comparison to mean something.
  EXPECT_GT(looped, 800u);
  EXPECT_LT(looped, 3200u);
}

}  // namespace
}  // namespace kestrane
