/*
 * Builds context packets for a chat and checks which stored turns, summary and retrieved snippets
 * reach each kind of call. The fixture opens a real chat store in a temporary directory; tests
 * save turns and a summary, build a packet and compare its messages and metadata. Budgets limit
 * the parts, and some kinds get the summary or the recent turns only when the message seems to
 * continue the chat. The last test compares the packet with a plain step-by-step construction over
 * whole turns, which also shows the order of the steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/core/chat_store.h"
#include "backend/core/context_memory.h"
#include "backend/core/context_text.h"
#include "backend/core/older_turn_retrieval.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::int64_t> ids(const std::vector<ThreadContextTurn>& turns) {
  std::vector<std::int64_t> out;
  for (const auto& t : turns) out.push_back(t.turn_id);
  return out;
}

// Counts code points, not bytes, the unit the packet's character total uses.
std::int64_t total_chars(const std::vector<ChatMessage>& messages) {
  std::int64_t total = 0;
  for (const auto& m : messages) total += static_cast<std::int64_t>(cp_length(m.text));
  return total;
}

// Every word carries the seed and its index, so fillers with different seeds share no word:
// `words(1, 2)` is "w1x0 w1x1". That keeps filler turns from matching each other or a test's
// message.
std::string words(int seed, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("w" + std::to_string(seed) + "x" + std::to_string(i));
  return join(out, " ");
}

class ContextPacketTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // The old store is released before the new one opens the same file, so the two never hold it
  // together. Saved chats survive a reopen because the directory outlives the store; tests use
  // this to read the same data with other options.
  void open(const ChatStoreOptions& options = {}) {
    store.reset();
    store = std::make_unique<ChatStore>(dir / "chats.sqlite", options);
  }

  std::int64_t chat_with(const std::vector<std::pair<std::string, std::string>>& turns) {
    const std::int64_t id = store->create_thread("Test");
    for (const auto& [user, assistant] : turns) store->save_turn(id, user, assistant);
    return id;
  }

  // `n` turns of unrelated filler ("w<i>x..."), ids growing.
  std::int64_t filler_chat(int n) {
    std::vector<std::pair<std::string, std::string>> turns;
    for (int i = 1; i <= n; ++i) turns.push_back({words(i, 3), "reply" + std::to_string(i)});
    return chat_with(turns);
  }

  ContextPacket build(std::string_view kind, std::string_view text, std::int64_t id) {
    return build_context_packet(kind, text, id, store.get());
  }

  // Must stay declared before `store`: members are destroyed in reverse order, so the store closes
  // its file before the directory goes.
  testing::TempDir dir;
  std::unique_ptr<ChatStore> store;
};

TEST_F(ContextPacketTest, BudgetTablePerCallKind) {
  struct Case {
    std::string kind;
    ContextBudget budget;
  };
  // Rows with seven values leave the three flags at their defaults. An unknown or empty kind gets
  // the `normal_chat` budget, and matching is case-sensitive, so "Router" counts as unknown.
  const std::vector<Case> cases = {
      {"router", {2000, 2, 2, 7000, 1000, 1600, 900, true, false, true}},
      {"query_refinement", {2000, 2, 2, 7000, 1000, 1600, 900, true, false, true}},
      {"query_review", {2000, 2, 2, 7000, 1000, 1600, 900, true, false, true}},
      {"row_selection", {1000, 2, 0, 4000, 800, 1000, 0, true, true, false}},
      {"result_review", {1000, 2, 0, 4000, 800, 1000, 0, true, true, false}},
      {"final_web_answer", {3000, 6, 4, 18000, 1400, 2600, 1000}},
      {"normal_chat", {4000, 10, 6, 24000, 1800, 3200, 1200}},
      {"", {4000, 10, 6, 24000, 1800, 3200, 1200}},
      {"Router", {4000, 10, 6, 24000, 1800, 3200, 1200}},
  };
  for (const auto& c : cases) EXPECT_EQ(context_budget_for(c.kind), c.budget) << c.kind;
}

TEST_F(ContextPacketTest, NoChatFallbackKeepsTheTailOfTheCallersMessages) {
  std::vector<ChatMessage> history;
  for (int i = 0; i < 25; ++i) {
    history.push_back({i % 2 ? "assistant" : "user",
                       "  message " + std::to_string(i) + " " + std::string(2000, 'z')});
  }
  struct Case {
    std::string kind;
    std::size_t kept;
  };
  const std::int64_t empty_chat = store->create_thread("Empty");
  // The count kept is two messages for each recent turn in the budget: 10 turns give 20 messages
  // for `normal_chat`, 2 give 4 for the router.
  for (const Case& c : std::vector<Case>{
           {"normal_chat", 20}, {"router", 4}, {"final_web_answer", 12}, {"made_up", 20}}) {
    const std::vector<ChatMessage> tail(history.end() - static_cast<std::ptrdiff_t>(c.kept),
                                        history.end());
    // Three ways to the same fallback: no chat id, an id no chat has, and no store at all.
    for (auto packet : {build_context_packet(c.kind, "hi", std::nullopt, store.get(), &history),
                        build_context_packet(c.kind, "hi", 999, store.get(), &history),
                        build_context_packet(c.kind, "hi", 1, nullptr, &history)}) {
      EXPECT_EQ(packet.call_type, c.kind);
      EXPECT_EQ(packet.messages, tail) << c.kind;  // unchanged, even past max_total_chars
      EXPECT_EQ(packet.approximate_input_chars, total_chars(tail));
      EXPECT_TRUE(packet.recent_turns.empty());
      EXPECT_FALSE(packet.continuation_like);
      EXPECT_EQ(packet.metadata()["included_recent_turn_count"], 0);
      EXPECT_EQ(packet.metadata()["context_relevance_reasons"], Json::array());
    }
    // A stored chat without turns: empty, the caller's messages are not consulted.
    const ContextPacket empty =
        build_context_packet(c.kind, "hi", empty_chat, store.get(), &history);
    EXPECT_TRUE(empty.messages.empty());
    EXPECT_EQ(empty.approximate_input_chars, 0);
  }
  EXPECT_TRUE(
      build_context_packet("normal_chat", "hi", std::nullopt, store.get()).messages.empty());
}

TEST_F(ContextPacketTest, MetadataKeysInOrder) {
  const std::int64_t id = chat_with({{"What is a walrus?", "A large marine mammal."}});
  store->upsert_thread_context(id, "The user asks about walrus facts.", 0);
  const ContextPacket packet = build(CONTEXT_CALL_NORMAL_CHAT, "more walrus facts", id);
  const Json meta = packet.metadata();
  Strings keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  // The expected order is not alphabetical, so the JSON object must keep its keys in insertion
  // order.
  EXPECT_EQ(keys,
            (Strings{"context_mode", "included_recent_turn_count", "summary_chars",
                     "retrieved_snippet_count", "approximate_input_chars", "used_fts",
                     "context_relevance_reasons", "same_chat_relevant", "continuation_like"}));
  EXPECT_EQ(meta["context_mode"], "normal_chat");
  EXPECT_EQ(meta["included_recent_turn_count"], 1);
  EXPECT_EQ(meta["summary_chars"], 33);
  EXPECT_EQ(meta["retrieved_snippet_count"], 0);
  EXPECT_EQ(meta["approximate_input_chars"], packet.approximate_input_chars);
  EXPECT_EQ(meta["used_fts"], false);
  // "walrus" and "facts" occur in the message; the stored turn shares the first and the summary
  // both, so the two overlap reasons appear. Any reason at all makes `continuation_like` true.
  EXPECT_EQ(meta["context_relevance_reasons"],
            Json::parse(R"(["recent_topic_overlap", "summary_topic_overlap"])"));
  EXPECT_EQ(meta["same_chat_relevant"], true);
  EXPECT_EQ(meta["continuation_like"], true);
}

TEST_F(ContextPacketTest, ShortChatIsAllRecentWithSummary) {
  // The middle turn has only white space and a token marker, so both of its sides render to
  // nothing. It still takes a place among the recent turns but adds no message, which is why three
  // turns give four turn messages.
  const std::int64_t id =
      chat_with({{"Plan a trip to Oslo", "Sure."}, {"  ", "<|tok|>  "}, {"Budget?", "About 900."}});
  store->upsert_thread_context(id, "  Trip   to Oslo\nplanned. ", 0);
  const ContextPacket packet = build(CONTEXT_CALL_NORMAL_CHAT, "and the hotels", id);
  EXPECT_EQ(ids(packet.recent_turns).size(), 3u);  // the empty turn still counts
  EXPECT_TRUE(packet.retrieved_turns.empty());
  EXPECT_FALSE(packet.used_fts);
  EXPECT_EQ(packet.summary_text, "Trip to Oslo planned.");
  // The synthetic message with the summary comes first, then the turns from oldest to newest, user
  // before assistant.
  const std::vector<ChatMessage> expected = {
      *build_synthetic_context_message("Trip to Oslo planned.", {}, 1200),
      {"user", "Plan a trip to Oslo"},
      {"assistant", "Sure."},
      {"user", "Budget?"},
      {"assistant", "About 900."},
  };
  EXPECT_EQ(packet.messages, expected);
  EXPECT_EQ(packet.approximate_input_chars, total_chars(expected));

  // A summary of white space only never appears.
  store->upsert_thread_context(id, " \n\t ", 5);
  const ContextPacket blank = build(CONTEXT_CALL_FINAL_WEB_ANSWER, "and the hotels", id);
  EXPECT_EQ(blank.summary_text, "");
  EXPECT_EQ(blank.messages.front(), (ChatMessage{"user", "Plan a trip to Oslo"}));
}

TEST_F(ContextPacketTest, ContinuationFlagsGateRouterAndRowSelection) {
  const std::int64_t id = filler_chat(3);
  store->save_turn(id, std::string(1500, 'u'), std::string(2000, 'a'));
  store->upsert_thread_context(id, "Summary about zebras.", 1);

  // No reason at all: the router sees only the last two turns, clipped, no summary.
  const ContextPacket router = build(CONTEXT_CALL_ROUTER, "Completely unrelated question here", id);
  EXPECT_TRUE(router.context_relevance_reasons.empty());
  EXPECT_EQ(ids(router.recent_turns).size(), 2u);
  EXPECT_EQ(router.summary_text, "");
  ASSERT_EQ(router.messages.size(), 4u);
  // The limit does not count the dots: 1500 characters are cut to 1000 and "..." is added, giving
  // 1003. Indexes 2 and 3 are the last turn, because the filler turn before it takes 0 and 1.
  EXPECT_EQ(router.messages[2].text, std::string(1000, 'u') + "...");
  EXPECT_EQ(router.messages[3].text, std::string(1600, 'a') + "...");

  const ContextPacket rows = build(CONTEXT_CALL_ROW_SELECTION, "Completely unrelated here", id);
  // Row selection needs a continuation for its recent turns as well as for the summary, so a
  // message without any reason gets an empty packet although the chat has turns.
  EXPECT_TRUE(rows.messages.empty());
  EXPECT_TRUE(rows.recent_turns.empty());
  EXPECT_EQ(rows.metadata()["continuation_like"], false);

  // A continuation-like message gets the summary and the recent turns.
  const ContextPacket follow = build(CONTEXT_CALL_RESULT_REVIEW, "zebras again?", id);
  // One reason is enough to open both the summary gate and the recent-turn gate.
  EXPECT_EQ(follow.context_relevance_reasons, (Strings{"low_information_followup"}));
  EXPECT_EQ(follow.summary_text, "Summary about zebras.");
  EXPECT_EQ(ids(follow.recent_turns).size(), 2u);
  EXPECT_TRUE(follow.retrieved_turns.empty());  // never for this kind
}

TEST_F(ContextPacketTest, FullTextRetrievalAscendingAndNeverRecent) {
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 1; i <= 20; ++i) turns.push_back({words(i, 3), "reply" + std::to_string(i)});
  turns[2] = {"Tell me about saturn rings and saturn moons", "Saturn has many moons."};  // 3
  turns[6] = {"Do saturn rings shine?", "The rings reflect sunlight."};                  // 7
  turns[17] = {"saturn rings", "again"};  // 18: a recent turn, never retrieved
  const std::int64_t id = chat_with(turns);
  const auto all = store->load_thread_context_inputs(id);

  const ContextPacket packet = build(CONTEXT_CALL_NORMAL_CHAT, "saturn rings details", id);
  EXPECT_TRUE(packet.used_fts);
  // Retrieved turns are listed by ascending id, whatever rank the search gave them.
  EXPECT_EQ(ids(packet.retrieved_turns),
            (std::vector<std::int64_t>{all[2].turn_id, all[6].turn_id}));
  // Ten of the 20 turns are recent, so the window starts at index 10. The match at index 17 lies
  // inside it and gives the `recent_topic_overlap` reason instead of a snippet.
  EXPECT_EQ(ids(packet.recent_turns).front(), all[10].turn_id);
  EXPECT_EQ(packet.context_relevance_reasons,
            (Strings{"recent_topic_overlap", "older_turn_retrieval"}));
  ASSERT_FALSE(packet.messages.empty());
  EXPECT_EQ(packet.messages.front(),
            *build_synthetic_context_message("", packet.retrieved_turns, 1200));

  // Without the full-text index the token-overlap fallback finds the same turns.
  open({.without_fts5 = true});
  const ContextPacket fallback = build(CONTEXT_CALL_NORMAL_CHAT, "saturn rings details", id);
  EXPECT_FALSE(fallback.used_fts);
  EXPECT_EQ(ids(fallback.retrieved_turns), ids(packet.retrieved_turns));
}

TEST_F(ContextPacketTest, RejectedFullTextHitsFallBackToTokenOverlap) {
  // The index reads "node js" as the phrase "node.js"; the retrieval tokens do not, so
  // these hits outrank the real match and are all rejected by the overlap filter.
  std::vector<std::pair<std::string, std::string>> turns;
  // The budget allows six search hits, so eight of these turns are enough to fill every slot and
  // keep the real match at index 8 out of the results.
  for (int i = 0; i < 8; ++i)
    turns.push_back({"node js react js vue js", "node js react js vue js"});
  turns.push_back({"I use node.js with react.js", "ok"});
  turns.push_back({"vue.js", "fine"});
  // Ten filler turns take the whole recent window, which leaves the ten turns above as the older
  // ones that can be retrieved.
  for (int i = 1; i <= 10; ++i) turns.push_back({words(i, 3), "reply" + std::to_string(i)});
  const std::int64_t id = chat_with(turns);
  const auto all = store->load_thread_context_inputs(id);

  const ContextPacket packet = build(CONTEXT_CALL_NORMAL_CHAT, "node.js react.js vue.js", id);
  EXPECT_TRUE(store->fts_available());
  // The index exists, yet the flag is false: it tells whether the kept candidates came from the
  // index, not whether there is one.
  EXPECT_FALSE(packet.used_fts);
  // The turn at index 9 shares only "vue.js" with the message and is not returned.
  EXPECT_EQ(ids(packet.retrieved_turns), (std::vector<std::int64_t>{all[8].turn_id}));
}

TEST_F(ContextPacketTest, OldestRecentTurnsDroppedToFitTheBudget) {
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 1; i <= 12; ++i) {
    turns.push_back(
        {"turn" + std::to_string(i) + " " + std::string(2000, 'u'), std::string(4000, 'a')});
  }
  const std::int64_t id = chat_with(turns);
  store->upsert_thread_context(id, "A summary.", 2);
  const auto all = store->load_thread_context_inputs(id);
  // With 12 turns and a window of 10, turns 1 and 2 are the only older ones, and the message names
  // both so that they are retrieved.
  const ContextPacket packet = build(CONTEXT_CALL_NORMAL_CHAT, "turn1 turn2", id);

  // Each recent turn renders 1803 + 3203 code points; the synthetic message stays whole.
  const ChatMessage synthetic =
      *build_synthetic_context_message("A summary.", packet.retrieved_turns, 1200);
  ASSERT_FALSE(packet.retrieved_turns.empty());
  EXPECT_EQ(packet.messages.front(), synthetic);
  const auto synthetic_chars = static_cast<std::int64_t>(cp_length(synthetic.text));
  // Turns are kept or dropped whole, hence the integer division. Four turns take 20024 characters,
  // so they fit only beside a synthetic message of at most 3976; a longer one, up to 8982, leaves
  // room for three.
  const std::int64_t kept = (24000 - synthetic_chars) / 5006;
  EXPECT_EQ(static_cast<std::int64_t>(packet.recent_turns.size()), kept);
  // Trimming starts at the oldest recent turn, so the newest must survive.
  EXPECT_EQ(packet.recent_turns.back().turn_id, all.back().turn_id);
  EXPECT_LE(packet.approximate_input_chars, 24000);
  EXPECT_EQ(packet.approximate_input_chars, synthetic_chars + kept * 5006);
}

TEST(TrimContextMessages, SyntheticClippedOrDroppedOnlyAfterEveryTurn) {
  const ContextBudget& budget = context_budget_for(CONTEXT_CALL_NORMAL_CHAT);
  const std::vector<ThreadContextTurn> turns = {{1, "q1", "a1", "t"}, {2, "q2", "a2", "t"}};
  const ChatMessage huge{"assistant", "Head:\n\n" + std::string(30000, 's')};

  const TrimmedContext clipped = trim_context_messages_to_budget(huge, turns, budget);
  EXPECT_TRUE(clipped.recent_turns.empty());
  ASSERT_TRUE(clipped.synthetic);
  // White space collapses before the cut, so "Head:" and two newlines become "Head: ", six
  // characters. With 23994 more that makes the 24000 allowed, and the dots bring the total to
  // 24003.
  const std::string expected = "Head: " + std::string(23994, 's') + "...";
  EXPECT_EQ(clipped.synthetic->text, expected);
  EXPECT_EQ(clipped.messages, (std::vector<ChatMessage>{{"assistant", expected}}));
  EXPECT_EQ(total_chars(clipped.messages), 24003);

  ContextBudget tiny = budget;
  // Under so small a cap the synthetic message is left out entirely, not cut down to 199
  // characters.
  tiny.max_total_chars = 199;
  const TrimmedContext dropped =
      trim_context_messages_to_budget(ChatMessage{"assistant", std::string(300, 's')}, turns, tiny);
  EXPECT_FALSE(dropped.synthetic);
  EXPECT_TRUE(dropped.messages.empty());

  // Fits: nothing changes, the caller's turns stay as given.
  const TrimmedContext fits = trim_context_messages_to_budget(std::nullopt, turns, budget);
  EXPECT_EQ(fits.recent_turns, turns);
  // Two turns with both sides filled and no synthetic message give four messages.
  EXPECT_EQ(fits.messages.size(), 4u);
}

TEST_F(ContextPacketTest, SummaryClippedToTheKindsBudget) {
  std::vector<std::pair<std::string, std::string>> turns;
  for (int i = 1; i <= 3; ++i) turns.push_back({"router" + std::to_string(i), "ok"});
  const std::int64_t id = chat_with(turns);
  store->upsert_thread_context(id, std::string(5000, 'm'), 1);
  // The summary reaches row selection only if the message relates to the chat, so the message
  // repeats words of stored turns to open that gate.
  const ContextPacket packet = build(CONTEXT_CALL_ROW_SELECTION, "router1 router3?", id);
  EXPECT_EQ(packet.summary_text, std::string(1000, 'm') + "...");
  EXPECT_EQ(packet.metadata()["summary_chars"], 1003);
  EXPECT_EQ(packet.messages.size(), 5u);  // the summary message and two turns
}

// The packet as first written: every turn read whole, each step over the full vectors.
// The packet built from texts read in place must equal it.
ContextPacket packet_from_whole_turns(std::string_view call_type, std::string_view user_text,
                                      std::int64_t thread_id, ChatStore& store) {
  const ContextBudget& budget = context_budget_for(call_type);
  ContextPacket packet;
  packet.call_type = std::string(call_type);
  const auto all_turns = store.load_thread_context_inputs(thread_id);
  if (all_turns.empty()) return packet;
  const auto summary = store.get_thread_context(thread_id);
  // A negative budget is raised to 0 before the cast, since it would otherwise become a huge
  // unsigned count and select every turn.
  const std::size_t recent_count =
      std::min(all_turns.size(), static_cast<std::size_t>(std::max(0, budget.recent_turns)));
  const std::vector<ThreadContextTurn> preliminary(
      all_turns.end() - static_cast<std::ptrdiff_t>(recent_count), all_turns.end());
  // Older turns are those with an id below the first recent one: with ids 1 to 20 and ten recent
  // turns the cutoff is 11. Without recent turns it is one past the last id, so that last turn
  // counts as older too.
  const std::int64_t cutoff =
      preliminary.empty() ? all_turns.back().turn_id + 1 : preliminary.front().turn_id;
  std::vector<ThreadContextTurn> older;
  for (const auto& turn : all_turns) {
    if (turn.turn_id < cutoff) older.push_back(turn);
  }
  std::vector<ThreadContextTurn> candidates;
  bool used_fts = false;
  if (budget.max_retrieved_snippets > 0 && !older.empty()) {
    const std::string query = context_fts_query(user_text, &older);
    if (!query.empty()) {
      candidates = filter_context_retrieval_matches(
          store.search_thread_context_fts(thread_id, query, cutoff, budget.max_retrieved_snippets),
          user_text, older);
      // Set only when hits survive the overlap filter, so rejected hits are not reported as
      // full-text results.
      used_fts = store.fts_available() && !candidates.empty();
    }
    // Reached both when no query could be built and when the search left nothing; the two cases
    // share one fallback.
    if (candidates.empty()) {
      candidates = fallback_retrieve_thread_turns(older, user_text, budget.max_retrieved_snippets);
      used_fts = false;
    }
  }
  // The reasons must be known before the summary, recent and retrieval gates below, since all
  // three read `continuation_like`. They are worked out from the candidates as found, so a
  // retrieval match can itself open the gates.
  packet.context_relevance_reasons =
      context_relevance_reasons(user_text, all_turns, summary.summary_text, candidates);
  packet.continuation_like = !packet.context_relevance_reasons.empty();
  std::string summary_text;
  // The summary is tested after stripping, so one of white space only counts as none.
  if (!strip(summary.summary_text).empty() &&
      (!budget.require_continuation_for_summary || packet.continuation_like)) {
    summary_text = clip_context_text(summary.summary_text, budget.summary_chars);
  }
  std::vector<ThreadContextTurn> recent;
  if (!budget.require_continuation_for_recent || packet.continuation_like) recent = preliminary;
  std::vector<ThreadContextTurn> retrieved;
  if (budget.max_retrieved_snippets > 0 &&
      (!budget.require_continuation_for_retrieval || packet.continuation_like)) {
    for (const auto& turn : candidates) {
      // The cutoff alone does not keep recent turns out when turns are not in id order: with
      // recent ids 9 and 4 the cutoff is 9, and turn 4 passes as older. Without this check it
      // could appear both as a snippet and as a recent turn.
      if (std::none_of(recent.begin(), recent.end(),
                       [&](const auto& r) { return r.turn_id == turn.turn_id; })) {
        retrieved.push_back(turn);
      }
    }
    std::stable_sort(retrieved.begin(), retrieved.end(),
                     [](const auto& a, const auto& b) { return a.turn_id < b.turn_id; });
  }
  TrimmedContext trimmed = trim_context_messages_to_budget(
      build_synthetic_context_message(summary_text, retrieved, budget.snippet_chars), recent,
      budget);
  // The summary and the snippets reach the model only inside the synthetic message. If there is
  // none, the packet must not report either of them.
  if (!trimmed.synthetic) {
    summary_text.clear();
    retrieved.clear();
  }
  packet.messages = std::move(trimmed.messages);
  packet.summary_text = std::move(summary_text);
  packet.retrieved_turns = std::move(retrieved);
  // Takes the list left after trimming, so the packet names only turns that fitted the budget.
  packet.recent_turns = std::move(trimmed.recent_turns);
  // Counted last, over the final messages, so clipping and dropped turns are reflected.
  packet.approximate_input_chars = total_chars(packet.messages);
  packet.used_fts = used_fts;
  return packet;
}

// Chats of many shapes: long and short, turns stored out of time order, times stored as
// a blob or as bytes that are not UTF-8, texts that are not UTF-8, code-like and
// upper-case tokens, a summary; read with and without the full-text index, for every
// call kind and several messages.
TEST_F(ContextPacketTest, PacketFromTextsReadInPlaceEqualsThePacketFromWholeTurns) {
  const Strings topics = {"kayak paddle river",  "sourdough starter flour", "Rust borrow checker",
                          "IBM mainframe COBOL", "node.js v18.2 C++ addon", "garden tomato basil"};
  std::vector<std::int64_t> chats;
  for (int shape = 0; shape < 4; ++shape) {
    // The chat of 3 turns is shorter than the larger recent windows, so those kinds have no older
    // turns to search; 40 turns leave older ones for every kind.
    const int turns = shape == 1 ? 3 : 40;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < turns; ++i) {
      // Seven leaves a remainder of 1 modulo 6, so the topics come round in turn and each chat
      // starts one topic later: chat 0 begins with topic 0, chat 1 with topic 1. Every topic
      // therefore recurs among both older and recent turns of the long chats.
      const std::string& topic = topics[static_cast<std::size_t>((i * 7 + shape) % 6)];
      pairs.push_back({"question " + std::to_string(i) + " about " + topic + " " + words(i, 2),
                       "Answer on " + topic + ". " + words(i + 100, i % 9) + " " + topic});
    }
    chats.push_back(chat_with(pairs));
  }
  store->upsert_thread_context(chats[0], "We talked about kayak trips and sourdough.", 10);
  {
    // A second connection writes values directly that the store's own methods are not used for
    // here. The block ends its life before the store is reopened and read.
    SqliteConnection raw(dir / "chats.sqlite");
    const std::string two = std::to_string(chats[2]), three = std::to_string(chats[3]);
    // Times out of id order; a blob and bytes that are not UTF-8 among the times (SQLite
    // orders those); texts that are not UTF-8.
    raw.exec(
        "UPDATE turns SET timestamp = '2020-01-01T00:00:' || printf('%02d', 59 - turn_id % 60)"
        " WHERE thread_id = " +
        two);
    raw.exec(
        "UPDATE turns SET timestamp = X'32303230' WHERE turn_id = (SELECT MAX(turn_id) - 5 "
        "FROM turns WHERE thread_id = " +
        three + ")");
    raw.exec(
        "UPDATE turns SET timestamp = CAST(X'32FF' AS TEXT) WHERE turn_id = (SELECT "
        "MIN(turn_id) + 3 FROM turns WHERE thread_id = " +
        three + ")");
    // There is no chat filter, so every fifth turn id is changed in all four chats, the short one
    // included if it holds such an id.
    raw.exec(
        "UPDATE turns SET user_message = CAST(X'6B6179616BFF706164646C65' AS TEXT), "
        "assistant_response = CAST(X'C3' AS TEXT) || 'river kayak' WHERE turn_id % 5 = 0");
  }
  const Strings messages = {"What did we say about the kayak paddle and the river?",
                            "tell me more",
                            "IBM COBOL again",
                            "node.js v18.2 addon in C++?",
                            "completely unrelated zebra question",
                            "sourdough"};
  for (const bool without_fts5 : {false, true}) {
    // Reopening changes only whether the full-text index is used; both passes read the same stored
    // rows.
    open({.without_fts5 = without_fts5});
    for (const auto chat : chats) {
      for (const auto& [kind, budget] : CONTEXT_BUDGETS) {
        for (const auto& message : messages) {
          SCOPED_TRACE(std::string(kind) + " / " + message + " / chat " + std::to_string(chat));
          // Both packets come from the same open store with the same arguments, so a difference
          // can come only from how they are built. The trace above names the kind, message and
          // chat of a failing combination.
          const ContextPacket expected = packet_from_whole_turns(kind, message, chat, *store);
          EXPECT_EQ(build(kind, message, chat), expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrane
