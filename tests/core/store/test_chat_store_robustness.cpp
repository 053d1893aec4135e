#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/store/store_fixture.h"
#include "tests/support/lock_waits.h"

namespace kestrane::testing {
namespace {

class RobustnessTest : public StoreTest {
 protected:
  // Before the store opens its connection, so that it uses the VFS.
  RobustnessTest() { LockWaits::start(LockWaits::Mode::REAL); }
  ~RobustnessTest() override { LockWaits::start(LockWaits::Mode::REAL); }
};

// A turn committed by another connection between the clean-up's scan and its delete
// keeps its chat: the delete re-checks emptiness itself.
TEST_F(RobustnessTest, CleanupSparesAChatThatGotATurnAfterTheScan) {
  const auto id = store().create_thread("about to be used");
  advance_seconds(7200);  // old enough to be cleaned up

  LockWaits& waits = LockWaits::start(LockWaits::Mode::HOLD_FIRST);
  std::promise<void> holding;
  auto writer = std::async(std::launch::async, [&] {
    SqliteConnection other(db_path());
    other.exec("BEGIN IMMEDIATE");
    auto insert = other.prepare(
        "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) "
        "VALUES (?, 'late question', 'late answer', '2026-01-15T12:00:00')");
    insert.bind(1, id);
    insert.run();
    holding.set_value();
    // The clean-up scans meanwhile (seeing no turn) and then waits for our lock.
    EXPECT_TRUE(waits.wait_for_first_sleep());
    other.exec("COMMIT");
    waits.release();
  });
  holding.get_future().wait();
  EXPECT_EQ(store().cleanup_empty_threads(), 0);
  writer.get();

  const auto thread = store().get_thread(id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->message_count, 1);
  EXPECT_EQ(store().load_turns(id), (std::vector<TurnPair>{{"late question", "late answer"}}));
}

// Housekeeping beside a request waits for no other writer: under another connection's write
// lock it gives up at once and leaves the chat for later, and the store's next write still
// waits out the whole busy time-out.
TEST_F(RobustnessTest, HousekeepingUnderAnotherWritersLockGivesUpWithoutWaiting) {
  const auto id = store().create_thread("old and empty");
  advance_seconds(7200);  // old enough to be cleaned up

  LockWaits& waits = LockWaits::start(LockWaits::Mode::INSTANT);
  {
    SqliteConnection other(db_path());
    other.exec("BEGIN IMMEDIATE");
    EXPECT_FALSE(store().try_cleanup_empty_threads());
    EXPECT_EQ(waits.slept_ms(), 0.0);
    EXPECT_THROW(store().create_thread("waits"), SqliteError);
    EXPECT_GE(waits.slept_ms(), static_cast<double>(CHAT_STORE_BUSY_TIMEOUT_MS) - 100.0);
  }
  EXPECT_TRUE(store().get_thread(id));
  EXPECT_TRUE(store().try_cleanup_empty_threads());
  EXPECT_FALSE(store().get_thread(id));
}

// A write that fails part-way is rolled back at once, so a later successful commit on
// the same store cannot carry its first statements along.
TEST_F(RobustnessTest, FailedWriteLeavesNothingEvenWhenTheStoreIsReused) {
  const auto doomed = store().create_thread("doomed");
  const auto fine = store().create_thread("fine");
  {
    auto conn = raw();
    conn.exec(
        "CREATE TRIGGER fail_touch BEFORE UPDATE OF last_updated ON threads "
        "WHEN old.title = 'doomed' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }
  try {
    store().save_turn(doomed, "lost question", "lost answer");
    FAIL() << "no error";
  } catch (const SqliteError& error) {
    EXPECT_STREQ(error.what(), "injected failure");
  }
  store().save_turn(fine, "kept question", "kept answer");
  store().upsert_thread_context(fine, "summary", 1);
  store_.reset();

  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE user_message = 'lost question'"), 0);
  EXPECT_EQ(store().get_thread(doomed)->message_count, 0);
}

TEST_F(RobustnessTest, LockHeldTooLongGivesDatabaseIsLockedAndLosesNothing) {
  const auto id = store().create_thread("t");
  store().save_turn(id, "before", "lock");
  auto blocker = raw();
  blocker.exec("BEGIN EXCLUSIVE");
  LockWaits& waits = LockWaits::start(LockWaits::Mode::INSTANT);
  try {
    store().save_turn(id, "during", "lock");
    FAIL() << "no error";
  } catch (const SqliteError& error) {
    EXPECT_STREQ(error.what(), "database is locked");
    EXPECT_TRUE(error.is_operational());
  }
  // It waited its whole busy time-out for the lock before giving up.
  EXPECT_GE(waits.slept_ms(), 0.9 * CHAT_STORE_BUSY_TIMEOUT_MS);
  EXPECT_LE(waits.slept_ms(), CHAT_STORE_BUSY_TIMEOUT_MS);
  LockWaits::start(LockWaits::Mode::REAL);
  blocker.exec("ROLLBACK");

  store().save_turn(id, "after", "lock");
  EXPECT_EQ(store().load_turns(id), (std::vector<TurnPair>{{"before", "lock"}, {"after", "lock"}}));
}

// Runs `between` once, right after the first statement on the test's file that reads the
// full-text index's size, before the next statement of that connection starts, for the
// connections opened while it exists (it also counts the rows they change).
class BetweenStatements {
 public:
  BetweenStatements(std::string db_file, std::function<void()> between)
      : db_file_(std::move(db_file)), between_(std::move(between)) {
    current_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&BetweenStatements::attach));
  }
  ~BetweenStatements() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&BetweenStatements::attach));
    current_ = nullptr;
  }
  // Rows changed by the watched connections that are still open.
  long long rows_changed() {
    std::lock_guard<std::mutex> lock(mutex_);
    long long changed = 0;
    for (sqlite3* db : watched_) changed += sqlite3_total_changes64(db);
    return changed;
  }

 private:
  static int attach(sqlite3* db, char**, const void*) {
    const char* file = sqlite3_db_filename(db, "main");
    if (current_ != nullptr && file != nullptr && current_->db_file_ == file) {
      std::lock_guard<std::mutex> lock(current_->mutex_);
      current_->watched_.push_back(db);
      sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &BetweenStatements::started, current_);
    }
    return SQLITE_OK;
  }
  static int started(unsigned, void* context, void* stmt, void*) {
    auto* self = static_cast<BetweenStatements*>(context);
    std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    bool run_now = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      run_now = self->index_read_ && !self->ran_;
      if (run_now) self->ran_ = true;
      if (sql.find("turns_fts_docsize") != std::string::npos) self->index_read_ = true;
    }
    if (run_now) self->between_();
    return 0;
  }

  static inline BetweenStatements* current_ = nullptr;
  std::string db_file_;
  std::function<void()> between_;
  std::mutex mutex_;
  std::vector<sqlite3*> watched_;
  bool index_read_ = false;
  bool ran_ = false;
};

