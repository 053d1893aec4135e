// Web answers whose page reads meet name servers that answer late, fail for a moment or keep
// silent: through the real HTTP server, engine, controllers, guard and system resolver over
// the scripted model, in a forked child inside user, network and mount namespaces of its own,
// where the only name server is a scripted UDP socket on loopback and every page host's name
// leads to one listener at a public address there. The turn's record of failed lookups keeps
// a host only on that host's own word: a lookup the deadline cut after a hostile page spent
// the read, and a quick SERVFAIL, leave the host to be read later in the turn; a redirect into
// a silent host is waited on once in the whole turn, whichever result and round lead there.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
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

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

// A public address, which loopback holds in the test's own network namespace.
constexpr const char* PUBLIC_ADDRESS = "93.184.216.34";
// A short page deadline keeps each wait on a silent host short.
constexpr double PAGE_DEADLINE_SECONDS = 6.0;
// Only turns a hang into a failure.
constexpr auto TURN_PATIENCE = 90s;
constexpr const char* QUESTION = "What are the Larkfield Library card fees?";
constexpr const char* FIRST_QUERY = "Larkfield Library card fees";
constexpr const char* FEES = "A Larkfield Library card costs 5 dollars a year.";
const std::string PAGE = std::string("<html><body><p>") + FEES + "</p></body></html>";
const std::string PAGE_CHARS = std::to_string(std::string(FEES).size()) + " chars";

// One search result: a host name (answered by the scripted name server) and a path on the
// page listener.
struct Result {
  std::string host;
  std::string path;
  std::string title = "Larkfield Library card fees";
};

// One turn: what the name server and the page listener do, the results of each search, and
// the turn's controller and resolver options.
struct Scenario {
  std::string controller;
  std::string resolver_options;
  std::map<std::string, NameScript> names;
  // Names left unscripted (never answered) whose lookups are counted too.
  std::vector<std::string> counted;
  std::vector<std::vector<Result>> searches;
  // Serves the page listener's paths other than the plain page at "/card-fees"; `base_url`
  // gives the listener's "http://host:port" for a host name.
  std::function<void(const TestRequest&, TestConnection&,
                     const std::function<std::string(const std::string&)>& base_url)>
      pages;
};

// What the turn read, as its trace tells it, and what the name server was asked.
struct TurnReads {
  std::string failure;                 // why the turn could not be judged; empty when it could
  std::vector<std::string> reads;      // "host/path: N chars" or "host/path: error", in order
  std::map<std::string, int> lookups;  // of each scripted or counted name
  int searches = 0;
};

std::string host_and_path(const std::string& url) {
  const size_t scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  const size_t colon = rest.find(':');
  const size_t slash = rest.find('/');
  if (colon != std::string::npos && slash != std::string::npos && colon < slash) {
    rest.erase(colon, slash - colon);
  }
  return rest;
}

// Each page read of the turn: the default controller keeps each result's excerpt, the agentic
// one a record per read.
std::vector<std::string> page_reads(const Json& trace) {
  std::vector<std::string> reads;
  if (trace["search_controller"] == "serviceable_v1" && trace["searches"].is_array()) {
    for (const Json& search : trace["searches"]) {
      for (const Json& result : search["results"]) {
        reads.push_back(host_and_path(result.value("url", "")) + ": " +
                        std::to_string(result.value("page_excerpt", std::string()).size()) +
                        " chars");
      }
    }
  }
  if (trace["target_content_fetches"].is_array()) {
    for (const Json& read : trace["target_content_fetches"]) {
      std::string outcome = read.contains("error")
                                ? read.value("error", "")
                                : std::to_string(read.value("page_excerpt_chars", 0)) + " chars";
      reads.push_back(host_and_path(read.value("url", "")) + ": " + outcome);
    }
  }
  return reads;
}

