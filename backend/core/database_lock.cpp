#include "backend/core/database_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// Removes what create_folders made, innermost first, each only while it is empty.
void remove_folders(const std::vector<fs::path>& made) noexcept {
  for (auto at = made.rbegin(); at != made.rend(); ++at) ::rmdir(at->c_str());
}

// flock, not fcntl: SQLite takes fcntl locks on the same file, and an flock is separate
// from them and belongs to this open file alone. 0 once held, else the error.
int lock_now(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Makes `folder` and the missing folders above it; returns the ones it made, outermost first.
std::vector<fs::path> create_folders(const fs::path& db_path, const fs::path& folder) {
  std::vector<fs::path> missing;
  std::vector<fs::path> made;
  struct stat st {};
  nearest_existing_folder(db_path, folder, st, &missing);
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0777) == 0) {
      made.push_back(*at);
      continue;
    }
    const int error = errno;
    // Made meanwhile by someone else, or a ".." part.
    if (error == EEXIST && ::stat(at->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    remove_folders(made);
    throw UnusableDatabaseError(db_path,
                                "cannot create folder " + at->string() + ": " + error_text(error));
  }
  return made;
}

// A new database is made as ".<name>.new-XXXXXX" beside its path: a short name, so a long
// file name still leaves room for SQLite's journal name.
std::string new_file_prefix(const fs::path& db_path) {
  return "." + db_path.filename().string().substr(0, 128) + ".new-";
}
constexpr size_t NEW_FILE_SUFFIX_SIZE = 6;  // mkostemp's XXXXXX
constexpr std::string_view JOURNAL_SUFFIX = "-journal";

// Whether `path` still names the file open at `fd`.
bool names_file(const std::string& path, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes the new file at `path`, with its journal, when no one holds its lock: its maker
// locks it before anything is written and keeps the lock until the file has its path or is
// gone. Holding the lock while removing keeps a maker that has not locked yet from going on
// with the file; it sees that the name is gone and makes another.
void remove_if_abandoned(const std::string& path) {
  const int fd = open_retrying(path, OPEN_FLAGS | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_now(fd) == 0 && names_file(path, fd)) {
    ::unlink(path.c_str());
    ::unlink((path + std::string(JOURNAL_SUFFIX)).c_str());
  }
  ::close(fd);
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

DatabaseLock::DatabaseLock(const fs::path& db_path, Missing missing, const Prepare& prepare)
    : db_path_(db_path) {
  if (missing == Missing::LEAVE) {
    lock_existing(missing);
    return;
  }
  const std::vector<fs::path> made = create_folders(db_path, folder_of(db_path));
  try {
    lock_existing(Missing::LEAVE);
    if (!held() && !create_in_place(prepare)) lock_existing(Missing::CREATE);
  } catch (...) {
    // Only while empty: a file another start put there keeps its folder.
    remove_folders(made);
    throw;
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

// False when a file took the path first; it is left as it is.
bool DatabaseLock::create_in_place(const Prepare& prepare) {
  // The new file goes again unless it took the path.
  struct NewFile {
    std::string path;
    int fd = -1;
    ~NewFile() {
      if (fd < 0) return;
      ::close(fd);
      ::unlink(path.c_str());
      ::unlink((path + std::string(JOURNAL_SUFFIX)).c_str());
    }
  };
  // Beside the path, so the move stays in one folder.
  const fs::path pattern =
      folder_of(db_path_) / (new_file_prefix(db_path_) + std::string(NEW_FILE_SUFFIX_SIZE, 'X'));
  NewFile made;
  for (int attempt = 1;; ++attempt) {
    made.path = pattern.string();
    made.fd = ::mkostemp(made.path.data(), O_CLOEXEC);
    if (made.fd < 0) {
      throw UnusableDatabaseError(db_path_, "cannot create it: " + error_text(errno));
    }
    const int error = lock_now(made.fd);
    if (error == 0 && names_file(made.path, made.fd)) break;
    // Refused by a file system without flock, or lost to another start that took the file,
    // in the moment before it was locked, for one a dead start left: that start removes it,
    // and this one makes another.
    if (error != 0 && error != EWOULDBLOCK) {
      throw UnusableDatabaseError(db_path_, "cannot lock it: " + error_text(error));
    }
    ::close(std::exchange(made.fd, -1));
    if (attempt == 16) {
      throw UnusableDatabaseError(db_path_, "cannot create it: its new file was removed");
    }
  }
  if (prepare) {
    try {
      prepare(made.path);
    } catch (const std::exception& error) {
      throw UnusableDatabaseError(db_path_, error.what());
    }
  }
  int rc = ::renameat2(AT_FDCWD, made.path.c_str(), AT_FDCWD, db_path_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system or kernel that cannot refuse to replace in a rename: a link never
    // replaces.
    rc = ::link(made.path.c_str(), db_path_.c_str());
    if (rc == 0) ::unlink(made.path.c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST) return false;
    throw UnusableDatabaseError(db_path_, "cannot create it: " + error_text(errno));
  }
  fd_ = std::exchange(made.fd, -1);
  return true;
}

void DatabaseLock::lock_existing(Missing missing) {
  fd_ = open_retrying(db_path_, OPEN_FLAGS);
  if (fd_ < 0 && errno == ENOENT) {
    if (missing == Missing::LEAVE) return;
    // A symbolic link to a file still to be made: made through the link. Whoever wins the
    // lock on it keeps it; the others leave it be.
    fd_ = open_retrying(db_path_, OPEN_FLAGS | O_CREAT, 0600);
  }
  if (fd_ < 0) throw UnusableDatabaseError(db_path_, error_text(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw UnusableDatabaseError(db_path_, not_a_file(st.st_mode));
  }
  if (const int error = lock_now(fd_)) {
    // Nothing else of this process has the file open yet, so closing drops no SQLite lock.
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw DatabaseInUseError("Chat database " + db_path_.string() +
                               " is in use by another backend.");
    }
    throw UnusableDatabaseError(db_path_, "cannot lock it: " + error_text(error));
  }
}

void create_missing_database(const fs::path& db_path, const DatabaseLock::Prepare& prepare) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) == 0) return;
  try {
    // Held only while it is made: no connection of this process has the file open yet, so
    // letting it go drops no SQLite lock.
    DatabaseLock made(db_path, DatabaseLock::Missing::CREATE, prepare);
  } catch (const DatabaseInUseError&) {
    // A backend made it or started on it meanwhile.
  }
}

void DatabaseLock::remove_abandoned_new_files() const {
  const fs::path folder = folder_of(db_path_);
  const std::string prefix = new_file_prefix(db_path_);
  std::vector<std::string> bases, journals;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.size() == NEW_FILE_SUFFIX_SIZE) {
      bases.push_back((folder / name).string());
    } else if (rest.size() == NEW_FILE_SUFFIX_SIZE + JOURNAL_SUFFIX.size() &&
               rest.substr(NEW_FILE_SUFFIX_SIZE) == JOURNAL_SUFFIX) {
      journals.push_back((folder / name).string());
    }
  }
  ::closedir(dir);
  for (const std::string& base : bases) remove_if_abandoned(base);
  // A journal goes with its file; one whose file is gone was left by a maker that died
  // while removing its file.
  for (const std::string& journal : journals) {
    struct stat st {};
    const std::string base = journal.substr(0, journal.size() - JOURNAL_SUFFIX.size());
    if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT && ::lstat(journal.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      ::unlink(journal.c_str());
    }
  }
}

}  // namespace kestrane
