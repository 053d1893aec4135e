// The real KestraneBackend: with the tiny random-weight Gemma 4 model a chat turn streams and
// is saved and named; a turn waiting for the model does not hold up shutdown.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "backend/common/clock.h"
#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"
#include "backend/terminal/gemma_tui.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/child_under_test.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_model_runtime.h"
#include "tests/support/patience.h"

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
    ASSERT_TRUE(child_->wait_for_stdout("running at", testing::PATIENCE)) << child_->stderr_text();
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

// A message within the length limit whose prompt outgrows the model's context (1,024 tokens
// here): the turn fails with an error that says how to fit it, the console logs it, and its
// chat goes with it.
TEST_F(BackendTurn, AMessageTooLongForTheContextFailsTheTurnAndSaysHow) {
  std::string message;
  for (int i = 0; i < 15988; ++i) message += i % 2 == 0 ? "\u6cb3" : "\u5ddd";  // 河川
  testing::SseReply reply = chat(message);
  ASSERT_FALSE(reply.events.empty()) << child_->stderr_text();
  // The model may still be loading when the turn starts; nothing else comes before the error.
  std::vector<std::string> types = reply.types();
  std::erase(types, "status");
  EXPECT_EQ(types, (std::vector<std::string>{"thread", "error"})) << reply.body;
  const std::string error = reply.last().value("message", "");
  EXPECT_EQ(error.rfind("PromptTooLongError: The message is too long for the model's context", 0),
            0u)
      << error;
  EXPECT_NE(error.find("the context holds 1024 (MODEL_CONTEXT_SIZE)"), std::string::npos) << error;
  ASSERT_TRUE(child_->wait_for_stderr("[chat-turn-failed] ", testing::PATIENCE))
      << child_->stderr_text();
  const std::string log = child_->stderr_text();
  const size_t line = log.find("[chat-turn-failed] ");
  EXPECT_NE(log.find("PromptTooLongError", line), std::string::npos) << log;
  const long long id = reply.events.front()["thread_id"];
  auto loaded = testing::http_exchange(
      port_, testing::request_text("GET", "/api/chats/" + std::to_string(id), port_));
  EXPECT_EQ(loaded.status, 404);
}

// A backend in `folder` whose `model`, once the start has checked the file, is a named pipe: a
// turn's load opens it and waits for a writer, which only the test brings. None (and a
// failure) when it cannot be set up.
std::optional<testing::RealBackend> start_backend_with_held_model(
    const std::filesystem::path& folder, const std::filesystem::path& model) {
  std::ofstream(model) << "";  // what the start-up check looks at
  auto backend = testing::start_real_backend(KESTRANE_BACKEND_EXE, folder, model,
                                             {{"WARM_MODEL", "0"}, {"MODEL_THREADS", "2"}});
  if (!backend.child->wait_for_stdout("running at", testing::PATIENCE)) {
    ADD_FAILURE() << backend.child->stderr_text();
    return std::nullopt;
  }
  const std::filesystem::path pipe = folder / "held.pipe";
  if (::mkfifo(pipe.c_str(), 0600) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return std::nullopt;
  }
  std::filesystem::rename(pipe, model);
  return backend;
}

