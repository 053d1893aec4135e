#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/core/page_enrichment.h"
#include "backend/core/web_search.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/support/fetch/scripted_resolver.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

std::vector<SearchResult> numbered(int count, const std::string& prefix = "https://e.com/") {
  std::vector<SearchResult> results;
  for (int i = 0; i < count; ++i) {
    results.push_back(SearchResult{"t" + std::to_string(i), prefix + std::to_string(i), "", ""});
  }
  return results;
}

// Records calls and answers from a per-URL script.
struct ScriptedReads {
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::function<std::string(const std::string&, int)> answer;
  PageExcerptFetcher fetcher() {
    return [this](const std::string& url, const std::string&, const std::string&) {
      int call;
      {
        std::lock_guard<std::mutex> lock(mutex);
        call = calls[url]++;
      }
      return answer(url, call);
    };
  }
};

TEST(PageEnrichment, NothingFetchableMakesNoReads) {
  ScriptedReads reads;
  reads.answer = [](const std::string&, int) { return std::string("x"); };
  EXPECT_TRUE(enrich_results_with_page_content(reads.fetcher(), "q", {}).empty());
  std::vector<SearchResult> media = {{"a", "https://e.com/a.png", "", "kept"}};
  EXPECT_EQ(enrich_results_with_page_content(reads.fetcher(), "q", media), media);
  EXPECT_TRUE(reads.calls.empty());
}

TEST(PageEnrichment, FillsByPositionWhateverTheCompletionOrder) {
  // Read n ends only after read n + 1 has ended: the four finish last to first.
  Event ended[4];
  std::mutex mutex;
  std::vector<int> order;
  ScriptedReads reads;
  reads.answer = [&](const std::string& url, int) {
    int n = url.back() - '0';
    if (n < 0 || n > 3) return std::string("not a candidate");
    if (n < 3) {
      EXPECT_TRUE(ended[n + 1].wait_for(std::chrono::seconds(10))) << n;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(n);
    }
    ended[n].set();
    return "excerpt " + std::to_string(n);
  };
  std::vector<SearchResult> results = numbered(10);
  std::vector<SearchResult> out = enrich_results_with_page_content(reads.fetcher(), "", results);
  ASSERT_EQ(out.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(out[i].url, results[i].url);
    EXPECT_EQ(out[i].content, i < 4 ? "excerpt " + std::to_string(i) : "") << i;
  }
  EXPECT_EQ(reads.calls.size(), 4u);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 0}));
}

TEST(PageEnrichment, NeverMoreThanFourReadsAtOnce) {
  // Every read waits until four are running (or every candidate has started), so a pool
  // wider than four would show at once.
  const size_t candidates = 10;
  std::mutex mutex;
  std::condition_variable changed;
  size_t started = 0, running = 0, most = 0;
  PageExcerptFetcher fetch = [&](const std::string&, const std::string&, const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    most = std::max(most, ++running);
    changed.notify_all();
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return running >= PAGE_READ_WORKERS || started == candidates;
    }));
    --running;
    return std::string("x");
  };
  std::vector<SearchResult> out = enrich_results_with_page_content(
      fetch, "", numbered(static_cast<int>(candidates)), static_cast<int>(candidates));
  EXPECT_EQ(started, candidates);
  EXPECT_EQ(most, PAGE_READ_WORKERS);
  EXPECT_EQ(out[9].content, "x");
}

