// The agentic turn's search step: numbered grounding text across searches, the quoted
// zero-hit fallback, failures in the text, and images that never hold a query up beyond
// their budget.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/clock.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/typed_errors.h"
#include "backend/server/search_context.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/search_trace.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane::testing {
namespace {

using std::chrono::seconds;

// Runs search_context with a fake host and checks its three results, the grounding text, the next
// source number and the images, along with the status it sends and the entry it adds for a query
// to the searches list. The fixture gives three rows for a search, and tests replace on_search or
// on_images to script something else. Web and image searches overlap in time, so the tests order
// them with events and move a fake clock by hand in place of sleeping. An image callback that
// blocks holds its own share of the event it waits on, because its thread may outlast the call.
const auto T0 = std::chrono::system_clock::from_time_t(1767225600);

class SearchContextTest : public ::testing::Test {
 protected:
  // The starter sets images_done once the image job has ended, which lets a test wait for a result
  // that came too late to be used.
  SearchContextTest() {
    options.image_starter = starter_signalling(images_done);
    host.search->on_search = [](const std::string&, int) { return result_rows(3); };
  }
  ~SearchContextTest() override {
    // Let a blocked image search end before the next test.
    release->set();
  }

  // Entries pile up in searches over the calls of one test, so a second run adds its entry behind
  // the first one's.
  SearchContext run(const std::vector<std::string>& queries, long long start = 1) {
    return search_context(host, queries, start, &searches, options);
  }

  // Declared first, so the override is in place before the other members are built and is lifted
  // after they are gone.
  ScopedClockOverride clock{T0, 0.0};
  FakeHost host;
  Json searches = Json::array();
  SearchContextOptions options;
  // Shared, like the event below, because an image thread may still hold it when the fixture is
  // destroyed.
  std::shared_ptr<Event> images_done = std::make_shared<Event>();
  std::shared_ptr<Event> release = std::make_shared<Event>();
};

TEST_F(SearchContextTest, NoQueriesSearchNothing) {
  SearchContext context = run({}, 7);
  EXPECT_EQ(context.text, "");
  // The start number comes back untouched, so a caller can pass it on without a special case for
  // an empty list.
  EXPECT_EQ(context.next_index, 7);
  EXPECT_TRUE(context.images.empty());
  EXPECT_EQ(searches, Json::array());
  EXPECT_TRUE(host.search->search_calls().empty());
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].dump(), R"({"type":"status","message":"Finding sources..."})");
}

TEST_F(SearchContextTest, SourceNumbersRunOnAcrossCalls) {
  SearchContext first = run({"tea"});
  // Three rows numbered 1, 2 and 3 make 4 the next free number.
  EXPECT_EQ(first.next_index, 4);
  EXPECT_EQ(first.text, format_search_results("tea", result_rows(3), 1).text);
  EXPECT_NE(first.text.find("[3] Title 3"), std::string::npos);
  ASSERT_EQ(searches.size(), 1u);
  // A copy, because the second run below appends to the list and could move its elements.
  const Json entry = searches[0];
  // Pins the order in which the entry is filled. effective_query and result_count appear once a
  // search has succeeded, and the image fields follow when the image search has been settled.
  EXPECT_EQ(keys_of(entry),
            (std::vector<std::string>{
                "query", "started_at", "start_source_index", "results", "images", "limit",
                "attempts", "effective_query", "result_count", "image_search_started_at",
                "image_search_elapsed_ms", "image_search_timed_out",
                "image_search_critical_path_budget_ms", "finished_at", "elapsed_ms"}));
  EXPECT_EQ(entry["query"], "tea");
  EXPECT_EQ(entry["effective_query"], "tea");
  EXPECT_EQ(entry["start_source_index"], 1);
  EXPECT_EQ(entry["result_count"], 3);
  // A single query gets the host's whole limit.
  EXPECT_EQ(entry["limit"], 8);
  EXPECT_EQ(entry["results"][0], trace_search_result(result_row(1), 1));
  EXPECT_EQ(entry["results"][2]["source_number"], 3);
  EXPECT_EQ(entry["image_search_timed_out"], false);
  // The budget of 1.5 seconds, in milliseconds. Comparing the dumped text also checks that it is
  // written as a floating number and not as 1500.
  EXPECT_EQ(entry["image_search_critical_path_budget_ms"].dump(), "1500.0");
  EXPECT_EQ(entry["started_at"], iso_timestamp_ms(T0));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0]["message"], "Reading 3 sources");

  // Handing next_index to the next call is what makes the numbers run on: 4 + 3 gives 7.
  SearchContext second = run({"coffee"}, first.next_index);
  EXPECT_EQ(second.next_index, 7);
  // A match at position 0 means the text starts this way. The fake's titles begin again at 1 while
  // the source number goes on from 4.
  EXPECT_EQ(second.text.rfind("Grounding items for query: coffee\n\n[4] Title 1", 0), 0u);
  EXPECT_EQ(searches[1]["start_source_index"], 4);
  EXPECT_EQ(searches[1]["results"][0]["source_number"], 4);
  EXPECT_EQ(searches[1]["results"][2]["source_number"], 6);
}

