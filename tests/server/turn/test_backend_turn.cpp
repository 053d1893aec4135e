// The real KestraneBackend with the tiny random-weight Gemma 4 model: a chat turn streams,
// is saved and named, and a turn in progress does not hold up shutdown.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/turn/turn_fixture.h"
#include "tests/support/child_under_test.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;

#ifdef KESTRANE_BACKEND_EXE

class BackendTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fixtures = std::getenv("KESTRANE_FIXTURES");
    model_ = fixtures ? std::filesystem::path(fixtures) / "gemma4-tiny" : "";
    if (model_.empty() || !std::filesystem::exists(model_)) GTEST_SKIP() << "no tiny fixture";
    auto backend = testing::start_real_backend(KESTRANE_BACKEND_EXE, dir_.path(), model_,
                                               {{"WARM_MODEL", "1"}, {"MODEL_THREADS", "2"}});
    port_ = backend.port;
    child_ = std::move(backend.child);
    ASSERT_TRUE(child_->wait_for_stdout("running at", 30s)) << child_->stderr_text();
  }

  testing::SseReply chat(const std::string& message) {
    testing::SseClient client(port_, Json{{"message", message}});
    client.read_to_end(120s);
    return client.reply();
  }

  testing::TempDir dir_;
  std::filesystem::path model_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::ChildUnderTest> child_;
};

TEST_F(BackendTurn, AChatTurnStreamsAndIsSaved) {
  testing::SseReply reply = chat("Say hello in five words.");
  ASSERT_FALSE(reply.events.empty()) << child_->stderr_text();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.events.front()["type"], "thread");
  const Json& complete = reply.last();
  ASSERT_EQ(complete["type"], "complete") << complete.dump() << child_->stderr_text();
  long long id = complete["thread_id"];
  // Random weights write random text: what matters is that it streamed and was accounted for.
  EXPECT_GT(complete["generation"]["generation_tokens"].get<long long>(), 0);
  auto loaded = testing::http_exchange(
      port_, testing::request_text("GET", "/api/chats/" + std::to_string(id), port_));
  if (complete["persisted"] != true) {
    // An answer that was not saved leaves no chat behind.
    EXPECT_EQ(loaded.status, 404);
    return;
  }
  EXPECT_EQ(loaded.status, 200);
  Json chat = json_loads(loaded.body).value;
  EXPECT_EQ(chat["turns"].size(), 1u);
  EXPECT_EQ(chat["chat"]["title"], complete["title"]);
}

TEST_F(BackendTurn, ATurnInProgressDoesNotHoldUpShutdown) {
  testing::SseClient client(port_, Json{{"message", "Tell me a long story."}});
  ASSERT_TRUE(client.wait_for_event("thread", 30s));
  auto asked = std::chrono::steady_clock::now();
  child_->send_signal(SIGINT);
  auto status = child_->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  client.read_to_end(2s);  // the stream ends with the process
}

// Forty route decisions whose clients give up after 50 ms leave the model nothing to do:
// the chat asked next starts answering about as soon as on an idle server.
TEST_F(BackendTurn, AbandonedSearchDecisionsDoNotHoldUpTheNextChat) {
  using Ms = std::chrono::milliseconds;
  // Until the answer's first chunk (or its end, should random weights show nothing).
  auto first_answer_after = [&](const std::string& message) -> Ms {
    auto asked = std::chrono::steady_clock::now();
    testing::SseClient client(port_, Json{{"message", message}});
    client.wait_for_event("chunk", 120s);
    auto answered = std::chrono::steady_clock::now();
    client.read_to_end(120s);
    if (client.reply().of_type("chunk").empty()) answered = std::chrono::steady_clock::now();
    EXPECT_EQ(client.reply().last()["type"], "complete") << child_->stderr_text();
    return std::chrono::duration_cast<Ms>(answered - asked);
  };
  first_answer_after("Hello.");  // the model finishes loading here
  const Ms idle = first_answer_after("Tell me about bridges.");

  const std::string body = R"({"message": "Tell me about the history of bridges."})";
  const std::string request = testing::request_text(
      "POST", "/api/search-decision", port_,
      {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}, body);
  std::vector<int> abandoned;
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connect_loopback(port_);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    abandoned.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);  // how long these clients are willing to wait
  for (int fd : abandoned) ::close(fd);

  const Ms after = first_answer_after("Tell me about tunnels.");
  // 2 s on a machine that answers an idle chat in half a second; a slower machine gets
  // four times its own idle figure. Forty decisions run to their end take far longer.
  const Ms bound = std::max(Ms(2000), 4 * idle);
  EXPECT_LT(after, bound) << "idle " << idle.count() << " ms, after the abandoned decisions "
                          << after.count() << " ms";
  RecordProperty("idle_first_answer_ms", static_cast<int>(idle.count()));
  RecordProperty("first_answer_after_abandoned_ms", static_cast<int>(after.count()));
}