TEST(PageEnrichment, AttemptsAndSwallowedErrors) {
  ScriptedReads reads;
  reads.answer = [](const std::string& url, int call) -> std::string {
    if (url.back() == '0') throw TimeoutError("timed out");
    if (url.back() == '1')
      throw PageFetchTargetRejected("page URL resolved to a non-public address");
    if (url.back() == '2') return "";  // finished read, not retried
    if (call == 0) throw URLError("connection reset");
    return "second try";
  };
  std::vector<SearchResult> results = numbered(4);
  results[0].content = "old";
  results[2].content = "old";
  ScopedClockOverride clock(std::chrono::system_clock::now());
  std::vector<SearchResult> out =
      enrich_results_with_page_content(reads.fetcher(), "", results, PAGE_READ_LIMIT, 2, 0.15);
  // One pause before each second try: the time-out, the refused target, the reset.
  EXPECT_EQ(clock.pauses_ms(), std::vector<double>(3, 150.0));
  EXPECT_EQ(out[0].content, "old");
  EXPECT_EQ(out[1].content, "");
  EXPECT_EQ(out[2].content, "old");
  EXPECT_EQ(out[3].content, "second try");
  EXPECT_EQ(reads.calls["https://e.com/0"], 2);
  EXPECT_EQ(reads.calls["https://e.com/2"], 1);

  ScriptedReads once;
  once.answer = [](const std::string&, int) -> std::string {
    throw HTTPError(500, "Server Error");
  };
  enrich_results_with_page_content(once.fetcher(), "", numbered(2), PAGE_READ_LIMIT, 0);
  EXPECT_EQ(once.calls["https://e.com/0"], 1);
  EXPECT_EQ(clock.pauses_ms().size(), 3u);

  // A read held to its whole deadline (by a silent name server, say) would be held as long
  // again: it is not tried a second time.
  ScriptedReads late;
  late.answer = [](const std::string&, int) -> std::string {
    throw DeadlineExceeded("page read exceeded its 2-second deadline");
  };
  std::vector<SearchResult> kept =
      enrich_results_with_page_content(late.fetcher(), "", numbered(2), PAGE_READ_LIMIT, 2, 0.15);
  EXPECT_EQ(late.calls["https://e.com/0"], 1);
  EXPECT_EQ(late.calls["https://e.com/1"], 1);
  EXPECT_EQ(kept[0].content, "");
  EXPECT_EQ(clock.pauses_ms().size(), 3u);
}

