// The one-backend lock is on the database file, whatever path names it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/chat_store.h"
#include "backend/core/database_lock.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

// What a check or a lock says about a path: "ok", or its error's text.
std::string outcome(const std::function<void()>& attempt) {
  try {
    attempt();
    return "ok";
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::string unusable(const fs::path& db, const std::string& reason) {
  return "Chat database " + db.string() + " cannot be used: " + reason + ".";
}

TEST(DatabaseLock, EveryPathToTheSameFileMeetsTheLock) {
  testing::TempDir dir;
  const fs::path db = dir / "chats" / "gemma4_chats.sqlite";
  DatabaseLock held(db);
  ASSERT_TRUE(fs::is_regular_file(db));

  fs::create_directory_symlink(dir / "chats", dir / "linked-folder");
  fs::create_symlink(db, dir / "linked.sqlite");
  fs::create_hard_link(db, dir / "hard.sqlite");
  fs::create_directories(dir / "other");
  struct Case {
    std::string form;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"the same path", db},
      {"symbolic link to the file", dir / "linked.sqlite"},
      {"through a linked folder", dir / "linked-folder" / "gemma4_chats.sqlite"},
      {"hard link", dir / "hard.sqlite"},
      {"..", dir / "other" / ".." / "chats" / "gemma4_chats.sqlite"},
      {"relative", fs::relative(db, fs::current_path())},
  };
  for (const Case& c : cases) {
    try {
      DatabaseLock second(c.path);
      ADD_FAILURE() << c.form << ": a second lock was taken";
    } catch (const DatabaseInUseError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Chat database " + c.path.string() + " is in use by another backend.")
          << c.form;
    }
  }
  // Another database beside it is free.
  EXPECT_NO_THROW(DatabaseLock(dir / "chats" / "other.sqlite"));
}

TEST(DatabaseLock, EndsWithItsHolderAndLeavesTheStoreWorking) {
  testing::TempDir dir;
  const fs::path db = dir / "chats.sqlite";
  {
    DatabaseLock held(db);
    // The file the lock made is an empty database, and SQLite's own locks work beside it.
    ChatStore store(db);
    std::int64_t id = store.create_thread("kept");
    ChatStore other(db);
    EXPECT_EQ(other.get_thread(id)->title, "kept");
  }
  EXPECT_NO_THROW(DatabaseLock(dir / "chats.sqlite"));
}

TEST(DatabasePath, APathThatCannotHoldTheDatabaseIsToldWithoutOpeningOrCreatingAnything) {
  testing::TempDir dir;
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof where.sun_path);
  socket_path.copy(where.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  fs::create_symlink(dir / "pipe", dir / "linked-pipe");
  fs::create_symlink(dir / "file", dir / "linked-file");

  struct Case {
    fs::path db;
    std::string said;  // "" when the path is usable
  };
  const std::vector<Case> cases = {
      {dir / "file", ""},
      {dir / "linked-file", ""},
      {dir / "new" / "deeper" / "chats.sqlite", ""},
      {dir / "folder" / ".." / "new" / "chats.sqlite", ""},
      {dir / "folder", "it is a folder"},
      {dir / "pipe", "it is a named pipe, not a file"},
      {dir / "linked-pipe", "it is a named pipe, not a file"},
      {dir / "socket", "it is a socket, not a file"},
      {"/dev/null", "it is a device, not a file"},
      {dir / "file" / "chats.sqlite", (dir / "file").string() + " is not a folder"},
      {dir / "file" / "a" / "b" / "chats.sqlite", (dir / "file").string() + " is not a folder"},
      {"", "no file is named"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { check_database_path(c.db); }),
              c.said.empty() ? "ok" : unusable(c.db, c.said))
        << c.db;
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
  ::close(sock);
}

// File modes mean nothing to root: the checks run in a child that is an ordinary user.
TEST(DatabasePath, ModesThatKeepAnOrdinaryUserFromTheDatabaseAreTold) {
  if (const std::string why = testing::cannotBecomeOrdinaryUser(); !why.empty())
    GTEST_SKIP() << why;
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const auto everyone_reads =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const auto everyone_writes =
      everyone_reads | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const auto closed_folder =
      everyone_reads | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::create_directories(dir / "closed");
  fs::create_directories(dir / "kept");
  std::ofstream(dir / "read-only.sqlite") << "";
  std::ofstream(dir / "kept" / "chats.sqlite") << "";
  fs::permissions(dir / "read-only.sqlite", everyone_reads);
  fs::permissions(dir / "kept" / "chats.sqlite", everyone_writes);
  fs::permissions(dir / "kept", closed_folder);
  fs::permissions(dir / "closed", closed_folder);

  struct Case {
    fs::path db;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir / "read-only.sqlite", "Permission denied"},
      {dir / "kept" / "chats.sqlite",
       "cannot write its folder " + (dir / "kept").string() + ": Permission denied"},
      {dir / "closed" / "chats.sqlite",
       "cannot create it in " + (dir / "closed").string() + ": Permission denied"},
      {dir / "closed" / "a" / "b" / "chats.sqlite",
       "cannot create it in " + (dir / "closed").string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::asOrdinaryUser([&] { return outcome([&] { check_database_path(c.db); }); }),
              unusable(c.db, c.reason))
        << c.db;
  }
  // The lock, asked to create what the check would refuse, says why and leaves nothing.
  const fs::path db = dir / "closed" / "a" / "chats.sqlite";
  EXPECT_EQ(testing::asOrdinaryUser([&] { return outcome([&] { DatabaseLock lock(db); }); }),
            unusable(db, "cannot create folder " + (dir / "closed" / "a").string() +
                             ": Permission denied"));
  fs::permissions(dir / "kept", fs::perms::owner_all);
  fs::permissions(dir / "closed", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(dir / "closed"));
}

TEST(DatabaseLock, LeavesAMissingFileMissingAndNeverWaitsOnAPipe) {
  testing::TempDir dir;
  const fs::path missing = dir / "chats" / "c.sqlite";
  {
    DatabaseLock lock(missing, DatabaseLock::Missing::LEAVE);
    EXPECT_FALSE(lock.held());
  }
  EXPECT_FALSE(fs::exists(dir / "chats"));

  // No writer will ever open it: a blocking open would wait for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (auto missing_mode : {DatabaseLock::Missing::LEAVE, DatabaseLock::Missing::CREATE}) {
    EXPECT_EQ(outcome([&] { DatabaseLock lock(dir / "pipe", missing_mode); }),
              unusable(dir / "pipe", "it is a named pipe, not a file"));
  }
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A new database takes its path only once it is made and locked, and never over a file that
// got there first: two starts racing on a new path leave one holder and remove nothing.
TEST(DatabaseLock, ANewDatabaseTakesItsPathReadyAndLockedAndNeverOverAnother) {
  testing::TempDir dir;
  const fs::path db = dir / "chats" / "c.sqlite";
  std::unique_ptr<DatabaseLock> second;
  struct stat second_file {};
  const auto made_first = [&](const fs::path& made) {
    EXPECT_EQ(made.parent_path(), db.parent_path());
    EXPECT_FALSE(fs::exists(db)) << "the file took its path before it was ready";
    ChatStore(made).create_thread("first");
    // Another start meanwhile: its file is ready first and takes the path.
    second = std::make_unique<DatabaseLock>(
        db, DatabaseLock::Missing::CREATE,
        [](const fs::path& other) { ChatStore(other).create_thread("second"); });
    ASSERT_EQ(::stat(db.c_str(), &second_file), 0);
  };
  EXPECT_EQ(outcome([&] { DatabaseLock first(db, DatabaseLock::Missing::CREATE, made_first); }),
            "Chat database " + db.string() + " is in use by another backend.");
  ASSERT_TRUE(second && second->held());
  struct stat now {};
  ASSERT_EQ(::stat(db.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, second_file.st_ino);
  EXPECT_EQ(ChatStore(db).get_thread(1)->title, "second");
  EXPECT_EQ(names_in(dir / "chats"), std::vector<std::string>{"c.sqlite"});
  EXPECT_EQ(outcome([&] { DatabaseLock third(db); }),
            "Chat database " + db.string() + " is in use by another backend.");
}

TEST(DatabaseLock, WhatItCreatedGoesWhenTheStartGivesUp) {
  testing::TempDir dir;
  fs::create_directories(dir / "kept");
  const fs::path db = dir / "kept" / "new" / "deeper" / "c.sqlite";
  const auto refuse = [](const fs::path& made) {
    ChatStore(made).create_thread("half made");
    throw std::runtime_error("no room left");
  };
  EXPECT_EQ(outcome([&] { DatabaseLock lock(db, DatabaseLock::Missing::CREATE, refuse); }),
            unusable(db, "no room left"));
  EXPECT_TRUE(fs::is_empty(dir / "kept"));

  // A file that was there stays, with what it holds, and is not made again.
  std::ofstream(dir / "kept" / "old.sqlite") << "rows";
  {
    DatabaseLock lock(dir / "kept" / "old.sqlite", DatabaseLock::Missing::CREATE, refuse);
    EXPECT_TRUE(lock.held());
  }
  EXPECT_EQ(fs::file_size(dir / "kept" / "old.sqlite"), 4u);
  EXPECT_EQ(names_in(dir / "kept"), std::vector<std::string>{"old.sqlite"});

  // A file name the system refuses: the folders made for it go again.
  const fs::path too_long = dir / "kept" / "made" / std::string(300, 'x');
  EXPECT_EQ(outcome([&] { DatabaseLock lock(too_long); }),
            unusable(too_long, "File name too long"));
  EXPECT_EQ(names_in(dir / "kept"), std::vector<std::string>{"old.sqlite"});
}

// The file is made where the path leads: the longest name a folder takes, and the missing
// file a symbolic link names.
TEST(DatabaseLock, ANewDatabaseIsMadeWhereverThePathLeads) {
  testing::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "elsewhere" / "target.sqlite", dir / "linked.sqlite");
  const std::vector<fs::path> paths = {dir / std::string(255, 'x'), dir / "linked.sqlite"};
  for (const fs::path& db : paths) {
    DatabaseLock lock(db, DatabaseLock::Missing::CREATE,
                      [](const fs::path& made) { ChatStore(made).create_thread("made"); });
    EXPECT_TRUE(lock.held()) << db;
    EXPECT_EQ(outcome([&] { DatabaseLock second(db); }),
              "Chat database " + db.string() + " is in use by another backend.");
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere" / "target.sqlite"));
  EXPECT_TRUE(fs::is_symlink(dir / "linked.sqlite"));
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"target.sqlite"});
}

