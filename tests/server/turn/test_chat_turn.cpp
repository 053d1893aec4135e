// The chat turn over a live server: event sequences, what is saved and how new chats are
// named, answers that must not be saved, the web-answer hand-off, and clients that go away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/core/sqlite_db.h"
#include "backend/core/typed_errors.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/chat_turn.h"
#include "backend/server/continuations.h"
#include "backend/server/serviceable_controller.h"
#include "backend/webanswer/system_prompts.h"
#include "tests/server/engine/worker_watch.h"
#include "tests/server/turn/turn_fixture.h"

namespace kestrane {
namespace {

using namespace std::chrono_literals;
using testing::done_with_stats;
using testing::done_without_record;
using testing::FakeGeneration;
using testing::installed_test_trace_folder;
using testing::keys_of;
using testing::ScriptedJobs;
using testing::SseClient;
using testing::SseReply;
using testing::token;
using testing::tokens_then_done;
using testing::TurnServer;
using testing::TurnServerOptions;

// Compared as an ordered list, so a reordered key fails as well as a missing one. This is the set
// for turns answered by the model; a turn the backend answers itself sends a shorter one.
const std::vector<std::string> COMPLETE_KEYS = {"type",         "thread_id", "title",  "persisted",
                                                "trace_path",   "context",   "images", "sources",
                                                "search_query", "generation"};

// The search restarts one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa". Callers pass a non-empty part, since an empty one would match at every
// position.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The fake runtime hands out its queued generations in call order, so the first serves the answer
// and the second the title call that follows it. Swapping the two would stream the title as the
// answer.
TEST(ChatTurn, ANewChatStreamsItsAnswerAndGetsAModelMadeTitle) {
  TurnServer server;
  server.runtime->generations.push_back(FakeGeneration::of_texts({"Paris is", " the capital."}));
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({"Title: \"French capital facts\""}));
  SseReply reply = server.chat("What is the capital of France?");

  EXPECT_EQ(reply.status, 200);
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control",
                                             "Pragma", "X-Accel-Buffering", "Connection"}));
  EXPECT_EQ(reply.headers[2].second, "text/event-stream; charset=utf-8");
  EXPECT_EQ(reply.headers[3].second, "no-cache, no-transform");
  EXPECT_EQ(reply.body.substr(0, 2063), ": stream-open" + std::string(2048, ' ') + "\n\n");
  // Starts at 1 because the first comment is the padded opening just checked. How many keep-alives
  // follow depends on timing, so only their text is fixed, not their number.
  for (size_t i = 1; i < reply.comments.size(); ++i) EXPECT_EQ(reply.comments[i], "keep-alive");

  EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "chunk", "chunk", "complete"}));
  EXPECT_EQ(reply.events[0]["title"], "New conversation");
  EXPECT_EQ(reply.streamed_text(), "Paris is the capital.");
  const Json& complete = reply.last();
  EXPECT_EQ(keys_of(complete), COMPLETE_KEYS);
  EXPECT_EQ(complete["thread_id"], reply.events[0]["thread_id"]);
  EXPECT_EQ(complete["title"], "French capital facts");
  EXPECT_EQ(complete["persisted"], true);
  EXPECT_EQ(complete["trace_path"], nullptr);
  EXPECT_EQ(complete["context"]["context_mode"], "normal_chat");
  // Two texts were streamed for the answer; the title's own generation is not added to the count.
  EXPECT_EQ(complete["generation"]["generation_tokens"], 2);
  EXPECT_EQ(complete["search_query"], "");

  long long id = complete["thread_id"];
  auto store = server.state().open_store();
  auto turns = store->load_turns(id);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].assistant_response, "Paris is the capital.");

  // The title call: no history, the title prompt under the title system prompt.
  auto templates = server.runtime->template_calls();
  // Two template calls mean one for the answer and one for the title. The title call carries just
  // a system and a user message, so nothing of the chat reaches it except what its prompt quotes.
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(templates[1].messages.size(), 2u);
  EXPECT_EQ(templates[1].messages[0].content, std::string(TITLE_SYSTEM_PROMPT));
  EXPECT_EQ(templates[1].messages[1].content.rfind("Generate a concise title", 0), 0u);
  auto generations = server.runtime->generate_calls();
  EXPECT_EQ(generations[1].args["max_tokens"], 32);
  EXPECT_EQ(generations[1].args["temperature"], 0.0);

  // A second turn in the same chat keeps its title and makes no title call.
  server.runtime->generations.push_back(FakeGeneration::of_texts({"It is in Europe."}));
  SseReply second = server.chat("Where is it?", id);
  EXPECT_EQ(second.last()["title"], "French capital facts");
  // Answer, title and second answer make three. A fourth call would mean that the chat was named
  // again.
  EXPECT_EQ(server.runtime->generate_calls().size(), 3u);
  // The earlier turn reached the prompt as history.
  EXPECT_NE(server.runtime->generate_calls()[2].prompt.find("Paris is the capital."),
            std::string::npos);
}

// No generation is queued, and the empty call list at the end proves that neither the answer nor
// the title touched the model. The title is the message itself without its question mark.
TEST(ChatTurn, ALocalTimeQuestionIsAnsweredWithoutTheModel) {
  TurnServer server;
  SseReply reply = server.chat("what time is it?");
  EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "chunk", "complete"}));
  EXPECT_EQ(reply.events[1]["content"].get<std::string>().rfind("The current local time is ", 0),
            0u);
  const Json& complete = reply.last();
  // This shorter set has no trace, images, sources or search query, and the context is an empty
  // object rather than being absent.
  EXPECT_EQ(keys_of(complete), (std::vector<std::string>{"type", "thread_id", "title", "persisted",
                                                         "context", "generation"}));
  EXPECT_EQ(complete["persisted"], true);
  EXPECT_EQ(complete["context"], Json::object());
  EXPECT_EQ(complete["title"], "what time is it");
  EXPECT_TRUE(server.runtime->generate_calls().empty());
  EXPECT_EQ(server.state().open_store()->load_turns(complete["thread_id"]).size(), 1u);
}