TEST_F(SearchContextTest, StatusCountsEveryResultOfTheCall) {
  // The counts are summed over the queries before the message is chosen: 2 and 0 give two sources,
  // 0 and 1 give the singular form, and a sum of zero gives the general message.
  struct Case {
    std::vector<int> counts;
    const char* message;
  } cases[] = {{{1}, "Reading 1 source"},
               {{0}, "Finding sources..."},
               {{2, 0}, "Reading 2 sources"},
               {{0, 1}, "Reading 1 source"}};
  for (const Case& c : cases) {
    FakeHost fresh;
    auto counts = std::make_shared<std::vector<int>>(c.counts);
    fresh.search->on_search = [counts](const std::string& query, int) {
      return result_rows(counts->at(query == "a" ? 0 : 1));
    };
    std::vector<std::string> queries = {"a", "b"};
    // Cuts the list down to one query for the cases that have one count.
    queries.resize(c.counts.size());
    SearchContext context = search_context(fresh, queries, 1, nullptr, options);
    // One status for the whole call, however many queries it had.
    ASSERT_EQ(fresh.sent.size(), 1u) << c.message;
    EXPECT_EQ(fresh.sent[0]["message"], c.message);
  }
}

TEST_F(SearchContextTest, SeveralQueriesShareTheLimitBetweenTwoAndFour) {
  // With two queries the limit is clamped and not divided: 8 comes down to 4, 3 stays 3 for each
  // query, and 1 goes up to 2. A single query keeps its limit as it is, so 1 stays 1 there.
  struct Case {
    size_t queries;
    long long search_limit;
    int expected;
  } cases[] = {{2, 8, 4}, {2, 3, 3}, {2, 1, 2}, {1, 8, 8}, {1, 1, 1}};
  for (const Case& c : cases) {
    FakeHost fresh;
    fresh.limit = c.search_limit;
    Json trace = Json::array();
    std::vector<std::string> queries = {"a", "b"};
    queries.resize(c.queries);
    search_context(fresh, queries, 1, &trace, options);
    for (const auto& call : fresh.search->search_calls()) {
      EXPECT_EQ(call.limit, c.expected) << c.queries << " queries, limit " << c.search_limit;
      // The search step asks for result rows alone, without the content of the pages.
      EXPECT_FALSE(call.include_content);
    }
    EXPECT_EQ(trace[0]["limit"], c.expected);
  }
}

TEST_F(SearchContextTest, QuotedQueryThatFindsNothingIsSearchedUnwrapped) {
  // The straight and the curly pair must behave alike.
  for (const std::string quoted :
       {"\"larkfield tide tables\"", "\u201clarkfield tide tables\u201d"}) {
    FakeHost fresh;
    // Finds rows for the bare words alone, so a hit proves that the second search went out without
    // its quotes.
    fresh.search->on_search = [](const std::string& query, int) {
      return query == "larkfield tide tables" ? result_rows(2) : result_rows(0);
    };
    Json trace = Json::array();
    SearchContext context = search_context(fresh, {quoted}, 5, &trace, options);
    // The text is headed by the query that found the rows, not by the quoted one, and its numbers
    // start at the given 5.
    EXPECT_EQ(context.text, format_search_results("larkfield tide tables", result_rows(2), 5).text)
        << quoted;
    EXPECT_EQ(context.next_index, 7);
    const Json entry = trace[0];
    // The entry keeps the query as asked, and effective_query tells which form gave the results.
    EXPECT_EQ(entry["query"], quoted);
    EXPECT_EQ(entry["effective_query"], "larkfield tide tables");
    EXPECT_EQ(entry["result_count"], 2);
    EXPECT_FALSE(entry.contains("error"));
    EXPECT_EQ(entry["outer_quote_zero_hit_fallback"].dump(),
              R"({"query":"larkfield tide tables","result_count":2,"error":""})");
    ASSERT_EQ(entry["attempts"].size(), 2u);
    EXPECT_EQ(entry["attempts"][0]["provider_query"], quoted);
    EXPECT_EQ(entry["attempts"][0]["query_variant"], "balanced_exact");
    EXPECT_EQ(entry["attempts"][0]["result_count"], 0);
    EXPECT_EQ(entry["attempts"][1]["provider_query"], "larkfield tide tables");
    EXPECT_EQ(entry["attempts"][1]["query_variant"], "outer_wrapper_removed");
    EXPECT_EQ(entry["attempts"][1]["result_count"], 2);
    // The label goes onto an attempt after its own fields have been written, so it comes last.
    EXPECT_EQ(keys_of(entry["attempts"][1]).back(), "query_variant");
  }
}

