#pragma once

// One backend per chat database: an exclusive lock on "<database>.lock" beside the
// database file, held for the life of the backend. Two backends writing one file would
// fail each other's turns with "database is locked"; the second one is refused instead.

#include <filesystem>
#include <stdexcept>

namespace kestrane {

class DatabaseInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DatabaseLock {
 public:
  // Creates the database's folder and the lock file when missing and takes the lock
  // without waiting. Throws DatabaseInUseError (naming the lock file) when another
  // process holds it, std::system_error or std::filesystem::filesystem_error otherwise.
  explicit DatabaseLock(const std::filesystem::path& db_path);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  const std::filesystem::path& lock_path() const { return lock_path_; }

  // "<database>.lock".
  static std::filesystem::path lock_path_for(const std::filesystem::path& db_path);

 private:
  std::filesystem::path lock_path_;
  int fd_ = -1;
};

}  // namespace kestrane
