// Through the real HTTP server, engine and model runs over the scripted model runtime: a
// chat turn handed to the agentic controller searches a local provider, lets the compact
// judge settle the answer, answers with its sources and leaves a trace file; when the judge
// leaves it open, the final check (repaired when it is not JSON) runs and the model's own
// answer streams, or the fixed text stands in when the model asks for a search twice (also
// in a stuttered search line, which is never streamed or saved).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "backend/common/text.h"
#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/chat_titles.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/tool_call_line.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/stuttered_search_lines.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

const std::string GALA_SENTENCE = "The Zephyr Gala 2026 starts on May 9, 2026.";
const std::string FRAMED = "Can you tell me when the Zephyr Gala 2026 starts?";
// The final check's verdict that leaves the answer to the model.
const std::string NOT_READY =
    R"({"answer_ready": false, "answer_shape": "single_fact", )"
    R"("candidate_comparison": "no row states the start date", "missing": "start date", )"
    R"("followup_query": ""})";
const std::string LAST_RESORT =
    "I couldn't verify the exact requested detail from the available evidence.";

// The framed question's router line, the judge's open verdict and the classifier: what runs
// before the final check when the judge leaves the answer open after both searches.
void push_open_judgment(std::deque<FakeGeneration>& generations) {
  generations.push_back(FakeGeneration::of_texts({web_search_line(FRAMED)}));
  generations.push_back(FakeGeneration::of_texts({slow_reply({{"REVIEW_MODE", "SINGLE_FACT"}})}));
  generations.push_back(FakeGeneration::of_texts({"SINGLE_FACT"}));
}

// A search provider on loopback: two results on two hosts that state the same date, none for
// a query that still asks "Can you tell me". With `hostile_page`, two pages of the gala's own
// site, whose snippets leave the date to the pages; the first page's reply has a header line
// over libcurl's 100 KiB limit.
class LocalProvider {
 public:
  explicit LocalProvider(bool hostile_page = false) {
    hostile = hostile_page;
    env->map_name("events.test", {"127.0.0.1"});
    env->map_name("gala.zephyr.test", {"127.0.0.1"});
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
      const bool framed = request.target.find("q=Can") != std::string::npos;
      Json rows = framed ? Json::array()
                         : Json::array({Json{{"title", "Zephyr Gala 2026"},
                                             {"url", "https://public.test" + at + "/gala"},
                                             {"content", GALA_SENTENCE}},
                                        Json{{"title", "Zephyr Gala dates"},
                                             {"url", "https://events.test" + at + "/gala"},
                                             {"content", GALA_SENTENCE}}});
      // The gala's own site, whose snippets leave the date to its pages.
      if (hostile) {
        rows = Json::array({Json{{"title", "Zephyr Gala 2026"},
                                 {"url", "https://gala.zephyr.test" + at + "/"},
                                 {"content", "Gala programme."}},
                            Json{{"title", "Zephyr Gala 2026 dates"},
                                 {"url", "https://gala.zephyr.test" + at + "/dates"},
                                 {"content", "Dates of the Zephyr Gala 2026."}}});
      }
      connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                     json_dumps(Json{{"results", rows}})));
      return;
    }
    if (hostile && (request.target == "/" || request.target == "/dates")) {
      HeaderList headers = {{"Content-Type", "text/html"}};
      if (request.target == "/") headers.emplace_back("X-Filler", std::string(102500, 'a'));
      connection.write(http_response(200, "OK", headers, "<p>" + GALA_SENTENCE + "</p>"));
      return;
    }
    connection.write(http_response(404, "Not Found", {}, ""));
  }

  static inline uint16_t port = 0;
  static inline bool hostile = false;
  TlsIdentity identity =
      shared_pki().issue({"public.test", "events.test", "gala.zephyr.test"}, {"127.0.0.1"});
  TestHttpServer web{"127.0.0.1", serve, &identity};
  std::shared_ptr<PermissiveFetchEnvironment> env = make_test_environment();
};

// Automatic web answers under the agentic controller, searching `provider`.
TurnServerOptions agentic_server_options(const LocalProvider& provider) {
  TurnServerOptions options;
  options.auto_web = true;
  options.search_controller = "pipeline62";
  options.web_turns.agentic = agentic_web_turn_controller();
  options.web_search = provider.client();
  return options;
}

