/*
 * Pins exact results of the functions that pick the parts of a page relevant to a query. The tests
 * go from the small pieces to the whole: splitting a query into terms and their stems, finding
 * term offsets, scoring a window, moving its bounds to sentence edges, and finally choosing and
 * merging windows over a text. Scores are compared as exact numbers, so a change to any weight
 * shows up here. Windows are half-open ranges of offsets, start included and end not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/page_excerpts.h"

namespace kestrane {
namespace {

using Terms = std::vector<std::string>;

// `length` filler characters with `word` written at each offset.
std::string text_with(size_t length, const std::vector<std::pair<std::string, size_t>>& words) {
  // Each word overwrites as many filler characters as it has, so the length and the other offsets
  // stay as given, provided the word fits before the end. The filler holds no sentence end or line
  // break that could shift a window's bounds.
  std::string text(length, 'x');
  for (const auto& [word, at] : words) text.replace(at, word.size(), word);
  return text;
}

TEST(ExcerptTerms, TokensStopWordsAndStems) {
  const struct {
    const char* text;
    Terms terms;
  } cases[] = {
      {"The latest news about elections", {"the", "elections", "election"}},
      {"COVID-19 vaccine's rollout", {"covid-19", "vaccine's", "vaccine'", "rollout"}},
      {"Caf\u00e9 prices", {"caf", "prices", "pric"}},
      {"AI is 5G", {}},
      {"rates rates RATES", {"rates"}},
      {"--abc 'x-y 2024 ab'c", {"abc", "x-y", "2024", "ab'c"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt_terms(c.text), c.terms) << c.text;
}

TEST(ExcerptTerms, CutAtEighteen) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "w" + std::to_string(100 + i) + " ";
  const Terms terms = excerpt_terms(text);
  // Fatal on a mismatch, since front() and back() must not be called on an empty list.
  ASSERT_EQ(terms.size(), 18u);
  EXPECT_EQ(terms.front(), "w100");
  EXPECT_EQ(terms.back(), "w117");
  // The cut can separate a word from its stem.
  const Terms stems = excerpt_terms(
      "aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk lll mmm nnn "
      "ooo ppp qqq walking");
  // Seventeen short words and "walking" fill the eighteen places, so its stem would have been the
  // nineteenth.
  EXPECT_EQ(stems.back(), "walking");
}

// The term itself always comes first in these rows, with at most one shorter form after it.
// "distances" is cut to "dist", but the same cut would leave only "bal" of "balances", which
// becomes "balanc" instead.
TEST(ExcerptTerms, Variants) {
  const struct {
    const char* term;
    Terms variants;
  } cases[] = {
      {"ratings", {"ratings", "rating"}},
      {"balances", {"balances", "balanc"}},
      {"distances", {"distances", "dist"}},
      {"things", {"things", "thing"}},
      {"skiing", {"skiing"}},
      {"rates", {"rates"}},
      {"walked", {"walked", "walk"}},
      {"ab-cdes", {"ab-cdes", "ab-cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt_term_variants(c.term), c.variants) << c.term;
}

TEST(TermPositions, NonOverlappingAndLimited) {
  using Offsets = std::vector<size_t>;
  // The search goes on after the end of a match, so the overlapping match at 1 is not reported.
  EXPECT_EQ(term_positions("aaaa", "aa", 500), (Offsets{0, 2}));
  EXPECT_EQ(term_positions("aaaa", "aa", 1), (Offsets{0}));
  EXPECT_EQ(term_positions("aaaa", "aa", 0), Offsets{});
  EXPECT_EQ(term_positions("aaaa", "aa", -1), Offsets{});
  // Matches inside words count: "other" starts at 4 and contains "the" at 5.
  EXPECT_EQ(term_positions("the other", "the", 500), (Offsets{0, 5}));
  EXPECT_EQ(term_positions("storm", "Storm", 500), Offsets{});
  // Offsets count characters and not UTF-8 bytes: "storm" is at character 4 but at byte 6.
  EXPECT_EQ(term_positions("\u00e9t\u00e9 storm", "storm", 500), (Offsets{4}));
  EXPECT_EQ(term_positions("ab", "", 500), (Offsets{0, 1, 2}));
}

TEST(ExcerptWindowScore, TermHitsAndSpan) {
  const TermPositions map = {{"storm", {10, 20, 30, 40}}, {"city", {300}}};
  // Naming "storm" in the second argument lifts the same window from 52 to 98.
  EXPECT_EQ(score_excerpt_window(map, {"storm"}, 0, 600), 98);
  EXPECT_EQ(score_excerpt_window(map, {}, 0, 600), 52);
  EXPECT_EQ(score_excerpt_window(map, {}, 0, 35), 39);
  // The window [10, 11) holds the hit at 10, while [11, 20) in the next line scores 0 because the
  // end is exclusive and leaves out the hit at 20.
  EXPECT_EQ(score_excerpt_window(map, {}, 10, 11), 21);
  EXPECT_EQ(score_excerpt_window(map, {}, 11, 20), 0);
  // Two single hits score 42 when 950 apart and 45 when 800 apart: terms closer together earn
  // more.
  EXPECT_EQ(score_excerpt_window({{"a", {0}}, {"b", {950}}}, {}, 0, 1000), 42);
  EXPECT_EQ(score_excerpt_window({{"a", {0}}, {"b", {800}}}, {}, 0, 1000), 45);
}

TEST(SnapExcerptBounds, MovesToNearbySentenceEdges) {
  std::string text(600, 'x');
  text.replace(100, 2, ". ");
  // The start moves back to just after the punctuation mark, so the blank at 101 is the window's
  // first character. The mark is 150 before the old start; the next case, at 161, is out of reach.
  EXPECT_EQ(snap_excerpt_bounds(text, 250, 600), (std::pair<size_t, size_t>{101, 600}));
  std::string far(600, 'x');
  far.replace(89, 2, ". ");  // 161 before start
  EXPECT_EQ(snap_excerpt_bounds(far, 250, 600), (std::pair<size_t, size_t>{250, 600}));
  std::string ahead(600, 'x');
  ahead.replace(451, 2, "! ");
  // The end moves forward to just past the mark at 451, which keeps the mark inside the window.
  EXPECT_EQ(snap_excerpt_bounds(ahead, 0, 300), (std::pair<size_t, size_t>{0, 452}));
  std::string too_far(600, 'x');
  too_far.replace(461, 2, "? ");
  EXPECT_EQ(snap_excerpt_bounds(too_far, 0, 300), (std::pair<size_t, size_t>{0, 300}));
  std::string lines(600, 'x');
  lines[200] = '\n';
  lines[350] = '\n';
  EXPECT_EQ(snap_excerpt_bounds(lines, 250, 300), (std::pair<size_t, size_t>{201, 351}));
  // A separator that ends after start does not count.
  std::string straddle(600, 'x');
  straddle.replace(249, 2, ". ");
  EXPECT_EQ(snap_excerpt_bounds(straddle, 250, 600).first, 250u);
}

TEST(RelevantExcerptWindows, ShortTextGivesOneWindow) {
  const std::string text = "Storm hits the city. The mayor spoke.";
  EXPECT_EQ(relevant_excerpt_windows(text, {"storm", "city"}, {"storm"}),
            (std::vector<ExcerptWindow>{{100, 0, 37}}));
  // Without search terms there is no window, even though the last argument names a word of the
  // text.
  EXPECT_TRUE(relevant_excerpt_windows(text, {}, {"storm"}).empty());
  EXPECT_TRUE(relevant_excerpt_windows(text, {"absent"}).empty());
}

TEST(RelevantExcerptWindows, OverlappingCandidatesMerge) {
  const std::string text = text_with(1000, {{"storm", 100}, {"city", 400}});
  // The anchors 100 and 400 give [0, 600) and [100, 700), whose union is [0, 700).
  EXPECT_EQ(relevant_excerpt_windows(text, {"storm", "city"}),
            (std::vector<ExcerptWindow>{{60, 0, 700}}));
}

TEST(RelevantExcerptWindows, DisjointWindowsBestFirst) {
  const std::string text = text_with(3000, {{"storm", 100}, {"storm", 2000}, {"city", 1000}});
  // A window reaches 300 characters to each side of its anchor; at 100 it is held at 0 but keeps
  // its length of 600. "city" leads with 63 although it stands in the middle, and the two windows
  // with 21 follow in text order.
  EXPECT_EQ(relevant_excerpt_windows(text, {"storm", "city"}, {"city"}),
            (std::vector<ExcerptWindow>{{63, 700, 1300}, {21, 0, 600}, {21, 1700, 2300}}));
}

TEST(RelevantExcerptWindows, MergeLimitAndWindowCap) {
  // Anchors 0 and 600 give [0,600) and [300,900): their union of 900 merges.
  std::string text = text_with(3000, {{"aaa", 0}, {"bbb", 600}});
  // The merged score is not a fresh count of [0, 900): it is 25, only 4 above the 21 of a single
  // hit.
  EXPECT_EQ(relevant_excerpt_windows(text, {"aaa", "bbb"}),
            (std::vector<ExcerptWindow>{{25, 0, 900}}));
  // Anchors 0 and 700 would need 1000 characters: the later candidate is dropped.
  text = text_with(3000, {{"aaa", 0}, {"bbb", 700}});
  EXPECT_EQ(relevant_excerpt_windows(text, {"aaa", "bbb"}),
            (std::vector<ExcerptWindow>{{21, 0, 600}}));

  // Five far-apart terms: at most four windows.
  text =
      text_with(6000, {{"t1a", 100}, {"t2a", 1300}, {"t3a", 2500}, {"t4a", 3700}, {"t5a", 4900}});
  // "t5a" comes last in the text but is in the last argument, so it scores 63 and takes the first
  // place; its anchor at 4900 gives the start 4600. The cap therefore has to apply after ranking,
  // or this window would be lost.
  const auto windows = relevant_excerpt_windows(text, {"t1a", "t2a", "t3a", "t4a", "t5a"}, {"t5a"});
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].score, 63);
  EXPECT_EQ(windows[0].start, 4600u);
}

}  // namespace
}  // namespace kestrane
