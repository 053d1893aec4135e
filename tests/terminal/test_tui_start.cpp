// The client as built: its start state, the start-up clean-up of the chat database, the
// model label, and the screen session's loop and clean-up.
#include <stdexcept>

#include "tests/support/patience.h"
#include "tests/support/scripted_terminal.h"
#include "tests/terminal/terminal_fixture.h"

namespace kestrane {
namespace {

using testing::ScriptedTerminal;

class TuiStart : public testing::TuiTest {};

TEST(TuiModelLabel, KnownModelsElseTheFolderName) {
  struct Case {
    const char* path;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"/models/gemma-4-e4b-it-4bit", "Gemma 4 E4B 4-bit"},
      {"Gemma-4-E4B-it-8bit", "Gemma 4 E4B 8-bit"},
      {"gemma-4-e4b-it", "Gemma 4 E4B"},
      {"gemma-4-26b-a4b-it-4bit", "Gemma 4 26B A4B"},
      {"gemma-4-31b-it", "Gemma 4 31B"},
      {"models/My-Model/", "My-Model"},
      {"e4b-models/other", "other"},
      {"/", "Gemma 4"},
      {".", "Gemma 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(GemmaTUI::infer_model_label(c.path), c.label) << c.path;
}

TEST_F(TuiStart, StartStateAndLabel) {
  TerminalOptions o = options();
  o.model_label = "";
  auto tui = make(o);
  ASSERT_EQ(tui->messages.size(), 1u);
  EXPECT_EQ(tui->messages[0], (ChatMessage{"system", std::string(TUI_GREETING)}));
  EXPECT_EQ(tui->status, "Ready");
  EXPECT_TRUE(tui->sidebar_visible);
  EXPECT_FALSE(tui->sidebar_focus);
  EXPECT_FALSE(tui->current_thread_id);
  EXPECT_TRUE(tui->completed.empty());
  EXPECT_FALSE(tui->generating);
  EXPECT_EQ(tui->model_label, "Gemma 4 E4B 4-bit");
  EXPECT_EQ(runtime->load_calls(), 0);  // the first generation loads the model

  o.model_label = "Mine";
  EXPECT_EQ(make(o)->model_label, "Mine");
}

TEST_F(TuiStart, OldEmptyChatsAreCleanedAtStart) {
  const std::int64_t old_chat = store().create_thread();
  clock.advance_ms(3'600'000);
  const std::int64_t young_chat = store().create_thread();
  const std::int64_t kept_chat = store().create_thread("With a turn");
  store().save_turn(kept_chat, "q", "a");
  clock.advance_ms(1'000);

  auto tui = make();
  EXPECT_FALSE(store().get_thread(old_chat));
  EXPECT_TRUE(store().get_thread(young_chat));
  // Only chats with turns are listed while none is open.
  ASSERT_EQ(tui->threads.size(), 1u);
  EXPECT_EQ(tui->threads[0].thread_id, kept_chat);
}

TEST_F(TuiStart, TheLoopDrainsDrawsAndReadsUntilTheExitKey) {
  int frames = 0;
  TuiServices services;
  services.runtime = runtime;
  services.web_search = search;
  services.render = [&frames](GemmaTUI&, Terminal& terminal) {
    ++frames;
    terminal.refresh();
  };
  GemmaTUI tui(options(), std::move(services));

  ScriptedTerminal terminal;
  terminal.push_text("hello");
  terminal.push(Key::character(U'\r'));
  terminal.push_wait([&] {
    // The loop drains too; block only while an event is still to come.
    if (tui.generating) {
      if (auto event = tui.events.get_for(std::chrono::seconds(20))) tui.handle_event(*event);
    }
    return !tui.generating;
  });
  terminal.push(Key::none());
  terminal.push(Key::interrupt());  // idle: the interrupt exits like Ctrl+C
  tui.run(terminal);

  EXPECT_TRUE(tui.should_exit);
  EXPECT_EQ(frames, terminal.reads);  // no frame after the exit key
  EXPECT_EQ(terminal.calls.front(), "start");
  EXPECT_EQ(terminal.calls[1], "cursor 1");
  EXPECT_EQ(terminal.calls[2], "init_colors");
  EXPECT_EQ(terminal.calls[3], "key_wait 50");
  EXPECT_EQ(terminal.calls.back(), "stop");
  ASSERT_EQ(tui.messages.size(), 3u);
  EXPECT_EQ(tui.messages[2], (ChatMessage{"assistant", "Hello world"}));
  EXPECT_EQ(tui.status, "Done: 2 tokens, 20.0 tok/s, peak 1.5 GB");
  EXPECT_FALSE(tui.chat_store->is_open());
  EXPECT_TRUE(tui.stop_worker(testing::PATIENCE));
}

TEST_F(TuiStart, AnErrorInTheLoopStillRestoresQueuesAndCloses) {
  TuiServices services;
  services.runtime = runtime;
  services.web_search = search;
  services.render = [](GemmaTUI&, Terminal&) { throw std::runtime_error("screen broke"); };
  GemmaTUI tui(options(), std::move(services));
  ScriptedTerminal terminal;
  EXPECT_THROW(tui.run(terminal), std::runtime_error);
  EXPECT_EQ(terminal.stops, 1);
  EXPECT_FALSE(tui.chat_store->is_open());
  // The sentinel was queued: a request put after it is never served.
  tui.generation_requests.put(WorkerRequest{{}, "late", std::make_shared<Event>(), true});
  EXPECT_TRUE(tui.stop_worker(testing::PATIENCE));
  EXPECT_EQ(runtime->load_calls(), 0);

  // A screen that cannot start is restored all the same.
  GemmaTUI second(options(), {runtime, search, nullptr, nullptr});
  ScriptedTerminal refusing;
  refusing.on_start = [] { throw std::runtime_error("no terminal"); };
  EXPECT_THROW(second.run(refusing), std::runtime_error);
  EXPECT_EQ(refusing.stops, 1);
  EXPECT_FALSE(second.chat_store->is_open());
}

}  // namespace
}  // namespace kestrane
