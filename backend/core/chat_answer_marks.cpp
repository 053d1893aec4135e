#include "backend/core/chat_answer_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/core/chat_store.h"

namespace kestrane {
namespace {

namespace fs = std::filesystem;

// Between two looks at a chat another process claims: housekeeping holds its claims for one
// short transaction.
constexpr auto CLAIM_RECHECK = std::chrono::milliseconds(2);

// Never follows a link, never waits on a named pipe, never reaches a program this process
// starts.
constexpr int OPEN_FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A file that changes under every look is given up after this many.
constexpr int OPEN_ATTEMPTS = 8;

std::string error_text(int error) { return std::generic_category().message(error); }

// What makes the file at the path not one of this process's own, after the path.
std::optional<std::string> not_own_file(const struct stat& st, const struct stat* db) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (S_ISFIFO(st.st_mode)) return "is a named pipe";
  if (S_ISSOCK(st.st_mode)) return "is a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (db != nullptr && st.st_dev == db->st_dev && st.st_ino == db->st_ino) {
    return "is the chat database itself";
  }
  if (st.st_nlink > 1) return "is a hard link to another file";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  return std::nullopt;
}

int open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A chat id names one byte; ids outside the file offsets cannot be marked.
bool markable(std::int64_t thread_id) {
  return thread_id > 0 && thread_id < std::numeric_limits<off_t>::max();
}

// 0 once the lock is set (or let go), else the error; never waits.
int lock_byte(int fd, short type, std::int64_t thread_id) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(thread_id);
  lock.l_len = 1;
  lock.l_pid = 0;  // required of open-file-description locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool held_by_another(int error) { return error == EAGAIN || error == EACCES; }

// The marks each database has in this process while anything holds them. A forked child
// opens its own: the description it inherited shares its parent's locks.
struct Registry {
  struct Entry {
    std::weak_ptr<ChatAnswerMarks> marks;
    pid_t process = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry> open;
};

Registry& registry() {
  static Registry* shared = new Registry();  // left for the exit: threads may still mark
  return *shared;
}

}  // namespace

fs::path chat_marks_path(const fs::path& db_path) {
  // Every path that names the database (a link, "..") finds the same marks.
  std::error_code ec;
  fs::path named = fs::weakly_canonical(db_path, ec);
  if (ec || named.empty()) named = db_path;
  named += "-answering";
  return named;
}

std::shared_ptr<ChatAnswerMarks> ChatAnswerMarks::of_database(const fs::path& db_path) {
  fs::path path = chat_marks_path(db_path);
  Registry& shared = registry();
  std::lock_guard lock(shared.mutex);
  Registry::Entry& entry = shared.open[path.string()];
  if (entry.process == ::getpid()) {
    if (std::shared_ptr<ChatAnswerMarks> open = entry.marks.lock()) return open;
  }
  std::shared_ptr<ChatAnswerMarks> marks(new ChatAnswerMarks(std::move(path), db_path));
  entry.marks = marks;
  entry.process = ::getpid();
  // Entries of marks that have gone are dropped as others open.
  for (auto it = shared.open.begin(); it != shared.open.end();) {
    it = it->second.marks.expired() ? shared.open.erase(it) : std::next(it);
  }
  return marks;
}

ChatAnswerMarks::ChatAnswerMarks(fs::path path, const fs::path& db_path) : path_(std::move(path)) {
  struct stat db {};
  const bool db_known = ::stat(db_path.c_str(), &db) == 0;
  // Looked at first, opened only as the file looked at: a link, a pipe or the database itself
  // is never opened, so no descriptor of the database is closed here either.
  for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
    struct stat named {};
    int fd = -1;
    const bool created = ::lstat(path_.c_str(), &named) != 0;
    if (created) {
      if (errno != ENOENT) {
        problem_ = "cannot be looked at: " + error_text(errno);
        return;
      }
      // Made private like the database; O_EXCL never makes it through a link.
      fd = open_retrying(path_, OPEN_FLAGS | O_CREAT | O_EXCL, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        problem_ = "cannot be created: " + error_text(errno);
        return;
      }
    } else {
      if ((problem_ = not_own_file(named, db_known ? &db : nullptr))) return;
      fd = open_retrying(path_, OPEN_FLAGS);
      if (fd < 0) {
        // Replaced by a link or removed since it was looked at: looked at again.
        if (errno == ELOOP || errno == ENOENT) continue;
        problem_ = "cannot be opened: " + error_text(errno);
        return;
      }
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      problem_ = "cannot be opened: " + error_text(errno);
      ::close(fd);
      return;
    }
    const bool as_looked_at =
        created || (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino);
    if (!as_looked_at || not_own_file(opened, db_known ? &db : nullptr)) {
      ::close(fd);
      continue;
    }
    // One an earlier release made readable by others is made private.
    if ((opened.st_mode & 077) != 0) ::fchmod(fd, opened.st_mode & 0700);
    fd_ = fd;
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
    problem_.reset();
    return;
  }
  problem_ = "changed each time it was opened";
}

