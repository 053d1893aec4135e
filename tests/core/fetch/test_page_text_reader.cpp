/*
 * Feeds literal HTML to PageTextParser and compares what comes back. feed() turns markup into an
 * ordered list of parts in which a lone newline marks a break, and text() joins them into tidy
 * lines. Parts and skip depth build up inside a reader, so each check starts with a new one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/page_text_reader.h"

namespace kestrane {
namespace {

std::string page_text(const std::string& html) {
  PageTextParser reader;
  reader.feed(html);
  return reader.text();
}

TEST(PageTextReader, ReadsPagesIntoLines) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>Hello <b>big</b>world</p>", "Hello big world"},
      {"<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "A | B\n1 | 2"},
      {"<p>Hi<script>var x = '<p>no</p>';</script> there</p>", "Hi there"},
      {"<svg><title>Icon</title><path/></svg><p>After</p>", "After"},
      {"<noscript>hidden</style>shown", "shown"},
      {"<p>Hello<img alt=\"Logo\">World</p>", "HelloLogo World"},
      {"<ul><li title=\"Tip\">Item</li></ul>", "Tip\n- Item"},
      {"one<br/>two", "one\ntwo"},
      {"<p>a &amp;amp; b</p>", "a & b"},
      {"<h1>Title</h1><div><div><p>Body</p></div></div>", "Title\nBody"},
      {"", ""},
      {"<script>only</script><style>x</style>", ""},
      {"<p>Caf\u00e9</p>5<b>\u00e9t\u00e9</b>", "Caf\u00e9\n5 \u00e9t\u00e9"},
      {"<p>tab\tand\u00a0nbsp</p>", "tab and nbsp"},
  };
  // Among the rows, "&amp;amp;" ends as "&" because entities are decoded twice, and a list item's
  // title becomes a line ahead of the item.
  for (const auto& c : cases) EXPECT_EQ(page_text(c.html), c.text) << c.html;
}

TEST(PageTextReader, UnclosedSkippedElementHidesTheRestButMeta) {
  EXPECT_EQ(page_text("<p>Before</p><select><option>x</option>"
                      "<p>After</p><meta name=description content=Late>"),
            "Late\nBefore");
  // Nested skipped elements are counted; any skipped end tag closes one level.
  EXPECT_EQ(page_text("<svg><svg></svg>in</svg>out"), "out");
}

TEST(PageTextReader, MetaDescriptionsComeFirst) {
  EXPECT_EQ(page_text("<p>Body</p><meta name=\"Description\" content=\"  About us  \">"),
            "About us\nBody");
  EXPECT_EQ(page_text("<meta name=description content=Same>"
                      "<meta property=\"og:description\" content=Same><p>Body</p>"),
            "Same\nSame\nBody");
  // A description with missing or blank content adds no line.
  EXPECT_EQ(page_text("<meta name=description><meta name=description content=\" \">Body"), "Body");
  EXPECT_EQ(page_text("<meta name=keywords content=x>Body"), "Body");
}

TEST(PageTextReader, PartsKeepTheirInvariants) {
  PageTextParser reader;
  // Opens with breaks before any text, the case that could leave a newline in front or two in a
  // row.
  reader.feed("<br><p></p><div></div><li>a</li></ul></td><td>b</td>");
  ASSERT_FALSE(reader.parts().empty());
  EXPECT_NE(reader.parts().front(), "\n");
  for (size_t i = 1; i < reader.parts().size(); ++i) {
    EXPECT_FALSE(reader.parts()[i - 1] == "\n" && reader.parts()[i] == "\n");
  }
  for (const auto& part : reader.parts()) EXPECT_FALSE(part.empty());
  // text() changes nothing and can be asked again.
  EXPECT_EQ(reader.text(), reader.text());
  EXPECT_EQ(reader.text(), "- a\n| b");
}

TEST(PageTextReader, PartsComeBackInOrderPastManyParts) {
  // Far more parts than fit one word of part starts, of one, two and many bytes.
  std::string html;
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    const std::string item = i % 3 == 0 ? "x" : "item" + std::to_string(i);
    html += "<li>" + item + "</li>";
    // An item's end and the next item's start share one break, and the first item has none before
    // it.
    if (i > 0) expected.push_back("\n");
    expected.push_back("- ");
    expected.push_back(item);
  }
  expected.push_back("\n");
  PageTextParser reader;
  reader.feed(html + "<p>  white \t space  </p>");
  // A part keeps one space at each end; trimming is left to text().
  expected.push_back(" white space ");
  expected.push_back("\n");
  EXPECT_EQ(reader.parts(), expected);
}

TEST(PageTextReader, UnmatchedEndTagsAddAtMostABreak) {
  EXPECT_EQ(page_text("a</div></div>b</td>c</span>"), "a\nb c");
  PageTextParser reader;
  reader.feed("</script></svg>text");
  // End tags with nothing open must not take the depth below zero, or a later skipped element
  // would be miscounted.
  EXPECT_EQ(reader.skip_depth(), 0);
  EXPECT_EQ(reader.text(), "text");
}

}  // namespace
}  // namespace kestrane
