// A model turn: its start, the event drain, its completion (marks, saving, titles), the
// rolling summary and the cleaned history.
#include <algorithm>

#include "backend/common/text.h"
#include "backend/core/rolling_summary.h"
#include "tests/support/scripted_terminal.h"
#include "tests/terminal/terminal_fixture.h"

namespace kestrane {
namespace {

using testing::FakeGeneration;

// Tests here drive a turn in two ways. Calling start_generation and then settle takes a generation
// scripted on the fake runtime through the whole path, while begin_turn followed by handle_event
// or finish_generation leaves the worker out and checks one step alone. The tests read and set the
// interface's state directly, so they depend on its fields as well as on its behaviour.
class TuiTurns : public testing::TuiTest {
 protected:
  // The state start_generation leaves, without a worker request: the test plays the events.
  static void begin_turn(GemmaTUI& tui, const std::string& user_text, const std::string& reply) {
    tui.messages.push_back({"user", user_text});
    tui.messages.push_back({"assistant", reply});
    // Read after both pushes, so it points at the answer. Streamed tokens are appended to the
    // message at this index; with the pushes swapped they would end up in the question.
    tui.assistant_index = tui.messages.size() - 1;
    tui.user_text_for_generation = user_text;
    tui.generating = true;
  }

  // The reason and the token count are Json, so that a case can pass null or a text such as "many"
  // in place of the usual values. The other two defaults show up in the status line as "20.0
  // tok/s, peak 1.5 GB".
  static Json stats(Json finish_reason, Json tokens, double tps = 20.0, double peak = 1.5) {
    return Json{{"finish_reason", finish_reason},
                {"generation_tokens", tokens},
                {"generation_tps", tps},
                {"peak_memory", peak}};
  }

