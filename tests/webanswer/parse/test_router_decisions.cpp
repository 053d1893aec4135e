#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/router_decisions.h"

namespace kestrane {
namespace {

TEST(BareDecisions, NoSearch) {
  for (const char* yes : {"NO_SEARCH", "no_search", "NO_SEARCH.", "\n NO_SEARCH \n", "NO_SEARCH .",
                          "\tno_search\t.\n"}) {
    EXPECT_TRUE(is_no_search_decision(yes)) << yes;
  }
  for (const char* no : {"NO_SEARCH please", "NO_SEARCH..", "NO_SEARCH:", "", "NO SEARCH"}) {
    EXPECT_FALSE(is_no_search_decision(no)) << no;
  }
  EXPECT_FALSE(is_no_search_decision(Json()));
  EXPECT_FALSE(is_no_search_decision(Json(1)));
}

TEST(BareDecisions, WebSearchWithReviewMode) {
  struct Case {
    const char* text;
    bool decision;
    const char* mode;
  } cases[] = {
      {"WEB_SEARCH", true, "uncertain"},
      {"web_search synthesis.", true, "synthesis"},
      {"WEB_SEARCH\nSINGLE_FACT", true, "single_fact"},
      {" WEB_SEARCH uncertain . ", true, "uncertain"},
      {"WEB_SEARCH:", false, "uncertain"},
      {"WEB_SEARCHSYNTHESIS", false, "uncertain"},
      {"WEB_SEARCH broad", false, "uncertain"},
      {"WEB_SEARCH {\"query\": \"x\"}", false, "uncertain"},
      {"WEB_SEARCH synthesis..", false, "uncertain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_search_route_decision(c.text), c.decision) << c.text;
    EXPECT_EQ(search_route_review_mode(c.text), c.mode) << c.text;
  }
  EXPECT_FALSE(is_web_search_route_decision(Json::array()));
  EXPECT_EQ(search_route_review_mode(Json(3.5)), "uncertain");
}

TEST(ToolPrefix, CouldBeARequestPrefix) {
  for (const char* yes :
       {"", "   \n", "web_s", "WEB_SEARCH:", "  WEB_SEARCH: {\"q", "`code", "W"}) {
    EXPECT_TRUE(could_be_web_search_request_prefix(yes)) << yes;
  }
  for (const char* no : {"Hello there", "WEB_SEARCH ", "WEB_SEARCHX", "NO_SEARCH"}) {
    EXPECT_FALSE(could_be_web_search_request_prefix(no)) << no;
  }
}

TEST(ToolPrefix, BufferingRules) {
  const std::string preface = "Let me look that up. ";
  const std::string marker = "WEB_SEARCH:";
  struct Case {
    std::string text;
    bool keep;
  } cases[] = {
      {"", true},
      {"\n\n  ", true},
      {"WEB_SEARCH: {\"query\": \"", true},
      {"web_search: {\"query\": \"x\"}\n", false},
      {"WEB_SEARCH: x\rstill one held line", true},
      {marker + std::string(789, 'a'), true},   // 800 characters
      {marker + std::string(790, 'a'), false},  // 801 characters
      {preface + marker + std::string(900 - preface.size() - marker.size(), 'b'), true},
      {preface + marker + std::string(901 - preface.size() - marker.size(), 'b'), false},
      {"`" + std::string(15, 'c'), true},
      {"`" + std::string(16, 'c'), false},
      {"WEB_S", true},
      {std::string(899, 'p'), true},
      {std::string(900, 'p'), false},
      // Leading white space is not counted.
      {"\n \t" + std::string(899, 'p'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_keep_buffering_tool_prefix(c.text), c.keep)
        << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
}

TEST(ToolPrefix, FedTokenByToken) {
  // A run that opens with a tool-call line holds it until the line ends.
  const std::string reply = "WEB_SEARCH: {\"query\": \"oslo tides\"}\nThen prose follows.";
  std::string held;
  size_t released_at = std::string::npos;
  for (size_t i = 0; i < reply.size(); i += 3) {
    held += reply.substr(i, 3);
    if (!should_keep_buffering_tool_prefix(held)) {
      released_at = held.size();
      break;
    }
  }
  EXPECT_EQ(released_at, reply.find('\n') + 3 - (reply.find('\n') % 3));

  // Ordinary prose is held until 900 characters.
  held.clear();
  size_t tokens = 0;
  while (should_keep_buffering_tool_prefix(held)) {
    held += "word ";
    ++tokens;
  }
  EXPECT_EQ(tokens, 180u);

  // A backtick opening is released once it passes 16 characters without the marker.
  held.clear();
  const std::string code = "`printf(\"hello world\")`";
  size_t chars = 0;
  for (char c : code) {
    held += c;
    ++chars;
    if (!should_keep_buffering_tool_prefix(held)) break;
  }
  EXPECT_EQ(chars, 17u);
}

}  // namespace
}  // namespace kestrane
