#pragma once

// Which chats a turn is answering into, seen by every process on one chat database (the
// backend and terminal clients beside it) and by every thread of this one: the housekeeping of
// empty chats passes them by. A mark is a shared open-file-description lock on one byte (the
// chat's id) of a small file beside the database, so it goes with the process that held it,
// however that process ends. The database file itself is not used: closing a descriptor of it
// would drop SQLite's own locks of this process.
//
// The order that keeps an answer's chat: a turn marks its chat before it looks the chat up,
// and housekeeping claims each chat before its delete and holds the claims until it has
// committed. A mark made meanwhile waits for the claims to go, and the look-up that follows
// then sees whether the chat is still there.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kestrane {

// The file beside `db_path` that holds the marks: "<database>-answering".
std::filesystem::path chat_marks_path(const std::filesystem::path& db_path);

// While it lives, housekeeping on this database in any process passes the chat by.
class ChatBeingAnswered {
 public:
  // Waits out housekeeping that has claimed the chat now, `patience` at most; throws
  // ChatDatabaseBusyError when it is still claimed then. A marks file that cannot be opened
  // (a folder this process cannot write) leaves the chat unmarked: housekeeping that cannot
  // open it either deletes nothing.
  ChatBeingAnswered(const std::filesystem::path& db_path, std::int64_t thread_id,
                    std::chrono::milliseconds patience);
  ~ChatBeingAnswered();
  ChatBeingAnswered(const ChatBeingAnswered&) = delete;
  ChatBeingAnswered& operator=(const ChatBeingAnswered&) = delete;

  std::int64_t thread_id() const { return thread_id_; }

 private:
  int fd_ = -1;
  std::int64_t thread_id_;
};

// Housekeeping's hold on the chats it is about to delete; all are let go when it is destroyed,
// so it must outlive the transaction that deletes them.
class ChatHousekeepingClaims {
 public:
  explicit ChatHousekeepingClaims(const std::filesystem::path& db_path);
  ~ChatHousekeepingClaims();
  ChatHousekeepingClaims(const ChatHousekeepingClaims&) = delete;
  ChatHousekeepingClaims& operator=(const ChatHousekeepingClaims&) = delete;

  // True when no turn is answering into the chat (in any process, this one included): it is
  // then held until the claims go. False for a marked chat, and for every chat when the marks
  // cannot be read, so a chat is never deleted on a guess.
  bool claim(std::int64_t thread_id);

 private:
  int fd_ = -1;
};

}  // namespace kestrane
