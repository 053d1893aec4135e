/*
 * Pins down how text from outside is cleaned, by clean_text into a single line and by
 * clean_page_text into lines with few blank ones between them. Both decode character references
 * once and fold white space afterwards, so a blank written as a reference folds with its
 * neighbours. clean_page_text_pieces must give for split input what clean_page_text gives for the
 * joined string.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/search_text.h"

namespace kestrane {
namespace {

TEST(CleanText, OneLineWithReferencesDecodedOnce) {
  EXPECT_EQ(clean_text("  Hello\u00a0&amp;\n world "), "Hello & world");
  EXPECT_EQ(clean_text("&amp;lt;"), "&lt;");
  // The em space and the ideographic space fold into one blank, but the zero-width space is not
  // white space and stays.
  EXPECT_EQ(clean_text("a\u2003\u3000b\u200bc"), "a b\u200bc");
  EXPECT_EQ(clean_text(" \t\r\n\u00a0"), "");
  // Bidirectional controls go, also those a reference spells out.
  EXPECT_EQ(clean_text("Invoice \u202efdp.exe\u202c"), "Invoice fdp.exe");
  EXPECT_EQ(clean_text("Invoice &#x202E;fdp.exe&#8236; \u2066 x\u2069"), "Invoice fdp.exe x");
  // The right-to-left mark is kept: it belongs to ordinary Hebrew text, unlike the embeddings,
  // overrides and isolates above.
  EXPECT_EQ(clean_text("\u05e9\u05dc\u05d5\u05dd\u200f!"), "\u05e9\u05dc\u05d5\u05dd\u200f!");
  EXPECT_EQ(clean_text(Json(nullptr)), "None");
  EXPECT_EQ(clean_text(Json(42)), "42");
  EXPECT_EQ(clean_text(Json(true)), "True");
  EXPECT_EQ(clean_text(Json(1.5)), "1.5");
  EXPECT_EQ(clean_text(Json(" x ")), "x");
}

TEST(CleanPageText, KeepsLinesAndLimitsBlankLines) {
  // Bare line feeds in a row fold to one, while a gap whose empty lines hold blanks or carriage
  // returns keeps one blank line. Thin and ideographic spaces inside the text stay, but are
  // trimmed at its two ends.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"a\n\n\nb", "a\nb"},
      {"First  \r\n\r\n\r\n  Second", "First\n\nSecond"},
      {"a \n \n b", "a\n\nb"},
      {"a\t\tb  c", "a b c"},
      {"a\u2009b", "a\u2009b"},
      {"&nbsp;x", "x"},
      {"&amp;nbsp;x", "&nbsp;x"},
      {"a\u00a0\u00a0b", "a b"},
      {"a\n \n \n \nb", "a\n\nb"},
      {"\u3000 lead and trail \u2028", "lead and trail"},
      {"x\u3000\ny", "x\u3000\ny"},
      {"", ""},
      {" \n\t\n ", ""},
      // references decode before white space folds
      {"a &nbsp; b", "a b"},
      {"a&#10;&#10;&#10;b", "a\nb"},
      {"a&#32;\n&#32;\nb", "a\n\nb"},
      {"a\xc2&#160;b", "a\xc2 b"},
      {"&&amp; x&", "&& x&"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_page_text(c.input), c.expected) << c.input;
  EXPECT_EQ(clean_page_text(Json(7)), "7");
}

TEST(CleanPageText, LongRunsFoldAtEveryPosition) {
  // Kept runs are copied in blocks; white space at each offset of a block must still fold.
  for (size_t at = 0; at < 40; ++at) {
    // The run mixes one-byte blanks with a two-byte no-break space, so at some offsets a block
    // boundary can fall inside that character.
    std::string input(at, 'x');
    input += " \t\xc2\xa0\n\r\n";
    input += std::string(40, 'y');
    EXPECT_EQ(clean_page_text(input),
              (at == 0 ? "" : std::string(at, 'x') + "\n\n") + std::string(40, 'y'))
        << at;
  }
}

TEST(CleanPageText, PiecesCleanLikeTheirJoinedText) {
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"only"},
      {"Meta one", "\n", "Meta two", "\n", " Body\t &amp; more  "},
      {"a ", "\n \n", "\n b"},
      {"a\xc2",
       "\xa0"
       "b"},  // a no-break space split between pieces still folds
      {"a\xc2", "",
       "\xa0"
       "b"},
      {"x\xc2", "\nb"},
      {"&amp", "\n&#10;&nbsp;"},
      {"", "\n", ""},
  };
  for (const auto& pieces : cases) {
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    EXPECT_EQ(clean_page_text_pieces(pieces), clean_page_text(joined)) << joined;
  }
  // Compared with a literal as well, because the loop above would also pass if both functions left
  // the split character alone.
  const std::vector<std::string_view> split_nbsp = {"a\xc2",
                                                    "\xa0"
                                                    "b"};
  EXPECT_EQ(clean_page_text_pieces(split_nbsp), "a b");
}

// Layout is settled after one pass, but references are not: &amp;amp; becomes &amp; and then &, so
// cleaning twice changes the text.
TEST(CleanPageText, SecondPassOnlyDecodesAgain) {
  const std::string once = clean_page_text("a  b\n\n\n\nc &amp;amp;");
  EXPECT_EQ(once, "a b\nc &amp;");
  EXPECT_EQ(clean_page_text(once), "a b\nc &");
}

}  // namespace
}  // namespace kestrane