// Once a host's lookup has failed for good, another try or another result on that host would
// wait on the same name server again or hear the same answer: none is read. A failure that
// says nothing about the host keeps its second try and the host's other reads.
TEST(PageEnrichment, AHostWhoseLookupFailedForGoodIsAskedOnce) {
  const std::string deadline = "page read exceeded its 2-second deadline";
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::vector<int> reads;  // of silent.example/0 to /5
    size_t pauses;
  };
  const std::vector<Case> cases = {
      {"resolver gave up",
       [] {
         throw GaiError(EAI_AGAIN, "Temporary failure in name resolution", RESOLVER_GAVE_UP_MS);
       },
       {1, 1, 1, 1, 0, 0},
       0},
      {"a quick temporary failure",
       [] { throw GaiError(EAI_AGAIN, "Temporary failure in name resolution", 5); },
       {2, 2, 2, 2, 2, 2},
       6},
      {"no such host",
       [] { throw GaiError(EAI_NONAME, "Name or service not known"); },
       {1, 1, 1, 1, 0, 0},
       0},
      {"deadline in the lookup",
       [&] { throw LookupDeadlineExceeded("silent.example", deadline, 2000, 2000); },
       {1, 1, 1, 1, 0, 0},
       0},
      {"deadline in a redirect's lookup",
       [&] { throw LookupDeadlineExceeded("cdn.example", deadline, 2000, 2000); },
       {1, 1, 1, 1, 1, 1},
       0},
      // The read is over, but its host is not known to be silent.
      {"deadline in the lookup after a held reply",
       [&] { throw LookupDeadlineExceeded("silent.example", deadline, 100, 2000); },
       {1, 1, 1, 1, 1, 1},
       0},
      {"resolver gave up on a redirect's destination",
       [] {
         throw RedirectLookupFailed(
             "blocked unsafe page-fetch redirect: gave up", "https://cdn.example/page",
             GaiError(EAI_AGAIN, "Temporary failure in name resolution", RESOLVER_GAVE_UP_MS));
       },
       {1, 1, 1, 1, 1, 1},
       0},
      {"busy lookup threads", [] { throw NameLookupsBusy(); }, {2, 2, 2, 2, 2, 2}, 6},
      {"busy lookup threads for a redirect's destination",
       [] {
         throw RedirectLookupFailed("blocked unsafe page-fetch redirect: busy",
                                    "https://cdn.example/page", NameLookupsBusy());
       },
       {2, 2, 2, 2, 2, 2},
       6},
      {"connection reset", [] { throw URLError("connection reset"); }, {2, 2, 2, 2, 2, 2}, 6},
  };
  for (const Case& c : cases) {
    // The first four reads (one per worker) fail together, before any later one starts.
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    ScriptedReads reads;
    reads.answer = [&](const std::string& url, int) -> std::string {
      if (url.find("other.org") != std::string::npos) return "other page";
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      EXPECT_TRUE(changed.wait_for(lock, testing::PATIENCE, [&] { return started >= 4; }));
      lock.unlock();
      c.fail();
      return "";
    };
    std::vector<SearchResult> results = numbered(6, "https://silent.example/");
    for (const SearchResult& other : numbered(2, "https://other.org/")) results.push_back(other);
    ScopedClockOverride clock(std::chrono::system_clock::now());
    std::vector<SearchResult> out =
        enrich_results_with_page_content(reads.fetcher(), "", results, 8, 2, 0.15);
    std::vector<int> silent_reads;
    for (int n = 0; n < 6; ++n) {
      silent_reads.push_back(reads.calls["https://silent.example/" + std::to_string(n)]);
    }
    EXPECT_EQ(silent_reads, c.reads) << c.name;
    EXPECT_EQ(clock.pauses_ms().size(), c.pauses) << c.name;
    EXPECT_EQ(out[6].content, "other page") << c.name;
    EXPECT_EQ(out[7].content, "other page") << c.name;
  }
}

