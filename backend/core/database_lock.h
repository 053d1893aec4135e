#pragma once

// One backend per chat database: an exclusive flock on the database file itself, held for
// the life of the backend, so every path that reaches the file (a symbolic link, a linked
// folder, a hard link, "..") meets the same lock. Two backends writing one file would fail
// each other's turns with "database is locked"; the second one is refused instead.

#include <filesystem>
#include <stdexcept>

namespace kestrane {

class DatabaseInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DatabaseLock {
 public:
  // Creates the database's folder and an empty database file when missing and takes the
  // lock without waiting. Throws DatabaseInUseError (naming the database) when another
  // holder has it, std::system_error or std::filesystem::filesystem_error otherwise.
  explicit DatabaseLock(const std::filesystem::path& db_path);
  // Closing the descriptor drops every POSIX lock this process holds on the file, SQLite's
  // included: destroy the lock only once no connection to the database is left.
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestrane
