#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

WebSearchRequestPayload payload(std::string query, std::string mode, bool explicit_mode) {
  return {std::move(query), std::move(mode), explicit_mode};
}

TEST(ToolCallLine, ReadsTheFirstRequestLine) {
  struct Case {
    std::string text;
    std::optional<WebSearchRequestPayload> expected;
  } cases[] = {
      {"web_search: weather in Oslo", payload("weather in Oslo", "uncertain", false)},
      {"Let me check.\n  WEB_SEARCH: {\"query\": \" tides \"}",
       payload("tides", "uncertain", false)},
      {"```\nWEB_SEARCH: fenced query\n```", payload("fenced query", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": \"Single-Fact\", \"extra\": 1}",
       payload("q", "single_fact", true)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": \"UNCERTAIN\"}",
       payload("q", "uncertain", true)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": \"broad\"}",
       payload("q", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": 2}", payload("q", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"q\", \"review_mode\": NaN}", payload("q", "uncertain", false)},
      {"WEB_SEARCH: {\"query\": \"a\", \"query\": \"b\"}", payload("b", "uncertain", false)},
      {"WEB_SEARCH: [\"a list\"]", payload("[\"a list\"]", "uncertain", false)},
      {"WEB_SEARCH: \"quoted\"", payload("\"quoted\"", "uncertain", false)},
      {"WEB_SEARCH: https://example.com/a:b",
       payload("https://example.com/a:b", "uncertain", false)},
      // Not requests, or unusable ones.
      {"", std::nullopt},
      {"no marker at all", std::nullopt},
      {"I would run WEB_SEARCH: x here", std::nullopt},
      {"`WEB_SEARCH: x`", std::nullopt},
      {"WEB_SEARCH:", std::nullopt},
      {"WEB_SEARCH:   \t", std::nullopt},
      {"WEB_SEARCH: {\"query\": \"   \"}", std::nullopt},
      {"WEB_SEARCH: {\"query\": 7}", std::nullopt},
      {"WEB_SEARCH: {\"q\": \"x\"}", std::nullopt},
      {"WEB_SEARCH: {\"query\": \"x\"} trailing", std::nullopt},
      {"WEB_SEARCH: {\"query\": \"x\"\nWEB_SEARCH: second", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_web_search_request_payload(c.text), c.expected) << c.text;
    const std::optional<std::string> query = extract_web_search_request(c.text);
    EXPECT_EQ(query.has_value(), c.expected.has_value()) << c.text;
    if (query && c.expected) {
      EXPECT_EQ(*query, c.expected->query);
    }
  }
}

TEST(ToolCallLine, CutsLongQueriesTo300CodePoints) {
  const std::string long_query(400, 'x');
  auto plain = extract_web_search_request_payload("WEB_SEARCH: " + long_query);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->query, std::string(300, 'x'));
  auto json = extract_web_search_request_payload("WEB_SEARCH: {\"query\": \"" + long_query + "\"}");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->query, std::string(300, 'x'));
  // The cut comes after trimming, so it may end in white space.
  const std::string spaced = std::string(299, 'y') + " z";
  auto cut = extract_web_search_request_payload("WEB_SEARCH: {\"query\": \"" + spaced + "\"}");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->query, std::string(299, 'y') + " ");
}

TEST(ToolCallLine, PayloadJsonKeepsKeyOrder) {
  auto found = extract_web_search_request_payload(
      "WEB_SEARCH: {\"review_mode\": \"synthesis\", \"query\": \"q\"}");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_json().dump(),
            R"({"query":"q","review_mode":"synthesis","review_mode_explicit":true})");
}

TEST(ToolCallLine, MarkerCaseUsesFullUpperCasing) {
  // U+017F (long s) upper-cases to S, as the reader's upper-casing does.
  auto found = extract_web_search_request_payload(
      "web_\xC5\xBF"
      "earch: q");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->query, "q");
}

TEST(ToolCallLine, HeldTextWithASearchRequestMarker) {
  struct Case {
    std::string text;
    bool holds;
  } cases[] = {
      // Stuttered, broken or readable request lines: the marker word, then a colon.
      {"WEBWEB_SEARCH: {\"query\":\"gala\"}", true},
      {"WEB_WEB_SEARCH: {\"query\":\"gala\"}", true},
      {"WEB_SEARCH_SEARCH: {\"query\":\"gala\"}", true},
      {"WEB_SEARCH: {\": {\"query\":\"gala\"}", true},
      {"NONO_SEARCH: {\"query\":\"gala\"}", true},
      {"NO_NO_SEARCH: {\"query\":\"gala\"}", true},
      {"NO_SEARCH_SEARCH: {\"query\":\"gala\"}", true},
      {"NO_SEARCH: {\": {\"query\":\"gala\"}", true},
      {"WEB_SEARCH: {\"query\":\"gala\"}", true},
      {"web_search: gala", true},
      {"No_Search:", true},
      {"The gala starts in May [1].\r\n  `WEB_SEARCH`: gala", true},
      {"WEB_SEARCH {\"query\": \"gala\"}", true},
      {"web_\xC5\xBF"
       "earch: gala",
       true},
      // No marker word, or no colon after it on its own line.
      {"", false},
      {"The gala starts on May 9 [1].", false},
      {"I ran a web search: nothing new.", false},
      {"Web-search: gala", false},
      {"WEB SEARCH: gala", false},
      {"WEBSEARCH: gala", false},
      {"NOSEARCH: gala", false},
      {"WEB_SEARCH", false},
      {"NO_SEARCH.", false},
      {"Note: the router said NO_SEARCH", false},
      {"WEB_SEARCH\n: gala", false},
      {"WEB_SEARCH\r: gala", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_search_request_marker(c.text), c.holds) << c.text;
  }
}

}  // namespace
}  // namespace kestrane