TurnReads run_turn(const Scenario& scenario) {
  TurnReads out;
  installed_test_trace_folder();
  if (std::string refused = point_resolver_at_loopback(scenario.resolver_options);
      !refused.empty()) {
    out.failure = refused;
    return out;
  }
  if (std::string refused = add_loopback_address(PUBLIC_ADDRESS); !refused.empty()) {
    out.failure = refused;
    return out;
  }
  SilentNameServer name_server;
  for (const auto& [name, script] : scenario.names) name_server.script(name, script);
  std::atomic<uint16_t> port{0};
  const std::function<std::string(const std::string&)> base_url = [&](const std::string& host) {
    return "http://" + host + ":" + std::to_string(port.load());
  };
  TestHttpServer pages(PUBLIC_ADDRESS, [&](const TestRequest& request, TestConnection& connection) {
    if (request.target == "/card-fees") {
      connection.write(http_response(200, "OK", {{"Content-Type", "text/html"}}, PAGE));
    } else if (scenario.pages) {
      scenario.pages(request, connection, base_url);
    } else {
      connection.write(http_response(404, "Not Found", {}, ""));
    }
  });
  port = pages.port();
  std::atomic<int> searches{0};
  TestHttpServer provider("127.0.0.1", [&](const TestRequest& request, TestConnection& connection) {
    Json rows = Json::array();
    // Image searches get no rows; each page search the next search's results.
    if (request.target.find("images") == std::string::npos) {
      const size_t index = std::min<size_t>(searches++, scenario.searches.size() - 1);
      for (const Result& result : scenario.searches[index]) {
        rows.push_back(Json{{"title", result.title},
                            {"url", pages.base_url(result.host) + result.path},
                            {"content", "Library card fees, as " + result.host + " lists them."}});
      }
    }
    connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                   json_dumps(Json{{"results", rows}})));
  });
  FetchTimeouts timeouts;
  timeouts.page_deadline_seconds = PAGE_DEADLINE_SECONDS;
  timeouts.page_step_seconds = PAGE_DEADLINE_SECONDS;
  TurnServerOptions options;
  options.auto_web = true;
  options.search_controller = scenario.controller;
  options.web_turns.agentic = agentic_web_turn_controller();
  options.web_turns.serviceable = serviceable_web_turn_controller();
  options.web_search = std::make_shared<WebSearch>(
      "searxng", std::nullopt, provider.base_url(), WebSearchEndpoints{},
      std::make_shared<SystemFetchEnvironment>(verified_web_tls_context(DEFAULT_CA_BUNDLE),
                                               timeouts));
  TurnServer server(options);
  server.runtime->generations.push_back(FakeGeneration::of_texts({web_search_line(FIRST_QUERY)}));
  // The agentic controller's later runs get the runtime's default text, which no review
  // can read: the result review then asks for the first result's own site, the turn's
  // second search.
  if (scenario.controller == "serviceable_v1") {
    server.runtime->generations.push_back(FakeGeneration::of_texts(
        {std::string(FEES).substr(0, std::string(FEES).size() - 1) + " [1]."}));
  }

  SseClient client(server.port(), Json{{"message", QUESTION}});
  try {
    client.read_to_end(TURN_PATIENCE);
  } catch (const std::exception& error) {
    out.failure = std::string("the turn did not end: ") + error.what();
    return out;
  }
  const SseReply& answer = client.reply();
  if (answer.events.empty() || answer.last()["type"] != "complete") {
    out.failure = "the turn did not end: " + answer.body;
    return out;
  }
  const Json& complete = answer.last();
  if (!complete["trace_path"].is_string()) {
    out.failure = "no trace: " + complete.dump();
    return out;
  }
  const Json trace = read_json_file(complete["trace_path"].get<std::string>());
  out.reads = page_reads(trace);
  out.searches = searches.load();
  for (const auto& [name, script] : scenario.names) out.lookups[name] = name_server.lookups(name);
  for (const std::string& name : scenario.counted) out.lookups[name] = name_server.lookups(name);
  return out;
}

// The turn in a child of its own namespaces, its outcome in one line: the reads, the lookups
// of each scripted name, the searches.
std::string turn_outcome(const Scenario& scenario) {
  const PrivateMountResult result = runInPrivateMounts(
      [&] {
        const TurnReads reads = run_turn(scenario);
        if (!reads.failure.empty()) return reads.failure;
        std::string line;
        for (const std::string& read : reads.reads) line += read + "; ";
        for (const auto& [name, count] : reads.lookups) {
          line += name + " looked up " + std::to_string(count) + "; ";
        }
        line += std::to_string(reads.searches) + " searches";
        return line;
      },
      CLONE_NEWNET);
  if (result.skipped) return "SKIP " + result.text;
  return result.text;
}

const std::string DEADLINE = "TimeoutError: page read exceeded its " +
                             std::to_string(static_cast<int>(PAGE_DEADLINE_SECONDS)) +
                             "-second deadline";
const std::string GAVE_UP =
    "[Errno " + std::to_string(EAI_AGAIN) + "] Temporary failure in name resolution";

#define EXPECT_TURN(scenario, expected, name)                    \
  do {                                                           \
    const std::string outcome = turn_outcome(scenario);          \
    if (outcome.rfind("SKIP ", 0) == 0) GTEST_SKIP() << outcome; \
    EXPECT_EQ(outcome, expected) << name;                        \
  } while (false)

// A hostile result holds its reply, a header line at a time, until little of the read is
// left, then redirects to V, whose name server answers slower than that: the deadline cuts
// V's lookup, which said nothing about V. The next round reads V's own result.
TEST(WebTurnScriptedLookups, VsPageIsReadAfterAHostileRedirectSpentTheDeadline) {
  Scenario scenario;
  scenario.controller = "pipeline62";
  scenario.names["hostile.larkfield-library.org"] = {PUBLIC_ADDRESS};
  scenario.names["v.larkfield-library.org"] = {PUBLIC_ADDRESS, 3s};
  scenario.searches = {{{"hostile.larkfield-library.org", "/held"}},
                       {{"v.larkfield-library.org", "/card-fees"}}};
  scenario.pages = [](const TestRequest& request, TestConnection& connection,
                      const auto& base_url) {
    if (request.target != "/held") return;
    const auto until = std::chrono::steady_clock::now() + 4500ms;
    connection.write("HTTP/1.1 302 Found\r\n");
    for (int line = 0; std::chrono::steady_clock::now() < until; ++line) {
      if (!connection.write("X-Hold-" + std::to_string(line) + ": 1\r\n")) return;
      connection.hold(500ms);
    }
    connection.write("Location: " + base_url("v.larkfield-library.org") +
                     "/card-fees\r\nContent-Length: 0\r\n\r\n");
  };
  EXPECT_TURN(scenario,
              "hostile.larkfield-library.org/held: " + DEADLINE +
                  "; v.larkfield-library.org/card-fees: " + PAGE_CHARS +
                  "; hostile.larkfield-library.org looked up 1; v.larkfield-library.org looked "
                  "up 2; 2 searches",
              "held reply");
}

// The name server answers SERVFAIL to the first lookup's queries (an A and an AAAA query,
// each tried twice), then answers: the resolver's quick temporary failure leaves the host to
// the default controller's second attempt and to the agentic controller's next round.
TEST(WebTurnScriptedLookups, AHostBehindASERVFAILThatRecoversIsReadInTheTurn) {
  struct Case {
    const char* controller;
    std::string outcome;
  };
  const std::string v = "v.larkfield-library.org";
  const std::vector<Case> cases = {
      {"serviceable_v1", v + "/card-fees: " + PAGE_CHARS + "; " + v + " looked up 2; 1 searches"},
      {"pipeline62", v + "/card-fees: gaierror: " + GAVE_UP + "; " + v +
                         "/card-fees: " + PAGE_CHARS + "; " + v + " looked up 2; 2 searches"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    scenario.controller = c.controller;
    scenario.names[v] = {PUBLIC_ADDRESS, 0ms, 4};
    scenario.searches = {{{v, "/card-fees"}}, {{v, "/card-fees"}}};
    EXPECT_TURN(scenario, c.outcome, c.controller);
  }
}

// Results whose pages redirect to a host whose name server never answers, in two rounds and
// from two results: the host is waited on once in the whole turn, whether the page deadline
// cut that lookup or the resolver gave up first, and every later redirect there fails at once
// with the first one's error. The default controller reads its two results side by side, so
// each waits once at the same time, and neither is tried again.
TEST(WebTurnScriptedLookups, ARedirectToASilentHostCostsOneWaitOverAllRounds) {
  struct Case {
    const char* name;
    const char* controller;
    const char* resolver_options;
    std::string outcome;
  };
  const std::string a = "a.larkfield-library.org/moved: ";
  const std::string b = "b.larkfield-library.org/moved: ";
  // The agentic controller reads the first result again in the second round.
  const std::string two_rounds =
      "a.larkfield-library.org looked up 2; b.larkfield-library.org "
      "looked up 1; files.larkfield-library.org looked up 1; 2 searches";
  const std::string refused =
      "URLError: <urlopen error blocked unsafe page-fetch redirect: " + GAVE_UP + ">";
  const std::vector<Case> cases = {
      {"the deadline cut the lookup", "pipeline62", "",
       a + DEADLINE + "; " + a + DEADLINE + "; " + b + DEADLINE + "; " + two_rounds},
      {"the resolver gave up first", "pipeline62", "timeout:2 attempts:1",
       a + refused + "; " + a + refused + "; " + b + refused + "; " + two_rounds},
      {"two results side by side", "serviceable_v1", "",
       a + "0 chars; " + b +
           "0 chars; a.larkfield-library.org looked up 1; b.larkfield-library.org looked up 1; "
           "files.larkfield-library.org looked up 2; 1 searches"},
  };
  for (const Case& c : cases) {
    Scenario scenario;
    scenario.controller = c.controller;
    scenario.resolver_options = c.resolver_options;
    scenario.names["a.larkfield-library.org"] = {PUBLIC_ADDRESS};
    scenario.names["b.larkfield-library.org"] = {PUBLIC_ADDRESS};
    scenario.counted.push_back("files.larkfield-library.org");
    const Result first{"a.larkfield-library.org", "/moved"};
    const Result second{"b.larkfield-library.org", "/moved", "Card fees at Larkfield Library"};
    if (std::string(c.controller) == "pipeline62") {
      scenario.searches = {{first}, {first, second}};
    } else {
      scenario.searches = {{first, second}};
    }
    scenario.pages = [](const TestRequest& request, TestConnection& connection,
                        const auto& base_url) {
      if (request.target != "/moved") return;
      connection.write(http_response(
          302, "Found", {{"Location", base_url("files.larkfield-library.org") + "/card-fees"}},
          ""));
    };
    EXPECT_TURN(scenario, c.outcome, c.name);
  }
}

}  // namespace
}  // namespace kestrane::testing