// Lets a backend's model load, waiting in the pipe start_backend_with_held_model put in place
// of `model`, go on: it reads the pipe to its end, and `real` takes the model's path.
void release_held_model(const std::filesystem::path& model, const std::filesystem::path& real,
                        const testing::RealBackend& backend) {
  // A writer opens the pipe without waiting once the load has opened it to read.
  int writer = -1;
  ASSERT_TRUE(testing::eventually([&] {
    writer = ::open(model.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  })) << backend.child->stderr_text();
  std::filesystem::rename(real, model);
  ::close(writer);
}

// A new empty chat in `db`, made two hours ago: old enough for every sweep.
std::int64_t old_empty_chat(const std::filesystem::path& db) {
  ChatStore store(db);
  const std::int64_t chat = store.create_thread();
  SqliteConnection conn(db);
  auto age = conn.prepare("UPDATE threads SET created_at = ? WHERE thread_id = ?");
  age.bind(1, iso_timestamp_s(std::chrono::system_clock::now() - 2h)).bind(2, chat);
  age.run();
  return chat;
}

// A turn in an empty chat made over an hour ago (a "New chat" left open in another window)
// waits in its model load, held in a pipe, while another client or a terminal client on the
// same database does its housekeeping: the chat stays through all of it and after the turn.
TEST(BackendHousekeeping, AnOldEmptyChatBeingAnsweredOutlivesEveryOtherHousekeeping) {
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  const std::filesystem::path tiny =
      fixtures ? std::filesystem::path(fixtures) / "gemma4-tiny" / "gemma4-tiny.gguf" : "";
  if (tiny.empty() || !std::filesystem::exists(tiny)) GTEST_SKIP() << "no tiny fixture";
  struct Neighbour {
    std::string name;
    // Returns once its housekeeping has run.
    std::function<void(const testing::RealBackend&, const std::filesystem::path& db)> act;
  };
  const std::vector<Neighbour> neighbours = {
      {"a chat list that names no chat",
       [](const testing::RealBackend& backend, const std::filesystem::path&) {
         auto listed = testing::http_exchange(
             backend.port, testing::request_text("GET", "/api/chats", backend.port));
         EXPECT_EQ(listed.status, 200) << listed.body;
       }},
      {"a new chat",
       [](const testing::RealBackend& backend, const std::filesystem::path&) {
         auto created = testing::http_exchange(
             backend.port, testing::request_text("POST", "/api/chats", backend.port));
         EXPECT_EQ(created.status, 200) << created.body;
       }},
      {"a turn in another chat",
       [](const testing::RealBackend& backend, const std::filesystem::path&) {
         // A question the backend answers itself; its housekeeping runs before its chat is
         // announced.
         testing::SseClient other(backend.port, Json{{"message", "What time is it?"}});
         EXPECT_TRUE(other.wait_for_event("thread", testing::PATIENCE)) << other.reply().body;
       }},
      {"a terminal client starting",
       [](const testing::RealBackend&, const std::filesystem::path& db) {
         testing::TempDir models;
         TerminalOptions options;
         options.model = models.path().string();
         options.chat_db = db.string();
         TuiServices services;
         services.runtime = std::make_shared<testing::FakeModelRuntime>();
         GemmaTUI terminal(options, std::move(services));
       }},
  };
  for (const Neighbour& neighbour : neighbours) {
    SCOPED_TRACE(neighbour.name);
    testing::TempDir dir;
    const std::filesystem::path db = dir.path() / "chats.sqlite";
    const std::int64_t old_chat = old_empty_chat(db);
    const std::filesystem::path model = dir.path() / "held.gguf";
    const std::filesystem::path real = dir.path() / "tiny.gguf";
    std::filesystem::copy_file(tiny, real);
    std::optional<testing::RealBackend> held = start_backend_with_held_model(dir.path(), model);
    ASSERT_TRUE(held);
    testing::RealBackend& backend = *held;

    testing::SseClient turn(backend.port,
                            Json{{"message", "Hello there."}, {"thread_id", old_chat}});
    ASSERT_TRUE(turn.wait_for_event("thread", testing::PATIENCE)) << turn.reply().body;
    EXPECT_EQ(turn.reply().events.front()["thread_id"], old_chat);
    neighbour.act(backend, db);
    EXPECT_TRUE(ChatStore(db).get_thread(old_chat)) << backend.child->stderr_text();

    // The load fails on the pipe; a chat the turn was given stays after it.
    release_held_model(model, real, backend);
    turn.read_to_end(testing::PATIENCE);
    EXPECT_EQ(turn.reply().last()["type"], "error") << turn.reply().body;
    EXPECT_EQ(turn.reply().body.find("ChatDeletedError"), std::string::npos) << turn.reply().body;
    EXPECT_TRUE(ChatStore(db).get_thread(old_chat));
    backend.child->send_signal(SIGINT);
    EXPECT_EQ(backend.child->wait_exit(testing::PATIENCE), 0) << backend.child->stderr_text();
  }
}

// Open-file-description locks on the file with inode `ino`, as the kernel lists them.
int ofd_locks_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  int count = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("OFDLCK") == std::string::npos) continue;
    const std::string file = ":" + std::to_string(ino) + " ";
    if (line.find(file) != std::string::npos) ++count;
  }
  return count;
}

