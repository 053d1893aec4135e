/*
 * Checks how a chat's stored turns are read back as context: loading them in time order, stepping
 * back from a given turn, full-text search, and the stored summary. The tests act through store()
 * and use a second connection from raw() to write times and bytes directly in SQL. Where an order
 * is hard to state by hand, SQLite's own ORDER BY supplies the expected one. Search tests share
 * the turns seeded by SearchTest, and a rejected search expression turns searching off for that
 * store object, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/utf8.h"
#include "tests/core/store/store_fixture.h"

namespace kestrane::testing {
namespace {

using ContextTest = StoreTest;

// Keeps the order of the turns, so comparing the ids checks both which turns came back and in what
// sequence.
std::vector<std::int64_t> turn_ids(const std::vector<ThreadContextTurn>& turns) {
  std::vector<std::int64_t> out;
  for (const auto& t : turns) out.push_back(t.turn_id);
  return out;
}

TEST_F(ContextTest, InputsOldestFirstAndBeforeNewestFirst) {
  const auto id = store().create_thread("t");
  std::vector<std::int64_t> saved;
  for (int i = 0; i < 6; ++i) saved.push_back(store().save_turn(id, "u" + std::to_string(i), "a"));
  const auto inputs = store().load_thread_context_inputs(id);
  EXPECT_EQ(turn_ids(inputs), saved);
  // Comparing with now() after the save holds only while the clock does not move between the two
  // calls.
  EXPECT_EQ(inputs[0], (ThreadContextTurn{saved[0], "u0", "a", ChatStore::now()}));

  // The bound is exclusive and the limit counts back from it: before the sixth turn with limit 2
  // come the fifth and the fourth, newest first.
  EXPECT_EQ(turn_ids(store().load_thread_context_before(id, saved[5], 2)),
            (std::vector<std::int64_t>{saved[4], saved[3]}));
  EXPECT_EQ(turn_ids(store().load_thread_context_before(id, saved[2])),
            (std::vector<std::int64_t>{saved[1], saved[0]}));
  EXPECT_TRUE(store().load_thread_context_before(id, saved[0]).empty());
  // The id of a chat that does not exist gives an empty list, not an error.
  EXPECT_TRUE(store().load_thread_context_inputs(id + 1).empty());
}

// Turns read for the context come in the order of SQL's ORDER BY timestamp, turn_id,
// whatever order they were written in: equal times, times out of id order, other chats'
// turns in between, and stored times SQLite orders by their raw bytes or type.
TEST_F(ContextTest, InputsKeepTheOrderOfTimestampThenTurnId) {
  const auto chat = store().create_thread("order");
  const auto other = store().create_thread("other");
  struct Case {
    const char* name;
    std::vector<std::string> stamps;  // SQL expressions, one turn each
  };
  // Orders worked by hand, as positions from 0. Equal times: the two at 09:00 come first, then the
  // three at 10:00, each group by id, giving 2, 4, 0, 1, 3. Prefixes: the bare date sorts before
  // the longer times, the one with Z after its equals, and the accented one last, giving 2, 1, 4,
  // 0, 3. Blob and number: the blobs sort after the text, giving 2, 1, 0, 3.
  const std::vector<Case> cases = {
      {"already in order", {"'2025-01-01T10:00:00'", "'2025-01-01T10:00:01'"}},
      {"equal times",
       {"'2025-01-01T10:00:00'", "'2025-01-01T10:00:00'", "'2025-01-01T09:00:00'",
        "'2025-01-01T10:00:00'", "'2025-01-01T09:00:00'"}},
      {"times against id order",
       {"'2025-03-01T00:00:00'", "'2025-02-01T00:00:00'", "'2025-01-01T00:00:00'",
        "'2025-02-01T00:00:00'", "'2024-12-31T23:59:59'"}},
      {"prefixes and bytes above ASCII",
       {"'2025-01-01T10:00:00Z'", "'2025-01-01T10:00:00'", "'2025-01-01'", "'é2025'",
        "'2025-01-01T10:00:00'"}},
      {"invalid UTF-8 time",
       {"'2025-01-02T00:00:00'", "CAST(X'32C3' AS TEXT)", "CAST(X'32FF' AS TEXT)",
        "'2025-01-01T00:00:00'"}},
      {"blob and number times", {"X'00'", "'2025-01-01T00:00:00'", "12", "X'00'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = raw();
      // Clears the turns of the previous case from both chats, as the cases reuse them.
      conn.exec("DELETE FROM turns");
      for (std::size_t i = 0; i < c.stamps.size(); ++i) {
        // Writing each stamp to both chats in turn interleaves their ids, so a read that ignored
        // thread_id would return twice as many turns.
        for (const auto thread : {chat, other}) {
          // The stamp is pasted in as SQL, not bound as text, so that X'00' stays a blob and CAST
          // can build bytes that are not valid UTF-8.
          conn.exec(
              "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) "
              "VALUES (" +
              std::to_string(thread) + ", 'u" + std::to_string(i) + "', 'a', " + c.stamps[i] + ")");
        }
      }
    }
    std::vector<std::int64_t> expected;
    {
      auto conn = raw();
      auto stmt =
          conn.prepare("SELECT turn_id FROM turns WHERE thread_id = ? ORDER BY timestamp, turn_id");
      stmt.bind(1, chat);
      while (stmt.step()) expected.push_back(stmt.column_int64(0));
    }
    const auto inputs = store().load_thread_context_inputs(chat);
    EXPECT_EQ(turn_ids(inputs), expected);
    for (const auto& turn : inputs) {
      // The texts are checked too, since matching ids alone would not show columns read in the
      // wrong order.
      EXPECT_EQ(turn.user_text[0], 'u');
      EXPECT_EQ(turn.assistant_text, "a");
    }
  }
}

// Stored texts come back as valid UTF-8, the time among them.
TEST_F(ContextTest, InputsReadInvalidTextAsValidUtf8) {
  const auto chat = store().create_thread("bytes");
  raw().exec("INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) VALUES (" +
             std::to_string(chat) +
             ", CAST(X'6869FF' AS TEXT), CAST(X'C3' AS TEXT), CAST(X'32FF' AS TEXT))");
  const auto inputs = store().load_thread_context_inputs(chat);
  ASSERT_EQ(inputs.size(), 1u);
  // The stray byte FF becomes U+FFFD (EF BF BD) while the valid "hi" before it stays. C3 alone, a
  // lead byte with nothing after it, becomes one such character as well.
  EXPECT_EQ(inputs[0].user_text, "hi\xEF\xBF\xBD");
  EXPECT_EQ(inputs[0].assistant_text, "\xEF\xBF\xBD");
  EXPECT_EQ(inputs[0].timestamp, "2\xEF\xBF\xBD");
}

// Seeds four turns in the searched chat and one in another, saved between t3_ and t5_. Three of
// the four mention tomatoes (t1_, t3_, t5_) and only t2_ mentions peppers. The id of the other
// chat's turn is not kept, because no search here may return it.
class SearchTest : public StoreTest {
 protected:
  void SetUp() override {
    chat_ = store().create_thread("search");
    other_ = store().create_thread("other");
    t1_ = store().save_turn(chat_, "how do I water tomatoes", "Water tomatoes deeply.");
    t2_ = store().save_turn(chat_, "what about peppers", "Peppers like sun.");
    t3_ = store().save_turn(chat_, "and tomatoes again", "Tomatoes tomatoes tomatoes.");
    store().save_turn(other_, "tomatoes in the other chat", "tomatoes");
    t5_ = store().save_turn(chat_, "latest tomatoes question", "x");
  }
  // Searches chat_ only. older_than is an exclusive bound on the turn id, so passing t5_ leaves
  // the latest question out and t5_ + 1 lets it in.
  std::vector<std::int64_t> search(std::string_view query, std::int64_t older_than,
                                   std::int64_t limit = 10) {
    return turn_ids(store().search_thread_context_fts(chat_, query, older_than, limit));
  }
  std::int64_t chat_ = 0, other_ = 0, t1_ = 0, t2_ = 0, t3_ = 0, t5_ = 0;
};

TEST_F(SearchTest, RanksByBm25AndKeepsToTheChatAndBound) {
  // t3 mentions tomatoes most; t5 is not older than the bound; the other chat never shows.
  EXPECT_EQ(search("\"tomatoes\"", t5_), (std::vector<std::int64_t>{t3_, t1_}));
  EXPECT_EQ(search("\"tomatoes\"", t5_ + 1).size(), 3u);
  // The limit applies after ranking: the one turn kept is the best match, not the oldest or
  // newest.
  EXPECT_EQ(search("\"tomatoes\"", t5_, 1), (std::vector<std::int64_t>{t3_}));
  // Both phrases match the same turn, one of them only in its answer, and the turn still comes
  // back once.
  EXPECT_EQ(search("\"peppers\" OR \"sun\"", t5_), (std::vector<std::int64_t>{t2_}));
  EXPECT_TRUE(search("\"nothing\"", t5_).empty());
  const auto found = store().search_thread_context_fts(chat_, "peppers", t5_, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].user_text, "what about peppers");
  EXPECT_EQ(found[0].assistant_text, "Peppers like sun.");
}

TEST_F(SearchTest, EqualScoresComeNewerFirst) {
  const auto a = store().save_turn(chat_, "zebra", "same");
  const auto b = store().save_turn(chat_, "zebra", "same");
  // Identical texts in one chat score the same, which leaves the higher turn id to decide.
  EXPECT_EQ(search("zebra", b + 1), (std::vector<std::int64_t>{b, a}));
}

TEST_F(SearchTest, EmptyWithoutQueryingForBlankQueryOrNoLimit) {
  // A rejected expression would switch FTS off; these must not even run one.
  for (std::string_view blank : {"", "   ", "\n\t", "\xe3\x80\x80"}) {
    // The last of these is U+3000, the ideographic space, so blank here means more than ASCII
    // white space.
    EXPECT_TRUE(search(blank, t5_).empty());
  }
  EXPECT_TRUE(search("\"tomatoes\"", t5_, 0).empty());
  // SQLite reads a negative LIMIT as no limit, so passing -1 on would return every match instead
  // of none.
  EXPECT_TRUE(search("\"tomatoes\"", t5_, -1).empty());
  EXPECT_TRUE(store().fts_available());
  // The query is passed untrimmed and still matches.
  EXPECT_EQ(search("  peppers  ", t5_), (std::vector<std::int64_t>{t2_}));
}

TEST_F(SearchTest, RejectedExpressionTurnsFtsOffForThisStoreOnly) {
  // The open quote is a syntax error to FTS5. The caller sees an empty result, not an exception,
  // and only fts_available() tells it apart from a search without matches.
  EXPECT_TRUE(search("\"unbalanced", t5_).empty());
  EXPECT_FALSE(store().fts_available());
  // This query is valid and would match t1_ and t3_; it stays empty because the store no longer
  // searches once it is switched off.
  EXPECT_TRUE(search("\"tomatoes\"", t5_).empty());
  EXPECT_FALSE(store().fts_available());
  // The switch lives in the store object, not in the database file, so a second store on the same
  // file still finds both turns.
  ChatStore other(db_path());
  EXPECT_TRUE(other.fts_available());
  EXPECT_EQ(turn_ids(other.search_thread_context_fts(chat_, "\"tomatoes\"", t5_, 10)).size(), 2u);
}

TEST_F(SearchTest, QueryTextIsNeverSql) {
  for (std::string_view hostile :
       {"x'); DROP TABLE turns; --", "\" OR 1=1 --", "tomatoes\"; DELETE FROM turns; --"}) {
    // A new store each time: a rejected string turns searching off, and the strings after it would
    // then not reach the index at all.
    ChatStore fresh(db_path());
    fresh.search_thread_context_fts(chat_, hostile, t5_, 10);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 5);
}

// Queries of ORed quoted phrases are ranked outside SQL; a parenthesised copy of the
// same query takes SQLite's own ORDER BY bm25(). Both must give the same turns in the
// same order, over chats whose words also fill other chats, repeat within a turn, span
// both columns and form multi-token phrases.
TEST_F(ContextTest, RankedPhraseSearchEqualsSqlBm25Order) {
  const char* words[] = {"tomato", "pepper", "basil", "garlic", "onion", "salt",  "lemon",
                         "thyme",  "olive",  "caper", "leek",   "chive", "fennel"};
  std::vector<std::int64_t> chats;
  for (int c = 0; c < 4; ++c) chats.push_back(store().create_thread("c" + std::to_string(c)));
  unsigned seed = 7;
  // A small generator with a fixed seed, so every run builds the same turns; unsigned overflow
  // wraps by definition. It returns bits from 16 up, as the low bits repeat in short cycles. From
  // seed 7 the first value is 332, and 332 % 6 = 2 gives the first question 2 + 2 = 4 words.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 1000u; };
  {
    auto conn = raw();  // one commit for all turns; the triggers fill the index
    SqliteTransaction tx(conn);
    auto insert = conn.prepare(
        "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) "
        "VALUES (?, ?, ?, '2026-01-15T12:00:00')");
    for (int i = 0; i < 240; ++i) {
      std::string user, answer;
      for (unsigned n = 2 + next() % 6; n > 0; --n) user += std::string(words[next() % 13]) + " ";
      for (unsigned n = 4 + next() % 20; n > 0; --n) {
        answer += std::string(words[next() % 13]) + " ";
      }
      // Puts the multi-token phrases into 35 of the 240 turns (i = 0, 7, ... 238).
      if (i % 7 == 0) answer += "olive.oil sea-salt";
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
      insert.bind(1, chats[next() % 4]).bind(2, user).bind(3, answer);
      insert.run();
    }
    tx.commit();
  }
  const std::vector<std::string> queries = {
      "\"tomato\"",
      "\"fennel\" OR \"caper\"",
      "\"olive.oil\" OR \"leek\" OR \"sea-salt\"",
      "\"basil\" OR \"garlic\" OR \"onion\" OR \"salt\" OR \"lemon\" OR \"thyme\"",
      "\"chive\" OR \"absent\"",
      "\"...\" OR \"pepper\"",
      "\"absent\""};
  for (const auto chat : chats) {
    const auto all = store().load_thread_context_inputs(chat);
    // Fatal, since back() below is undefined on an empty list.
    ASSERT_FALSE(all.empty());
    for (const auto& query : queries) {
      // All turns share one timestamp, so the list is in id order and its last id is the highest.
      // The first bound therefore admits the whole chat, the second only the turns before its
      // middle.
      for (const std::int64_t bound : {all.back().turn_id + 1, all[all.size() / 2].turn_id}) {
        // 1 and 6 test the cut after ranking; 1000 exceeds the 240 turns written, so nothing is
        // cut.
        for (const std::int64_t limit : {1, 6, 1000}) {
          SCOPED_TRACE(query + " bound " + std::to_string(bound) + " limit " +
                       std::to_string(limit));
          const auto ranked = store().search_thread_context_fts(chat, query, bound, limit);
          const auto in_sql =
              store().search_thread_context_fts(chat, "(" + query + ")", bound, limit);
          EXPECT_EQ(ranked, in_sql);
        }
      }
    }
  }
  // Without this the comparisons could pass for nothing: had an expression been rejected, both
  // searches would return empty lists from then on.
  EXPECT_TRUE(store().fts_available());
}

TEST_F(SearchTest, QuotedEqualScoresComeNewerFirst) {
  const auto a = store().save_turn(chat_, "zebra", "same");
  const auto b = store().save_turn(chat_, "zebra", "same");
  // The same tie rule for ORed quoted phrases, which are ranked outside SQL and have to break ties
  // themselves.
  EXPECT_EQ(search("\"zebra\" OR \"same\"", b + 1), (std::vector<std::int64_t>{b, a}));
}

TEST_F(ContextTest, SummaryReadAndUpsert) {
  const auto id = store().create_thread("t");
  EXPECT_EQ(store().get_thread_context(id), (ThreadContextSummary{id, "", 0, ""}));
  // An unknown chat reads like one without a summary: the id asked for, with empty text and zero.
  EXPECT_EQ(store().get_thread_context(4242), (ThreadContextSummary{4242, "", 0, ""}));

  std::string long_summary;
  // Alternates a blank and a two-byte character: 5,000 code points in 7,500 bytes. The leading
  // blank is what a trim would remove.
  for (int i = 0; i < 5000; ++i) long_summary += i % 2 ? "\xc3\xa9" : " ";
  store().upsert_thread_context(id, long_summary, -3);
  const auto first = store().get_thread_context(id);
  EXPECT_EQ(first.summary_text, cp_prefix(long_summary, 4000));  // cut, not trimmed
  EXPECT_EQ(cp_length(first.summary_text), 4000u);
  // The -3 passed in is stored as 0.
  EXPECT_EQ(first.summarized_through_turn_id, 0);
  EXPECT_EQ(first.updated_at, ChatStore::now());

  const auto before = *store().get_thread(id);
  // Moves the clock so that a new updated_at differs from the first, and a touched last_updated
  // would show in the comparison with before.
  advance_seconds(20);
  store().upsert_thread_context(id, "second", 7);
  EXPECT_EQ(store().get_thread_context(id),
            (ThreadContextSummary{id, "second", 7, ChatStore::now()}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_context"), 1);
  EXPECT_EQ(*store().get_thread(id), before);  // last_updated untouched
}

}  // namespace
}  // namespace kestrane::testing