// The opening compares the index with the turns from one snapshot: a turn another connection
// saves while a store opens is no sign of a missing index row, and rebuilding the whole index
// for it would hold every writer up for as long as that takes.
TEST_F(RobustnessTest, ATurnSavedWhileAStoreOpensLeavesTheIndexAlone) {
  const auto id = store().create_thread("t");
  store().save_turn(id, "first", "answer");
  SqliteConnection saver(db_path());  // opened before the watch, so not watched
  {
    BetweenStatements watch(std::filesystem::canonical(db_path()).string(), [&] {
      auto insert = saver.prepare(
          "INSERT INTO turns (thread_id, user_message, assistant_response, timestamp) "
          "VALUES (?, 'meanwhile', 'answer', '2026-01-15T12:00:00')");
      insert.bind(1, id);
      insert.run();
    });
    ChatStore opened(db_path());
    EXPECT_EQ(opened.get_thread(id)->message_count, 2);
    EXPECT_EQ(watch.rows_changed(), 0);  // the opening wrote nothing
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts"), 2);
}

TEST_F(RobustnessTest, SigkillDuringSavesLeavesAnIntactDatabase) {
  store().create_thread("stream");
  store_.reset();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    try {
      ChatStore writer(db_path());
      for (int i = 0;; ++i) {
        const std::string text = "turn " + std::to_string(i) + std::string(2000, 'x');
        std::int64_t turn = writer.save_turn(1, text, text, {Json{{"image_url", "u"}}});
        if (write(fds[1], &turn, sizeof turn) != sizeof turn) _exit(3);
      }
    } catch (...) {
      _exit(2);
    }
  }
  close(fds[1]);
  std::vector<std::int64_t> returned;
  std::int64_t turn = 0;
  while (returned.size() < 150 && read(fds[0], &turn, sizeof turn) == sizeof turn) {
    returned.push_back(turn);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped early with status " << status;
  while (read(fds[0], &turn, sizeof turn) == sizeof turn) returned.push_back(turn);
  close(fds[0]);
  ASSERT_GE(returned.size(), 150u);

  EXPECT_EQ(names("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(store().fts_available());
  std::set<std::int64_t> stored;
  for (const auto& t : store().load_thread_context_inputs(1)) stored.insert(t.turn_id);
  for (const auto id : returned) EXPECT_TRUE(stored.count(id)) << id;
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns_fts"), count("SELECT COUNT(*) FROM turns"));
}

TEST_F(RobustnessTest, StoreIsBoundToItsThread) {
  store();
  auto other = std::async(std::launch::async, [&] { store().list_threads(); });
  EXPECT_THROW(other.get(), std::logic_error);
  store().close();
  EXPECT_THROW(store().list_threads(), std::logic_error);
  store().close();  // closing twice is harmless
}

}  // namespace
}  // namespace kestrane::testing
