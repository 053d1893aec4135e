#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/page_excerpts.h"

namespace kestrane {
namespace {

using Lines = std::vector<std::string>;

std::string page(const Lines& lines) { return join(lines, "\n"); }

// n filler lines "filler line K" (no terms, no values).
Lines fillers(size_t n) {
  Lines lines;
  for (size_t i = 0; i < n; ++i) lines.push_back("filler line " + std::string(1, 'a' + i % 26));
  return lines;
}

std::string long_line(const std::string& head, size_t length) {
  std::string line = head + " ";
  while (line.size() < length) line += "lorem ";
  line.resize(length);
  line.back() = 'z';
  return line;
}

TEST(PageExcerpt, ShortPagesComeBackWhole) {
  EXPECT_EQ(relevant_page_excerpt("  Unrelated  text\n\n\n here ", "storm", "City"),
            "Unrelated text\nhere");
  EXPECT_EQ(relevant_page_excerpt("", "storm", ""), "");
  EXPECT_EQ(relevant_page_excerpt(" \n\t ", "storm", ""), "");
  const std::string exact(1800, 'x');
  EXPECT_EQ(relevant_page_excerpt(exact, "storm", ""), exact);
}

TEST(PageExcerpt, PageHeadWhenNoTermOccurs) {
  Lines lines = fillers(10);
  lines.push_back(std::string(2000, 'y'));
  const std::string text = page(lines);
  const std::string head = rstrip(cp_prefix(text, 1800));
  EXPECT_EQ(relevant_page_excerpt(text, "storm", "city"), head);
  EXPECT_EQ(relevant_page_excerpt(text, "", ""), head);
  // Head cut lands after a blank: it is trimmed.
  std::string spaced = std::string(1799, 'z') + " tail" + std::string(100, 'q');
  EXPECT_EQ(relevant_page_excerpt(spaced, "storm", ""), std::string(1799, 'z'));
}

TEST(PageExcerpt, FewLinesFallBackToWindows) {
  // Seven lines only: no line excerpt, the windows serve, best first, joined by " ... ".
  Lines lines;
  lines.push_back(std::string(700, 'a') + " storm here " + std::string(700, 'b'));
  lines.push_back("x");
  lines.push_back("y");
  lines.push_back("z");
  lines.push_back("w");
  lines.push_back("v");
  lines.push_back(std::string(1500, 'c') + " city hall " + std::string(900, 'd'));
  const std::string text = page(lines);
  const std::string excerpt = relevant_page_excerpt(text, "city", "storm report");
  const size_t city = excerpt.find("city hall");
  const size_t storm = excerpt.find("storm here");
  ASSERT_NE(city, std::string::npos);
  ASSERT_NE(storm, std::string::npos);
  EXPECT_LT(city, storm);  // the primary term's window comes first
  EXPECT_NE(excerpt.find(" ... "), std::string::npos);
  EXPECT_LE(cp_length(excerpt), PAGE_EXCERPT_CHARS);
}

TEST(LineExcerpt, NeedsEightLinesAndUsefulTerms) {
  Lines seven = fillers(6);
  seven.push_back("storm");
  EXPECT_EQ(relevant_line_excerpt(page(seven), {"storm"}, {"storm"}), "");
  Lines eight = fillers(7);
  eight.push_back("storm");
  EXPECT_EQ(relevant_line_excerpt(page(eight), {"storm"}, {"storm"}), "storm");
  EXPECT_EQ(relevant_line_excerpt(page(eight), {}, {}), "");
  EXPECT_EQ(relevant_line_excerpt(page(eight), {"absent"}, {"absent"}), "");
  // Blank lines do not count; surrounding blanks are trimmed.
  Lines padded = {"", "  storm  ", " ", "a", "b", "c", "d", "e", "f", "g"};
  EXPECT_EQ(relevant_line_excerpt(page(padded), {"storm"}, {}), "storm");
}

TEST(LineExcerpt, CommonTermsDoNotScore) {
  // 100 lines: a term in 13 lines is above max(4, 12); the rare term still scores.
  Lines lines = fillers(100);
  for (size_t i = 0; i < 13; ++i) lines[i * 7] = "common word " + std::to_string(i);
  lines[50] = "rare word";
  EXPECT_EQ(relevant_line_excerpt(page(lines), {"common"}, {"common"}), "");
  EXPECT_EQ(relevant_line_excerpt(page(lines), {"common", "rare"}, {"common"}), "rare word");
  // Substring matching: "rate" counts in "ratepayers".
  lines[60] = "Ratepayers complain";
  EXPECT_EQ(relevant_line_excerpt(page(lines), {"rate"}, {}), "Ratepayers complain");
}

TEST(LineExcerpt, HigherScoreWinsTheBudget) {
  // Lines of 1000 characters: only the best entry fits.
  Lines lines = fillers(40);
  lines[5] = long_line("titleword early", 1000);
  lines[30] = long_line("queryword later", 1000);
  const Lines& cref = lines;
  EXPECT_EQ(relevant_line_excerpt(page(cref), {"queryword", "titleword"}, {"queryword"}), cref[30]);
  // A title term next to a date (20 + 80 + 70 = 170) beats a lone query term (60); its
  // context is two lines either side.
  lines[5] = long_line("titleword on March 5", 1000);
  EXPECT_EQ(relevant_line_excerpt(page(lines), {"queryword", "titleword"}, {"queryword"}),
            page(Lines(lines.begin() + 3, lines.begin() + 8)));
  // Equal scores: the line higher on the page is taken first.
  lines[5] = long_line("queryword early", 1000);
  EXPECT_EQ(relevant_line_excerpt(page(lines), {"queryword"}, {"queryword"}), lines[5]);
}

TEST(LineExcerpt, ValueLinesPullTheirBlock) {
  Lines lines = fillers(30);
  lines[10] = "storm warning issued";
  lines[15] = "update at 9 pm";
  const std::string excerpt = relevant_line_excerpt(page(lines), {"storm"}, {"storm"});
  Lines expected(lines.begin() + 8, lines.begin() + 18);
  EXPECT_EQ(excerpt, page(expected));
  // A value line without a term is no candidate of its own.
  EXPECT_EQ(relevant_line_excerpt(page(lines), {"absent"}, {}), "");
}

TEST(LineExcerpt, ValueExpression) {
  const struct {
    const char* line;
    bool value;
  } cases[] = {
      {"Jan 5", true},         {"September 30 event", true},
      {"on 3/14/2024", true},  {"in 1999", true},
      {"at 10:30 a.m.", true}, {"9pm", true},
      {"$ 5.25", true},        {"up 4.5 %", true},
      {"JUNE 1", true},        {"12345", false},
      {"no numbers", false},   {"2100 items", false},
      {"room 101", false},     {"x1999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excerpt_value_re().contains_match(c.line), c.value) << c.line;
  }
}

TEST(LineExcerpt, BudgetSkipsAndCuts) {
  // The best entry is taken however long; the assembled text is cut at 1800.
  Lines lines = fillers(20);
  lines[3] = long_line("alpha beta", 2500);
  std::string excerpt = relevant_line_excerpt(page(lines), {"alpha"}, {"alpha"});
  EXPECT_EQ(excerpt, rstrip(cp_prefix(lines[3], 1800)));

  // An entry that would overrun is skipped; a later, smaller one still fits, and the
  // lines come back in page order.
  lines = fillers(40);
  lines[2] = long_line("alpha first", 1000);   // query term: 60
  lines[20] = long_line("beta second", 1000);  // title term: 20, too long now
  lines[35] = "beta third";                    // title term: 20, fits
  excerpt = relevant_line_excerpt(page(lines), {"alpha", "beta"}, {"alpha"});
  EXPECT_EQ(excerpt, lines[2] + "\nbeta third");
}

TEST(PageExcerpt, LineExcerptIsPreferred) {
  Lines lines = fillers(60);
  lines[40] = "The storm reached the coast";
  lines.push_back(std::string(2000, 'q'));
  EXPECT_EQ(relevant_page_excerpt(page(lines), "storm coast", ""), "The storm reached the coast");
  // Title terms that are already query terms are not repeated; title-only terms count.
  EXPECT_EQ(relevant_page_excerpt(page(lines), "", "Coast guide"), "The storm reached the coast");
}

}  // namespace
}  // namespace kestrane
