#include "backend/core/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrane {

DatabaseLock::DatabaseLock(const std::filesystem::path& db_path) {
  const auto folder = db_path.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  // The file itself, not a name beside it: a lock file named after the path would differ for
  // every other path to the same file. Read-only is enough for flock. Close-on-exec: a
  // program the backend starts must not keep the lock after it exits.
  do {
    fd_ = ::open(db_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open chat database " + db_path.string());
  }
  // flock, not fcntl: SQLite takes fcntl locks on the same file, and an flock is separate
  // from them and belongs to this open file alone.
  int rc = 0;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    // Nothing else of this process has the file open yet, so closing drops no SQLite lock.
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw DatabaseInUseError("Chat database " + db_path.string() +
                               " is in use by another backend.");
    }
    throw std::system_error(error, std::generic_category(),
                            "cannot lock chat database " + db_path.string());
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrane
