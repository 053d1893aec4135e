#include "backend/core/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrane {

std::filesystem::path DatabaseLock::lock_path_for(const std::filesystem::path& db_path) {
  std::filesystem::path lock = db_path;
  lock += ".lock";
  return lock;
}

DatabaseLock::DatabaseLock(const std::filesystem::path& db_path)
    : lock_path_(lock_path_for(db_path)) {
  const auto folder = lock_path_.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  // Close-on-exec: a program the backend starts must not keep the lock after it exits.
  do {
    fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open lock file " + lock_path_.string());
  }
  // flock, not fcntl: its lock belongs to this open file, so closing another descriptor
  // of the same file elsewhere in the process never drops it.
  int rc = 0;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw DatabaseInUseError("Chat database " + db_path.string() +
                               " is in use by another backend (lock file " + lock_path_.string() +
                               " is held).");
    }
    throw std::system_error(error, std::generic_category(), "cannot lock " + lock_path_.string());
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrane
