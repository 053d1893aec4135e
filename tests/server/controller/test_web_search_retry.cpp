// One provider search with one retry after a search failure, and the searching status.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "backend/common/clock.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/typed_errors.h"
#include "backend/server/web_search_retry.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane::testing {
namespace {

// A search that runs the scripted steps in order, one per call.
struct Steps {
  // Each step either returns rows or throws, standing for one provider call.
  std::vector<std::function<std::vector<SearchResult>()>> steps;
  // Index of the step for the next call. It sits in the shared struct, so copies of the callable
  // advance together.
  size_t next = 0;
};

std::function<std::vector<SearchResult>(const std::string&, int)> scripted(
    std::shared_ptr<Steps> steps) {
  // The index moves on before the step runs, so a step that throws is still used up and the retry
  // gets the following one. A call beyond the script makes at() throw instead of reading past the
  // end.
  return [steps](const std::string&, int) { return steps->steps.at(steps->next++)(); };
}

std::vector<SearchResult> fails_with_timeout() {
  throw TimeoutError("The read operation timed out");
}

TEST(WebSearchRetry, FirstAnswerIsReturnedAtOnceEvenWhenEmpty) {
  // Zero rows is a valid answer and not a failure, so both counts must end after one attempt
  // without a pause.
  for (int count : {5, 0}) {
    FakeSearch search;
    search.on_search = [count](const std::string&, int) { return result_rows(count); };
    Json trace = Json::object();
    int pauses = 0;
    auto results = web_search_with_retry(search, "tea", 5, trace, [&](double) { ++pauses; });
    EXPECT_EQ(results.size(), static_cast<size_t>(count));
    EXPECT_EQ(pauses, 0);
    ASSERT_EQ(trace["attempts"].size(), 1u);
    // The order of the keys is checked too: the result count is written between the start and
    // finish times, the place where a failed attempt has its error.
    EXPECT_EQ(keys_of(trace["attempts"][0]),
              (std::vector<std::string>{"attempt", "started_at", "result_count", "finished_at",
                                        "elapsed_ms"}));
    EXPECT_EQ(trace["attempts"][0]["result_count"], count);
    EXPECT_FALSE(trace.contains("retried_after_error"));
    ASSERT_EQ(search.search_calls().size(), 1u);
    EXPECT_EQ(search.search_calls()[0].limit, 5);
    EXPECT_FALSE(search.search_calls()[0].include_content);
  }
}

TEST(WebSearchRetry, SearchFailureIsRetriedOnceAfterThePause) {
  const auto start = std::chrono::system_clock::from_time_t(1767225600);
  // The clock stands still unless the test moves it, so timestamps can be compared exactly.
  ScopedClockOverride clock(start, 0.0);
  auto steps = std::make_shared<Steps>();
  steps->steps = {fails_with_timeout, [] { return result_rows(3); }};
  FakeSearch search;
  search.on_search = scripted(steps);
  Json trace = Json::object();
  std::vector<double> pauses;
  // The pause callback replaces real waiting and moves the clock by the requested time: 0.6
  // seconds becomes 600 ms. The first attempt therefore finishes at start, the second begins at
  // start plus 600 ms, and its elapsed time is 0.0.
  auto results = web_search_with_retry(search, "tea", 5, trace, [&](double seconds) {
    pauses.push_back(seconds);
    clock.advance_ms(seconds * 1000.0);
  });
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(pauses, std::vector<double>{0.6});
  ASSERT_EQ(trace["attempts"].size(), 2u);
  EXPECT_EQ(
      keys_of(trace["attempts"][0]),
      (std::vector<std::string>{"attempt", "started_at", "error", "finished_at", "elapsed_ms"}));
  EXPECT_EQ(trace["attempts"][0]["error"], "TimeoutError: The read operation timed out");
  EXPECT_EQ(trace["attempts"][1]["attempt"], 2);
  EXPECT_EQ(trace["attempts"][1]["result_count"], 3);
  // This flag marks a retry that succeeded; it is absent after a first-try answer and after two
  // failures.
  EXPECT_EQ(trace["retried_after_error"], true);
  EXPECT_EQ(trace["attempts"][0]["finished_at"], iso_timestamp_ms(start));
  EXPECT_EQ(trace["attempts"][1]["started_at"],
            iso_timestamp_ms(start + std::chrono::milliseconds(600)));
  EXPECT_EQ(trace["attempts"][1]["elapsed_ms"], 0.0);
}

TEST(WebSearchRetry, DefaultPauseSeparatesTheAttemptsOnTheClock) {
  const auto start = std::chrono::system_clock::from_time_t(1767225600);
  ScopedClockOverride clock(start, 0.0);
  auto steps = std::make_shared<Steps>();
  steps->steps = {[]() -> std::vector<SearchResult> { throw URLError("refused"); },
                  [] { return result_rows(1); }};
  FakeSearch search;
  search.on_search = scripted(steps);
  Json trace = Json::object();
  // No pause callback is passed, so the default pause is used. It goes through the overridden
  // clock, which notes 600.0 ms and moves forward by it.
  web_search_with_retry(search, "tea", 5, trace);
  EXPECT_EQ(clock.pauses_ms(), std::vector<double>{600.0});
  ASSERT_EQ(trace["attempts"].size(), 2u);
  EXPECT_EQ(trace["attempts"][1]["started_at"],
            iso_timestamp_ms(start + std::chrono::milliseconds(600)));
}

TEST(WebSearchRetry, TwoFailuresRaiseTheSecondWithNoPauseAfterIt) {
  // Where the two errors differ, it shows which one reaches the caller: the second. The first
  // survives only in its attempt record. Network, HTTP, runtime, JSON and OS errors all count as
  // search failures here.
  struct Case {
    std::function<std::vector<SearchResult>()> first, second;
    std::string second_text;
  } cases[] = {
      {[]() -> std::vector<SearchResult> { throw URLError("one"); },
       []() -> std::vector<SearchResult> { throw HTTPError(502, "Bad Gateway"); },
       "HTTPError: HTTP Error 502: Bad Gateway"},
      {[]() -> std::vector<SearchResult> { throw RuntimeError("SEARXNG_URL is not set"); },
       []() -> std::vector<SearchResult> { throw RuntimeError("SEARXNG_URL is not set"); },
       "RuntimeError: SEARXNG_URL is not set"},
      {[]() -> std::vector<SearchResult> { throw JSONDecodeError("Expecting value"); },
       []() -> std::vector<SearchResult> { throw OSError("[Errno 111] Connection refused"); },
       "OSError: [Errno 111] Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_text);
    auto steps = std::make_shared<Steps>();
    steps->steps = {c.first, c.second};
    FakeSearch search;
    search.on_search = scripted(steps);
    Json trace = Json::object();
    int pauses = 0;
    try {
      web_search_with_retry(search, "tea", 5, trace, [&](double) { ++pauses; });
      // This failure is not fatal, so the checks on pauses and attempts below still run and help
      // explain it.
      ADD_FAILURE() << "no error raised";
    } catch (const TypedError& error) {
      EXPECT_EQ(error_text(error), c.second_text);
    }
    // One pause, between the attempts; a pause after the second failure would make it two.
    EXPECT_EQ(pauses, 1);
    ASSERT_EQ(trace["attempts"].size(), 2u);
    EXPECT_TRUE(trace["attempts"][0].contains("error"));
    EXPECT_EQ(trace["attempts"][1]["error"], c.second_text);
    EXPECT_FALSE(trace.contains("retried_after_error"));
  }
}

TEST(WebSearchRetry, OtherErrorsAreRaisedAtOnceWithABareAttemptRecord) {
  // None of these counts as a search failure: a ValueError, a standard exception outside the typed
  // errors, and a thrown int. Their attempt is closed with its times but gets neither an error nor
  // a result count.
  struct Case {
    std::function<std::vector<SearchResult>()> raise;
  } cases[] = {
      {[]() -> std::vector<SearchResult> { throw ValueError("bad shape"); }},
      {[]() -> std::vector<SearchResult> { throw std::logic_error("bug"); }},
      {[]() -> std::vector<SearchResult> { throw 1; }},
  };
  for (const Case& c : cases) {
    auto steps = std::make_shared<Steps>();
    steps->steps = {c.raise};
    FakeSearch search;
    search.on_search = scripted(steps);
    Json trace = Json::object();
    int pauses = 0;
    // Any exception satisfies this check, even the one at() would throw if a retry went past the
    // single scripted step. The count of search calls below is what rules a retry out.
    EXPECT_ANY_THROW(web_search_with_retry(search, "tea", 5, trace, [&](double) { ++pauses; }));
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(search.search_calls().size(), 1u);
    ASSERT_EQ(trace["attempts"].size(), 1u);
    EXPECT_EQ(keys_of(trace["attempts"][0]),
              (std::vector<std::string>{"attempt", "started_at", "finished_at", "elapsed_ms"}));
  }
}

TEST(SearchStatus, SendsTheSearchingEventAndReportsAGoneClient) {
  FakeHost host;
  // The quotes in the query must reach the event unchanged, with no escaping added to the value.
  EXPECT_TRUE(stream_search_status(host, "tea \"prices\""));
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(keys_of(host.sent[0]), (std::vector<std::string>{"type", "status", "query"}));
  EXPECT_EQ(host.sent[0]["query"], "tea \"prices\"");
  // Every send is now refused, and the caller learns of it through the false return value, not an
  // exception.
  host.fail_send_when = [](const Json&) { return true; };
  EXPECT_FALSE(stream_search_status(host, "tea"));
}

}  // namespace
}  // namespace kestrane::testing
