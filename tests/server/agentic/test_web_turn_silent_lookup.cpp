// A web answer one of whose result pages sits on a host whose name server never answers, beside
// an ordinary page at a public address: through the real HTTP server, engine and controllers
// over the scripted model, in a forked child inside user, network and mount namespaces of its
// own, where the only name server is a silent UDP socket on loopback. With resolver options
// that would have one lookup wait minutes, every read of that page gives its lookup up at the
// page deadline and the trace says so; with options under which the resolver gives up first,
// neither controller asks about that host twice. The ordinary page is read, and the turn ends.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/serviceable_controller.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/private_mounts.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

// Five tries of 30 seconds each before the resolver gives up by itself.
constexpr const char* RESOLVER_OPTIONS = "timeout:30 attempts:5";
// Two tries of 7 seconds: the resolver gives up a second before the page deadline.
constexpr const char* GIVING_UP_OPTIONS = "timeout:7 attempts:2";
// What a turn beside such a host may take: one give-up and the rest of the turn, where a
// second lookup of the host makes it 28 s or more.
constexpr auto ONE_LOOKUP_TURN = 22s;
// A public address, which loopback holds in the test's own network namespace.
constexpr const char* PUBLIC_ADDRESS = "93.184.216.34";
// Only turns a hang into a failure: the page deadline is a quarter of it.
constexpr auto PATIENCE = 60s;
constexpr const char* ORDINARY_HOST = "larkfield-library.org";
constexpr const char* QUESTION = "What are the Larkfield Library card fees?";

// What became of each read of the two pages, as the turn's trace tells it.
std::string page_outcomes(const Json& trace, const std::string& silent_url,
                          const std::string& ordinary_url) {
  std::set<std::string> outcomes;
  // The default controller keeps each result's excerpt, the agentic one a record per read.
  const Json& searches = trace["searches"];
  if (trace["search_controller"] == "serviceable_v1" && searches.is_array()) {
    for (const Json& search : searches) {
      for (const Json& result : search["results"]) {
        const std::string chars =
            std::to_string(result.value("page_excerpt", std::string()).size()) + " chars";
        if (result["url"] == silent_url) outcomes.insert("silent: " + chars);
        if (result["url"] == ordinary_url) outcomes.insert("ordinary: " + chars);
      }
    }
  }
  const Json& reads = trace["target_content_fetches"];
  if (reads.is_array()) {
    for (const Json& read : reads) {
      if (read["url"] == silent_url) outcomes.insert("silent: " + read.value("error", "no error"));
      if (read["url"] == ordinary_url) {
        outcomes.insert("ordinary: " + std::to_string(read.value("page_excerpt_chars", 0)) +
                        " chars, " + read.value("error", "no error"));
      }
    }
  }
  std::string outcome;
  for (const std::string& line : outcomes) outcome += line + "; ";
  return outcome;
}

std::string turn_beside_a_silent_name_server(const std::string& controller,
                                             const std::string& resolver_options,
                                             std::chrono::seconds allowed) {
  installed_test_trace_folder();
  if (std::string refused = point_resolver_at_loopback(resolver_options); !refused.empty()) {
    return refused;
  }
  if (std::string refused = add_loopback_address(PUBLIC_ADDRESS); !refused.empty()) {
    return refused;
  }
  // The ordinary page's name is answered by the hosts file, as a cached or local name is.
  if (std::string refused = point_hosts_file_at(std::string(PUBLIC_ADDRESS) + " " + ORDINARY_HOST);
      !refused.empty()) {
    return refused;
  }
  SilentNameServer name_server;
  TestHttpServer page(PUBLIC_ADDRESS, [](const TestRequest&, TestConnection& connection) {
    connection.write(http_response(
        200, "OK", {{"Content-Type", "text/html"}},
        "<html><body><p>A Larkfield Library card costs 5 dollars a year.</p></body></html>"));
  });
  const std::string silent_url = "http://larkfield-library.example/card-fees";
  const std::string ordinary_url = page.base_url(ORDINARY_HOST) + "/card-fees";
  TestHttpServer provider("127.0.0.1", [&](const TestRequest&, TestConnection& connection) {
    Json rows = Json::array({Json{{"title", "Card fees at Larkfield Library"},
                                  {"url", silent_url},
                                  {"content", "Library card fees."}},
                             Json{{"title", "Larkfield Library card fees"},
                                  {"url", ordinary_url},
                                  {"content", "What a library card costs."}}});
    connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                   json_dumps(Json{{"results", rows}})));
  });
  TurnServerOptions options;
  options.auto_web = true;
  options.search_controller = controller;
  options.web_turns.agentic = agentic_web_turn_controller();
  options.web_turns.serviceable = serviceable_web_turn_controller();
  options.web_search = std::make_shared<WebSearch>(
      "searxng", std::nullopt, provider.base_url(), WebSearchEndpoints{},
      std::make_shared<SystemFetchEnvironment>(verified_web_tls_context(DEFAULT_CA_BUNDLE)));
  TurnServer server(options);
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({web_search_line("Larkfield Library card fees")}));
  if (controller == "pipeline62") {
    server.runtime->generations.push_back(FakeGeneration::of_texts(
        {reply({{"ROW", "2"},
                {"CORROBORATING_ROW", "NONE"},
                {"RESPONSE", "A Larkfield Library card costs 5 dollars a year."}})}));
  } else {
    server.runtime->generations.push_back(
        FakeGeneration::of_texts({"A Larkfield Library card costs 5 dollars a year [2]."}));
  }

  const auto started = std::chrono::steady_clock::now();
  SseClient client(server.port(), Json{{"message", QUESTION}});
  try {
    client.read_to_end(PATIENCE);
  } catch (const std::exception& error) {
    return std::string("the turn did not end: ") + error.what();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  const SseReply& answer = client.reply();
  if (answer.events.empty() || answer.last()["type"] != "complete") {
    return "the turn did not end: " + answer.body;
  }
  if (name_server.queries() == 0) return "the silent name server was never asked";
  const Json& complete = answer.last();
  if (!complete["trace_path"].is_string()) return "no trace: " + complete.dump();
  const Json trace = read_json_file(complete["trace_path"].get<std::string>());
  std::string outcome = page_outcomes(trace, silent_url, ordinary_url);
  if (outcome.empty()) return "no page reads in the trace: " + trace.dump();
  if (took > allowed) {
    outcome += "the turn took " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
               " ms";
  }
  return outcome;
}

const std::string EXCERPT_CHARS =
    std::to_string(std::string("A Larkfield Library card costs 5 dollars a year.").size());

TEST(WebTurnSilentLookup, APageReadGivesItsLookupUpAtThePageDeadline) {
  const PrivateMountResult result = runInPrivateMounts(
      [] {
        return turn_beside_a_silent_name_server(
            "pipeline62", RESOLVER_OPTIONS,
            std::chrono::duration_cast<std::chrono::seconds>(PATIENCE));
      },
      CLONE_NEWNET);
  if (result.skipped) GTEST_SKIP() << result.text;
  EXPECT_EQ(result.text,
            "ordinary: " + EXCERPT_CHARS +
                " chars, no error; silent: TimeoutError: page read exceeded its 15-second "
                "deadline; ");
}

// The resolver gives the silent host up before the page deadline: that read is not tried
// again, and no later round looks the host up again, so the turn costs one give-up.
TEST(WebTurnSilentLookup, AHostTheResolverGaveUpOnCostsOneLookupUnderBothControllers) {
  struct Case {
    const char* controller;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"serviceable_v1", "ordinary: " + EXCERPT_CHARS + " chars; silent: 0 chars; "},
      {"pipeline62", "ordinary: " + EXCERPT_CHARS +
                         " chars, no error; silent: gaierror: [Errno -3] Temporary failure in "
                         "name resolution; "},
  };
  for (const Case& c : cases) {
    const PrivateMountResult result = runInPrivateMounts(
        [&] {
          return turn_beside_a_silent_name_server(c.controller, GIVING_UP_OPTIONS, ONE_LOOKUP_TURN);
        },
        CLONE_NEWNET);
    if (result.skipped) GTEST_SKIP() << result.text;
    EXPECT_EQ(result.text, c.outcome) << c.controller;
  }
}

}  // namespace
}  // namespace kestrane::testing
