// Through the real HTTP server, engine and model runs over the scripted model runtime, under
// both web-turn controllers: a provider whose result titles (or links) carry bidirectional
// controls and a model that names the chat with them. Neither the turn's events, its saved
// sources, its trace nor the chat list may carry one, since each would reorder what the page
// shows.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/core/web_search.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/serviceable_controller.h"
#include "tests/core/fetch/fetch_fixture.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/web_turn_fakes.h"
#include "tests/webanswer/compact/compact_replies.h"

namespace kestrane::testing {
namespace {

const std::string GALA_SENTENCE = "The Zephyr Gala 2026 starts on May 9, 2026.";
const std::string DATES_SENTENCE = "Doors open for the Zephyr Gala 2026 on May 9, 2026.";
const std::string QUESTION = "When does the Zephyr Gala 2026 start?";
// A right-to-left override shows "fdp.exe" as "exe.pdf"; an isolate hides the one inside it.
const std::string OVERRIDDEN_TITLE = "Zephyr Gala \u202efdp.exe\u202c 2026";
const std::string ISOLATED_TITLE = "\u2066Zephyr Gala\u2069 dates\u2067\u2068\u2069";
const std::string MODEL_TITLE = "Gala \u202etrats\u202c \u2066day\u2069";

// Every text in the value, keys included, that holds a bidirectional control.
void collect_controlled(const Json& value, const std::string& where,
                        std::vector<std::string>& found) {
  auto check = [&](const std::string& text, const std::string& at) {
    for (char32_t cp : to_u32(text)) {
      if (is_bidi_control(cp)) {
        found.push_back(at + ": " + text);
        return;
      }
    }
  };
  if (value.is_string()) {
    check(value.get<std::string>(), where);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      check(it.key(), where);
      collect_controlled(it.value(), where + "." + it.key(), found);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      collect_controlled(value[i], where + "[" + std::to_string(i) + "]", found);
    }
  }
}

std::vector<std::string> controlled_texts(const Json& value, const std::string& where) {
  std::vector<std::string> found;
  collect_controlled(value, where, found);
  return found;
}

// Where a result's link points after its host: the path (with query and fragment) in the
// link, and the request target a read of it sends.
struct ResultPage {
  std::string path;
  std::string target;
};

// A search provider on loopback whose two results carry the controls in their titles, and in
// their links where the paths given have them; the pages they point at state the date. A
// result follows them for each of `mirror_hosts`, a host name with a control in it.
class ControlledTitleProvider {
 public:
  explicit ControlledTitleProvider(ResultPage gala = {"/gala", "/gala"},
                                   ResultPage dates = {"/dates", "/dates"},
                                   std::vector<std::string> mirror_hosts = {})
      : gala_(std::move(gala)), dates_(std::move(dates)), mirror_hosts_(std::move(mirror_hosts)) {
    env->map_name("events.test", {"127.0.0.1"});
  }

  std::shared_ptr<const WebSearchClient> client() const {
    return std::make_shared<WebSearch>("searxng", std::nullopt, web.base_url(),
                                       WebSearchEndpoints{}, env);
  }
  uint16_t port() const { return web.port(); }
  // The targets of the page reads, each with the status it was answered with.
  std::vector<std::pair<std::string, int>> page_reads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return page_reads_;
  }

 private:
  void serve(const TestRequest& request, TestConnection& connection) {
    const std::string at = ":" + std::to_string(web.port());
    if (request.target.rfind("/search?", 0) == 0) {
      Json rows = Json::array({Json{{"title", OVERRIDDEN_TITLE},
                                    {"url", "https://public.test" + at + gala_.path},
                                    {"content", GALA_SENTENCE}},
                               Json{{"title", ISOLATED_TITLE},
                                    {"url", "https://events.test" + at + dates_.path},
                                    {"content", DATES_SENTENCE}}});
      for (const std::string& host : mirror_hosts_) {
        rows.push_back(Json{{"title", "Zephyr Gala mirror"},
                            {"url", "https://" + host + at + "/gala"},
                            {"content", GALA_SENTENCE}});
      }
      connection.write(http_response(200, "OK", {{"Content-Type", "application/json"}},
                                     json_dumps(Json{{"results", rows}})));
      return;
    }
    const bool known = request.target == gala_.target || request.target == dates_.target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      page_reads_.emplace_back(request.target, known ? 200 : 404);
    }
    if (known) {
      const std::string& sentence = request.target == gala_.target ? GALA_SENTENCE : DATES_SENTENCE;
      connection.write(http_response(
          200, "OK", {{"Content-Type", "text/html; charset=utf-8"}},
          "<html><head><title>Gala</title></head><body><p>" + sentence + "</p></body></html>"));
      return;
    }
    connection.write(http_response(404, "Not Found", {}, ""));
  }

  ResultPage gala_;
  ResultPage dates_;
  std::vector<std::string> mirror_hosts_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> page_reads_;
  TlsIdentity identity = shared_pki().issue({"public.test", "events.test"}, {"127.0.0.1"});
  TestHttpServer web{"127.0.0.1",
                     [this](const TestRequest& request, TestConnection& connection) {
                       serve(request, connection);
                     },
                     &identity};
  std::shared_ptr<PermissiveFetchEnvironment> env = make_test_environment();
};

