// Through the real HTTP server, engine and model runs over the scripted model runtime: the
// search-decision and no-web-answer endpoints, and a chat turn with automatic web use that
// searches a local provider, reads its pages and answers with citations, or gives its fixed
// text when the answer holds a stuttered search line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/hygiene/local_answers.h"
#include "backend/server/app_state.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/http_server.h"
#include "backend/server/routes.h"
#include "backend/server/server_settings.h"
#include "backend/server/serviceable_controller.h"
#include "backend/server/version_metadata.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/tool_call_line.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/http_test_client.h"
#include "tests/support/stuttered_search_lines.h"
#include "tests/support/web_turn_fakes.h"

namespace kestrane::testing {
namespace {

// Keeps only the parsed value, so a body that does not parse shows up through the checks each test
// makes on the result.
Json parse(const std::string& body) { return json_loads(body).value; }

// Going through `json_dumps` escapes the message, so quotes or line breaks in it still give a
// valid request body.
std::string body_of(const std::string& message) { return json_dumps(Json{{"message", message}}); }

// The failure is a callable, so the exception is thrown when the fake model calls it during a run
// and not here, while the test is still building its script.
FakeGeneration failing_generation() {
  FakeGeneration generation = FakeGeneration::of_texts({"partial"});
  generation.fail_at = 0;
  generation.failure = [] { throw std::runtime_error("the model broke"); };
  return generation;
}

TEST(SearchDecisionEndpoint, LocalQuestionsAnswerWithoutTheModel) {
  // A precondition of the test: if this question had no local answer, the request would go to the
  // model and the checks below would say nothing about the local path, so the test stops here.
  ASSERT_TRUE(local_fact_answer("What time is it?"));
  TurnServer server;
  HttpReply reply = server.send("POST", "/api/search-decision", body_of("What time is it?"));
  EXPECT_EQ(reply.status, 200);
  Json data = parse(reply.body);
  // The names are compared as a list and are not in alphabetical order, so the order of the
  // reply's fields is pinned as well as their presence.
  EXPECT_EQ(keys_of(data),
            (std::vector<std::string>{"needs_search", "query", "router_text", "local_answer",
                                      "model_label", "model_status"}));
  EXPECT_EQ(data["router_text"], "LOCAL_ANSWER");
  EXPECT_EQ(data["needs_search"], false);
  EXPECT_TRUE(server.runtime->generate_calls().empty());
}

TEST(SearchDecisionEndpoint, ReportsTheRouterVerdictAndItsRepair) {
  TurnServer server;
  // The script has to be queued before the request is sent, because `send` returns only with the
  // finished reply and the model has run by then.
  server.runtime->generations.push_back(FakeGeneration::of_texts(
      {"WEB_SEARCH: {\"query\":\"tea prices\",\"review_mode\":\"single_fact\"}"}));
  HttpReply reply = server.send("POST", "/api/search-decision", body_of("  how much is tea? "));
  EXPECT_EQ(reply.status, 200);
  Json data = parse(reply.body);
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"needs_search", "query", "router_text",
                                                     "review_mode", "invalid_router_text", "error",
                                                     "context", "model_label", "model_status"}));
  EXPECT_EQ(data["needs_search"], true);
  EXPECT_EQ(data["query"], "tea prices");
  EXPECT_EQ(data["review_mode"], "single_fact");
  EXPECT_EQ(data["invalid_router_text"], "");
  EXPECT_EQ(data["context"]["context_mode"], "router");
  // A route that parses needs one run and no repair. The count is kept for the server's lifetime,
  // so the check at the end of this test builds on it.
  EXPECT_EQ(server.runtime->generate_calls().size(), 1u);

  // An answer instead of a route: one repair, whose output is reported.
  server.runtime->generations.push_back(FakeGeneration::of_texts({"Tea is cheap."}));
  // The second scripted run is the repair. The first run's text comes back as
  // `invalid_router_text`, while `router_text` and the verdict are taken from this one.
  server.runtime->generations.push_back(FakeGeneration::of_texts({"NO_SEARCH"}));
  data = parse(server.send("POST", "/api/search-decision", body_of("is tea cheap?")).body);
  EXPECT_EQ(data["invalid_router_text"], "Tea is cheap.");
  EXPECT_EQ(data["router_text"], "NO_SEARCH");
  EXPECT_EQ(data["needs_search"], false);
  EXPECT_EQ(data["query"], "");
  // One run from the first request plus two from this one, the rejected answer and its repair. A
  // fourth would mean that a repair was itself repaired.
  EXPECT_EQ(server.runtime->generate_calls().size(), 3u);
}

