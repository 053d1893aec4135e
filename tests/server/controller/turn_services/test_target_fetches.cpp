// Reading the turn's most promising result pages in full: which pages, how many at once,
// what each read records, and what reaches the trace.
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/clip.h"
#include "backend/core/failed_lookups.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/web_search.h"
#include "backend/server/target_fetches.h"
#include "backend/webanswer/fetch_candidates.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/trace_queries.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/fetch/scripted_resolver.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Target terms card, larkfield, library: every page below is a primary source on them.
constexpr const char* FEES = "Larkfield Library card fees";

// The suffix changes the address without changing the number: page 2 with ".zip" ends in
// fees/2.zip, which the tests use as a page that may not be read.
std::string page_url(int n, const std::string& suffix = "") {
  return "https://larkfield.gov/fees/" + std::to_string(n) + suffix;
}

// The titles differ in their number alone and the excerpt starts empty, so a filled excerpt in the
// trace must come from a page read.
SearchResult fees_page(int n, const std::string& suffix = "") {
  return SearchResult{"Card fees at Larkfield " + std::to_string(n), page_url(n, suffix),
                      "Library card fees.", ""};
}

// Holds a fake host and a trace that stand for one turn. A test adds one search to the trace,
// scripts the pages on the fake search, calls repair_target_content_fetches, and then compares the
// returned records, the calls that were made and the changed trace.
class TargetFetchesTest : public ::testing::Test {
 protected:
  // One search whose results are numbered from 1.
  void add_search(const std::vector<SearchResult>& results) {
    Json traced = Json::array();
    for (size_t i = 0; i < results.size(); ++i) {
      traced.push_back(trace_search_result(results[i], static_cast<long long>(i + 1)));
    }
    trace["searches"].push_back(Json{{"query", "larkfield fees"}, {"results", traced}});
  }
  // The first pages are the unreadable ones: pages(8, 3) gives 1 to 3 as archives and 4 to 8 as
  // readable pages.
  std::vector<SearchResult> pages(int count, int unreadable = 0) {
    std::vector<SearchResult> out;
    for (int n = 1; n <= count; ++n) out.push_back(fees_page(n, n <= unreadable ? ".zip" : ""));
    return out;
  }
  FakeSearch& search() { return *host.search; }
  // A set, because the reads run side by side and the order of their calls can change from run to
  // run.
  std::set<std::string> read_urls() {
    std::set<std::string> urls;
    for (const auto& call : search().page_calls()) urls.insert(call.url);
    return urls;
  }
  std::vector<long long> sources(const Json& records) {
    std::vector<long long> out;
    for (const Json& record : records) out.push_back(record["source_number"].get<long long>());
    return out;
  }
  // Works because add_search numbers from 1 in list order, so source 1 sits at index 0. It looks
  // in the first search alone.
  const Json& result(int source) { return trace["searches"][0]["results"][source - 1]; }

  FakeHost host;
  Json trace = new_search_trace(1, FEES, Json::object());
};

TEST_F(TargetFetchesTest, NoReadablePageReadsNothing) {
  // No results at all, then three results whose addresses may not be read.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      add_search(pages(3, 3));
      // Makes sure that the three pages are candidates, so that nothing is read because of their
      // addresses and not for want of candidates.
      ASSERT_EQ(target_content_fetch_candidates(FEES, trace, 8).size(), 3u);
    }
    // The whole trace is compared, so even an added empty field would show.
    const std::string before = trace.dump();
    EXPECT_EQ(repair_target_content_fetches(host, FEES, trace), Json::array());
    EXPECT_EQ(trace.dump(), before);
  }
  EXPECT_TRUE(search().page_calls().empty());
}

