/*
 * Checks the functions that read a search trace: results by source number, the list of sources
 * shown with an answer, the first query, the state of the latest search, the kind of review and
 * the target text. The two helpers build results and searches, and the tests mix in entries of the
 * wrong type, which the readers must skip without losing the valid ones around them. Where several
 * values could be used, the cases fix which one wins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/trace_queries.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

// The default title "T" appears again in the expected sources wherever a test gives no title of
// its own.
Json result(int number, const char* url, const char* title = "T") {
  return Json{{"source_number", number}, {"url", url}, {"title", title}};
}

// The results may also be null, which the query tests use because they need only the query.
Json search(const char* query, Json results) {
  return Json{{"query", query}, {"results", std::move(results)}};
}

TEST(TraceResultsBySource, KeysKeepTraceOrderAndLaterResultsReplaceInPlace) {
  // Source 1 occurs in both searches. The strings "not a map" and "5" and the float 6.0 are there
  // to be skipped.
  const Json trace = {
      {"searches",
       Json::array({search("a", {result(3, "u3"), result(1, "u1"), result(2, "u2")}), "not a map",
                    search("b", {result(4, "u4"), result(1, "u1b"), Json{{"source_number", "5"}},
                                 Json{{"source_number", 6.0}}})})}};
  const auto lookup = trace_results_by_source(trace);
  std::vector<long long> numbers;
  std::vector<std::string> urls;
  for (const auto& [number, found] : lookup) {
    numbers.push_back(number);
    urls.push_back(found["url"]);
  }
  // Source 1 keeps second place from the first search but carries "u1b" from the second. Erasing
  // and adding it again would move it behind source 4.
  EXPECT_EQ(numbers, (std::vector<long long>{3, 1, 2, 4}));
  EXPECT_EQ(urls, (std::vector<std::string>{"u3", "u1b", "u2", "u4"}));
  ASSERT_NE(lookup.find(1), lookup.end());
  EXPECT_EQ(lookup.find(1)->second["url"], "u1b");
  EXPECT_EQ(lookup.find(5), lookup.end());
  EXPECT_TRUE(trace_results_by_source(Json()).empty());
}

// Addresses are compared without surrounding blanks, fragment and trailing slashes, so 3 equals 1
// and 8 equals 7, and the lower number stays. Sources 4, 5 and 6 are dropped for want of an http
// or https address. The kept URL is trimmed but retains its fragment, as source 7 shows, and an
// empty title is replaced by the lower-case host.
TEST(AnswerSources, AscendingHttpSourcesOnePerAddress) {
  const Json trace = {
      {"searches",
       Json::array({search(
           "q",
           {result(3, "https://b.example/page/#top", "B again"),
            result(1, " https://b.example/page ", "  B  "), result(2, "HTTPS://C.Example/x", ""),
            result(4, "ftp://d.example/x"), result(5, "d.example/x"), result(6, ""),
            result(7, "http://e.example/a#one"), result(8, "http://e.example/a//#two", "E2")})})}};
  const Json expected = Json::array({
      Json{{"number", 1}, {"title", "B"}, {"url", "https://b.example/page"}},
      Json{{"number", 2}, {"title", "c.example"}, {"url", "HTTPS://C.Example/x"}},
      Json{{"number", 7}, {"title", "T"}, {"url", "http://e.example/a#one"}},
  });
  EXPECT_EQ(answer_sources_from_trace(trace), expected);
  EXPECT_EQ(answer_sources_from_trace(Json::object()), Json::array());
}

TEST(SearchReaders, PrimaryQueryAndLatestFailure) {
  // A blank query and an entry that is not a map are passed over; the first usable query is
  // returned without its outer blanks.
  EXPECT_EQ(primary_search_query(Json{{"searches", Json::array({search("  ", Json::array()), 7,
                                                                search(" first ", nullptr)})}}),
            "first");
  EXPECT_EQ(primary_search_query(Json::object()), "");

  // Only the last search counts, and it must have a non-empty error and no results. An earlier
  // timeout followed by a search without an error is therefore not a failure, even if that search
  // found nothing.
  struct Case {
    Json searches;
    bool failed;
  } cases[] = {
      {Json::array(), false},
      {nullptr, false},
      {Json::array({Json{{"error", "timeout"}}, Json{{"results", Json::array()}}}), false},
      {Json::array({Json{{"error", "timeout"}, {"results", Json::array({result(1, "u")})}}}),
       false},
      {Json::array({Json{{"error", "timeout"}, {"results", Json::array()}}}), true},
      {Json::array({Json{{"error", "timeout"}}}), true},
      {Json::array({Json{{"error", ""}}}), false},
      {Json::array({"not a map"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latest_search_failed_without_results(Json{{"searches", c.searches}}), c.failed)
        << c.searches.dump();
  }
}

TEST(SearchReaders, CurrentNewsOverviewInAnyReview) {
  auto review = [](Json intent) { return Json{{"parsed", {{"synthesis_intent", intent}}}}; };
  for (const char* intent :
       {"Current News Overview", "current-news-overview", " current_news_overview "}) {
    // The matching review is neither first nor last, so one match anywhere is enough, and the
    // malformed entries before it must not stop the scan.
    const Json trace = {{"result_reviews", Json::array({"x", Json{{"parsed", "x"}}, review(intent),
                                                        review("other")})}};
    EXPECT_TRUE(trace_has_current_news_overview_review(trace)) << intent;
  }
  EXPECT_FALSE(trace_has_current_news_overview_review(Json::object()));
  EXPECT_FALSE(trace_has_current_news_overview_review(
      Json{{"result_reviews", Json::array({review("current news"), review(nullptr)})}}));
}

// Within a record a blank selected_query gives way to reviewed_query, which comes before
// refined_query. A record without usable text, such as one holding 5 and blanks, passes the choice
// to the next record. The searches are read only when no refinement gives a query, and there too
// the first non-blank string wins, trimmed.
TEST(InitialTraceQuery, RefinementsBeforeSearches) {
  struct Case {
    Json trace;
    const char* query;
  } cases[] = {
      {{{"query_refinements", Json::array({Json{{"selected_query", ""},
                                                {"reviewed_query", " reviewed "},
                                                {"refined_query", "refined"}}})},
        {"searches", Json::array({search("searched", nullptr)})}},
       "reviewed"},
      {{{"query_refinements",
         Json::array({"x", Json{{"selected_query", 5}, {"proposed_query", "  "}},
                      Json{{"refined_query", "second record"}}})}},
       "second record"},
      {{{"query_refinements", Json::array({Json{{"selected_query", " \t"}}})},
        {"searches",
         Json::array({Json{{"query", 3}}, Json::object(), search("  padded  ", nullptr)})}},
       "padded"},
      {{{"query_refinements", "not a list"}, {"searches", Json::array({search("s", nullptr)})}},
       "s"},
      {{{"searches", "not a list"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(initial_trace_query(c.trace), c.query) << c.trace.dump();
}

TEST(TraceTargetText, ContractTargetElseTheMessageAsGiven) {
  const std::string message = "  When does Larkfield open?  ";
  // Starts from a contract built by the real function, so that only target_text differs between
  // the checks.
  Json contract = build_target_contract(message);
  contract["target_text"] = "  Larkfield opening  ";
  EXPECT_EQ(trace_target_text(message, Json{{"target_contract", contract}}), "Larkfield opening");
  contract["target_text"] = " \n ";
  // A blank target falls back to the message with its outer blanks intact, whereas a target from
  // the contract is trimmed.
  EXPECT_EQ(trace_target_text(message, Json{{"target_contract", contract}}), message);
  // A missing key must behave like the blank text before it.
  contract.erase("target_text");
  EXPECT_EQ(trace_target_text(message, Json{{"target_contract", contract}}), message);
  // Without a stored contract one is built from the message.
  EXPECT_EQ(trace_target_text(message, Json::object()),
            build_target_contract(message)["target_text"].get<std::string>());
}

}  // namespace
}  // namespace kestrane