TEST_F(SearchContextTest, FailingFallbackIsRecordedOnlyInItsOwnRecord) {
  // The quoted query finds nothing, which triggers the fallback, and the fallback then times out
  // on each try.
  host.search->on_search = [](const std::string& query, int) -> std::vector<SearchResult> {
    if (query == "tide tables") throw TimeoutError("timed out");
    return {};
  };
  SearchContext context = run({"\"tide tables\""});
  EXPECT_EQ(context.text, "No grounding items found for query: \"tide tables\"");
  EXPECT_EQ(context.next_index, 1);
  const Json entry = searches[0];
  EXPECT_FALSE(entry.contains("error"));
  // A failed fallback leaves the quoted query's empty result standing, so the entry reads as a
  // search without hits and not as a failed one.
  EXPECT_EQ(entry["effective_query"], "\"tide tables\"");
  EXPECT_EQ(entry["result_count"], 0);
  EXPECT_EQ(entry["outer_quote_zero_hit_fallback"].dump(),
            R"({"query":"tide tables","result_count":0,"error":"TimeoutError: timed out"})");
  // One attempt for the quoted query and two for the bare one, since a timeout is tried again. The
  // attempt number counts within one query, so the third record is attempt 2.
  ASSERT_EQ(entry["attempts"].size(), 3u);
  EXPECT_EQ(entry["attempts"][0]["query_variant"], "balanced_exact");
  EXPECT_EQ(entry["attempts"][1]["error"], "TimeoutError: timed out");
  EXPECT_EQ(entry["attempts"][2]["query_variant"], "outer_wrapper_removed");
  EXPECT_EQ(entry["attempts"][2]["attempt"], 2);
  // The fallback's own retry flag stays in its scratch record.
  EXPECT_FALSE(entry.contains("retried_after_error"));
}

TEST_F(SearchContextTest, OnlyAQuotedZeroHitQueryFallsBack) {
  // In order: quotes that found something, quotes around nothing, straight quotes with more quotes
  // inside, curly quotes with a stray opening one inside, and no quotes at all. Removing the outer
  // pair would be pointless or would change the meaning in these cases.
  struct Case {
    std::string query;
    int results;
  } cases[] = {{"\"tide tables\"", 2},
               {"\"\"", 0},
               {"\"a \"b\" c\"", 0},
               {"\u201ca \u201cb c\u201d", 0},
               {"tide tables", 0}};
  for (const Case& c : cases) {
    FakeHost fresh;
    const int count = c.results;
    fresh.search->on_search = [count](const std::string&, int) { return result_rows(count); };
    Json trace = Json::array();
    SearchContext context = search_context(fresh, {c.query}, 1, &trace, options);
    EXPECT_EQ(fresh.search->search_calls().size(), 1u) << c.query;
    const Json entry = trace[0];
    EXPECT_FALSE(entry.contains("outer_quote_zero_hit_fallback")) << c.query;
    // The first attempt is labelled when a fallback follows it, so a quoted query that needs none
    // has no label either.
    EXPECT_FALSE(entry["attempts"][0].contains("query_variant")) << c.query;
    EXPECT_EQ(entry["effective_query"], c.query);
    if (count == 0) {
      EXPECT_EQ(context.text, "No grounding items found for query: " + c.query);
    }
  }
}

