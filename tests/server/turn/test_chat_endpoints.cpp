// The chat list, new chat, load and delete routes over a live server, and the refusals of
// malformed requests (never a dropped connection).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "backend/common/clock.h"
#include "backend/core/chat_answer_marks.h"
#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"
#include "backend/server/chat_routes.h"
#include "tests/server/turn/turn_fixture.h"
#include "tests/support/lock_waits.h"
#include "tests/support/scoped_clock_override.h"

namespace kestrane {
namespace {

using testing::TurnServer;

Json body_of(const testing::HttpReply& reply) { return json_loads(reply.body).value; }

TEST(ChatEndpoints, CreateListLoadDelete) {
  TurnServer server(testing::unloaded_model());
  EXPECT_EQ(server.send("GET", "/api/chats").body, "{\"chats\": []}");

  auto created = server.send("POST", "/api/chats");
  ASSERT_EQ(created.status, 200);
  Json chat = body_of(created)["chat"];
  EXPECT_EQ(testing::keys_of(chat), (std::vector<std::string>{"thread_id", "title", "created_at",
                                                              "last_updated", "message_count"}));
  EXPECT_EQ(chat["title"], "New conversation");
  EXPECT_EQ(chat["message_count"], 0);
  long long id = chat["thread_id"];
  std::string sid = std::to_string(id);

  // Empty chats stay out of the list unless the page names them as current.
  EXPECT_EQ(body_of(server.send("GET", "/api/chats"))["chats"].size(), 0u);
  Json listed = body_of(server.send("GET", "/api/chats?current=" + sid + "&current=5"));
  ASSERT_EQ(listed["chats"].size(), 1u);
  EXPECT_EQ(listed["chats"][0], chat);
  for (const char* other : {"", "abc", "-3", "1.5", "99999999999999999999999"}) {
    EXPECT_EQ(
        body_of(server.send("GET", std::string("/api/chats?current=") + other))["chats"].size(), 0u)
        << other;
  }

  {
    auto store = server.state().open_store();
    store->save_turn(id, "hello", "<|channel>thought\nhidden<channel|>", {Json("https://x/i.png")},
                     {Json{{"number", 1}, {"title", "T"}, {"url", "https://x"}}, Json(3)}, "q");
    store->save_turn(id, "again", "Second answer");
  }
  Json loaded = body_of(server.send("GET", "/api/chats/" + sid));
  EXPECT_EQ(loaded["chat"]["message_count"], 2);
  ASSERT_EQ(loaded["turns"].size(), 2u);
  EXPECT_EQ(testing::keys_of(loaded["turns"][0]),
            (std::vector<std::string>{"user_message", "assistant_response", "assistant_images",
                                      "assistant_sources", "assistant_search_query"}));
  EXPECT_EQ(loaded["turns"][0]["assistant_images"],
            Json::parse(R"([{"image_url": "https://x/i.png"}])"));
  EXPECT_EQ(loaded["turns"][0]["assistant_sources"].size(), 1u);
  EXPECT_EQ(loaded["turns"][0]["assistant_search_query"], "q");
  EXPECT_EQ(loaded["turns"][1]["assistant_images"], Json::array());
  EXPECT_EQ(loaded["turns"][1]["assistant_search_query"], "");
  EXPECT_EQ(body_of(server.send("GET", "/api/chats"))["chats"].size(), 1u);
  {
    auto store = server.state().open_store();
    std::vector<ChatMessage> completed = load_completed(*store, id);
    ASSERT_EQ(completed.size(), 3u);  // the first answer cleans to nothing
    EXPECT_EQ(completed[2], (ChatMessage{"assistant", "Second answer"}));
  }

  EXPECT_EQ(server.send("DELETE", "/api/chats/" + sid).body, "{\"deleted\": true}");
  EXPECT_EQ(server.send("DELETE", "/api/chats/" + sid).body, "{\"deleted\": false}");
  EXPECT_EQ(server.send("GET", "/api/chats/" + sid).status, 404);
}

// Written one chat at a time, the list is still exactly the JSON of its chats.
TEST(ChatEndpoints, TheListIsTheJsonOfItsChatsNewestFirst) {
  TurnServer server(testing::unloaded_model());
  Json expected = Json::array();
  {
    auto store = server.state().open_store();
    for (const char* title : {"Plain", "Caf\u00e9 \"quoted\" \\ \u65e5\u672c"}) {
      std::int64_t id = store->create_thread(title);
      store->save_turn(id, "question", "answer");
    }
    for (const ChatThread& thread : store->list_threads()) {
      expected.push_back(thread_to_dict(thread));
    }
  }
  ASSERT_EQ(expected.size(), 2u);
  auto reply = server.send("GET", "/api/chats");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, json_dumps(Json{{"chats", expected}}));
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
}

// Lists and chat loads share the build slots: with every slot taken, one more of either
// waits, sending nothing, until a slot is let go, and is answered then.
TEST(ChatEndpoints, ListsAndLoadsBeyondTheSlotsWaitTheirTurn) {
  TurnServer server(testing::unloaded_model());
  std::int64_t id = 0;
  {
    auto store = server.state().open_store();
    id = store->create_thread("Held");
    store->save_turn(id, "question", "answer");
  }
  for (const std::string& target :
       std::vector<std::string>{"/api/chats", "/api/chats/" + std::to_string(id)}) {
    std::vector<std::unique_ptr<ChatAnswerSlot>> taken;
    for (std::ptrdiff_t i = 0; i < CHAT_ANSWERS_AT_ONCE; ++i) {
      taken.push_back(std::make_unique<ChatAnswerSlot>());
    }
    int fd = testing::connect_loopback(server.port());
    const std::string ask = testing::request_text("GET", target, server.port());
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    EXPECT_TRUE(testing::eventually([] { return ChatAnswerSlot::waiting() == 1; })) << target;
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << target;
    taken.pop_back();
    auto reply = testing::read_reply(fd);
    ::close(fd);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_NE(reply.body.find("\"Held\""), std::string::npos) << target;
    EXPECT_EQ(ChatAnswerSlot::waiting(), 0u);
  }
}

TEST(ChatEndpoints, RefusalsAndStatuses) {
  TurnServer server(testing::unloaded_model());
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/chats/abc", 400, "{\"error\": \"Invalid chat id\"}"},
      {"GET", "/api/chats/", 400, "{\"error\": \"Invalid chat id\"}"},
      {"GET", "/api/chats/-3", 400, "{\"error\": \"Invalid chat id\"}"},
      {"GET", "/api/chats/12345", 404, "{\"error\": \"Chat not found\"}"},
      {"GET", "/api/chats/99999999999999999999999", 404, "{\"error\": \"Chat not found\"}"},
      {"DELETE", "/api/chats/abc", 400, "{\"error\": \"Invalid chat id\"}"},
      {"DELETE", "/api/chats/12345", 200, "{\"deleted\": false}"},
      {"DELETE", "/api/chats/99999999999999999999999", 200, "{\"deleted\": false}"},
      {"DELETE", "/api/chats", 404, "{\"error\": \"Not found\"}"},
      {"POST", "/api/chats/", 404, "{\"error\": \"Not found\"}"},
      {"POST", "/api/chat/", 404, "{\"error\": \"Not found\"}"},
  };
  for (const auto& c : cases) {
    auto reply = server.send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
}

TEST(ChatEndpoints, PruningSparesYoungAndCurrentChats) {
  TurnServer server(testing::unloaded_model());
  auto now = std::chrono::system_clock::now();
  ScopedClockOverride clock(now - std::chrono::minutes(60));
  long long old_id = body_of(server.send("POST", "/api/chats"))["chat"]["thread_id"];
  long long kept_id = body_of(server.send("POST", "/api/chats"))["chat"]["thread_id"];
  clock.set_now(now - std::chrono::minutes(59));
  long long young_id = body_of(server.send("POST", "/api/chats"))["chat"]["thread_id"];
  clock.set_now(now);
  server.send("GET", "/api/chats?current=" + std::to_string(kept_id));
  auto store = server.state().open_store();
  EXPECT_FALSE(store->get_thread(old_id));
  EXPECT_TRUE(store->get_thread(kept_id));
  EXPECT_TRUE(store->get_thread(young_id));
}

// An old empty chat the database will not let go of now: the chat list and a new chat are
// answered all the same, and a later list takes the old chat once the database lets go.
TEST(ChatEndpoints, PruningTheDatabaseRefusesFailsNeitherTheListNorANewChat) {
  TurnServer server(testing::unloaded_model());
  auto now = std::chrono::system_clock::now();
  ScopedClockOverride clock(now - std::chrono::minutes(61));
  long long old_id = body_of(server.send("POST", "/api/chats"))["chat"]["thread_id"];
  clock.set_now(now);
  SqliteConnection conn(server.state().chat_db);
  conn.exec(
      "CREATE TRIGGER no_deletes BEFORE DELETE ON threads "
      "BEGIN SELECT RAISE(ABORT, 'chats are stuck'); END");
  auto listed = server.send("GET", "/api/chats");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"chats\": []}");
  auto created = server.send("POST", "/api/chats");
  EXPECT_EQ(created.status, 200);
  long long new_id = body_of(created)["chat"]["thread_id"];
  EXPECT_EQ(
      body_of(server.send("GET", "/api/chats?current=" + std::to_string(new_id)))["chats"].size(),
      1u);
  EXPECT_TRUE(server.state().open_store()->get_thread(old_id));

  conn.exec("DROP TRIGGER no_deletes");
  EXPECT_EQ(server.send("GET", "/api/chats?current=" + std::to_string(new_id)).status, 200);
  auto store = server.state().open_store();
  EXPECT_FALSE(store->get_thread(old_id));
  EXPECT_TRUE(store->get_thread(new_id));
}

// The marks file is taken away or replaced, then the chats are listed and a new chat made: the
// server goes on with the file it opened, so neither takes the chat being answered.
void change_marks_then_list_and_make_a_chat(
    TurnServer& server,
    const std::function<void(const std::filesystem::path& marks, const std::filesystem::path& db)>&
        change) {
  const std::filesystem::path marks = chat_marks_path(server.state().chat_db);
  ASSERT_TRUE(std::filesystem::is_regular_file(marks));
  change(marks, server.state().chat_db);
  EXPECT_EQ(server.send("GET", "/api/chats").status, 200);
  EXPECT_EQ(server.send("POST", "/api/chats").status, 200);
}

// A model turn into an empty chat made over an hour ago, held mid-answer, while another client
// lists its chats naming none, makes a new chat, or answers a turn in another chat, also after
// the marks file was removed or replaced: every housekeeping passes the chat by, and the
// answer is saved in it.
TEST(ChatEndpoints, AnOldEmptyChatBeingAnsweredIsPassedByAndTheAnswerSavedInIt) {
  namespace fs = std::filesystem;
  struct Neighbour {
    std::string name;
    std::function<void(TurnServer&)> act;
  };
  const std::vector<Neighbour> neighbours = {
      {"the marks file removed",
       [](TurnServer& server) {
         change_marks_then_list_and_make_a_chat(
             server, [](const fs::path& marks, const fs::path&) { fs::remove(marks); });
       }},
      {"the marks file replaced by another file",
       [](TurnServer& server) {
         change_marks_then_list_and_make_a_chat(server, [](const fs::path& marks, const fs::path&) {
           fs::remove(marks);
           std::ofstream(marks) << "";
         });
       }},
      {"the marks file replaced by a link to the database",
       [](TurnServer& server) {
         change_marks_then_list_and_make_a_chat(server,
                                                [](const fs::path& marks, const fs::path& db) {
                                                  fs::remove(marks);
                                                  fs::create_symlink(db, marks);
                                                });
       }},
      {"a chat list",
       [](TurnServer& server) { EXPECT_EQ(server.send("GET", "/api/chats").status, 200); }},
      {"a new chat",
       [](TurnServer& server) { EXPECT_EQ(server.send("POST", "/api/chats").status, 200); }},
      {"a turn in another chat",
       [](TurnServer& server) {
         // Answered by the backend itself, beside the held model job.
         EXPECT_EQ(server.chat("What time is it?").last()["type"], "complete");
       }},
  };
  for (const Neighbour& neighbour : neighbours) {
    SCOPED_TRACE(neighbour.name);
    testing::ScriptedJobs jobs;
    jobs.add({testing::wait_for_gate("answer"), testing::token("Kept here."),
              testing::done_with_stats()});
    TurnServer server(testing::scripted_model(jobs.submitter()));
    auto now = std::chrono::system_clock::now();
    ScopedClockOverride clock(now - std::chrono::minutes(61));
    long long old_id = body_of(server.send("POST", "/api/chats"))["chat"]["thread_id"];
    clock.set_now(now);

    testing::SseClient turn(server.port(), Json{{"message", "Hello."}, {"thread_id", old_id}});
    ASSERT_TRUE(turn.wait_for_event("thread")) << turn.reply().body;
    neighbour.act(server);
    EXPECT_TRUE(server.state().open_store()->get_thread(old_id));
    jobs.gate("answer")->set();
    turn.read_to_end();
    const Json& last = turn.reply().last();
    EXPECT_EQ(last["type"], "complete") << turn.reply().body;
    EXPECT_EQ(last["thread_id"], old_id);
    EXPECT_EQ(last["persisted"], true);
    EXPECT_EQ(server.state().open_store()->load_turns(old_id),
              (std::vector<TurnPair>{{"Hello.", "Kept here."}}));
  }
}

// A turn that saves nothing removes the chat it made, but not while another turn answers into
// it (a second tab sent its message there): that one's answer is saved in it.
TEST(ChatEndpoints, AChatATurnMadeStaysWhileAnotherTurnAnswersIntoIt) {
  testing::ScriptedJobs jobs;
  jobs.add({testing::wait_for_gate("first"), testing::done_with_stats(0)});
  jobs.add({testing::wait_for_gate("second"), testing::token("Saved here."),
            testing::done_with_stats()});
  TurnServer server(testing::scripted_model(jobs.submitter()));
  testing::SseClient first(server.port(), Json{{"message", "Hello."}});
  ASSERT_TRUE(first.wait_for_event("thread")) << first.reply().body;
  const long long made = first.reply().events.front()["thread_id"];
  ASSERT_TRUE(testing::eventually([&] { return jobs.call_count() == 1; }));
  testing::SseClient second(server.port(), Json{{"message", "Second tab."}, {"thread_id", made}});
  ASSERT_TRUE(second.wait_for_event("thread")) << second.reply().body;
  EXPECT_EQ(second.reply().events.front()["thread_id"], made);

  jobs.gate("first")->set();
  first.read_to_end();
  EXPECT_EQ(first.reply().last()["persisted"], false) << first.reply().body;
  EXPECT_TRUE(server.state().open_store()->get_thread(made));
  jobs.gate("second")->set();
  second.read_to_end();
  EXPECT_EQ(second.reply().last()["persisted"], true) << second.reply().body;
  EXPECT_EQ(server.state().open_store()->load_turns(made),
            (std::vector<TurnPair>{{"Second tab.", "Saved here."}}));
}

// Another connection holds the write lock (reads still go on) while a chat a failed turn left
// is noted: the chat list is answered without a single busy wait, and once the lock has gone a
// later list takes the left chat.
TEST(ChatEndpoints, AListUnderAnotherWritersLockWithALeftChatNotedWaitsForNoLock) {
  TurnServer server(testing::unloaded_model());
  const std::int64_t left = server.state().open_store()->create_thread_for_turn();
  server.state().note_left_chat(left);
  testing::LockWaits& waits = testing::LockWaits::start(testing::LockWaits::Mode::INSTANT);
  SqliteConnection holder(server.state().chat_db);
  holder.exec("BEGIN IMMEDIATE");
  auto listed = server.send("GET", "/api/chats");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"chats\": []}");
  EXPECT_EQ(waits.sleeps(), 0) << waits.slept_ms() << " ms waited";
  EXPECT_TRUE(server.state().open_store()->get_thread(left));
  holder.exec("ROLLBACK");
  EXPECT_EQ(server.send("GET", "/api/chats").status, 200);
  EXPECT_FALSE(server.state().open_store()->get_thread(left));
  testing::LockWaits::start(testing::LockWaits::Mode::REAL);
}

// A write the database refuses because another program holds its lock past the busy time-out
// is answered as that, never as a server error: a new chat with 503, a turn's save with an
// "error" event. The busy waits pass at once here.
TEST(ChatEndpoints, WritesUnderAnotherWritersLockAreRefusedAsBusy) {
  const std::string busy = "The chat database is in use by another program. Try again in a moment.";
  testing::ScriptedJobs jobs;
  jobs.add({testing::wait_for_gate("answer"), testing::token("Saved soon."),
            testing::done_with_stats()});
  TurnServer server(testing::scripted_model(jobs.submitter()));
  testing::LockWaits::start(testing::LockWaits::Mode::INSTANT);
  SqliteConnection holder(server.state().chat_db);
  holder.exec("BEGIN IMMEDIATE");
  auto created = server.send("POST", "/api/chats");
  EXPECT_EQ(created.status, 503);
  EXPECT_EQ(body_of(created), (Json{{"error", busy}})) << created.body;
  holder.exec("ROLLBACK");

  testing::SseClient turn(server.port(), Json{{"message", "Tell me something."}});
  ASSERT_TRUE(turn.wait_for_event("thread")) << turn.reply().body;
  holder.exec("BEGIN IMMEDIATE");
  jobs.gate("answer")->set();
  turn.read_to_end();
  const Json& last = turn.reply().last();
  EXPECT_EQ(last["type"], "error") << turn.reply().body;
  EXPECT_EQ(last.value("message", ""), "ChatDatabaseBusyError: " + busy) << turn.reply().body;
  holder.exec("ROLLBACK");
  testing::LockWaits::start(testing::LockWaits::Mode::REAL);
}

TEST(ChatEndpoints, AStoreFailureIsAPlainServerErrorWithTheDetailOnStandardError) {
  TurnServer server(testing::unloaded_model());
  // The chat database path is a folder: every store open fails.
  std::filesystem::create_directories(server.state().chat_db);
  ::testing::internal::CaptureStderr();
  auto reply = server.send("GET", "/api/chats");
  auto created = server.send("POST", "/api/chats");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\": \"Internal server error\"}");
  EXPECT_EQ(created.status, 500);
  EXPECT_NE(log.find("Exception occurred during processing of request"), std::string::npos);
  EXPECT_EQ(server.send("GET", "/api/state").status, 200);
}