struct ControllerCase {
  std::string controller;
  // The model runs of the web turn and of a turn without a search, in order, and the titles
  // their chats get: the model names a chat only where the agentic controller answered.
  std::vector<std::string> web_turn_runs;
  std::string web_chat_title;
  std::vector<std::string> plain_turn_runs;
  std::string plain_chat_title;
};

// Web answers on under the case's controller, searching `provider`.
TurnServerOptions web_turn_options(const ControllerCase& c,
                                   const ControlledTitleProvider& provider) {
  TurnServerOptions options;
  options.auto_web = true;
  options.search_controller = c.controller;
  options.web_turns.serviceable = serviceable_web_turn_controller();
  options.web_turns.agentic = agentic_web_turn_controller();
  options.web_search = provider.client();
  return options;
}

class TitleControlsEndToEnd : public ::testing::TestWithParam<ControllerCase> {
 protected:
  static void SetUpTestSuite() { installed_test_trace_folder(); }

  ControlledTitleProvider provider;
  TurnServer server{web_turn_options(GetParam(), provider)};
};

TEST_P(TitleControlsEndToEnd, SourcesAndChatTitlesReachNoPageWithThem) {
  const ControllerCase& c = GetParam();
  for (const std::string& run : c.web_turn_runs) {
    server.runtime->generations.push_back(FakeGeneration::of_texts({run}));
  }
  SseReply web_turn = server.chat(QUESTION);
  for (const std::string& run : c.plain_turn_runs) {
    server.runtime->generations.push_back(FakeGeneration::of_texts({run}));
  }
  SseReply plain_turn = server.chat("What is tea?");

  const Json& complete = web_turn.last();
  ASSERT_EQ(complete["type"], "complete") << web_turn.body;
  EXPECT_EQ(complete["persisted"], true) << web_turn.body;
  EXPECT_EQ(complete["title"], c.web_chat_title);
  std::vector<std::string> titles;
  for (const Json& source : complete["sources"]) titles.push_back(source["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Zephyr Gala fdp.exe 2026", "Zephyr Gala dates"}))
      << web_turn.body;
  ASSERT_EQ(plain_turn.last()["type"], "complete") << plain_turn.body;
  EXPECT_EQ(plain_turn.last()["title"], c.plain_chat_title) << plain_turn.body;
  for (const SseReply* reply : {&web_turn, &plain_turn}) {
    for (size_t i = 0; i < reply->events.size(); ++i) {
      EXPECT_EQ(controlled_texts(reply->events[i], "event " + std::to_string(i)),
                std::vector<std::string>{});
    }
  }
  // The search trace and its sources.
  ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();
  const Json trace = read_json_file(complete["trace_path"].get<std::string>());
  ASSERT_FALSE(trace["searches"].empty()) << trace.dump();
  EXPECT_EQ(controlled_texts(trace, "trace"), std::vector<std::string>{});

  // What the page reads back: the chat list and each chat with its saved sources.
  HttpReply list = server.send("GET", "/api/chats");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json chats = json_loads(list.body).value;
  ASSERT_EQ(chats["chats"].size(), 2u) << list.body;
  EXPECT_EQ(controlled_texts(chats, "chats"), std::vector<std::string>{});
  EXPECT_EQ(chats["chats"][0]["title"], c.plain_chat_title);
  EXPECT_EQ(chats["chats"][1]["title"], c.web_chat_title);
  for (const Json& chat : chats["chats"]) {
    const std::string id = std::to_string(chat["thread_id"].get<long long>());
    HttpReply loaded = server.send("GET", "/api/chats/" + id);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const Json saved = json_loads(loaded.body).value;
    EXPECT_EQ(controlled_texts(saved, "chat " + id), std::vector<std::string>{});
    if (chat["thread_id"] == complete["thread_id"]) {
      ASSERT_EQ(saved["turns"].size(), 1u) << loaded.body;
      EXPECT_EQ(saved["turns"][0]["assistant_sources"], complete["sources"]);
    }
  }
}

// Without automatic web use the model names every new chat, whichever controller is set.
TEST(TitleControls, AChatTheModelNamesWithoutAWebTurn) {
  TurnServer server;
  server.runtime->generations.push_back(FakeGeneration::of_texts({"Tea is a drink."}));
  server.runtime->generations.push_back(FakeGeneration::of_texts({MODEL_TITLE}));
  SseReply reply = server.chat("What is tea?");
  ASSERT_EQ(reply.last()["type"], "complete") << reply.body;
  EXPECT_EQ(reply.last()["title"], "Gala trats day") << reply.body;
  const Json chats = json_loads(server.send("GET", "/api/chats").body).value;
  ASSERT_EQ(chats["chats"].size(), 1u);
  EXPECT_EQ(chats["chats"][0]["title"], "Gala trats day");
}

