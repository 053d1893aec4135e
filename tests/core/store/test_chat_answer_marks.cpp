// Marks on the chats turns are answering into, and the housekeeping that passes them by, across
// processes and threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "backend/core/chat_answer_marks.h"
#include "tests/core/store/store_fixture.h"
#include "tests/support/patience.h"

namespace kestrane::testing {
namespace {

using std::chrono::milliseconds;

class ChatAnswerMarks : public StoreTest {};

// Another process answers into an old empty chat and into a chat a failed turn left: the sweep
// and the removal of left chats pass both by while it runs, and take them once it is gone,
// however it ended. An old empty chat no turn answers into goes at once.
TEST_F(ChatAnswerMarks, HousekeepingPassesByWhatAnotherProcessAnswersIntoUntilItEnds) {
  const std::int64_t answered = store().create_thread();
  const std::int64_t left = store().create_thread_for_turn();
  const std::int64_t unmarked = store().create_thread();
  advance_seconds(7200);
  store_.reset();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ChatBeingAnswered first(db_path(), answered, milliseconds(0));
    ChatBeingAnswered second(db_path(), left, milliseconds(0));
    const char byte = 'm';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  EXPECT_EQ(store().cleanup_empty_threads(), 1);
  EXPECT_FALSE(store().get_thread(unmarked));
  std::vector<std::int64_t> passed_by;
  EXPECT_TRUE(store().try_delete_threads_if_empty({left}, &passed_by));
  EXPECT_EQ(passed_by, std::vector<std::int64_t>{left});
  EXPECT_TRUE(store().get_thread(answered));
  EXPECT_TRUE(store().get_thread(left));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(store().cleanup_empty_threads(), 2);
  EXPECT_FALSE(store().get_thread(answered));
  EXPECT_FALSE(store().get_thread(left));
}

// Housekeeping that has claimed a chat holds a turn's mark off until it lets go, so the turn's
// look-up after its mark sees what the housekeeping did; a mark made first keeps the chat from
// being claimed, in this process too and whichever path names the database.
TEST_F(ChatAnswerMarks, AClaimAndAMarkOnOneChatExcludeEachOther) {
  store();
  const std::filesystem::path link = dir_ / "link.sqlite";
  std::filesystem::create_symlink(db_path(), link);
  auto claims = std::make_unique<ChatHousekeepingClaims>(db_path());
  ASSERT_TRUE(claims->claim(5));
  EXPECT_THROW(ChatBeingAnswered(link, 5, milliseconds(0)), ChatDatabaseBusyError);
  {
    ChatBeingAnswered other(link, 6, milliseconds(0));
    EXPECT_FALSE(claims->claim(6));
  }
  EXPECT_TRUE(claims->claim(6));

  // Waits while the chat is claimed, and is made once the claims go.
  std::promise<void> started;
  auto marking = std::async(std::launch::async, [&] {
    started.set_value();
    ChatBeingAnswered waiting(db_path(), 5, PATIENCE);
    return ChatHousekeepingClaims(db_path()).claim(5);
  });
  started.get_future().wait();
  claims.reset();
  EXPECT_FALSE(marking.get());
  EXPECT_TRUE(ChatHousekeepingClaims(db_path()).claim(5));
}

}  // namespace
}  // namespace kestrane::testing
