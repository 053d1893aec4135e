// Marks on the chats turns are answering into, and the housekeeping that passes them by, across
// processes and threads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "backend/core/chat_answer_marks.h"
#include "tests/core/store/store_fixture.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/patience.h"

extern char** environ;

namespace kestrane::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ChatAnswerMarks : public StoreTest {
 protected:
  // A database in a folder of its own with an empty chat and a chat awaiting its turn, both
  // old enough for every housekeeping.
  struct OldChats {
    fs::path db;
    std::int64_t empty = 0;
    std::int64_t awaiting = 0;
  };
  OldChats old_chats(const std::string& folder) {
    OldChats made{dir_ / folder / "chats.sqlite"};
    ChatStore store(made.db);
    made.empty = store.create_thread();
    made.awaiting = store.create_thread_for_turn();
    advance_seconds(7200);
    return made;
  }
};

// Whether another program finds the database's write lock taken, as a second SQLite would: the
// byte SQLite locks for its writer (RESERVED_BYTE), looked at from a forked child that takes
// no lock of its own.
bool another_process_finds_the_write_lock(const fs::path& db) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000001;
    lock.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &lock) != 0) ::_exit(2);
    ::_exit(lock.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Forks a child that runs `hold` and then waits until the returned descriptor is written to or
// closed; returns once `hold` has run. The child's pid goes to `pid`.
int in_another_process(const std::function<void()>& hold, pid_t& pid) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return -1;
  pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    hold();
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    char ignored;
    while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  const bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!held) {
    ::close(go[1]);
    return -1;
  }
  return go[1];
}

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

// A marks path that is not a file of this process's own is never opened, so the database
// is never opened through it, and neither are its SQLite locks dropped by a close: another
// program still finds the write lock a connection holds after marks and claims came and went.
// The housekeeping that needs the marks deletes nothing, and the path stays as it was (a
// dangling link makes nothing where it points).
TEST_F(ChatAnswerMarks, APathThatIsNotAFileOfItsOwnIsLeftAloneAndKeepsEveryChat) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& marks, const fs::path& db)> make;
    std::string problem;
    bool only_as_root = false;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to the database",
       [](const fs::path& marks, const fs::path& db) { fs::create_symlink(db, marks); },
       "is a symbolic link"},
      {"a hard link to the database",
       [](const fs::path& marks, const fs::path& db) { fs::create_hard_link(db, marks); },
       "is the chat database itself"},
      {"a dangling symbolic link",
       [](const fs::path& marks, const fs::path&) {
         fs::create_symlink(marks.parent_path() / "made-here", marks);
       },
       "is a symbolic link"},
      {"a named pipe",
       [](const fs::path& marks, const fs::path&) { ASSERT_EQ(::mkfifo(marks.c_str(), 0600), 0); },
       "is a named pipe"},
      {"a folder", [](const fs::path& marks, const fs::path&) { fs::create_directory(marks); },
       "is a folder"},
      {"a hard link to another file",
       [](const fs::path& marks, const fs::path&) {
         std::ofstream(marks.parent_path() / "other") << "";
         fs::create_hard_link(marks.parent_path() / "other", marks);
       },
       "is a hard link to another file"},
      {"another user's file",
       [](const fs::path& marks, const fs::path&) {
         std::ofstream(marks) << "";
         ASSERT_EQ(::chown(marks.c_str(), ORDINARY_UID, ORDINARY_GID), 0);
       },
       "belongs to another user", /*only_as_root=*/true},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.only_as_root && !runningAsRoot()) continue;
    const OldChats chats = old_chats("case" + std::to_string(folder++));
    const fs::path marks = chat_marks_path(chats.db);
    c.make(marks, chats.db);
    struct stat before {};
    ASSERT_EQ(::lstat(marks.c_str(), &before), 0);

    ChatStore store(chats.db);
    EXPECT_EQ(store.answer_marks()->problem(), c.problem);
    EXPECT_EQ(store.cleanup_empty_threads(), 0);
    EXPECT_EQ(store.delete_threads_awaiting_turn(), 0);
    EXPECT_FALSE(store.delete_thread_if_empty(chats.empty));
    std::vector<std::int64_t> passed_by;
    EXPECT_TRUE(store.try_delete_threads_if_empty({chats.awaiting}, &passed_by));
    EXPECT_EQ(passed_by, std::vector<std::int64_t>{chats.awaiting});
    EXPECT_TRUE(store.get_thread(chats.empty));
    EXPECT_TRUE(store.get_thread(chats.awaiting));

    SqliteConnection writer(chats.db);
    writer.exec("BEGIN IMMEDIATE");
    ASSERT_TRUE(another_process_finds_the_write_lock(chats.db));
    { ChatBeingAnswered mark(chats.db, chats.empty, milliseconds(0)); }
    EXPECT_FALSE(ChatHousekeepingClaims(chats.db).claim(chats.awaiting));
    EXPECT_TRUE(another_process_finds_the_write_lock(chats.db));
    writer.exec("ROLLBACK");

    struct stat after {};
    ASSERT_EQ(::lstat(marks.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_FALSE(fs::exists(marks.parent_path() / "made-here"));
  }
}

