#include "backend/core/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrane {
namespace {

namespace fs = std::filesystem;

std::string error_text(int error) { return std::generic_category().message(error); }

// The folder that holds a file named by `path`: "." for a bare file name.
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string not_a_file(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  return "it is not a regular file";
}

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Never blocks on a named pipe or a terminal; close-on-exec, so a program the backend
// starts does not keep the lock after it exits. Read-only is enough for flock.
constexpr int OPEN_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The nearest of `path`'s folders that exists (with its status in `st`), and the missing
// ones below it, nearest first. A path part that is no folder is told by name.
fs::path nearest_existing_folder(const fs::path& db_path, const fs::path& path, struct stat& st,
                                 std::vector<fs::path>* missing = nullptr) {
  fs::path at = path;
  while (::stat(at.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
      throw UnusableDatabaseError(db_path, error_text(error));
    if (missing != nullptr) missing->push_back(at);
    fs::path up = folder_of(at);
    if (up == at) throw UnusableDatabaseError(db_path, error_text(error));
    at = up;
  }
  if (!S_ISDIR(st.st_mode)) throw UnusableDatabaseError(db_path, at.string() + " is not a folder");
  return at;
}

}  // namespace

UnusableDatabaseError::UnusableDatabaseError(const fs::path& db_path, const std::string& reason)
    : std::runtime_error("Chat database " + db_path.string() + " cannot be used: " + reason + ".") {
}

void check_database_path(const fs::path& db_path) {
  if (db_path.empty()) throw UnusableDatabaseError(db_path, "no file is named");
  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw UnusableDatabaseError(db_path, not_a_file(st.st_mode));
    if (::access(db_path.c_str(), R_OK | W_OK) != 0) {
      throw UnusableDatabaseError(db_path, error_text(errno));
    }
    const fs::path folder = folder_of(db_path);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      throw UnusableDatabaseError(
          db_path, "cannot write its folder " + folder.string() + ": " + error_text(errno));
    }
    return;
  }
  const int error = errno;
  if (error != ENOENT && error != ENOTDIR) throw UnusableDatabaseError(db_path, error_text(error));
  const fs::path folder = nearest_existing_folder(db_path, folder_of(db_path), st);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw UnusableDatabaseError(
        db_path, "cannot create it in " + folder.string() + ": " + error_text(errno));
  }
}

DatabaseLock::DatabaseLock(const fs::path& db_path, Missing missing) : db_path_(db_path) {
  if (missing == Missing::CREATE) {
    create_folders(folder_of(db_path));
    // The file itself, not a name beside it: a lock file named after the path would differ
    // for every other path to the same file.
    fd_ = open_retrying(db_path, OPEN_FLAGS | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0) {
      created_file_ = true;
    } else if (errno == EEXIST) {
      // There already, or a symbolic link to a file still to be made.
      fd_ = open_retrying(db_path, OPEN_FLAGS | O_CREAT, 0600);
    } else {
      const int error = errno;
      remove_created();
      throw UnusableDatabaseError(db_path, "cannot create it: " + error_text(error));
    }
  } else {
    fd_ = open_retrying(db_path, OPEN_FLAGS);
    if (fd_ < 0 && errno == ENOENT) return;
  }
  if (fd_ < 0) {
    const int error = errno;
    remove_created();
    throw UnusableDatabaseError(db_path, error_text(error));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string reason = not_a_file(st.st_mode);
    remove_created();
    throw UnusableDatabaseError(db_path, reason);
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
    remove_created();
    if (error == EWOULDBLOCK) {
      throw DatabaseInUseError("Chat database " + db_path.string() +
                               " is in use by another backend.");
    }
    throw UnusableDatabaseError(db_path, "cannot lock it: " + error_text(error));
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

void DatabaseLock::create_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat st {};
  nearest_existing_folder(db_path_, folder, st, &missing);
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0777) == 0) {
      created_folders_.push_back(*at);
      continue;
    }
    const int error = errno;
    // Made meanwhile by someone else, or a ".." part.
    if (error == EEXIST && ::stat(at->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    remove_created();
    throw UnusableDatabaseError(db_path_,
                                "cannot create folder " + at->string() + ": " + error_text(error));
  }
}

void DatabaseLock::remove_created() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (created_file_) ::unlink(db_path_.c_str());
  created_file_ = false;
  for (auto at = created_folders_.rbegin(); at != created_folders_.rend(); ++at) {
    ::rmdir(at->c_str());
  }
  created_folders_.clear();
}

}  // namespace kestrane
