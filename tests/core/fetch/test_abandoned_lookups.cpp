// Name lookups the caller stops waiting for, with a name server that never answers: each
// check runs in a forked child inside user, network and mount namespaces of its own, where
// the resolver asks only a silent UDP socket on loopback.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/text.h"
#include "backend/core/fetch_environment.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/page_reads.h"
#include "backend/core/typed_errors.h"
#include "backend/core/web_search.h"
#include "tests/support/eventually.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/private_mounts.h"
#include "tests/support/process_threads.h"
#include "tests/support/silent_name_server.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::http_response;
using testing::SilentNameServer;
using testing::TestConnection;
using testing::TestHttpServer;
using testing::TestRequest;

// The resolver would wait a minute and a half by itself (30 s, then 60 s), and a provider
// search or a page read would give the lookup up by itself after 12 s or 15 s: a stop that
// only took effect then is past the stop's patience, which a loaded machine does not reach.
// The server refuses the given-up lookups once a check is done, so that they end at once.
constexpr const char* RESOLVER_OPTIONS = "timeout:30 attempts:2";
constexpr auto STOP_PATIENCE = 8s;
constexpr auto PATIENCE = 20s;
// A public address, which loopback holds in the test's own network namespace.
constexpr const char* PUBLIC_ADDRESS = "93.184.216.34";

// Runs `check` in a forked child whose only name server is `server`; its answer, or "SKIP "
// and why the namespaces were refused.
std::string with_silent_name_server(const std::function<std::string(SilentNameServer&)>& check) {
  const auto answer = testing::runInPrivateMounts(
      [&]() -> std::string {
        if (std::string refused = testing::point_resolver_at_loopback(RESOLVER_OPTIONS);
            !refused.empty()) {
          return refused;
        }
        SilentNameServer server;
        return check(server);
      },
      CLONE_NEWNET);
  if (answer.skipped) return "SKIP " + answer.text;
  return answer.text;
}

using Lookup = std::function<void(const FetchEnvironment&, const StopRequested&)>;

// Runs `lookup` with a stop that turns true once the silent server has seen a query; then
// has the server refuse the abandoned lookup, whose end must leave no thread behind and touch
// nothing the caller freed (the sanitizer builds see that).
std::string stop_while_silent(const Lookup& lookup) {
  return with_silent_name_server([&](SilentNameServer& server) -> std::string {
    const long threads_before = testing::process_thread_count();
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
      if (waited > STOP_PATIENCE) {
        return "stopped " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
               " ms after the query";
      }
    }
    server.refuse_all();
    if (!testing::eventually([&] { return testing::process_thread_count() <= threads_before; },
                             PATIENCE)) {
      return "the lookup thread never ended";
    }
    return "stopped in time";
  });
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

