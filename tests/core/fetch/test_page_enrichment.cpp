#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/page_enrichment.h"
#include "backend/core/web_search.h"
#include "tests/core/fetch/fetch_fixture.h"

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
  ScriptedReads reads;
  reads.answer = [](const std::string& url, int) {
    int n = url.back() - '0';
    std::this_thread::sleep_for(std::chrono::milliseconds(40 * (4 - n)));  // reverse order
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
  auto started = std::chrono::steady_clock::now();
  std::vector<SearchResult> out =
      enrich_results_with_page_content(reads.fetcher(), "", results, PAGE_READ_LIMIT, 2, 0.15);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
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
}

TEST(PageEnrichment, OtherErrorsSurfaceAfterEveryReadEnded) {
  std::atomic<int> finished{0};
  PageExcerptFetcher fetch = [&](const std::string& url, const std::string&, const std::string&) {
    if (url.back() == '0') throw std::logic_error("bug");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  FetchTimeouts timeouts = testing::short_timeouts();
  timeouts.page_step_seconds = 1.0;  // room for slow (sanitizer) builds
  timeouts.page_deadline_seconds = 5.0;
  auto env = testing::make_test_environment(timeouts);
  TestHttpServer server("127.0.0.1", [](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/silent") {
      connection.hold(std::chrono::seconds(10));
      return;
    }
    if (request.target != "/fast") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection.write(testing::http_response(200, "OK", {{"Content-Type", "text/plain"}},
                                            "page " + request.target));
  });
  WebSearch client("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, env);
  std::string base = server.base_url("public.test");
  std::vector<SearchResult> results;
  for (int i = 0; i < 8; ++i) results.push_back({"t", base + "/p" + std::to_string(i), "", ""});
  results[1].url = base + "/silent";
  std::vector<SearchResult> out = client.enrich_results_with_page_content("", results, 8, 2);
  EXPECT_LE(server.max_concurrent(), 4);
  EXPECT_EQ(out[0].content, "page /p0");
  EXPECT_EQ(out[1].content, "");
  EXPECT_EQ(out[7].content, "page /p7");
  int silent_requests = 0;
  for (const TestRequest& request : server.requests())
    silent_requests += request.target == "/silent";
  EXPECT_EQ(silent_requests, 2);  // one time-out per try

  size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) client.fetch_page_excerpt(base + "/fast", "", "");
  // The in-process server may still be closing its side of the last connection.
  for (int i = 0; i < 100 && open_descriptors() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(open_descriptors(), before);
}

}  // namespace
}  // namespace kestrane