TEST_F(SearchContextTest, FailedSearchIsALineAndUsesNoNumber) {
  host.search->on_search = [](const std::string& query, int) -> std::vector<SearchResult> {
    if (query == "broken") throw TimeoutError("The read operation timed out");
    return result_rows(2);
  };
  SearchContext context = run({"broken", "tea"}, 3);
  // The failure takes the place of the query's results as one line, with a blank line before the
  // next query. As it uses up no number, tea starts at 3 and the next free number is 3 + 2 = 5.
  EXPECT_EQ(context.text,
            "Search failed for broken: TimeoutError: The read operation timed out\n\n" +
                format_search_results("tea", result_rows(2), 3).text);
  EXPECT_EQ(context.next_index, 5);
  // Both attempts, with the pause between them taken on the fake clock.
  EXPECT_EQ(clock.pauses_ms(), std::vector<double>{600.0});
  const Json failed = searches[0];
  EXPECT_EQ(failed["error"], "TimeoutError: The read operation timed out");
  // These two fields are missing and not zero, which tells a failed search from one that found
  // nothing.
  EXPECT_FALSE(failed.contains("effective_query"));
  EXPECT_FALSE(failed.contains("result_count"));
  EXPECT_EQ(failed["results"], Json::array());
  EXPECT_EQ(failed["attempts"].size(), 2u);
  EXPECT_EQ(searches[1]["start_source_index"], 3);
  EXPECT_EQ(host.sent[0]["message"], "Reading 2 sources");
}

TEST_F(SearchContextTest, OtherErrorsFinishTheEntryAndLeaveWithoutStatus) {
  // Unlike the timeout above, this error is neither tried again nor turned into text: it goes
  // through to the caller.
  host.search->on_search = [](const std::string&, int) -> std::vector<SearchResult> {
    throw ValueError("bad query");
  };
  EXPECT_THROW(run({"first", "second"}), ValueError);
  // The entry is still completed with its image and finish fields before the error leaves, and the
  // second query never gets one.
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(
      keys_of(searches[0]),
      (std::vector<std::string>{
          "query", "started_at", "start_source_index", "results", "images", "limit", "attempts",
          "image_search_started_at", "image_search_elapsed_ms", "image_search_timed_out",
          "image_search_critical_path_budget_ms", "finished_at", "elapsed_ms"}));
  // One call in all: no second attempt, and no search for the other query.
  EXPECT_EQ(host.search->search_calls().size(), 1u);
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(SearchContextTest, NoTraceListGivesTheSameAnswer) {
  // A different image for each query, so the check below can see that images are joined in query
  // order.
  host.search->on_images = [](const std::string& query, int) {
    return std::vector<SearchImage>{image_row(query == "a" ? 1 : 2)};
  };
  SearchContext traced = run({"a", "b"});
  SearchContext untraced = search_context(host, {"a", "b"}, 1, nullptr, options);
  EXPECT_EQ(untraced.text, traced.text);
  EXPECT_EQ(untraced.next_index, traced.next_index);
  EXPECT_EQ(untraced.images, traced.images);
  EXPECT_EQ(traced.images, (std::vector<SearchImage>{image_row(1), image_row(2)}));
  EXPECT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1]["images"][0], trace_search_image(image_row(2)));
}

TEST_F(SearchContextTest, ImageSearchSlowerThanSearchAndBudgetIsDropped) {
  // The callback takes a copy of the shared event and not the fixture, because its thread is still
  // waiting when run returns.
  auto gate = release;
  host.search->on_images = [gate](const std::string&, int) {
    gate->wait_for(seconds(10));
    return std::vector<SearchImage>{image_row(1)};
  };
  // Moves the fake clock by 2000 ms, past the budget of 1500, so no time is left for the images
  // when the web search ends.
  host.search->on_search = [this](const std::string&, int) {
    clock.advance_ms(2000.0);
    return result_rows(1);
  };
  SearchContext context = run({"tea"});
  EXPECT_TRUE(context.images.empty());
  EXPECT_EQ(searches[0]["image_search_timed_out"], true);
  EXPECT_EQ(searches[0]["image_search_elapsed_ms"], 2000.0);
  EXPECT_EQ(searches[0]["images"], Json::array());
  // Its late result reaches nobody.
  release->set();
  // Waits until the image job is really over. Without this the last check could pass just because
  // the late result had not arrived yet.
  ASSERT_TRUE(images_done->wait_for(seconds(10)));
  EXPECT_TRUE(context.images.empty());
}

TEST_F(SearchContextTest, ImageSearchDoneDuringASlowSearchIsUsedPastTheBudget) {
  // A budget of zero must still take images that are ready: the budget limits the waiting and not
  // the age of the result.
  for (double budget : {1.5, 0.0}) {
    FakeHost fresh;
    // A new event for each budget, so the second round cannot run on the signal of the first.
    auto done = std::make_shared<Event>();
    SearchContextOptions slow = options;
    slow.image_budget_seconds = budget;
    slow.image_starter = starter_signalling(done);
    fresh.search->on_images = [](const std::string&, int limit) {
      EXPECT_EQ(limit, 4);
      return std::vector<SearchImage>{image_row(1), image_row(2)};
    };
    fresh.search->on_search = [&](const std::string&, int) {
      // The images are finished before the clock moves on, which makes the outcome the same on
      // each run.
      done->wait_for(seconds(10));
      clock.advance_ms(2000.0);
      return result_rows(1);
    };
    Json trace = Json::array();
    SearchContext context = search_context(fresh, {"tea"}, 1, &trace, slow);
    EXPECT_EQ(context.images, (std::vector<SearchImage>{image_row(1), image_row(2)})) << budget;
    EXPECT_EQ(trace[0]["image_search_timed_out"], false);
    EXPECT_EQ(trace[0]["images"].size(), 2u);
  }
}

TEST_F(SearchContextTest, ImageSearchEndingWhileWaitedForIsUsed) {
  // A budget no run comes near: the image search ends once the web search is over, while
  // the query waits for it.
  options.image_budget_seconds = 30.0;
  // Set by the web search and awaited by the image search, so the images cannot be ready before
  // the web search is nearly done.
  auto searched = std::make_shared<Event>();
  host.search->on_images = [searched](const std::string&, int) {
    searched->wait_for(seconds(10));
    return std::vector<SearchImage>{image_row(1)};
  };
  host.search->on_search = [searched](const std::string&, int) {
    searched->set();
    return result_rows(1);
  };
  SearchContext context = run({"tea"});
  EXPECT_EQ(context.images, std::vector<SearchImage>{image_row(1)});
  EXPECT_EQ(searches[0]["image_search_timed_out"], false);
}

TEST_F(SearchContextTest, ZeroBudgetNeverWaitsForARunningImageSearch) {
  // The clock stands still here, so the images are dropped for the budget alone. Zero means no
  // waiting, not waiting without a limit.
  options.image_budget_seconds = 0.0;
  auto gate = release;
  host.search->on_images = [gate](const std::string&, int) {
    gate->wait_for(seconds(10));
    return std::vector<SearchImage>{image_row(1)};
  };
  SearchContext context = run({"tea"});
  EXPECT_TRUE(context.images.empty());
  EXPECT_EQ(searches[0]["image_search_timed_out"], true);
  EXPECT_EQ(searches[0]["image_search_critical_path_budget_ms"].dump(), "0.0");
}

TEST_F(SearchContextTest, FailingImageSearchGivesNoImagesWithoutTimingOut) {
  // The error stays on the image side: the web results are returned as usual, and the entry
  // reports no timeout because the image search did end.
  host.search->on_images = [](const std::string&, int) -> std::vector<SearchImage> {
    throw RuntimeError("DuckDuckGo returned a temporary challenge page");
  };
  SearchContext context = run({"tea"});
  EXPECT_TRUE(context.images.empty());
  EXPECT_EQ(searches[0]["image_search_timed_out"], false);
}

TEST_F(SearchContextTest, NoThreadForTheImagesStillSearches) {
  // The same error that std::thread throws when the system has no thread to give. It must not end
  // the turn, so the web search goes on without images.
  options.image_starter = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  SearchContext context = run({"tea"});
  EXPECT_EQ(context.next_index, 4);
  EXPECT_EQ(searches[0]["image_search_timed_out"], false);
}

TEST(SearchContextAbandoned, ImageThreadOutlivesTheCallAndItsHost) {
  // The thread is never released: it must own everything it touches when the test (and the
  // process) ends around it.
  auto never = std::make_shared<Event>();
  // Not the fixture's options: its destructor would release the thread, and this test needs one
  // that keeps waiting.
  SearchContextOptions options;
  options.image_budget_seconds = 0.0;
  {
    // The host lives in this inner scope, so it is gone while the image thread still waits.
    FakeHost host;
    host.search->on_images = [never](const std::string&, int) {
      never->wait();
      return std::vector<SearchImage>{image_row(1)};
    };
    SearchContext context = search_context(host, {"tea"}, 1, nullptr, options);
    EXPECT_TRUE(context.images.empty());
  }
}

}  // namespace
}  // namespace kestrane::testing