// More lookups given up than there may be lookup threads, while the name server keeps silent:
// the threads never pass the bound, the lookups of names past it (a page read's, a provider
// search's) fail at once saying why while addresses are still answered and read, and once the
// name server has refused the given-up lookups every thread is gone and names are looked up
// again.
TEST(AbandonedLookups, GivenUpLookupsHoldNoMoreThreadsThanTheBound) {
  constexpr int OVER = 8;
  const std::string busy =
      "gaierror: [Errno " + std::to_string(EAI_AGAIN) + "] " + NAME_LOOKUPS_BUSY_TEXT;
  const std::string answer = with_silent_name_server([&](SilentNameServer& server) -> std::string {
    const long threads_before = testing::process_thread_count();
    SystemFetchEnvironment env(verified_web_tls_context(DEFAULT_CA_BUNDLE));
    auto lookup_threads = [] { return testing::process_threads_named("name lookup"); };
    auto outcome_of = [&](const std::string& host, const StopRequested& stop) {
      try {
        const std::vector<ResolvedAnswer> answers = env.resolve(host, 443, stop);
        return answers.empty() ? std::string("no answer") : "answered " + answers[0].address;
      } catch (const TransferStopped&) {
        return std::string("stopped");
      } catch (const std::exception& error) {
        return error_text(error);
      }
    };

    std::atomic<bool> give_up{false};
    std::atomic<int> ended{0};
    std::vector<std::string> outcomes(MAX_LOOKUP_THREADS + OVER);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      callers.emplace_back([&, i] {
        outcomes[i] =
            outcome_of("kestrel-" + std::to_string(i) + ".example", [&] { return give_up.load(); });
        ++ended;
      });
    }
    // Every caller has asked (those past the bound have their answer) before any gives up.
    long peak = 0;
    const bool filled = testing::eventually(
        [&] {
          peak = std::max(peak, lookup_threads());
          return peak >= MAX_LOOKUP_THREADS && ended.load() >= OVER;
        },
        PATIENCE);
    give_up = true;
    for (std::thread& caller : callers) caller.join();
    if (!filled || peak != MAX_LOOKUP_THREADS) {
      return "lookup threads at their peak: " + std::to_string(peak);
    }
    int stopped = 0, refused = 0;
    for (const std::string& outcome : outcomes) {
      if (outcome == "stopped") {
        ++stopped;
      } else if (outcome == busy) {
        ++refused;
      } else {
        return "a lookup ended with " + outcome;
      }
    }
    if (stopped != MAX_LOOKUP_THREADS || refused != OVER) {
      return std::to_string(stopped) + " given up, " + std::to_string(refused) + " refused";
    }
    if (lookup_threads() != MAX_LOOKUP_THREADS) {
      return "given-up lookup threads: " + std::to_string(lookup_threads());
    }
    // Where the next lookups of names are met: each fails at once and says why.
    const auto shared = std::shared_ptr<const FetchEnvironment>(&env, [](auto*) {});
    const std::vector<std::pair<const char*, std::function<void()>>> next = {
        {"page read",
         [&] { fetch_page_excerpt(env, "https://kestrels.example/nest", "kestrels", "Kestrels"); }},
        {"provider search",
         [&] {
           WebSearch("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, shared)
               .search("kestrels");
         }},
    };
    for (const auto& [what, attempt] : next) {
      std::string failure = "no failure";
      try {
        attempt();
      } catch (const std::exception& error) {
        failure = error_text(error);
      }
      if (failure.find(NAME_LOOKUPS_BUSY_TEXT) == std::string::npos) {
        return std::string(what) + ", with every thread waiting: " + failure;
      }
    }
    // An address needs no lookup thread: both families are answered, and a page at a public
    // address (held by loopback here) is read.
    for (const char* address : {"127.0.0.1", "::1"}) {
      if (std::string outcome = outcome_of(address, {});
          outcome != "answered " + std::string(address)) {
        return std::string("lookup of ") + address + ", with every thread waiting: " + outcome;
      }
    }
    if (std::string refused = testing::add_loopback_address(PUBLIC_ADDRESS); !refused.empty()) {
      return refused;
    }
    {
      TestHttpServer page(PUBLIC_ADDRESS, [](const TestRequest&, TestConnection& connection) {
        connection.write(http_response(200, "OK", {{"Content-Type", "text/plain"}},
                                       "Kestrels nest in tree holes."));
      });
      try {
        const std::string excerpt =
            fetch_page_excerpt(env, page.base_url() + "/nest", "kestrels", "Kestrels");
        if (excerpt.find("tree holes") == std::string::npos) return "the page read gave " + excerpt;
      } catch (const std::exception& error) {
        return "page read at an address, with every thread waiting: " + error_text(error);
      }
    }
    server.refuse_all();
    if (!testing::eventually(
            [&] {
              return lookup_threads() == 0 && testing::process_thread_count() <= threads_before;
            },
            PATIENCE)) {
      return "lookup threads left after the name server refused them: " +
             std::to_string(lookup_threads());
    }
    // A name the hosts file answers needs a lookup thread again.
    const std::string again = outcome_of("localhost", {});
    if (again.rfind("answered ", 0) != 0) return "localhost, once the threads were gone: " + again;
    return "names looked up again";
  });
  if (answer.rfind("SKIP ", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "names looked up again");
}

}  // namespace
}  // namespace kestrane