// The chat a turn's complete event names, as the page loads it again.
Json reloaded_chat(TurnServer& server, const Json& complete) {
  return json_loads(server
                        .send("GET", "/api/chats/" +
                                         std::to_string(complete["thread_id"].get<long long>()))
                        .body)
      .value;
}

class AgenticEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { installed_test_trace_folder(); }

  TurnServerOptions server_options() const { return agentic_server_options(provider); }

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

// The judge leaves the answer open after both searches (the framed question finds nothing,
// its deframed retry two rows): the late classifier and the final check run, then the answer.
TEST_F(AgenticEndToEnd, OpenJudgmentEndsInTheFinalCheckAndTheModelsAnswer) {
  const std::string& not_ready = NOT_READY;
  const std::string answer = "The gala starts on May 9, 2026 [1].";
  const std::string& last_resort = LAST_RESORT;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> after_classifier;  // each model run's tokens
    std::string text;
    bool repaired;
    bool fallback;
  } cases[] = {
      {"the answer streams",
       {{not_ready}, {"The gala starts", " on May 9, 2026 [1]."}},
       answer,
       false,
       false},
      {"a final check that is no JSON is repaired",
       {{"The rows do not say."}, {not_ready}, {answer}},
       answer,
       true,
       false},
      {"a search asked for twice gives the fixed text",
       {{not_ready}, {web_search_line("gala start")}, {web_search_line("gala")}},
       last_resort,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnServer turn_server{server_options()};
    std::deque<FakeGeneration>& generations = turn_server.runtime->generations;
    push_open_judgment(generations);
    for (const std::vector<std::string>& run : c.after_classifier) {
      generations.push_back(FakeGeneration::of_texts(run));
    }
    SseReply reply = turn_server.chat(FRAMED);

    // The model's answer streams piece by piece as it comes.
    std::vector<std::string> types = {"thread", "status", "status", "status", "status"};
    types.insert(types.end(), c.fallback ? 1 : c.after_classifier.back().size(), "chunk");
    types.push_back("complete");
    ASSERT_EQ(reply.types(), types) << reply.body;
    EXPECT_EQ(reply.events[1]["query"], FRAMED);
    EXPECT_EQ(reply.events[3]["query"], "Zephyr Gala 2026 starts");
    EXPECT_EQ(reply.events[4], (Json{{"type", "status"}, {"message", "Reading 2 sources"}}));
    EXPECT_EQ(reply.streamed_text(), c.text);
    const Json& complete = reply.last();
    EXPECT_EQ(complete["persisted"], true);
    EXPECT_EQ(complete["search_query"], FRAMED);
    ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();

    Json trace = read_json_file(complete["trace_path"].get<std::string>());
    EXPECT_EQ(trace["final_answer_preview"], c.text);
    EXPECT_EQ(trace["zero_result_retries"][0]["query"], "Zephyr Gala 2026 starts");
    EXPECT_EQ(trace["compact_evidence_decisions"][0]["parsed"]["action"], "slow");
    const Json& reviews = trace["result_reviews"];
    ASSERT_EQ(reviews.size(), c.repaired ? 2u : 1u) << trace.dump();
    EXPECT_EQ(reviews[0]["final_check"], true);
    if (c.repaired) {
      EXPECT_EQ(reviews[0]["parsed"]["parse_status"], "invalid_json");
      EXPECT_EQ(reviews[1]["repair"], true);
      EXPECT_EQ(reviews[1]["repair_reason"], "invalid_result_review_json");
    }
    EXPECT_EQ(trace.contains("final_answer_tool_retries"), c.fallback);
    // The model's answer carries its run's statistics; the fixed text has none.
    Json answer_timing;
    for (const Json& timing : trace["timings"]) {
      if (timing["stage"] == "final_answer_model") answer_timing = timing;
    }
    EXPECT_EQ(answer_timing.contains("stats"), !c.fallback) << answer_timing.dump();

    // Router, judge, classifier, the after-loop runs and the new chat's title.
    const std::vector<FakeGenerateCall> calls = turn_server.runtime->generate_calls();
    ASSERT_EQ(calls.size(), 3 + c.after_classifier.size() + 1);
    EXPECT_NE(calls[3].prompt.find("Searches remaining: 0."), std::string::npos);
    if (c.repaired) {
      EXPECT_NE(calls[4].prompt.find("This is a focused repair pass over the existing evidence."),
                std::string::npos);
    }
  }
}

// A final answer that stutters its search line asks for a search it cannot write: the retry
// runs, and the fixed text stands in when the retry stutters too. The stuttered line reaches
// neither the page nor the chat.
TEST_F(AgenticEndToEnd, AStutteredSearchLineIsNeverStreamedOrSaved) {
  const std::string answer = "The gala starts on May 9, 2026 [1].";
  for (const std::string& stutter : stuttered_search_lines("Zephyr Gala 2026 start date")) {
    struct Case {
      const char* name;
      std::vector<std::string> retry;  // the retry's tokens
      std::string text;
    } cases[] = {
        {"the retry stutters too", streamed_pieces(stutter), LAST_RESORT},
        {"the retry answers", {"The gala starts", " on May 9, 2026 [1]."}, answer},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(stutter + " / " + c.name);
      TurnServer turn_server{server_options()};
      std::deque<FakeGeneration>& generations = turn_server.runtime->generations;
      push_open_judgment(generations);
      generations.push_back(FakeGeneration::of_texts({NOT_READY}));
      generations.push_back(FakeGeneration::of_texts(streamed_pieces(stutter)));
      generations.push_back(FakeGeneration::of_texts(c.retry));
      SseReply reply = turn_server.chat(FRAMED);

      std::vector<std::string> types = {"thread", "status", "status", "status", "status"};
      types.insert(types.end(), c.text == LAST_RESORT ? 1 : c.retry.size(), "chunk");
      types.push_back("complete");
      ASSERT_EQ(reply.types(), types) << reply.body;
      EXPECT_EQ(reply.streamed_text(), c.text);
      EXPECT_EQ(reply.body.find("_SEARCH"), std::string::npos) << reply.body;
      const Json& complete = reply.last();
      EXPECT_EQ(complete["persisted"], true);
      ASSERT_TRUE(complete["thread_id"].is_number_integer()) << complete.dump();
      const Json chat = reloaded_chat(turn_server, complete);
      ASSERT_EQ(chat["turns"].size(), 1u) << chat.dump();
      EXPECT_EQ(chat["turns"][0]["assistant_response"], c.text);

      ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();
      Json trace = read_json_file(complete["trace_path"].get<std::string>());
      EXPECT_EQ(trace["final_answer_preview"], c.text);
      EXPECT_EQ(
          trace["final_answer_tool_retries"],
          (Json::array({Json{{"blocked_query", stutter}, {"reason", "search_already_complete"}}})));
      // Router, judge, classifier, final check, answer, its retry and the new chat's title.
      const std::vector<FakeGenerateCall> calls = turn_server.runtime->generate_calls();
      ASSERT_EQ(calls.size(), 7u);
      EXPECT_NE(calls[5].prompt.find("Do not mention this retry and do not output WEB_SEARCH."),
                std::string::npos);
    }
  }
}

// What a turn streamed and what its chat saved.
struct Answered {
  std::string streamed;
  std::string saved;
  size_t model_runs = 0;
};

Answered answer_with(const LocalProvider& provider,
                     const std::vector<std::vector<std::string>>& runs, bool open_judgment) {
  TurnServer turn_server{agentic_server_options(provider)};
  std::deque<FakeGeneration>& generations = turn_server.runtime->generations;
  if (open_judgment) push_open_judgment(generations);
  for (const std::vector<std::string>& run : runs) {
    generations.push_back(FakeGeneration::of_texts(run));
  }
  SseReply reply = turn_server.chat(FRAMED);
  const Json& complete = reply.last();
  EXPECT_EQ(complete["persisted"], true) << reply.body;
  if (!complete["thread_id"].is_number_integer()) return {};
  const Json chat = reloaded_chat(turn_server, complete);
  EXPECT_EQ(chat["turns"].size(), 1u) << chat.dump();
  if (chat["turns"].size() != 1) return {};
  return {reply.streamed_text(), chat["turns"][0]["assistant_response"],
          turn_server.runtime->generate_calls().size()};
}

// No streamed or saved answer holds a tool line: a final answer that writes one asks for a
// search (the retry, then the fixed text), a router that writes one is repaired and then
// answered without a search, and the answer without a search drops it. Prose that names a
// search word is saved as written.
TEST_F(AgenticEndToEnd, NoAnswerHoldsAToolLineAndProseIsSavedAsWritten) {
  const std::string answered = "The gala starts on May 9, 2026.";
  for (const ToolLineAnswer& tool : unreadable_tool_line_answers()) {
    const std::vector<std::string> pieces = streamed_pieces(tool.text);
    const std::string after_drop = tool.without_tool_text.empty()
                                       ? std::string(NO_SEARCH_ANSWER_FALLBACK_TEXT)
                                       : tool.without_tool_text;
    struct Case {
      const char* name;
      std::vector<std::vector<std::string>> runs;
      bool open_judgment;
      std::string text;
      size_t model_runs;  // the new chat's title included
    };
    std::vector<Case> cases = {
        {"the final answer and its retry", {{NOT_READY}, pieces, pieces}, true, LAST_RESORT, 7},
        {"the answer without a search", {{"NO_SEARCH"}, pieces}, false, after_drop, 3},
    };
    // A bare decision routes; anything else is no routing output and is repaired.
    if (tool.text != "WEB_SEARCH" && tool.text != "NO_SEARCH") {
      cases.push_back(
          {"the router and its repair", {pieces, pieces, {answered}}, false, answered, 4});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(tool.text.substr(0, 40) + " / " + c.name);
      const Answered turn = answer_with(provider, c.runs, c.open_judgment);
      EXPECT_EQ(strip(turn.streamed), c.text);
      EXPECT_EQ(turn.saved, c.text);
      EXPECT_FALSE(holds_tool_text(turn.streamed)) << turn.streamed;
      EXPECT_EQ(turn.model_runs, c.model_runs);
    }
  }
  std::vector<std::string> prose = prose_beside_search_words();
  prose.push_back("Define it as `def web_search(query):` and call it.");
  for (const std::string& text : prose) {
    const std::vector<std::string> pieces = streamed_pieces(text);
    for (bool searched : {true, false}) {
      SCOPED_TRACE(text + (searched ? " / the final answer" : " / the answer without a search"));
      const Answered turn = searched ? answer_with(provider, {{NOT_READY}, pieces}, true)
                                     : answer_with(provider, {{"NO_SEARCH"}, pieces}, false);
      EXPECT_EQ(turn.streamed, text);
      EXPECT_EQ(turn.saved, text);
      EXPECT_EQ(turn.model_runs, searched ? 6u : 3u);
    }
  }
}

// Tool text is kept off the page and out of the chat as a block, in the final answer and in
// the answer without a search, and code that reads like it is saved as written.
TEST_F(AgenticEndToEnd, ToolTextIsABlockAndCodeIsSavedAsWritten) {
  for (const ToolTextBlock& block : tool_text_blocks("gala start")) {
    const std::vector<std::string> pieces = streamed_pieces(block.text);
    struct Case {
      const char* name;
      std::vector<std::vector<std::string>> runs;
      bool open_judgment;
      std::string text;
    } cases[] = {
        // Asking for a search again gets the retry, and then the fixed text.
        {"the final answer",
         {{NOT_READY}, pieces, pieces},
         true,
         block.final_answer.empty() ? LAST_RESORT : block.final_answer},
        {"the answer without a search",
         {{"NO_SEARCH"}, pieces},
         false,
         block.without_search.empty() ? std::string(NO_SEARCH_ANSWER_FALLBACK_TEXT)
                                      : block.without_search},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(block.text + " / " + c.name);
      const Answered turn = answer_with(provider, c.runs, c.open_judgment);
      EXPECT_EQ(strip(turn.streamed), c.text);
      EXPECT_EQ(turn.saved, c.text);
    }
  }
}