TEST(SearchDecisionEndpoint, RefusalsComeBeforeAnyModelRun) {
  TurnServer server;
  // A message of spaces counts as missing, although the field is present and not empty.
  HttpReply reply = server.send("POST", "/api/search-decision", body_of("   "));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(parse(reply.body), (Json{{"error", "Message is required"}}));
  reply = server.send("POST", "/api/no-web-answer", "{not json");
  EXPECT_EQ(reply.status, 400);
  // One character over the limit of 16000, so the refusal is tested right at its edge. The reply
  // names the limit, which lets a client tell the user how much to cut.
  reply = server.send("POST", "/api/no-web-answer", body_of(std::string(16001, 'a')));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(parse(reply.body)["max_characters"], 16000);
  // A single check covers the three refusals above, since the runtime records its calls across
  // requests.
  EXPECT_TRUE(server.runtime->generate_calls().empty());
}

TEST(NoWebAnswerEndpoint, AnswersOnlyTheVisibleTextAndReportsModelErrorsWith200) {
  TurnServer server;
  // The first piece is a complete thought channel and the second is the visible answer. Only the
  // second may appear in `answer`, so the channel markers and the text between them must both be
  // dropped.
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({"<|channel>thought\nweighing it<channel|>", "Tea is a drink."}));
  HttpReply reply = server.send("POST", "/api/no-web-answer", body_of("What is tea?"));
  EXPECT_EQ(reply.status, 200);
  Json data = parse(reply.body);
  EXPECT_EQ(keys_of(data), (std::vector<std::string>{"answer", "error", "context", "model_label",
                                                     "model_status"}));
  EXPECT_EQ(data["answer"], "Tea is a drink.");
  EXPECT_EQ(data["error"], "");
  EXPECT_EQ(data["context"]["context_mode"], "normal_chat");

  // A model that throws is reported inside a normal reply: the status stays 200 and the `error`
  // field is filled. Only its being non-empty is checked, so the wording can change without
  // breaking this test.
  server.runtime->generations.push_back(failing_generation());
  reply = server.send("POST", "/api/no-web-answer", body_of("What is tea?"));
  EXPECT_EQ(reply.status, 200);
  data = parse(reply.body);
  EXPECT_NE(data["error"], "");
}

// --- a whole web turn --------------------------------------------------------------------

class WebTurnEndToEnd : public ::testing::Test {
 protected:
  // Runs once, before the first fixture of the suite is built. The returned folder is dropped
  // here; the first test below asks for it again to compare it with the path of its trace.
  static void SetUpTestSuite() { installed_test_trace_folder(); }

  // By the time this body runs, the members below have started the local web server and stored its
  // port. The body then builds the state, waits for the model, binds the server, completes the
  // context and only then starts serving, so no request can meet a half-built context.
  WebTurnEndToEnd() {
    ServerOptions args;
    args.model = "/models/gemma-4-e4b-it-4bit";
    // Warming is left out of the options because the constructor starts it itself further down and
    // waits for it, which gives it a definite point where the model is loaded.
    args.warm_model = false;
    // The database lies in this fixture's own temporary folder, so each test starts with no chats.
    // The checks on the number of turns and the lookup of the first chat depend on that.
    args.chat_db = (dir.path() / "chats.sqlite").string();
    args.auto_web = true;
    args.search_controller = "serviceable_v1";
    args.search_provider = "searxng";
    auto search = std::make_shared<WebSearch>("searxng", std::nullopt, web.base_url(),
                                              WebSearchEndpoints{}, env);
    context->state = std::make_shared<AppState>(args, runtime, search, true);
    context->routes = &server_routes();
    context->static_dir = dir.path();
    context->web_turns.serviceable = serviceable_web_turn_controller();
    context->state->engine->start_warmup();
    auto& engine = *context->state->engine;
    // Throwing here is harmless to the cleanup: the serving thread has not started, and the
    // destructor, which would join it, does not run for an object whose constructor failed.
    if (!eventually([&] { return engine.model_status()["loaded"] == true; })) {
      throw std::runtime_error("the fake model did not load");
    }
    HttpServerConfig config;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real number is known only after binding and is read through `bound_port()`.
    config.port = 0;
    server = std::make_shared<HttpServer>(config, make_request_handler(context));
    // These two fields depend on the bound socket, so they can be filled only after the server
    // exists. They must be set before the thread below starts to serve requests that use the same
    // context.
    context->port = server->bound_port();
    context->loopback_bind = server->bound_to_loopback();
    // The thread holds its own shared pointer, so the server lives at least as long as the loop
    // running in it.
    serving = std::thread([s = server] { s->serve_forever(); });
  }
  // Shutdown has to come before the join, or the join would wait for a loop nobody ended. Both
  // happen before any member is destroyed, so the web server, the runtime and the state outlive
  // the last request being served.
  ~WebTurnEndToEnd() override {
    server->shutdown();
    serving.join();
  }

  // Streams one turn whose model runs write these pieces, in a new chat or in `chat_id`: what
  // was streamed, and the turn the chat saved, read back.
  std::pair<std::string, Json> answer_with(const std::vector<std::vector<std::string>>& runs,
                                           std::optional<long long> chat_id = std::nullopt) {
    // One scripted generation for each inner list, in the order the turn runs the model:
    // `{{"NO_SEARCH"}, {"Earlier answer."}}` is a router run followed by an answer run.
    for (const std::vector<std::string>& run : runs) {
      runtime->generations.push_back(FakeGeneration::of_texts(run));
    }
    Json request{{"message", "Where does Assam tea come from?"}};
    if (chat_id) request["thread_id"] = *chat_id;
    SseClient client(server->bound_port(), request);
    client.read_to_end(std::chrono::milliseconds(20000));
    const SseReply& reply = client.reply();
    const Json& complete = reply.last();
    // The checks here are `EXPECT_` and not `ASSERT_` because gtest's fatal checks return without
    // a value, which a function returning a pair does not allow. The next line leaves by hand when
    // there is no chat to load.
    EXPECT_EQ(complete["persisted"], true) << reply.body;
    if (!complete["thread_id"].is_number_integer()) return {};
    // The chat is loaded through the public endpoint, so callers compare what a reloaded page
    // would show, not what the stream claimed to have saved.
    const HttpReply loaded = http_exchange(
        server->bound_port(),
        request_text("GET", "/api/chats/" + std::to_string(complete["thread_id"].get<long long>()),
                     server->bound_port()));
    const Json chat = parse(loaded.body);
    // A given `chat_id` must name a chat that holds exactly one turn, so that this one makes two.
    // A new chat holds only this turn.
    EXPECT_EQ(chat["turns"].size(), chat_id ? 2u : 1u) << loaded.raw;
    // The last turn is the one just made. With no turns a null value is returned, since `back()`
    // on an empty array is undefined.
    return {reply.streamed_text(), chat["turns"].empty() ? Json() : chat["turns"].back()};
  }

  static inline const std::string SEARCH_LINE = "WEB_SEARCH: {\"query\":\"assam tea origin\"}";

  // One handler plays both the search provider and the sites it lists. It is steered only by words
  // in the request target, so a test picks a behaviour through its query. Being static, it reaches
  // the ports through the static members below.
  static void serve_web(const TestRequest& request, TestConnection& connection) {
    const std::string& target = request.target;
    if (target.rfind("/search?", 0) == 0 && target.find("moved") != std::string::npos) {
      const std::string location =
          "http://127.0.0.2:" + std::to_string(port_of_internal.load()) + "/search?q=moved";
      connection.write(http_response(302, "Found", {{"Location", location}}, ""));
      return;
    }
    // A target holding "heavy" (a query or a page): the reply has one header line over
    // libcurl's 100 KiB limit.
    HeaderList reply_headers = {{"Content-Type", "application/json"}};
    // The search for the whole target catches both uses: a search whose query holds the word, and
    // the path `/heavy-page` that a `hostile` query puts in its first row.
    if (target.find("heavy") != std::string::npos) {
      reply_headers.emplace_back("X-Filler", std::string(LONG_HEADER_BYTES, 'a'));
    }
    if (target.rfind("/search?", 0) == 0) {
      Json rows = Json::array();
      for (int n : {1, 2}) {
        std::string id = std::to_string(n);
        // A query holding "hostile": the first result's page has that header line.
        std::string page =
            n == 1 && target.find("hostile") != std::string::npos ? "/heavy-page" : "/page" + id;
        // The URLs lead back to this same server under the name `public.test`. The query `assam
        // tea origin` lists `/page1` and `/page2`; `hostile assam tea` lists `/heavy-page` and
        // `/page2`.
        rows.push_back(Json{{"title", "Assam tea history " + id},
                            {"url", "https://public.test:" + std::to_string(port_of_web) + page},
                            {"content", "Snippet about Assam tea " + id}});
      }
      connection.write(
          http_response(200, "OK", reply_headers, json_dumps(Json{{"results", rows}})));
      return;
    }
    if (target.rfind("/page", 0) == 0 || target == "/heavy-page") {
      // Overwrites the content type by position, so that header must stay first in the list; the
      // filler, if there is one, comes after it.
      reply_headers[0].second = "text/html; charset=utf-8";
      // "Brahmaputra" and "1830s" occur in the page and not in the result snippets, so finding
      // them in a trace's excerpt proves that the page itself was read.
      std::string html =
          "<html><head><title>Assam</title></head><body><p>Assam tea is grown in the Brahmaputra "
          "valley of India and was first commercially produced in the 1830s.</p></body></html>";
      connection.write(http_response(200, "OK", reply_headers, html));
      return;
    }
    connection.write(http_response(404, "Not Found", {}, ""));
  }

  // 100 KiB is 102400 bytes, so the value alone is 100 bytes over, before the header's name is
  // counted.
  static constexpr size_t LONG_HEADER_BYTES = 102500;

  // Static because `serve_web` is. It is written while the fixture is being built, before any
  // search can ask for result rows.
  static inline uint16_t port_of_web = 0;
  // Where the search redirects a query holding "moved": a local address of no provider.
  static inline std::atomic<uint16_t> port_of_internal{0};
  TempDir dir;
  // The certificate covers the host name used in the result URLs and the address the server
  // listens on. It must be declared before `web`, which takes its address while being constructed.
  TlsIdentity identity = shared_pki().issue({"public.test"}, {"127.0.0.1"});
  TestHttpServer web{"127.0.0.1", serve_web, &identity};
  // The flag is never read; its initializer is there to run at this point in member order, right
  // after `web` has a port.
  bool port_known = [this] {
    port_of_web = web.port();
    return true;
  }();
  std::shared_ptr<PermissiveFetchEnvironment> env = make_test_environment();
  std::shared_ptr<FakeModelRuntime> runtime = std::make_shared<FakeModelRuntime>();
  std::shared_ptr<HandlerContext> context = std::make_shared<HandlerContext>();
  std::shared_ptr<HttpServer> server;
  std::thread serving;
};

TEST_F(WebTurnEndToEnd, SearchesReadsAndAnswersWithCitationsAndLeavesATrace) {
  // Two runs make a searched turn: the router's line, then the grounded answer, split in two to
  // show that the pieces are joined.
  runtime->generations.push_back(
      FakeGeneration::of_texts({"WEB_SEARCH: {\"query\":\"assam tea origin\"}"}));
  runtime->generations.push_back(FakeGeneration::of_texts(
      {"Assam tea is grown in India's Brahmaputra valley [1], ", "since the 1830s [2]."}));
  SseClient client(server->bound_port(), Json{{"message", "Where does Assam tea come from?"}});
  client.read_to_end(std::chrono::milliseconds(20000));
  const SseReply& reply = client.reply();

  std::vector<std::string> types = reply.types();
  // Fatal, because the checks below index into the events and would read past the end of a short
  // reply.
  ASSERT_GE(types.size(), 5u) << reply.body;
  EXPECT_EQ(types, (std::vector<std::string>{"thread", "status", "status", "chunk", "complete"}))
      << reply.body;
  // The query shown to the user is their own message, not the router's `assam tea origin`. The
  // `search_query` field of the last event follows the same rule.
  EXPECT_EQ(reply.events[1], (Json{{"type", "status"},
                                   {"status", "searching"},
                                   {"query", "Where does Assam tea come from?"}}));
  EXPECT_EQ(reply.events[2], (Json{{"type", "status"}, {"message", "Reading 2 sources"}}));
  EXPECT_EQ(reply.streamed_text(),
            "Assam tea is grown in India's Brahmaputra valley [1], since the 1830s [2].");
  const Json& complete = reply.last();
  EXPECT_EQ(complete["persisted"], true);
  EXPECT_EQ(complete["search_query"], "Where does Assam tea come from?");
  ASSERT_EQ(complete["sources"].size(), 2u);
  EXPECT_EQ(complete["sources"][0]["number"], 1);
  EXPECT_EQ(complete["sources"][0]["title"], "Assam tea history 1");
  // Fatal, because reading a null path as a string would throw and hide the event that explains
  // it.
  ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();

  std::filesystem::path trace_path = complete["trace_path"].get<std::string>();
  EXPECT_EQ(trace_path.parent_path(), installed_test_trace_folder());
  Json trace = read_json_file(trace_path);
  EXPECT_EQ(trace["search_controller"], "serviceable_v1");
  EXPECT_EQ(trace["grounded_answer_validation"]["valid"], true);
  ASSERT_EQ(trace["searches"].size(), 1u);
  EXPECT_EQ(trace["searches"][0]["raw_result_count"], 2);
  EXPECT_NE(
      trace["searches"][0]["results"][0]["page_excerpt"].get<std::string>().find("Brahmaputra"),
      std::string::npos);
  EXPECT_TRUE(trace["request_telemetry"].contains("finished_at"));
}

// The provider's redirect to a local address ends the turn as a failed search: nothing
// connects there and nothing it would say reaches the answer.
TEST_F(WebTurnEndToEnd, AProviderRedirectToALocalAddressIsAFailedSearch) {
  // This server would answer with a well-formed result if it were reached, so a followed redirect
  // would put its title in the reply and raise its connection count.
  TestHttpServer internal("127.0.0.2", [](const TestRequest&, TestConnection& connection) {
    connection.write(http_response(
        200, "OK", {{"Content-Type", "application/json"}},
        R"({"results":[{"title":"Internal admin","url":"https://public.test/","content":"x"}]})"));
  });
  // The port must be stored before the turn starts, since the redirect is built from it while the
  // search is running.
  port_of_internal = internal.port();
  // Only the router's run is scripted: the search fails, so the turn ends with the fixed text and
  // no grounded answer is asked for.
  runtime->generations.push_back(
      FakeGeneration::of_texts({"WEB_SEARCH: {\"query\":\"moved tea\"}"}));
  // The steering word is in the message as well as in the routed query, so the provider redirects
  // whichever of the two it is sent.
  SseClient client(server->bound_port(), Json{{"message", "Where has the tea moved?"}});
  client.read_to_end(std::chrono::milliseconds(20000));
  const SseReply& reply = client.reply();
  EXPECT_EQ(reply.streamed_text(), SERVICEABLE_SEARCH_FAILED_MESSAGE) << reply.body;
  EXPECT_EQ(reply.body.find("Internal admin"), std::string::npos) << reply.body;
  EXPECT_EQ(internal.connections(), 0);
  const Json& complete = reply.last();
  ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();
  Json trace = read_json_file(complete["trace_path"].get<std::string>());
  ASSERT_EQ(trace["searches"].size(), 1u) << trace.dump();
  // The error names only the origin of the redirect target. The `/search?q=moved` that the
  // provider sent is not repeated.
  EXPECT_EQ(trace["searches"][0]["error"],
            "URLError: <urlopen error search provider redirect URL resolved to a non-public "
            "address (http://127.0.0.2:" +
                std::to_string(internal.port()) +
                "); only the configured instance's own origin may be on a local network>");
}

// One result page whose reply libcurl cannot take is one page not read: the answer comes from
// the other.
TEST_F(WebTurnEndToEnd, APageWithAnOversizedHeaderIsOneFailedRead) {
  runtime->generations.push_back(
      FakeGeneration::of_texts({"WEB_SEARCH: {\"query\":\"hostile assam tea\"}"}));
  // The answer cites record 2, the page that could be read; record 1 is the one with the oversized
  // header.
  runtime->generations.push_back(
      FakeGeneration::of_texts({"Assam tea was first produced in the 1830s [2]."}));
  SseClient client(server->bound_port(), Json{{"message", "When was hostile Assam tea made?"}});
  client.read_to_end(std::chrono::milliseconds(20000));
  const SseReply& reply = client.reply();
  EXPECT_EQ(reply.types(),
            (std::vector<std::string>{"thread", "status", "status", "chunk", "complete"}))
      << reply.body;
  EXPECT_EQ(reply.streamed_text(), "Assam tea was first produced in the 1830s [2].");
  const Json& complete = reply.last();
  // Both results stay listed as sources. The failed read shows only in the trace, as an empty
  // excerpt for the first result.
  ASSERT_EQ(complete["sources"].size(), 2u) << complete.dump();
  Json trace = read_json_file(complete["trace_path"].get<std::string>());
  const Json& results = trace["searches"][0]["results"];
  ASSERT_EQ(results.size(), 2u) << trace.dump();
  EXPECT_EQ(results[0]["page_excerpt"], "") << results[0].dump();
  EXPECT_NE(results[1]["page_excerpt"].get<std::string>().find("1830s"), std::string::npos);
}

// A grounded answer that ends holding a stuttered search line asked for a search, even when
// its prose cites the records: the fixed text is streamed and saved, never the line.
TEST_F(WebTurnEndToEnd, AStutteredSearchLineInTheAnswerGetsTheFixedText) {
  const std::string cited = "Assam tea was first produced in the 1830s [2].";
  for (const std::string& stutter : stuttered_search_lines("assam tea origin")) {
    // Each stutter is tried alone and after a properly cited sentence, since a valid citation must
    // not carry the search line through the check.
    for (const std::string& answer : {stutter, cited + "\n" + stutter}) {
      SCOPED_TRACE(answer);
      runtime->generations.push_back(
          FakeGeneration::of_texts({"WEB_SEARCH: {\"query\":\"assam tea origin\"}"}));
      runtime->generations.push_back(FakeGeneration::of_texts(streamed_pieces(answer)));
      SseClient client(server->bound_port(), Json{{"message", "Where does Assam tea come from?"}});
      client.read_to_end(std::chrono::milliseconds(20000));
      const SseReply& reply = client.reply();

      EXPECT_EQ(reply.types(),
                (std::vector<std::string>{"thread", "status", "status", "chunk", "complete"}))
          << reply.body;
      EXPECT_EQ(reply.streamed_text(), SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE);
      // The whole stream is searched, status and final events included, not just the answer text.
      // The needle leaves out the start of the word, so a line with a damaged beginning is found
      // too.
      EXPECT_EQ(reply.body.find("_SEARCH"), std::string::npos) << reply.body;
      const Json& complete = reply.last();
      EXPECT_EQ(complete["persisted"], true);
      ASSERT_TRUE(complete["thread_id"].is_number_integer()) << complete.dump();
      const HttpReply loaded = http_exchange(
          server->bound_port(),
          request_text("GET",
                       "/api/chats/" + std::to_string(complete["thread_id"].get<long long>()),
                       server->bound_port()));
      const Json chat = parse(loaded.body);
      ASSERT_EQ(chat["turns"].size(), 1u) << loaded.raw;
      EXPECT_EQ(chat["turns"][0]["assistant_response"], SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE);

      ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();
      Json trace = read_json_file(complete["trace_path"].get<std::string>());
      // The fixed text does not say why the answer was refused, so the trace is checked for the
      // reason.
      EXPECT_EQ(trace["grounded_answer_validation"]["error"],
                "grounded answer attempted another tool call");
    }
  }
}

// No streamed or saved answer holds a tool line: a router that writes one failed to route, a
// grounded answer that writes one asked for another search, and the answer without a search
// drops it. Prose that names a search word is saved as written.
TEST_F(WebTurnEndToEnd, NoAnswerHoldsAToolLineAndProseIsSavedAsWritten) {
  const std::string search_line = SEARCH_LINE;
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> runs;
    std::string text;
  };
  std::vector<Case> cases;
  for (const ToolLineAnswer& tool : unreadable_tool_line_answers()) {
    const std::vector<std::string> pieces = streamed_pieces(tool.text);
    // Only a label for failure messages; `substr` accepts texts shorter than 40 characters.
    const std::string name = tool.text.substr(0, 40);
    cases.push_back({name + " / the grounded answer",
                     {{search_line}, pieces},
                     std::string(SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE)});
    // Here the tool line is dropped and the remaining prose is the answer. If nothing remains, the
    // fallback text is expected, so the user never gets an empty reply.
    cases.push_back({name + " / the answer without a search",
                     {{"NO_SEARCH"}, pieces},
                     tool.without_tool_text.empty() ? std::string(NO_SEARCH_ANSWER_FALLBACK_TEXT)
                                                    : tool.without_tool_text});
    // A bare `NO_SEARCH` is a proper route when the router writes it, so it can be wrong only as
    // an answer.
    if (tool.text != "NO_SEARCH") {
      cases.push_back(
          {name + " / the router", {pieces}, std::string(SERVICEABLE_ROUTER_FAILED_MESSAGE)});
    }
  }
  for (const std::string& prose : prose_beside_search_words()) {
    cases.push_back(
        {prose + " / the grounded answer", {{search_line}, streamed_pieces(prose)}, prose});
    cases.push_back(
        {prose + " / the answer without a search", {{"NO_SEARCH"}, streamed_pieces(prose)}, prose});
  }
  // Looks like a call to a search tool but is code inside a sentence, so it must come through
  // unchanged.
  const std::string defined = "Define it as `def web_search(query):` and call it.";
  cases.push_back({defined, {{"NO_SEARCH"}, streamed_pieces(defined)}, defined});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [streamed, turn] = answer_with(c.runs);
    // Only the streamed text is stripped: space around it is tolerated on the page, while the
    // saved answer has to match exactly.
    EXPECT_EQ(strip(streamed), c.text);
    EXPECT_FALSE(holds_tool_text(streamed)) << streamed;
    EXPECT_EQ(turn["assistant_response"], c.text);
  }
}

