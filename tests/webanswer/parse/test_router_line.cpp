/*
 * Checks the strict reading of a one-line router reply into a route and query or an error text,
 * and the choice of the query sent to the provider. A reply passes through rules in order, and the
 * tests pin the first one that fails. The last test applies similar limits to the user's own
 * message, falling back on the router's query when the message does not meet them.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/router_line.h"

namespace kestrane {
namespace {

std::string repeat_char(char c, size_t n) { return std::string(n, c); }

// One hyphen or space becomes an underscore; two spaces do not, so "single  fact" ends as
// uncertain. A list is not unwrapped, even when its item is a valid label.
TEST(ReviewMode, NormalisesLabels) {
  struct Case {
    Json value;
    const char* expected;
  } cases[] = {
      {" Single-Fact ", "single_fact"},
      {"single fact", "single_fact"},
      {"single  fact", "uncertain"},
      {"SYNTHESIS", "synthesis"},
      {"uncertain", "uncertain"},
      {"other", "uncertain"},
      {Json(), "uncertain"},
      {Json(3), "uncertain"},
      {Json(true), "uncertain"},
      {Json::array({"synthesis"}), "uncertain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_search_review_mode(c.value), c.expected) << c.value.dump();
  }
}

// White space around the line is dropped. The query is the decoded JSON text, so an escaped é
// arrives as UTF-8.
TEST(ServiceableRoute, AcceptsNoSearchAndWellFormedCalls) {
  struct Case {
    const char* reply;
    const char* route;
    const char* query;
  } cases[] = {
      {"NO_SEARCH", "NO_SEARCH", ""},
      {"  \n NO_SEARCH \r\n", "NO_SEARCH", ""},
      {R"(WEB_SEARCH: {"query": "oslo weather"})", "SEARCH", "oslo weather"},
      {R"(WEB_SEARCH:{"query":"oslo weather"})", "SEARCH", "oslo weather"},
      {"WEB_SEARCH: {\"query\": \"oslo weather\"}\n", "SEARCH", "oslo weather"},
      {R"(WEB_SEARCH: {"query": "caf\u00e9 hours"})", "SEARCH", "caf\xC3\xA9 hours"},
  };
  for (const auto& c : cases) {
    const ServiceableWebRoute route = parse_serviceable_web_route(c.reply);
    EXPECT_EQ(route.route, c.route) << c.reply;
    EXPECT_EQ(route.query, c.query) << c.reply;
    EXPECT_EQ(route.error, "") << c.reply;
  }
}

// The order is line count, WEB_SEARCH prefix, key set, query type, length or padding, then control
// characters. An escaped tab is valid JSON and is refused by the last rule; an unescaped tab fails
// earlier, in the JSON reader, as the next test shows.
TEST(ServiceableRoute, ReportsTheFirstBrokenRule) {
  const std::string padded = "WEB_SEARCH: {\"query\": \" oslo\"}";
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"", "router output was not one line"},
      {" \n\t ", "router output was not one line"},
      {"```\nWEB_SEARCH: {\"query\": \"x\"}\n```", "router output was not one line"},
      {"Sure.\nNO_SEARCH", "router output was not one line"},
      {"no_search", "router output was not a WEB_SEARCH call"},
      {"NO_SEARCH.", "router output was not a WEB_SEARCH call"},
      {"web_search: {\"query\": \"x\"}", "router output was not a WEB_SEARCH call"},
      {"WEB_SEARCH {\"query\": \"x\"}", "router output was not a WEB_SEARCH call"},
      {"WEB_SEARCH: {\"query\": \"x\", \"review_mode\": \"synthesis\"}",
       "WEB_SEARCH JSON must contain only query"},
      {"WEB_SEARCH: {}", "WEB_SEARCH JSON must contain only query"},
      {"WEB_SEARCH: [\"x\"]", "WEB_SEARCH JSON must contain only query"},
      {"WEB_SEARCH: \"x\"", "WEB_SEARCH JSON must contain only query"},
      {"WEB_SEARCH: {\"query\": 5}", "WEB_SEARCH query was not a string"},
      {"WEB_SEARCH: {\"query\": \"\"}", "WEB_SEARCH query was empty, padded, or too long"},
      {padded, "WEB_SEARCH query was empty, padded, or too long"},
      {"WEB_SEARCH: {\"query\": \"" + repeat_char('a', 301) + "\"}",
       "WEB_SEARCH query was empty, padded, or too long"},
      {"WEB_SEARCH: {\"query\": \"a\\tb\"}", "WEB_SEARCH query contained a control character"},
      {"WEB_SEARCH: {\"query\": \"a\\u200bb\"}", "WEB_SEARCH query contained a control character"},
      {"WEB_SEARCH: {\"query\": \"a\\ud800b\"}", "WEB_SEARCH query contained a control character"},
      {"WEB_SEARCH: {\"query\": \"a\\u2028b\"}", "WEB_SEARCH query contained a control character"},
  };
  for (const auto& c : cases) {
    const ServiceableWebRoute route = parse_serviceable_web_route(c.reply);
    // A failed reply leaves both fields empty, so no half-read query can be used.
    EXPECT_EQ(route.route, "") << c.reply;
    EXPECT_EQ(route.query, "") << c.reply;
    EXPECT_EQ(route.error, c.error) << c.reply;
  }
}

TEST(ServiceableRoute, RefusesWhatTheStrictReaderRefuses) {
  const auto error_of = [](const std::string& reply) {
    return parse_serviceable_web_route(reply).error;
  };
  EXPECT_EQ(error_of(R"(WEB_SEARCH: {"query": "a", "query": "b"})"),
            "invalid WEB_SEARCH JSON: duplicate JSON key: query");
  EXPECT_EQ(error_of(R"(WEB_SEARCH: {"query": NaN})"),
            "invalid WEB_SEARCH JSON: nonstandard JSON constant: NaN");
  // The reader refuses NaN before the query's type is looked at.
  EXPECT_EQ(error_of(R"(WEB_SEARCH: {"query": {"deep": [Infinity]}})"),
            "invalid WEB_SEARCH JSON: nonstandard JSON constant: Infinity");
  // Text after the object, an unescaped tab in a string and a cut-off object. The check covers the
  // prefix and leaves the detail after it open.
  for (const std::string reply :
       {R"(WEB_SEARCH: {"query": "x"} thanks)", "WEB_SEARCH: {\"query\": \"a\tb\"}",
        "WEB_SEARCH: {\"query\": "}) {
    EXPECT_TRUE(error_of(reply).starts_with("invalid WEB_SEARCH JSON: ")) << reply;
  }
}

TEST(ServiceableRoute, QueryLengthCountsCodePoints) {
  std::string query;
  // 300 characters take 600 bytes and are accepted, so the limit cannot be counted in bytes. The
  // extra x makes 301 and is refused.
  for (int i = 0; i < 300; ++i) query += "\xC3\xA9";  // é, two bytes each
  auto route = parse_serviceable_web_route("WEB_SEARCH: {\"query\": \"" + query + "\"}");
  EXPECT_EQ(route.route, "SEARCH");
  EXPECT_EQ(route.query, query);
  route = parse_serviceable_web_route("WEB_SEARCH: {\"query\": \"" + query + "x\"}");
  EXPECT_EQ(route.error, "WEB_SEARCH query was empty, padded, or too long");
}

TEST(ServiceableRoute, NonTextValue) {
  EXPECT_EQ(parse_serviceable_web_route(Json()).error, "router output was not text");
  EXPECT_EQ(parse_serviceable_web_route(Json(1)).error, "router output was not text");
  // A JSON string is read like plain text, whereas null and numbers get an error of their own.
  EXPECT_EQ(parse_serviceable_web_route(Json("NO_SEARCH")).route, "NO_SEARCH");
}

TEST(ProviderQuery, SendsACleanUserMessageElseTheRouterQuery) {
  // Exactly at the limit: 300 characters go out as the user wrote them, and 301 fall back. A
  // trailing space also falls back instead of being trimmed.
  const std::string exact = repeat_char('q', 300);
  struct Case {
    std::string user;
    const char* source;
  } cases[] = {
      {exact, "current_user_text"},  {"weather in Oslo", "current_user_text"},
      {exact + "q", "router_query"}, {"two\nlines", "router_query"},
      {"trailing ", "router_query"}, {"tab\tinside", "router_query"},
      {"", "router_query"},          {"zero\xE2\x80\x8Bwidth", "router_query"},
  };
  for (const auto& c : cases) {
    const ProviderQuery chosen = serviceable_provider_query(c.user, "router words");
    EXPECT_EQ(chosen.source, c.source) << c.user;
    // The text has to match the source: either the router's words or the user's message unchanged.
    EXPECT_EQ(chosen.text, chosen.source == std::string("router_query") ? "router words" : c.user);
  }
}

}  // namespace
}  // namespace kestrane
