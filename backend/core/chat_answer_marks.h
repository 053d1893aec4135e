#pragma once

// Which chats a turn is answering into, seen by every process on one chat database (the
// backend and terminal clients beside it) and by every thread of this one: the housekeeping of
// empty chats passes them by. A mark is a shared open-file-description lock on one byte (the
// chat's id) of a small file beside the database, so it goes with the process that held it,
// however that process ends. The database file itself is never opened through that path:
// closing a descriptor of it would drop SQLite's own locks of this process.
//
// The order that keeps an answer's chat: a turn marks its chat before it looks the chat up,
// and housekeeping claims each chat before its delete and holds the claims until it has
// committed. A mark made meanwhile waits for the claims to go, and the look-up that follows
// then sees whether the chat is still there.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrane {

// The file beside `db_path` that holds the marks: "<database>-answering".
std::filesystem::path chat_marks_path(const std::filesystem::path& db_path);

// The marks file of one chat database, opened once for the process (its start holds it, and
// so does every store that did housekeeping) and shared by all its marks and claims on that
// database. Every mark and claim goes through this one open file description, so a file
// removed or replaced at the path while a turn holds its mark never lets this process's
// housekeeping take the chat; once the path names another file, this process deletes no
// chat at all, since a process started since marks in that file. That later process cannot
// see this one's marks either: the price of never going by the path again, paid only when
// someone meddles with the file. One description for the whole process also means its locks
// never conflict with each other, so the marks and claims of its threads are told apart
// here, in memory.
class ChatAnswerMarks {
 public:
  // The marks of the database at `db_path` in this process: the ones open now, else the
  // file is opened (made, 0600, when missing). Only a regular file of this user's with no
  // other name is used: never one through a symbolic link, a hard link (to the database or
  // any other file), a named pipe or a folder; it is looked at before it is opened, so
  // nothing else is opened even for a moment. A file that cannot be used is kept as
  // problem(), and then no chat is marked and housekeeping deletes nothing. Never throws for
  // the file itself.
  static std::shared_ptr<ChatAnswerMarks> of_database(const std::filesystem::path& db_path);
  ~ChatAnswerMarks();
  ChatAnswerMarks(const ChatAnswerMarks&) = delete;
  ChatAnswerMarks& operator=(const ChatAnswerMarks&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Why housekeeping deletes no chat ("is a symbolic link", "belongs to another user"), said
  // after the path; none while the file is in use.
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  friend class ChatBeingAnswered;
  friend class ChatHousekeepingClaims;

  ChatAnswerMarks(std::filesystem::path path, const std::filesystem::path& db_path);

  // True once this process marks the chat; false when it cannot be marked at all. Throws
  // ChatDatabaseBusyError when housekeeping still claims it after `patience`.
  bool mark(std::int64_t thread_id, std::chrono::milliseconds patience);
  void unmark(std::int64_t thread_id) noexcept;
  // Whether housekeeping may delete the chats it claims now: the file is open and still has
  // its path.
  bool claims_possible() const;
  bool claim(std::int64_t thread_id);
  void release(std::int64_t thread_id) noexcept;

  const std::filesystem::path path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<std::string> problem_;

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::int64_t, int> marks_;  // chat -> marks of this process on it
  std::set<std::int64_t> claims_;      // chats housekeeping of this process holds
};

// While it lives, housekeeping on this database in any process passes the chat by.
class ChatBeingAnswered {
 public:
  // Waits out housekeeping that has claimed the chat now, `patience` at most; throws
  // ChatDatabaseBusyError when it is still claimed then. A marks file that cannot be used
  // leaves the chat unmarked: housekeeping deletes nothing then.
  ChatBeingAnswered(std::shared_ptr<ChatAnswerMarks> marks, std::int64_t thread_id,
                    std::chrono::milliseconds patience);
  // The same through this process's marks of the database at `db_path`.
  ChatBeingAnswered(const std::filesystem::path& db_path, std::int64_t thread_id,
                    std::chrono::milliseconds patience);
  ~ChatBeingAnswered();
  ChatBeingAnswered(const ChatBeingAnswered&) = delete;
  ChatBeingAnswered& operator=(const ChatBeingAnswered&) = delete;

  std::int64_t thread_id() const { return thread_id_; }

 private:
  std::shared_ptr<ChatAnswerMarks> marks_;
  std::int64_t thread_id_;
  bool marked_ = false;
};

// Housekeeping's hold on the chats it is about to delete; all are let go when it is destroyed,
// so it must outlive the transaction that deletes them.
class ChatHousekeepingClaims {
 public:
  explicit ChatHousekeepingClaims(std::shared_ptr<ChatAnswerMarks> marks);
  // The same through this process's marks of the database at `db_path`.
  explicit ChatHousekeepingClaims(const std::filesystem::path& db_path);
  ~ChatHousekeepingClaims();
  ChatHousekeepingClaims(const ChatHousekeepingClaims&) = delete;
  ChatHousekeepingClaims& operator=(const ChatHousekeepingClaims&) = delete;

  // True when no turn is answering into the chat (in any process, this one included): it is
  // then held until the claims go. False for a marked chat, and for every chat when the marks
  // cannot be read, so a chat is never deleted on a guess.
  bool claim(std::int64_t thread_id);

 private:
  std::shared_ptr<ChatAnswerMarks> marks_;
  bool possible_ = false;
  std::vector<std::int64_t> claimed_;
};

}  // namespace kestrane