// Tool text is kept off the page and out of the chat as a block, in the grounded answer and in
// the answer without a search, and code that reads like it is saved as written.
TEST_F(WebTurnEndToEnd, ToolTextIsABlockAndCodeIsSavedAsWritten) {
  for (const ToolTextBlock& block : tool_text_blocks("assam tea origin")) {
    const std::vector<std::string> pieces = streamed_pieces(block.text);
    // One block can have different results on the two paths, so each has its own expected text. An
    // empty one means nothing was left to show, and that path's fixed text takes its place.
    struct Case {
      const char* name;
      std::vector<std::vector<std::string>> runs;
      std::string text;
    } cases[] = {
        {"the grounded answer",
         {{SEARCH_LINE}, pieces},
         block.final_answer.empty() ? std::string(SERVICEABLE_ANSWER_CHECK_FAILED_MESSAGE)
                                    : block.final_answer},
        {"the answer without a search",
         {{"NO_SEARCH"}, pieces},
         block.without_search.empty() ? std::string(NO_SEARCH_ANSWER_FALLBACK_TEXT)
                                      : block.without_search},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(block.text + " / " + c.name);
      const auto [streamed, turn] = answer_with(c.runs);
      EXPECT_EQ(strip(streamed), c.text);
      EXPECT_EQ(turn["assistant_response"], c.text);
    }
  }
}