// A continuation round that writes prose and then a request adds its prose: the page and the
// chat, reloaded, hold the same answer, in a new chat and in one with turns.
TEST_F(AgenticEndToEnd, AContinuationRoundOfProseThenARequestIsSavedAsShown) {
  const std::string first = "Print it [1]:\n```py\nprint(1)";
  const std::string round = "\n```\nThat prints 1 [1].\nWEB_SEARCH: {\"query\": \"x\"}";
  const std::string answer = first + "\n```\nThat prints 1 [1].";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> runs;
    bool open_judgment;
  } cases[] = {
      {"the final answer", {{NOT_READY}, {first}, streamed_pieces(round)}, true},
      {"the answer without a search", {{"NO_SEARCH"}, {first}, streamed_pieces(round)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnServer turn_server{agentic_server_options(provider)};
    std::deque<FakeGeneration>& generations = turn_server.runtime->generations;
    generations.push_back(FakeGeneration::of_texts({"NO_SEARCH"}));
    generations.push_back(FakeGeneration::of_texts({"Earlier answer."}));
    generations.push_back(FakeGeneration::of_texts({"Earlier chat"}));
    const SseReply earlier = turn_server.chat("Say something.");
    ASSERT_EQ(earlier.last()["persisted"], true) << earlier.body;
    const long long earlier_chat = earlier.last()["thread_id"].get<long long>();
    for (const std::optional<long long> chat_id :
         {std::optional<long long>(), std::optional(earlier_chat)}) {
      if (c.open_judgment) push_open_judgment(generations);
      for (const std::vector<std::string>& run : c.runs) {
        generations.push_back(FakeGeneration::of_texts(run));
      }
      if (!chat_id) generations.push_back(FakeGeneration::of_texts({"Printing one"}));
      const SseReply reply =
          chat_id ? turn_server.chat(FRAMED, *chat_id) : turn_server.chat(FRAMED);
      EXPECT_EQ(strip(reply.streamed_text()), answer) << reply.body;
      EXPECT_EQ(reply.body.find("WEB_SEARCH"), std::string::npos) << reply.body;
      const Json& complete = reply.last();
      ASSERT_EQ(complete["persisted"], true) << reply.body;
      const Json chat = reloaded_chat(turn_server, complete);
      ASSERT_EQ(chat["turns"].size(), chat_id ? 2u : 1u) << chat.dump();
      EXPECT_EQ(chat["turns"].back()["user_message"], FRAMED);
      EXPECT_EQ(chat["turns"].back()["assistant_response"], answer);
    }
  }
}

// A title the model writes as tool text names nothing: the chat is named from the message.
TEST_F(AgenticEndToEnd, AModelTitleOfToolTextGivesTheMessagesTitle) {
  for (const char* title :
       {"WEB_SEARCH: {\"query\":\"news", "NO_SEARCH", "NO\nWEB_SEARCH:\n{\"query\": \"gala\"}"}) {
    SCOPED_TRACE(title);
    TurnServer turn_server{agentic_server_options(provider)};
    std::deque<FakeGeneration>& generations = turn_server.runtime->generations;
    generations.push_back(FakeGeneration::of_texts({"NO_SEARCH"}));
    generations.push_back(FakeGeneration::of_texts({"The gala is in May."}));
    generations.push_back(FakeGeneration::of_texts(streamed_pieces(title)));
    const SseReply reply = turn_server.chat(FRAMED);
    const Json& complete = reply.last();
    ASSERT_EQ(complete["persisted"], true) << reply.body;
    EXPECT_EQ(complete["title"], title_from_first_message(FRAMED));
    const Json chats = json_loads(turn_server.send("GET", "/api/chats").body).value;
    ASSERT_FALSE(chats["chats"].empty()) << chats.dump();
    EXPECT_EQ(chats["chats"][0]["title"], title_from_first_message(FRAMED));
  }
}

// A result page whose reply libcurl cannot take is one failed read in the trace; the turn
// answers from the other page.
TEST(AgenticHostilePage, APageWithAnOversizedHeaderIsOneFailedRead) {
  installed_test_trace_folder();
  LocalProvider hostile_provider(/*hostile_page=*/true);
  TurnServer server{agentic_server_options(hostile_provider)};
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({web_search_line("Zephyr Gala 2026 start date")}));
  server.runtime->generations.push_back(FakeGeneration::of_texts(
      {reply({{"ROW", "1"}, {"CORROBORATING_ROW", "2"}, {"RESPONSE", GALA_SENTENCE}})}));
  SseReply reply = server.chat("When does the Zephyr Gala 2026 start?");

  ASSERT_EQ(reply.types(),
            (std::vector<std::string>{"thread", "status", "status", "chunk", "complete"}))
      << reply.body;
  EXPECT_EQ(reply.streamed_text(), "The Zephyr Gala 2026 starts on May 9, 2026 [2].");
  const Json& complete = reply.last();
  ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();
  Json trace = read_json_file(complete["trace_path"].get<std::string>());
  const Json& reads = trace["target_content_fetches"];
  ASSERT_EQ(reads.size(), 2u) << trace.dump();
  EXPECT_EQ(reads[0]["error"], "URLError: <urlopen error reply header is larger than 102400 bytes>")
      << reads.dump();
  EXPECT_FALSE(reads[1].contains("error")) << reads.dump();
  EXPECT_GT(reads[1]["page_excerpt_chars"], 0) << reads.dump();
}

}  // namespace
}  // namespace kestrane::testing