  // Sums over all chats in the store. message_count grows by one for a question together with its
  // answer, so two saved turns give 2 and not 4.
  std::size_t saved_turns() {
    std::size_t count = 0;
    for (const ChatThread& thread : store().list_threads()) count += thread.message_count;
    return count;
  }
};

// The limit is inclusive: 16,001 characters are refused and 16,000 are accepted. The refusal has
// to come before any other effect, so the transcript keeps only its opening message and no chat is
// created for the rejected text.
TEST_F(TuiTurns, ATooLongMessageOnlySetsTheStatus) {
  auto tui = make();
  tui->start_generation(std::string(16001, 'x'));
  EXPECT_EQ(tui->status,
            "Message is too long (16,001 characters). Send at most 16,000 characters at a time.");
  EXPECT_EQ(tui->messages.size(), 1u);
  EXPECT_TRUE(tui->input_history.empty());
  EXPECT_FALSE(tui->generating);
  EXPECT_FALSE(tui->current_thread_id);
  EXPECT_TRUE(store().list_threads().empty());

  tui->start_generation(std::string(16000, 'x'));
  EXPECT_TRUE(tui->generating);
  settle(*tui);
}

TEST_F(TuiTurns, ATurnStreamsSavesAndKeepsTheHistoryOnce) {
  auto tui = make();
  runtime->generations.push_back(FakeGeneration::of_texts({"Hi", " there"}));
  tui->start_generation("hello");
  EXPECT_EQ(tui->status, "Starting generation...");
  ASSERT_TRUE(tui->current_thread_id);
  // The opening message has index 0, the question 1 and the still empty answer 2.
  EXPECT_EQ(tui->assistant_index, 2u);
  settle(*tui);
  EXPECT_EQ(tui->messages.back(), (ChatMessage{"assistant", "Hi there"}));
  EXPECT_EQ(tui->completed,
            (std::vector<ChatMessage>{{"user", "hello"}, {"assistant", "Hi there"}}));
  EXPECT_EQ(store().load_turns(*tui->current_thread_id),
            (std::vector<TurnPair>{{"hello", "Hi there"}}));
  EXPECT_EQ(store().get_thread(*tui->current_thread_id)->title, "hello");
  EXPECT_FALSE(tui->assistant_index);
  EXPECT_FALSE(tui->generation_started_at);

  // A question equal to the one just before it is not remembered again, but an older one is. With
  // the first turn above, the four questions hello, hello, other, hello leave three entries.
  tui->start_generation("hello");
  settle(*tui);
  tui->start_generation("other");
  settle(*tui);
  tui->start_generation("hello");
  settle(*tui);
  EXPECT_EQ(tui->input_history, (std::vector<std::string>{"hello", "other", "hello"}));

  // A model text other than the user's: the model answers it, the transcript shows the user's.
  tui->start_generation("shown", std::string("asked"), false);
  // The model is asked "asked" while the saved turn says "shown", so its prompt cache would no
  // longer agree with the history. The flag puts the reset off until the turn has ended.
  EXPECT_TRUE(tui->reset_cache_after_generation);
  // The transcript already ends with an empty answer before a token has been drained; the tokens
  // are appended to it.
  EXPECT_EQ(tui->messages.back(), (ChatMessage{"assistant", ""}));
  settle(*tui);
  const auto calls = runtime->template_calls();
  EXPECT_EQ(calls.back().messages.back(), (PromptMessage{"user", "asked"}));
  EXPECT_EQ(store().load_turns(*tui->current_thread_id).back().user_message, "shown");
}

TEST_F(TuiTurns, DoneStoppedAndErrorEventsEndTheTurn) {
  auto tui = make();
  // "done" without "persist" saves; a payload that is not a map is taken as the statistics.
  begin_turn(*tui, "q1", "a1");
  // The event carries statistics but no "persist" key, which counts as a wish to save.
  tui->handle_event({EVENT_DONE, Json{{"stats", stats("stop", 3)}}});
  begin_turn(*tui, "q2", "a2");
  tui->handle_event({EVENT_DONE, "odd"});
  EXPECT_EQ(tui->status, "Done");
  EXPECT_EQ(saved_turns(), 2u);
  // Only an explicit false keeps a finished turn out of the database, so the count stays at 2
  // although this answer ended normally.
  begin_turn(*tui, "q3", "a3");
  tui->handle_event({EVENT_DONE, Json{{"stats", stats("stop", 3)}, {"persist", false}}});
  EXPECT_EQ(saved_turns(), 2u);

  begin_turn(*tui, "q4", "partial");
  // Both fields are set by hand to look like a turn with work left for its end. The error path
  // must clear them, or the next turn would inherit them.
  tui->pending_tool_user_text = "q4";
  tui->reset_cache_after_generation = true;
  tui->handle_event({EVENT_TOKEN, " more"});
  // Guards the later check: no reset is pending yet, so the one found after the error can only
  // come from the error event.
  ASSERT_FALSE(tui->session.reset_requested());
  tui->handle_event({EVENT_ERROR, "RuntimeError: boom"});
  // The text streamed so far is kept and the error is added below it, so "partial" and " more"
  // stay readable. The same answer is not saved, as the unchanged count of 2 shows.
  EXPECT_EQ(tui->messages.back().text, "partial more\n\n[error] RuntimeError: boom");
  EXPECT_EQ(tui->status, "Error");
  EXPECT_FALSE(tui->generating);
  EXPECT_FALSE(tui->assistant_index);
  EXPECT_FALSE(tui->pending_tool_user_text);
  EXPECT_FALSE(tui->reset_cache_after_generation);
  EXPECT_TRUE(tui->user_text_for_generation.empty());
  EXPECT_TRUE(tui->session.reset_requested());
  EXPECT_EQ(saved_turns(), 2u);

  // A token with no answer message is dropped.
  tui->handle_event({EVENT_TOKEN, "lost"});
  tui->handle_event({EVENT_STATUS, "Model loaded. Generating..."});
  EXPECT_EQ(tui->status, "Model loaded. Generating...");
}

// One call to drain_events must work through the whole queue. A drain that stopped after a fixed
// number of events would leave generating set and the answer short.
TEST_F(TuiTurns, EveryQueuedEventIsAppliedInOneDrainInOrder) {
  auto tui = make();
  FakeGeneration many;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    GenerationChunk chunk;
    // The letters run from a to z and start again, so chunk 25 is "z" and chunk 26 is "a".
    // Neighbours always differ, and a swapped pair would change the final text.
    chunk.text = std::string(1, static_cast<char>('a' + i % 26));
    chunk.generation_tokens = i + 1;
    expected += chunk.text;
    many.chunks.push_back(chunk);
  }
  // With the reason "stop" the turn is not judged by its token count. Without a reason, 5,000
  // tokens could count as reaching the response limit, and the answer would be kept out of the
  // history.
  many.chunks.back().finish_reason = "stop";
  runtime->generations.push_back(many);
  tui->start_generation("long one");
  // Hold every event of the generation back, then hand them all to one drain.
  std::vector<GenerationEvent> held;
  // Takes events off the queue until the terminal one has been held. The timeout makes a worker
  // that never finishes fail the test instead of hanging it.
  while (held.empty() || !held.back().is_terminal()) {
    auto event = tui->events.get_for(std::chrono::seconds(20));
    ASSERT_TRUE(event);
    held.push_back(*event);
  }
  // Each chunk arrives as its own token event, so the drain below really faces 5,000 of them and
  // not a few merged ones.
  EXPECT_EQ(std::count_if(held.begin(), held.end(),
                          [](const GenerationEvent& event) { return event.kind == EVENT_TOKEN; }),
            5000);
  for (auto& event : held) tui->events.put(std::move(event));
  tui->drain_events();
  EXPECT_FALSE(tui->generating);
  EXPECT_EQ(tui->completed.back().text, expected);
}

TEST_F(TuiTurns, FinishGenerationDecidesMarksSavingAndStatus) {
  // The twenty copies of "very " are the repeated tail. The table expects all of them to be cut
  // along with the space before them, which leaves "The answer is" in front of the mark.
  const std::string loop = "The answer is " + repeat("very ", 20);
  struct Case {
    const char* name;
    std::string label;
    Json stats;
    // reply is the answer as streamed and shown is what the transcript holds afterwards, including
    // a mark if one was added.
    std::string reply;
    long long max_tokens;
    std::string shown;
    bool saved;
    bool cache_reset;
    std::string status;
  };
  const std::string LOOP =
      "\n\n[stopped: repeated output detected; answer was not added to chat context]";
  const std::string LIMIT =
      "\n\n[cut off: response token limit reached; answer was not added to chat context]";
  const std::string STOPPED = "\n\n[interrupted: partial answer was not added to chat context]";
  // A saved turn needs no cache reset, and a refused one does, because the model has seen text
  // that the history lacks. An empty answer under "Done" is the exception with neither. A loop is
  // marked ahead of a length cut. With no finish reason the token count decides: 1200 against a
  // limit of 1200 is cut off, while a limit of 0 or a count that is not a number never cuts.
  // Spaces are trimmed only where a mark follows, so " Fine. " stays as it is and "Half " loses
  // its end.
  const std::vector<Case> cases = {
      {"stats in the status", "Done", stats("stop", 412, 23.84, 5.216), " Fine. ", 1200, " Fine. ",
       true, false, "Done: 412 tokens, 23.8 tok/s, peak 5.2 GB"},
      {"stopped empty", "Stopped", nullptr, "  ", 1200, "  ", false, true, "Stopped"},
      {"stopped partial", "Stopped", nullptr, "Half ", 1200, "Half" + STOPPED, false, true,
       "Stopped"},
      {"done without stats, empty", "Done", nullptr, "", 1200, "", false, false, "Done"},
      {"done without stats, no loop", "Done", nullptr, "Whole.", 1200, "Whole.", true, false,
       "Done"},
      {"done without stats, loop", "Done", nullptr, loop, 1200, "The answer is" + LOOP, false, true,
       "Done"},
      {"length", "Done", stats("length", 5), "Cut", 1200, "Cut" + LIMIT, false, true,
       "Done: 5 tokens, 20.0 tok/s, peak 1.5 GB"},
      {"length with a loop", "Done", stats("length", 30), loop, 1200, "The answer is" + LOOP, false,
       true, "Done: 30 tokens, 20.0 tok/s, peak 1.5 GB"},
      {"stop at the limit", "Done", stats("stop", 1200), "Full", 1200, "Full", true, false,
       "Done: 1200 tokens, 20.0 tok/s, peak 1.5 GB"},
      {"no reason at the limit", "Done", stats(nullptr, 1200), "Full", 1200, "Full" + LIMIT, false,
       true, "Done: 1200 tokens, 20.0 tok/s, peak 1.5 GB"},
      {"no limit at 0", "Done", stats(nullptr, 1200), "Full", 0, "Full", true, false,
       "Done: 1200 tokens, 20.0 tok/s, peak 1.5 GB"},
      {"count not a number", "Done", stats(nullptr, "many"), "Full", 1, "Full", true, false,
       "Done: many tokens, 20.0 tok/s, peak 1.5 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, so chats saved by one case cannot reach the next.
    testing::TempDir fresh;
    TerminalOptions o = options();
    o.chat_db = (fresh / "db.sqlite").string();
    o.max_tokens = c.max_tokens;
    auto tui = make(o);
    // Marks from earlier cases do not count.
    runtime->generations.push_back(FakeGeneration::of_texts({"x"}));
    tui->start_generation("warm-up");
    settle(*tui);
    // The warm-up has to leave no reset pending, so that the flag compared below reflects
    // finish_generation alone.
    ASSERT_FALSE(tui->session.reset_requested());
    const std::size_t before = tui->completed.size();

    begin_turn(*tui, "question", c.reply);
    tui->finish_generation(c.label, c.stats, true);
    EXPECT_EQ(tui->messages.back().text, c.shown);
    // A saved turn adds two messages to the history, the question and the answer; a refused one
    // adds neither, so a question never stands there without its answer.
    EXPECT_EQ(tui->completed.size(), before + (c.saved ? 2 : 0));
    EXPECT_EQ(tui->session.reset_requested(), c.cache_reset);
    EXPECT_EQ(tui->status, c.status);
    EXPECT_FALSE(tui->generating);
    EXPECT_FALSE(tui->assistant_index);
  }
}

// A question the database refuses at its start because another program holds it past the busy
// wait (writes, where a new chat or a local answer's save needs them; reads, where an open chat
// is looked up) says so and stays in the composer: nothing is shown, asked, remembered or saved.
// Enter asks it again once the lock has gone, and it is saved once.
TEST_F(TuiTurns, AQuestionRefusedAtItsStartStaysInTheComposer) {
  // Tracks the waits for a locked database. Checking waited_once after restart shows that a
  // refused question costs a single busy wait and not one for each statement tried.
  testing::InstantLockWaits lock_waits;
  struct Case {
    const char* name;
    const char* lock;
    bool chat_open;
    std::string question;
  };
  // BEGIN IMMEDIATE takes SQLite's write lock and still lets others read, which is enough to stop
  // a new chat or the saving of a local answer. Looking up an open chat is a read, so that case
  // needs BEGIN EXCLUSIVE to be refused.
  const std::vector<Case> cases = {
      {"a new chat, writes held", "BEGIN IMMEDIATE", false, "hello there"},
      {"an open chat, reads held", "BEGIN EXCLUSIVE", true, "hello there"},
      {"a local answer, writes held", "BEGIN IMMEDIATE", false, "what time is it"},
      {"a local answer in an open chat, writes held", "BEGIN IMMEDIATE", true, "what time is it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh;
    TerminalOptions o = options();
    o.chat_db = (fresh / "chats.sqlite").string();
    auto tui = make(o);
    // A second store on the same file fills in the open chat and counts the saved turns, so the
    // results are read from the database and not from the interface's own state.
    ChatStore other(o.chat_db);
    if (c.chat_open) {
      const std::int64_t chat = other.create_thread("Open");
      other.save_turn(chat, "before", "earlier answer");
      tui->load_thread(chat);
    }
    // Snapshots taken before the refusal; the transcript and the number of model requests must
    // match them afterwards.
    const std::vector<ChatMessage> shown = tui->messages;
    const std::size_t asked = runtime->generate_calls().size();
    {
      // The lock lives as long as this block. When the holder's connection closes, its open
      // transaction is rolled back, and the second attempt finds the database free.
      SqliteConnection holder(o.chat_db);
      holder.exec(c.lock);
      // Waits from the setup above must not count, so the tracking starts again just before the
      // question is submitted.
      lock_waits.restart();
      EXPECT_NO_THROW(submit(*tui, c.question));
      EXPECT_EQ(tui->status, testing::DATABASE_BUSY);
      EXPECT_EQ(tui->input_text(), c.question);
      EXPECT_EQ(tui->messages, shown);
      EXPECT_FALSE(tui->generating);
      EXPECT_FALSE(tui->answering_chat);
      EXPECT_TRUE(tui->input_history.empty());
      EXPECT_EQ(runtime->generate_calls().size(), asked);
      EXPECT_TRUE(lock_waits.waited_once()) << lock_waits.waits.slept_ms() << " ms waited";
    }
    // Searches all chats for the exact question, so a copy saved in a stray second chat would
    // raise the count to 2. The seeded turn "before" does not match.
    auto times_saved = [&] {
      std::size_t count = 0;
      for (const ChatThread& thread : other.list_threads()) {
        for (const TurnPair& turn : other.load_turns(thread.thread_id)) {
          count += turn.user_message == c.question ? 1 : 0;
        }
      }
      return count;
    };
    EXPECT_EQ(times_saved(), 0u);
    // The question is not typed again: Enter sends what the composer kept, which shows that the
    // refused text is still usable as input.
    tui->handle_key(Key::character(U'\n'));
    settle(*tui);
    EXPECT_EQ(tui->input_text(), "");
    EXPECT_EQ(times_saved(), 1u);
  }
}

// Another program took the write lock while the model answered: the answer the database
// refuses to save stays on screen, marked, out of the history as a cut-off answer is, and the
// question goes back to the composer. Asked again once the lock has gone, it is saved once.
TEST_F(TuiTurns, AnAnswerTheDatabaseRefusesToSaveStaysOnScreen) {
  testing::InstantLockWaits lock_waits;
  auto tui = make();
  runtime->generations.push_back(FakeGeneration::of_texts({"Kept ", "on screen."}));
  submit(*tui, "hello");
  ASSERT_TRUE(tui->generating);
  ASSERT_TRUE(tui->current_thread_id);
  {
    // The lock is taken only after submit, when the chat already exists, so the refusal hits the
    // saving of the answer and not the start of the question.
    SqliteConnection holder(db_path());
    holder.exec("BEGIN IMMEDIATE");
    lock_waits.restart();
    EXPECT_NO_THROW(settle(*tui));
    EXPECT_EQ(tui->status, testing::DATABASE_BUSY);
    EXPECT_EQ(tui->messages.back(),
              (ChatMessage{"assistant",
                           "Kept on screen.\n\n[not saved: answer was not added to chat context; "
                           "the question is back in the input]"}));
    EXPECT_EQ(tui->input_text(), "hello");
    // The question is left out together with its answer, because the history is built of pairs.
    // The model has already processed both, hence the cache reset expected below.
    EXPECT_TRUE(tui->completed.empty());
    EXPECT_FALSE(tui->generating);
    EXPECT_FALSE(tui->answering_chat);
    EXPECT_FALSE(tui->assistant_index);
    EXPECT_TRUE(tui->session.reset_requested());
    EXPECT_TRUE(lock_waits.waited_once()) << lock_waits.waits.slept_ms() << " ms waited";
  }
  // The chat created at the start remains, but it holds no turn.
  EXPECT_TRUE(store().load_turns(*tui->current_thread_id).empty());

  // Asking again runs the model again, so a second answer must be queued; the text left on screen
  // is not reused.
  runtime->generations.push_back(FakeGeneration::of_texts({"Saved once."}));
  tui->handle_key(Key::character(U'\n'));
  settle(*tui);
  EXPECT_EQ(store().load_turns(*tui->current_thread_id),
            (std::vector<TurnPair>{{"hello", "Saved once."}}));
  EXPECT_EQ(tui->completed,
            (std::vector<ChatMessage>{{"user", "hello"}, {"assistant", "Saved once."}}));
  EXPECT_EQ(tui->status, "Done: 1 tokens, 20.0 tok/s, peak 1.5 GB");
}

// A limit of 0 has to pass through as 0. Treating it as unset would put a default limit in its
// place.
TEST_F(TuiTurns, ASessionLimitOfZeroReachesTheRuntime) {
  auto tui = make();
  tui->handle_command("/max 0");
  tui->start_generation("go");
  settle(*tui);
  EXPECT_EQ(runtime->generate_calls().back().args["max_tokens"], 0);
  EXPECT_EQ(tui->completed.size(), 2u);  // 2 tokens against a limit of 0: not cut off
}

TEST_F(TuiTurns, OnlyANewChatIsTitledAfterItsFirstTurn) {
  auto tui = make();
  tui->start_generation("Plan the trip to Oslo next week please");
  settle(*tui);
  const std::int64_t chat = *tui->current_thread_id;
  // The title takes the first six of the question's eight words. The second turn must not replace
  // it.
  EXPECT_EQ(store().get_thread(chat)->title, "Plan the trip to Oslo next");
  tui->start_generation("Something else entirely");
  settle(*tui);
  EXPECT_EQ(store().get_thread(chat)->title, "Plan the trip to Oslo next");

  tui->start_new_chat();
  // The rename comes before the first question, so this chat has a title of its own when its first
  // turn ends, and that title must survive.
  tui->handle_command("/rename Kept title");
  tui->start_generation("first words here");
  settle(*tui);
  EXPECT_EQ(store().get_thread(*tui->current_thread_id)->title, "Kept title");
}

TEST_F(TuiTurns, TheHistoryGetsTheCleanedAnswerAndTheTranscriptTheStreamedOne) {
  auto tui = make();
  // Holds three things the cleaning removes: a thought channel together with its content, a lone
  // marker inside the visible text and a trailing space.
  const std::string streamed = "<|channel>thought\nhidden<channel|>Visible <|tok|>answer ";
  runtime->generations.push_back(FakeGeneration::of_texts({streamed}));
  tui->start_generation("q");
  settle(*tui);
  EXPECT_EQ(tui->messages.back().text, streamed);
  EXPECT_EQ(tui->completed.back().text, "Visible answer");
  EXPECT_EQ(store().load_turns(*tui->current_thread_id).back().assistant_response,
            "Visible answer");
}

TEST_F(TuiTurns, TheEighteenthTurnRefreshesTheSummaryRightAfterItsAnswer) {
  const std::int64_t chat = store().create_thread("Long chat");
  // The turns are written straight to the store, without model calls, so the first recorded call
  // below is the answer and the second is the summary.
  for (int i = 1; i <= 17; ++i) {
    store().save_turn(chat, "question " + std::to_string(i), "answer " + std::to_string(i));
  }
  auto tui = make();
  tui->load_thread(chat);
  // Generations are used in the order they are queued, so the answer must come first and the
  // summary second.
  runtime->generations.push_back(FakeGeneration::of_texts({"Answer 18"}));
  runtime->generations.push_back(FakeGeneration::of_texts({"- goals\n", "  - plans\n\n"}));
  tui->start_generation("question 18");
  settle(*tui);
  // Line breaks and runs of spaces are folded into single spaces, and the end is trimmed, before
  // the summary is stored.
  EXPECT_EQ(store().get_thread_context(chat).summary_text, "- goals - plans");
  const auto calls = runtime->template_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].messages.front(),
            (PromptMessage{"system", std::string(SUMMARY_SYSTEM_PROMPT)}));
  // The summary request carries its own limit of 700 tokens.
  EXPECT_EQ(runtime->generate_calls()[1].args["max_tokens"], 700);
  // The summary leaves the cache marked for renewal and the turn's status in place.
  EXPECT_TRUE(tui->session.reset_requested());
  EXPECT_EQ(tui->status, "Done: 1 tokens, 20.0 tok/s, peak 1.5 GB");
}

TEST_F(TuiTurns, SummaryGenerationsReportFailuresAndEmptyRuns) {
  auto tui = make();
  FakeGeneration failing = FakeGeneration::of_texts({"a", "b"});
  // The generation breaks off after it has begun. Text already received is not returned as a
  // summary; the error is thrown to the caller with its type name in front.
  failing.fail_at = 1;
  failing.failure = [] { throw std::runtime_error("out of memory"); };
  runtime->generations.push_back(failing);
  try {
    tui->generate_summary_text("p", "s", Json::object());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "RuntimeError: out of memory");
  }
  EXPECT_TRUE(tui->session.reset_requested());
  // A generation without chunks is not an error and gives an empty string.
  runtime->generations.push_back(FakeGeneration{});
  EXPECT_EQ(tui->generate_summary_text("p", "s", Json::object()), "");
  EXPECT_TRUE(tui->events.size() == 0u);  // never the client's own queue
}