TEST_F(TargetFetchesTest, UnreadableCandidatesGiveTheirPlacesToTheNextFour) {
  // Of eight candidates three drop out, which leaves 4 to 8. Four are taken, so page 8 stays
  // unread.
  add_search(pages(8, 3));
  ASSERT_EQ(target_content_fetch_candidates(FEES, trace, 8).size(), 8u);
  // Each read holds until four are in flight, so a reader that took the pages one by one could not
  // reach the maximum checked below. The time limit keeps such a reader from hanging the test.
  search().on_page_read = [&](const std::string&) {
    search().wait_for_pages_in_flight(4, seconds(10));
  };
  Json records = repair_target_content_fetches(host, FEES, trace);
  EXPECT_EQ(read_urls(),
            (std::set<std::string>{page_url(4), page_url(5), page_url(6), page_url(7)}));
  EXPECT_EQ(search().max_pages_in_flight(), 4);
  EXPECT_EQ(sources(records), (std::vector<long long>{4, 5, 6, 7}));
  // The call returns the same records that it stores in the trace.
  EXPECT_EQ(trace["target_content_fetches"], records);
}

TEST_F(TargetFetchesTest, TwoCandidatesAreReadAtOnce) {
  // Fewer candidates than places: the reads must still overlap and must not wait for a full set of
  // four.
  add_search(pages(2));
  search().on_page_read = [&](const std::string&) {
    search().wait_for_pages_in_flight(2, seconds(10));
  };
  Json records = repair_target_content_fetches(host, FEES, trace);
  EXPECT_EQ(search().max_pages_in_flight(), 2);
  EXPECT_EQ(records.size(), 2u);
}

TEST_F(TargetFetchesTest, ExcerptReplacesTheTraceResult) {
  add_search(pages(2));
  // Longer than both limits, so the three uses can be told apart: the count is the full 3500, the
  // preview is clipped at 500 and the excerpt in the trace at 3000.
  const std::string long_page(3500, 'p');
  search().pages[page_url(1)].text = long_page;
  search().pages[page_url(2)].text = "";
  Json records = repair_target_content_fetches(host, FEES, trace);
  ASSERT_EQ(records.size(), 2u);

  const Json& read = records[0];
  EXPECT_EQ(keys_of(read),
            (std::vector<std::string>{"source_number", "title", "url", "query", "authority_score",
                                      "matched_terms", "started_at", "page_excerpt_chars",
                                      "page_excerpt_preview", "finished_at", "elapsed_ms",
                                      "updated_trace_result"}));
  EXPECT_EQ(read["page_excerpt_chars"], 3500);
  EXPECT_EQ(read["page_excerpt_preview"], clip_trace_text(long_page, 500));
  EXPECT_EQ(read["updated_trace_result"], true);
  EXPECT_EQ(read["matched_terms"], Json::array({"card", "larkfield", "library"}));
  EXPECT_EQ(result(1)["page_excerpt"], clip_trace_text(long_page, 3000));

  // An empty page: counted, no preview, the result left as it was.
  const Json& empty = records[1];
  // Nothing to show is not an error: the record has a count of zero, and the missing update flag
  // says that the result was not touched.
  EXPECT_EQ(empty["page_excerpt_chars"], 0);
  EXPECT_FALSE(empty.contains("page_excerpt_preview"));
  EXPECT_FALSE(empty.contains("updated_trace_result"));
  EXPECT_EQ(result(2)["page_excerpt"], "");

  // The reader is given the target text as its query, not the query of the search that found the
  // page.
  for (const auto& call : search().page_calls()) {
    EXPECT_EQ(call.query, trace_target_text(FEES, trace));
    EXPECT_EQ(call.title.rfind("Card fees at Larkfield", 0), 0u);
  }
}

TEST_F(TargetFetchesTest, EveryRecordCarriesTheClippedTargetText) {
  // 28 characters and then 600 more, 628 in all, so clipping at 500 makes the record differ from
  // the text that the reader gets.
  const std::string target = "larkfield library card fees " + std::string(600, 'x');
  // The trace's own target text wins over the user text passed to the call, which is still the
  // short one.
  trace["target_contract"] = Json{{"target_text", target},
                                  {"target_terms", Json::array({"card", "larkfield", "library"})}};
  add_search(pages(3));
  Json records = repair_target_content_fetches(host, FEES, trace);
  ASSERT_EQ(records.size(), 3u);
  for (const Json& record : records) EXPECT_EQ(record["query"], clip_trace_text(target, 500));
  // Clipping is for the trace alone; the page reader needs the whole text.
  for (const auto& call : search().page_calls()) EXPECT_EQ(call.query, target);
}