TEST(ChatTurn, TheLoadingStatusComesRightAfterTheThread) {
  TurnServer server(testing::unloaded_model());
  server.runtime->generations.push_back(FakeGeneration::of_texts({"Ready now."}));
  SseReply reply = server.chat("hello there");
  // At least three events must exist before the fixed positions below are read; the total is left
  // open because more status events may come while the model loads.
  ASSERT_GE(reply.events.size(), 3u);
  EXPECT_EQ(reply.events[0]["type"], "thread");
  EXPECT_EQ(reply.events[1]["status"], "loading_model");
  EXPECT_EQ(reply.events[1]["message"],
            "Gemma is still starting. Your message will send when it is ready.");
  EXPECT_EQ(reply.last()["type"], "complete");
  EXPECT_EQ(reply.last()["persisted"], true);
  // The second status is searched for among all of them, since only the first has a fixed place in
  // the sequence.
  bool loaded_status = false;
  for (const Json& e : reply.of_type("status")) {
    loaded_status = loaded_status || e.value("message", "") == "Model loaded. Generating...";
  }
  EXPECT_TRUE(loaded_status);
}

// Each script serves one model job of a turn. Whatever went wrong, the stream still ends with
// "complete", and "persisted" set to false is what tells the page that nothing was kept.
TEST(ChatTurn, AnswersThatMustNotBeSaved) {
  struct Case {
    std::string name;
    std::vector<testing::EventScript> scripts;
    std::string warning;  // "" for none
    bool logged;
    std::string generation_flag;
  };
  // Thirty repeats of one word make the text count as repeated output. Its job also ends with
  // "length", so the case shows that repetition wins over the token limit: the repetition warning
  // is the one sent, and no continuation is scripted.
  std::string loop = "Here it is:";
  for (int i = 0; i < 30; ++i) loop += " again";
  const std::string cut_off_reason =
      "Generation reached the response token limit, so the partial answer was not saved into "
      "chat context.";
  // The cut-off case needs three scripts, the answer and two continuations, each ended by
  // "length". If one of the continuations ended normally, the joined answer would be complete and
  // would be saved.
  const std::vector<Case> cases = {
      {"repeated",
       {tokens_then_done({loop}, "length")},
       std::string(REPEATED_OUTPUT_WARNING),
       true,
       "repeated"},
      {"cut off",
       {tokens_then_done({"A long answer"}, "length"), tokens_then_done({" that goes"}, "length"),
        tokens_then_done({" on and on"}, "length")},
       cut_off_reason,
       true,
       "length_limited"},
      {"no terminal statistics",
       {{token("All done here."), done_without_record()}},
       GENERATION_METADATA_ERROR_MESSAGE,
       true,
       "metadata_error"},
      {"an error after some text",
       {{token("Half an"), {EVENT_ERROR, "RuntimeError: boom"}}},
       "",
       true,
       "error"},
      {"an empty answer", {{done_with_stats(0)}}, "", false, ""},
  };
  for (const auto& c : cases) {
    ScriptedJobs jobs;
    for (const auto& s : c.scripts) jobs.add(s);
    TurnServer server(testing::scripted_model(jobs.submitter()));
    ::testing::internal::CaptureStderr();
    SseReply reply = server.chat("Tell me something");
    std::string log = ::testing::internal::GetCapturedStderr();
    const Json& complete = reply.last();
    ASSERT_EQ(complete["type"], "complete") << c.name;
    EXPECT_EQ(complete["persisted"], false) << c.name;
    auto warnings = reply.of_type("warning");
    // An answer with an error and an empty answer send no warning event. Where there is one, it
    // must come directly before "complete", so it is looked up as the last type but one.
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0]["message"], c.warning) << c.name;
      EXPECT_EQ(reply.types()[reply.types().size() - 2], "warning") << c.name;
    }
    // The console line is expected once or not at all. An empty answer whose chat could be removed
    // logs nothing, whereas one whose chat has to stay is logged, as a later test checks.
    EXPECT_EQ(count_of(log, "[generation-not-saved] "), c.logged ? 1u : 0u) << c.name << log;
    if (!c.generation_flag.empty()) {
      EXPECT_TRUE(truthy(complete["generation"][c.generation_flag])) << c.name;
    }
    // Nothing saved: the chat the turn made for itself went again.
    EXPECT_FALSE(server.state().open_store()->get_thread(complete["thread_id"])) << c.name;
  }
}

// The jobs are used in order: the first part ends with "length" and so asks for a continuation,
// the second ends normally, and the third names the chat. The continuation status stands between
// the two chunks, and the store gets both parts joined as one answer.
TEST(ChatTurn, OneContinuationRoundCompletesTheAnswerThatIsThenSaved) {
  ScriptedJobs jobs;
  jobs.add(tokens_then_done({"First part"}, "length"));
  jobs.add(tokens_then_done({" and the end."}));
  jobs.add(tokens_then_done({"Two parts"}));  // the title
  TurnServer server(testing::scripted_model(jobs.submitter()));
  SseReply reply = server.chat("Write it out");
  EXPECT_EQ(reply.types(),
            (std::vector<std::string>{"thread", "chunk", "status", "chunk", "complete"}));
  EXPECT_EQ(reply.events[2]["message"], CONTINUATION_STATUS_MESSAGE);
  const Json& complete = reply.last();
  EXPECT_EQ(complete["persisted"], true);
  EXPECT_EQ(complete["title"], "Two parts");
  EXPECT_EQ(complete["generation"]["continuation_rounds"], 1);
  auto turns = server.state().open_store()->load_turns(complete["thread_id"]);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].assistant_response, "First part and the end.");
}

// The ids are a number no chat has, a digit string and a floating-point number both beyond 64
// bits, and plain text. None is refused: each turn gets a new chat, and its "thread" and
// "complete" events agree on the id. The new chat does not take over the id that was asked for.
TEST(ChatTurn, ChatIdsThatNameNoChatStartANewOne) {
  TurnServer server;
  for (const Json& id :
       {Json(424242), Json("99999999999999999999999"), Json(99999999999999999999.0), Json("abc")}) {
    Json body = {{"message", "hello"}, {"thread_id", id}};
    SseReply reply = server.chat_body(body);
    EXPECT_EQ(reply.types().front(), "thread") << id.dump();
    EXPECT_NE(reply.events[0]["thread_id"], 424242) << id.dump();
    EXPECT_EQ(reply.last()["thread_id"], reply.events[0]["thread_id"]) << id.dump();
  }
}

// Each escape is half of a surrogate pair with no partner, which UTF-8 cannot encode. Both become
// U+FFFD, and the same text has to reach the model and the store, or the saved chat would differ
// from what was answered.
TEST(ChatTurn, LoneSurrogateEscapesReachTheModelAndTheStoreAsReplacementCharacters) {
  ScriptedJobs jobs;
  jobs.add(tokens_then_done({"ok"}));
  TurnServer server(testing::scripted_model(jobs.submitter()));
  auto reply = server.send("POST", "/api/chat", R"({"message": "a\ud800b\udfff"})");
  ASSERT_EQ(reply.status, 200);
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, "\xBD" and "b" would be read as one escape.
  const std::string want =
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD";
  // At least one call rather than exactly one, because a title call may follow the answer.
  ASSERT_GE(jobs.call_count(), 1u);
  EXPECT_EQ(jobs.calls()[0].model_text, want);
  auto store = server.state().open_store();
  auto chats = store->list_threads();
  ASSERT_EQ(chats.size(), 1u);
  auto turns = store->load_turns(chats[0].thread_id);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].user_message, want);
}

// The words of a search request mean something only when web use is on. Here it is off, so the
// line is ordinary answer text, and it is saved like any other.
TEST(ChatTurn, WithoutWebUseARequestLineIsStreamedAsAnswerText) {
  ScriptedJobs jobs;
  jobs.add(tokens_then_done({"WEB_SEARCH: ", "latest news"}));
  TurnServer server(testing::scripted_model(jobs.submitter()));
  SseReply reply = server.chat("What happened today?");
  EXPECT_EQ(reply.streamed_text(), "WEB_SEARCH: latest news");
  EXPECT_EQ(reply.last()["persisted"], true);
}

// Stub controllers stand in for both web paths, and the options alone decide which runs. The
// agentic one throws, so the first server would show an error if its turn were sent the wrong way.
TEST(ChatTurn, WebTurnsGoToTheConfiguredController) {
  struct Seen {
    std::vector<ChatMessage> completed;
    std::string user_text;
    std::optional<std::int64_t> thread_id;
    bool had_store = false;
  };
  // Held by a shared pointer because the controller is a copyable function object: the copy the
  // server calls must write to the same record the test reads.
  auto seen = std::make_shared<Seen>();
  WebTurnControllers controllers;
  controllers.serviceable = [seen](TurnServices& services,
                                   const std::vector<ChatMessage>& completed,
                                   const std::string& user_text,
                                   std::optional<std::int64_t> thread_id, ChatStore* store) {
    *seen = {completed, user_text, thread_id, store != nullptr};
    // The controller writes this status to the stream itself, before it returns, so it arrives
    // ahead of the answer text.
    services.stream.send_sse(status_message_stream_event("Reading 2 sources"));
    // With "emitted" false the text has not been streamed yet, so the turn sends it as a single
    // chunk after the controller returns. The remaining fields come back in "complete", and the
    // search query and images are saved with the turn too.
    return Json{
        {"text", "Cited answer [1]."},
        {"emitted", false},
        {"context", {{"context_mode", "final_web_answer"}}},
        {"trace_path", "/tmp/trace.json"},
        {"images", Json::array({Json{{"image_url", "https://x/i.png"}}})},
        {"sources", Json::array({Json{{"number", 1}, {"title", "T"}, {"url", "https://x"}}})},
        {"search_query", "query"},
        {"serviceable_web_turn", true}};
  };
  controllers.agentic = [](TurnServices&, const std::vector<ChatMessage>&, const std::string&,
                           std::optional<std::int64_t>,
                           ChatStore*) -> TurnOutcome { throw RuntimeError("agentic failure"); };
  TurnServerOptions web;
  web.auto_web = true;
  web.web_turns = controllers;
  TurnServer server(web);
  SseReply reply = server.chat("Who won the match?");
  EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "status", "chunk", "complete"}));
  // The history is empty because the chat is new: the message being answered is passed apart from
  // the completed ones, not as the last of them.
  EXPECT_TRUE(seen->completed.empty());
  EXPECT_EQ(seen->user_text, "Who won the match?");
  EXPECT_EQ(seen->thread_id, reply.events[0]["thread_id"].get<std::int64_t>());
  EXPECT_TRUE(seen->had_store);
  EXPECT_EQ(reply.events[2]["content"], "Cited answer [1].");
  const Json& complete = reply.last();
  EXPECT_EQ(complete["title"], "Who won the match");  // from the message, no model call
  EXPECT_EQ(complete["trace_path"], "/tmp/trace.json");
  EXPECT_EQ(complete["context"]["context_mode"], "final_web_answer");
  EXPECT_EQ(complete["sources"][0]["number"], 1);
  EXPECT_EQ(complete["search_query"], "query");
  EXPECT_TRUE(server.runtime->generate_calls().empty());
  auto turns = server.state().open_store()->load_turns_with_images(complete["thread_id"]);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].search_query, "query");
  EXPECT_EQ(turns[0].images.size(), 1u);

  // A controller that fails: the turn ends with one "error" event and no "complete".
  web.search_controller = "pipeline62";
  TurnServer agentic(web);
  SseReply failed = agentic.chat("Who won the match?");
  EXPECT_EQ(failed.types(), (std::vector<std::string>{"thread", "error"}));
  EXPECT_EQ(failed.last()["message"], "RuntimeError: agentic failure");
}

// The controller closes the store it was given, which is the one the turn saves with. The answer
// has already gone out as a chunk when the save fails, so the page sees the text and then the
// error. The state request afterwards shows that the failure stayed within that turn.
TEST(ChatTurn, AStoreFailureWhileSavingEndsWithAnErrorInsteadOfComplete) {
  WebTurnControllers controllers;
  controllers.serviceable = [](TurnServices&, const std::vector<ChatMessage>&, const std::string&,
                               std::optional<std::int64_t>, ChatStore* store) {
    store->close();  // every later statement of the turn fails
    return Json{{"text", "An answer."}, {"emitted", false}, {"serviceable_web_turn", true}};
  };
  TurnServerOptions web;
  web.auto_web = true;
  web.web_turns = controllers;
  TurnServer server(web);
  SseReply reply = server.chat("Save this");
  EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "chunk", "error"}));
  EXPECT_FALSE(reply.last()["message"].get<std::string>().empty());
  EXPECT_EQ(server.send("GET", "/api/state").status, 200);
}

// A plain connection to the server's chat database, for meddling with it.
SqliteConnection chat_database(TurnServer& server) {
  server.state().open_store();  // the schema exists from here on
  // Triggers created through this connection are stored in the database file, so they act on the
  // server's own connections as well. That is how the tests below make chosen writes fail without
  // touching the server.
  return SqliteConnection(server.folder() / "chats.sqlite");
}