TEST_F(TuiTurns, CtrlCStopsASummaryThatHoldsTheInterfaceThread) {
  auto tui = make();
  FakeGeneration summary = FakeGeneration::of_texts({"a", "b", "c", "d"});
  // Makes the fake end early once it is asked to stop; otherwise it would deliver all four chunks
  // and the interruption would go unnoticed.
  summary.honour_stop = true;
  runtime->generations.push_back(summary);
  testing::ScriptedTerminal terminal;
  // Reports a pending Ctrl-C at each check. The summary occupies the thread that would normally
  // read keys, so it has to ask the terminal itself.
  terminal.on_interrupt_pending = [] { return true; };
  std::string outcome;
  // The summary runs inside the session, as after a saved turn.
  terminal.push_wait([&] {
    try {
      outcome = "finished: " + tui->generate_summary_text("p", "s", Json::object());
    } catch (const std::runtime_error& error) {
      outcome = error.what();
    }
    return true;
  });
  terminal.push(Key::interrupt());
  tui->run(terminal);
  EXPECT_EQ(outcome, "the summary was interrupted");
  EXPECT_TRUE(tui->should_exit);
  // Outside a session nothing watches, and the same summary runs to its end.
  runtime->generations.push_back(summary);
  EXPECT_EQ(tui->generate_summary_text("p", "s", Json::object()), "abcd");
}

}  // namespace
}  // namespace kestrane