// Links with the controls (all twelve, the implicit marks included) in their path, query and
// fragment: every link the page, the trace and the saved chat get has them percent-encoded,
// and the pages are still read where they are. Results whose host holds a mark are dropped.
class LinkControlsEndToEnd : public ::testing::TestWithParam<ControllerCase> {
 protected:
  static void SetUpTestSuite() { installed_test_trace_folder(); }

  const ResultPage gala = {"/gala/\u202efdp.exe\u200f\u061c",
                           "/gala/%E2%80%AEfdp.exe%E2%80%8F%D8%9C"};
  const ResultPage dates = {
      "/dates?day=\u2066nine\u2069&m=\u200e\u202b\u202c\u202d\u2067\u2068#\u202a\u061c",
      "/dates?day=%E2%81%A6nine%E2%81%A9&m=%E2%80%8E%E2%80%AB%E2%80%AC%E2%80%AD%E2%81%A7%E2%81%A8"};
  ControlledTitleProvider provider{
      gala, dates, {"public\u200e.test", "public%E2%80%8F.test", "events\u061c.test"}};
  TurnServer server{web_turn_options(GetParam(), provider)};
};

TEST_P(LinkControlsEndToEnd, SourceLinksKeepTheirControlsOnlyPercentEncoded) {
  for (const std::string& run : GetParam().web_turn_runs) {
    server.runtime->generations.push_back(FakeGeneration::of_texts({run}));
  }
  SseReply reply = server.chat(QUESTION);
  const Json& complete = reply.last();
  ASSERT_EQ(complete["type"], "complete") << reply.body;
  const std::string at = ":" + std::to_string(provider.port());
  std::vector<std::string> links;
  for (const Json& source : complete["sources"]) links.push_back(source["url"]);
  EXPECT_EQ(links, (std::vector<std::string>{
                       "https://public.test" + at + "/gala/%E2%80%AEfdp.exe%E2%80%8F%D8%9C",
                       "https://events.test" + at + dates.target + "#%E2%80%AA%D8%9C"}))
      << reply.body;
  for (size_t i = 0; i < reply.events.size(); ++i) {
    EXPECT_EQ(controlled_texts(reply.events[i], "event " + std::to_string(i)),
              std::vector<std::string>{});
  }
  // The default controller reads the result pages; the agentic one answers from the snippets.
  const auto reads = provider.page_reads();
  if (GetParam().controller == "serviceable_v1") {
    EXPECT_FALSE(reads.empty());
  }
  for (const auto& [target, status] : reads) EXPECT_EQ(status, 200) << target;

  ASSERT_TRUE(complete["trace_path"].is_string()) << complete.dump();
  const Json trace = read_json_file(complete["trace_path"].get<std::string>());
  ASSERT_FALSE(trace["searches"].empty()) << trace.dump();
  EXPECT_EQ(controlled_texts(trace, "trace"), std::vector<std::string>{});

  const std::string id = std::to_string(complete["thread_id"].get<long long>());
  HttpReply loaded = server.send("GET", "/api/chats/" + id);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const Json saved = json_loads(loaded.body).value;
  EXPECT_EQ(controlled_texts(saved, "chat " + id), std::vector<std::string>{});
  ASSERT_EQ(saved["turns"].size(), 1u) << loaded.body;
  EXPECT_EQ(saved["turns"][0]["assistant_sources"], complete["sources"]);
}

std::vector<ControllerCase> controller_cases() {
  return {ControllerCase{"serviceable_v1",
                         {web_search_line("Zephyr Gala 2026 start date"),
                          "The Zephyr Gala 2026 starts on May 9, 2026 [1][2]."},
                         "When does the Zephyr Gala 2026",
                         {"NO_SEARCH", "Tea is a drink."},
                         "What is tea"},
          ControllerCase{
              "pipeline62",
              {web_search_line("Zephyr Gala 2026 start date"),
               reply({{"ROW", "1"}, {"CORROBORATING_ROW", "2"}, {"RESPONSE", GALA_SENTENCE}}),
               MODEL_TITLE},
              "Gala trats day",
              {"NO_SEARCH", "Tea is a drink.", MODEL_TITLE},
              "Gala trats day"}};
}

std::string controller_name(const ::testing::TestParamInfo<ControllerCase>& info) {
  return info.param.controller == "pipeline62" ? "Agentic" : "Serviceable";
}

INSTANTIATE_TEST_SUITE_P(BothControllers, TitleControlsEndToEnd,
                         ::testing::ValuesIn(controller_cases()), controller_name);
INSTANTIATE_TEST_SUITE_P(BothControllers, LinkControlsEndToEnd,
                         ::testing::ValuesIn(controller_cases()), controller_name);

}  // namespace
}  // namespace kestrane::testing