ChatAnswerMarks::~ChatAnswerMarks() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChatAnswerMarks::mark(std::int64_t thread_id, std::chrono::milliseconds patience) {
  if (fd_ < 0 || !markable(thread_id)) return false;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (claims_.count(thread_id) != 0) {
      // Housekeeping of this process holds it; its claims go when its transaction ends.
      if (!released_.wait_until(lock, deadline, [&] { return claims_.count(thread_id) == 0; })) {
        throw ChatDatabaseBusyError();
      }
    }
    auto held = marks_.find(thread_id);
    if (held != marks_.end()) {
      ++held->second;
      return true;
    }
    const int error = lock_byte(fd_, F_RDLCK, thread_id);
    if (error == 0) {
      marks_.emplace(thread_id, 1);
      return true;
    }
    // Locks refused for good (a file system without them): nothing to wait for.
    if (!held_by_another(error)) return false;
    // Another process's housekeeping claims it.
    if (std::chrono::steady_clock::now() >= deadline) throw ChatDatabaseBusyError();
    lock.unlock();
    std::this_thread::sleep_for(CLAIM_RECHECK);
    lock.lock();
  }
}

void ChatAnswerMarks::unmark(std::int64_t thread_id) noexcept {
  std::lock_guard lock(mutex_);
  auto held = marks_.find(thread_id);
  if (held == marks_.end() || --held->second > 0) return;
  marks_.erase(held);
  lock_byte(fd_, F_UNLCK, thread_id);
}

bool ChatAnswerMarks::claims_possible() const {
  if (fd_ < 0) return false;
  // A file put in its place since it was opened may hold marks of a process started since:
  // this process cannot see those, so it deletes nothing.
  struct stat named {};
  return ::lstat(path_.c_str(), &named) == 0 && named.st_dev == dev_ && named.st_ino == ino_;
}

bool ChatAnswerMarks::claim(std::int64_t thread_id) {
  if (!markable(thread_id)) return false;
  std::lock_guard lock(mutex_);
  if (marks_.count(thread_id) != 0 || claims_.count(thread_id) != 0) return false;
  if (lock_byte(fd_, F_WRLCK, thread_id) != 0) return false;
  claims_.insert(thread_id);
  return true;
}

void ChatAnswerMarks::release(std::int64_t thread_id) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (claims_.erase(thread_id) == 0) return;
    lock_byte(fd_, F_UNLCK, thread_id);
  }
  released_.notify_all();
}

ChatBeingAnswered::ChatBeingAnswered(std::shared_ptr<ChatAnswerMarks> marks, std::int64_t thread_id,
                                     std::chrono::milliseconds patience)
    : marks_(std::move(marks)), thread_id_(thread_id) {
  marked_ = marks_ && marks_->mark(thread_id, patience);
}

ChatBeingAnswered::ChatBeingAnswered(const fs::path& db_path, std::int64_t thread_id,
                                     std::chrono::milliseconds patience)
    : ChatBeingAnswered(ChatAnswerMarks::of_database(db_path), thread_id, patience) {}

ChatBeingAnswered::~ChatBeingAnswered() {
  if (marked_) marks_->unmark(thread_id_);
}

ChatHousekeepingClaims::ChatHousekeepingClaims(std::shared_ptr<ChatAnswerMarks> marks)
    : marks_(std::move(marks)), possible_(marks_ && marks_->claims_possible()) {}

ChatHousekeepingClaims::ChatHousekeepingClaims(const fs::path& db_path)
    : ChatHousekeepingClaims(ChatAnswerMarks::of_database(db_path)) {}

ChatHousekeepingClaims::~ChatHousekeepingClaims() {
  for (const std::int64_t id : claimed_) marks_->release(id);
}

bool ChatHousekeepingClaims::claim(std::int64_t thread_id) {
  if (!possible_ || !marks_->claim(thread_id)) return false;
  try {
    claimed_.push_back(thread_id);
  } catch (...) {
    marks_->release(thread_id);
    throw;
  }
  return true;
}

}  // namespace kestrane