// Counts over the whole database rather than one id, so it also finds a stray chat whose id no
// event ever reported.
size_t chats_without_turns(TurnServer& server) {
  auto conn = chat_database(server);
  auto stmt = conn.prepare(
      "SELECT COUNT(*) FROM threads t "
      "WHERE NOT EXISTS (SELECT 1 FROM turns WHERE turns.thread_id = t.thread_id)");
  // COUNT gives exactly one row even when nothing matches, so a single step is enough, but it has
  // to come before the column is read.
  stmt.step();
  return static_cast<size_t>(stmt.column_int64(0));
}

// Turns that start at once, each in a new chat, against a database that refuses some of
// their writes: each turn reports what it saved. A saved turn whose chat cannot be named still
// completes (an error would have the page send it again and save it twice), a turn that could
// not be saved ends with an error and takes its chat along, and the console names every failure.
TEST(ChatTurn, ABurstOfNewChatsReportsWhatEachTurnSaved) {
  // The burst keeps 18 streams open at once, with both ends of each connection in this process.
  raise_open_file_limit();
  TurnServer server;
  server.runtime->default_generation = FakeGeneration::of_texts({"An answer."});
  // Each trigger picks its turns by a word in the message. The title trigger looks up the message
  // of the chat's saved turn, so it relies on the turn being stored before the title is updated,
  // and on each chat having just one turn. Were no turn stored yet, the lookup would give NULL and
  // the update would pass.
  chat_database(server).exec(
      "CREATE TRIGGER refused_saves BEFORE INSERT ON turns WHEN new.user_message LIKE '%lost%' "
      "BEGIN SELECT RAISE(ABORT, 'saves are refused'); END;"
      "CREATE TRIGGER refused_titles BEFORE UPDATE OF title ON threads "
      "WHEN (SELECT user_message FROM turns WHERE turns.thread_id = new.thread_id) "
      "LIKE '%untitled%' BEGIN SELECT RAISE(ABORT, 'titles are refused'); END");
  const std::vector<std::string> kinds = {"kept", "untitled", "lost"};
  constexpr size_t EACH = 6;
  std::vector<std::pair<std::string, std::unique_ptr<SseClient>>> turns;
  ::testing::internal::CaptureStderr();
  // The kinds are interleaved, so kept, untitled and lost turns compete with one another instead
  // of running in blocks. The first three messages are "question 0 kept", "question 0 untitled"
  // and "question 0 lost".
  for (size_t i = 0; i < EACH; ++i) {
    for (const std::string& kind : kinds) {
      turns.emplace_back(
          kind,
          std::make_unique<SseClient>(
              server.port(), Json{{"message", "question " + std::to_string(i) + " " + kind}}));
    }
  }
  // Reading begins only after every turn has been started; reading each client right after making
  // it would run the turns one by one.
  for (auto& [kind, client] : turns) client->read_to_end(20s);
  std::string log = ::testing::internal::GetCapturedStderr();

  auto store = server.state().open_store();
  for (auto& [kind, client] : turns) {
    const SseReply& reply = client->reply();
    const long long id = reply.events.front()["thread_id"];
    const Json& last = reply.last();
    // A lost turn has nothing to show for itself, so its chat must be gone, and the error must
    // carry the database's own reason.
    if (kind == "lost") {
      EXPECT_EQ(last["type"], "error") << last.dump();
      EXPECT_NE(last["message"].get<std::string>().find("saves are refused"), std::string::npos);
      EXPECT_FALSE(store->get_thread(id)) << id;
      continue;
    }
    ASSERT_EQ(last["type"], "complete") << kind << " " << last.dump();
    EXPECT_EQ(last["persisted"], true);
    // The default generation serves the title call too, so a named chat is called "An answer",
    // with the full stop cleaned away. Where the update was refused, the event reports the title
    // the chat still has and not the one that was generated.
    EXPECT_EQ(last["title"], kind == "untitled" ? "New conversation" : "An answer");
    EXPECT_EQ(store->load_turns(id).size(), 1u) << id;
  }
  EXPECT_EQ(chats_without_turns(server), 0u);
  // Six turns of each kind give six failed turns and six unsaved titles. The refusal text is
  // counted as well, so each refused title is attempted and logged once.
  EXPECT_EQ(count_of(log, std::string(CHAT_TURN_FAILED_PREFIX)), EACH) << log;
  EXPECT_EQ(count_of(log, std::string(CHAT_TITLE_NOT_SAVED_PREFIX)), EACH) << log;
  EXPECT_EQ(count_of(log, "titles are refused"), EACH) << log;
}