// As an ordinary user, whom modes stop: a missing marks file is made 0600 under umask 022
// and one an earlier release left readable by others is made private, and both are used; a
// file of another user's (root's here) or one this user cannot open keeps every chat.
TEST_F(ChatAnswerMarks, AsAnOrdinaryUserOnlyAPrivateFileOfItsOwnIsUsed) {
  if (const std::string why = cannotBecomeOrdinaryUser(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    std::string name;
    // Made before the folder is given to the ordinary user.
    std::function<void(const fs::path& marks)> make;
    std::optional<std::string> problem;
    // Kept root's when the folder is given away (only when the test runs as root).
    bool roots = false;
  };
  const std::vector<Case> cases = {
      {"none yet", [](const fs::path&) {}, std::nullopt},
      {"one readable by others",
       [](const fs::path& marks) {
         std::ofstream(marks) << "";
         fs::permissions(marks, fs::perms(0644));
       },
       std::nullopt},
      {"one this user cannot open",
       [](const fs::path& marks) {
         std::ofstream(marks) << "";
         fs::permissions(marks, fs::perms::none);
       },
       "cannot be opened: Permission denied"},
      {"root's",
       [](const fs::path& marks) {
         std::ofstream(marks) << "";
         fs::permissions(marks, fs::perms(0600));
       },
       "belongs to another user", /*roots=*/true},
  };
  // The user's folders are reached through the test's own.
  fs::permissions(dir_.path(), fs::perms(0711));
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.roots && !runningAsRoot()) continue;
    const OldChats chats = old_chats("user" + std::to_string(folder++));
    const fs::path marks = chat_marks_path(chats.db);
    c.make(marks);
    giveToOrdinaryUser(chats.db.parent_path());
    if (c.roots) {
      ASSERT_EQ(::lchown(marks.c_str(), 0, 0), 0);
    }
    const std::string wrong = asOrdinaryUser([&] {
      ::umask(022);
      ChatStore store(chats.db);
      std::string said;
      if (store.answer_marks()->problem() != c.problem) {
        said += "problem: " + store.answer_marks()->problem().value_or("none") + "\n";
      }
      const bool usable = !c.problem;
      if (store.delete_threads_awaiting_turn() != (usable ? 1 : 0)) {
        said += "the removal of chats awaiting a turn was wrong\n";
      }
      if (store.cleanup_empty_threads() != (usable ? 1 : 0)) said += "the sweep was wrong\n";
      struct stat st {};
      if (usable && (::stat(marks.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)) {
        said += "mode " + std::to_string(st.st_mode & 0777) + "\n";
      }
      return said;
    });
    EXPECT_EQ(wrong, "");
  }
}

// A mark goes with the process that made it, even when that process started a program that
// still runs: the marks file is closed on exec, so the program holds no mark.
TEST_F(ChatAnswerMarks, AProgramStartedWhileAChatIsMarkedKeepsNoMark) {
  const std::int64_t answered = store().create_thread();
  advance_seconds(7200);
  int spawned[2];
  ASSERT_EQ(::pipe(spawned), 0);
  pid_t marker = 0;
  const int go = in_another_process(
      [&] {
        new ChatBeingAnswered(db_path(), answered, PATIENCE);  // held until the process ends
        pid_t program = 0;
        const char* argv[] = {"/bin/sleep", "600", nullptr};
        if (::posix_spawn(&program, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
          ::_exit(1);
        }
        if (::write(spawned[1], &program, sizeof program) != sizeof program) ::_exit(1);
      },
      marker);
  ASSERT_GE(go, 0);
  pid_t program = 0;
  ASSERT_EQ(::read(spawned[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  EXPECT_EQ(store().cleanup_empty_threads(), 0);

  ASSERT_EQ(::kill(marker, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(marker, &status, 0), marker);
  ::close(go);
  EXPECT_EQ(::kill(program, 0), 0) << "the program ended with its parent";
  EXPECT_EQ(store().cleanup_empty_threads(), 1);
  EXPECT_FALSE(store().get_thread(answered));
  ::kill(program, SIGKILL);
}

// A mark on a chat housekeeping of another process has claimed waits until the claim goes,
// and is made then.
TEST_F(ChatAnswerMarks, AMarkWaitsOutAnotherProcesssClaim) {
  const std::int64_t chat = store().create_thread();
  store_.reset();
  pid_t housekeeper = 0;
  const int go = in_another_process(
      [&] {
        // Held until the process ends.
        if (!(new ChatHousekeepingClaims(db_path()))->claim(chat)) ::_exit(1);
      },
      housekeeper);
  ASSERT_GE(go, 0);
  EXPECT_THROW(ChatBeingAnswered(db_path(), chat, milliseconds(0)), ChatDatabaseBusyError);
  auto marking = std::async(std::launch::async, [&] {
    ChatBeingAnswered waiting(db_path(), chat, PATIENCE);
    return ChatHousekeepingClaims(db_path()).claim(chat);
  });
  EXPECT_EQ(marking.wait_for(milliseconds(0)), std::future_status::timeout);
  ::close(go);  // the housekeeping ends, and its claim with it
  int status = 0;
  ASSERT_EQ(::waitpid(housekeeper, &status, 0), housekeeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(marking.get());
}

}  // namespace
}  // namespace kestrane::testing
