/*
 * Checks when a router reply is a bare NO_SEARCH or WEB_SEARCH decision, and which review mode
 * accompanies a search. Other words, a colon or JSON after the keyword make the reply something
 * other than a bare decision.
 */
#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/router_decisions.h"

namespace kestrane {
namespace {

TEST(BareDecisions, NoSearch) {
  // One closing full stop is tolerated, with white space around it, but a second one is not.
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
  // The mode is uncertain both for a plain WEB_SEARCH and for a refused reply, so it cannot tell
  // the two apart; the decision has to be tested separately.
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_search_route_decision(c.text), c.decision) << c.text;
    EXPECT_EQ(search_route_review_mode(c.text), c.mode) << c.text;
  }
  EXPECT_FALSE(is_web_search_route_decision(Json::array()));
  EXPECT_EQ(search_route_review_mode(Json(3.5)), "uncertain");
}

}  // namespace
}  // namespace kestrane
