// The one-backend lock is on the database file, whatever path names it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/core/chat_store.h"
#include "backend/core/database_lock.h"
#include "tests/support/temp_dir.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace kestrane