// A continuation round of the answer without a search that writes prose and then a request
// adds its prose: the page and the chat, reloaded, hold the same answer.
TEST_F(WebTurnEndToEnd, AContinuationRoundOfProseThenARequestIsSavedAsShown) {
  // The first run leaves its code fence open and the next one closes it, adds a sentence and then
  // writes a request spread over two lines. The expected answer keeps the closing fence and the
  // sentence and loses everything from `WEB_SEARCH` on.
  const std::string first = "Brew it:\n```py\nbrew(tea)";
  const std::string round = "\n```\nThat brews it.\nWEB_SEARCH: {\n\"query\": \"x\"}";
  const std::string answer = first + "\n```\nThat brews it.";
  // Makes a chat with exactly one turn, which is what `answer_with` requires of a chat it is told
  // to continue.
  const auto [earlier, earlier_turn] = answer_with({{"NO_SEARCH"}, {"Earlier answer."}});
  ASSERT_EQ(earlier_turn["assistant_response"], "Earlier answer.");
  // Must be read before the loop, while this is the only chat in the database; the first pass adds
  // another, and index 0 would no longer be certain to mean this one.
  const long long chat_id = parse(
      http_exchange(server->bound_port(), request_text("GET", "/api/chats", server->bound_port()))
          .body)["chats"][0]["thread_id"];
  // The first pass opens a new chat and the second continues the earlier one, so saving is checked
  // both for a first turn and for a later one.
  for (const std::optional<long long> chat : {std::optional<long long>(), std::optional(chat_id)}) {
    const auto [streamed, turn] =
        answer_with({{"NO_SEARCH"}, {first}, streamed_pieces(round)}, chat);
    EXPECT_EQ(strip(streamed), answer);
    EXPECT_EQ(turn["assistant_response"], answer);
  }
}

// The same header line on the provider's reply is a failed search, told as what it is.
TEST_F(WebTurnEndToEnd, AProviderReplyWithAnOversizedHeaderIsAFailedSearch) {
  runtime->generations.push_back(
      FakeGeneration::of_texts({"WEB_SEARCH: {\"query\":\"heavy tea\"}"}));
  SseClient client(server->bound_port(), Json{{"message", "What is heavy tea?"}});
  client.read_to_end(std::chrono::milliseconds(20000));
  const SseReply& reply = client.reply();
  // There is one status event instead of two: the search was announced, but with no results there
  // were no sources to read.
  EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "status", "chunk", "complete"}))
      << reply.body;
  EXPECT_EQ(reply.streamed_text(), SERVICEABLE_SEARCH_FAILED_MESSAGE) << reply.body;
  Json trace = read_json_file(reply.last()["trace_path"].get<std::string>());
  // The limit in the message is 100 KiB, 100 times 1024, which the filler header exceeds. The
  // cause is named as a header that is too large and not as a general connection error.
  EXPECT_EQ(trace["searches"][0]["error"],
            "URLError: <urlopen error reply header is larger than 102400 bytes>");
}

}  // namespace
}  // namespace kestrane::testing