TEST_F(TargetFetchesTest, RejectedTargetIsRecordedAsAnError) {
  add_search(pages(1));
  // The scripted error is a function that throws, so the exception is raised inside the read with
  // its own type.
  search().pages[page_url(1)].error = [] {
    throw PageFetchTargetRejected("page fetch target is not public: 10.0.0.1");
  };
  Json records = repair_target_content_fetches(host, FEES, trace);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(keys_of(records[0]),
            (std::vector<std::string>{"source_number", "title", "url", "query", "authority_score",
                                      "matched_terms", "started_at", "error", "finished_at",
                                      "elapsed_ms"}));
  // The type name goes in front of the message, and the call returns as usual: one refused page
  // does not end the turn.
  EXPECT_EQ(records[0]["error"],
            "PageFetchTargetRejected: page fetch target is not public: 10.0.0.1");
  EXPECT_EQ(result(1)["page_excerpt"], "");
}

TEST_F(TargetFetchesTest, RecordsAreSortedWhateverOrderTheReadsEnd) {
  add_search(pages(4));
  // Each page waits for the next one to end: 4 ends first, 1 last.
  auto& scripted = search().pages;
  // Counts down because page n takes the ended event of page n + 1, which has to exist by then.
  // The four reads must also run at once: read one by one, page 1 would wait for a page that has
  // not started.
  for (int n = 4; n >= 1; --n) {
    scripted[page_url(n)].text = "page " + std::to_string(n);
    scripted[page_url(n)].ended = std::make_shared<Event>();
    if (n < 4) scripted[page_url(n)].gate = scripted[page_url(n + 1)].ended;
  }
  Json records = repair_target_content_fetches(host, FEES, trace);
  EXPECT_EQ(sources(records), (std::vector<long long>{1, 2, 3, 4}));
  EXPECT_EQ(sources(trace["target_content_fetches"]), (std::vector<long long>{1, 2, 3, 4}));
  // Each text must land on its own result although the reads ended in reverse.
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(result(n)["page_excerpt"], "page " + std::to_string(n));
}