// A model file cut short passes every check before the load; each turn then tries the load,
// and whichever way the turn goes (web answers on or off, either controller) it ends with
// one "error" that says the model could not be loaded and why, and takes its chat along.
TEST(BackendModelLoad, AModelThatCannotBeLoadedSaysSoInEveryTurn) {
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  const std::filesystem::path tiny =
      fixtures ? std::filesystem::path(fixtures) / "gemma4-tiny" / "gemma4-tiny.gguf" : "";
  if (tiny.empty() || !std::filesystem::exists(tiny)) GTEST_SKIP() << "no tiny fixture";
  struct Case {
    std::string auto_web;
    std::string controller;
  };
  const std::vector<Case> cases = {
      {"0", "serviceable_v1"},
      {"0", "pipeline62"},
      {"1", "serviceable_v1"},
      {"1", "pipeline62"},
  };
  for (const Case& c : cases) {
    const std::string name = "AUTO_WEB=" + c.auto_web + " SEARCH_CONTROLLER=" + c.controller;
    testing::TempDir dir;
    const std::filesystem::path cut = dir.path() / "cut-short.gguf";
    std::filesystem::copy_file(tiny, cut);
    std::filesystem::resize_file(cut, std::filesystem::file_size(tiny) / 2);
    // The search provider is a closed loopback port: no turn may reach anything else.
    auto backend = testing::start_real_backend(KESTRANE_BACKEND_EXE, dir.path(), cut,
                                               {{"AUTO_WEB", c.auto_web},
                                                {"SEARCH_CONTROLLER", c.controller},
                                                {"SEARCH_PROVIDER", "searxng"},
                                                {"SEARXNG_URL", "http://127.0.0.1:9/"},
                                                {"MODEL_THREADS", "2"}});
    ASSERT_TRUE(backend.child->wait_for_stdout("running at", 30s))
        << name << backend.child->stderr_text();
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::SseClient client(backend.port, Json{{"message", "What is new in Paris today?"}});
      client.read_to_end(60s);
      const testing::SseReply& reply = client.reply();
      ASSERT_FALSE(reply.events.empty()) << name;
      EXPECT_TRUE(reply.of_type("complete").empty()) << name;
      const Json& last = reply.last();
      ASSERT_EQ(last["type"], "error") << name << " " << last.dump();
      const std::string message = last["message"];
      EXPECT_NE(message.find("The model could not be loaded: "), std::string::npos) << message;
      EXPECT_NE(message.find(cut.string()), std::string::npos) << message;
      EXPECT_NE(message.find("corrupted or incomplete"), std::string::npos) << message;

      const long long id = reply.events.front()["thread_id"];
      auto listed = testing::http_exchange(
          backend.port,
          testing::request_text("GET", "/api/chats?current=" + std::to_string(id), backend.port));
      EXPECT_EQ(json_loads(listed.body).value["chats"], Json::array()) << name << listed.body;
      auto loaded = testing::http_exchange(
          backend.port,
          testing::request_text("GET", "/api/chats/" + std::to_string(id), backend.port));
      EXPECT_EQ(loaded.status, 404) << name;
    }
    EXPECT_NE(backend.child->stderr_text().find("[chat-turn-failed] "), std::string::npos) << name;
  }
}

#endif

}  // namespace
}  // namespace kestrane
