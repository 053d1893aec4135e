#pragma once

// Helpers shared by the chat store tests: a fresh database path per test, a pinned
// clock, and a second raw connection for looking at (or meddling with) the file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/common/clock.h"
#include "backend/core/chat_store.h"
#include "backend/core/sqlite_db.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane {

// Readable failure output for the records the tests compare.
inline void PrintTo(const ChatThread& t, std::ostream* os) {
  *os << "{" << t.thread_id << ", \"" << t.title << "\", " << t.created_at << ", " << t.last_updated
      << ", " << t.message_count << "}";
}
inline void PrintTo(const ThreadContextTurn& t, std::ostream* os) {
  *os << "{" << t.turn_id << ", \"" << t.user_text << "\", \"" << t.assistant_text << "\", "
      << t.timestamp << "}";
}
inline void PrintTo(const TurnPair& t, std::ostream* os) {
  *os << "{\"" << t.user_message << "\", \"" << t.assistant_response << "\"}";
}

}  // namespace kestrane

namespace kestrane::testing {

// Mid-January, far from any daylight-saving change.
inline std::chrono::system_clock::time_point pinned_wall_time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1768478400));
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(pinned_wall_time()) {}

  std::filesystem::path db_path() const { return dir_ / "chats" / "test.sqlite"; }

  ChatStore& store() {
    if (!store_) store_ = std::make_unique<ChatStore>(db_path());
    return *store_;
  }
  void reopen() {
    store_.reset();
    store();
  }

  // A plain connection to the same file, for checks the store API does not offer.
  SqliteConnection raw() { return SqliteConnection(db_path()); }

  std::int64_t count(const std::string& sql) {
    auto conn = raw();
    auto stmt = conn.prepare(sql);
    stmt.step();
    return stmt.column_int64(0);
  }
  std::vector<std::string> names(const std::string& sql) {
    auto conn = raw();
    auto stmt = conn.prepare(sql);
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }

  void advance_seconds(int seconds) { clock_.advance_ms(seconds * 1000.0); }

  TempDir dir_;
  ScopedClockOverride clock_;
  std::unique_ptr<ChatStore> store_;
};

}  // namespace kestrane::testing
