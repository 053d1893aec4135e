// A web answer one of whose result pages sits on a host whose name server never answers, beside
// an ordinary page at a public address: through the real HTTP server, engine and controllers
// over the scripted model, in a forked child inside user, network and mount namespaces of its
// own, where the only name server is a silent UDP socket on loopback and the resolver's options
// would have one lookup wait minutes. Every read of that page gives its lookup up at the page
// deadline and the trace says so, the ordinary page is read, and the turn ends.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "backend/core/fetch_environment.h"
#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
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
// A public address, which loopback holds in the test's own network namespace.
constexpr const char* PUBLIC_ADDRESS = "93.184.216.34";
// Only turns a hang into a failure: the page deadline is a quarter of it.
constexpr auto PATIENCE = 60s;
constexpr const char* ORDINARY_HOST = "larkfield-library.org";
constexpr const char* QUESTION = "What are the Larkfield Library card fees?";

std::string turn_beside_a_silent_name_server() {
  installed_test_trace_folder();
  if (std::string refused = point_resolver_at_loopback(RESOLVER_OPTIONS); !refused.empty()) {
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
  options.search_controller = "pipeline62";
  options.web_turns.agentic = agentic_web_turn_controller();
  options.web_search = std::make_shared<WebSearch>(
      "searxng", std::nullopt, provider.base_url(), WebSearchEndpoints{},
      std::make_shared<SystemFetchEnvironment>(verified_web_tls_context(DEFAULT_CA_BUNDLE)));
  TurnServer server(options);
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({web_search_line("Larkfield Library card fees")}));
  server.runtime->generations.push_back(FakeGeneration::of_texts(
      {reply({{"ROW", "2"},
              {"CORROBORATING_ROW", "NONE"},
              {"RESPONSE", "A Larkfield Library card costs 5 dollars a year."}})}));

  SseClient client(server.port(), Json{{"message", QUESTION}});
  try {
    client.read_to_end(PATIENCE);
  } catch (const std::exception& error) {
    return std::string("the turn did not end: ") + error.what();
  }
  const SseReply& answer = client.reply();
  if (answer.events.empty() || answer.last()["type"] != "complete") {
    return "the turn did not end: " + answer.body;
  }
  if (name_server.queries() == 0) return "the silent name server was never asked";
  const Json& complete = answer.last();
  if (!complete["trace_path"].is_string()) return "no trace: " + complete.dump();
  const Json trace = read_json_file(complete["trace_path"].get<std::string>());
  const Json& reads = trace["target_content_fetches"];
  if (!reads.is_array()) return "no page reads in the trace: " + trace.dump();
  std::set<std::string> outcomes;
  for (const Json& read : reads) {
    if (read["url"] == silent_url) outcomes.insert("silent: " + read.value("error", "no error"));
    if (read["url"] == ordinary_url) {
      outcomes.insert("ordinary: " + std::to_string(read.value("page_excerpt_chars", 0)) +
                      " chars, " + read.value("error", "no error"));
    }
  }
  std::string outcome;
  for (const std::string& line : outcomes) outcome += line + "; ";
  return outcome;
}

TEST(WebTurnSilentLookup, APageReadGivesItsLookupUpAtThePageDeadline) {
  const PrivateMountResult result =
      runInPrivateMounts(turn_beside_a_silent_name_server, CLONE_NEWNET);
  if (result.skipped) GTEST_SKIP() << result.text;
  const std::string excerpt_chars =
      std::to_string(std::string("A Larkfield Library card costs 5 dollars a year.").size());
  EXPECT_EQ(result.text,
            "ordinary: " + excerpt_chars +
                " chars, no error; silent: TimeoutError: page read exceeded its 15-second "
                "deadline; ");
}

}  // namespace
}  // namespace kestrane::testing