// A creation whose process dies while it makes the tables: the child ends inside the
// preparation, as a kill ends it, with no clean-up.
void die_while_making(const fs::path& db) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      DatabaseLock lock(db, DatabaseLock::Missing::CREATE, [](const fs::path& made) {
        ChatStore(made).create_thread("half made");
        std::_Exit(0);
      });
    } catch (...) {
    }
    std::_Exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the creation did not get as far";
}

// What creations killed while they made the database left beside it goes; a new file whose
// maker still holds it, the database itself and every other file stay.
TEST(DatabaseLock, RemovesTheNewFilesOfCreationsThatDiedAndNothingElse) {
  testing::TempDir dir;
  const fs::path folder = dir / "chats";
  const fs::path db = folder / "c.sqlite";
  // The new files of a long name are named after its first part.
  const fs::path long_db = folder / std::string(200, 'x');
  die_while_making(db);
  die_while_making(db);
  die_while_making(long_db);
  const std::vector<std::string> dead = names_in(folder);
  ASSERT_EQ(dead.size(), 3u);
  for (const std::string& name : dead) EXPECT_GT(fs::file_size(folder / name), 0u) << name;
  std::ofstream(folder / (dead.front() + "-journal")) << "a dead maker's journal";
  std::ofstream(folder / ".c.sqlite.new-Gone00-journal") << "left while its file went";

  const std::vector<std::string> kept = {
      ".c.sqlite.new-AbC1234",  // no name a creation makes
      ".c.sqlite.new-Fold00",   // a folder
      ".c.sqlite.new-Link00",   // a symbolic link
      ".c.sqlite.new-Live00",   // its maker still runs
      ".c.sqlite.new-Live00-journal",
      ".other.sqlite.new-AbC123",  // another database's
      "c.sqlite",
      "c.sqlite.new-AbC123",  // not hidden
      std::string(200, 'x'),
  };
  fs::create_directory(folder / ".c.sqlite.new-Fold00");
  std::ofstream(dir / "outside") << "linked to";
  fs::create_symlink(dir / "outside", folder / ".c.sqlite.new-Link00");
  for (const char* name :
       {".c.sqlite.new-AbC1234", ".c.sqlite.new-Live00", ".c.sqlite.new-Live00-journal",
        ".other.sqlite.new-AbC123", "c.sqlite.new-AbC123"}) {
    std::ofstream(folder / name) << name;
  }
  const int live = ::open((folder / ".c.sqlite.new-Live00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  DatabaseLock held(db);
  DatabaseLock long_held(long_db);
  EXPECT_EQ(names_in(folder).size(), dead.size() + 2 + kept.size())
      << "taking the lock removed files";
  held.remove_abandoned_new_files();
  long_held.remove_abandoned_new_files();
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_TRUE(fs::is_regular_file(dir / "outside"));
  ::close(live);
}

}  // namespace
}  // namespace kestrane
