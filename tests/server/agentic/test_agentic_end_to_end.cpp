// Through the real HTTP server, engine and model runs over the scripted model runtime: a
// chat turn handed to the agentic controller searches a local provider, lets the compact
// judge settle the answer, answers with its sources and leaves a trace file.
#include <gtest/gtest.h>

#include <string>

#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

const std::string GALA_SENTENCE = "The Zephyr Gala 2026 starts on May 9, 2026.";

// A search provider on loopback: two results on two hosts that state the same date.
class LocalProvider {
 public:
  LocalProvider() {
    env->map_name("events.test", {"127.0.0.1"});
    port = web.port();
  }

  std::shared_ptr<const WebSearchClient> client() const {
    return std::make_shared<WebSearch>("searxng", std::nullopt, web.base_url(),
                                       WebSearchEndpoints{}, env);
  }

 private:
  static void serve(const TestRequest& request, TestConnection& connection) {
    if (request.target.rfind("/search?", 0) == 0) {
      const std::string at = ":" + std::to_string(port);
      Json rows = Json::array({Json{{"title", "Zephyr Gala 2026"},
                                    {"url", "https://public.test" + at + "/gala"},
                                    {"content", GALA_SENTENCE}},
                               Json{{"title", "Zephyr Gala dates"},
                                    {"url", "https://events.test" + at + "/gala"},
                                    {"content", GALA_SENTENCE}}});
      connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                     json_dumps(Json{{"results", rows}})));
      return;
    }
    connection.write(http_response(404, "Not Found", {}, ""));
  }

  static inline uint16_t port = 0;
  TlsIdentity identity = shared_pki().issue({"public.test", "events.test"}, {"127.0.0.1"});
  TestHttpServer web{"127.0.0.1", serve, &identity};
  std::shared_ptr<PermissiveFetchEnvironment> env = make_test_environment();
};

class AgenticEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { installed_test_trace_folder(); }

  TurnServerOptions server_options() const {
    TurnServerOptions options;
    options.auto_web = true;
    options.search_controller = "pipeline62";
    options.web_turns.agentic = agentic_web_turn_controller();
    options.web_search = provider.client();
    return options;
  }

  LocalProvider provider;
  TurnServer server{server_options()};
};

TEST_F(AgenticEndToEnd, SearchesJudgesAndAnswersWithSourcesAndATrace) {
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({web_search_line("Zephyr Gala 2026 start date")}));
  server.runtime->generations.push_back(FakeGeneration::of_texts(
      {reply({{"ROW", "1"}, {"CORROBORATING_ROW", "2"}, {"RESPONSE", GALA_SENTENCE}})}));
  SseReply reply = server.chat("When does the Zephyr Gala 2026 start?");

  ASSERT_EQ(reply.types(),
            (std::vector<std::string>{"thread", "status", "status", "chunk", "complete"}))
      << reply.body;
  EXPECT_EQ(reply.events[1], (Json{{"type", "status"},
                                   {"status", "searching"},
                                   {"query", "Zephyr Gala 2026 start date"}}));
  EXPECT_EQ(reply.events[2], (Json{{"type", "status"}, {"message", "Reading 2 sources"}}));
  EXPECT_EQ(reply.streamed_text(), "The Zephyr Gala 2026 starts on May 9, 2026 [1].");
  const Json& complete = reply.last();
  EXPECT_EQ(complete["persisted"], true);
  EXPECT_EQ(complete["search_query"], "Zephyr Gala 2026 start date");
  ASSERT_EQ(complete["sources"].size(), 2u) << complete.dump();
  EXPECT_EQ(complete["sources"][0]["number"], 1);
  EXPECT_EQ(complete["sources"][0]["title"], "Zephyr Gala 2026");
  ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();

  std::filesystem::path trace_path = complete["trace_path"].get<std::string>();
  EXPECT_EQ(trace_path.parent_path(), installed_test_trace_folder());
  Json trace = read_json_file(trace_path);
  EXPECT_EQ(trace["user_text"], "When does the Zephyr Gala 2026 start?");
  ASSERT_EQ(trace["searches"].size(), 1u);
  EXPECT_EQ(trace["initial_router_output"]["query_mode"], "model_tool_query");
  EXPECT_TRUE(trace["request_telemetry"].contains("finished_at"));
  EXPECT_EQ(trace["compact_evidence_decisions"][0]["parsed"]["action"], "answer");
  // The router, the compact judge and the new chat's title; the answer itself needed none.
  std::vector<FakeGenerateCall> calls = server.runtime->generate_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args["max_tokens"], 32);
}

}  // namespace
}  // namespace kestrane::testing
