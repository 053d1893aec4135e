#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/store/store_fixture.h"

namespace kestrane::testing {
namespace {

using RobustnessTest = StoreTest;

// A turn committed by another connection between the clean-up's scan and its delete
// keeps its chat: the delete re-checks emptiness itself.
TEST_F(RobustnessTest, CleanupSparesAChatThatGotATurnAfterTheScan) {
  const auto id = store().create_thread("about to be used");
  advance_seconds(7200);  // old enough to be cleaned up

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
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other.exec("COMMIT");
  });
  holding.get_future().wait();
  EXPECT_EQ(store().cleanup_empty_threads(), 0);
  writer.get();

  const auto thread = store().get_thread(id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->message_count, 1);
  EXPECT_EQ(store().load_turns(id), (std::vector<TurnPair>{{"late question", "late answer"}}));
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
  const auto start = std::chrono::steady_clock::now();
  try {
    store().save_turn(id, "during", "lock");
    FAIL() << "no error";
  } catch (const SqliteError& error) {
    EXPECT_STREQ(error.what(), "database is locked");
    EXPECT_TRUE(error.is_operational());
  }
  // It waited for the lock (about 5 s) before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  blocker.exec("ROLLBACK");

  store().save_turn(id, "after", "lock");
  EXPECT_EQ(store().load_turns(id), (std::vector<TurnPair>{{"before", "lock"}, {"after", "lock"}}));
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
