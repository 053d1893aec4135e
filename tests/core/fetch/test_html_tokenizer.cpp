/*
 * Pins down how character references are decoded and how HTML is cut into tags, attributes and
 * text, with tables of input and expected result. For the tokenizer, the events are flattened into
 * one string, so a single comparison covers their order, names and values. A recorder that keeps
 * fewer attributes then shows that skipping some leaves the rest unchanged. A mismatch prints its
 * input and the loop goes on to the next row.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/core/html_entities.h"
#include "backend/core/html_tokenizer.h"
#include "tests/core/fetch/html_recorder.h"

namespace kestrane {
namespace {

using testing::tokenize_events;

struct UnescapeCase {
  const char* input;
  const char* expected;
};

TEST(HtmlUnescape, DecodesLikeTheHtmlStandard) {
  // Numeric references have several ranges: 128 becomes the euro sign as in windows-1252, while
  // 129 has no such mapping and stays U+0081. Zero, surrogates and values from 1114112 (one past
  // U+10FFFF) become U+FFFD, and a very long digit run must not wrap round to a valid character.
  // Some control characters and noncharacters vanish.
  const UnescapeCase cases[] = {
      {"no references", "no references"},
      {"a &amp; b", "a & b"},
      {"&lt;b&gt;", "<b>"},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"&copy 2024", "\u00a9 2024"},
      {"&notit;", "\u00acit;"},  // legacy prefix of an unknown name
      {"&notin;", "\u2209"},
      {"&ampx", "&x"},
      {"&AMP;&AMP", "&&"},
      {"&unknown;", "&unknown;"},
      {"&a;", "&a;"},
      {"&", "&"},
      {"&&&", "&&&"},
      {"& amp;", "& amp;"},
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#", "&#"},
      {"&#x;", "&#x;"},
      {"&#0;", "\ufffd"},
      {"&#13;", "\r"},
      {"&#128;&#x9F;", "\u20ac\u0178"},
      {"&#129;", "\u0081"},
      {"&#xD800;", "\ufffd"},
      {"&#1114112;", "\ufffd"},
      {"&#99999999999999999999999;", "\ufffd"},
      {"a&#1;b&#x7f;c&#xFDD0;d&#xFFFE;e&#x1FFFF;f", "abcdef"},
      {"&#x1F600;", "\U0001F600"},
      {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},  // two code points
      {"&fjlig;", "fj"},
      {"caf&eacute;", "caf\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_unescape(c.input), c.expected) << c.input;
  }
}

// The run after '&' is 43 characters long, yet its prefix "amp" still decodes and the 40 x's stay
// as text. The direct lookup has no such prefix fallback: "notin" without its semicolon finds
// nothing.
TEST(HtmlUnescape, NamedRunIsAtMostThirtyTwoCharacters) {
  const std::string run = "amp" + std::string(40, 'x');
  EXPECT_EQ(html_unescape("&" + run), "&" + run.substr(3));
  EXPECT_EQ(html_named_entity("amp"), "&");
  EXPECT_EQ(html_named_entity("amp;"), "&");
  EXPECT_FALSE(html_named_entity("notin").has_value());
}

struct TokenCase {
  const char* html;
  // Text stands in brackets, and attribute values appear decoded and without their quotes.
  const char* events;
};

TEST(HtmlTokenizer, ReportsTagsAttributesAndText) {
  const TokenCase cases[] = {
      {"<p>Hello <b>big</b> world</p>", "<p>[Hello ]<b>[big]</b>[ world]</p>"},
      {"<A HREF=\"X\" Class='c d' disabled>", "<a href=X class=c d disabled>"},
      {"<a href=>", "<a href=>"},
      {"<a x = 1 y=\"&amp;&lt;\" z='&quot;'>", "<a x=1 y=&< z=\">"},
      {"<a href=/path/>", "<a href=/path/>"},
      {"<br/><br />", "<br></br><br></br>"},
      {"<p/ >", "<p>"},
      {"<a b c=d/e>", "<a b c=d/e>"},
      {"<a title=\"x>y\">t</a>", "<a title=x>y>[t]</a>"},
      {"<a b=1 b=2>", "<a b=1 b=2>"},
      {"x &amp;amp; y", "[x &amp; y]"},
      {"a < b <3", "[a < b <3]"},
      {"</div>", "</div>"},
      {"</ DIV >", "</div>"},
      {"</div class=x>", "</div>"},
      {"</>x", "[x]"},
      {"</ 3>x", "[x]"},
      {"a<!-- <b> -->b", "[ab]"},
      {"a<!-->b", "[ab]"},
      {"a<!--->b", "[ab]"},
      {"a<!-- x --!>b", "[ab]"},
      {"<!DOCTYPE html><?xml version?><![CDATA[<b>]]><!bogus>x", "[x]"},
      {"<script>if (a<b && c>d) x = '</b>';</script>t",
       "<script>[if (a<b && c>d) x = '</b>';]</script>[t]"},
      {"<style>p{}</STYLE >t", "<style>[p{}]</style>[t]"},
      {"<script>&amp;</script>", "<script>[&amp;]</script>"},
      {"<script/>x", "<script></script>[x]"},
      {"<title>&amp;</title>", "<title>[&]</title>"},
      {"caf\u00e9 <\u00e9>", "[caf\u00e9 <\u00e9>]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_events(c.html), c.events) << c.html;
  }
}

TEST(HtmlTokenizer, UnfinishedConstructsStopTheReading) {
  const struct {
    const char* html;
    const char* events;
    // Offset where reading stopped: the start of the unfinished construct, or the input's length
    // when plain text simply ends. In "<script>x</p>y" it is 8, just after the start tag, and the
    // unclosed script's text is not reported.
    size_t stopped;
  } cases[] = {
      {"a<b", "[a]", 1},           {"a<", "[a]", 1},
      {"a<p title=\"x", "[a]", 1}, {"a<!-- never closed <p>b", "[a]", 1},
      {"a</p", "[a]", 1},          {"<script>x</p>y", "<script>", 8},
      {"<p>text", "<p>[text]", 7},
  };
  for (const auto& c : cases) {
    size_t stopped = 0;
    EXPECT_EQ(tokenize_events(c.html, &stopped), c.events) << c.html;
    EXPECT_EQ(stopped, c.stopped) << c.html;
  }
}

// In the first case b gets an empty value and 'x becomes an attribute of its own; in the second
// the value is ='x.
TEST(HtmlTokenizer, UnclosedQuoteIsNoValue) {
  // A quote that never closes does not swallow the page when blanks surround the '='.
  EXPECT_EQ(tokenize_events("<a b = 'x>t"), "<a b= 'x>[t]");
  EXPECT_EQ(tokenize_events("<a b=='x>t"), "<a b=='x>[t]");
}

// A reader that keeps a few names gets those attributes as a full reader would, in order, and
// the tags and text around them are read the same.
TEST(HtmlTokenizer, AttributesOfOtherNamesAreReadPast) {
  struct ClassOnly : testing::HtmlRecorder {
    bool keeps_attribute(std::string_view name) const override { return name == "class"; }
  };
  // A skipped value must still be parsed, or the '>' inside x='>' would end the tag early.
  // Repeated kept names are both reported.
  const TokenCase cases[] = {
      {"<a x='>' class=\"a&amp;b\" y class=c>t</a>", "<a class=a&b class=c>[t]</a>"},
      {"<a b = 'x class=c>t", "<a class=c>[t]"},
      {"<a b=='x class=c>t", "<a class=c>[t]"},
      {"<p title=\"x", ""},
  };
  for (const auto& c : cases) {
    ClassOnly recorder;
    tokenize_html(c.html, recorder);
    EXPECT_EQ(recorder.events(), c.events) << c.html;
  }
}

// End tags are reported as they come, even when unopened or out of order, so matching them is up
// to the reader.
TEST(HtmlTokenizer, NoNestingChecks) {
  EXPECT_EQ(tokenize_events("<div><p></div></span>"), "<div><p></div></span>");
}

}  // namespace
}  // namespace kestrane