TEST_F(TargetFetchesTest, ASecondCallAddsToTheEarlierRecords) {
  // The first call takes 1 to 4. The second passes over those, reads 5 and 6, returns these two
  // alone and appends them to the list in the trace.
  add_search(pages(6));
  repair_target_content_fetches(host, FEES, trace);
  Json second = repair_target_content_fetches(host, FEES, trace);
  EXPECT_EQ(sources(second), (std::vector<long long>{5, 6}));
  EXPECT_EQ(sources(trace["target_content_fetches"]), (std::vector<long long>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TargetFetchesTest, UnexpectedErrorIsRaisedOnceEveryReadHasEnded) {
  add_search(pages(3));
  auto& scripted = search().pages;
  scripted[page_url(1)].text = "first page";
  // An error of a kind that page reads are not expected to raise, so it is passed on to the caller
  // and not written into a record.
  scripted[page_url(2)].error = [] { throw std::logic_error("broken reader"); };
  // Slow on purpose: a call that did not wait for it would leave it in flight.
  scripted[page_url(3)].text = "third page";
  scripted[page_url(3)].delay = milliseconds(100);
  EXPECT_THROW(repair_target_content_fetches(host, FEES, trace), std::logic_error);
  // The other reads have ended before the error leaves. A read still running could use the search
  // and the host after the caller had let them go.
  EXPECT_EQ(search().pages_in_flight(), 0);
  EXPECT_EQ(search().page_calls().size(), 3u);
  // The records come into the trace as one step after the reads, so the pages that were read leave
  // none when the call throws.
  EXPECT_EQ(trace["target_content_fetches"], Json::array());
}

// A host whose lookup failed for good in one round of reads is not asked again in a later
// round of the same turn: its page there is recorded with the same error, unread. Failures
// that say nothing about the host leave its later pages to be read.
TEST_F(TargetFetchesTest, AHostWhoseLookupFailedForGoodIsNotAskedAgainInTheTurn) {
  const std::string deadline = "page read exceeded its 15-second deadline";
  // The error that the first page's read raises, and whether the same host may then be read in the
  // next round.
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool read_again;
  };
  // The same error can fall on either side. A temporary failure counts against the host when the
  // resolver took long enough to give up, but not after 5 ms. A deadline counts when the host's
  // own lookup used it up, 15000 of 15000 ms, but not when the lookup had just 1000 ms of it or
  // was for another name met in a redirect. Busy lookup threads and a reset connection say nothing
  // about the name.
  const std::vector<Case> cases = {
      {"resolver gave up",
       [] {
         throw GaiError(EAI_AGAIN, "Temporary failure in name resolution", RESOLVER_GAVE_UP_MS);
       },
       false},
      {"a quick temporary failure",
       [] { throw GaiError(EAI_AGAIN, "Temporary failure in name resolution", 5); }, true},
      {"no such host", [] { throw GaiError(EAI_NONAME, "Name or service not known"); }, false},
      {"deadline in the lookup",
       [&] { throw LookupDeadlineExceeded("larkfield.gov", deadline, 15000, 15000); }, false},
      {"deadline in a redirect's lookup",
       [&] { throw LookupDeadlineExceeded("cdn.larkfield.gov", deadline, 15000, 15000); }, true},
      {"deadline in the lookup after a held reply",
       [&] { throw LookupDeadlineExceeded("larkfield.gov", deadline, 1000, 15000); }, true},
      {"busy lookup threads", [] { throw NameLookupsBusy(); }, true},
      {"connection reset", [] { throw URLError("connection reset"); }, true},
  };
  // The first two pages share a host name. The third is on the www name, which is another host to
  // the resolver and must be read in each case.
  const std::string silent_first = "https://larkfield.gov/fees/1";
  const std::string silent_later = "https://larkfield.gov/fees/3";
  const std::string answering = "https://www.larkfield.gov/fees/4";
  for (const Case& c : cases) {
    FakeHost turn;
    Json turn_trace = new_search_trace(1, FEES, Json::object());
    // One record of failed lookups for both calls below, as in one turn. A new one for each case
    // keeps an earlier failure from spilling over.
    FailedLookups failed_lookups;
    // Takes the source numbers explicitly, so the second search can go on at 3 where add_search
    // would begin again at 1.
    auto searched = [&](std::vector<std::pair<long long, std::string>> numbered_urls) {
      Json results = Json::array();
      for (const auto& [number, url] : numbered_urls) {
        results.push_back(
            trace_search_result(SearchResult{"Card fees at Larkfield " + std::to_string(number),
                                             url, "Library card fees.", ""},
                                number));
      }
      turn_trace["searches"].push_back(Json{{"query", "larkfield fees"}, {"results", results}});
    };
    turn.search->pages[silent_first].error = c.fail;
    // Scripted to fail in the same way, so the later record has the same error whether the page
    // was read or skipped. The count of calls is what tells the two apart.
    turn.search->pages[silent_later].error = c.fail;
    turn.search->pages[answering].text = "Cards cost 5 dollars.";
    searched({{1, silent_first}});
    repair_target_content_fetches(turn, FEES, turn_trace, &failed_lookups);
    searched({{3, silent_later}, {4, answering}});
    Json later = repair_target_content_fetches(turn, FEES, turn_trace, &failed_lookups);

    // A multiset, so a page that was read twice would count as two.
    std::multiset<std::string> read;
    for (const auto& call : turn.search->page_calls()) read.insert(call.url);
    EXPECT_EQ(read.count(silent_later), c.read_again ? 1u : 0u) << c.name;
    EXPECT_EQ(read.count(answering), 1u) << c.name;
    // Taken after both calls, since the second one adds to the list and could move its elements.
    const Json& first = turn_trace["target_content_fetches"][0];
    ASSERT_EQ(later.size(), 2u) << c.name << ": " << later.dump();
    EXPECT_EQ(later[0]["url"], silent_later) << c.name;
    EXPECT_EQ(later[0]["error"], first["error"]) << c.name;
    // The scripted sentence has 21 characters, so this page was really read.
    EXPECT_EQ(later[1]["page_excerpt_chars"], 21) << c.name;
  }
}

// Rounds of page reads through the real guard, where the lookups of "v.test" follow a script
// and their time passes on a fake clock. The turn's record keeps a host only on its own
// lookup's word, and is asked at every hop: a lookup the deadline cut after a hostile reply
// held the read leaves V to be read later, a quick SERVFAIL leaves its host to the next
// round, and a redirect into a host that kept silent or was given up on asks no more, in any
// round and from any result.
TEST(TargetPagesRead, TheTurnsLookupsAreJudgedByWhatTheHostSaid) {
  const FetchTimeouts timeouts = short_timeouts();
  // With the 2-second deadline named in the message below, 0.95 x 2 x 1000 gives 1900 ms, which
  // leaves about 100 ms for whatever comes next.
  const double most_of_the_read = 0.95 * timeouts.page_deadline_seconds * 1000;
  const std::string deadline = "TimeoutError: page read exceeded its 2-second deadline";
  const std::string page = "<html><body><p>A Larkfield Library card costs 5 dollars a year.</p>";
  // The visible sentence has 48 characters; the tags are not counted.
  const std::string page_chars = "48 chars";
  // v_lookups is played in order, one step for each lookup of v.test. A case with a single lookup
  // leaves its second step unused, which proves that the later pages were settled from the record.
  struct Case {
    const char* name;
    std::vector<LookupStep> v_lookups;
    std::vector<std::vector<std::string>> rounds;  // host and path of each round's pages
    int asked;                                     // lookups of v.test
    std::string outcome;
  };
  // Built from the constant because its value differs between platforms.
  const std::string gave_up =
      std::string("[Errno ") + std::to_string(EAI_AGAIN) + "] Temporary failure in name resolution";
  // The first two cases differ in who spent the time. In the first the web server uses 1900 ms and
  // the lookup gets the small rest, so V is asked again and its page is read. In the second V
  // itself is silent for 1900 ms, so the later page gets the same error without a second lookup.
  // The next two reach V through redirects, where the record must hold too, and the last has a
  // failure too quick to count.
  const std::vector<Case> cases = {
      {"a held reply spent the read, then a redirect to V",
       {silent(), answered({"127.0.0.1"})},
       {{"hostile.test/held"}, {"v.test/page"}},
       2,
       "hostile.test/held: " + deadline + "; v.test/page: " + page_chars + "; "},
      {"V kept silent for most of the read",
       {silent(most_of_the_read), answered({"127.0.0.1"})},
       {{"hostile.test/moved"}, {"v.test/page"}},
       1,
       "hostile.test/moved: " + deadline + "; v.test/page: " + deadline + "; "},
      {"a redirect to a silent host, in two rounds and from two results",
       {silent(most_of_the_read), answered({"127.0.0.1"})},
       {{"hostile.test/moved"}, {"hostile.test/moved", "other.test/moved"}},
       1,
       "hostile.test/moved: " + deadline + "; hostile.test/moved: " + deadline +
           "; other.test/moved: " + deadline + "; "},
      {"a redirect to a host the resolver gave up on, in two rounds and from two results",
       {failed(EAI_AGAIN, 10 * RESOLVER_GAVE_UP_MS), answered({"127.0.0.1"})},
       {{"hostile.test/moved"}, {"hostile.test/moved", "other.test/moved"}},
       1,
       "hostile.test/moved: URLError: <urlopen error blocked unsafe page-fetch redirect: " +
           gave_up +
           ">; hostile.test/moved: URLError: <urlopen error blocked unsafe page-fetch "
           "redirect: " +
           gave_up +
           ">; other.test/moved: URLError: <urlopen error blocked unsafe page-fetch "
           "redirect: " +
           gave_up + ">; "},
      {"a quick SERVFAIL, then an answer",
       {failed(EAI_AGAIN, 5), answered({"127.0.0.1"})},
       {{"v.test/page"}, {"v.test/page"}},
       2,
       "v.test/page: gaierror: " + gave_up + "; v.test/page: " + page_chars + "; "},
  };
  for (const Case& c : cases) {
    ScopedClockOverride clock(std::chrono::system_clock::now());
    // The handler refers to the server it is being passed to, so it may use that name only once a
    // request comes in. That is why the redirect address is built inside it.
    TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
      const std::string to_v = server.base_url("v.test") + "/page";
      if (request.target == "/held") {
        // The reply is held until the read has little time left, as the guard's clock sees it.
        clock.advance_ms(most_of_the_read);
        connection.write(http_response(302, "Found", {{"Location", to_v}}, ""));
      } else if (request.target == "/moved") {
        connection.write(http_response(302, "Found", {{"Location", to_v}}, ""));
      } else {
        connection.write(http_response(200, "OK", {{"Content-Type", "text/html"}}, page));
      }
    });
    auto names = make_test_environment(timeouts);
    names->map_name("hostile.test", {"127.0.0.1"});
    names->map_name("other.test", {"127.0.0.1"});
    // Wraps the plain name table: v.test is answered from the script, whose silences move the fake
    // clock, and the two other names go to the local server.
    auto env = std::make_shared<ScriptedResolver>(names, clock);
    env->script("v.test", c.v_lookups);
    WebSearch client("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, env);
    // Lives outside the loop over the rounds, because a later round must know what an earlier one
    // learned.
    FailedLookups turn_lookups;
    std::string outcome;
    for (const std::vector<std::string>& round : c.rounds) {
      std::vector<Json> candidates;
      for (const std::string& where : round) {
        // Splits "v.test/page" into the host "v.test" and the path "/page", so that the server's
        // own base address can be put between them.
        const size_t slash = where.find('/');
        candidates.push_back(
            Json{{"source_number", static_cast<long long>(candidates.size() + 1)},
                 {"title", "Larkfield Library card fees"},
                 {"url", server.base_url(where.substr(0, slash)) + where.substr(slash)}});
      }
      // A new trace for each round, so turn_lookups is the one thing that can carry a failure from
      // round to round.
      Json trace = Json::object();
      for (const Json& record :
           read_target_pages(client, candidates, FEES, trace, {}, &turn_lookups)) {
        // Source numbers start at 1 in each round, so number - 1 leads back to the page's name in
        // the table. The joined text depends on the records coming back in number order.
        outcome +=
            round[record["source_number"].get<size_t>() - 1] + ": " +
            (record.contains("error")
                 ? record["error"].get<std::string>()
                 : std::to_string(record["page_excerpt_chars"].get<long long>()) + " chars") +
            "; ";
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // The outcome text alone could hide a needless lookup that failed in the same way, so the
    // lookups are counted as well.
    EXPECT_EQ(env->lookups("v.test"), c.asked) << c.name;
  }
}

TEST(TargetPagesRead, ResultMissingFromTheTraceKeepsItsRecord) {
  FakeSearch search;
  search.pages["https://larkfield.gov/x"].text = "page text";
  Json trace = Json::object();
  // A candidate with just three fields, whose number is in no search of the trace. The record must
  // then fill in a score of 0 and an empty list of terms by itself.
  Json candidate = Json{
      {"source_number", 42}, {"title", std::string(400, 't')}, {"url", "https://larkfield.gov/x"}};
  Json records = read_target_pages(search, {candidate}, "larkfield", trace);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["page_excerpt_chars"], 9);
  // The page was read and counted, but there was no result to put the excerpt into, so the flag
  // stays away.
  EXPECT_FALSE(records[0].contains("updated_trace_result"));
  EXPECT_EQ(records[0]["title"], clip_trace_text(std::string(400, 't'), 300));
  EXPECT_EQ(records[0]["authority_score"], 0);
  EXPECT_EQ(records[0]["matched_terms"], Json::array());
  // The list is made in a trace that was empty, while the missing searches list is not added.
  EXPECT_EQ(trace["target_content_fetches"], records);
  EXPECT_FALSE(trace.contains("searches"));
}

TEST(TargetFetchRecords, SortByNumberKeepsTheOrderOfEquals) {
  // Two pairs of equal numbers in mixed order: 3 must give b before e, and 7 must give a before c,
  // as they came in. A record without a number is sorted behind 7 and ahead of the 10000 that
  // follows it here.
  Json records = Json::array(
      {Json{{"source_number", 7}, {"id", "a"}}, Json{{"id", "unnumbered"}},
       Json{{"source_number", 3}, {"id", "b"}}, Json{{"source_number", 7}, {"id", "c"}},
       Json{{"source_number", 10000}, {"id", "d"}}, Json{{"source_number", 3}, {"id", "e"}}});
  sort_target_fetch_records(records);
  std::vector<std::string> order;
  for (const Json& record : records) order.push_back(record["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "e", "a", "c", "unnumbered", "d"}));
}

}  // namespace
}  // namespace kestrane::testing
