// A web answer whose client goes away while name lookups wait on a name server that never
// answers, the search's own and its image search's (DuckDuckGo) or result pages' (a provider
// on loopback named by address): through the real HTTP server, engine and controllers over
// the scripted model, in a forked child inside user, network and mount namespaces of its own,
// where the only name server is a silent UDP socket on loopback. The turn gives up the lookups
// and ends long before the resolver would have, the model is asked for nothing more, and no
// thread is left but the given-up lookups' own: the image search was stopped too.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/typed_errors.h"
#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/serviceable_controller.h"
#include "backend/server/target_fetches.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/private_mounts.h"
#include "tests/support/process_threads.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

// The resolver would wait a minute and a half by itself (30 s, then 60 s), and a search or a
// page read would give the lookup up by itself after 12 s or 15 s: whatever waited for either
// would be past the stop's patience, which a loaded machine does not reach. The name server
// refuses the given-up lookups once a check is done, so that they end at once.
constexpr const char* RESOLVER_OPTIONS = "timeout:30 attempts:2";
constexpr auto STOP_PATIENCE = 8s;
constexpr auto PATIENCE = 20s;

// Results on named hosts, so that reading their pages needs a lookup.
void serve_results(const TestRequest&, TestConnection& connection) {
  Json rows = Json::array();
  for (const char* host : {"kestrels.example", "falcons.example"}) {
    rows.push_back(Json{{"title", "Where kestrels nest"},
                        {"url", std::string("https://") + host + "/kestrels/nest"},
                        {"content", "Kestrels nest in tree holes and on cliffs."}});
  }
  connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                 json_dumps(Json{{"results", rows}})));
}

std::string turn_after_client_left(const std::string& controller, bool lookup_in_page_read) {
  installed_test_trace_folder();
  if (std::string refused = point_resolver_at_loopback(RESOLVER_OPTIONS); !refused.empty()) {
    return refused;
  }
  SilentNameServer name_server;
  TestHttpServer provider("127.0.0.1", serve_results);
  TurnServerOptions options;
  options.auto_web = true;
  options.search_controller = controller;
  options.web_turns.agentic = agentic_web_turn_controller();
  options.web_turns.serviceable = serviceable_web_turn_controller();
  options.web_search = std::make_shared<WebSearch>(
      lookup_in_page_read ? "searxng" : "duckduckgo", std::nullopt, provider.base_url(),
      WebSearchEndpoints{},
      std::make_shared<SystemFetchEnvironment>(verified_web_tls_context(DEFAULT_CA_BUNDLE)));
  TurnServer server(options);
  server.runtime->generations.push_back(FakeGeneration::of_texts({web_search_line("kestrels")}));

  auto lookup_threads = [] { return process_threads_named("name lookup"); };
  const long threads_before = process_thread_count();
  auto client =
      std::make_unique<SseClient>(server.port(), Json{{"message", "Where do kestrels nest?"}});
  if (!client->wait_for_event("status", PATIENCE))
    return "no search status: " + client->reply().body;
  // Both waiting: the search's and the image search's, or two result pages'.
  if (!eventually([&] { return lookup_threads() >= 2; }, PATIENCE)) {
    client->read_to_end(2s);
    return "lookups waiting on the name server: " + std::to_string(lookup_threads()) + "; " +
           client->reply().body;
  }
  client->hang_up();
  if (!server.wait_for_requests_done(1, STOP_PATIENCE)) return "the turn waited for the lookups";
  if (server.runtime->generate_calls().size() != 1) {
    return "the model was asked " + std::to_string(server.runtime->generate_calls().size()) +
           " times";
  }
  // The given-up lookups wait out the resolver's time-out; nothing else may wait with them.
  if (!eventually(
          [&] {
            return process_threads_named("image search") == 0 &&
                   process_thread_count() <= threads_before + lookup_threads();
          },
          PATIENCE)) {
    return std::to_string(process_threads_named("image search")) +
           " image searches still running, " +
           std::to_string(process_thread_count() - threads_before - lookup_threads()) +
           " threads more than before besides the given-up lookups";
  }
  name_server.refuse_all();
  return "freed in time";
}

TEST(WebTurnClientGone, ALookupThatNeverEndsDoesNotHoldTheTurn) {
  struct Case {
    const char* controller;
    bool lookup_in_page_read;  // the serviceable controller reads its results' pages at once
  };
  for (const Case& c :
       {Case{"pipeline62", false}, Case{"serviceable_v1", false}, Case{"serviceable_v1", true}}) {
    const PrivateMountResult result = runInPrivateMounts(
        [&] { return turn_after_client_left(c.controller, c.lookup_in_page_read); }, CLONE_NEWNET);
    if (result.skipped) GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, "freed in time")
        << c.controller << (c.lookup_in_page_read ? ", page read" : ", search");
  }
}

// The agentic turn's own page reads, stopped as a gone client stops them: every read ends
// at the stop, long before the lookups it gave up would have.
TEST(WebTurnClientGone, TargetPageReadsStopWhileTheNameServerIsSilent) {
  const PrivateMountResult result = runInPrivateMounts(
      []() -> std::string {
        if (std::string refused = point_resolver_at_loopback(RESOLVER_OPTIONS); !refused.empty()) {
          return refused;
        }
        SilentNameServer name_server;
        const WebSearch client(
            "searxng", std::nullopt, std::nullopt, WebSearchEndpoints{},
            std::make_shared<SystemFetchEnvironment>(verified_web_tls_context(DEFAULT_CA_BUNDLE)));
        std::vector<Json> candidates;
        for (const char* host : {"kestrels.example", "falcons.example"}) {
          candidates.push_back(Json{{"source_number", static_cast<int>(candidates.size()) + 1},
                                    {"title", "Where kestrels nest"},
                                    {"url", std::string("https://") + host + "/nests"}});
        }
        Json trace = Json::object();
        std::string outcome = "read";
        try {
          read_target_pages(client, candidates, "kestrels nest", trace,
                            [&] { return name_server.queries() > 0; });
        } catch (const TransferStopped&) {
          outcome = "stopped";
        } catch (const std::exception& error) {
          outcome = error_text(error);
        }
        const auto waited = std::chrono::steady_clock::now() - name_server.first_query();
        name_server.refuse_all();
        if (outcome != "stopped") return outcome;
        if (waited > STOP_PATIENCE) {
          return "stopped " +
                 std::to_string(
                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) +
                 " ms after the first query";
        }
        if (trace.contains("target_content_fetches")) return "records were kept";
        return "stopped in time";
      },
      CLONE_NEWNET);
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text, "stopped in time");
}

}  // namespace
}  // namespace kestrane::testing
