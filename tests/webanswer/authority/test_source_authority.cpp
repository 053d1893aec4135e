#include <gtest/gtest.h>

#include <string>

#include "backend/webanswer/source_authority.h"

namespace kestrane {
namespace {

struct Case {
  const char* request;
  const char* url;
  const char* title;
  int score;
};

void expect_scores(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(target_authority_score(c->request, c->url, c->title), c->score)
        << c->request << " / " << c->url << " / " << c->title;
    // The overload over a request built once agrees with the plain call.
    EXPECT_EQ(target_authority_score(authority_request(c->request), c->url, c->title), c->score)
        << c->url;
  }
}

TEST(TargetAuthorityScore, EveryRuleInOrder) {
  const Case cases[] = {
      // Initialism: first, also ahead of the government rule.
      {"Who runs the Northern Valley Water Authority now?", "https://nvwa.gov/board",
       "Northern Valley Water Authority board", 6},
      // Government: 8 plus matched entity and host target terms, at most 3.
      {"When does Larkfield open?", "https://www.state.gov/x", "", 8},
      {"When does Larkfield open?", "https://larkfield.gov/x", "", 9},
      {"Acme Rocket Corp launch schedule", "https://acme.gov/rocket-corp", "", 11},
      {"Acme Rocket Corp launch schedule", "https://acmerocketcorp.gov/", "", 11},
      // University: entity matches, then host target terms, then document target terms.
      {"Acme Rocket Corp launch schedule", "https://www.state.edu/acme", "", 9},
      {"Acme Rocket Corp launch schedule", "https://www.state.edu/acme", "Rocket news", 11},
      {"Acme Rocket Corp launch schedule", "https://www.state.edu/acme", "Rocket Corp", 13},
      {"biology lab safety", "https://biology.state.edu/", "", 9},
      {"biology lab safety", "https://www.state.edu/biology/safety", "", 8},
      {"biology lab safety course planning", "https://www.state.edu/biology-safety/course-planning",
       "", 10},
      {"biology lab safety", "https://www.state.edu/", "", 2},
      {"biology lab safety course", "https://www.state.edu/", "", 0},
      {"When does Larkfield open?", "https://www.state.edu/", "", 0},
      // The organisation's own site.
      {"Tell me about Larkfield", "https://www.larkfield.org/", "", 8},
      {"Larkfield opening hours", "https://larkfield.org/visit", "Opening Hours", 10},
      {"Larkfield opening hours", "https://larkfield.org/visit", "Welcome", 2},
      // Mentions only.
      {"When does Larkfield open?", "https://news.example/larkfield-story", "", 2},
      {"Acme Rocket Corp launch schedule", "https://news.example/acme", "Rocket", 4},
      {"When does Larkfield open?", "https://news.example/", "Weather today", 0},
  };
  expect_scores(std::begin(cases), std::end(cases));
}

TEST(TargetAuthorityScore, EdgesOfTheTermSets) {
  const Case cases[] = {
      // No host: a ".gov" address written without a scheme.
      {"When does Larkfield open?", "larkfield.gov/hours", "", 0},
      {"", "https://irs.gov/", "", 8},
      {"", "https://state.edu/", "", 2},
      {"", "https://example.com/", "", 0},
      // A target term that is not an entity term counts in the title only for DR, not M ∪ H.
      {"Larkfield opening hours", "https://news.example/", "Larkfield opening hours", 2},
      // A 3-character entity equal to the label is not an owned host but still matches.
      {"IBM history", "https://ibm.com/", "", 2},
      // An escaped URL is decoded before its compact form is taken.
      {"When does Larkfield open?", "https://news.example/%4Carkfield", "", 2},
      {"When does Larkfield open?", "https://news.example/%FF", "", 0},
  };
  expect_scores(std::begin(cases), std::end(cases));
  EXPECT_TRUE(is_likely_primary_record_url_for_target(
      "Who runs the Northern Valley Water Authority now?", "https://nvwa.org",
      "Northern Valley Water Authority"));
  EXPECT_FALSE(is_likely_primary_record_url_for_target("When does Larkfield open?",
                                                       "https://news.example/larkfield"));
}

}  // namespace
}  // namespace kestrane
