// Name lookups the caller stops waiting for, with a name server that never answers: each
// check runs in a forked child inside user, network and mount namespaces of its own, where
// the resolver asks only a silent UDP socket on loopback.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/text.h"
#include "backend/core/fetch_environment.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/page_reads.h"
#include "backend/core/typed_errors.h"
#include "backend/core/web_search.h"
#include "tests/support/private_mounts.h"
#include "tests/support/silent_name_server.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::SilentNameServer;

// The resolver would give up after two seconds by itself: a stop that only took effect then
// is far past the bound below.
constexpr const char* RESOLVER_OPTIONS = "timeout:2 attempts:1";
constexpr auto STOP_BOUND = 500ms;
constexpr auto PATIENCE = 10s;

long thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(tasks, std::filesystem::directory_iterator());
}

using Lookup = std::function<void(const FetchEnvironment&, const StopRequested&)>;

// Runs `lookup` with a stop that turns true once the silent server has seen a query; then
// waits for the abandoned lookup to end by itself (the resolver's own time-out), which must
// leave no thread behind and touch nothing the caller freed (the sanitizer builds see that).
std::string stop_while_silent(const Lookup& lookup) {
  const auto answer = testing::runInPrivateMounts(
      [&]() -> std::string {
        if (std::string refused = testing::point_resolver_at_loopback(RESOLVER_OPTIONS);
            !refused.empty()) {
          return refused;
        }
        SilentNameServer server;
        const long threads_before = thread_count();
        {
          SystemFetchEnvironment env(verified_web_tls_context(DEFAULT_CA_BUNDLE));
          std::string outcome = "finished";
          try {
            lookup(env, [&] { return server.queries() > 0; });
          } catch (const TransferStopped&) {
            outcome = "stopped";
          } catch (const std::exception& error) {
            outcome = error_text(error);
          }
          const auto waited = std::chrono::steady_clock::now() - server.first_query();
          if (outcome != "stopped") return outcome;
          if (waited > STOP_BOUND) {
            return "stopped " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                   " ms after the query";
          }
        }
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (thread_count() > threads_before) {
          if (std::chrono::steady_clock::now() > deadline) return "the lookup thread never ended";
          std::this_thread::sleep_for(20ms);
        }
        return "stopped in time";
      },
      CLONE_NEWNET);
  if (answer.skipped) return "SKIP " + answer.text;
  return answer.text;
}

TEST(AbandonedLookups, EveryLookupStopsWhileTheNameServerIsSilent) {
  struct Case {
    const char* name;
    Lookup lookup;
  };
  const std::vector<Case> cases = {
      {"resolver", [](const FetchEnvironment& env,
                      const StopRequested& stop) { env.resolve("kestrels.example", 443, stop); }},
      {"page read",
       [](const FetchEnvironment& env, const StopRequested& stop) {
         fetch_page_excerpt(env, "https://kestrels.example/nest", "kestrels", "Kestrels", stop);
       }},
      {"provider search",
       [](const FetchEnvironment& env, const StopRequested& stop) {
         const auto shared = std::shared_ptr<const FetchEnvironment>(&env, [](auto*) {});
         WebSearch("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, shared)
             .search_with_stop("kestrels", 5, stop);
       }},
  };
  for (const Case& c : cases) {
    const std::string outcome = stop_while_silent(c.lookup);
    if (outcome.rfind("SKIP ", 0) == 0) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "stopped in time") << c.name;
  }
}

}  // namespace
}  // namespace kestrane