// Through the real guard: a host is left alone for the rest of the reads only on its own
// lookup's word. A name server's quick temporary failure (SERVFAIL) keeps the second try,
// which finds the page; a resolver that waited out its time-outs, or said there is no such
// host, is not asked again.
TEST(PageEnrichment, ALookupFailureCountsForGoodOnlyOnTheHostsOwnWord) {
  using testing::answered;
  using testing::failed;
  struct Case {
    const char* name;
    testing::LookupStep first;
    int lookups;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a quick SERVFAIL, then an answer", failed(EAI_AGAIN, 5), 2, true},
      {"a temporary failure just short of a give-up", failed(EAI_AGAIN, RESOLVER_GAVE_UP_MS - 1), 2,
       true},
      {"a give-up after the resolver's time-outs", failed(EAI_AGAIN, RESOLVER_GAVE_UP_MS), 1,
       false},
      {"no such host, said at once", failed(EAI_NONAME, 5), 1, false},
  };
  TestHttpServer server("127.0.0.1", [](const TestRequest&, TestConnection& connection) {
    connection.write(testing::http_response(
        200, "OK", {{"Content-Type", "text/html"}},
        "<html><body><p>The ferry timetable lists sailings every hour.</p></body></html>"));
  });
  for (const Case& c : cases) {
    ScopedClockOverride clock(std::chrono::system_clock::now());
    auto env = std::make_shared<testing::ScriptedResolver>(testing::make_test_environment(), clock);
    env->script("flaky.test", {c.first, answered({"127.0.0.1"})});
    WebSearch client("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, env);
    const std::vector<SearchResult> results = {
        {"Ferry timetable", server.base_url("flaky.test") + "/timetable", "", ""}};
    std::vector<SearchResult> out =
        client.enrich_results_with_page_content("ferry timetable", results, PAGE_READ_LIMIT, 2);
    EXPECT_EQ(env->lookups("flaky.test"), c.lookups) << c.name;
    EXPECT_EQ(out[0].content.find("sailings every hour") != std::string::npos, c.read)
        << c.name << ": " << out[0].content;
  }
}

// Through the real guard, which alone keeps the reads' record: once the resolver has said a
// host does not exist, a read that starts later, of that host or of a page redirecting into
// it, asks no more. A fifth read starts only once one of the four workers' reads has ended.
TEST(PageEnrichment, LaterReadsThroughTheGuardDoNotAskForAHostThatIsGone) {
  using testing::failed;
  struct Case {
    const char* name;
    const char* fifth;  // host and path of the fifth result
  };
  const std::vector<Case> cases = {
      {"a later result on the host", "gone.test/page"},
      {"a later result redirecting into the host", "hop.test/moved"},
  };
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/moved") {
      connection.write(testing::http_response(
          302, "Found", {{"Location", server.base_url("gone.test") + "/page"}}, ""));
    } else {
      connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/html"}},
                                              "<html><body><p>Ferry sailings.</p></body></html>"));
    }
  });
  for (const Case& c : cases) {
    ScopedClockOverride clock(std::chrono::system_clock::now());
    auto names = testing::make_test_environment();
    names->map_name("hop.test", {"127.0.0.1"});
    auto env = std::make_shared<testing::ScriptedResolver>(names, clock);
    env->script("gone.test", {failed(EAI_NONAME, 5)});
    WebSearch client("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, env);
    std::vector<SearchResult> results;
    for (int n = 0; n < 4; ++n) {
      results.push_back({"Ferry " + std::to_string(n),
                         server.base_url("gone.test") + "/" + std::to_string(n), "", ""});
    }
    const std::string fifth = c.fifth;
    const size_t slash = fifth.find('/');
    results.push_back(
        {"Ferry", server.base_url(fifth.substr(0, slash)) + fifth.substr(slash), "", ""});
    std::vector<SearchResult> out = client.enrich_results_with_page_content("ferry", results, 5);
    EXPECT_LT(env->lookups("gone.test"), 5) << c.name;
    for (const SearchResult& result : out) EXPECT_EQ(result.content, "") << c.name;
  }
}

// The record keeps the error it is given, in a handler or not, and only on the host's own
// word: the nearest cases either side of each rule.
TEST(FailedLookupsRecord, KeepsAHostOnlyOnItsOwnLookupsWord) {
  const std::string url = "https://quiet.example/page";
  const std::string deadline = "page read exceeded its 2-second deadline";
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no such host", std::make_exception_ptr(GaiError(EAI_NONAME, "Name or service not known")),
       true},
      {"no address", std::make_exception_ptr(GaiError(EAI_NODATA, "No address associated")), true},
      {"a refusal for good", std::make_exception_ptr(GaiError(EAI_FAIL, "Non-recoverable")), true},
      {"a give-up after a second",
       std::make_exception_ptr(GaiError(EAI_AGAIN, "Temporary failure", RESOLVER_GAVE_UP_MS)),
       true},
      {"a temporary failure just sooner",
       std::make_exception_ptr(GaiError(EAI_AGAIN, "Temporary failure", RESOLVER_GAVE_UP_MS - 1)),
       false},
      {"a busy lookup pool", std::make_exception_ptr(NameLookupsBusy()), false},
      {"a lookup silent for most of the read",
       std::make_exception_ptr(LookupDeadlineExceeded("quiet.example", deadline, 1001, 2000)),
       true},
      {"a lookup silent for half of the read",
       std::make_exception_ptr(LookupDeadlineExceeded("quiet.example", deadline, 1000, 2000)),
       false},
      {"a read's own deadline", std::make_exception_ptr(DeadlineExceeded(deadline)), false},
  };
  for (const Case& c : cases) {
    FailedLookups record;
    EXPECT_EQ(record.note(url, c.error), c.kept) << c.name;
    bool raised = false;
    try {
      record.raise_if_failed("https://QUIET.example/other");
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.kept) << c.name;
  }
}

