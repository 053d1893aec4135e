#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/core/duckduckgo_reader.h"

namespace kestrane {
namespace {

std::vector<SearchResult> read_results(const std::string& html) {
  DuckDuckGoHTMLParser reader;
  reader.feed(html);
  return reader.results();
}

std::string result_div(const std::string& inner) {
  return "<div class=\"result results_links results_links_deep web-result \">" + inner + "</div>";
}

TEST(DuckDuckGoReader, ReadsResultsInPageOrder) {
  const std::string page =
      "<html><body><div id=links>" +
      result_div(
          "<div class=\"links_main\"><h2 class=\"result__title\">"
          "<a rel=\"nofollow\" class=\"result__a\" "
          "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1&amp;rut=abc\">"
          "<b>Foo</b>bar</a></h2>"
          "<a class=\"result__snippet\" href=\"x\">Fish &amp;amp; chips</a></div>") +
      result_div(
          "<h2><a class=\"result__a\" href=\"https://plain.example/\">Second</a></h2>"
          "<div class=\"result__snippet\">Two  lines\n here</div>") +
      "</div></body></html>";
  const std::vector<SearchResult> results = read_results(page);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (SearchResult{"Foo bar", "https://example.com/a?x=1", "Fish & chips", ""}));
  EXPECT_EQ(results[1], (SearchResult{"Second", "https://plain.example/", "Two lines here", ""}));
}

TEST(DuckDuckGoReader, UnwrapsOnlyServiceRedirectLinks) {
  const struct {
    const char* href;
    const char* url;
  } cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F&rut=1", "https://a.example/"},
      {"https://duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F", "https://a.example/"},
      {"//duckduckgo.com/l/?uddg=a+b%20c", "a b c"},
      {"//duckduckgo.com/l/?uddg=&uddg=second&uddg=third", "second"},
      {"//notduckduckgo.com/l/?uddg=x", "x"},
      {"//html.duckduckgo.com/l/?uddg=x", "x"},
      {"/l/?uddg=x", "/l/?uddg=x"},
      {"//duckduckgo.com:443/l/?uddg=x", "//duckduckgo.com:443/l/?uddg=x"},
      {"//duckduckgo.com/l?uddg=x", "//duckduckgo.com/l?uddg=x"},
      {"//duckduckgo.com/l/?uddg=", "//duckduckgo.com/l/?uddg="},
      {"//DuckDuckGo.com/l/?uddg=x", "//DuckDuckGo.com/l/?uddg=x"},
      {"//other.example/page", "//other.example/page"},
      {"//duckduckgo.com/l/?x=1&amp;uddg=dec", "dec"},
      {"//[duckduckgo.com/l/?uddg=x", "//[duckduckgo.com/l/?uddg=x"},
      {"https://a.example/?q=1&amp;lt;", "https://a.example/?q=1&lt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DuckDuckGoHTMLParser::clean_ddg_url(c.href), c.url) << c.href;
  }
  // The tokenizer decodes attribute values once, clean_ddg_url once more.
  const auto results = read_results(
      result_div("<a class=result__a "
                 "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.example%2F&amp;amp;rut=2\">"
                 "B</a>"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].url, "https://b.example/");
}

TEST(DuckDuckGoReader, DropsIncompleteResults) {
  EXPECT_TRUE(read_results(result_div("<a class=result__a>No href</a>")).empty());
  EXPECT_TRUE(read_results(result_div("<a class=result__a href=u></a>")).empty());
  EXPECT_TRUE(read_results(result_div("<a class=result__snippet>Only snippet</a>")).empty());
  // No snippet is fine.
  EXPECT_EQ(read_results(result_div("<a class=result__a href=u>T</a>")).size(), 1u);
  // A container still open at the end of the page is not returned.
  EXPECT_TRUE(
      read_results("<div class=\"result web-result\"><a class=result__a href=u>T</a>").empty());
  // Container markers are substring tests: "result" alone is not enough.
  EXPECT_TRUE(read_results("<div class=result><a class=result__a href=u>T</a></div>").empty());
}

TEST(DuckDuckGoReader, FollowsDivNesting) {
  // A new container inside an open one finishes the open one first.
  auto results = read_results(
      "<div class=\"result results_links\"><a class=result__a href=u1>One</a>"
      "<div class=\"result results_links\"><a class=result__a href=u2>Two</a></div></div>"
      "</div></div>");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].title, "One");
  EXPECT_EQ(results[1].title, "Two");

  // Inner divs keep the result open; text outside a result is ignored.
  results = read_results("<a class=result__a href=x>Outside</a>" +
                         result_div("<div><div><a class=result__a href=u>T</a></div></div>"
                                    "<div class=result__snippet>S</div>") +
                         "</div>");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (SearchResult{"T", "u", "S", ""}));
}

TEST(DuckDuckGoReader, TitleAndSnippetRouting) {
  // A second title link replaces the first; a second snippet element adds its text.
  auto results = read_results(
      result_div("<a class=result__a href=u1>First</a><a class=result__a href=u2>Second</a>"
                 "<a class=result__snippet>one</a><div class=result__snippet>two</div>"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (SearchResult{"Second", "u2", "one two", ""}));

  // A link nested in a snippet link ends the snippet at its own end tag.
  results =
      read_results(result_div("<a class=result__a href=u>T</a>"
                              "<a class=result__snippet>Start <a href=x>inner</a> after</a>"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].snippet, "Start inner");

  // Snippet markup inside the title link: text goes to the title.
  results =
      read_results(result_div("<a class=result__a href=u>T <b class=result__snippet>x</b></a>"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "T x");
}

}  // namespace
}  // namespace kestrane
