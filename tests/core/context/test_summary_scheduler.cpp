/*
 * Tests the scheduler that runs summary updates in the background, at most one per chat at a time.
 * A call to schedule marks the chat as in flight and hands a body to a thread starter; the body
 * waits out the delay, runs the update and clears the mark, also when the update throws. Most
 * tests hold these bodies back and run them by hand, which makes the order of events certain,
 * while others use real threads and events. The last one runs an update through a store that it
 * opens itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/core/chat_store.h"
#include "backend/core/summary_scheduler.h"
#include "tests/support/scoped_clock_override.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

using std::chrono::milliseconds;

// Keeps the thread bodies instead of starting threads, so a test runs them when it likes.
struct HeldThreads {
  std::vector<std::function<void()>> bodies;
  bool fail = false;

  SummaryScheduler::ThreadStarter starter() {
    // The function looks at fail and bodies through a pointer to this object, so a test can flip
    // fail after the scheduler is built, and the object must outlive the scheduler's use of it.
    return [this](std::function<void()> body) {
      if (fail)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      bodies.push_back(std::move(body));
    };
  }
};

TEST(SummaryScheduler, OneUpdatePerChatAtATime) {
  std::vector<std::int64_t> updated;
  HeldThreads threads;
  SummaryScheduler scheduler([&](std::int64_t id) { updated.push_back(id); }, milliseconds(0),
                             threads.starter());

  EXPECT_TRUE(scheduler.schedule(7));
  EXPECT_FALSE(scheduler.schedule(7));  // dropped, not queued
  EXPECT_TRUE(scheduler.schedule(8));
  EXPECT_EQ(scheduler.in_flight_ids(), (std::set<std::int64_t>{7, 8}));
  // An ASSERT, because the next step indexes into the list.
  ASSERT_EQ(threads.bodies.size(), 2u);

  // Running the body by hand plays the whole life of the thread: the update for chat 7, then the
  // clearing of its mark. Chat 8 is untouched because its body has not run.
  threads.bodies[0]();
  EXPECT_EQ(updated, (std::vector<std::int64_t>{7}));
  EXPECT_FALSE(scheduler.in_flight(7));
  EXPECT_TRUE(scheduler.in_flight(8));

  EXPECT_TRUE(scheduler.schedule(7));  // the next save after the update starts a new one
  EXPECT_EQ(threads.bodies.size(), 3u);
}

TEST(SummaryScheduler, FailedUpdateClearsTheMark) {
  HeldThreads threads;
  SummaryScheduler scheduler([](std::int64_t) { throw std::runtime_error("database is locked"); },
                             milliseconds(0), threads.starter());
  ASSERT_TRUE(scheduler.schedule(3));
  ::testing::internal::CaptureStderr();
  // An exception that leaves a real thread's function would end the whole program, so the body
  // reports it on stderr instead.
  threads.bodies[0]();  // must not throw
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("chat 3"), std::string::npos);
  EXPECT_NE(err.find("database is locked"), std::string::npos);
  EXPECT_FALSE(scheduler.in_flight(3));
  EXPECT_TRUE(scheduler.schedule(3));
}

TEST(SummaryScheduler, ThreadThatCannotStartClearsTheMark) {
  HeldThreads threads;
  threads.fail = true;
  SummaryScheduler scheduler([](std::int64_t) {}, milliseconds(0), threads.starter());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(scheduler.schedule(5));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("chat 5"), std::string::npos);
  // A mark left behind here would block chat 5 from then on, as no thread exists to clear it.
  EXPECT_FALSE(scheduler.in_flight(5));
  threads.fail = false;
  EXPECT_TRUE(scheduler.schedule(5));
}

TEST(SummaryScheduler, RealThreadWaitsThenUpdates) {
  ScopedClockOverride clock(std::chrono::system_clock::now());
  Event started, release;
  std::atomic<int> runs{0};
  // Written by the worker before it sets started, and read by the test after its wait for that
  // event.
  std::vector<double> pauses_before_update;
  std::thread worker;
  SummaryScheduler scheduler(
      [&](std::int64_t) {
        ++runs;
        pauses_before_update = clock.pauses_ms();
        started.set();
        // The time limit keeps a failing test from hanging the worker, and with it the join below.
        release.wait_for(std::chrono::seconds(10));
      },
      milliseconds(20), [&](std::function<void()> body) { worker = std::thread(std::move(body)); });
  ASSERT_TRUE(scheduler.schedule(1));
  EXPECT_FALSE(scheduler.schedule(1));  // waiting or running
  ASSERT_TRUE(started.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(pauses_before_update, std::vector<double>{20.0});
  EXPECT_FALSE(scheduler.schedule(1));  // running
  release.set();
  // Joining comes before the check of the mark, and is also needed because destroying a
  // std::thread that is still joinable ends the program.
  worker.join();  // the mark is cleared before the thread ends
  EXPECT_FALSE(scheduler.in_flight(1));
  EXPECT_EQ(runs.load(), 1);
}

// The update runs on a detached thread that may outlive the scheduler.
TEST(SummaryScheduler, DetachedUpdateOutlivesTheScheduler) {
  // Shared pointers copied into the update keep both events alive for as long as the detached
  // thread needs them, even if the test returns first.
  auto release = std::make_shared<Event>();
  auto ended = std::make_shared<Event>();
  {
    SummaryScheduler scheduler(
        [release, ended](std::int64_t) {
          release->wait_for(std::chrono::seconds(10));
          ended->set();
        },
        milliseconds(0));
    ASSERT_TRUE(scheduler.schedule(1));
  }
  // Set after the scope has closed, so the update is normally still waiting when the scheduler is
  // destroyed and has to finish without it.
  release->set();
  EXPECT_TRUE(ended->wait_for(std::chrono::seconds(10)));
}

TEST(SummaryScheduler, UpdateInItsOwnStore) {
  testing::TempDir dir;
  const auto db = dir / "chats.sqlite";
  std::int64_t chat = 0;
  {
    ChatStore store(db);
    chat = store.create_thread("Chat");
    // 18 turns leave eight beyond the ten newest, which is enough for a refresh. The store is
    // closed at the end of this scope, before the update opens its own.
    for (int i = 0; i < 18; ++i) store.save_turn(chat, "question", "answer");
  }
  update_thread_summary_in_store(db, chat, [](const std::string&, const std::string&, const Json&) {
    return std::string("Summary.");
  });
  ChatStore store(db);
  EXPECT_EQ(store.get_thread_context(chat).summary_text, "Summary.");

  // A missing folder that cannot be made: the error reaches the caller.
  EXPECT_ANY_THROW(update_thread_summary_in_store("/proc/no/such/chats.sqlite", chat, nullptr));
}

}  // namespace
}  // namespace kestrane
