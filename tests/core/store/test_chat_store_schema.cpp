/*
 * Checks what opening the chat store does to its SQLite file, whether there is no file yet, an
 * older table layout, a full-text index that is absent or incomplete, or a file that is no
 * database at all. A test usually prepares the file through raw(), a separate connection, lets
 * that connection go out of scope, and then calls store() or reopen() to run the opening code. The
 * outcome is read from SQLite's own catalogue with names() and count(), and from the store's load
 * and search methods. The last tests look at query plans, foreign keys and errors on opening.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/store/store_fixture.h"

namespace kestrane::testing {
namespace {

using Names = std::vector<std::string>;

class SchemaTest : public StoreTest {
 protected:
  // An underscore is a wildcard in LIKE, so it is escaped to match literally. The filter hides
  // SQLite's internal objects and the helper tables FTS5 creates beside turns_fts. It drops only
  // tables with that prefix, because the triggers, such as turns_fts_ai, share it and must stay in
  // the result.
  Names schema_objects() {
    return names(
        "SELECT type || ' ' || name FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND NOT (type = 'table' AND name LIKE 'turns\\_fts\\_%' ESCAPE '\\') "
        "ORDER BY type, name");
  }
  // Ordering by cid gives the columns in table order, which the migration test depends on. The
  // table name is pasted into the SQL, so pass only literals. An unknown table gives an empty
  // list, not an error.
  Names columns(const std::string& table) {
    return names("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  }
  // Returns the readable detail column of each plan row, one per line, so that a test can search
  // for an index or table name.
  std::string plan(const std::string& sql, std::int64_t id) {
    auto conn = raw();
    auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    // Parameter indexes start at 1. Explaining does not run the query, so one id can stand in for
    // the chat, the turn bound and the limit alike.
    for (int i = 1; i <= stmt.parameter_count(); ++i) stmt.bind(i, id);
    std::string out;
    while (stmt.step()) out += stmt.column_text(3) + "\n";
    return out;
  }
};

TEST_F(SchemaTest, OpeningInMissingFoldersCreatesTheFullSchema) {
  // The folder has to be absent here, before the first store() call, or the test would not show
  // that opening creates it.
  ASSERT_FALSE(std::filesystem::exists(db_path().parent_path()));
  EXPECT_TRUE(store().fts_available());
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(schema_objects(),
            (Names{"index idx_turns_thread_id", "table thread_context", "table threads",
                   "table threads_awaiting_turn", "table turns", "table turns_fts",
                   "trigger turns_fts_ad", "trigger turns_fts_ai", "trigger turns_fts_au"}));
  EXPECT_EQ(columns("threads"), (Names{"thread_id", "title", "created_at", "last_updated"}));
  // In a new file the three assistant_ columns after the response come before timestamp, while a
  // migrated file has them at the end. SQL that relies on column positions would therefore behave
  // differently on the two.
  EXPECT_EQ(columns("turns"),
            (Names{"turn_id", "thread_id", "user_message", "assistant_response", "assistant_images",
                   "assistant_sources", "assistant_search_query", "timestamp"}));
  EXPECT_EQ(columns("thread_context"),
            (Names{"thread_id", "summary_text", "summarized_through_turn_id", "updated_at"}));
  // SQLite keeps the column and option list as it was written, so a changed tokenizer or option
  // shows up here. UNINDEXED stores thread_id without making it searchable.
  EXPECT_EQ(names("SELECT sql FROM sqlite_master WHERE name = 'turns_fts'"),
            (Names{"CREATE VIRTUAL TABLE turns_fts USING fts5(thread_id UNINDEXED, "
                   "user_message, assistant_response)"}));
}

TEST_F(SchemaTest, ReopeningChangesNothing) {
  const auto id = store().create_thread("kept");
  store().save_turn(id, "question", "answer");
  store().upsert_thread_context(id, "summary", 1);
  store_.reset();
  // Taken over the whole catalogue, so a dropped, added or redefined object makes the later
  // comparison fail.
  const Names before = names("SELECT sql FROM sqlite_master ORDER BY name");
  const auto fts_rows = count("SELECT COUNT(*) FROM turns_fts");
  reopen();
  // The second reopening meets a file that has already been reopened once, so anything that piles
  // up with each opening, such as repeated index rows, would show.
  reopen();
  EXPECT_EQ(names("SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts"), fts_rows);
  EXPECT_EQ(store().load_turns(id), (std::vector<TurnPair>{{"question", "answer"}}));
  EXPECT_EQ(store().get_thread_context(id).summary_text, "summary");
}

TEST_F(SchemaTest, OldSchemaGainsTheThreeColumnsInOrder) {
  // SQLite creates a missing file but not missing folders, and raw() is used here before the store
  // has made them.
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto conn = raw();
    conn.exec(
        "CREATE TABLE threads (thread_id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "created_at TEXT NOT NULL, last_updated TEXT NOT NULL);"
        "CREATE TABLE turns (turn_id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id INTEGER NOT "
        "NULL, user_message TEXT NOT NULL, assistant_response TEXT NOT NULL, timestamp TEXT NOT "
        "NULL, FOREIGN KEY(thread_id) REFERENCES threads(thread_id) ON DELETE CASCADE);"
        "INSERT INTO threads VALUES (1, 'old', '2025-01-01T00:00:00', '2025-01-01T00:00:00');"
        "INSERT INTO turns VALUES (1, 1, 'old question', 'old answer', '2025-01-01T00:00:00');");
  }
  // Confirms the starting point. It also shows that names() does not open the store, since the new
  // columns would otherwise be here already.
  EXPECT_EQ(columns("turns"),
            (Names{"turn_id", "thread_id", "user_message", "assistant_response", "timestamp"}));
  EXPECT_TRUE(store().fts_available());
  EXPECT_EQ(columns("turns"),
            (Names{"turn_id", "thread_id", "user_message", "assistant_response", "timestamp",
                   "assistant_images", "assistant_sources", "assistant_search_query"}));
  const auto old_turns = store().load_turns_with_images(1);
  ASSERT_EQ(old_turns.size(), 1u);
  // The old row was written without the added columns, and they load as empty lists and an empty
  // string.
  EXPECT_EQ(old_turns[0], (TurnWithAttachments{"old question", "old answer", {}, {}, ""}));

  store().save_turn(1, "new", "reply", {Json{{"image_url", "u"}}}, {}, "query");
  const auto turns = store().load_turns_with_images(1);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].images, (std::vector<Json>{Json{{"image_url", "u"}}}));
  EXPECT_EQ(turns[1].search_query, "query");
  // The old turn was indexed on opening; the new one through the trigger.
  EXPECT_EQ(store().search_thread_context_fts(1, "old", 100, 5).size(), 1u);
  EXPECT_EQ(store().search_thread_context_fts(1, "reply", 100, 5).size(), 1u);
}

TEST_F(SchemaTest, TurnsWithoutAnIndexAreIndexedOnOpening) {
  const auto a = store().create_thread("a");
  const auto t1 = store().save_turn(a, "alpha apples", "first");
  const auto t2 = store().save_turn(a, "beta bananas", "second");
  store_.reset();
  {
    auto conn = raw();
    // The triggers belong to turns, so dropping turns_fts alone would leave them behind, pointing
    // at a table that is gone.
    conn.exec(
        "DROP TRIGGER turns_fts_ai; DROP TRIGGER turns_fts_ad; DROP TRIGGER turns_fts_au;"
        "DROP TABLE turns_fts;");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
  reopen();
  EXPECT_TRUE(store().fts_available());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  // The index rowid is the turn id. Refilling has to keep that, because the retrieval query joins
  // the two on it.
  EXPECT_EQ(names("SELECT rowid || ':' || user_message FROM turns_fts ORDER BY rowid"),
            (Names{std::to_string(t1) + ":alpha apples", std::to_string(t2) + ":beta bananas"}));
  // The retrieval query further down takes turn ids strictly below its bound, so t2 + 1 still
  // admits t2.
  const auto found = store().search_thread_context_fts(a, "\"bananas\"", t2 + 1, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].turn_id, t2);
}

TEST_F(SchemaTest, AnIndexThatDriftedIsRebuiltWhole) {
  const auto a = store().create_thread("a");
  store().save_turn(a, "one", "x");
  store().save_turn(a, "two", "y");
  store_.reset();
  {
    auto conn = raw();
    // Deleting from the index directly leaves turns untouched: two turns, but one index row. The
    // first turn of a new file has id 1.
    conn.exec("DELETE FROM turns_fts WHERE rowid = 1");
  }
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts"), 2);
  EXPECT_EQ(store().search_thread_context_fts(a, "one", 100, 5).size(), 1u);
}

TEST_F(SchemaTest, AnIndexWithoutItsSizeTableIsCountedDirectly) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto conn = raw();
    // With columnsize=0 FTS5 does not create its docsize table, so opening cannot depend on that
    // table to learn how many rows are indexed.
    conn.exec(
        "CREATE VIRTUAL TABLE turns_fts USING fts5(thread_id UNINDEXED, user_message, "
        "assistant_response, columnsize=0)");
  }
  EXPECT_TRUE(store().fts_available());
  const auto id = store().create_thread("t");
  store().save_turn(id, "needle", "x");
  // The word exists in another chat only, so an empty result shows that the search stays within
  // the chat it is given.
  EXPECT_TRUE(
      store().search_thread_context_fts(store().create_thread("empty"), "needle", 99, 5).empty());
  reopen();
  EXPECT_TRUE(store().fts_available());
  EXPECT_EQ(store().search_thread_context_fts(id, "needle", 99, 5).size(), 1u);
}

TEST_F(SchemaTest, WithoutFts5TheStoreStillWorks) {
  ChatStoreOptions options;
  options.without_fts5 = true;
  std::int64_t id = 0;
  {
    // A store of its own in an inner scope, so it is closed before store() opens the same file
    // with FTS5.
    ChatStore plain(db_path(), options);
    EXPECT_FALSE(plain.fts_available());
    id = plain.create_thread("no index");
    plain.save_turn(id, "searchable words", "answer");
    EXPECT_EQ(plain.load_turns(id), (std::vector<TurnPair>{{"searchable words", "answer"}}));
    // Without the index a search finds nothing but does not throw, so callers need no special
    // case.
    EXPECT_TRUE(plain.search_thread_context_fts(id, "searchable", 100, 5).empty());
    EXPECT_EQ(plain.load_thread_context_inputs(id).size(), 1u);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'turns_fts%'"), 0);
  // A later store with FTS5 indexes what was written without it.
  EXPECT_TRUE(store().fts_available());
  EXPECT_EQ(store().search_thread_context_fts(id, "searchable", 100, 5).size(), 1u);
}

TEST_F(SchemaTest, PerChatQueriesUseTheThreadIndex) {
  // Called only for its side effect: it creates the tables that the plans below are prepared
  // against.
  store();
  const std::vector<std::string> per_chat = {
      "SELECT user_message, assistant_response FROM turns WHERE thread_id = ? "
      "ORDER BY timestamp ASC, turn_id ASC",
      "SELECT turn_id, user_message, assistant_response, timestamp FROM turns "
      "WHERE thread_id = ? AND turn_id < ? ORDER BY turn_id DESC LIMIT ?",
      "SELECT t.thread_id, COUNT(turns.turn_id) FROM threads t LEFT JOIN turns ON "
      "turns.thread_id = t.thread_id WHERE t.thread_id = ? GROUP BY t.thread_id",
  };
  for (const auto& sql : per_chat) {
    EXPECT_NE(plan(sql, 1).find("idx_turns_thread_id"), std::string::npos) << sql;
  }
  // Retrieval: the index drives over a rowid range, chat ids come from the thread index,
  // and turn rows are read by key only.
  const std::string retrieval = plan(
      "SELECT t.turn_id FROM turns_fts CROSS JOIN turns t ON t.turn_id = turns_fts.rowid "
      "WHERE turns_fts MATCH 'x' AND t.thread_id = ?1 AND t.turn_id < ?1 "
      "AND turns_fts.rowid >= (SELECT MIN(turn_id) FROM turns WHERE thread_id = ?1) "
      "AND turns_fts.rowid < ?1 "
      "AND +turns_fts.rowid IN (SELECT turn_id FROM turns WHERE thread_id = ?1) "
      "ORDER BY bm25(turns_fts), t.turn_id DESC LIMIT ?1",
      1);
  EXPECT_NE(retrieval.find("SCAN turns_fts VIRTUAL TABLE"), std::string::npos) << retrieval;
  // An index entry also carries the rowid, here turn_id, so the subqueries on thread_id are
  // answered without reading turn rows.
  EXPECT_NE(retrieval.find("COVERING INDEX idx_turns_thread_id"), std::string::npos) << retrieval;
  EXPECT_NE(retrieval.find("SEARCH t USING INTEGER PRIMARY KEY"), std::string::npos) << retrieval;
}

TEST_F(SchemaTest, ForeignKeysAreEnforced) {
  // SQLite checks foreign keys only on connections that switch them on. A turn for a missing chat
  // is reported as ChatDeletedError, a summary for one as a plain SqliteError, and the zero counts
  // show that neither left a row.
  EXPECT_THROW(store().save_turn(999, "q", "a"), ChatDeletedError);
  EXPECT_THROW(store().upsert_thread_context(999, "s", 1), SqliteError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_context"), 0);
}

TEST_F(SchemaTest, UnusableFileReachesTheOpener) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    std::FILE* f = std::fopen(db_path().c_str(), "wb");
    std::fputs("this is not a database, just some text long enough to fill a header page", f);
    std::fclose(f);
  }
  // SQLite does not read a file when it opens it, so bad content surfaces only with the first
  // statement that needs the file. The constructor gets that far itself, and the error reaches
  // whoever creates the store rather than its first user.
  EXPECT_THROW(ChatStore{db_path()}, SqliteError);
  // A folder where the file should be.
  EXPECT_ANY_THROW(ChatStore{dir_ / "chats"});
}

}  // namespace
}  // namespace kestrane::testing