TEST(ChatEndpoints, MalformedChatBodiesAreRefusedWithJson) {
  TurnServer server(testing::unloaded_model());
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[1, 2]", "{\"error\": \"Invalid JSON\"}"},
      {"\"text\"", "{\"error\": \"Invalid JSON\"}"},
      {"{\"message\": \"caf\xE9\"}", "{\"error\": \"Invalid JSON\"}"},
      {"{\"message\": null}", "{\"error\": \"Message is required\"}"},
      {"{\"message\": true}", "{\"error\": \"Message is required\"}"},
      {"{\"message\": [\"a\"]}", "{\"error\": \"Message is required\"}"},
      {"{\"message\": {\"a\": 1}}", "{\"error\": \"Message is required\"}"},
  };
  for (const auto& c : cases) {
    auto reply = server.send("POST", "/api/chat", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, c.expected) << c.body;
  }
  auto raw = testing::http_exchange(
      server.port(), "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Length: 12abc\r\n\r\n{}");
  EXPECT_EQ(raw.status, 400);
  EXPECT_EQ(raw.body, "{\"error\": \"Invalid JSON\"}");
}

TEST(ServerLog, ControlCharactersInRequestLinesAreEscaped) {
  EXPECT_EQ(escape_log_text("GET /a\x1b[31m\r\nb\x7f\xC3\xA9 HTTP/1.1"),
            "GET /a\\x1b[31m\\x0d\\x0ab\\x7f\\xc3\\xa9 HTTP/1.1");
}

}  // namespace
}  // namespace kestrane