// A turn that fails ends with one "error" event, logs why on the console and takes the chat
// it made for itself along; a chat the turn was only given stays, and one the database will
// not let go of now is named in the log.
TEST(ChatTurn, AFailedTurnIsLoggedAndLeavesNoChatOfItsOwn) {
  struct Case {
    std::string name;
    bool web_controller_throws;
    bool in_existing_chat;
    bool deletes_refused;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the save fails", false, false, false, "turns are stuck"},
      {"the save fails in a chat made before", false, true, false, "turns are stuck"},
      {"the save fails and so does the removal", false, false, true, "turns are stuck"},
      {"the answer fails before any text", true, false, false, "no answer today"},
  };
  // Each case gets its own server, because the triggers stay in the database file and would carry
  // over to the next case.
  for (const Case& c : cases) {
    TurnServerOptions options;
    // The throwing controller is installed in every case but reached only with web use on. In the
    // other cases the model answers and the save is what fails.
    options.auto_web = c.web_controller_throws;
    options.web_turns.serviceable = [](TurnServices&, const std::vector<ChatMessage>&,
                                       const std::string&, std::optional<std::int64_t>,
                                       ChatStore*) -> TurnOutcome {
      throw RuntimeError("no answer today");
    };
    TurnServer server(options);
    server.runtime->default_generation = FakeGeneration::of_texts({"An answer to lose."});
    chat_database(server).exec(
        "CREATE TRIGGER no_turns BEFORE INSERT ON turns "
        "BEGIN SELECT RAISE(ABORT, 'turns are stuck'); END");
    if (c.deletes_refused) {
      chat_database(server).exec(
          "CREATE TRIGGER no_deletes BEFORE DELETE ON threads "
          "BEGIN SELECT RAISE(ABORT, 'chats are stuck'); END");
    }
    std::optional<long long> given;
    // The chat can still be made with the first trigger in place, since that one guards only the
    // turns table.
    if (c.in_existing_chat) {
      given = json_loads(server.send("POST", "/api/chats").body).value["chat"]["thread_id"];
    }
    ::testing::internal::CaptureStderr();
    SseReply reply = server.chat("Keep this", given);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.last()["type"], "error") << c.name;
    EXPECT_EQ(reply.of_type("complete").size(), 0u) << c.name;
    EXPECT_NE(reply.last()["message"].get<std::string>().find(c.error), std::string::npos)
        << c.name;
    const long long id = reply.events[0]["thread_id"];
    // A chat stays for one of two reasons: the turn did not make it, or the database refused to
    // remove it. No turn is ever saved here, so a chat that stays is also the one empty chat
    // counted below.
    const bool kept = c.in_existing_chat || c.deletes_refused;
    EXPECT_EQ(server.state().open_store()->get_thread(id).has_value(), kept) << c.name;
    EXPECT_EQ(chats_without_turns(server), kept ? 1u : 0u) << c.name;
    // Other output may surround the entry, so it is cut out from the end of the prefix to the next
    // line break, and only that part is parsed as JSON.
    const size_t at = log.find(std::string(CHAT_TURN_FAILED_PREFIX));
    ASSERT_NE(at, std::string::npos) << c.name << log;
    Json entry = json_loads(log.substr(at + CHAT_TURN_FAILED_PREFIX.size(),
                                       log.find('\n', at) - at - CHAT_TURN_FAILED_PREFIX.size()))
                     .value;
    EXPECT_EQ(entry["thread_id"], id) << c.name;
    EXPECT_EQ(entry["user_preview"], "Keep this") << c.name;
    EXPECT_NE(entry["error"].get<std::string>().find(c.error), std::string::npos) << c.name;
    // The key is present only when the turn's own chat could not be removed; it is never written
    // as false. A chat that existed before the turn also stays, but it is not reported as left.
    EXPECT_EQ(entry.contains("empty_chat_left"), c.deletes_refused) << c.name;
    // When the controller throws before any text there is no tail to compare.
    if (!c.web_controller_throws) {
      EXPECT_EQ(entry["assistant_tail"], "An answer to lose.") << c.name;
    }
    if (c.deletes_refused) {
      // Once the database lets go, the next clean-up takes the chat the turn left.
      chat_database(server).exec("DROP TRIGGER no_deletes");
      EXPECT_EQ(server.send("GET", "/api/chats").status, 200) << c.name;
      EXPECT_FALSE(server.state().open_store()->get_thread(id).has_value()) << c.name;
      EXPECT_EQ(chats_without_turns(server), 0u) << c.name;
    }
  }
}

// The entries of the console lines that start with `prefix`.
std::vector<Json> log_entries(const std::string& log, std::string_view prefix) {
  std::vector<Json> entries;
  for (const std::string& line : splitlines(log)) {
    // Only a prefix at the very start of a line counts, so a line that merely quotes it further on
    // is passed over.
    if (line.rfind(prefix, 0) == 0) entries.push_back(json_loads(line.substr(prefix.size())).value);
  }
  return entries;
}

// Answers that are not saved while the database will not let the turn's chat go: the
// not-saved line says the chat stayed, also for an answer with no text, and the next turn's
// clean-up takes the chat, leaving the chats the user made.
TEST(ChatTurn, AnUnsavedAnswerWhoseChatMustStaySaysSo) {
  struct Case {
    std::string name;
    FakeGeneration generation;
    std::string tail;
  };
  // The failure comes at index 1, after "Half an " has been streamed and before "answer". The
  // logged tail is that first piece without its trailing space.
  FakeGeneration failing = FakeGeneration::of_texts({"Half an ", "answer"});
  failing.fail_at = 1;
  failing.failure = [] { throw RuntimeError("the model stumbled"); };
  const std::vector<Case> cases = {
      {"an answer that carries an error", failing, "Half an"},
      {"an empty answer", FakeGeneration::of_texts({}), ""},
  };
  for (const Case& c : cases) {
    TurnServer server;
    server.runtime->generations.push_back(c.generation);
    // An empty chat the user made, beside the one the turn leaves behind. Both are empty, so the
    // clean-up at the end has to tell them apart by who made them and not by their having no
    // turns.
    const long long users =
        json_loads(server.send("POST", "/api/chats").body).value["chat"]["thread_id"];
    chat_database(server).exec(
        "CREATE TRIGGER no_deletes BEFORE DELETE ON threads "
        "BEGIN SELECT RAISE(ABORT, 'chats are stuck'); END");
    ::testing::internal::CaptureStderr();
    SseReply reply = server.chat("Keep this");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.last()["type"], "complete") << c.name;
    EXPECT_EQ(reply.last()["persisted"], false) << c.name;
    const long long id = reply.events[0]["thread_id"];
    // For the empty answer this line exists only because the chat stayed; with the removal
    // working, such an answer logs nothing.
    std::vector<Json> entries = log_entries(log, "[generation-not-saved] ");
    ASSERT_EQ(entries.size(), 1u) << c.name << log;
    EXPECT_EQ(entries[0]["thread_id"], id) << c.name;
    EXPECT_EQ(entries[0]["assistant_tail"], c.tail) << c.name;
    EXPECT_EQ(entries[0]["empty_chat_left"], true) << c.name;

    // The trigger has to go before the next turn, whose clean-up is what finally removes the noted
    // chat.
    chat_database(server).exec("DROP TRIGGER no_deletes");
    server.runtime->generations.push_back(FakeGeneration::of_texts({"Saved."}));
    EXPECT_EQ(server.chat("Another question").last()["persisted"], true) << c.name;
    auto store = server.state().open_store();
    EXPECT_FALSE(store->get_thread(id).has_value()) << c.name;
    EXPECT_TRUE(store->get_thread(users).has_value()) << c.name;
  }
}

// Whatever fails once the answer is saved, the turn ends as saved: a title call that throws
// instead of reporting its error leaves the chat named from the message.
TEST(ChatTurn, ATitleCallThatThrowsLeavesTheTurnSaved) {
  ScriptedJobs jobs;
  jobs.add(tokens_then_done({"Rivers run ", "to the sea."}));
  // The submitter is copied into the server and called from its threads, so the count is shared
  // between the copies and atomic.
  auto calls = std::make_shared<std::atomic<int>>(0);
  JobSubmitter scripted = jobs.submitter();
  TurnServerOptions options = testing::scripted_model(
      [calls, scripted](const std::vector<ChatMessage>& completed, const std::string& model_text,
                        const Json& generation_options,
                        const std::optional<std::string>& system_prompt) -> JobHandle {
        // The first call is the answer and goes to the scripted job. The second is the title, and
        // it throws at submission, before there is any job that could report an error event.
        if (++*calls == 2) throw RuntimeError("the model worker has gone");
        return scripted(completed, model_text, generation_options, system_prompt);
      });
  TurnServer server(options);
  ::testing::internal::CaptureStderr();
  SseReply reply = server.chat("Where do rivers go?");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "chunk", "chunk", "complete"}));
  EXPECT_EQ(reply.last()["persisted"], true);
  EXPECT_EQ(reply.last()["title"], "Where do rivers go");
  // Two calls in all: a title call that failed is not tried again, and the name made from the
  // message stands.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(server.state().open_store()->load_turns(reply.last()["thread_id"]).size(), 1u);
  EXPECT_EQ(log.find(std::string(CHAT_TURN_FAILED_PREFIX)), std::string::npos) << log;
}

