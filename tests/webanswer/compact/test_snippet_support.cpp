/*
 * Tests when search snippets alone are enough to back an answer: two results from different hosts
 * must share a name or an amount that the question does not already contain. The traces are built
 * from pairs of address and snippet, so a case shows just what decides it. The last test covers a
 * row without a host, where the order of the rows changes the outcome.
 */
#include "backend/webanswer/snippet_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/compact_evidence_rows.h"

namespace kestrane {
namespace {

// "Acme" already stands in the question, so finding it in two snippets proves nothing about the
// buyer. "AcmeSoft" is ruled out too because it contains that name.
constexpr std::string_view QUESTION = "Who bought the Acme factory?";

// One search whose results carry the given (url, snippet) pairs as sources 1, 2, ...
Json trace_of(const std::vector<std::pair<std::string, std::string>>& results) {
  Json list = Json::array();
  long long number = 0;
  for (const auto& [url, snippet] : results) {
    // The number is raised before use, so sources count from 1 in the order of the pairs.
    list.push_back(Json{{"source_number", ++number}, {"url", url}, {"snippet", snippet}});
  }
  return Json{
      {"searches", Json::array({Json{{"query", "Acme factory buyer"}, {"results", list}}})}};
}

TEST(SnippetEvidenceSupportsCompactJudgment, Cases) {
  // The two sentences are worded differently and have the buyer's name in common besides the
  // factory itself, so agreement has to come from the name and not from equal text.
  const std::string zentrix_1 = "Zentrix Holdings bought the Acme factory.";
  const std::string zentrix_2 = "The Acme factory was sold to Zentrix Holdings.";
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> results;
    bool expected;
  } cases[] = {
      {"no rows", {}, false},
      {"one row", {{"https://a.example/1", zentrix_1}}, false},
      {"same answer name on two sites",
       {{"https://a.example/1", zentrix_1}, {"https://b.example/2", zentrix_2}},
       true},
      {"same site twice",
       {{"https://a.example/1", zentrix_1}, {"https://a.example/2", zentrix_2}},
       false},
      {"hosts differing in case only",
       {{"https://a.example/1", zentrix_1}, {"https://A.EXAMPLE/2", zentrix_2}},
       false},
      {"names holding a question name",
       {{"https://a.example/1", "AcmeSoft bought the Acme factory."},
        {"https://b.example/2", "The Acme factory was sold to AcmeSoft."}},
       false},
      {"a three-letter name",
       {{"https://a.example/1", "Bob bought the Acme factory."},
        {"https://b.example/2", "The Acme factory was sold to Bob."}},
       false},
      {"a shared amount",
       {{"https://a.example/1", "The Acme factory was bought for $5 million."},
        {"https://b.example/2", "Buyers paid $5 million for the Acme factory."}},
       true},
      {"different amounts",
       {{"https://a.example/1", "The Acme factory was bought for $5 million."},
        {"https://b.example/2", "Buyers paid $7 million for the Acme factory."}},
       false},
  };
  for (const auto& c : cases) {
    // An empty list of pairs still makes a trace with one search, whose results are an empty
    // array.
    EXPECT_EQ(snippet_evidence_supports_compact_judgment(QUESTION, trace_of(c.results)), c.expected)
        << c.name;
  }
}

TEST(SnippetEvidenceSupportsCompactJudgment, HostlessRowIsComparedOnlyAsTheLaterRow) {
  const std::string text = "Zentrix Holdings bought the Acme factory.";
  const Json hostless_first = trace_of({{"", text}, {"https://b.example/2", text}});
  // Both rows are there, the one without a host first.
  const Json rows = compact_result_evidence_candidates(QUESTION, hostless_first);
  // Shows that the false result below is not due to a dropped row, and guards the index on the
  // next line.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["url"], "");
  EXPECT_FALSE(snippet_evidence_supports_compact_judgment(QUESTION, hostless_first));
  // The same two texts in the other order: the first row now has a host, and the hostless row
  // after it is accepted as its support.
  EXPECT_TRUE(snippet_evidence_supports_compact_judgment(
      QUESTION, trace_of({{"https://a.example/1", text}, {"", text}})));
}

}  // namespace
}  // namespace kestrane
