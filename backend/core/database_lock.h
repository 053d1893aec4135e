#pragma once

// One backend per chat database: an exclusive flock on the database file itself, held for
// the life of the backend, so every path that reaches the file (a symbolic link, a linked
// folder, a hard link, "..") meets the same lock. Two backends writing one file would fail
// each other's turns with "database is locked"; the second one is refused instead.
//
// Start-up checks the path before it binds and creates the database only after: a start
// that fails leaves nothing behind, and a path that can never hold the database stops the
// start instead of failing every request.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kestrane {

class DatabaseInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Chat database <path> cannot be used: <reason>."
class UnusableDatabaseError : public std::runtime_error {
 public:
  UnusableDatabaseError(const std::filesystem::path& db_path, const std::string& reason);
};

// Looks at `db_path` without opening or creating anything (a named pipe is never opened, so
// the check cannot hang): an existing file must be a regular file (or a link to one) this
// process can read and write, in a folder it can write, where SQLite keeps its journal; for
// a missing one, the nearest existing folder above it must be a folder this process can
// write. Throws UnusableDatabaseError naming what is wrong.
void check_database_path(const std::filesystem::path& db_path);

class DatabaseLock {
 public:
  enum class Missing { CREATE, LEAVE };
  // Makes a new database ready at the path it is given, before the file takes its own path.
  using Prepare = std::function<void(const std::filesystem::path&)>;

  // Takes the lock without waiting. With Missing::LEAVE, a missing file leaves the lock not
  // held() and nothing created. With Missing::CREATE, the missing folders are made and a new
  // file is made beside the path, locked and prepared there, then moved to the path unless a
  // file got there first (that one is locked instead): no other backend sees the new file
  // unlocked, and no start ever has to remove a file another may have opened. Throws
  // DatabaseInUseError (naming the database) when another holder has it,
  // UnusableDatabaseError otherwise (a failed `prepare` among them); a failed creation
  // removes the new file and the folders it made.
  explicit DatabaseLock(const std::filesystem::path& db_path, Missing missing = Missing::CREATE,
                        const Prepare& prepare = {});
  // Closing the descriptor drops every POSIX lock this process holds on the file, SQLite's
  // included: destroy the lock only once no connection to the database is left.
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  bool held() const { return fd_ >= 0; }

  // Removes what creations of a database at this path left beside it when their process
  // died (a kill while the tables were being made): the hidden new files and their
  // journals. A new file whose maker still runs keeps its lock and stays; the database
  // itself and the files of other names are never touched. A file that cannot be removed
  // stays where it is.
  void remove_abandoned_new_files() const;

 private:
  bool create_in_place(const Prepare& prepare);
  void lock_existing(Missing missing);

  std::filesystem::path db_path_;
  int fd_ = -1;
};

// Makes a missing database as a starting backend does (DatabaseLock with Missing::CREATE:
// private to this user, prepared before it takes its path) and lets the lock go at once, for
// a client that works beside the backend. A file already there is left as it is, also one a
// backend makes meanwhile. Throws UnusableDatabaseError when it cannot be made.
void create_missing_database(const std::filesystem::path& db_path,
                             const DatabaseLock::Prepare& prepare);

}  // namespace kestrane
