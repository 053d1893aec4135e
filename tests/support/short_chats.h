#pragma once
// A chat database of many short chats, filled in one transaction: the source of a long chat
// list.
#include <filesystem>
#include <string>

#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"

namespace kestrane::testing {

// `count` chats of one short turn each in a new database at `db`, titled "Questions about
// topic <n>"; their list takes about 156 bytes a chat.
inline void fill_short_chats(const std::filesystem::path& db, long long count) {
  { ChatStore schema(db); }
  SqliteConnection raw(db);
  SqliteTransaction tx(raw);
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) +
           ") INSERT INTO threads (title, created_at, last_updated) SELECT 'Questions about "
           "topic ' || i, '2026-01-01T00:00:00', '2026-01-01T00:00:00' FROM n");
  raw.exec(
      "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) SELECT "
      "thread_id, 'question', 'answer', '2026-01-01T00:00:00' FROM threads");
  tx.commit();
}

}  // namespace kestrane::testing