TEST(PageEnrichment, OtherErrorsSurfaceAfterEveryReadEnded) {
  // The other reads go on only once the bug has been raised.
  Event raised;
  std::atomic<int> finished{0};
  PageExcerptFetcher fetch = [&](const std::string& url, const std::string&, const std::string&) {
    if (url.back() == '0') {
      raised.set();
      throw std::logic_error("bug");
    }
    EXPECT_TRUE(raised.wait_for(std::chrono::seconds(10)));
    ++finished;
    return std::string("x");
  };
  EXPECT_THROW(enrich_results_with_page_content(fetch, "", numbered(4)), std::logic_error);
  EXPECT_EQ(finished.load(), 3);
}

TEST(PageEnrichment, DuplicateUrlsAreReadTwice) {
  ScriptedReads reads;
  reads.answer = [](const std::string&, int) { return std::string("x"); };
  std::vector<SearchResult> results = {{"a", "https://e.com/same", "", ""},
                                       {"b", "https://e.com/same", "", ""}};
  enrich_results_with_page_content(reads.fetcher(), "", results);
  EXPECT_EQ(reads.calls["https://e.com/same"], 2);
}

size_t open_descriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(PageEnrichmentLive, BoundedConnectionsSilentServerAndNoLeaks) {
  // Each read beside the silent one waits for the others to arrive within its step: room for
  // a busy machine and a sanitizer build. The silent page costs two steps.
  FetchTimeouts timeouts = testing::short_timeouts();
  timeouts.page_step_seconds = 3.0;
  timeouts.page_deadline_seconds = 10.0;
  auto env = testing::make_test_environment(timeouts);
  // A page is answered only once four requests have arrived, so the reads overlap; the
  // pages still waiting for their answer are counted (a read's next request can never
  // arrive before its answer was written, so the count is exact).
  std::mutex mutex;
  std::condition_variable arrived;
  int arrivals = 0, waiting = 0, most_waiting = 0;
  TestHttpServer server("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    if (request.target != "/fast") {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrivals;
      arrived.notify_all();
      if (request.target != "/silent") {
        most_waiting = std::max(most_waiting, ++waiting);
        EXPECT_TRUE(
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals >= 4; }));
        --waiting;
      }
    }
    if (request.target == "/silent") {
      connection.hold(std::chrono::seconds(10));
      return;
    }
    connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/plain"}},
                                            "page " + request.target));
  });
  WebSearch client("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, env);
  std::string base = server.base_url("public.test");
  std::vector<SearchResult> results;
  for (int i = 0; i < 8; ++i) results.push_back({"t", base + "/p" + std::to_string(i), "", ""});
  results[1].url = base + "/silent";
  std::vector<SearchResult> out = client.enrich_results_with_page_content("", results, 8, 2);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(most_waiting, 3);  // three pages beside the silent one at least
    EXPECT_LE(most_waiting, 4);
  }
  EXPECT_EQ(out[0].content, "page /p0");
  EXPECT_EQ(out[1].content, "");
  EXPECT_EQ(out[7].content, "page /p7");
  int silent_requests = 0;
  for (const TestRequest& request : server.requests())
    silent_requests += request.target == "/silent";
  EXPECT_EQ(silent_requests, 2);  // one time-out per try

  // The in-process server closes its side of each connection on its own thread.
  ASSERT_TRUE(server.wait_until_idle(std::chrono::seconds(30)));
  size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) client.fetch_page_excerpt(base + "/fast", "", "");
  ASSERT_TRUE(server.wait_until_idle(std::chrono::seconds(30)));
  EXPECT_LE(open_descriptors(), before);
}

}  // namespace
}  // namespace kestrane