// The marks path links to the chat database: a turn waiting in its model load holds no mark
// on the database (a mark made through the link would be a lock on it), and housekeeping
// beside the turn deletes no chat.
TEST(BackendHousekeeping, AMarksPathLinkedToTheDatabaseIsNeverOpenedThroughIt) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& db, const std::filesystem::path& marks)> link;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [](const auto& db, const auto& marks) { std::filesystem::create_symlink(db, marks); }},
      {"a hard link",
       [](const auto& db, const auto& marks) { std::filesystem::create_hard_link(db, marks); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path db = dir.path() / "chats.sqlite";
    const std::int64_t old_chat = old_empty_chat(db);
    c.link(db, db.string() + "-answering");
    struct stat file {};
    ASSERT_EQ(::stat(db.c_str(), &file), 0);
    const std::filesystem::path model = dir.path() / "held.gguf";
    std::optional<testing::RealBackend> held = start_backend_with_held_model(dir.path(), model);
    ASSERT_TRUE(held);
    testing::RealBackend& backend = *held;

    testing::SseClient turn(backend.port, Json{{"message", "Hello there."}});
    ASSERT_TRUE(turn.wait_for_event("thread", testing::PATIENCE)) << turn.reply().body;
    EXPECT_EQ(ofd_locks_on(file.st_ino), 0);
    auto listed = testing::http_exchange(backend.port,
                                         testing::request_text("GET", "/api/chats", backend.port));
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_TRUE(ChatStore(db).get_thread(old_chat)) << backend.child->stderr_text();
    backend.child->send_signal(SIGINT);
    EXPECT_EQ(backend.child->wait_exit(testing::PATIENCE), 0) << backend.child->stderr_text();
  }
}

// Ctrl+C while a turn waits for a model load that never ends: the model file is swapped for
// a pipe once the backend has started, and opening a pipe waits for a writer, which never
// comes. The process ends anyway, and the turn's stream with it.
TEST(BackendShutdown, ATurnWaitingForTheModelDoesNotHoldUpShutdown) {
  testing::TempDir dir;
  const std::filesystem::path model = dir.path() / "held.gguf";
  std::optional<testing::RealBackend> held = start_backend_with_held_model(dir.path(), model);
  ASSERT_TRUE(held);
  testing::RealBackend& backend = *held;

  testing::SseClient client(backend.port, Json{{"message", "Tell me a long story."}});
  auto load_state = [&] {
    auto health = testing::http_exchange(backend.port,
                                         testing::request_text("GET", "/api/health", backend.port));
    return json_loads(health.body).value["model_status"].value("state", "");
  };
  ASSERT_TRUE(testing::eventually([&] { return load_state() == "loading"; }, testing::PATIENCE))
      << load_state() << "\n"
      << backend.child->stderr_text();
  backend.child->send_signal(SIGINT);
  ASSERT_EQ(backend.child->wait_exit(testing::PATIENCE), 0) << backend.child->stderr_text();
  client.read_to_end(testing::PATIENCE);  // the stream ends with the process
  EXPECT_TRUE(client.reply().of_type("complete").empty()) << client.reply().body;
}

// A turn in a new chat meets another connection's write lock for longer than the busy
// time-out: it can neither save nor delete its chat, and leaves it. Sent again in that chat
// once the lock has gone, the message is saved there, and later clean-ups and the next start
// keep the chat. The first turn waits in a model load that opens a pipe, so the lock is taken
// while it runs; the model it then finds is cut short, and the turn fails.
TEST(BackendLeftChat, AMessageSentAgainInTheChatAFailedTurnLeftIsSavedThere) {
  const char* fixtures = std::getenv("KESTRANE_FIXTURES");
  const std::filesystem::path tiny =
      fixtures ? std::filesystem::path(fixtures) / "gemma4-tiny" / "gemma4-tiny.gguf" : "";
  if (tiny.empty() || !std::filesystem::exists(tiny)) GTEST_SKIP() << "no tiny fixture";
  testing::TempDir dir;
  const std::filesystem::path model = dir.path() / "held.gguf";
  const std::filesystem::path cut = dir.path() / "cut-short.gguf";
  std::filesystem::copy_file(tiny, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(tiny) / 2);
  const std::filesystem::path db = dir.path() / "chats.sqlite";
  std::optional<testing::RealBackend> held = start_backend_with_held_model(dir.path(), model);
  ASSERT_TRUE(held);
  testing::RealBackend& backend = *held;

  testing::SseClient failing(backend.port, Json{{"message", "Tell me a long story."}});
  ASSERT_TRUE(failing.wait_for_event("thread", testing::PATIENCE)) << failing.reply().body;
  const long long id = failing.reply().events.front()["thread_id"];
  SqliteConnection holder(db);
  holder.exec("BEGIN IMMEDIATE");
  // A writer opens the pipe without waiting once the load has opened it to read.
  int writer = -1;
  ASSERT_TRUE(testing::eventually([&] {
    writer = ::open(model.c_str(), O_WRONLY | O_NONBLOCK);
    return writer >= 0;
  })) << backend.child->stderr_text();
  std::filesystem::rename(cut, model);
  ::close(writer);
  failing.read_to_end(testing::PATIENCE);
  ASSERT_EQ(failing.reply().last()["type"], "error") << failing.reply().body;
  ASSERT_TRUE(backend.child->wait_for_stderr("[chat-turn-failed] ", testing::PATIENCE));
  const std::string log = backend.child->stderr_text();
  const size_t at = log.find("[chat-turn-failed] ") + std::string("[chat-turn-failed] ").size();
  const Json failed = json_loads(log.substr(at, log.find('\n', at) - at)).value;
  EXPECT_EQ(failed["thread_id"], id) << log;
  ASSERT_EQ(failed["empty_chat_left"], true) << log;
  holder.exec("ROLLBACK");

  // A question the backend answers itself: no model is needed to save it.
  testing::SseClient again(backend.port, Json{{"message", "What time is it?"}, {"thread_id", id}});
  again.read_to_end(testing::PATIENCE);
  const Json& complete = again.reply().last();
  ASSERT_EQ(complete["type"], "complete") << again.reply().body << backend.child->stderr_text();
  EXPECT_EQ(complete["persisted"], true);
  EXPECT_EQ(complete["thread_id"], id);

  auto chat_turns = [&](uint16_t port) {
    auto loaded = testing::http_exchange(
        port, testing::request_text("GET", "/api/chats/" + std::to_string(id), port));
    const Json chat = json_loads(loaded.body).value;
    return loaded.status == 200 ? chat["turns"].size() : 0u;
  };
  EXPECT_EQ(chat_turns(backend.port), 1u);
  // A later turn in a new chat and a chat list clean up; the chat stays.
  testing::SseClient other(backend.port, Json{{"message", "What time is it now?"}});
  other.read_to_end(testing::PATIENCE);
  EXPECT_EQ(other.reply().last()["type"], "complete") << other.reply().body;
  auto listed = testing::http_exchange(backend.port,
                                       testing::request_text("GET", "/api/chats", backend.port));
  EXPECT_NE(listed.body.find("\"thread_id\": " + std::to_string(id) + ","), std::string::npos)
      << listed.body;
  EXPECT_EQ(chat_turns(backend.port), 1u);
  backend.child->send_signal(SIGINT);
  ASSERT_EQ(backend.child->wait_exit(testing::PATIENCE), 0) << backend.child->stderr_text();

  testing::TempDir next_dir;
  auto next = testing::start_real_backend(KESTRANE_BACKEND_EXE, next_dir.path(), model,
                                          {{"WARM_MODEL", "0"}, {"CHAT_DB", db.string()}});
  ASSERT_TRUE(next.child->wait_for_stdout("running at", testing::PATIENCE))
      << next.child->stderr_text();
  EXPECT_EQ(chat_turns(next.port), 1u);
  next.child->send_signal(SIGINT);
  EXPECT_EQ(next.child->wait_exit(testing::PATIENCE), 0);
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
    ASSERT_TRUE(backend.child->wait_for_stdout("running at", testing::PATIENCE))
        << name << backend.child->stderr_text();
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::SseClient client(backend.port, Json{{"message", "What is new in Paris today?"}});
      client.read_to_end(testing::PATIENCE);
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
