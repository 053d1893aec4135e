/*
 * Tests how a chat's running summary is kept up to date. Saved turns go into a real store,
 * maybe_update_thread_summary decides whether enough older turns have piled up, a scripted
 * summariser stands in for the model, and the result is written back with a mark of the last turn
 * covered. The ten newest turns stay out of the summary, which explains the turn counts used
 * throughout. Later tests check the prompt text and its size budget, and the function that gathers
 * a model's token events into one string.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/core/chat_store.h"
#include "backend/core/rolling_summary.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

// Repeats the expected system prompt word for word, so a change of wording has to be made here
// too.
const std::string SYSTEM_PROMPT =
    "You maintain compact per-chat continuity notes for a local assistant. Summarize only "
    "durable context from this chat: user goals, decisions, constraints, unresolved tasks, "
    "important entities, and stated preferences. Do not add outside knowledge, advice, "
    "citations, or speculation. Output only the updated summary.";

// A summariser that records its calls and answers from a script.
struct ScriptedSummarizer {
  // Holds copies, because the arguments are references that may be gone by the time a test looks
  // at them.
  struct Call {
    std::string prompt, system_prompt;
    Json options;
  };
  std::vector<Call> calls;
  // Tests swap this between updates to give another text, no text, or an exception.
  std::function<std::optional<std::string>()> reply = [] { return std::string("New summary."); };

  // The returned function keeps a pointer to this object, so it must not be used after the object
  // is gone. A call is recorded before the reply is made, which means a reply that throws is still
  // counted.
  SummarizeFn fn() {
    return
        [this](const std::string& prompt, const std::string& system_prompt, const Json& options) {
          calls.push_back({prompt, system_prompt, options});
          return reply();
        };
  }
};

class RollingSummaryTest : public ::testing::Test {
 protected:
  RollingSummaryTest() : store(dir / "chats.sqlite") { chat = store.create_thread("Chat"); }

  std::vector<std::int64_t> add_turns(int n, const std::string& user = "short question",
                                      const std::string& assistant = "short answer") {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(store.save_turn(chat, user, assistant));
    return ids;
  }

  bool update() { return maybe_update_thread_summary(store, chat, summarizer.fn()); }

  // The order matters: members are built from top to bottom, so the folder exists before the store
  // opens a file in it, and the store is destroyed before the folder.
  testing::TempDir dir;
  ChatStore store;
  std::int64_t chat = 0;
  ScriptedSummarizer summarizer;
};

TEST_F(RollingSummaryTest, RefreshNeedsEightTurnsOrSixteenThousandCharacters) {
  struct Case {
    std::string name;
    int big_chars;  // code points of the oldest turn (user and answer together); 0 = short
    int turns;
    bool refreshed;
  };
  // With ten turns nothing lies outside the ten newest. With eleven, one turn does, which is short
  // of eight turns and so needs 16000 characters by itself to trigger a refresh.
  const std::vector<Case> cases = {
      {"ten turns", 0, 10, false},
      {"eleven short turns", 0, 11, false},
      {"one turn of 16000", 16000, 11, true},
      {"one turn of 15999", 15999, 11, false},
  };
  for (const Case& c : cases) {
    // A new chat for each case, so turns and coverage marks do not carry over.
    chat = store.create_thread(c.name);
    summarizer.calls.clear();
    std::vector<std::int64_t> ids;
    if (c.big_chars > 0) {
      // The answer takes what the division leaves, so the total is exact for odd sizes too: 15999
      // splits into 7999 and 8000.
      const int user = c.big_chars / 2;
      ids.push_back(
          store.save_turn(chat, std::string(user, 'u'), std::string(c.big_chars - user, 'a')));
    }
    // The number of turns is worked out once, before the loop starts, so adding to ids inside the
    // loop does not change it.
    for (auto id : add_turns(c.turns - static_cast<int>(ids.size()))) ids.push_back(id);
    EXPECT_EQ(update(), c.refreshed) << c.name;
    EXPECT_EQ(summarizer.calls.size(), c.refreshed ? 1u : 0u) << c.name;
    const ThreadContextSummary summary = store.get_thread_context(chat);
    // A mark of 0 means that no turn has been summarised yet.
    EXPECT_EQ(summary.summarized_through_turn_id, c.refreshed ? ids[0] : 0) << c.name;
    EXPECT_EQ(summary.summary_text, c.refreshed ? "New summary." : "") << c.name;
  }
}

TEST_F(RollingSummaryTest, CoverageMarkMovesInSteps) {
  // 18 turns less the ten newest leave eight, exactly the number needed, so the mark lands on the
  // eighth turn.
  std::vector<std::int64_t> ids = add_turns(18);
  ASSERT_TRUE(update());
  EXPECT_EQ(store.get_thread_context(chat).summarized_through_turn_id, ids[7]);
  // The bracket after the id stops a short id from matching the start of a longer one, as "Turn 1"
  // would match "Turn 10".
  EXPECT_NE(summarizer.calls[0].prompt.find("Turn " + std::to_string(ids[7]) + " ("),
            std::string::npos);
  EXPECT_EQ(summarizer.calls[0].prompt.find("Turn " + std::to_string(ids[8]) + " ("),
            std::string::npos);

  // Nothing new in the summarisable range: no call at all.
  EXPECT_FALSE(update());
  // At 25 turns there are 25 - 10 - 8 = 7 uncovered ones, one too few.
  for (int n = 19; n <= 25; ++n) {
    ids.push_back(add_turns(1)[0]);
    EXPECT_FALSE(update()) << n;
  }
  EXPECT_EQ(summarizer.calls.size(), 1u);

  summarizer.reply = [] { return std::string("Second summary."); };
  // The 26th turn makes it eight, and the mark moves to the 16th turn.
  ids.push_back(add_turns(1)[0]);
  ASSERT_TRUE(update());
  EXPECT_EQ(store.get_thread_context(chat).summarized_through_turn_id, ids[15]);
  const std::string& prompt = summarizer.calls.back().prompt;
  // The stored summary is fed back in, and the new turns start right after the old mark, so no
  // turn is summarised twice.
  EXPECT_NE(prompt.find("Existing summary:\nNew summary.\n"), std::string::npos);
  EXPECT_NE(prompt.find("Turn " + std::to_string(ids[8]) + " ("), std::string::npos);
  EXPECT_EQ(prompt.find("Turn " + std::to_string(ids[7]) + " ("), std::string::npos);
  EXPECT_EQ(store.get_thread_context(chat).summary_text, "Second summary.");
}

TEST_F(RollingSummaryTest, CallsTheSummariserWithPromptSystemPromptAndOptions) {
  add_turns(18);
  ASSERT_TRUE(update());
  ASSERT_EQ(summarizer.calls.size(), 1u);
  EXPECT_EQ(summarizer.calls[0].system_prompt, SYSTEM_PROMPT);
  // Comparing the dumped text also fixes the order of the keys and the form of the numbers, such
  // as 0.0 rather than 0.
  EXPECT_EQ(json_dumps(summarizer.calls[0].options),
            R"({"temperature": 0.0, "top_p": 1.0, "top_k": 0, "max_tokens": 700})");
  const auto turns = store.load_thread_context_inputs(chat);
  // Rebuilds the prompt from the eight oldest of the 18 turns and an empty earlier summary.
  EXPECT_EQ(summarizer.calls[0].prompt,
            build_thread_summary_prompt(
                "", std::vector<ThreadContextTurn>(turns.begin(), turns.begin() + 8)));
}

TEST_F(RollingSummaryTest, NothingChangesWithoutAUsableSummary) {
  add_turns(18);
  // The mark stays at 0, so eight turns remain due and each reply below is really asked for.
  store.upsert_thread_context(chat, "Old summary.", 0);
  const ThreadContextSummary before = store.get_thread_context(chat);
  // Covers two kinds of exception, one of them not derived from std::exception, then a missing
  // text, and texts that are blank or become so once the markers are cleaned away.
  const std::vector<std::function<std::optional<std::string>()>> replies = {
      []() -> std::optional<std::string> { throw std::runtime_error("RuntimeError: boom"); },
      []() -> std::optional<std::string> { throw 42; },
      []() -> std::optional<std::string> { return std::nullopt; },
      [] { return std::string(""); },
      [] { return std::string(" \n\t "); },
      [] { return std::string("<|turn|> <|channel>thought\nhidden<channel|>"); },
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    summarizer.reply = replies[i];
    EXPECT_FALSE(update()) << i;
    EXPECT_EQ(store.get_thread_context(chat), before) << i;
  }
  // A failed attempt does not move the mark, so the same turns are tried again at the next update.
  EXPECT_EQ(summarizer.calls.size(), replies.size());

  EXPECT_FALSE(maybe_update_thread_summary(store, chat, nullptr));
  // A deleted chat ends the update before the summariser is asked, so the call count below stays
  // the same.
  store.delete_thread(chat);
  summarizer.reply = [] { return std::string("New summary."); };
  EXPECT_FALSE(update());
  EXPECT_EQ(summarizer.calls.size(), replies.size());
}

TEST_F(RollingSummaryTest, StoredSummaryIsOneLineOfAtMost4000CodePoints) {
  add_turns(18);
  // The cut at 4000 adds no dots, unlike clip_context_text.
  summarizer.reply = [] { return std::string(5000, 'x'); };
  ASSERT_TRUE(update());
  EXPECT_EQ(store.get_thread_context(chat).summary_text, std::string(4000, 'x'));

  // Eight more turns make the next update due; without them the second reply would never be asked
  // for.
  add_turns(8);
  summarizer.reply = [] { return std::string("  - goal: a trip\n\n- budget:\t900 \n"); };
  ASSERT_TRUE(update());
  EXPECT_EQ(store.get_thread_context(chat).summary_text, "- goal: a trip - budget: 900");
}

TEST(ThreadSummaryPrompt, ExactText) {
  const std::vector<ThreadContextTurn> turns = {
      {3, "Plan a trip\nto Oslo", "Sure, when?", "2026-01-02T10:11:12"},
      {4, "", "Anything else?", "2026-01-02T10:12:00"},
  };
  // The line break inside the first question becomes a space. The empty question of turn 4 still
  // keeps its label and the space after it.
  const std::string transcript =
      "Turn 3 (2026-01-02T10:11:12)\nUser: Plan a trip to Oslo\nAssistant: Sure, when?\n\n"
      "Turn 4 (2026-01-02T10:12:00)\nUser: \nAssistant: Anything else?";
  const std::string head =
      "Update the rolling summary for this same chat.\n\n"
      "Keep it short, factual, and task-oriented. Preserve durable details only: user goals, "
      "decisions, constraints, unresolved tasks, important entities, and preferences stated in "
      "this chat. Drop routine small talk, transient wording, and details already obsolete. Do "
      "not invent anything.\n\nExisting summary:\n";
  const std::string tail =
      "\n\nNew completed turns to incorporate:\n" + transcript +
      "\n\nReturn the updated summary in concise bullets or compact sentences, no heading.";
  EXPECT_EQ(build_thread_summary_prompt("", turns), head + "(none yet)" + tail);
  EXPECT_EQ(build_thread_summary_prompt(" \n ", turns), head + "(none yet)" + tail);
  // Outer white space of the earlier summary is trimmed, but the line breaks between its points
  // stay.
  EXPECT_EQ(build_thread_summary_prompt("\n- one\n- two\n", turns), head + "- one\n- two" + tail);
}

TEST(ThreadSummaryPrompt, TranscriptBudget) {
  std::vector<ThreadContextTurn> turns;
  // Both texts exceed their limits, 1200 for a question and 1800 for an answer, so each turn is
  // clipped before the budget applies.
  for (int i = 1; i <= 20; ++i) {
    turns.push_back({i, std::string(1500, 'u'), std::string(2500, 'a'), "T"});
  }
  const std::string prompt = build_thread_summary_prompt("", turns);
  for (int i = 1; i <= 7; ++i) {
    const std::string entry = "Turn " + std::to_string(i) +
                              " (T)\nUser: " + std::string(1200, 'u') +
                              "...\nAssistant: " + std::string(1800, 'a') + "...";
    EXPECT_NE(prompt.find(entry), std::string::npos) << i;
  }
  // The 958 fits a budget of 22000 that counts the clipped texts with their dots but not the
  // labels: seven turns take 7 * (1203 + 1803) = 21042, which leaves 958. The question of turn 8
  // uses that up, its answer gets nothing, and turn 9 is not started.
  EXPECT_NE(prompt.find("Turn 8 (T)\nUser: " + std::string(958, 'u') +
                        "...\nAssistant:\n\n"
                        "Return the updated summary"),
            std::string::npos);
  EXPECT_EQ(prompt.find("Turn 9 "), std::string::npos);
}

TEST(ThreadTurnsTextChars, CountsStoredTextAsIs) {
  EXPECT_EQ(thread_turns_text_chars({}), 0);
  // Markers and white space count here, since nothing is cleaned: 7 for " <|x|> ", 2 for "é\n" and
  // 3 for "abc". Code points are counted, so é is one.
  EXPECT_EQ(thread_turns_text_chars({{1, " <|x|> ", "é\n", "t"}, {2, "", "abc", "t"}}), 12);
}

// A scripted model: a fixed list of events per generation, and a log of what happened.
class ScriptedSummaryModel : public SummaryModel {
 public:
  std::vector<GenerationEvent> events;
  std::vector<std::string> log;
  std::string prompt, system_prompt;
  Json options;

  void reset_cache() override { log.push_back("reset"); }
  std::shared_ptr<BlockingQueue<GenerationEvent>> submit(const std::string& p, const std::string& s,
                                                         const Json& o) override {
    log.push_back("submit");
    prompt = p;
    system_prompt = s;
    options = o;
    auto queue = std::make_shared<BlockingQueue<GenerationEvent>>();
    // The events are queued before the queue is handed out, so the reader needs no second thread.
    // Each script in these tests holds a done, stopped or error event, which is where reading
    // ends.
    for (const auto& e : events) queue->put(e);
    return queue;
  }
};

TEST(GenerateSummaryText, CollectsTokensUntilTheEnd) {
  struct Case {
    std::string name;
    std::vector<GenerationEvent> events;
    std::string text;
  };
  // Status events add no text. Tokens are joined as they come, and the joined text is then cleaned
  // and trimmed. A token queued after the stop event is ignored, but the text gathered before it
  // is kept.
  const std::vector<Case> cases = {
      {"done",
       {status_event("Loading"), token_event(" - goal"), status_event("Model loaded"),
        token_event(": trip <|turn|>\n"), done_event(nullptr, false)},
       "- goal: trip"},
      {"stopped", {token_event("partial "), stopped_event(), token_event("late")}, "partial"},
      {"blank", {token_event(" \n "), done_event(nullptr, false)}, ""},
  };
  for (const Case& c : cases) {
    ScriptedSummaryModel model;
    model.events = c.events;
    EXPECT_EQ(generate_summary_text(model, "P", "S", summary_generation_options()), c.text)
        << c.name;
    // The cache is reset both before and after the generation.
    EXPECT_EQ(model.log, (std::vector<std::string>{"reset", "submit", "reset"})) << c.name;
    EXPECT_EQ(model.prompt, "P");
    EXPECT_EQ(model.system_prompt, "S");
    EXPECT_EQ(model.options, summary_generation_options());
  }
}

TEST(GenerateSummaryText, ErrorEventThrowsAfterTheReset) {
  ScriptedSummaryModel model;
  // The text gathered before the error is not returned; the caller gets the error's message
  // instead.
  model.events = {token_event("half"), error_event("RuntimeError: out of memory")};
  try {
    generate_summary_text(model, "P", "S", summary_generation_options());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RuntimeError: out of memory");
  }
  // The second reset is logged although the function left by an exception, so it must happen
  // before the throw or during unwinding.
  EXPECT_EQ(model.log, (std::vector<std::string>{"reset", "submit", "reset"}));
}

}  // namespace
}  // namespace kestrane