// A chat deleted while its turn is being answered: the turn ends with an error that says so,
// logged like any failed turn, and nothing is saved anywhere.
TEST(ChatTurn, ATurnWhoseChatIsDeletedMeanwhileSaysSo) {
  ScriptedJobs jobs;
  // The gate splits the answer so that the deletion surely lands in the middle: the first chunk
  // proves that the turn is running, and it cannot reach its save until the gate opens.
  jobs.add(
      {token("An answer "), testing::wait_for_gate("held"), token("to lose."), done_with_stats()});
  TurnServer server(testing::scripted_model(jobs.submitter()));
  SseClient client(server.port(), Json{{"message", "Tell me about rivers"}});
  ASSERT_TRUE(client.wait_for_event("chunk"));
  const long long id = client.reply().events[0]["thread_id"];
  EXPECT_EQ(server.send("DELETE", "/api/chats/" + std::to_string(id)).status, 200);
  ::testing::internal::CaptureStderr();
  jobs.gate("held")->set();
  client.read_to_end(20s);
  // Two requests, the deletion and the turn. The end of the stream alone does not prove that the
  // handler has finished, so the test waits for both before it takes the captured console text.
  ASSERT_TRUE(server.wait_for_requests_done(2));
  std::string log = ::testing::internal::GetCapturedStderr();
  const SseReply& reply = client.reply();
  ASSERT_EQ(reply.last()["type"], "error") << reply.body;
  EXPECT_TRUE(reply.of_type("complete").empty());
  EXPECT_EQ(reply.last()["message"],
            "ChatDeletedError: This chat was deleted while its answer was being written, so the "
            "answer was not saved.");
  std::vector<Json> entries = log_entries(log, CHAT_TURN_FAILED_PREFIX);
  ASSERT_EQ(entries.size(), 1u) << log;
  EXPECT_EQ(entries[0]["thread_id"], id);
  // The user's deletion had already removed the chat, so the failed turn has nothing left behind
  // to report.
  EXPECT_FALSE(entries[0].contains("empty_chat_left"));
  // Counts the turns of all chats, so an answer saved under some other chat would be noticed too.
  auto conn = chat_database(server);
  auto turns = conn.prepare("SELECT COUNT(*) FROM turns");
  turns.step();
  EXPECT_EQ(turns.column_int64(0), 0);
}

// A chat a failed turn had to leave (the database refused its save and its removal) is
// kept while a message sent again in it is answered, whichever clean-up comes meanwhile, and
// the answer is saved there; a chat list that names it as the page's chat keeps it too.
TEST(ChatTurn, AMessageSentAgainInAChatAFailedTurnLeftIsSavedThere) {
  using Step = std::function<void(TurnServer&, long long)>;
  const Step nothing = [](TurnServer&, long long) {};
  const Step list_naming_it = [](TurnServer& server, long long id) {
    EXPECT_EQ(server.send("GET", "/api/chats?current=" + std::to_string(id)).status, 200);
  };
  const Step list = [](TurnServer& server, long long) {
    EXPECT_EQ(server.send("GET", "/api/chats").status, 200);
  };
  // The backend answers this question without the model, so the turn can finish while the only
  // model job is held at its gate, and it uses up none of the scripted answers.
  const Step turn_in_a_new_chat = [](TurnServer& server, long long) {
    EXPECT_EQ(server.chat("What time is it?").last()["persisted"], true);
  };
  struct Case {
    std::string name;
    Step before;
    Step meanwhile;
  };
  // The first step runs between the failed turn and the repeated message, the second while the
  // repeated answer is held half-way. Together they put a clean-up at each point where the noted
  // chat is still empty and could be taken.
  const std::vector<Case> cases = {
      {"the turn's own clean-up", nothing, nothing},
      {"a chat list naming it first", list_naming_it, nothing},
      {"a chat list meanwhile", nothing, list},
      {"a turn in a new chat meanwhile", nothing, turn_in_a_new_chat},
  };
  for (const Case& c : cases) {
    ScriptedJobs jobs;
    // The first job belongs to the turn whose save is refused, the second to the repeated message.
    // The second streams "Kept " before its gate, so the test can see that the turn is under way.
    jobs.add(tokens_then_done({"An answer to lose."}));
    jobs.add({token("Kept "), testing::wait_for_gate("held"), token("here."), done_with_stats()});
    TurnServer server(testing::scripted_model(jobs.submitter()));
    chat_database(server).exec(
        "CREATE TRIGGER no_turns BEFORE INSERT ON turns "
        "BEGIN SELECT RAISE(ABORT, 'turns are stuck'); END;"
        "CREATE TRIGGER no_deletes BEFORE DELETE ON threads "
        "BEGIN SELECT RAISE(ABORT, 'chats are stuck'); END");
    ::testing::internal::CaptureStderr();
    SseReply failed = server.chat("Keep this");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed.last()["type"], "error") << c.name;
    const long long id = failed.events[0]["thread_id"];
    std::vector<Json> entries = log_entries(log, CHAT_TURN_FAILED_PREFIX);
    ASSERT_EQ(entries.size(), 1u) << c.name << log;
    ASSERT_EQ(entries[0]["empty_chat_left"], true) << c.name;
    // Both triggers must go before the message is repeated. With the save still refused the second
    // turn would fail as well, and with deletes still refused the chat would survive for the wrong
    // reason.
    chat_database(server).exec("DROP TRIGGER no_turns; DROP TRIGGER no_deletes");

    c.before(server, id);
    SseClient again(server.port(), Json{{"message", "Keep this"}, {"thread_id", id}});
    ASSERT_TRUE(again.wait_for_event("chunk")) << c.name << again.reply().body;
    c.meanwhile(server, id);
    jobs.gate("held")->set();
    again.read_to_end(20s);
    const Json& complete = again.reply().last();
    ASSERT_EQ(complete["type"], "complete") << c.name << again.reply().body;
    EXPECT_EQ(complete["persisted"], true) << c.name;
    EXPECT_EQ(complete["thread_id"], id) << c.name;
    // Saved, the chat is no longer one a turn left: no later clean-up takes it.
    EXPECT_EQ(server.send("GET", "/api/chats").status, 200) << c.name;
    auto store = server.state().open_store();
    // Exactly one turn is expected: the failed attempt left no row, so the repeated message is not
    // stored twice.
    EXPECT_EQ(store->load_turns(id), (std::vector<TurnPair>{{"Keep this", "Kept here."}}))
        << c.name;
  }
}

// A message whose prompt the model's context cannot hold fails the turn however it is
// answered: one "error" that says how to fit the message, a console line, and no chat left.
// A continuation that no longer fits ends only the continuations.
TEST(ChatTurn, APromptTooLongForTheContextFailsTheTurn) {
  installed_test_trace_folder();
  struct Case {
    std::string name;
    bool auto_web;
    std::string controller;
  };
  const std::vector<Case> cases = {
      {"plain answer", false, "serviceable_v1"},
      {"default web controller", true, "serviceable_v1"},
      {"agentic web controller", true, "pipeline62"},
  };
  // 3000 characters of three bytes each make 9000 bytes of message, against a context set to 4096
  // tokens below.
  std::string message;
  for (int i = 0; i < 3000; ++i) message += "\u6cb3";  // 河, three bytes each
  for (const Case& c : cases) {
    TurnServerOptions options;
    options.auto_web = c.auto_web;
    options.search_controller = c.controller;
    // The real controllers are installed here, not stubs, so the two web cases show that the error
    // passes through them unchanged.
    options.web_turns.serviceable = serviceable_web_turn_controller();
    options.web_turns.agentic = agentic_web_turn_controller();
    TurnServer server(options);
    server.runtime->context_tokens = 4096;
    ::testing::internal::CaptureStderr();
    SseReply reply = server.chat(message);
    std::string log = ::testing::internal::GetCapturedStderr();
    // No status or chunk may come between the two events: the turn fails before any text is
    // produced, whichever path it takes.
    EXPECT_EQ(reply.types(), (std::vector<std::string>{"thread", "error"})) << c.name;
    const std::string error = reply.last().value("message", "");
    EXPECT_EQ(error.rfind("PromptTooLongError: The message is too long for the model's context", 0),
              0u)
        << c.name << ": " << error;
    EXPECT_NE(error.find("the context holds 4096 (MODEL_CONTEXT_SIZE)"), std::string::npos)
        << error;
    EXPECT_NE(error.find("Send a shorter message, or start the backend with a larger "
                         "MODEL_CONTEXT_SIZE."),
              std::string::npos)
        << error;
    std::vector<Json> entries = log_entries(log, CHAT_TURN_FAILED_PREFIX);
    ASSERT_EQ(entries.size(), 1u) << c.name << log;
    // The console and the page must give the same text, so that a report from a user can be
    // matched with the log.
    EXPECT_EQ(entries[0]["error"], error) << c.name;
    EXPECT_EQ(entries[0]["thread_id"], reply.events[0]["thread_id"]) << c.name;
    EXPECT_EQ(chats_without_turns(server), 0u) << c.name;
  }

  // The answer's first part fits and runs into its token limit; the continuation's prompt
  // does not fit. The page hears why, and the cut answer is not saved, as before.
  TurnServer server;
  server.runtime->context_tokens = 4096;
  // Replaces token counting by a rule that tells the two prompts apart: one containing "Continue"
  // counts 5000 and exceeds the 4096, while the first prompt counts 100 and fits.
  server.runtime->count_tokens = [](const std::string& prompt) -> size_t {
    return prompt.find("Continue") != std::string::npos ? 5000 : 100;
  };
  server.runtime->generations.push_back(
      FakeGeneration::of_texts({"Rivers start in the hills and"}, "length"));
  ::testing::internal::CaptureStderr();
  SseReply reply = server.chat("Tell me about rivers");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Here the error event does not end the stream. The first part was already streamed, so
  // "complete" still follows, unlike the cases above, where the turn itself failed.
  ASSERT_EQ(reply.of_type("error").size(), 1u) << reply.body;
  EXPECT_EQ(
      reply.of_type("error")[0]["message"].get<std::string>().rfind("PromptTooLongError: ", 0), 0u);
  EXPECT_EQ(reply.last()["type"], "complete");
  EXPECT_EQ(reply.last()["persisted"], false);
  EXPECT_EQ(log_entries(log, "[generation-not-saved] ").size(), 1u) << log;
}

TEST(ChatTurn, AClientThatGoesAwayStopsTheModelAndNothingIsSaved) {
  ScriptedJobs jobs;
  // Streams a little, then stays silent until the run stops the job.
  jobs.add({token("Partial "), token("answer")});
  TurnServerOptions options = testing::scripted_model(jobs.submitter());
  // No keep-alive falls due: the closed connection itself has to be noticed.
  options.model_run_timing.heartbeat = std::chrono::hours(1);
  TurnServer server(options);
  SseClient client(server.port(), Json{{"message", "Tell me a long story"}});
  ASSERT_TRUE(client.wait_for_event("chunk"));
  long long id = client.reply().events[0]["thread_id"];
  // The stop event is taken from the recorded call while the job is still running, so the test can
  // watch it after the connection has gone.
  ASSERT_EQ(jobs.call_count(), 1u);
  auto stop = jobs.calls()[0].stop_event;
  client.hang_up();
  // The order matters: the stop shows that the hang-up was noticed, and the finished request shows
  // that the turn's own clean-up has run. Looking in the store between the two could still find
  // the chat.
  ASSERT_TRUE(stop->wait_for(20s));
  ASSERT_TRUE(server.wait_for_requests_done(1));
  // The chat the turn made for itself went with it.
  EXPECT_FALSE(server.state().open_store()->get_thread(id).has_value());
  EXPECT_EQ(jobs.call_count(), 1u);  // no title or summary call for an unsaved turn
  EXPECT_EQ(server.send("GET", "/api/state").status, 200);
}

// The template hook runs at the start of every generation, so counting the hooks in progress shows
// how many generations overlap, and the recorded calls show their order.
TEST(ChatTurn, ConcurrentTurnsAreServedOneGenerationAtATimeInOrder) {
  auto watch = std::make_shared<testing::WorkerWatch>();
  TurnServerOptions options;
  options.job_observer = watch;
  TurnServer server(options);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto release = std::make_shared<Event>();
  // The first generation holds the worker until every turn is queued behind it.
  server.runtime->on_apply_chat_template = [&] {
    int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock: a failed exchange reloads the value seen, and the loop
    // ends once the maximum is at least this count.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds the first generation until the test releases it. The wait is bounded, so a test that
    // fails early does not hang for good.
    release->wait_for(20s);
    --running;
  };
  server.runtime->default_generation = FakeGeneration::of_texts({"Answer."});
  std::vector<std::unique_ptr<SseClient>> clients;
  for (size_t i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<SseClient>(
        server.port(), Json{{"message", "question number " + std::to_string(i)}}));
    ASSERT_TRUE(clients.back()->wait_for_event("thread"));
    ASSERT_TRUE(watch->wait_queued(i + 1));  // queued before the next one asks
  }
  // The state route answers while the worker is busy (its latency is in bench/turn).
  for (int i = 0; i < 20; ++i) EXPECT_EQ(server.send("GET", "/api/state").status, 200);
  release->set();
  for (auto& client : clients) {
    client->read_to_end(20s);
    EXPECT_EQ(client->reply().last()["persisted"], true);
  }
  // A maximum of 1 means that no generation, title calls included, ever began while another was
  // inside the hook.
  EXPECT_EQ(most.load(), 1);
  std::vector<std::string> order;
  for (const auto& call : server.runtime->template_calls()) {
    const std::string& last = call.messages.back().content;
    // The title calls are recorded as well, but their last message starts with the title
    // instructions, so this prefix keeps just the five answers.
    if (last.rfind("question number ", 0) == 0) order.push_back(last);
  }
  ASSERT_EQ(order.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(order[i], "question number " + std::to_string(i));
}

TEST(ChatTurn, HealthIsAnsweredWhileTurnsWaitingForTheModelTakeEveryRequestSlot) {
  // Both ends of every connection are in this process.
  raise_open_file_limit();
  auto watch = std::make_shared<testing::WorkerWatch>();
  TurnServerOptions options;
  options.job_observer = watch;
  TurnServer server(options);
  auto release = std::make_shared<Event>();
  // The first generation holds the one model worker; every later turn waits behind it.
  server.runtime->on_apply_chat_template = [release] { release->wait_for(20s); };
  server.runtime->default_generation = FakeGeneration::of_texts({"Answer."});
  // All in one chat, so they queue without first waiting on each other to start new ones.
  long long id = json_loads(server.send("POST", "/api/chats").body).value["chat"]["thread_id"];
  // The number of turns is read from the server's default configuration, so the test still fills
  // every slot if that limit changes.
  const size_t slots = HttpServerConfig().max_connections;
  std::vector<std::unique_ptr<SseClient>> turns;
  for (size_t i = 0; i < slots; ++i) {
    turns.push_back(std::make_unique<SseClient>(
        server.port(), Json{{"message", "a question"}, {"thread_id", id}}));
  }
  // Each of these turns now occupies a request slot while it waits for the worker. Only then is
  // the server truly full, so a check made earlier could still find a free slot.
  ASSERT_TRUE(watch->wait_queued(slots));
  // The two requests are sent in pairs: the refused chat proves that the slots are still taken at
  // the moment the health route answers.
  for (int i = 0; i < 8; ++i) {
    auto busy = server.send("POST", "/api/chat", "{\"message\": \"one more\"}");
    EXPECT_EQ(busy.status, 503);
    auto health = server.send("GET", "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(json_loads(health.body).value["app"], "brindle");
  }
  // Let them all end before the server goes.
  release->set();
  // Read to the end so that no turn is still using the hook or the worker when the server is
  // destroyed.
  for (auto& turn : turns) turn->read_to_end(20s);
}

// Forty route decisions whose clients leave while the first of them is being written: that
// one stops and the rest never reach the model, so the chat asked next is the only other
// generation the model runs.
TEST(ChatTurn, AbandonedSearchDecisionsLeaveTheModelToTheNextChat) {
  auto watch = std::make_shared<testing::WorkerWatch>();
  TurnServerOptions options;
  options.job_observer = watch;
  TurnServer server(options);
  // Stops after "NO_", before "SEARCH", so the decision is unfinished when its client leaves.
  // Honouring the stop lets the job end as soon as it is told to, without waiting for the release.
  FakeGeneration first = FakeGeneration::of_texts({"NO_", "SEARCH"});
  first.block_at = 1;
  first.honour_stop = true;
  server.runtime->generations.push_back(first);
  server.runtime->default_generation = FakeGeneration::of_texts({"Tunnels go under things."});

  const std::string body = json_dumps(Json{{"message", "Tell me about the history of bridges."}});
  // Sent over bare sockets because no reply is ever read: all the test needs is a connection that
  // it can close at a chosen moment.
  const std::string request = testing::request_text(
      "POST", "/api/search-decision", server.port(),
      {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}, body);
  std::vector<int> abandoned;
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connect_loopback(server.port());
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    abandoned.push_back(fd);
  }
  // Every decision has asked for the model, and the model is writing the first.
  ASSERT_TRUE(watch->wait_queued(40));
  // Both conditions are needed before closing. Without the first, some decisions might not have
  // asked for the model yet; without this one, the first might not have begun and would be dropped
  // like the others.
  ASSERT_TRUE(first.reached->wait_for(20s));
  for (int fd : abandoned) ::close(fd);
  // All forty handlers must finish while the first generation has not been released, which shows
  // that the closed connections ended them and not the model finishing its work.
  EXPECT_TRUE(server.wait_for_requests_done(40));
  first.release->set();

  SseReply reply = server.chat("Tell me about tunnels.");
  EXPECT_EQ(reply.last()["type"], "complete") << reply.body;
  size_t decisions = 0;
  // Every recorded call must be either a decision or part of the tunnels chat. One decision out of
  // forty means that the other 39 were dropped from the queue without reaching the model.
  for (const auto& call : server.runtime->generate_calls()) {
    if (call.prompt.find("history of bridges") != std::string::npos) {
      ++decisions;
    } else {
      EXPECT_NE(call.prompt.find("Tell me about tunnels."), std::string::npos) << call.prompt;
    }
  }
  EXPECT_EQ(decisions, 1u);
}

}  // namespace
}  // namespace kestrane
